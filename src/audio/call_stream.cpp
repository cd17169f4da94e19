/*
 * Moves one period of sound between the call's engine and the device's byte buffers, and pairs
 * microphone periods with playout rendered earlier, for the processor to use as reference. The two
 * halves share a small ring of frames: render appends, capture takes the oldest. Nothing here
 * locks, so the caller must keep them from overlapping.
 */
#include "audio/call_stream.h"

#include <algorithm>
#include <span>
#include <utility>

#include "audio/diag.h"

namespace audio {

callStream::callStream(std::shared_ptr<CallEngine> engine, std::unique_ptr<preprocessor> prep)
    : engine_(std::move(engine)), prep_(std::move(prep)), micBuf_(kMaxFrames), refPad_(kMaxFrames) {
  for (auto& r : refs_) r.resize(kMaxFrames);
}

callStream::~callStream() { closeProcessor(); }

void callStream::closeProcessor() {
  if (prep_) {
    prep_->Close();
    prep_.reset();
  }
}

void callStream::onPeriod(std::uint8_t* out, std::size_t outBytes, const std::uint8_t* in, std::size_t inBytes,
                          std::size_t frames) {
  render(out, outBytes, frames);
  capture(in, inBytes, frames);
}

void callStream::render(std::uint8_t* out, std::size_t outBytes, std::size_t frames) {
  std::size_t n = std::min(frames, kMaxFrames);
  // A reference no capture took (more renders than periods) gives way.
  if (refCount_ == kRefs) {
    refFirst_ = (refFirst_ + 1) % kRefs;
    refCount_--;
  }
  // With both slots full and refFirst_ at 0, the drop above leaves first 1 and count 1, so (1 + 1)
  // % 2 reuses slot 0.
  const std::size_t at = (refFirst_ + refCount_) % kRefs;
  std::span<std::int16_t> play(refs_[at].data(), n);
  if (engine_) {
    engine_->ReadPlayback(play);
  } else {
    std::fill(play.begin(), play.end(), 0);
  }
  refLen_[at] = n;
  refCount_++;
  if (out && outBytes >= 2 * n) {
    for (std::size_t i = 0; i < n; i++) {
      auto v = static_cast<std::uint16_t>(play[i]);
      out[2 * i] = std::uint8_t(v & 0xff);
      out[2 * i + 1] = std::uint8_t(v >> 8);
    }
  }
}

void callStream::capture(const std::uint8_t* in, std::size_t inBytes, std::size_t frames) {
  diagStat(frames);
  std::size_t n = std::min(frames, kMaxFrames);
  const std::int16_t* ref = nullptr;
  std::size_t refN = 0;
  // Taken before the input is checked: a period without usable microphone data still uses up its
  // playout, so later pairs stay aligned.
  if (refCount_ > 0) {
    ref = refs_[refFirst_].data();
    refN = refLen_[refFirst_];
    refFirst_ = (refFirst_ + 1) % kRefs;
    refCount_--;
  }
  if (!in || inBytes < 2 * n) return;
  for (std::size_t i = 0; i < n; i++) {
    micBuf_[i] = static_cast<std::int16_t>(std::uint16_t(in[2 * i] | in[2 * i + 1] << 8));
  }
  int m = int(n);
  if (prep_) {
    // The reference as long as the period: what it lacks is silence.
    if (refN < n) {
      if (ref) std::copy_n(ref, refN, refPad_.begin());
      std::fill(refPad_.begin() + std::ptrdiff_t(refN), refPad_.begin() + std::ptrdiff_t(n), 0);
      ref = refPad_.data();
    }
    // Works in place on micBuf_; m is how many samples of it go to the engine, and zero or less
    // feeds nothing.
    m = prep_->Process(std::span(micBuf_.data(), n), std::span<const std::int16_t>(ref, n));
  }
  if (m <= 0) return;
  if (engine_) engine_->FeedMic(std::span<const std::int16_t>(micBuf_.data(), std::size_t(m)));
}

}  // namespace audio
