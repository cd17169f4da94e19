// The main window's controller (main_window.h).

#include "ui/main/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "config/config.h"
#include "core/app.h"
#include "core/call_tones.h"
#include "core/errors.h"
#include "core/number.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/app/audio.h"
#include "ui/app/call_events.h"
#include "ui/kit/buttons.h"
#include "ui/main/dial_page.h"
#include "ui/main/dial_suggest.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/icons.h"
#include "ui/native/native_windows.h"
#include "ui/app/post.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

using nlohmann::json;
using namespace detail;

namespace {

// Runs `fn` after each show of the watched window, and again once the
// window manager has had time to frame it (the frame's size comes late).
class MainShowWatch : public QObject {
 public:
  MainShowWatch(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) {
      QMetaObject::invokeMethod(this, [this] { fn_(); }, Qt::QueuedConnection);
      QTimer::singleShot(300, this, [this] { fn_(); });
    }
    return false;
  }

 private:
  std::function<void()> fn_;
};

// Opens a window-modal notice over `over` once that window holds the
// keyboard. A window that has just come back is still being activated by
// the window manager; a notice mapped meanwhile can get the X server's
// focus while the toolkit keeps its keyboard on the window behind it, the
// notice's blocked parent, where Escape and Enter are dropped. Opened at
// once over a window that is active already, and after `limit` over one
// that never becomes so (no window manager to activate it).
class OpenWhenActive : public QObject {
 public:
  OpenWhenActive(QDialog* dlg, QWidget* over, int limitMs) : QObject(dlg), dlg_(dlg), over_(over) {
    if (!over || over->isActiveWindow()) {
      QMetaObject::invokeMethod(this, [this] { open(); }, Qt::QueuedConnection);
      return;
    }
    over->installEventFilter(this);
    QTimer::singleShot(limitMs, this, [this] { open(); });
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::WindowActivate) QMetaObject::invokeMethod(this, [this] { open(); }, Qt::QueuedConnection);
    return false;
  }

 private:
  void open() {
    if (opened_) return;
    opened_ = true;
    if (over_) over_->removeEventFilter(this);
    dlg_->open();
  }
  QDialog* dlg_;
  QPointer<QWidget> over_;
  bool opened_ = false;
};

constexpr int kMainW = 320;
constexpr int kMainH = 620;
const QColor kGreen(0x43, 0xA0, 0x47);
const QColor kDarkGreen(0x2E, 0x7D, 0x32);
const QColor kRed(0xE5, 0x39, 0x35);
const QColor kAmber(0xFB, 0xC0, 0x2D);
const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kWhite(0xFF, 0xFF, 0xFF);

// A gear: eight teeth around a hole.
constexpr const char* kSettingsGlyph =
    "M19.61 10.30 L22.10 10.58 L22.10 13.42 L19.61 13.70 L18.59 16.18 L20.15 18.14 L18.14 20.15 L16.18 18.59 "
    "L13.70 19.61 L13.42 22.10 L10.58 22.10 L10.30 19.61 L7.82 18.59 L5.86 20.15 L3.85 18.14 L5.41 16.18 L4.39 13.70 "
    "L1.90 13.42 L1.90 10.58 L4.39 10.30 L5.41 7.82 L3.85 5.86 L5.86 3.85 L7.82 5.41 L10.30 4.39 L10.58 1.90 "
    "L13.42 1.90 L13.70 4.39 L16.18 5.41 L18.14 3.85 L20.15 5.86 L18.59 7.82 Z "
    "M12 8.6 A3.4 3.4 0 1 0 12 15.4 A3.4 3.4 0 1 0 12 8.6 Z";

// The main window: closing it hides it (the program lives in the tray);
// keys that no focused widget takes go to the controller.
class mainToplevel : public QWidget {
 public:
  mainToplevel(std::function<void()> onClose, std::function<void(int, const QString&)> onKey)
      : onClose_(std::move(onClose)), onKey_(std::move(onKey)) {}
  void setOnClose(std::function<void()> fn) { onClose_ = std::move(fn); }

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    hide();
    if (onClose_) onClose_();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (onKey_) onKey_(e->key(), e->text());
    e->accept();
  }

 private:
  std::function<void()> onClose_;
  std::function<void(int, const QString&)> onKey_;
};

QToolButton* pageButton(const Icon& icon, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);  // low importance: flat until hovered
  b->setFocusPolicy(Qt::TabFocus);  // a Tab stop; a click leaves the focus where it is
  b->setIcon(toQIcon(icon));
  b->setProperty("iconResource", QVariant::fromValue(reinterpret_cast<quintptr>(icon.get())));
  b->setIconSize(QSize(20, 20));  // 0.8 of the 24 px box
  return b;
}

const Icon& phoneIcon(const std::string& name) {
  const auto& set = icons();
  return name == "phone-red.png"      ? set.phoneRed
         : name == "phone-yellow.png" ? set.phoneYellow
         : name == "phone-blue.png"   ? set.phoneBlue
                                      : set.phoneGreen;
}

// The registration text of a state ("未注册" for any unknown one).
const char* regText(const std::string& state) {
  if (state == core::kRegRegistered) return "已注册";
  if (state == core::kRegRegistering) return "注册中";
  if (state == core::kRegFailed) return "注册失败";
  return "未注册";
}

std::string normalRegState(const std::string& state) {
  if (state == core::kRegRegistered || state == core::kRegRegistering || state == core::kRegFailed) return state;
  return core::kRegUnregistered;
}

struct SeatRow {
  const char* text;
  QColor tint;
  const char* hint;
};
SeatRow seatRow(const std::string& status) {
  if (status == "busy") return {"置忙", kAmber, "点击置闲"};
  if (status == "work") return {"整理中", kBlue, "点击置闲"};
  if (status == "leave") return {"离席", kAmber, "点击复席"};
  if (status == "free") return {"空闲", kGreen, "点击置忙"};
  return {"", QColor(), ""};
}

}  // namespace

MainWindow::MainWindow(const Services& svc, GuiState& state, EventRoutes& events, NativeWindows& native)
    : svc_(svc), state_(state), native_(native) {
  state_.callSwitched.subscribe([this](int from) { callSwitched(from); });
  state_.registrationChanged.subscribe([this] { registrationChanged(); });
  state_.agentChanged.subscribe([this] { applyAgentState(); });
  state_.autoAnswerChanged.subscribe([this] { showAutoAnswer(state_.autoAnswer()); });
  state_.dialModeChanged.subscribe([this](GuiState::DialModeEnd end) { dialModeChanged(end); });
  state_.themeChanged.subscribe([this] { refreshThemed(); });
  state_.videoFeatureChanged.subscribe([this] { videoFeatureChanged(); });
  state_.callFailed.subscribe([this](const std::string& reason) { showCallFailed(reason); });
  // The dial suggestions' copy of the address book is remade.
  events.route("contact.changed", [this](const json&) { ++contactsChanged_; });
}

void MainWindow::connect(CallCentre& cti, UpdateRows& updates, CallVideo& video) {
  cti_ = &cti;
  updates_ = &updates;
  video_ = &video;
}

// ---- what it follows ----

void MainWindow::callSwitched(int from) {
  const int to = state_.call().state;
  // Leaving idle: no dial suggestions, and whether the window was up is kept.
  if (to != kIdle) hideDialSuggest();
  if (to != kIdle && from == kIdle) wasShown_ = shown_;
  if (to == kIdle) {
    // Back to idle: the window comes back as it was.
    leaveCallMode();
    if (wasShown_ || shown_) showAfterCall();
  } else {
    // In a call: the call panel takes the window's place.
    shown_ = false;
    enterCallMode(to);
  }
}

void MainWindow::registrationChanged() {
  const auto& reg = state_.registration();
  showRegState(reg.state);
  setRegistrarRows(reg.servers);
  // Icons and the tray menu show the new state.
  applyIconColors();
  updateTrayMenu();
  updateWindowTitle();
}

// A dial mode opens the dial page for it (the entry cleared and enabled,
// the keypad on) and gives it back when it ends (the second call button
// hidden); one whose action was taken, or that the agent's sign-out ended,
// takes the window with it.
void MainWindow::dialModeChanged(GuiState::DialModeEnd end) {
  if (!state_.dialMode().empty()) {
    openDialModeUI();
    return;
  }
  closeDialModeUI();
  if (end == GuiState::DialModeEnd::Done) hideMainWindow();
}

void MainWindow::showCallFailed(const std::string& reason) {
  if (!shown_) {
    logx::Info("呼叫失败（主窗口保持隐藏，不弹窗）", {{"reason", reason}});
    return;
  }
  auto* dlg = new QDialog(mainW_);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("呼叫失败");
  auto* box = new QVBoxLayout(dlg);
  auto* row = new QHBoxLayout();
  auto* mark = new QLabel("<b>✕</b>", dlg);
  mark->setTextFormat(Qt::RichText);
  mark->setStyleSheet(q("color: " + themeColor("error").name().toStdString()));
  auto* text = new QLabel(q(core::CallFailureText(reason)), dlg);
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
  new OpenWhenActive(dlg, mainW_, 3000);
}


// A call dialled here becomes the active call, on screen as outgoing.
void MainWindow::startOutgoing(const core::Call& provisional) {
  if (provisional.HasVideo && video_) video_->onVideoDial();
  state_.adopt(provisional.ID, provisional);
  state_.switchCall(kOutgoing);
}

MainWindow::~MainWindow() {
  // The tasks end before the receiver of their posts and the windows go.
  suggestTasks_.reset();
  trayTasks_.reset();
  posts_.close();
  delete mainW_;
  delete desk_;
}

// ---- the main window ----

void MainWindow::buildMainWindow(const std::function<void(QWidget*)>& buildPages) {
  // The window; closing it only hides it.
  auto* w = new mainToplevel([this] { shown_ = false; }, [this](int key, const QString& text) { onMainKey(key, text); });
  mainW_ = w;
  w->setWindowTitle(kMainTitle);
  w->setWindowIcon(toQIcon(icons().phoneGreen));
  // A theme change restyles the whole program.
  watchThemeChanges(w, [this] { state_.themeChanged.publish(); });
  // The content: the page in slot 0 under the suggestions and the tips.
  auto* outer = new QVBoxLayout(w);
  outer->setContentsMargins(0, 0, 0, 0);
  mainContent_ = new MainContent(w);
  outer->addWidget(mainContent_);
  mainTip_ = new TooltipLayer(w);
  mainSuggest_ = new DialSuggestLayer();
  hideSuggestTimer_ = new QTimer(w);
  hideSuggestTimer_->setSingleShot(true);
  hideSuggestTimer_->setInterval(kSuggestHideMs);
  QObject::connect(hideSuggestTimer_, &QTimer::timeout, w, [this] {
    if (mainSuggest_) mainSuggest_->hide();
  });
  buildDialPage();
  // The other pages come with their own controllers, which hand their
  // openers to setPageOpener.
  if (buildPages) buildPages(w);
  mainContent_->setPage(dialPage_);
  mainContent_->addOverlay(mainSuggest_);
  mainTip_->raise();
  w->resize(kMainW, kMainH);
  w->setFixedSize(kMainW, kMainH);
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    QRect a = s->availableGeometry();
    w->move(a.center() - QPoint(kMainW / 2, kMainH / 2));
  }
  // Each show fits the window into the screen it is on.
  w->installEventFilter(new MainShowWatch(w, [this] { fitMainWindow(true); }));
  // The window keeps 320 x 620 logical units on a screen of another scale
  // (less tall where that does not fit).
  scaleTimer_ = new QTimer(w);
  scaleTimer_->setInterval(1000);
  QObject::connect(scaleTimer_, &QTimer::timeout, w, [this] { checkMainScale(); });
  scaleTimer_->start();
  checkMainScale();
}

void MainWindow::checkMainScale() {
  if (!mainW_) return;
  double s = mainW_->devicePixelRatioF();
  if (s != mainScale_) {
    mainScale_ = s;
    mainW_->setMinimumSize(0, 0);
    mainW_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    mainW_->resize(kMainW, kMainH);
    mainW_->setFixedSize(kMainW, kMainH);
  }
  fitMainWindow(false);
}

// 320 x 620 where that fits the screen's available area with the window's
// frame, else as tall as fits; `place` also brings the whole frame inside.
// A screen too small for the frame's size (known only once the window
// manager has framed the window) is met on the next check.
void MainWindow::fitMainWindow(bool place) {
  if (!mainW_) return;
  QScreen* screen = mainW_->screen() ? mainW_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  if (area.isEmpty()) return;
  QSize frame = mainW_->frameGeometry().size() - mainW_->size();
  QSize want(std::min(kMainW, area.width() - frame.width()), std::min(kMainH, area.height() - frame.height()));
  want = want.expandedTo(QSize(1, 1));
  bool resized = mainW_->size() != want;
  if (resized) {
    mainW_->setMinimumSize(0, 0);
    mainW_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    mainW_->resize(want);
    mainW_->setFixedSize(want);
  }
  if (!place && !resized) return;
  QRect outer(mainW_->pos(), want + frame);
  QPoint at(std::clamp(outer.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
            std::clamp(outer.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  if (at != outer.topLeft()) mainW_->move(at);
}

void MainWindow::buildDialPage() {
  auto* page = new QWidget(mainContent_);
  dialPage_ = page;
  auto* border = new QVBoxLayout(page);
  border->setContentsMargins(8, 8, 8, 8);
  border->setSpacing(themeSize("padding"));
  int text = themeSize("text");

  // Top bar: status row | auto answer (centred) | page buttons.
  auto* top = new QHBoxLayout();
  top->setSpacing(0);
  statusRow_ = new QWidget(page);
  auto* row = new RecordLayout(statusRowLayout{}, statusRow_);
  regDot_ = new StatusDot(statusRow_);
  regNote_ = new HoverNote("未注册", "", mainTip_, text, statusRow_);
  regLabel_ = regNote_->text();
  regNote_->SetColor(registrationColor(core::kRegUnregistered));
  regNote_->SetBold(true);
  agentIcon_ = new HoverIcon(tintIcon(icons().agentSeat, kGreen), mainTip_, text + 2, statusRow_);
  agentIcon_->SetOnTap([this] { toggleAgentBusy(); });
  agentIcon_->hide();
  rosterIcon_ = new HoverIcon(tintIcon(icons().agentRoster, kBlue), mainTip_, text + 4, statusRow_);
  rosterIcon_->SetNote("在线座席");
  rosterIcon_->SetOnTap([this] {
    if (auto it = pageOpeners_.find("agents"); it != pageOpeners_.end() && it->second) it->second();
  });
  rosterIcon_->hide();
  row->addWidget(regDot_);
  row->addWidget(regNote_);
  row->addWidget(agentIcon_);
  row->addWidget(rosterIcon_);
  top->addWidget(statusRow_);
  top->addStretch(1);
  // The auto-answer icon, drawn 2 px lower inside its box.
  auto* autoBox = new QWidget(page);
  auto* autoLay = new QVBoxLayout(autoBox);
  autoLay->setContentsMargins(0, 2, 0, 0);
  autoAnswerBtn_ = new HoverIcon(icons().autoAnswer, mainTip_, text + 10, autoBox);
  autoAnswerBtn_->SetDisabledResource(tintIcon(icons().autoAnswer, disabledIconColor()));
  autoAnswerBtn_->SetOnTap([this] { toggleAutoAnswer(); });
  autoLay->addWidget(autoAnswerBtn_);
  top->addWidget(autoBox);
  top->addStretch(1);
  auto* pages = new QWidget(page);
  auto* pagesLay = new QHBoxLayout(pages);
  pagesLay->setContentsMargins(0, 0, 0, 0);
  pagesLay->setSpacing(0);
  historyBtn_ = pageButton(icons().history, pages);
  contactsBtn_ = pageButton(icons().contacts, pages);
  settingsBtn_ = pageButton(svgGlyph("settings", kSettingsGlyph, themeColor("foreground")), pages);
  historyIconOff_ = icons().historyOff;
  contactsIconOff_ = icons().contactsOff;
  historyBtn_->setToolTip("通话记录");
  contactsBtn_->setToolTip("通信录");
  settingsBtn_->setToolTip("设置");
  for (auto [b, name] : {std::pair{historyBtn_, "history"}, {contactsBtn_, "contacts"}, {settingsBtn_, "settings"}}) {
    std::string page = name;
    QObject::connect(b, &QToolButton::clicked, b, [this, page] {
      if (auto it = pageOpeners_.find(page); it != pageOpeners_.end() && it->second) it->second();
    });
    // Hidden until its page exists (setPageOpener).
    b->hide();
    pagesLay->addWidget(b);
  }
  compactIconButtons(pages, 6);
  top->addWidget(pages);
  border->addLayout(top);

  // Centre: the dial entry and the keypad.
  // The suggestions open when the agent asks for them (a key typed, an
  // arrow key, a click), not when the entry merely gets the focus back.
  dialSelect_ = new DialEntry([this] { cancelHideDialSuggest(); }, [this] { scheduleHideDialSuggest(); }, page);
  dialSelect_->setOnClick([this] { refreshDialSuggestions(dialSelect_->text()); });
  dialSelect_->setPlaceholderText("输入号码或名称（支持拼音/首字母）");
  dialSelect_->setMinimumHeight(34);
  dialSelect_->setKeyHook([this](int key) { return dialEntryKey(key); });
  wireDialInput();
  border->addWidget(dialSelect_);
  auto* pad = new QGridLayout();
  pad->setSpacing(themeSize("padding"));
  const char* keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
  for (int i = 0; i < 12; ++i) {
    auto* b = new QToolButton(page);
    b->setText(keys[i]);
    b->setAutoRaise(true);
    // A Tab stop; a click leaves the focus where it is (typed keys stay
    // with the entry or the window).
    b->setFocusPolicy(Qt::TabFocus);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QFont f = b->font();
    f.setPixelSize(22);
    b->setFont(f);
    std::string k = keys[i];
    QObject::connect(b, &QToolButton::clicked, page, [this, k] {
      if (state_.call().state == kIdle || !state_.dialMode().empty()) appendDialKey(k);
      onKeypadDigit(k);
    });
    pad->addWidget(b, i / 3, i % 3);
    keypadBtns_.push_back(b);
  }
  border->addLayout(pad, 1);

  // Bottom: the update bar above the call row.
  auto* bottom = new QVBoxLayout();
  bottom->setSpacing(themeSize("padding"));
  if (updates_) bottom->addWidget(updates_->buildUpdateBar(page));
  callRow_ = new QWidget(page);
  callBtn_ = CompactButton::IconText("呼叫", icons().phoneOut, kGreen, [this] { onCallButton(); }, kWhite, callRow_);
  callBtn_->SetMinSize(0, 32);
  ctiCallBtn2_ = CompactButton::IconText("", icons().playBlack, kDarkGreen, [this] { onCTICallButton2(); }, kWhite, callRow_);
  ctiCallBtn2_->SetMinSize(0, 32);
  ctiCallBtn2_->hide();
  videoCallBtn_ = CompactButton::Filled(icons().videoOut, kDarkGreen, [this] { onVideoCallButton(); }, 32, callRow_);
  if (!svc_.app() || !svc_.app()->VideoUsable()) videoCallBtn_->hide();
  for (CompactButton* b : {callBtn_, ctiCallBtn2_, videoCallBtn_}) b->setFocusPolicy(Qt::TabFocus);
  new DialCallRowLayout(callBtn_, ctiCallBtn2_, videoCallBtn_, callRow_);
  bottom->addWidget(callRow_);
  border->addLayout(bottom);
  updateCallButton();
}

void MainWindow::dialNumber(const std::string& number, const std::string& peerName, bool video) {
  if (!dialSelect_) return;
  dialSelect_->setText(q(number));
  if (video) onVideoCallButtonNamed(peerName);
  else onCallButtonNamed(peerName);
}

QWidget* MainWindow::currentPage() const { return mainContent_ ? mainContent_->page() : nullptr; }

void MainWindow::showPage(QWidget* page) {
  if (mainTip_) mainTip_->hideTip();
  hideDialSuggest();
  if (mainContent_ && page) mainContent_->setPage(page);
  // Back on the dial page the next key types a number.
  if (page && page == dialPage_ && dialSelect_ && dialSelect_->isEnabled()) dialSelect_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::showDialPage() { showPage(dialPage_); }

void MainWindow::setPageOpener(const std::string& page, std::function<void()> open) {
  bool on = static_cast<bool>(open);
  pageOpeners_[page] = std::move(open);
  QWidget* b = page == "history" ? static_cast<QWidget*>(historyBtn_)
               : page == "contacts" ? static_cast<QWidget*>(contactsBtn_)
               : page == "settings" ? static_cast<QWidget*>(settingsBtn_)
                                    : nullptr;
  if (b) b->setVisible(on);
  if (page == "agents") applyAgentState();
}

// ---- keyboard, keypad, dialling ----

void MainWindow::onMainKey(int key, const QString& text) {
  if (!dialSelect_ || currentPage() != dialPage_) return;
  std::string k;
  if (text.size() == 1 && (text[0].isDigit() && text[0].unicode() < 128)) k = text.toStdString();
  else if (text == "*" || text == "#") k = text.toStdString();
  if (state_.call().state == kIdle || !state_.dialMode().empty()) {
    if (key == Qt::Key_Backspace) {
      QString t = dialSelect_->text();
      if (!t.isEmpty()) {
        // One character, not one UTF-16 unit.
        int cut = t.size() >= 2 && t[t.size() - 1].isLowSurrogate() && t[t.size() - 2].isHighSurrogate() ? 2 : 1;
        t.chop(cut);
        dialSelect_->setText(t);
      }
    } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      onCallButton();
    } else if (!k.empty()) {
      appendDialKey(k);
      onKeypadDigit(k);
    }
    return;
  }
  if (state_.call().state == kTalking && !k.empty()) onKeypadDigit(k);
}

void MainWindow::appendDialKey(const std::string& key) {
  if (!dialSelect_) return;
  QString t = dialSelect_->text();
  if (!state_.call().savedNumber.empty() && t == q(state_.call().savedNumber)) dialSelect_->setText(q(key));
  else dialSelect_->setText(t + q(key));
}

void MainWindow::onKeypadDigit(const std::string& digit) {
  if (svc_.audio) svc_.audio->PlayDTMF(digit);
  if (state_.dialMode().empty() && state_.call().state == kTalking && !state_.call().id.empty() && svc_.app()) {
    if (auto st = svc_.app()->SendDTMF(state_.call().id, digit); !st)
      logx::Debug("发送 DTMF 失败", {{"digit", digit}, {"err", st.error()}});
  }
}

void MainWindow::onCallButtonNamed(const std::string& peerName) {
  if (!state_.dialMode().empty()) {
    // Call-centre dial mode: the call-centre action takes the number.
    onCTICallButton();
    return;
  }
  dialEntryNumber(peerName, false);
}

void MainWindow::onVideoCallButtonNamed(const std::string& peerName) { dialEntryNumber(peerName, true); }

std::optional<std::string> MainWindow::entryNumber() {
  auto number = core::DialNumber(dialSelect_ ? dialSelect_->text().toStdString() : std::string());
  if (number) return *number;
  if (base::Is(number.error(), core::ErrEmptyNumber())) showInfoIn(mainW_, "提示", "请输入号码");
  else showErrorIn(mainW_, number.error());
  return std::nullopt;
}

// The call button's work outside call-centre dial mode: hang up the call
// shown, or dial the entry's number in its dialled form.
void MainWindow::dialEntryNumber(const std::string& peerName, bool video) {
  if (!state_.call().id.empty()) {
    if (svc_.app()) (void)svc_.app()->Hangup(state_.call().id);
    return;
  }
  if (!dialSelect_ || !svc_.app()) return;
  auto typed = entryNumber();
  if (!typed) return;
  const std::string& number = *typed;
  auto ctx = base::Context::Background();  // the call belongs to no page or request
  auto id = video ? (peerName.empty() ? svc_.app()->DialVideo(ctx, number) : svc_.app()->DialVideoNamed(ctx, number, peerName))
                  : (peerName.empty() ? svc_.app()->Dial(ctx, number) : svc_.app()->DialNamed(ctx, number, peerName));
  if (!id) {
    showErrorIn(mainW_, id.error());
    return;
  }
  core::Call provisional;
  provisional.ID = *id;
  provisional.Direction = core::kDirOutgoing;
  provisional.Remote = number;
  provisional.PeerName = peerName;
  provisional.State = core::kCallRinging;
  provisional.HasVideo = video;
  startOutgoing(provisional);
}

void MainWindow::applyMainCallMode(bool inCall) {
  if (inCall) showDialPage();
  if (dialSelect_) dialSelect_->setEnabled(!inCall);
  setIconButtonEnabled(historyBtn_, icons().history, historyIconOff_, true);
  setIconButtonEnabled(contactsBtn_, icons().contacts, contactsIconOff_, true);
  if (autoAnswerBtn_) autoAnswerBtn_->Enable();
  if (settingsBtn_) settingsBtn_->setEnabled(!inCall);
  if (callBtn_) {
    if (inCall) callBtn_->Disable();
    else callBtn_->Enable();
  }
  if (videoCallBtn_) {
    if (inCall) videoCallBtn_->Disable();
    else videoCallBtn_->Enable();
  }
}

void MainWindow::setIconButtonEnabled(QAbstractButton* b, const Icon& normal, const Icon& disabled, bool enabled) {
  if (!b) return;
  const Icon& icon = enabled ? normal : disabled;
  // The picture is replaced only when it differs (making it is not free).
  auto key = QVariant::fromValue(reinterpret_cast<quintptr>(icon.get()));
  if (icon && b->property("iconResource") != key) {
    b->setIcon(toQIcon(icon));
    b->setProperty("iconResource", key);
  }
  b->setEnabled(enabled);
}

void MainWindow::setKeypadEnabled(bool on) {
  for (auto* b : keypadBtns_) b->setEnabled(on);
}

void MainWindow::updateCallButton() {
  if (!callBtn_) return;
  const auto& set = icons();
  // A button that spins for a call-centre action ends its spin on the icon.
  auto setIcon = [this](CompactButton* b, const Icon& icon) {
    if (cti_) cti_->setSpinningIcon(b, icon);
    else b->SetIcon(icon);
  };
  auto second = [&](const char* caption, const Icon& icon) {
    if (!ctiCallBtn2_) return;
    ctiCallBtn2_->SetText(caption);
    setIcon(ctiCallBtn2_, icon);
    ctiCallBtn2_->show();
  };
  auto hideSecond = [&] {
    if (ctiCallBtn2_) ctiCallBtn2_->hide();
  };
  if (state_.dialMode() == "consult") {
    callBtn_->SetText("发起咨询");
    setIcon(callBtn_, set.consult);
    callBtn_->SetBg(kDarkGreen);
    second("发起三方", set.threeway);
  } else if (state_.dialMode() == "transfer") {
    callBtn_->SetText("直接转移");
    setIcon(callBtn_, set.transfer);
    callBtn_->SetBg(kDarkGreen);
    second("咨询转移", set.consultTransfer);
  } else if (state_.dialMode() == "conference") {
    callBtn_->SetText("加入会议");
    setIcon(callBtn_, set.addMember);
    callBtn_->SetBg(kDarkGreen);
    hideSecond();
  } else if (!state_.dialMode().empty()) {
    callBtn_->SetBg(kDarkGreen);
  } else if (!state_.call().id.empty()) {
    callBtn_->SetText("挂断");
    setIcon(callBtn_, set.stopWhite);
    callBtn_->SetBg(kRed);
    hideSecond();
  } else {
    callBtn_->SetText("呼叫");
    setIcon(callBtn_, set.phoneOut);
    callBtn_->SetBg(kDarkGreen);
    hideSecond();
  }
  callBtn_->SetLabelColor(kWhite);
  callBtn_->update();
  if (ctiCallBtn2_) ctiCallBtn2_->update();
  if (callRow_ && callRow_->layout()) callRow_->layout()->invalidate();
}

// ---- dial suggestions ----

void MainWindow::wireDialInput() {
  if (!dialSelect_) return;
  QObject::connect(dialSelect_, &QLineEdit::textChanged, dialSelect_,
                   [this](const QString& t) { refreshDialSuggestions(t); });
}

bool MainWindow::dialInputFocused() const {
  if (!dialSelect_ || !dialSelect_->isVisible()) return false;
  return dialSelect_->hasFocus();
}

void MainWindow::refreshDialSuggestions(const QString& text) {
  if (!mainSuggest_) return;
  if (!dialInputFocused()) {
    hideDialSuggest();
    return;
  }
  // The walk's copy is made on a task, the first one too: until it comes
  // the recent dials are offered alone, after a change of the address book
  // the old copy serves. Every change of the address book publishes
  // "contact.changed"; the count check also catches a store set after
  // start-up.
  if (svc_.app() && (!dialContacts_ || dialContactsGen_ != contactsChanged_ ||
                dialContacts_->size() != static_cast<std::size_t>(svc_.app()->ContactCount()))) {
    rebuildDialContacts();
  }
  std::vector<std::string> recent = svc_.app() ? svc_.app()->RecentDials() : std::vector<std::string>{};
  auto lines = dialSuggestions(text.toStdString(), recent, dialContacts_.get());
  if (lines.empty()) {
    hideDialSuggest();
    return;
  }
  std::vector<dialSuggestEntry> entries;
  entries.reserve(lines.size());
  for (auto& l : lines) {
    std::string number = l.number;
    entries.push_back({q(l.label), [this, number] { pickDialSuggestion(number); }});
  }
  QPoint at = dialSelect_->mapTo(dialSelect_->window(), QPoint(0, 0));
  mainSuggest_->update(entries, at.x(), at.y() + dialSelect_->height(), dialSelect_->width());
}

// A new copy of the address book for the suggestions, made on a task
// (100,000 contacts take a few hundred ms), one at a time.
void MainWindow::rebuildDialContacts() {
  if (!svc_.app() || dialRebuilding_) return;
  if (!suggestTasks_) suggestTasks_ = std::make_unique<base::TaskGroup>("gui-suggest");
  std::weak_ptr<core::App> weak = svc_.core;
  std::uint64_t gen = contactsChanged_;  // a change while the copy is made shows as a newer count
  dialRebuilding_ = suggestTasks_->Spawn([this, weak, gen](std::stop_token st) {
    auto c = weak.lock();
    if (!c || st.stop_requested()) return;
    auto table = std::make_shared<const DialContactTable>(c->Contacts());
    if (st.stop_requested()) return;
    posts_.post([this, table, gen] {
      dialRebuilding_ = false;
      dialContacts_ = table;
      dialContactsGen_ = gen;
      if (dialInputFocused() && mainSuggest_ && dialSelect_) refreshDialSuggestions(dialSelect_->text());
    });
  });
}

bool MainWindow::dialEntryKey(int key) {
  const bool listed = mainSuggest_ && mainSuggest_->shown();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    // The entry takes Enter whole: one key, one dial.
    if (listed) mainSuggest_->activateHighlighted();
    onCallButton();
    return true;
  }
  if ((key == Qt::Key_Down || key == Qt::Key_Up) && listed) {
    mainSuggest_->moveHighlight(key == Qt::Key_Down ? 1 : -1);
    return true;
  }
  if (key == Qt::Key_Down && !listed && dialSelect_) {
    refreshDialSuggestions(dialSelect_->text());
    return mainSuggest_ && mainSuggest_->shown();
  }
  return false;
}

void MainWindow::pickDialSuggestion(const std::string& number) {
  if (dialSelect_) dialSelect_->setText(q(number));
  hideDialSuggest();
}

void MainWindow::cancelHideDialSuggest() {
  if (hideSuggestTimer_) hideSuggestTimer_->stop();
}

void MainWindow::scheduleHideDialSuggest() {
  cancelHideDialSuggest();
  if (hideSuggestTimer_) hideSuggestTimer_->start();
}

void MainWindow::hideDialSuggest() {
  cancelHideDialSuggest();
  if (mainSuggest_) mainSuggest_->hide();
}

// ---- dialogs ----

QDialog* MainWindow::showInfoIn(QWidget* parent, const std::string& title, const std::string& text) {
  auto* dlg = new QDialog(parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowModality(Qt::WindowModal);
  dlg->setWindowTitle(q(title));
  auto* box = new QVBoxLayout(dlg);
  box->setSizeConstraint(QLayout::SetFixedSize);
  box->addWidget(newDialogText(q(text), 222, dlg));
  auto* buttons = new QDialogButtonBox(dlg);
  auto* ok = buttons->addButton("确定", QDialogButtonBox::AcceptRole);
  QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
  box->addWidget(buttons, 0, Qt::AlignHCenter);
  withDialogTheme(dlg);
  dlg->open();
  return dlg;
}

QDialog* MainWindow::showErrorIn(QWidget* parent, const base::Error& err) {
  if (!err) return nullptr;
  return showInfoIn(parent, "错误", err.Message());
}

QDialog* MainWindow::showConfirmIn(QWidget* parent, const std::string& title, const std::string& text,
                                   std::function<void(bool)> onResult, const ConfirmButtons& buttons) {
  auto* dlg = new QDialog(parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowModality(Qt::WindowModal);
  dlg->setWindowTitle(q(title));
  auto* box = new QVBoxLayout(dlg);
  box->setSizeConstraint(QLayout::SetFixedSize);
  auto* content = new QHBoxLayout();
  content->setSpacing(0);
  auto* icon = new QLabel(dlg);
  icon->setFixedSize(30, 30);
  icon->setPixmap(dlg->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(30, 30));
  content->addWidget(icon, 0, Qt::AlignVCenter);
  content->addSpacing(6);
  content->addWidget(newDialogText(q(text), 182, dlg));
  box->addLayout(content);
  auto* row = new QHBoxLayout();
  auto* cancel = new QPushButton(q(buttons.no), dlg);
  auto* ok = new QPushButton(q(buttons.yes), dlg);
  QPushButton* chosen = buttons.defaultYes ? ok : cancel;
  chosen->setDefault(true);  // high importance
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(ok);
  row->addStretch(1);
  box->addLayout(row);
  // One answer per question: Escape and the window's close box answer "no"
  // as "取消" does, so the asker always hears back.
  auto answered = std::make_shared<bool>(false);
  auto answer = [dlg, onResult, answered](bool yes) {
    if (*answered) return;
    *answered = true;
    // Hidden first; the callback runs after.
    dlg->done(yes ? QDialog::Accepted : QDialog::Rejected);
    if (onResult) onResult(yes);
  };
  QObject::connect(cancel, &QPushButton::clicked, dlg, [answer] { answer(false); });
  QObject::connect(ok, &QPushButton::clicked, dlg, [answer] { answer(true); });
  QObject::connect(dlg, &QDialog::rejected, dlg, [answer] { answer(false); });
  // The keyboard starts on the default button: Enter answers as the
  // highlighted button says (a focused button takes Enter for itself), Tab
  // goes to the other one.
  chosen->setFocus(Qt::OtherFocusReason);
  withDialogTheme(dlg);
  dlg->open();
  return dlg;
}



// ---- tray ----

void MainWindow::buildTray() {
  if (desk_) return;
  // No tray host yet (a login start may come before the panel): the main
  // window shows meanwhile, and the icon is made once a host is there.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!trayWait_) {
      logx::Warn("当前驱动不支持系统托盘");
      trayWait_ = new QTimer(posts_.context());
      trayWait_->setInterval(500);
      QObject::connect(trayWait_, &QTimer::timeout, posts_.context(), [this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        trayWait_->stop();
        buildTray();
      });
      trayWait_->start();
    }
    return;
  }
  trayTasks_ = std::make_unique<base::TaskGroup>("gui-tray");
  // The program's icon, the tray icon and its menu.
  QApplication::setWindowIcon(toQIcon(icons().phoneGreen));
  desk_ = new QSystemTrayIcon();
  trayMenu_ = buildTrayMenu();
  desk_->setContextMenu(trayMenu_);
  applyIconColors();
  updateWindowTitle();
  // Closing the main window only hides it.
  if (auto* w = dynamic_cast<mainToplevel*>(mainW_)) w->setOnClose([this] { shown_ = false; });
  // A left click shows the main window; the right click opens the menu.
  QObject::connect(desk_, &QSystemTrayIcon::activated, posts_.context(), [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) posts_.post([this] { showMain(); });
  });
  desk_->show();
  native_.startTrayIconPromotion();
  logx::Info("系统托盘已就绪（单击图标唤出主界面）");
}

QMenu* MainWindow::buildTrayMenu() {
  auto* menu = new QMenu();
  menu->setTitle(kMainTitle);
  QObject::connect(menu->addAction("显示主界面"), &QAction::triggered, posts_.context(), [this] { showMain(); });
  bool in = state_.registration().state == core::kRegRegistered || state_.registration().state == core::kRegRegistering;
  QObject::connect(menu->addAction(in ? "退出账号" : "登录账号"), &QAction::triggered, posts_.context(),
                   [this, in] { setRegistered(!in); });
  menu->addSeparator();
  QObject::connect(menu->addAction("退出"), &QAction::triggered, posts_.context(), [this] { svc_.quit(); });
  return menu;
}

// The tray's log-in and log-out run as tasks: SetRegistered may wait for
// the registrar.
void MainWindow::setRegistered(bool on) {
  if (!svc_.app() || !trayTasks_) return;
  std::weak_ptr<core::App> weak = svc_.core;
  trayTasks_->Spawn([weak, on](std::stop_token) {
    auto c = weak.lock();
    if (!c) return;
    if (auto st = c->SetRegistered(on); !st) logx::Warn(on ? "登录账号失败" : "退出账号失败", {{"err", st.error()}});
  });
}

void MainWindow::updateTrayMenu() {
  if (!desk_) return;
  logx::Debug("重建托盘菜单", {{"state", state_.registration().state}});
  QMenu* old = trayMenu_;
  trayMenu_ = buildTrayMenu();
  desk_->setContextMenu(trayMenu_);
  if (old) old->deleteLater();
}

// ---- registration and agent state ----



void MainWindow::setRegLabel(const std::string& state) {
  if (!regLabel_) return;
  std::string st = normalRegState(state);
  regNote_->SetText(regText(st));
  std::string status = state_.agent().status();
  QColor c = registrationColor(st);
  if (st == core::kRegRegistered && (status == "busy" || status == "leave")) c = kAmber;
  else if (st == core::kRegRegistered && status == "work") c = kBlue;
  regNote_->SetColor(c);
  regNote_->SetBold(true);
}

void MainWindow::applyAgentState() {
  std::string status = state_.agent().status();
  bool inAgentMode = state_.agent().online && state_.agent().mode != "none";
  // The seat icon: the agent's state, name and hint, in agent mode only.
  if (agentIcon_) {
    if (inAgentMode) {
      SeatRow r = seatRow(status);
      agentIcon_->SetResource(tintIcon(icons().agentSeat, r.tint));
      std::string note = std::string("座席") + r.text;
      if (!state_.agent().displayName.empty()) note += " - " + state_.agent().displayName;
      note += std::string("（") + r.hint + "）";
      agentIcon_->SetNote(q(note));
      agentIcon_->show();
    } else {
      agentIcon_->SetNote("");
      agentIcon_->hide();
      if (mainTip_) mainTip_->hideTip();
    }
  }
  // The roster opens the agents page, once that page exists.
  if (rosterIcon_) rosterIcon_->setVisible(inAgentMode && pageOpeners_.count("agents") && pageOpeners_["agents"]);
  // The registration dot carries the agent's state too.
  if (regDot_) {
    regDot_->setState(state_.registration().state);
    regDot_->setAgentStatus(status);
  }
  setRegLabel(state_.registration().state);
  if (statusRow_) {
    if (statusRow_->layout()) statusRow_->layout()->invalidate();
    statusRow_->update();
  }
  updateWindowTitle();
  applyIconColors();
}

std::string MainWindow::trayIconName() const {
  if (!state_.registration().trayRegistered) return "phone-red.png";
  std::string s = state_.agent().status();
  if (s == "busy" || s == "leave") return "phone-yellow.png";
  if (s == "work") return "phone-blue.png";
  return "phone-green.png";
}

std::string MainWindow::appTitle() const {
  std::string t = kMainTitle;
  if (svc_.app()) {
    auto account = svc_.app()->State().Register.Account;
    if (!account.empty()) t += " - " + account;
  }
  if (state_.agent().online) {
    if (!state_.agent().displayName.empty()) t += " " + state_.agent().displayName;
    std::string text = seatRow(state_.agent().status()).text;
    if (!text.empty()) t += " " + text;
  }
  return t;
}

void MainWindow::refreshThemed() {
  // The tooltip layer follows the palette; the registration colours stay;
  // the gear is drawn in the foreground colour.
  if (mainTip_) mainTip_->update();
  if (regLabel_) regLabel_->Refresh();
  if (settingsBtn_) settingsBtn_->setIcon(toQIcon(svgGlyph("settings", kSettingsGlyph, themeColor("foreground"))));
}

void MainWindow::updateWindowTitle() {
  std::string t = appTitle();
  if (mainW_) mainW_->setWindowTitle(q(t));
  if (desk_) desk_->setToolTip(q(t));
}

void MainWindow::applyIconColors() {
  QIcon icon = toQIcon(phoneIcon(trayIconName()));
  QApplication::setWindowIcon(icon);
  if (mainW_) mainW_->setWindowIcon(icon);
  updateTrayIcon();
}

void MainWindow::updateTrayIcon() {
  if (desk_) desk_->setIcon(toQIcon(phoneIcon(trayIconName())));
}

void MainWindow::toggleAgentBusy() {
  if (!(state_.agent().online && state_.agent().mode != "none") || !svc_.app()) return;
  std::string status = state_.agent().status();
  std::string action = status == "leave" ? "resume" : (status == "busy" || status == "work") ? "setIdle" : "setBusy";
  if (auto st = cti_->runCTI(nullptr, action, nullptr); !st) return;  // runCTI shows why
  logx::Info("坐席状态切换", {{"action", action}, {"状态", status}});
}

void MainWindow::toggleAutoAnswer() {
  if (!svc_.app()) return;
  if (auto st = svc_.app()->SetAutoAnswer(!state_.autoAnswer()); !st) logx::Warn("设置自动接听失败", {{"err", st.error()}});
}






void MainWindow::showMain() {
  if (!mainW_) return;
  applyMainCallMode(state_.call().state != kIdle);
  mainW_->setWindowIcon(toQIcon(phoneIcon(trayIconName())));
  // The dial page opens with the keyboard in the entry (the toolbar's
  // buttons come first in Tab order), unless the agent put it elsewhere.
  QWidget* focus = mainW_->focusWidget();
  if (dialSelect_ && dialSelect_->isEnabled() && currentPage() == dialPage_ &&
      (!focus || focus->isHidden() || !dialPage_->isAncestorOf(focus)))
    dialSelect_->setFocus(Qt::OtherFocusReason);
  mainW_->show();
  shown_ = true;
  mainW_->activateWindow();
  bringMainToFront();
}

void MainWindow::bringMainToFront() {
  if (WindowHandle h = native_.findWindowByTitlePrefix(kMainTitle)) native_.forceForegroundWindow(h);
}

// ---- the call display's share ----

void MainWindow::enterCallMode(int state) {
  if (!inCall_) {
    // A call that rings in while a number is being typed keeps it.
    inCall_ = true;
    draft_.reset();
    const QString typed = dialSelect_ ? dialSelect_->text() : QString();
    if (state == kIncoming && !typed.isEmpty() && typed != restored_) draft_ = typed;
  }
  if (mainW_) mainW_->hide();
  if (state == kOutgoing) hideDialSuggest();
  applyMainCallMode(true);
  setKeypadEnabled(state == kTalking);
}

void MainWindow::leaveCallMode() {
  applyMainCallMode(false);
  inCall_ = false;
  const std::string& saved = state_.call().savedNumber;
  if (dialSelect_ && draft_) {
    // The number being typed when the call came, to go on with.
    dialSelect_->setText(*draft_);
    dialSelect_->end(false);
  } else if (dialSelect_ && !saved.empty()) {
    // The last call's number, selected: the next key starts a new one.
    restored_ = q(saved);
    dialSelect_->showSelected(restored_);
  }
  draft_.reset();
  // The number put back is no request for suggestions.
  hideDialSuggest();
  setKeypadEnabled(true);
  updateCallButton();
}

void MainWindow::showAfterCall() {
  if (mainW_) {
    mainW_->show();
    mainW_->activateWindow();
  }
  shown_ = true;
  bringMainToFront();
  // The entry lost the focus when the call disabled it, and a window
  // that stayed up and active through the call (opened from the tray)
  // gets none back from the toolkit: the next number is typed straight
  // away.
  if (dialSelect_ && currentPage() == dialPage_) dialSelect_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::keepTypedKey(const std::string& key) {
  if (!inCall_ || !dialSelect_) return;
  draft_ = draft_.value_or(QString()) + q(key);
  dialSelect_->setText(*draft_);
}

// ---- registration and auto answer as shown ----

void MainWindow::showRegState(const std::string& state) {
  if (regDot_) regDot_->setState(state);
  setRegLabel(state);
}

void MainWindow::setRegistrarRows(const std::vector<core::RegistrarStatus>& servers) {
  if (!regNote_) return;
  std::vector<serverTipRow> rows;
  for (const auto& s : servers) rows.push_back({s.Server, s.OK});
  regNote_->SetRows(rows);
}

void MainWindow::showAutoAnswer(bool on) {
  if (!autoAnswerBtn_) return;
  if (on) {
    autoAnswerBtn_->SetResource(tintIcon(icons().autoAnswer, kGreen));
    autoAnswerBtn_->SetNote("自动接听：已开启（点击关闭）");
  } else {
    autoAnswerBtn_->SetResource(tintIcon(icons().autoAnswer, disabledIconColor()));
    autoAnswerBtn_->SetNote("自动接听：已关闭（点击开启）");
  }
}

void MainWindow::videoFeatureChanged() {
  if (!videoCallBtn_ || !callRow_) return;
  videoCallBtn_->setVisible(svc_.app() && svc_.app()->VideoUsable());
  if (callRow_->layout()) callRow_->layout()->invalidate();
  callRow_->update();
}

// ---- the call-centre dial mode's share ----

namespace {

// Enables a compact button in its own look, any other widget plainly.
void enableWidget(QWidget* w) {
  if (!w) return;
  w->setEnabled(true);
  if (auto* b = dynamic_cast<CompactButton*>(w)) b->Enable();
}

}  // namespace

void MainWindow::openDialModeUI() {
  showDialPage();
  if (mainW_) {
    mainW_->show();
    mainW_->activateWindow();
  }
  shown_ = true;
  bringMainToFront();
  if (dialSelect_) {
    dialSelect_->clear();
    dialSelect_->setReadOnly(false);
    dialSelect_->setEnabled(true);
    dialSelect_->setFocus(Qt::OtherFocusReason);  // the target is typed at once
  }
  setKeypadEnabled(true);
  enableWidget(callBtn_);
  if (videoCallBtn_) videoCallBtn_->hide();
  updateCallButton();
}

void MainWindow::closeDialModeUI() {
  if (ctiCallBtn2_) ctiCallBtn2_->hide();
  if (videoCallBtn_) videoCallBtn_->setVisible(svc_.app() && svc_.app()->VideoUsable());
  updateCallButton();
}

void MainWindow::hideMainWindow() {
  if (mainW_) mainW_->hide();
  shown_ = false;
}

// The dial page's call buttons while a dial mode is on: the mode's actions
// are the call centre's.
void MainWindow::onCTICallButton() {
  auto typed = entryNumber();
  if (!typed) return;
  // The dial page's call button spins when it is a compact button.
  cti_->dialModeCall(*typed, dynamic_cast<CompactButton*>(static_cast<QWidget*>(callBtn_)));
}

void MainWindow::onCTICallButton2() {
  auto typed = entryNumber();
  if (!typed) return;
  cti_->dialModeCall2(*typed, ctiCallBtn2_);
}

}  // namespace ui
