#pragma once
// Messages to the user, the windows' `Notices`: bar toasts on the call
// panel while a call is shown, else on the main window; message and
// confirmation dialogs over the main window; desktop notifications, each
// sent on a task of its own group, closed in the destructor. UI thread.

#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"

namespace ui {

class CallPanel;
class MainWindow;

class Messages final : public Notices {
 public:
  explicit Messages(const GuiState& state) : state_(state) {}
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  // The windows they show on, made after the controllers that use them.
  void connect(MainWindow& main, CallPanel& panel);
  // Texts of the last toasts, newest last.
  const std::vector<std::string>& toasts() const { return toasts_; }

  // An empty text shows nothing.
  void showToast(const std::string& text, const QColor& colour, int ms) override;
  void toastError(const std::string& text) override;
  void showInfo(const std::string& title, const std::string& text) override;
  void showError(const base::Error& err) override;
  void showConfirm(const std::string& title, const std::string& text, std::function<void(bool)> onResult) override;
  void startNotify(const std::string& title, const std::string& body) override;

 private:
  const GuiState& state_;
  MainWindow* main_ = nullptr;
  CallPanel* panel_ = nullptr;
  std::vector<std::string> toasts_;
  // One task per desktop notification under way; they hold nothing of the
  // GUI, and closing the group stops one still waiting for its server.
  std::unique_ptr<base::TaskGroup> notifyTasks_;
};

}  // namespace ui
