#pragma once
// The images a camera source hands to the frame converters.
//
// The V4L2 driver describes each captured buffer as one of these without
// copying: a planar YCbCr image for NV12 and YUYV devices, a RawFrame for
// BGR devices (and decoded MJPEG). Image is the common reading interface,
// a rectangle and a per-pixel colour lookup; the converters of convert.h
// take the fast path for the kinds they know and the lookup for the rest.
// Views point into their owner's memory and live no longer than it.

#include <cstdint>
#include <span>

namespace video {

// A rectangle [X0, X1) x [Y0, Y1).
struct Rect {
  int X0 = 0;
  int Y0 = 0;
  int X1 = 0;
  int Y1 = 0;
  int Dx() const { return X1 - X0; }
  int Dy() const { return Y1 - Y0; }
  bool Contains(int x, int y) const { return x >= X0 && x < X1 && y >= Y0 && y < Y1; }
};

// A colour with 16 bits per channel (an 8-bit value v reads as v * 0x101).
struct RGBA64 {
  std::uint16_t R = 0;
  std::uint16_t G = 0;
  std::uint16_t B = 0;
  std::uint16_t A = 0;
};

class Image {
 public:
  virtual ~Image() = default;
  virtual Rect Bounds() const = 0;
  // The colour at (x, y); transparent black outside the bounds.
  virtual RGBA64 At(int x, int y) const = 0;
};

// Chroma subsampling of a planar YCbCr image.
enum class Subsample { R444, R422, R420, R440, R411, R410 };

// A planar YCbCr image (BT.601 full-range lookup in At). The planes start
// at the rectangle's top-left corner; the two chroma planes share CStride.
class YCbCrImage : public Image {
 public:
  std::span<const std::uint8_t> Y;
  std::span<const std::uint8_t> Cb;
  std::span<const std::uint8_t> Cr;
  int YStride = 0;
  int CStride = 0;
  Subsample Ratio = Subsample::R420;
  Rect R;

  Rect Bounds() const override { return R; }
  RGBA64 At(int x, int y) const override;
  // The chroma column and row of the luma sample at (x, y), relative to
  // the rectangle's corner.
  int ChromaX(int x) const;
  int ChromaY(int y) const;
};

// RGBA rows, 4 bytes per pixel in the order R, G, B, A; Pix starts at the
// rectangle's top-left corner.
class RGBAImage : public Image {
 public:
  std::span<const std::uint8_t> Pix;
  int Stride = 0;
  Rect R;

  Rect Bounds() const override { return R; }
  RGBA64 At(int x, int y) const override;
};

// An RGB frame as a BGR device delivers it: rows of Stride bytes, BPP bytes
// per pixel in the order B, G, R (a fourth byte ignored), the first row the
// bottom one when BottomUp is set.
class RawFrame : public Image {
 public:
  std::span<const std::uint8_t> Pix;
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  int BPP = 3;
  bool BottomUp = false;

  Rect Bounds() const override { return Rect{0, 0, Width, Height}; }
  // R = Pix[p + 2], G = Pix[p + 1], B = Pix[p], A = 255 with p = row *
  // Stride + x * BPP; transparent black outside the bounds or past Pix.
  RGBA64 At(int x, int y) const override;
};

}  // namespace video
