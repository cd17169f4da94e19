// Desktop notifications against a notification server of the test's own on
// a private bus: what reaches it, and the absent and hanging server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/notify.h"
#include "support/notify_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NotifyServer;

TEST(Notify, BodyEscapedOnlyForAServerThatTakesMarkup) {
  testsupport::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  const std::string body = "张三 <2999> & \"李四\" $HOME\n第二行";
  struct Case {
    std::vector<std::string> caps;
    bool markup;
    std::string want;
  } cases[] = {
      {{"body", "body-markup", "actions"}, true, "张三 &lt;2999&gt; &amp; \"李四\" $HOME\n第二行"},
      {{"body"}, false, body},
  };
  for (const auto& c : cases) {
    NotifyServer server(bus.Address(), c.caps);
    ASSERT_TRUE(server.Ready());
    auto sent = platform::SendNotification(bus.Address(), "未接来电 <&>", body, 5s);
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(sent->bodyMarkup, c.markup);
    EXPECT_EQ(sent->id, 1u);
    auto got = server.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].appName, "RAVI 软电话");
    EXPECT_EQ(got[0].desktopEntry, "com.ravi.sip-phone");
    EXPECT_EQ(got[0].summary, "未接来电 <&>");  // the summary is plain text everywhere
    EXPECT_EQ(got[0].body, c.want);
  }
}

TEST(Notify, FailuresAreErrorsWithinTheLimit) {
  testsupport::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty());
  // No server on the bus.
  auto absent = platform::SendNotification(bus.Address(), "t", "b", 5s);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().Message().find("ServiceUnknown"), std::string::npos) << absent.error().Message();
  // No bus at that address.
  auto noBus = platform::SendNotification("unix:path=/nonexistent/bus", "t", "b", 5s);
  ASSERT_FALSE(noBus);
  EXPECT_NE(noBus.error().Message().find("连接会话总线失败"), std::string::npos) << noBus.error().Message();
  // Text that is not UTF-8 is refused, not handed to libdbus.
  EXPECT_FALSE(platform::SendNotification(bus.Address(), "t", "\xff\xfe", 5s));

  // A server that takes Notify and never answers: the limit ends the wait.
  NotifyServer hung(bus.Address(), {"body"}, NotifyServer::Mode::hang);
  ASSERT_TRUE(hung.Ready());
  auto late = platform::SendNotification(bus.Address(), "t", "b", 300ms);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Message().find("Notify: 等待回复超时"), std::string::npos) << late.error().Message();
  EXPECT_EQ(hung.Count(), 1u);

  // A stop request ends it long before the limit (the test's own timeout
  // would catch a wait of 15 s).
  std::stop_source stop;
  std::jthread stopper([&] {
    testsupport::WaitFor([&] { return hung.Count() == 2; }, testsupport::kWait);
    stop.request_stop();
  });
  auto stopped = platform::SendNotification(bus.Address(), "t", "b", 10min, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Message().find("已取消"), std::string::npos) << stopped.error().Message();
}

TEST(Notify, SessionBusAndDesktopEntryLookups) {
  auto dir = std::filesystem::temp_directory_path() / ("notify-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data/applications");
  std::ofstream(dir / "data/applications/com.ravi.sip-phone.desktop") << "[Desktop Entry]\n";
  std::ofstream(dir / "bus") << "";
  struct saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<saved> env;
  for (const char* n : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
    const char* v = std::getenv(n);
    env.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(n);
  }

  EXPECT_EQ(platform::SessionBusAddress(), "");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(platform::SessionBusAddress(), "unix:path=" + (dir / "bus").string());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x", 1);
  EXPECT_EQ(platform::SessionBusAddress(), "unix:path=/x");

  ::setenv("XDG_DATA_HOME", (dir / "nothing").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", ("relative:" + (dir / "data").string()).c_str(), 1);
  EXPECT_EQ(platform::FindDesktopEntry("com.ravi.sip-phone.desktop"),
            dir / "data/applications/com.ravi.sip-phone.desktop");
  EXPECT_EQ(platform::FindDesktopEntry("other.desktop"), std::nullopt);

  for (const auto& e : env) {
    if (e.value) ::setenv(e.name.c_str(), e.value->c_str(), 1);
    else ::unsetenv(e.name.c_str());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
