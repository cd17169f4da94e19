#pragma once
// Conversions of camera images into I420 frames.
//
// RGB sources go through one integer BT.601 limited-range formula with no
// rounding offset; each 2 x 2 block takes its chroma from its top-left
// pixel. Every converter rounds the width and height down to even, returns
// a new frame made by NewYUV420P and allocates nothing else (but the slow
// path rgbaToI420FromImage). A source too short for its stated size never
// reads past its end: the rows it cannot supply stay zero (black luma,
// zero chroma), as a short BGR buffer does. A source wider or higher than
// kMaxFrameSide gives the empty 0 x 0 frame.

#include <cstdint>
#include <span>

#include "video/frame.h"
#include "video/image.h"

namespace video {

// v limited to 0..255.
std::uint8_t clamp8(int v);
// The rounded mean of two samples: (a + b + 1) >> 1.
std::uint8_t avg2(std::uint8_t a, std::uint8_t b);

// A planar YCbCr image: luma copied, 4:2:0 chroma copied, 4:2:2 chroma
// averaged over row pairs, other ratios averaged over the chroma samples
// of each 2 x 2 luma block (4:4:4 over the block itself).
YUV420P ycbcrToI420(const YCbCrImage& img);
// RGBA rows (R, G, B, A; alpha ignored) of stride bytes.
YUV420P rgbaToI420(std::span<const std::uint8_t> pix, int stride, int w, int h);
// BGR (bytesPerPixel 3) or BGRX (4) rows; bottomUp reads the last source
// row first. Another pixel size or a size below 2 x 2 gives the zero-filled
// frame.
YUV420P bgrToI420(std::span<const std::uint8_t> pix, int stride, int w, int h, int bytesPerPixel, bool bottomUp);
// Any image, through its colour lookup (the high 8 bits of each channel).
YUV420P rgbaToI420FromImage(const Image& img);

// Picks the converter for the image's kind: ycbcrToI420, bgrToI420 for a
// RawFrame, rgbaToI420 for an RGBAImage, rgbaToI420FromImage for the rest.
YUV420P imageToI420(const Image& img);

}  // namespace video
