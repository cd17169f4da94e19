/*
 * Builds a zero-filled, tightly packed planar picture, clamping both sides before any size is
 * derived from them.
 */
#include "video/frame.h"

namespace video {

YUV420P NewYUV420P(int w, int h) {
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  YUV420P f;
  f.W = w;
  f.H = h;
  // Rounding up keeps chroma for an odd edge: 5x3 gives 3x2.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  f.StrideY = w;
  f.StrideU = cw;
  f.StrideV = cw;
  f.Y.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  f.U.assign(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), 0);
  f.V.assign(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), 0);
  return f;
}

}  // namespace video
