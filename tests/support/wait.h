#pragma once
// Waiting in tests for something another thread or process makes true.
//
// Where the code under test signals (a condition variable, a future, an
// event on the bus), wait on that signal. WaitFor is for state that changes
// without one a test could wait on: a counter, a peer's table, a process
// that ends. It never stands for a fixed sleep: the timeout is generous and
// only bounds a failing test.

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// The timeout for waits that expect success: long enough for a loaded
// machine (sanitizers, ctest -j), reached only when the test fails.
inline constexpr std::chrono::milliseconds kWait{10000};

// How many times longer a ThreadSanitizer build takes for the same work.
// A test that shortens the code's own timers (a 200 ms deadline, a tiny
// protocol second) to run quickly multiplies them by this where the work
// inside them must fit; what the test asserts stays the same.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimerScale = 10;
#else
inline constexpr int kTimerScale = 1;
#endif

// Checks `pred` until it holds; true when it held within `timeout`. The
// pause between checks grows from 1 ms to 20 ms, so a quick change is seen
// at once and a costly check (a command run per check) is not repeated in
// a tight loop. `pred` is checked once more at the deadline.
template <typename Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds timeout = kWait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
