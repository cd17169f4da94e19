#include "base/task.h"

namespace base {

Task::~Task() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Task::Start(std::function<void(std::stop_token)> fn) {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  auto st = std::make_shared<State>();
  state_ = st;
  thread_ = std::jthread([st, fn = std::move(fn)](std::stop_token tok) {
    fn(tok);
    {
      std::lock_guard lk(st->mu);
      st->finished = true;
    }
    st->cv.notify_all();
  });
}

void Task::RequestStop() {
  if (thread_.joinable()) thread_.request_stop();
}

bool Task::WaitFor(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->finished; });
}

bool Task::Stop(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (!WaitFor(timeout)) return false;
  thread_.join();
  return true;
}

bool Task::Running() const {
  if (!state_ || !thread_.joinable()) return false;
  std::lock_guard lk(state_->mu);
  return !state_->finished;
}

}  // namespace base
