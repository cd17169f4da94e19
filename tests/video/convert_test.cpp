/*
 * Checks the conversion of packed RGB and BGR buffers, planar YCbCr images and plain Image objects
 * into I420 frames. The tests build small pictures from known bytes, convert them and compare
 * whole planes or single pixels, with at() finding the luma byte and chroma pair that cover one
 * pixel. planar() and grey supply the sources for the YCbCr path and the generic lookup path. Odd
 * sizes, short buffers, bottom-up rows and oversized dimensions are covered besides the colour
 * formula.
 */
#include "video/convert.h"

#include <gtest/gtest.h>

namespace video {
namespace {

struct yuv {
  int y, cb, cr;
};

// Both chroma planes share one index because a sample serves a 2 x 2 block: with StrideU 2, pixel
// (3, 3) gives (3 / 2) * 2 + 3 / 2 = 3. There is no range check, so x and y must lie inside the
// rounded-down frame.
yuv at(const YUV420P& f, int x, int y) {
  const std::size_t ci = static_cast<std::size_t>(y / 2) * f.StrideU + x / 2;
  return {f.Y[static_cast<std::size_t>(y) * f.StrideY + x], f.U[ci], f.V[ci]};
}

TEST(RGBToI420, FormulaForBothByteOrders) {
  struct Case {
    int r, g, b;
    yuv want;
  };
  // Expected luma is cut, not rounded: 0.299 * 10 + 0.587 * 200 + 0.114 * 30 is 123.81, and the
  // last case wants 123.
  for (const Case& c : {Case{255, 255, 255, {255, 128, 128}}, Case{0, 0, 0, {0, 128, 128}},
                        Case{255, 0, 0, {76, 85, 255}}, Case{0, 255, 0, {149, 43, 21}},
                        Case{0, 0, 255, {28, 255, 107}}, Case{10, 200, 30, {123, 74, 46}}}) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    std::vector<std::uint8_t> rgba, bgr, bgrx;
    for (int i = 0; i < 4; ++i) {
      // The fourth byte, 7 here and 9 in bgrx, must have no effect on the result.
      rgba.insert(rgba.end(), {std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b), 7});
      bgr.insert(bgr.end(), {std::uint8_t(c.b), std::uint8_t(c.g), std::uint8_t(c.r)});
      bgrx.insert(bgrx.end(), {std::uint8_t(c.b), std::uint8_t(c.g), std::uint8_t(c.r), 9});
    }
    // Four equal pixels look the same either way up, so the bottom-up flag on the last source must
    // not change the colour.
    for (const YUV420P& f : {rgbaToI420(rgba, 8, 2, 2), bgrToI420(bgr, 6, 2, 2, 3, false),
                             bgrToI420(bgrx, 8, 2, 2, 4, true)}) {
      ASSERT_EQ(f.W, 2);
      const yuv got = at(f, 1, 1);
      EXPECT_EQ(got.y, c.want.y);
      EXPECT_EQ(got.cb, c.want.cb);
      EXPECT_EQ(got.cr, c.want.cr);
    }
  }
}

TEST(RGBToI420, ChromaFromTheTopLeftPixelAndOddSizesRoundDown) {
  // 641 x 481 RGBA: the top-left pixel of each block red, the others blue.
  const int w = 641, h = 481, stride = 4 * w;
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(stride) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &pix[static_cast<std::size_t>(y) * stride + 4 * x];
      // Averaging the block would give a Cb near (85 + 3 * 255) / 4 = 212; taking the top-left
      // pixel gives 85.
      const bool tl = (x % 2 == 0) && (y % 2 == 0);
      p[0] = tl ? 255 : 0;
      p[2] = tl ? 0 : 255;
    }
  const YUV420P f = rgbaToI420(pix, stride, w, h);
  ASSERT_EQ(f.W, 640);
  ASSERT_EQ(f.H, 480);
  ASSERT_EQ(f.U.size(), 320u * 240u);
  EXPECT_EQ(at(f, 0, 0).y, 76);
  EXPECT_EQ(at(f, 1, 0).y, 28);
  // Pixel (639, 479) is blue itself but shares its chroma with (638, 478), the red corner of its
  // block.
  EXPECT_EQ(at(f, 639, 479).cb, 85);
  EXPECT_EQ(at(f, 639, 479).cr, 255);
}

TEST(BGRToI420, BottomUpSourceComesOutUpright) {
  // 4 x 3 (rounded to 4 x 2), stored bottom row first: the bottom row is white.
  const int w = 4, h = 3, stride = 12;
  std::vector<std::uint8_t> pix(stride * h, 0);
  std::fill(pix.begin(), pix.begin() + stride, 255);  // first stored row: the picture's bottom
  const YUV420P up = bgrToI420(pix, stride, w, h, 3, true);
  ASSERT_EQ(up.H, 2);
  // Output rows 0 and 1 are source rows 2 and 1: both black.
  for (auto v : up.Y) EXPECT_EQ(v, 0);
  // Read top-down, the same bytes put the white row first, and the third stored row is the one
  // dropped.
  const YUV420P down = bgrToI420(pix, stride, w, h, 3, false);
  EXPECT_EQ(at(down, 0, 0).y, 255);
  EXPECT_EQ(at(down, 0, 1).y, 0);
}

TEST(BGRToI420, ShortOrOddSourcesNeverReadPastTheEnd) {
  // Two full rows and a half: the third and fourth rows stay zero.
  std::vector<std::uint8_t> pix(12 * 2 + 6, 255);
  // Row 2 has 6 of its 12 bytes, enough for two pixels, yet pixel (0, 2) must stay 0: an
  // incomplete row is skipped whole.
  const YUV420P f = bgrToI420(pix, 12, 4, 4, 3, false);
  EXPECT_EQ(at(f, 3, 1).y, 255);
  EXPECT_EQ(at(f, 0, 2).y, 0);
  EXPECT_EQ(at(f, 0, 3).y, 0);
  // An unsupported pixel size still gives a frame of the requested size, 4 * 2 = 8 luma bytes,
  // left at zero.
  for (int bpp : {2, 5}) {
    const YUV420P z = bgrToI420(pix, 12, 4, 2, bpp, false);
    ASSERT_EQ(z.Y.size(), 8u);
    for (auto v : z.Y) EXPECT_EQ(v, 0);
  }
  // 1 x 1 rounds down to 0 x 0, hence the empty plane.
  EXPECT_EQ(bgrToI420(pix, 12, 1, 1, 3, false).Y.size(), 0u);
  // A short RGBA source likewise.
  const YUV420P r = rgbaToI420(std::vector<std::uint8_t>(16 + 8, 255), 16, 4, 2);
  EXPECT_EQ(at(r, 0, 0).y, 255);
  EXPECT_EQ(at(r, 0, 1).y, 0);
  // Absurd sizes allocate nothing.
  EXPECT_EQ(rgbaToI420(pix, 12, 1 << 20, 1 << 20).Y.size(), 0u);
  // The width alone is enough for a refusal here, since the height is just 2.
  EXPECT_EQ(bgrToI420(pix, 12, 1 << 20, 2, 3, false).Y.size(), 0u);
}

YCbCrImage planar(Subsample ratio, int w, int h, std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& cb,
                  std::vector<std::uint8_t>& cr, int cstride) {
  YCbCrImage img;
  // The rectangle starts away from the origin, so a converter that used its corner as a plane
  // offset would read the wrong samples.
  img.R = Rect{10, 20, 10 + w, 20 + h};
  img.Y = y;
  img.Cb = cb;
  img.Cr = cr;
  img.YStride = w;
  img.CStride = cstride;
  img.Ratio = ratio;
  return img;
}

TEST(YCbCrToI420, ChromaBySubsampling) {
  const int w = 4, h = 4;
  std::vector<std::uint8_t> y(w * h);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
  {  // 4:2:2: rows 2r and 2r + 1 averaged, rounding up (100, 101 -> 101).
    std::vector<std::uint8_t> cb = {100, 0, 101, 1, 50, 60, 52, 61};
    std::vector<std::uint8_t> cr = {200, 9, 201, 9, 10, 10, 13, 10};
    const YUV420P f = ycbcrToI420(planar(Subsample::R422, w, h, y, cb, cr, 2));
    EXPECT_EQ(f.Y, y);
    EXPECT_EQ(f.U, (std::vector<std::uint8_t>{101, 1, 51, 61}));
    EXPECT_EQ(f.V, (std::vector<std::uint8_t>{201, 9, 12, 10}));
  }
  {  // 4:2:0: copied.
    std::vector<std::uint8_t> cb = {1, 2, 3, 4}, cr = {5, 6, 7, 8};
    const YUV420P f = ycbcrToI420(planar(Subsample::R420, w, h, y, cb, cr, 2));
    EXPECT_EQ(f.U, cb);
    EXPECT_EQ(f.V, cr);
  }
  {  // 4:4:4: the truncated mean of each 2 x 2 block.
    std::vector<std::uint8_t> cb(16), cr(16, 7);
    // Each block mean ends in .5 (10 / 4 = 2.5, 18 / 4 = 4.5), so rounding instead of truncating
    // would fail the check.
    for (std::size_t i = 0; i < cb.size(); ++i) cb[i] = static_cast<std::uint8_t>(i);
    const YUV420P f = ycbcrToI420(planar(Subsample::R444, w, h, y, cb, cr, 4));
    EXPECT_EQ(f.U, (std::vector<std::uint8_t>{2, 4, 10, 12}));  // (0+1+4+5)/4 = 2 ...
    EXPECT_EQ(f.V, (std::vector<std::uint8_t>{7, 7, 7, 7}));
  }
  {  // 4:1:1 is read at its own resolution, not past its planes.
    // One chroma sample spans four luma columns, so each plane is 1 x 4. Rows pair up as (10 + 20)
    // / 2 = 15 and (30 + 40) / 2 = 35, and each mean fills both output columns.
    std::vector<std::uint8_t> cb = {10, 20, 30, 40}, cr = {1, 2, 3, 4};
    const YUV420P f = ycbcrToI420(planar(Subsample::R411, w, h, y, cb, cr, 1));
    EXPECT_EQ(f.U, (std::vector<std::uint8_t>{15, 15, 35, 35}));
  }
  {  // A 5 x 3 rectangle comes out 4 x 2; short planes leave zero chroma.
    std::vector<std::uint8_t> y5(15, 9), cb(1), cr(1);
    const YUV420P f = ycbcrToI420(planar(Subsample::R420, 5, 3, y5, cb, cr, 2));
    EXPECT_EQ(f.W, 4);
    EXPECT_EQ(f.H, 2);
    EXPECT_EQ(f.Y, std::vector<std::uint8_t>(8, 9));
    EXPECT_EQ(f.U, std::vector<std::uint8_t>(2, 0));
  }
}

// An image kind the converters know only through its lookup.
class grey : public Image {
 public:
  // Negative origin: output pixel (0, 0) must come from At(-2, -2), and (3, 3) from At(1, 1).
  Rect Bounds() const override { return Rect{-2, -2, 2, 2}; }
  RGBA64 At(int x, int) const override {
    const std::uint16_t v = x < 0 ? 0 : 0xffff;
    return RGBA64{v, v, v, 0};
  }
};

TEST(ImageToI420, PicksTheConverterByKind) {
  const YUV420P g = imageToI420(grey());
  ASSERT_EQ(g.W, 4);
  EXPECT_EQ(at(g, 0, 0).y, 0);
  EXPECT_EQ(at(g, 3, 3).y, 255);

  // In BGR order the first stored row is red and the second white; read bottom-up, white is on
  // top.
  std::vector<std::uint8_t> bgr = {0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255, 255};
  RawFrame raw;
  raw.Pix = bgr;
  raw.Width = 2;
  raw.Height = 2;
  raw.Stride = 6;
  raw.BPP = 3;
  raw.BottomUp = true;
  EXPECT_EQ(raw.At(0, 1).R, 0xffff);  // the stored first row is the bottom one
  EXPECT_EQ(raw.At(0, 1).B, 0);
  // x = 2 lies outside a frame of width 2, and such a lookup returns a pixel with zero alpha.
  EXPECT_EQ(raw.At(2, 0).A, 0);
  const YUV420P r = imageToI420(raw);
  EXPECT_EQ(at(r, 0, 0).y, 255);
  EXPECT_EQ(at(r, 0, 1).y, 76);

  std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  RGBAImage ri;
  ri.Pix = rgba;
  ri.Stride = 8;
  // At() takes picture coordinates, so (5, 5) is the first stored pixel and (0, 0) is outside.
  ri.R = Rect{5, 5, 7, 7};
  EXPECT_EQ(ri.At(5, 5).R, 0xffff);
  EXPECT_EQ(ri.At(0, 0).A, 0);
  EXPECT_EQ(at(imageToI420(ri), 1, 1).cr, 255);
}

}  // namespace
}  // namespace video
