// The settings page in a whole phone on an X server of the test's own with a
// window manager (openbox): our user agent starts without an account, the
// settings button opens the page, the account is typed into the form with
// xdotool and "保存并注册" registers it at kamailio on 127.0.0.1. Screenshots
// of the page go to <build>/tests/e2e/shots.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "call_peers.h"
#include "sip/phone.h"
#include "sipstack_peers.h"
#include "support/child_process.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/settings/settings_page.h"
#include "ui/main/dial_suggest.h"
#include "ui/qt_env.h"
#include "ui/seen.h"
#include "whole_phone.h"
#include "xserver.h"
#include "x_keyboard.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using guitest::clickOn;
using guitest::openDialog;
using guitest::WholePhone;

// Clicks into the entry (scrolled into view first), selects what it holds
// and types `text` over it.
void typeInto(QScrollArea* scroll, QLineEdit* e, const std::string& text) {
  scroll->ensureWidgetVisible(e);
  uitest::PumpFor(100ms);
  clickOn(e);
  uitest::PumpUntil([&] { return e->hasFocus(); }, 5s);
  xtest::KeyboardOn(e);
  peers::Capture("xdotool key ctrl+a");
  peers::Capture(fmt::format("xdotool type --delay 5 '{}'", text));
  uitest::PumpUntil([&] { return e->text().toStdString() == text; }, 5s);
}

TEST(GuiSettings, AccountTypedIntoTheFormRegistersAtKamailio) {
  WholePhone ph("gui-settings-e2e");
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  // No account yet.
  auto settings = std::make_shared<config::Config>(config::Default());
  settings->Account.Enabled = false;
  ASSERT_TRUE(ph.Start(settings));
  auto& gui = ph.gui;
  const std::string& path = ph.path;

  // Without a tray host the main window shows at once.
  QWidget* main = gui->main().mainWindow();
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
  uitest::PumpFor(300ms);
  clickOn(uitest::PageButton(*gui, "设置"));
  ASSERT_EQ(gui->main().currentPage(), uitest::SettingsPage(*gui));
  uitest::Shot(main, "e2e-settings-page");

  auto w = gui->settings().accountWidgets();
  QScrollArea* scroll = uitest::SettingsScroll(*gui);
  ASSERT_FALSE(w.enabled->isChecked());
  scroll->ensureWidgetVisible(w.enabled);
  uitest::PumpFor(100ms);
  clickOn(w.enabled, QPoint(8, w.enabled->height() / 2));  // on its box
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.enabled->isChecked(); }, 5s));
  // The server without its port: the transport's default is 5060, so the
  // port is typed; the account, password and display name.
  typeInto(scroll, w.server, fmt::format("127.0.0.1:{}", kam.port));
  typeInto(scroll, w.account, "1001");
  typeInto(scroll, w.password, "pass1001");
  typeInto(scroll, w.display, "Agent 1001");
  EXPECT_EQ(w.server->text().toStdString(), fmt::format("127.0.0.1:{}", kam.port));
  EXPECT_EQ(w.password->text().toStdString(), "pass1001");
  scroll->ensureWidgetVisible(w.save);
  uitest::PumpFor(100ms);
  uitest::Shot(main, "e2e-settings-account-typed");

  clickOn(w.save);
  QDialog* saved = nullptr;
  ASSERT_TRUE(uitest::PumpUntil([&] { return (saved = openDialog()) != nullptr; }, 5s));
  EXPECT_EQ(saved->windowTitle().toStdString(), "已保存");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().registration().state == "registered"; }, 20s))
      << gui->state().registration().state << "\n" << kam.Log();
  EXPECT_TRUE(peers::Locations(kam).find("AoR: 1001") != std::string::npos) << peers::Locations(kam);
  // The file holds the account, its password only protected.
  auto disk = config::Load(path);
  ASSERT_TRUE(disk.has_value());
  EXPECT_TRUE(disk->Account.Enabled);
  EXPECT_EQ(disk->Account.Server, "127.0.0.1");
  EXPECT_EQ(disk->Account.Port, kam.port);
  EXPECT_EQ(disk->Account.DisplayName, "Agent 1001");
  EXPECT_EQ(disk->Account.Password, "pass1001");
  EXPECT_EQ(peers::ReadFile(path).find("pass1001"), std::string::npos);
  uitest::Shot(saved, "e2e-settings-saved");
  saved->close();
  uitest::PumpFor(200ms);
  uitest::Shot(main, "e2e-settings-registered");
  gui.reset();
  fs::remove_all(ph.dir);
}

// As a person uses the page and the main window, under openbox: the wheel
// over a select scrolls the page and leaves the setting alone; Tab in the
// backup-registrar box moves on; after a call the main window comes back
// with the keyboard in the dial entry.
TEST(GuiSettings, WheelTabAndTheDialEntryAfterACall) {
  XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto dir = fs::temp_directory_path() / fmt::format("gui-settings-keys-e2e-{}", ::getpid());
  fs::create_directories(dir);
  testsupport::Child wm;
  ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, dir / "openbox.log"));
  {
    // Started once the window manager has taken the screen: the windows
    // mapped from then on are its to place and focus.
    xtest::XView view(x.Display());
    ASSERT_TRUE(view.Until([&] { return view.Managed(); }, 20s)) << peers::ReadFile(dir / "openbox.log");
  }
  uitest::EnsureApp();
  const std::string path = (dir / "config.json").string();
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->Account.Enabled = false;
  ASSERT_TRUE(cfg->Save(path));
  auto bus = core::NewBus();
  auto core = std::shared_ptr<core::App>(core::New(cfg, bus));
  core->SetConfigPath(path);
  auto gui = ui::App::New(core, nullptr, cfg, path, nullptr);
  gui->Start();
  QWidget* main = gui->main().mainWindow();
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
  uitest::PumpFor(300ms);

  // A call comes and goes (its events as the core publishes them).
  core::Call c;
  c.ID = "k1";
  c.Remote = "6001";
  c.Direction = core::kDirIncoming;
  nlohmann::json call{{"callId", c.ID}, {"call", c}};
  bus->Publish("call.incoming", call);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIncoming; }, 5s));
  bus->Publish("call.established", call);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }, 5s));
  uitest::PumpFor(300ms);
  bus->Publish("call.terminated", nlohmann::json{{"callId", c.ID}, {"reason", "remote_hangup"}});
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle && main->isActiveWindow(); }, 10s));
  uitest::PumpFor(300ms);
  // The entry holds the call's number again; the next keys start a new one.
  EXPECT_EQ(uitest::DialInput(*gui)->text().toStdString(), "6001");
  ASSERT_TRUE(xtest::KeyboardOn(main));
  peers::Capture("xdotool type --delay 20 2002");
  EXPECT_TRUE(uitest::PumpUntil([&] { return uitest::DialInput(*gui)->text() == "2002"; }, 5s))
      << uitest::DialInput(*gui)->text().toStdString() << " "
      << "typed into " << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
  uitest::Shot(main, "e2e-main-after-call");

  clickOn(uitest::PageButton(*gui, "设置"));
  ASSERT_EQ(gui->main().currentPage(), uitest::SettingsPage(*gui));
  auto w = gui->settings().accountWidgets();
  QScrollArea* scroll = uitest::SettingsScroll(*gui);
  scroll->ensureWidgetVisible(w.transport);
  uitest::PumpFor(200ms);
  const QString transport = w.transport->currentText();
  const int top = scroll->verticalScrollBar()->value();
  QPoint over = w.transport->mapToGlobal(w.transport->rect().center());
  peers::Capture(fmt::format("xdotool mousemove {} {}", over.x(), over.y()));
  uitest::PumpFor(150ms);
  for (int i = 0; i < 3; ++i) {
    peers::Capture("xdotool click 5");
    uitest::PumpFor(100ms);
  }
  EXPECT_EQ(w.transport->currentText(), transport) << "the wheel changed the transport";
  EXPECT_TRUE(uitest::PumpUntil([&] { return scroll->verticalScrollBar()->value() > top; }, 3s))
      << "the page did not scroll";
  uitest::Shot(main, "e2e-settings-after-wheel");

  // Tab in the backup-registrar box: the focus moves on, nothing is typed.
  scroll->ensureWidgetVisible(w.slaves);
  uitest::PumpFor(200ms);
  clickOn(w.slaves);
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.slaves->hasFocus(); }, 5s));
  ASSERT_TRUE(xtest::KeyboardOn(w.slaves));
  peers::Capture("xdotool type --delay 10 10.0.0.2");
  peers::Capture("xdotool key Tab");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !w.slaves->hasFocus(); }, 5s)) << "Tab stayed in the box";
  EXPECT_EQ(w.slaves->toPlainText().toStdString(), "10.0.0.2");

  gui.reset();
  fs::remove_all(dir);
}

}  // namespace
