// The program's GUI start on an X display of its own (Xvfb): with a tray host
// (trayer) it starts with the tray icon only; without one the main window
// shows. Registered with kamailio on 127.0.0.1, SIGTERM still ends it
// cleanly, with the binding removed. The windows are read over X (xcb).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call_peers.h"
#include "child_env.h"
#include "port_block.h"
#include "x_display.h"
#include "sipstack_peers.h"
#include "x_display.h"
#include "support/child_process.h"
#include "support/notify_server.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitFor;

extern char** environ;

namespace {

using xtest::XServer;
using xtest::XView;

class GuiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-gui-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(slotDir());
    std::ofstream(slotDir() / "config.json")
        << nlohmann::json{{"ws", {{"port", testports::Port()}}}, {"log", {{"level", "debug"}}}}.dump(2);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home_, ec);
  }
  fs::path slotDir() const { return home_ / "cfg" / "zuro-dad-eroza"; }
  std::string log() const { return peers::ReadFile(slotDir() / "logs" / "sip-phone.log"); }
  std::string out() const { return peers::ReadFile(home_ / "p.out"); }

  // The program without -headless, on `display`.
  void start(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> env = childenv::With(
        {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
         "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "PATH=/usr/bin:/bin", "DISPLAY=" + display});
    if (!sessionBus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + sessionBus_);
    std::vector<char*> argv{const_cast<char*>(PHONE_EXE)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (home_ / "p.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (home_ / "p.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&pid_, PHONE_EXE, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  bool logHas(const std::string& s) const { return log().find(s) != std::string::npos; }
  // SIGTERM; the exit code, -1 for a signal, -2 when still running after 15 s.
  int term() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    if (!WaitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 15s)) return -2;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string binding(const peers::Kamailio& k) {
    std::string l = peers::Locations(k);
    auto at = l.find("AoR: 1001");
    return at == std::string::npos ? "" : l.substr(at, 200);
  }

  fs::path home_;
  pid_t pid_ = -1;
  std::string sessionBus_;  // the program's session bus, when the test has one
};

TEST_F(GuiProgram, WithATrayHostStartsInTheTrayAndEndsOnSigterm) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  XView view(x.Display());
  ASSERT_TRUE(view.Ok());
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  testsupport::Child tray;
  ASSERT_TRUE(tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                         home_ / "trayer.log"));
  ASSERT_TRUE(WaitFor([&] { return view.TrayHost(); }, 10s)) << peers::ReadFile(home_ / "trayer.log");

  start(x.Display(), {fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)});
  ASSERT_TRUE(WaitFor([&] { return logHas("系统托盘已就绪（单击图标唤出主界面）"); }, 20s)) << out() << log();
  EXPECT_NE(out().find("已启动（GUI）"), std::string::npos) << out();
  ASSERT_TRUE(WaitFor([&] { return !binding(kam).empty(); }, 20s)) << log();
  EXPECT_EQ(view.Viewable("RAVI 软电话"), 0) << "the main window shows only from the tray";
  EXPECT_FALSE(logHas("系统托盘不可用"));

  EXPECT_EQ(term(), 0) << log();
  EXPECT_TRUE(logHas("收到退出信号，正在关闭"));
  EXPECT_EQ(binding(kam), "") << "binding left behind\n" << log();
}

TEST_F(GuiProgram, WithoutATrayHostTheMainWindowShows) {
  XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  XView view(x.Display());
  ASSERT_TRUE(view.Ok());
  start(x.Display(), {});
  ASSERT_TRUE(WaitFor([&] { return logHas("系统托盘不可用，直接显示主界面"); }, 20s)) << out() << log();
  EXPECT_TRUE(WaitFor([&] { return view.Viewable("RAVI 软电话") == 1; }, 10s));
  EXPECT_FALSE(logHas("系统托盘已就绪（单击图标唤出主界面）"));
  EXPECT_EQ(term(), 0) << log();
  EXPECT_TRUE(logHas("收到退出信号，正在关闭"));
}

// A caller who gives up raises a desktop notification under the program's
// own name, sent to the notification server on the program's session bus.
TEST_F(GuiProgram, MissedCallNotifiesOverTheSessionBus) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  testsupport::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  testsupport::NotifyServer server(bus.Address(), {"body", "body-markup"});
  ASSERT_TRUE(server.Ready());
  sessionBus_ = bus.Address();
  XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  start(x.Display(), {fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)});
  ASSERT_TRUE(WaitFor([&] { return !binding(kam).empty(); }, 20s)) << log();
  ASSERT_TRUE(WaitFor([&] { return logHas("系统托盘不可用，直接显示主界面"); }, 20s)) << log();  // the GUI is up

  peers::Sipp uac("uac_auth_cancel.xml",
                  {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p", std::to_string(testports::Port()),
                   "-s", "1001", "-au", "1002", "-ap", "pass1002", "-key", "caller", "1002", "-mi", "127.0.0.1", "-mp",
                   std::to_string(testports::Ports(4, true)), "-m", "1", "-d", "1200"});
  EXPECT_EQ(uac.Wait(20s), 0) << uac.Logs();
  ASSERT_TRUE(WaitFor([&] { return server.Count() == 1; }, 20s)) << log();
  auto got = server.Received()[0];
  EXPECT_EQ(got.appName, "RAVI 软电话");
  EXPECT_EQ(got.desktopEntry, "com.ravi.sip-phone");
  EXPECT_EQ(got.summary, "未接来电");
  EXPECT_TRUE(got.body.starts_with("Caller 1002（1002） - 振铃 ")) << got.body;
  // The start wrote the program's desktop entry, which names it to the service.
  EXPECT_TRUE(fs::exists(home_ / ".local/share/applications/com.ravi.sip-phone.desktop"));
  EXPECT_TRUE(WaitFor([&] { return logHas("桌面通知已发送"); }, 10s)) << log();
  EXPECT_FALSE(logHas("注册通知应用 ID 失败")) << log();
  EXPECT_EQ(term(), 0) << log();
}

// -headless keeps the old start even on a display.
TEST_F(GuiProgram, HeadlessFlagOnADisplayRunsWithoutWindows) {
  XServer x;
  ASSERT_FALSE(x.Display().empty());
  XView view(x.Display());
  start(x.Display(), {"-headless"});
  ASSERT_TRUE(WaitFor([&] { return out().find("已启动（headless）") != std::string::npos; }, 20s)) << out() << log();
  EXPECT_EQ(view.Viewable("RAVI"), 0);
  EXPECT_EQ(term(), 0) << log();
}

}  // namespace
