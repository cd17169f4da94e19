// The headless program as an agent starts it: a launch link with the
// account, a registrar on 127.0.0.1, then SIGTERM. The binding must appear
// in kamailio's location table and be gone again once the program has left.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sipstack_peers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string locations(const peers::Kamailio& k) {
  std::string cmd = fmt::format("kamcmd -s unix:{}/run/kamailio_ctl ul.dump 2>&1", k.Dir().string());
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds t) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The program with a HOME, settings root and runtime folder of its own.
class HeadlessProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-app-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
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
  std::string output() const { return peers::ReadFile(home_ / "p.out") + peers::ReadFile(home_ / "p.err"); }
  std::string log() const { return peers::ReadFile(slotDir() / "logs" / "sip-phone.log"); }

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                                    "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "PATH=/usr/bin:/bin"};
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
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  fs::path home_;
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST_F(HeadlessProgram, RegistersFromItsLaunchLinkAndUnregistersOnSigterm) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();

  // The settings file keeps only the encrypted password, so the account comes
  // with the launch link, as the CRM page hands it over. The web-control port
  // is one of this run's own, so that parallel runs never meet.
  const int wsPort = peers::FreePort();
  fs::create_directories(slotDir());
  std::ofstream(slotDir() / "config.json") << nlohmann::json{{"ws", {{"port", wsPort}}}}.dump(2);
  start({"-headless", fmt::format("sip://1001:pass1001@127.0.0.1:{}?listen={}", kam.port, wsPort)});

  const std::string aor = "sip:1001@127.0.0.1";
  ASSERT_TRUE(eventually([&] { return exited() || locations(kam).find(aor) != std::string::npos; }, 20s) &&
              pid_ > 0)
      << "no binding for 1001\n" << locations(kam) << "\n--- program\n" << output() << "\n--- log\n" << log();

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return exited(); }, 10s)) << "still running 10 s after SIGTERM\n" << log();
  ASSERT_TRUE(WIFEXITED(status_)) << "signal " << WTERMSIG(status_) << "\n" << log();
  EXPECT_EQ(WEXITSTATUS(status_), 0) << output() << "\n--- log\n" << log();
  // The un-REGISTER is answered before the program leaves; a short bound
  // covers kamcmd seeing the table after the reply went out.
  EXPECT_TRUE(eventually([&] { return locations(kam).find(aor) == std::string::npos; }, 2s))
      << "binding left behind\n" << locations(kam) << "\n--- log\n" << log();
}

}  // namespace
