#pragma once
// RFC 3261 timer base values. Every transaction timer is derived from these
// (A/E start at T1 and double, B/F/H/J/L/M are 64*T1, D is 64*T1 on UDP,
// G doubles to T2, I and K are T4), so tests scale all of them by giving a
// small T1 instead of waiting 32 s.

#include <chrono>

namespace sipstack {

struct Timing {
  std::chrono::milliseconds T1{500};
  std::chrono::milliseconds T2{4000};
  std::chrono::milliseconds T4{5000};

  std::chrono::milliseconds Timeout64() const { return 64 * T1; }  // B, F, H, J, L, M
};

}  // namespace sipstack
