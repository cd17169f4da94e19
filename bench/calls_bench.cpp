// Cost of calls with a real far end: CPU seconds per minute of an active
// call (G.711 and Opus) of this process and of baresip beside it, and the
// time from Dial to the established report on loopback. kamailio registers
// both ends; baresip answers by itself and plays a tone, our side feeds a
// tone into the call's engine every 20 ms as the sound device would.
//
//   build/bench/calls_bench                       # 20 s per call
//   CALLS_BENCH_SECONDS=60 build/bench/calls_bench --benchmark_filter=CallCPU
//
// Counters: our_cpu_s_per_min and baresip_cpu_s_per_min (user + system).
// baresip plays into a PulseAudio null sink when pulseaudio can start here
// (otherwise into ALSA's null device, which is not paced and spins a core:
// its figure is then meaningless and the label says so).

#include <sys/resource.h>

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "calls_rig.h"

using namespace callrig;
using namespace std::chrono_literals;

namespace {

peers::PulseServer& pulse() {
  static peers::PulseServer server;
  return server;
}

double selfCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int callSeconds() {
  const char* s = std::getenv("CALLS_BENCH_SECONDS");
  int n = s ? std::atoi(s) : 20;
  return n > 0 ? n : 20;
}

// kamailio, baresip as 1002 answering by itself, our phone as 1001.
struct Bench {
  explicit Bench(const std::string& codecs) : kam({}) {
    if (!kam.ready) {
      error = "kamailio did not start";
      return;
    }
    peers::BaresipOptions o;
    o.registrar = kam.port;
    o.codecs = codecs;
    o.pacedPlayer = pulse().ready;
    o.recordAudio = false;
    o.sineSource = codecs.starts_with("opus");
    bs = std::make_unique<peers::Baresip>(o);
    if (!bs->available || !bs->started) {
      error = "baresip did not start";
      return;
    }
    rig = std::make_unique<PhoneRig>(kam);
    if (!rig->ready) {
      error = rig->error;
      return;
    }
    if (!peers::WaitFor([&] { return registered(kam, "1002"); })) error = "baresip did not register";
  }
  peers::Kamailio kam;
  std::unique_ptr<peers::Baresip> bs;
  std::unique_ptr<PhoneRig> rig;
  std::string error;
};

void callCPU(benchmark::State& state, const std::string& codecs) {
  Bench b(codecs);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  double ours = 0, theirs = 0, wall = 0;
  std::string codec;
  for (auto _ : state) {
    auto id = b.rig->phone->Dial(base::Context::Background(), "1002");
    if (!id || !b.rig->sink->Wait("established", *id)) {
      std::cerr << b.rig->sink->Dump() << b.bs->Log();
      state.SkipWithError("the call was not established");
      return;
    }
    auto engine = b.rig->Engine(*id);
    codec = engine->Codec()->Name();
    AudioPump pump(engine, 1000);
    std::this_thread::sleep_for(1s);  // past the set-up
    double o0 = selfCPUSeconds(), t0 = peers::ProcessCPUSeconds(b.bs->Pid());
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(callSeconds()));
    double o1 = selfCPUSeconds(), t1 = peers::ProcessCPUSeconds(b.bs->Pid());
    double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    pump.Stop();
    b.rig->phone->Hangup(*id);
    ours += o1 - o0;
    theirs += t1 - t0;
    wall += w;
    state.SetIterationTime(w);
  }
  state.counters["our_cpu_s_per_min"] = ours / wall * 60;
  state.counters["baresip_cpu_s_per_min"] = theirs / wall * 60;
  state.SetLabel(codec + (pulse().ready ? "" : " (baresip player not paced)"));
}

void BM_CallCPU_G711(benchmark::State& state) { callCPU(state, "PCMU,PCMA"); }
void BM_CallCPU_Opus(benchmark::State& state) { callCPU(state, "opus/48000/2"); }
BENCHMARK(BM_CallCPU_G711)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallCPU_Opus)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Dial to OnEstablished: INVITE through kamailio with its 407 challenge,
// the callee's 200, our ACK and media start. baresip as the callee (it opens
// its sound streams before it answers), and SIPp answering at once.
constexpr int kSetups = 20;

void dialUntilEstablished(benchmark::State& state, PhoneRig& rig) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto id = rig.phone->Dial(base::Context::Background(), "1002");
    if (!id || !rig.sink->Wait("established", *id)) {
      state.SkipWithError("the call was not established");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rig.phone->Hangup(*id);
    std::this_thread::sleep_for(100ms);  // the callee ends its side
  }
}

void BM_DialToEstablished_Baresip(benchmark::State& state) {
  Bench b("PCMU,PCMA");
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  dialUntilEstablished(state, *b.rig);
}
BENCHMARK(BM_DialToEstablished_Baresip)->Iterations(kSetups)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DialToEstablished_Sipp(benchmark::State& state) {
  peers::Kamailio kam({});
  if (!kam.ready) {
    state.SkipWithError("kamailio did not start");
    return;
  }
  std::uint16_t sp = testports::Port();
  {
    peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                     std::to_string(sp), "-s", "1002", "-au", "1002", "-ap", "pass1002", "-key",
                                     "expires", "300", "-m", "1"});
    if (reg.Wait(10s) != 0) {
      state.SkipWithError("SIPp did not register");
      return;
    }
  }
  peers::Sipp uas("uas_answer.xml", {"-i", "127.0.0.1", "-p", std::to_string(sp), "-s", "1002", "-mi", "127.0.0.1",
                                     "-mp", std::to_string(testports::Ports(4, true)), "-m", std::to_string(kSetups)});
  PhoneRig rig(kam);
  if (!rig.ready) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  dialUntilEstablished(state, rig);
}
BENCHMARK(BM_DialToEstablished_Sipp)->Iterations(kSetups)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
