// Each benchmark settles one kind of idle thread, then counts its wake-ups
// over a window of one second with nothing to do: "wakeups" per window
// (0 for a thread that waits without a time limit), beside "periods", how
// many of its own intervals the window spans (a thread that polled would
// wake about that often).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "base/context.h"
#include "base/executor.h"
#include "platform/dirs.h"
#include "single/single.h"
#include "thread_wakeups.h"
#include "updater/marker.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWindow = 1000ms;

fs::path tempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Counts the wake-ups of the threads named `name` over the window, once
// they have settled.
void countWindow(benchmark::State& st, const std::string& name, double periods) {
  for (auto _ : st) {
    const auto before = benchsupport::SettledWakeups(name);
    std::this_thread::sleep_for(kWindow);
    const auto after = benchsupport::ThreadWakeups(name);
    st.counters["wakeups"] = static_cast<double>(after.count - before.count);
    st.counters["threads"] = after.threads;
  }
  st.counters["periods"] = periods;
}

// The updater's watch of the restart marker, with no marker and a 10 ms
// interval, while other files of its folder come and go once.
void BM_IdleMarkerWatch(benchmark::State& st) {
  const fs::path dir = tempDir("marker-bench");
  platform::OverrideUserConfigDir(dir);
  fs::create_directories(updater::MarkerPath()->parent_path());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  updater::WatchOptions o;
  o.Slot = 1;
  o.OwnHash = std::string(64, '1');
  o.OwnVersion = "1.0.0";
  o.Started = std::chrono::system_clock::now() - 1h;
  o.Interval = 10ms;
  std::thread t([&, ctx = ctx] {
    ::pthread_setname_np(::pthread_self(), "marker-watch");
    updater::Watch(ctx, o);
  });
  benchsupport::SettledWakeups("marker-watch");
  std::ofstream(updater::MarkerPath()->parent_path() / "other.json") << "{}";
  countWindow(st, "marker-watch", kWindow / o.Interval);
  cancel();
  t.join();
  platform::OverrideUserConfigDir(std::nullopt);
  fs::remove_all(dir);
}
BENCHMARK(BM_IdleMarkerWatch)->Iterations(1)->Unit(benchmark::kMillisecond);

base::Executor::Options pool(std::size_t minT, std::size_t maxT, std::chrono::milliseconds idle, const char* name) {
  base::Executor::Options o;
  o.minThreads = minT;
  o.maxThreads = maxT;
  o.maxQueued = 64;
  o.idleExit = idle;
  o.threadName = name;
  return o;
}

// The pool's floor threads once the extra ones have ended (idle exit 20 ms).
void BM_IdleExecutorFloor(benchmark::State& st) {
  const auto o = pool(2, 6, 20ms, "exec-floor");
  base::Executor ex(o);
  std::latch all(6);
  for (int i = 0; i < 6; i++) ex.Post([&] { all.arrive_and_wait(); });
  all.wait();
  ex.WaitIdle(10s);
  while (ex.Threads() > 2) std::this_thread::sleep_for(10ms);
  countWindow(st, "exec-floor", kWindow / o.idleExit);
}
BENCHMARK(BM_IdleExecutorFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// The timer thread waiting for a timer an hour away while fifty later
// timers are set and half of them cancelled.
void BM_TimerThreadWithLaterTimers(benchmark::State& st) {
  base::Executor ex(pool(1, 2, 30s, "tmr-quiet"));
  ex.PostAfter(1h, [] {});
  benchsupport::SettledWakeups("tmr-quiet-timer");
  for (int i = 0; i < 50; i++) {
    auto later = ex.PostAfter(2h + std::chrono::milliseconds(i), [] {});
    if (i % 2 == 0) ex.CancelTimer(later);
  }
  countWindow(st, "tmr-quiet-timer", 0);
}
BENCHMARK(BM_TimerThreadWithLaterTimers)->Iterations(1)->Unit(benchmark::kMillisecond);

// The listener that takes a second start's arguments, with no one calling.
void BM_IdleForwardListener(benchmark::State& st) {
  const fs::path root = tempDir("sgl-bench");  // short: socket paths are limited
  fs::create_directory(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  auto srv = single::ServeForward(base::Context::Background(), root / "instance.lock",
                                  [](const std::vector<std::string>&) {});
  if (!srv) {
    st.SkipWithError("the forward listener did not start");
    return;
  }
  countWindow(st, "fwd-accept", 0);
  (*srv)->Close();
  fs::remove_all(root);
}
BENCHMARK(BM_IdleForwardListener)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
