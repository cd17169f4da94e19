// The video window's event procedure (position lock and user-move reports)
// and the tray icon promotion.
//
// The toolkit owns the video window's native events, so the procedure is an
// event filter on its widget, and it learns of a change only after the
// window manager made it (X11 has no "about to move" and no "end of move"
// notice; openbox reports an interactive move once the button is released).
// So: every programmatic move of the video window notes where it put the
// window; a position anywhere else is the user's (or, right after the window
// appears, the window manager's own placement, which is taken as it is).
// While locked, the window manager is told to offer neither moving nor
// sizing nor maximising (minimise and close stay), and a user's move that
// happens anyway is undone. While unlocked, the user's move, or a resize
// made while a pointer button is held, is reported once the window has
// stayed put for 300 ms.

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/native/native_windows.h"
#include "ui/native/native_internal.h"

namespace ui {

using namespace std::chrono_literals;

void NativeWindows::setPin(WindowHandle h, int x, int y) {
  std::lock_guard l(pinMu_);
  pinWindow_ = h;
  pin_ = {x, y, true};
}

ScreenPos NativeWindows::pinOf(WindowHandle h) {
  std::lock_guard l(pinMu_);
  return pinWindow_ == h ? pin_ : ScreenPos{};
}

// The procedure: one per service, made with the first hook and freed when
// the service closes.
class NativeWindows::VideoWindowProc final : public QObject {
 public:
  explicit VideoWindowProc(NativeWindows& windows) : windows_(windows) {
    settle_.setSingleShot(true);
    settle_.setInterval(300);
    QObject::connect(&settle_, &QTimer::timeout, this, [this] { settled(); });
  }

  void attach(QWidget* w, WindowHandle h) {
    if (widget_) widget_->removeEventFilter(this);
    widget_ = w;
    hwnd_ = h;
    windows_.procWindow_.store(h);
    userMoving_ = false;
    settle_.stop();
    startGrace();
    if (ScreenPos p = windows_.winRectAt(h); p.ok) windows_.setPin(h, p.x, p.y);
    w->installEventFilter(this);
  }

  WindowHandle hwnd() const { return hwnd_; }
  QWidget* widget() const { return widget_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != widget_) return false;
    switch (e->type()) {
      case QEvent::Move:
        moved();
        break;
      case QEvent::Resize:
        if (!windows_.videoWindowLocked() && windows_.layer()->PointerButtonDown()) userChange();
        break;
      case QEvent::Show:
        startGrace();
        break;
      case QEvent::Destroy:
        widget_ = nullptr;
        hwnd_ = 0;
        windows_.procWindow_.store(0);
        settle_.stop();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // The window manager places a window that appears; that is not the user's.
  void startGrace() { graceUntil_ = std::chrono::steady_clock::now() + 500ms; }

  void moved() {
    ScreenPos now = windows_.winRectAt(hwnd_);
    if (!now.ok) return;
    ScreenPos pin = windows_.pinOf(hwnd_);
    if (pin.ok && pin.x == now.x && pin.y == now.y) return;  // where the program put it
    // The program's own moves in flight, full screen and the window
    // manager's first placement pass, and the window stays where they put it.
    if (windows_.videoWindowLockClampSuspended() || widget_->isFullScreen() ||
        std::chrono::steady_clock::now() < graceUntil_) {
      windows_.setPin(hwnd_, now.x, now.y);
      return;
    }
    if (windows_.videoWindowLocked()) {
      if (pin.ok) windows_.layer()->Move(hwnd_, pin.x, pin.y);
      return;
    }
    userChange();
  }

  void userChange() {
    userMoving_ = true;
    settle_.start();
  }

  void settled() {
    if (!widget_ || !userMoving_) return;
    if (windows_.layer()->PointerButtonDown()) {
      settle_.start();
      return;
    }
    userMoving_ = false;
    if (windows_.videoWindowLocked()) return;
    ScreenPos p = windows_.winRectAt(hwnd_);
    if (!p.ok) return;
    windows_.setPin(hwnd_, p.x, p.y);
    windows_.fireVideoMoveHook(p.x, p.y);
  }

  NativeWindows& windows_;
  QWidget* widget_ = nullptr;
  WindowHandle hwnd_ = 0;
  bool userMoving_ = false;
  std::chrono::steady_clock::time_point graceUntil_{};
  QTimer settle_;
};

void NativeWindows::ProcDeleter::operator()(VideoWindowProc* p) const { delete p; }

void NativeWindows::noteVideoWindowMove(WindowHandle h, int x, int y) {
  if (h != 0 && h == procWindow_.load()) setPin(h, x, y);
}

void NativeWindows::SetVideoWindowMoveHook(std::function<void(int x, int y)> hook) {
  std::lock_guard l(hookMu_);
  moveHook_ = std::move(hook);
}

void NativeWindows::fireVideoMoveHook(int x, int y) {
  std::function<void(int, int)> hook;
  {
    std::lock_guard l(hookMu_);
    hook = moveHook_;
  }
  if (hook) hook(x, y);
}

void NativeWindows::setVideoWindowLock(QWidget* window, bool locked) {
  bool was = videoLocked_.exchange(locked);
  if (!window) return;
  WindowHandle h = findWindowByTitlePrefix(kVideoWindowPrefix);
  if (h == 0) return;
  installVideoWindowProc(h);
  // Locked where it stands now.
  if (locked && !was) {
    if (ScreenPos p = winRectAt(h); p.ok) setPin(h, p.x, p.y);
  }
  layer()->SetUserMoveResize(h, !locked);
}

void NativeWindows::installVideoWindowProc(WindowHandle h) {
  // One window procedure, made at the first install.
  if (!proc_) proc_.reset(new VideoWindowProc(*this));
  // Already on this window.
  if (h == proc_->hwnd() && proc_->widget()) return;
  // The toolkit's widget of the native window.
  QWidget* w = detail::widgetOf(h);
  if (!w) return;
  proc_->attach(w, h);
  logx::Debug("视频窗口过程钩子已安装", {{"hwnd", detail::hwndText(h)}});
}

// ---- tray icon promotion ----

bool windows11OrLater() { return false; }

// Only Windows 11 hides icons in an overflow that its settings can pin; the
// pass finds no entry anywhere else.
TrayPromotion promoteTrayIcon() { return {}; }

void NativeWindows::startTrayIconPromotion() {
  // Without the settings that pin tray icons there is nothing to search:
  // no task, and no log line about a search that never ran.
  if (!windows11OrLater()) return;
  later(3000ms, [] {
    TrayPromotion r = promoteTrayIcon();
    if (!r.err.empty()) {
      logx::Debug("托盘图标常显设置失败", {{"err", r.err}});
    } else if (r.found == 0) {
      logx::Debug("未在通知区设置里找到本程序图标，跳过常显设置");
    } else if (r.changed == 0) {
      logx::Info("托盘图标已是常显设置（IsPromoted=1）", {{"条目", r.found}});
    } else {
      logx::Info("已把托盘图标设为常显（IsPromoted=1）", {{"条目", r.changed}});
    }
  });
}

}  // namespace ui
