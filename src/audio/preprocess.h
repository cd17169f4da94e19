#pragma once
// Echo cancellation, noise suppression and gain control of the microphone
// signal, one processor per call stream. The device callback hands each
// period's microphone samples and the samples just played (echo reference);
// the framer cuts them into the exact 10 ms frames the library needs.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/apm_glue.h"

namespace audio {

struct Preprocess {
  bool AEC = false;
  bool NS = false;
  bool AGC = false;
  bool Enabled() const { return AEC || NS || AGC; }
  bool operator==(const Preprocess&) const = default;
};

// Set at start-up; audio processing is always available in this build.
bool PreprocessSupported();

class preprocessor {
 public:
  virtual ~preprocessor() = default;
  virtual void Close() = 0;
  // Processes the microphone samples with `ref` as echo reference; writes
  // the processed samples to the front of `mic` and returns their count.
  virtual int Process(std::span<std::int16_t> mic, std::span<const std::int16_t> ref) = 0;
};

// Cuts device periods into frames and reassembles the processed frames.
// Every buffer is sized at construction; Filter allocates nothing.
class apmFramer {
 public:
  using FrameStep = std::function<void(std::int16_t* mic, const std::int16_t* ref)>;
  explicit apmFramer(int frame);
  int Filter(std::span<std::int16_t> mic, std::span<const std::int16_t> ref, const FrameStep& step);

 private:
  int frame;
  std::vector<std::int16_t> accMic;
  std::vector<std::int16_t> accRef;
  int accN = 0;
  std::vector<std::int16_t> out;
  int outN = 0;
};

class apmProcessor : public preprocessor {
 public:
  apmProcessor(apmState* h, int rate);
  ~apmProcessor() override;
  void Close() override;
  int Process(std::span<std::int16_t> mic, std::span<const std::int16_t> ref) override;

 private:
  void frameStep(std::int16_t* mic, const std::int16_t* ref);

  apmState* h;
  apmFramer framer;
  bool failOnce = false;
  int frameLen;
  apmFramer::FrameStep step;
};

// None (null) when every switch is off, the rate cannot be cut into 10 ms
// frames or the library refuses; the stream then runs unprocessed.
std::unique_ptr<preprocessor> newPreprocessor(int rate, bool aec, bool ns, bool agc);

}  // namespace audio
