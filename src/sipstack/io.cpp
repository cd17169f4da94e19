#include "sipstack/io.h"

#include <pthread.h>

#include <memory>
#include <vector>

namespace sipstack {

IoLoop::IoLoop() : work_(asio::make_work_guard(io_)) {
  thread_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "sip-io");
    threadMain();
  });
}

IoLoop::~IoLoop() { Stop(); }

void IoLoop::threadMain() {
  io_.run();
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : hooks) fn();
}

void IoLoop::Stop() {
  std::lock_guard lk(stopMu_);
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

bool IoLoop::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::uint64_t IoLoop::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      auto id = nextHook_++;
      hooks_[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void IoLoop::RemoveOnEnd(std::uint64_t id) {
  std::lock_guard lk(mu_);
  hooks_.erase(id);
}

void IoLoop::runJob(const std::function<void()>& fn) {
  if (OnIo()) {
    fn();
    return;
  }
  // Who runs the job: the io thread while it lives, else the caller. Both
  // decide under mu_, and the io thread ends only between handlers, so a
  // job it took is finished before `ended_` is set.
  struct Call {
    bool taken = false;  // guarded by mu_
    bool done = false;   // guarded by mu_
  };
  auto call = std::make_shared<Call>();
  {
    std::unique_lock lk(mu_);
    if (!ended_) {
      asio::post(io_, [this, call, &fn] {
        {
          std::lock_guard g(mu_);
          if (call->taken) return;
          call->taken = true;
        }
        fn();
        {
          std::lock_guard g(mu_);
          call->done = true;
        }
        cv_.notify_all();
      });
      cv_.wait(lk, [&] { return call->done || ended_; });
      if (call->done) return;
      call->taken = true;  // not taken by the io thread, and it never will be
    }
  }
  std::lock_guard g(afterEndMu_);
  fn();
}

}  // namespace sipstack
