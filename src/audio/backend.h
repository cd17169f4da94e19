#pragma once
// Sound-device input and output for the device manager, on PulseAudio.
//
// One connection to the sound server (a pa_context on one
// pa_threaded_mainloop) serves device enumeration, the call stream and the
// tone player: their callbacks all run on libpulse's one callback thread.
// libpulse itself is loaded when the backend is created (pulse_lib.h).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/engine_port.h"
#include "audio/preprocess.h"
#include "audio/tones.h"
#include "base/error.h"
#include "media/call_audio.h"

namespace audio {

// The device records the user agent sees through media::CallAudio.
using AudioDevice = media::AudioDevice;
using DeviceLists = media::AudioDeviceLists;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Close() = 0;
  // (microphones, speakers), each headed by the system default entry.
  virtual DeviceLists Devices() = 0;
  virtual base::Status PlayTone(std::shared_ptr<const wavPCM> tone, bool loop, const std::string& deviceID) = 0;
  virtual base::Status Start(const std::string& mic, const std::string& speaker, std::shared_ptr<CallEngine> engine,
                             Preprocess sw) = 0;
  virtual void Stop() = 0;
  virtual void StopTone() = 0;
};

// The PulseAudio backend also answers this, for tests of its tone device.
class toneDeviceInfo {
 public:
  virtual ~toneDeviceInfo() = default;
  virtual bool toneDeviceOpen() = 0;
  // Tone devices opened so far (a reused device is not counted again).
  virtual int toneOpens() = 0;
  // Connections to the sound server opened so far.
  virtual int serverConnections() = 0;
};

// Loads libpulse and opens the connection to the sound server; fails at
// once when none runs. `library` names the shared object to load.
base::Result<std::unique_ptr<Backend>> newBackend();
base::Result<std::unique_ptr<Backend>> newBackendFrom(const std::string& library);
// Starts loading libpulse in the background, so that the backend set up
// later finds it loaded; returns at once. A failure shows at newBackend.
void PreloadBackend();

// A device identifier: the sink/source name zero-padded to 256 bytes,
// written as 512 lower-case hex digits. Longer names are cut to 256 bytes.
std::string encodeDeviceID(std::string_view name);
base::Result<std::array<std::uint8_t, 256>> parseDeviceID(std::string_view id);
// The device name inside a parsed identifier (up to its first zero byte).
std::string deviceName(const std::array<std::uint8_t, 256>& raw);

// The call stream's per-period work, shared by the device callback and tests:
// playout from the engine to the speaker, microphone through the processor
// into the engine. Buffers are allocated once; onPeriod allocates nothing.
class callStream {
 public:
  static constexpr std::size_t kMaxFrames = 4096;
  callStream(std::shared_ptr<CallEngine> engine, std::unique_ptr<preprocessor> prep);
  ~callStream();
  // `out`/`in` are 16-bit little-endian byte buffers of the given sizes.
  void onPeriod(std::uint8_t* out, std::size_t outBytes, const std::uint8_t* in, std::size_t inBytes,
                std::size_t frames);
  // The period's two halves, for a device that reads the playout when the
  // far end's packet comes, ahead of the microphone period it goes with:
  // render reads the engine into `out` and keeps the frame as the echo
  // reference of a period to come (up to kRefs); capture processes `in`
  // with the oldest reference kept (silence when none) and feeds the
  // engine. onPeriod is render then capture.
  static constexpr std::size_t kRefs = 2;
  void render(std::uint8_t* out, std::size_t outBytes, std::size_t frames);
  void capture(const std::uint8_t* in, std::size_t inBytes, std::size_t frames);
  // Closes the processor; the caller guarantees no period runs any more.
  void closeProcessor();
  bool hasProcessor() const { return prep_ != nullptr; }
  int receiveFd() const { return engine_ ? engine_->ReceiveFd() : -1; }

 private:
  std::shared_ptr<CallEngine> engine_;
  std::unique_ptr<preprocessor> prep_;
  std::vector<std::int16_t> micBuf_;
  std::vector<std::int16_t> refPad_;  // a reference shorter than its period, padded
  // The references rendered and not yet captured with, oldest first.
  std::array<std::vector<std::int16_t>, kRefs> refs_;
  std::array<std::size_t, kRefs> refLen_{};
  std::size_t refFirst_ = 0, refCount_ = 0;
};

// Collects the record stream's fragments, whatever their sizes, into whole
// periods in a fixed buffer of one period; a hole in the stream counts as
// silence. push hands each completed period to `fn` in stream order: a
// fragment holding whole periods straight from its own bytes, the rest
// through the buffer. Nothing is allocated after construction.
class periodCollector {
 public:
  explicit periodCollector(std::size_t periodBytes) : buf_(periodBytes) {}
  std::size_t periodBytes() const { return buf_.size(); }
  // Bytes of an unfinished period held now.
  std::size_t pending() const { return have_; }

  template <class F>
  void push(const std::uint8_t* p, std::size_t n, F&& fn) {
    const std::size_t period = buf_.size();
    while (n > 0) {
      if (have_ == 0 && p && n >= period) {
        fn(p);
        p += period;
        n -= period;
        continue;
      }
      std::size_t take = std::min(n, period - have_);
      if (p) {
        std::memcpy(buf_.data() + have_, p, take);
        p += take;
      } else {
        std::memset(buf_.data() + have_, 0, take);
      }
      have_ += take;
      n -= take;
      if (have_ == period) {
        have_ = 0;
        fn(static_cast<const std::uint8_t*>(buf_.data()));
      }
    }
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t have_ = 0;
};

// What the call stream may write to its playback stream, so that the
// queue stays bounded when the microphone side catches up on a backlog.
// The server asks for bytes up to its target length (tlength); `room`
// mirrors the library's count of bytes asked for and not yet written,
// which goes below zero when more is written. While the server keeps a
// target of two periods or more, tlength - room is the queue as it last
// reported it, and a period is written while that leaves room for it
// within `limit` (at least tlength). A shorter target (a low-latency
// server) tells nothing while the queue is above it, as it must be for
// whole periods to play without a gap: then the writes follow the clock,
// no more than the time passed allows plus kBurst periods, so a backlog
// taken at once does not stay in the queue as delay.
// Once the server's timing tells the queue as it is now (timedQueue),
// that rules instead: a period is written while the queue holds no more
// than `limit` and a period with it (a backlog from the start drains at
// once; periods that come together after a late wake-up still fit), and
// when the queue held more than a period all through the last kWindow ones
// one period is left out, so that a queue standing higher than it must
// drains and adds no delay (leftOut tells that refusal from the others:
// that period is read and let go, where a period finding no room is not
// read at all). A period the server asks for is written whatever the
// timing says: a request comes only once the queue is below the target,
// and a stream waiting for data must get it.
class playRoom {
 public:
  static constexpr int kBurst = 2;
  // The periods over which the queue's lowest is taken; above a period,
  // one can go and the queue still plays when the next comes a callback
  // wait late.
  static constexpr int kWindow = 50;
  using clock = std::chrono::steady_clock;
  playRoom(std::size_t tlength, std::size_t limit, std::size_t period, std::chrono::nanoseconds periodTime)
      : tlength_(std::int64_t(tlength)),
        limit_(std::int64_t(std::max(limit, tlength))),
        period_(std::int64_t(period)),
        periodNs_(std::max<std::int64_t>(1, periodTime.count())),
        reported_(tlength >= 2 * period),
        credit_(kBurst * std::int64_t(period)) {}
  bool reported() const { return reported_; }
  // The server's request: `writable` is all it lets us write now.
  void request(std::size_t writable) { room_ = std::int64_t(writable); }
  // `queued`: the bytes the queue holds now, when the library knows it.
  bool fits(std::size_t bytes, clock::time_point now, std::optional<std::size_t> queued = std::nullopt) {
    leftOut_ = false;
    if (queued) {
      // Should the timing go, the clock starts afresh from here.
      last_ = now;
      credit_ = kBurst * period_ + std::int64_t(bytes);
      const auto q = std::int64_t(*queued);
      lowest_ = std::min(lowest_, q);
      if (++seen_ >= kWindow) {
        const bool standing = lowest_ > period_;
        seen_ = 0;
        lowest_ = INT64_MAX;
        if (standing) {
          leftOut_ = true;
          return false;
        }
      }
      return room_ > 0 || q + std::int64_t(bytes) <= limit_ + period_;
    }
    if (reported_) return tlength_ - room_ + std::int64_t(bytes) <= limit_;
    if (last_ != clock::time_point{}) {
      const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
      credit_ = std::min(kBurst * period_, credit_ + ns * period_ / periodNs_);
    }
    last_ = now;
    return credit_ >= std::int64_t(bytes);
  }
  // The last fits refused the period only to shorten a standing queue.
  bool leftOut() const { return leftOut_; }
  // A write that fitted.
  void wrote(std::size_t bytes) {
    room_ -= std::int64_t(bytes);
    if (!reported_) credit_ -= std::int64_t(bytes);
  }
  // Silence that refills a queue that ran dry: it takes no time's credit.
  void refilled(std::size_t bytes) { room_ -= std::int64_t(bytes); }

 private:
  std::int64_t tlength_;
  std::int64_t limit_;
  std::int64_t period_;
  std::int64_t periodNs_;
  bool reported_;
  std::int64_t credit_;
  std::int64_t room_ = 0;
  clock::time_point last_{};
  std::int64_t lowest_ = INT64_MAX;
  int seen_ = 0;
  bool leftOut_ = false;
};

// The bytes a playback queue holds now, from the server's last timing
// report: what was written less what the server had read when it took the
// report, less what it played since (`sinceReport` at `bytesPerSecond`)
// when the report found the stream playing. A stream that ran dry or waits
// for its start level plays nothing until written to, so its queue stays
// what was written; never below zero.
std::size_t timedQueue(std::int64_t writeIndex, std::int64_t readIndex, bool playing,
                       std::chrono::microseconds sinceReport, std::size_t bytesPerSecond);

// While the far end's packets wake the device loop they pace the playout
// (one read each, as it comes); a microphone period reads one itself only
// when no packet came for two periods (on hold, a far end silent, packets
// lost), or when the server's queue (`queued` bytes, nullopt while the
// server has not told it) would run dry before the next packet is due: a
// period after the last, `sincePacket` ago, and kPacketLate more, or at
// least that once it is late. The server's clock runs a little faster or
// slower than the far end's; the queue's own bound (playRoom) takes up the
// rest.
inline constexpr std::chrono::milliseconds kPacketLate{3};
bool periodPlays(bool packets, std::uint64_t periodsSincePacket, std::optional<std::size_t> queued,
                 std::chrono::nanoseconds sincePacket, std::size_t periodBytes, std::chrono::milliseconds period);

// The device loop's wait for its next wake-up: until `due`, or, with the
// call's socket `fd`, until the far end's next packet comes, so that its
// playout is read at once rather than with the next microphone period;
// true when a packet ended it. `due` includes `slack`, the time a packet
// may come late once the loop is in step with them. A packet already
// waiting was left by the last wake-up: the wait does not end on it, or it
// would not wait at all, and goes on to `due` less the slack, as with no
// socket or one in error; then it gives true all the same, so that the
// packet is read a pace after it was left rather than with the next
// microphone period, which may be far off (a source that hands its audio
// over in large fragments).
bool paceWait(int fd, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due,
              std::chrono::nanoseconds slack);

// Writes one period of a tone: each tone sample fills one frame on every
// channel, starting at `pos`. Returns true when a one-shot tone reached its
// end (the rest of `out` is left alone); a looping tone wraps around.
bool toneFill(std::span<std::int16_t> out, int channels, const std::vector<std::int16_t>& pcm, std::size_t& pos,
              bool loop);

}  // namespace audio
