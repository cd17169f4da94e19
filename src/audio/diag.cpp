#include "audio/diag.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/executor.h"
#include "logx/log.h"

namespace audio {
namespace {

constexpr std::uint64_t kNoMin = std::numeric_limits<std::uint64_t>::max();

struct callbackDiag {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> minFrames{kNoMin};
  std::atomic<std::uint64_t> maxFrames{0};
  std::atomic<int> running{0};
  // The summary timer, due every second while callbacks come; a tick still
  // running at exit is waited for. Last member: its task uses the others.
  base::TaskGroup task{"audio-diag"};

  void arm() {
    if (!task.After(std::chrono::seconds(1), [this](std::stop_token st) { tick(st); })) running.store(0);
  }

  void tick(std::stop_token st) {
    if (st.stop_requested()) {
      running.store(0);
      return;
    }
    std::uint64_t c = calls.exchange(0);
    std::uint64_t f = frames.exchange(0);
    if (c == 0 && f == 0) {
      running.store(0);
      return;
    }
    std::uint64_t lo = minFrames.exchange(kNoMin);
    std::uint64_t hi = maxFrames.exchange(0);
    logx::Info("【诊断】音频回调汇总", {{"回调次数/s", c},
                                       {"消费样本/s", f},
                                       {"帧长范围", std::to_string(lo) + "-" + std::to_string(hi)}});
    arm();
  }
};

callbackDiag& state() {
  static callbackDiag d;
  return d;
}

}  // namespace

bool diagEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("SIP_PHONE_AUDIODUMP");
    return v && *v;
  }();
  return on;
}

void diagStat(std::uint64_t n) {
  if (!diagEnabled()) return;
  auto& d = state();
  d.calls.fetch_add(1);
  d.frames.fetch_add(n);
  auto lo = d.minFrames.load();
  while (n < lo && !d.minFrames.compare_exchange_weak(lo, n)) {
  }
  auto hi = d.maxFrames.load();
  while (n > hi && !d.maxFrames.compare_exchange_weak(hi, n)) {
  }
  int idle = 0;
  if (d.running.compare_exchange_strong(idle, 1)) {
    d.minFrames.store(n);
    // The previous summary timer has already cleared the flag and is ending.
    d.arm();
  }
}

}  // namespace audio
