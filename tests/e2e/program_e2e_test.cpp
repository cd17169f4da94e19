// The whole headless program against a kamailio registrar on 127.0.0.1, as
// an agent runs it: the account comes with a launch link, a later launch in
// the same slot hands over another link, and SIGTERM ends the process. The
// bindings are read from kamailio's location table (kamcmd ul.dump).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "challenging_registrar.h"
#include "child_env.h"
#include "sipstack_peers.h"
#include "support/wait.h"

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

// The Contact address kamailio holds for `user`, empty when it has none.
std::string binding(const peers::Kamailio& k, const std::string& user) {
  const std::string dump = locations(k);
  const std::string key = fmt::format("Address: sip:{}@", user);
  auto at = dump.find(key);
  if (at == std::string::npos) return "";
  at += std::strlen("Address: ");
  return dump.substr(at, dump.find('\n', at) - at);
}

using testsupport::WaitFor;

// A UDP socket that takes every datagram and answers none: a registrar that
// is down without saying so.
struct SilentUDP {
  SilentUDP() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentUDP() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Runs of the program, each test with a HOME, settings root and runtime
// folder of its own, so that parallel runs never share a slot or a port.
class ProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-prog-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // The web-control port is one of this run's own; debug lines show each
    // removal's result when a check fails.
    fs::create_directories(slotDir());
    std::ofstream(slotDir() / "config.json")
        << nlohmann::json{{"ws", {{"port", testports::Port()}}}, {"log", {{"level", "debug"}}}}.dump(2);
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home_, ec);
  }

  fs::path slotDir() const { return home_ / "cfg" / "zuro-dad-eroza"; }
  std::string out(const std::string& name) const { return peers::ReadFile(home_ / (name + ".out")); }
  std::string log() const { return peers::ReadFile(slotDir() / "logs" / "sip-phone.log"); }

  pid_t start(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> env = childenv::With({"HOME=" + home_.string(),
                                                   "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                                                   "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "PATH=/usr/bin:/bin"});
    std::vector<std::string> all{PHONE_EXE};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = childenv::Spawn(std::move(all), std::move(env), home_ / (name + ".out"), home_ / (name + ".err"));
    EXPECT_GT(pid, 0);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }
  // The exit code, -1 for a signal, -2 when still running after `limit`.
  int wait(pid_t pid, std::chrono::milliseconds limit) {
    int st = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit)) return -2;
    std::erase(running_, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool alive(pid_t pid) const {
    return std::find(running_.begin(), running_.end(), pid) != running_.end() && ::kill(pid, 0) == 0;
  }
  // The port of the SIP listener pair, from the start-up log line.
  int listenerPort() const {
    const std::string l = log();
    const std::string key = "本地 SIP 监听端口已选择\" port=";
    auto at = l.find(key);
    return at == std::string::npos ? 0 : std::atoi(l.c_str() + at + key.size());
  }
  // Waits until `user` is bound at `k` while the program runs; the binding's
  // address, or empty.
  std::string awaitBinding(const peers::Kamailio& k, const std::string& user, pid_t pid) {
    std::string b;
    WaitFor([&] { return !(b = binding(k, user)).empty() || ::waitpid(pid, nullptr, WNOHANG) == pid; }, 20s);
    return b;
  }

  fs::path home_;
  std::vector<pid_t> running_;
};

TEST_F(ProgramE2E, RegistersTakesAForwardedLinkAndUnregistersOnSigterm) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();

  pid_t pid = start({"-headless", fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)}, "first");
  const std::string first = awaitBinding(kam, "1001", pid);
  ASSERT_FALSE(first.empty()) << "no binding for 1001\n" << locations(kam) << "\n--- log\n" << log();
  // The binding names the listener pair's port: calls reach the phone there,
  // and the removal at exit names the same Contact.
  const int port = listenerPort();
  ASSERT_GT(port, 0) << log();
  EXPECT_EQ(first.rfind(fmt::format("sip:1001@127.0.0.1:{};", port), 0), 0u) << first << "\n" << log();

  // A later launch in the slot hands its link over and leaves.
  pid_t second = start({fmt::format("sip://1002:pass1002@127.0.0.1:{}", kam.port)}, "second");
  EXPECT_EQ(wait(second, 20s), 0) << peers::ReadFile(home_ / "second.err");
  EXPECT_EQ(out("second"), "zuro-dad-eroza 已在运行，参数已转发给现有实例。\n");
  // The running phone applies it: the new account registers and the old
  // binding is removed, since the account changed.
  EXPECT_FALSE(awaitBinding(kam, "1002", pid).empty()) << locations(kam) << "\n--- log\n" << log();
  EXPECT_TRUE(WaitFor([&] { return binding(kam, "1001").empty(); }, 10s)) << locations(kam) << "\n" << log();
  ASSERT_TRUE(alive(pid)) << log();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 10s), 0) << log();
  // The program leaves only after the registrar has answered the removal,
  // and kamailio drops a binding before it answers: no grace period here.
  EXPECT_EQ(binding(kam, "1002"), "") << "binding left behind\n" << locations(kam) << "\n--- log\n" << log();
  const std::string l = log();
  EXPECT_NE(l.find("收到第二实例转发参数"), std::string::npos) << l;
  EXPECT_NE(l.find("旧账号已注销（expires=0）"), std::string::npos) << l;
  EXPECT_EQ(l.find("注销 REGISTER 发送失败"), std::string::npos) << l;
  EXPECT_EQ(l.find("pass100"), std::string::npos) << "passwords never reach the log";
}

// An update site over plain http to another machine, read from the settings
// file: said once at start-up and not asked (the updater reaches such a
// site only over https); the file keeps it for the user to correct.
TEST_F(ProgramE2E, PlainHTTPUpdateSiteInTheSettingsIsReportedAtStartAndKept) {
  auto cfg = nlohmann::json::parse(peers::ReadFile(slotDir() / "config.json"));
  cfg["update"] = {{"url", "http://updates.example/phone"}, {"appId", "zuro-dad-eroza"}, {"intervalMinutes", 60}};
  std::ofstream(slotDir() / "config.json", std::ios::trunc) << cfg.dump(2);
  pid_t pid = start({"-headless"}, "p");
  ASSERT_TRUE(WaitFor([&] { return log().find("zuro-dad-eroza 已启动") != std::string::npos; }, 20s)) << log();
  EXPECT_NE(log().find("配置中的更新站点无效，不检查更新"), std::string::npos) << log();
  EXPECT_NE(log().find("更新站点必须使用 https（仅本机地址可用 http）"), std::string::npos) << log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 10s), 0) << log();
  EXPECT_EQ(log().find("检查更新失败"), std::string::npos) << log();
  EXPECT_NE(peers::ReadFile(slotDir() / "config.json").find("http://updates.example/phone"), std::string::npos);
}

// An instance folder left open to others (made before the 0700 rule, or by
// hand) is made private at start, and the databases the program makes in
// it, with the files SQLite keeps beside them, are the user's only.
TEST_F(ProgramE2E, AnOpenInstanceFolderIsMadePrivateAndTheDatabasesAreTheUsersOnly) {
  ASSERT_EQ(::chmod(slotDir().c_str(), 0755), 0);
  auto mode = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  pid_t pid = start({"-headless"}, "p");
  ASSERT_TRUE(WaitFor([&] { return log().find("zuro-dad-eroza 已启动") != std::string::npos; }, 20s)) << log();
  EXPECT_EQ(mode(slotDir()), 0700u);
  EXPECT_NE(log().find("实例目录权限已收紧为 0700"), std::string::npos) << log();
  for (const char* db : {"contacts.db", "call-log.db"}) {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(slotDir() / (std::string(db) + "-wal")); }, 10s)) << db << log();
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode(slotDir() / (std::string(db) + suffix)), 0600u) << db << suffix;
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 10s), 0) << log();
}

// Any web page can open a launch link, so a link's update site needs the
// user's yes in the desktop GUI: headless, the program's own link and a
// forwarded one leave the site as it was (with a warning) and apply their
// account as before.
TEST_F(ProgramE2E, HeadlessLinksDoNotMoveTheUpdateSite) {
  SilentUDP registrar;
  ASSERT_GT(registrar.port, 0);
  const int sitePort = testports::Port();  // nothing listens there
  const std::string site = fmt::format("https://127.0.0.1:{}/", sitePort);
  pid_t pid = start({"-headless", fmt::format("sip://1001:pw1@127.0.0.1:{}?updatesite={}", registrar.port, site)},
                    "p");
  ASSERT_TRUE(WaitFor([&] { return log().find("zuro-dad-eroza 已启动") != std::string::npos; }, 20s)) << log();
  pid_t second = start({fmt::format("sip://1002:pw2@127.0.0.1:{}?updatesite={}x/", registrar.port, site)}, "second");
  EXPECT_EQ(wait(second, 20s), 0) << peers::ReadFile(home_ / "second.err");
  auto saved = [&] { return nlohmann::json::parse(peers::ReadFile(slotDir() / "config.json"), nullptr, false); };
  ASSERT_TRUE(WaitFor([&] { return saved()["account"].value("account", "") == "1002"; }, 10s)) << log();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string l = log();
        std::size_t n = 0;
        for (auto at = l.find("无界面运行，忽略 sip:// 链接里的更新站点"); at != std::string::npos;
             at = l.find("无界面运行，忽略 sip:// 链接里的更新站点", at + 1))
          ++n;
        return n == 2;
      },
      10s))
      << log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 10s), 0) << log();
  EXPECT_EQ(saved()["account"]["server"], "127.0.0.1");
  EXPECT_EQ(saved()["account"]["port"], registrar.port);
  EXPECT_EQ(saved()["update"].value("url", ""), "") << saved().dump();
  EXPECT_EQ(log().find("检查更新失败"), std::string::npos) << log();
}

// Any web page can open a launch link. One that adds a backup registrar of
// its own without a password (the page's owner does not know it) gets the
// account saved without the stored password, switched off: the phone
// leaves kamailio, and the registrar the link named never receives a
// digest of that password. A later link with a password of its own is
// taken, and its digest is the only one that registrar sees.
TEST_F(ProgramE2E, LinkWithAForeignBackupAndNoPasswordSendsNoDigestThere) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  peers::ChallengingRegistrar attacker;
  ASSERT_GT(attacker.port, 0);
  pid_t pid = start({"-headless", fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)}, "p");
  ASSERT_FALSE(awaitBinding(kam, "1001", pid).empty()) << locations(kam) << "\n--- log\n" << log();

  const std::string foreign = fmt::format("?slave=127.0.0.1:{}", attacker.port);
  pid_t second = start({fmt::format("sip://1001@127.0.0.1:{}{}", kam.port, foreign)}, "second");
  EXPECT_EQ(wait(second, 20s), 0) << peers::ReadFile(home_ / "second.err");
  auto saved = [&] { return nlohmann::json::parse(peers::ReadFile(slotDir() / "config.json"), nullptr, false); };
  ASSERT_TRUE(WaitFor([&] { return !saved()["account"].value("slaves", nlohmann::json::array()).empty(); }, 10s))
      << log();
  EXPECT_TRUE(WaitFor([&] { return binding(kam, "1001").empty(); }, 20s)) << locations(kam) << "\n--- log\n" << log();
  const auto account = saved()["account"];
  EXPECT_EQ(account.value("enabled", true), false) << account.dump();
  EXPECT_EQ(account.value("password", ""), "");
  EXPECT_EQ(account.value("passwordEnc", ""), "");
  EXPECT_NE(log().find("sip:// 链接更换了注册服务器、备用服务器、账号或认证用户而未提供密码"), std::string::npos) << log();
  EXPECT_EQ(attacker.registers(), 0) << log();

  // The same link with a password of its own registers there at once: by
  // then anything sent for the link before it has arrived too.
  pid_t third = start({fmt::format("sip://1001:link-pw@127.0.0.1:{}{}", kam.port, foreign)}, "third");
  EXPECT_EQ(wait(third, 20s), 0) << peers::ReadFile(home_ / "third.err");
  ASSERT_TRUE(WaitFor([&] { return attacker.madeWith("link-pw") > 0; }, 20s)) << log();
  EXPECT_EQ(attacker.madeWith("pass1001"), 0) << log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 20s), 0) << log();
}

TEST_F(ProgramE2E, SilentPrimaryDoesNotKeepTheBackupBindingAtExit) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  SilentUDP primary;
  ASSERT_GT(primary.port, 0);

  pid_t pid = start({"-headless", fmt::format("sip://1001:pass1001@127.0.0.1:{}?slave=127.0.0.1:{}", primary.port,
                                              kam.port)},
                    "p");
  ASSERT_FALSE(awaitBinding(kam, "1001", pid).empty()) << locations(kam) << "\n--- log\n" << log();

  // The primary's removal runs out of its 3 s; the backup's is answered at
  // once in the meantime, and the program ends (within a bound a loaded
  // machine meets).
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 20s), 0) << log();
  EXPECT_EQ(binding(kam, "1001"), "") << "backup binding left behind\n" << locations(kam) << "\n--- log\n" << log();
}

TEST_F(ProgramE2E, TcpBindingIsRemovedAtExit) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  pid_t pid = start({"-headless", fmt::format("sip://1001:pass1001@127.0.0.1:{}?transport=tcp", kam.port)}, "p");
  const std::string b = awaitBinding(kam, "1001", pid);
  ASSERT_NE(b.find("transport=tcp"), std::string::npos) << b << "\n--- log\n" << log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 10s), 0) << log();
  EXPECT_EQ(binding(kam, "1001"), "") << "binding left behind\n" << locations(kam) << "\n--- log\n" << log();
}

TEST_F(ProgramE2E, TLSAccountUsesTheInstanceCertificateAndTracesWithoutSecrets) {
  peers::Kamailio kam({"WITH_TLS"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  // The SIP trace switched on in the settings, the level above the trace.
  std::ofstream(slotDir() / "config.json", std::ios::trunc)
      << nlohmann::json{{"ws", {{"port", testports::Port()}}}, {"log", {{"level", "warn"}, {"sipTrace", true}}}}
             .dump(2);
  pid_t pid = start({"-headless", fmt::format("sips://1001:pass1001@127.0.0.1:{}", kam.tlsPort)}, "p");
  ASSERT_TRUE(WaitFor([&] { return locations(kam).find("Address: sip:1001@127.0.0.1:") != std::string::npos; }, 20s))
      << locations(kam) << "\n--- log\n" << log();
  // The listener's certificate and the unchecked server's pin live in the
  // instance's "tls" folder.
  const fs::path tls = slotDir() / "tls";
  EXPECT_TRUE(fs::exists(tls / "local-cert.pem"));
  EXPECT_EQ(fs::status(tls / "local-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The pin is written beside the handshake, on a task of its own.
  EXPECT_TRUE(WaitFor(
      [&] {
        return peers::ReadFile(tls / "server-pins.json").find(fmt::format("127.0.0.1:{}", kam.tlsPort)) !=
               std::string::npos;
      },
      10s))
      << peers::ReadFile(tls / "server-pins.json");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, 10s), 0) << log();
  EXPECT_EQ(locations(kam).find("Address: sip:1001@"), std::string::npos) << "binding left behind";
  const std::string l = log();
  EXPECT_NE(l.find("[SIP 发出 TLS "), std::string::npos) << l;
  EXPECT_NE(l.find("\nREGISTER sips:"), std::string::npos) << l;
  EXPECT_NE(l.find("Authorization: ***脱敏***"), std::string::npos) << l;
  EXPECT_EQ(l.find("response="), std::string::npos) << l;
  EXPECT_EQ(l.find("pass1001"), std::string::npos) << "passwords never reach the log";
}

}  // namespace
