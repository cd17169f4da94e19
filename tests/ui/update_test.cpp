// The update bar and the update popup against a real App and Bus with an
// updater of the test's own: every status the updater publishes reaches the
// bar and the popup, the popup opens once per offered version and waits for
// the end of a call, and the bar and the popup's buttons drive the updater.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/app.h"
#include "core/bus.h"
#include "logx/log.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/settings/settings_page.h"
#include "ui/updates/updates.h"
#include "ui/kit/buttons.h"
#include "ui/kit/layouts.h"
#include "ui/kit/wrap_text.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Lines = std::vector<std::string>;

// An updater that publishes what the test sets and records what it is asked.
class FakeUpdater final : public core::Updater {
 public:
  explicit FakeUpdater(std::shared_ptr<core::Bus> bus) : bus_(std::move(bus)) {}

  void Set(const core::UpdateStatus& st) {
    {
      std::lock_guard l(mu_);
      st_ = st;
    }
    bus_->PublishRecord("system.update", st);
  }
  Lines Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void RefuseDownload(std::optional<base::Error> e) {
    std::lock_guard l(mu_);
    refuse_ = std::move(e);
  }
  // The next checks answer with this; while held they wait for Release.
  void CheckAnswer(core::CheckResult res, base::Error err, bool hold) {
    std::lock_guard l(mu_);
    checkRes_ = std::move(res);
    checkErr_ = std::move(err);
    hold_ = hold;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  base::Status Apply() override { return add("apply"); }
  void Cancel() override { (void)add("cancel"); }
  base::Status Download() override { return add("download"); }
  std::pair<core::CheckResult, base::Error> CheckNow(const base::ContextPtr&) override {
    (void)add("check");
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !hold_; });
    return {checkRes_, checkErr_};
  }
  base::Status Notify(const core::UpdateInfo&) override { return base::Ok(); }
  void SetUpdateConfig(const core::SiteConfigSnapshot&) override {}
  core::UpdateStatus Status() override {
    std::lock_guard l(mu_);
    return st_;
  }

 private:
  base::Status add(const std::string& what) {
    std::lock_guard l(mu_);
    calls_.push_back(what);
    if (what == "download" && refuse_) return base::Fail(*refuse_);
    return base::Ok();
  }
  std::shared_ptr<core::Bus> bus_;
  std::mutex mu_;
  core::UpdateStatus st_;
  Lines calls_;
  std::optional<base::Error> refuse_;
  core::CheckResult checkRes_;
  base::Error checkErr_;
  bool hold_ = false;
  std::condition_variable cv_;
};

core::UpdateStatus status(const std::string& phase, const std::string& version = "2.0.0",
                          const std::string& host = "updates.example.com") {
  core::UpdateStatus st;
  st.Phase = phase;
  st.Info.Version = version;
  st.Host = host;
  return st;
}

std::string text(QWidget* w) { return static_cast<ui::WrapText*>(w)->text().toStdString(); }

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    upd = std::make_shared<FakeUpdater>(bus);
    core->SetUpdater(upd);
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->Start();
  }
  void TearDown() override {
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    // Only now: a line another thread began before the log was switched
    // away from the folder still goes to the file there, opening it again.
    if (!logDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(logDir, ec);
    }
  }
  std::filesystem::path logDir;  // a log folder of the test's, removed at its end

  // Publishes the status and waits until the UI thread has handled it.
  void set(const core::UpdateStatus& st) {
    upd->Set(st);
    settle();
  }
  void send(const std::string& name, json payload) {
    bus->Publish(name, std::move(payload));
    settle();
  }
  // A marker event behind the others on the same queue.
  void settle() {
    bool want = !gui->state().autoAnswer();
    bus->Publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == want; }));
  }
  // Each call with an id of its own, as the App gives them.
  void incomingCall() {
    callId = "c" + std::to_string(++calls);
    core::Call c;
    c.ID = callId;
    c.Remote = "1002";
    c.Direction = core::kDirIncoming;
    send("call.incoming", json{{"callId", callId}, {"call", c}});
    ASSERT_EQ(gui->state().call().state, ui::kIncoming);
  }
  int calls = 0;
  std::string callId;
  void endCall() {
    send("call.terminated", json{{"callId", callId}, {"reason", "remote_hangup"}});
    ASSERT_EQ(gui->state().call().state, ui::kIdle);
  }
  bool popupVisible() { return uitest::UpdatePopup() != nullptr; }
  static void tap(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<FakeUpdater> upd;
  std::shared_ptr<ui::App> gui;
};

// Each phase as the bar and the popup show it, in the order an update goes
// through them; a host of 40 characters is cut to 24 in the bar and 32 in
// the popup. "idle" hides the bar and leaves the popup's texts as they were.
TEST_F(UpdateTest, BarAndPopupFollowEveryPhase) {
  const std::string host(40, 'h');
  struct Case {
    core::UpdateStatus st;
    std::string bar;  // empty: hidden
    bool barEnabled;
    std::string state;  // empty: the state line is hidden, the progress shown
    std::string action;
    QColor actionBg;
    std::string later;  // empty: hidden
  };
  const QColor green(0x43, 0xA0, 0x47), grey(0xBD, 0xBD, 0xBD);
  auto downloading = status("downloading", "2.0.0", host);
  downloading.Progress = 42.5;
  auto waiting = status("ready", "2.0.0", host);
  waiting.WaitingCall = true;
  auto failed = status("failed", "2.0.0", host);
  failed.Error = "下载内容校验失败（sha256 不匹配），请重试";
  const std::string offered = "更新 v2.0.0 来源 " + std::string(24, 'h') + "…";
  const Case cases[] = {
      {status("available", "2.0.0", host), offered, true, "是否立即下载并安装？", "立即更新", green, "稍后"},
      {downloading, "更新中...", false, "", "取消下载", grey, ""},
      {waiting, "更新中...", false, "通话结束后将自动重启安装", "重启安装", green, "稍后"},
      {status("ready", "2.0.0", host), "更新中...", false, "下载完成，正在重启安装…", "重启安装", green, "稍后"},
      {failed, offered, true, failed.Error, "重试", green, "关闭"},
      {status("idle", "", ""), "", false, failed.Error, "重试", green, "关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st.Phase);
    set(c.st);
    ASSERT_TRUE(uitest::UpdatePopup(true));
    EXPECT_EQ(uitest::UpdateBar(*gui)->isVisibleTo(uitest::DialPage(*gui)), !c.bar.empty());
    if (!c.bar.empty()) {
      EXPECT_EQ(uitest::UpdateBarButton(*gui)->text().toStdString(), c.bar);
      EXPECT_EQ(uitest::UpdateBarButton(*gui)->isEnabled(), c.barEnabled);
    }
    EXPECT_EQ(uitest::UpdateLine(2)->isVisibleTo(uitest::UpdatePopup(true)), !c.state.empty());
    EXPECT_EQ(uitest::UpdateProgress()->isVisibleTo(uitest::UpdatePopup(true)), c.state.empty());
    if (!c.state.empty()) {
      EXPECT_EQ(text(uitest::UpdateLine(2)), c.state);
    }
    EXPECT_EQ(uitest::UpdateButton(true)->label().toStdString(), c.action);
    EXPECT_EQ(uitest::UpdateButton(true)->bgFill(), c.actionBg);
    EXPECT_EQ(uitest::UpdateButton(false)->isVisibleTo(uitest::UpdatePopup(true)), !c.later.empty());
    if (!c.later.empty()) {
      EXPECT_EQ(uitest::UpdateButton(false)->label().toStdString(), c.later);
    }
    if (c.st.Phase != "idle") {
      EXPECT_EQ(text(uitest::UpdateLine(0)), "发现新版本 v2.0.0");
      EXPECT_NE(text(uitest::UpdateLine(1)).find("\n来源 " + std::string(32, 'h') + "…"), std::string::npos)
          << text(uitest::UpdateLine(1));
      uitest::Shot(uitest::UpdatePopup(true), "update-popup-" + c.st.Phase + (c.st.WaitingCall ? "-waiting" : ""));
    }
  }
  EXPECT_EQ(uitest::UpdateProgress()->value(), 425) << "the last download step drawn";
  set(status("available"));
  gui->updates().hideUpdatePopup();
  uitest::Shot(gui->main().mainWindow(), "update-bar-available");
}

// The popup opens by itself once per offered version; "稍后" only hides it.
TEST_F(UpdateTest, PopupOpensOncePerOfferedVersion) {
  set(status("available", "2.0.0"));
  EXPECT_TRUE(popupVisible());
  EXPECT_TRUE(gui->updates().updShown());
  tap(uitest::UpdateButton(false));
  EXPECT_FALSE(popupVisible());
  EXPECT_FALSE(gui->updates().updShown());
  set(status("available", "2.0.0"));
  EXPECT_FALSE(popupVisible()) << "the same version again";
  set(status("available", "2.1.0"));
  EXPECT_TRUE(popupVisible());
  EXPECT_EQ(gui->updates().notifiedVersion(), "2.1.0");
  EXPECT_TRUE(upd->Calls().empty());
}

// An offer during a call waits for the end of the call; a popup on screen
// when a call comes goes away and is back after it.
TEST_F(UpdateTest, PopupWaitsForTheEndOfACall) {
  incomingCall();
  set(status("available", "2.0.0"));
  EXPECT_FALSE(popupVisible());
  EXPECT_TRUE(gui->updates().updatePopupPending());
  EXPECT_TRUE(uitest::UpdateBar(*gui)->isVisibleTo(uitest::DialPage(*gui))) << "the bar shows the offer at once";
  endCall();
  EXPECT_TRUE(popupVisible());
  EXPECT_FALSE(gui->updates().updatePopupPending());

  incomingCall();
  EXPECT_FALSE(popupVisible());
  EXPECT_FALSE(gui->updates().updShown());
  EXPECT_TRUE(gui->updates().updatePopupPending());
  set(status("available", "2.0.0"));
  EXPECT_FALSE(popupVisible()) << "still in the call";
  endCall();
  EXPECT_TRUE(popupVisible());
  EXPECT_TRUE(gui->updates().updShown());
}

// The bar and the action button by phase, and closing the popup.
TEST_F(UpdateTest, BarAndButtonsDriveTheUpdater) {
  set(status("available"));
  gui->updates().hideUpdatePopup();
  tap(uitest::UpdateBarButton(*gui));
  EXPECT_EQ(upd->Calls(), (Lines{"download"}));
  EXPECT_TRUE(popupVisible()) << "a tap on the offer starts the download and shows the popup";

  set([] {
    auto st = status("downloading");
    st.Progress = 10;
    return st;
  }());
  EXPECT_FALSE(uitest::UpdateBarButton(*gui)->isEnabled());
  tap(uitest::UpdateButton(true));
  EXPECT_EQ(upd->Calls(), (Lines{"download", "cancel"}));
  // The window manager's close during a download cancels it and only hides.
  uitest::UpdatePopup(true)->close();
  EXPECT_EQ(upd->Calls(), (Lines{"download", "cancel", "cancel"}));
  EXPECT_FALSE(popupVisible());
  EXPECT_FALSE(gui->updates().updShown());
  ASSERT_TRUE(uitest::UpdatePopup(true));

  set(status("ready"));
  gui->updates().showUpdatePopup();
  tap(uitest::UpdateButton(true));
  EXPECT_EQ(upd->Calls().back(), "apply");
  // Closing in another phase cancels nothing.
  uitest::UpdatePopup(true)->close();
  EXPECT_EQ(upd->Calls().back(), "apply");
}

// A refused download: the warning is logged and the popup shows the
// status of now; a failed download offers "重试" on the bar and the popup.
TEST_F(UpdateTest, RefusalsAndFailuresAreShown) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ui-update-log-" + std::to_string(::getpid()));
  logDir = dir;
  ASSERT_TRUE(logx::Init("debug", dir.string(), true, false));
  auto failed = status("failed");
  failed.Error = "下载失败：连接被重置";
  set(failed);
  gui->updates().hideUpdatePopup();
  upd->RefuseDownload(base::Error::New("已有下载在进行"));
  tap(uitest::UpdateBarButton(*gui));
  EXPECT_TRUE(popupVisible());
  EXPECT_EQ(text(uitest::UpdateLine(2)), "下载失败：连接被重置");
  EXPECT_EQ(uitest::UpdateButton(true)->label().toStdString(), "重试");
  logx::Close();
  std::stringstream log;
  log << std::ifstream(dir / "sip-phone.log").rdbuf();
  ASSERT_TRUE(logx::Init("info", "", false, false));
  EXPECT_NE(log.str().find("msg=开始下载更新失败 err=已有下载在进行"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("msg=弹出更新提示窗 version=2.0.0"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("msg=更新提示窗内容尺寸"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("可能被裁切"), std::string::npos) << "the content fits 340 x 240\n" << log.str();
}

// The update rows of the settings page: "保存并检查" saves through the App
// (nothing on a refused site), reloads the form and checks; the check's
// result comes later than the reload of the configuration event.
TEST_F(UpdateTest, SettingsRowsSaveAndCheck) {
  auto w = gui->updates().updateSettingsWidgets();
  ASSERT_TRUE(w.site);
  gui->settings().showSettings();
  EXPECT_EQ(w.interval->text().toStdString(), "5");
  EXPECT_EQ(w.status->text().toStdString(), "") << "no site: nothing configured";
  auto stored = [&] { return core->UpdateConfig(); };
  core::CheckResult found;
  found.Notified = true;
  found.LatestVersion = "2.0.0";
  const std::string foundText = "发现新版本 v2.0.0，请在提示窗中确认更新";

  struct Case {
    std::string site, interval;
    int storedInterval;
  };
  const Case saves[] = {
      {"  https://up.example.com/  ", "abc", 5},  // letters keep the stored interval
      {"https://up.example.com/", "2000", 1440},  // the App clamps a large one
      {"https://up.example.com/", "0", 1440},
      {"https://up.example.com/", " 30 ", 30},
      {"https://up.example.com/", "-3", 30},
  };
  for (const auto& c : saves) {
    SCOPED_TRACE(c.interval);
    upd->CheckAnswer(found, {}, true);
    w.site->setText(QString::fromStdString(c.site));
    w.appID->setText(" sip-phone ");
    w.interval->setText(QString::fromStdString(c.interval));
    w.prerelease->setChecked(true);
    w.saveAndCheck->click();
    EXPECT_EQ(stored().URL, "https://up.example.com/");
    EXPECT_EQ(stored().AppID, "sip-phone");
    EXPECT_EQ(stored().IntervalMins, c.storedInterval);
    EXPECT_TRUE(stored().Prerelease);
    EXPECT_EQ(w.interval->text().toStdString(), std::to_string(c.storedInterval));
    EXPECT_EQ(w.status->text().toStdString(), "正在检查更新…");
    settle();  // "system.updateConfig" reloads the form
    EXPECT_EQ(w.status->text().toStdString(), "已配置：每 " + std::to_string(c.storedInterval) + " 分钟检查一次");
    upd->Release();
    ASSERT_TRUE(uitest::PumpUntil([&] { return w.status->text().toStdString() == foundText; }))
        << w.status->text().toStdString();
  }
  EXPECT_FALSE(popupVisible()) << "a check opens no popup by itself";
  uitest::SettingsScroll(*gui)->ensureWidgetVisible(w.status);
  uitest::Shot(gui->main().mainWindow(), "settings-update-checked");

  // A site that is not http or https, or plain http to another machine:
  // the dialog, nothing saved.
  for (const auto& [site, message] : std::vector<std::pair<std::string, std::string>>{
           {"ftp://up.example.com/", "更新参数无效：更新站点必须是 http/https 地址"},
           {"http://up.example.com/", "更新参数无效：更新站点必须使用 https（仅本机地址可用 http）"}}) {
    SCOPED_TRACE(site);
    w.site->setText(QString::fromStdString(site));
    w.saveAndCheck->click();
    EXPECT_EQ(stored().URL, "https://up.example.com/");
    bool dialog = false;
    for (auto* d : QApplication::topLevelWidgets()) {
      auto* dlg = qobject_cast<QDialog*>(d);
      if (!dlg || !dlg->isVisible()) continue;
      for (auto* l : dlg->findChildren<QLabel*>()) dialog |= l->text().toStdString() == message;
      dlg->close();
    }
    EXPECT_TRUE(dialog);
  }

  // An empty site saves and says so until the configuration event reloads.
  const auto checks = upd->Calls().size();
  w.site->setText("  ");
  w.saveAndCheck->click();
  EXPECT_EQ(stored().URL, "");
  EXPECT_EQ(w.status->text().toStdString(), "已保存：更新站点为空，不自动检查");
  settle();
  EXPECT_EQ(w.status->text().toStdString(), "");
  EXPECT_EQ(upd->Calls().size(), checks) << "no check without a site";

  // "立即检查" with a failing site.
  upd->CheckAnswer({}, base::Error::New("连接被拒绝"), false);
  w.checkNow->click();
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.status->text().toStdString() == "检查失败：连接被拒绝"; }))
      << w.status->text().toStdString();

  // What is typed and not saved goes when the page is entered again.
  w.site->setText("https://typed.example.com/");
  gui->main().showDialPage();
  gui->settings().showSettings();
  EXPECT_EQ(w.site->text().toStdString(), "");
  // The main site: only into the entry; a build without one offers none.
  if (*core::UpdatePrimarySite()) {
    tap(w.primarySite);
    EXPECT_EQ(w.site->text().toStdString(), core::UpdatePrimarySite());
    EXPECT_EQ(stored().URL, "");
  } else {
    EXPECT_TRUE(w.primarySite->Disabled());
  }
}

// The popup's two layouts: the progress row and the button row.
TEST(UpdateLayouts, ProgressAndButtonRows) {
  ui::Items bar{{QSize(50, 10)}};
  EXPECT_EQ(ui::minSize(ui::thinProgressLayout{12}, bar), QSize(0, 24));
  EXPECT_EQ(ui::place(ui::thinProgressLayout{12}, 300, 40, bar)[0], QRect(12, 8, 276, 24));
  EXPECT_EQ(ui::place(ui::thinProgressLayout{12}, 20, 40, bar)[0].width(), 0) << "never below 0";
  ui::Items buttons{{QSize(40, 20)}, {QSize(60, 28), false}, {QSize(70, 24)}};
  EXPECT_EQ(ui::minSize(ui::updateButtonsLayout{12}, buttons), QSize(12 + 40 + 12 + 70, 24));
  auto at = ui::place(ui::updateButtonsLayout{12}, 300, 30, buttons);
  EXPECT_EQ(at[0], QRect(12, 0, 40, 30));
  EXPECT_TRUE(at[1].isEmpty());
  EXPECT_EQ(at[2], QRect(64, 0, 70, 30));
}

}  // namespace
