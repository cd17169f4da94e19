#pragma once
// The unregister-on-disconnect guard of the web control server (internal).
//
// It counts the server's open pages. With the switch on, once the last page
// has gone for `delay` (3 s) and no call is ringing or established, it
// switches the account off through the App (saved like any account change);
// the next page to connect switches it on again. A call in progress is
// waited for by a watcher task following the Bus. The switch lives in
// memory only and starts off.
//
// Threads: ConnOpened and ConnClosed run on the pages' strands, the
// confirmation, the watcher and the account changes on tasks of the guard's
// own group. `mu_` is held only for short checks and while asking the App
// whether a call is active or the account enabled; `opMu_` for a whole
// account change, and is
// never taken while `mu_` is held. Close ends the guard for good: from then
// on pages coming and going change nothing (the server stops, or the
// program restarts and must not save the account switched off on its way).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/executor.h"
#include "core/app.h"
#include "core/bus.h"

namespace wsapi {

class UnregGuard {
 public:
  UnregGuard(core::App& app, std::chrono::milliseconds delay, base::Executor& ex = base::Executor::Shared());
  ~UnregGuard();
  UnregGuard(const UnregGuard&) = delete;
  UnregGuard& operator=(const UnregGuard&) = delete;

  void SetOn(bool on);
  bool On() const;
  void ConnOpened();
  void ConnClosed();
  // Stops the countdown and the watcher and waits for an account change in
  // flight; nothing happens after it.
  void Close();

 private:
  void onDisconnectConfirmed(std::uint64_t countdown);
  void watchCallEnd(std::stop_token st, std::uint64_t watch);
  void doUnregister();
  void restore();
  // Wakes the current watcher so that it looks at busy_ again (never waits).
  void kickLocked();

  core::App& app_;
  const std::chrono::milliseconds delay_;

  mutable std::mutex mu_;  // guards everything below but opMu_ and tasks_
  bool on_ = false;
  bool closed_ = false;
  int conns_ = 0;
  // The pending countdown's number; 0 when none is pending. A countdown
  // that finds another number (or none) was stopped.
  std::uint64_t countdown_ = 0;
  std::uint64_t nextCountdown_ = 0;
  bool busy_ = false;
  bool unregistered_ = false;
  // The watcher's number and its event queue, which a wake-up is put into.
  std::uint64_t watch_ = 0;
  core::Subscription watchSub_;

  std::mutex opMu_;  // one account change at a time
  base::TaskGroup tasks_;
};

}  // namespace wsapi
