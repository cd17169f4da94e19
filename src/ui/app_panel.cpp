// The floating call panel: its window, the two-party rows, the ring
// attention, state text, hold button and timer, the grip with the saved
// position, the caller display and name box, the level buttons, the return
// to idle and the call-failure notice; also placement and bar toasts.

#include "ui/app.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/executor.h"
#include "core/errors.h"
#include "logx/log.h"
#include "ui/app_internal.h"
#include "ui/dialogs.h"
#include "ui/buttons.h"
#include "ui/icons.h"
#include "ui/native.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets.h"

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
  // With the watched window as parent, the filter is deleted together with it.
  PanelFilter(QObject* parent, std::function<void()> onClose, std::function<void(const std::string&)> onKey)
      : QObject(parent), onClose_(std::move(onClose)), onKey_(std::move(onKey)) {}

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::Close) {
      // Ignoring the event and returning true both matter: the window stays open, and the event
      // goes no further.
      e->ignore();
      if (onClose_) onClose_();
      return true;
    }
    if (e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      // Keys are only watched: returning false lets the widget handle them too. The typed text is
      // passed on, so a key without text, such as an arrow, gives an empty string that
      // onPanelKey() drops.
      if (onKey_) onKey_(k->text().toStdString());
      return false;
    }
    return QObject::eventFilter(obj, e);
  }

 private:
  std::function<void()> onClose_;
  std::function<void(const std::string&)> onKey_;
};

// The ring attention tasks of the panel's window.
base::TaskGroup& ringGroup() {
  // Created at the first ring and shared by later ones, so finishRingTasks() can wait for whatever
  // is still running.
  static base::TaskGroup group("ring-attention");
  return group;
}

// Marks the widgets that App holds in members and lays out again on each rebuild; they have to
// outlive the rows around them.
QWidget* keep(QWidget* w) {
  w->setProperty(kPanelKeep, true);
  return w;
}

// A row of the panel: the first widget on the left, the others flush right.
QWidget* panelRow(std::initializer_list<QWidget*> items) {
  auto* row = new QWidget();
  auto* lay = new RecordLayout(panelRowLayout{}, row);
  for (QWidget* w : items) {
    // Lets a caller pass null for a button that does not apply, as row 3 does for video in an
    // audio call.
    if (!w) continue;
    lay->addWidget(w);
    // The controls are hidden when built, and a widget moved to a new parent is hidden by Qt, so
    // each is shown again here.
    w->show();
  }
  return row;
}

void addToRow(QWidget* row, QWidget* w) {
  if (!row || !w) return;
  row->layout()->addWidget(w);
  w->show();
}

}  // namespace

// ---- the panel window ----

void App::buildCallPanelIfNeeded() {
  // The window and its controls are made once. Later calls return here, and rebuildCallRows() only
  // regroups the same controls.
  if (callW_) return;
  const auto& ic = icons();
  callW_ = newBorderlessWindow("通话");
  callW_->setWindowIcon(toQIcon(ic.phoneGreen));
  // A close request (Alt+F4) hangs up and leaves the panel to the events;
  // dial characters typed on it play their tone and go out as DTMF.
  callW_->installEventFilter(new PanelFilter(
      callW_,
      [this] {
        if (core_ && !activeCallID_.empty()) (void)core_->Hangup(activeCallID_);
      },
      [this](const std::string& key) { onPanelKey(key); }));
  // Lets the panel itself take the keyboard focus by click or Tab, so typed digits reach the
  // filter.
  callW_->setFocusPolicy(Qt::StrongFocus);

  callTip_ = new TooltipLayer(callW_);
  callName_ = newCallNameBox(callTip_, callW_);
  keep(callName_);
  callGrip_ = newCallGrip([this] { onCallPanelDragStart(); }, [this] { onCallPanelDragEnd(); });

  int s = themeSize("text");
  callStateLabel_ = PlainText::Themed("", false, s, callW_);
  callTimerLabel_ = PlainText::Themed("00:00", false, s, callW_);
  keep(callStateLabel_);
  keep(callTimerLabel_);

  // The reference capture is good only while this function runs, which is the only time the helper
  // is used. The tap handlers live on, so they capture this alone.
  auto panelBtn = [&](const Icon& icon, const QColor& colour, const QString& tip, CompactButton::Tap tap) {
    auto* b = CompactButton::Panel(icon, colour, std::move(tap), kButton, callW_);
    b->setTip(callTip_, tip);
    keep(b);
    return b;
  };
  hangupBtn_ = panelBtn(ic.stopWhite, kRed, "挂断", [this] {
    // The ID is read at the tap, not when the button is built, so one button serves every later
    // call. Without a call the tap does nothing.
    if (core_ && !activeCallID_.empty()) (void)core_->Hangup(activeCallID_);
  });
  answerBtn_ = panelBtn(ic.phoneIn, kGreen, "接听", [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->Answer(activeCallID_); !st) logx::Warn("接听失败", {{"err", st.error()}});
  });
  answerBtn_->SetIconSize(16);
  holdBtn_ = panelBtn(ic.pauseWhite, kAmber, "保持", [this] {
    if (!core_ || activeCallID_.empty()) return;
    // Hold is the core's mute of the call. The new value is the opposite of what the core reports
    // now, not of a flag kept here, so a change made elsewhere cannot turn the toggle round.
    if (auto st = core_->Mute(activeCallID_, !core_->IsCallMuted(activeCallID_)); !st)
      logx::Warn("保持切换失败", {{"err", st.error()}});
  });
  auto levelBtn = [&](const Icon& icon, const QString& tip, bool mic) {
    auto* b = CompactButton::Level(
        icon,
        [this, mic](int steps, QPoint global) {
          // The wheel position comes in screen coordinates, while the tip is placed within the
          // panel.
          QPoint at = callW_ ? callW_->mapFromGlobal(global) : global;
          onCallWheel(mic, steps, at.x(), at.y());
        },
        [this, mic] { mic ? toggleMic() : toggleSpeaker(); }, kButton, callW_);
    b->setTip(callTip_, tip);
    keep(b);
    return b;
  };
  speakerBtn_ = levelBtn(ic.speakerOn, "扬声器（滚轮调音量，0% 关闭）", false);
  micBtn_ = levelBtn(ic.micOn, "麦克风（滚轮调音量，0% 静音）", true);
  videoAnswerBtn_ = panelBtn(ic.videoIn, kGreen, "视频接听", [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->AnswerVideo(activeCallID_); !st) logx::Warn("视频接听失败", {{"err", st.error()}});
  });
  videoAnswerBtn_->SetIconSize(16);
  videoBtn_ = panelBtn(ic.videoOn, kBlue, "视频", [this] { setVideoEnabled(!videoOn_); });
  buildCTIButtons();
  // These are children of the panel itself until panelRow() or addToRow() takes them; unhidden
  // they would show outside any row.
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
  // The stacking order decides both what is painted on top and what gets the pointer: rows at the
  // bottom, the grip above them, the tips over both.
  callRows_->lower();
  gripLayer->raise();
  callTip_->raise();
  // The layer is cut to a strip 130 wide and 12 high, centred on the top edge. Outside a widget's
  // mask the pointer goes to what lies below, which keeps the buttons clickable.
  gripLayer->setMask(QRegion(QRect((kPanelW - 130) / 2, 0, 130, 12)));

  callW_->resize(kPanelW, kPanelH);
  callW_->setFixedSize(kPanelW, kPanelH);
}

void App::updateCallWindowTitle() {
  if (!callW_) return;
  std::string account = core_ ? core_->State().Register.Account : "";
  callW_->setWindowTitle(account.empty() ? QString(kCallTitle) : q(std::string(kCallTitle) + " - " + account));
}

void App::onPanelKey(const std::string& key) {
  // Empty text and characters longer than one byte in UTF-8 end here; the next test drops letters
  // and other signs.
  if (key.size() != 1) return;
  char c = key[0];
  if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return;
  // As a tap on the keypad: the key tone, and DTMF while talking.
  onKeypadDigit(key);
}

// ---- rows ----

void App::rebuildCallRows(int kind) {
  // 1.
  if (!callRows_) return;
  // The old rows go first, because the kept controls are about to be placed in new ones.
  clearPanelRows(callRows_, callW_);
  // The rectangle belonged to the rows just cleared. The pulse timer tests this pointer on each
  // tick and skips the step while it is null.
  ringFlashRect_ = nullptr;
  // 2. The two-party panel is three rows high.
  if (callW_ && callPanelRows_ != 3) {
    callPanelRows_ = 3;
    // setFixedSize() pins both the minimum and the maximum, so both are released before the window
    // can take another height. The panel is then placed again, as its corner position depends on
    // its size.
    callW_->setMinimumSize(0, 0);
    callW_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    callW_->resize(kPanelW, kPanelH);
    callW_->setFixedSize(kPanelW, kPanelH);
    placeCallWindow();
  }
  // 3.
  const auto& ic = icons();
  // The button is reused between calls, and an incoming ring changes its tip to the reject
  // wording, so each rebuild starts from the plain hang-up look.
  hangupBtn_->setTip(callTip_, "挂断");
  hangupBtn_->SetIcon(ic.stopWhite);
  // 4.
  QWidget* row1 = panelRow({callStateLabel_});
  QWidget* row3 = panelRow({callTimerLabel_, callHasVideo_ ? videoBtn_ : nullptr, micBtn_, speakerBtn_});
  // 5.
  CanvasRect* flash = nullptr;
  // Kind 1 is the incoming ring and kind 2 the talk. Kind 0 adds nothing to row 1 and only makes
  // sure no ring is left running.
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
    if (agentOnline_ && activeCall_ && !activeCall_->Consult && !activeCall_->CTI.ConsultInProgress) {
      addToRow(row1, cti_.consult);
      addToRow(row1, cti_.transfer);
      addToRow(row1, cti_.conference);
      if (cti_.conference) cti_.conference->SetIcon(callHasVideo_ ? ic.conferenceVideo : ic.conference);
    }
    addToRow(row1, holdBtn_);
    // Sends both levels to the core, so a level set before the call was up takes effect now. It
    // does nothing without an active call ID.
    applySessionAudioState();
    applyVideoButton();
  }
  // 6.
  QWidget* row2 = panelRow({callName_, hangupBtn_});
  // 7.
  applySpeakerButton();
  applyMicButton();
  // 8.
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
  // 9.
  if (flash) callRows_->layout()->addWidget(flash);
  callRows_->layout()->addWidget(border);
  // Widgets added to a parent that is already visible stay hidden until they are shown.
  if (flash) flash->show();
  border->show();
  // Applies the new geometry at once instead of waiting for the event loop.
  callRows_->layout()->activate();
  callRows_->update();
}

void App::setTwoPartyStateLabel() {
  if (!callStateLabel_) return;
  // The core is asked for the hold state, so a rebuild in the middle of a held call shows the
  // right text.
  bool held = core_ && !activeCallID_.empty() && core_->IsCallMuted(activeCallID_);
  QString text = held ? "通话保持中" : "通话中";
  if (callStateLabel_->Full() != text) callStateLabel_->SetText(text);
}

void App::setHoldButton(bool held) {
  if (!holdBtn_) return;
  const auto& ic = icons();
  holdBtn_->SetIcon(held ? ic.replayWhite : ic.pauseWhite);
  holdBtn_->setTip(callTip_, held ? "取消保持" : "保持");
  holdBtn_->SetBg(kAmber);
  // The state text is touched only in a two-party talk; in other talk states just the button
  // changes. No call or an empty TalkState counts as two-party.
  std::string talk = activeCall_ && !activeCall_->CTI.TalkState.empty() ? activeCall_->CTI.TalkState : "twoParty";
  if (talk == "twoParty" && callStateLabel_) {
    QString text = held ? "通话保持中" : "通话中";
    if (callStateLabel_->Full() != text) callStateLabel_->SetText(text);
  }
  holdBtn_->update();
}

// ---- ring attention ----

std::array<QColor, 16> App::ringFlashGrays() const { return ringFlashGraysFrom(themeColor("background")); }

// Runs the two halves of the ring: a timer on the UI thread that recolours the flash, and a task
// that works on the native window and may block. An earlier ring is stopped first, so two pulses
// do not run side by side.
void App::startRingShake(const std::array<QColor, 16>& colours) {
  // 1.
  stopRingShake();
  // A stop source cannot be used again once stopped, so each ring gets its own.
  pulseStop_ = std::stop_source();
  // The pulse: one step every 75 ms, each with its own frame number; the
  // steps end with the ticker.
  pulseTimer_ = new QTimer(callW_);
  pulseTimer_->setInterval(75);
  // The frame counter lives in the handler, so every ring starts again at frame 0.
  // ringFrameColor() must give an index from 0 to 15, as there are 16 colours.
  QObject::connect(pulseTimer_, &QTimer::timeout, pulseTimer_, [this, colours, tick = 0]() mutable {
    int k = tick++;
    if (!ringFlashRect_) return;
    ringFlashRect_->SetFill(colours[std::size_t(ringFrameColor(k))]);
  });
  pulseTimer_->start();
  // 3. The window's attention, from a task of its own that blocks in the
  // border cycle until the ring's stop.
  bool started = ringGroup().Spawn([stop = pulseStop_.get_token()](std::stop_token groupStop) {
    base::Executor::LongLived mark;  // lives as long as the ring
    WindowHandle h = 0;
    // The native window may not be found at once, so the search is repeated: 20 tries with 50 ms
    // between them, about one second. A stop ends it early, and without a window the task leaves
    // with nothing to undo.
    for (int i = 0; i < 20 && !stop.stop_requested() && !groupStop.stop_requested(); ++i) {
      if ((h = findWindowByTitlePrefix(kCallPanelPrefix)) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (h == 0) return;
    flashWindowEx(h);
    setForegroundWindow(h);
    // The border cycle takes one token, but two stops have to end it: this ring's and the group's.
    // A callback runs at once if its stop was already requested, so a stop that came during the
    // search is not lost. The source is declared first and so outlives both callbacks.
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(groupStop, [&] { both.request_stop(); });
    ringBorderFlash(h, both.get_token());
    // Reached after either stop, so the window flash does not go on past the ring.
    stopFlashWindowEx(h);
  });
  // The pulse goes on without the task; only the native attention is missing.
  if (!started) logx::Warn("来电提醒任务未能启动");
}

// stopRingShake() only asks the task to stop. This also waits for it, for at most 1000 ms, and
// logs if it is still running after that.
void App::finishRingTasks() {
  stopRingShake();
  if (!ringGroup().WaitIdle(std::chrono::milliseconds(1000))) logx::Warn("来电提醒任务未在 1 秒内结束");
}

void App::stopRingShake() {
  // A source without a stop state means that no ring is running, so a second call has nothing to
  // do here.
  if (pulseStop_.stop_possible()) {
    pulseStop_.request_stop();
    pulseStop_ = std::stop_source(std::nostopstate);
  }
  if (!pulseTimer_) return;
  pulseTimer_->stop();
  // The timer is also the context of its own handler, so it is deleted from the event loop and not
  // in the middle of a timeout. The cleared pointer lets the next call return early.
  pulseTimer_->deleteLater();
  pulseTimer_ = nullptr;
}

// ---- call timer ----

void App::startTimer() {
  stopTimer();
  // The steady clock keeps the duration right when the system time is changed.
  callStartAt_ = std::chrono::steady_clock::now();
  callStarted_ = true;
  if (callTimerLabel_ && callTimerLabel_->Full() != "00:00") callTimerLabel_->SetText("00:00");
  // Without a panel there is nothing to tick, but the start time has been recorded.
  if (!callW_) return;
  timerStop_ = new QTimer(callW_);
  // Two ticks a second show a new second at most about half a second late; the comparison in the
  // handler skips the tick that changes nothing.
  timerStop_->setInterval(500);
  QObject::connect(timerStop_, &QTimer::timeout, timerStop_, [this, start = callStartAt_] {
    // The cast drops fractions: 59.9 seconds still counts as 59.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (!callTimerLabel_ || uiState_ == kIdle) return;
    QString text = callTimerText(secs);
    if (callTimerLabel_->Full() != text) callTimerLabel_->SetText(text);
  });
  timerStop_->start();
}

// Ends only the ticker: the label keeps its last time, and callStartAt_ and callStarted_ stay as
// they were.
void App::stopTimer() {
  if (!timerStop_) return;
  timerStop_->stop();
  timerStop_->deleteLater();
  timerStop_ = nullptr;
}

// ---- grip and saved position ----

void App::onCallPanelDragStart() {
  // A second start during a drag is ignored, so only one native task moves the panel.
  if (!callW_ || callDragging_) return;
  callDragging_ = true;
  // A native task follows the cursor and moves the panel until the drag ends.
  beginCallPanelDrag(callW_);
}

void App::onCallPanelDragEnd() {
  // Cleared before the early returns below; otherwise a drag that ends without a position would
  // block every later one.
  callDragging_ = false;
  if (!callW_) return;
  ScreenPos p = endCallPanelDrag(callW_);
  if (!p.ok) return;
  int x = p.x, y = p.y;
  if (cfg_) {
    const auto& saved = cfg_->UI.CallPanel;
    // A drag that ends where the panel was last saved does not write the configuration again.
    if (saved.Moved && saved.X == x && saved.Y == y) return;
  }
  // Moved is what makes placeCallWindow() use X and Y instead of the corner. The position is kept
  // as the native drag reports it, and placeCallWindow() scales the panel's size to compare with
  // it.
  persistConfig([x, y](config::Config& c) {
    c.UI.CallPanel.Moved = true;
    c.UI.CallPanel.X = x;
    c.UI.CallPanel.Y = y;
  });
  logx::Info("通话面板位置已保存", {{"x", x}, {"y", y}});
}

// ---- return to idle and failure ----

void App::restoreIdle() {
  // 1.
  stopTimer();
  // 2.
  stopRingShake();
  // 3.
  setHoldButton(false);
  // 4., 5. The call-centre spinner and dial mode end with the call.
  resetCTIForIdle();
  // 6.
  hideLevelTip();
  // 7.
  activeCallID_.clear();
  // The call goes after setHoldButton(), which still reads its TalkState, and before the switch to
  // idle, so that the idle state does not start with an old call.
  activeCall_.reset();
  // 8.
  setCallUI(kIdle, std::nullopt);
}

void App::showCallFailed(const std::string& reason) {
  stopTimer();
  // Comes before the visibility test: a hidden main window suppresses the dialog, not the
  // clean-up.
  restoreIdle();
  if (!mainShown_) {
    logx::Info("呼叫失败（主窗口保持隐藏，不弹窗）", {{"reason", reason}});
    return;
  }
  auto* dlg = new QDialog(mainW_);
  // Each failure builds its own dialog, which Qt deletes once it is closed.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("呼叫失败");
  auto* box = new QVBoxLayout(dlg);
  auto* row = new QHBoxLayout();
  auto* mark = new QLabel("<b>✕</b>", dlg);
  mark->setTextFormat(Qt::RichText);
  mark->setStyleSheet(q("color: " + themeColor("error").name().toStdString()));
  auto* text = new QLabel(q(reason), dlg);
  text->setTextFormat(Qt::PlainText);  // the reason comes from the peer
  text->setWordWrap(true);
  row->addWidget(mark);
  row->addWidget(text, 1);
  box->addLayout(row);
  auto* buttons = new QDialogButtonBox(dlg);
  QObject::connect(buttons->addButton("确定", QDialogButtonBox::AcceptRole), &QPushButton::clicked, dlg,
                   &QDialog::accept);
  box->addWidget(buttons);
  dlg->resize(260, 92);
  withDialogTheme(dlg);
  // open() is modal to the main window but returns at once, so call events are still handled while
  // the notice is up.
  dlg->open();
}

// ---- caller display ----

std::optional<core::Contact> App::contactFor(const std::string& number) const {
  if (!core_ || number.empty()) return std::nullopt;
  return core_->LookupContact(number);
}

App::CallDisplay App::callDisplay(const std::optional<core::Call>& call) const {
  if (!call) return {};
  CallDisplay out;
  auto contact = contactFor(call->Remote);
  if (contact) {
    out.starred = contact->Starred;
    out.note = contact->Note;
  }
  // The call's own peer name wins, then the contact's, then the remote name. Remote "1001" with
  // the contact name "Front desk" reads "1001 Front desk"; a name equal to the number is shown
  // once, and without a number the name stands alone. The star and note come from the contact
  // whichever name wins.
  std::string name = !call->PeerName.empty()             ? call->PeerName
                     : contact && !contact->Name.empty() ? contact->Name
                                                         : call->RemoteName;
  if (name.empty() || name == call->Remote)
    out.text = call->Remote;
  else if (call->Remote.empty())
    out.text = name;
  else
    out.text = call->Remote + " " + name;
  return out;
}

// Without a call the box is set from an empty display, so the last caller does not stay in it.
void App::setCallName(const std::optional<core::Call>& call) {
  if (!callName_) return;
  auto d = callDisplay(call);
  std::string skill = call ? call->CTI.SkillGroup : "";
  callName_->Set(q(d.text), d.starred, q(d.note), q(skill));
}

// ---- level buttons ----

void App::onCallWheel(bool mic, int steps, int x, int y) {
  levelState& level = mic ? micLevel_ : speakerLevel_;
  CompactButton* btn = mic ? micBtn_ : speakerBtn_;
  if (!btn) return;
  if (steps != 0 && level.byWheel(steps)) {
    applyLevelButton(mic);
    pushLevel(mic);
  }
  // Shown even when the wheel changed nothing, so the user still sees the current percentage.
  showLevelTip(mic, x, y);
}

// The level changes and the button is redrawn even without a call; the push then does nothing, and
// applySessionAudioState() sends the level when the talk begins. The tip is hidden because its
// percentage is out of date.
void App::toggleSpeaker() {
  speakerLevel_.toggle();
  hideLevelTip();
  applySpeakerButton();
  pushSpeakerLevel();
}

void App::toggleMic() {
  micLevel_.toggle();
  hideLevelTip();
  applyMicButton();
  pushMicLevel();
}

void App::applyLevelButton(bool mic) { mic ? applyMicButton() : applySpeakerButton(); }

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
    // Off draws empty bars whatever level the state still holds.
    b->SetLevels(0, 0);
  }
  b->update();
}

}  // namespace

void App::applySpeakerButton() { styleLevel(speakerBtn_, speakerLevel_, icons().speakerOn); }

void App::applyMicButton() { styleLevel(micBtn_, micLevel_, icons().micOn); }

void App::pushLevel(bool mic) {
  if (activeCallID_.empty()) return;
  mic ? pushMicLevel() : pushSpeakerLevel();
}

void App::pushSpeakerLevel() {
  if (activeCallID_.empty() || !core_) return;
  auto st = core_->SetSpeakerVolume(activeCallID_, speakerLevel_.value());
  // A call that is already gone is an ordinary race with its end, so that error is not logged. On
  // other errors the button keeps the level the user chose.
  if (!st && !base::Is(st.error(), core::ErrCallNotFound())) logx::Warn("扬声器音量下发失败", {{"err", st.error()}});
}

void App::pushMicLevel() {
  if (activeCallID_.empty() || !core_) return;
  auto st = core_->SetMicGain(activeCallID_, micLevel_.value());
  if (!st && !base::Is(st.error(), core::ErrCallNotFound())) logx::Warn("麦克风增益下发失败", {{"err", st.error()}});
}

void App::applySessionAudioState() {
  if (activeCallID_.empty()) return;
  pushSpeakerLevel();
  pushMicLevel();
}

// The way back from the core: the call's levels are taken over and drawn but not pushed, so an
// event does not set off another request.
void App::syncAudioButtonsFromEvent(const std::optional<core::Call>& call) {
  if (!call) return;
  micLevel_.syncFrom(call->MicGain, call->MicMuted);
  speakerLevel_.syncFrom(call->SpeakerVolume, call->SpeakerMuted);
  applyMicButton();
  applySpeakerButton();
}

void App::showLevelTip(bool mic, int x, int y) {
  if (!callTip_) return;
  const levelState& level = mic ? micLevel_ : speakerLevel_;
  std::string text = fmt::format("{} {}%", mic ? "麦克风增益" : "扬声器音量", level.pct);
  if (level.pct <= 0) text += "（已关闭）";
  callTip_->showAt(q(text), x, y);
  if (pctTimer_) pctTimer_->stop();
  // The timer only posts the hide, so a newer tip can appear before it runs. If tip 5 has posted
  // its hide and a wheel step shows tip 6, the late hide sees 6, not 5, and leaves the tip up.
  unsigned g = ++pctGen_;
  if (!pctTimer_) {
    pctTimer_ = new QTimer(callW_);
    pctTimer_->setSingleShot(true);
  }
  // The timer is reused, so the handler with the older number is removed first; otherwise each
  // showing would add one more.
  pctTimer_->disconnect();
  QObject::connect(pctTimer_, &QTimer::timeout, pctTimer_, [this, g] {
    post([this, g] {
      if (pctGen_ == g && callTip_) callTip_->hideTip();
    });
  });
  // Each wheel step starts the 900 ms afresh, so the tip stays while the user keeps turning.
  pctTimer_->start(900);
}

void App::hideLevelTip() {
  if (callTip_) callTip_->hideTip();
  if (pctTimer_) pctTimer_->stop();
  // Stopping the timer cannot recall a hide that is already posted; the new number makes it do
  // nothing.
  ++pctGen_;
}

QWidget* App::newBorderlessWindow(const std::string& title) {
  // Without a parent the panel does not depend on the main window being shown. Being frameless it
  // has no title bar to drag, hence the grip; the title is still set because native code finds
  // windows by it.
  auto* w = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  w->setWindowTitle(q(title));
  return w;
}

void App::toastError(const std::string& text) { showToast(text, QColor(0xD9, 0x53, 0x4F, 242), 2000); }

// A bar toast on the call panel while a call is shown, else on the main window.
void App::showToast(const std::string& text, const QColor& colour, int ms) {
  if (text.empty()) return;  // nothing to say: what is shown stays
  TooltipLayer* layer = uiState_ != kIdle && callW_ && callTip_ ? callTip_ : mainTip_;
  if (layer) layer->showBar(q(text), colour, ms);
  toasts_.push_back(text);
  // The list keeps the latest 32 texts: the 33rd pushes out the oldest. A text is recorded even
  // when there was no layer to show it on.
  if (toasts_.size() > 32) toasts_.erase(toasts_.begin());
}

}  // namespace ui
