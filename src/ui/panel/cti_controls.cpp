// The call-centre controller (cti_controls.h): the buttons, sending and the
// spinner, the dial mode and the results.

#include "ui/panel/cti_controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <fmt/format.h>

#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/kit/buttons.h"
#include "ui/kit/icons.h"
#include "ui/panel/party_rows.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

using nlohmann::json;
using namespace detail;

namespace {

// Blue marks the actions that open or extend a call-centre call; red is for the two that finish a
// consultation or a conference.
const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kRed(0xE5, 0x39, 0x35);

}  // namespace

CTIControls::CTIControls(const Services& svc, GuiState& state, EventRoutes& events, Notices& notices, CallVideo& video)
    : svc_(svc), state_(state), notices_(notices), video_(video) {
  // The spinner and the dial mode end with the call.
  state_.callEnding.subscribe([this] { resetCTIForIdle(); });
  // An agent signed out ends the dial mode, and the main window goes.
  state_.agentChanged.subscribe([this] {
    // The online check keeps an agent change that leaves the agent signed in from closing the dial
    // page in the middle of choosing a number. The mode is tested too, so that signing out with no
    // dial mode active sets nothing.
    if (!state_.agent().online && !state_.dialMode().empty()) state_.setDialMode("", GuiState::DialModeEnd::Done);
  });
  events.route("cti.result", [this](const json& d) { onCTIResult(d); });
}

// The spinner's ticker and a delayed restore go with the receiver.
CTIControls::~CTIControls() { posts_.close(); }

// ---- the buttons ----

void CTIControls::panelBuilt(QWidget* window, TooltipLayer* tip) {
  // The buttons are made once: a second call finds `consult` set and returns. The row builders
  // hand out these same pointers on each rebuild and change only their icons and tips, so they
  // must outlive the rows they appear in.
  if (cti_.consult || !window) return;
  const IconSet& set = icons();
  auto make = [&](const Icon& icon, const QColor& colour, int iconSize, const char* tipText,
                  std::function<void(CompactButton*)> tap) {
    auto* b = CompactButton::Panel(icon, colour, nullptr, 36, window);
    // The tap handler is given its own button, so that an action passed to runCTI can spin the
    // very button that was pressed.
    b->SetOnTap([b, tap = std::move(tap)] { tap(b); });
    b->SetIconSize(iconSize);
    b->setTip(tip, QString::fromUtf8(tipText));
    // A screen reader names it by its first tip.
    b->setAccessibleName(QString::fromUtf8(tipText));
    b->setProperty(kPanelKeep, true);
    b->hide();
    return b;
  };
  // Consult, transfer and add member send nothing here. They only open the dial mode, and the
  // command goes out from dialModeCall once a number is chosen.
  cti_.consult = make(set.consult, kBlue, 16, "咨询", [this](CompactButton*) { enterCTIDialMode("consult"); });
  cti_.transfer = make(set.transfer, kBlue, 16, "转移", [this](CompactButton*) { enterCTIDialMode("transfer"); });
  cti_.conference = make(set.conference, kBlue, 18, "会议", [this](CompactButton* b) {
    (void)runCTI(b, "addConferenceMembers", json{{"members", json::array()}});
  });
  cti_.threeWay = make(set.threeway, kBlue, 22, "三方通话",
                       [this](CompactButton* b) { (void)runCTI(b, "consultThreeWay"); });
  cti_.consultTransfer = make(set.consultTransfer, kBlue, 18, "转移",
                              [this](CompactButton* b) { (void)runCTI(b, "consultTransfer"); });
  cti_.consultTransfer->setAccessibleName("咨询转移");  // not the same as the plain transfer
  cti_.finishConsult = make(set.stopWhite, kRed, 18, "结束咨询",
                            [this](CompactButton* b) { (void)runCTI(b, "finishConsult"); });
  // `monitorWhisper_` is read when the tap happens, not when the button is made, so one button
  // both starts and stops whispering according to the phase monitorRows saw last.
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

std::vector<RowItem> CTIControls::twoPartyButtons() {
  const auto& call = state_.call().call;
  // During a consultation talkRows supplies its own buttons, so these three are withheld both when
  // the call is itself the consultation and when it has one in progress.
  if (!state_.agent().online || !call || call->Consult || call->CTI.ConsultInProgress) return {};
  const auto& ic = icons();
  if (cti_.conference) cti_.conference->SetIcon(video_.callHasVideo() ? ic.conferenceVideo : ic.conference);
  return {cti_.consult, cti_.transfer, cti_.conference};
}

// ---- sending ----

base::Status CTIControls::runCTI(CompactButton* button, const std::string& action, const json& params) {
  // A repeated tap on the button that is already spinning is refused quietly, while another
  // button, or a send without one, also gets the toast. Either way the caller receives ErrCTIBusy
  // and nothing is sent.
  if (ctiInFlight_) {
    if (!button || button != ctiPending_) notices_.showToast("上一个操作尚未完成", QColor(0x4A, 0x50, 0x5A, 0xF2), 1000);
    return base::Fail(core::ErrCTIBusy());
  }
  base::Result<std::string> seq =
      svc_.app() ? svc_.app()->SendCTICommand(action, params) : base::Result<std::string>(base::Fail(core::ErrNoTelephony()));
  // A command that could not be sent leaves the in-flight flag untouched, so the user can try
  // again at once without waiting for a result that will not come.
  if (!seq) {
    logx::Warn("发送 CTI 指令失败", {{"action", action}, {"err", seq.error()}});
    notices_.showToast("指令发送失败：" + seq.error().Message(), QColor(0xD9, 0x53, 0x4F, 0xF2), 2000);
    return base::Fail(seq.error());
  }
  ctiInFlight_ = true;
  ctiSpinAt_ = ctiNow();
  // A new generation disowns a delayed restore still queued from an earlier send, which would
  // otherwise end this send's spinner too soon.
  ++ctiSpinGen_;
  logx::Info("CTI 指令已发出（在途）", {{"action", action}, {"withButton", button != nullptr}});
  startCTISpin(button);
  return base::Ok();
}

// ---- the spinner ----

CompactButton* CTIControls::ctiPending() const { return ctiPending_.data(); }

void CTIControls::startCTISpin(CompactButton* button) {
  const auto& frames = ctiSpinFrames();
  // Without a button, an icon or frames nothing spins, but the action is still in flight.
  // `ctiPending_` then stays null, and stopCTISpin restores at once without the 500 ms minimum.
  if (!button || !button->iconSource() || frames.empty()) return;
  ctiPending_ = button;
  // The icon has to be saved before the first frame replaces it, or the restore would bring back a
  // spinner frame.
  ctiPendingRes_ = button->iconSource();
  ctiSpinFrame_ = 0;
  button->SetIcon(frames[0]);
  logx::Debug("按钮进入转圈", {{"frames", int(frames.size())}});
  if (!ctiSpinTimer_) {
    ctiSpinTimer_ = new QTimer(posts_.context());
    ctiSpinTimer_->setInterval(90);
    QObject::connect(ctiSpinTimer_, &QTimer::timeout, posts_.context(), [this] {
      // The ticker is stopped on the UI thread before the restore, so a tick
      // never lands on a restored icon.
      const auto& f = ctiSpinFrames();
      // A row button can be destroyed by a rebuild while it spins. The QPointer is then null and
      // the tick does nothing.
      if (!ctiPending_ || f.empty()) return;
      ctiSpinFrame_ = (ctiSpinFrame_ + 1) % int(f.size());
      ctiPending_->SetIcon(f[std::size_t(ctiSpinFrame_)]);
    });
  }
  ctiSpinTimer_->start();
}

void CTIControls::stopCTISpin() {
  if (!ctiInFlight_) return;
  logx::Debug("CTI 在途结束", {{"hasButton", ctiPending_ != nullptr}});
  if (ctiSpinTimer_) ctiSpinTimer_->stop();
  auto age = ctiNow() - ctiSpinAt_;
  // The spinner shows for at least 500 ms so that a quick answer doesn't make it flicker. A result
  // after 120 ms queues the restore for 380 ms later; one after 700 ms restores immediately. Until
  // the restore runs the action still counts as in flight, so further sends are refused.
  if (ctiPending_ && age < std::chrono::milliseconds(500)) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(500) - age);
    unsigned gen = ctiSpinGen_;
    QTimer::singleShot(std::max<long>(rest.count(), 0), posts_.context(), [this, gen] {
      // Two results inside the delay queue two restores; the first clears the flag and the second
      // finds nothing to do.
      if (gen == ctiSpinGen_ && ctiInFlight_) ctiRestore();
    });
    return;
  }
  ctiRestore();
}

// Clears the in-flight state even when the button is gone; only the icon depends on the button
// still existing.
void CTIControls::ctiRestore() {
  ctiInFlight_ = false;
  CompactButton* b = ctiPending_.data();
  ctiPending_.clear();
  Icon res = std::move(ctiPendingRes_);
  ctiPendingRes_.reset();
  if (b && res) b->SetIcon(res);
}

std::chrono::steady_clock::time_point CTIControls::ctiNow() const {
  return ctiClock_ ? ctiClock_() : std::chrono::steady_clock::now();
}

void CTIControls::setSpinningIcon(CompactButton* button, const Icon& icon) {
  if (!button) return;
  // The new icon replaces the saved one and not the visible frame, so the spinner runs on and the
  // later restore shows the new icon. This matters when a rebuild changes the whisper button
  // before its result arrives.
  if (ctiInFlight_ && ctiPending_ == button) {
    ctiPendingRes_ = icon;
    return;
  }
  button->SetIcon(icon);
}

// The end of a call ends the in-flight state at once: the panel's buttons
// are re-parented or hidden, a restore later would find a stale button.
void CTIControls::resetCTIForIdle() {
  if (ctiSpinTimer_) ctiSpinTimer_->stop();
  if (ctiInFlight_) {
    logx::Debug("CTI 在途结束", {{"hasButton", ctiPending_ != nullptr}});
    // Makes a restore that stopCTISpin had already queued for this call stale before the state is
    // cleared here.
    ++ctiSpinGen_;
    ctiRestore();
  }
  if (!state_.dialMode().empty()) exitCTIDialMode();
}

// ---- dial mode ----

void CTIControls::enterCTIDialMode(const std::string& mode) {
  state_.setDialMode(mode);
  logx::Info("进入 CTI 拨号模式", {{"mode", mode}});
}

void CTIControls::exitCTIDialMode() { state_.setDialMode("", GuiState::DialModeEnd::Cancelled); }

void CTIControls::finishCTIDial() { state_.setDialMode("", GuiState::DialModeEnd::Done); }

// Turns the chosen number into the action of the current dial mode. Consult and transfer send it
// as a single target, conference as a one-element member list; with no dial mode nothing is sent.
void CTIControls::dialModeCall(const std::string& number, CompactButton* spin) {
  const std::string& mode = state_.dialMode();
  const char* action = nullptr;
  json params;
  if (mode == "consult") {
    action = "consult";
    params = {{"target", number}};
  } else if (mode == "transfer") {
    action = "transfer";
    params = {{"target", number}};
  } else if (mode == "conference") {
    action = "addConferenceMembers";
    params = {{"members", json::array({number})}};
  } else {
    return;
  }
  // The number joins the recent dials only if the command was sent. The dial mode stays open here
  // and ends when onCTIResult sees the matching result.
  if (runCTI(spin, action, params) && svc_.app()) svc_.app()->AddRecentDial(number);
}

void CTIControls::dialModeCall2(const std::string& number, CompactButton* spin) {
  const std::string& mode = state_.dialMode();
  // Only a consultation or a transfer has a second action; in conference mode, or with no mode,
  // the call does nothing.
  const char* action = mode == "consult" ? "consultThreeWay" : mode == "transfer" ? "consultTransfer" : nullptr;
  if (!action) return;
  if (runCTI(spin, action, json{{"target", number}}) && svc_.app()) svc_.app()->AddRecentDial(number);
}

// ---- results ----

void CTIControls::onCTIResult(const json& d) {
  stopCTISpin();
  std::string action = str(d, "action").value_or("");
  bool ok = flag(d, "success");
  std::string message = str(d, "message").value_or("");
  std::string code = str(d, "code").value_or("");
  if (action == "listAgents") {
    if (!ok) {
      std::string text = message.empty() ? "获取在线座席失败" : message;
      logx::Warn("获取在线座席失败", {{"code", code}, {"message", text}});
      notices_.toastError(text);
    }
    return;
  }
  // This is worked out before finishCTIDial empties the mode it is compared with. A matching
  // result closes the dial mode on failure as well as success, while a result for some other
  // action leaves it open.
  bool ofDialMode = ctiDialAction(state_.dialMode(), action);
  if (ok) {
    if (ofDialMode) finishCTIDial();
    return;
  }
  std::string text = message.empty() ? "操作失败" : message;
  logx::Warn("CTI 操作失败", {{"code", code}, {"message", text}});
  notices_.toastError(text);
  if (ofDialMode) finishCTIDial();
}

// ---- the rows' helpers ----

std::string CTIControls::ownAccount() const {
  return svc_.app() ? svc_.app()->Registration().Account : std::string();
}

bool CTIControls::ctiOwner(const core::CTIState& st) const { return isCTIOwner(st, ownAccount()); }

QColor CTIControls::themeForegroundNRGBA() {
  auto c = themeColorNRGBA("foreground");
  return QColor(c[0], c[1], c[2], c[3]);
}

PlainText* CTIControls::ctiText(const QString& text) const { return PlainText::Themed(text, false, themeSize("text")); }

}  // namespace ui
