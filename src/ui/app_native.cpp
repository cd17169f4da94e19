// The controller's use of the native window functions: placing the call
// panel and bringing the main window to the front.

#include <QWidget>

#include "logx/log.h"
#include "ui/app.h"
#include "ui/app_internal.h"
#include "ui/native.h"

namespace ui {

using namespace detail;

void App::placeCallWindow() {
  if (!callW_) return;
  // 1. A saved position, while enough of the panel stays on the screen.
  const auto saved = cfg_ ? cfg_->UI.CallPanel : config::WindowPlacement{};
  if (saved.Moved) {
    double s = callW_->devicePixelRatioF();
    ScreenArea screen = screenBounds();
    if (screen.width <= 0 || screen.height <= 0) {
      moveCallPanelToSaved(callW_, saved.X, saved.Y);
      return;
    }
    if (windowPosUsable(saved.X, saved.Y, int(kPanelW * s), int(kPanelH * s), screen.x, screen.y, screen.width,
                        screen.height)) {
      // Saved at another scale or on a larger screen, part of it may lie
      // outside: the whole panel comes back inside the work area.
      ScreenPos at = fitInside(saved.X, saved.Y, int(callW_->width() * s), int(callW_->height() * s), workArea());
      moveCallPanelToSaved(callW_, at.x, at.y);
      return;
    }
    logx::Info("通话面板保存的位置已不在屏幕上，回退默认摆放", {{"x", saved.X}, {"y", saved.Y}});
  }
  // 2. The work area's bottom-right corner.
  moveCallWindowToCorner(callW_, kPanelW, kPanelH);
}

void App::bringMainToFront() {
  if (WindowHandle h = findWindowByTitlePrefix(kMainTitle)) forceForegroundWindow(h);
}

}  // namespace ui
