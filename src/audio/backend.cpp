#include "audio/backend.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "audio/call_stream.h"
#include "audio/device_id.h"
#include "audio/pacing.h"
#include "audio/pulse_call.h"
#include "audio/pulse_conn.h"
#include "audio/tone_fill.h"
#include "base/executor.h"
#include "logx/log.h"

namespace audio {

namespace {

// A tone device: a playback stream on the backend's connection.
class paToneDevice {
 public:
  explicit paToneDevice(std::shared_ptr<paConn> c) : conn(std::move(c)) {}
  std::shared_ptr<paConn> conn;
  pa_stream* s = nullptr;
  ~paToneDevice() {
    conn->lock();
    dropStream(s);
    conn->unlock();
  }
};

class pulseBackend : public Backend, public toneDeviceInfo {
 public:
  explicit pulseBackend(std::shared_ptr<paConn> conn) : conn_(std::move(conn)), connections_(1) {}
  ~pulseBackend() override { Close(); }

  void Close() override {
    StopTone();
    Stop();
    // An idle close in hand is waited for (it closes one tone device); past
    // the bound the group's destructor still waits before the backend goes.
    if (!idleClose_.Close(std::chrono::seconds(2))) logx::Warn("等待提示音设备空闲关闭超时");
    std::lock_guard lk(connMu_);
    conn_.reset();
    closed_ = true;
  }

  DeviceLists Devices() override {
    DeviceLists out;
    out.first.push_back({"", "系统默认麦克风"});
    out.second.push_back({"", "系统默认扬声器"});
    auto got = live();
    if (!got) {
      logx::Debug("枚举麦克风失败", {{"err", got.error()}});
      logx::Debug("枚举扬声器失败", {{"err", got.error()}});
      return out;
    }
    if (!*got) return out;
    paConn& c = **got;
    struct Collect {
      paLoop* ml;
      std::vector<AudioDevice>* list;
      bool failed = false;
    };
    c.lock();
    {
      std::vector<AudioDevice> mics;
      Collect col{c.ml(), &mics};
      auto* op = lib->pa_context_get_source_info_list(
          c.ctx(),
          [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* col = static_cast<Collect*>(ud);
            if (eol < 0) col->failed = true;
            if (eol != 0 || !i) {
              col->ml->signal();
              return;
            }
            // The sound server's loopback of a speaker ("Monitor of ...") is
            // no microphone; a saved one still opens by its name.
            if (i->monitor_of_sink != PA_INVALID_INDEX) return;
            col->list->push_back({encodeDeviceID(i->name ? i->name : ""),
                                  i->description && *i->description ? i->description : (i->name ? i->name : "")});
          },
          &col);
      if (!c.wait(op) || col.failed) {
        logx::Debug("枚举麦克风失败", {{"err", paError(c.ctx(), "枚举设备失败")}});
      } else {
        out.first.insert(out.first.end(), mics.begin(), mics.end());
      }
    }
    {
      std::vector<AudioDevice> spks;
      Collect col{c.ml(), &spks};
      auto* op = lib->pa_context_get_sink_info_list(
          c.ctx(),
          [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* col = static_cast<Collect*>(ud);
            if (eol < 0) col->failed = true;
            if (eol != 0 || !i) {
              col->ml->signal();
              return;
            }
            col->list->push_back({encodeDeviceID(i->name ? i->name : ""),
                                  i->description && *i->description ? i->description : (i->name ? i->name : "")});
          },
          &col);
      if (!c.wait(op) || col.failed) {
        logx::Debug("枚举扬声器失败", {{"err", paError(c.ctx(), "枚举设备失败")}});
      } else {
        out.second.insert(out.second.end(), spks.begin(), spks.end());
      }
    }
    c.unlock();
    return out;
  }

  base::Status Start(const std::string& mic, const std::string& speaker, std::shared_ptr<CallEngine> engine,
                     Preprocess sw) override {
    if (device_) Stop();
    int rate = streamRateOf(engine.get());
    std::string micName, spkName;
    if (!mic.empty()) {
      auto raw = parseDeviceID(mic);
      if (!raw) {
        logx::Warn("麦克风设备 ID 无效，使用默认设备", {{"id", mic}, {"err", raw.error()}});
      } else {
        micName = deviceName(*raw);
      }
    }
    if (!speaker.empty()) {
      auto raw = parseDeviceID(speaker);
      if (!raw) {
        logx::Warn("扬声器设备 ID 无效，使用默认设备", {{"id", speaker}, {"err", raw.error()}});
      } else {
        spkName = deviceName(*raw);
      }
    }
    auto cs = std::make_unique<callStream>(engine, newPreprocessor(rate, sw.AEC, sw.NS, sw.AGC));
    auto conn = live();
    if (!conn || !*conn) {
      cs->closeProcessor();
      base::Error cause = conn ? base::Error::New("音频后端已关闭") : conn.error();
      return base::Fail(base::Wrapf(cause, "初始化音频设备失败: {}", cause.Message()));
    }
    auto dev = std::make_unique<paCallDevice>(*conn, std::move(cs), std::size_t(msBytes(rate, 1, kPeriodMs) / 2));
    paConn& c = *dev->conn;

    pa_sample_spec ss{PA_SAMPLE_S16LE, std::uint32_t(rate), 1};
    const std::uint32_t period = msBytes(rate, 1, kPeriodMs);
    const auto none = std::uint32_t(-1);
    pa_buffer_attr recAttr{none, none, none, none, period};
    pa_buffer_attr playAttr{none, kPlayPeriods * period, none, period, none};
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);

    c.lock();
    // The device's destructor takes the lock again to drop the streams.
    auto fail = [&](std::string_view step) {
      auto cause = paError(c.ctx(), "PulseAudio");
      c.unlock();
      return base::Fail(base::Wrapf(cause, "{}: {}", step, cause.Message()));
    };
    dev->rec = lib->pa_stream_new(c.ctx(), "call-capture", &ss, nullptr);
    dev->play = lib->pa_stream_new(c.ctx(), "call-playback", &ss, nullptr);
    if (!dev->rec || !dev->play) return fail("初始化音频设备失败");
    lib->pa_stream_set_state_callback(dev->rec, signalStream, c.ml());
    lib->pa_stream_set_state_callback(dev->play, signalStream, c.ml());
    lib->pa_stream_set_write_callback(dev->play, paCallDevice::onWritable, dev.get());
    // The playback side keeps the server's timing at hand: the queue as it
    // is now rules writes.
    const auto playFlags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE);
    if (lib->pa_stream_connect_playback(dev->play, spkName.empty() ? nullptr : spkName.c_str(), &playAttr, playFlags,
                                        nullptr, nullptr) < 0 ||
        lib->pa_stream_connect_record(dev->rec, micName.empty() ? nullptr : micName.c_str(), &recAttr, flags) < 0) {
      return fail("初始化音频设备失败");
    }
    if (!c.waitReady(dev->play) || !c.waitReady(dev->rec)) return fail("启动音频设备失败");
    const pa_sample_spec* ps = lib->pa_stream_get_sample_spec(dev->play);
    const pa_sample_spec* rs = lib->pa_stream_get_sample_spec(dev->rec);
    const pa_buffer_attr* pb = lib->pa_stream_get_buffer_attr(dev->play);
    const pa_buffer_attr* rb = lib->pa_stream_get_buffer_attr(dev->rec);
    // The server may give another target than asked for (a low-latency
    // server, PULSE_LATENCY_MSEC): the queue is bounded by what it gave, and
    // by no less than the periods asked for. What it asked for so far stays.
    playRoom room(pb ? pb->tlength : kPlayPeriods * period, kPlayPeriods * period, period,
                  std::chrono::milliseconds(kPeriodMs));
    room.request(lib->pa_stream_writable_size(dev->play));
    dev->room = room;
    // A server that starts playing on less than one and a half periods
    // would run dry at the first period that comes late: then a period of
    // silence goes ahead of the first one, and again after the stream ran
    // dry, so that the queue holds a period more.
    if (pb && pb->prebuf < period + period / 2) {
      dev->lead = true;
      lib->pa_stream_set_underflow_callback(dev->play, paCallDevice::onUnderflow, dev.get());
    }
    const std::size_t fragment = rb ? rb->fragsize : period;
    dev->backlog = recordBacklog(fragment, period);
    dev->micPacing = micPaces(fragment, period);
    logx::Info("音频流缓冲", {{"playTlength", pb ? pb->tlength : 0},
                              {"playMinreq", pb ? pb->minreq : 0},
                              {"playPrebuf", pb ? pb->prebuf : 0},
                              {"recFragsize", rb ? rb->fragsize : 0},
                              {"recMaxlength", rb ? rb->maxlength : 0},
                              {"recBacklog", dev->backlog}});
    // Both streams are ready: from here on periods run (what the source
    // recorded meanwhile comes with the first call).
    lib->pa_stream_set_read_callback(dev->rec, paCallDevice::onRead, dev.get());
    c.ml()->setPaceFd(dev->core->receiveFd());
    c.ml()->setWakeHook(&paCallDevice::onWake, dev.get());
    c.ml()->setTicking(!dev->micPacing);
    c.ml()->setPaced(true);
    // The first period plays now: what the far end sent while the streams
    // opened goes to the speaker at once, not with the first microphone
    // period or the next packet.
    dev->playOut();
    c.unlock();

    logx::Info("音频设备已打开", {{"请求采样率", rate},
                                  {"采样率", int(ps->rate)},
                                  {"播放内部采样率", int(ps->rate)},
                                  {"采集内部采样率", int(rs->rate)},
                                  {"播放格式", formatName(ps->format)},
                                  {"采集格式", formatName(rs->format)},
                                  {"播放声道", int(ps->channels)},
                                  {"采集声道", int(rs->channels)}});
    device_ = std::move(dev);
    return base::Ok();
  }

  void Stop() override { device_.reset(); }

  base::Status PlayTone(std::shared_ptr<const wavPCM> tone, bool loop, const std::string& deviceID) override {
    if (!tone || tone->pcm.empty()) {
      StopTone();
      return base::Ok();
    }
    int ch = tone->channels > 0 ? tone->channels : 1;
    {
      std::lock_guard lk(toneMu_);
      if (toneDev_ && toneRate_ == tone->sampleRate && toneCh_ == ch && toneDevID_ == deviceID) {
        toneGen_++;
        cancelIdleTimer();
        tonePCM_ = tone;
        tonePos_ = 0;
        toneLoop_ = loop;
        return base::Ok();
      }
    }
    StopTone();
    std::string name;
    if (auto raw = parseDeviceID(deviceID)) name = deviceName(*raw);
    {
      std::lock_guard lk(toneMu_);
      tonePCM_ = tone;
      toneCh_ = ch;
      tonePos_ = 0;
      toneLoop_ = loop;
    }
    auto conn = live();
    if (!conn || !*conn) {
      base::Error cause = conn ? base::Error::New("音频后端已关闭") : conn.error();
      return base::Fail(base::Wrapf(cause, "初始化提示音设备失败: {}", cause.Message()));
    }
    auto dev = std::make_unique<paToneDevice>(*conn);
    paConn& c = *dev->conn;
    pa_sample_spec ss{PA_SAMPLE_S16LE, std::uint32_t(tone->sampleRate), std::uint8_t(ch)};
    // Explicit sizes: the server's default target length is about 2 s.
    const auto none = std::uint32_t(-1);
    pa_buffer_attr attr{none, msBytes(tone->sampleRate, ch, 100), none, msBytes(tone->sampleRate, ch, 20), none};
    c.lock();
    auto fail = [&](std::string_view step) {
      auto cause = paError(c.ctx(), "PulseAudio");
      c.unlock();
      return base::Fail(base::Wrapf(cause, "{}: {}", step, cause.Message()));
    };
    if (!lib->pa_sample_spec_valid(&ss)) return fail("初始化提示音设备失败");
    dev->s = lib->pa_stream_new(c.ctx(), "tone", &ss, nullptr);
    if (!dev->s) return fail("初始化提示音设备失败");
    lib->pa_stream_set_state_callback(dev->s, signalStream, c.ml());
    lib->pa_stream_set_write_callback(dev->s, &pulseBackend::onToneWrite, this);
    if (lib->pa_stream_connect_playback(dev->s, name.empty() ? nullptr : name.c_str(), &attr,
                                        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY), nullptr,
                                        nullptr) < 0) {
      return fail("初始化提示音设备失败");
    }
    if (!c.waitReady(dev->s)) return fail("启动提示音设备失败");
    c.unlock();
    std::lock_guard lk(toneMu_);
    toneDev_ = std::move(dev);
    toneRate_ = tone->sampleRate;
    toneCh_ = ch;
    toneDevID_ = deviceID;
    toneGen_++;
    toneOpens_++;
    return base::Ok();
  }

  void StopTone() override {
    std::unique_ptr<paToneDevice> dev;
    {
      std::lock_guard lk(toneMu_);
      dev = std::move(toneDev_);
      tonePCM_.reset();
      toneRate_ = 0;
      toneCh_ = 0;
      toneDevID_.clear();
      toneGen_++;
      cancelIdleTimer();
    }
    // Outside toneMu: closing waits for the tone callback, which takes it.
    dev.reset();
  }

  // For tests: whether a tone device is open, and how many were opened.
  bool toneDeviceOpen() override {
    std::lock_guard lk(toneMu_);
    return toneDev_ != nullptr;
  }
  int toneOpens() override {
    std::lock_guard lk(toneMu_);
    return toneOpens_;
  }
  int serverConnections() override {
    std::lock_guard lk(connMu_);
    return connections_;
  }

 private:
  // The connection for a new stream: the one in hand while it is good,
  // else a new one (the server went away and may be back). Streams keep
  // the connection they were opened on. None after Close.
  base::Result<std::shared_ptr<paConn>> live() {
    std::lock_guard lk(connMu_);
    if (closed_) return std::shared_ptr<paConn>();
    if (conn_) {
      conn_->lock();
      bool good = conn_->good();
      conn_->unlock();
      if (good) return conn_;
    }
    auto c = paConn::Open("zuro-dad-eroza");
    if (!c) return base::Fail(c.error());
    conn_ = std::move(*c);
    connections_++;
    return conn_;
  }

  static void onToneWrite(pa_stream* s, std::size_t nbytes, void* ud) {
    static_cast<pulseBackend*>(ud)->toneWrite(s, nbytes);
  }

  // The tone callback holds toneMu for the whole period.
  void toneWrite(pa_stream* s, std::size_t nbytes) {
    std::lock_guard lk(toneMu_);
    void* buf = nullptr;
    std::size_t size = nbytes;
    if (lib->pa_stream_begin_write(s, &buf, &size) < 0 || !buf) return;
    int ch = toneCh_ > 0 ? toneCh_ : 1;
    std::size_t frames = size / (2 * std::size_t(ch));
    std::span<std::int16_t> out(static_cast<std::int16_t*>(buf), frames * ch);
    std::fill(out.begin(), out.end(), 0);
    if (tonePCM_) {
      if (toneFill(out, ch, tonePCM_->pcm, tonePos_, toneLoop_)) {
        tonePCM_.reset();
        scheduleToneIdleCloseLocked();
      }
    }
    lib->pa_stream_write(s, buf, out.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
  }

  // Caller holds toneMu_. Called on the tone callback's thread.
  void scheduleToneIdleCloseLocked() {
    const std::uint64_t arm = ++idleArm_;
    const std::uint64_t gen = toneGen_;
    idleClose_.After(std::chrono::milliseconds(1500), [this, arm, gen](std::stop_token st) {
      if (!st.stop_requested()) closeToneIfIdle(arm, gen);
    });
  }

  // Caller holds toneMu_: a timer already set finds itself outdated.
  void cancelIdleTimer() { ++idleArm_; }

  void closeToneIfIdle(std::uint64_t arm, std::uint64_t gen) {
    std::unique_ptr<paToneDevice> dev;
    {
      std::lock_guard lk(toneMu_);
      if (arm == idleArm_ && gen == toneGen_ && !tonePCM_ && toneDev_) {
        dev = std::move(toneDev_);
        toneRate_ = 0;
        toneCh_ = 0;
        toneDevID_.clear();
      }
    }
    dev.reset();
  }

  // The connection; its lock is taken only while no other lock of ours is
  // held (the callbacks run under it and take toneMu_).
  std::mutex connMu_;
  std::shared_ptr<paConn> conn_;
  int connections_ = 0;
  bool closed_ = false;
  std::unique_ptr<paCallDevice> device_;

  std::mutex toneMu_;
  std::unique_ptr<paToneDevice> toneDev_;
  std::shared_ptr<const wavPCM> tonePCM_;
  int toneCh_ = 0;
  std::size_t tonePos_ = 0;
  bool toneLoop_ = false;
  int toneRate_ = 0;
  std::string toneDevID_;
  std::uint64_t toneGen_ = 0;
  int toneOpens_ = 0;

  // The idle close: a timer on the executor for every one-shot tone end;
  // only the last one armed (idleArm_, under toneMu_) may close. Last
  // member: its tasks use the others.
  std::uint64_t idleArm_ = 0;
  base::TaskGroup idleClose_{"audio-tone-idle"};
};

}  // namespace

base::Result<std::unique_ptr<Backend>> newBackend() { return newBackendFrom(kPulseLibrary); }

void PreloadBackend() {
  (void)base::Executor::Shared().Post([] { (void)loadPulse(kPulseLibrary); });
}

base::Result<std::unique_ptr<Backend>> newBackendFrom(const std::string& library) {
  auto api = loadPulse(library);
  if (!api) return base::Fail(base::Wrapf(api.error(), "初始化音频上下文失败: {}", api.error().Message()));
  if (!lib) lib = *api;  // the first load, before any connection
  auto conn = paConn::Open("zuro-dad-eroza");
  if (!conn) return base::Fail(base::Wrapf(conn.error(), "初始化音频上下文失败: {}", conn.error().Message()));
  logx::Info("音频后端已初始化（PulseAudio）");
  return std::unique_ptr<Backend>(new pulseBackend(std::move(*conn)));
}

}  // namespace audio
