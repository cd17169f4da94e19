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
    const int len = rate / 100, seconds = 3;
    auto far = farEnd(rate, seconds, 3);
    auto near = farEnd(rate, seconds, 4);
    std::vector<std::int16_t> silent(far.size(), 0), mic(far.size());
    for (std::size_t i = 0; i < mic.size(); i++) mic[i] = std::int16_t(0.4 * far[i] + 0.2 * near[i]);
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
