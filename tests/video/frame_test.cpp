/*
 * Checks that new YUV 4:2:0 pictures get tightly packed, zeroed planes and that an RGBA view
 * writes through to its frame.
 */
#include "video/frame.h"

#include <gtest/gtest.h>

namespace video {
namespace {

TEST(NewYUV420P, LayoutIsTightAndZeroFilled) {
  struct Case {
    int w, h;
    int cw, ch;
  };
  // Chroma sides round up: 3x5 gives 2x3, so 15 luma bytes and 6 in each chroma plane. A negative
  // width counts as 0 while the height stays, so -4x2 has empty planes but still H 2.
  for (const Case& c : {Case{640, 480, 320, 240}, Case{3, 5, 2, 3}, Case{1, 1, 1, 1}, Case{0, 0, 0, 0},
                        Case{-4, 2, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    YUV420P f = NewYUV420P(c.w, c.h);
    const int w = c.w < 0 ? 0 : c.w;
    EXPECT_EQ(f.W, w);
    EXPECT_EQ(f.H, c.h);
    EXPECT_EQ(f.StrideY, w);
    EXPECT_EQ(f.StrideU, c.cw);
    EXPECT_EQ(f.StrideV, c.cw);
    ASSERT_EQ(f.Y.size(), static_cast<std::size_t>(w * c.h));
    ASSERT_EQ(f.U.size(), static_cast<std::size_t>(c.cw * c.ch));
    ASSERT_EQ(f.V.size(), static_cast<std::size_t>(c.cw * c.ch));
    for (auto* plane : {&f.Y, &f.U, &f.V}) {
      for (std::uint8_t b : *plane) ASSERT_EQ(b, 0);
    }
  }
}

TEST(Frame, RGBAViewSharesThePixels) {
  Frame f{2, 1, 8, std::vector<std::uint8_t>(8, 0)};
  RGBAView v = f.RGBA();
  EXPECT_EQ(v.W, 2);
  EXPECT_EQ(v.H, 1);
  EXPECT_EQ(v.Stride, 8);
  v.Pix[5] = 77;
  EXPECT_EQ(f.Pix[5], 77);
}

}  // namespace
}  // namespace video
