#include "base/task.h"

#include "base/executor.h"

namespace base {

Task::~Task() { stopAndWait(); }

void Task::stopAndWait() {
  if (!state_) return;
  state_->stop.request_stop();
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->finished; });
}

void Task::Start(std::function<void(std::stop_token)> fn) {
  stopAndWait();
  auto st = std::make_shared<State>();
  state_ = st;
  // A long-lived task holds its thread for its life: it is admitted past
  // the executor's queue bound, which is for short jobs.
  bool ok = Executor::Shared().postUnbounded([st, fn = std::move(fn)]() mutable {
    {
      Executor::LongLived longLived;
      fn(st->stop.get_token());
    }
    fn = nullptr;
    {
      std::lock_guard lk(st->mu);
      st->finished = true;
    }
    st->cv.notify_all();
  });
  if (!ok) {
    std::lock_guard lk(st->mu);
    st->finished = true;
  }
}

void Task::RequestStop() {
  if (state_) state_->stop.request_stop();
}

bool Task::WaitFor(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lk(state_->mu);
  auto done = [&] { return state_->finished; };
  // wait_for overflows on a huge duration and returns at once: an unbounded
  // wait is a plain wait.
  if (timeout >= std::chrono::hours(24 * 365)) {
    state_->cv.wait(lk, done);
    return true;
  }
  return state_->cv.wait_for(lk, timeout, done);
}

bool Task::Stop(std::chrono::milliseconds timeout) {
  if (!state_) return true;
  state_->stop.request_stop();
  return WaitFor(timeout);
}

bool Task::Running() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return !state_->finished;
}

}  // namespace base
