#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>

#include "media/playout.h"

namespace media {
namespace {

std::vector<std::int16_t> ramp(int n, int start = 0) {
  std::vector<std::int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((start + i) % 30000);
  return v;
}

std::vector<std::int16_t> drain(playRing& r) {
  std::vector<std::int16_t> out(r.Depth());
  r.Read(out);
  return out;
}

TEST(PlayRing, TrimsAboveTwoSecondsToOneAndAHalf) {
  struct Case {
    int rate, capacity, maxDepth, target;
  };
  for (Case c : {Case{8000, 64000, 16000, 12000}, Case{16000, 128000, 32000, 24000}}) {
    SCOPED_TRACE(c.rate);
    playRing r(c.rate, 8);
    EXPECT_EQ(r.Capacity(), c.capacity);
    EXPECT_EQ(r.Write(ramp(c.maxDepth)), 0);
    EXPECT_EQ(r.Depth(), c.maxDepth);
    int dropped = r.Write(ramp(1, c.maxDepth));
    EXPECT_EQ(dropped, c.maxDepth + 1 - c.target);
    EXPECT_EQ(r.Depth(), c.target);
    EXPECT_EQ(r.Trimmed(), dropped);
    // The quietest stretch goes, here the oldest (the ramp grows): what is
    // left is the newest audio, in order.
    EXPECT_LT(r.CutRatio(), 1.0);
    auto kept = drain(r);
    auto want = ramp(c.target, c.maxDepth + 1 - c.target);
    EXPECT_EQ(kept, want);
  }
}

TEST(PlayRing, OversizedAndOverflowingWrites) {
  playRing r(8000, 8);
  r.Write(ramp(100));
  // 70000 input samples: the newest 64000 enter (the 6000 older ones are not
  // counted), they overflow the 100 buffered, then are trimmed to 12000.
  auto big = ramp(70000, 5);
  EXPECT_EQ(r.Write(big), 100 + 52000);
  EXPECT_EQ(r.Depth(), 12000);
  EXPECT_EQ(drain(r), std::vector<std::int16_t>(big.end() - 12000, big.end()));

  playRing o(8000, 8);
  o.Write(ramp(3000));
  auto in = ramp(62000, 7);
  EXPECT_EQ(o.Write(in), 1000 + 52000);
  EXPECT_EQ(drain(o), std::vector<std::int16_t>(in.end() - 12000, in.end()));
}

TEST(PlayRing, ReadLeavesTailUntouchedAndKeepsOrderAcrossWraps) {
  playRing r(8000, 8);
  r.Write(ramp(100));
  std::vector<std::int16_t> out(480, 777);
  EXPECT_EQ(r.Read(out), 100);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 100), ramp(100));
  EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](std::int16_t s) { return s == 777; }));

  // Many writes and reads around the circular buffer against a reference.
  std::mt19937 rng(7);
  std::deque<std::int16_t> ref;
  int next = 0;
  for (int round = 0; round < 3000; ++round) {
    int n = static_cast<int>(rng() % 300);
    auto in = ramp(n, next);
    next += n;
    r.Write(in);
    ref.insert(ref.end(), in.begin(), in.end());
    if (ref.size() > 16000) ref.erase(ref.begin(), ref.end() - 12000);
    std::vector<std::int16_t> got(rng() % 320);
    int m = r.Read(got);
    ASSERT_EQ(m, static_cast<int>(std::min(got.size(), ref.size())));
    for (int i = 0; i < m; ++i) {
      ASSERT_EQ(got[i], ref.front());
      ref.pop_front();
    }
    ASSERT_EQ(r.Depth(), static_cast<int>(ref.size()));
  }
}

// Silence written without a buffer of zeros, and a drain, follow the
// write's overflow and trim rules and keep the order of what stays.
TEST(PlayRing, SilenceWritesAndDrains) {
  for (int before : {0, 1000, 3990, 63000}) {
    for (int n : {0, 160, 15840, 70000}) {
      SCOPED_TRACE(testing::Message() << before << " then " << n);
      playRing a(8000, 8), b(8000, 8);
      a.Write(ramp(before, 1));
      b.Write(ramp(before, 1));
      EXPECT_EQ(a.WriteSilence(n), b.Write(std::vector<std::int16_t>(static_cast<std::size_t>(n), 0)));
      EXPECT_EQ(a.Trimmed(), b.Trimmed());
      EXPECT_EQ(drain(a), drain(b));
    }
  }
  playRing r(8000, 8);
  r.Write(ramp(480, 1));
  EXPECT_EQ(r.Drain(480), 0);  // never everything
  EXPECT_EQ(r.Drain(400), 400);
  EXPECT_EQ(r.Trimmed(), 400);
  EXPECT_EQ(drain(r), ramp(80, 401));  // the newest stay, in order
}

TEST(PlayRing, ResetAndSetRate) {
  playRing r(8000, 8);
  r.Write(ramp(16001));
  ASSERT_EQ(r.Trimmed(), 4001);
  const double ratio = r.CutRatio();
  r.Reset();
  EXPECT_EQ(r.Depth(), 0);
  EXPECT_EQ(r.Trimmed(), 4001);
  EXPECT_DOUBLE_EQ(r.CutRatio(), ratio);

  r.Write(ramp(50));
  r.SetRate(8000);
  r.SetRate(0);
  EXPECT_EQ(r.Depth(), 50);
  EXPECT_EQ(r.Rate(), 8000);
  EXPECT_EQ(r.Trimmed(), 4001);

  r.SetRate(16000);
  EXPECT_EQ(r.Rate(), 16000);
  EXPECT_EQ(r.Capacity(), 128000);
  EXPECT_EQ(r.Depth(), 0);
  EXPECT_EQ(r.Trimmed(), 0);
  EXPECT_DOUBLE_EQ(r.CutRatio(), ratio);
}

// A trim that has room to choose removes the quietest 10 ms-aligned stretch
// and blends the two sides over 2 ms.
TEST(PlayRing, QuietTrimChoosesQuietestStretchAndJoins) {
  playRing r(1000, 8);  // 10 ms = 10 samples, 2 ms = 2 samples
  std::vector<std::int16_t> in(100, 1000);
  for (int i = 30; i < 50; ++i) in[i] = 0;
  in[50] = 3000;
  in[51] = 3000;
  r.Write(in);
  EXPECT_EQ(r.trimQuiet(20), 20);
  EXPECT_DOUBLE_EQ(r.CutRatio(), 0.0);
  auto out = drain(r);
  ASSERT_EQ(out.size(), 80u);
  // Samples 28 and 29 are blended towards the samples that now follow them.
  EXPECT_EQ(out[28], ((32768 - 10922) * 1000 + 10922 * 3000) >> 15);
  EXPECT_EQ(out[29], ((32768 - 21845) * 1000 + 21845 * 3000) >> 15);
  EXPECT_EQ(out[30], 3000);
  EXPECT_EQ(out[31], 3000);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(out[i], 1000);
  for (int i = 32; i < 80; ++i) EXPECT_EQ(out[i], 1000);

  EXPECT_EQ(r.trimQuiet(0), 0);
  r.Write(ramp(10));
  EXPECT_EQ(r.trimQuiet(10), 0);  // c equal to the depth: nothing
  EXPECT_EQ(r.Depth(), 10);
}

}  // namespace
}  // namespace media
