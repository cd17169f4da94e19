/*
 * Looks up single pixels in three memory layouts and returns them all as 16-bit RGBA. Each lookup
 * rejects a point outside the picture, turns the rest into byte offsets and checks those against
 * the real buffer length before reading. A failed check gives transparent black, so a buffer
 * shorter than its stride and height imply is not read past its end.
 */
#include "video/image.h"

#include <cstddef>

namespace video {
namespace {

std::uint16_t wide(int v) {
  // Clamped first because colour conversion can leave 0 to 255; 255 * 0x101 is then 65535.
  if (v < 0) v = 0;
  if (v > 255) v = 255;
  return static_cast<std::uint16_t>(v * 0x101);
}

bool inside(std::span<const std::uint8_t> s, std::size_t i) { return i < s.size(); }

}  // namespace

int YCbCrImage::ChromaX(int x) const {
  switch (Ratio) {
    case Subsample::R422:
    case Subsample::R420:
      return x / 2;
    case Subsample::R411:
    case Subsample::R410:
      return x / 4;
    default:
      return x;
  }
}

int YCbCrImage::ChromaY(int y) const {
  switch (Ratio) {
    case Subsample::R420:
    case Subsample::R440:
      return y / 2;
    case Subsample::R410:
      return y / 2;
    default:
      return y;
  }
}

RGBA64 YCbCrImage::At(int x, int y) const {
  if (!R.Contains(x, y) || YStride <= 0 || CStride <= 0) return {};
  const int lx = x - R.X0;
  const int ly = y - R.Y0;
  const std::size_t yi = static_cast<std::size_t>(ly) * YStride + lx;
  const std::size_t ci = static_cast<std::size_t>(ChromaY(ly)) * CStride + ChromaX(lx);
  if (!inside(Y, yi) || !inside(Cb, ci) || !inside(Cr, ci)) return {};
  // JFIF (full-range BT.601) in 16.16 fixed point.
  const int yy = Y[yi] * 0x10101;
  const int cb = Cb[ci] - 128;
  const int cr = Cr[ci] - 128;
  // Neutral chroma returns the luma: 128 * 0x10101 >> 16 is 128. Luma 255 with Cr 255 gives 434,
  // which wide cuts to 255.
  const int r = (yy + 91881 * cr) >> 16;
  const int g = (yy - 22554 * cb - 46802 * cr) >> 16;
  const int b = (yy + 116130 * cb) >> 16;
  return RGBA64{wide(r), wide(g), wide(b), 0xffff};
}

RGBA64 RGBAImage::At(int x, int y) const {
  if (!R.Contains(x, y) || Stride <= 0) return {};
  const std::size_t p = static_cast<std::size_t>(y - R.Y0) * Stride + static_cast<std::size_t>(x - R.X0) * 4;
  if (p + 4 > Pix.size()) return {};
  return RGBA64{wide(Pix[p]), wide(Pix[p + 1]), wide(Pix[p + 2]), wide(Pix[p + 3])};
}

RGBA64 RawFrame::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width || y >= Height || BPP < 3 || Stride <= 0) return {};
  // With Height 480, y = 0 reads stored row 479 when BottomUp is set.
  const int row = BottomUp ? Height - 1 - y : y;
  const std::size_t p = static_cast<std::size_t>(row) * Stride + static_cast<std::size_t>(x) * BPP;
  if (p + 3 > Pix.size()) return {};
  return RGBA64{wide(Pix[p + 2]), wide(Pix[p + 1]), wide(Pix[p]), 0xffff};
}

}  // namespace video
