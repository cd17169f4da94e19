#include "media/playout.h"

#include <algorithm>
#include <cstdlib>

namespace media {

playRing::playRing(int rate, int seconds) : rate_(rate), seconds_(seconds > 0 ? seconds : 8) {
  if (rate_ < 1) rate_ = 8000;
  buf_.assign(static_cast<std::size_t>(rate_) * seconds_, 0);
}

int playRing::Write(std::span<const std::int16_t> samples) {
  const int cap = Capacity();
  if (samples.empty() || cap == 0) return 0;
  int n = static_cast<int>(std::min<std::size_t>(samples.size(), static_cast<std::size_t>(cap)));
  // Only the newest capacity samples of an oversized write are kept; the
  // older ones never entered the ring and are not counted as dropped.
  return put(samples.data() + (samples.size() - static_cast<std::size_t>(n)), n);
}

int playRing::WriteSilence(int n) {
  const int cap = Capacity();
  if (n <= 0 || cap == 0) return 0;
  return put(nullptr, std::min(n, cap));
}

int playRing::put(const std::int16_t* src, int n) {
  const int cap = Capacity();
  int dropped = 0;
  if (size_ + n > cap) {
    int over = size_ + n - cap;
    r_ = (r_ + over) % cap;
    size_ = cap - n;
    dropped += over;
  }
  int first = std::min(n, cap - w_);
  if (src) {
    std::copy_n(src, first, buf_.begin() + w_);
    std::copy_n(src + first, n - first, buf_.begin());
  } else {
    std::fill_n(buf_.begin() + w_, first, std::int16_t{0});
    std::fill_n(buf_.begin(), n - first, std::int16_t{0});
  }
  w_ = (w_ + n) % cap;
  size_ += n;
  if (size_ > maxDepth()) dropped += trimQuiet(size_ - targetDepth());
  trim_ += dropped;
  return dropped;
}

int playRing::Drain(int c) {
  const int n = trimQuiet(c);
  trim_ += n;
  return n;
}

int playRing::Read(std::span<std::int16_t> out) {
  const int cap = Capacity();
  int n = static_cast<int>(std::min<std::size_t>(out.size(), static_cast<std::size_t>(size_)));
  if (n == 0) return 0;
  int first = std::min(n, cap - r_);
  std::copy_n(buf_.begin() + r_, first, out.begin());
  std::copy_n(buf_.begin(), n - first, out.begin() + first);
  r_ = (r_ + n) % cap;
  size_ -= n;
  return n;
}

void playRing::SetRate(int q) {
  if (q <= 0 || q == rate_) return;
  rate_ = q;
  if (seconds_ <= 0) seconds_ = 8;
  buf_.assign(static_cast<std::size_t>(q) * seconds_, 0);
  r_ = w_ = size_ = 0;
  trim_ = 0;
  scratch_.clear();
  scratch_.shrink_to_fit();
}

void playRing::Reset() { r_ = w_ = size_ = 0; }

// Removes the quietest stretch of c samples among the candidates that start
// in 10 ms steps within the first 300 ms past c, and blends the two sides
// over 2 ms. With the ring's depths (a trim above 500 ms keeps 200 ms) c is
// always more than what stays, so no candidate fits and the oldest c samples
// go: the kept part is the newest audio, with no join.
int playRing::trimQuiet(int c) {
  if (c <= 0 || c >= size_) return 0;
  const int cap = Capacity();
  if (static_cast<int>(scratch_.size()) < size_) scratch_.resize(size_);
  int first = std::min(size_, cap - r_);
  std::copy_n(buf_.begin() + r_, first, scratch_.begin());
  std::copy_n(buf_.begin(), size_ - first, scratch_.begin() + first);

  const int keep = size_ - c;
  const int step = std::max(1, rate_ / 100);
  const int limit = std::min(keep, c + rate_ * 3 / 10);
  int best = 0;
  std::int64_t bestEnergy = -1, sum = 0, count = 0;
  for (int off = 0; off + c <= limit; off += step) {
    std::int64_t e = 0;
    for (int i = off; i < off + c; ++i) e += std::abs(static_cast<int>(scratch_[i]));
    if (bestEnergy < 0 || e < bestEnergy) {
      bestEnergy = e;
      best = off;
    }
    sum += e;
    ++count;
  }
  cutRatio_ = 1.0;
  if (count > 0 && sum / count > 0) cutRatio_ = static_cast<double>(bestEnergy) / static_cast<double>(sum / count);

  // Remove [best, best + c) and join.
  std::copy(scratch_.begin() + best + c, scratch_.begin() + size_, scratch_.begin() + best);
  const int x = rate_ / 500;
  if (x > 0 && best >= x && keep >= best + x) {
    // Each blended sample is read once before it is written, and the right
    // side is never written, so the blend needs no copy.
    for (int j = 0; j < x; ++j) {
      std::int32_t m = (j + 1) * 32768 / (x + 1);
      std::int32_t v = ((32768 - m) * static_cast<std::int32_t>(scratch_[best - x + j]) +
                        m * static_cast<std::int32_t>(scratch_[best + j])) >> 15;
      scratch_[best - x + j] = static_cast<std::int16_t>(v);
    }
  }
  std::copy_n(scratch_.begin(), keep, buf_.begin());
  r_ = 0;
  w_ = size_ = keep;
  if (w_ == cap) w_ = 0;
  return c;
}

}  // namespace media
