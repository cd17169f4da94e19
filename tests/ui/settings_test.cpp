// The settings page and its account section against a real App with a fake
// user agent and a real settings file, on the offscreen platform: the page's
// layout and entry, the account form's conversions, refusals that save
// nothing, the save-then-register order and the rows that act at once.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "config/config.h"
#include "config/normalize.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/errors.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/settings/settings_page.h"
#include "ui/settings/settings_form.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using coretest::FakeTelephony;

// ---- the pure conversions ----

TEST(SettingsForm, HostPortSlavesAndSRTPLabels) {
  struct HP {
    const char* text;
    int def;
    ui::HostPort want;
  } hps[] = {
      {"", 5060, {"", 5060}},
      {"  pbx.local:5070 ", 5061, {"pbx.local", 5070}},
      {"pbx.local", 5061, {"pbx.local", 5061}},
      {"pbx.local:0", 5061, {"pbx.local", 5061}},
      {"pbx.local:70000", 5061, {"pbx.local", 5061}},
      {"pbx.local:ab", 5061, {"pbx.local", 5061}},
      {"pbx.local:", 5060, {"pbx.local", 5060}},
      {"[2001:db8::1]:5062", 5060, {"2001:db8::1", 5062}},
      // An IPv6 address without brackets does not split.
      {"2001:db8::1", 5060, {"2001:db8::1", 5060}},
      {":5060", 5060, {"", 5060}},
  };
  for (const auto& c : hps) EXPECT_EQ(ui::parseHostPort(c.text, c.def), c.want) << c.text;

  auto slaves = ui::parseSlaves("10.0.0.2\n\n  10.0.0.3:5062 ; sip:Example.COM:5060  \n;orphan.example\n");
  ASSERT_EQ(slaves.size(), 2u);
  EXPECT_EQ(slaves[0], (config::Slave{"10.0.0.2", 0, ""}));
  EXPECT_EQ(slaves[1].Server, "10.0.0.3");
  EXPECT_EQ(slaves[1].Port, 5062);
  EXPECT_EQ(slaves[1].Domain, config::NormalizeDomain("sip:Example.COM:5060"));
  EXPECT_EQ(ui::formatSlaves(slaves), "10.0.0.2\n10.0.0.3:5062;" + slaves[1].Domain);
  // An IPv6 registrar with a port reads back as it was.
  std::vector<config::Slave> v6{{"2001:db8::2", 5070, ""}};
  EXPECT_EQ(ui::parseSlaves(ui::formatSlaves(v6)), v6);

  EXPECT_EQ(ui::srtpLabelOfValue("REQUIRED"), "必要");
  EXPECT_EQ(ui::srtpLabelOfValue("off"), "关闭");
  EXPECT_EQ(ui::srtpLabelOfValue("sometimes"), "支持（默认）");
  EXPECT_EQ(ui::srtpValueOfLabel("建议"), "preferred");
  EXPECT_EQ(ui::srtpValueOfLabel(""), "supported");
}

// The form as a valid, enabled account shows it.
ui::AccountForm validForm() {
  config::Account a;
  a.Server = "pbx.local";
  a.Account_ = "1001";
  a.Password = "pw";
  return ui::accountToForm(a);
}

TEST(SettingsForm, AccountFormRefusalsAndReplacements) {
  const config::Account stored;
  // Every field with a value that is refused (msg) or replaced (check).
  struct Case {
    const char* what;
    std::function<void(ui::AccountForm&)> edit;
    const char* msg;  // refused with this text, or null
    std::function<void(const config::Account&)> check;
  } cases[] = {
      {"declared IP a host name", [](auto& f) { f.publicIP = "pbx.local"; },
       "「声明 IP」请填合法 IP（如 192.168.1.10），或留空表示自动", nullptr},
      {"declared IP refused before the empty account", [](auto& f) { f.publicIP = "x"; f.account = ""; },
       "「声明 IP」请填合法 IP（如 192.168.1.10），或留空表示自动", nullptr},
      {"enabled without server", [](auto& f) { f.server = "  "; }, "启用账户需填写服务器与账号", nullptr},
      {"enabled with only a port", [](auto& f) { f.server = ":5060"; }, "启用账户需填写服务器与账号", nullptr},
      {"enabled without account", [](auto& f) { f.account = ""; }, "启用账户需填写服务器与账号", nullptr},
      {"disabled without server saves as it is", [](auto& f) { f.enabled = false; f.server = ":5060"; }, nullptr,
       [](const config::Account& a) {
         EXPECT_EQ(a.Server, "");
         EXPECT_EQ(a.Port, 5060);
       }},
      {"tls port kept", [](auto& f) { f.transport = "tls"; f.server = "pbx.local:5070"; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.Port, 5070); }},
      {"tls without port", [](auto& f) { f.transport = "tls"; f.server = "pbx.local"; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.Port, 5061); }},
      {"tls port of letters", [](auto& f) { f.transport = "tls"; f.server = "pbx.local:x1"; },
       "「SIP服务器」的端口须是 1–65535 的整数，或省略端口（默认 5061）", nullptr},
      {"port above 65535", [](auto& f) { f.server = "127.0.0.1:99999"; },
       "「SIP服务器」的端口须是 1–65535 的整数，或省略端口（默认 5060）", nullptr},
      {"port 0", [](auto& f) { f.server = "pbx.local:0"; },
       "「SIP服务器」的端口须是 1–65535 的整数，或省略端口（默认 5060）", nullptr},
      {"a colon without a port", [](auto& f) { f.server = "pbx.local:"; },
       "「SIP服务器」的端口须是 1–65535 的整数，或省略端口（默认 5060）", nullptr},
      {"IPv6 server without brackets has no port", [](auto& f) { f.server = "2001:db8::1"; }, nullptr,
       [](const config::Account& a) {
         EXPECT_EQ(a.Server, "2001:db8::1");
         EXPECT_EQ(a.Port, 5060);
       }},
      {"expires of letters", [](auto& f) { f.expires = "abc"; },
       "「注册到期时间（秒）」须是大于 0 的整数，或留空（默认 300）", nullptr},
      {"expires with letters after", [](auto& f) { f.expires = " 600abc"; },
       "「注册到期时间（秒）」须是大于 0 的整数，或留空（默认 300）", nullptr},
      {"expires negative", [](auto& f) { f.expires = "-5"; },
       "「注册到期时间（秒）」须是大于 0 的整数，或留空（默认 300）", nullptr},
      {"expires too large", [](auto& f) { f.expires = "99999999999"; },
       "「注册到期时间（秒）」须是大于 0 的整数，或留空（默认 300）", nullptr},
      {"expires with blanks around", [](auto& f) { f.expires = " 600 "; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.Expires, 600); }},
      {"expires empty", [](auto& f) { f.expires = ""; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.Expires, 300); }},
      {"heartbeat empty", [](auto& f) { f.heartbeat = ""; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.CTIHeartbeat, 20); }},
      {"heartbeat zero", [](auto& f) { f.heartbeat = " 0 "; },
       "「CTI 心跳间隔（秒）」须是大于 0 的整数，或留空（默认 20）", nullptr},
      {"backup registrar with a port of letters", [](auto& f) { f.slaves = "10.0.0.2\n\n10.0.0.3:x;corp.example"; },
       "「备用服务器（多注册）」第 3 行的端口须是 1–65535 的整数，或省略端口", nullptr},
      {"no transport selected", [](auto& f) { f.transport = ""; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.Transport, "udp"); }},
      {"no SRTP label selected", [](auto& f) { f.srtp = ""; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.SRTP, "supported"); }},
      {"IPv6 in brackets with blanks", [](auto& f) { f.publicIP = "  [2001:DB8::1] "; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.PublicIP, "2001:db8::1"); }},
      {"domain as a URI", [](auto& f) { f.domain = "sip:Corp.Example:5060"; }, nullptr,
       [](const config::Account& a) { EXPECT_EQ(a.Domain, config::NormalizeDomain("sip:Corp.Example:5060")); }},
  };
  for (const auto& c : cases) {
    auto form = validForm();
    c.edit(form);
    auto got = ui::accountFromForm(form, stored);
    if (c.msg) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), c.msg) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      c.check(*got);
      EXPECT_TRUE(got->PasswordEnc.empty()) << c.what;
    }
  }
}

TEST(SettingsForm, StoredAccountRoundTripsThroughTheForm) {
  config::Account a;
  a.Server = "2001:db8::5";
  a.Port = 5070;
  a.Transport = "TLS";
  a.SRTP = "Preferred";
  a.PublicIP = "10.1.2.3";
  a.Account_ = "1001";
  a.AuthUser = "auth";
  a.Password = "secret";
  a.DisplayName = "张三";
  a.Expires = 120;
  a.CTIHeartbeat = 0;
  a.Slaves = {{"10.0.0.2", 5062, "corp.example"}, {"10.0.0.3", 0, ""}};
  a.PreferPrimary = true;
  a.STUNServer = "";
  a.PasswordLabel = "another-label-for-the-key";
  auto f = ui::accountToForm(a);
  EXPECT_EQ(f.server, "[2001:db8::5]:5070");
  EXPECT_EQ(f.transport, "tls");
  EXPECT_EQ(f.srtp, "建议");
  EXPECT_EQ(f.heartbeat, "20");
  EXPECT_EQ(f.stunServer, config::kDefaultSTUNServer);
  auto back = ui::accountFromForm(f, a);
  ASSERT_TRUE(back.has_value()) << back.error();
  config::Account want = a;
  want.Transport = "tls";
  want.SRTP = "preferred";
  want.CTIHeartbeat = 20;
  want.STUNServer = std::string(config::kDefaultSTUNServer);
  EXPECT_EQ(*back, want);

  // A new user's account: no server, an empty field (the port alone would
  // read as a server to fill in); saved again it stays without a server.
  struct Case {
    const char* server;
    int port;
    const char* shown;
  } servers[] = {{"", 5060, ""}, {"", 0, ""}, {"pbx.local", 5060, "pbx.local:5060"}, {"::1", 5062, "[::1]:5062"}};
  for (const auto& c : servers) {
    config::Account fresh = config::Default().Account;
    fresh.Server = c.server;
    fresh.Port = c.port;
    auto form = ui::accountToForm(fresh);
    EXPECT_EQ(form.server, c.shown) << c.server;
    form.enabled = false;
    auto again = ui::accountFromForm(form, fresh);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->Server, c.server);
  }
}

// ---- the page against a real App ----

// A user agent whose unregistration waits (at most 30 s) until released, as
// one waiting for a registrar does; it notes the thread it was called on.
class SlowUnregister : public FakeTelephony {
 public:
  base::Status Unregister(const base::ContextPtr& ctx) override {
    {
      std::unique_lock lk(mu);
      caller = std::this_thread::get_id();
      inside = true;
      cv.wait_for(lk, 30s, [&] { return !hold; });
    }
    return FakeTelephony::Unregister(ctx);
  }
  void Hold(bool on) {
    std::lock_guard lk(mu);
    hold = on;
    cv.notify_all();
  }
  bool Inside() {
    std::lock_guard lk(mu);
    return inside;
  }
  std::thread::id Caller() {
    std::lock_guard lk(mu);
    return caller;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, inside = false;
  std::thread::id caller;
};

class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    dir = std::filesystem::temp_directory_path() / ("settings-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "config.json").string();
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account.Server = "pbx.local";
    cfg->Account.Account_ = "1001";
    cfg->Account.Password = "pw";
    ASSERT_TRUE(cfg->Save(path));
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    core->SetConfigPath(path);
    tel = std::make_shared<SlowUnregister>();
    tel->sink = core.get();
    core->SetTel(tel);
    gui = ui::App::New(core, nullptr, cfg, path, nullptr);
    gui->Start();
    QApplication::setActiveWindow(gui->main().mainWindow());
    w = gui->settings().accountWidgets();
  }
  void TearDown() override {
    gui.reset();
    for (auto* t : QApplication::topLevelWidgets()) delete t;
    tel->JoinAll();
    std::filesystem::remove_all(dir);
  }
  std::string fileText() {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<QDialog*> dialogs() {
    std::vector<QDialog*> out;
    for (auto* t : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(t); d && d->isVisible()) out.push_back(d);
    return out;
  }
  // The one dialog open (waiting for it a while), as "title|text"; closes it.
  std::string takeDialog() {
    uitest::PumpUntil([&] { return !dialogs().empty(); }, 5s);
    auto ds = dialogs();
    if (ds.size() != 1) return "dialogs: " + std::to_string(ds.size());
    std::string text;
    for (auto* l : ds[0]->findChildren<QLabel*>()) text += l->text().toStdString();
    std::string out = ds[0]->windowTitle().toStdString() + "|" + text;
    ds[0]->close();
    uitest::PumpFor(5ms);
    return out;
  }
  // Waits for the UI thread to handle everything published so far.
  void settle() {
    bool want = !gui->state().autoAnswer();
    bus->Publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == want; }));
  }

  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<SlowUnregister> tel;
  std::shared_ptr<ui::App> gui;
  ui::SettingsPage::AccountWidgets w{};
};

TEST_F(SettingsPageTest, OpensAtItsTopFromTheSettingsButtonButNotDuringACall) {
  QWidget* main = gui->main().mainWindow();
  ASSERT_TRUE(uitest::PageButton(*gui, "设置")->isVisibleTo(main));
  uitest::PageButton(*gui, "设置")->click();
  EXPECT_EQ(gui->main().currentPage(), uitest::SettingsPage(*gui));
  // The column: the account section with its title first, then its rows.
  auto* account = uitest::SettingsPage(*gui)->findChild<QWidget*>("settings-account");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->findChildren<QLabel*>().front()->text().toStdString(), "SIP 账户");
  EXPECT_EQ(w.server->text().toStdString(), "pbx.local:5060");
  EXPECT_EQ(w.transport->currentText().toStdString(), "udp");
  EXPECT_FALSE(w.tlsVerify->isVisibleTo(main));
  EXPECT_EQ(w.srtp->currentText().toStdString(), "支持（默认）");
  EXPECT_EQ(w.password->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(w.stunServer->isEnabled());
  std::string version = uitest::SettingsVersion(*gui)->Full().toStdString();
  EXPECT_EQ(version.rfind("版本 ", 0), 0u) << version;
  EXPECT_NE(version.find(std::string(core::ProgramOS()) + "/" + core::ProgramArch()), std::string::npos);
  // Nothing sticks out of the window's width.
  QRect r(w.save->mapTo(main, QPoint(0, 0)), w.save->size());
  EXPECT_LE(r.right(), main->width()) << r.right();
  uitest::Shot(main, "settings-page");
  uitest::Shot(account, "settings-account");

  // Scrolled down, back to the dial page and in again: at the top.
  auto* v = uitest::SettingsScroll(*gui)->verticalScrollBar();
  ASSERT_GT(v->maximum(), 0);
  v->setValue(v->maximum() / 2);
  gui->main().showDialPage();
  gui->settings().showSettings();
  EXPECT_EQ(v->value(), 0);

  // During a call the page is refused and the current page stays.
  gui->main().showDialPage();
  core::Call call;
  call.ID = "c1";
  call.Remote = "2999";
  call.Direction = core::kDirIncoming;
  bus->Publish("call.incoming", json{{"callId", "c1"}, {"call", call}});
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->state().call().id.empty(); }));
  gui->settings().showSettings();
  EXPECT_EQ(takeDialog(), "提示|通话中无法进入设置");
  EXPECT_EQ(gui->main().currentPage(), uitest::DialPage(*gui));
}

TEST_F(SettingsPageTest, RefusedFormSavesNothingAndRegistersNothing) {
  const std::string before = fileText();
  const config::Account stored = core->AccountSettings();
  struct Case {
    const char* what;
    std::function<void()> edit;
    const char* text;
  } cases[] = {
      {"declared IP", [&] { w.ip->setEditText("pbx.local"); },
       "提示|「声明 IP」请填合法 IP（如 192.168.1.10），或留空表示自动"},
      {"no server", [&] { w.server->setText(""); }, "提示|启用账户需填写服务器与账号"},
      {"no account", [&] { w.account->setText(""); }, "提示|启用账户需填写服务器与账号"},
  };
  for (const auto& c : cases) {
    bus->Publish("system.config", json{{"section", "account"}});
    settle();
    // Other edits ride along: none of them may reach the record.
    w.display->setText("half-way");
    w.slaves->setPlainText("10.9.9.9");
    c.edit();
    w.save->click();
    EXPECT_EQ(takeDialog(), c.text) << c.what;
    EXPECT_EQ(fileText(), before) << c.what;
    EXPECT_EQ(core->AccountSettings(), stored) << c.what;
  }
  EXPECT_TRUE(tel->OpsNamed("Register").empty());
  EXPECT_TRUE(tel->OpsNamed("Unregister").empty());
}

TEST_F(SettingsPageTest, SaveWritesTheFileThenRegistersAndReloadsTheForm) {
  gui->settings().showSettings();
  w.server->setText("  10.0.0.9 ");
  w.account->setText("2002");
  w.password->setText("new-secret");
  w.display->setText("坐席 2");
  w.slaves->setPlainText("10.0.0.10:5062;corp.example\n\n");
  ASSERT_TRUE(ui::selectOption(w.srtp, "必要"));
  w.ip->setEditText(" 10.0.0.1 ");
  w.save->click();
  EXPECT_EQ(takeDialog(), "已保存|账户配置已保存，正在注册...");
  auto acc = core->AccountSettings();
  EXPECT_EQ(acc.Server, "10.0.0.9");
  EXPECT_EQ(acc.Port, 5060);
  EXPECT_EQ(acc.SRTP, "required");
  EXPECT_EQ(acc.PublicIP, "10.0.0.1");
  ASSERT_EQ(acc.Slaves.size(), 1u);
  // The file holds the section, the password only in its protected form.
  auto disk = config::Load(path);
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->Account.Account_, "2002");
  EXPECT_EQ(disk->Account.Password, "new-secret");
  EXPECT_EQ(fileText().find("new-secret"), std::string::npos);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !tel->OpsNamed("Register").empty(); }));
  EXPECT_EQ(tel->OpsNamed("Register").back().arg, "2002");
  // The account event fills the form again: the port that was applied shows.
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.server->text() == "10.0.0.9:5060"; }));
  EXPECT_EQ(w.ip->currentText().toStdString(), "10.0.0.1");

  // Switched off: saved and unregistered, no registration. The
  // unregistration waits for the registrar off the UI thread, the button
  // waiting with it.
  std::size_t registers = tel->OpsNamed("Register").size();
  w.enabled->setChecked(false);
  tel->Hold(true);
  w.save->click();
  ASSERT_TRUE(uitest::PumpUntil([&] { return tel->Inside(); }));
  EXPECT_NE(tel->Caller(), std::this_thread::get_id());
  EXPECT_FALSE(w.save->isEnabled());
  EXPECT_TRUE(dialogs().empty());
  tel->Hold(false);
  EXPECT_EQ(takeDialog(), "已保存|账户配置已保存，正在注册...");
  EXPECT_TRUE(w.save->isEnabled());
  EXPECT_FALSE(core->AccountSettings().Enabled);
  EXPECT_EQ(tel->OpsNamed("Unregister").size(), 1u);
  uitest::PumpFor(30ms);
  EXPECT_EQ(tel->OpsNamed("Register").size(), registers);
}

// Every registration update sets "启用账户" to the stored flag, whatever the
// box was left at by hand; the other fields keep what was typed.
TEST_F(SettingsPageTest, EnabledBoxFollowsTheStoredFlagOnRegistrationUpdates) {
  gui->settings().showSettings();
  struct Case {
    bool stored;
    const char* state;
  } cases[] = {{false, "unregistered"}, {true, "registering"}, {true, "failed"}, {false, "registered"}};
  for (const auto& c : cases) {
    config::Account acc = core->AccountSettings();
    acc.Enabled = c.stored;
    ASSERT_TRUE(core->UpdateAccount(acc));
    settle();
    w.enabled->setChecked(!c.stored);
    w.display->setText("typed");
    bus->Publish("register.state", json{{"state", c.state}});
    settle();
    EXPECT_EQ(w.enabled->isChecked(), c.stored) << c.state;
    EXPECT_EQ(w.display->text().toStdString(), "typed") << c.state;
  }
}

// Quitting while a save waits for the registrar longer than the controller
// waits for its tasks: the controller goes only once the save has ended,
// and the save's outcome posts into nothing (clean under AddressSanitizer).
TEST_F(SettingsPageTest, QuitWhileASaveWaitsForTheRegistrarEndsTheSaveFirst) {
  w.enabled->setChecked(false);
  tel->Hold(true);
  w.save->click();
  ASSERT_TRUE(uitest::PumpUntil([&] { return tel->Inside(); }));
  // The registrar answers a while after the controller's 5 s wait is over.
  std::jthread registrar([this] {
    std::this_thread::sleep_for(6500ms);
    tel->Hold(false);
  });
  gui.reset();
  EXPECT_EQ(tel->OpsNamed("Unregister").size(), 1u) << "the controller went before its task ended";
  registrar.join();
  uitest::PumpFor(50ms);
}

TEST_F(SettingsPageTest, FileThatCannotBeWrittenShowsTheErrorAndDoesNotRegister) {
  // The settings folder becomes a plain file: the save fails.
  std::filesystem::remove_all(dir);
  { std::ofstream(dir) << "not a folder"; }
  w.account->setText("3003");
  w.save->click();
  std::string text = takeDialog();
  EXPECT_EQ(text.rfind("错误|保存配置失败: ", 0), 0u) << text;
  uitest::PumpFor(30ms);
  EXPECT_TRUE(tel->OpsNamed("Register").empty());
  std::filesystem::remove(dir);
}

TEST_F(SettingsPageTest, TransportRPortAndSTUNActAtOnceWithoutSaving) {
  QWidget* main = gui->main().mainWindow();
  gui->settings().showSettings();
  const std::string before = fileText();
  // tls shows the certificate rows, tcp hides them; nothing is saved.
  ASSERT_TRUE(ui::selectOption(w.transport, "tls"));
  EXPECT_TRUE(w.tlsVerify->isVisibleTo(main));
  EXPECT_TRUE(w.tlsNote->isVisibleTo(main));
  uitest::PumpFor(50ms);  // the column grows by the two rows
  uitest::Shot(uitest::SettingsPage(*gui)->findChild<QWidget*>("settings-account"), "settings-account-tls");
  ASSERT_TRUE(ui::selectOption(w.transport, "tcp"));
  EXPECT_FALSE(w.tlsVerify->isVisibleTo(main));
  EXPECT_FALSE(w.tlsNote->isVisibleTo(main));
  // Entering again keeps the unsaved choice; the next account event brings
  // back the stored one.
  gui->main().showDialPage();
  gui->settings().showSettings();
  EXPECT_EQ(w.transport->currentText().toStdString(), "tcp");
  bus->Publish("system.config", json{{"section", "account"}});
  settle();
  EXPECT_EQ(w.transport->currentText().toStdString(), "udp");
  // Another section's event does not touch the form.
  w.display->setText("typed");
  bus->Publish("system.config", json{{"section", "audio"}});
  settle();
  EXPECT_EQ(w.display->text().toStdString(), "typed");
  // An option that is not in the list changes nothing.
  EXPECT_FALSE(ui::selectOption(w.transport, "TLS"));
  EXPECT_EQ(w.transport->currentText().toStdString(), "udp");

  // rport goes to the SIP stack at once, the settings stay; a failure is
  // only logged and the box keeps its state.
  bool stored = core->AccountSettings().RPort;
  w.rport->setChecked(!stored);
  auto ops = tel->OpsNamed("SetRPort");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].flag, !stored);
  EXPECT_EQ(core->AccountSettings().RPort, stored);
  tel->Fail("SetRPort", core::ErrNoTelephony());
  w.rport->setChecked(stored);
  EXPECT_EQ(w.rport->isChecked(), stored);
  EXPECT_TRUE(dialogs().empty());

  // STUN enables its server entry.
  w.stun->setChecked(true);
  EXPECT_TRUE(w.stunServer->isEnabled());
  w.stun->setChecked(false);
  EXPECT_FALSE(w.stunServer->isEnabled());

  // Filling the form acts on nothing: no rport call, no registration.
  ASSERT_TRUE(core->ChangeConfig([](config::Config& c) { c.Account.RPort = !c.Account.RPort; }, false));
  bus->Publish("system.config", json{{"section", "account"}});
  settle();
  EXPECT_EQ(tel->OpsNamed("SetRPort").size(), 2u);
  EXPECT_TRUE(tel->OpsNamed("Register").empty());
  EXPECT_EQ(fileText(), before);
}

}  // namespace
