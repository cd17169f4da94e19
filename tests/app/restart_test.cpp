#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../core/fakes.h"
#include "app/restart.h"
#include "base/context.h"
#include "logx/log.h"
#include "platform/process.h"
#include "support/read_file.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Logs into a scratch folder for the test's lifetime.
class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-restart-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(logx::Init("debug", dir_.string(), true, false));
  }
  void TearDown() override {
    logx::Close();
    // Away from the folder first: after Close a line of another thread
    // would open the file there again while the folder is being removed.
    (void)logx::Init("info", "", false, false);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string log() {
    logx::Close();  // flushes; the next line reopens the file
    return testsupport::ReadFileText(dir_ / "sip-phone.log");
  }
  fs::path dir_;
};

TEST(Restarter, HookSeesTheReasonBeforeTheFlagAndTheCancellation) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  app::Restarter r(cancel);
  EXPECT_FALSE(r.Requested());

  // Without a hook (no web server yet) the request still ends the process.
  ASSERT_TRUE(r.Bind("restart")());
  EXPECT_TRUE(r.Requested());
  EXPECT_TRUE(ctx->Done());

  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  app::Restarter r2(cancel2);
  std::vector<std::string> seen;
  r2.SetBeforeRestart([&, c = ctx2](const std::string& reason) {
    // The first request closes the pages while the process still runs.
    if (seen.empty()) {
      EXPECT_FALSE(c->Done());
      EXPECT_FALSE(r2.Requested());
    }
    seen.push_back(reason);
  });
  auto updaterRestart = r2.Bind("update");
  ASSERT_TRUE(updaterRestart());
  ASSERT_TRUE(r2.Bind("restart")());  // a later request changes nothing more
  EXPECT_EQ(seen, (std::vector<std::string>{"update", "restart"}));
  EXPECT_TRUE(ctx2->Done());
}

TEST(Restarter, ConcurrentRequestsAndHookInstallation) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  app::Restarter r(cancel);
  std::atomic<int> calls{0};
  {
    std::vector<std::jthread> ts;
    ts.emplace_back([&] { r.SetBeforeRestart([&](const std::string&) { calls++; }); });
    for (int i = 0; i < 4; i++) ts.emplace_back([&] { EXPECT_TRUE(r.Request("restart")); });
  }
  EXPECT_TRUE(r.Requested());
  EXPECT_TRUE(ctx->Done());
  EXPECT_LE(calls.load(), 4);
}

// Blocks in Unregister until its context ends, like a registrar that does
// not answer.
class SilentRegistrar : public coretest::FakeTelephony {
 public:
  base::Status Unregister(const base::ContextPtr& ctx) override {
    ctx->Wait();
    return base::Fail(base::Error::Step("注销失败", ctx->Err()));
  }
};

TEST_F(Logged, UnregisterAtExitIsBoundedAndOnlyLogged) {
  app::UnregisterAtExit(nullptr);  // no telephony: nothing to do

  coretest::FakeTelephony ok;
  auto cfg = std::make_shared<config::Config>(config::Default());
  auto appObj = core::New(cfg, core::NewBus());
  ok.sink = appObj.get();
  app::UnregisterAtExit(&ok);
  EXPECT_EQ(ok.OpsNamed("Unregister").size(), 1u);

  SilentRegistrar silent;
  const auto t0 = std::chrono::steady_clock::now();
  app::UnregisterAtExit(&silent, 200ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);  // ten times the limit, a generous bound against the registrar's endless wait
  auto l = log();
  EXPECT_EQ(l.find("退出注销失败"), l.rfind("退出注销失败")) << l;
  EXPECT_NE(l.find("退出注销失败"), std::string::npos) << l;
}

// The calls end before the unregistration, both within the one limit: a
// far end that never confirms its BYE holds the calls' part, and the
// registrar still gets the rest.
class EndsCalls : public coretest::FakeTelephony {
 public:
  explicit EndsCalls(bool silentPeer) : silent_(silentPeer) {}
  void EndCallsAtExit(const base::ContextPtr& ctx) override {
    order.push_back("EndCallsAtExit");
    if (silent_) ctx->Wait();
  }
  base::Status Unregister(const base::ContextPtr& ctx) override {
    order.push_back("Unregister");
    left = ctx->Deadline() ? *ctx->Deadline() - std::chrono::steady_clock::now() : std::chrono::hours(1);
    doneAtUnregister = ctx->Done();
    return base::Ok();
  }
  std::vector<std::string> order;
  std::chrono::steady_clock::duration left{};
  bool doneAtUnregister = true;

 private:
  bool silent_;
};

TEST_F(Logged, UnregisterAtExitEndsTheCallsFirstWithinTheSameLimit) {
  for (bool silent : {false, true}) {
    EndsCalls tel(silent);
    const auto t0 = std::chrono::steady_clock::now();
    app::UnregisterAtExit(&tel, 900ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(tel.order, (std::vector<std::string>{"EndCallsAtExit", "Unregister"})) << silent;
    EXPECT_LT(took, 900ms + 2s) << silent;
    EXPECT_LE(tel.left, 900ms) << silent;
    // A third of the limit is the registrar's however long the calls took.
    EXPECT_FALSE(tel.doneAtUnregister) << silent;
  }
}

TEST_F(Logged, NoSuccessorWithoutARequestOrWithoutAnExecutable) {
  int released = 0;
  auto release = [&] { released++; };
  EXPECT_FALSE(app::SpawnNewProcessIfRequested(false, "/bin/sh", release, {}));
  EXPECT_EQ(released, 0);
  EXPECT_EQ(log().find("重启收尾"), std::string::npos);

  EXPECT_FALSE(app::SpawnNewProcessIfRequested(true, "", release, {}));
  EXPECT_EQ(released, 1) << "the lock is freed even when the restart is given up";
  auto l = log();
  EXPECT_NE(l.find("重启收尾：释放单实例锁"), std::string::npos) << l;
  EXPECT_NE(l.find("无法确定可执行文件路径，重启失败，请手动启动程序"), std::string::npos) << l;

  EXPECT_FALSE(app::SpawnNewProcessIfRequested(true, dir_ / "no-such-program", release, {}));
  EXPECT_EQ(released, 2);
  EXPECT_NE(log().find("拉起新进程失败，请手动启动程序"), std::string::npos);
}

TEST_F(Logged, SuccessorGetsTheArgumentsWithoutPasswords) {
  const auto report = dir_ / "child.txt";
  const std::string script = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + report.string();
  bool releasedFirst = false;
  auto pid = app::SpawnNewProcessIfRequested(
      true, "/bin/sh", [&] { releasedFirst = !fs::exists(report); },
      {"-c", script, "sh", "-instance", "2", "sip://1001:geheim@10.0.0.1:5060?password=geheim&instance=2"});
  ASSERT_TRUE(pid);
  int st = 0;
  ASSERT_EQ(waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(releasedFirst);

  std::vector<std::string> lines;
  std::istringstream in(testsupport::ReadFileText(report));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << testsupport::ReadFileText(report);
  EXPECT_EQ(lines[0], "-instance");
  EXPECT_EQ(lines[1], "2");
  EXPECT_EQ(lines[2].find("geheim"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("sip://1001@10.0.0.1:5060"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("instance=2"), std::string::npos) << lines[2];
  EXPECT_NE(log().find(fmt::format("已拉起新进程，当前进程退出 pid={}", *pid)), std::string::npos) << log();
}

// The field of /proc/<pid>/status, e.g. "SigBlk".
std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream in(testsupport::ReadFileText(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  }
  return {};
}

TEST(StartProcess, ChildKeepsNothingOfTheParentsDescriptorsOrSignalState) {
  // As in the running program: SIGTERM blocked, SIGPIPE ignored, and a
  // descriptor open without O_CLOEXEC, as a careless module might leave one.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  auto pid = platform::StartProcess("/bin/sleep", {"30"});
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  ASSERT_TRUE(pid) << pid.error().Message();

  // Until the exec is done the child is still a copy of this process.
  testsupport::WaitFor([&] { return statusField(*pid, "Name") == "sleep"; });
  ASSERT_EQ(statusField(*pid, "Name"), "sleep");
  // Standard signals only: the C library keeps its own real-time ones.
  auto standard = [&](const char* field) { return std::stoull(statusField(*pid, field), nullptr, 16) & 0x7fffffffULL; };
  EXPECT_EQ(standard("SigBlk"), 0u);
  EXPECT_EQ(standard("SigIgn"), 0u);
  // Right after the exec, sleep's own start-up (the locale files) opens and
  // closes descriptors of its own: look once it waits in its timer.
  testsupport::WaitFor([&] { return testsupport::ReadFileText(fmt::format("/proc/{}/wchan", *pid)).find("nanosleep") != std::string::npos; });
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", *pid)))
    fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));

  // A plain termination signal ends it.
  kill(*pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);

  auto missing = platform::StartProcess("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("posix_spawn /nonexistent/program"), std::string::npos);
}

}  // namespace
