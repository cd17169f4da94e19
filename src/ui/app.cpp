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
#include <QMetaObject>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "logx/log.h"
#include "ui/event_pump.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets.h"

namespace ui {

using nlohmann::json;

namespace {

constexpr const char* kAppID = "com.ravi.sip-phone";
constexpr const char* kMainTitle = "RAVI 软电话";
constexpr const char* kCallTitle = "通话面板";
constexpr int kPanelW = 260;
constexpr int kPanelH = 144;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The toolkit application needs argc/argv that outlive it.
int gArgc = 1;
char gArg0[] = "sip-phone";
char* gArgv[] = {gArg0, nullptr};

// A key of an object payload, read as T; absent when missing or of another type.
std::optional<std::string> str(const json& d, const char* key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
bool flag(const json& d, const char* key) {
  if (!d.is_object()) return false;
  auto it = d.find(key);
  return it != d.end() && it->is_boolean() && it->get<bool>();
}
std::optional<bool> optFlag(const json& d, const char* key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The "call" record of a call event; absent when missing or malformed.
std::optional<core::Call> callOf(const json& d) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find("call");
  if (it == d.end() || !it->is_object()) return std::nullopt;
  try {
    return it->get<core::Call>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The main window: closing it hides it (the program lives in the tray).
class MainWindow : public QWidget {
 public:
  explicit MainWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    hide();
    if (onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

bool isBusyReason(const std::string& reason) {
  std::size_t i = 0;
  int code = 0;
  while (i < reason.size() && i < 9 && std::isdigit(static_cast<unsigned char>(reason[i]))) {
    code = code * 10 + (reason[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  return code == 486 || code == 600;
}

std::shared_ptr<App> App::New(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio,
                              std::shared_ptr<config::Config> cfg, std::string cfgPath, RestartFunc onRestart) {
  return std::shared_ptr<App>(
      new App(std::move(core), std::move(audio), std::move(cfg), std::move(cfgPath), std::move(onRestart)));
}

App::App(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio, std::shared_ptr<config::Config> cfg,
         std::string cfgPath, RestartFunc onRestart)
    : core_(std::move(core)),
      audioMgr_(std::move(audio)),
      cfg_(std::move(cfg)),
      cfgPath_(std::move(cfgPath)),
      onRestart_(std::move(onRestart)) {
  // 1. The toolkit application with the application id.
  if (!QApplication::instance()) ownApp_ = std::make_unique<QApplication>(gArgc, gArgv);
  QGuiApplication::setDesktopFileName(kAppID);
  QApplication::setQuitOnLastWindowClosed(false);  // the program starts with the tray only
  uiCtx_ = new QObject();
  // 2. The saved preview transforms go to the App; the remote picture starts
  // upright.
  if (core_ && cfg_) {
    (void)core_->SetVideoRotation("local", cfg_->UI.LocalPreviewRotation);
    (void)core_->SetVideoMirror("local", cfg_->UI.LocalPreviewMirror);
    (void)core_->SetVideoRotation("remote", 0);
    (void)core_->SetVideoMirror("remote", false);
  }
  // 4. The agent fields from the App.
  if (core_) {
    agentOnline_ = core_->AgentOnline();
    agentDisplayName_ = core_->AgentDisplayName();
  }
}

App::~App() {
  if (pump_) pump_->Stop();
  pump_.reset();
  delete callW_;
  delete mainW_;
  delete desk_;
  delete uiCtx_;  // queued closures for it are dropped
}

void App::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(uiCtx_, std::move(fn), Qt::QueuedConnection);
}

void App::Start() {
  if (started_) return;
  started_ = true;
  buildMainWindow();
  syncInitialState();
  buildTray();
  subscribeEvents();
  // Device lists are refreshed once the sound devices are set up.
  if (audioMgr_) {
    audioMgr_->OnReady([this, ctx = uiCtx_] {
      QMetaObject::invokeMethod(ctx, [] { logx::Debug("音频设备就绪"); }, Qt::QueuedConnection);
    });
  }
  // Without a tray host the program would be unreachable: show the window.
  if (!desk_) {
    logx::Info("系统托盘不可用，直接显示主界面");
    showMain();
  }
}

void App::Run() {
  Start();
  QApplication::exec();
}

void App::Quit() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void App::OnVideoFrame(const std::string& callId, bool local, const core::RGBAImagePtr& frame) {
  (void)callId;
  std::atomic_store(local ? &localFrame_ : &remoteFrame_, frame);
}

// ---- start-up ----

void App::buildMainWindow() {
  auto* w = new MainWindow([this] { mainShown_ = false; });
  mainW_ = w;
  w->setWindowTitle(kMainTitle);
  w->setWindowIcon(toQIcon(icons().phoneRed));
  auto* box = new QVBoxLayout(w);
  // The status row: registration dot and text.
  auto* status = new QWidget(w);
  auto* row = new RecordLayout(statusRowLayout{}, status);
  regDot_ = new StatusDot(status);
  mainTip_ = new TooltipLayer(w);
  regNote_ = new HoverNote("未注册", "", mainTip_, 13, status);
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
    std::string k = keys[i];
    QObject::connect(b, &QPushButton::clicked, w, [this, k] {
      if (uiState_ == kTalking) {
        if (core_ && !activeCallID_.empty()) (void)core_->SendDTMF(activeCallID_, k);
        if (audioMgr_) audioMgr_->PlayDTMF(k);
        return;
      }
      dialEntry_->insert(q(k));
    });
    pad->addWidget(b, i / 3, i % 3);
    keypadBtns_.push_back(b);
  }
  box->addLayout(pad);
  box->addStretch(1);
  callBtn_ = new QPushButton("呼叫", w);
  QObject::connect(callBtn_, &QPushButton::clicked, w, [this] { dial(); });
  QObject::connect(dialEntry_, &QLineEdit::returnPressed, w, [this] { dial(); });
  box->addWidget(callBtn_);
  w->resize(300, 420);
}

void App::dial() {
  if (!core_ || uiState_ != kIdle) return;
  std::string number = dialEntry_->text().trimmed().toStdString();
  if (number.empty()) return;
  auto id = core_->Dial(base::Context::Background(), number);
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
  if (uiState_ != kOutgoing) setCallUI(kOutgoing, activeCall_);
}

void App::buildTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  desk_ = new QSystemTrayIcon();
  auto* menu = new QMenu();
  QObject::connect(menu->addAction("显示主界面"), &QAction::triggered, uiCtx_, [this] { showMain(); });
  QObject::connect(menu->addAction("退出"), &QAction::triggered, uiCtx_, [this] { Quit(); });
  desk_->setContextMenu(menu);
  QObject::connect(desk_, &QSystemTrayIcon::activated, uiCtx_, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) showMain();
  });
  applyIconColors();
  updateTrayMenu();
  desk_->show();
  logx::Info("托盘图标已显示");
}

void App::syncInitialState() {
  if (!core_) return;
  auto st = core_->State();
  setRegState(st.Register.State);
  setRegLabel(st.Register.State);
  agentMode_ = core_->AgentMode();
  agentOnline_ = agentMode_ != "none";
  agentBusy_ = core_->AgentBusy();
  agentIsWork_ = core_->AgentIsWork();
  agentLeave_ = core_->AgentLeave();
  agentDisplayName_ = core_->AgentDisplayName();
  setAutoAnswer(st.AutoAnswer);
  applyAgentState();
  updateWindowTitle();
}

void App::subscribeEvents() {
  syncInitialState();
  applyIconColors();
  updateTrayMenu();
  if (!core_) return;
  auto sub = core_->Bus()->Subscribe();
  auto upd = core_->UpdateStatus();
  (void)upd;  // the update popup follows "system.update"
  syncInitialState();
  updateTrayMenu();
  // The pump hands batches to the UI thread; the context object drops what
  // is still queued once the controller is gone.
  pump_ = std::make_unique<EventPump>(std::move(sub), [this, ctx = uiCtx_](std::vector<core::Event> batch) {
    QMetaObject::invokeMethod(
        ctx,
        [this, b = std::move(batch)] {
          for (const auto& ev : b) onEvent(ev);
        },
        Qt::QueuedConnection);
  });
}

void App::setRegState(const std::string& state) {
  regState_ = state;
  if (state == core::kRegRegistered) trayRegistered_ = true;
  if (state == core::kRegFailed || state == core::kRegUnregistered) trayRegistered_ = false;
}

void App::setRegLabel(const std::string& state) {
  if (regDot_) regDot_->setState(state);
  if (!regLabel_) return;
  regLabel_->SetColor(registrationColor(state));
  const char* text = "未注册";
  if (state == core::kRegRegistered) text = "已注册";
  else if (state == core::kRegRegistering) text = "注册中";
  else if (state == core::kRegFailed) text = "注册失败";
  regLabel_->SetText(text);
}

void App::applyAgentState() {
  if (!regDot_) return;
  std::string status;
  if (agentOnline_) status = agentLeave_ ? "leave" : agentIsWork_ ? "work" : agentBusy_ ? "busy" : "";
  regDot_->setAgentStatus(status);
  applyIconColors();
}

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

// ---- dispatcher ----

void App::adopt(const core::Event& ev, const core::Call& call) {
  activeCallID_ = str(*ev.Data, "callId").value_or("");
  activeCall_ = call;
  savedNumber_ = call.Remote;
}

void App::onEvent(const core::Event& ev) {
  const json& d = *ev.Data;
  const std::string& name = ev.Name;
  auto forActive = [&] { return str(d, "callId").value_or("") == activeCallID_ && !activeCallID_.empty(); };

  if (name == "call.dialing") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    if (uiState_ != kOutgoing) setCallUI(kOutgoing, activeCall_);
  } else if (name == "call.incoming") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    ringHasVideo_ = call->HasVideo;
    videoOn_ = previewOn_ = true;
    callHasVideo_ = callSending_ = remoteHasVideo_ = localVideoEver_ = videoSized_ = false;
    setCallUI(kIncoming, activeCall_);
    if (audioMgr_ && !call->AutoAnswer) audioMgr_->PlayRing();
  } else if (name == "call.ringing") {
    auto call = callOf(d);
    if (!call || !forActive()) return;
    activeCall_ = call;
    if (!audioMgr_) return;
    bool early = flag(d, "earlyMedia");
    if (!early && !ringbackOn_) {
      ringbackOn_ = true;
      logx::Info("无早期媒体，播放本地回铃音");
      audioMgr_->PlayRingback();
    } else if (early && ringbackOn_) {
      ringbackOn_ = false;
      logx::Info("对端已下发早期媒体，停止本地回铃音");
      audioMgr_->StopRing();
    }
  } else if (name == "call.established") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    setCallUI(kTalking, activeCall_);
    ringbackOn_ = false;
    if (audioMgr_ && !call->AutoAnswer) audioMgr_->StopRing();
  } else if (name == "call.audio" || name == "call.video" || name == "cti.state") {
    auto call = callOf(d);
    if (!call || !forActive()) return;
    activeCall_ = call;
    if (name == "call.video") {
      videoOn_ = call->Video.Enabled;
      previewOn_ = call->Video.PreviewOn;
      callHasVideo_ = call->Video.Negotiated;
      callSending_ = call->Video.Sending;
    } else if (name == "cti.state") {
      setCallName(activeCall_);
      if (uiState_ == kTalking) rebuildPanel(2);
    }
  } else if (name == "call.muted") {
    setHoldButton(flag(d, "muted"));
  } else if (name == "call.failed" || name == "call.terminated") {
    endOfCall(ev, name == "call.failed");
  } else if (name == "cti.agent") {
    onAgent(ev);
  } else if (name == "cti.result") {
    onCTIResult(ev);
  } else if (name == "cti.failed") {
    if (auto m = str(d, "message"); m && !m->empty()) toastError(*m);
  } else if (name == "register.state") {
    onRegister(ev);
  } else if (name == "system.autoAnswer") {
    if (auto v = optFlag(d, "enabled")) setAutoAnswer(*v);
  } else if (name == "video.web") {
    auto hide = optFlag(d, "hideWindow");
    if (!hide || *hide == webVideoOn_) return;
    webVideoOn_ = *hide;
    logx::Info("网页视频订阅状态变化", {{"active", flag(d, "active")},
                                       {"hideWindow", *hide},
                                       {"local", flag(d, "local")},
                                       {"remote", flag(d, "remote")},
                                       {"viewers", d.is_object() && d.contains("viewers") && d["viewers"].is_number_integer()
                                                       ? d["viewers"].get<int>()
                                                       : 0}});
  }
  // Other events (settings, update, contacts, history, video transforms)
  // belong to pages that follow them themselves.
}

void App::endOfCall(const core::Event& ev, bool failed) {
  const json& d = *ev.Data;
  // 1. The history and contacts pages refresh when they exist.
  // 2.
  std::string reason = str(d, "reason").value_or("");
  bool missed = flag(d, "missed");
  bool ctiManaged = failed && flag(d, "ctiManaged");
  // 3. The missed-call notice needs the call record.
  if (missed && callOf(d)) {
    double ring = callStarted_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - callStartAt_).count()
                               : 0.0;
    logx::Info("未接来电", {{"remote", callOf(d)->Remote}, {"ringSeconds", ring}});
  }
  // 4. Tones.
  if (audioMgr_) {
    ringbackOn_ = false;
    audioMgr_->StopRing();
    if (isBusyReason(reason)) {
      logx::Info("对端忙，播放遇忙音", {{"reason", reason}});
      audioMgr_->PlayBusy();
    } else {
      audioMgr_->PlayHangup();
    }
  }
  // 5.
  if (failed) {
    if (!ctiManaged) {
      showCallFailed(reason.empty() ? "未知原因" : reason);
      return;
    }
    logx::Info("呼叫失败（CTI 接管，失败消息由 cti.failed 提示）", {{"reason", reason}});
  }
  // 6.
  restoreIdle();
}

void App::onAgent(const core::Event& ev) {
  const json& d = *ev.Data;
  if (auto v = str(d, "displayName")) agentDisplayName_ = *v;
  if (auto v = str(d, "agentMode")) agentMode_ = *v;
  bool online = agentMode_ != "none";
  if (auto v = optFlag(d, "isBusy")) agentBusy_ = *v && online;
  if (auto v = optFlag(d, "isWork")) agentIsWork_ = *v && online;
  if (auto v = optFlag(d, "isLeave")) agentLeave_ = *v && online;
  if (!online) agentBusy_ = agentIsWork_ = agentLeave_ = false;
  agentOnline_ = online;
  applyAgentState();
  std::string talk = activeCall_ && !activeCall_->CTI.TalkState.empty() ? activeCall_->CTI.TalkState : "twoParty";
  if (uiState_ == kTalking && talk == "twoParty") rebuildPanel(2);
  if (!online && !ctiDialMode_.empty()) {
    ctiDialMode_.clear();
    if (mainShown_ && mainW_) mainW_->hide();
    mainShown_ = false;
  }
}

void App::onCTIResult(const core::Event& ev) {
  const json& d = *ev.Data;
  std::string action = str(d, "action").value_or("");
  bool ok = flag(d, "success");
  std::string message = str(d, "message").value_or("");
  std::string code = str(d, "code").value_or("");
  if (action == "listAgents") {
    if (!ok) {
      std::string text = message.empty() ? "获取在线座席失败" : message;
      logx::Warn("获取在线座席失败", {{"code", code}, {"message", text}});
      toastError(text);
    }
    return;
  }
  bool ofDialMode = (ctiDialMode_ == "consult" && (action == "consult" || action == "consultThreeWay")) ||
                    (ctiDialMode_ == "transfer" && (action == "transfer" || action == "consultTransfer")) ||
                    (ctiDialMode_ == "conference" && action == "addConferenceMembers");
  if (ok) {
    if (ofDialMode) ctiDialMode_.clear();
    return;
  }
  std::string text = message.empty() ? "操作失败" : message;
  logx::Warn("CTI 操作失败", {{"code", code}, {"message", text}});
  toastError(text);
  if (ofDialMode) {
    ctiDialMode_.clear();
    if (mainW_) mainW_->hide();
    mainShown_ = false;
  }
}

void App::onRegister(const core::Event& ev) {
  const json& d = *ev.Data;
  auto state = str(d, "state");
  if (!state) return;
  setRegState(*state);
  setRegLabel(*state);
  regServers_.clear();
  if (d.contains("registrars") && d["registrars"].is_array()) {
    for (const auto& r : d["registrars"]) {
      if (!r.is_object()) continue;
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

void App::toastError(const std::string& text) { showToast(text, QColor(0xD9, 0x53, 0x4F, 242), 2000); }

// A bar toast on the call panel while a call is shown, else on the main window.
void App::showToast(const std::string& text, const QColor& colour, int ms) {
  TooltipLayer* layer = uiState_ != kIdle && callW_ && callTip_ ? callTip_ : mainTip_;
  if (layer) layer->showBar(q(text), colour, ms);
  toasts_.push_back(text);
  if (toasts_.size() > 32) toasts_.erase(toasts_.begin());
}

// ---- call-state switch ----

void App::setCallUI(int state, const std::optional<core::Call>& call) {
  // 1.
  if (state != kIdle && uiState_ == kIdle) {
    mainWasVisible_ = mainShown_;
    if (updShown_) {
      updShown_ = false;
      updatePopupPending_ = true;
    }
  }
  // 2.
  uiState_ = state;
  if (state == kIdle) {
    // 3.
    stopTimer();
    if (callW_) callW_->hide();
    if (callTip_) callTip_->hideTip();
    applyMainCallMode(false);
    if (!savedNumber_.empty() && dialEntry_) dialEntry_->setText(q(savedNumber_));
    setKeypadEnabled(true);
    ringHasVideo_ = false;
    if (mainWasVisible_ || mainShown_) {
      if (mainW_) {
        mainW_->show();
        mainW_->activateWindow();
      }
      mainShown_ = true;
      bringMainToFront();
    }
    if (updatePopupPending_) {
      updatePopupPending_ = false;
      updShown_ = true;
    }
  } else {
    // 4.
    if (mainW_) mainW_->hide();
    mainShown_ = false;
    applyMainCallMode(true);
    setKeypadEnabled(state == kTalking);
    buildCallPanelIfNeeded();
    updateCallWindowTitle();
    setCallName(call);
    const char* text = state == kOutgoing ? "呼叫中" : state == kIncoming ? "来电" : "通话中";
    if (callStateLabel_->text() != text) callStateLabel_->setText(text);
    rebuildPanel(state == kOutgoing ? 0 : state == kIncoming ? 1 : 2);
    callW_->show();
    if (state == kIncoming) callW_->activateWindow();
    placeCallWindow();
    startTimer();
  }
  if (stateHook_) stateHook_(state);
}

void App::applyMainCallMode(bool inCall) {
  if (callBtn_) callBtn_->setEnabled(!inCall);
  if (dialEntry_) dialEntry_->setReadOnly(inCall);
}

void App::setKeypadEnabled(bool on) {
  for (auto* b : keypadBtns_) b->setEnabled(on);
}

void App::buildCallPanelIfNeeded() {
  if (callW_) return;
  callW_ = newBorderlessWindow(kCallTitle);
  callW_->setFixedSize(kPanelW, kPanelH);
  auto* box = new QVBoxLayout(callW_);
  auto* top = new QHBoxLayout();
  callName_ = new QLabel(callW_);
  callStateLabel_ = new QLabel(callW_);
  callTimerLabel_ = new QLabel("00:00", callW_);
  top->addWidget(callName_, 1);
  top->addWidget(callStateLabel_);
  top->addWidget(callTimerLabel_);
  box->addLayout(top);
  auto* row = new QHBoxLayout();
  answerBtn_ = new QPushButton("接听", callW_);
  holdBtn_ = new QPushButton("保持", callW_);
  hangupBtn_ = new QPushButton("挂断", callW_);
  row->addWidget(answerBtn_);
  row->addWidget(holdBtn_);
  row->addWidget(hangupBtn_);
  box->addLayout(row);
  QObject::connect(answerBtn_, &QPushButton::clicked, callW_, [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->Answer(activeCallID_); !st) toastError(st.error().Message());
  });
  QObject::connect(hangupBtn_, &QPushButton::clicked, callW_, [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->Hangup(activeCallID_); !st) toastError(st.error().Message());
  });
  QObject::connect(holdBtn_, &QPushButton::clicked, callW_, [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->Mute(activeCallID_, !held_); !st) toastError(st.error().Message());
  });
  callTip_ = new TooltipLayer(callW_);
  callTimer_ = new QTimer(callW_);
  callTimer_->setInterval(500);
  QObject::connect(callTimer_, &QTimer::timeout, callW_, [this] {
    if (!callTimerLabel_ || uiState_ == kIdle) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - callStartAt_).count();
    QString text = q(fmt::format("{:02d}:{:02d}", secs / 60, secs % 60));
    if (callTimerLabel_->text() != text) callTimerLabel_->setText(text);
  });
}

void App::updateCallWindowTitle() {
  if (!callW_ || !core_) return;
  auto account = core_->Registration().Account;
  callW_->setWindowTitle(account.empty() ? QString(kCallTitle) : q(std::string(kCallTitle) + " - " + account));
}

void App::setCallName(const std::optional<core::Call>& call) {
  if (!callName_) return;
  if (!call) {
    callName_->clear();
    return;
  }
  std::string name = !call->PeerName.empty() ? call->PeerName : call->RemoteName;
  if (call->Contact && !call->Contact->Name.empty()) name = call->Contact->Name;
  callName_->setText(q(name.empty() ? call->Remote : name + " " + call->Remote));
}

void App::rebuildPanel(int rows) {
  if (!answerBtn_) return;
  answerBtn_->setVisible(rows == 1);
  holdBtn_->setVisible(rows == 2);
  hangupBtn_->setText(rows == 1 ? "拒接" : "挂断");
}

void App::startTimer() {
  callStartAt_ = std::chrono::steady_clock::now();
  callStarted_ = true;
  if (callTimerLabel_ && callTimerLabel_->text() != "00:00") callTimerLabel_->setText("00:00");
  if (callTimer_) callTimer_->start();
}

void App::stopTimer() {
  if (callTimer_) callTimer_->stop();
}

void App::setHoldButton(bool held) {
  held_ = held;
  if (holdBtn_) holdBtn_->setText(held ? "恢复" : "保持");
}

void App::restoreIdle() {
  stopTimer();
  setHoldButton(false);
  ctiDialMode_.clear();
  activeCallID_.clear();
  activeCall_.reset();
  setCallUI(kIdle, std::nullopt);
}

void App::showCallFailed(const std::string& reason) {
  stopTimer();
  restoreIdle();
  if (!mainShown_) {
    logx::Info("呼叫失败（主窗口保持隐藏，不弹窗）", {{"reason", reason}});
    return;
  }
  auto* dlg = new QDialog(mainW_);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("呼叫失败");
  auto* box = new QVBoxLayout(dlg);
  auto* row = new QHBoxLayout();
  auto* mark = new QLabel("<b>✕</b>", dlg);
  mark->setStyleSheet("color: #E53935");
  auto* text = new QLabel(q(reason), dlg);
  text->setWordWrap(true);
  row->addWidget(mark);
  row->addWidget(text, 1);
  box->addLayout(row);
  auto* buttons = new QDialogButtonBox(dlg);
  QObject::connect(buttons->addButton("确定", QDialogButtonBox::AcceptRole), &QPushButton::clicked, dlg,
                   &QDialog::accept);
  box->addWidget(buttons);
  dlg->resize(260, 92);
  dlg->open();
}

// ---- windows ----

void App::showMain() {
  if (!mainW_) return;
  applyMainCallMode(uiState_ != kIdle);
  mainW_->show();
  mainShown_ = true;
  mainW_->activateWindow();
  bringMainToFront();
}

void App::bringMainToFront() {
  if (mainW_ && mainW_->isVisible()) mainW_->raise();
}

void App::placeCallWindow() {
  if (!callW_) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect();
  double s = callW_->devicePixelRatioF();
  int w = int(kPanelW * s), h = int(kPanelH * s);
  const auto& saved = cfg_ ? cfg_->UI.CallPanel : config::WindowPlacement{};
  if (saved.Moved) {
    QRect virt = screen ? screen->virtualGeometry() : QRect();
    if (virt.width() <= 0 || virt.height() <= 0) {
      callW_->move(saved.X, saved.Y);
      return;
    }
    QRect vis = QRect(saved.X, saved.Y, w, h).intersected(virt);
    if (vis.width() >= 64 && vis.height() >= 24) {
      callW_->move(saved.X, saved.Y);
      return;
    }
    logx::Info("通话面板保存的位置已不在屏幕上，回退默认摆放", {{"x", saved.X}, {"y", saved.Y}});
  }
  if (area.isValid()) callW_->move(area.right() - kPanelW - 12, area.bottom() - kPanelH - 12);
}

QWidget* App::newBorderlessWindow(const std::string& title) {
  auto* w = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  w->setWindowTitle(q(title));
  return w;
}

void App::persistConfig(const std::function<void(config::Config&)>& change) {
  if (!core_) return;
  if (auto st = core_->ChangeConfig(change, !cfgPath_.empty()); !st) logx::Warn("保存配置失败", {{"err", st.error()}});
}

}  // namespace ui
