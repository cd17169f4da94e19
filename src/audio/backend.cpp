#include "audio/backend.h"

#include <poll.h>
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "audio/diag.h"
#include "audio/pulse_lib.h"
#include "base/executor.h"
#include "logx/log.h"

namespace audio {

// ---- device identifiers -------------------------------------------------

std::string encodeDeviceID(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(512, '0');
  std::size_t n = std::min<std::size_t>(name.size(), 256);
  for (std::size_t i = 0; i < n; i++) {
    auto b = static_cast<unsigned char>(name[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

base::Result<std::array<std::uint8_t, 256>> parseDeviceID(std::string_view id) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> raw;
  raw.reserve(id.size() / 2);
  for (std::size_t i = 0; i + 1 < id.size(); i += 2) {
    int hi = nib(id[i]), lo = nib(id[i + 1]);
    if (hi < 0 || lo < 0) {
      return base::Fail(base::Errorf("十六进制解码失败: 位置 {} 的字符非法", hi < 0 ? i : i + 1));
    }
    raw.push_back(std::uint8_t(hi << 4 | lo));
  }
  if (id.size() % 2 != 0) return base::Fail(base::Error::New("十六进制解码失败: 长度为奇数"));
  if (raw.size() != 256) return base::Fail(base::Errorf("设备 ID 长度非法: {}", raw.size()));
  std::array<std::uint8_t, 256> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::string deviceName(const std::array<std::uint8_t, 256>& raw) {
  auto end = std::find(raw.begin(), raw.end(), std::uint8_t(0));
  return std::string(raw.begin(), end);
}

// ---- per-period work ----------------------------------------------------

callStream::callStream(std::shared_ptr<CallEngine> engine, std::unique_ptr<preprocessor> prep)
    : engine_(std::move(engine)), prep_(std::move(prep)), micBuf_(kMaxFrames), refPad_(kMaxFrames) {
  for (auto& r : refs_) r.resize(kMaxFrames);
}

callStream::~callStream() { closeProcessor(); }

void callStream::closeProcessor() {
  if (prep_) {
    prep_->Close();
    prep_.reset();
  }
}

void callStream::onPeriod(std::uint8_t* out, std::size_t outBytes, const std::uint8_t* in, std::size_t inBytes,
                          std::size_t frames) {
  render(out, outBytes, frames);
  capture(in, inBytes, frames);
}

void callStream::render(std::uint8_t* out, std::size_t outBytes, std::size_t frames) {
  std::size_t n = std::min(frames, kMaxFrames);
  // A reference no capture took (more renders than periods) gives way.
  if (refCount_ == kRefs) {
    refFirst_ = (refFirst_ + 1) % kRefs;
    refCount_--;
  }
  const std::size_t at = (refFirst_ + refCount_) % kRefs;
  std::span<std::int16_t> play(refs_[at].data(), n);
  if (engine_) {
    engine_->ReadPlayback(play);
  } else {
    std::fill(play.begin(), play.end(), 0);
  }
  refLen_[at] = n;
  refCount_++;
  if (out && outBytes >= 2 * n) {
    for (std::size_t i = 0; i < n; i++) {
      auto v = static_cast<std::uint16_t>(play[i]);
      out[2 * i] = std::uint8_t(v & 0xff);
      out[2 * i + 1] = std::uint8_t(v >> 8);
    }
  }
}

void callStream::capture(const std::uint8_t* in, std::size_t inBytes, std::size_t frames) {
  diagStat(frames);
  std::size_t n = std::min(frames, kMaxFrames);
  const std::int16_t* ref = nullptr;
  std::size_t refN = 0;
  if (refCount_ > 0) {
    ref = refs_[refFirst_].data();
    refN = refLen_[refFirst_];
    refFirst_ = (refFirst_ + 1) % kRefs;
    refCount_--;
  }
  if (!in || inBytes < 2 * n) return;
  for (std::size_t i = 0; i < n; i++) {
    micBuf_[i] = static_cast<std::int16_t>(std::uint16_t(in[2 * i] | in[2 * i + 1] << 8));
  }
  int m = int(n);
  if (prep_) {
    // The reference as long as the period: what it lacks is silence.
    if (refN < n) {
      if (ref) std::copy_n(ref, refN, refPad_.begin());
      std::fill(refPad_.begin() + std::ptrdiff_t(refN), refPad_.begin() + std::ptrdiff_t(n), 0);
      ref = refPad_.data();
    }
    m = prep_->Process(std::span(micBuf_.data(), n), std::span<const std::int16_t>(ref, n));
  }
  if (m <= 0) return;
  if (engine_) engine_->FeedMic(std::span<const std::int16_t>(micBuf_.data(), std::size_t(m)));
}

std::size_t timedQueue(std::int64_t writeIndex, std::int64_t readIndex, bool playing,
                       std::chrono::microseconds sinceReport, std::size_t bytesPerSecond) {
  std::int64_t q = writeIndex - readIndex;
  if (playing && sinceReport.count() > 0) q -= sinceReport.count() * std::int64_t(bytesPerSecond) / 1000000;
  return std::size_t(std::max<std::int64_t>(0, q));
}

bool paceWait(int fd, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due,
              std::chrono::nanoseconds slack) {
  bool left = false;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0) {
      const auto wait = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count());
      const timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
      return ::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN) != 0;
    }
    left = ready > 0 && p.revents == POLLIN;
  }
  // A packet waiting, a socket in error or closed, or none: the plain wait.
  // The packet left waiting is taken at its end.
  std::this_thread::sleep_until(due - slack);
  return left;
}

bool periodPlays(bool packets, std::uint64_t periodsSincePacket, std::optional<std::size_t> queued,
                 std::chrono::nanoseconds sincePacket, std::size_t periodBytes, std::chrono::milliseconds period) {
  if (!packets || periodsSincePacket > 2) return true;
  if (!queued) return false;
  using std::chrono::microseconds;
  const auto left = std::chrono::duration_cast<microseconds>(period + kPacketLate - sincePacket);
  const auto need = std::max(left, std::chrono::duration_cast<microseconds>(kPacketLate)).count() *
                    std::int64_t(periodBytes) / std::chrono::duration_cast<microseconds>(period).count();
  return std::int64_t(*queued) < need;
}

bool toneFill(std::span<std::int16_t> out, int channels, const std::vector<std::int16_t>& pcm, std::size_t& pos,
              bool loop) {
  if (channels <= 0) channels = 1;
  std::size_t frames = out.size() / std::size_t(channels);
  for (std::size_t f = 0; f < frames; f++) {
    std::int16_t s = pos < pcm.size() ? pcm[pos] : 0;
    for (int c = 0; c < channels; c++) out[f * channels + c] = s;
    pos++;
    if (pos >= pcm.size()) {
      if (!loop) return true;
      pos = 0;
    }
  }
  return false;
}

namespace {

// ---- PulseAudio plumbing ------------------------------------------------

// The loaded library; set by newBackendFrom before any connection exists
// and never changed afterwards.
const pulseApi* lib = nullptr;

base::Error paError(pa_context* c, std::string_view what) {
  int e = c ? lib->pa_context_errno(c) : PA_ERR_UNKNOWN;
  return base::Errorf("{}: {}", what, lib->pa_strerror(e));
}

// The connection's callback thread: libpulse's main loop on a thread of
// ours, with a lock that other threads take to call into libpulse (the
// loop lets it go only while it waits in poll) and a condition they wait on
// for the callbacks' answers.
//
// While a call stream runs the loop is paced: it waits in poll at most once
// every kPace, one call-stream period, and takes what came meanwhile all at
// once. A low-latency server sends record fragments of a few milliseconds
// and asks for playback as often; unpaced, every message would be a
// wake-up of its own, and at half a period each period would cost two.
// The server holds what it sends in the meantime (the record queue, the
// shared ring), so nothing is lost; the playback queue is topped up by a
// period each pace, and a queue that ran dry is led by a period of silence.
class paLoop {
 public:
  static constexpr std::chrono::milliseconds kPace{20};
  // How much longer than a pace a wait for the next packet may last once
  // the waits end on packets: a packet a little late still ends it, and the
  // loop stays in step.
  static constexpr std::chrono::milliseconds kPaceSlack{4};

  paLoop() : m_(lib->pa_mainloop_new()) {
    if (m_) lib->pa_mainloop_set_poll_func(m_, &paLoop::pollFn, this);
  }
  ~paLoop() {
    stop();
    if (m_) lib->pa_mainloop_free(m_);
  }
  paLoop(const paLoop&) = delete;
  paLoop& operator=(const paLoop&) = delete;

  bool ok() const { return m_ != nullptr; }
  pa_mainloop_api* api() { return lib->pa_mainloop_get_api(m_); }

  // A dedicated thread for the connection's life: it blocks in poll on
  // the server's socket (libpulse's callback thread).
  void start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "pulse-loop");
      std::lock_guard lk(mu_);
      int ret = 0;
      lib->pa_mainloop_run(m_, &ret);
    });
  }

  // Never on the loop thread: it joins it.
  void stop() {
    if (!thread_.joinable()) return;
    paced_.store(false);
    {
      std::lock_guard lk(mu_);
      lib->pa_mainloop_quit(m_, 0);  // wakes the poll
    }
    thread_.join();
  }

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  // Lock held once: waits for a signal from a callback.
  void wait() { cv_.wait(mu_); }
  void signal() { cv_.notify_all(); }
  void setPaced(bool on) { paced_.store(on); }
  // The call's socket the pace may wait on, or -1.
  void setPaceFd(int fd) { paceFd_.store(fd); }
  // Run with the lock held when a packet ended the pace's wait. Lock held.
  void setPacketHook(void (*fn)(void*), void* ud) {
    onPacket_ = fn;
    onPacketUd_ = ud;
  }

 private:
  // Runs on the loop thread with the lock held; lets it go while waiting.
  static int pollFn(pollfd* fds, unsigned long n, int timeout, void* ud) {
    auto* l = static_cast<paLoop*>(ud);
    l->mu_.unlock();
    bool packet = false;
    if (timeout != 0 && l->paced_.load(std::memory_order_relaxed)) {
      // No wait sooner than a pace after the last wake-up: what arrives
      // before then is taken by the poll after the wait, without a wait;
      // the far end's packet may end the wait (paceWait). In step with the
      // packets, one a little late still ends it; without them (on hold, a
      // far end that sends nothing while silent) the pace stays a period.
      const auto now = std::chrono::steady_clock::now();
      const int fd = l->paceFd_.load(std::memory_order_relaxed);
      const auto slack = fd >= 0 && l->inStep_ ? kPaceSlack : std::chrono::milliseconds(0);
      auto due = l->lastWake_ + kPace + slack;
      if (timeout > 0) due = std::min(due, now + std::chrono::milliseconds(timeout));
      l->inStep_ = false;
      if (now < due) {
        packet = l->inStep_ = paceWait(fd, now, due, slack);
        if (timeout > 0) {
          auto slept =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - now).count();
          timeout = int(std::max<std::int64_t>(0, timeout - slept));
        }
      }
      // Woken by the packet: the server's messages of meanwhile are taken
      // without waiting for more, and the packet is played at once.
      if (packet) timeout = 0;
    }
    int r = ::poll(fds, nfds_t(n), timeout);
    l->lastWake_ = std::chrono::steady_clock::now();
    l->mu_.lock();
    if (packet && l->onPacket_) l->onPacket_(l->onPacketUd_);
    return r;
  }

  pa_mainloop* m_ = nullptr;
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> paced_{false};
  std::atomic<int> paceFd_{-1};
  bool inStep_ = false;  // the last wait ended on a packet; loop thread only
  void (*onPacket_)(void*) = nullptr;  // lock held
  void* onPacketUd_ = nullptr;
  std::chrono::steady_clock::time_point lastWake_{};  // loop thread only
  std::thread thread_;
};

// One connection to the sound server with its callback thread.
class paConn {
 public:
  static base::Result<std::shared_ptr<paConn>> Open(const char* role) {
    std::shared_ptr<paConn> c(new paConn);
    if (!c->ml_.ok()) return base::Fail(base::Error::New("创建 PulseAudio 主循环失败"));
    c->ctx_ = lib->pa_context_new(c->ml_.api(), role);
    if (!c->ctx_) return base::Fail(base::Error::New("创建 PulseAudio 上下文失败"));
    lib->pa_context_set_state_callback(
        c->ctx_, [](pa_context*, void* ml) { static_cast<paLoop*>(ml)->signal(); }, &c->ml_);
    // No autospawn: without a running server this fails at once.
    if (lib->pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::Fail(paError(c->ctx_, "连接音频服务失败"));
    }
    c->ml_.start();
    c->lock();
    for (;;) {
      auto st = lib->pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        auto err = paError(c->ctx_, "连接音频服务失败");
        c->unlock();
        return base::Fail(err);
      }
      c->ml_.wait();
    }
    c->unlock();
    return c;
  }

  // Never on the callback thread: stopping joins it.
  ~paConn() {
    if (ctx_) {
      lock();
      lib->pa_context_set_state_callback(ctx_, nullptr, nullptr);
      lib->pa_context_disconnect(ctx_);
      lib->pa_context_unref(ctx_);
      unlock();
    }
    ml_.stop();
  }

  paLoop* ml() { return &ml_; }
  pa_context* ctx() const { return ctx_; }
  // Lock held, or on the callback thread.
  bool good() const { return PA_CONTEXT_IS_GOOD(lib->pa_context_get_state(ctx_)); }
  void lock() { ml_.lock(); }
  void unlock() { ml_.unlock(); }

  // Waits (lock held) for an operation; false when it failed or the
  // connection broke.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (lib->pa_operation_get_state(op) == PA_OPERATION_RUNNING && good()) ml_.wait();
    bool ok = lib->pa_operation_get_state(op) == PA_OPERATION_DONE;
    lib->pa_operation_unref(op);
    return ok;
  }

  // Waits (lock held) for a stream to become ready.
  base::Status waitReady(pa_stream* s) {
    for (;;) {
      auto st = lib->pa_stream_get_state(s);
      if (st == PA_STREAM_READY) return base::Ok();
      if (!PA_STREAM_IS_GOOD(st) || !good()) return base::Fail(paError(ctx_, "音频流未就绪"));
      ml_.wait();
    }
  }

 private:
  paConn() = default;
  paLoop ml_;
  pa_context* ctx_ = nullptr;
};

void signalStream(pa_stream* s, void* ml) {
  (void)s;
  static_cast<paLoop*>(ml)->signal();
}

// Lock held.
void dropStream(pa_stream*& s) {
  if (!s) return;
  lib->pa_stream_set_state_callback(s, nullptr, nullptr);
  lib->pa_stream_set_read_callback(s, nullptr, nullptr);
  lib->pa_stream_set_write_callback(s, nullptr, nullptr);
  lib->pa_stream_set_underflow_callback(s, nullptr, nullptr);
  lib->pa_stream_disconnect(s);
  lib->pa_stream_unref(s);
  s = nullptr;
}

// Whole frames of `ms` milliseconds, in bytes of 16-bit samples.
std::uint32_t msBytes(int rate, int channels, int ms) {
  return std::uint32_t(std::int64_t(rate) * ms / 1000) * 2 * std::uint32_t(channels);
}

// The call stream's buffers on the server, for 20 ms periods:
// - record: fragments of one period from a source run at one period of
//   latency, so the server sends one message a period; at most four
//   periods wait for the callback, what comes beyond them is dropped
//   rather than sent late;
// - playback: three periods in all (the sink's buffer included), asked for
//   one period at a time, so the server requests at most once a period;
//   that gives the sink half a period and the stream's queue two and a
//   half. Playing starts with the second period written (the server's
//   default start level, one and a half periods), so 20 to 40 ms of
//   playout wait ahead of the speaker while the devices keep time, and no
//   more than 60 ms when the microphone side catches up on a backlog
//   (a period finding no room is not written).
constexpr int kPeriodMs = 20;
constexpr std::uint32_t kRecordQueuePeriods = 4;
constexpr std::uint32_t kPlayPeriods = 3;

// The running call stream: a record and a playback stream on the
// backend's connection. The record callback collects whole periods and
// runs the per-period work; its output goes to the playback stream.
class paCallDevice {
 public:
  paCallDevice(std::shared_ptr<paConn> c, std::unique_ptr<callStream> cs, std::size_t frames)
      : conn(std::move(c)), core(std::move(cs)), mic(frames * 2), out(frames * 2, 0), frames(frames) {}

  std::shared_ptr<paConn> conn;
  pa_stream* rec = nullptr;
  pa_stream* play = nullptr;
  std::unique_ptr<callStream> core;
  periodCollector mic;
  std::vector<std::uint8_t> out;
  std::size_t frames = 0;
  // What the server lets us write (its requests less our writes), kept
  // here rather than asked of the library each period; set up once the
  // playback stream's attributes are known. Callback thread or lock held.
  playRoom room{0, 0, 1, std::chrono::milliseconds(1)};
  // A period of silence to write ahead of the next one.
  bool lead = false;
  // The period count and the time when a packet last woke the loop.
  std::uint64_t packetPeriod = 0;
  std::chrono::steady_clock::time_point packetAt{};
  std::chrono::steady_clock::time_point playedAt{};  // the last read
  bool packets = false;
  static constexpr std::chrono::milliseconds kPacketGap{15};
  const std::vector<std::uint8_t> silence = std::vector<std::uint8_t>(out.size(), 0);
  // How the server handed the stream over, for the line at its end:
  // callbacks of each side, record fragments and their bytes.
  std::uint64_t reads = 0, fragments = 0, fragmentBytes = 0, writeRequests = 0, periods = 0;

  ~paCallDevice() {
    conn->ml()->setPaced(false);
    conn->ml()->setPaceFd(-1);
    conn->lock();
    conn->ml()->setPacketHook(nullptr, nullptr);
    dropStream(rec);
    dropStream(play);
    conn->unlock();
    logx::Info("音频流回调统计", {{"periods", periods},
                                  {"readCallbacks", reads},
                                  {"fragments", fragments},
                                  {"fragmentBytes", fragmentBytes},
                                  {"writeCallbacks", writeRequests}});
    // Only now, with no callback running or to come, may the processor close.
    core->closeProcessor();
  }

  // The readable length comes with the call, the room to write with the
  // server's requests: a period costs one peek, one drop and one write.
  static void onRead(pa_stream* s, std::size_t length, void* ud) {
    auto* d = static_cast<paCallDevice*>(ud);
    d->reads++;
    while (length > 0) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (lib->pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      d->fragments++;
      d->fragmentBytes += nbytes;
      d->mic.push(static_cast<const std::uint8_t*>(data), nbytes, [d](const std::uint8_t* in) { d->period(in); });
      lib->pa_stream_drop(s);
      length -= std::min(length, nbytes);
    }
  }

  // The server's request: `nbytes` is all it lets us write now.
  static void onUnderflow(pa_stream*, void* ud) { static_cast<paCallDevice*>(ud)->lead = true; }

  static void onWritable(pa_stream*, std::size_t nbytes, void* ud) {
    auto* d = static_cast<paCallDevice*>(ud);
    d->writeRequests++;
    d->room.request(nbytes);
  }

  // The bytes the playback queue holds now, by the server's last timing
  // report (the library asks for one now and then, and at once after an
  // underrun); unknown until the first. Not the library's interpolation of
  // the timing: from a report that finds the stream not playing it stands
  // still until the stream plays again, so a queue it told as too long
  // stayed too long while the stream waited for data, and the speaker went
  // silent for good.
  std::optional<std::size_t> queued() const {
    const pa_timing_info* ti = lib->pa_stream_get_timing_info(play);
    if (!ti || ti->read_index_corrupt || ti->write_index_corrupt) return std::nullopt;
    timeval now{};
    gettimeofday(&now, nullptr);
    const auto since = std::chrono::seconds(now.tv_sec - ti->timestamp.tv_sec) +
                       std::chrono::microseconds(now.tv_usec - ti->timestamp.tv_usec);
    return timedQueue(ti->write_index, ti->read_index, ti->playing != 0, since,
                      out.size() * (1000 / kPeriodMs));
  }

  // The far end's packet woke the loop: it is played now, not with the
  // next microphone period. Not sooner than kPacketGap after the last
  // read: packets of 10 ms, a digit's event packets beside the audio or
  // anything else on the socket do not read more than a period's pace; a
  // packet left so is read with the next.
  static void onPacket(void* ud) {
    auto* d = static_cast<paCallDevice*>(ud);
    const auto now = std::chrono::steady_clock::now();
    if (now - d->playedAt < kPacketGap) return;
    d->packets = true;
    d->packetPeriod = d->periods;
    d->packetAt = now;
    d->playOut();
  }

  // While the packets wake the loop they pace the playout: a period reads
  // one only when the server's queue would run dry before the next packet
  // (its clock runs a little faster than the far end's), or once no packet
  // has come for two periods (on hold, a far end silent, a lost packet).
  void period(const std::uint8_t* in) {
    periods++;
    if (periodPlays(packets, periods - packetPeriod, queued(), std::chrono::steady_clock::now() - packetAt, out.size(),
                    std::chrono::milliseconds(kPeriodMs)))
      playOut();
    core->capture(in, mic.periodBytes(), frames);
    // The socket is the engine's while it receives (it may start or close
    // while the stream runs).
    conn->ml()->setPaceFd(core->receiveFd());
  }

  // A period finding no room is not read: the queue stays bounded when the
  // microphone side runs ahead, and what the far end sent waits in the
  // engine's playout, whose own bounds take up the lateness (at a quiet
  // moment), rather than being read and lost. A period left out to shorten
  // a queue standing higher than it must is read and let go: that is the
  // delay going.
  void playOut() {
    const auto now = std::chrono::steady_clock::now();
    playedAt = now;
    if (!room.fits(out.size(), now, queued())) {
      if (room.leftOut()) core->render(out.data(), out.size(), frames);
      return;
    }
    core->render(out.data(), out.size(), frames);
    if (lead && lib->pa_stream_write(play, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE) == 0) {
      room.refilled(silence.size());
      lead = false;
    }
    if (lib->pa_stream_write(play, out.data(), out.size(), nullptr, 0, PA_SEEK_RELATIVE) == 0) room.wrote(out.size());
  }
};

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

const char* formatName(pa_sample_format_t f) { return lib->pa_sample_format_to_string(f); }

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
    pa_buffer_attr recAttr{kRecordQueuePeriods * period, none, none, none, period};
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
    logx::Info("音频流缓冲", {{"playTlength", pb ? pb->tlength : 0},
                              {"playMinreq", pb ? pb->minreq : 0},
                              {"playPrebuf", pb ? pb->prebuf : 0},
                              {"recFragsize", rb ? rb->fragsize : 0},
                              {"recMaxlength", rb ? rb->maxlength : 0}});
    // Both streams are ready: from here on periods run (what the source
    // recorded meanwhile comes with the first call).
    lib->pa_stream_set_read_callback(dev->rec, paCallDevice::onRead, dev.get());
    c.ml()->setPaceFd(dev->core->receiveFd());
    c.ml()->setPacketHook(&paCallDevice::onPacket, dev.get());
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
