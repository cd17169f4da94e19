#include "media/playout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace media {

playRing::playRing(int rate, int seconds) : rate_(rate), seconds_(seconds > 0 ? seconds : 8) {
  if (rate_ < 1) rate_ = 8000;
  buf_.assign(static_cast<std::size_t>(rate_) * seconds_, 0);
  clearControl();
}

void playRing::clearControl() {
  low_.fill(-1);
  blk_ = blkRead_ = 0;
  level_ = lastShort_ = 0;
  work_.assign(static_cast<std::size_t>(2 * std::max(1, rate_ / 50)), 0);
}

int playRing::lowest(int blocks) const {
  int m = -1;
  for (int i = 0; i < blocks; ++i) {
    const int v = low_[static_cast<std::size_t>((blk_ - i + kBlocks) % kBlocks)];
    if (v >= 0 && (m < 0 || v < m)) m = v;
  }
  return m;
}

// The depth the reads leave behind is the headroom for audio that comes
// late. What of it no read of the last half second needed (the smallest
// depth left) is backlog, a burst's or a slow start's, and goes: all but
// half a frame, or all but a frame while reads of the last three seconds
// reached lower (lateness that comes back keeps its headroom). A read takes
// out at most the backlog, and no more than leaves it its own samples.
int playRing::Play(std::span<std::int16_t> out) {
  const int want = static_cast<int>(out.size());
  const int frame = std::max(1, rate_ / 50);
  lastShort_ = 0;
  const int recent = lowest(2);
  if (want > 0 && recent >= 0) {
    const int keep = lowest(kBlocks) < recent ? frame : frame / 2;
    const int excess = std::min(recent - keep, size_ - want);
    if (excess > 0) lastShort_ = shorten(excess, want);
    if (lastShort_ > 0) {
      trim_ += lastShort_;
      for (auto& v : low_) {
        if (v >= 0) v = std::max(0, v - lastShort_);
      }
    }
  }
  const int n = Read(out);
  if (n > 0) {
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += std::abs(static_cast<int>(out[static_cast<std::size_t>(i)]));
    const int mean = static_cast<int>(sum / n);
    level_ = mean > level_ ? mean : level_ - level_ / 64;
  }
  // The depth this read left, in the quarter second of reads it belongs to.
  int& cur = low_[static_cast<std::size_t>(blk_)];
  cur = cur < 0 ? size_ : std::min(cur, size_);
  blkRead_ += want;
  if (blkRead_ >= rate_ / 4) {
    blkRead_ = 0;
    blk_ = (blk_ + 1) % kBlocks;
    low_[static_cast<std::size_t>(blk_)] = -1;
  }
  return n;
}

// Takes up to `limit` samples out of the front of the content, what plays
// next. Quiet (2.5 ms steps well below the sound of late, or near digital
// silence) goes as it is, as much as the limit lets. Sound is shortened as
// a time-scaler speeds speech up: of the lags from 2.5 ms to 20 ms (within
// the limit) the one at which the next stretch best repeats itself, the
// longest of those nearly as good; the stretch of that length fades into
// the one after it, and one of the two goes. So the removal is one pitch
// period or a few, never more than 20 ms, and the join is the sound's own.
constexpr double kRepeats = 0.7;

int playRing::shorten(int limit, int want) {
  const int cap = Capacity();
  auto at = [&](int i) { return buf_[static_cast<std::size_t>((r_ + i) % cap)]; };
  const int step = std::max(1, rate_ / 400);
  const int quiet = std::max(48, level_ / 16);
  int q = 0;
  while (q + step <= limit && q + step <= size_ - want) {
    std::int64_t sum = 0;
    for (int i = q; i < q + step; ++i) sum += std::abs(static_cast<int>(at(i)));
    if (sum >= static_cast<std::int64_t>(quiet) * step) break;
    q += step;
  }
  if (q > 0) {
    r_ = (r_ + q) % cap;
    size_ -= q;
    return q;
  }
  const int tMin = step;
  const int tMax = std::min({limit, rate_ / 50, size_ / 2});
  if (tMax < tMin) return 0;
  for (int i = 0; i < 2 * tMax; ++i) work_[static_cast<std::size_t>(i)] = at(i);
  const auto* x = work_.data();
  double best = -2;
  int bestT = 0;
  // Normalised correlation of each lag's stretch with the one after it.
  constexpr int kMaxLags = 400;
  std::array<float, kMaxLags> corr{};
  for (int t = tMin; t <= tMax && t - tMin < kMaxLags; ++t) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < t; ++i) {
      xy += double(x[i]) * x[i + t];
      xx += double(x[i]) * x[i];
      yy += double(x[i + t]) * x[i + t];
    }
    const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    corr[static_cast<std::size_t>(t - tMin)] = static_cast<float>(c);
    if (c > best) {
      best = c;
      bestT = t;
    }
  }
  for (int t = std::min(tMax, tMin + kMaxLags - 1); t > bestT; --t) {
    if (corr[static_cast<std::size_t>(t - tMin)] >= best - 0.05) {
      bestT = t;
      break;
    }
  }
  // A sound that does not repeat itself (a transition, a burst of noise)
  // is left whole: the next read looks again.
  if (best < kRepeats) return 0;
  const int t = bestT;
  for (int i = 0; i < t; ++i) {
    const std::int32_t v = (static_cast<std::int32_t>(x[i]) * (t - i) + static_cast<std::int32_t>(x[i + t]) * i) / t;
    buf_[static_cast<std::size_t>((r_ + t + i) % cap)] = static_cast<std::int16_t>(v);
  }
  r_ = (r_ + t) % cap;
  size_ -= t;
  longestCut_ = std::max(longestCut_, t);
  return t;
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
  clearControl();
}

void playRing::Reset() {
  r_ = w_ = size_ = 0;
  low_.fill(-1);
}

// Removes the quietest stretch of c samples among the candidates that start
// in 10 ms steps within the first 300 ms past c, and blends the two sides
// over 2 ms. With the ring's depths (a trim above 2 s keeps 1.5 s) the
// stretch is about half a second, found within the first 0.8 s.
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
