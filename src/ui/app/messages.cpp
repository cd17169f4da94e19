/*
 * Picks the window for each message at the moment it is shown. Before connect, dialogs are dropped
 * without calling back, while a toast's text is still recorded.
 */
#include "ui/app/messages.h"

#include <QColor>

#include "ui/kit/common.h"
#include "ui/kit/tooltip.h"
#include "ui/main/main_window.h"
#include "ui/native/desktop_notify.h"
#include "ui/panel/call_panel.h"

namespace ui {

using namespace detail;

void Messages::connect(MainWindow& main, CallPanel& panel) {
  // Only the addresses are kept, so both windows must outlive their use here.
  main_ = &main;
  panel_ = &panel;
}

void Messages::toastError(const std::string& text) { showToast(text, QColor(0xD9, 0x53, 0x4F, 242), 2000); }

void Messages::showToast(const std::string& text, const QColor& colour, int ms) {
  if (text.empty()) return;  // nothing to say: what is shown stays
  TooltipLayer* callTip = panel_ ? panel_->toastLayer() : nullptr;
  // During a call whose panel has no toast layer, the main window's bar serves instead.
  TooltipLayer* layer = state_.call().state != kIdle && callTip ? callTip : main_ ? main_->mainTip() : nullptr;
  if (layer) layer->showBar(q(text), colour, ms);
  toasts_.push_back(text);
  // At the 33rd text the oldest goes, leaving 32.
  if (toasts_.size() > 32) toasts_.erase(toasts_.begin());
}

void Messages::showInfo(const std::string& title, const std::string& text) {
  if (main_) main_->showInfoIn(main_->mainWindow(), title, text);
}

void Messages::showError(const base::Error& err) {
  if (main_) main_->showErrorIn(main_->mainWindow(), err);
}

void Messages::showConfirm(const std::string& title, const std::string& text, std::function<void(bool)> onResult) {
  if (main_) main_->showConfirmIn(main_->mainWindow(), title, text, std::move(onResult));
}

void Messages::startNotify(const std::string& title, const std::string& body) {
  if (!notifyTasks_) notifyTasks_ = std::make_unique<base::TaskGroup>("gui-notify");
  // The strings are copied into the task, which may run after the caller's own are gone.
  notifyTasks_->Spawn([title, body](std::stop_token st) { notifyPlatform(title, body, st); });
}

}  // namespace ui
