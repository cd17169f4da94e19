#include "audio/tone_fill.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace audio {
namespace {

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

}  // namespace
}  // namespace audio
