#pragma once
// The call stream: the work of one period between the sound device and
// the call's engine, apart from any sound server.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/engine_port.h"
#include "audio/preprocess.h"

namespace audio {

// The call stream's per-period work, shared by the device callback and tests:
// playout from the engine to the speaker, microphone through the processor
// into the engine. Buffers are allocated once; onPeriod allocates nothing.
class callStream {
 public:
  static constexpr std::size_t kMaxFrames = 4096;
  callStream(std::shared_ptr<CallEngine> engine, std::unique_ptr<preprocessor> prep);
  ~callStream();
  // `out`/`in` are 16-bit little-endian byte buffers of the given sizes.
  void onPeriod(std::uint8_t* out, std::size_t outBytes, const std::uint8_t* in, std::size_t inBytes,
                std::size_t frames);
  // The period's two halves, for a device that reads the playout when the
  // far end's packet comes, ahead of the microphone period it goes with:
  // render reads the engine into `out` and keeps the frame as the echo
  // reference of a period to come (up to kRefs); capture processes `in`
  // with the oldest reference kept (silence when none) and feeds the
  // engine. onPeriod is render then capture.
  static constexpr std::size_t kRefs = 2;
  void render(std::uint8_t* out, std::size_t outBytes, std::size_t frames);
  void capture(const std::uint8_t* in, std::size_t inBytes, std::size_t frames);
  // Closes the processor; the caller guarantees no period runs any more.
  void closeProcessor();
  bool hasProcessor() const { return prep_ != nullptr; }
  int receiveFd() const { return engine_ ? engine_->ReceiveFd() : -1; }

 private:
  std::shared_ptr<CallEngine> engine_;
  std::unique_ptr<preprocessor> prep_;
  std::vector<std::int16_t> micBuf_;
  std::vector<std::int16_t> refPad_;  // a reference shorter than its period, padded
  // The references rendered and not yet captured with, oldest first.
  std::array<std::vector<std::int16_t>, kRefs> refs_;
  std::array<std::size_t, kRefs> refLen_{};
  std::size_t refFirst_ = 0, refCount_ = 0;
};

}  // namespace audio
