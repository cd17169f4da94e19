#pragma once
// Pictures for the video coding tests and benchmarks: a moving pattern that
// encoders can neither skip nor code to nothing, and a picture comparison.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "video/frame.h"

namespace videotest {

// Frame i of a w x h pattern: diagonal luma ramps and a bright square that
// moves 4 pixels per frame, chroma ramps in both directions.
inline video::YUV420P MovingPicture(int w, int h, int i) {
  video::YUV420P f = video::NewYUV420P(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v = 16 + ((x + y + 2 * i) * 219 / (w + h)) % 220;
      f.Y[static_cast<std::size_t>(y * f.StrideY + x)] = static_cast<std::uint8_t>(v);
    }
  }
  const int side = std::max(8, h / 6);
  const int x0 = (4 * i) % std::max(1, w - side);
  const int y0 = h / 3;
  for (int y = y0; y < y0 + side && y < h; ++y)
    for (int x = x0; x < x0 + side; ++x) f.Y[static_cast<std::size_t>(y * f.StrideY + x)] = 235;
  for (int y = 0; y < (h + 1) / 2; ++y) {
    for (int x = 0; x < (w + 1) / 2; ++x) {
      f.U[static_cast<std::size_t>(y * f.StrideU + x)] = static_cast<std::uint8_t>(64 + (x * 128) / ((w + 1) / 2));
      f.V[static_cast<std::size_t>(y * f.StrideV + x)] = static_cast<std::uint8_t>(64 + (y * 128) / ((h + 1) / 2));
    }
  }
  return f;
}

// PSNR in dB over the R, G and B samples of two pictures of the same size
// (the top-left a.W x a.H area of b); 99 for identical pictures.
inline double PSNR(const video::Frame& a, const video::Frame& b) {
  double se = 0;
  std::size_t n = 0;
  for (int y = 0; y < a.H; ++y) {
    for (int x = 0; x < a.W; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.Pix[static_cast<std::size_t>(y * a.Stride + 4 * x + c)]) -
                         double(b.Pix[static_cast<std::size_t>(y * b.Stride + 4 * x + c)]);
        se += d * d;
        ++n;
      }
    }
  }
  if (n == 0 || se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

}  // namespace videotest
