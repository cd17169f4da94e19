#pragma once
// What a window's controller is given: the program's services, the state
// several windows show (`GuiState`), and the narrow ports of the windows it
// may ask something of. Each port is the owner's own surface (the main
// window's pages and keypad, the video window's call video, the
// call-centre actions, the update rows); messages to the user are the GUI
// controller's. The GUI controller (ui::App) makes the controllers and
// gives each its ports; no controller knows another's class. UI thread
// only, but for Services, whose members any task may read.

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

// The display text of a call, whether its contact is starred, its note.
struct CallDisplay {
  std::string text;
  bool starred = false;
  std::string note;
};

// The program as the windows use it; any of it may be absent in tests.
struct Services {
  std::shared_ptr<core::App> core;
  std::shared_ptr<config::Config> cfg;  // the shared settings, read on the UI thread
  std::shared_ptr<AudioDevices> audio;
  std::string cfgPath;  // the settings file (empty: the settings are not saved)
  // Restarts the program (nothing without a restart function); ends it.
  std::function<void()> restart;
  std::function<void()> quit;

  core::App* app() const { return core.get(); }
  // Saves the shared settings after `change`, both under the App's lock.
  void persistConfig(const std::function<void(config::Config&)>& change = {}) const;
  // The contact that owns `number`, if any.
  std::optional<core::Contact> contactFor(const std::string& number) const;
  CallDisplay callDisplay(const std::optional<core::Call>& call) const;
};

// Messages to the user: bar toasts on the call panel during a call, else on
// the main window; dialogs over the main window (they return at once;
// showError without an error shows nothing); desktop notifications, sent on
// a task.
class Notices {
 public:
  virtual void showToast(const std::string& text, const QColor& colour, int ms) = 0;
  virtual void toastError(const std::string& text) = 0;
  virtual void showInfo(const std::string& title, const std::string& text) = 0;
  virtual void showError(const base::Error& err) = 0;
  virtual void showConfirm(const std::string& title, const std::string& text, std::function<void(bool)> onResult) = 0;
  virtual void startNotify(const std::string& title, const std::string& body) = 0;

 protected:
  ~Notices() = default;
};

// The main window's page slot, as the list and settings pages use it.
class Pages {
 public:
  // The main window: the parent of its pages and of their dialogs.
  virtual QWidget* mainWindow() const = 0;
  // Its tooltip layer (hover notes of the pages' rows).
  virtual TooltipLayer* mainTip() const = 0;
  virtual void showPage(QWidget* page) = 0;
  virtual void showDialPage() = 0;
  // A page's opener on the dial page ("history", "contacts", "settings", "agents").
  virtual void setPageOpener(const std::string& page, std::function<void()> open) = 0;
  virtual QWidget* currentPage() const = 0;
  // Dials `number` through the dial page's call path, as its call buttons do.
  virtual void dialNumber(const std::string& number, const std::string& peerName, bool video) = 0;

 protected:
  ~Pages() = default;
};

// The dial page's keypad, as the call panel types into it.
class Keypad {
 public:
  // A dial key typed on the call panel: as a tap on the keypad.
  virtual void onKeypadDigit(const std::string& digit) = 0;
  // A dial key typed on the panel while a call rings in: kept for the entry.
  virtual void keepTypedKey(const std::string& key) = 0;

 protected:
  ~Keypad() = default;
};

// The call's video (the video window's).
class CallVideo {
 public:
  virtual bool videoOn() const = 0;
  virtual bool callHasVideo() const = 0;
  virtual void setVideoEnabled(bool on) = 0;
  // A video call dialled from the main window.
  virtual void onVideoDial() = 0;
  // The video window; null until a call first shows video.
  virtual QWidget* videoWindow() const = 0;

 protected:
  ~CallVideo() = default;
};

struct PanelRows;
struct RowItem;

// The call-centre actions and rows (the call-centre controller's).
class CallCentre {
 public:
  // Sends one call-centre action; `button`, when given, spins until its result.
  virtual base::Status runCTI(CompactButton* button, const std::string& action,
                              const nlohmann::json& params = nullptr) = 0;
  // Gives a button a new icon; while it spins, the spinner ends on it.
  virtual void setSpinningIcon(CompactButton* button, const Icon& icon) = 0;
  // The dial page's call buttons while a dial mode is on: the mode's action
  // for `number` (the first button), or its second action.
  virtual void dialModeCall(const std::string& number, CompactButton* spin) = 0;
  virtual void dialModeCall2(const std::string& number, CompactButton* spin) = 0;
  // The call panel is built: the call-centre buttons are made on its
  // window, their hover notes on its tooltip layer.
  virtual void panelBuilt(QWidget* window, TooltipLayer* tip) = 0;
  // The call-centre buttons of a talking two-party call's first row.
  virtual std::vector<RowItem> twoPartyButtons() = 0;
  // The rows of the active call's call-centre talk state, described for the
  // panel to lay out (`panel_rows.h`); the widgets made for them note on `tip`.
  virtual PanelRows talkRows(TooltipLayer* tip) = 0;

 protected:
  ~CallCentre() = default;
};

// The update rows of the settings page and the update bar of the dial page
// (the updates').
class UpdateRows {
 public:
  virtual QWidget* buildUpdateBar(QWidget* dialPage) = 0;
  virtual void buildUpdateSection(QVBoxLayout* box) = 0;
  virtual void loadUpdateConfigIntoForm() = 0;

 protected:
  ~UpdateRows() = default;
};

// The App's events by name: a controller routes the events it follows to
// methods of its own. Handlers run on the UI thread in the order they were
// routed, after the GUI controller has taken the event into `GuiState`.
class EventRoutes {
 public:
  using Handler = std::function<void(const nlohmann::json& data)>;
  void route(const std::string& name, Handler handler) { routes_.push_back({name, std::move(handler)}); }
  void dispatch(const std::string& name, const nlohmann::json& data) const {
    for (const auto& r : routes_)
      if (r.name == name) r.handler(data);
  }

 private:
  struct Route {
    std::string name;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace ui
