#include "platform/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform {

struct SignalContext::Watcher {
  std::jthread thread;
};

SignalContext::SignalContext() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  watcher_ = new Watcher;
  watcher_->thread = std::jthread([set, c = ctx](std::stop_token st) {
    while (!st.stop_requested() && !c->Done()) {
      timespec ts{0, 200'000'000};
      int sig = sigtimedwait(&set, nullptr, &ts);
      if (sig == SIGINT || sig == SIGTERM) {
        c->Cancel();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  cancel_();
  delete watcher_;  // joins the watcher
}

}  // namespace platform
