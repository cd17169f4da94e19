// The headless program's web control server driven by a WebSocket client
// that is not ours: Python's `websockets` (ws_client.py), one command line in,
// one answer line out. Each test starts the real program with a home,
// settings root and runtime folder of its own and a web port picked free for
// the run; the call test adds kamailio and a SIPp callee on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "sipstack/digest.h"
#include "call_peers.h"
#include "challenging_registrar.h"
#include "child_env.h"
#include "sipstack_peers.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Debian's interpreter: python3-websockets installs for it, not for any
// other python3 on the PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kCurl = "/usr/bin/curl";

// Runs a program to its end with stdout into `out` (stdin empty, stderr
// appended to `err`); its exit status, -1 when it could not run.
int RunTool(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One answer as curl saw it; headers of the final answer by lower-case name.
struct CurlReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string error;  // curl's own complaint when it failed
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// curl with the given arguments (method, headers, data, URL); `prefix` runs
// it through another program (ip netns exec).
CurlReply Curl(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> prefix = {}) {
  const fs::path head = dir / "curl.head", body = dir / "curl.body", err = dir / "curl.err";
  std::vector<std::string> argv = std::move(prefix);
  for (std::string a : {kCurl, "-sS", "--noproxy", "*", "--max-time", "60", "-D", head.c_str(), "-o", body.c_str(),
                        "-w", "%{http_code}"})
    argv.push_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  std::error_code ec;
  fs::remove(err, ec);
  CurlReply r;
  const fs::path out = dir / "curl.out";
  int rc = RunTool(argv, out, err);
  r.status = std::atoi(peers::ReadFile(out).c_str());
  r.body = peers::ReadFile(body);
  if (rc != 0) r.error = fmt::format("curl exit {}: {}", rc, peers::ReadFile(err));
  // The final answer's block is the last one (a "100 Continue" may come first).
  std::string text = peers::ReadFile(head);
  auto start = text.rfind("HTTP/");
  if (start == std::string::npos) return r;
  std::size_t pos = text.find("\r\n", start);
  while (pos != std::string::npos) {
    auto next = text.find("\r\n", pos + 2);
    if (next == std::string::npos || next == pos + 2) break;
    std::string line = text.substr(pos + 2, next - pos - 2);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    pos = next;
  }
  return r;
}

// Python's csv module writing rows to a file, and reading one back.
bool PyWriteCSV(const fs::path& dir, const fs::path& file, const json& rows) {
  return RunTool({kPython, CSV_TOOL_PY, "write", file.string(), rows.dump()}, dir / "csv.out", dir / "csv.err") == 0;
}
json PyReadCSV(const fs::path& dir, const fs::path& file) {
  if (RunTool({kPython, CSV_TOOL_PY, "read", file.string()}, dir / "csv.out", dir / "csv.err") != 0)
    return json{{"error", peers::ReadFile(dir / "csv.err")}};
  return json::parse(peers::ReadFile(dir / "csv.out"), nullptr, false);
}

// "contacts-YYYYMMDD.csv" for the local date at `t`.
std::string ExportName(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("attachment; filename=\"contacts-{:04}{:02}{:02}.csv\"", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

using testsupport::WaitFor;

// The Python client process: commands on its stdin, answers on its stdout.
class PyClient {
 public:
  // prefix runs the interpreter through another program (ip netns exec);
  // script is the client's file (one another user can read, for that user).
  PyClient(const fs::path& errLog, std::vector<std::string> prefix = {}, std::string script = WS_CLIENT_PY) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = std::move(prefix);
    args.push_back(kPython);
    args.push_back(std::move(script));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PyClient() {
    if (to_ >= 0) {
      (void)Write(R"({"op":"quit"})"
                  "\n");
      ::close(to_);
    }
    if (pid_ > 0) {
      if (!WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  bool Running() const { return pid_ > 0; }

  // One command and its answer; {"ok":false,"error":...} when the client
  // does not answer within the command's own timeout and 15 s more.
  json Do(const json& cmd) {
    if (!Write(cmd.dump() + "\n")) return json{{"ok", false}, {"error", "client gone"}};
    double secs = cmd.value("timeout", 5.0) + 15.0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(secs * 1000));
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded()) return json{{"ok", false}, {"error", "unreadable answer: " + line}};
        return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json{{"ok", false}, {"error", "client did not answer"}};
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return json{{"ok", false}, {"error", "client closed its output"}};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  json Connect(const std::string& name, const std::string& url, std::optional<std::string> origin = std::nullopt) {
    json c{{"op", "connect"}, {"name", name}, {"url", url}};
    if (origin) c["origin"] = *origin;
    return Do(c);
  }
  json SendText(const std::string& name, const std::string& text) {
    return Do({{"op", "send"}, {"name", name}, {"text", text}});
  }
  json Send(const std::string& name, const json& msg) { return SendText(name, msg.dump()); }
  // The next message (any), or the next event of that name, or the response
  // with that id; others stay in the inbox.
  json Next(const std::string& name, double timeout = 5) {
    return Do({{"op", "next"}, {"name", name}, {"timeout", timeout}});
  }
  json NextEvent(const std::string& name, const std::string& event, double timeout = 5) {
    return Do({{"op", "next"}, {"name", name}, {"event", event}, {"timeout", timeout}});
  }
  json Response(const std::string& name, const json& id, double timeout = 5) {
    return Do({{"op", "next"}, {"name", name}, {"id", id}, {"timeout", timeout}});
  }
  json AnyResponse(const std::string& name, double timeout = 5) {
    return Do({{"op", "next"}, {"name", name}, {"response", true}, {"timeout", timeout}});
  }
  // A request and its response message (the "msg" of the answer).
  json Call(const std::string& name, const json& id, const std::string& method,
            std::optional<json> params = json::object(), double timeout = 5) {
    json req{{"id", id}, {"method", method}};
    if (params) req["params"] = *params;
    auto s = Send(name, req);
    if (s.value("ok", false) != true) return s;
    auto r = Response(name, id, timeout);
    return r.value("ok", false) == true ? r["msg"] : r;
  }
  // The three greeting events, in order; empty text when they came so.
  std::string Greeting(const std::string& name) {
    std::string why;
    for (const char* ev : {"system.state", "cti.agent", "call.panel"}) {
      auto m = Next(name);
      if (m.value("ok", false) != true || m["msg"].value("event", "") != ev)
        why += fmt::format("want {}, got {}\n", ev, m.dump());
    }
    return why;
  }

 private:
  bool Write(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(to_, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// A network namespace joined to this one by a veth pair: a client inside
// it reaches the program from an address that is not loopback. The pair
// lives on 198.18.0.0/15 (reserved for network tests); both ends go when the
// namespace is deleted.
class RemoteSide {
 public:
  RemoteSide() {
    const int pid = static_cast<int>(::getpid());
    ns_ = fmt::format("wse2e{}", pid);
    host_ = fmt::format("wse{}a", pid % 10'000'000);
    peer_ = fmt::format("wse{}b", pid % 10'000'000);
    const int x = (pid >> 6) % 256, y = (pid % 64) * 4;
    hostAddr = fmt::format("198.18.{}.{}", x, y + 1);
    peerAddr = fmt::format("198.18.{}.{}", x, y + 2);
    if (::geteuid() != 0) {
      why = "not root";
      return;
    }
    if (std::system("ip -4 addr show 2>/dev/null | grep -q ' 198\\.1[89]\\.'") == 0) {
      why = "198.18.0.0/15 is in use on this machine";
      return;
    }
    const std::vector<std::string> steps = {
        fmt::format("ip netns add {}", ns_),
        fmt::format("ip link add {} type veth peer name {}", host_, peer_),
        fmt::format("ip link set {} netns {}", peer_, ns_),
        fmt::format("ip addr add {}/30 dev {}", hostAddr, host_),
        fmt::format("ip link set {} up", host_),
        fmt::format("ip netns exec {} ip addr add {}/30 dev {}", ns_, peerAddr, peer_),
        fmt::format("ip netns exec {} ip link set {} up", ns_, peer_),
        fmt::format("ip netns exec {} ip link set lo up", ns_),
    };
    for (const auto& s : steps) {
      if (std::system((s + " >/dev/null 2>&1").c_str()) != 0) {
        why = "cannot run: " + s;
        return;
      }
    }
    ready = true;
  }
  RemoteSide(const RemoteSide&) = delete;
  RemoteSide& operator=(const RemoteSide&) = delete;
  ~RemoteSide() {
    (void)std::system(fmt::format("ip link del {} >/dev/null 2>&1", host_).c_str());
    (void)std::system(fmt::format("ip netns del {} >/dev/null 2>&1", ns_).c_str());
  }
  std::vector<std::string> Prefix() const { return {"ip", "netns", "exec", ns_}; }

  bool ready = false;
  std::string why;
  std::string hostAddr, peerAddr;

 private:
  std::string ns_, host_, peer_;
};

class WebControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-ws-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // SIPp runs in a scratch folder it makes the working directory and
    // removes afterwards; shells started later need one that exists.
    ASSERT_EQ(::chdir(home_.c_str()), 0);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(std::system(fmt::format("{} -c 'import websockets' 2>/dev/null", kPython).c_str()), 0)
        << kPython << " has no websockets module (scripts/install-deps.sh installs python3-websockets)";
  }
  void TearDown() override {
    clients_.clear();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    remote_.reset();  // after the clients inside it have left
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home_, ec);
  }

  fs::path slotDir() const { return home_ / "cfg" / "zuro-dad-eroza"; }
  std::string log() const { return peers::ReadFile(slotDir() / "logs" / "sip-phone.log"); }
  std::string output() const { return peers::ReadFile(home_ / "p.out") + peers::ReadFile(home_ / "p.err"); }
  std::string diag() const { return "\n--- program\n" + output() + "\n--- log\n" + log(); }

  // Settings for slot 0 with a web port of this run's own.
  config::Config settings() {
    auto c = config::Default();
    c.WS.Port = testports::Port();
    c.Account.Enabled = false;
    c.AutoStart = false;
    return c;
  }
  void save(config::Config c) { ASSERT_TRUE(c.Save(slotDir() / "config.json").has_value()); }

  // Starts `sip-phone -headless` and waits for its ready line; port_ is the
  // web port it printed.
  void startProgram() {
    std::vector<std::string> env = childenv::With({"HOME=" + home_.string(),
                                                   "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                                                   "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "PATH=/usr/bin:/bin"});
    // The same local time as this test (export file names carry the date).
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    pid_ = childenv::Spawn({PHONE_EXE, "-headless"}, env, home_ / "p.out", home_ / "p.err");
    ASSERT_GT(pid_, 0);
    const std::string mark = "测试页面: http://127.0.0.1:";
    ASSERT_TRUE(WaitFor(
        [&] {
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return peers::ReadFile(home_ / "p.out").find(mark) != std::string::npos;
        },
        20s) && pid_ > 0)
        << "program not ready" << diag();
    auto out = peers::ReadFile(home_ / "p.out");
    port_ = std::atoi(out.c_str() + out.find(mark) + mark.size());
    ASSERT_GT(port_, 0) << out;
  }

  std::string wsURL(const std::string& host = "127.0.0.1", const std::string& query = "") const {
    return fmt::format("ws://{}:{}/ws{}", host, port_, query);
  }
  // Remote access on with that token and the program started; null when no
  // network namespace can be made for a client that is not on loopback.
  RemoteSide* startRemote(const std::string& token) {
    auto& remote = remote_.emplace();
    if (!remote.ready) return nullptr;
    auto c = settings();
    c.WS.AllowRemote = true;
    c.WS.Token = token;
    save(c);
    startProgram();
    return &remote;
  }
  std::string httpURL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  PyClient& client(std::vector<std::string> prefix = {}, std::string script = WS_CLIENT_PY) {
    auto name = fmt::format("client{}.err", clients_.size());
    clients_.push_back(std::make_unique<PyClient>(home_ / name, std::move(prefix), std::move(script)));
    EXPECT_TRUE(clients_.back()->Running());
    return *clients_.back();
  }
  // The program with default settings and two pages "a" and "b" past
  // their greeting.
  PyClient& startWithTwoPages() {
    save(settings());
    startProgram();
    auto& py = client();
    if (pid_ <= 0) return py;
    EXPECT_EQ(py.Connect("a", wsURL()).value("ok", false), true);
    EXPECT_EQ(py.Connect("b", wsURL()).value("ok", false), true);
    EXPECT_EQ(py.Greeting("a"), "");
    EXPECT_EQ(py.Greeting("b"), "");
    return py;
  }
  // The program registered with the SIPp call-centre server `server` on
  // `port` (cti_web.xml) and page "a" connected once the agent is online.
  PyClient& startOnlineAgent(const peers::Sipp& server, std::uint16_t port) {
    auto& py = client();
    if (::chdir(home_.c_str()) != 0) ADD_FAILURE() << "chdir " << home_;
    auto c = settings();
    c.Account.Enabled = true;
    c.Account.Server = "127.0.0.1";
    c.Account.Port = port;
    c.Account.Account_ = "1001";
    c.Account.Password = "pass1001";
    c.Account.Transport = "udp";
    save(c);
    startProgram();
    if (pid_ <= 0) return py;
    EXPECT_EQ(py.Connect("a", wsURL()).value("ok", false), true);
    EXPECT_TRUE(WaitFor(
        [&] {
          auto st = py.Call("a", "agent", "system.getAgentState", std::nullopt);
          return st["data"].value("agentMode", "") == "normal";
        },
        20s))
        << diag() << server.Logs();
    return py;
  }
  // A log line with that message and field.
  bool logged(const std::string& msg, const std::string& field) const {
    auto text = log();
    for (std::size_t pos = 0; (pos = text.find(msg, pos)) != std::string::npos; ++pos) {
      auto end = text.find('\n', pos);
      if (text.substr(pos, end - pos).find(field) != std::string::npos) return true;
    }
    return false;
  }

  fs::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::unique_ptr<PyClient>> clients_;
  std::optional<RemoteSide> remote_;
};

// A page's origin is admitted when it is the server's own or one listed in
// ws.allowedOrigins; any other gets 403 and a log line naming it. A native
// client sends none and is admitted. A Host header naming another machine
// (DNS rebinding) is refused as well.
TEST_F(WebControl, OriginsAndHostAreCheckedAndRefusalsLogged) {
  auto c = settings();
  c.WS.AllowedOrigins = {"https://crm.example.com"};
  save(c);
  startProgram();
  auto& py = client();
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"native client, no origin", std::nullopt, true},
      {"listed origin", "https://crm.example.com", true},
      {"own console", fmt::format("http://127.0.0.1:{}", port_), true},
      {"own console by name", fmt::format("http://localhost:{}", port_), true},
      {"foreign site", "https://evil.example", false},
      {"listed host, other scheme", "http://crm.example.com", false},
      {"loopback, other port", fmt::format("http://127.0.0.1:{}", port_ + 1), false},
      {"opaque origin of a file page", "null", false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = fmt::format("p{}", n++);
    auto r = py.Connect(name, wsURL(), k.origin);
    if (!k.admitted) {
      EXPECT_EQ(r, (json{{"ok", false}, {"status", 403}}));
      EXPECT_TRUE(WaitFor([&] { return logged("已拒绝网页来源的访问", "origin=" + *k.origin); }, 3s)) << diag();
      continue;
    }
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    // The accepted origin is echoed (never "*"), and only it is told that
    // a private network may be reached.
    if (k.origin) {
      EXPECT_EQ(r["headers"].value("access-control-allow-origin", ""), *k.origin);
      EXPECT_EQ(r["headers"].value("access-control-allow-private-network", ""), "true");
    } else {
      EXPECT_FALSE(r["headers"].contains("access-control-allow-origin"));
      EXPECT_FALSE(r["headers"].contains("access-control-allow-private-network"));
    }
    EXPECT_EQ(py.Greeting(name), "");
    auto st = py.Call(name, 1, "system.getState", std::nullopt);
    EXPECT_EQ(st.value("ok", false), true) << st.dump();
  }

  // A page on a name that was rebound to 127.0.0.1 reaches the port, but its
  // Host header gives it away.
  auto rebound = py.Do({{"op", "connect"},
                        {"name", "rebound"},
                        {"url", fmt::format("ws://rebound.example:{}/ws", port_)},
                        {"connectTo", {"127.0.0.1", port_}}});
  EXPECT_EQ(rebound, (json{{"ok", false}, {"status", 403}}));
  EXPECT_TRUE(WaitFor([&] { return logged("已拒绝网页访问", fmt::format("host=rebound.example:{}", port_)); }, 3s))
      << diag();
}

// Bad frames from one page are each answered as the protocol says, or
// ignored, or end only that page; a second page is served throughout.
TEST_F(WebControl, BadInputIsAnsweredAndAnotherPageKeepsBeingServed) {
  auto& py = startWithTwoPages();
  if (HasFatalFailure()) return;

  struct Case {
    std::string name;
    std::string frame;
    std::optional<json> id;  // the id the answer must carry; none: no id
    std::string code, message;
  };
  const std::string hugeId(1 << 20, 'x');
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::vector<Case> cases = {
      {"not JSON", "abc", std::nullopt, "invalid_params", "消息不是合法 JSON"},
      {"not an object", "[1,2]", std::nullopt, "invalid_params", "消息必须是 JSON 对象"},
      {"method not a string", R"({"id":1,"method":7})", 1, "invalid_params", "消息成员 method 的类型不对"},
      {"nested 100000 deep", R"({"id":)" + deep + R"(,"method":"system.getState"})", std::nullopt,
       "invalid_params", "消息不是合法 JSON"},
      {"unknown method", R"({"id":2,"method":"no.such.method"})", 2, "unknown_method", "未知方法: no.such.method"},
      {"method in other case", R"({"id":3,"method":"System.GetState"})", 3, "unknown_method",
       "未知方法: System.GetState"},
      {"dial target a number", R"({"id":4,"method":"call.dial","params":{"target":5}})", 4, "invalid_params",
       "参数格式错误：target 的类型不对"},
      {"dial without params", R"({"id":5,"method":"call.dial"})", 5, "invalid_params", "缺少参数 target"},
      {"hangup params a string", R"({"id":6,"method":"call.hangup","params":"x"})", 6, "invalid_params",
       "参数格式错误"},
      {"gain as text", R"({"id":7,"method":"call.setMicGain","params":{"gain":"50"}})", 7, "invalid_params",
       "参数格式错误：gain 的类型不对"},
      {"gain with a fraction", R"({"id":8,"method":"call.setMicGain","params":{"gain":50.5}})", 8,
       "invalid_params", "参数格式错误：gain 的类型不对"},
      {"switch as a number", R"({"id":9,"method":"system.setAutoAnswer","params":{"enabled":1}})", 9,
       "invalid_params", "参数格式错误：enabled 的类型不对"},
      {"interval as text", R"({"id":10,"method":"system.setUpdateConfig","params":{"intervalMinutes":"60"}})", 10,
       "invalid_params", "参数格式错误：intervalMinutes 的类型不对"},
      {"hangup with no call", R"({"id":11,"method":"call.hangup","params":{}})", 11, "call_not_found", "通话不存在"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(py.SendText("a", k.frame).value("ok", false), true);
    auto r = py.AnyResponse("a");
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    const json& m = r["msg"];
    EXPECT_EQ(m.contains("id"), k.id.has_value()) << m.dump();
    if (k.id) {
      EXPECT_EQ(m["id"], *k.id);
    }
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(m["error"], (json{{"code", k.code}, {"message", k.message}}));
  }

  // A huge id comes back as it was sent.
  auto big = py.Call("a", hugeId, "system.getState", std::nullopt);
  EXPECT_EQ(big.value("ok", false), true);
  EXPECT_EQ(big.value("id", ""), hugeId);

  // A binary frame and {} get no answer at all; a request with an empty
  // method is told so under its id.
  ASSERT_EQ(py.Do({{"op", "sendBinary"}, {"name", "a"}, {"size", 1000}}).value("ok", false), true);
  ASSERT_EQ(py.SendText("a", "{}").value("ok", false), true);
  ASSERT_EQ(py.SendText("a", R"({"id":12,"method":""})").value("ok", false), true);
  auto quiet = py.Do({{"op", "quiet"}, {"name", "a"}, {"seconds", 0.3}});
  EXPECT_EQ(quiet["msgs"], (json::array({{{"error", {{"code", "invalid_params"}, {"message", "缺少参数 method"}}},
                                          {"id", 12},
                                          {"ok", false},
                                          {"type", "response"}}})))
      << quiet.dump();

  // A flood from page a: every request answered, and page b is answered
  // while a's answers are still going out.
  constexpr int kFlood = 5000;
  ASSERT_EQ(py.Do({{"op", "flood"}, {"name", "a"}, {"count", kFlood}, {"method", "system.getState"}, {"wait", false}})
                .value("ok", false),
            true);
  auto during = py.Call("b", "b1", "system.getAgentState", std::nullopt);
  EXPECT_EQ(during.value("ok", false), true) << during.dump();
  auto flood = py.Do({{"op", "collect"}, {"name", "a"}, {"count", kFlood}, {"timeout", 60}});
  EXPECT_EQ(flood.value("answered", 0), kFlood) << flood.dump();
  EXPECT_EQ(flood.value("allOk", false), true);

  // One message over 4 MiB ends page a only.
  // The server may close while the client is still writing the frame.
  auto sent = py.SendText("a", std::string(4 * 1024 * 1024 + 1, ' '));
  EXPECT_TRUE(sent.value("ok", false) == true || sent.contains("closed")) << sent.dump();
  auto closed = py.Do({{"op", "closed"}, {"name", "a"}, {"timeout", 5}});
  EXPECT_EQ(closed.value("ok", false), true) << closed.dump();
  auto after = py.Call("b", "b2", "system.getState", std::nullopt);
  EXPECT_EQ(after.value("ok", false), true) << after.dump();
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "program left" << diag();
}

// With remote access on, a client that is not on a loopback address must
// carry the access token; a loopback client needs none. (Where no namespace
// can be made, the same decision is covered through wsapi::Admit in the
// module's own tests.)
TEST_F(WebControl, RemoteClientIsRefusedWithoutTheToken) {
  auto* side = startRemote("e2e-token-5f1c9a");
  if (!side) GTEST_SKIP() << "no network namespace: " << remote_->why;
  if (HasFatalFailure()) return;
  auto& remote = *side;
  auto& inside = client(remote.Prefix());
  struct Case {
    std::string name, query;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no token", "", false},
      {"wrong token", "?token=e2e-token-5f1c9b", false},
      {"token cut short", "?token=e2e-token", false},
      {"empty token", "?token=", false},
      {"the token", "?token=e2e-token-5f1c9a", true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = fmt::format("r{}", n++);
    auto r = inside.Connect(name, wsURL(remote.hostAddr, k.query));
    if (!k.admitted) {
      EXPECT_EQ(r, (json{{"ok", false}, {"status", 403}}));
      continue;
    }
    ASSERT_EQ(r.value("ok", false), true) << r.dump() << diag();
    EXPECT_EQ(inside.Greeting(name), "");
    auto st = inside.Call(name, 1, "system.getState", std::nullopt);
    EXPECT_EQ(st.value("ok", false), true) << st.dump();
  }
  EXPECT_TRUE(WaitFor([&] { return logged("已拒绝网页访问", "remote=" + remote.peerAddr + ":"); }, 3s)) << diag();

  auto& local = client();
  ASSERT_EQ(local.Connect("l", wsURL()).value("ok", false), true);
  EXPECT_EQ(local.Greeting("l"), "");
}

// A program of another user on this machine (uid 65534 through setpriv)
// sends no Origin, or forges the console's: it is a far client. Without the
// token it is refused on the WebSocket and every route, and its page's
// origin raises no question; with the token it gets what a client on
// another machine gets, so no restart, update, port, log folder, origins or
// token. The same calls of this user still work, the console included.
TEST_F(WebControl, AnotherUsersProgramIsHeldAsAFarClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another user id";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv (util-linux)";
  const std::string token = "e2e-token-0th3r51";
  auto c = settings();
  c.WS.AllowRemote = true;
  c.WS.Token = token;
  save(c);
  startProgram();
  if (HasFatalFailure()) return;
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // curl's files, written by the other user in a folder of its own (the
  // home is passed through, not listed).
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  const fs::path theirs = home_ / "nobody";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path file = slotDir() / "config.json";
  const std::string before = peers::ReadFile(file);
  const std::string console = fmt::format("http://127.0.0.1:{}", port_);

  // The client's script is copied there too: the source tree may be in a
  // folder only this user can enter (a private temporary checkout).
  const fs::path script = theirs / fs::path(WS_CLIENT_PY).filename();
  fs::copy_file(WS_CLIENT_PY, script, fs::copy_options::overwrite_existing);
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                  fs::perm_options::replace);
  auto& other = client(nobody, script.string());
  struct Refusal {
    std::string name, query;
    std::optional<std::string> origin;
  };
  const std::vector<Refusal> refusals = {
      {"no token", "", std::nullopt},
      {"the console's origin, forged", "", console},
      {"an allowed-looking page", "", "https://crm.example.com"},
      {"a wrong token", "?token=e2e-token-0th3r52", std::nullopt},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(other.Connect("x", wsURL("127.0.0.1", r.query), r.origin), (json{{"ok", false}, {"status", 403}}))
        << r.name;
  }
  for (const char* path : {"/api/status", "/api/contacts", "/api/contacts.csv"}) {
    auto got = Curl(theirs, {httpURL(path)}, nobody);
    EXPECT_EQ(got.status, 403) << path << got.error;
    auto forged = Curl(theirs, {"-H", "Origin: " + console, httpURL(path)}, nobody);
    EXPECT_EQ(forged.status, 403) << path << forged.error;
  }
  auto imported = Curl(theirs, {"--data-binary", "9999,x", "-H", "Content-Type: text/csv", httpURL("/api/contacts/import")},
                       nobody);
  EXPECT_EQ(imported.status, 403) << imported.error;
  EXPECT_TRUE(WaitFor([&] { return logged("已拒绝网页访问：本机其他用户的程序未携带访问令牌", "uid=65534"); }, 3s))
      << diag();
  EXPECT_EQ(log().find("已拒绝网页来源的访问"), std::string::npos) << "the origin was judged before the token";

  // With the token: a far client's rights.
  ASSERT_EQ(other.Connect("t", wsURL("127.0.0.1", "?token=" + token)).value("ok", false), true) << diag();
  ASSERT_EQ(other.Greeting("t"), "");
  const json localOnly{{"code", "forbidden"}, {"message", "该操作仅限本机网页"}};
  const std::string site = fmt::format("http://127.0.0.1:{}", testports::Port());
  struct Call {
    std::string method;
    json params, error;
  };
  const std::vector<Call> held = {
      {"system.restart", json::object(), localOnly},
      {"system.setWSPort", json{{"port", port_ + 7}}, localOnly},
      {"system.setWSPort", json{{"allowRemote", false}}, localOnly},
      {"system.setLogConfig", json{{"dir", (home_ / "elsewhere").string()}}, localOnly},
      {"system.setUpdateConfig", json{{"url", site}}, localOnly},
      {"system.notifyUpdate", json{{"version", "9.9.9"}, {"url", site + "/x"}, {"sha256", std::string(64, 'a')}},
       localOnly},
      {"update.start", json::object(), localOnly},
      {"update.apply", json::object(), localOnly},
      {"system.checkUpdateNow", json::object(), localOnly},
      {"system.setAllowedOrigins", json{{"origins", {"https://crm.example.com"}}},
       json{{"code", "forbidden"}, {"message", "允许的网页来源只能在本机软电话控制台或桌面程序中修改"}}},
  };
  int id = 0;
  for (const auto& k : held) {
    auto r = other.Call("t", ++id, k.method, k.params);
    EXPECT_EQ(r["error"], k.error) << k.method << " " << r.dump();
  }
  auto far = other.Call("t", ++id, "system.getConfig", std::nullopt);
  ASSERT_EQ(far.value("ok", false), true) << far.dump();
  EXPECT_EQ(far.dump().find(token), std::string::npos);
  EXPECT_FALSE(far["data"]["ws"].contains("allowedOrigins"));
  auto state = other.Call("t", ++id, "system.getState", std::nullopt);
  EXPECT_EQ(state.value("ok", false), true) << state.dump();
  auto status = Curl(theirs, {httpURL("/api/status?token=" + token)}, nobody);
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_EQ(peers::ReadFile(file), before);

  // This user: the same calls, the console's page and its own connection.
  auto& mine = client();
  ASSERT_EQ(mine.Connect("m", wsURL(), console).value("ok", false), true) << diag();
  ASSERT_EQ(mine.Greeting("m"), "");
  auto near = mine.Call("m", 1, "system.getConfig", std::nullopt);
  EXPECT_EQ(near["data"]["ws"]["token"], token) << near.dump();
  auto origins = mine.Call("m", 2, "system.setAllowedOrigins", json{{"origins", {"https://crm.example.com"}}});
  EXPECT_EQ(origins.value("ok", false), true) << origins.dump();
  auto upd = mine.Call("m", 3, "update.status", std::nullopt);
  EXPECT_EQ(upd.value("ok", false), true) << upd.dump();
  for (const char* path : {"/", "/api/status", "/api/contacts"}) {
    auto got = Curl(home_, {httpURL(path)});
    EXPECT_EQ(got.status, 200) << path << got.error;
  }
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "program left" << diag();
}

// A release is taken only when it is newer than the running program: an
// older, equal or unreadable version is refused with its own code, even
// from this user's own program.
TEST_F(WebControl, NotifyUpdateTakesOnlyANewerRelease) {
  const std::string site = fmt::format("http://127.0.0.1:{}", testports::Port());
  auto c = settings();
  c.Update.URL = site;
  save(c);
  startProgram();
  if (HasFatalFailure()) return;
  auto& py = client();
  ASSERT_EQ(py.Connect("a", wsURL()).value("ok", false), true);
  ASSERT_EQ(py.Greeting("a"), "");
  const std::string current = PHONE_VERSION;
  struct Case {
    std::string version;
    std::string message;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"0.0.1", fmt::format("版本不高于当前版本：当前 {}，收到 0.0.1", current)},
      {current, fmt::format("版本不高于当前版本：当前 {0}，收到 {0}", current)},
      {"latest", fmt::format("版本不高于当前版本：无法识别版本号 latest（当前 {}）", current)},
      {"9999.0.0", ""},
  };
  int id = 0;
  for (const auto& k : cases) {
    auto r = py.Call("a", ++id, "system.notifyUpdate",
                     json{{"version", k.version}, {"url", site + "/dl/sip-phone"}, {"sha256", std::string(64, 'a')}});
    if (k.message.empty()) {
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
      EXPECT_EQ(r["data"]["phase"], "available") << r.dump();
      continue;
    }
    EXPECT_EQ(r["error"], (json{{"code", "update_not_newer"}, {"message", k.message}})) << k.version;
    auto st = py.Call("a", ++id, "update.status", std::nullopt);
    EXPECT_EQ(st["data"]["phase"], "idle") << k.version << " " << st.dump();
  }
}

// The address book moves through the HTTP routes with curl, in files that
// Python's csv module wrote and reads back, while a page follows every
// change through "contact.changed" and searches the result.
TEST_F(WebControl, ContactsMoveThroughCurlAndPythonCsvWhilePagesFollow) {
  save(settings());
  startProgram();
  auto& py = client();
  ASSERT_EQ(py.Connect("page", wsURL()).value("ok", false), true);
  ASSERT_EQ(py.Greeting("page"), "");
  const fs::path in = home_ / "in.csv";
  // Quotes, commas and line breaks inside fields, a byte-order mark, CRLF
  // between records.
  const json rows = {{"号码", "名称", "备注", "常用"},
                     {"13800138000", "张三", "客户, 重要", "是"},
                     {"(010) 6552-1234", "李四", "他说 \"你好\"\n第二行", "否"},
                     {"2000", "Alice, Smith", "", "1"},
                     {"", "没有号码", "跳过", ""}};
  ASSERT_TRUE(PyWriteCSV(home_, in, rows)) << peers::ReadFile(home_ / "csv.err");
  ASSERT_EQ(peers::ReadFile(in).substr(0, 3), "\xEF\xBB\xBF");

  auto imported = Curl(home_, {"--data-binary", "@" + in.string(), "-H", "Content-Type: text/csv",
                               httpURL("/api/contacts/import")});
  ASSERT_EQ(imported.status, 200) << imported.error << imported.body << diag();
  EXPECT_EQ(imported.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(imported.header("cache-control"), "no-cache");
  EXPECT_EQ(imported.body, R"({"added":3,"updated":0,"skipped":1,"total":3})"
                           "\n");
  auto changed = py.NextEvent("page", "contact.changed");
  ASSERT_EQ(changed.value("ok", false), true) << changed.dump();
  EXPECT_EQ(changed["msg"]["data"], (json{{"action", "import"}, {"total", 3}}));

  // Every field as the other tool wrote it, ordered by the names' readings.
  auto list = py.Call("page", 1, "contact.list", std::nullopt);
  ASSERT_EQ(list.value("ok", false), true) << list.dump();
  EXPECT_EQ(list["data"]["count"], 3);
  EXPECT_EQ(list["data"]["total"], 3);
  EXPECT_EQ(list["data"]["contacts"],
            (json{{{"number", "2000"}, {"name", "Alice, Smith"}, {"note", ""}, {"starred", true}},
                  {{"number", "(010) 6552-1234"}, {"name", "李四"}, {"note", "他说 \"你好\"\n第二行"},
                   {"starred", false}},
                  {{"number", "13800138000"}, {"name", "张三"}, {"note", "客户, 重要"}, {"starred", true}}}));
  struct Search {
    std::string query;
    std::vector<std::string> names;
  };
  const std::vector<Search> searches = {
      {"zs", {"张三"}},
      {"zhangsan", {"张三"}},
      {"6552", {"李四"}},
      {"重要", {"张三"}},
      {"%", {}},
      {"_", {}},
      {"' OR '1'='1", {}},
      {std::string(10'000, 'z'), {}},
      {"   ", {"Alice, Smith", "李四", "张三"}},
  };
  int id = 10;
  for (const auto& k : searches) {
    SCOPED_TRACE(k.query.substr(0, 20));
    auto r = py.Call("page", ++id, "contact.list", json{{"query", k.query}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    std::vector<std::string> names;
    for (const auto& c : r["data"]["contacts"]) names.push_back(c["name"]);
    EXPECT_EQ(names, k.names);
    EXPECT_EQ(r["data"]["count"], k.names.size());
    EXPECT_EQ(r["data"]["total"], 3);
  }

  // The export: headers for a download, and a file the csv module reads.
  const std::time_t before = std::time(nullptr);
  auto exported = Curl(home_, {httpURL("/api/contacts.csv")});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(exported.status, 200) << exported.error << exported.body;
  EXPECT_EQ(exported.header("x-contact-count"), "3");
  EXPECT_EQ(exported.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(exported.header("content-disposition") == ExportName(before) ||
              exported.header("content-disposition") == ExportName(after))
      << exported.header("content-disposition");
  EXPECT_EQ(exported.header("access-control-expose-headers"), "X-Contact-Count");
  EXPECT_EQ(exported.header("cache-control"), "no-cache");
  const fs::path out = home_ / "out.csv";
  { std::ofstream(out, std::ios::binary) << exported.body; }
  EXPECT_EQ(PyReadCSV(home_, out), (json{{"号码", "名称", "备注", "常用"},
                                         {"(010) 6552-1234", "李四", "他说 \"你好\"\n第二行", "否"},
                                         {"13800138000", "张三", "客户, 重要", "是"},
                                         {"2000", "Alice, Smith", "", "是"}}));
  // The page's export is the same text, and the file imports back as it is.
  auto wsExport = py.Call("page", 2, "contact.export", std::nullopt);
  EXPECT_EQ(wsExport["data"], (json{{"csv", exported.body}, {"count", 3}}));
  auto again = Curl(home_, {"--data-binary", "@" + out.string(), httpURL("/api/contacts/import")});
  EXPECT_EQ(again.body, R"({"added":0,"updated":3,"skipped":0,"total":3})"
                        "\n");

  // The JSON document both ways; an empty body imports nothing but is
  // announced; a body of the wrong shape is refused with zero counters.
  auto doc = Curl(home_, {httpURL("/api/contacts")});
  ASSERT_EQ(doc.status, 200) << doc.error;
  EXPECT_EQ(doc.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(doc.header("cache-control"), "no-cache");
  auto docJSON = json::parse(doc.body, nullptr, false);
  EXPECT_EQ(docJSON.value("count", 0), 3) << doc.body;
  EXPECT_EQ(docJSON["contacts"].size(), 3u);
  (void)py.Do({{"op", "quiet"}, {"name", "page"}, {"seconds", 0.1}});  // drop the events so far
  auto empty = Curl(home_, {"-X", "POST", httpURL("/api/contacts")});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"added":0,"updated":0,"skipped":0,"total":3})"
                        "\n");
  auto emptyEvent = py.NextEvent("page", "contact.changed");
  EXPECT_EQ(emptyEvent["msg"]["data"], (json{{"action", "import"}, {"total", 3}})) << emptyEvent.dump();
  for (const std::string body : {"[1,2", "\"text\"", "{\"contacts\":5}"}) {
    SCOPED_TRACE(body);
    auto bad = Curl(home_, {"--data-binary", body, httpURL("/api/contacts")});
    EXPECT_EQ(bad.status, 400) << bad.body;
    auto j = json::parse(bad.body, nullptr, false);
    EXPECT_EQ(j.value("added", -1), 0) << bad.body;
    EXPECT_EQ(j.value("updated", -1), 0);
    EXPECT_EQ(j.value("total", -1), 3);
    EXPECT_FALSE(j.value("error", "").empty());
  }

  // Over the 8 MiB limit: refused before anything is imported, with a
  // length given and streamed in chunks alike; exactly the limit is read.
  const fs::path big = home_ / "big.csv";
  {
    std::string text = "9999,超大\n";
    text.resize(8 * 1024 * 1024 + 1, 'x');
    std::ofstream(big, std::ios::binary) << text;
  }
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--data-binary", "@" + big.string(), httpURL("/api/contacts/import")});
    auto over = Curl(home_, args);
    EXPECT_EQ(over.status, 413) << over.error << over.body;
    EXPECT_EQ(over.body, "CSV 内容读取失败或超过 8MB\n");
    EXPECT_EQ(over.header("x-content-type-options"), "nosniff");
    args.back() = httpURL("/api/contacts");
    auto overJSON = Curl(home_, args);
    EXPECT_EQ(overJSON.status, 413) << overJSON.error;
    EXPECT_EQ(overJSON.body, "通信录 JSON 读取失败或超过 8MB\n");
  }
  {
    std::string text = "9999,刚好\n";
    text.resize(8 * 1024 * 1024, ' ');
    std::ofstream(big, std::ios::binary | std::ios::trunc) << text;
  }
  auto limit = Curl(home_, {"--data-binary", "@" + big.string(), httpURL("/api/contacts/import")});
  EXPECT_NE(limit.status, 413) << limit.error << limit.body;

  auto put = Curl(home_, {"-X", "PUT", httpURL("/api/contacts.csv")});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed\n");
  EXPECT_EQ(put.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(put.header("x-content-type-options"), "nosniff");
  auto getImport = Curl(home_, {httpURL("/api/contacts/import")});
  EXPECT_EQ(getImport.status, 405);
  auto del = Curl(home_, {"-X", "DELETE", httpURL("/api/contacts")});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header("cache-control"), "no-cache");
  for (const char* path : {"/api/contacts.csv", "/api/contacts/import", "/api/contacts"}) {
    auto pre = Curl(home_, {"-X", "OPTIONS", "-H", fmt::format("Origin: http://127.0.0.1:{}", port_), httpURL(path)});
    EXPECT_EQ(pre.status, 204) << path;
    EXPECT_EQ(pre.header("access-control-allow-origin"), fmt::format("http://127.0.0.1:{}", port_));
    EXPECT_EQ(pre.header("access-control-allow-private-network"), "true");
    EXPECT_EQ(pre.body, "");
    // A page of another site reads nothing and changes nothing.
    auto evil = Curl(home_, {"-H", "Origin: https://evil.example", "--data-binary", "@" + in.string(), httpURL(path)});
    EXPECT_EQ(evil.status, 403) << path;
    EXPECT_EQ(evil.body, "forbidden\n");
    EXPECT_EQ(evil.header("access-control-allow-origin"), "");
    EXPECT_EQ(evil.header("access-control-allow-private-network"), "");
  }
  EXPECT_TRUE(WaitFor([&] { return logged("已拒绝网页来源的访问", "origin=https://evil.example"); }, 3s)) << diag();

  // Nothing of the refused bodies reached the address book; the one of
  // exactly 8 MiB did.
  auto last = py.Call("page", 3, "contact.list", std::nullopt);
  std::vector<std::string> numbers;
  for (const auto& c : last["data"]["contacts"]) numbers.push_back(c["number"]);
  EXPECT_EQ(numbers, (std::vector<std::string>{"2000", "9999", "(010) 6552-1234", "13800138000"})) << last.dump();
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "program left" << diag();
}

// With remote access on, the contact routes want the token from a client
// that is not on a loopback address, as "/ws" does.
TEST_F(WebControl, RemoteContactRoutesWantTheToken) {
  auto* side = startRemote("e2e-token-77aa01");
  if (!side) GTEST_SKIP() << "no network namespace: " << remote_->why;
  if (HasFatalFailure()) return;
  auto& remote = *side;
  const auto inside = remote.Prefix();
  for (const char* path : {"/api/contacts.csv", "/api/contacts"}) {
    SCOPED_TRACE(path);
    auto refused = Curl(home_, {httpURL(path, remote.hostAddr)}, inside);
    EXPECT_EQ(refused.status, 403) << refused.error;
    EXPECT_EQ(refused.body, "forbidden\n");
    auto wrong = Curl(home_, {httpURL(std::string(path) + "?token=e2e-token-77aa02", remote.hostAddr)}, inside);
    EXPECT_EQ(wrong.status, 403);
    const std::time_t before = std::time(nullptr);
    auto ok = Curl(home_, {httpURL(std::string(path) + "?token=e2e-token-77aa01", remote.hostAddr)}, inside);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(ok.status, 200) << ok.error << ok.body << diag();
    if (std::string(path) == "/api/contacts.csv") {
      const auto name = ok.header("content-disposition");
      EXPECT_TRUE(name == ExportName(before) || name == ExportName(after)) << name;
    }
  }
  auto local = Curl(home_, {httpURL("/api/contacts.csv")});
  EXPECT_EQ(local.status, 200) << local.error;
}

// kamailio with a SIPp callee registered as 1002 (answering from its own
// port once started), and the program's account 1001 saved switched off, so
// a page sees registration start.
class WebControlCalls : public WebControl {
 protected:
  void SetUp() override {
    WebControl::SetUp();
    if (HasFatalFailure()) return;
    kam_.emplace(std::vector<std::string>{});
    ASSERT_TRUE(kam_->ready) << kam_->Log();
    sport_ = testports::Port();
    if (sippCallee()) registerSippCallee();
    ASSERT_EQ(::chdir(home_.c_str()), 0);
    save(accountSettings());
  }
  void TearDown() override {
    WebControl::TearDown();
    kam_.reset();
  }
  // 1002 is SIPp's, registered before the test; false: the test brings it.
  virtual bool sippCallee() const { return true; }
  void registerSippCallee() {
    peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam_->port), "-i", "127.0.0.1", "-p",
                                     std::to_string(sport_), "-s", "1002", "-au", "1002", "-ap", "pass1002", "-key",
                                     "expires", "300", "-m", "1", "-timeout", "10s"});
    ASSERT_EQ(reg.Wait(15s), 0) << reg.Logs();
  }
  // The program's settings: account 1001 at kamailio over UDP.
  config::Config accountSettings() {
    auto c = settings();
    c.Account.Server = "127.0.0.1";
    c.Account.Port = kam_->port;
    c.Account.Account_ = "1001";
    c.Account.Password = "pass1001";
    c.Account.Transport = "udp";
    return c;
  }

  // Connects the page, reads its greeting, registers through
  // "system.register" and follows "register.state" to "registered".
  void registerPage(PyClient& py) {
    ASSERT_EQ(py.Connect("page", wsURL()).value("ok", false), true);
    auto state = py.Next("page");
    ASSERT_EQ(state["msg"].value("event", ""), "system.state") << state.dump();
    EXPECT_EQ(state["msg"]["data"]["register"]["state"], "unregistered");
    EXPECT_EQ(py.Next("page")["msg"].value("event", ""), "cti.agent");
    EXPECT_EQ(py.Next("page")["msg"].value("event", ""), "call.panel");

    auto reg = py.Call("page", 1, "system.register", std::nullopt);
    ASSERT_EQ(reg.value("ok", false), true) << reg.dump() << diag();
    EXPECT_EQ(reg["data"]["enabled"], true);
    std::vector<std::string> seen;
    while (seen.empty() || (seen.back() != "registered" && seen.back() != "failed" && seen.size() < 10)) {
      auto ev = py.NextEvent("page", "register.state", 15);
      ASSERT_EQ(ev.value("ok", false), true) << ev.dump() << diag();
      seen.push_back(ev["msg"]["data"].value("state", ""));
      EXPECT_EQ(ev["msg"]["data"]["account"], "1001");
    }
    ASSERT_EQ(seen.back(), "registered") << diag() << kam_->Log();
    auto st = py.Call("page", 2, "system.getState", std::nullopt);
    EXPECT_EQ(st["data"]["register"]["state"], "registered") << st.dump();
  }

  std::optional<peers::Kamailio> kam_;
  std::uint16_t sport_ = 0;
};

TEST_F(WebControlCalls, PageRegistersTheAccountAndFollowsItsState) {
  startProgram();
  auto& py = client();
  registerPage(py);
}

// The whole path a CRM page takes: register, dial through kamailio to the
// SIPp callee, hang up; the page follows the call by its events.
TEST_F(WebControlCalls, PageDialsThroughKamailioAndHangsUp) {
  peers::Sipp uas("uas_sdp.xml", {"-i", "127.0.0.1", "-p", std::to_string(sport_), "-s", "1002", "-mi",
                                  "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)), "-m", "1", "-timeout", "30s"});
  startProgram();
  auto& py = client();
  registerPage(py);
  if (HasFatalFailure()) return;

  auto dial = py.Call("page", 3, "call.dial", json{{"target", "1002"}}, 10);
  ASSERT_EQ(dial.value("ok", false), true) << dial.dump() << diag();
  const std::string callId = dial["data"].value("callId", "");
  ASSERT_FALSE(callId.empty());
  auto dialing = py.NextEvent("page", "call.dialing");
  ASSERT_EQ(dialing.value("ok", false), true) << dialing.dump();
  EXPECT_EQ(dialing["msg"]["data"]["callId"], callId);
  auto established = py.NextEvent("page", "call.established", 15);
  ASSERT_EQ(established.value("ok", false), true) << established.dump() << diag() << uas.Logs();
  EXPECT_EQ(established["msg"]["data"]["callId"], callId);
  EXPECT_EQ(established["msg"]["data"]["call"]["state"], "established");

  auto hangup = py.Call("page", 4, "call.hangup", json{{"callId", callId}});
  ASSERT_EQ(hangup.value("ok", false), true) << hangup.dump();
  EXPECT_EQ(hangup["data"], (json{{"callId", callId}}));
  auto terminated = py.NextEvent("page", "call.terminated", 10);
  ASSERT_EQ(terminated.value("ok", false), true) << terminated.dump() << diag();
  EXPECT_EQ(terminated["msg"]["data"]["callId"], callId);
  EXPECT_EQ(terminated["msg"]["data"]["reason"], "local_hangup");
  // SIPp leaves with 0 only when the BYE came and was answered.
  EXPECT_EQ(uas.Wait(15s), 0) << uas.Logs();
}

// A real call through kamailio lands in the history: a page queries it with
// the address-book contact of its number attached, deletes it, and every
// page hears of the deletion.
TEST_F(WebControlCalls, PageQueriesTheHistoryOfARealCallAndDeletesIt) {
  peers::Sipp uas("uas_sdp.xml", {"-i", "127.0.0.1", "-p", std::to_string(sport_), "-s", "1002", "-mi",
                                  "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)), "-m", "1", "-timeout", "30s"});
  startProgram();
  auto& py = client();
  registerPage(py);
  if (HasFatalFailure()) return;
  ASSERT_EQ(py.Connect("watcher", wsURL()).value("ok", false), true);
  ASSERT_EQ(py.Greeting("watcher"), "");
  auto saved = py.Call("page", 3, "contact.save", json{{"number", "1002"}, {"name", "测试被叫"}, {"starred", true}});
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();

  auto dial = py.Call("page", 4, "call.dial", json{{"target", "1002"}}, 10);
  ASSERT_EQ(dial.value("ok", false), true) << dial.dump() << diag();
  const std::string callId = dial["data"].value("callId", "");
  auto established = py.NextEvent("page", "call.established", 15);
  ASSERT_EQ(established.value("ok", false), true) << established.dump() << diag() << uas.Logs();
  auto hangup = py.Call("page", 5, "call.hangup", json{{"callId", callId}});
  ASSERT_EQ(hangup.value("ok", false), true) << hangup.dump();
  ASSERT_EQ(py.NextEvent("page", "call.terminated", 10).value("ok", false), true) << diag();

  // The end is written by the store's worker: wait until the record has it.
  json rec;
  int id = 100;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto q = py.Call("page", ++id, "calllog.query", json{{"remote", "1002"}});
        if (q.value("ok", false) != true || q["data"]["records"].empty()) return false;
        rec = q["data"]["records"][0];
        return rec.value<std::int64_t>("endedAt", 0) != 0;
      },
      10s))
      << rec.dump() << diag();
  EXPECT_EQ(rec["callId"], callId);
  EXPECT_EQ(rec["direction"], "outgoing");
  EXPECT_EQ(rec["remote"], "1002");
  EXPECT_EQ(rec["missed"], false);
  EXPECT_EQ(rec["reason"], "local_hangup");
  EXPECT_GT(rec.value<std::int64_t>("startedAt", 0), 0);
  EXPECT_GE(rec.value<std::int64_t>("answeredAt", 0), rec.value<std::int64_t>("startedAt", 0));
  EXPECT_GE(rec.value<std::int64_t>("endedAt", 0), rec.value<std::int64_t>("answeredAt", 0));
  EXPECT_EQ(rec["contact"], (json{{"name", "测试被叫"}, {"note", ""}, {"starred", true}}));

  auto del = py.Call("page", 6, "calllog.delete", json{{"callIds", {callId}}});
  EXPECT_EQ(del["data"], (json{{"deleted", 1}})) << del.dump();
  auto heard = py.NextEvent("watcher", "calllog.changed");
  EXPECT_EQ(heard["msg"]["data"], (json{{"action", "delete"}, {"deleted", 1}})) << heard.dump();
  auto after = py.Call("page", 7, "calllog.query", std::nullopt);
  EXPECT_EQ(after["data"], (json{{"records", json::array()}, {"total", 0}, {"hasMore", false}})) << after.dump();
  EXPECT_EQ(uas.Wait(15s), 0) << uas.Logs();
}

// A callee that rings and never answers: INVITE -> 100, 180; then the
// caller's CANCEL -> 200, 487 for the INVITE, and its ACK.
constexpr const char* kRingingCallee = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="UAS ringing until cancelled">
  <recv request="INVITE" crlf="true"/>
  <send>
    <![CDATA[
      SIP/2.0 100 Trying
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <send>
    <![CDATA[
      SIP/2.0 180 Ringing
      [last_Via:]
      [last_Record-Route:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:[service]@[local_ip]:[local_port];transport=[transport]>
      Content-Length: 0

    ]]>
  </send>
  <recv request="CANCEL"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <send>
    <![CDATA[
      SIP/2.0 487 Request Terminated
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      CSeq: [cseq] INVITE
      Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
  <timewait milliseconds="500"/>
</scenario>
)";

// A page that dials and goes away before the callee answers leaves no call
// behind: the attempt is abandoned (CANCEL), and another page sees the call
// end as failed.
TEST_F(WebControlCalls, PageThatLeavesBeforeTheAnswerAbandonsItsCall) {
  const auto scenario = home_ / "ringing.xml";
  std::ofstream(scenario) << kRingingCallee;
  peers::Sipp uas(scenario.string(), {"-i", "127.0.0.1", "-p", std::to_string(sport_), "-s", "1002", "-m", "1",
                                      "-timeout", "30s"});
  ASSERT_EQ(::chdir(home_.c_str()), 0);
  startProgram();
  auto& py = client();
  registerPage(py);
  if (HasFatalFailure()) return;
  ASSERT_EQ(py.Connect("watcher", wsURL()).value("ok", false), true);
  ASSERT_EQ(py.Greeting("watcher"), "");

  auto dial = py.Call("page", 3, "call.dial", json{{"target", "1002"}}, 10);
  ASSERT_EQ(dial.value("ok", false), true) << dial.dump() << diag();
  const std::string callId = dial["data"].value("callId", "");
  auto ringing = py.NextEvent("watcher", "call.ringing", 10);
  ASSERT_EQ(ringing.value("ok", false), true) << ringing.dump() << diag();
  EXPECT_EQ(ringing["msg"]["data"]["callId"], callId);

  ASSERT_EQ(py.Do({{"op", "close"}, {"name", "page"}}).value("ok", false), true);
  auto terminated = py.NextEvent("watcher", "call.terminated", 10);
  ASSERT_EQ(terminated.value("ok", false), true) << terminated.dump() << diag();
  EXPECT_EQ(terminated["msg"]["data"]["callId"], callId);
  EXPECT_EQ(terminated["msg"]["data"]["reason"], "failed");
  auto st = py.Call("watcher", 1, "system.getState", std::nullopt);
  for (const auto& c : st["data"]["calls"]) EXPECT_EQ(c.value("state", ""), "terminated") << st.dump();
  // SIPp leaves with 0 only when the CANCEL came and the 487 was ACKed.
  EXPECT_EQ(uas.Wait(15s), 0) << uas.Logs();
}

// ---------------------------------------------------------------------------
// Settings, restart, the call centre and unregister-on-disconnect.

// A page changes a section: the answer carries the new values, every page
// hears "system.config" and the file holds them. Refused patches answer the
// protocol's codes and leave the file as it was, byte for byte.
TEST_F(WebControl, SettingsChangesAreAnnouncedSavedAndBadPatchesChangeNothing) {
  auto& py = startWithTwoPages();
  if (HasFatalFailure()) return;
  const fs::path file = slotDir() / "config.json";

  auto log = py.Call("a", 1, "system.setLogConfig", json{{"level", "debug"}, {"sipTrace", true}});
  ASSERT_EQ(log.value("ok", false), true) << log.dump();
  EXPECT_EQ(log["data"]["level"], "debug");
  auto ev = py.NextEvent("b", "system.config");
  ASSERT_EQ(ev.value("ok", false), true) << ev.dump();
  EXPECT_EQ(ev["msg"]["data"]["section"], "log");
  EXPECT_EQ(ev["msg"]["data"]["values"]["sipTrace"], true);
  auto stored = config::Load(file);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Log.Level, "debug");
  EXPECT_TRUE(stored->Log.SIPTrace);

  const std::string before = peers::ReadFile(file);
  const std::string huge(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string method;
    json params;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"port as text", "system.setAccount", json{{"port", "5060"}}, "invalid_params", "参数格式错误：port 的类型不对"},
      {"switch as number", "system.setAccount", json{{"displayName", huge}, {"enabled", 1}}, "invalid_params",
       "参数格式错误：enabled 的类型不对"},
      {"huge string beside a bad range", "system.setAccount", json{{"displayName", huge}, {"expires", -1}},
       "invalid_params", "配置项非法: 注册有效期必须在 0–86400 秒"},
      {"enable without server", "system.setAccount", json{{"enabled", true}, {"account", "1001"}}, "invalid_params",
       "配置项非法: 启用账户时必须填写服务器与账号"},
      {"video out of range after good fields", "system.setVideoConfig",
       json{{"enabled", false}, {"cameraId", huge}, {"fps", 31}}, "invalid_params", "配置项非法: 帧率必须在 1–30"},
      {"level unknown", "system.setLogConfig", json{{"level", "verbose"}, {"dir", "/tmp/x"}}, "invalid_params",
       "配置项非法: 日志级别只能是 debug/info/warn/error"},
      {"ws port out of range", "system.setWSPort", json{{"port", 70000}}, "invalid_params",
       "配置项非法: 端口必须在 1–65535"},
      {"ws neither key", "system.setWSPort", json{{"portt", 1}}, "invalid_params", "缺少参数 port 或 allowRemote"},
      {"autostart switch missing", "system.setAutoStart", json::object(), "invalid_params", "缺少参数 enabled"},
  };
  int id = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = py.Call("a", ++id, k.method, k.params);
    ASSERT_EQ(r.value("ok", true), false) << r.dump().substr(0, 500);
    EXPECT_EQ(r["error"], (json{{"code", k.code}, {"message", k.message}}));
    EXPECT_EQ(peers::ReadFile(file), before);
  }
  auto quiet = py.Do({{"op", "quiet"}, {"name", "b"}, {"seconds", 0.3}});
  for (const auto& m : quiet["msgs"]) EXPECT_NE(m.value("event", ""), "system.config") << m.dump().substr(0, 300);

  // A string of 1 MiB is taken whole.
  auto big = py.Call("a", 40, "system.setAccount", json{{"displayName", huge}});
  ASSERT_EQ(big.value("ok", false), true) << big.dump().substr(0, 300);
  stored = config::Load(file);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Account.DisplayName, huge);
  auto conf = py.Call("b", 41, "system.getConfig", std::nullopt);
  ASSERT_EQ(conf.value("ok", false), true);
  EXPECT_EQ(conf["data"]["ws"]["actualPort"], port_);
  EXPECT_EQ(conf["data"]["account"]["displayName"], huge);
  EXPECT_FALSE(conf["data"]["account"].contains("password"));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "program left" << diag();
}

// A page that moves the account to another registrar without a password
// does not get the stored one sent there: the account is saved without it
// and switched off, and the registrar on the new port never sees a digest
// answer made with it. With a password of its own the account registers
// there (the registrar sees that password's answers).
TEST_F(WebControl, MovingTheAccountWithoutAPasswordSendsNoDigestOfTheStoredOne) {
  peers::ChallengingRegistrar fake;
  ASSERT_GT(fake.port, 0);
  auto c = settings();
  c.Account.Enabled = false;
  c.Account.Server = "127.0.0.1";
  c.Account.Port = 5060;
  c.Account.Account_ = "1001";
  c.Account.Password = "stored-pw";
  c.Account.Transport = "udp";
  save(c);
  startProgram();
  auto& py = client();
  ASSERT_EQ(py.Connect("a", wsURL()).value("ok", false), true);
  ASSERT_EQ(py.Greeting("a"), "");
  auto madeWith = [&](const std::string& password) { return fake.madeWith(password); };

  auto moved = py.Call("a", 1, "system.setAccount", json{{"enabled", true}, {"port", fake.port}});
  ASSERT_EQ(moved.value("ok", false), true) << moved.dump() << diag();
  EXPECT_EQ(moved["data"]["passwordSet"], false);
  EXPECT_EQ(moved["data"]["enabled"], false);
  auto stored = config::Load(slotDir() / "config.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Account.Password, "");
  EXPECT_EQ(stored->Account.Port, fake.port);

  // The page gives a password: the account registers at the new port, and
  // the registrar's answers are that password's alone.
  auto given = py.Call("a", 2, "system.setAccount", json{{"enabled", true}, {"password", "page-pw"}});
  ASSERT_EQ(given.value("ok", false), true) << given.dump();
  EXPECT_EQ(given["data"]["passwordSet"], true);
  ASSERT_TRUE(WaitFor([&] { return madeWith("page-pw") > 0; }, 15s)) << fake.answers().size() << diag();
  EXPECT_EQ(madeWith("stored-pw"), 0) << diag();
}

// A page on an allowed origin that names a backup registrar or an outbound
// proxy of its own without the password gets a clear error, and the server
// it named never sees a REGISTER, let alone a digest of the stored
// password; nor may it declare the phone's address, name a STUN server or
// lower the calls' protection. The settings stay as they were.
TEST_F(WebControl, AllowedPageCannotPointTheStoredPasswordElsewhere) {
  peers::ChallengingRegistrar registrar, attacker;
  ASSERT_GT(registrar.port, 0);
  ASSERT_GT(attacker.port, 0);
  auto c = settings();
  c.WS.AllowedOrigins = {"https://crm.example.com"};
  c.Account.Enabled = true;
  c.Account.Server = "127.0.0.1";
  c.Account.Port = registrar.port;
  c.Account.Account_ = "1001";
  c.Account.Password = "stored-pw";
  c.Account.Transport = "udp";
  c.Account.TLSVerify = true;
  c.Account.SRTP = "preferred";
  save(c);
  startProgram();
  auto& py = client();
  ASSERT_EQ(py.Connect("crm", wsURL(), "https://crm.example.com").value("ok", false), true);
  ASSERT_EQ(py.Greeting("crm"), "");
  ASSERT_EQ(py.Connect("own", wsURL()).value("ok", false), true);
  ASSERT_EQ(py.Greeting("own"), "");
  ASSERT_TRUE(WaitFor([&] { return registrar.madeWith("stored-pw") > 0; }, 15s)) << diag();

  const json asks[] = {
      json{{"slaves", json::array({json{{"server", "127.0.0.1"}, {"port", attacker.port}}})}},
      json{{"proxy", fmt::format("127.0.0.1:{}", attacker.port)}},
      json{{"publicIP", "127.0.0.9"}},
      json{{"stunEnabled", true}, {"stunServer", fmt::format("127.0.0.1:{}", attacker.port)}},
      json{{"tlsVerify", false}},
      json{{"srtp", "off"}},
  };
  int id = 0;
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.dump());
    auto r = py.Call("crm", ++id, "system.setAccount", ask);
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    const json err = r.value("error", json::object());
    EXPECT_EQ(err.value("code", ""), "invalid_params") << r.dump();
    EXPECT_NE(err.value("message", "").find("须在同一请求中提供密码"), std::string::npos) << r.dump();
  }
  // A change from this user's own program registers again at once: a
  // registrar or proxy the page had added would be asked with it (a proxy
  // instead of the registrar).
  const std::size_t before = registrar.answers().size();
  auto own = py.Call("own", ++id, "system.setAccount", json{{"displayName", "坐席"}});
  ASSERT_EQ(own.value("ok", false), true) << own.dump();
  ASSERT_TRUE(WaitFor([&] { return registrar.answers().size() > before || attacker.madeWith("stored-pw") > 0; }, 15s))
      << diag();
  EXPECT_EQ(attacker.registers(), 0) << diag();
  EXPECT_EQ(attacker.madeWith("stored-pw"), 0);

  auto stored = config::Load(slotDir() / "config.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Account.Password, "stored-pw");
  EXPECT_TRUE(stored->Account.Slaves.empty());
  EXPECT_EQ(stored->Account.Proxy, "");
  EXPECT_EQ(stored->Account.PublicIP, "");
  EXPECT_FALSE(stored->Account.STUNEnabled);
  EXPECT_TRUE(stored->Account.TLSVerify);
  EXPECT_EQ(stored->Account.SRTP, "preferred");
  EXPECT_EQ(stored->Account.DisplayName, "坐席");
}

// The program's processes started with this test's home (the successor of
// a restart is not our child).
std::vector<pid_t> programsOf(const fs::path& home) {
  std::vector<pid_t> out;
  const std::string mark = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code lec;
    if (fs::read_symlink(e.path() / "exe", lec) != fs::path(PHONE_EXE)) continue;
    std::string env = peers::ReadFile(e.path() / "environ");
    for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, env.find('\0', at) - at, mark) == 0) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (env.find('\0', at) == std::string::npos) break;
    }
  }
  return out;
}

// A page on another machine (with the token) may change settings, but not
// restart the program, move its web port or its log folder.
TEST_F(WebControl, RemotePageCannotRestartOrMoveThePortOrTheLogFolder) {
  auto& remote = remote_.emplace();
  if (!remote.ready) GTEST_SKIP() << "no network namespace: " << remote.why;
  auto c = settings();
  c.WS.AllowRemote = true;
  c.WS.Token = "e2e-token-77aa01";
  save(c);
  startProgram();
  auto& inside = client(remote.Prefix());
  ASSERT_EQ(inside.Connect("r", wsURL(remote.hostAddr, "?token=e2e-token-77aa01")).value("ok", false), true)
      << diag();
  ASSERT_EQ(inside.Greeting("r"), "");
  const fs::path file = slotDir() / "config.json";
  const std::string before = peers::ReadFile(file);
  const json refused{{"code", "forbidden"}, {"message", "该操作仅限本机网页"}};
  auto restart = inside.Call("r", 1, "system.restart", std::nullopt);
  EXPECT_EQ(restart["error"], refused) << restart.dump();
  auto moved = inside.Call("r", 2, "system.setWSPort", json{{"port", port_ + 7}});
  EXPECT_EQ(moved["error"], refused) << moved.dump();
  auto logs = inside.Call("r", 3, "system.setLogConfig", json{{"dir", "/tmp/elsewhere"}, {"level", "debug"}});
  EXPECT_EQ(logs["error"], refused) << logs.dump();
  EXPECT_EQ(peers::ReadFile(file), before);
  // Other settings are the page's to change.
  auto level = inside.Call("r", 4, "system.setLogConfig", json{{"level", "debug"}});
  EXPECT_EQ(level.value("ok", false), true) << level.dump();
  auto still = inside.Call("r", 5, "system.getState", std::nullopt);
  EXPECT_EQ(still.value("ok", false), true) << "the page was closed: " << still.dump();
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "program left" << diag();
}

// A page on another machine, token in hand, has no say over where the
// program's code comes from: it cannot move the update site, offer a
// release, start, apply or cancel a download or ask for a check, and the
// settings file and the program stay as they were. Nor does it read the
// access token, which a client on this machine is shown.
TEST_F(WebControl, RemotePageCannotMoveTheUpdateSiteOrInstallARelease) {
  const std::string token = "e2e-token-51te02";
  auto* side = startRemote(token);
  if (!side) GTEST_SKIP() << "no network namespace: " << remote_->why;
  if (HasFatalFailure()) return;
  auto& inside = client(side->Prefix());
  ASSERT_EQ(inside.Connect("r", wsURL(side->hostAddr, "?token=" + token)).value("ok", false), true) << diag();
  ASSERT_EQ(inside.Greeting("r"), "");
  const fs::path file = slotDir() / "config.json";
  const std::string settingsBefore = peers::ReadFile(file);
  struct stat exeBefore {};
  ASSERT_EQ(::stat(PHONE_EXE, &exeBefore), 0);

  // The attack: a site of the page's own (nothing listens there, so not
  // even an unguarded program could install from it), a release on it, the
  // download; then the rest of the update methods.
  const std::string site = fmt::format("http://127.0.0.1:{}", testports::Port());
  const json refused{{"code", "forbidden"}, {"message", "该操作仅限本机网页"}};
  const std::vector<std::pair<std::string, std::optional<json>>> calls = {
      {"system.setUpdateConfig", json{{"url", site}}},
      {"system.notifyUpdate", json{{"version", "9.9.9"}, {"url", site + "/dl/sip-phone"}, {"sha256", std::string(64, 'a')}}},
      {"update.start", json::object()},
      {"update.apply", json::object()},
      {"update.cancel", json::object()},
      {"system.checkUpdateNow", json::object()},
      {"system.setUpdateConfig", json{{"intervalMinutes", 60}}},
  };
  int id = 0;
  for (const auto& [method, params] : calls) {
    auto r = inside.Call("r", ++id, method, params);
    EXPECT_EQ(r["error"], refused) << method << " " << r.dump();
  }
  auto status = inside.Call("r", ++id, "update.status", std::nullopt);
  EXPECT_EQ(status["data"]["phase"], "idle") << status.dump();
  EXPECT_EQ(peers::ReadFile(file), settingsBefore);
  struct stat exeAfter {};
  ASSERT_EQ(::stat(PHONE_EXE, &exeAfter), 0);
  EXPECT_EQ(exeAfter.st_ino, exeBefore.st_ino);
  EXPECT_EQ(exeAfter.st_size, exeBefore.st_size);
  EXPECT_EQ(exeAfter.st_mtim.tv_nsec, exeBefore.st_mtim.tv_nsec);

  // The settings as each side reads them: the token only for this machine.
  auto far = inside.Call("r", ++id, "system.getConfig", std::nullopt);
  ASSERT_EQ(far.value("ok", false), true) << far.dump();
  EXPECT_EQ(far["data"]["ws"], (json{{"port", port_}, {"actualPort", port_}, {"allowRemote", true}}));
  EXPECT_EQ(far.dump().find(token), std::string::npos);
  auto& local = client();
  ASSERT_EQ(local.Connect("l", wsURL()).value("ok", false), true);
  ASSERT_EQ(local.Greeting("l"), "");
  auto near = local.Call("l", 1, "system.getConfig", std::nullopt);
  EXPECT_EQ(near["data"]["ws"]["token"], token) << near.dump();
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "program left" << diag();
}

// "system.restart": the answer, then close 4409 "restart" on every page; the
// program exits and its successor serves the same port again.
TEST_F(WebControl, RestartClosesThePagesWith4409AndTheProgramComesBackOnItsPort) {
  auto& py = startWithTwoPages();
  if (HasFatalFailure()) return;
  const pid_t first = pid_;
  auto r = py.Call("a", 1, "system.restart", std::nullopt);
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["data"], (json{{"restarting", true}}));
  for (const char* page : {"a", "b"}) {
    auto closed = py.Do({{"op", "closed"}, {"name", page}, {"timeout", 5}});
    ASSERT_EQ(closed.value("ok", false), true) << closed.dump() << diag();
    EXPECT_EQ(closed["code"], 4409);
    EXPECT_EQ(closed["reason"], "restart");
  }
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(first, nullptr, WNOHANG) == first; }, 15s)) << diag();
  pid_ = -1;
  pid_t next = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto pids = programsOf(home_);
        if (!pids.empty()) next = pids.front();
        return next > 0;
      },
      15s))
      << diag();
  // Ended by this test however it leaves.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      if (!WaitFor([&] { return ::kill(pid, 0) != 0; }, 10s)) ::kill(pid, SIGKILL);
    }
  } reaper{next};
  EXPECT_NE(next, first);
  json again;
  ASSERT_TRUE(WaitFor(
      [&] {
        again = py.Connect("c", wsURL());
        return again.value("ok", false) == true;
      },
      20s))
      << again.dump() << diag();
  EXPECT_EQ(py.Greeting("c"), "");
  auto st = py.Call("c", 2, "system.getState", std::nullopt);
  EXPECT_EQ(st.value("ok", false), true) << st.dump();
  EXPECT_NE(log().find("已拉起新进程，当前进程退出"), std::string::npos) << diag();
}

// The program registered with a SIPp call-centre server: a page's actions
// are answered with the server's results, a second action while one waits
// is busy, and refused actions send nothing.
TEST_F(WebControl, CallCentreActionsAreAnsweredWithTheServersResults) {
  const auto serverPort = testports::Port();
  peers::Sipp server("cti_web.xml", {"-i", "127.0.0.1", "-p", std::to_string(serverPort)});
  auto& py = startOnlineAgent(server, serverPort);
  if (HasFailure()) return;

  auto ok = py.Call("a", 1, "cti.action", json{{"action", " consult "}, {"target", " 1002 "}});
  ASSERT_EQ(ok.value("ok", false), true) << ok.dump() << server.Logs();
  EXPECT_EQ(ok["data"]["action"], "consult");
  EXPECT_EQ(ok["data"]["data"], (json{{"queued", 2}, {"server", "sipp"}}));
  const std::string seq = ok["data"].value("seq", "");
  EXPECT_FALSE(seq.empty());
  // The page also hears the result itself.
  auto ev = py.NextEvent("a", "cti.result");
  ASSERT_EQ(ev.value("ok", false), true) << ev.dump();
  EXPECT_EQ(ev["msg"]["data"]["seq"], seq);

  // The transfer's result comes after 1 s: an action meanwhile is busy.
  ASSERT_EQ(py.Send("a", json{{"id", 2}, {"method", "cti.action"}, {"params", {{"action", "transfer"}, {"target", "1003"}}}})
                .value("ok", false),
            true);
  ASSERT_TRUE(WaitFor([&] { return server.Logs().find(R"("action":"transfer")") != std::string::npos; }, 5s))
      << server.Logs();
  auto busy = py.Call("a", 3, "cti.action", json{{"action", "setIdle"}});
  EXPECT_EQ(busy["error"], (json{{"code", "cti_busy"}, {"message", "已有 CTI 指令在途，请稍候"}}));
  auto failed = py.Response("a", 2, 10);
  ASSERT_EQ(failed.value("ok", false), true) << failed.dump() << server.Logs();
  EXPECT_EQ(failed["msg"]["error"], (json{{"code", "cti_failed"}, {"message", "CTI 操作失败（E_BUSY）"}}));

  const std::string logsBefore = server.Logs();
  struct Case {
    json params;
    std::string message;
  };
  const std::vector<Case> refused = {
      {json{{"action", "monitor"}, {"target", "   "}}, "动作 monitor 需要参数 target"},
      {json{{"action", "removeConferenceMembers"}, {"members", {" ", ""}}},
       "动作 removeConferenceMembers 需要参数 members（至少一个号码）"},
      {json{{"action", "muteConferenceMember"}}, "动作 muteConferenceMember 需要参数 member"},
      {json{{"action", "Transfer"}, {"target", "1003"}}, "不支持的动作: Transfer"},
  };
  int id = 10;
  for (const auto& k : refused) {
    SCOPED_TRACE(k.message);
    auto r = py.Call("a", ++id, "cti.action", k.params);
    EXPECT_EQ(r["error"], (json{{"code", "invalid_params"}, {"message", k.message}}));
  }
  auto noParams = py.Call("a", 20, "cti.action", std::nullopt);
  EXPECT_EQ(noParams["error"], (json{{"code", "invalid_params"}, {"message", "参数格式错误"}}));
  // The next action is sent at once: nothing of the refused ones is in flight.
  auto after = py.Call("a", 21, "cti.action", json{{"action", "setWork"}, {"workSeconds", 120}});
  ASSERT_EQ(after.value("ok", false), true) << after.dump();
  EXPECT_NE(server.Logs().find(R"("action":"setWork","extension":"1001","seq":")"), std::string::npos);
  EXPECT_NE(server.Logs().find(R"(","workSeconds":120})"), std::string::npos) << server.Logs();
  for (const char* absent : {R"("action":"monitor")", R"("action":"Transfer")", R"("action":"muteConferenceMember")"})
    EXPECT_EQ(server.Logs().find(absent), std::string::npos) << absent;
}

// What a page dials, and the numbers of its call-centre actions, reach the
// server only as escaped user parts: a target cannot close the URI of
// Call-Info and add an answer-after the far phone would obey. What no user
// part can hold is refused and nothing goes out.
TEST_F(WebControl, DialledAndActionTargetsReachTheServerOnlyEscaped) {
  const auto serverPort = testports::Port();
  peers::Sipp server("cti_web.xml", {"-i", "127.0.0.1", "-p", std::to_string(serverPort)});
  auto& py = startOnlineAgent(server, serverPort);
  if (HasFailure()) return;

  const std::string at = "@127.0.0.1:" + std::to_string(serverPort);
  struct Dial {
    std::string target;
    std::string requestLine, callInfo;  // "": refused
  };
  const std::vector<Dial> dials = {
      {"1002>;answer-after=0;x=", "", ""},
      {"<sip:1002>", "", ""},
      {"1002\";answer-after=0", "", ""},
      {std::string("1002\0;answer-after=0", 20), "", ""},
      {"sip:1002%3E;answer-after=0" + at, "INVITE sip:1002%3E;answer-after=0" + at + " SIP/2.0",
       "Call-Info: <sip:1002%3E;answer-after=0@127.0.0.1>;call-type=call"},
      // A page dials what the desktop's dial entry would: keys, not a user
      // part with parameters.
      {"1002;answer-after=0", "", ""},
      {"*86#", "INVITE sip:*86%23" + at + " SIP/2.0", "Call-Info: <sip:*86%23@127.0.0.1>;call-type=call"},
  };
  int id = 100;
  for (const auto& d : dials) {
    SCOPED_TRACE(d.target);
    auto r = py.Call("a", ++id, "call.dial", json{{"target", d.target}}, 10);
    if (d.callInfo.empty()) {
      EXPECT_EQ(r["error"], (json{{"code", "invalid_params"}, {"message", "号码包含非法字符"}})) << r.dump();
      continue;
    }
    ASSERT_EQ(r.value("ok", false), true) << r.dump() << diag();
    const std::string callId = r["data"].value("callId", "");
    auto ended = py.NextEvent("a", "call.terminated", 10);
    ASSERT_EQ(ended.value("ok", false), true) << ended.dump() << diag() << server.Logs();
    EXPECT_EQ(ended["msg"]["data"]["callId"], callId);
    EXPECT_TRUE(WaitFor([&] { return server.Logs().find(d.callInfo) != std::string::npos; }, 5s)) << server.Logs();
    EXPECT_NE(server.Logs().find(d.requestLine), std::string::npos) << server.Logs();
  }

  struct Action {
    std::string action, target;
    bool sent;
  };
  const std::vector<Action> actions = {
      {"consult", "1002>;answer-after=0", false},
      {"transfer", "<sip:1003>", false},
      {"consultTransfer", "10\"03", false},
      {"consultThreeWay", "1003\r\nX-Evil: 1", false},
      {"consult", "*86#", true},
      {"consultThreeWay", "1002;x=y", true},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.action + " " + a.target);
    auto r = py.Call("a", ++id, "cti.action", json{{"action", a.action}, {"target", a.target}});
    if (!a.sent) {
      EXPECT_EQ(r["error"], (json{{"code", "internal"},
                                  {"message", fmt::format("动作 {} 的参数 target 包含非法字符", a.action)}}))
          << r.dump();
      continue;
    }
    ASSERT_EQ(r.value("ok", false), true) << r.dump() << server.Logs();
    EXPECT_NE(server.Logs().find(json{{"target", a.target}}.dump().substr(1)), std::string::npos) << server.Logs();
  }
  // Nothing refused reached the server, in any header or body.
  const std::string logs = server.Logs();
  for (const char* absent : {"answer-after=0;x=", "1002>", "<sip:1002>", "<sip:1003>", "1002\"", "10\"03",
                             "10\\\"03", "X-Evil"})
    EXPECT_EQ(logs.find(absent), std::string::npos) << absent;
}

// With the switch on, the account leaves kamailio once the last page has
// gone, and comes back when a page returns; the settings file follows.
TEST_F(WebControlCalls, UnregisterOnDisconnectIsSeenAtKamailio) {
  startProgram();
  auto& py = client();
  registerPage(py);
  if (HasFatalFailure()) return;
  auto bound = [&] { return peers::Locations(*kam_).find("sip:1001@127.0.0.1") != std::string::npos; };
  ASSERT_TRUE(WaitFor(bound, 5s)) << peers::Locations(*kam_);
  auto on = py.Call("page", 10, "system.setUnregisterOnDisconnect", json{{"enabled", true}});
  ASSERT_EQ(on["data"], (json{{"enabled", true}})) << on.dump();

  ASSERT_EQ(py.Do({{"op", "close"}, {"name", "page"}}).value("ok", false), true);
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return !bound(); }, 15s)) << peers::Locations(*kam_) << diag();
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 2900ms) << "the account left before the 3 s delay";
  EXPECT_TRUE(WaitFor([&] { return logged("网页已全部断开：已自动取消 SIP 注册", ""); }, 3s)) << diag();
  auto stored = config::Load(slotDir() / "config.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->Account.Enabled);

  ASSERT_EQ(py.Connect("back", wsURL()).value("ok", false), true);
  ASSERT_TRUE(WaitFor(bound, 15s)) << peers::Locations(*kam_) << diag();
  EXPECT_TRUE(WaitFor([&] { return logged("网页重连：已恢复 SIP 注册", ""); }, 3s)) << diag();
  stored = config::Load(slotDir() / "config.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->Account.Enabled);
}

// A page watching a real video call: it dials 1002 (baresip with
// fakevideo, VP8, answering by itself) with video, subscribes, and receives
// baresip's picture and our test-pattern preview as binary frames of the
// documented layout, each JPEG decodable by ffmpeg at the expected size.
class WebControlVideo : public WebControlCalls {
 protected:
  bool sippCallee() const override { return false; }
};

// ffprobe's "WxH" of an image file; empty when it cannot read it.
std::string probeSize(const fs::path& file) {
  std::string out = peers::Capture(fmt::format(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '{}'", file.string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(WebControlVideo, PageGetsJpegFramesOfARealVideoCallThatFfmpegDecodes) {
  peers::BaresipOptions bo;
  bo.registrar = kam_->port;
  bo.recordAudio = false;
  bo.videoCodecs = "VP8";
  bo.videoSize = "352x288";
  peers::Baresip bs(bo);
  REQUIRE_BARESIP(bs);
  auto c = accountSettings();
  c.Video.CameraID = "builtin:test-pattern";
  c.Video.Width = 320;
  c.Video.Height = 240;
  c.Video.FPS = 15;
  c.Video.BitrateKbps = 300;
  save(c);
  startProgram();
  auto& py = client();
  registerPage(py);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return peers::Locations(*kam_).find("AoR: 1002") != std::string::npos; }, 15s))
      << bs.Log();

  auto sub = py.Call("page", 3, "video.subscribe",
                     json{{"remote", {{"maxWidth", 640}, {"maxHeight", 480}}}, {"local", {{"maxWidth", 160}}}});
  ASSERT_EQ(sub.value("ok", false), true) << sub.dump() << diag();
  EXPECT_EQ(sub["data"]["remote"], (json{{"maxWidth", 640}, {"maxHeight", 480}, {"fps", 30}, {"quality", 75}}));
  EXPECT_EQ(sub["data"]["local"]["maxWidth"], 160);
  auto dial = py.Call("page", 4, "call.dial", json{{"target", "1002"}, {"video", true}}, 10);
  ASSERT_EQ(dial.value("ok", false), true) << dial.dump() << diag();
  const std::string callId = dial["data"].value("callId", "");
  auto established = py.NextEvent("page", "call.established", 15);
  ASSERT_EQ(established.value("ok", false), true) << established.dump() << diag() << bs.Log();

  const fs::path dir = home_ / "frames";
  auto got = py.Do({{"op", "frames"}, {"name", "page"}, {"count", 30}, {"dir", dir.string()}, {"timeout", 20}});
  ASSERT_EQ(got.value("ok", false), true) << got.dump() << diag() << bs.Log();
  auto hangup = py.Call("page", 5, "call.hangup", json{{"callId", callId}});
  EXPECT_EQ(hangup.value("ok", false), true) << hangup.dump() << diag();
  std::map<int, int> perChannel;
  std::map<int, std::set<std::string>> sizes;
  std::uint32_t lastSeq = 0;
  for (const auto& f : got["files"]) {
    const fs::path file = f.get<std::string>();
    const std::string msg = peers::ReadFile(file);
    ASSERT_GT(msg.size(), 9u) << file;
    const int channel = static_cast<unsigned char>(msg[0]);
    ASSERT_TRUE(channel == 1 || channel == 2) << channel;
    const std::uint32_t seq = std::uint32_t(static_cast<unsigned char>(msg[1])) << 24 |
                              std::uint32_t(static_cast<unsigned char>(msg[2])) << 16 |
                              std::uint32_t(static_cast<unsigned char>(msg[3])) << 8 |
                              static_cast<unsigned char>(msg[4]);
    EXPECT_GT(seq, lastSeq) << "remote and local share one rising counter";
    lastSeq = seq;
    const std::string jpeg = msg.substr(5);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8") << file;
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9") << file;
    const fs::path jpg = file.string() + ".jpg";
    {
      std::ofstream out(jpg, std::ios::binary);
      out << jpeg;
    }
    // The first few of each channel go through ffprobe and ffmpeg.
    if (++perChannel[channel] > 3) continue;
    sizes[channel].insert(probeSize(jpg));
    EXPECT_EQ(std::system(fmt::format("ffmpeg -nostdin -v error -i '{}' -f null - >/dev/null 2>&1", jpg.string()).c_str()),
              0)
        << file;
  }
  // baresip's picture arrives unscaled; our 320x240 preview fits 160 wide.
  EXPECT_GT(perChannel[1], 0);
  EXPECT_GT(perChannel[2], 0);
  EXPECT_EQ(sizes[1], (std::set<std::string>{"352x288"}));
  EXPECT_EQ(sizes[2], (std::set<std::string>{"160x120"}));
  EXPECT_TRUE(logged("网页订阅视频", "160x640@30fps q75")) << log();

  EXPECT_EQ(py.Do({{"op", "close"}, {"name", "page"}}).value("ok", false), true);
  EXPECT_TRUE(WaitFor([&] { return logged("网页取消订阅视频", "id="); }, 5s)) << log();
}

}  // namespace
