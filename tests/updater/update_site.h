#pragma once
// A test update site: update_site.py on 127.0.0.1 (https with a server
// certificate from the test's own CA made with the openssl command, or
// plain http), serving the routes the test writes. Trust the CA through
// SSL_CERT_FILE (see TrustCA).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace testsite {

namespace fs = std::filesystem;

inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and a certificate for 127.0.0.1 signed by it, in `dir`.
inline bool MakeCerts(const fs::path& dir) {
  const std::string d = dir.string();
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                    "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  return run(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}/ca.key -out {0}/ca.pem -days 2 "
                         "-subj /CN=UpdateTestCA -addext basicConstraints=critical,CA:TRUE "
                         "-addext keyUsage=critical,keyCertSign,cRLSign",
                         d)) &&
         run(fmt::format("openssl req -newkey rsa:2048 -nodes -keyout {0}/site.key -out {0}/site.csr "
                         "-subj /CN=127.0.0.1",
                         d)) &&
         run(fmt::format("openssl x509 -req -in {0}/site.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                         "-out {0}/site.pem -days 2 -extfile {0}/ext.cnf",
                         d));
}

// The process's trust store: the test's CA alone.
struct TrustCA {
  explicit TrustCA(const fs::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustCA() { ::unsetenv("SSL_CERT_FILE"); }
};

class Site {
 public:
  // `certDir` empty: plain http. `runAs`: the command the site runs under
  // (setpriv and its arguments, for a site of another user), reading the
  // script at `script`.
  Site(const fs::path& dir, const std::string& name, const fs::path& certDir = {},
       const std::vector<std::string>& runAs = {}, const std::string& script = UPDATE_SITE_PY)
      : dir_(dir), name_(name) {
    Routes(nlohmann::json::object());
    const std::string routes = (dir_ / (name + ".json")).string();
    const std::string portFile = (dir_ / (name + ".port")).string();
    std::vector<std::string> args = runAs;
    for (const std::string& a : {std::string("/usr/bin/python3"), script, std::string("--routes"), routes,
                                 std::string("--port-file"), portFile})
      args.push_back(a);
    if (!certDir.empty()) {
      args.insert(args.end(), {"--cert", (certDir / "site.pem").string(), "--key", (certDir / "site.key").string()});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    testsupport::WaitFor([&] { return fs::exists(portFile); });
    std::ifstream(portFile) >> port_;
  }
  ~Site() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  int Port() const { return port_; }
  std::string Base(const std::string& scheme = "https") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
  }
  void Routes(const nlohmann::json& routes) {
    const fs::path p = dir_ / (name_ + ".json");
    std::ofstream(p.string() + ".tmp") << routes.dump();
    fs::rename(p.string() + ".tmp", p);
  }
  // The requests served so far: {"path", "ua"} each.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / (name_ + ".json.log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

 private:
  fs::path dir_;
  std::string name_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsite
