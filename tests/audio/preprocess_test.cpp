#include "audio/preprocess.h"

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <system_wrappers/include/cpu_features_wrapper.h>

#include "audio/apm_glue.h"

namespace audio {
namespace {

double energy(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; i++) e += double(x[i]) * x[i];
  return e / double(to - from);
}

double db(double ratio) { return 10 * std::log10(ratio); }

// Speech-like far-end signal: noise bursts through a simple low-pass, with pauses.
std::vector<std::int16_t> farEnd(int rate, int seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<std::int16_t> out(std::size_t(rate) * seconds);
  double lp = 0;
  for (std::size_t i = 0; i < out.size(); i++) {
    lp = 0.7 * lp + 0.3 * g(rng);
    double env = (i / (rate / 4)) % 4 == 3 ? 0.1 : 1.0;  // a pause every second
    out[i] = static_cast<std::int16_t>(std::clamp(lp * 6000 * env, -32000.0, 32000.0));
  }
  return out;
}

TEST(ApmFramer, ReassemblesUnevenPeriodsInOrder) {
  apmFramer f(80);
  int frames = 0;
  apmFramer::FrameStep step = [&](std::int16_t* mic, const std::int16_t* ref) {
    frames++;
    for (int i = 0; i < 80; i++) mic[i] = std::int16_t(mic[i] + ref[i]);  // marks the sample as processed
  };
  std::vector<int> counts;
  std::vector<std::int16_t> got;
  std::int16_t next = 0;
  for (int call = 0; call < 40; call++) {
    std::vector<std::int16_t> mic(100), ref(100, 1000);
    for (auto& s : mic) s = next++;
    int n = f.Filter(mic, ref, step);
    counts.push_back(n);
    got.insert(got.end(), mic.begin(), mic.begin() + std::max(n, 0));
  }
  ASSERT_GE(counts.size(), 5u);
  EXPECT_EQ((std::vector<int>(counts.begin(), counts.begin() + 5)), (std::vector<int>{80, 80, 80, 100, 100}));
  EXPECT_EQ(frames, 4000 / 80);
  // 40 x 100 samples = exactly 50 frames; at most one period may still wait
  // in the output, and nothing is lost, duplicated or reordered.
  ASSERT_LE(got.size(), 4000u);
  ASSERT_GE(got.size(), 3900u);
  for (std::size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], std::int16_t(i + 1000)) << i;
}

TEST(ApmFramer, WholeFramePeriodsPassWithoutDelayAndShortFirstPeriodYieldsNothing) {
  apmFramer f(80);
  int frames = 0;
  apmFramer::FrameStep step = [&](std::int16_t*, const std::int16_t*) { frames++; };
  std::vector<std::int16_t> mic(160, 7), ref(160);
  EXPECT_EQ(f.Filter(mic, ref, step), 160);
  EXPECT_EQ(frames, 2);

  apmFramer g(80);
  std::vector<std::int16_t> shortMic(50), shortRef(50);
  EXPECT_EQ(g.Filter(shortMic, shortRef, step), 0);
}

TEST(ApmGlue, RejectsWrongFrameSizeAndNullHandle) {
  apmState* h = apm_create(8000, 1, 1, 0);
  ASSERT_NE(h, nullptr);
  std::vector<std::int16_t> mic(160, 1234), ref(160, 0);
  for (int n : {0, 79, 81, 160}) {
    EXPECT_EQ(apm_process(h, mic.data(), ref.data(), n), -1) << n;
  }
  EXPECT_TRUE(std::all_of(mic.begin(), mic.end(), [](std::int16_t s) { return s == 1234; }));
  EXPECT_EQ(apm_process(nullptr, mic.data(), ref.data(), 80), -1);
  EXPECT_EQ(apm_process(h, mic.data(), ref.data(), 80), 0);
  apm_destroy(h);
  apm_destroy(nullptr);
}

// The far end is fed to the library only for the echo canceller; the other
// two must give the same output whatever the reference holds, and with the
// echo canceller on the reference must still be used.
TEST(ApmGlue, OnlyTheEchoCancellerReadsTheReference) {
  struct Case {
    bool aec, ns, agc;
  } cases[] = {{false, true, false}, {false, false, true}, {false, true, true}, {true, false, false}, {true, true, false}};
  for (int rate : {8000, 16000}) {
    // The far end alone for the first second, as a call starts, so that the
    // canceller finds the echo path before the near end joins (until it has
    // found it, it leaves the microphone as it is).
    const int len = rate / 100, seconds = 4;
    auto far = farEnd(rate, seconds, 3);
    auto near = farEnd(rate, seconds, 4);
    std::vector<std::int16_t> silent(far.size(), 0), mic(far.size());
    const std::size_t delay = std::size_t(rate) / 100;  // the speaker 10 ms from the microphone
    for (std::size_t i = delay; i < mic.size(); i++) {
      mic[i] = std::int16_t(0.4 * far[i - delay] + (i >= std::size_t(rate) ? 0.2 * near[i] : 0));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, aec " << c.aec << " ns " << c.ns << " agc " << c.agc);
      // The same microphone through two processors: one hears the far end
      // as reference, the other silence.
      std::vector<std::int16_t> outs[2];
      const std::vector<std::int16_t>* refs[2] = {&far, &silent};
      for (int k = 0; k < 2; k++) {
        apmState* h = apm_create(rate, c.aec, c.ns, c.agc);
        ASSERT_NE(h, nullptr);
        outs[k] = mic;
        for (std::size_t off = 0; off + std::size_t(len) <= mic.size(); off += std::size_t(len)) {
          ASSERT_EQ(apm_process(h, outs[k].data() + off, refs[k]->data() + off, len), 0) << off;
        }
        apm_destroy(h);
      }
      std::size_t differing = 0;
      for (std::size_t i = 0; i < mic.size(); i++) differing += outs[0][i] != outs[1][i];
      if (c.aec) {
        EXPECT_GT(differing, mic.size() / 4);
      } else {
        EXPECT_EQ(differing, 0u);
      }
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The library picks the echo canceller's and resampler's vector kernels
// from its CPU probe: it must see the AVX2 and FMA units the machine has
// (the packaged probe never reported them) and nothing it lacks.
TEST(ApmGlue, LibrarySeesTheCpusVectorUnits) {
  __builtin_cpu_init();
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kAVX2) != 0, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kSSE3) != 0, __builtin_cpu_supports("sse3") != 0);
  EXPECT_NE(webrtc::GetCPUInfo(webrtc::kSSE2), 0);
}
#endif

TEST(Preprocessor, NoneWhenAllSwitchesOffOrRateUnusable) {
  EXPECT_EQ(newPreprocessor(8000, false, false, false), nullptr);
  EXPECT_EQ(newPreprocessor(8050, true, true, true), nullptr);
  auto p = newPreprocessor(16000, false, true, false);
  ASSERT_NE(p, nullptr);
  p->Close();
  p->Close();  // a second close does nothing
  EXPECT_TRUE(PreprocessSupported());
  EXPECT_TRUE((Preprocess{false, false, true}).Enabled());
  EXPECT_FALSE(Preprocess{}.Enabled());
}

class EchoTest : public ::testing::TestWithParam<int> {};

TEST_P(EchoTest, CancelsSyntheticEcho) {
  const int rate = GetParam(), period = rate / 50, seconds = 8;
  auto p = newPreprocessor(rate, true, false, false);
  ASSERT_NE(p, nullptr);
  auto ref = farEnd(rate, seconds, 1);
  // Echo path: 12 ms delay, half amplitude, plus a faint room tail.
  const int delay = rate * 12 / 1000;
  std::vector<std::int16_t> mic(ref.size()), out(ref.size());
  for (std::size_t i = 0; i < ref.size(); i++) {
    double e = i >= std::size_t(delay) ? 0.5 * ref[i - delay] : 0;
    if (i >= std::size_t(delay + 40)) e += 0.1 * ref[i - delay - 40];
    mic[i] = static_cast<std::int16_t>(e);
  }
  std::size_t produced = 0;
  for (std::size_t off = 0; off + period <= ref.size(); off += period) {
    std::vector<std::int16_t> m(mic.begin() + off, mic.begin() + off + period);
    int n = p->Process(m, std::span<const std::int16_t>(ref.data() + off, period));
    ASSERT_EQ(n, period);
    std::copy_n(m.begin(), n, out.begin() + produced);
    produced += n;
  }
  p->Close();
  std::size_t from = ref.size() - std::size_t(rate) * 3;
  double drop = db(energy(mic, from, ref.size()) / std::max(energy(out, from, ref.size()), 1e-9));
  EXPECT_GT(drop, 10.0) << "echo dropped only " << drop << " dB";
}

INSTANTIATE_TEST_SUITE_P(Rates, EchoTest, ::testing::Values(8000, 16000));

// The echo canceller finds its path's delay by itself, from a wired headset's
// few milliseconds to the near half second of a sound server with deep
// buffers or a wireless headset, and also when the far end's sound lies
// mostly above 1 kHz (hiss, sibilants). Each at both call
// rates, through the whole processor with 20 ms periods, as a call runs it.
TEST(EchoCanceller, FindsEchoPathsNearAndFarAndOfHighSounds) {
  struct echoCase {
    const char* name;
    int delayMs;
    bool high;  // far end: hiss, its sound mostly above 1 kHz; else speech-like
  } cases[] = {{"speech, 5 ms", 5, false},
               {"speech, 120 ms", 120, false},
               {"speech, 300 ms", 300, false},
               {"speech, 420 ms", 420, false},
               {"hiss, 30 ms", 30, true}, {"hiss, 300 ms", 300, true}};
  for (int rate : {8000, 16000}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << c.name);
      const int period = rate / 50, seconds = 10;
      auto p = newPreprocessor(rate, true, false, false);
      ASSERT_NE(p, nullptr);
      auto ref = farEnd(rate, seconds, 11);
      if (c.high) {
        // Noise through a second difference: its low band is tens of dB
        // under its high one.
        std::mt19937 rng(13);
        std::normal_distribution<double> g(0, 1500);
        double x1 = 0, x2 = 0;
        for (auto& v : ref) {
          const double x = g(rng);
          v = static_cast<std::int16_t>(std::clamp(x - 2 * x1 + x2, -32000.0, 32000.0));
          x2 = x1;
          x1 = x;
        }
      }
      const std::size_t delay = std::size_t(rate) * std::size_t(c.delayMs) / 1000;
      std::vector<std::int16_t> mic(ref.size()), out(ref.size());
      for (std::size_t i = delay; i < ref.size(); i++) {
        double e = 0.4 * ref[i - delay];
        if (i >= delay + 40) e += 0.1 * ref[i - delay - 40];
        mic[i] = static_cast<std::int16_t>(e);
      }
      for (std::size_t off = 0; off + std::size_t(period) <= ref.size(); off += std::size_t(period)) {
        std::vector<std::int16_t> m(mic.begin() + std::ptrdiff_t(off), mic.begin() + std::ptrdiff_t(off) + period);
        ASSERT_EQ(p->Process(m, std::span<const std::int16_t>(ref.data() + off, std::size_t(period))), period);
        std::copy(m.begin(), m.end(), out.begin() + std::ptrdiff_t(off));
      }
      p->Close();
      const std::size_t from = ref.size() - std::size_t(rate) * 3;
      const double drop = db(energy(mic, from, ref.size()) / std::max(energy(out, from, ref.size()), 1e-9));
      std::printf("%d Hz, %s: echo lowered %.1f dB\n", rate, c.name, drop);
      EXPECT_GT(drop, 10.0);
    }
  }
}

TEST(Preprocessor, NoiseSuppressionLowersSteadyNoise) {
  const int rate = 8000, period = 160;
  auto p = newPreprocessor(rate, false, true, false);
  ASSERT_NE(p, nullptr);
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0, 800);
  std::vector<std::int16_t> mic(rate * 5), out(mic.size()), silence(period, 0);
  for (auto& s : mic) s = static_cast<std::int16_t>(g(rng));
  for (std::size_t off = 0; off + period <= mic.size(); off += period) {
    std::vector<std::int16_t> m(mic.begin() + off, mic.begin() + off + period);
    ASSERT_EQ(p->Process(m, silence), period);
    std::copy(m.begin(), m.end(), out.begin() + off);
  }
  std::size_t from = mic.size() - rate * 2;
  double drop = db(energy(mic, from, mic.size()) / std::max(energy(out, from, mic.size()), 1e-9));
  EXPECT_GT(drop, 3.0) << "noise dropped only " << drop << " dB";
}

}  // namespace
}  // namespace audio

namespace audio {
namespace {

// The far end's steady sounds beside speech: a 440 Hz tone at -15 dBFS (a
// ring-back tone, a hum), music-like noise (chords under a slow swell) and
// the speech-like signal above.
enum class farKind { tone, music, speech };

std::vector<std::int16_t> farSignal(farKind k, int rate, int seconds) {
  std::vector<std::int16_t> out(std::size_t(rate) * seconds);
  if (k == farKind::speech) return farEnd(rate, seconds, 3);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 1);
  const double amp = 32768 * std::pow(10.0, -15.0 / 20);
  for (std::size_t i = 0; i < out.size(); i++) {
    const double t = double(i) / rate;
    double v;
    if (k == farKind::tone) {
      v = amp * std::sin(2 * M_PI * 440 * t);
    } else {
      const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.3 * t);
      v = amp * swell *
              (0.4 * std::sin(2 * M_PI * 262 * t) + 0.3 * std::sin(2 * M_PI * 330 * t) +
               0.2 * std::sin(2 * M_PI * 392 * t + std::sin(2 * M_PI * 5 * t))) +
          300 * g(rng);
    }
    out[i] = static_cast<std::int16_t>(std::clamp(v, -32000.0, 32000.0));
  }
  return out;
}

struct echoRun {
  double keptEarly, keptLate;  // dB of the agent's speech that reached the output (0: all of it)
  double echoAlone, echoPause;  // dB the echo was lowered before the agent spoke, and in the agent's pauses
};

// Far end on the speaker from the start; the agent speaks from 3 s on in
// talk spurts; with `echo`, the microphone also hears the speaker (25 ms
// away, at half level, with a faint room tail). Measured: the output's
// energy in the agent's spurts against the agent's own over the first
// three seconds the agent speaks and over the four after them, and the
// echo's drop over the second before the agent speaks and in the agent's
// pauses of the last four seconds.
echoRun runCanceller(int rate, farKind k, bool echo, Preprocess sw) {
  const int period = rate / 50, seconds = 10;
  auto p = newPreprocessor(rate, sw.AEC, sw.NS, sw.AGC);
  EXPECT_NE(p, nullptr);
  auto ref = farSignal(k, rate, seconds);
  auto agent = farEnd(rate, seconds, 9);
  const std::size_t talkFrom = std::size_t(rate) * 3;
  std::vector<double> spoken(ref.size());
  for (std::size_t i = 0; i < ref.size(); i++) {
    spoken[i] = i >= talkFrom && (i / (rate / 2)) % 3 != 2 ? agent[i] * 0.5 : 0;
  }
  const int delay = rate * 25 / 1000;
  std::vector<std::int16_t> mic(ref.size()), echoOnly(ref.size()), out(ref.size());
  for (std::size_t i = 0; i < ref.size(); i++) {
    double e = 0;
    if (echo && i >= std::size_t(delay)) e = 0.5 * ref[i - delay];
    if (echo && i >= std::size_t(delay + 40)) e += 0.1 * ref[i - delay - 40];
    echoOnly[i] = static_cast<std::int16_t>(e);
    mic[i] = static_cast<std::int16_t>(std::clamp(e + spoken[i], -32000.0, 32000.0));
  }
  std::size_t produced = 0;
  for (std::size_t off = 0; off + period <= ref.size() && p; off += period) {
    std::vector<std::int16_t> m(mic.begin() + off, mic.begin() + off + period);
    int n = p->Process(m, std::span<const std::int16_t>(ref.data() + off, period));
    std::copy_n(m.begin(), n, out.begin() + produced);
    produced += std::size_t(n);
  }
  if (p) p->Close();
  // dB of the output against `what` over [from, to) s, in the agent's spurts
  // or in its pauses.
  auto ratio = [&](double from, double to, auto&& what, bool spurts) {
    double in = 0, got = 0;
    for (auto i = std::size_t(from * rate); i < std::size_t(to * rate); i++) {
      if ((spoken[i] != 0) != spurts) continue;
      in += what(i) * what(i);
      got += double(out[i]) * out[i];
    }
    return db(std::max(got, 1.0) / std::max(in, 1.0));
  };
  auto agentAt = [&](std::size_t i) { return spoken[i]; };
  auto echoAt = [&](std::size_t i) { return double(echoOnly[i]); };
  echoRun r{ratio(3, 6, agentAt, true), ratio(6, 10, agentAt, true), 0, 0};
  if (echo) {
    r.echoAlone = -ratio(2, 3, echoAt, false);
    r.echoPause = -ratio(6, 10, echoAt, false);
  }
  return r;
}

// Whatever the far end sends (a steady tone, music, speech), the agent's
// speech passes the echo canceller from the first words on when there is
// no echo of it; an echo of it is lowered while the agent's speech still
// passes. With all three processors on (the settings' default) the same.
TEST(EchoCanceller, KeepsTheAgentBesideSteadyFarEndSoundsAndRemovesTheirEcho) {
  struct Case {
    const char* name;
    farKind k;
  } kinds[] = {{"440 Hz tone at -15 dBFS", farKind::tone}, {"music", farKind::music}, {"speech", farKind::speech}};
  for (Preprocess sw : {Preprocess{true, false, false}, Preprocess{true, true, true}}) {
    for (int rate : {8000, 16000}) {
      for (const auto& c : kinds) {
        for (bool echo : {false, true}) {
          SCOPED_TRACE(testing::Message() << rate << " Hz, " << c.name << (echo ? ", echo" : ", no echo")
                                          << (sw.NS ? ", all processors" : ""));
          const auto r = runCanceller(rate, c.k, echo, sw);
          std::printf("%s%d Hz, %s, %s: agent kept %.1f dB then %.1f dB", sw.NS ? "all on, " : "", rate, c.name,
                      echo ? "echo" : "no echo", r.keptEarly, r.keptLate);
          if (echo) std::printf("; echo lowered %.1f dB alone, %.1f dB in the agent's pauses", r.echoAlone, r.echoPause);
          std::printf("\n");
          EXPECT_GT(r.keptEarly, echo ? -10.0 : -3.0);
          EXPECT_GT(r.keptLate, echo ? -10.0 : -3.0);
          if (echo) {
            EXPECT_GT(r.echoAlone, 6.0);
            EXPECT_GT(r.echoPause, 6.0);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace audio
