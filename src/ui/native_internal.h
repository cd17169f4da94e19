#pragma once
// What the native window functions' source files share. Internal to the ui
// module.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/native_window.h"

class QWidget;

namespace ui::detail {

// The native layer (the X11 one unless a test set another).
std::shared_ptr<platform::NativeWindow> layer();
// Runs fn on a native task after delay (see setNativeLater).
void later(std::chrono::milliseconds delay, std::function<void()> fn);
// Queues fn for the UI thread; dropped without a toolkit application.
void onUIThread(std::function<void()> fn);
// A window handle as the log lines show it.
std::string hwndText(platform::WindowHandle h);
// Every programmatic move goes here: the video window's lock learns where
// the program put it.
void moveNative(platform::WindowHandle h, int x, int y);
void noteVideoWindowMove(platform::WindowHandle h, int x, int y);
// The top-level widget of the native window h; null when none (UI thread).
QWidget* widgetOf(platform::WindowHandle h);
// Lets the display server see the toolkit's pending window requests, so the
// native lookup finds a window the toolkit has just shown.
void syncToolkit();

}  // namespace ui::detail
