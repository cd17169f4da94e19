/*
 * Decides from byte counts and times handed in whether a period may be written and who reads the
 * playout, and waits for the loop. A caller estimates the queue with timedQueue and passes it to
 * periodPlays and to playRoom::fits, then books what it wrote with wrote. Only playRoom keeps
 * state between calls, and it takes no lock.
 */
#include "audio/pacing.h"

#include <poll.h>

#include <thread>

namespace audio {

bool playRoom::fits(std::size_t bytes, clock::time_point now, std::optional<std::size_t> queued) {
  leftOut_ = false;
  if (queued) {
    // Should the timing go, the clock starts afresh from here.
    last_ = now;
    // Includes the period about to be written, as wrote takes it off again under a short target:
    // with 1920-byte periods 5760 becomes 3840, the full burst.
    credit_ = kBurst * period_ + std::int64_t(bytes);
    const auto q = std::int64_t(*queued);
    lowest_ = std::min(lowest_, q);
    if (++seen_ >= kWindow) {
      // One call that finds a period or less clears the whole window.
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
  // Moves on after a refusal too, so the same time is never credited twice.
  last_ = now;
  return credit_ >= std::int64_t(bytes);
}

std::size_t timedQueue(std::int64_t writeIndex, std::int64_t readIndex, bool playing,
                       std::chrono::microseconds sinceReport, std::size_t bytesPerSecond) {
  std::int64_t q = writeIndex - readIndex;
  if (playing && sinceReport.count() > 0) q -= sinceReport.count() * std::int64_t(bytesPerSecond) / 1000000;
  return std::size_t(std::max<std::int64_t>(0, q));
}

bool periodPlays(bool packets, std::uint64_t periodsSincePacket, std::optional<std::size_t> queued,
                 std::chrono::nanoseconds sincePacket, std::size_t periodBytes, std::chrono::milliseconds period) {
  if (!packets || periodsSincePacket > 2) return true;
  if (!queued) return false;
  using std::chrono::microseconds;
  const auto left = std::chrono::duration_cast<microseconds>(period + kPacketLate - sincePacket);
  // With 1920 bytes per 20 ms and a packet 5 ms ago, 18 ms are left and a queue under 1728 bytes
  // reads; 25 ms after it the floor of 3 ms gives 288.
  const auto need = std::max(left, std::chrono::duration_cast<microseconds>(kPacketLate)).count() *
                    std::int64_t(periodBytes) / std::chrono::duration_cast<microseconds>(period).count();
  return std::int64_t(*queued) < need;
}

bool paceWait(int fd, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due,
              std::chrono::nanoseconds slack) {
  bool left = false;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0) {
      // A due time already past becomes a zero wait, since ppoll refuses a negative one.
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

}  // namespace audio
