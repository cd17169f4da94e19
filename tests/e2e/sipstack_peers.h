#pragma once
// Starting and stopping kamailio and SIPp for the stack's end-to-end tests.
// Every peer gets ports of this test process's own block (port_block.h) and
// a scratch folder; it is stopped by its own pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port_block.h"
#include "support/child_process.h"
#include "support/wait.h"

extern char** environ;

namespace peers {

namespace fs = std::filesystem;

inline bool TcpReady(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// True once something other than us holds UDP `port` on 127.0.0.1 (a peer
// that was started has bound it).
inline bool UdpHeld(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Fill(const fs::path& from, const fs::path& to, const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string text = ReadFile(from);
  for (auto& [k, v] : vars) {
    for (std::size_t pos = 0; (pos = text.find(k, pos)) != std::string::npos; pos += v.size()) text.replace(pos, k.size(), v);
  }
  std::ofstream(to) << text;
}

using testsupport::Child;

inline fs::path ScratchDir(const std::string& name) {
  auto base = fs::temp_directory_path() / fmt::format("sipstack-e2e-{}-{}-{}", name, ::getpid(),
                                                      std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(base);
  return base;
}

// kamailio with the fixture configuration on ports of our own. A start that
// finds a port taken all the same (by a process outside the tests) is tried
// again on other ports.
class Kamailio {
 public:
  // `vars`: further "@NAME@" values of the configuration template.
  explicit Kamailio(std::vector<std::string> defines, std::vector<std::pair<std::string, std::string>> vars = {})
      : vars_(std::move(vars)) {
    bool tls = std::find(defines.begin(), defines.end(), "WITH_TLS") != defines.end();
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      if (attempt > 0) {
        child_.Stop();
        if (!BindFailed()) break;
        std::error_code ec;
        fs::remove_all(dir_, ec);
      }
      start(defines, tls);
    }
  }
  // Whether the last start failed for a port in use.
  bool BindFailed() const {
    auto log = Log();
    return log.find("Address already in use") != std::string::npos;
  }
  ~Kamailio() {
    child_.Stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }
  // Stops this kamailio and starts it again on the same ports and folder,
  // as a restarted server: its location table is empty again and every
  // connection to it is gone.
  bool Restart() {
    child_.Stop();
    ready = false;
    launch(defines_, std::find(defines_.begin(), defines_.end(), "WITH_TLS") != defines_.end());
    return ready;
  }
  std::string Log() const { return ReadFile(dir_ / "kamailio.log"); }
  const fs::path& Dir() const { return dir_; }

  std::uint16_t port = 0;
  std::uint16_t tlsPort = 0;
  bool ready = false;

 private:
  void start(const std::vector<std::string>& defines, bool tls) {
    dir_ = ScratchDir("kam");
    port = testports::Port();
    tlsPort = testports::Port();
    fs::path fx = fs::path(SIPSTACK_FIXTURES) / "kamailio";
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "tls");
    std::vector<std::pair<std::string, std::string>> vars = {
        {"@RUNDIR@", dir_.string()}, {"@TLS_PORT@", std::to_string(tlsPort)}, {"@PORT@", std::to_string(port)}};
    vars.insert(vars.end(), vars_.begin(), vars_.end());
    Fill(fx / "kamailio.cfg.in", dir_ / "kamailio.cfg", vars);
    Fill(fx / "tls.cfg.in", dir_ / "tls.cfg", vars);
    fs::copy_file(fx / "tls" / "cert.pem", dir_ / "tls" / "cert.pem");
    fs::copy_file(fx / "tls" / "key.pem", dir_ / "tls" / "key.pem");
    defines_ = defines;
    launch(defines, tls);
  }

  void launch(const std::vector<std::string>& defines, bool tls) {
    std::vector<std::string> argv = {"kamailio", "-f", (dir_ / "kamailio.cfg").string(), "-Y", (dir_ / "run").string(),
                                     "-P", (dir_ / "kamailio.pid").string(), "-w", dir_.string(), "-DD", "-E",
                                     "-m", "64", "-M", "8"};
    for (auto& d : defines) {
      argv.push_back("-A");
      argv.push_back(d);
    }
    child_.Start(argv, dir_ / "kamailio.log");
    testsupport::WaitFor(
        [&] {
          ready = TcpReady(port) && (!tls || TcpReady(tlsPort));
          return ready || child_.Exited();  // kamailio that could not bind exits at once
        },
        std::chrono::seconds(15));
  }

  fs::path dir_;
  std::vector<std::string> defines_;
  std::vector<std::pair<std::string, std::string>> vars_;
  Child child_;
};

// One SIPp run with a fixture scenario.
class Sipp {
 public:
  Sipp(const std::string& scenario, std::vector<std::string> args) {
    dir_ = ScratchDir("sipp");
    std::vector<std::string> argv = {"sipp", "-sf", (fs::path(SIPSTACK_FIXTURES) / "sipp" / scenario).string(),
                                     "-nostdin", "-trace_err", "-trace_msg"};
    argv.insert(argv.end(), args.begin(), args.end());
    ::chdir(dir_.c_str());
    child_.Start(argv, dir_ / "sipp.log");
  }
  ~Sipp() {
    child_.Stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }
  int Wait(std::chrono::milliseconds t) { return child_.Wait(t); }
  bool Exited() { return child_.Exited(); }
  std::string Logs() const {
    std::string out = ReadFile(dir_ / "sipp.log");
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".log") out += "\n--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
    return out;
  }

 private:
  fs::path dir_;
  Child child_;
};

}  // namespace peers
