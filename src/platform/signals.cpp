#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

namespace platform {

struct SignalContext::Watcher {
  int sigFd = -1;   // SIGINT and SIGTERM, blocked in every thread
  int wakeFd = -1;  // written by the destructor
  // Dedicated: it blocks in poll() on the signal descriptor for the life of
  // the process context, which no pool task may do.
  std::jthread thread;

  ~Watcher() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (sigFd >= 0) ::close(sigFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Waits for the first signal or the destructor's wake-up; a signal
  // cancels `ctx`.
  void run(const base::ContextPtr& ctx) const {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
            (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM)) {
          ctx->Cancel();
          return;
        }
      }
    }
  }
};

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext() {
  BlockStopSignals();
  sigset_t set = stopSignals();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  watcher_ = new Watcher;
  watcher_->sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  watcher_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (watcher_->sigFd < 0 || watcher_->wakeFd < 0) {
    // Nothing can watch the signals: let them end the process as by default
    // rather than leave it deaf to them.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  watcher_->thread = std::jthread([w = watcher_, c = ctx] { w->run(c); });
}

SignalContext::~SignalContext() {
  cancel_();
  delete watcher_;  // wakes and joins the watcher
}

}  // namespace platform
