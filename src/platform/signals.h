#pragma once
// Ties a context to the process's interrupt and termination signals.

#include "base/context.h"

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. The
// entry function calls it first of all, so that every thread started later
// (the executor's among them) inherits the mask and the signals reach only
// the SignalContext's watcher.
void BlockStopSignals();

// Blocks SIGINT and SIGTERM in the calling thread (call it on the main
// thread before other threads start, so they inherit the mask), ignores
// SIGPIPE, and starts a watcher that cancels the returned context on the
// first of those signals. The watcher ends with the returned guard.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::ContextPtr& Context() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  struct Watcher;
  Watcher* watcher_;
};

}  // namespace platform
