#pragma once
// The playout buffer between an audio engine's receive task and the sound
// device: up to 8 seconds of mono samples. The device's reads (Play) bring
// the depth back to what the arrivals need a little at a time: quiet
// stretches go whole, sound is shortened by at most one 20 ms stretch a
// read, joined over itself. Only a device that stays away (no read for
// two seconds) has the ring trimmed at a write: above 2 s, down to 1.5 s.
//
// No lock of its own: the engine guards it with its playMu. All storage is
// allocated once per sample rate (and the trim's work buffer at the first
// trim).

#include <array>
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
  // A device read: first takes out a little of a backlog the reads do not
  // need (see playout.cpp), then Read. Counted in Trimmed.
  int Play(std::span<std::int16_t> out);
  // The samples the last Play took out, and the longest stretch of sound
  // (not quiet) one Play took out so far.
  int LastShortened() const { return lastShort_; }
  int LongestSoundCut() const { return longestCut_; }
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

  int maxDepth() const { return rate_ * 2; }
  int targetDepth() const { return rate_ * 3 / 2; }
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

  // Play's depth control: the smallest depth a read left behind, per
  // quarter second of reads over the last three seconds (-1: none yet).
  static constexpr int kBlocks = 12;
  int shorten(int limit, int want);
  void clearControl();
  int lowest(int blocks) const;
  std::array<int, kBlocks> low_{};
  int blk_ = 0;
  int blkRead_ = 0;
  int level_ = 0;  // the loudness of sound lately (mean magnitude of a read)
  int lastShort_ = 0;
  int longestCut_ = 0;
  std::vector<std::int16_t> work_;  // what shorten looks at
};

}  // namespace media
