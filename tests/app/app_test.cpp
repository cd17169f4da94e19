#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../e2e/child_env.h"
#include "../e2e/port_block.h"
#include "app/flags.h"
#include "support/other_user.h"
#include "support/read_file.h"
#include "support/wait.h"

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

using testsupport::WaitFor;

// Position of `needle` in `text` after `from`, npos when absent.
std::size_t after(const std::string& text, const std::string& needle, std::size_t from) {
  if (from == std::string::npos) return std::string::npos;
  return text.find(needle, from);
}

// The program under test, each run with its own HOME, settings root and
// runtime folder, so that runs in parallel never share a lock or a slot.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-app-XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_ = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "PATH=/usr/bin:/bin"};
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  fs::path instDir(int slot) const {
    auto root = home_ / "cfg" / "zuro-dad-eroza";
    return slot > 0 ? root / "instances" / std::to_string(slot) : root;
  }
  std::string log(int slot) const { return testsupport::ReadFileText(instDir(slot) / "logs" / "sip-phone.log"); }

  // Starts the program; its streams go to <name>.out and <name>.err.
  pid_t start(const std::vector<std::string>& args, const std::string& name = "p") {
    std::vector<std::string> env = childenv::With(env_);
    std::vector<char*> argv{const_cast<char*>(PHONE_EXE)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home_ / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (home_ / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PHONE_EXE, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    running_.push_back(pid);
    return pid;
  }
  // Waits at most 20 s for the exit; a program still running then is killed
  // and reported with code -1.
  Outcome wait(pid_t pid, const std::string& name = "p") {
    Outcome r;
    int st = 0;
    if (!WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20s)) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    std::erase(running_, pid);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = testsupport::ReadFileText(home_ / (name + ".out"));
    r.err = testsupport::ReadFileText(home_ / (name + ".err"));
    return r;
  }
  std::string out(const std::string& name = "p") const { return testsupport::ReadFileText(home_ / (name + ".out")); }
  // Waits for the headless ready line; false when the program left first.
  bool ready(pid_t pid, const std::string& name = "p", std::chrono::milliseconds limit = 20s) {
    return WaitFor([&] {
      if (out(name).find("已启动（headless）") != std::string::npos) return true;
      return waitpid(pid, nullptr, WNOHANG) == pid;
    }, limit) && out(name).find("已启动（headless）") != std::string::npos;
  }
  // The web-control port the program printed.
  int printedPort(const std::string& name = "p") const {
    auto o = out(name);
    auto p = o.find("测试页面: http://127.0.0.1:");
    if (p == std::string::npos) return -1;
    return std::atoi(o.c_str() + p + std::strlen("测试页面: http://127.0.0.1:"));
  }
  Outcome stop(pid_t pid, const std::string& name = "p") {
    kill(pid, SIGTERM);
    return wait(pid, name);
  }
  nlohmann::json settings(int slot) const { return nlohmann::json::parse(testsupport::ReadFileText(instDir(slot) / "config.json")); }
  void writeSettings(int slot, const nlohmann::json& j) {
    fs::create_directories(instDir(slot));
    std::ofstream(instDir(slot) / "config.json") << j.dump(2);
  }

  // Tests run in parallel, and the default and sandbox ports are shared by
  // every instance on the machine: a slot whose port is not under test gets
  // one of its own.
  void privatePort(int slot) {
    if (fs::exists(instDir(slot) / "config.json")) return;
    writeSettings(slot, {{"ws", {{"port", testports::Port()}}}});
  }

  fs::path home_;
  // The program's whole environment (a test may change it before a start).
  std::vector<std::string> env_;
  std::vector<pid_t> running_;
};

// A TCP port held on 127.0.0.1 for the life of the object.
struct HeldPort {
  explicit HeldPort(int want = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd); }
  int fd = -1;
  int port = 0;
};

// A UDP socket that takes every datagram and answers none.
struct SilentUDP {
  SilentUDP() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentUDP() { close(fd); }
  int fd = -1;
  int port = 0;
};

// A launch link whose registrar refuses at once (TCP to a closed port), so
// that the exit does not wait for an unregistration.
const std::string kRefusing = "sip://1001@127.0.0.1:1?transport=tcp";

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
  r = wait(start({"-instance", "abc"}));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("-instance"), std::string::npos) << "the usage follows the parser's message";
  EXPECT_FALSE(fs::exists(home_ / "cfg")) << "a refused command line touches no settings";
  EXPECT_EQ(wait(start({"-h"})).code, 0);
}

TEST_F(Program, StartsAndShutsDownInOrderOnTerm) {
  privatePort(2);
  pid_t pid = start({"-headless", "-instance", "2"});
  ASSERT_TRUE(ready(pid)) << log(2);
  auto r = stop(pid);
  EXPECT_EQ(r.code, 0) << r.err;
  const auto inst = instDir(2);
  EXPECT_TRUE(fs::exists(inst / "config.json"));
  EXPECT_TRUE(fs::exists(inst / "call-log.db"));
  EXPECT_TRUE(fs::exists(inst / "contacts.db"));
  // The last connection to a WAL database removes its log on close.
  EXPECT_FALSE(fs::exists(inst / "call-log.db-wal"));
  EXPECT_FALSE(fs::exists(inst / "contacts.db-wal"));
  auto l = log(2);
  std::size_t at = 0;
  for (const char* line : {"zuro-dad-eroza 启动", "SIP 软电话已创建", "本地 SIP 监听端口已选择", "应用核心启动", "zuro-dad-eroza 已启动", "收到退出信号，正在关闭"}) {
    at = after(l, line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << l;
  }
  // The web server starts and stops on its own task.
  EXPECT_NE(l.find("本地 WS 服务已启动"), std::string::npos) << l;
  EXPECT_NE(l.find("WS 服务停止"), std::string::npos) << l;
  EXPECT_EQ(l.find("重启收尾"), std::string::npos) << "a signal is no restart request";
}

// FFmpeg (a hundred shared libraries with its codecs') is loaded by the first
// video codec that needs it, never by the start of the program.
TEST_F(Program, StartedProgramHasNoFFmpegMapped) {
  privatePort(2);
  pid_t pid = start({"-headless", "-instance", "2"});
  ASSERT_TRUE(ready(pid)) << log(2);
  const std::string maps = testsupport::ReadFileText("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << "maps not read";
  for (const char* lib : {"/libavcodec.so", "/libavutil.so", "/libswscale.so", "/libavformat.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  EXPECT_EQ(stop(pid).code, 0);
}

TEST_F(Program, SecondLaunchInTheSlotForwardsAndAnotherSlotRunsBeside) {
  privatePort(3);
  privatePort(5);
  pid_t first = start({"-headless", "-instance", "3"}, "first");
  ASSERT_TRUE(ready(first, "first")) << log(3);

  auto second =
      wait(start({"-instance", "3", "sip://1001:s3cr3t@127.0.0.1:1?transport=tcp&instance=3"}, "second"), "second");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "zuro-dad-eroza 已在运行，参数已转发给现有实例。\n");
  EXPECT_TRUE(WaitFor([&] { return log(3).find("收到第二实例转发参数") != std::string::npos; }, 20s)) << log(3);
  // The running instance applies the forwarded link.
  EXPECT_TRUE(WaitFor([&] { return log(3).find("账户配置已更新 account=1001") != std::string::npos; }, 20s)) << log(3);
  auto l = log(3);
  EXPECT_NE(l.find("检测到已有实例在运行，本进程转发参数后退出"), std::string::npos) << l;
  EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << "forwarded arguments are logged masked";
  EXPECT_FALSE(fs::exists(instDir(3) / "instance.lock.fwd"));

  // A second launch without arguments leaves as well.
  EXPECT_EQ(wait(start({"-instance", "3"}, "third"), "third").code, 0);

  pid_t beside = start({"-headless", "-instance", "5"}, "beside");
  ASSERT_TRUE(ready(beside, "beside")) << log(5);
  EXPECT_NE(printedPort("beside"), printedPort("first"));
  EXPECT_EQ(stop(beside, "beside").code, 0);
  EXPECT_EQ(stop(first, "first").code, 0);
}

// Without XDG_RUNTIME_DIR the lock and the forwarding socket live in the
// user's own cache. Another user who made the old fixed name in the shared
// temporary folder first stops nothing: the program starts, a second launch
// hands its link over, and the program makes nothing of its own there.
TEST_F(Program, AnotherUsersFolderInTheTemporaryFolderDoesNotStopTheStart) {
  if (!testsupport::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  testsupport::OtherUserFolder tmp("phone-shared-tmp");
  const std::string taken = tmp / fmt::format("zuro-dad-eroza-{}", ::getuid());
  ASSERT_EQ(testsupport::RunAsOtherUser({"/bin/mkdir", "-m", "0700", taken}), 0);
  std::erase_if(env_, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
  env_.push_back("TMPDIR=" + tmp.path().string());
  privatePort(3);

  pid_t first = start({"-headless", "-instance", "3"}, "first");
  ASSERT_TRUE(ready(first, "first")) << log(3) << testsupport::ReadFileText(home_ / "first.err");
  auto second =
      wait(start({"-instance", "3", "sip://1001:s3cr3t@127.0.0.1:1?transport=tcp&instance=3"}, "second"), "second");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "zuro-dad-eroza 已在运行，参数已转发给现有实例。\n");
  EXPECT_TRUE(WaitFor([&] { return log(3).find("收到第二实例转发参数") != std::string::npos; }, 20s)) << log(3);

  const fs::path run = home_ / ".cache" / "zuro-dad-eroza" / "run";
  auto info = nlohmann::json::parse(testsupport::ReadFileText(instDir(3) / "instance.lock.info"));
  EXPECT_EQ(fs::path(info["socket"].get<std::string>()).parent_path(), run) << info.dump();
  EXPECT_EQ(fs::status(run).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(taken));
  EXPECT_EQ(stop(first, "first").code, 0);
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("zuro-dad-eroza")) {
      EXPECT_EQ(e.path(), fs::path(taken));
    }
  }
}

// A log folder that another user made, open to everyone, with the log's
// names as links to a private file of this user: the program starts with
// its own log folder and says why, and the file gets nothing.
TEST_F(Program, LogFolderOfAnotherUserIsRefusedAndTheOwnOneUsed) {
  if (!testsupport::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  testsupport::OtherUserFolder shared("phone-shared-logs");
  const std::string logs = shared / "logs";
  const fs::path secret = home_ / "secret.txt";
  std::ofstream(secret) << "只属于本用户\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  std::string script = "mkdir -m 0777 " + logs;
  for (const char* name : {"sip-phone.log", "crash.log", "stderr.log"}) {
    script += " && ln -s " + secret.string() + " " + logs + "/" + name;
  }
  ASSERT_EQ(testsupport::RunAsOtherUser({"/bin/sh", "-c", script}), 0);
  writeSettings(2, {{"ws", {{"port", testports::Port()}}}, {"log", {{"dir", logs}, {"file", true}}}});

  pid_t pid = start({"-headless", "-instance", "2"});
  ASSERT_TRUE(ready(pid)) << log(2) << testsupport::ReadFileText(home_ / "p.err");
  auto r = stop(pid);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string l = log(2);
  EXPECT_NE(l.find("msg=日志目录不属于当前用户或他人可写，改用默认日志目录 dir=" + logs +
                   " default=" + (instDir(2) / "logs").string() + " err=\"" + logs + " 不属于当前用户或他人可写\""),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("msg=崩溃记录已启用 file=" + (instDir(2) / "logs" / "crash.log").string()), std::string::npos) << l;
  EXPECT_EQ(testsupport::ReadFileText(secret), "只属于本用户\n");
  for (const auto& e : fs::directory_iterator(logs)) EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
  // The setting stays as the user chose it.
  EXPECT_EQ(settings(2)["log"]["dir"], logs);
}

TEST_F(Program, SandboxFirstStartMovesThePortLaterStartsKeepTheSettings) {
  pid_t pid = start({"-headless", "-instance", "4"});
  ASSERT_TRUE(ready(pid)) << log(4);
  ASSERT_EQ(stop(pid).code, 0);
  auto l = log(4);
  EXPECT_NE(l.find("沙箱实例：首次启动，WS 端口起点已设为 8765+10×槽位"), std::string::npos) << l;
  EXPECT_NE(l.find("wsPort=8805"), std::string::npos) << l;
  auto j = settings(4);
  EXPECT_EQ(j["autoStart"], false);
  // 8805 itself, unless something on this machine holds it.
  if (printedPort() == 8805) {
    EXPECT_EQ(j["ws"]["port"], 8805);
  } else {
    EXPECT_NE(l.find("起始=8805"), std::string::npos) << l;
  }

  const int chosen = testports::Port();
  ASSERT_GT(chosen, 0);
  j["ws"]["port"] = chosen;
  j["autoStart"] = true;
  writeSettings(4, j);
  pid = start({"-headless", "-instance", "4"});
  ASSERT_TRUE(ready(pid)) << log(4);
  ASSERT_EQ(stop(pid).code, 0);
  j = settings(4);
  EXPECT_EQ(j["autoStart"], true);
  if (printedPort() == chosen) {
    EXPECT_EQ(j["ws"]["port"], chosen);
  }
}

TEST_F(Program, TakenPortMovesToTheNextFreeOneAndIsSaved) {
  // The first of a few ports of our own, held: the program takes the next.
  HeldPort held(testports::Ports(10));
  ASSERT_GT(held.port, 0);
  writeSettings(6, {{"ws", {{"port", held.port}}}});
  pid_t pid = start({"-headless", "-instance", "6"});
  ASSERT_TRUE(ready(pid)) << log(6);
  const int used = printedPort();
  ASSERT_EQ(stop(pid).code, 0);
  EXPECT_GT(used, held.port);
  EXPECT_EQ(settings(6)["ws"]["port"], used);
  EXPECT_NE(log(6).find(fmt::format("WS 端口被占用，自动选择空闲端口\" port={} 起始={}", used, held.port)),
            std::string::npos)
      << log(6);
}

TEST_F(Program, LinkListenValueIsTheStartingPortAndAnUnansweredUnregisterIsBounded) {
  const int want = testports::Port();
  ASSERT_GT(want, 0);
  SilentUDP silentUDP;
  pid_t pid = start({"-headless", "-instance", "7", fmt::format("sip://1001:pw4711@127.0.0.1:{}?listen={}", silentUDP.port, want)});
  ASSERT_TRUE(ready(pid)) << log(7);
  const int used = printedPort();
  // The link's account registers with a registrar that never answers.
  ASSERT_TRUE(WaitFor([&] { return log(7).find("state=registering") != std::string::npos; }, 20s)) << log(7);
  // Other local users read the command line from the process table.
  auto cmdline = testsupport::ReadFileText(fmt::format("/proc/{}/cmdline", pid));
  EXPECT_NE(cmdline.find("sip://1001:"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("pw4711"), std::string::npos) << cmdline;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(stop(pid).code, 0);
  // Unregistering is cut off after 3 s: 15 s, five times that, is a
  // generous bound against the 32 s an unanswered REGISTER lasts.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_NE(log(7).find("state=unregistered"), std::string::npos) << log(7);
  EXPECT_GE(used, want);
  EXPECT_LT(used, want + 100);
  EXPECT_EQ(settings(7)["ws"]["port"], used);
  EXPECT_EQ(log(7).find("pw4711"), std::string::npos);
}

// The program starts with a cleaned environment, but with the sanitizers'
// options of the test: a sanitizer build's finding in the program is then
// reported as the test's own would be.
TEST_F(Program, SanitizerOptionsReachTheProgram) {
  std::vector<std::string> want;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (!std::getenv(name)) setenv(name, "verbosity=0", 0);
    want.push_back(std::string(name) + "=" + std::getenv(name));
  }
  privatePort(0);
  pid_t pid = start({"-headless", kRefusing});
  ASSERT_TRUE(ready(pid)) << out();
  std::string envText = testsupport::ReadFileText(fmt::format("/proc/{}/environ", pid));
  std::vector<std::string> got;
  for (std::size_t at = 0; at < envText.size();) {
    auto end = envText.find('\0', at);
    if (end == std::string::npos) end = envText.size();
    got.push_back(envText.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(stop(pid).code, 0);
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
}

TEST_F(Program, SlotComesFromTheFlagOrElseTheLink) {
  struct Case {
    std::vector<std::string> args;
    int slot;
  } cases[] = {
      {{"-headless", fmt::format("{}&instance=3", kRefusing)}, 3},
      {{"-headless", "-instance", "2", fmt::format("{}&instance=3", kRefusing)}, 2},
      {{"-headless", fmt::format("{}&instance=100", kRefusing)}, 0},
  };
  for (int slot : {0, 2, 3}) privatePort(slot);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " slot " + std::to_string(c.slot));
    pid_t pid = start(c.args);
    ASSERT_TRUE(ready(pid)) << out();
    EXPECT_EQ(stop(pid).code, 0);
    EXPECT_NE(log(c.slot).find(fmt::format("instance={}", c.slot)), std::string::npos) << log(c.slot);
  }
}

TEST_F(Program, LinkBeforeTheFlagsEndsFlagParsing) {
  // "-headless" after the link is an argument, not a flag: the start is one
  // that asked for the desktop GUI, which runs headless here (the program's
  // environment has no display, or the build has no GUI) and says why.
  const std::string why = "以无界面模式运行";
  privatePort(0);
  pid_t pid = start({kRefusing, "-headless"});
  ASSERT_TRUE(ready(pid)) << out();
  EXPECT_EQ(stop(pid).code, 0);
  EXPECT_NE(log(0).find(why), std::string::npos) << log(0);

  pid = start({"-headless", kRefusing});
  ASSERT_TRUE(ready(pid)) << out();
  EXPECT_EQ(stop(pid).code, 0);
  auto l = log(0);
  EXPECT_EQ(l.find(why), l.rfind(why)) << l;
}

TEST_F(Program, StoreThatCannotOpenIsLoggedAndTheProgramRunsOn) {
  privatePort(8);
  fs::create_directories(instDir(8) / "call-log.db");
  pid_t pid = start({"-headless", "-instance", "8"});
  ASSERT_TRUE(ready(pid)) << log(8);
  EXPECT_EQ(stop(pid).code, 0);
  auto l = log(8);
  EXPECT_NE(l.find("打开通话记录数据库失败，本次运行不记录通话记录"), std::string::npos) << l;
  EXPECT_EQ(l.find("打开通信录数据库失败"), std::string::npos) << l;
  EXPECT_TRUE(fs::exists(instDir(8) / "contacts.db"));
}

// The registration does not wait for the stores: with the call history's
// file held locked by another program, the REGISTER leaves while that store
// is still opening (its open has neither failed nor ended, and the program
// has not reported itself started). Once the lock goes the store opens and
// start-up completes.
TEST_F(Program, RegisterLeavesWhileTheCallHistoryIsStillOpening) {
  privatePort(13);
  fs::create_directories(instDir(13));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((instDir(13) / "call-log.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE other(x); BEGIN EXCLUSIVE; INSERT INTO other VALUES (1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  SilentUDP registrar;
  pid_t pid = start({"-headless", "-instance", "13", fmt::format("sip://1001:pw@127.0.0.1:{}", registrar.port)});
  // The first REGISTER at the registrar.
  std::string got;
  const bool registered = WaitFor([&] {
    pollfd p{registrar.fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    auto n = recv(registrar.fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    return got.rfind("REGISTER ", 0) == 0;
  }, 20s);
  const std::string logThen = log(13), outThen = out();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_TRUE(registered) << log(13);
  EXPECT_EQ(logThen.find("打开通话记录数据库失败"), std::string::npos) << logThen;
  EXPECT_EQ(outThen.find("已启动（headless）"), std::string::npos) << "started before the call history was open";

  ASSERT_TRUE(ready(pid)) << log(13);
  EXPECT_EQ(stop(pid).code, 0);
  auto l = log(13);
  EXPECT_EQ(l.find("打开通话记录数据库失败"), std::string::npos) << l;
  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open((instDir(13) / "call-log.db").c_str(), &check), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(check, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('other', 'call_log')", -1,
                               &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(check);
}

TEST_F(Program, WebServerThatCannotListenShutsTheProcessDownInOrder) {
  // The highest port, held here: the search for a free port finds nothing
  // above it and the server's own listen fails.
  HeldPort held(65535);
  if (held.port != 65535) GTEST_SKIP() << "port 65535 is in use";
  writeSettings(9, {{"ws", {{"port", 65535}}}});
  pid_t pid = start({"-headless", "-instance", "9"});
  auto r = wait(pid);
  EXPECT_EQ(r.code, 0) << r.err;
  auto l = log(9);
  std::size_t at = 0;
  for (const char* line : {"WS 服务异常退出", "收到退出信号，正在关闭"}) {
    at = after(l, line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << l;
  }
  EXPECT_FALSE(fs::exists(instDir(9) / "call-log.db-wal"));
}

TEST_F(Program, MalformedLinksAreLoggedMaskedAndChangeNothing) {
  privatePort(10);
  // No account, with a password that must not reach the log.
  pid_t pid = start({"-headless", "-instance", "10", "sip://:hunter2@127.0.0.1:5060"});
  ASSERT_TRUE(ready(pid)) << log(10);
  // The same kind of link from a later launch: a port that is no number.
  EXPECT_EQ(wait(start({"-instance", "10", "sip://1001:hunter3@127.0.0.1:abc"}, "second"), "second").code, 0);
  ASSERT_TRUE(WaitFor([&] {
    auto l = log(10);
    auto first = l.find("sip:// / sips:// 链接解析失败");
    return first != std::string::npos && l.find("sip:// / sips:// 链接解析失败", first + 1) != std::string::npos;
  }, 20s)) << log(10);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still running";
  EXPECT_EQ(stop(pid).code, 0);
  auto l = log(10);
  EXPECT_EQ(l.find("hunter"), std::string::npos) << l;
  EXPECT_EQ(l.find("协议拉起"), std::string::npos) << l;
  EXPECT_EQ(l.find("state=registering"), std::string::npos) << l;
  EXPECT_NE(settings(10)["account"]["enabled"], true);
}

// Speaks the forwarding protocol to a running program: its socket and token
// come from the ".info" file beside the lock path.
void sendForward(const fs::path& info, const std::string& bytes, bool goodToken) {
  auto j = nlohmann::json::parse(testsupport::ReadFileText(info));
  const std::string token = goodToken ? j["token"].get<std::string>() : std::string(32, 'f');
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = j["socket"].get<std::string>();
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  const std::string all = token + "\n" + bytes;
  for (std::size_t off = 0; off < all.size();) {
    ssize_t n = send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the receiver gave up on an oversized line
    off += static_cast<std::size_t>(n);
  }
  close(fd);
}

TEST_F(Program, ForwardingChannelIgnoresBadExchanges) {
  privatePort(11);
  pid_t pid = start({"-headless", "-instance", "11"});
  ASSERT_TRUE(ready(pid)) << log(11);
  const auto info = instDir(11) / "instance.lock.info";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(info); }, 20s));
  auto link = [](const std::string& account) {
    return nlohmann::json::array({fmt::format("sip://{}@127.0.0.1:1?transport=tcp", account)}).dump();
  };
  sendForward(info, link("2001") + "\n", false);                   // wrong token
  sendForward(info, "[\"" + std::string(2 << 20, 'a') + "\"]\n", true);  // a 2 MiB line
  sendForward(info, "{\"args\": " + link("2002") + "}\n", true);     // not an array
  sendForward(info, "sip://2003@127.0.0.1\n", true);              // not JSON
  sendForward(info, link("2004") + "\n", true);
  ASSERT_TRUE(WaitFor([&] { return log(11).find("账户配置已更新 account=2004") != std::string::npos; }, 20s)) << log(11);
  EXPECT_EQ(stop(pid).code, 0);
  auto l = log(11);
  for (const char* other : {"account=2001", "account=2002", "account=2003"}) EXPECT_EQ(l.find(other), std::string::npos) << other;
  EXPECT_EQ(settings(11)["account"]["account"], "2004");
}

TEST_F(Program, CorruptOrLockedDatabasesLeaveTheProgramRunningWithoutThem) {
  privatePort(12);
  // A call-history file that is not a database, and an address book that
  // another program holds locked for the whole start-up.
  std::string garbage(8192, 'Z');
  garbage.replace(0, 11, "not sqlite!");
  { std::ofstream(instDir(12) / "call-log.db", std::ios::binary) << garbage; }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((instDir(12) / "contacts.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE other(x); BEGIN EXCLUSIVE; INSERT INTO other VALUES (1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);

  pid_t pid = start({"-headless", "-instance", "12"});
  // The locked file costs the store's busy waits (5 s per statement that
  // needs the file) before the program goes on.
  const bool up = ready(pid, "p", 60s);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_TRUE(up) << log(12);
  EXPECT_EQ(stop(pid).code, 0);
  auto l = log(12);
  EXPECT_NE(l.find("打开通话记录数据库失败，本次运行不记录通话记录"), std::string::npos) << l;
  EXPECT_NE(l.find("打开通信录数据库失败，本次运行没有通信录"), std::string::npos) << l;
  // Neither file was replaced or rewritten.
  EXPECT_EQ(testsupport::ReadFileText(instDir(12) / "call-log.db"), garbage);
  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open((instDir(12) / "contacts.db").c_str(), &check), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(check, "SELECT COUNT(*) FROM other", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(check);
}
}  // namespace
