// Call-centre actions of the GUI: the panel's call-centre buttons, the one
// path that sends an action (runCTI) with its busy spinner, the dial mode
// that borrows the dial page for a consultation, transfer or conference
// target, the results, the call phase text and the panel height.

#include "ui/app.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <fmt/format.h>

#include "core/errors.h"
#include "logx/log.h"
#include "ui/app_internal.h"
#include "ui/dial_suggest.h"
#include "ui/buttons.h"
#include "ui/icons.h"
#include "ui/party_rows.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets.h"

namespace ui {

using nlohmann::json;
using namespace detail;

namespace {

const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kRed(0xE5, 0x39, 0x35);
const QColor kDarkGreen(0x2E, 0x7D, 0x32);

// Enables a compact button in its own look, any other widget plainly.
void enableWidget(QWidget* w) {
  if (!w) return;
  w->setEnabled(true);
  if (auto* b = dynamic_cast<CompactButton*>(w)) b->Enable();
}

}  // namespace

// ---- the buttons ----

void App::buildCTIButtons() {
  // consult is the first button made, so it stands for the whole set: a second call makes no
  // duplicates. The buttons are children of callW_, which must exist first.
  if (cti_.consult || !callW_) return;
  const IconSet& set = icons();
  auto make = [&](const Icon& icon, const QColor& colour, int iconSize, const char* tip,
                  std::function<void(CompactButton*)> tap) {
    auto* b = CompactButton::Panel(icon, colour, nullptr, 36, callW_);
    // The tap handler is given its own button, so that runCTI can spin the one that was pressed.
    b->SetOnTap([b, tap = std::move(tap)] { tap(b); });
    b->SetIconSize(iconSize);
    b->setTip(callTip_, QString::fromUtf8(tip));
    b->setProperty(kPanelKeep, true);
    // Each button starts hidden; building the set shows none of them.
    b->hide();
    return b;
  };
  // Consult and transfer need a number first, so a tap sends nothing: it opens the dial mode, and
  // onCTICallButton or onCTICallButton2 sends the action once a number is typed.
  cti_.consult = make(set.consult, kBlue, 16, "咨询", [this](CompactButton*) { enterCTIDialMode("consult"); });
  cti_.transfer = make(set.transfer, kBlue, 16, "转移", [this](CompactButton*) { enterCTIDialMode("transfer"); });
  // Sent at once with an empty members list, whereas the add-member button below goes through the
  // dial mode to collect a number.
  cti_.conference = make(set.conference, kBlue, 18, "会议", [this](CompactButton* b) {
    (void)runCTI(b, "addConferenceMembers", json{{"members", json::array()}});
  });
  cti_.threeWay = make(set.threeway, kBlue, 22, "三方通话",
                       [this](CompactButton* b) { (void)runCTI(b, "consultThreeWay"); });
  cti_.consultTransfer = make(set.consultTransfer, kBlue, 18, "转移",
                              [this](CompactButton* b) { (void)runCTI(b, "consultTransfer"); });
  cti_.finishConsult = make(set.stopWhite, kRed, 18, "结束咨询",
                            [this](CompactButton* b) { (void)runCTI(b, "finishConsult"); });
  // One button serves both directions: monitorWhisper_ is read at the tap, not when the button is
  // made, so the action follows the current state.
  cti_.whisper = make(set.whisper, kBlue, 18, "耳语", [this](CompactButton* b) {
    (void)runCTI(b, monitorWhisper_ ? "stopWhisper" : "whisper");
  });
  cti_.intervene = make(set.intervene, kBlue, 18, "插话", [this](CompactButton* b) { (void)runCTI(b, "intervene"); });
  cti_.intercept = make(set.intercept, kBlue, 18, "强拦", [this](CompactButton* b) { (void)runCTI(b, "intercept"); });
  cti_.addMember = make(set.addMember, kBlue, 18, "添加成员",
                        [this](CompactButton*) { enterCTIDialMode("conference"); });
  cti_.finishConference = make(set.endConference, kRed, 19, "结束会议",
                               [this](CompactButton* b) { (void)runCTI(b, "finishConference"); });
}

// ---- sending ----

base::Status App::runCTI(CompactButton* button, const std::string& action, const json& params) {
  // Only one action may be in flight. Another tap on the button already spinning is refused
  // silently, any other request also shows a toast, and both get ErrCTIBusy.
  if (ctiInFlight_) {
    if (!button || button != ctiPending_) showToast("上一个操作尚未完成", QColor(0x4A, 0x50, 0x5A, 0xF2), 1000);
    return base::Fail(core::ErrCTIBusy());
  }
  // A missing core is turned into an ordinary send failure, so it is logged and shown the same
  // way.
  base::Result<std::string> seq =
      core_ ? core_->SendCTICommand(action, params) : base::Result<std::string>(base::Fail(core::ErrNoTelephony()));
  if (!seq) {
    logx::Warn("发送 CTI 指令失败", {{"action", action}, {"err", seq.error()}});
    showToast("指令发送失败：" + seq.error().Message(), QColor(0xD9, 0x53, 0x4F, 0xF2), 2000);
    return base::Fail(seq.error());
  }
  // Set only after the send was accepted, so a failed send leaves no state to undo. The flag then
  // stays up until ctiRestore, even when no button spins.
  ctiInFlight_ = true;
  ctiSpinAt_ = ctiNow();
  // A new generation makes any delayed restore still queued for an earlier action do nothing,
  // instead of ending this one early.
  ++ctiSpinGen_;
  logx::Info("CTI 指令已发出（在途）", {{"action", action}, {"withButton", button != nullptr}});
  startCTISpin(button);
  return base::Ok();
}

// ---- the spinner ----

CompactButton* App::ctiPending() const { return ctiPending_.data(); }

void App::startCTISpin(CompactButton* button) {
  const auto& frames = ctiSpinFrames();
  // Without a button, an icon to put back or frames to show, the action is still in flight but
  // ctiPending_ is not set here, so nothing is animated.
  if (!button || !button->iconSource() || frames.empty()) return;
  ctiPending_ = button;
  // The icon is kept before the first frame replaces it; ctiRestore puts it back.
  ctiPendingRes_ = button->iconSource();
  ctiSpinFrame_ = 0;
  button->SetIcon(frames[0]);
  logx::Debug("按钮进入转圈", {{"frames", int(frames.size())}});
  // The timer is made on first use and then reused; each tick reads ctiPending_ anew, so it serves
  // whichever button spins.
  if (!ctiSpinTimer_) {
    ctiSpinTimer_ = new QTimer(uiCtx_);
    ctiSpinTimer_->setInterval(90);
    QObject::connect(ctiSpinTimer_, &QTimer::timeout, uiCtx_, [this] {
      // The ticker is stopped on the UI thread before the restore, so a tick
      // never lands on a restored icon.
      const auto& f = ctiSpinFrames();
      if (!ctiPending_ || f.empty()) return;
      // Wraps to the first frame after the last: with 8 frames, index 7 is followed by 0.
      ctiSpinFrame_ = (ctiSpinFrame_ + 1) % int(f.size());
      ctiPending_->SetIcon(f[std::size_t(ctiSpinFrame_)]);
    });
  }
  ctiSpinTimer_->start();
}

// Ends the action in flight, but keeps a button's spinner up for at least 500 ms so that a quick
// answer does not just flicker. Without a button there is nothing to hold and the state ends at
// once.
void App::stopCTISpin() {
  if (!ctiInFlight_) return;
  logx::Debug("CTI 在途结束", {{"hasButton", ctiPending_ != nullptr}});
  if (ctiSpinTimer_) ctiSpinTimer_->stop();
  auto age = ctiNow() - ctiSpinAt_;
  if (ctiPending_ && age < std::chrono::milliseconds(500)) {
    // A result 120 ms after the send restores the button 380 ms later. Until then ctiInFlight_
    // stays true, and runCTI still refuses a new action.
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(500) - age);
    unsigned gen = ctiSpinGen_;
    QTimer::singleShot(std::max<long>(rest.count(), 0), uiCtx_, [this, gen] {
      // The state may have been reset, or a newer action sent, while this waited. Both checks must
      // hold, or the restore would end an action that is not its own.
      if (gen == ctiSpinGen_ && ctiInFlight_) ctiRestore();
    });
    return;
  }
  ctiRestore();
}

// Takes the button and its saved icon out of the shared state before touching the button, so the
// state is already idle when the icon is set. A missing button or icon is simply passed over.
void App::ctiRestore() {
  ctiInFlight_ = false;
  CompactButton* b = ctiPending_.data();
  ctiPending_.clear();
  Icon res = std::move(ctiPendingRes_);
  ctiPendingRes_.reset();
  if (b && res) b->SetIcon(res);
}

// ctiClock_, when set, replaces the steady clock, so elapsed time can be controlled from outside.
// The send time and the age must both come from here to be comparable.
std::chrono::steady_clock::time_point App::ctiNow() const {
  return ctiClock_ ? ctiClock_() : std::chrono::steady_clock::now();
}

void App::setSpinningIcon(CompactButton* button, const Icon& icon) {
  if (!button) return;
  if (ctiInFlight_ && ctiPending_ == button) {
    // Setting the icon directly would be overwritten by the next tick and then by the restore, so
    // only the icon to restore is exchanged.
    ctiPendingRes_ = icon;
    return;
  }
  button->SetIcon(icon);
}

// The end of a call ends the in-flight state at once: the panel's buttons
// are re-parented or hidden, a restore later would find a stale button.
void App::resetCTIForIdle() {
  if (ctiSpinTimer_) ctiSpinTimer_->stop();
  if (ctiInFlight_) {
    logx::Debug("CTI 在途结束", {{"hasButton", ctiPending_ != nullptr}});
    // Cancels a restore that stopCTISpin may have delayed; the one below happens immediately.
    ++ctiSpinGen_;
    ctiRestore();
  }
  // The dial mode picks a target for the current call, so it ends with it.
  if (!ctiDialMode_.empty()) exitCTIDialMode();
}

// ---- dial mode ----

void App::enterCTIDialMode(const std::string& mode) {
  ctiDialMode_ = mode;
  showDialPage();
  if (mainW_) {
    mainW_->show();
    mainW_->activateWindow();
  }
  mainShown_ = true;
  bringMainToFront();
  // The entry may hold an old number or be locked during a call; the target has to be typed
  // afresh.
  if (dialSelect_) {
    dialSelect_->clear();
    dialSelect_->setReadOnly(false);
    dialSelect_->setEnabled(true);
  }
  setKeypadEnabled(true);
  enableWidget(callBtn_);
  // A target is only reached through a call-centre action, so video is not offered;
  // exitCTIDialMode decides anew whether the button shows.
  if (videoCallBtn_) videoCallBtn_->hide();
  updateCallButton();
  logx::Info("进入 CTI 拨号模式", {{"mode", mode}});
}

void App::exitCTIDialMode() {
  ctiDialMode_.clear();
  if (ctiCallBtn2_) ctiCallBtn2_->hide();
  // Visibility is worked out from the core's present state, not restored from before the dial
  // mode, so a change made meanwhile is respected.
  if (videoCallBtn_) videoCallBtn_->setVisible(core_ && core_->VideoUsable());
  updateCallButton();
}

// Leaves the dial mode and hides the main window that entering it brought up. mainShown_ must
// change together with the window.
void App::finishCTIDial() {
  exitCTIDialMode();
  if (mainW_) mainW_->hide();
  mainShown_ = false;
}

// A short notice over the main window, as every other one.
void App::showInfo(const std::string& title, const std::string& text) { showInfoIn(mainW_, title, text); }

namespace {

// A missing entry reads as empty, so the callers' check for an empty number covers it too.
std::string typedNumber(const QLineEdit* entry) {
  return entry ? entry->text().trimmed().toStdString() : std::string();
}

}  // namespace

// Sends the typed number as the target of the current dial mode. The mode stays open after
// sending; onCTIResult closes it when the answer arrives.
void App::onCTICallButton() {
  std::string number = typedNumber(dialSelect_);
  if (number.empty()) {
    showInfo("提示", "请输入号码");
    return;
  }
  const char* action = nullptr;
  json params;
  if (ctiDialMode_ == "consult") {
    action = "consult";
    params = {{"target", number}};
  } else if (ctiDialMode_ == "transfer") {
    action = "transfer";
    params = {{"target", number}};
  } else if (ctiDialMode_ == "conference") {
    action = "addConferenceMembers";
    // Members travel as an array even for one number: "1002" becomes {"members":["1002"]}, while
    // the other two modes send {"target":"1002"}.
    params = {{"members", json::array({number})}};
  } else {
    return;
  }
  // The dial page's call button spins when it is a compact button.
  auto* spin = dynamic_cast<CompactButton*>(static_cast<QWidget*>(callBtn_));
  // Success here means only that the command was sent, so a number is remembered even if the
  // action later fails, but not if sending was refused.
  if (runCTI(spin, action, params) && core_) core_->AddRecentDial(number);
}

void App::onCTICallButton2() {
  std::string number = typedNumber(dialSelect_);
  if (number.empty()) {
    showInfo("提示", "请输入号码");
    return;
  }
  // The second button offers the combined action of the mode: a three-way call for consult, a
  // consulted transfer for transfer. Conference has none and sends nothing.
  const char* action = ctiDialMode_ == "consult"    ? "consultThreeWay"
                       : ctiDialMode_ == "transfer" ? "consultTransfer"
                                                    : nullptr;
  if (!action) return;
  if (runCTI(ctiCallBtn2_, action, json{{"target", number}}) && core_) core_->AddRecentDial(number);
}

// ---- results ----

void App::onCTIResult(const core::Event& ev) {
  // Comes before the early returns below, so every result frees the in-flight state, whichever
  // action it names.
  stopCTISpin();
  const json& d = *ev.Data;
  std::string action = str(d, "action").value_or("");
  // A missing or non-boolean "success" counts as a failure.
  bool ok = flag(d, "success");
  std::string message = str(d, "message").value_or("");
  std::string code = str(d, "code").value_or("");
  // Fetching the agent list is not a dial action: it has its own default error text, and its
  // result never closes an open dial mode.
  if (action == "listAgents") {
    if (!ok) {
      std::string text = message.empty() ? "获取在线座席失败" : message;
      logx::Warn("获取在线座席失败", {{"code", code}, {"message", text}});
      toastError(text);
    }
    return;
  }
  // Must be worked out before the mode is left, because exitCTIDialMode clears ctiDialMode_.
  bool ofDialMode = ctiDialAction(ctiDialMode_, action);
  if (ok) {
    if (ofDialMode) finishCTIDial();
    return;
  }
  std::string text = message.empty() ? "操作失败" : message;
  logx::Warn("CTI 操作失败", {{"code", code}, {"message", text}});
  toastError(text);
  // A failed dial action closes the mode just as a successful one does; a failure of an unrelated
  // action leaves the user's typing alone.
  if (ofDialMode) {
    exitCTIDialMode();
    if (mainW_) mainW_->hide();
    mainShown_ = false;
  }
}

// ---- state text, phase and height ----

std::string App::ownAccount() const { return core_ ? core_->Registration().Account : std::string(); }

bool App::ctiOwner(const core::CTIState& st) const { return isCTIOwner(st, ownAccount()); }

void App::setStateText(const QString& text) {
  if (callStateLabel_ && callStateLabel_->Full() != text) callStateLabel_->SetText(text);
}

QColor App::themeForegroundNRGBA() {
  auto c = themeColorNRGBA("foreground");
  return QColor(c[0], c[1], c[2], c[3]);
}

// The talk state picks the rows: the two-party rows, or the rows of a
// consultation, three-way call, monitored call or conference.
void App::rebuildPanel(int kind) {
  // No active call, or one without a talk state, is treated as a two-party call.
  std::string talk = activeCall_ && !activeCall_->CTI.TalkState.empty() ? activeCall_->CTI.TalkState : "twoParty";
  if (talk == "twoParty") {
    rebuildCallRows(kind);
    return;
  }
  rebuildTalkRows();
}

PlainText* App::ctiText(const QString& text) const { return PlainText::Themed(text, false, themeSize("text")); }

void App::applyCallPhase(const std::optional<core::Call>& call) {
  // The phase text belongs to an outgoing call only; in other states it would overwrite their own
  // text. Phases other than the two below leave the label unchanged.
  if (!callStateLabel_ || !call || uiState_ != kOutgoing) return;
  if (call->CTI.CallPhase == "dialing") setStateText("呼叫中");
  if (call->CTI.CallPhase == "ringing") setStateText("振铃中");
}

void App::applyCallPanelHeight() {
  if (!callW_) return;
  int h = panelHeightFor(callPanelRows_);
  // The earlier setFixedSize pinned both limits, and a resize to another height would be held to
  // them. They are opened first, then fixed again at the new size.
  callW_->setMinimumSize(0, 0);
  callW_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  callW_->resize(kPanelW, h);
  callW_->setFixedSize(kPanelW, h);
  placeCallWindow();
}

void App::setCallPanelHeightDynamic(int rows) {
  if (!callW_) return;
  // Clamped before the comparison, so an out-of-range request that ends at the current count
  // causes no resize or move.
  rows = clampPanelRows(rows);
  if (rows == callPanelRows_) return;
  callPanelRows_ = rows;
  applyCallPanelHeight();
}

}  // namespace ui
