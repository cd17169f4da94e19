#pragma once
// What a window's controller sees of the GUI as a whole: the App's services,
// the call display and agent state that several windows read, and the
// requests one window makes of another. The GUI controller (ui::App)
// implements it and hands each request to the controller that owns it; no
// window controller knows another. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/records.h"
#include "ui/kit/icons.h"

namespace core {
class App;
}
namespace config {
struct Config;
}

class QColor;
class QVBoxLayout;
class QWidget;

namespace ui {

class AudioDevices;
class CompactButton;
class TooltipLayer;

// The call states of the GUI (`uiState`).
enum : int { kIdle = 0, kOutgoing = 1, kIncoming = 2, kTalking = 3 };

// The display text of a call, whether its contact is starred, its note.
struct CallDisplay {
  std::string text;
  bool starred = false;
  std::string note;
};

// The call panel's rows as the call-centre controller describes them
// (ui/panel/panel_rows.h).
struct PanelRows;
struct RowItem;

class Shell {
 public:
  // ---- services (any of them may be absent in tests) ----
  virtual core::App* coreApp() const = 0;
  // The same for a task that must not keep it alive (it holds a weak_ptr).
  virtual std::shared_ptr<core::App> coreShared() const = 0;
  virtual config::Config* cfg() const = 0;  // the shared settings, read on the UI thread
  virtual const std::shared_ptr<AudioDevices>& audio() const = 0;
  // The settings file's path (empty: the settings are not saved).
  virtual const std::string& cfgPath() const = 0;
  // Restarts the program (the web-access rows offer it); nothing without a
  // restart function.
  virtual void restart() = 0;
  // Ends the program (the tray menu's "退出").
  virtual void quit() = 0;
  // Saves the shared settings after `change`, both under the App's lock.
  virtual void persistConfig(const std::function<void(config::Config&)>& change) = 0;

  // ---- the call display ----
  virtual int uiState() const = 0;
  virtual const std::string& activeCallID() const = 0;
  virtual const std::optional<core::Call>& activeCall() const = 0;
  virtual CallDisplay callDisplay(const std::optional<core::Call>& call) const = 0;
  // The number last dialled or answered (the dial entry shows it again).
  virtual const std::string& savedNumber() const = 0;
  // Whether the main window is meant to be up; the main window's own
  // close and shows set it.
  virtual bool mainShown() const = 0;
  virtual void setMainShown(bool shown) = 0;
  // A call dialled from the main window: it becomes the active call, on
  // screen as outgoing.
  virtual void startOutgoing(const core::Call& provisional) = 0;
  // The contact that owns `number`, if any.
  virtual std::optional<core::Contact> contactFor(const std::string& number) const = 0;
  // The call-centre dial mode ("" when none).
  virtual const std::string& ctiDialMode() const = 0;

  // ---- registration and agent state ----
  virtual const std::string& regState() const = 0;
  // The tray's icon shows registered (kept through a registering state).
  virtual bool trayRegistered() const = 0;
  virtual bool agentOnline() const = 0;
  virtual const std::string& agentMode() const = 0;
  virtual const std::string& agentDisplayName() const = 0;
  // "free", "busy", "work", "leave", or "" outside the agent mode.
  virtual std::string agentStatus() const = 0;
  virtual bool autoAnswer() const = 0;

  // ---- requests across windows ----
  // The call's video (the video window's): on, negotiated, switched.
  virtual bool videoOn() const = 0;
  virtual bool callHasVideo() const = 0;
  virtual void setVideoEnabled(bool on) = 0;
  // A dial key typed on the call panel: as a tap on the keypad.
  virtual void onKeypadDigit(const std::string& digit) = 0;
  // A dial key typed on the panel while a call rings in: kept for the entry.
  virtual void keepTypedKey(const std::string& key) = 0;
  // The call panel is built: the call-centre buttons are made on its
  // window, their hover notes on its tooltip layer.
  virtual void panelBuilt(QWidget* window, TooltipLayer* tip) = 0;
  // The call-centre buttons of a talking two-party call's first row.
  virtual std::vector<RowItem> twoPartyCTIButtons() = 0;
  // The rows of the active call's call-centre talk state, their hover notes
  // on `tip`.
  virtual PanelRows talkRows(TooltipLayer* tip) = 0;
  // The call-centre dial mode: its state, and the main window's dial page
  // opened for it (the entry cleared and enabled, the keypad on) and given
  // back (the second call button hidden).
  virtual void setCTIDialMode(const std::string& mode) = 0;
  virtual void openDialModeUI() = 0;
  virtual void closeDialModeUI() = 0;
  virtual void hideMainWindow() = 0;
  // Gives a button a new icon; while it spins for a call-centre action, the
  // spinner ends on it.
  virtual void setSpinningIcon(CompactButton* button, const Icon& icon) = 0;
  // A bar toast on the call panel during a call, else on the main window.
  virtual void showToast(const std::string& text, const QColor& colour, int ms) = 0;
  virtual void toastError(const std::string& text) = 0;
  // Dialogs over the main window; they return at once. showError without an
  // error shows nothing.
  virtual void showInfo(const std::string& title, const std::string& text) = 0;
  virtual void showError(const base::Error& err) = 0;
  virtual void showConfirm(const std::string& title, const std::string& text, std::function<void(bool)> onResult) = 0;
  // The main window: the parent of its pages and of their dialogs.
  virtual QWidget* mainWindow() const = 0;
  // The video window; null until a call first shows video.
  virtual QWidget* videoWindow() const = 0;
  // The main window's page slot (`showPage`), the dial page, and a page's
  // opener on the dial page ("history", "contacts", "settings", "agents").
  virtual void showPage(QWidget* page) = 0;
  virtual void showDialPage() = 0;
  virtual void setPageOpener(const std::string& page, std::function<void()> open) = 0;
  virtual QWidget* currentPage() const = 0;
  // The main window is built: the other pages are made on it, and the
  // update bar inside its dial page.
  virtual void buildPages(QWidget* window) = 0;
  virtual QWidget* buildUpdateBar(QWidget* dialPage) = 0;
  // The palette changed: every window follows.
  virtual void themeChanged() = 0;
  // The main window's tooltip layer (hover notes of its pages' rows).
  virtual TooltipLayer* mainTip() const = 0;
  // Dials `number` through the dial page's call path, as its call buttons do.
  virtual void dialNumber(const std::string& number, const std::string& peerName, bool video) = 0;
  // Sends one call-centre action (the call-centre buttons' `runCTI`).
  virtual base::Status runCTI(CompactButton* button, const std::string& action, const nlohmann::json& params) = 0;
  // A contact changed: the call panel shows the caller's name again.
  virtual void refreshCallName() = 0;
  // A desktop notification, sent on a task; returns at once.
  virtual void startNotify(const std::string& title, const std::string& body) = 0;
  // The settings page's update section: its rows are the updates'.
  virtual void buildUpdateSection(QVBoxLayout* box) = 0;
  virtual void loadUpdateConfigIntoForm() = 0;
  // The video-call switch of the settings changed: the dial page's video
  // call button follows.
  virtual void videoFeatureChanged() = 0;
  // The video controller switched the call's video on or off: the call
  // panel's video button follows.
  virtual void videoSwitched() = 0;

 protected:
  ~Shell() = default;
};

}  // namespace ui
