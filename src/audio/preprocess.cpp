/*
 * Runs microphone samples through the processing library in 10 ms frames, whatever the period
 * length. newPreprocessor creates the library state and gives it to an apmProcessor, which
 * destroys it; Process passes samples to the framer, which calls frameStep for each whole frame.
 * Samples short of a frame, and finished ones that do not fit the caller's buffer, wait for the
 * next call.
 */
#include "audio/preprocess.h"

#include <algorithm>
#include <atomic>

#include "logx/log.h"

namespace audio {

namespace {
// Audio processing is linked in, so it is reported as available.
std::atomic<bool> gPreprocessSupported{true};
}  // namespace

bool PreprocessSupported() { return gPreprocessSupported.load(); }

apmFramer::apmFramer(int frameLen)
    : frame(frameLen), accMic(frameLen + 4096), accRef(frameLen + 4096), out(frameLen + 4096) {}

// May return fewer samples than it got: with frames of 160 and calls of 256, the first returns 160
// and holds 96, the second finishes 320, returns 256 and keeps 64.
int apmFramer::Filter(std::span<std::int16_t> mic, std::span<const std::int16_t> ref, const FrameStep& step) {
  int room = int(accMic.size()) - accN;
  // Both signals take the same count, which keeps the echo reference aligned with the microphone.
  int n = std::min({int(mic.size()), int(ref.size()), room});
  if (n > 0) {
    std::copy_n(mic.data(), n, accMic.data() + accN);
    std::copy_n(ref.data(), n, accRef.data() + accN);
    accN += n;
  }
  while (accN >= frame) {
    // Works in place: the processed frame is read back from accMic.
    step(accMic.data(), accRef.data());
    int take = std::min(frame, int(out.size()) - outN);
    std::copy_n(accMic.data(), take, out.data() + outN);
    outN += take;
    std::copy(accMic.begin() + frame, accMic.begin() + accN, accMic.begin());
    std::copy(accRef.begin() + frame, accRef.begin() + accN, accRef.begin());
    accN -= frame;
  }
  int m = std::min(int(mic.size()), outN);
  if (m <= 0) return m;
  std::copy_n(out.data(), m, mic.data());
  std::copy(out.begin() + m, out.begin() + outN, out.begin());
  outN -= m;
  return m;
}

// The step captures this, so the object must stay at its address.
apmProcessor::apmProcessor(apmState* handle, int rate)
    : h(handle), framer(rate / 100), frameLen(rate / 100),
      step([this](std::int16_t* m, const std::int16_t* r) { frameStep(m, r); }) {}

apmProcessor::~apmProcessor() { Close(); }

void apmProcessor::Close() {
  if (h) {
    apm_destroy(h);
    h = nullptr;
  }
}

void apmProcessor::frameStep(std::int16_t* mic, const std::int16_t* ref) {
  int ret = apm_process(h, mic, ref, frameLen);
  if (ret != 0 && !failOnce) {
    failOnce = true;
    logx::Warn("音频预处理的单帧处理失败，后续帧可能也未生效", {{"ret", ret}});
  }
}

int apmProcessor::Process(std::span<std::int16_t> mic, std::span<const std::int16_t> ref) {
  return framer.Filter(mic, ref, step);
}

std::unique_ptr<preprocessor> newPreprocessor(int rate, bool aec, bool ns, bool agc) {
  if (!aec && !ns && !agc) return nullptr;
  // 44100 gives frames of 441 samples; 11025 would need 110.25 and is refused.
  if (rate <= 0 || rate % 100 != 0) {
    logx::Warn("采样率不是 100 的整数倍，无法切 10ms 帧，音频预处理跳过", {{"rate", rate}});
    return nullptr;
  }
  apmState* h = apm_create(rate, aec, ns, agc);
  if (!h) {
    logx::Warn("音频预处理初始化失败，本通通话不做 AEC/NS/AGC");
    return nullptr;
  }
  logx::Info("音频预处理已启用", {{"采样率", rate}, {"回声消除", aec}, {"降噪", ns}, {"自动增益", agc}});
  return std::make_unique<apmProcessor>(h, rate);
}

}  // namespace audio
