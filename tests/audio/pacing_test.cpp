#include "audio/pacing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace audio {
namespace {

// A microphone period reads the playout itself only without the packets'
// pace, or when the server's queue would run dry before the next is due.
TEST(PeriodPlays, OnlyWithoutPacketsOrWhenTheQueueWouldRunDry) {
  using namespace std::chrono_literals;
  struct Case {
    bool packets;
    std::uint64_t since;
    std::optional<std::size_t> queued;
    std::chrono::milliseconds ago;
    bool plays;
  };
  // 320 bytes a 20 ms period: the next packet is due 23 ms after the last.
  const Case cases[] = {
      {false, 0, 320, 1ms, true},         // no packet yet: the periods play
      {true, 3, 3200, 1ms, true},         // none for three periods
      {true, 2, 0, 1ms, true},            // an empty queue
      {true, 1, std::nullopt, 1ms, false},  // the server has not told its queue
      {true, 1, 320, 5ms, false},         // 20 ms queued, the packet due in 18 ms
      {true, 1, 200, 5ms, true},          // 12.5 ms queued: it would run dry
      {true, 1, 100, 20ms, false},        // 6 ms queued, due in 3 ms
      {true, 1, 40, 30ms, true},          // late, and under 3 ms queued
      {true, 1, 64, 30ms, false},         // late, 4 ms queued
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(periodPlays(c.packets, c.since, c.queued, c.ago, 320, 20ms), c.plays);
  }
}

// The record stream hands over fragments of any size, holes among them;
// the engine must see the same samples in the same order, in whole periods.
TEST(PeriodCollector, KeepsStreamOrderAcrossFragmentsAndHoles) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // fragment sizes in bytes, repeated
    bool holes;                      // every third fragment is a hole
  } cases[] = {
      {"whole periods", {320}, false},
      {"two periods at once", {640}, false},
      {"odd splits", {100, 220, 7, 313, 1000}, false},
      {"with holes", {50, 270, 320, 13, 667}, true},
      {"one byte at a time", {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kPeriod = 320, kTotal = 40 * kPeriod;
    std::vector<std::uint8_t> stream(kTotal), want(kTotal, 0);
    for (std::size_t i = 0; i < kTotal; i++) stream[i] = std::uint8_t(i * 7 + i / 256);
    periodCollector pc(kPeriod);
    std::vector<std::uint8_t> got;
    std::size_t pos = 0, k = 0;
    while (pos < kTotal) {
      std::size_t n = std::min(c.sizes[k % c.sizes.size()], kTotal - pos);
      bool hole = c.holes && k % 3 == 2;
      if (!hole) std::copy(stream.begin() + long(pos), stream.begin() + long(pos + n), want.begin() + long(pos));
      pc.push(hole ? nullptr : stream.data() + pos, n,
              [&](const std::uint8_t* p) { got.insert(got.end(), p, p + kPeriod); });
      EXPECT_EQ(got.size() + pc.pending(), pos + n);
      pos += n;
      k++;
    }
    EXPECT_EQ(pc.pending(), 0u);
    EXPECT_EQ(got, want);
  }
}

// What the call stream writes to the playback stream: with a target of
// two periods or more, the queue as the server reports it bounds the
// writes (a period needs its room within the limit); with a shorter one
// the clock does: a period per 20 ms passed, and two more at most. Once
// the queue as it is now is known, it rules: a period fits within the
// limit and one more, and a queue above a period all through 50 periods
// loses one.
TEST(PlayRoom, BoundsWhatIsWrittenByTheReportedQueueOrTheClock) {
  // r: the server's request of that many bytes, w: a period of 320 bytes,
  // t: that many ms pass, s: a period of silence refilling a queue that ran dry,
  // q: the next w knows the queue holds that many bytes.
  using Step = std::pair<char, int>;
  const Step w{'w', 0}, s{'s', 0};
  // n periods, each written on a queue of `bytes`.
  auto queued = [&](int n, int bytes) {
    std::vector<Step> v;
    for (int i = 0; i < n; i++) {
      v.push_back({'q', bytes});
      v.push_back(w);
    }
    return v;
  };
  auto concat = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::size_t tlength, limit;
    std::vector<Step> steps;
    std::string wrote;  // per w: 1 written, 0 held back, x left out (read and let go)
  } cases[] = {
      {"target as asked", 960, 960, {{'r', 960}, w, w, w, w, {'r', 320}, w}, "11101"},
      {"first request smaller than a period", 960, 960, {{'r', 200}, w}, "0"},
      {"target less than asked", 800, 960, {{'r', 800}, w, w, w, w, {'r', 320}, w}, "11101"},
      {"limit below the target", 960, 320, {{'r', 960}, w, w, w, w}, "1110"},
      {"short target: a period per period's time", 240, 960,
       {{'r', 240}, w, {'t', 20}, w, {'t', 20}, w, {'t', 10}, w, {'t', 10}, w, w}, "111110"},
      {"short target: a backlog beyond two periods is held back", 240, 960, {w, w, w, w, {'t', 20}, w, w},
       "110010"},
      {"short target: a long pause gives two periods, no more", 240, 960, {w, w, {'t', 500}, w, w, w}, "11110"},
      {"short target: refilling silence takes no credit", 240, 960, {s, w, s, w, w}, "110"},
      // The reported room says full, the queue as it is now says otherwise.
      {"queue known: within the limit and a period", 960, 960,
       {{'r', 0}, {'q', 0}, w, {'q', 960}, w, {'q', 961}, w, w}, "1100"},
      {"queue known on a short target, then not: the clock starts afresh", 240, 960,
       concat(queued(3, 0), {w, w, w}), "111110"},
      {"queue known: standing above a period for 50 periods loses one", 960, 960,
       concat(queued(50, 330), queued(50, 330)), std::string(49, '1') + "x" + std::string(49, '1') + "x"},
      {"queue known: a dip to a period keeps every period", 960, 960,
       concat(concat(queued(30, 640), queued(1, 320)), queued(19, 640)), std::string(50, '1')},
      // The timing of a stream that ran dry may tell a long queue while the
      // server waits for data: what it asks for is written all the same.
      {"queue known too long, but the server asks", 960, 960,
       {{'r', 0}, {'q', 1300}, w, {'r', 960}, {'q', 1300}, w, {'q', 1620}, w, {'q', 1940}, w, {'q', 2260}, w},
       "01110"},
      {"queue known too long on a short target, but the server asks", 240, 960,
       {{'q', 1300}, w, {'r', 160}, {'q', 1300}, w, {'q', 1620}, w}, "010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    playRoom room(c.tlength, c.limit, 320, std::chrono::milliseconds(20));
    auto now = playRoom::clock::now();
    std::string got;
    std::optional<std::size_t> queue;
    for (auto [op, n] : c.steps) {
      if (op == 'q') {
        queue = std::size_t(n);
      } else if (op == 'r') {
        room.request(std::size_t(n));
      } else if (op == 't') {
        now += std::chrono::milliseconds(n);
      } else if (op == 's') {
        room.refilled(320);
      } else {
        bool fits = room.fits(320, now, queue);
        queue.reset();
        got += fits ? '1' : room.leftOut() ? 'x' : '0';
        if (fits) room.wrote(320);
      }
    }
    EXPECT_EQ(got, c.wrote);
  }
}

TEST(TimedQueue, IsWhatWasWrittenLessWhatThePlayingServerTook) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    std::int64_t written, read;
    bool playing;
    microseconds since;
    std::size_t queue;  // at 16000 bytes a second
  } cases[] = {
      {"at the report", 4000, 1000, true, microseconds(0), 3000},
      {"played since", 4000, 1000, true, microseconds(100000), 1400},
      {"played beyond what was written", 4000, 1000, true, microseconds(500000), 0},
      // A stream that ran dry or waits for its start level keeps its queue
      // however old the report is.
      {"not playing", 4000, 3360, false, microseconds(2000000), 640},
      {"a report from the future (the clock stepped back)", 4000, 1000, true, microseconds(-50000), 3000},
      {"read ahead of what was written", 1000, 1600, true, microseconds(0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(timedQueue(c.written, c.read, c.playing, c.since, 16000), c.queue);
  }
}

// The loop's wait ends when the far end's packet comes, not at its time
// limit; a packet already waiting (one no period has read) does not end it
// early: the wait keeps to the pace without the slack, as with no socket,
// and then has that packet read.
TEST(PaceWait, EndsOnTheNextPacketButNotOnOneAlreadyWaiting) {
  using clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  {
    // Nothing waiting: a datagram 30 ms in ends a wait of 5 s.
    std::thread far([&] {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(::send(sv[1], "x", 1, 0), 1);
    });
    const auto t0 = clock::now();
    EXPECT_TRUE(paceWait(sv[0], t0, t0 + 5s, 4ms));
    const auto took = clock::now() - t0;
    far.join();
    EXPECT_GE(took, 30ms);
    EXPECT_LT(took, 2s) << "the wait did not end on the packet";
  }
  // That datagram is still there: the next wait goes on to its time, less
  // the slack, and then has it read; one without a socket just waits.
  for (int fd : {sv[0], -1}) {
    SCOPED_TRACE(fd);
    const auto t0 = clock::now();
    EXPECT_EQ(paceWait(fd, t0, t0 + 84ms, 4ms), fd >= 0);
    EXPECT_GE(clock::now() - t0, 80ms);
  }
  // A socket closed under it (the call ended): the plain wait.
  ::close(sv[1]);
  ::close(sv[0]);
  const auto t0 = clock::now();
  EXPECT_FALSE(paceWait(sv[0], t0, t0 + 54ms, 4ms));
  EXPECT_GE(clock::now() - t0, 50ms);
}

}  // namespace
}  // namespace audio
