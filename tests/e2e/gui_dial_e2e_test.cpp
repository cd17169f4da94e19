// The dial entry of a whole phone on an X server of the test's own with
// openbox: what is typed there with xdotool and dialled with Return reaches
// a SIPp server on 127.0.0.1 only as an escaped user part.

#include <QDialog>
#include <QLineEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "port_block.h"
#include "sipstack_peers.h"
#include "ui/main/dial_suggest.h"
#include "whole_phone.h"
#include "x_keyboard.h"
#include "ui/seen.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using guitest::clickOn;
using guitest::openDialog;
using guitest::WholePhone;

// Numbers typed into the dial entry and dialled with Return: one that is no
// number (nor an address) gets the error dialog and sends nothing; the
// others reach the server only escaped, so nothing typed closes the URI of
// Call-Info and adds an answer-after the far phone would obey.
TEST(GuiDial, TypedTargetsReachTheServerOnlyAsEscapedUserParts) {
  WholePhone ph("gui-dial-e2e");
  // The registrar and far end: 200 to REGISTER and NOTIFY, 486 to INVITE.
  const auto serverPort = testports::Port();
  peers::Sipp server("cti_web.xml", {"-i", "127.0.0.1", "-p", std::to_string(serverPort)});
  auto settings = std::make_shared<config::Config>(config::Default());
  settings->Account.Enabled = true;
  settings->Account.Server = "127.0.0.1";
  settings->Account.Port = serverPort;
  settings->Account.Account_ = "1001";
  settings->Account.Password = "pass1001";
  settings->Account.Transport = "udp";
  ASSERT_TRUE(ph.Start(settings));
  auto& gui = ph.gui;
  auto& core = ph.core;
  QWidget* main = gui->main().mainWindow();
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().registration().state == "registered"; }, 20s))
      << gui->state().registration().state << "\n" << server.Logs();

  const std::string at = "@127.0.0.1:" + std::to_string(serverPort);
  struct Case {
    std::string typed;
    std::string requestLine, callInfo;  // "": refused
  };
  const std::vector<Case> cases = {
      {"1002>;answer-after=0;x=", "", ""},
      {"<sip:1002>", "", ""},
      {"1002\";answer-after=0", "", ""},
      {"sip:1002%3E;answer-after=0" + at, "INVITE sip:1002%3E;answer-after=0" + at + " SIP/2.0",
       "Call-Info: <sip:1002%3E;answer-after=0@127.0.0.1>;call-type=call"},
      {"1002;answer-after=0", "", ""},
      {"*86#", "INVITE sip:*86%23" + at + " SIP/2.0", "Call-Info: <sip:*86%23@127.0.0.1>;call-type=call"},
  };
  QLineEdit* entry = uitest::DialInput(*gui);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The keys go where the window manager has put the focus: typed once
    // the entry holds it, as a person sees the cursor before typing.
    clickOn(entry);
    ASSERT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus() && main->isActiveWindow(); }, 5s));
    ASSERT_TRUE(xtest::KeyboardOn(main)) << "the window manager did not give the main window the keyboard";
    uitest::PumpFor(100ms);
    peers::Capture("xdotool key ctrl+a");
    peers::Capture(fmt::format("xdotool type --delay 5 '{}'", c.typed));
    ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text().toStdString() == c.typed; }, 5s))
        << "[" << entry->text().toStdString() << "]";
    peers::Capture("xdotool key Return");
    if (c.callInfo.empty()) {
      QDialog* shown = nullptr;
      ASSERT_TRUE(uitest::PumpUntil([&] { return (shown = openDialog()) != nullptr; }, 5s));
      EXPECT_EQ(shown->windowTitle().toStdString(), "错误");
      EXPECT_EQ(gui->state().call().state, ui::kIdle);
    } else {
      // The call goes out and fails with 486.
      EXPECT_TRUE(uitest::PumpUntil([&] { return server.Logs().find(c.callInfo) != std::string::npos; }, 10s))
          << server.Logs();
      EXPECT_NE(server.Logs().find(c.requestLine), std::string::npos) << server.Logs();
      ASSERT_TRUE(
          uitest::PumpUntil([&] { return core->ActiveCallID().empty() && gui->state().call().state == ui::kIdle; }, 10s))
          << "call " << core->ActiveCallID() << ", GUI state " << gui->state().call().state;
    }
    // The error or failure notice closed; the main window back for the next number.
    uitest::PumpFor(200ms);
    for (QDialog* d; (d = openDialog()) != nullptr;) {
      d->close();
      uitest::PumpFor(100ms);
    }
    if (!main->isVisible()) main->show();
    ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible(); }, 5s));
  }
  const std::string logs = server.Logs();
  for (const char* absent : {"answer-after=0;x=", "1002>", "<sip:1002>", "1002\""})
    EXPECT_EQ(logs.find(absent), std::string::npos) << absent;
  gui.reset();
  fs::remove_all(ph.dir);
}

}  // namespace
