#include "audio/backend.h"

#include <link.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "audio/pulse_lib.h"
#include "fakes.h"

namespace audio {
namespace {

using testing::FakeEngine;

bool pulseMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, std::size_t, void*) {
               return info->dlpi_name && std::strstr(info->dlpi_name, "libpulse") ? 1 : 0;
             },
             nullptr) != 0;
}
// Before main and any test: what the program loader brought in.
const bool pulseAtStart = pulseMapped();

TEST(DeviceID, EncodesNamePaddedTo256BytesAndParsesBack) {
  struct Case {
    std::string name;
  } cases[] = {{"spk"}, {"alsa_output.pci-0000_00_1f.3.analog-stereo"}, {std::string(256, 'x')}, {"高清音频"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = encodeDeviceID(c.name);
    ASSERT_EQ(id.size(), 512u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto raw = parseDeviceID(id);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(deviceName(*raw), c.name);
  }
  EXPECT_EQ(encodeDeviceID("ab").substr(0, 6), "616200");
  EXPECT_EQ(encodeDeviceID("ab").substr(4), std::string(508, '0'));
  // Over-long names are cut at 256 bytes.
  EXPECT_EQ(deviceName(*parseDeviceID(encodeDeviceID(std::string(300, 'y')))), std::string(256, 'y'));
  // Upper-case hex is accepted on input.
  auto upper = encodeDeviceID("\xab");
  upper[0] = 'A';
  upper[1] = 'B';
  EXPECT_TRUE(parseDeviceID(upper).has_value());
}

TEST(DeviceID, RejectsMalformedText) {
  struct Case {
    std::string id;
    std::string err;  // exact message, or empty to only require failure
  } cases[] = {
      {"", "设备 ID 长度非法: 0"},
      {"00ff", "设备 ID 长度非法: 2"},
      {std::string(514, '0'), "设备 ID 长度非法: 257"},
      {"系统默认", ""},
      {std::string(511, '0'), ""},
      {std::string(510, '0') + "zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    auto r = parseDeviceID(c.id);
    ASSERT_FALSE(r.has_value());
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

std::vector<std::uint8_t> le(const std::vector<std::int16_t>& s) {
  std::vector<std::uint8_t> out;
  for (auto v : s) {
    out.push_back(std::uint8_t(std::uint16_t(v) & 0xff));
    out.push_back(std::uint8_t(std::uint16_t(v) >> 8));
  }
  return out;
}

TEST(CallStream, PlaysEngineOutputAndFeedsMicUnchangedWithoutProcessor) {
  auto eng = std::make_shared<FakeEngine>();
  eng->playValue = -2;
  callStream cs(eng, nullptr);
  std::vector<std::int16_t> micIn(160);
  for (int i = 0; i < 160; i++) micIn[i] = std::int16_t(i * 100 - 8000);
  auto in = le(micIn);
  std::vector<std::uint8_t> out(320, 0x55);
  cs.onPeriod(out.data(), out.size(), in.data(), in.size(), 160);
  EXPECT_EQ(out, le(std::vector<std::int16_t>(160, -2)));
  EXPECT_EQ(eng->fed, micIn);
}

TEST(CallStream, ShortBuffersSkipTheirDirection) {
  auto eng = std::make_shared<FakeEngine>();
  eng->playValue = 9;
  callStream cs(eng, nullptr);
  std::vector<std::uint8_t> out(100, 0x55), in(319, 1);
  cs.onPeriod(out.data(), out.size(), in.data(), in.size(), 160);
  EXPECT_EQ(out, std::vector<std::uint8_t>(100, 0x55));  // output left as handed over
  EXPECT_TRUE(eng->fed.empty());                           // microphone skipped for this period
  EXPECT_EQ(eng->reads.load(), 1);                         // playout is still pulled
}

TEST(CallStream, PeriodsAreCappedAt4096Frames) {
  auto eng = std::make_shared<FakeEngine>();
  callStream cs(eng, nullptr);
  std::vector<std::uint8_t> out(2 * 5000), in(2 * 5000, 0);
  cs.onPeriod(out.data(), out.size(), in.data(), in.size(), 5000);
  EXPECT_EQ(eng->fed.size(), 4096u);
}

TEST(CallStream, ProcessorHoldsBackAPartialFirstFrame) {
  auto eng = std::make_shared<FakeEngine>();
  callStream cs(eng, newPreprocessor(8000, false, true, false));
  ASSERT_TRUE(cs.hasProcessor());
  std::vector<std::uint8_t> out(2 * 50), in(2 * 50, 0);
  cs.onPeriod(out.data(), out.size(), in.data(), in.size(), 50);
  EXPECT_TRUE(eng->fed.empty());  // less than one 10 ms frame: nothing for the engine yet
  cs.onPeriod(out.data(), out.size(), in.data(), in.size(), 50);
  EXPECT_EQ(eng->fed.size(), 50u);  // one frame (80) done, bounded by this period's 50
  cs.closeProcessor();
  EXPECT_FALSE(cs.hasProcessor());
}

// The echo reference of each microphone period is the playout read for it:
// read ahead when its packet came, or with the period; the references go
// in the order they were read, and one no period took gives way.
class refLog : public preprocessor {
 public:
  std::vector<std::int16_t>* seen;
  explicit refLog(std::vector<std::int16_t>* s) : seen(s) {}
  void Close() override {}
  int Process(std::span<std::int16_t> mic, std::span<const std::int16_t> ref) override {
    seen->push_back(ref.empty() ? std::int16_t(-1) : ref[0]);
    return int(mic.size());
  }
};

TEST(CallStream, EachPeriodIsProcessedWithThePlayoutReadForIt) {
  auto eng = std::make_shared<FakeEngine>();
  std::vector<std::int16_t> refs;
  callStream cs(eng, std::make_unique<refLog>(&refs));
  std::vector<std::uint8_t> out(320), in(320, 0);
  auto render = [&](std::int16_t v) {
    eng->playValue = v;
    cs.render(out.data(), out.size(), 160);
    EXPECT_EQ(out, le(std::vector<std::int16_t>(160, v)));
  };
  render(1);                                      // ahead of its period
  cs.capture(in.data(), in.size(), 160);
  eng->playValue = 2;
  cs.onPeriod(out.data(), out.size(), in.data(), in.size(), 160);  // with it
  render(3);
  render(4);
  render(5);                                      // three ahead: the oldest gives way
  cs.capture(in.data(), in.size(), 160);
  cs.capture(in.data(), in.size(), 160);
  cs.capture(in.data(), in.size(), 160);          // none left: silence
  EXPECT_EQ(refs, (std::vector<std::int16_t>{1, 2, 4, 5, 0}));
  EXPECT_EQ(eng->fed.size(), 5u * 160);
  EXPECT_EQ(eng->reads.load(), 5);
}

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

TEST(ToneFill, OneSampleFillsEveryChannelOfAFrame) {
  std::vector<std::int16_t> pcm{1, 2, 3};
  std::vector<std::int16_t> out(8, -1);
  std::size_t pos = 0;
  EXPECT_TRUE(toneFill(out, 2, pcm, pos, false));
  // One-shot: stops filling at the end; the rest stays as handed over.
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 1, 2, 2, 3, 3, -1, -1}));

  std::vector<std::int16_t> loopOut(7, -1);
  pos = 1;
  EXPECT_FALSE(toneFill(loopOut, 1, pcm, pos, true));
  EXPECT_EQ(loopOut, (std::vector<std::int16_t>{2, 3, 1, 2, 3, 1, 2}));
  EXPECT_EQ(pos, 2u);

  // Continues across periods.
  std::vector<std::int16_t> a(2), b(2);
  pos = 0;
  EXPECT_FALSE(toneFill(a, 1, pcm, pos, false));
  EXPECT_TRUE(toneFill(b, 1, pcm, pos, false));
  EXPECT_EQ(b[0], 3);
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

TEST(Backend, LoadsLibpulseOnlyWhenAskedTo) {
  // Nothing of ours links libpulse: the program loader did not bring it in.
  EXPECT_FALSE(pulseAtStart);
  // The first test here to touch the backend: the preload brings it in.
  PreloadBackend();
  EXPECT_TRUE(testing::WaitFor(pulseMapped, std::chrono::seconds(10)));
  // Mapped is not yet loaded: the preload task may still run the library's
  // constructors. Loading here waits for it under the loader's lock, so
  // nothing of the task is still running when the process exits.
  EXPECT_TRUE(loadPulse().has_value());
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

TEST(Backend, FailsCleanlyWhenLibpulseCannotBeLoaded) {
  struct Case {
    std::string library;
    std::string says;  // part of the message after the prefix
  } cases[] = {
      {"libzuro-no-such-pulse.so.0", "加载 libzuro-no-such-pulse.so.0 失败: "},
      {"/nonexistent/libpulse.so.0", "加载 /nonexistent/libpulse.so.0 失败: "},
      // Loads, but is no libpulse.
      {"libm.so.6", "加载 libm.so.6 失败: 缺少函数 pa_mainloop_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto b = newBackendFrom(c.library);
    ASSERT_FALSE(b.has_value());
    const std::string msg = b.error().Message();
    EXPECT_EQ(msg.rfind("初始化音频上下文失败: " + c.says, 0), 0u) << msg;
  }
}

TEST(Backend, FailsAtOnceWithoutASoundServer) {
  // Point the client at a socket nobody serves; autospawn is off.
  std::string dir = ::testing::TempDir() + "/nopulse";
  ::setenv("PULSE_SERVER", ("unix:" + dir + "/none").c_str(), 1);
  auto b = newBackend();
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message().rfind("初始化音频上下文失败: ", 0), 0u) << b.error().Message();
}

}  // namespace
}  // namespace audio
