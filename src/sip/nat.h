#pragma once
// The network watcher's decision of one tick, apart from its loop, clock
// and probe (nat.cpp).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sip::detail {

// What the watcher remembers between ticks.
struct WatchState {
  bool reachable = false;
  std::string lastIP;  // the last outbound address seen
  std::chrono::system_clock::time_point prev;  // the previous clock reading
};

struct ProbeResult {
  bool ok = false;
  std::string ip;
};

// One tick at wall-clock time `now` with the probe's result (none when the
// account has no server): the reasons for an immediate REGISTER in the
// order sleep, network back, address change. `warnUnreachable` is set when
// the network was lost in this tick (reachable before, probe failed now).
std::vector<std::string> watchStep(WatchState& st, std::chrono::system_clock::time_point now,
                                   std::chrono::nanoseconds gap, const std::optional<ProbeResult>& probe,
                                   bool& warnUnreachable);

// A duration rounded to whole seconds, written with h, m and s from the
// first unit that is not zero on: "0s", "45s", "1m5s", "2h0m0s".
std::string roundedDuration(std::chrono::nanoseconds d);

}  // namespace sip::detail
