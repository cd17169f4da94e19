#pragma once
// One toolkit application for the whole test program, on the offscreen
// platform with the pinned CJK font, and a loop that runs the UI thread's
// queue until a condition holds.

#include <chrono>
#include <functional>
#include <string>

class QWidget;

namespace uitest {

// Creates the application once (the GUI controllers adopt it).
void EnsureApp();
// Runs queued UI work until pred holds or the time is up.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the queued UI work for a short while (for "nothing more happens").
void PumpFor(std::chrono::milliseconds d);
// Saves a screenshot of the widget as <build>/tests/ui/shots/<name>.png; the path.
std::string Shot(QWidget* w, const std::string& name);

}  // namespace uitest
