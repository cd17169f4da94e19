// What the call stream costs the sound server's callback thread: the echo
// canceller / noise suppressor / gain control on one 10 ms frame (each
// switch alone and together), the framer alone, a stream start, and one
// 20 ms device period through callStream::onPeriod, once with an engine that
// does nothing (the device layer alone) and once with a media engine that
// decodes received RTP into its playout and encodes and sends the
// microphone. cpu_per_audio_min is the CPU time one minute of call audio
// costs (the call stream runs at the codec's rate: 8 kHz, 16 kHz for G.722;
// the sound server resamples the device's rate, so nothing here runs at
// 48 kHz; the library itself works at 16 kHz at both rates).
//
//   build/bench/audio_bench --benchmark_filter=Apm --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "../tests/media/engine_testpeer.h"
#include "audio/apm_glue.h"
#include "audio/call_stream.h"
#include "audio/engine_port.h"
#include "audio/manager.h"
#include "audio/preprocess.h"
#include "logx/log.h"
#include "media/rtp.h"

namespace {

using namespace audio;

// Switch sets: 0 none, 1 echo canceller only, 2 all three, 3 noise
// suppression only, 4 gain control only, 5 echo canceller and noise
// suppression (the settings' default).
struct switchSet {
  const char* name;
  Preprocess sw;
};
constexpr switchSet kSets[] = {
    {"off", {false, false, false}}, {"aec", {true, false, false}},   {"all", {true, true, true}},
    {"ns", {false, true, false}},   {"agc", {false, false, true}}, {"aec+ns (default)", {true, true, false}},
};
Preprocess switches(std::int64_t set) { return kSets[set].sw; }

// CPU time per minute of audio, `audioSeconds` of audio per iteration: the
// benchmark divides the counter (minutes of audio) by its CPU time and the
// inversion turns that into CPU seconds per minute ("412ms" on the console).
void perAudioMinute(benchmark::State& state, double audioSeconds) {
  state.counters["cpu_per_audio_min"] = benchmark::Counter(double(state.iterations()) * audioSeconds / 60.0,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void speechLike(std::vector<std::int16_t>& v, std::uint64_t& n, int rate, double gain) {
  std::uint32_t x = std::uint32_t(n * 2654435761u);
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    double t = double(n++) / rate;
    double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double tone = std::sin(2 * M_PI * 220.0 * t) + 0.5 * std::sin(2 * M_PI * 660.0 * t);
    s = std::int16_t(gain * env * (3000 * tone + double(std::int32_t(x >> 20) - 2048)));
  }
}

// One 10 ms frame through the glue: far end as echo reference, the
// microphone carrying its echo (12 ms late, weakened) plus near-end noise.
// Each switch set alone and together, at both call rates and at the
// 48 kHz a sound card runs at (which the call stream never uses: the
// sound server resamples).
void BM_ApmFrame(benchmark::State& state) {
  logx::SetLevel("error");
  int rate = int(state.range(0));
  auto sw = switches(state.range(1));
  state.SetLabel(kSets[state.range(1)].name);
  apmState* h = apm_create(rate, sw.AEC, sw.NS, sw.AGC);
  if (!h) {
    state.SkipWithError("audio processing refused the configuration");
    return;
  }
  int len = rate / 100;
  // Four seconds of each side, walked frame by frame.
  auto farEnd = std::vector<std::int16_t>(std::size_t(rate) * 4), near = farEnd;
  std::uint64_t n = 0;
  speechLike(farEnd, n, rate, 1.0);
  std::uint32_t x = 12345;
  std::size_t delay = std::size_t(rate * 12 / 1000);
  for (std::size_t i = 0; i < near.size(); i++) {
    x = x * 1664525u + 1013904223u;
    double echo = i >= delay ? 0.4 * farEnd[i - delay] : 0.0;
    near[i] = std::int16_t(echo + double(std::int32_t(x >> 22) - 512));
  }
  std::vector<std::int16_t> mic(len);
  std::size_t off = 0;
  for (auto _ : state) {
    std::copy_n(near.data() + off, len, mic.data());
    benchmark::DoNotOptimize(apm_process(h, mic.data(), farEnd.data() + off, len));
    off = (off + std::size_t(len)) % farEnd.size();
  }
  apm_destroy(h);
  state.SetItemsProcessed(state.iterations());
  perAudioMinute(state, 0.01);
}
BENCHMARK(BM_ApmFrame)
    ->ArgNames({"rate", "set"})
    ->ArgsProduct({{8000, 16000, 48000}, {1, 3, 4, 5, 2}})
    ->Unit(benchmark::kMicrosecond);

// The call benchmark's signals: the far end a steady 440 Hz tone, the
// microphone the agent's 1 kHz tone and no echo of the speaker (null sound
// devices). Echo cancelling and noise suppression, the settings' default.
// "cold" is KiB of other memory walked (untimed) before every other frame,
// as a busy machine runs between two device periods: with 65536 (more
// than the last-level cache) a period's first frame finds the library's
// state in memory, not in the caches, which is what a call pays.
void BM_ApmFrameTones(benchmark::State& state) {
  logx::SetLevel("error");
  int rate = int(state.range(0));
  apmState* h = apm_create(rate, 1, 1, 0);
  if (!h) {
    state.SkipWithError("audio processing refused the configuration");
    return;
  }
  int len = rate / 100;
  // One second of each side: both tones repeat whole every second.
  std::vector<std::int16_t> farEnd(static_cast<std::size_t>(rate)), near(farEnd.size());
  for (std::size_t i = 0; i < farEnd.size(); i++) {
    double t = double(i) / rate;
    farEnd[i] = std::int16_t(5800 * std::sin(2 * M_PI * 440.0 * t));
    near[i] = std::int16_t(8000 * std::sin(2 * M_PI * 1000.0 * t));
  }
  std::vector<std::int16_t> mic(static_cast<std::size_t>(len));
  std::size_t off = 0;
  std::vector<std::uint8_t> other(std::size_t(state.range(1)) * 1024, 1);
  unsigned sum = 0;
  for (auto _ : state) {
    if (!other.empty() && (off / std::size_t(len)) % 2 == 0) {
      state.PauseTiming();
      for (std::size_t i = 0; i < other.size(); i += 64) sum += other[i]++;
      state.ResumeTiming();
    }
    std::copy_n(near.data() + off, len, mic.data());
    benchmark::DoNotOptimize(apm_process(h, mic.data(), farEnd.data() + off, len));
    off = (off + std::size_t(len)) % farEnd.size();
  }
  benchmark::DoNotOptimize(sum);
  apm_destroy(h);
  state.SetItemsProcessed(state.iterations());
  perAudioMinute(state, 0.01);
}
BENCHMARK(BM_ApmFrameTones)
    ->ArgNames({"rate", "cold"})
    ->ArgsProduct({{8000, 16000}, {0, 65536}})
    ->Unit(benchmark::kMicrosecond);

// A stream start: the processor made ready (on the task that starts the
// stream), then its first two frames (on the device thread) and its close.
void BM_ApmStart(benchmark::State& state) {
  logx::SetLevel("error");
  int rate = int(state.range(0));
  auto sw = switches(state.range(1));
  state.SetLabel(kSets[state.range(1)].name);
  int len = rate / 100;
  std::vector<std::int16_t> farEnd(static_cast<std::size_t>(2 * len)), mic(static_cast<std::size_t>(len));
  std::uint64_t n = 0;
  speechLike(farEnd, n, rate, 1.0);
  for (auto _ : state) {
    apmState* h = apm_create(rate, sw.AEC, sw.NS, sw.AGC);
    for (int f = 0; f < 2; f++) {
      std::copy_n(farEnd.data() + f * len, len, mic.data());
      benchmark::DoNotOptimize(apm_process(h, mic.data(), farEnd.data() + f * len, len));
    }
    apm_destroy(h);
  }
}
BENCHMARK(BM_ApmStart)->ArgNames({"rate", "set"})->ArgsProduct({{8000, 16000}, {5, 2}})->Unit(benchmark::kMicrosecond);

// The framer alone around a step that does nothing: what cutting 20 ms
// periods into 10 ms frames and putting them back together costs.
void BM_ApmFramer(benchmark::State& state) {
  int rate = int(state.range(0)), period = int(state.range(1));
  apmFramer f(rate / 100);
  apmFramer::FrameStep step = [](std::int16_t* mic, const std::int16_t*) { benchmark::DoNotOptimize(mic); };
  std::vector<std::int16_t> mic(static_cast<std::size_t>(period)), ref(static_cast<std::size_t>(period));
  std::uint64_t n = 0;
  speechLike(ref, n, rate, 1.0);
  for (auto _ : state) {
    std::copy(ref.begin(), ref.end(), mic.begin());
    benchmark::DoNotOptimize(f.Filter(mic, ref, step));
  }
  perAudioMinute(state, double(period) / rate);
}
BENCHMARK(BM_ApmFramer)->ArgNames({"rate", "period"})->Args({8000, 160})->Args({16000, 320})->Args({8000, 441});

// An engine that costs nothing: the device layer's own share of a period.
class idleEngine : public CallEngine {
 public:
  // One second of far-end audio, played round and round.
  explicit idleEngine(int rate) : rate_(rate), speech_(std::size_t(rate)) {
    std::uint64_t n = 0;
    speechLike(speech_, n, rate, 1.0);
  }
  int SampleRate() const override { return rate_; }
  bool PlayoutMuted() const override { return false; }
  void ReadPlayback(std::span<std::int16_t> out) override {
    for (auto& s : out) {
      s = speech_[pos_];
      pos_ = (pos_ + 1) % speech_.size();
    }
  }
  void FeedMic(std::span<const std::int16_t> mic) override { benchmark::DoNotOptimize(mic.data()); }
  void SetDTMFListener(std::function<void(const std::string&)>) override {}
  void SetRateListener(std::function<void(int)>) override {}

 private:
  int rate_;
  std::vector<std::int16_t> speech_;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> le(const std::vector<std::int16_t>& s) {
  std::vector<std::uint8_t> out(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); i++) {
    out[2 * i] = std::uint8_t(std::uint16_t(s[i]) & 0xff);
    out[2 * i + 1] = std::uint8_t(std::uint16_t(s[i]) >> 8);
  }
  return out;
}

// One 20 ms device period through the device layer with a do-nothing engine.
void BM_CallPeriodDeviceLayer(benchmark::State& state) {
  logx::SetLevel("error");
  int rate = int(state.range(0));
  auto sw = switches(state.range(1));
  state.SetLabel(kSets[state.range(1)].name);
  std::size_t frames = std::size_t(rate / 50);
  callStream cs(std::make_shared<idleEngine>(rate), newPreprocessor(rate, sw.AEC, sw.NS, sw.AGC));
  std::vector<std::int16_t> micPCM(frames);
  std::uint64_t n = 0;
  speechLike(micPCM, n, rate, 0.3);
  auto in = le(micPCM);
  std::vector<std::uint8_t> out(frames * 2);
  for (auto _ : state) {
    cs.onPeriod(out.data(), out.size(), in.data(), in.size(), frames);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  perAudioMinute(state, 0.02);
}
BENCHMARK(BM_CallPeriodDeviceLayer)
    ->ArgNames({"rate", "set"})
    ->ArgsProduct({{8000, 16000}, {0, 1, 5, 2}})
    ->Unit(benchmark::kMicrosecond);

// One 20 ms device period with a media engine: playout read from a ring the
// receive path filled with one RTP packet (outside the timing, as the
// receive task does it), processing, then the microphone encoded and sent
// to a local socket nobody reads.
void BM_CallPeriodWithMediaEngine(benchmark::State& state, const std::string& codecName, std::int64_t set) {
  logx::SetLevel("error");
  auto e = media::NewEngine("127.0.0.1");
  auto c = media::FindCodecByName(codecName);
  if (!e || !c) {
    state.SkipWithError("engine or codec not available");
    return;
  }
  std::shared_ptr<media::Engine> eng = *e;
  media::engineTestPeer peer{*eng};
  peer.applyCodec(c);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sink(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  peer.setRemote(sink.local_endpoint());

  int rate = eng->SampleRate();
  auto sw = switches(set);
  std::size_t frames = std::size_t(rate / 50);
  callStream cs(adaptEngine(eng), newPreprocessor(rate, sw.AEC, sw.NS, sw.AGC));

  std::vector<std::int16_t> far(std::size_t(c->FrameSize()));
  std::uint64_t nFar = 0;
  speechLike(far, nFar, c->SampleRate(), 1.0);
  auto payload = c->Encode(far);
  if (!payload) {
    state.SkipWithError("encode failed");
    return;
  }
  media::rtpHeader h;
  h.payloadType = eng->PayloadType();
  h.ssrc = 1;
  std::vector<std::uint8_t> pkt;
  std::vector<std::int16_t> micPCM(frames);
  std::uint64_t n = 0;
  speechLike(micPCM, n, rate, 0.3);
  auto in = le(micPCM);
  std::vector<std::uint8_t> out(frames * 2);
  for (auto _ : state) {
    state.PauseTiming();
    h.seq++;
    h.timestamp += std::uint32_t(c->TimestampStep());
    media::marshalRTP(h, *payload, pkt);
    peer.datagram(pkt);
    state.ResumeTiming();
    cs.onPeriod(out.data(), out.size(), in.data(), in.size(), frames);
    benchmark::DoNotOptimize(out.data());
  }
  cs.closeProcessor();
  eng->Close();
  state.SetItemsProcessed(state.iterations());
  perAudioMinute(state, 0.02);
}
BENCHMARK_CAPTURE(BM_CallPeriodWithMediaEngine, PCMA_off, std::string("PCMA"), 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallPeriodWithMediaEngine, PCMA_default, std::string("PCMA"), 5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallPeriodWithMediaEngine, PCMA_all, std::string("PCMA"), 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallPeriodWithMediaEngine, G722_off, std::string("G722"), 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallPeriodWithMediaEngine, G722_default, std::string("G722"), 5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallPeriodWithMediaEngine, G722_all, std::string("G722"), 2)->Unit(benchmark::kMicrosecond);

}  // namespace
