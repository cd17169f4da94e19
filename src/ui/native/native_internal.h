#pragma once
// What the native window functions' source files share. Internal to the ui
// module.

#include <functional>
#include <string>

#include "platform/native_window.h"

class QWidget;

namespace ui::detail {

// Queues fn for the UI thread; dropped without a toolkit application.
void onUIThread(std::function<void()> fn);
// A window handle as the log lines show it.
std::string hwndText(platform::WindowHandle h);
// The top-level widget of the native window h; null when none (UI thread).
QWidget* widgetOf(platform::WindowHandle h);
// Lets the display server see the toolkit's pending window requests, so the
// native lookup finds a window the toolkit has just shown.
void syncToolkit();

}  // namespace ui::detail
