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
         std::string cfgPath, RestartFunc onRestart) {
  svc_.core = std::move(core);
  svc_.audio = std::move(audio);
  svc_.cfg = std::move(cfg);
  svc_.cfgPath = std::move(cfgPath);
  svc_.restart = [onRestart = std::move(onRestart)] {
    if (onRestart) onRestart();
  };
  svc_.quit = [this] { Quit(); };
  core::App* app = svc_.app();
  // The native window service, before everything that uses it.
  native_ = std::make_unique<NativeWindows>(app ? app->InstanceSlot() : 0);
  // The toolkit application with the application id.
  if (!QApplication::instance()) ownApp_ = std::make_unique<QApplication>(gArgc, gArgv);
  loadToolkitTranslations();
  QGuiApplication::setDesktopFileName(kAppID);
  QApplication::setQuitOnLastWindowClosed(false);  // the program starts with the tray only
  posts_ = std::make_unique<PostTarget>();
  // The saved preview transforms go to the App; the remote picture starts
  // upright.
  if (app && svc_.cfg) {
    (void)app->SetVideoRotation("local", svc_.cfg->UI.LocalPreviewRotation);
    (void)app->SetVideoMirror("local", svc_.cfg->UI.LocalPreviewMirror);
    (void)app->SetVideoRotation("remote", 0);
    (void)app->SetVideoMirror("remote", false);
  }
  // The agent fields from the App.
  if (app) {
    GuiState::Agent agent;
    agent.online = app->AgentOnline();
    agent.displayName = app->AgentDisplayName();
    state_.setAgent(agent);
  }
  // The call display takes each call event first; the controllers' routes
  // follow in the order they are made, and the ends of calls come last.
  routeCallDisplay();
  // The window controllers, each with the ports it asks of the others; the
  // video window's is the primary video sink.
  main_ = std::make_unique<MainWindow>(svc_, state_, routes_, *native_);
  video_ = std::make_unique<VideoWindow>(svc_, state_, routes_, *native_);
  updates_ = std::make_unique<Updates>(svc_, state_, routes_, *this, *native_);
  settings_ = std::make_unique<SettingsPage>(svc_, state_, routes_, *this, *main_, *updates_);
  lists_ = std::make_unique<ListPages>(svc_, state_, routes_, *this, *main_);
  cti_ = std::make_unique<CTIControls>(svc_, state_, routes_, *this, *video_);
  panel_ = std::make_unique<CallPanel>(svc_, state_, routes_, *native_, *main_, *main_, *video_, *cti_);
  lists_->connect(*cti_);
  main_->connect(*cti_, *updates_, *video_);
  routeCallEnds();
}

App::~App() {
  // The pump stops and nothing more is posted to the controller: a task
  // still running posts into nothing from now.
  if (pump_) pump_->Stop();
  pump_.reset();
  posts_->close();
  // The window controllers, in the reverse order of their making; each
  // closes its tasks before its widgets go.
  panel_.reset();
  cti_.reset();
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
  // The other pages are made on the main window as it is built.
  main_->buildMainWindow([this](QWidget* window) {
    settings_->buildSettingsPage(window);
    lists_->build(window);
  });
  syncInitialState();
  main_->buildTray();
  subscribeEvents();
  video_->start();
  settings_->watchWSPortFocus();
  // Device lists are refreshed once the sound devices are set up.
  if (svc_.audio) {
    svc_.audio->OnReady([this] { post([this] { settings_->refreshDevices(); }); });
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
  core::App* app = svc_.app();
  if (!app) return;
  auto st = app->State();
  setRegState(st.Register.State, state_.registration().servers);
  GuiState::Agent agent = state_.agent();
  agent.mode = app->AgentMode();
  agent.online = agent.mode != "none";
  agent.busy = app->AgentBusy();
  agent.work = app->AgentIsWork();
  agent.leave = app->AgentLeave();
  agent.displayName = app->AgentDisplayName();
  state_.setAgent(agent);
  state_.setAutoAnswer(st.AutoAnswer);
  logx::Info("自动接听开关", {{"enabled", st.AutoAnswer}});
}

void App::subscribeEvents() {
  syncInitialState();
  main_->applyIconColors();
  main_->updateTrayMenu();
  core::App* app = svc_.app();
  if (!app) return;
  auto sub = app->Bus()->Subscribe();
  video_->setWebVideo(app->WebVideoState().HideWindow);
  {
    auto t = app->VideoTransforms();
    video_->applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
  }
  if (auto upd = app->UpdateStatus(); upd.Phase != "idle") updates_->onUpdateStatus(upd);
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
  if (!svc_.app() || state_.call().state != kIdle) return;
  for (const auto& c : svc_.app()->State().Calls) {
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

void App::onEvent(const core::Event& ev) {
  const json& d = *ev.Data;
  const std::string& name = ev.Name;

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
    const int now = state_.call().state;
    if (shows != kIdle && (shows == now || now == kTalking)) return;
    if (shows != kIdle || name == "call.failed" || name == "call.terminated") startupCallID_.clear();
  }
  routes_.dispatch(name, d);
}

bool App::forActive(const json& d) const {
  const std::string& id = state_.call().id;
  return !id.empty() && str(d, "callId").value_or("") == id;
}

void App::adopt(const json& d, const core::Call& call) { state_.adopt(str(d, "callId").value_or(""), call); }

void App::routeCallDisplay() {
  routes_.route("call.dialing", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    if (state_.call().state != kOutgoing) state_.switchCall(kOutgoing);
  });
  routes_.route("call.incoming", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    state_.switchCall(kIncoming);
    if (svc_.audio && !call->AutoAnswer) svc_.audio->PlayRing();
  });
  routes_.route("call.ringing", [this](const json& d) { onRinging(d); });
  routes_.route("call.established", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    state_.switchCall(kTalking);
    ringbackOn_ = false;
    if (svc_.audio && !call->AutoAnswer) svc_.audio->StopRing();
  });
  // The active call's record: the windows follow it (callUpdated).
  for (const char* name : {"call.audio", "call.video", "cti.state"}) {
    routes_.route(name, [this, name = std::string(name)](const json& d) {
      auto call = callOf(d);
      if (!call || !forActive(d)) return;
      state_.updateCall(*call, name);
    });
  }
  routes_.route("cti.agent", [this](const json& d) { onAgent(d); });
  routes_.route("register.state", [this](const json& d) { onRegister(d); });
  routes_.route("system.autoAnswer", [this](const json& d) {
    if (auto v = optFlag(d, "enabled")) {
      logx::Info("自动接听开关", {{"enabled", *v}});
      state_.setAutoAnswer(*v);
    }
  });
}

void App::routeCallEnds() {
  // A hold or resume the far end did not take: the call as it is, and why.
  routes_.route("call.muted", [this](const json& d) {
    if (auto err = str(d, "error"); err && !err->empty()) toastError(*err);
  });
  routes_.route("cti.failed", [this](const json& d) {
    if (auto m = str(d, "message"); m && !m->empty()) toastError(*m);
  });
  routes_.route("call.failed", [this](const json& d) { endOfCall(d, true); });
  routes_.route("call.terminated", [this](const json& d) { endOfCall(d, false); });
}

void App::onRinging(const json& d) {
  auto call = callOf(d);
  if (!call || !forActive(d)) return;
  state_.updateCall(*call, "call.ringing");
  if (!svc_.audio) return;
  bool early = flag(d, "earlyMedia");
  if (!early && !ringbackOn_) {
    ringbackOn_ = true;
    logx::Info("无早期媒体，播放本地回铃音");
    svc_.audio->PlayRingback();
  } else if (early && ringbackOn_) {
    ringbackOn_ = false;
    logx::Info("对端已下发早期媒体，停止本地回铃音");
    svc_.audio->StopRing();
  }
}

// The pages' share of a call's end (the history and contacts refreshed, the
// missed-call notice) has run on their routes.
void App::endOfCall(const json& d, bool failed) {
  std::string reason = str(d, "reason").value_or("");
  bool ctiManaged = failed && flag(d, "ctiManaged");
  // Tones.
  if (svc_.audio) {
    ringbackOn_ = false;
    svc_.audio->StopRing();
    if (isBusyReason(reason)) {
      logx::Info("对端忙，播放遇忙音", {{"reason", reason}});
      svc_.audio->PlayBusy();
    } else {
      svc_.audio->PlayHangup();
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
  state_.endCall();
}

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
      core::App* app = svc_.app();
      if (!app) return;
      auto u = app->UpdateConfig();
      if (auto st = app->SetUpdateConfig(site, u.AppID, u.IntervalMins, u.Prerelease); !st) {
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

void App::setRegState(const std::string& state, std::vector<core::RegistrarStatus> servers) {
  GuiState::Registration reg = state_.registration();
  reg.state = state;
  reg.servers = std::move(servers);
  if (state == core::kRegRegistered) reg.trayRegistered = true;
  if (state == core::kRegFailed || state == core::kRegUnregistered) reg.trayRegistered = false;
  state_.setRegistration(std::move(reg));
}

void App::onAgent(const json& d) {
  GuiState::Agent a = state_.agent();
  if (auto v = str(d, "displayName")) a.displayName = *v;
  if (auto v = str(d, "agentMode")) a.mode = *v;
  bool online = a.mode != "none";
  if (auto v = optFlag(d, "isBusy")) a.busy = *v && online;
  if (auto v = optFlag(d, "isWork")) a.work = *v && online;
  if (auto v = optFlag(d, "isLeave")) a.leave = *v && online;
  if (!online) a.busy = a.work = a.leave = false;
  a.online = online;
  state_.setAgent(std::move(a));
}

void App::onRegister(const json& d) {
  auto st = str(d, "state");
  if (!st) return;
  // The registrars' rows, one per server.
  std::vector<core::RegistrarStatus> servers;
  const json& list = d.contains("registrars") ? d["registrars"] : json();
  if (list.is_array()) {
    for (const auto& r : list) {
      if (!r.is_object()) continue;
      try {
        servers.push_back(r.get<core::RegistrarStatus>());
      } catch (const json::exception&) {
      }
    }
  }
  setRegState(*st, std::move(servers));
}

void App::LaunchForwarded() {
  post([this] {
    if (!main_->tray() && !main_->shown()) {
      logx::Info("再次启动且无托盘图标，显示主界面");
      main_->showMain();
    }
  });
}

// ---- messages to the user ----

void App::showInfo(const std::string& title, const std::string& text) {
  main_->showInfoIn(main_->mainWindow(), title, text);
}
void App::showError(const base::Error& err) { main_->showErrorIn(main_->mainWindow(), err); }
void App::showConfirm(const std::string& title, const std::string& text, std::function<void(bool)> onResult) {
  main_->showConfirmIn(main_->mainWindow(), title, text, std::move(onResult));
}

void App::toastError(const std::string& text) { showToast(text, QColor(0xD9, 0x53, 0x4F, 242), 2000); }

// A bar toast on the call panel while a call is shown, else on the main window.
void App::showToast(const std::string& text, const QColor& colour, int ms) {
  if (text.empty()) return;  // nothing to say: what is shown stays
  TooltipLayer* callTip = panel_->toastLayer();
  TooltipLayer* layer = state_.call().state != kIdle && callTip ? callTip : main_->mainTip();
  if (layer) layer->showBar(q(text), colour, ms);
  toasts_.push_back(text);
  if (toasts_.size() > 32) toasts_.erase(toasts_.begin());
}


// ---- return to idle and failure ----

void App::showCallFailed(const std::string& reason) {
  state_.endCall();
  if (!main_->shown()) {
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


}  // namespace ui
