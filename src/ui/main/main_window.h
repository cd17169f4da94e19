#pragma once
// The main window's controller: the window with its page slot (`showPage`)
// and dial page (`dial_page.h`: the entry, keypad, call row), the keyboard,
// the dial suggestions (`dial_suggest.h`, over a copy of the address book
// remade on a task), the status row (registration, agent seat, roster,
// auto answer), the title and window icon, message and confirmation dialogs
// (`dialogs.h`), and the tray with its menu. The main window is fitted into
// its screen's available area at each show. It follows the call display,
// registration, agent state and dial mode of `GuiState`, and is the pages'
// and the keypad's port (`ports.h`).
//
// UI thread. The address-book copies and the tray's log-in and log-out run
// on its task groups, closed in the destructor before its window goes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/executor.h"
#include "core/records.h"
#include "ui/kit/icons.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/app/post.h"
#include "ui/kit/tooltip.h"

class QAbstractButton;
class QDialog;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QToolButton;
class QWidget;

namespace ui {

class CompactButton;
class DialContactTable;
class DialEntry;
class DialSuggestLayer;
class HoverIcon;
class HoverNote;
class MainContent;
class NativeWindows;
class PlainText;
class StatusDot;
class TooltipLayer;

class MainWindow final : public Pages, public Keypad {
 public:
  MainWindow(const Services& svc, GuiState& state, EventRoutes& events, NativeWindows& native);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The ports of the controllers made after it.
  void connect(CallCentre& cti, UpdateRows& updates, CallVideo& video);
  // The window with its dial page; `buildPages` makes the other pages on it.
  void buildMainWindow(const std::function<void(QWidget*)>& buildPages = {});
  // The tray, or a wait for a tray host that comes later.
  void buildTray();
  void showMain();
  void bringMainToFront();

  // Whether the window is meant to be up; its own close and shows set it.
  bool shown() const { return shown_; }

  // ---- the call display's share ----
  // A call comes on screen: the window hides, the dial page stays in slot 0
  // with its entry and page buttons off.
  void enterCallMode(int state);
  // Back to idle: the dial page as before the call, the last number typed
  // in again.
  void leaveCallMode();
  // Back to idle with the window up before or through the call: it shows and
  // the entry has the keyboard.
  void showAfterCall();
  // A dial key typed on the panel while a call rings in: it joins the number
  // that was being typed when the call came.
  void keepTypedKey(const std::string& key) override;
  void hideDialSuggest();

  // ---- registration, agent and auto answer as the App holds them ----
  void setRegLabel(const std::string& state);
  void showRegState(const std::string& state);
  void setRegistrarRows(const std::vector<core::RegistrarStatus>& servers);
  void applyAgentState();
  void updateWindowTitle();
  void updateTrayMenu();
  void applyIconColors();
  void showAutoAnswer(bool on);
  // The palette changed: the main window's own texts and icons.
  void refreshThemed();
  // The video-call switch of the settings changed.
  void videoFeatureChanged();

  // ---- the call-centre dial mode's share ----
  void openDialModeUI();
  void closeDialModeUI();
  void hideMainWindow();
  // The dial page's call buttons while a dial mode is on.
  void onCTICallButton();
  void onCTICallButton2();

  // ---- page slot, dial page and keypad ----
  // Puts `page` into slot 0 of the main window's content (the page switch of
  // every page), hiding the tooltip and the dial suggestions.
  void showPage(QWidget* page) override;
  void showDialPage() override;
  // A page other than the dial page hands its opener to the dial page: the
  // page button ("history", "contacts", "settings") or the roster icon
  // ("agents") shows and opens it from then on.
  void setPageOpener(const std::string& page, std::function<void()> open) override;
  QWidget* currentPage() const override;
  void appendDialKey(const std::string& key);
  void onKeypadDigit(const std::string& digit) override;
  void onCallButton() { onCallButtonNamed(""); }
  void onVideoCallButton() { onVideoCallButtonNamed(""); }
  void onCallButtonNamed(const std::string& peerName);
  void onVideoCallButtonNamed(const std::string& peerName);
  // Dials `number` through the call buttons (the list pages' rows).
  void dialNumber(const std::string& number, const std::string& peerName, bool video) override;
  void applyMainCallMode(bool inCall);
  // Swaps the icon and enables or disables the button; nothing for null.
  void setIconButtonEnabled(QAbstractButton* b, const Icon& normal, const Icon& disabled, bool enabled);
  void setKeypadEnabled(bool on);
  void updateCallButton();
  // Dial suggestions.
  void refreshDialSuggestions(const QString& text);
  void pickDialSuggestion(const std::string& number);
  // A key in the dial entry: Enter dials (the highlighted suggestion, if
  // any), Down and Up move through the suggestions. True when taken.
  bool dialEntryKey(int key);
  void scheduleHideDialSuggest();
  void cancelHideDialSuggest();
  bool dialInputFocused() const;

  // ---- dialogs over `parent` (all callers pass the main window); they
  // return at once. showErrorIn without an error shows nothing. ----
  QDialog* showInfoIn(QWidget* parent, const std::string& title, const std::string& text);
  QDialog* showErrorIn(QWidget* parent, const base::Error& err);
  // The buttons of a yes/no question; the default one has the keyboard,
  // so Enter answers as it says.
  struct ConfirmButtons {
    std::string yes = "确定";
    std::string no = "取消";
    bool defaultYes = true;
  };
  QDialog* showConfirmIn(QWidget* parent, const std::string& title, const std::string& text,
                         std::function<void(bool)> onResult, const ConfirmButtons& buttons);
  QDialog* showConfirmIn(QWidget* parent, const std::string& title, const std::string& text,
                         std::function<void(bool)> onResult) {
    return showConfirmIn(parent, title, text, std::move(onResult), ConfirmButtons{});
  }

  // ---- status, title, tray and toggles ----
  std::string appTitle() const;
  void toggleAgentBusy();
  void toggleAutoAnswer();
  // The resource name of the tray and window icon now ("phone-red.png", ...).
  std::string trayIconName() const;

  // ---- what it shows (tests, screenshots) ----
  QWidget* mainWindow() const override { return mainW_; }
  TooltipLayer* mainTip() const override { return mainTip_; }
  QSystemTrayIcon* tray() const { return desk_; }

 private:
  void callSwitched(int from);
  void registrationChanged();
  void dialModeChanged(GuiState::DialModeEnd end);
  void startOutgoing(const core::Call& provisional);
  // A failed call's reason, in a dialog while the window is up.
  void showCallFailed(const std::string& reason);
  void buildDialPage();
  void wireDialInput();
  void onMainKey(int key, const QString& text);
  void dialEntryNumber(const std::string& peerName, bool video);
  // The dial entry's number in its dialled form (core::DialNumber); none
  // after telling why: "请输入号码" for an empty entry, else the error.
  std::optional<std::string> entryNumber();
  void checkMainScale();
  void fitMainWindow(bool place);
  QMenu* buildTrayMenu();
  void updateTrayIcon();
  void setRegistered(bool on);
  void rebuildDialContacts();

  const Services& svc_;
  GuiState& state_;
  NativeWindows& native_;
  CallCentre* cti_ = nullptr;
  UpdateRows* updates_ = nullptr;
  CallVideo* video_ = nullptr;
  bool shown_ = false;     // the window is meant to be up
  bool wasShown_ = false;  // it was when the call came
  PostTarget posts_;  // the tasks' results, the tray's clicks and menu

  QWidget* mainW_ = nullptr;
  MainContent* mainContent_ = nullptr;
  TooltipLayer* mainTip_ = nullptr;
  QSystemTrayIcon* desk_ = nullptr;  // absent without a tray host
  QTimer* trayWait_ = nullptr;       // looks for a tray host that comes after the start
  QMenu* trayMenu_ = nullptr;
  StatusDot* regDot_ = nullptr;
  HoverNote* regNote_ = nullptr;  // the registration text; hover: the registrar rows
  PlainText* regLabel_ = nullptr;
  QWidget* dialPage_ = nullptr;
  DialEntry* dialSelect_ = nullptr;
  DialSuggestLayer* mainSuggest_ = nullptr;
  QTimer* hideSuggestTimer_ = nullptr;
  QWidget* statusRow_ = nullptr;
  HoverIcon* agentIcon_ = nullptr;
  HoverIcon* rosterIcon_ = nullptr;
  HoverIcon* autoAnswerBtn_ = nullptr;
  QToolButton* historyBtn_ = nullptr;
  QToolButton* contactsBtn_ = nullptr;
  QToolButton* settingsBtn_ = nullptr;
  Icon historyIconOff_, contactsIconOff_;
  std::vector<QToolButton*> keypadBtns_;
  QWidget* callRow_ = nullptr;
  CompactButton* callBtn_ = nullptr;
  CompactButton* ctiCallBtn2_ = nullptr;
  CompactButton* videoCallBtn_ = nullptr;
  std::map<std::string, std::function<void()>> pageOpeners_;
  QTimer* scaleTimer_ = nullptr;
  double mainScale_ = 0;
  std::shared_ptr<const DialContactTable> dialContacts_;  // the address book as the suggestions walk it
  std::uint64_t contactsChanged_ = 0;                     // "contact.changed" events seen
  std::uint64_t dialContactsGen_ = 0;                     // the count of them dialContacts_ reflects
  bool dialRebuilding_ = false;                           // a task makes the next copy
  std::unique_ptr<base::TaskGroup> suggestTasks_;         // rebuilds of dialContacts_
  std::unique_ptr<base::TaskGroup> trayTasks_;            // the tray's log-in and log-out requests
  // The entry around a call: the number put back after the last call, and
  // the number being typed when a call rang in, which comes back instead.
  bool inCall_ = false;
  QString restored_;
  std::optional<QString> draft_;
};

}  // namespace ui
