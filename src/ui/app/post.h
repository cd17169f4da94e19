#pragma once
// Hands a closure from any thread to the thread of a Qt object, through
// Qt's posted-event queue. The queue's lock is inside Qt, where the thread
// sanitizer cannot see it; the closure also passes through a lock of ours,
// so that what the posting thread did before is ordered before the closure
// runs (or is dropped with its object) for the sanitizer as it is for the
// program.

#include <QObject>

#include <functional>
#include <mutex>

namespace ui {

void postQueued(QObject* ctx, std::function<void()> fn);

// The receiver of one owner's posts on the UI thread (made there). Once it
// is closed, posts from any task are dropped, and the closures still queued
// are dropped with its context object; the owner closes it after its task
// group's bounded close and before its widgets go, and a task that bound
// left running then posts into nothing.
class PostTarget {
 public:
  PostTarget();
  ~PostTarget() { close(); }
  PostTarget(const PostTarget&) = delete;
  PostTarget& operator=(const PostTarget&) = delete;

  // Queues fn for the UI thread; dropped once closed. Any task.
  void post(std::function<void()> fn) const;
  // UI thread.
  void close();
  // The context object (null once closed): for the toolkit's own timers and
  // connections whose work is the owner's. UI thread.
  QObject* context() const { return ctx_; }

 private:
  QObject* ctx_;              // UI thread
  mutable std::mutex mu_;     // guards open_
  QObject* open_ = nullptr;   // ctx_ until closed
};

}  // namespace ui
