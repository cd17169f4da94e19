// The floating call panel's controller (call_panel.h).

#include "ui/panel/call_panel.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <stop_token>

#include <fmt/format.h>

#include "base/executor.h"
#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/kit/buttons.h"
#include "ui/kit/icons.h"
#include "ui/native/native_windows.h"
#include "ui/panel/party_rows.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

using nlohmann::json;
using namespace detail;

namespace {

constexpr int kButton = 36;
const QColor kRed(0xE5, 0x39, 0x35);
const QColor kGreen(0x43, 0xA0, 0x47);
const QColor kAmber(0xFB, 0xC0, 0x2D);
const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kTrackOn(0x3A, 0x3F, 0x46);
const QColor kTrackOff(0xBD, 0xBD, 0xBD);

// Close requests and typed keys of the panel window.
class PanelFilter : public QObject {
 public:
  PanelFilter(QObject* parent, std::function<void()> onClose, std::function<void(const std::string&)> onKey)
      : QObject(parent), onClose_(std::move(onClose)), onKey_(std::move(onKey)) {}

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::Close) {
      e->ignore();
      if (onClose_) onClose_();
      return true;
    }
    if (e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (onKey_) onKey_(k->text().toStdString());
      return false;
    }
    return QObject::eventFilter(obj, e);
  }

 private:
  std::function<void()> onClose_;
  std::function<void(const std::string&)> onKey_;
};

// Calls back after each show of a watched window.
class ShowFilter : public QObject {
 public:
  ShowFilter(QObject* parent, std::function<void()> onShow) : QObject(parent), onShow_(std::move(onShow)) {}

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::Show && onShow_) onShow_();
    return QObject::eventFilter(obj, e);
  }

 private:
  std::function<void()> onShow_;
};

QWidget* keep(QWidget* w) {
  w->setProperty(kPanelKeep, true);
  return w;
}

}  // namespace

CallPanel::CallPanel(const Services& svc, GuiState& state, EventRoutes& events, NativeWindows& native, Pages& pages,
                     Keypad& keypad, CallVideo& video, CallCentre& cti)
    : svc_(svc), state_(state), native_(native), pages_(pages), keypad_(keypad), video_(video), cti_(cti) {
  state_.callSwitched.subscribe([this](int) { callSwitched(); });
  state_.callUpdated.subscribe([this](const std::string& event) { callUpdated(event); });
  // The call's end: the timer, the ring and the level tip stop, hold is off.
  state_.callEnding.subscribe([this] {
    stopTimer();
    stopRingShake();
    setHoldButton(false);
    hideLevelTip();
  });
  // The call-centre buttons of a two-party call follow the agent's seat.
  state_.agentChanged.subscribe([this] {
    const auto& call = state_.call().call;
    std::string talk = call && !call->CTI.TalkState.empty() ? call->CTI.TalkState : "twoParty";
    if (state_.call().state == kTalking && talk == "twoParty") rebuildPanel(2);
  });
  state_.themeChanged.subscribe([this] { refreshThemed(); });
  state_.contactEdited.subscribe([this] { setCallName(state_.call().call); });
  state_.videoSwitched.subscribe([this] { applyVideoButton(); });
  events.route("call.muted", [this](const nlohmann::json& d) { setHoldButton(flag(d, "muted")); });
}

// In a call the panel takes the main window's place; back to idle it goes.
void CallPanel::callSwitched() {
  const int state = state_.call().state;
  const auto& call = state_.call().call;
  if (state == kIdle) {
    hideCallPanel();
    setRingHasVideo(false);
    return;
  }
  if (state == kIncoming && call) setRingHasVideo(call->HasVideo);
  showCallPanel(state, call);
}

void CallPanel::callUpdated(const std::string& event) {
  const auto& call = state_.call().call;
  if (event == "call.ringing") {
    applySessionAudioState();
  } else if (event == "call.audio") {
    syncAudioButtonsFromEvent(call);
  } else if (event == "cti.state") {
    setCallName(call);
    applyCallPhase(call);
    if (state_.call().state == kTalking) rebuildPanel(2);
  }
}

TooltipLayer* CallPanel::toastLayer() const { return callW_ ? callTip_ : nullptr; }

CallPanel::~CallPanel() {
  // The ring's window task is told to end (the native windows' close waits
  // for it) and the posts are dropped before the window goes.
  stopRingShake();
  posts_.close();
  delete callW_;
}

// A call still ringing in is declined (603 Decline; filed as declined, not
// missed), any other call hung up. Errors are the events' to tell.
void CallPanel::endShownCall() {
  core::App* app = svc_.app();
  const std::string id = state_.call().id;
  if (!app || id.empty()) return;
  if (auto c = app->GetCall(id); c && c->Direction == core::kDirIncoming && c->State == core::kCallRinging) {
    if (app->Reject(id, 603)) return;
  }
  (void)app->Hangup(id);
}

// ---- the call display's share ----

void CallPanel::hideCallPanel() {
  stopTimer();
  // The next call starts with the levels of this one, never muted by it.
  speakerLevel_.unmute();
  micLevel_.unmute();
  applySpeakerButton();
  applyMicButton();
  hideToolWindow(callW_);
  native_.cancelCallPanelDrag(callW_);
  if (callTip_) callTip_->hideTip();
}

void CallPanel::showCallPanel(int state, const std::optional<core::Call>& call) {
  buildCallPanelIfNeeded();
  updateCallWindowTitle();
  setCallName(call);
  const char* text = state == kOutgoing ? "呼叫中" : state == kIncoming ? "来电" : "通话中";
  if (callStateLabel_->Full() != text) callStateLabel_->SetText(text);
  rebuildPanel(state == kOutgoing ? 0 : state == kIncoming ? 1 : 2);
  watchCoveredWindows();
  // Shown where it is placed, never somewhere else first.
  if (!callW_->isVisible()) presetWindowPosition(callW_, placeTarget());
  native_.showCallWindow(callW_);
  if (state == kIncoming) callW_->activateWindow();
  placeCallWindow();
  startTimer(state != kOutgoing && state != kIncoming && call ? call->AnsweredAt : core::TimePoint{});
}

std::chrono::duration<double> CallPanel::shownFor() const {
  if (!callStarted_) return std::chrono::duration<double>(0);
  return std::chrono::steady_clock::now() - callStartAt_;
}

void CallPanel::refreshThemed() {
  for (QWidget* w : {static_cast<QWidget*>(callStateLabel_), static_cast<QWidget*>(callTimerLabel_),
                     static_cast<QWidget*>(callName_), static_cast<QWidget*>(callTip_)})
    if (w) w->update();
}

QWidget* CallPanel::partWidget(const RowItem& item) const {
  if (!item.part) return item.widget;
  switch (*item.part) {
    case PanelPart::State:
      return callStateLabel_;
    case PanelPart::Name:
      return callName_;
    case PanelPart::Timer:
      return callTimerLabel_;
    case PanelPart::Hangup:
      return hangupBtn_;
    case PanelPart::Video:
      return video_.callHasVideo() ? videoBtn_ : nullptr;
    case PanelPart::Mic:
      return micBtn_;
    case PanelPart::Speaker:
      return speakerBtn_;
  }
  return nullptr;
}

// ---- the panel window ----

void CallPanel::buildCallPanelIfNeeded() {
  if (callW_) return;
  const auto& ic = icons();
  callW_ = newBorderlessWindow("通话");
  callW_->setWindowIcon(toQIcon(ic.phoneGreen));
  // A close request (Alt+F4) hangs up and leaves the panel to the events;
  // dial characters typed on it play their tone and go out as DTMF.
  callW_->installEventFilter(new PanelFilter(
      callW_,
      [this] { endShownCall(); },
      [this](const std::string& key) { onPanelKey(key); }));
  callW_->setFocusPolicy(Qt::StrongFocus);

  callTip_ = new TooltipLayer(callW_);
  callName_ = newCallNameBox(callTip_, callW_);
  keep(callName_);
  callGrip_ = newCallGrip([this] { onCallPanelDragStart(); }, [this] { onCallPanelDragEnd(); });

  int s = themeSize("text");
  callStateLabel_ = PlainText::Themed("", false, s, callW_);
  callTimerLabel_ = PlainText::Themed("00:00", false, s, callW_);
  // What a screen reader calls them; the buttons below are named by their first tip.
  callStateLabel_->setAccessibleName("通话状态");
  callTimerLabel_->setAccessibleName("通话时长");
  keep(callStateLabel_);
  keep(callTimerLabel_);

  auto panelBtn = [&](const Icon& icon, const QColor& colour, const QString& tip, CompactButton::Tap tap) {
    auto* b = CompactButton::Panel(icon, colour, std::move(tap), kButton, callW_);
    b->setTip(callTip_, tip);
    b->setAccessibleName(tip);
    keep(b);
    return b;
  };
  hangupBtn_ = panelBtn(ic.stopWhite, kRed, "挂断", [this] { endShownCall(); });
  answerBtn_ = panelBtn(ic.phoneIn, kGreen, "接听", [this] {
    if (!svc_.app() || state_.call().id.empty()) return;
    if (auto st = svc_.app()->Answer(state_.call().id); !st) logx::Warn("接听失败", {{"err", st.error()}});
  });
  answerBtn_->SetIconSize(16);
  holdBtn_ = panelBtn(ic.pauseWhite, kAmber, "保持", [this] {
    if (!svc_.app() || state_.call().id.empty()) return;
    if (auto st = svc_.app()->Mute(state_.call().id, !svc_.app()->IsCallMuted(state_.call().id)); !st)
      logx::Warn("保持切换失败", {{"err", st.error()}});
  });
  auto levelBtn = [&](const Icon& icon, const QString& tip, bool mic) {
    auto* b = CompactButton::Level(
        icon,
        [this, mic](int steps, QPoint global) {
          QPoint at = callW_ ? callW_->mapFromGlobal(global) : global;
          onCallWheel(mic, steps, at.x(), at.y());
        },
        [this, mic] { mic ? toggleMic() : toggleSpeaker(); }, kButton, callW_);
    b->setTip(callTip_, tip);
    b->setAccessibleName(tip);
    keep(b);
    return b;
  };
  speakerBtn_ = levelBtn(ic.speakerOn, "扬声器（滚轮调音量，0% 关闭）", false);
  micBtn_ = levelBtn(ic.micOn, "麦克风（滚轮调音量，0% 静音）", true);
  videoAnswerBtn_ = panelBtn(ic.videoIn, kGreen, "视频接听", [this] {
    if (!svc_.app() || state_.call().id.empty()) return;
    if (auto st = svc_.app()->AnswerVideo(state_.call().id); !st) logx::Warn("视频接听失败", {{"err", st.error()}});
  });
  videoAnswerBtn_->SetIconSize(16);
  videoBtn_ = panelBtn(ic.videoOn, kBlue, "视频", [this] { video_.setVideoEnabled(!video_.videoOn()); });
  cti_.panelBuilt(callW_, callTip_);
  for (QWidget* w : std::initializer_list<QWidget*>{callName_, callStateLabel_, callTimerLabel_, hangupBtn_,
                                                     answerBtn_, holdBtn_, speakerBtn_, micBtn_, videoAnswerBtn_,
                                                     videoBtn_})
    w->hide();

  callRows_ = new QWidget(callW_);
  new RecordLayout(stackLayout{}, callRows_);
  auto* gripLayer = new QWidget(callW_);
  auto* gl = new RecordLayout(callGripLayer{}, gripLayer);
  gl->addWidget(callGrip_);
  // Only the grip itself takes the pointer; the rows under the rest of the
  // layer stay reachable.
  gripLayer->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  auto* content = new RecordLayout(stackLayout{}, callW_);
  content->addWidget(callRows_);
  content->addWidget(gripLayer);
  content->addWidget(callTip_);
  callRows_->lower();
  gripLayer->raise();
  callTip_->raise();
  gripLayer->setMask(QRegion(QRect((kPanelW - 130) / 2, 0, 130, 12)));

  callW_->resize(kPanelW, kPanelH);
  callW_->setFixedSize(kPanelW, kPanelH);
}

void CallPanel::updateCallWindowTitle() {
  if (!callW_) return;
  std::string account = svc_.app() ? svc_.app()->State().Register.Account : "";
  callW_->setWindowTitle(account.empty() ? QString(kCallTitle) : q(std::string(kCallTitle) + " - " + account));
}

void CallPanel::onPanelKey(const std::string& key) {
  if (key.size() != 1) return;
  char c = key[0];
  if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return;
  // As a tap on the keypad: the key tone, and DTMF while talking. While a
  // call rings in, the number being typed when it came goes on.
  if (state_.call().state == kIncoming) keypad_.keepTypedKey(key);
  keypad_.onKeypadDigit(key);
}

// ---- rows ----

void CallPanel::rebuildCallRows(int kind) {
  // Rebuilt from empty: the old rows and the ring's flash go.
  if (!callRows_) return;
  clearPanelRows(callRows_, callW_);
  ringFlashRect_ = nullptr;
  // The two-party panel is three rows high.
  if (callW_ && callPanelRows_ != 3) {
    callPanelRows_ = 3;
    callW_->setMinimumSize(0, 0);
    callW_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    callW_->resize(kPanelW, kPanelH);
    callW_->setFixedSize(kPanelW, kPanelH);
    placeCallWindow();
  }
  // The hang-up button as in a call; ringing retips it below.
  const auto& ic = icons();
  hangupBtn_->setTip(callTip_, "挂断");
  hangupBtn_->SetIcon(ic.stopWhite);
  // Row 1: the state; row 3: timer, video, microphone and speaker.
  QWidget* row1 = panelRow({callStateLabel_});
  QWidget* row3 = panelRow({callTimerLabel_, video_.callHasVideo() ? videoBtn_ : nullptr, micBtn_, speakerBtn_});
  // Ringing (1) adds the answer buttons and the flash; talking (2) the call-centre and hold buttons.
  CanvasRect* flash = nullptr;
  if (kind == 0) {
    stopRingShake();
  } else if (kind == 1) {
    hangupBtn_->setTip(callTip_, "拒接");
    if (ringHasVideo_) addToRow(row1, videoAnswerBtn_);
    addToRow(row1, answerBtn_);
    auto colours = ringFlashGrays();
    flash = new CanvasRect(colours[0]);
    ringFlashRect_ = flash;
    startRingShake(colours);
  } else if (kind == 2) {
    stopRingShake();
    setTwoPartyStateLabel();
    // Consult, transfer and conference join row 1 for a signed-in agent
    // outside a consultation.
    for (const RowItem& item : cti_.twoPartyButtons()) addToRow(row1, partWidget(item));
    addToRow(row1, holdBtn_);
    applySessionAudioState();
    applyVideoButton();
  }
  // Row 2: the far end's name and hang-up.
  QWidget* row2 = panelRow({callName_, hangupBtn_});
  applySpeakerButton();
  applyMicButton();
  // The three rows in a frame: 4 px above, below and on the right, 6 px on the left.
  auto* rows = new QWidget();
  auto* rl = new RecordLayout(panelRowsLayout{36, 4}, rows);
  rl->addWidget(row1);
  rl->addWidget(row2);
  rl->addWidget(row3);
  auto* border = new QWidget();
  auto* bl = new QVBoxLayout(border);
  bl->setContentsMargins(6, 4, 4, 4);
  bl->setSpacing(0);
  bl->addWidget(rows);
  // While ringing, the flash fills the panel behind the rows.
  if (flash) callRows_->layout()->addWidget(flash);
  callRows_->layout()->addWidget(border);
  if (flash) flash->show();
  border->show();
  callRows_->layout()->activate();
  callRows_->update();
}

// The talk state picks the rows: the two-party rows, or the rows of a
// consultation, three-way call, monitored call or conference.
void CallPanel::rebuildPanel(int kind) {
  const auto& call = state_.call().call;
  std::string talk = call && !call->CTI.TalkState.empty() ? call->CTI.TalkState : "twoParty";
  if (talk == "twoParty") {
    rebuildCallRows(kind);
    return;
  }
  rebuildTalkRows();
}

// The rows of a call-centre talk state as the call-centre controller
// describes them from the active call's call-centre state: the panel's
// shared widgets are only re-parented, re-tipped and re-iconed into them,
// beside the widgets the controller made.
void CallPanel::rebuildTalkRows() {
  if (!callRows_ || !state_.call().call) return;
  if (talkRowsFor(state_.call().call->CTI.TalkState) == TalkRows::TwoParty) {
    rebuildCallRows(2);
    return;
  }
  // The two-party rows and the ring's flash go.
  stopRingShake();
  clearPanelRows(callRows_, callW_);
  ringFlashRect_ = nullptr;
  // The shared buttons as in a call.
  const auto& ic = icons();
  hangupBtn_->setTip(callTip_, "挂断");
  hangupBtn_->SetIcon(ic.stopWhite);
  applySpeakerButton();
  applyMicButton();
  applyVideoButton();
  // The call-centre controller's rows, the looks they ask of the panel's
  // widgets, and the panel's height for them.
  PanelRows rows = cti_.talkRows(callTip_);
  if (rows.rows.empty()) return;
  if (rows.stateText && callStateLabel_->Full() != *rows.stateText) callStateLabel_->SetText(*rows.stateText);
  if (rows.hangup) {
    hangupBtn_->setTip(callTip_, rows.hangup->tip);
    if (rows.hangup->icon) hangupBtn_->SetIcon(rows.hangup->icon);
  }
  QWidget* content = drawTalkRows(rows);
  setCallPanelHeightDynamic(rows.height);
  // The frame: 4 px above, below and on the right, 6 px on the left.
  auto* border = new QWidget();
  auto* bl = new QVBoxLayout(border);
  bl->setContentsMargins(6, 4, 4, 4);
  bl->setSpacing(0);
  bl->addWidget(content);
  callRows_->layout()->addWidget(border);
  border->show();
  callRows_->layout()->activate();
  callRows_->update();
}

QWidget* CallPanel::drawTalkRow(const PanelRow& r) const {
  if (r.whole) return r.whole;
  QWidget* row = panelRow({});
  for (const RowItem& item : r.items) addToRow(row, partWidget(item));
  return row;
}

QWidget* CallPanel::drawTalkRows(const PanelRows& rows) const {
  if (!rows.scrolls) {
    auto* block = new QWidget();
    auto* lay = new RecordLayout(panelRowsLayout{36, 4}, block);
    for (const PanelRow& r : rows.rows) lay->addWidget(drawTalkRow(r));
    return block;
  }
  // A list of rows 36 px high, scrolled when it outgrows the panel.
  auto* list = new QWidget();
  auto* box = new QVBoxLayout(list);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(themeSize("padding"));
  for (const PanelRow& r : rows.rows) {
    QWidget* w = drawTalkRow(r);
    w->setFixedHeight(36);
    box->addWidget(w);
  }
  box->addStretch(1);
  auto* scroll = new QScrollArea();
  scroll->setObjectName("conferenceScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  scroll->setWidget(list);
  scroll->viewport()->setAutoFillBackground(false);
  list->setAutoFillBackground(false);
  return scroll;
}

void CallPanel::applyCallPhase(const std::optional<core::Call>& call) {
  if (!callStateLabel_ || !call || state_.call().state != kOutgoing) return;
  auto setStateText = [this](const QString& text) {
    if (callStateLabel_->Full() != text) callStateLabel_->SetText(text);
  };
  if (call->CTI.CallPhase == "dialing") setStateText("呼叫中");
  if (call->CTI.CallPhase == "ringing") setStateText("振铃中");
}

void CallPanel::applyCallPanelHeight() {
  if (!callW_) return;
  int h = panelHeightFor(callPanelRows_);
  callW_->setMinimumSize(0, 0);
  callW_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  callW_->resize(kPanelW, h);
  callW_->setFixedSize(kPanelW, h);
  placeCallWindow();
}

void CallPanel::setCallPanelHeightDynamic(int rows) {
  if (!callW_) return;
  rows = clampPanelRows(rows);
  if (rows == callPanelRows_) return;
  callPanelRows_ = rows;
  applyCallPanelHeight();
}

void CallPanel::setTwoPartyStateLabel() {
  if (!callStateLabel_) return;
  bool held = svc_.app() && !state_.call().id.empty() && svc_.app()->IsCallMuted(state_.call().id);
  QString text = held ? "通话保持中" : "通话中";
  if (callStateLabel_->Full() != text) callStateLabel_->SetText(text);
}

void CallPanel::setHoldButton(bool held) {
  if (!holdBtn_) return;
  const auto& ic = icons();
  holdBtn_->SetIcon(held ? ic.replayWhite : ic.pauseWhite);
  holdBtn_->setTip(callTip_, held ? "取消保持" : "保持");
  holdBtn_->SetBg(kAmber);
  std::string talk = state_.call().call && !state_.call().call->CTI.TalkState.empty() ? state_.call().call->CTI.TalkState : "twoParty";
  if (talk == "twoParty" && callStateLabel_) {
    QString text = held ? "通话保持中" : "通话中";
    if (callStateLabel_->Full() != text) callStateLabel_->SetText(text);
  }
  holdBtn_->update();
}

// ---- ring attention ----

std::array<QColor, 16> CallPanel::ringFlashGrays() const { return ringFlashGraysFrom(themeColor("background")); }

void CallPanel::startRingShake(const std::array<QColor, 16>& colours) {
  stopRingShake();
  pulseStop_ = std::stop_source();
  // The pulse: one step every 75 ms, each with its own frame number; the
  // steps end with the ticker.
  pulseTimer_ = new QTimer(callW_);
  pulseTimer_->setInterval(75);
  QObject::connect(pulseTimer_, &QTimer::timeout, pulseTimer_, [this, colours, tick = 0]() mutable {
    int k = tick++;
    if (!ringFlashRect_) return;
    ringFlashRect_->SetFill(colours[std::size_t(ringFrameColor(k))]);
  });
  pulseTimer_->start();
  // The window's attention, from a task of the native windows' ring
  // group that blocks in the border cycle until the ring's stop.
  if (!native_.startRingAttention(pulseStop_.get_token())) logx::Warn("来电提醒任务未能启动");
}

void CallPanel::stopRingShake() {
  if (pulseStop_.stop_possible()) {
    pulseStop_.request_stop();
    pulseStop_ = std::stop_source(std::nostopstate);
  }
  if (!pulseTimer_) return;
  pulseTimer_->stop();
  pulseTimer_->deleteLater();
  pulseTimer_ = nullptr;
}

// ---- call timer ----

void CallPanel::startTimer(core::TimePoint answered) {
  stopTimer();
  callStartAt_ = std::chrono::steady_clock::now();
  callStarted_ = true;
  // The talk time counts from the answer the App recorded, not from the
  // moment the panel learnt of it.
  auto start = callStartAt_;
  if (answered != core::TimePoint{}) {
    auto since = core::Clock::now() - answered;
    if (since > core::Clock::duration::zero()) start -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(since);
  }
  QString first = callTimerText(std::chrono::duration_cast<std::chrono::seconds>(callStartAt_ - start).count());
  if (callTimerLabel_ && callTimerLabel_->Full() != first) callTimerLabel_->SetText(first);
  if (!callW_) return;
  timerStop_ = new QTimer(callW_);
  timerStop_->setInterval(500);
  QObject::connect(timerStop_, &QTimer::timeout, timerStop_, [this, start] {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (!callTimerLabel_ || state_.call().state == kIdle) return;
    QString text = callTimerText(secs);
    if (callTimerLabel_->Full() != text) callTimerLabel_->SetText(text);
  });
  timerStop_->start();
}

void CallPanel::stopTimer() {
  if (!timerStop_) return;
  timerStop_->stop();
  timerStop_->deleteLater();
  timerStop_ = nullptr;
}

// ---- placement, grip and saved position ----

// The saved position while enough of the panel stays on the screen, fitted
// into the work area; not ok for the corner.
ScreenPos CallPanel::savedPlace(bool log) const {
  const auto saved = svc_.cfg.get() ? svc_.cfg.get()->UI.CallPanel : config::WindowPlacement{};
  if (!saved.Moved) return {};
  double s = callW_->devicePixelRatioF();
  ScreenArea screen = native_.screenBounds();
  if (screen.width <= 0 || screen.height <= 0) return {saved.X, saved.Y, true};
  if (windowPosUsable(saved.X, saved.Y, int(kPanelW * s), int(kPanelH * s), screen.x, screen.y, screen.width,
                      screen.height)) {
    // Saved at another scale or on a larger screen, part of it may lie
    // outside: the whole panel comes back inside the work area.
    return fitInside(saved.X, saved.Y, int(callW_->width() * s), int(callW_->height() * s), native_.workArea());
  }
  if (log) logx::Info("通话面板保存的位置已不在屏幕上，回退默认摆放", {{"x", saved.X}, {"y", saved.Y}});
  return {};
}

ScreenPos CallPanel::placeTarget() const {
  if (!callW_) return {};
  if (ScreenPos at = savedPlace(false); at.ok) return at;
  return clearCorner();
}

std::vector<platform::WinRect> CallPanel::coveredFrames() const {
  std::vector<platform::WinRect> out;
  for (QWidget* w : {pages_.mainWindow(), video_.videoWindow()})
    if (auto f = native_.shownFrame(w)) out.push_back(*f);
  return out;
}

ScreenPos CallPanel::clearCorner() const {
  const double s = callW_->devicePixelRatioF();
  const int w = int(callW_->width() * s), h = int(callW_->height() * s);
  const ScreenPos corner = native_.cornerPosition(w, h, native_.instanceColumnShiftPx(s));
  const auto avoid = coveredFrames();
  if (!corner.ok || avoid.empty()) return corner;
  return clearPlace(w, h, corner, native_.workArea(), avoid, int(8 * s));
}

void CallPanel::placeCallWindow() {
  if (!callW_) return;
  // A saved position, while enough of the panel stays on the screen:
  // the agent's choice, whatever it covers.
  if (ScreenPos at = savedPlace(true); at.ok) {
    native_.moveCallPanelToSaved(callW_, at.x, at.y);
    return;
  }
  // The work area's bottom-right corner, unless the main window or the
  // video window shows there: then the free spot nearest to it.
  const double s = callW_->devicePixelRatioF();
  const ScreenPos corner =
      native_.cornerPosition(int(callW_->width() * s), int(callW_->height() * s), native_.instanceColumnShiftPx(s));
  if (ScreenPos at = clearCorner(); at.ok && corner.ok && (at.x != corner.x || at.y != corner.y)) {
    logx::Debug("通话面板避开主窗口与视频窗口", {{"x", at.x}, {"y", at.y}});
    native_.moveCallPanelToSaved(callW_, at.x, at.y);
    return;
  }
  native_.moveCallWindowToCorner(callW_, kPanelW, kPanelH);
}

void CallPanel::watchCoveredWindows() {
  for (QWidget* w : {pages_.mainWindow(), video_.videoWindow()}) {
    if (!w || std::any_of(watched_.begin(), watched_.end(), [w](const QPointer<QWidget>& p) { return p == w; }))
      continue;
    watched_.emplace_back(w);
    w->installEventFilter(new ShowFilter(callW_, [this] { placeAfterCoveredShow(); }));
  }
}

void CallPanel::placeAfterCoveredShow() {
  if (state_.call().state == kIdle) return;  // the main window back after a call
  // Placed again once the window stands where it shows: the main window at
  // once, the video window after its own placement beside the panel.
  for (int ms : {50, 1000}) {
    QTimer::singleShot(ms, callW_, [this] {
      if (callW_ && callW_->isVisible() && state_.call().state != kIdle && !callDragging_) placeCallWindow();
    });
  }
}

void CallPanel::onCallPanelDragStart() {
  if (!callW_ || callDragging_) return;
  callDragging_ = true;
  // The agent's place wins over the late steps of the last placement.
  native_.stopCallPanelPlacement();
  // A native task follows the cursor and moves the panel until the drag ends.
  native_.beginCallPanelDrag(callW_);
}

void CallPanel::onCallPanelDragEnd() {
  callDragging_ = false;
  if (!callW_) return;
  ScreenPos p = native_.endCallPanelDrag(callW_);
  if (!p.ok) return;
  int x = p.x, y = p.y;
  if (auto* cfg = svc_.cfg.get()) {
    const auto& saved = cfg->UI.CallPanel;
    if (saved.Moved && saved.X == x && saved.Y == y) return;
  }
  svc_.persistConfig([x, y](config::Config& c) {
    c.UI.CallPanel.Moved = true;
    c.UI.CallPanel.X = x;
    c.UI.CallPanel.Y = y;
  });
  logx::Info("通话面板位置已保存", {{"x", x}, {"y", y}});
}

// ---- caller display ----

void CallPanel::setCallName(const std::optional<core::Call>& call) {
  if (!callName_) return;
  auto d = svc_.callDisplay(call);
  std::string skill = call ? call->CTI.SkillGroup : "";
  callName_->Set(q(d.text), d.starred, q(d.note), q(skill));
}

// ---- video button ----

void CallPanel::applyVideoButton() {
  if (!videoBtn_) return;
  const bool on = video_.videoOn();
  videoBtn_->SetIcon(on ? icons().videoOn : icons().videoOff);
  videoBtn_->SetBg(on ? QColor(0x21, 0x96, 0xF3) : QColor(0xE5, 0x39, 0x35));
  videoBtn_->update();
}

// ---- level buttons ----

void CallPanel::onCallWheel(bool mic, int steps, int x, int y) {
  levelState& level = mic ? micLevel_ : speakerLevel_;
  CompactButton* btn = mic ? micBtn_ : speakerBtn_;
  if (!btn) return;
  // A turn of the wheel lasts while the level tip of its button is up.
  const bool newTurn = !pctTimer_ || !pctTimer_->isActive() || tipMic_ != mic;
  if (steps != 0 && level.byWheel(steps, newTurn)) {
    applyLevelButton(mic);
    pushLevel(mic);
  }
  showLevelTip(mic, x, y);
}

void CallPanel::toggleSpeaker() {
  speakerLevel_.toggle();
  hideLevelTip();
  applySpeakerButton();
  pushSpeakerLevel();
}

void CallPanel::toggleMic() {
  micLevel_.toggle();
  hideLevelTip();
  applyMicButton();
  pushMicLevel();
}

void CallPanel::applyLevelButton(bool mic) { mic ? applyMicButton() : applySpeakerButton(); }

namespace {

void styleLevel(CompactButton* b, const levelState& l, const Icon& icon) {
  if (!b) return;
  if (l.on()) {
    b->SetAccent(kBlue);
    b->SetTrack(kTrackOn);
    b->SetIcon(icon);
    b->SetLevels(l.blueLevel(), l.boostLevel());
  } else {
    b->SetAccent(kRed);
    b->SetTrack(kTrackOff);
    b->SetIcon(withSlash(icon));
    b->SetLevels(0, 0);
  }
  b->update();
}

}  // namespace

void CallPanel::applySpeakerButton() { styleLevel(speakerBtn_, speakerLevel_, icons().speakerOn); }

void CallPanel::applyMicButton() { styleLevel(micBtn_, micLevel_, icons().micOn); }

void CallPanel::pushLevel(bool mic) {
  if (state_.call().id.empty()) return;
  mic ? pushMicLevel() : pushSpeakerLevel();
}

void CallPanel::pushSpeakerLevel() {
  if (state_.call().id.empty() || !svc_.app()) return;
  auto st = svc_.app()->SetSpeakerVolume(state_.call().id, speakerLevel_.value());
  if (!st && !base::Is(st.error(), core::ErrCallNotFound())) logx::Warn("扬声器音量下发失败", {{"err", st.error()}});
}

void CallPanel::pushMicLevel() {
  if (state_.call().id.empty() || !svc_.app()) return;
  auto st = svc_.app()->SetMicGain(state_.call().id, micLevel_.value());
  if (!st && !base::Is(st.error(), core::ErrCallNotFound())) logx::Warn("麦克风增益下发失败", {{"err", st.error()}});
}

void CallPanel::applySessionAudioState() {
  if (state_.call().id.empty()) return;
  pushSpeakerLevel();
  pushMicLevel();
}

void CallPanel::syncAudioButtonsFromEvent(const std::optional<core::Call>& call) {
  if (!call) return;
  // The event tells the levels as they were when it left; a level of ours
  // pushed since is newer (the speaker's change goes out at once, before the
  // microphone's is set): the buttons take the App's record as it is now.
  const std::optional<core::Call> now = svc_.app() ? svc_.app()->GetCall(call->ID) : std::nullopt;
  const core::Call& c = now ? *now : *call;
  micLevel_.syncFrom(c.MicGain, c.MicMuted);
  speakerLevel_.syncFrom(c.SpeakerVolume, c.SpeakerMuted);
  // The echoes of a turn of the wheel to 0 % that is still going on keep the
  // level the turn started from for the next tap.
  if (pctTimer_ && pctTimer_->isActive()) {
    levelState& turning = tipMic_ ? micLevel_ : speakerLevel_;
    if (!turning.on() && turning.turnFrom > 0) turning.savedPct = turning.turnFrom;
  }
  applyMicButton();
  applySpeakerButton();
}

void CallPanel::showLevelTip(bool mic, int x, int y) {
  if (!callTip_) return;
  const levelState& level = mic ? micLevel_ : speakerLevel_;
  std::string text = fmt::format("{} {}%", mic ? "麦克风增益" : "扬声器音量", level.pct);
  if (level.pct <= 0) text += "（已关闭）";
  callTip_->showAt(q(text), x, y);
  tipMic_ = mic;
  if (pctTimer_) pctTimer_->stop();
  unsigned g = ++pctGen_;
  if (!pctTimer_) {
    pctTimer_ = new QTimer(callW_);
    pctTimer_->setSingleShot(true);
  }
  pctTimer_->disconnect();
  QObject::connect(pctTimer_, &QTimer::timeout, pctTimer_, [this, g] {
    posts_.post([this, g] {
      if (pctGen_ == g && callTip_) callTip_->hideTip();
    });
  });
  pctTimer_->start(900);
}

void CallPanel::hideLevelTip() {
  if (callTip_) callTip_->hideTip();
  if (pctTimer_) pctTimer_->stop();
  ++pctGen_;
}

}  // namespace ui
