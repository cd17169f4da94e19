/*
 * Passes cancellation and deadlines down a tree of contexts. A child hooks onto its parent with
 * OnDone and may also get a timer; these and the returned cancel function all end in Cancel, where
 * the first call records the error, wakes the waiters and runs the hooks, so grandchildren are
 * reached the same way. Links between contexts are weak: holding a child does not keep its parent
 * alive.
 */
#include "base/context.h"

#include "base/executor.h"

namespace base {


ContextPtr Context::Background() {
  static ContextPtr bg = std::make_shared<Context>(Key{});
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return makeChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  // A child gets no later deadline than its parent: asking for 10 s under a parent with 3 s left
  // gives 3 s.
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  return makeChild(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<ContextPtr, CancelFunc> Context::makeChild(const ContextPtr& parent,
                                                     std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context>(Key{});
  child->deadline_ = deadline;
  // An inherited deadline gets no timer here; the parent's own cancellation arrives through the
  // hook.
  if (!deadline && parent) child->deadline_ = parent->deadline_;
  std::weak_ptr<Context> weakChild = child;
  if (parent) {
    child->parent_ = parent;
    // On a parent already done the hook runs at once, so the child is returned cancelled with the
    // parent's error.
    child->parentHook_ = parent->OnDone([weakChild, p = std::weak_ptr<Context>(parent)] {
      auto c = weakChild.lock();
      if (!c) return;
      auto pp = p.lock();
      c->Cancel(pp ? pp->Err() : ErrCanceled());
    });
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      child->Cancel(ErrDeadlineExceeded());
    } else {
      // The context is held weakly: an abandoned one is not kept alive by
      // its pending deadline.
      child->deadlineTimer_ = Executor::Shared().PostAfter(*deadline - Clock::now(), [weakChild] {
        if (auto c = weakChild.lock()) c->Cancel(ErrDeadlineExceeded());
      });
    }
  }
  return {child, [weakChild] {
            if (auto c = weakChild.lock()) c->Cancel();
          }};
}

Context::~Context() {
  // Without this a long-lived parent would gather the hooks of dead children.
  if (auto p = parent_.lock()) p->RemoveOnDone(parentHook_);
  if (deadlineTimer_ != 0) Executor::Shared().CancelTimer(deadlineTimer_);
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return done_; });
}

std::uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      auto id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  // A callback that Cancel has already taken from the list is not found here and may still run.
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

void Context::Cancel(Error err) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = err.Empty() ? ErrCanceled() : err;
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  // Run with the lock released, since a hook may call back into this context, as a child's does
  // with Err.
  for (auto& [id, fn] : cbs) fn();
}

}  // namespace base
