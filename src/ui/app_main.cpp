// The main window and its dial page, the tray, registration and agent state.

#include "ui/app.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <fmt/format.h>

#include "logx/log.h"
#include "ui/app_internal.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets.h"

namespace ui {

using nlohmann::json;
using namespace detail;

namespace {

// The main window: closing it hides it (the program lives in the tray).
class MainWindow : public QWidget {
 public:
  explicit MainWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

 protected:
  // Ignoring the event keeps the window and the child widgets App points to alive, so showMain()
  // can show the same window again. The callback runs after hide() and may be empty.
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    hide();
    if (onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

void App::buildMainWindow() {
  // Closing by the user goes past App's own show and hide code, so the flag is cleared here.
  // showCallFailed() reads it to choose between a dialog and a log line.
  auto* w = new MainWindow([this] { mainShown_ = false; });
  mainW_ = w;
  w->setWindowTitle(kMainTitle);
  // Red is what trayIconName() gives for any state but registered; applyIconColors() replaces it
  // later.
  w->setWindowIcon(toQIcon(icons().phoneRed));
  auto* box = new QVBoxLayout(w);
  // The status row: registration dot and text.
  auto* status = new QWidget(w);
  auto* row = new RecordLayout(statusRowLayout{}, status);
  regDot_ = new StatusDot(status);
  mainTip_ = new TooltipLayer(w);
  regNote_ = new HoverNote("未注册", "", mainTip_, 13, status);
  // regLabel_ points at the note's own text, so setRegLabel() changes the words and colour while
  // onRegister() feeds the rows through regNote_.
  regLabel_ = regNote_->text();
  regLabel_->SetColor(registrationColor(core::kRegUnregistered));
  row->addWidget(regDot_);
  row->addWidget(regNote_);
  box->addWidget(status);
  watchThemeChanges(w, [this] { refreshThemed(); });
  dialEntry_ = new QLineEdit(w);
  dialEntry_->setPlaceholderText("输入号码");
  box->addWidget(dialEntry_);
  auto* pad = new QGridLayout();
  const char* keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
  for (int i = 0; i < 12; ++i) {
    auto* b = new QPushButton(keys[i], w);
    // The handler runs long after this loop, so it holds its own copy of the key.
    std::string k = keys[i];
    QObject::connect(b, &QPushButton::clicked, w, [this, k] {
      // While talking a key is a tone for the peer and for the local speaker, and the entry keeps
      // its text. In other states it goes into the entry.
      if (uiState_ == kTalking) {
        if (core_ && !activeCallID_.empty()) (void)core_->SendDTMF(activeCallID_, k);
        if (audioMgr_) audioMgr_->PlayDTMF(k);
        return;
      }
      dialEntry_->insert(q(k));
    });
    // Three keys to a row: index 9, "*", lands in row 3, column 0, and index 11, "#", in row 3,
    // column 2.
    pad->addWidget(b, i / 3, i % 3);
    keypadBtns_.push_back(b);
  }
  box->addLayout(pad);
  box->addStretch(1);
  callBtn_ = new QPushButton("呼叫", w);
  QObject::connect(callBtn_, &QPushButton::clicked, w, [this] { dial(); });
  // Enter does not pass through the button, so dial() checks the state itself instead of relying
  // on the button being disabled.
  QObject::connect(dialEntry_, &QLineEdit::returnPressed, w, [this] { dial(); });
  box->addWidget(callBtn_);
  w->resize(300, 420);
}

// Starts a call from idle only. The call record is filled with just the ID, direction and number,
// enough for the panel to show the number and for the buttons to address the call.
void App::dial() {
  if (!core_ || uiState_ != kIdle) return;
  std::string number = dialEntry_->text().trimmed().toStdString();
  if (number.empty()) return;
  auto id = core_->Dial(base::Context::Background(), number);
  // Nothing has been stored yet, so a failed attempt leaves no call ID behind.
  if (!id) {
    logx::Warn("呼叫失败", {{"err", id.error()}});
    toastError(id.error().Message());
    return;
  }
  core::Call provisional;
  provisional.ID = *id;
  provisional.Direction = core::kDirOutgoing;
  provisional.Remote = number;
  activeCallID_ = *id;
  activeCall_ = provisional;
  savedNumber_ = number;
  // The entry check saw kIdle, so kOutgoing here means the state changed while Dial() ran; the
  // switch is then not made twice.
  if (uiState_ != kOutgoing) setCallUI(kOutgoing, activeCall_);
}

void App::buildTray() {
  // Without a tray desk_ is not created; updateTrayMenu() and applyIconColors() test for that.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  desk_ = new QSystemTrayIcon();
  auto* menu = new QMenu();
  // uiCtx_ is the context of these connections: the handlers run on its thread and end with it.
  QObject::connect(menu->addAction("显示主界面"), &QAction::triggered, uiCtx_, [this] { showMain(); });
  QObject::connect(menu->addAction("退出"), &QAction::triggered, uiCtx_, [this] { Quit(); });
  desk_->setContextMenu(menu);
  QObject::connect(desk_, &QSystemTrayIcon::activated, uiCtx_, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) showMain();
  });
  // Icon and tooltip are set before show(), so the tray does not start with an empty icon.
  applyIconColors();
  updateTrayMenu();
  desk_->show();
  logx::Info("托盘图标已显示");
}

// trayRegistered_ moves only on a settled result. Going from registered to registering keeps the
// registered tooltip, while trayIconName(), which reads regState_, already gives red.
void App::setRegState(const std::string& state) {
  regState_ = state;
  if (state == core::kRegRegistered) trayRegistered_ = true;
  if (state == core::kRegFailed || state == core::kRegUnregistered) trayRegistered_ = false;
}

void App::setRegLabel(const std::string& state) {
  if (regDot_) regDot_->setState(state);
  if (!regLabel_) return;
  regLabel_->SetColor(registrationColor(state));
  // The default covers every state not tested below.
  const char* text = "未注册";
  if (state == core::kRegRegistered) text = "已注册";
  else if (state == core::kRegRegistering) text = "注册中";
  else if (state == core::kRegFailed) text = "注册失败";
  regLabel_->SetText(text);
}

void App::applyAgentState() {
  if (!regDot_) return;
  std::string status;
  // The first set flag wins: an agent both on leave and busy shows "leave". An empty status stands
  // for signed out or no flag set.
  if (agentOnline_) status = agentLeave_ ? "leave" : agentIsWork_ ? "work" : agentBusy_ ? "busy" : "";
  regDot_->setAgentStatus(status);
  applyIconColors();
}

// Registration outranks the agent: a busy agent whose registration failed gets red. Among the
// agent flags busy and leave come before work, a different order from the dot's status.
std::string App::trayIconName() const {
  if (regState_ != core::kRegRegistered) return "phone-red.png";
  if (agentOnline_ && (agentBusy_ || agentLeave_)) return "phone-yellow.png";
  if (agentOnline_ && agentIsWork_) return "phone-blue.png";
  return "phone-green.png";
}

void App::refreshThemed() {
  // The panel's own texts follow the palette; the registration colours stay.
  for (QWidget* w : {static_cast<QWidget*>(callStateLabel_), static_cast<QWidget*>(callTimerLabel_),
                     static_cast<QWidget*>(callName_)})
    if (w) w->update();
  if (regLabel_) regLabel_->Refresh();
}

void App::updateWindowTitle() {
  if (!mainW_ || !core_) return;
  auto account = core_->Registration().Account;
  // The account goes after kMainTitle because bringMainToFront() finds the window by that prefix.
  mainW_->setWindowTitle(account.empty() ? QString(kMainTitle) : q(std::string(kMainTitle) + " - " + account));
}

void App::updateTrayMenu() {
  if (!desk_) return;
  desk_->setToolTip(trayRegistered_ ? "RAVI 软电话（已注册）" : "RAVI 软电话（未注册）");
}

void App::applyIconColors() {
  const auto& set = icons();
  std::string name = trayIconName();
  const Icon& icon = name == "phone-red.png"      ? set.phoneRed
                     : name == "phone-yellow.png" ? set.phoneYellow
                     : name == "phone-blue.png"   ? set.phoneBlue
                                                  : set.phoneGreen;
  if (desk_) desk_->setIcon(toQIcon(icon));
  if (mainW_) mainW_->setWindowIcon(toQIcon(icon));
}

void App::setAutoAnswer(bool on) { autoAnswer_ = on; }

// Merges a partial update: a field the event lacks keeps its earlier value. The event must carry
// data.
void App::onAgent(const core::Event& ev) {
  const json& d = *ev.Data;
  if (auto v = str(d, "displayName")) agentDisplayName_ = *v;
  if (auto v = str(d, "agentMode")) agentMode_ = *v;
  bool online = agentMode_ != "none";
  if (auto v = optFlag(d, "isBusy")) agentBusy_ = *v && online;
  if (auto v = optFlag(d, "isWork")) agentIsWork_ = *v && online;
  if (auto v = optFlag(d, "isLeave")) agentLeave_ = *v && online;
  // Mode "none" also clears the flags this event did not mention, so no old busy or leave mark
  // survives a sign-out.
  if (!online) agentBusy_ = agentIsWork_ = agentLeave_ = false;
  agentOnline_ = online;
  applyAgentState();
  std::string talk = activeCall_ && !activeCall_->CTI.TalkState.empty() ? activeCall_->CTI.TalkState : "twoParty";
  // The talking panel has buttons for signed-in agents only, so a change of sign-in has to rebuild
  // it. No call or an empty TalkState counts as two-party.
  if (uiState_ == kTalking && talk == "twoParty") rebuildPanel(2);
  if (!online && !ctiDialMode_.empty()) {
    ctiDialMode_.clear();
    if (mainShown_ && mainW_) mainW_->hide();
    // hide() sends no close event, so MainWindow's callback does not run and the flag is cleared
    // by hand.
    mainShown_ = false;
  }
}

void App::onRegister(const core::Event& ev) {
  const json& d = *ev.Data;
  auto state = str(d, "state");
  if (!state) return;
  // The state is stored first because the icon and tooltip updates at the end read it.
  setRegState(*state);
  setRegLabel(*state);
  // The list is replaced, not merged: an event without a registrars array leaves the hover note
  // with no rows.
  regServers_.clear();
  if (d.contains("registrars") && d["registrars"].is_array()) {
    for (const auto& r : d["registrars"]) {
      if (!r.is_object()) continue;
      // An entry that does not convert is left out and the rest of the list is still used.
      try {
        regServers_.push_back(r.get<core::RegistrarStatus>());
      } catch (const json::exception&) {
      }
    }
  }
  if (regNote_) {
    std::vector<serverTipRow> rows;
    for (const auto& r : regServers_) rows.push_back({r.Server, r.OK});
    regNote_->SetRows(std::move(rows));
  }
  applyIconColors();
  updateTrayMenu();
  updateWindowTitle();
}

void App::applyMainCallMode(bool inCall) {
  if (callBtn_) callBtn_->setEnabled(!inCall);
  // Read-only rather than disabled, so the number can still be selected and copied during a call.
  if (dialEntry_) dialEntry_->setReadOnly(inCall);
}

void App::setKeypadEnabled(bool on) {
  for (auto* b : keypadBtns_) b->setEnabled(on);
}

void App::showMain() {
  if (!mainW_) return;
  // The controls are matched to the call state before the window appears.
  applyMainCallMode(uiState_ != kIdle);
  mainW_->show();
  mainShown_ = true;
  mainW_->activateWindow();
  bringMainToFront();
}

}  // namespace ui
