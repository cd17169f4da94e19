#pragma once
// The GUI's native window functions, beside the toolkit: the program finds
// its own top-level windows by the beginning of their title (never by a
// handle taken from the toolkit), keeps panels off the taskbar, places the
// call panel and the update popup in the work area's bottom-right corner or
// at saved positions, puts the video window above the call panel, raises
// windows, flashes the ringing panel and cycles its border colour, drags the
// borderless panel, and watches the video window's moves and lock.
//
// Everything below the toolkit goes through a platform::NativeWindow (the
// X11 one unless a test sets another). Placement, raise and restore work
// runs as tasks that wait for the window, apply the change and apply it
// again 150, 350 and 800 ms later; those tasks touch native windows only,
// never toolkit objects. Functions taking a toolkit window run on the UI
// thread; the others may run on any thread.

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

#include "platform/native_window.h"

class QWidget;

namespace ui {

using WindowHandle = platform::WindowHandle;

// ---- the native layer and where its tasks run ----

// The layer every function below uses; tests put a recording fake here.
void setNativeWindowLayer(std::shared_ptr<platform::NativeWindow> layer);
std::shared_ptr<platform::NativeWindow> nativeWindowLayer();
// Runs fn once `delay` has passed, on a task (0: at once, still on a task).
using NativeLater = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
// Replaces the executor for the placement tasks (empty: the executor again);
// tests run the steps by hand and read the delays.
void setNativeLater(NativeLater later);

// ---- titles and the instance slot ----

inline constexpr const char* kCallPanelPrefix = "通话面板";
inline constexpr const char* kVideoWindowPrefix = "视频通话";
inline constexpr const char* kUpdatePopupPrefix = "更新提示";

std::string callWindowTitle(const std::string& account);
std::string videoWindowTitle(const std::string& name);
// Stores the slot when it is greater than 0; called once before the GUI starts.
void SetInstanceSlot(int slot);
int instanceSlot();

// ---- lookup and geometry ----

// The first top-level window of this process, top of the stacking order
// first, whose title begins with prefix (hidden windows too); 0 if none.
WindowHandle findWindowByTitlePrefix(const std::string& prefix);
// The window's title, at most 255 UTF-16 units; "" for 0.
std::string windowTitleOf(WindowHandle h);
struct ScreenSize {
  double width = 0, height = 0;
};
ScreenSize screenWorkArea();
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};
ScreenArea screenBounds();
struct VisibleRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool ok = false;
};
VisibleRect visibleRect(WindowHandle h);
struct ScreenPos {
  int x = 0, y = 0;
  bool ok = false;
};
// The window's outer top-left corner.
ScreenPos winRectAt(WindowHandle h);
ScreenPos cursorScreenPos();
// Moves without sizing, activating or restacking; nothing for 0.
void moveWindowXY(WindowHandle h, int x, int y);
// Whether a saved position keeps at least 64 px of the window's width and
// 24 px of its height on the screen (x, y, w, h against bx, by, bw, bh).
bool windowPosUsable(int x, int y, int w, int h, int bx, int by, int bw, int bh);
// The top-left corner that keeps a w x h window at (x, y) wholly inside the
// area, moved as little as it takes; a window larger than the area keeps
// its top-left corner inside it.
ScreenPos fitInside(int x, int y, int w, int h, const ScreenArea& area);
// The work area (the screen less panels and docks), else the screen.
ScreenArea workArea();
// Where a w x h window goes, wholly inside the work area, so that it covers
// none of the `avoid` frames: `preferred` (fitted inside) when that is
// free, else the free spot nearest to it among those `gap` px beside one of
// the frames or at (or 16 px in from) an edge of the work area; when none is
// free, the spot that covers the least of them.
ScreenPos clearPlace(int w, int h, ScreenPos preferred, const ScreenArea& work,
                     const std::vector<platform::WinRect>& avoid, int gap);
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
// Hides a window shown by showWindowAsTool, for good even while that show
// still waits for the window manager (UI thread).
void hideToolWindow(QWidget* window);
void showCallWindow(QWidget* window);
void showUpdateWindow(QWidget* window);

using PositionFunc = void (*)(WindowHandle h, int w, int h2, int shift);
// Task: finds the window (40 tries, 100 ms apart), then places it with
// position and again 150, 350 and 800 ms later, each step while `current`
// (none: always) answers true. w, h are logical units.
void moveWindowToCorner(QWidget* window, const std::string& prefix, PositionFunc position, double w, double h,
                        std::function<bool()> current = {});
void positionCornerWindow(WindowHandle h, int w, int h2, int shift);
void positionCallWindow(WindowHandle h, int w, int h2, int shift);
void positionUpdateWindow(WindowHandle h, int w, int h2, int shift);
void moveCallWindowToCorner(QWidget* window, double w, double h);
// Where positionCornerWindow puts a w x h window (native pixels) of the
// instance column `shift`, in the work area as it is now.
ScreenPos cornerPosition(int w, int h, int shift);
// Moves a window that is not shown yet to a native position, so that its
// first show is there (UI thread).
void presetWindowPosition(QWidget* window, ScreenPos at);
void moveUpdateWindowToCorner(QWidget* window);
int instanceColumnShiftPx(double scale);
// The same for a given slot.
int instanceColumnShiftPx(double scale, int slot);

// ---- saved positions, the video window, the foreground ----

// Moves the call panel to (x, y), native pixels (a saved place, or one
// that covers none of the program's other windows); a later placement of
// the panel, here or in the corner, ends this one's steps.
void moveCallPanelToSaved(QWidget* window, int x, int y);
// Ends the steps of the panel's last placement (the agent drags it).
void stopCallPanelPlacement();
void moveVideoWindowToSaved(QWidget* window, int x, int y);
void placeVideoWindow(QWidget* window);
void raiseVideoWindow(QWidget* window, bool keepTopmost);
void setVideoWindowTopmost(QWidget* window, bool on);
void setForegroundWindow(WindowHandle h);
void forceForegroundWindow(WindowHandle h);

// The lock-clamp suspension: set only around one programmatic move of the
// video window, so the lock lets it through.
void suspendVideoWindowLockClamp();
void resumeVideoWindowLockClamp();
bool videoWindowLockClampSuspended();

// ---- ring attention and the call-panel drag ----

// Asks for attention until the window is activated / stops asking.
void flashWindowEx(WindowHandle h);
void stopFlashWindowEx(WindowHandle h);
// COLORREF 0x00BBGGRR; kDefaultBorderColor restores the default border. The
// window manager cannot colour a border on X11, so the colour is drawn as a
// 2 px frame inside the window (`WindowBorder`), on the UI thread.
inline constexpr std::uint32_t kDefaultBorderColor = 0xFFFFFFFF;
void setWindowBorderColor(WindowHandle h, std::uint32_t colorref);
// The six ring colours, red first.
extern const std::uint32_t kRingBorderColors[6];
// Blocks: a new border colour every 300 ms until stop, then the default.
void ringBorderFlash(WindowHandle h, std::stop_token stop);

struct DragPos {
  int x = 0, y = 0;
};
DragPos dragTarget(int winX, int winY, int curX, int curY, int x, int y);

// One drag of the call panel: a task polls the cursor about 60 times a
// second and moves the panel with it until stopped.
class callPanelDragSession {
 public:
  callPanelDragSession(WindowHandle hwnd, int winX, int winY, int curX, int curY);
  void run(std::stop_token groupStop);
  // Closes the stop signal (once).
  void stop();
  // Waits until the task ended or `limit` passed; true when it ended.
  bool waitDone(std::chrono::milliseconds limit);

  const WindowHandle hwnd;
  const int winX, winY, curX, curY;

 private:
  std::stop_source stop_;
  std::once_flag stopOnce_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

// UI thread. beginCallPanelDrag ends an earlier drag first.
void beginCallPanelDrag(QWidget* window);
ScreenPos endCallPanelDrag(QWidget* window);
void cancelCallPanelDrag(QWidget* window);
std::shared_ptr<callPanelDragSession> stopCallPanelDrag();

// ---- the video window's moves and lock ----

// The receiver of the user's moves of the video window (outer top-left).
void SetVideoWindowMoveHook(std::function<void(int x, int y)> hook);
void fireVideoMoveHook(int x, int y);
// Stores the lock and hooks the video window's events once its native
// window exists (UI thread).
void setVideoWindowLock(QWidget* window, bool locked);
bool videoWindowLocked();
// Hooks the window's events once per native window (UI thread).
void installVideoWindowProc(WindowHandle h);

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
// A task that runs one promotion pass 3 s from now and logs its outcome.
void startTrayIconPromotion();

}  // namespace ui
