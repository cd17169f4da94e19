// The missed-call notice as a desktop notification: a notification server of
// the test's own on a private session bus records what the GUI sends.

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/bus.h"
#include "qt_env.h"
#include "support/notify_server.h"
#include "ui/app/app.h"
#include "ui/lists/list_pages.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::NotifyServer;

// Each test runs the real GUI over a fresh core. missed() publishes on the bus they share, and the
// GUI turns that into a desktop call and an entry in its own notice list. SetUp redirects the
// session bus address before the GUI starts, and TearDown puts it back once the GUI is gone.
class DesktopNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    // saved_ stays empty when the variable was not set, which tells TearDown to unset it rather
    // than restore an empty value.
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);
    cfg = std::make_shared<config::Config>(config::Default());
    events = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, events));
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->Start();
  }
  void TearDown() override {
    gui.reset();  // stops the notifications still waiting for their server
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // No call is placed: the event alone, with missed set to true, has to be enough to raise the
  // notice.
  void missed(const std::string& id, const std::string& name, const std::string& number) {
    core::Call c;
    c.ID = id;
    c.Remote = number;
    c.PeerName = name;
    c.Direction = core::kDirIncoming;
    events->Publish("call.terminated", json{{"callId", id}, {"call", c}, {"missed", true}, {"reason", "remote_cancel"}});
  }

  // Declared first and so destroyed last, after the GUI, the core and the event bus.
  testsupport::PrivateBus bus_;
  std::optional<std::string> saved_;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> events;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
};

TEST_F(DesktopNotify, MissedCallReachesTheServerUnderTheProgramsName) {
  // The server joins the bus only after SetUp has started the GUI.
  NotifyServer server(bus_.Address(), {"body", "body-markup"});
  ASSERT_TRUE(server.Ready());
  missed("m1", "张三 <经理> & Co", "2999");
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Count() == 1; }));
  auto got = server.Received()[0];
  EXPECT_EQ(got.appName, "RAVI 软电话");
  EXPECT_EQ(got.desktopEntry, "com.ravi.sip-phone");
  EXPECT_EQ(got.summary, "未接来电");
  // rfind from position 0 is a prefix test, so the ring time that follows may vary. The name's <,
  // > and & must arrive escaped because this server announces body-markup.
  EXPECT_EQ(got.body.rfind("张三 &lt;经理&gt; &amp; Co（2999）", 0), 0u) << got.body;  // then the ring time
  ASSERT_EQ(gui->lists().notices().size(), 1u);
}

TEST_F(DesktopNotify, HangingServerBlocksNeitherTheUINorTheNextNotice) {
  NotifyServer server(bus_.Address(), {"body"}, NotifyServer::Mode::hang);
  ASSERT_TRUE(server.Ready());
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  missed("m1", "张三", "2999");
  // A hanging server still counts the request it received, so Count() reaches 1 without a reply.
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Count() == 1; }));
  // The first is still unanswered: the UI keeps running its timers and
  // posted work, and a second notice goes out beside the first.
  const int seen = ticks;
  bool posted = false;
  gui->post([&] { posted = true; });
  // Counting from seen leaves out earlier ticks: at least four more must fire, about 40 ms at the
  // 10 ms interval.
  EXPECT_TRUE(uitest::PumpUntil([&] { return posted && ticks > seen + 3; }));
  missed("m2", "李四", "3001");
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Count() == 2; }));
  EXPECT_EQ(server.Received()[1].body.rfind("李四（3001）", 0), 0u);
  EXPECT_EQ(gui->lists().notices().size(), 2u);
}

}  // namespace
