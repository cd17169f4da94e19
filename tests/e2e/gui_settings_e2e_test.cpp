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
#include <QScrollArea>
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

#include "base/context.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "call_peers.h"
#include "sip/phone.h"
#include "sipstack_peers.h"
#include "support/child_process.h"
#include "ui/app.h"
#include "ui/qt_env.h"
#include "whole_phone.h"
#include "xserver.h"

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
  QWidget* main = gui->mainWindow();
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
  uitest::PumpFor(300ms);
  clickOn(gui->settingsBtn());
  ASSERT_EQ(gui->currentPage(), gui->settingsPage());
  uitest::Shot(main, "e2e-settings-page");

  auto w = gui->accountWidgets();
  QScrollArea* scroll = gui->settingsScroll();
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
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->regState() == "registered"; }, 20s))
      << gui->regState() << "\n" << kam.Log();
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

}  // namespace
