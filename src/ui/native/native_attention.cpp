// Ring attention (flashing, the cycling border) and the call-panel drag.

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QWidget>

#include <thread>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/native/native_windows.h"
#include "ui/native/native_internal.h"
#include "ui/kit/window_border.h"

namespace ui {

using namespace std::chrono_literals;

const std::uint32_t kRingBorderColors[6] = {0x0000FF, 0x00A5FF, 0x00FF00, 0xFFFF00, 0xFF0000, 0xFF00FF};

// ---- flashing ----

void NativeWindows::flashWindowEx(WindowHandle h) {
  if (h) layer()->SetDemandsAttention(h, true);
}

void NativeWindows::stopFlashWindowEx(WindowHandle h) {
  if (h) layer()->SetDemandsAttention(h, false);
}

// ---- border colour ----

void NativeWindows::setWindowBorderColor(WindowHandle h, std::uint32_t colorref) {
  if (h == 0) return;
  std::optional<std::uint32_t> rgb;
  if (colorref != kDefaultBorderColor) {
    rgb = ((colorref & 0xFF) << 16) | (colorref & 0xFF00) | ((colorref >> 16) & 0xFF);
  }
  if (layer()->SetBorderColor(h, rgb)) return;
  // No window-manager border colour: the window draws it itself.
  detail::onUIThread([h, rgb] {
    if (QWidget* w = detail::widgetOf(h)) WindowBorder::Set(w, rgb);
  });
}

void NativeWindows::ringBorderFlash(WindowHandle h, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + 300ms;
  std::size_t count = 0;
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait_until(lk, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    setWindowBorderColor(h, kRingBorderColors[count % 6]);
    ++count;
    next += 300ms;
  }
  setWindowBorderColor(h, kDefaultBorderColor);
}

bool NativeWindows::startRingAttention(std::stop_token stop) {
  return ringTasks_.Spawn([this, stop](std::stop_token groupStop) {
    base::Executor::LongLived mark;  // lives as long as the ring
    WindowHandle h = 0;
    for (int i = 0; i < 20 && !stop.stop_requested() && !groupStop.stop_requested(); ++i) {
      if ((h = findWindowByTitlePrefix(kCallPanelPrefix)) != 0) break;
      std::this_thread::sleep_for(50ms);
    }
    if (h == 0) return;
    flashWindowEx(h);
    setForegroundWindow(h);
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(groupStop, [&] { both.request_stop(); });
    ringBorderFlash(h, both.get_token());
    stopFlashWindowEx(h);
  });
}

// ---- drag ----

DragPos dragTarget(int winX, int winY, int curX, int curY, int x, int y) {
  return {winX + x - curX, winY + y - curY};
}

callPanelDragSession::callPanelDragSession(NativeWindows& windows, WindowHandle h, int wx, int wy, int cx, int cy)
    : hwnd(h), winX(wx), winY(wy), curX(cx), curY(cy), windows_(windows) {}

void callPanelDragSession::run(std::stop_token groupStop) {
  constexpr auto kTick = std::chrono::nanoseconds(16'666'666);
  std::stop_token st = stop_.get_token();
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
      if (ScreenPos c = windows_.cursorScreenPos(); c.ok) {
        DragPos p = dragTarget(winX, winY, curX, curY, c.x, c.y);
        windows_.moveWindowXY(hwnd, p.x, p.y);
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
  return cv_.wait_for(lk, limit, [this] { return done_; });
}

std::shared_ptr<callPanelDragSession> NativeWindows::stopCallPanelDrag() {
  std::shared_ptr<callPanelDragSession> d;
  {
    std::lock_guard l(dragMu_);
    d = std::move(drag_);
    drag_.reset();
  }
  if (d) d->stop();
  return d;
}

void NativeWindows::beginCallPanelDrag(QWidget* window) {
  // The panel's native window, where it is, and the pointer.
  if (!window) return;
  WindowHandle h = findWindowByTitlePrefix(kCallPanelPrefix);
  if (h == 0) return;
  ScreenPos win = winRectAt(h);
  if (!win.ok) return;
  ScreenPos cur = cursorScreenPos();
  if (!cur.ok) return;
  // One drag at a time.
  cancelCallPanelDrag(window);
  auto d = std::make_shared<callPanelDragSession>(*this, h, win.x, win.y, cur.x, cur.y);
  {
    std::lock_guard l(dragMu_);
    drag_ = d;
  }
  bool started = dragTasks_.Spawn([d](std::stop_token st) {
    base::Executor::LongLived mark;  // lives as long as the drag
    d->run(st);
  });
  if (!started) {
    logx::Warn("通话面板拖动任务未能启动");
    stopCallPanelDrag();
  }
}

ScreenPos NativeWindows::endCallPanelDrag(QWidget*) {
  auto d = stopCallPanelDrag();
  if (!d) return {};
  d->waitDone(200ms);
  return winRectAt(d->hwnd);
}

void NativeWindows::cancelCallPanelDrag(QWidget*) {
  if (auto d = stopCallPanelDrag()) d->waitDone(200ms);
}

}  // namespace ui
