#include "audio/call_stream.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"

namespace audio {
namespace {

using testing::FakeEngine;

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

}  // namespace
}  // namespace audio
