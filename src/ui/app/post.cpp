#include "ui/app/post.h"

#include <mutex>
#include <utility>

namespace ui {

namespace {

// Held by a posting thread until its closure is queued, and taken before a
// closure is touched on the receiving side (run or dropped), so that the
// closure's making is ordered before its use for the sanitizer too. One for
// the process: the receiving side must find it without reading the closure.
// Recursive: a closure Qt refuses is destroyed on the posting thread while
// it holds the lock.
std::recursive_mutex& handOverLock() {
  static std::recursive_mutex mu;
  return mu;
}

struct handedOver {
  std::function<void()> fn;

  explicit handedOver(std::function<void()> f) : fn(std::move(f)) {}
  handedOver(handedOver&& o) noexcept : fn(std::move(o.fn)) {}
  handedOver(const handedOver&) = delete;
  handedOver& operator=(const handedOver&) = delete;
  ~handedOver() { std::lock_guard l(handOverLock()); }
  void operator()() {
    { std::lock_guard l(handOverLock()); }
    fn();
  }
};

}  // namespace

void postQueued(QObject* ctx, std::function<void()> fn) {
  std::lock_guard l(handOverLock());
  QMetaObject::invokeMethod(ctx, handedOver(std::move(fn)), Qt::QueuedConnection);
}

PostTarget::PostTarget() : ctx_(new QObject()), open_(ctx_) {}

void PostTarget::post(std::function<void()> fn) const {
  std::lock_guard lk(mu_);
  if (open_) postQueued(open_, std::move(fn));
}

void PostTarget::close() {
  {
    std::lock_guard lk(mu_);
    open_ = nullptr;
  }
  delete ctx_;  // queued closures for it are dropped
  ctx_ = nullptr;
}

}  // namespace ui
