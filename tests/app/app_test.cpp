#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/flags.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

TEST(Flags, ParsesTheThreeFlagsAndStopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
    int instance;
    bool version;
    std::size_t rest;
    bool error;
  } cases[] = {
      {{}, false, 0, false, 0, false},
      {{"-headless"}, true, 0, false, 0, false},
      {{"-instance", "3", "-headless"}, true, 3, false, 0, false},
      {{"-instance=7"}, false, 7, false, 0, false},
      {{"--version"}, false, 0, true, 0, false},
      {{"sip://1001@host", "-headless"}, false, 0, false, 2, false},
      {{"-headless", "sip://1001@host"}, true, 0, false, 1, false},
      {{"-instance", "x"}, false, 0, false, 0, true},
      {{"-instance"}, false, 0, false, 0, true},
      {{"-bogus"}, false, 0, false, 0, true},
      {{"-headless=maybe"}, false, 0, false, 0, true},
  };
  for (const auto& c : cases) {
    auto r = app::ParseFlags(c.args);
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_EQ(!r.error.empty(), c.error) << r.error;
    if (c.error) continue;
    EXPECT_EQ(r.flags.headless, c.headless);
    EXPECT_EQ(r.flags.instance, c.instance);
    EXPECT_EQ(r.flags.version, c.version);
    EXPECT_EQ(r.flags.rest.size(), c.rest);
  }
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-app-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home_); }

  pid_t start(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv{const_cast<char*>(PHONE_EXE)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (home_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PHONE_EXE, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Outcome wait(pid_t pid) {
    Outcome r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(home_ / "out");
    r.err = slurp(home_ / "err");
    return r;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path home_;
};

TEST_F(Program, VersionPrintsOneLineAndCreatesNothing) {
  auto r = wait(start({"-version"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("zuro-dad-eroza ", 0), 0u);
  EXPECT_NE(r.out.find("(linux/amd64)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "cfg"));
}

TEST_F(Program, BadSlotAndBadFlagsExitWithTheirCodes) {
  auto r = wait(start({"-instance", "100"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("实例槽位非法: 100（应为 0–99）"), std::string::npos);
  r = wait(start({"-instance", "-1"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("实例槽位非法: -1"), std::string::npos);
  r = wait(start({"-nosuchflag"}));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("-instance"), std::string::npos);
  EXPECT_EQ(wait(start({"-h"})).code, 0);
}

TEST_F(Program, StartsWritesSettingsAndLogAndStopsOnTerm) {
  pid_t pid = start({"-headless", "-instance", "2"});
  const auto inst = home_ / "cfg" / "zuro-dad-eroza" / "instances" / "2";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(inst / "logs" / "sip-phone.log") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  while (slurp(home_ / "out").find("已启动") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  kill(pid, SIGTERM);
  auto r = wait(pid);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(inst / "config.json"));
  auto log = slurp(inst / "logs" / "sip-phone.log");
  EXPECT_NE(log.find("zuro-dad-eroza 启动"), std::string::npos) << log;
  EXPECT_NE(log.find("收到退出信号，正在关闭"), std::string::npos) << log;
}

}  // namespace
