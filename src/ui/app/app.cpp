#include "ui/app/app.h"

#include <algorithm>

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QPushButton>
#include <QWidget>

#include <cctype>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/kit/buttons.h"
#include "ui/panel/call_panel.h"
#include "ui/panel/cti_controls.h"
#include "ui/native/desktop_notify.h"
#include "ui/kit/dialogs.h"
#include "ui/app/event_pump.h"
#include "ui/lists/list_pages.h"
#include "ui/main/main_window.h"
#include "ui/native/native_windows.h"
#include "ui/app/post.h"
#include "ui/settings/settings_page.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/updates/updates.h"
#include "ui/video/video_window.h"

namespace ui {

using nlohmann::json;
using namespace detail;

namespace {

// The toolkit application needs argc/argv that outlive it.
int gArgc = 1;
char gArg0[] = "sip-phone";
char* gArgv[] = {gArg0, nullptr};

// The toolkit's own texts (file dialogs, standard buttons, an entry's menu)
// in Chinese, as every text of the program, from the toolkit's translations
// where they are installed; once per process.
void loadToolkitTranslations() {
  static bool loaded = false;
  if (loaded || !QCoreApplication::instance()) return;
  loaded = true;
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* t = new QTranslator(QCoreApplication::instance());
  if (t->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qt"), QStringLiteral("_"), dir)) {
    QCoreApplication::installTranslator(t);
    return;
  }
  delete t;
  logx::Info("未找到界面库中文翻译，文件对话框等按英文显示", {{"dir", dir.toStdString()}});
}

}  // namespace

std::string callFailureText(const std::string& reason) {
  std::size_t i = 0;
  int code = 0;
  while (i < reason.size() && i < 3 && std::isdigit(static_cast<unsigned char>(reason[i]))) {
    code = code * 10 + (reason[i] - '0');
    ++i;
  }
  // A SIP status line: its code, and the Chinese for it in place of the
  // peer's reason phrase. Any other text is ours already.
  if (i != 3 || code < 300 || (i < reason.size() && reason[i] != ' ')) return reason;
  static const std::pair<int, const char*> kTexts[] = {
      {400, "请求错误"},       {401, "认证失败"},       {403, "对方拒绝了呼叫"}, {404, "号码不存在"},
      {407, "代理认证失败"},   {408, "无应答"},         {410, "号码已停用"},     {480, "暂时无法接通"},
      {484, "号码不完整"},     {486, "对方忙"},         {487, "已取消"},         {488, "媒体协商失败"},
      {500, "服务器内部错误"}, {502, "网关错误"},       {503, "服务不可用"},     {504, "服务器超时"},
      {600, "对方忙"},         {603, "对方拒接"},       {604, "号码不存在"},     {606, "对方不接受此呼叫"},
  };
  for (const auto& [c, text] : kTexts)
    if (c == code) return fmt::format("{} {}", code, text);
  const char* cls = code < 400 ? "呼叫被转向" : code < 500 ? "呼叫被拒绝" : code < 600 ? "服务器错误" : "对方拒绝";
  return fmt::format("{} {}", code, cls);
}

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
  // The native window service, before everything that uses it.
  native_ = std::make_unique<NativeWindows>(core_ ? core_->InstanceSlot() : 0);
  // The toolkit application with the application id.
  if (!QApplication::instance()) ownApp_ = std::make_unique<QApplication>(gArgc, gArgv);
  loadToolkitTranslations();
  QGuiApplication::setDesktopFileName(kAppID);
  QApplication::setQuitOnLastWindowClosed(false);  // the program starts with the tray only
  posts_ = std::make_unique<PostTarget>();
  // The saved preview transforms go to the App; the remote picture starts
  // upright.
  if (core_ && cfg_) {
    (void)core_->SetVideoRotation("local", cfg_->UI.LocalPreviewRotation);
    (void)core_->SetVideoMirror("local", cfg_->UI.LocalPreviewMirror);
    (void)core_->SetVideoRotation("remote", 0);
    (void)core_->SetVideoMirror("remote", false);
  }
  // The agent fields from the App.
  if (core_) {
    agentOnline_ = core_->AgentOnline();
    agentDisplayName_ = core_->AgentDisplayName();
  }
  // The window controllers; the video window's is the primary video sink.
  main_ = std::make_unique<MainWindow>(*this, *native_);
  video_ = std::make_unique<VideoWindow>(*this, *native_);
  updates_ = std::make_unique<Updates>(*this, *native_);
  settings_ = std::make_unique<SettingsPage>(*this);
  lists_ = std::make_unique<ListPages>(*this);
  panel_ = std::make_unique<CallPanel>(*this, *native_);
  cti_ = std::make_unique<CTIControls>(*this);
}

App::~App() {
  // The pump stops and nothing more is posted to the controller: a task
  // still running posts into nothing from now.
  if (pump_) pump_->Stop();
  pump_.reset();
  posts_->close();
  // The window controllers, in the reverse order of their making; each
  // closes its tasks before its widgets go.
  cti_.reset();
  panel_.reset();
  lists_.reset();
  settings_.reset();
  updates_.reset();
  video_.reset();
  main_.reset();
  // The notifications' tasks hold nothing of the controller; closing the
  // group stops one still waiting for its server.
  notifyTasks_.reset();
  // Last, before the toolkit goes: the native windows' tasks (placements,
  // a drag, the ring attention the panel has told to end) are waited for.
  native_->Close();
  native_.reset();
}

void App::post(std::function<void()> fn) { posts_->post(std::move(fn)); }

void App::Start() {
  if (started_) return;
  started_ = true;
  main_->buildMainWindow();
  syncInitialState();
  main_->buildTray();
  subscribeEvents();
  video_->start();
  settings_->watchWSPortFocus();
  // Device lists are refreshed once the sound devices are set up.
  if (audioMgr_) {
    audioMgr_->OnReady([this] { post([this] { settings_->refreshDevices(); }); });
  }
  // Without a tray host the program would be unreachable: show the window.
  if (!main_->tray()) {
    logx::Info("系统托盘不可用，直接显示主界面");
    main_->showMain();
  }
}

void App::Run() {
  Start();
  QApplication::exec();
}

void App::Quit() {
  // exit, not quit: the toolkit's quit first closes every visible window and
  // gives up when one of them refuses, and the main window refuses (it only
  // hides), so with a second window on screen the loop would go on.
  postQueued(QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
}

// ---- start-up ----

void App::syncInitialState() {
  if (!core_) return;
  auto st = core_->State();
  setRegState(st.Register.State);
  main_->setRegLabel(st.Register.State);
  agentMode_ = core_->AgentMode();
  agentOnline_ = agentMode_ != "none";
  agentBusy_ = core_->AgentBusy();
  agentIsWork_ = core_->AgentIsWork();
  agentLeave_ = core_->AgentLeave();
  agentDisplayName_ = core_->AgentDisplayName();
  setAutoAnswer(st.AutoAnswer);
  main_->applyAgentState();
  main_->updateWindowTitle();
}

void App::subscribeEvents() {
  syncInitialState();
  main_->applyIconColors();
  main_->updateTrayMenu();
  if (!core_) return;
  auto sub = core_->Bus()->Subscribe();
  video_->setWebVideo(core_->WebVideoState().HideWindow);
  {
    auto t = core_->VideoTransforms();
    video_->applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
  }
  if (auto upd = core_->UpdateStatus(); upd.Phase != "idle") updates_->onUpdateStatus(upd);
  syncInitialState();
  main_->updateTrayMenu();
  syncCallInProgress();
  // The pump hands batches to the UI thread; the context object drops what
  // is still queued once the controller is gone.
  pump_ = std::make_unique<EventPump>(std::move(sub), [this](std::vector<core::Event> batch) {
    post([this, b = std::move(batch)] {
      for (const auto& ev : b) onEvent(ev);
    });
  });
}

// A call that came while the windows were being built, before the
// subscription, has had its events already: shown as its event would show
// it, or it would ring with nothing on screen to answer it. Its events that
// came between the subscription and the snapshot follow in the queue, and
// those of a state already shown are dropped (onEvent).
void App::syncCallInProgress() {
  if (!core_ || uiState_ != kIdle) return;
  for (const auto& c : core_->State().Calls) {
    const char* name = nullptr;
    if (c.State == core::kCallEstablished) {
      name = "call.established";
    } else if (c.State == core::kCallRinging) {
      name = c.Direction == core::kDirIncoming ? "call.incoming" : "call.dialing";
    }
    if (!name) continue;
    logx::Info("启动时已有通话，按其状态显示", {{"callId", c.ID}, {"state", c.State}});
    core::Event ev;
    ev.Name = name;
    ev.Data = std::make_shared<const json>(json{{"callId", c.ID}, {"call", c}});
    onEvent(ev);
    startupCallID_ = c.ID;
    return;
  }
}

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
  if (name == "contact.changed") main_->onContactsChanged();  // the dial suggestions' copy is remade

  // A call that has ended stays ended: any other event of it that comes
  // late changes nothing on screen (its ends go on to endOfCall).
  if (name.starts_with("call.") || name == "cti.state") {
    const std::string id = str(d, "callId").value_or("");
    const bool ended = !id.empty() && std::find(endedCalls_.begin(), endedCalls_.end(), id) != endedCalls_.end();
    const bool end = name == "call.failed" || name == "call.terminated";
    if (ended && !end) {
      logx::Info("忽略已结束通话的事件", {{"event", name}, {"callId", id}});
      return;
    }
    if (end && !ended && !id.empty()) {
      if (endedCalls_.size() >= 16) endedCalls_.erase(endedCalls_.begin());
      endedCalls_.push_back(id);
    }
  }

  // The call shown at start-up: its events from before the snapshot come
  // after it and show nothing new.
  if (!startupCallID_.empty() && str(d, "callId").value_or("") == startupCallID_) {
    const int shows = name == "call.dialing"    ? kOutgoing
                      : name == "call.incoming" ? kIncoming
                      : name == "call.established" ? kTalking
                                                   : kIdle;
    if (shows != kIdle && (shows == uiState_ || uiState_ == kTalking)) return;
    if (shows != kIdle || name == "call.failed" || name == "call.terminated") startupCallID_.clear();
  }

  if (name == "call.dialing") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    if (uiState_ != kOutgoing) setCallUI(kOutgoing, activeCall_);
  } else if (name == "call.incoming") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    panel_->setRingHasVideo(call->HasVideo);
    video_->onIncomingCall();
    setCallUI(kIncoming, activeCall_);
    if (audioMgr_ && !call->AutoAnswer) audioMgr_->PlayRing();
  } else if (name == "call.ringing") {
    auto call = callOf(d);
    if (!call || !forActive()) return;
    activeCall_ = call;
    panel_->applySessionAudioState();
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
    if (name == "call.audio") {
      panel_->syncAudioButtonsFromEvent(activeCall_);
    } else if (name == "call.video") {
      video_->onCallVideo(*call);
    } else if (name == "cti.state") {
      panel_->setCallName(activeCall_);
      panel_->applyCallPhase(activeCall_);
      if (uiState_ == kTalking) panel_->rebuildPanel(2);
    }
  } else if (name == "call.muted") {
    panel_->setHoldButton(flag(d, "muted"));
    // A hold or resume the far end did not take: the call as it is, and why.
    if (auto err = str(d, "error"); err && !err->empty()) toastError(*err);
  } else if (name == "call.failed" || name == "call.terminated") {
    endOfCall(ev, name == "call.failed");
  } else if (name == "cti.agent") {
    onAgent(ev);
  } else if (name == "cti.result") {
    cti_->onCTIResult(ev);
    lists_->agentsOnResult(ev);
  } else if (name == "cti.failed") {
    if (auto m = str(d, "message"); m && !m->empty()) toastError(*m);
  } else if (name == "contact.changed") {
    lists_->contactsOnCallEnded();
    lists_->historyOnCallEnded();
  } else if (name == "calllog.changed") {
    lists_->historyOnCallEnded();
  } else if (name == "register.state") {
    onRegister(ev);
  } else if (name == "system.update") {
    if (!d.is_object()) return;
    try {
      updates_->onUpdateStatus(d.get<core::UpdateStatus>());
    } catch (const json::exception&) {
    }
  } else if (name == "system.updateConfig") {
    updates_->loadUpdateConfigIntoForm();
  } else if (name == "system.autoAnswer") {
    if (auto v = optFlag(d, "enabled")) setAutoAnswer(*v);
  } else if (name == "video.web") {
    video_->onWebVideo(d);
  } else if (name == "video.transform") {
    if (!d.is_object()) return;
    try {
      auto t = d.get<core::VideoTransforms>();
      video_->applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
    } catch (const json::exception&) {
    }
  } else if (name == "system.config") {
    // Only the account section is shown again from the settings.
    if (str(d, "section") == "account") settings_->loadAccountIntoForm();
  }
  // Other events (settings, contacts, history, video transforms)
  // belong to pages that follow them themselves.
}

void App::endOfCall(const core::Event& ev, bool failed) {
  const json& d = *ev.Data;
  // The history and contacts pages refresh when they are on screen.
  lists_->historyOnCallEnded();
  lists_->contactsOnCallEnded();
  std::string reason = str(d, "reason").value_or("");
  bool missed = flag(d, "missed");
  bool ctiManaged = failed && flag(d, "ctiManaged");
  // The missed-call notice needs the call record.
  if (missed) {
    if (auto call = callOf(d)) {
      lists_->notifyMissedCall(*call, panel_->shownFor());
    }
  }
  // Tones.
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
  // A failed call shows its reason, unless the call centre reports it itself.
  if (failed) {
    if (!ctiManaged) {
      showCallFailed(reason.empty() ? "未知原因" : reason);
      return;
    }
    logx::Info("呼叫失败（CTI 接管，失败消息由 cti.failed 提示）", {{"reason", reason}});
  }
  restoreIdle();
}

// ---- call-state switch ----

void App::setCallUI(int state, const std::optional<core::Call>& call) {
  // Leaving idle: no dial suggestions, and whether the main window was up is kept.
  if (state != kIdle) main_->hideDialSuggest();
  if (state != kIdle && uiState_ == kIdle) {
    mainWasVisible_ = mainShown_;
    updates_->onCallStarts();
  }
  uiState_ = state;
  if (state == kIdle) {
    // Back to idle: the panel goes and the main window comes back as it was.
    panel_->hideCallPanel();
    main_->leaveCallMode();
    panel_->setRingHasVideo(false);
    video_->resetVideoUI();
    if (mainWasVisible_ || mainShown_) main_->showAfterCall();
    updates_->onCallEnded();
  } else {
    // In a call: the call panel takes the main window's place.
    mainShown_ = false;
    main_->enterCallMode(state);
    panel_->showCallPanel(state, call);
  }
  // The local preview follows the new state.
  video_->applyLocalVideoVisibility();
  if (stateHook_) stateHook_(state);
}

// ---- windows ----

void App::buildUpdateSection(QVBoxLayout* box) { updates_->buildUpdateSection(box); }
void App::loadUpdateConfigIntoForm() { updates_->loadUpdateConfigIntoForm(); }

void App::videoFeatureChanged() { main_->videoFeatureChanged(); }

// ---- desktop notifications ----

void App::startNotify(const std::string& title, const std::string& body) {
  if (!notifyTasks_) notifyTasks_ = std::make_unique<base::TaskGroup>("gui-notify");
  // The task holds nothing of the controller; closing the group (the
  // destructor) stops a notification still waiting for its server.
  notifyTasks_->Spawn([title, body](std::stop_token st) { notifyPlatform(title, body, st); });
}

// ---- registration, agent state and web origins ----

QDialog* App::originPrompt() const { return qobject_cast<QDialog*>(originPrompt_.data()); }

bool App::OnRefusedOrigin(const std::string& origin) {
  {
    std::lock_guard lk(originMu_);
    if (askingOrigin_ == origin) return true;
    if (!askingOrigin_.empty()) {
      logx::Info("未询问网页来源：另一个询问尚未回答", {{"origin", origin}});
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!originAsked_.empty() && now - originAsked_.front() >= std::chrono::minutes(1)) originAsked_.pop_front();
    if (originAsked_.size() >= static_cast<std::size_t>(kOriginQuestionsPerMinute)) {
      logx::Warn("未询问网页来源：一分钟内询问过多", {{"origin", origin}});
      return false;
    }
    askingOrigin_ = origin;
    originAsked_.push_back(now);
  }
  post([this, origin] {
    auto done = [this, origin](bool yes) {
      {
        std::lock_guard lk(originMu_);
        askingOrigin_.clear();
      }
      if (!yes) {
        logx::Info("用户未允许网页来源", {{"origin", origin}});
        if (refuseOrigin_) refuseOrigin_(origin);
        return;
      }
      if (!allowOrigin_) return;
      if (auto st = allowOrigin_(origin); !st) {
        showError(st.error());
        return;
      }
      logx::Info("用户已允许网页来源", {{"origin", origin}});
    };
    const std::string text = fmt::format(
        "允许网页 {} 控制软电话？\n\n允许后，该网页可以拨打和接听电话，读取和修改通信录与通话记录，"
        "修改账号、音视频等设置。不认识此网页请选择“拒绝”。",
        origin);
    originPrompt_ = main_->showConfirmIn(main_->mainWindow(), "网页访问", text, done,
                                         MainWindow::ConfirmButtons{"允许", "拒绝", false});
  });
  return true;
}

QDialog* App::updateSitePrompt() const { return qobject_cast<QDialog*>(updateSitePrompt_.data()); }

void App::AskUpdateSite(const std::string& site) {
  post([this, site] {
    if (QDialog* open = updateSitePrompt(); open && open->isVisible()) {
      logx::Warn("已有更新站点的询问尚未回答，忽略链接里的更新站点", {{"url", site}});
      return;
    }
    auto done = [this, site](bool yes) {
      if (!yes) {
        logx::Info("用户未同意更改更新站点", {{"url", site}});
        return;
      }
      if (!core_) return;
      auto u = core_->UpdateConfig();
      if (auto st = core_->SetUpdateConfig(site, u.AppID, u.IntervalMins, u.Prerelease); !st) {
        logx::Warn("应用 sip:// 链接里的更新站点失败", {{"url", site}, {"err", st.error()}});
        showError(st.error());
        return;
      }
      logx::Info("用户已同意更改更新站点", {{"url", site}});
    };
    const std::string text = fmt::format(
        "是否把更新站点改为 {}？\n\n软电话会从更新站点下载并安装新版本。此请求来自一个 sip:// 链接，"
        "任何网页都能打开这样的链接；不确定时请选择“否”。",
        site);
    updateSitePrompt_ = main_->showConfirmIn(main_->mainWindow(), "更新站点", text, done,
                                             MainWindow::ConfirmButtons{"是", "否", false});
  });
}

void App::setRegState(const std::string& state) {
  regState_ = state;
  if (state == core::kRegRegistered) trayRegistered_ = true;
  if (state == core::kRegFailed || state == core::kRegUnregistered) trayRegistered_ = false;
}

std::string App::agentStatus() const {
  if (!agentOnline_ || agentMode_ == "none") return "";
  if (agentLeave_) return "leave";
  if (!agentBusy_) return "free";
  if (agentIsWork_) return "work";
  return "busy";
}

void App::setAutoAnswer(bool on) {
  autoAnswer_ = on;
  logx::Info("自动接听开关", {{"enabled", on}});
  main_->showAutoAnswer(on);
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
  main_->applyAgentState();
  std::string talk = activeCall_ && !activeCall_->CTI.TalkState.empty() ? activeCall_->CTI.TalkState : "twoParty";
  if (uiState_ == kTalking && talk == "twoParty") panel_->rebuildPanel(2);
  if (!online && !ctiDialMode_.empty()) {
    cti_->exitCTIDialMode();
    if (mainShown_) main_->hideMainWindow();
    mainShown_ = false;
  }
}

void App::onRegister(const core::Event& ev) {
  const json& d = *ev.Data;
  auto state = str(d, "state");
  if (!state) return;
  setRegState(*state);
  main_->showRegState(*state);
  // The registrars' rows, one per server.
  const json& list = d.contains("registrars") ? d["registrars"] : json();
  regServers_.clear();
  if (list.is_array()) {
    for (const auto& r : list) {
      if (!r.is_object()) continue;
      try {
        regServers_.push_back(r.get<core::RegistrarStatus>());
      } catch (const json::exception&) {
      }
    }
  }
  main_->setRegistrarRows(list);
  // Icons and the tray menu show the new state.
  main_->applyIconColors();
  main_->updateTrayMenu();
  // The form's box follows the stored flag (a web request or the tray
  // may have changed it); the other fields wait for "system.config".
  settings_->syncAccountEnabled();
  main_->updateWindowTitle();
}

void App::LaunchForwarded() {
  post([this] {
    if (!main_->tray() && !mainShown_) {
      logx::Info("再次启动且无托盘图标，显示主界面");
      main_->showMain();
    }
  });
}

// ---- what the windows ask of each other ----

void App::restart() {
  if (onRestart_) onRestart_();
}

void App::startOutgoing(const core::Call& provisional) {
  activeCallID_ = provisional.ID;
  activeCall_ = provisional;
  savedNumber_ = provisional.Remote;
  if (provisional.HasVideo) video_->onVideoDial();
  setCallUI(kOutgoing, activeCall_);
}

void App::showInfo(const std::string& title, const std::string& text) {
  main_->showInfoIn(main_->mainWindow(), title, text);
}
void App::showError(const base::Error& err) { main_->showErrorIn(main_->mainWindow(), err); }
void App::showConfirm(const std::string& title, const std::string& text, std::function<void(bool)> onResult) {
  main_->showConfirmIn(main_->mainWindow(), title, text, std::move(onResult));
}
QWidget* App::mainWindow() const { return main_->mainWindow(); }
QWidget* App::videoWindow() const { return video_ ? video_->videoWindow() : nullptr; }
TooltipLayer* App::mainTip() const { return main_->mainTip(); }
void App::showPage(QWidget* page) { main_->showPage(page); }
void App::showDialPage() { main_->showDialPage(); }
void App::setPageOpener(const std::string& page, std::function<void()> open) {
  main_->setPageOpener(page, std::move(open));
}
QWidget* App::currentPage() const { return main_->currentPage(); }

void App::buildPages(QWidget* window) {
  settings_->buildSettingsPage(window);
  lists_->build(window);
}

QWidget* App::buildUpdateBar(QWidget* dialPage) { return updates_->buildUpdateBar(dialPage); }

// The panel's own texts and both tooltip layers follow the palette; the
// registration colours stay; the settings' separators take the theme's
// separator colour (another one while a dialog is open).
void App::themeChanged() {
  panel_->refreshThemed();
  main_->refreshThemed();
  settings_->refreshThemed();
}

void App::dialNumber(const std::string& number, const std::string& peerName, bool video) {
  main_->dialNumber(number, peerName, video);
}
void App::onKeypadDigit(const std::string& digit) { main_->onKeypadDigit(digit); }
void App::keepTypedKey(const std::string& key) { main_->keepTypedKey(key); }
void App::openDialModeUI() { main_->openDialModeUI(); }
void App::closeDialModeUI() { main_->closeDialModeUI(); }
void App::hideMainWindow() { main_->hideMainWindow(); }


void App::refreshCallName() { panel_->setCallName(activeCall_); }
void App::videoSwitched() { panel_->applyVideoButton(); }
bool App::videoOn() const { return video_->videoOn(); }
bool App::callHasVideo() const { return video_->callHasVideo(); }
void App::setVideoEnabled(bool on) { video_->setVideoEnabled(on); }
void App::setSpinningIcon(CompactButton* button, const Icon& icon) { cti_->setSpinningIcon(button, icon); }
void App::panelBuilt(QWidget* window, TooltipLayer* tip) { cti_->buildCTIButtons(window, tip); }
std::vector<RowItem> App::twoPartyCTIButtons() { return cti_->twoPartyButtons(); }
PanelRows App::talkRows(TooltipLayer* tip) { return cti_->talkRows(tip); }

base::Status App::runCTI(CompactButton* button, const std::string& action, const json& params) {
  return cti_->runCTI(button, action, params);
}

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

void App::toastError(const std::string& text) { showToast(text, QColor(0xD9, 0x53, 0x4F, 242), 2000); }

// A bar toast on the call panel while a call is shown, else on the main window.
void App::showToast(const std::string& text, const QColor& colour, int ms) {
  if (text.empty()) return;  // nothing to say: what is shown stays
  TooltipLayer* callTip = panel_->callWindow() ? panel_->callTip() : nullptr;
  TooltipLayer* layer = uiState_ != kIdle && callTip ? callTip : main_->mainTip();
  if (layer) layer->showBar(q(text), colour, ms);
  toasts_.push_back(text);
  if (toasts_.size() > 32) toasts_.erase(toasts_.begin());
}


// ---- return to idle and failure ----

void App::restoreIdle() {
  panel_->stopTimer();
  panel_->stopRingShake();
  panel_->setHoldButton(false);
  // The call-centre spinner and dial mode end with the call.
  cti_->resetCTIForIdle();
  panel_->hideLevelTip();
  activeCallID_.clear();
  activeCall_.reset();
  setCallUI(kIdle, std::nullopt);
}

void App::showCallFailed(const std::string& reason) {
  panel_->stopTimer();
  restoreIdle();
  if (!mainShown_) {
    logx::Info("呼叫失败（主窗口保持隐藏，不弹窗）", {{"reason", reason}});
    return;
  }
  auto* dlg = new QDialog(main_->mainWindow());
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("呼叫失败");
  auto* box = new QVBoxLayout(dlg);
  auto* row = new QHBoxLayout();
  auto* mark = new QLabel("<b>✕</b>", dlg);
  mark->setTextFormat(Qt::RichText);
  mark->setStyleSheet(q("color: " + themeColor("error").name().toStdString()));
  auto* text = new QLabel(q(callFailureText(reason)), dlg);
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
  dlg->open();
}


void App::persistConfig(const std::function<void(config::Config&)>& change) {
  if (!core_) return;
  if (auto st = core_->ChangeConfig(change, !cfgPath_.empty()); !st) logx::Warn("保存配置失败", {{"err", st.error()}});
}

}  // namespace ui
