// The video window's event procedure (position lock and user-move reports)
// and the tray icon promotion.
//
// The toolkit owns the video window's native events, so the procedure is an
// event filter on its widget. While the window is locked the window manager
// is told to offer neither moving nor sizing nor maximising (minimise and
// close stay), and a move the user makes anyway (a window manager that
// ignores the hints) is undone. While it is unlocked, a move or resize the
// user makes (a pointer button is held while the window manager moves it)
// is reported once the window has stayed put for 300 ms: X11 has no
// "end of move" notice.

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/native.h"
#include "ui/native_internal.h"

namespace ui {

using namespace std::chrono_literals;

namespace {

std::atomic<bool> gVideoLocked{false};  // videoWindowLocked
std::mutex gHookMu;
std::function<void(int, int)> gMoveHook;  // videoWindowMoveHook, guarded by gHookMu

// Where the program last put the video window (and where a locked window
// stays); guarded by gPinMu.
std::mutex gPinMu;
WindowHandle gPinWindow = 0;
ScreenPos gPin;

void setPin(WindowHandle h, int x, int y) {
  std::lock_guard l(gPinMu);
  gPinWindow = h;
  gPin = {x, y, true};
}

ScreenPos pinOf(WindowHandle h) {
  std::lock_guard l(gPinMu);
  return gPinWindow == h ? gPin : ScreenPos{};
}

// The procedure: one per process, made once and never freed.
class VideoWindowProc final : public QObject {
 public:
  VideoWindowProc() {
    settle_.setSingleShot(true);
    settle_.setInterval(300);
    QObject::connect(&settle_, &QTimer::timeout, this, [this] { settled(); });
  }

  void attach(QWidget* w, WindowHandle h) {
    if (widget_) widget_->removeEventFilter(this);
    widget_ = w;
    hwnd_ = h;
    userMoving_ = false;
    settle_.stop();
    w->installEventFilter(this);
  }

  WindowHandle hwnd() const { return hwnd_; }
  QWidget* widget() const { return widget_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == widget_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize)) changed(e->type() == QEvent::Move);
    if (o == widget_ && e->type() == QEvent::Destroy) {
      widget_ = nullptr;
      hwnd_ = 0;
    }
    return false;
  }

 private:
  // A position or size change has happened (the toolkit reports it after
  // the fact).
  void changed(bool moved) {
    bool locked = gVideoLocked.load();
    bool byUser = detail::layer()->PointerButtonDown();
    if (locked) {
      if (!moved) return;
      ScreenPos now = winRectAt(hwnd_);
      if (!now.ok) return;
      // The program's own moves and the window manager's placements pass,
      // and the window stays where they put it.
      if (videoWindowLockClampSuspended() || !byUser || widget_->isFullScreen()) {
        setPin(hwnd_, now.x, now.y);
        return;
      }
      ScreenPos pin = pinOf(hwnd_);
      if (pin.ok && (pin.x != now.x || pin.y != now.y)) detail::layer()->Move(hwnd_, pin.x, pin.y);
      return;
    }
    if (byUser) userMoving_ = true;
    if (userMoving_) settle_.start();
  }

  void settled() {
    if (!widget_ || !userMoving_) return;
    if (detail::layer()->PointerButtonDown()) {
      settle_.start();
      return;
    }
    userMoving_ = false;
    if (gVideoLocked.load()) return;
    ScreenPos p = winRectAt(hwnd_);
    if (!p.ok) return;
    setPin(hwnd_, p.x, p.y);
    fireVideoMoveHook(p.x, p.y);
  }

  QWidget* widget_ = nullptr;
  WindowHandle hwnd_ = 0;
  bool userMoving_ = false;
  QTimer settle_;
};

VideoWindowProc* gProc = nullptr;  // the callback, UI thread only

}  // namespace

namespace detail {

void noteVideoWindowMove(WindowHandle h, int x, int y) {
  if (videoWindowLockClampSuspended()) setPin(h, x, y);
}

}  // namespace detail

void SetVideoWindowMoveHook(std::function<void(int x, int y)> hook) {
  std::lock_guard l(gHookMu);
  gMoveHook = std::move(hook);
}

void fireVideoMoveHook(int x, int y) {
  std::function<void(int, int)> hook;
  {
    std::lock_guard l(gHookMu);
    hook = gMoveHook;
  }
  if (hook) hook(x, y);
}

bool videoWindowLocked() { return gVideoLocked.load(); }

void setVideoWindowLock(QWidget*, bool locked) {
  bool was = gVideoLocked.exchange(locked);
  WindowHandle h = findWindowByTitlePrefix(kVideoWindowPrefix);
  if (h == 0) return;
  installVideoWindowProc(h);
  if (locked && (!was || !pinOf(h).ok)) {
    if (ScreenPos p = winRectAt(h); p.ok) setPin(h, p.x, p.y);
  }
  detail::layer()->SetUserMoveResize(h, !locked);
}

void installVideoWindowProc(WindowHandle h) {
  // 1.
  if (!gProc) gProc = new VideoWindowProc();
  // 2.
  if (h == gProc->hwnd() && gProc->widget()) return;
  // 3. The toolkit's widget of the native window.
  QWidget* w = detail::widgetOf(h);
  if (!w) return;
  // 4.
  gProc->attach(w, h);
  // 5.
  logx::Debug("视频窗口过程钩子已安装", {{"hwnd", detail::hwndText(h)}});
}

// ---- tray icon promotion ----

bool windows11OrLater() { return false; }

// Only Windows 11 hides icons in an overflow that its settings can pin; the
// pass finds no entry anywhere else.
TrayPromotion promoteTrayIcon() { return {}; }

void startTrayIconPromotion() {
  detail::later(3000ms, [] {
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
