#pragma once
// The GUI's native window functions, beside the toolkit: the program finds
// its own top-level windows by the beginning of their title (never by a
// handle taken from the toolkit), keeps panels off the taskbar, places the
// call panel and the update popup in the work area's bottom-right corner or
// at saved positions, puts the video window above the call panel, raises
// windows, flashes the ringing panel and cycles its border colour, drags the
// borderless panel, and watches the video window's moves and lock.
//
// One `NativeWindows` service, made first and closed last by the GUI
// controller, owns all of it: the platform::NativeWindow everything below
// the toolkit goes through (the X11 one, with its own connection, unless a
// test sets another), the task groups of the placements, the panel drag and
// the ring attention, and the video window's lock and event procedure. Each
// controller that shows or places windows gets a reference to it. Placement,
// raise and restore work runs as tasks that wait for the window, apply the
// change and apply it again 150, 350 and 800 ms later; those tasks touch
// native windows only, never toolkit objects. Methods taking a toolkit
// window run on the UI thread; the others may run on any thread. The free
// functions hold no state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/native_window.h"

class QWidget;

namespace ui {

using WindowHandle = platform::WindowHandle;

// Runs fn once `delay` has passed, on a task (0: at once, still on a task).
using NativeLater = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// ---- titles ----

inline constexpr const char* kCallPanelPrefix = "通话面板";
inline constexpr const char* kVideoWindowPrefix = "视频通话";
inline constexpr const char* kUpdatePopupPrefix = "更新提示";

std::string callWindowTitle(const std::string& account);
std::string videoWindowTitle(const std::string& name);

// ---- geometry ----

struct ScreenSize {
  double width = 0, height = 0;
};
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};
struct VisibleRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool ok = false;
};
struct ScreenPos {
  int x = 0, y = 0;
  bool ok = false;
};
// Whether a saved position keeps at least 64 px of the window's width and
// 24 px of its height on the screen (x, y, w, h against bx, by, bw, bh).
bool windowPosUsable(int x, int y, int w, int h, int bx, int by, int bw, int bh);
// The top-left corner that keeps a w x h window at (x, y) wholly inside the
// area, moved as little as it takes; a window larger than the area keeps
// its top-left corner inside it.
ScreenPos fitInside(int x, int y, int w, int h, const ScreenArea& area);
// Where a w x h window goes, wholly inside the work area, so that it covers
// none of the `avoid` frames: `preferred` (fitted inside) when that is
// free, else the free spot nearest to it among those `gap` px beside one of
// the frames or at (or 16 px in from) an edge of the work area; when none is
// free, the spot that covers the least of them.
ScreenPos clearPlace(int w, int h, ScreenPos preferred, const ScreenArea& work,
                     const std::vector<platform::WinRect>& avoid, int gap);
// The corner column's shift of the instance slot.
int instanceColumnShiftPx(double scale, int slot);
// Moves a window that is not shown yet to a native position, so that its
// first show is there (UI thread).
void presetWindowPosition(QWidget* window, ScreenPos at);
// Hides a window shown by NativeWindows::showWindowAsTool, for good even
// while that show still waits for the window manager (UI thread).
void hideToolWindow(QWidget* window);

// ---- ring attention and the call-panel drag ----

// COLORREF 0x00BBGGRR; kDefaultBorderColor restores the default border. The
// window manager cannot colour a border on X11, so the colour is drawn as a
// 2 px frame inside the window (`WindowBorder`), on the UI thread.
inline constexpr std::uint32_t kDefaultBorderColor = 0xFFFFFFFF;
// The six ring colours, red first.
extern const std::uint32_t kRingBorderColors[6];

struct DragPos {
  int x = 0, y = 0;
};
DragPos dragTarget(int winX, int winY, int curX, int curY, int x, int y);

// ---- tray icon promotion ----

struct TrayPromotion {
  int found = 0, changed = 0;
  std::string err;
};
// Windows 11 pins its notification icons through per-user settings; the
// notification areas of X11 desktops show every icon, so there is nothing to
// promote: false here.
bool windows11OrLater();
TrayPromotion promoteTrayIcon();

class NativeWindows;

// One drag of the call panel: a task polls the cursor about 60 times a
// second and moves the panel with it until stopped.
class callPanelDragSession {
 public:
  callPanelDragSession(NativeWindows& windows, WindowHandle hwnd, int winX, int winY, int curX, int curY);
  void run(std::stop_token groupStop);
  // Closes the stop signal (once).
  void stop();
  // Waits until the task ended or `limit` passed; true when it ended.
  bool waitDone(std::chrono::milliseconds limit);

  const WindowHandle hwnd;
  const int winX, winY, curX, curY;

 private:
  NativeWindows& windows_;
  std::stop_source stop_;
  std::once_flag stopOnce_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

// The service: the native layer, where its tasks run, and the state of the
// call panel's placements and drag and of the video window's lock.
class NativeWindows final {
 public:
  // slot: the instance slot, the column of the corner windows (stored when
  // greater than 0).
  explicit NativeWindows(int slot = 0);
  // Closes.
  ~NativeWindows();
  NativeWindows(const NativeWindows&) = delete;
  NativeWindows& operator=(const NativeWindows&) = delete;

  // Ends a drag, stops and waits for the tasks of the placements, the drag
  // and the ring attention, and lets the video window's events go; the
  // GUI controller calls it once its window controllers are gone, before
  // the toolkit goes. UI thread; once.
  void Close();

  // ---- the native layer and where its tasks run ----

  // The layer every method uses; tests put a recording fake here (null:
  // the X11 one again, opened at its first use).
  void setLayer(std::shared_ptr<platform::NativeWindow> layer);
  std::shared_ptr<platform::NativeWindow> layer();
  // Replaces the executor for the placement tasks (empty: the executor
  // again); tests run the steps by hand and read the delays.
  void setLater(NativeLater later);

  // ---- lookup and geometry ----

  // The first top-level window of this process, top of the stacking order
  // first, whose title begins with prefix (hidden windows too); 0 if none.
  WindowHandle findWindowByTitlePrefix(const std::string& prefix);
  // The window's title, at most 255 UTF-16 units; "" for 0.
  std::string windowTitleOf(WindowHandle h);
  ScreenSize screenWorkArea();
  ScreenArea screenBounds();
  VisibleRect visibleRect(WindowHandle h);
  // The window's outer top-left corner.
  ScreenPos winRectAt(WindowHandle h);
  ScreenPos cursorScreenPos();
  // Moves without sizing, activating or restacking; nothing for 0.
  void moveWindowXY(WindowHandle h, int x, int y);
  // The work area (the screen less panels and docks), else the screen.
  ScreenArea workArea();
  // The frame of a top-level window of this program while it is shown
  // (native pixels, the window manager's frame included); none while hidden
  // (UI thread).
  std::optional<platform::WinRect> shownFrame(QWidget* window);

  // ---- tool windows and corner placement ----

  bool isToolWindow(WindowHandle h);
  void setToolWindowStyle(WindowHandle h);
  // Shows the window without a taskbar button (UI thread). With a window
  // manager the steps after the first show follow its answers, the toolkit's
  // loop running meanwhile; a later show or hideToolWindow ends them.
  void showWindowAsTool(QWidget* window, const std::string& prefix);
  void showCallWindow(QWidget* window);
  void showUpdateWindow(QWidget* window);

  void positionCornerWindow(WindowHandle h, int w, int h2, int shift);
  void positionCallWindow(WindowHandle h, int w, int h2, int shift);
  void positionUpdateWindow(WindowHandle h, int w, int h2, int shift);
  void moveCallWindowToCorner(QWidget* window, double w, double h);
  // Where positionCornerWindow puts a w x h window (native pixels) of the
  // instance column `shift`, in the work area as it is now.
  ScreenPos cornerPosition(int w, int h, int shift);
  void moveUpdateWindowToCorner(QWidget* window);
  // The shift of this instance's slot.
  int instanceColumnShiftPx(double scale) { return ui::instanceColumnShiftPx(scale, slot_); }

  // ---- saved positions, the video window, the foreground ----

  // Moves the call panel to (x, y), native pixels (a saved place, or one
  // that covers none of the program's other windows); a later placement of
  // the panel, here or in the corner, ends this one's steps.
  void moveCallPanelToSaved(QWidget* window, int x, int y);
  // Ends the steps of the panel's last placement (the agent drags it).
  void stopCallPanelPlacement() { ++panelPlacement_; }
  void moveVideoWindowToSaved(QWidget* window, int x, int y);
  void placeVideoWindow(QWidget* window);
  void raiseVideoWindow(QWidget* window, bool keepTopmost);
  void setVideoWindowTopmost(QWidget* window, bool on);
  void setForegroundWindow(WindowHandle h);
  void forceForegroundWindow(WindowHandle h);

  // The lock-clamp suspension: set only around one programmatic move of the
  // video window, so the lock lets it through.
  void suspendVideoWindowLockClamp() { lockClampSuspended_.store(true); }
  void resumeVideoWindowLockClamp() { lockClampSuspended_.store(false); }
  bool videoWindowLockClampSuspended() const { return lockClampSuspended_.load(); }

  // ---- ring attention and the call-panel drag ----

  // Asks for attention until the window is activated / stops asking.
  void flashWindowEx(WindowHandle h);
  void stopFlashWindowEx(WindowHandle h);
  void setWindowBorderColor(WindowHandle h, std::uint32_t colorref);
  // Blocks: a new border colour every 300 ms until stop, then the default.
  void ringBorderFlash(WindowHandle h, std::stop_token stop);
  // One ring's attention, a task of the ring group: finds the call panel's
  // window (20 looks, 50 ms apart), asks for attention and cycles its border
  // until `stop` (or Close). False when the task could not start.
  bool startRingAttention(std::stop_token stop);

  // UI thread. beginCallPanelDrag ends an earlier drag first.
  void beginCallPanelDrag(QWidget* window);
  ScreenPos endCallPanelDrag(QWidget* window);
  void cancelCallPanelDrag(QWidget* window);
  std::shared_ptr<callPanelDragSession> stopCallPanelDrag();

  // ---- the video window's moves and lock ----

  // The receiver of the user's moves of the video window (outer top-left).
  void SetVideoWindowMoveHook(std::function<void(int x, int y)> hook);
  void fireVideoMoveHook(int x, int y);
  // Stores the lock and, with a window, hooks the video window's events
  // once its native window exists (UI thread). Locked until told otherwise.
  void setVideoWindowLock(QWidget* window, bool locked);
  bool videoWindowLocked() const { return videoLocked_.load(); }
  // Hooks the window's events once per native window (UI thread).
  void installVideoWindowProc(WindowHandle h);

  // A task that runs one tray icon promotion pass 3 s from now and logs its
  // outcome.
  void startTrayIconPromotion();

 private:
  class VideoWindowProc;
  friend class VideoWindowProc;
  struct ToolShow;
  struct VideoTarget;
  using PositionFunc = void (NativeWindows::*)(WindowHandle h, int w, int h2, int shift);

  // Runs fn on a native task after delay (see setLater).
  void later(std::chrono::milliseconds delay, std::function<void()> fn);
  // Looks for the window `tries` times, `gap` apart, then calls found or missing.
  void lookFor(std::string prefix, int tries, std::chrono::milliseconds gap, std::function<void(WindowHandle)> found,
               std::function<void()> missing, int attempt = 1);
  // Runs step after each of the delays in turn, while it answers true.
  void reapply(std::function<bool()> step, std::size_t i = 0);
  // Task: finds the window (40 tries, 100 ms apart), then places it with
  // position and again 150, 350 and 800 ms later, each step while `current`
  // (none: always) answers true. w, h are logical units.
  void moveWindowToCorner(QWidget* window, const std::string& prefix, PositionFunc position, double w, double h,
                          std::function<bool()> current = {});
  // A new placement of the call panel, ending the steps of those before it;
  // the answer tells whether it is still the latest.
  std::function<bool()> newPanelPlacement();
  void toolShowStep(const std::shared_ptr<ToolShow>& s);
  bool applyVideoMove(int x, int y);
  bool applyVideoPlacement(const VideoTarget& t);
  // Every programmatic move goes here: the video window's lock learns where
  // the program put it.
  void moveNative(WindowHandle h, int x, int y);
  void noteVideoWindowMove(WindowHandle h, int x, int y);
  void setPin(WindowHandle h, int x, int y);
  ScreenPos pinOf(WindowHandle h);

  const int slot_;
  std::mutex layerMu_;
  std::shared_ptr<platform::NativeWindow> layer_;  // guarded by layerMu_
  NativeLater later_;                              // guarded by layerMu_
  std::atomic<bool> lockClampSuspended_{false};
  // The call panel's placements: a later one ends the steps of those before
  // it, so that a late step of an old one never moves the panel back.
  std::atomic<unsigned> panelPlacement_{0};

  std::mutex dragMu_;
  std::shared_ptr<callPanelDragSession> drag_;  // the drag under way, guarded by dragMu_

  std::atomic<bool> videoLocked_{true};
  std::mutex hookMu_;
  std::function<void(int, int)> moveHook_;  // guarded by hookMu_
  // Where the program last put the video window (and where a locked window
  // stays); guarded by pinMu_.
  std::mutex pinMu_;
  WindowHandle pinWindow_ = 0;
  ScreenPos pin_;
  std::atomic<WindowHandle> procWindow_{0};  // the hooked video window
  struct ProcDeleter {
    void operator()(VideoWindowProc* p) const;
  };
  std::unique_ptr<VideoWindowProc, ProcDeleter> proc_;  // UI thread only
  bool closed_ = false;

  // Placements, restores and raises; the panel drag; the ring attention.
  base::TaskGroup tasks_{"native-window"};
  base::TaskGroup dragTasks_{"panel-drag"};
  base::TaskGroup ringTasks_{"ring-attention"};
};

}  // namespace ui
