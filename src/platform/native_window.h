#pragma once
// The desktop's own window functions, beside the GUI toolkit: finding the
// program's top-level windows, their frames, the work area, the pointer,
// moving, keeping on top, off the taskbar, activating and asking for
// attention.
//
// `NativeWindow` is the interface the GUI uses; `OpenNativeWindow` gives the
// X11 one, which speaks EWMH to the window manager over a connection of its
// own (never the toolkit's). Windows are X11 client windows (the toolkit's
// top-level windows); 0 means none. Positions are root-window pixels, and a
// window's rectangle is its outer frame: the client window plus the frame
// the window manager reports in _NET_FRAME_EXTENTS.
//
// Without a display, or without a window manager for the EWMH requests, the
// calls fail softly: queries answer empty, requests answer false and leave
// the window as it was.
//
// Thread-safe: every call may come from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using WindowHandle = std::uint64_t;

struct WinRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  friend bool operator==(const WinRect&, const WinRect&) = default;
};

struct ScreenPoint {
  int x = 0, y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // Whether a display is connected; without one every other call fails.
  virtual bool Available() = 0;
  // Every top-level client window of the display, hidden ones too, the top
  // of the stacking order first.
  virtual std::vector<WindowHandle> TopLevelWindows() = 0;
  // The process that made the window (_NET_WM_PID); 0 when unknown.
  virtual std::int64_t WindowProcess(WindowHandle w) = 0;
  // The window's title as UTF-8 (_NET_WM_NAME, else WM_NAME); "" when none.
  virtual std::string WindowTitle(WindowHandle w) = 0;
  // The work area of the current desktop (_NET_WORKAREA).
  virtual std::optional<WinRect> WorkArea() = 0;
  // The whole screen: the root window, which spans every monitor.
  virtual std::optional<WinRect> ScreenRect() = 0;
  // The window's outer frame.
  virtual std::optional<WinRect> WindowRect(WindowHandle w) = 0;
  // The visible frame where it differs from the outer one (client-side
  // shadows, _GTK_FRAME_EXTENTS); empty when the outer frame is all.
  virtual std::optional<WinRect> VisibleFrame(WindowHandle w) = 0;
  // The pointer's position on the root window.
  virtual std::optional<ScreenPoint> CursorPos() = 0;
  // Whether a pointer button is held (an interactive move or resize by the
  // window manager holds one).
  virtual bool PointerButtonDown() = 0;

  // Moves the window's outer top-left corner to (x, y) without resizing,
  // activating or restacking it.
  virtual bool Move(WindowHandle w, int x, int y) = 0;
  // Keeps the window above the others (_NET_WM_STATE_ABOVE) or not.
  virtual bool SetAbove(WindowHandle w, bool on) = 0;
  virtual bool IsAbove(WindowHandle w) = 0;
  // Raises the window to the top of its layer without activating it.
  virtual bool Raise(WindowHandle w) = 0;
  // Keeps the window off the taskbar and the pager
  // (_NET_WM_STATE_SKIP_TASKBAR, _NET_WM_STATE_SKIP_PAGER).
  virtual bool SetSkipTaskbar(WindowHandle w) = 0;
  virtual bool SkipsTaskbar(WindowHandle w) = 0;
  // Asks the window manager to activate the window (_NET_ACTIVE_WINDOW);
  // `userAction` tells it the request stands for the user's own action,
  // which focus-stealing prevention lets through.
  virtual bool Activate(WindowHandle w, bool userAction) = 0;
  // The active window (_NET_ACTIVE_WINDOW of the root); 0 when none.
  virtual WindowHandle ActiveWindow() = 0;
  // The window right above w in the stacking order; 0 when none.
  virtual WindowHandle WindowAbove(WindowHandle w) = 0;
  // Asks for the user's attention (_NET_WM_STATE_DEMANDS_ATTENTION); the
  // window manager clears it when the window is activated.
  virtual bool SetDemandsAttention(WindowHandle w, bool on) = 0;
  virtual bool DemandsAttention(WindowHandle w) = 0;
  // Colours the window manager's border of the window (0x00RRGGBB; empty:
  // the default). X11 has no such request: false, and the caller draws the
  // border inside the window.
  virtual bool SetBorderColor(WindowHandle w, std::optional<std::uint32_t> rgb) = 0;
  // Lets the user move, resize and maximise the window through the window
  // manager, or only minimise and close it (_MOTIF_WM_HINTS functions; the
  // decorations stay as they are).
  virtual bool SetUserMoveResize(WindowHandle w, bool allowed) = 0;
  // Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK).
  virtual bool HasWindowManager() = 0;
  // Waits at most `limit` until the window manager has the window in its
  // care (`managed`: its WM_STATE is normal or iconic, or it still sits in
  // the manager's frame) or is done with it. The manager handles a map or an
  // unmap on its own time: a window the client hid may be given new states
  // and mapped again only once it is withdrawn (ICCCM 4.1.4). Without a
  // window manager a window is never managed. True when the state came.
  virtual bool AwaitManaged(WindowHandle w, bool managed, std::chrono::milliseconds limit) = 0;
};

// The X11 functions on $DISPLAY; the connection opens at the first call.
// Without a display every call fails softly.
std::shared_ptr<NativeWindow> OpenNativeWindow();

}  // namespace platform
