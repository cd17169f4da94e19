#pragma once
// The playout buffer between an audio engine's receive task and the sound
// device: up to 8 seconds of mono samples. Whenever a write leaves more than
// 500 ms buffered, the content is trimmed to 200 ms at once, which keeps
// the playout delay bounded when the peer sends faster than the device
// plays.
//
// No lock of its own: the engine guards it with its playMu. All storage is
// allocated once per sample rate (and the trim's work buffer at the first
// trim).

#include <cstdint>
#include <span>
#include <vector>

namespace media {

class playRing {
 public:
  playRing(int rate, int seconds);

  // Appends; returns the samples dropped by this write (overflow plus trim).
  int Write(std::span<const std::int16_t> samples);
  // Write of n zero samples, without a buffer of them.
  int WriteSilence(int n);
  // Moves the oldest min(out.size(), depth) samples into out and returns
  // that count; the rest of out is not touched.
  int Read(std::span<std::int16_t> out);
  int Depth() const { return size_; }
  int Rate() const { return rate_; }
  // New zeroed storage for rate q (nothing for q <= 0 or the current rate);
  // clears the content and the trim total, keeps CutRatio.
  void SetRate(int q);
  // Empties the ring; Trimmed and CutRatio keep their values.
  void Reset();
  std::int64_t Trimmed() const { return trim_; }
  double CutRatio() const { return cutRatio_; }
  int Capacity() const { return static_cast<int>(buf_.size()); }

  int maxDepth() const { return rate_ * 500 / 1000; }
  int targetDepth() const { return rate_ * 200 / 1000; }
  // Drops c samples of the content as a trim does, and counts them in
  // Trimmed; returns c, or 0 when c <= 0 or c >= the depth.
  int Drain(int c);
  // Removes c samples from the content (see playout.cpp); returns c, or 0
  // when c <= 0 or c >= the depth.
  int trimQuiet(int c);

 private:
  // Write's steps over n samples taken from src, or zeros when it is null.
  int put(const std::int16_t* src, int n);

  std::vector<std::int16_t> buf_;
  int rate_;
  int seconds_;
  int r_ = 0;
  int w_ = 0;
  int size_ = 0;
  std::int64_t trim_ = 0;
  double cutRatio_ = 0;
  std::vector<std::int16_t> scratch_;
};

}  // namespace media
