#pragma once
// Hands a closure from any thread to the thread of a Qt object, through
// Qt's posted-event queue. The queue's lock is inside Qt, where the thread
// sanitizer cannot see it; the closure also passes through a lock of ours,
// so that what the posting thread did before is ordered before the closure
// runs (or is dropped with its object) for the sanitizer as it is for the
// program.

#include <QObject>

#include <functional>

namespace ui {

void postQueued(QObject* ctx, std::function<void()> fn);

}  // namespace ui
