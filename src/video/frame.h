#pragma once
// The two picture records of the video path.
//
// YUV420P is the planar 4:2:0 frame that cameras produce, the scaler makes
// and encoders consume; Frame is the RGBA picture that decoders and the
// RGBA converter produce for displays. Every YUV420P of this program is
// made by NewYUV420P, so its planes are tightly packed (StrideY = W,
// StrideU = StrideV = (W + 1) / 2): code that hands only the plane
// pointers and the size to a library relies on that layout.
//
// Both records own their bytes; a copy is a deep copy. RGBA() is a view
// that shares a Frame's pixels and lives no longer than the Frame.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace video {

// The largest width or height any part of the video path accepts from a
// camera, a peer's bitstream or a caller. Larger sizes are refused before
// anything is allocated for them.
inline constexpr int kMaxFrameSide = 4096;

// A planar 4:2:0 frame, 8 bits per sample.
struct YUV420P {
  int W = 0;
  int H = 0;
  std::vector<std::uint8_t> Y;
  std::vector<std::uint8_t> U;
  std::vector<std::uint8_t> V;
  int StrideY = 0;
  int StrideU = 0;
  int StrideV = 0;
};

// A zero-filled frame of w x h: Y holds w * h bytes with StrideY = w, U and
// V ((w + 1) / 2) * ((h + 1) / 2) bytes each with StrideU = StrideV =
// (w + 1) / 2. w and h are used unchanged (callers round them down to even);
// a negative side counts as 0.
YUV420P NewYUV420P(int w, int h);

// A view of RGBA pixels: the rectangle (0, 0)-(W, H), rows Stride bytes
// apart, 4 bytes per pixel in the order R, G, B, A, rows top to bottom.
struct RGBAView {
  int W = 0;
  int H = 0;
  int Stride = 0;
  std::span<std::uint8_t> Pix;
};

// A decoded RGBA picture. Stride is 4 * W for every producer.
struct Frame {
  int W = 0;
  int H = 0;
  int Stride = 0;
  std::vector<std::uint8_t> Pix;

  // The picture as an RGBA view sharing Pix (no copy).
  RGBAView RGBA() { return RGBAView{W, H, Stride, std::span<std::uint8_t>(Pix)}; }
};

}  // namespace video
