// "call.incoming" published on the Bus to the GUI's switch to the incoming
// state on the UI thread (event pump, posting, dispatch and the call panel),
// on Qt's offscreen platform. Reports the median and p99 over the run.

#include <QApplication>
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "ui/app.h"

namespace {

using Clock = std::chrono::steady_clock;

QApplication* qtApp() {
  static int argc = 1;
  static char arg0[] = "gui_bench";
  static char* argv[] = {arg0, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return app;
}

void pumpUntil(const bool& done) {
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void BM_IncomingToStateSwitch(benchmark::State& state) {
  qtApp();
  auto cfg = std::make_shared<config::Config>(config::Default());
  auto bus = core::NewBus();
  auto core = std::shared_ptr<core::App>(core::New(cfg, bus));
  auto gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  gui->Start();
  bool switched = false;
  Clock::time_point at;
  gui->setStateHook([&](int s) {
    if (s == ui::kIncoming) at = Clock::now();
    switched = true;
  });
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    core::Call c;
    c.ID = "bench" + std::to_string(++n);
    c.Remote = "1002";
    c.Direction = core::kDirIncoming;
    switched = false;
    auto t0 = Clock::now();
    bus->Publish("call.incoming", nlohmann::json{{"callId", c.ID}, {"call", c}});
    pumpUntil(switched);
    double d = std::chrono::duration<double, std::micro>(at - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
    switched = false;
    bus->Publish("call.terminated", nlohmann::json{{"callId", c.ID}, {"reason", "remote_cancel"}});
    pumpUntil(switched);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_IncomingToStateSwitch)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
