#pragma once
// A cancellable context with an optional deadline, in the manner of the
// request contexts long-lived objects hand to their tasks.
//
//   auto [ctx, cancel] = base::Context::WithTimeout(parent, 3s);
//   ctx->Wait();                    // blocks until cancelled or expired
//   if (ctx->Done()) return Fail(ctx->Err());
//
// Cancelling a context cancels its children. Done-callbacks run once, on the
// thread that cancels (or on the deadline thread), without any lock held.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static ContextPtr Background();

  // A child cancelled by its CancelFunc, by its parent, or at its deadline.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `timeout` elapsed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends (at once if it already has).
  // Returns an id for RemoveOnDone.
  std::uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(std::uint64_t id);

  // Ends the context with `err` (ErrCanceled() when empty) and its children.
  void Cancel(Error err = Error());

 private:
  struct Key {};

 public:
  explicit Context(Key) {}

 private:
  static std::pair<ContextPtr, CancelFunc> makeChild(const ContextPtr& parent,
                                                     std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::uint64_t nextId_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::weak_ptr<Context> parent_;
  std::uint64_t parentHook_ = 0;
  std::uint64_t deadlineTimer_ = 0;  // executor timer for the deadline
};

}  // namespace base
