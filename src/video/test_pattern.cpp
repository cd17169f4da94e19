#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "video/camera.h"

namespace video {
namespace {

// The 100 % colour bars in BT.601 limited-range YCbCr, left to right.
struct bar {
  std::uint8_t y, cb, cr;
};
constexpr bar kBars[8] = {
    {235, 128, 128},  // white
    {210, 16, 146},   // yellow
    {170, 166, 16},   // cyan
    {145, 54, 34},    // green
    {106, 202, 222},  // magenta
    {81, 90, 240},    // red
    {41, 240, 110},   // blue
    {16, 128, 128},   // black
};

constexpr std::uint8_t kBandY = 32;     // dark grey band at the bottom
constexpr std::uint8_t kMarkerY = 235;  // white marker moving along it

using Clock = base::Context::Clock;

// Colour bars with a dark band at the bottom in which a white marker
// crosses the width once every 2 x fps frames, so a frozen picture shows.
// The static picture is drawn once; each frame is a copy of it with the
// marker added, or a frame given back with its band drawn again.
class testPatternCamera final : public Camera {
 public:
  testPatternCamera(int w, int h, int fps) {
    w_ = w < 2 ? 2 : std::min(w & ~1, kMaxFrameSide);
    h_ = h < 2 ? 2 : std::min(h & ~1, kMaxFrameSide);
    fps_ = fps < 1 ? 25 : fps;
    bandH_ = std::max(h_ / 16, 4);
    if (bandH_ > h_ / 4) bandH_ = h_ / 4;
    markW_ = std::max(w_ / 16, 4);
    drawStatic();
    next_ = Clock::now();
  }

  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }

  CameraFormat Format() const override { return CameraFormat{w_, h_, fps_}; }

  void Recycle(YUV420P&& f) override {
    if (f.W == w_ && f.H == h_ && f.Y.size() == base_.Y.size() && f.U.size() == base_.U.size() &&
        f.V.size() == base_.V.size())
      spare_ = std::move(f);
  }

  base::Result<YUV420P> ReadFrame(const base::ContextPtr& ctxIn) override {
    const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
    if (ctx->Done()) return base::Fail(ctx->Err());
    if (next_ > Clock::now() && ctx->WaitUntil(next_)) return base::Fail(ctx->Err());
    if (ctx->Done()) return base::Fail(ctx->Err());
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / fps_);
    const auto now = Clock::now();
    next_ = now > next_ + interval ? now + interval : next_ + interval;

    // A frame given back holds the picture and an old marker: only the
    // band is drawn again.
    YUV420P f;
    if (spare_) {
      f = std::move(*spare_);
      spare_.reset();
      const auto band = static_cast<std::ptrdiff_t>(h_ - bandH_) * w_;
      std::copy(base_.Y.begin() + band, base_.Y.end(), f.Y.begin() + band);
    } else {
      f = base_;
    }
    const int x0 = static_cast<int>(std::max(w_ - markW_, 1) * phase_);
    const int x1 = std::min(x0 + markW_, w_);
    for (int y = h_ - bandH_; y < h_; ++y) {
      std::fill(f.Y.begin() + static_cast<std::ptrdiff_t>(y) * w_ + x0,
                f.Y.begin() + static_cast<std::ptrdiff_t>(y) * w_ + x1, kMarkerY);
    }
    phase_ += 1.0 / (2.0 * fps_);
    if (phase_ >= 1) phase_ -= 1;
    return f;
  }

 private:
  void drawStatic() {
    base_ = NewYUV420P(w_, h_);
    auto& py = base_.Y;
    auto& pu = base_.U;
    auto& pv = base_.V;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        py[static_cast<std::size_t>(y) * w_ + x] =
            y < h_ - bandH_ ? kBars[static_cast<std::int64_t>(8) * x / w_].y : kBandY;
      }
    }
    const int cw = w_ / 2;
    for (int r = 0; r < h_ / 2; ++r) {
      for (int c = 0; c < cw; ++c) {
        const bool bars = 2 * r < h_ - bandH_;
        const bar& b = kBars[static_cast<std::int64_t>(16) * c / w_];
        pu[static_cast<std::size_t>(r) * cw + c] = bars ? b.cb : 128;
        pv[static_cast<std::size_t>(r) * cw + c] = bars ? b.cr : 128;
      }
    }
  }

  int w_ = 0, h_ = 0, fps_ = 0;
  int bandH_ = 0, markW_ = 0;
  Clock::time_point next_;
  double phase_ = 0;
  YUV420P base_;                  // the bars and the empty band
  std::optional<YUV420P> spare_;  // a frame given back, drawn into next
  std::atomic<bool> closed_{false};  // set by Close; reading goes on
};

}  // namespace

std::unique_ptr<Camera> newTestPatternCamera(int w, int h, int fps) {
  return std::make_unique<testPatternCamera>(w, h, fps);
}

}  // namespace video
