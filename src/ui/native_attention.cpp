// Ring attention (flashing, the cycling border) and the call-panel drag.

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QWidget>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/native.h"
#include "ui/native_internal.h"
#include "ui/window_border.h"

namespace ui {

using namespace std::chrono_literals;

// Marks a window as wanting attention, cycles its border colour until stopped, and moves the call
// panel with the cursor during a drag. A drag is a session object: beginCallPanelDrag publishes it
// in gCurrentDrag and runs it on a dragGroup task, while endCallPanelDrag and cancelCallPanelDrag
// take it out, stop it and wait briefly for its loop to finish. Border colours passed in hold red
// in the low byte.
const std::uint32_t kRingBorderColors[6] = {0x0000FF, 0x00A5FF, 0x00FF00, 0xFFFF00, 0xFF0000, 0xFF00FF};

namespace {

std::mutex gDragMu;
std::shared_ptr<callPanelDragSession> gCurrentDrag;  // currentCallPanelDrag, guarded by gDragMu

base::TaskGroup* dragGroup();

}  // namespace

// ---- flashing ----

void flashWindowEx(WindowHandle h) {
  if (h) detail::layer()->SetDemandsAttention(h, true);
}

void stopFlashWindowEx(WindowHandle h) {
  if (h) detail::layer()->SetDemandsAttention(h, false);
}

// ---- border colour ----

void setWindowBorderColor(WindowHandle h, std::uint32_t colorref) {
  if (h == 0) return;
  std::optional<std::uint32_t> rgb;
  if (colorref != kDefaultBorderColor) {
    // Swaps the red and blue bytes: 0x00A5FF becomes 0xFFA500.
    rgb = ((colorref & 0xFF) << 16) | (colorref & 0xFF00) | ((colorref >> 16) & 0xFF);
  }
  if (detail::layer()->SetBorderColor(h, rgb)) return;
  // No window-manager border colour: the window draws it itself.
  detail::onUIThread([h, rgb] {
    if (QWidget* w = detail::widgetOf(h)) WindowBorder::Set(w, rgb);
  });
}

void ringBorderFlash(WindowHandle h, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + 300ms;
  std::size_t count = 0;
  std::unique_lock lk(mu);
  for (;;) {
    // The predicate is never true, so the wait ends at the deadline or early on a stop. mu guards
    // no data; the condition variable needs a lock.
    cv.wait_until(lk, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    setWindowBorderColor(h, kRingBorderColors[count % 6]);
    ++count;
    next += 300ms;
  }
  setWindowBorderColor(h, kDefaultBorderColor);
}

// ---- drag ----

DragPos dragTarget(int winX, int winY, int curX, int curY, int x, int y) {
  // Keeps the starting offset: window at 100, cursor from 130 to 150, gives 120.
  return {winX + x - curX, winY + y - curY};
}

callPanelDragSession::callPanelDragSession(WindowHandle h, int wx, int wy, int cx, int cy)
    : hwnd(h), winX(wx), winY(wy), curX(cx), curY(cy) {}

void callPanelDragSession::run(std::stop_token groupStop) {
  constexpr auto kTick = std::chrono::nanoseconds(16'666'666);
  std::stop_token st = stop_.get_token();
  // Registered before mu_ is taken: if the group has already stopped, stop() runs right here and
  // locks mu_.
  std::stop_callback onGroupStop(groupStop, [this] { stop(); });
  {
    std::unique_lock lk(mu_);
    auto next = std::chrono::steady_clock::now() + kTick;
    for (;;) {
      cv_.wait_until(lk, st, next, [] { return false; });
      if (st.stop_requested()) break;
      // The move is made under the lock stop() takes: once stop() has
      // returned, this drag moves the window no more, even when its thread
      // is late to see the stop.
      if (ScreenPos c = cursorScreenPos(); c.ok) {
        DragPos p = dragTarget(winX, winY, curX, curY, c.x, c.y);
        moveWindowXY(hwnd, p.x, p.y);
      }
      next += kTick;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + kTick;  // a late tick does not bunch up moves
    }
    done_ = true;
  }
  cv_.notify_all();
}

void callPanelDragSession::stop() {
  std::call_once(stopOnce_, [this] { stop_.request_stop(); });
  std::lock_guard lk(mu_);  // a move under way ends first
}

bool callPanelDragSession::waitDone(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // done_ stays set, so a finished drag returns at once; false means the limit passed first.
  return cv_.wait_for(lk, limit, [this] { return done_; });
}

std::shared_ptr<callPanelDragSession> stopCallPanelDrag() {
  std::shared_ptr<callPanelDragSession> d;
  {
    std::lock_guard l(gDragMu);
    // Of two callers, one gets the session and the other null. stop() runs after gDragMu is
    // released, since it may wait for a move.
    d = std::move(gCurrentDrag);
    gCurrentDrag.reset();
  }
  if (d) d->stop();
  return d;
}

void beginCallPanelDrag(QWidget* window) {
  // 1.
  if (!window) return;
  WindowHandle h = findWindowByTitlePrefix(kCallPanelPrefix);
  if (h == 0) return;
  ScreenPos win = winRectAt(h);
  if (!win.ok) return;
  ScreenPos cur = cursorScreenPos();
  if (!cur.ok) return;
  // 2.
  cancelCallPanelDrag(window);
  // 3.
  auto d = std::make_shared<callPanelDragSession>(h, win.x, win.y, cur.x, cur.y);
  {
    std::lock_guard l(gDragMu);
    // Published before the task starts, so an early stop still finds it; run() then ends without a
    // move.
    gCurrentDrag = d;
  }
  bool started = dragGroup()->Spawn([d](std::stop_token st) {
    base::Executor::LongLived mark;  // lives as long as the drag
    d->run(st);
  });
  if (!started) {
    logx::Warn("通话面板拖动任务未能启动");
    // No wait here: without a task, done_ is never set.
    stopCallPanelDrag();
  }
}

ScreenPos endCallPanelDrag(QWidget*) {
  auto d = stopCallPanelDrag();
  if (!d) return {};
  d->waitDone(200ms);
  return winRectAt(d->hwnd);
}

void cancelCallPanelDrag(QWidget*) {
  if (auto d = stopCallPanelDrag()) d->waitDone(200ms);
}

namespace {

base::TaskGroup* dragGroup() {
  static base::TaskGroup group("panel-drag");
  return &group;
}

}  // namespace

}  // namespace ui
