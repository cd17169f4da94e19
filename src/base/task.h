#pragma once
// The owned-task pattern: an object starts a task, asks it to stop and
// waits for it with a bounded timeout. The task function receives a stop
// token and must return soon after a stop is requested.
//
// Stop(timeout) returns false when the task did not finish in time; the
// destructor then still waits for it (a task is never abandoned).
//
// The task runs on the shared executor (base/executor.h); it is meant for
// one long-lived loop an object owns, such as a listener's serve loop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace base {

class Task {
 public:
  Task() = default;
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts `fn` on the executor. A task that is still running is stopped
  // first (without bound).
  void Start(std::function<void(std::stop_token)> fn);

  // Requests stop and waits up to `timeout` for the task to return.
  // True when the task has finished (or never ran).
  bool Stop(std::chrono::milliseconds timeout);

  // Requests stop without waiting.
  void RequestStop();

  bool Running() const;
  // Waits without stopping; true when finished within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool finished = false;
    std::stop_source stop;
  };
  void stopAndWait();
  std::shared_ptr<State> state_;
};

}  // namespace base
