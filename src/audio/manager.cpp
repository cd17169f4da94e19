/*
 * Runs a call's sound and tones on a backend opened in the background, and puts the device work on
 * a command queue. Requests store the wanted state under mu and queue a command where the device
 * is affected; the command copies that state under mu, releases it and only then calls the
 * backend, so a slow device does not hold up the setters. initBackend starts the stream for an
 * engine attached before the backend was there. Close refuses new commands, drains the queue,
 * stops the stream and releases the backend, in that order.
 */
#include "audio/manager.h"

#include <cmath>

#include "audio/tones.h"
#include "logx/log.h"
#include "media/engine.h"

namespace audio {

namespace {

std::string elapsedText(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return std::to_string(ms.count()) + "ms";
}

std::string secondsText(std::chrono::milliseconds d) {
  auto s = d.count() / 1000.0;
  auto t = fmt::format("{:g}s", s);
  return t;
}

// media::Engine through the device layer's port.
class mediaEngine : public CallEngine {
 public:
  explicit mediaEngine(std::shared_ptr<media::Engine> e) : e_(std::move(e)) {}
  int SampleRate() const override { return e_->SampleRate(); }
  bool PlayoutMuted() const override { return e_->PlayMuted(); }
  void ReadPlayback(std::span<std::int16_t> out) override { e_->ReadPlayback(out); }
  void FeedMic(std::span<const std::int16_t> mic) override { e_->FeedMic(mic); }
  int ReceiveFd() override { return e_->ReceiveFd(); }
  void SetDTMFListener(std::function<void(const std::string&)> fn) override {
    // An empty function has to clear the listener: wrapped in the lambda below it would look set
    // and throw std::bad_function_call on the first digit.
    if (!fn) {
      e_->SetDTMFListener(nullptr);
      return;
    }
    e_->SetDTMFListener([fn = std::move(fn)](std::string d) { fn(d); });
  }
  void SetRateListener(std::function<void(int)> fn) override { e_->SetSampleRateListener(std::move(fn)); }
  const void* key() const override { return e_.get(); }

 private:
  std::shared_ptr<media::Engine> e_;
};

// Compares what the ports wrap, so two adapters around one media engine count as the same; a null
// matches only another null.
bool sameEngine(const std::shared_ptr<CallEngine>& a, const std::shared_ptr<CallEngine>& b) {
  if (!a || !b) return a == b;
  return a->key() == b->key();
}

}  // namespace

std::shared_ptr<CallEngine> adaptEngine(std::shared_ptr<media::Engine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<mediaEngine>(std::move(engine));
}

// Waits at most initWait for the setup. After a timeout the manager is returned all the same and
// the task goes on; until a backend is in place Ready is false and tones are dropped.
std::unique_ptr<Manager> Manager::NewManager(BackendFactory factory, std::chrono::milliseconds initWait) {
  std::unique_ptr<Manager> m(new Manager);
  Manager* self = m.get();
  auto init = std::make_shared<BackendFactory>(std::move(factory));
  if (!self->initTask.Spawn([self, init](std::stop_token) { self->initBackend(std::move(*init)); })) {
    self->initBackend(std::move(*init));  // no task to be had: set up here
  }
  std::unique_lock lk(self->mu);
  if (!self->signalCv.wait_for(lk, initWait, [self] { return self->readyCh; })) {
    lk.unlock();
    logx::Warn("等待音频后端初始化超时，先继续启动",
               {{"wait", secondsText(initWait)},
                {"hint", "音频服务不可达时优先检查 PULSE_SERVER / XDG_RUNTIME_DIR 等环境变量"}});
  }
  return m;
}

Manager::~Manager() { Close(); }

void Manager::initBackend(BackendFactory factory) {
  auto start = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<Backend>> b =
      factory ? factory() : base::Result<std::unique_ptr<Backend>>(base::Fail(base::Error::New("没有音频后端")));
  std::shared_ptr<CallEngine> eng;
  std::vector<std::function<void()>> callbacks;
  bool ok = b.has_value() && *b;
  std::shared_ptr<Backend> toClose;
  {
    std::lock_guard lk(mu);
    if (ok) {
      if (closed) {
        toClose = std::shared_ptr<Backend>(std::move(*b));  // Close came first: nobody will use it
      } else {
        backend = std::shared_ptr<Backend>(std::move(*b));
      }
    }
    initDone = true;
    // Read under the same lock that publishes the backend: an engine attached earlier is seen
    // here, one attached later finds the backend in startStreamFor. If both paths queue a start,
    // the later one returns because running is set.
    eng = engine;
    callbacks = std::move(onReady);
    onReady.clear();
  }
  if (toClose) toClose->Close();
  if (!ok) {
    base::Error err = b.has_value() ? base::Error::New("没有音频后端") : b.error();
    logx::Warn("音频后端初始化失败，音频功能不可用", {{"err", err}, {"elapsed", elapsedText(start)}});
  } else {
    logx::Info("音频后端已初始化（PulseAudio）", {{"elapsed", elapsedText(start)}});
  }
  {
    std::lock_guard lk(mu);
    readyCh = true;
  }
  signalCv.notify_all();
  if (ok && eng) {
    enqueue([this, eng] { startStreamFor(eng); });
  }
  // Run without mu, so a callback may call back into the manager. They run after a failed setup
  // too and can't assume a backend.
  for (auto& cb : callbacks) cb();
}

void Manager::OnReady(std::function<void()> fn) {
  if (!fn) return;
  {
    // initDone and the list change under one lock, so fn is either left for initBackend or run
    // right here, not lost between the two.
    std::lock_guard lk(mu);
    if (!initDone) {
      onReady.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool Manager::Ready() {
  std::lock_guard lk(mu);
  return backend != nullptr;
}

DeviceLists Manager::Devices() {
  std::shared_ptr<Backend> b;
  {
    std::lock_guard lk(mu);
    b = backend;
  }
  if (!b) return {};
  return b->Devices();
}

// Takes mu itself, so callers let go of it first. An operation is dropped silently once closed is
// set, and with a warning when the queue does not accept it.
void Manager::enqueue(std::function<void()> op) {
  std::lock_guard lk(mu);
  if (closed) return;
  if (!cmds.Post(std::move(op))) logx::Warn("音频命令队列已满，丢弃一次音频操作");
}

void Manager::SetMic(const std::string& id) {
  bool run;
  {
    std::lock_guard lk(mu);
    micID = id;
    run = running;
  }
  logx::Info("切换麦克风", {{"device", id}});
  // The restart reads micID when it runs; with no stream running, the stored choice waits for the
  // next start.
  if (run) enqueue([this] { restartStream(); });
}

void Manager::SetSpeaker(const std::string& id) {
  bool run;
  {
    std::lock_guard lk(mu);
    speakerID = id;
    run = running;
  }
  logx::Info("切换扬声器", {{"device", id}});
  if (run) enqueue([this] { restartStream(); });
}

void Manager::SetRingSpeaker(const std::string& id) {
  {
    std::lock_guard lk(mu);
    // No restart: playTone reads this for the next ring, and one already playing stays on its
    // device.
    ringSpeakerID = id;
  }
  logx::Info("振铃设备已切换", {{"device", id}});
}

void Manager::SetPreprocess(Preprocess p) {
  std::lock_guard lk(mu);
  // A running stream keeps the switches it was opened with; these apply from the next start.
  preprocess = p;
}

void Manager::AttachEngine(std::shared_ptr<media::Engine> e) {
  if (!e) {
    AttachEngine(std::shared_ptr<CallEngine>());
    return;
  }
  std::shared_ptr<CallEngine> port;
  {
    std::lock_guard lk(mu);
    if (engine && engine->key() == e.get()) port = engine;  // the same call again (early media, then answer)
  }
  AttachEngine(port ? port : adaptEngine(std::move(e)));
}

void Manager::AttachEngine(std::shared_ptr<CallEngine> e) {
  {
    std::lock_guard lk(mu);
    engine = e;
  }
  if (e) {
    // The engine keeps these listeners, so a strong pointer in them would form a cycle and the
    // port would not be freed. Once it is gone, lock() gives null and the event is ignored.
    std::weak_ptr<CallEngine> weak = e;
    e->SetDTMFListener([this, weak](const std::string& digit) {
      auto eng = weak.lock();
      if (eng && !eng->PlayoutMuted()) PlayDTMF(digit);
    });
    e->SetRateListener([this, weak](int) {
      if (auto eng = weak.lock()) enqueue([this, eng] { restartStreamIfRateChanged(eng); });
    });
  }
  enqueue([this, e] { startStreamFor(e); });
}

void Manager::DetachEngine() {
  {
    std::lock_guard lk(mu);
    engine.reset();
  }
  enqueue([this] { stopStream(); });
}

void Manager::startStreamFor(const std::shared_ptr<CallEngine>& e) {
  std::shared_ptr<Backend> b;
  std::string mic, spk;
  Preprocess sw;
  int rate;
  {
    std::lock_guard lk(mu);
    // A start queued for an engine that was since replaced or detached ends here, as does one that
    // runs before the backend is ready.
    if (running || !e || !sameEngine(engine, e) || !backend) return;
    b = backend;
    mic = micID;
    spk = speakerID;
    sw = preprocess;
    rate = streamRateOf(e.get());
    // Set before the slow open, so that a device change made meanwhile sees a running stream and
    // queues a restart. A failed Start takes it back, which lets a later attach try again.
    running = true;
  }
  auto st = b->Start(mic, spk, e, sw);
  if (!st) {
    {
      std::lock_guard lk(mu);
      running = false;
      streamRate = 0;
    }
    logx::Error("启动音频流失败", {{"err", st.error()}, {"采样率", rate}});
    return;
  }
  {
    std::lock_guard lk(mu);
    streamRate = rate;
  }
  logx::Info("音频流已启动", {{"mic", mic}, {"speaker", spk}, {"采样率", rate}});
}

void Manager::stopStream() {
  std::shared_ptr<Backend> b;
  {
    std::lock_guard lk(mu);
    if (!running) return;
    running = false;
    streamRate = 0;
    b = backend;
  }
  if (b) {
    b->Stop();
    logx::Debug("音频流已停止");
  }
}

void Manager::restartStream() {
  std::shared_ptr<CallEngine> e;
  bool run;
  {
    std::lock_guard lk(mu);
    e = engine;
    run = running;
  }
  if (!run || !e) return;
  stopStream();
  startStreamFor(e);
}

void Manager::restartStreamIfRateChanged(const std::shared_ptr<CallEngine>& e) {
  int current;
  {
    std::lock_guard lk(mu);
    if (!e || !sameEngine(engine, e) || !running || !backend) return;
    current = streamRate;
  }
  // Compares stream rates, not codec rates: with the stream at 8000, a codec change to 48000 still
  // maps to 8000 and leaves it alone, while 16000 reopens it.
  if (streamRateOf(e.get()) != current) restartStream();
}

void Manager::playTone(std::shared_ptr<const wavPCM> tone, bool loop, bool ring) {
  std::shared_ptr<Backend> b;
  std::string id;
  {
    std::lock_guard lk(mu);
    b = backend;
    id = ring ? ringSpeakerID : speakerID;
  }
  if (!b) return;
  // This text is no hex identifier, so the PulseAudio backend fails to parse it and opens the
  // server's default sink.
  if (id.empty()) id = "系统默认";
  logx::Info("播放提示音", {{"loop", loop}, {"目标设备", id}, {"振铃设备", ring}});
  auto st = b->PlayTone(std::move(tone), loop, id);
  if (!st) logx::Warn("播放提示音失败", {{"err", st.error()}});
}

void Manager::PlayRing() {
  enqueue([this] { playTone(Tones().ringtone, true, true); });
}
void Manager::PlayRingback() {
  enqueue([this] { playTone(Tones().ringback, true, false); });
}
void Manager::PlayBusy() {
  enqueue([this] { playTone(Tones().busy, false, false); });
}
void Manager::PlayHangup() {
  enqueue([this] { playTone(Tones().hangup, false, false); });
}
void Manager::PlayBeep() {
  enqueue([this] { playTone(Tones().beep, false, false); });
}

void Manager::PlayDTMF(std::string_view digit) {
  // A digit without a tone ends here and queues nothing. The speaker is looked up later, when the
  // command runs.
  auto tone = Tones().Key(digit);
  if (!tone) return;
  enqueue([this, tone] {
    std::shared_ptr<Backend> b;
    std::string id;
    {
      std::lock_guard lk(mu);
      b = backend;
      id = speakerID;
    }
    if (!b) return;
    if (id.empty()) id = "系统默认";
    auto st = b->PlayTone(tone, false, id);
    if (!st) logx::Warn("播放按键音失败", {{"err", st.error()}});
  });
}

void Manager::StopRing() {
  enqueue([this] {
    std::shared_ptr<Backend> b;
    {
      std::lock_guard lk(mu);
      b = backend;
    }
    if (b) b->StopTone();
  });
}

void Manager::Close() {
  // The destructor calls Close again after an explicit one; call_once turns that into a no-op and
  // makes a concurrent caller wait for the first.
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard lk(mu);
      closed = true;  // enqueue posts under mu: nothing is queued after this
    }
    // The commands queued before run first; one stuck in a device call
    // costs at most the bound. Commands still queued past it find no
    // backend when they run.
    const auto wait = std::chrono::seconds(2);
    if (!cmds.Close(wait)) {
      logx::Warn("等待音频命令队列排空超时，直接释放后端", {{"wait", secondsText(wait)}});
    }
    // Has to come before the backend is moved out, since stopStream reaches it through the member.
    stopStream();
    std::shared_ptr<Backend> b;
    {
      std::lock_guard lk(mu);
      b = std::move(backend);
      backend.reset();
    }
    if (b) b->Close();
  });
}

// ---- Control --------------------------------------------------------------

std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Control::Devices() {
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> out;
  // Without a manager both lists are empty, lacking even the system default entries; the same
  // holds while the manager has no backend.
  if (!m) return out;
  auto [mics, spks] = m->Devices();
  for (auto& d : mics) out.first.push_back({d.ID, d.Name});
  for (auto& d : spks) out.second.push_back({d.ID, d.Name});
  return out;
}
bool Control::PreprocessSupported() { return audio::PreprocessSupported(); }
bool Control::Ready() { return m && m->Ready(); }
void Control::SetMic(const std::string& id) {
  if (m) m->SetMic(id);
}
void Control::SetPreprocess(const core::AudioPreprocess& p) {
  if (m) m->SetPreprocess(Preprocess{p.AEC, p.NS, p.AGC});
}
void Control::SetRingSpeaker(const std::string& id) {
  if (m) m->SetRingSpeaker(id);
}
void Control::SetSpeaker(const std::string& id) {
  if (m) m->SetSpeaker(id);
}

}  // namespace audio
