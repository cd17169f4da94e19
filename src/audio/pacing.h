#pragma once
// The pacing rules of the call stream's device loop: how the record
// stream's fragments become periods, how much the playback stream may be
// written, when a period reads the playout and how long the loop waits.
// Pure rules with the time handed in, apart from paceWait, which waits.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace audio {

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

// What the call stream may write to its playback stream, so that the queue
// stays bounded when the microphone side catches up on a backlog. fits()
// takes the first rule that applies:
// 1. The queue as it is now is known (timedQueue): write while the queue
//    and the period stay within `limit` plus a period (a backlog from the
//    start drains at once; periods bunched by a late wake-up still fit), or
//    whenever the server asks (it asks only below its target, and a waiting
//    stream must get data). Every kWindow periods, if the queue stayed above
//    a period all through them, that period is left out even so.
// 2. A target (tlength) of two periods or more: write while the queue the
//    server last reported, tlength - room, and the period fit in `limit`.
// 3. A shorter target (a low-latency server) tells nothing while the queue
//    is above it, as it must be to play whole periods without a gap: follow
//    the clock, the time passed plus kBurst periods at most, so that a
//    backlog taken at once does not stay as delay.
// `room` is the library's count of bytes asked for and not yet written
// (below zero after writing more); `limit` is at least tlength. A period
// refused for room is not read; one left out (leftOut) is read and let go,
// which drains a queue standing higher than it must.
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
  bool fits(std::size_t bytes, clock::time_point now, std::optional<std::size_t> queued = std::nullopt);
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

// Whether a microphone period reads the playout itself. While the far
// end's packets wake the device loop they pace the playout, one read each;
// a period reads only when no packet came for two periods (on hold, a far
// end silent, packets lost), or when the server's queue (`queued` bytes,
// nullopt while the server has not told it) would run dry before the next
// packet is due: a period after the last (`sincePacket` ago) and
// kPacketLate more, or kPacketLate once it is late. The drift between the
// server's clock and the far end's is left to the queue's bound (playRoom).
inline constexpr std::chrono::milliseconds kPacketLate{3};
bool periodPlays(bool packets, std::uint64_t periodsSincePacket, std::optional<std::size_t> queued,
                 std::chrono::nanoseconds sincePacket, std::size_t periodBytes, std::chrono::milliseconds period);

// The device loop's wait for its next wake-up: until `due`, or until the
// far end's next packet comes on the call's socket `fd`, so that its
// playout is read at once; true when a packet ended it. `due` includes
// `slack`, the time a packet may come late once the loop is in step with
// them. A packet already waiting (left by the last wake-up) does not end
// the wait, which then lasts until `due` less the slack, as with no socket
// or one in error, and gives true all the same: the packet is read a pace
// after it was left, not with the next microphone period, which may be far
// off (a source that hands its audio over in large fragments).
bool paceWait(int fd, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due,
              std::chrono::nanoseconds slack);

}  // namespace audio
