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
  // The call display takes each call event first; the controllers' routes
  // follow in the order they are made, and the ends of calls come last.
  calls_ = std::make_unique<CallEvents>(svc_, state_, routes_);
  messages_ = std::make_unique<Messages>(state_);
  Notices& notices = *messages_;
  // The window controllers, each with the ports it asks of the others; the
  // video window's is the primary video sink.
  main_ = std::make_unique<MainWindow>(svc_, state_, routes_, *native_);
  video_ = std::make_unique<VideoWindow>(svc_, state_, routes_, *native_);
  updates_ = std::make_unique<Updates>(svc_, state_, routes_, notices, *native_);
  settings_ = std::make_unique<SettingsPage>(svc_, state_, routes_, notices, *main_, *updates_);
  lists_ = std::make_unique<ListPages>(svc_, state_, routes_, notices, *main_);
  cti_ = std::make_unique<CTIControls>(svc_, state_, routes_, notices, *video_);
  panel_ = std::make_unique<CallPanel>(svc_, state_, routes_, *native_, *main_, *main_, *video_, *cti_);
  lists_->connect(*cti_);
  main_->connect(*cti_, *updates_, *video_);
  messages_->connect(*main_, *panel_);
  calls_->routeEnds(notices);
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
  // The messages' notification tasks hold nothing of the controller.
  messages_.reset();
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
  calls_->syncInitialState();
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

void App::subscribeEvents() {
  core::App* app = svc_.app();
  if (!app) {
    // Nothing to follow: the icons and the tray menu as the tray starts.
    main_->applyIconColors();
    main_->updateTrayMenu();
    return;
  }
  auto sub = app->Bus()->Subscribe();
  video_->setWebVideo(app->WebVideoState().HideWindow);
  {
    auto t = app->VideoTransforms();
    video_->applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
  }
  if (auto upd = app->UpdateStatus(); upd.Phase != "idle") updates_->onUpdateStatus(upd);
  // The state as it is once subscribed; its publication redraws the icons
  // and the tray menu the tray was built without.
  calls_->syncInitialState();
  calls_->syncCallInProgress([this](const core::Event& ev) { onEvent(ev); });
  // The pump hands batches to the UI thread; the context object drops what
  // is still queued once the controller is gone.
  pump_ = std::make_unique<EventPump>(std::move(sub), [this](std::vector<core::Event> batch) {
    post([this, b = std::move(batch)] {
      for (const auto& ev : b) onEvent(ev);
    });
  });
}

// ---- dispatcher ----

void App::onEvent(const core::Event& ev) {
  if (calls_->admit(ev)) routes_.dispatch(ev.Name, *ev.Data);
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
        messages_->showError(st.error());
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
        messages_->showError(st.error());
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

void App::LaunchForwarded() {
  post([this] {
    if (!main_->tray() && !main_->shown()) {
      logx::Info("再次启动且无托盘图标，显示主界面");
      main_->showMain();
    }
  });
}

}  // namespace ui
