#pragma once
// Keys sent through the X server (xdotool) go to the window that holds the
// server's keyboard focus, and the toolkit may call a window active a
// moment before the window manager has handed it that focus on a loaded
// machine. A test that types first waits for the server's notice that the
// focus has followed the toolkit's active window (x_display.h), with the
// toolkit's loop running meanwhile.

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

#include <chrono>
#include <cstdlib>

#include "x_display.h"

namespace xtest {

// The toolkit's share of a wait on the X server: its own copy of the
// server's notices handled.
inline void PumpToolkit() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Until the X server's keyboard focus is on `w`'s window.
inline bool KeyboardOn(QWidget* w, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const char* display = std::getenv("DISPLAY");
  XView x(display ? display : "");
  return w && x.UntilFocusOn(static_cast<xcb_window_t>(w->window()->winId()), limit, PumpToolkit);
}

// Until the X server's keyboard focus is on the window the toolkit shows
// as active.
inline bool KeyboardOnActiveWindow(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const char* display = std::getenv("DISPLAY");
  XView x(display ? display : "");
  return x.Until(
      [&] {
        QWidget* active = QApplication::activeWindow();
        if (!active) return false;
        const auto w = static_cast<xcb_window_t>(active->winId());
        x.Watch(w);
        return x.Focus() == w;
      },
      limit, PumpToolkit);
}

}  // namespace xtest
