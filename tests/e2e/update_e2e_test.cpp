// The headless program updating itself from a local https update site on
// 127.0.0.1 (certificate from the test's own CA, trusted through
// SSL_CERT_FILE): slot 0 learns of a new build at its start, a web page
// starts the download, the program checks SHA-256 and the ELF header,
// swaps the file and restarts into the new build; slot 1 follows through
// the restart marker. A sip: link opened with xdg-open reaches the running
// instance through the desktop entry the program wrote.
//
// The "new build" is a stripped copy of sip-phone whose version text is
// changed in place, so the test builds nothing of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "port_block.h"
#include "sipstack_peers.h"
#include "support/wait.h"
#include "update_rig.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::WaitFor;

namespace {

using updaterig::readFile;
using updaterig::sha256Of;

// One request over the web control socket, answered by Python's websockets.
json wsCall(int port, const std::string& method, const json& params = json::object()) {
  const std::string script = fmt::format(
      "import asyncio, json, websockets\n"
      "async def main():\n"
      "    async with websockets.connect('ws://127.0.0.1:{}/ws') as ws:\n"
      "        await ws.send(json.dumps({{'id': 1, 'method': '{}', 'params': json.loads('{}')}}))\n"
      "        while True:\n"
      "            m = json.loads(await asyncio.wait_for(ws.recv(), 20))\n"
      "            if m.get('type') == 'response':\n"
      "                print(json.dumps(m))\n"
      "                return\n"
      "asyncio.run(main())\n",
      port, method, params.dump());
  const std::string file = fmt::format("/tmp/update-e2e-ws-{}.py", ::getpid());
  std::ofstream(file) << script;
  std::string out;
  if (FILE* f = ::popen(fmt::format("/usr/bin/python3 {} 2>&1", file).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  ::unlink(file.c_str());
  auto j = json::parse(out, nullptr, false);
  return j.is_discarded() ? json{{"raw", out}} : j;
}

// A page that dials and stays connected (a call being set up ends with the
// page that asked for it) until Close; the dial's answer lands in `out`.
class DialingPage {
 public:
  DialingPage(int port, const std::string& target, const fs::path& out) : out_(out) {
    script_ = out.string() + ".py";
    std::ofstream(script_) << fmt::format(
        "import asyncio, json, sys, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:{}/ws') as ws:\n"
        "        await ws.send(json.dumps({{'id': 1, 'method': 'call.dial', 'params': {{'target': '{}'}}}}))\n"
        "        while True:\n"
        "            m = json.loads(await ws.recv())\n"
        "            if m.get('type') == 'response':\n"
        "                open('{}', 'w').write(json.dumps(m))\n"
        "                break\n"
        "        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)\n"
        "asyncio.run(main())\n",
        port, target, out.string());
    pipe_ = ::popen(fmt::format("/usr/bin/python3 {} > /dev/null 2>&1", script_).c_str(), "w");
  }
  ~DialingPage() { Close(); }
  json Answer() const {
    json j;
    WaitFor([&] {
      j = json::parse(readFile(out_), nullptr, false);
      return !j.is_discarded() && j.is_object();
    }, 15s);
    return j;
  }
  void Close() {
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
    ::unlink(script_.c_str());
  }

 private:
  fs::path out_;
  std::string script_;
  FILE* pipe_ = nullptr;
};

class UpdateE2E : public ::testing::Test, protected updaterig::Rig {
 protected:
  void SetUp() override {
    makeRig("phone-update-e2e", PHONE_EXE);
    if (HasFatalFailure()) return;
    for (int slot : {0, 1}) {
      fs::create_directories(slotDir(slot));
      wsPort_[slot] = testports::Port();
      std::ofstream(slotDir(slot) / "config.json") << json{
          {"ws", {{"port", wsPort_[slot]}}},
          {"log", {{"level", "debug"}}},
          {"autoStart", slot == 0},
          {"update", {{"url", site_->Base() + "/"}, {"appId", "sip-phone"}, {"intervalMinutes", 60}}}}
                                                          .dump(2);
    }
  }
  void TearDown() override { killPrograms(HasFailure()); }

  std::string diag() const {
    return "\n--- slot 0 ---\n" + log(0) + "\n--- slot 1 ---\n" + log(1) + "\n--- err ---\n" + readFile(home_ / "p0.err");
  }

  int wsPort_[2] = {0, 0};
};

TEST_F(UpdateE2E, InstallsTheNewBuildAndBothSlotsRestartIntoIt) {
  offer(newBuild_);
  start({"-headless"}, "p0");
  start({"-headless", "-instance", "1"}, "p1");
  ASSERT_TRUE(WaitFor([&] { return count(0, {"收到新版本通知", "version=1.0.1"}) == 1; }, 20s)) << diag();
  ASSERT_TRUE(WaitFor([&] { return count(1, {"zuro-dad-eroza 已启动"}) == 1; }, 20s)) << diag();
  // The notice can come before the web server listens.
  ASSERT_TRUE(WaitFor([&] { return count(0, {"本地 WS 服务已启动"}) >= 1; }, 20s)) << diag();
  auto status = wsCall(wsPort_[0], "update.status");
  EXPECT_EQ(status["data"]["phase"], "available") << status.dump();
  EXPECT_EQ(status["data"]["host"], "127.0.0.1");
  auto started = wsCall(wsPort_[0], "update.start");
  EXPECT_EQ(started["ok"], true) << started.dump();

  // Slot 0: downloaded, verified, swapped, restarted into 1.0.1.
  ASSERT_TRUE(WaitFor([&] { return count(0, {"zuro-dad-eroza 启动", "version=1.0.1"}) == 1; }, 30s)) << diag();
  EXPECT_EQ(count(0, {"更新下载完成"}), 1u);
  EXPECT_EQ(count(0, {"已通知其它实例"}), 1u);
  EXPECT_EQ(sha256Of(exe_), newHash_);
  // Slot 1 follows the marker, on the same file.
  ASSERT_TRUE(WaitFor([&] { return count(1, {"zuro-dad-eroza 启动", "version=1.0.1"}) == 1; }, 30s)) << diag();
  EXPECT_EQ(count(1, {"检测到其它实例已安装新版本"}), 1u);
  // The successor of slot 0 removed the backup and ignores the marker.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(exe_.string() + ".old"); }, 10s)) << diag();
  auto marker = json::parse(readFile(slotDir(0) / "restart-all.json"), nullptr, false);
  EXPECT_EQ(marker["version"], "1.0.1");
  EXPECT_EQ(marker["sha256"], newHash_);
  EXPECT_EQ(marker["sourceSlot"], 0);
  // The new build answers as itself.
  ASSERT_TRUE(WaitFor([&] { return count(0, {"zuro-dad-eroza 已启动"}) == 2; }, 20s)) << diag();
  auto state = wsCall(wsPort_[0], "update.status");
  EXPECT_EQ(state["data"]["phase"], "idle") << state.dump();
}

TEST_F(UpdateE2E, BadDownloadsLeaveTheProgramAndItStillStarts) {
  // A tampered build: same length, one byte changed, the hash of the real one.
  std::string image = readFile(newBuild_);
  image[image.size() / 2] ^= 0x55;
  std::ofstream(home_ / "tampered", std::ios::binary) << image;
  offer(home_ / "tampered");
  start({"-headless"}, "p0");
  ASSERT_TRUE(WaitFor([&] { return count(0, {"收到新版本通知"}) == 1; }, 20s)) << diag();
  // The notice can come before the web server listens.
  ASSERT_TRUE(WaitFor([&] { return count(0, {"本地 WS 服务已启动"}) >= 1; }, 20s)) << diag();
  auto started = wsCall(wsPort_[0], "update.start");
  EXPECT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(WaitFor([&] { return count(0, {"更新下载失败", "sha256 不匹配"}) == 1; }, 30s)) << diag();
  auto status = wsCall(wsPort_[0], "update.status");
  EXPECT_EQ(status["data"]["phase"], "failed");
  EXPECT_EQ(status["data"]["error"], "下载内容校验失败（sha256 不匹配），请重试");
  auto apply = wsCall(wsPort_[0], "update.apply");
  EXPECT_EQ(apply["error"]["code"], "update_not_ready");
  EXPECT_EQ(apply["error"]["message"], "更新尚未下载完成（当前状态 failed）");
  // A server that sends text instead of a program.
  std::ofstream(home_ / "page.html") << "<html>" + std::string(5000, ' ') + "</html>";
  offer(home_ / "page.html");
  EXPECT_EQ(wsCall(wsPort_[0], "update.start")["ok"], true);
  ASSERT_TRUE(WaitFor([&] { return count(0, {"更新下载失败"}) == 2; }, 30s)) << diag();
  EXPECT_EQ(sha256Of(exe_), oldHash_);
  // No download file of any name is left beside the program.
  for (const auto& e : fs::directory_iterator(exe_.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(exe_.filename().string() + ".new")) << e.path();
  auto check = wsCall(wsPort_[0], "system.checkUpdateNow");
  EXPECT_EQ(check["data"]["currentVersion"], "1.0.0") << check.dump();
  // The old executable still starts.
  for (pid_t p : programs()) ::kill(p, SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return programs().empty(); }, 15s));
  start({"-headless"}, "p0b");
  ASSERT_TRUE(WaitFor([&] { return count(0, {"zuro-dad-eroza 已启动"}) == 2; }, 20s)) << diag();
}

TEST_F(UpdateE2E, LinksReachTheRunningInstanceThroughTheDesktopEntry) {
  start({"-headless"}, "p0");
  ASSERT_TRUE(WaitFor([&] { return count(0, {"zuro-dad-eroza 已启动"}) == 1; }, 20s)) << diag();
  const fs::path entry = home_ / "data" / "applications" / "com.ravi.sip-phone.desktop";
  ASSERT_TRUE(fs::exists(entry)) << diag();
  const fs::path autostart = home_ / "cfg" / "autostart" / "com.ravi.sip-phone.desktop";
  EXPECT_TRUE(fs::exists(autostart));
  // xdg-open looks up scheme handlers only inside a graphical session.
  std::string envText = "'WAYLAND_DISPLAY=update-e2e-no-such-display' ";
  for (const auto& e : env()) envText += "'" + e + "' ";
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  EXPECT_EQ(std::system(("desktop-file-validate '" + autostart.string() + "'").c_str()), 0);
  const std::string cmd =
      fmt::format("env -i {} xdg-open 'sip:1001@127.0.0.1?displayName=Agent' > '{}' 2>&1", envText, (home_ / "xdg.out").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(home_ / "xdg.out");
  ASSERT_TRUE(WaitFor([&] { return count(0, {"收到第二实例转发参数"}) == 1; }, 20s)) << diag() << readFile(home_ / "xdg.out");
}

// kamailio with a SIPp callee 1002; the program registers 1001 from its
// launch link and is in an established call while the release arrives.
TEST_F(UpdateE2E, AnActiveCallDelaysTheSwapUntilItEnds) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  const auto sport = testports::Port();
  peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                   std::to_string(sport), "-s", "1002", "-au", "1002", "-ap", "pass1002", "-key",
                                   "expires", "300", "-m", "1", "-timeout", "10s"});
  ASSERT_EQ(reg.Wait(15s), 0) << reg.Logs();
  peers::Sipp uas("uas_sdp.xml", {"-i", "127.0.0.1", "-p", std::to_string(sport), "-s", "1002", "-mi", "127.0.0.1",
                                  "-mp", std::to_string(testports::Ports(4, true)), "-m", "1", "-timeout", "60s"});
  offer(newBuild_);
  start({"-headless", fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)}, "p0");
  ASSERT_TRUE(WaitFor([&] { return count(0, {"收到新版本通知"}) == 1; }, 20s)) << diag();
  ASSERT_TRUE(WaitFor([&] { return wsCall(wsPort_[0], "system.getState")["data"]["register"]["state"] == "registered"; },
                      20s))
      << diag();
  DialingPage page(wsPort_[0], "1002", home_ / "dial.json");
  auto dial = page.Answer();
  ASSERT_EQ(dial["ok"], true) << dial.dump() << diag();
  const std::string callId = dial["data"].value("callId", "");
  ASSERT_TRUE(WaitFor([&] {
    auto st = wsCall(wsPort_[0], "system.getState");
    return st.dump().find("established") != std::string::npos;
  }, 15s)) << diag() << uas.Logs();

  EXPECT_EQ(wsCall(wsPort_[0], "update.start")["ok"], true);
  ASSERT_TRUE(WaitFor([&] { return wsCall(wsPort_[0], "update.status")["data"].value("waitingCall", false); }, 30s))
      << diag();
  std::this_thread::sleep_for(3s);  // more than one poll of the wait
  EXPECT_EQ(sha256Of(exe_), oldHash_);
  EXPECT_EQ(count(0, {"zuro-dad-eroza 启动", "version=1.0.1"}), 0u);

  auto hangup = wsCall(wsPort_[0], "call.hangup", json{{"callId", callId}});
  EXPECT_EQ(hangup["ok"], true) << hangup.dump();
  ASSERT_TRUE(WaitFor([&] { return count(0, {"zuro-dad-eroza 启动", "version=1.0.1"}) == 1; }, 30s)) << diag();
  EXPECT_EQ(sha256Of(exe_), newHash_);
  EXPECT_EQ(uas.Wait(15s), 0) << uas.Logs();
  // The restart came after the call, which the agent ended: the stop had
  // no call left to end, and the call history has the agent's hang-up.
  EXPECT_EQ(count(0, {"程序退出，挂断通话"}), 0u) << diag();
  json history;
  ASSERT_TRUE(WaitFor([&] {
    history = wsCall(wsPort_[0], "calllog.query", json{{"limit", 5}});
    return history["data"]["records"].is_array() && !history["data"]["records"].empty();
  }, 20s)) << history.dump() << diag();
  const auto& rec = history["data"]["records"][0];
  EXPECT_EQ(rec.value("callId", ""), callId);
  EXPECT_EQ(rec.value("reason", ""), "local_hangup");
  EXPECT_GT(rec.value("endedAt", 0LL), 0LL);
}

}  // namespace
