#include "audio/apm_glue.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>
#include <system_wrappers/include/cpu_features_wrapper.h>

#if defined(__x86_64__) || defined(__i386__)
// The library chooses between its SSE2 and its AVX2/FMA kernels (the echo
// canceller's delay estimator and filters, the resampler) by this probe.
// Debian's archive carries the AVX2 kernels, but its own probe was built
// without them and never reports AVX2, so the echo canceller always ran
// the slower SSE2 code (its delay estimator alone was 40% of its time).
// This definition takes the archive's place: the glue's object is linked
// before the archive is searched, so the archive's probe is never pulled
// in. The compiler's CPU check also verifies that the operating system
// saves the AVX registers; the kernels use FMA as well, so both must be
// present.
namespace webrtc {
int GetCPUInfo(CPUFeature feature) {
  __builtin_cpu_init();
  switch (feature) {
    case kSSE2:
      return __builtin_cpu_supports("sse2") != 0;
    case kSSE3:
      return __builtin_cpu_supports("sse3") != 0;
    case kAVX2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  return 0;
}
}  // namespace webrtc
#endif

namespace audio {

struct apmState {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  int rate = 0;
  std::vector<std::int16_t> mic;
  std::vector<std::int16_t> ref;
  // Only the echo canceller reads the far end: the noise suppressor and the
  // gain controller work on the microphone alone (their output does not
  // change with the reference), so without it the render side is not fed.
  bool render = false;
};

namespace {
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
}
}  // namespace

apmState* apm_create(std::int32_t rate, std::int32_t aec, std::int32_t ns, std::int32_t agc) {
  if (rate <= 0 || rate % 100 != 0) return nullptr;
  silenceLibraryLog();
  auto* st = new (std::nothrow) apmState;
  if (!st) return nullptr;
  st->rate = rate;
  st->render = aec != 0;
  st->mic.assign(rate / 100, 0);
  st->ref.assign(rate / 100, 0);
  // The echo canceller's own settings are the library's but for one: the
  // gain it assumes of an echo path it has not yet found. By default that is
  // the far end's full level, so until the canceller finds a path it
  // suppresses the microphone under every sound of the far end; with no path
  // to find (a headset, a handset with no coupling) and a far end that never
  // pauses (a ring-back tone, hold music, a hum) it goes on so for about six
  // seconds, and the agent is not heard. Assumed 20 dB down, the agent's
  // speech passes beside such a sound, and a real echo is taken out as
  // before once the canceller has found its path, within the first second
  // of the far end's sound.
  webrtc::EchoCanceller3Config ec;
  ec.ep_strength.default_gain = 0.01f;
  // The canceller finds the echo's delay by matching the far end against
  // the microphone at a lower rate. At the library's default of a quarter
  // of the 16 kHz it works at, that search was a third of all processing;
  // at an eighth (2 kHz, what speech carries below 1 kHz) it costs a
  // quarter as much, over the same range of delays (about half a second).
  ec.delay.down_sampling_factor = 8;
  st->apm = webrtc::AudioProcessingBuilder()
                .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(ec))
                .Create();
  if (!st->apm) {
    delete st;
    return nullptr;
  }
  webrtc::AudioProcessing::Config cfg;
  cfg.echo_canceller.enabled = aec != 0;
  cfg.noise_suppression.enabled = ns != 0;
  cfg.gain_controller1.enabled = agc != 0;
  st->apm->ApplyConfig(cfg);
  // Initialised for the stream's own format: left at the library's default
  // one, the first frame at another rate would build every component again,
  // on the device thread.
  webrtc::StreamConfig sc(rate, 1);
  if (st->apm->Initialize(webrtc::ProcessingConfig{{sc, sc, sc, sc}}) != 0) {
    delete st;
    return nullptr;
  }
  return st;
}

std::int32_t apm_process(apmState* st, std::int16_t* mic, const std::int16_t* ref, std::int32_t n) {
  if (!st || n != st->rate / 100 || !mic || !ref) return -1;
  webrtc::StreamConfig sc(st->rate, 1);
  int rret = 0;
  if (st->render) {
    std::copy_n(ref, n, st->ref.data());
    rret = st->apm->ProcessReverseStream(st->ref.data(), sc, sc, st->ref.data());
  }
  std::copy_n(mic, n, st->mic.data());
  int cret = st->apm->ProcessStream(st->mic.data(), sc, sc, st->mic.data());
  if (rret != 0) return rret;
  if (cret != 0) return cret;
  std::copy_n(st->mic.data(), n, mic);
  return 0;
}

void apm_destroy(apmState* st) { delete st; }

}  // namespace audio
