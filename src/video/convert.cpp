/*
 * Turns camera pictures of several layouts into planar I420 frames with even sides. imageToI420
 * looks at the concrete type of the image and passes it to a converter; the generic path first
 * builds an RGBA copy and then goes through the RGBA converter. RGB sources meet in putRGB, while
 * planar YCbCr sources are copied or averaged without colour arithmetic. A converter creates its
 * frame first and then fills it until the source runs out, so the result keeps its full rounded
 * size even when the picture is partial.
 */
#include "video/convert.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace video {
namespace {

// The shared RGB to limited-range BT.601 formula (>> rounds toward minus
// infinity on the signed products).
inline std::uint8_t lumaOf(int r, int g, int b) { return clamp8((77 * r + 150 * g + 29 * b) >> 8); }
// The weights of each chroma formula sum to zero, so a grey pixel gives exactly 128. Pure blue
// gives 128 * 255 = 32640, which is 127 after the shift and 255 after the offset.
inline std::uint8_t cbOf(int r, int g, int b) { return clamp8(((-43 * r - 85 * g + 128 * b) >> 8) + 128); }
inline std::uint8_t crOf(int r, int g, int b) { return clamp8(((128 * r - 107 * g - 21 * b) >> 8) + 128); }

// The bytes row `row` of a source needs: `need` bytes from row * stride.
bool rowFits(std::span<const std::uint8_t> pix, int stride, int row, int need) {
  // Row 0 starts at offset 0 whatever the stride is; later rows have no usable position without a
  // positive stride.
  if (stride <= 0 && row > 0) return false;
  const std::size_t start = static_cast<std::size_t>(row) * static_cast<std::size_t>(stride < 0 ? 0 : stride);
  // Testing start against the size first keeps the unsigned subtraction from wrapping when a row
  // begins past the end.
  return start <= pix.size() && pix.size() - start >= static_cast<std::size_t>(need);
}

int even(int v) { return v < 0 ? 0 : (v & ~1); }

// One RGB pixel into row y of the picture: its luma, and for the top-left
// pixel of each 2x2 block the block's chroma.
inline void putRGB(YUV420P& f, std::uint8_t* dy, int x, int y, int r, int g, int b) {
  dy[x] = lumaOf(r, g, b);
  if ((y & 1) == 0 && (x & 1) == 0) {
    // One index serves both planes, which relies on NewYUV420P giving U and V the same stride.
    // Pixel x 6, y 4 lands in chroma column 3 of row 2.
    const std::size_t ci = static_cast<std::size_t>(y / 2) * f.StrideU + x / 2;
    f.U[ci] = cbOf(r, g, b);
    f.V[ci] = crOf(r, g, b);
  }
}

}  // namespace

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The sum is made in int, so 255 + 255 + 1 cannot overflow, and halves round up: 10 and 11 give
// 11.
std::uint8_t avg2(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

YUV420P rgbaToI420(std::span<const std::uint8_t> pix, int stride, int w, int h) {
  w = even(w);
  h = even(h);
  if (w > kMaxFrameSide || h > kMaxFrameSide) return NewYUV420P(0, 0);
  YUV420P f = NewYUV420P(w, h);
  for (int y = 0; y < h; ++y) {
    // Later rows start further into the source, so once one does not fit, none after it can.
    if (!rowFits(pix, stride, y, 4 * w)) break;
    const std::uint8_t* src = pix.data() + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dy = f.Y.data() + static_cast<std::size_t>(y) * f.StrideY;
    for (int x = 0; x < w; ++x) putRGB(f, dy, x, y, src[4 * x], src[4 * x + 1], src[4 * x + 2]);
  }
  return f;
}

YUV420P bgrToI420(std::span<const std::uint8_t> pix, int stride, int w, int h, int bytesPerPixel, bool bottomUp) {
  const int w2 = even(w);
  const int h2 = even(h);
  if (w2 > kMaxFrameSide || h2 > kMaxFrameSide) return NewYUV420P(0, 0);
  YUV420P f = NewYUV420P(w2, h2);
  if ((bytesPerPixel != 3 && bytesPerPixel != 4) || w2 < 1 || h2 < 1) return f;
  for (int y = 0; y < h2; ++y) {
    // Counts from the unrounded height, so an odd picture loses its first stored row and not its
    // last: with h = 5 the four output rows read rows 4, 3, 2 and 1.
    const int row = bottomUp ? h - 1 - y : y;
    if (!rowFits(pix, stride, row, bytesPerPixel * w2)) break;
    const std::uint8_t* src = pix.data() + static_cast<std::size_t>(row) * stride;
    std::uint8_t* dy = f.Y.data() + static_cast<std::size_t>(y) * f.StrideY;
    for (int x = 0; x < w2; ++x) {
      const std::uint8_t* p = src + static_cast<std::size_t>(x) * bytesPerPixel;
      putRGB(f, dy, x, y, p[2], p[1], p[0]);
    }
  }
  return f;
}

YUV420P rgbaToI420FromImage(const Image& img) {
  const Rect r = img.Bounds();
  const int w = r.Dx() < 0 ? 0 : r.Dx();
  const int h = r.Dy() < 0 ? 0 : r.Dy();
  if (w > kMaxFrameSide || h > kMaxFrameSide) return NewYUV420P(0, 0);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGBA64 c = img.At(r.X0 + x, r.Y0 + y);
      std::uint8_t* p = buf.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(c.R >> 8);
      p[1] = static_cast<std::uint8_t>(c.G >> 8);
      p[2] = static_cast<std::uint8_t>(c.B >> 8);
      p[3] = 255;
    }
  }
  // The stride keeps the unrounded width. With w = 5 the rows are 20 bytes apart and the converter
  // reads the first four pixels of each.
  return rgbaToI420(buf, 4 * w, w, h);
}

YUV420P ycbcrToI420(const YCbCrImage& img) {
  const int w = even(img.R.Dx());
  const int h = even(img.R.Dy());
  if (w > kMaxFrameSide || h > kMaxFrameSide) return NewYUV420P(0, 0);
  YUV420P f = NewYUV420P(w, h);
  if (w == 0 || h == 0) return f;
  // Luma: h rows of w bytes.
  for (int y = 0; y < h; ++y) {
    if (!rowFits(img.Y, img.YStride, y, w)) return f;
    const std::uint8_t* src = img.Y.data() + static_cast<std::size_t>(y) * img.YStride;
    std::copy(src, src + w, f.Y.data() + static_cast<std::size_t>(y) * f.StrideY);
  }
  const int cw = w / 2;
  const int ch = h / 2;
  // Chroma sample (row, col) of the source, or none past a short plane.
  auto plane = [&](std::span<const std::uint8_t> p, int row, int col, std::uint8_t& out) {
    if (img.CStride <= 0) return false;
    const std::size_t i = static_cast<std::size_t>(row) * img.CStride + col;
    // The column test stops a narrow plane from lending a sample of its next row: with CStride 4,
    // column 4 of row 0 would otherwise read the start of row 1.
    if (i >= p.size() || col >= img.CStride) return false;
    out = p[i];
    return true;
  };
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c) {
      const std::size_t oi = static_cast<std::size_t>(r) * f.StrideU + c;
      std::uint8_t cb0 = 0, cr0 = 0, cb1 = 0, cr1 = 0;
      switch (img.Ratio) {
        case Subsample::R420:
          if (!plane(img.Cb, r, c, cb0) || !plane(img.Cr, r, c, cr0)) return f;
          f.U[oi] = cb0;
          f.V[oi] = cr0;
          break;
        case Subsample::R422:
          // 4:2:2 has a chroma row for each luma row, so two source rows merge into one. Because h
          // is even, row 2 * r + 1 is still inside the picture.
          if (!plane(img.Cb, 2 * r, c, cb0) || !plane(img.Cr, 2 * r, c, cr0) || !plane(img.Cb, 2 * r + 1, c, cb1) ||
              !plane(img.Cr, 2 * r + 1, c, cr1))
            return f;
          f.U[oi] = avg2(cb0, cb1);
          f.V[oi] = avg2(cr0, cr1);
          break;
        default: {
          // The chroma samples under the 2 x 2 luma block, each taken once
          // per luma position inside the rectangle (4:4:4: the block itself).
          int sb = 0, sr = 0, n = 0;
          for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
              const int ly = 2 * r + i, lx = 2 * c + j;
              if (ly >= img.R.Dy() || lx >= img.R.Dx()) continue;
              std::uint8_t b = 0, rr = 0;
              if (!plane(img.Cb, img.ChromaY(ly), img.ChromaX(lx), b) ||
                  !plane(img.Cr, img.ChromaY(ly), img.ChromaX(lx), rr))
                return f;
              sb += b;
              sr += rr;
              ++n;
            }
          }
          // The frame size is rounded down from the rectangle, so the block lies inside it and n
          // is not zero. The division truncates, unlike avg2: 10, 11, 11 and 11 give 43 / 4 = 10.
          f.U[oi] = static_cast<std::uint8_t>(sb / n);
          f.V[oi] = static_cast<std::uint8_t>(sr / n);
          break;
        }
      }
    }
  }
  return f;
}

YUV420P imageToI420(const Image& img) {
  if (const auto* y = dynamic_cast<const YCbCrImage*>(&img)) return ycbcrToI420(*y);
  // The height goes in unrounded because bgrToI420 needs the true last row of a bottom-up frame.
  if (const auto* raw = dynamic_cast<const RawFrame*>(&img))
    return bgrToI420(raw->Pix, raw->Stride, raw->Width, raw->Height, raw->BPP, raw->BottomUp);
  if (const auto* rgba = dynamic_cast<const RGBAImage*>(&img))
    return rgbaToI420(rgba->Pix, rgba->Stride, rgba->R.Dx(), rgba->R.Dy());
  return rgbaToI420FromImage(img);
}

}  // namespace video
