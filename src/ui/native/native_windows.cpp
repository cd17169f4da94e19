// Native window functions: lookup by title, screen measures, tool windows,
// corner and saved placements, the video window's placement and raise, and
// the foreground.

#include "ui/native/native_windows.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QString>
#include <QWidget>
#include <qguiapplication_platform.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/native/native_internal.h"
#include "ui/app/post.h"

namespace ui {

using namespace std::chrono_literals;

namespace {

const std::chrono::milliseconds kReapply[] = {150ms, 350ms, 800ms};
// How long a tool window's show waits for the window manager at each step.
constexpr auto kWindowManagerWait = 1s;
// How long Close waits for each task group before it logs and waits on.
constexpr auto kCloseWait = 5s;

int trunc(double v) { return static_cast<int>(v); }

}  // namespace

NativeWindows::NativeWindows(int slot) : slot_(slot > 0 ? slot : 0) {}

NativeWindows::~NativeWindows() { Close(); }

void NativeWindows::Close() {
  if (closed_) return;
  closed_ = true;
  cancelCallPanelDrag(nullptr);
  // The drag first (it moves the panel), the placements, then the ring
  // attention, whose last border reset may post to the UI thread.
  for (base::TaskGroup* g : {&dragTasks_, &tasks_, &ringTasks_}) {
    if (!g->Close(kCloseWait)) logx::Warn("窗口任务未在 5 秒内结束", {{"group", g->Name()}});
  }
  proc_.reset();
  procWindow_.store(0);
}

void NativeWindows::lookFor(std::string prefix, int tries, std::chrono::milliseconds gap,
                            std::function<void(WindowHandle)> found, std::function<void()> missing, int attempt) {
  // Without a display there is nothing to wait for.
  if (!layer()->Available()) {
    if (missing) missing();
    return;
  }
  if (WindowHandle h = findWindowByTitlePrefix(prefix)) {
    found(h);
    return;
  }
  if (attempt >= tries) {
    if (missing) missing();
    return;
  }
  later(gap, [this, prefix = std::move(prefix), tries, gap, found = std::move(found), missing = std::move(missing),
               attempt]() mutable {
    lookFor(std::move(prefix), tries, gap, std::move(found), std::move(missing), attempt + 1);
  });
}

void NativeWindows::reapply(std::function<bool()> step, std::size_t i) {
  if (i >= std::size(kReapply)) return;
  later(kReapply[i], [this, step = std::move(step), i]() mutable {
    if (step()) reapply(std::move(step), i + 1);
  });
}

std::shared_ptr<platform::NativeWindow> NativeWindows::layer() {
  std::lock_guard l(layerMu_);
  if (!layer_) layer_ = platform::OpenNativeWindow();
  return layer_;
}

void NativeWindows::setLayer(std::shared_ptr<platform::NativeWindow> l) {
  std::lock_guard lk(layerMu_);
  layer_ = std::move(l);
}

void NativeWindows::setLater(NativeLater later) {
  std::lock_guard l(layerMu_);
  later_ = std::move(later);
}

void NativeWindows::later(std::chrono::milliseconds delay, std::function<void()> fn) {
  NativeLater custom;
  {
    std::lock_guard l(layerMu_);
    custom = later_;
  }
  if (custom) {
    custom(delay, std::move(fn));
    return;
  }
  auto task = [fn = std::move(fn)](std::stop_token st) {
    if (!st.stop_requested()) fn();
  };
  bool ok = delay.count() <= 0 ? tasks_.Spawn(std::move(task)) : tasks_.After(delay, std::move(task));
  // Once closed, a step in flight has no next one.
  if (!ok && !tasks_.Closed()) logx::Warn("窗口任务未能启动");
}

namespace detail {

void onUIThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  postQueued(app, std::move(fn));
}

std::string hwndText(WindowHandle h) { return fmt::format("0x{:x}", h); }

QWidget* widgetOf(WindowHandle h) {
  if (h == 0 || !qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->internalWinId() == h) return w;
  }
  return nullptr;
}

void syncToolkit() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  // One round trip: the server has handled every request sent before it.
  xcb_connection_t* c = x11->connection();
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace detail

void NativeWindows::moveNative(WindowHandle h, int x, int y) {
  if (h == 0) return;
  noteVideoWindowMove(h, x, y);
  layer()->Move(h, x, y);
}

std::string callWindowTitle(const std::string& account) {
  return account.empty() ? kCallPanelPrefix : std::string(kCallPanelPrefix) + " - " + account;
}

std::string videoWindowTitle(const std::string& name) {
  return name.empty() ? kVideoWindowPrefix : std::string(kVideoWindowPrefix) + " - " + name;
}

// ---- lookup ----

WindowHandle NativeWindows::findWindowByTitlePrefix(const std::string& prefix) {
  auto l = layer();
  const std::int64_t self = ::getpid();
  for (WindowHandle h : l->TopLevelWindows()) {
    if (l->WindowProcess(h) != self) continue;
    std::string title = windowTitleOf(h);
    if (!title.empty() && title.compare(0, prefix.size(), prefix) == 0) return h;
  }
  return 0;
}

std::string NativeWindows::windowTitleOf(WindowHandle h) {
  if (h == 0) return "";
  std::string t = layer()->WindowTitle(h);
  QString q = QString::fromStdString(t);
  if (q.size() <= 255) return t;
  q.truncate(q.at(254).isHighSurrogate() ? 254 : 255);
  return q.toStdString();
}

// ---- screen measures ----

ScreenSize NativeWindows::screenWorkArea() {
  auto l = layer();
  if (auto w = l->WorkArea(); w && w->Width() > 0 && w->Height() > 0) return {double(w->Width()), double(w->Height())};
  if (auto s = l->ScreenRect(); s && s->Width() != 0 && s->Height() != 0) return {double(s->Width()), double(s->Height())};
  return {1280, 800};
}

ScreenArea NativeWindows::screenBounds() {
  auto s = layer()->ScreenRect();
  if (!s) return {0, 0, 1280, 800};
  if (s->Width() <= 0 || s->Height() <= 0) {
    auto w = screenWorkArea();
    return {0, 0, trunc(w.width), trunc(w.height)};
  }
  return {s->left, s->top, s->Width(), s->Height()};
}

VisibleRect NativeWindows::visibleRect(WindowHandle h) {
  if (h == 0) return {};
  auto l = layer();
  auto r = l->WindowRect(h);
  if (!r) return {};
  if (auto v = l->VisibleFrame(h)) r = v;
  return {r->left, r->top, r->right, r->bottom, true};
}

ScreenPos NativeWindows::winRectAt(WindowHandle h) {
  if (h == 0) return {};
  auto r = layer()->WindowRect(h);
  if (!r) return {};
  return {r->left, r->top, true};
}

ScreenPos NativeWindows::cursorScreenPos() {
  auto p = layer()->CursorPos();
  if (!p) return {};
  return {p->x, p->y, true};
}

void NativeWindows::moveWindowXY(WindowHandle h, int x, int y) { moveNative(h, x, y); }

bool windowPosUsable(int x, int y, int w, int h, int bx, int by, int bw, int bh) {
  if (w <= 0 || h <= 0) return bx <= x && x < bx + bw && by <= y && y < by + bh;
  int visW = std::min(bx + bw, x + w) - std::max(x, bx);
  int visH = std::min(by + bh, y + h) - std::max(y, by);
  return visW >= 64 && visH > 23;
}

ScreenPos fitInside(int x, int y, int w, int h, const ScreenArea& area) {
  if (area.width <= 0 || area.height <= 0) return {x, y, true};
  auto axis = [](int at, int size, int lo, int span) {
    if (at + size > lo + span) at = lo + span - size;
    return std::max(at, lo);
  };
  return {axis(x, w, area.x, area.width), axis(y, h, area.y, area.height), true};
}

ScreenArea NativeWindows::workArea() {
  if (auto w = layer()->WorkArea(); w && w->Width() > 0 && w->Height() > 0)
    return {w->left, w->top, w->Width(), w->Height()};
  return screenBounds();
}

ScreenPos clearPlace(int w, int h, ScreenPos preferred, const ScreenArea& work,
                     const std::vector<platform::WinRect>& avoid, int gap) {
  const ScreenPos start = fitInside(preferred.x, preferred.y, w, h, work);
  auto covered = [&](int x, int y) {
    long long area = 0;
    for (const auto& o : avoid) {
      long long cw = std::min(x + w, o.right) - std::max(x, o.left);
      long long ch = std::min(y + h, o.bottom) - std::max(y, o.top);
      if (cw > 0 && ch > 0) area += cw * ch;
    }
    return area;
  };
  if (covered(start.x, start.y) == 0) return start;
  std::vector<int> xs{start.x, work.x + 16, work.x + work.width - 16 - w, work.x, work.x + work.width - w};
  std::vector<int> ys{start.y, work.y + 16, work.y + work.height - 16 - h, work.y, work.y + work.height - h};
  for (const auto& o : avoid) {
    xs.insert(xs.end(), {o.left - gap - w, o.right + gap});
    ys.insert(ys.end(), {o.top - gap - h, o.bottom + gap});
  }
  if (w > work.width || h > work.height) return start;  // it covers something wherever it goes
  auto inside = [&](int x, int y) {
    return x >= work.x && y >= work.y && x + w <= work.x + work.width && y + h <= work.y + work.height;
  };
  ScreenPos best = start;
  long long bestCover = covered(start.x, start.y), bestDist = 0;
  for (int y : ys) {
    for (int x : xs) {
      if (!inside(x, y)) continue;
      const long long cover = covered(x, y);
      const long long dx = x - start.x, dy = y - start.y, dist = dx * dx + dy * dy;
      if (cover < bestCover || (cover == bestCover && dist < bestDist)) {
        best = {x, y, true};
        bestCover = cover;
        bestDist = dist;
      }
    }
  }
  return best;
}

std::optional<platform::WinRect> NativeWindows::shownFrame(QWidget* window) {
  if (!window || !window->isVisible() || window->isMinimized()) return std::nullopt;
  if (VisibleRect r = visibleRect(WindowHandle(window->winId())); r.ok && r.right > r.left && r.bottom > r.top)
    return platform::WinRect{r.left, r.top, r.right, r.bottom};
  const double s = window->devicePixelRatioF();
  const QRect f = window->frameGeometry();
  return platform::WinRect{trunc(f.left() * s), trunc(f.top() * s), trunc((f.left() + f.width()) * s),
                           trunc((f.top() + f.height()) * s)};
}

// ---- tool windows ----

bool NativeWindows::isToolWindow(WindowHandle h) {
  if (h == 0) return true;
  return layer()->SkipsTaskbar(h);
}

void NativeWindows::setToolWindowStyle(WindowHandle h) {
  if (h == 0) return;
  auto l = layer();
  if (!l->SkipsTaskbar(h)) l->SetSkipTaskbar(h);
}

// One tool-window show in progress: its steps run on the UI thread, each
// once the window manager has answered the last one, polled between the
// toolkit's other work; the toolkit's loop never waits for the manager.
struct NativeWindows::ToolShow {
  QPointer<QWidget> window;
  std::string prefix;
  WindowHandle h = 0;
  bool hidden = false;  // the show's own hide is done: waiting for the manager to let go
  std::chrono::steady_clock::time_point until;
  qulonglong gen = 0;
};

namespace {

constexpr auto kToolShowPoll = 4ms;
constexpr const char* kToolShowGen = "toolWindowShow";

bool toolShowCurrent(QWidget* window, qulonglong gen) {
  return window && window->property(kToolShowGen).toULongLong() == gen;
}

}  // namespace

void NativeWindows::toolShowStep(const std::shared_ptr<ToolShow>& s) {
  auto l = layer();
  for (;;) {
    if (!toolShowCurrent(s->window, s->gen)) return;  // hidden again, shown anew or gone
    const bool answered = l->AwaitManaged(s->h, !s->hidden, 0ms);
    if (!answered && std::chrono::steady_clock::now() < s->until) {
      QTimer::singleShot(kToolShowPoll, s->window.data(), [this, s] { toolShowStep(s); });
      return;
    }
    if (!s->hidden) {
      if (!answered) logx::Debug("窗口管理器未接管窗口", {{"title", s->prefix}});
      s->hidden = true;
      s->window->hide();
      detail::syncToolkit();
      s->until = std::chrono::steady_clock::now() + kWindowManagerWait;
      continue;
    }
    if (!answered) logx::Debug("窗口管理器未释放窗口", {{"title", s->prefix}});
    setToolWindowStyle(s->h);
    s->window->show();
    logx::Debug("窗口已按工具窗口显示（不占任务栏）", {{"title", s->prefix}, {"hwnd", detail::hwndText(s->h)}});
    return;
  }
}

void NativeWindows::showWindowAsTool(QWidget* window, const std::string& prefix) {
  if (!window) return;
  // A show still waiting for the manager gives way to this one.
  const qulonglong gen = window->property(kToolShowGen).toULongLong() + 1;
  window->setProperty(kToolShowGen, gen);
  window->show();
  detail::syncToolkit();
  WindowHandle h = findWindowByTitlePrefix(prefix);
  if (h == 0 || isToolWindow(h)) return;
  // The window manager frames the window and lets it go on its own time. The
  // state is set on a withdrawn window, and only then is it shown again:
  // done sooner, the manager's late handling of the first map or of the
  // unmap drops the state, or leaves the window unmapped and never managed.
  auto l = layer();
  if (!l->HasWindowManager()) {
    window->hide();
    detail::syncToolkit();
    setToolWindowStyle(h);
    window->show();
    logx::Debug("窗口已按工具窗口显示（不占任务栏）", {{"title", prefix}, {"hwnd", detail::hwndText(h)}});
    return;
  }
  auto s = std::make_shared<ToolShow>();
  s->window = window;
  s->prefix = prefix;
  s->h = h;
  s->gen = gen;
  s->until = std::chrono::steady_clock::now() + kWindowManagerWait;
  toolShowStep(s);
}

void hideToolWindow(QWidget* window) {
  if (!window) return;
  // A show still waiting for the manager must not bring it back.
  window->setProperty(kToolShowGen, window->property(kToolShowGen).toULongLong() + 1);
  window->hide();
}

void NativeWindows::showCallWindow(QWidget* window) { showWindowAsTool(window, kCallPanelPrefix); }
void NativeWindows::showUpdateWindow(QWidget* window) { showWindowAsTool(window, kUpdatePopupPrefix); }

// ---- corner placement ----

int instanceColumnShiftPx(double scale, int slot) {
  if (slot <= 0) return 0;
  return static_cast<int>(276.0f * float(slot) * float(scale));
}

void NativeWindows::moveWindowToCorner(QWidget* window, const std::string& prefix, PositionFunc position, double w,
                                       double h, std::function<bool()> current) {
  if (!window) return;
  double s = window->devicePixelRatioF();
  int W = trunc(w * s), H = trunc(h * s);
  int shift = instanceColumnShiftPx(s);
  if (!current) current = [] { return true; };
  later(0ms, [this, prefix, position, W, H, shift, current] {
    lookFor(
        prefix, 40, 100ms,
        [this, prefix, position, W, H, shift, current](WindowHandle h) {
          if (!current()) return;
          (this->*position)(h, W, H, shift);
          reapply([this, prefix, position, W, H, shift, current] {
            if (!current()) return false;
            if (WindowHandle again = findWindowByTitlePrefix(prefix)) (this->*position)(again, W, H, shift);
            return true;
          });
        },
        [prefix] { logx::Warn("未找到窗口句柄，跳过右下角定位", {{"title", prefix}}); });
  });
}

void NativeWindows::positionCornerWindow(WindowHandle h, int w, int h2, int shift) {
  auto l = layer();
  auto work = l->WorkArea();
  if (!work) {
    // No work area from the window manager: the whole screen.
    auto s = l->ScreenRect();
    if (!s) return;
    work = s;
  }
  if (auto r = l->WindowRect(h); r && r->Width() > 0 && r->Height() > 0) {
    w = r->Width();
    h2 = r->Height();
  }
  l->SetAbove(h, true);
  moveNative(h, work->right - w - shift - 16, work->bottom - h2 - 16);
  l->Raise(h);
}

void NativeWindows::positionCallWindow(WindowHandle h, int w, int h2, int shift) {
  setToolWindowStyle(h);
  positionCornerWindow(h, w, h2, shift);
}

void NativeWindows::positionUpdateWindow(WindowHandle h, int w, int h2, int shift) {
  setToolWindowStyle(h);
  positionCornerWindow(h, w, h2, shift);
}

ScreenPos NativeWindows::cornerPosition(int w, int h, int shift) {
  auto l = layer();
  auto work = l->WorkArea();
  if (!work) work = l->ScreenRect();
  if (!work) return {};
  return {work->right - w - shift - 16, work->bottom - h - 16, true};
}

void presetWindowPosition(QWidget* window, ScreenPos at) {
  if (!window || !at.ok) return;
  const double s = window->devicePixelRatioF() > 0 ? window->devicePixelRatioF() : 1.0;
  window->move(QPoint(static_cast<int>(at.x / s), static_cast<int>(at.y / s)));
}

std::function<bool()> NativeWindows::newPanelPlacement() {
  const unsigned mine = ++panelPlacement_;
  return [this, mine] { return panelPlacement_.load() == mine; };
}

void NativeWindows::moveCallWindowToCorner(QWidget* window, double w, double h) {
  if (!window) return;
  moveWindowToCorner(window, kCallPanelPrefix, &NativeWindows::positionCallWindow, w, h, newPanelPlacement());
}

void NativeWindows::moveUpdateWindowToCorner(QWidget* window) {
  if (!window) return;
  moveWindowToCorner(window, kUpdatePopupPrefix, &NativeWindows::positionUpdateWindow, window->width(),
                     window->height());
}

// ---- saved positions ----

void NativeWindows::moveCallPanelToSaved(QWidget* window, int x, int y) {
  if (!window) return;
  later(0ms, [this, x, y, current = newPanelPlacement()] {
    lookFor(
        kCallPanelPrefix, 40, 100ms,
        [this, x, y, current](WindowHandle h) {
          if (!current()) return;
          moveWindowXY(h, x, y);
          reapply([this, x, y, current] {
            if (!current()) return false;
            if (WindowHandle again = findWindowByTitlePrefix(kCallPanelPrefix)) moveWindowXY(again, x, y);
            return true;
          });
        },
        [] { logx::Warn("未找到通话面板句柄，跳过位置恢复"); });
  });
}

// One programmatic move of the video window, let through its lock; false
// when the window is gone.
bool NativeWindows::applyVideoMove(int x, int y) {
  WindowHandle h = findWindowByTitlePrefix(kVideoWindowPrefix);
  if (h == 0) return false;
  suspendVideoWindowLockClamp();
  moveWindowXY(h, x, y);
  resumeVideoWindowLockClamp();
  return true;
}

struct NativeWindows::VideoTarget {
  int right = 0, bottom = 0;
  int below = 0;  // the top to take instead when nothing fits above (0: none)
  std::optional<platform::WinRect> panel;  // the call panel's frame, never covered when there is room
  int gap = 8;
};

bool NativeWindows::applyVideoPlacement(const VideoTarget& t) {
  WindowHandle h = findWindowByTitlePrefix(kVideoWindowPrefix);
  if (h == 0) return false;
  VisibleRect vis = visibleRect(h);
  if (!vis.ok) return true;
  auto outer = layer()->WindowRect(h);
  if (!outer) return true;
  const int vw = vis.right - vis.left, vh = vis.bottom - vis.top;
  ScreenPos at{t.right - vw, t.bottom - vh, true};
  if (t.below != 0 && at.y < workArea().y) at.y = t.below;
  // Above a panel near the top of the screen the window would stand above
  // the screen, where it cannot be moved back: its frame stays inside, and
  // beside the panel rather than under it when there is no room above or
  // below.
  std::vector<platform::WinRect> avoid;
  if (t.panel) avoid.push_back(*t.panel);
  ScreenPos in = clearPlace(vw, vh, at, workArea(), avoid, t.gap);
  int x = in.x - (vis.left - outer->left);
  int y = in.y - (vis.top - outer->top);
  suspendVideoWindowLockClamp();
  moveNative(h, x, y);
  resumeVideoWindowLockClamp();
  logx::Debug("视频窗口已摆放", {{"targetRight", t.right},
                                  {"targetBottom", t.bottom},
                                  {"vis", fmt::format("{}x{}@{},{}", vis.right - vis.left, vis.bottom - vis.top,
                                                      vis.left, vis.top)},
                                  {"pos", fmt::format("{},{}", x, y)}});
  return true;
}

void NativeWindows::moveVideoWindowToSaved(QWidget* window, int x, int y) {
  if (!window) return;
  later(0ms, [this, x, y] {
    lookFor(kVideoWindowPrefix, 20, 50ms, [this, x, y](WindowHandle) {
      applyVideoMove(x, y);
      reapply([this, x, y] { return applyVideoMove(x, y); });
    }, {});
  });
}

void NativeWindows::placeVideoWindow(QWidget* window) {
  if (!window) return;
  double s = window->devicePixelRatioF();
  later(0ms, [this, s] {
    lookFor(
        kVideoWindowPrefix, 20, 50ms,
        [this, s](WindowHandle) {
          VideoTarget t;
          if (WindowHandle panel = findWindowByTitlePrefix(kCallPanelPrefix)) {
            if (VisibleRect r = visibleRect(panel); r.ok) {
              t.right = r.right;
              t.bottom = r.top - trunc(8 * s);
              t.below = r.bottom + trunc(8 * s);  // a panel near the top
              t.panel = platform::WinRect{r.left, r.top, r.right, r.bottom};
              t.gap = trunc(8 * s);
            }
          }
          if (t.right == 0) {
            auto work = layer()->WorkArea();
            if (!work || work->right == 0) return;
            t.right = work->right - 16;
            t.bottom = work->bottom - trunc(144 * s) - trunc(8 * s) - 16;
          }
          applyVideoPlacement(t);
          reapply([this, t] { return applyVideoPlacement(t); });
        },
        [] { logx::Debug("未找到视频窗口句柄，跳过定位"); });
  });
}

void NativeWindows::raiseVideoWindow(QWidget*, bool keepTopmost) {
  later(0ms, [this, keepTopmost] {
    lookFor(
        kVideoWindowPrefix, 20, 50ms,
        [this, keepTopmost](WindowHandle h) {
          auto l = layer();
          forceForegroundWindow(h);
          bool topmostRet = l->SetAbove(h, true);
          l->Raise(h);
          bool notTopmostRet = false;
          if (!keepTopmost) notTopmostRet = l->SetAbove(h, false);
          logx::Info("视频窗口已带到最前", {{"hwnd", detail::hwndText(h)},
                                            {"保持置顶", keepTopmost},
                                            {"topmostRet", topmostRet},
                                            {"notTopmostRet", notTopmostRet},
                                            {"仍带topmost样式", l->IsAbove(h)},
                                            {"上方窗口", windowTitleOf(l->WindowAbove(h))}});
        },
        [] { logx::Debug("未找到视频窗口句柄，跳过带到前台"); });
  });
}

void NativeWindows::setVideoWindowTopmost(QWidget*, bool on) {
  WindowHandle h = findWindowByTitlePrefix(kVideoWindowPrefix);
  if (h == 0) {
    logx::Debug("未找到视频窗口句柄，跳过置顶");
    return;
  }
  auto l = layer();
  l->SetAbove(h, on);
  l->Activate(h, false);
}

// ---- the foreground ----

void NativeWindows::setForegroundWindow(WindowHandle h) {
  if (h) (void)layer()->Activate(h, false);
}

void NativeWindows::forceForegroundWindow(WindowHandle h) {
  if (h == 0) return;
  auto l = layer();
  // The plain request; done when the window is the active one already.
  l->Activate(h, false);
  // The window that has the focus now.
  WindowHandle fg = l->ActiveWindow();
  if (fg == 0 || fg == h) return;
  // A window of this program: the plain request is enough.
  if (l->WindowProcess(fg) == ::getpid()) return;
  // Another program's window has the focus: ask as for the user's own
  // action, which the window manager's focus-stealing prevention lets through.
  l->Activate(h, true);
}

}  // namespace ui
