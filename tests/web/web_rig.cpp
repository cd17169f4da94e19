// The peers of a browser test, started for a node script: the headless
// program with a home, settings root and runtime folder of its own (and a
// web port of this process's port block), and on request kamailio with a
// SIPp callee registered as 1002. The rig prints one JSON line once all is
// up, then takes one JSON command a line on stdin and answers each with one
// line; end of input (or "quit") stops everything it started, by pid.
//
//   web_rig [--origin http://127.0.0.1:PORT]... [--kamailio] [--account on|off]
//           [--no-program] [--ports-before N] [--ports-after N] [--installed] [--cti [--agent-mode MODE]] [--pulse]
//
// --pulse starts a PulseAudio server of the rig's own (a null sink "spk" as
// the default device) in the program's runtime folder, so that its call
// tones and streams are heard there; {"op":"sinkInputs"} lists the streams
// playing on it ("count", and pactl's "text").
// --cti makes a SIPp call-centre server (cti_panels.xml) the account's
// registrar instead of kamailio: it puts the agent online, answers every
// action and pushes the state the action leads to. --agent-mode monitor
// makes the agent a supervisor, whose call is the server's monitoring leg;
// its heartbeat then beats only when the phone's status changes, since the
// server starts the monitoring again on every beat of a talking supervisor.
// --installed runs a stripped copy of the program from its fixed folder (the
// slot folder, "exe" in the ready line) instead of the build tree's, for a
// test in which an update might replace the executable.
// --ports-before N leaves the N ports below the web port free (they are of
// this rig's own port block), for a page that scans upward to find it; the
// first of them is "firstPort" in the ready line. --ports-after N leaves the
// N ports above it free, the last of them "lastPort" (another program that
// listens on a port after the phone's).
// Commands: {"op":"stop"} ends the program (SIGTERM) and waits for it,
// {"op":"kill"} the same with SIGKILL;
// {"op":"start","args":[...]} starts it (again) on the same folders, with
// those arguments after -headless (a launch link, as a browser hands it over); {"op":"callee"} starts
// a SIPp callee for one call; {"op":"calleeWait"} waits for it ({"rc":0} once
// SIPp saw the BYE and answered it); {"op":"log"} gives the program's log;
// {"op":"callee","scenario":"uas_ring.xml"} runs another callee scenario
// (uas_hold.xml with SIPp's RTP echo); {"op":"caller"} (with --cti or
// --kamailio) has a SIPp caller 3000, shown as "Caller 3000", ring the
// program straight, {"op":"callerWait"} waits for it to see the program's BYE; {"op":"ctiLog"} gives what the call-centre
// server received and sent; {"op":"quit"}.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>  // the peers keep their folders after a failing test
#include <nlohmann/json.hpp>

#include "child_env.h"
#include "config/config.h"
#include "sipstack_peers.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What a shell command prints.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

struct Options {
  std::vector<std::string> origins;
  bool kamailio = false;
  bool accountEnabled = false;
  bool program = true;
  int portsBefore = 0;
  int portsAfter = 0;
  bool installed = false;
  bool cti = false;
  std::string agentMode = "normal";
  bool pulse = false;
};

class Rig {
 public:
  explicit Rig(Options o) : opt_(std::move(o)) {}
  ~Rig() {
    stopProgram();
    pulse_.Stop();
    uas_.reset();
    caller_.reset();
    cti_.reset();
    kam_.reset();
    std::error_code ec;
    if (!keep_) fs::remove_all(home_, ec);
  }

  // Everything up, or the reason it is not.
  std::string Start() {
    char tmpl[] = "/tmp/phone-web-XXXXXX";
    if (!::mkdtemp(tmpl)) return "mkdtemp failed";
    home_ = tmpl;
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    if (::chdir(home_.c_str()) != 0) return "chdir failed";
    if (opt_.pulse) {
      if (auto why = startPulse(); !why.empty()) return why;
    }
    auto c = config::Default();
    if (opt_.portsBefore > 0) {
      firstPort_ = testports::Ports(opt_.portsBefore + 1);
      webPort_ = firstPort_ ? static_cast<std::uint16_t>(firstPort_ + opt_.portsBefore) : 0;
    } else if (opt_.portsAfter > 0) {
      webPort_ = firstPort_ = testports::Ports(opt_.portsAfter + 1);
    } else {
      webPort_ = firstPort_ = testports::Port();
    }
    if (webPort_ == 0) return "no test port left";
    c.WS.Port = webPort_;
    c.WS.AllowedOrigins = opt_.origins;
    c.Account.Enabled = false;
    c.AutoStart = false;
    if (opt_.kamailio) {
      kam_.emplace(std::vector<std::string>{});
      if (!kam_->ready) return "kamailio did not start: " + kam_->Log();
      calleePort_ = testports::Port();
      peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam_->port), "-i", "127.0.0.1", "-p",
                                       std::to_string(calleePort_), "-s", "1002", "-au", "1002", "-ap", "pass1002",
                                       "-key", "expires", "300", "-m", "1", "-timeout", "10s"});
      if (reg.Wait(15s) != 0) return "SIPp could not register 1002: " + reg.Logs();
      if (::chdir(home_.c_str()) != 0) return "chdir failed";
      c.Account.Server = "127.0.0.1";
      c.Account.Port = kam_->port;
      c.Account.Account_ = "1001";
      c.Account.Password = "pass1001";
      c.Account.Transport = "udp";
      c.Account.Enabled = opt_.accountEnabled;
    }
    if (opt_.cti) {
      const int serverPort = testports::Port();
      cti_.emplace("cti_panels.xml",
                   std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(serverPort), "-inf", ctiBodies()});
      if (::chdir(home_.c_str()) != 0) return "chdir failed";
      c.Account.Server = "127.0.0.1";
      c.Account.Port = serverPort;
      c.Account.Account_ = "1001";
      c.Account.Password = "pass1001";
      c.Account.Transport = "udp";
      c.Account.Expires = 60;
      if (opt_.agentMode == "monitor") c.Account.CTIHeartbeat = 3600;
      c.Account.Enabled = true;
    }
    if (auto saved = c.Save(slotDir() / "config.json"); !saved) return "cannot save the settings";
    exe_ = PHONE_EXE;
    if (opt_.installed) {
      exe_ = slotDir() / "sip-phone";
      if (std::system(fmt::format("strip -o '{}' '{}'", exe_.string(), PHONE_EXE).c_str()) != 0)
        return "cannot copy the program";
    }
    if (opt_.program) return startProgram();
    return {};
  }

  json Ready() const {
    json j{{"ok", true},
           {"home", home_.string()},
           {"port", webPort_},
           {"httpBase", fmt::format("http://127.0.0.1:{}", webPort_)},
           {"wsUrl", fmt::format("ws://127.0.0.1:{}/ws", webPort_)},
           {"firstPort", firstPort_},
           {"lastPort", webPort_ + opt_.portsAfter},
           {"exe", exe_.string()},
           {"settings", (slotDir() / "config.json").string()},
           {"running", pid_ > 0}};
    if (cti_) j["account"] = "1001";
    if (kam_) {
      j["kamailioPort"] = kam_->port;
      j["account"] = "1001";
      j["password"] = "pass1001";
      j["callee"] = "1002";
    }
    return j;
  }

  json Do(const json& cmd) {
    const std::string op = cmd.value("op", "");
    if (op == "stop" || op == "kill") {
      stopProgram(op == "kill");
      return {{"ok", true}};
    }
    if (op == "start") {
      if (pid_ > 0) return {{"ok", true}};
      std::vector<std::string> extra;
      if (auto it = cmd.find("args"); it != cmd.end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string()) extra.push_back(a.get<std::string>());
      auto why = startProgram(extra);
      if (!why.empty()) return {{"ok", false}, {"error", why}};
      return Ready();
    }
    if (op == "callee") {
      if (!kam_) return {{"ok", false}, {"error", "started without --kamailio"}};
      uas_.reset();
      const std::string scenario = cmd.value("scenario", "uas_sdp.xml");
      std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(calleePort_), "-s", "1002", "-mi",
                                    "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)), "-m", "1",
                                    "-timeout", "30s"};
      if (scenario == "uas_hold.xml") args.push_back("-rtp_echo");
      uas_.emplace(scenario, args);
      (void)::chdir(home_.c_str());
      return {{"ok", true}};
    }
    if (op == "calleeWait") {
      if (!uas_) return {{"ok", false}, {"error", "no callee"}};
      int rc = uas_->Wait(std::chrono::milliseconds(static_cast<int>(cmd.value("timeout", 15.0) * 1000)));
      json j{{"ok", true}, {"rc", rc}};
      if (rc != 0) {
        j["logs"] = uas_->Logs();
        keep_ = true;
      }
      return j;
    }
    if (op == "caller") {
      if (!cti_ && !kam_) return {{"ok", false}, {"error", "started without --cti or --kamailio"}};
      const int sipPort = programSIPPort();
      if (sipPort == 0) return {{"ok", false}, {"error", "the program's SIP port is not known"}};
      caller_.reset();
      caller_.emplace("uac_until_bye.xml",
                      std::vector<std::string>{fmt::format("127.0.0.1:{}", sipPort), "-i", "127.0.0.1", "-p",
                                               std::to_string(testports::Port()), "-s", "1001", "-key", "caller",
                                               "3000", "-key", "answer_after", "-1", "-m", "1"});
      (void)::chdir(home_.c_str());
      return {{"ok", true}, {"sipPort", sipPort}};
    }
    if (op == "callerWait") {
      if (!caller_) return {{"ok", false}, {"error", "no caller"}};
      int rc = caller_->Wait(std::chrono::milliseconds(static_cast<int>(cmd.value("timeout", 15.0) * 1000)));
      json j{{"ok", true}, {"rc", rc}};
      if (rc != 0) {
        j["logs"] = caller_->Logs();
        keep_ = true;
      }
      return j;
    }
    if (op == "ctiLog") {
      if (!cti_) return {{"ok", false}, {"error", "started without --cti"}};
      return {{"ok", true}, {"log", cti_->Logs()}};
    }
    if (op == "log") return {{"ok", true}, {"log", log()}, {"output", output()}};
    if (op == "sinkInputs") {
      if (!opt_.pulse) return {{"ok", false}, {"error", "started without --pulse"}};
      std::string text = capture("pactl list sink-inputs 2>&1");
      int count = 0;
      for (std::size_t at = text.find("Sink Input #"); at != std::string::npos; at = text.find("Sink Input #", at + 1))
        ++count;
      return {{"ok", true}, {"count", count}, {"text", text}};
    }
    return {{"ok", false}, {"error", "unknown op: " + op}};
  }

  // Keeps the folders for a look after a failure.
  void Keep() { keep_ = true; }

 private:
  fs::path slotDir() const { return home_ / "cfg" / "zuro-dad-eroza"; }
  // The bodies of the call-centre server's pushes that hold JSON arrays
  // (SIPp's injection file, fields split at ";"): a conference of three
  // with a member still dialled, a small one of repeated numbers, the
  // conference of the call's parties with the agent its host, and one
  // another agent took over; then the agent's mode.
  std::string ctiBodies() const {
    std::string three =
        R"({"confId":"cf1","owner":"1001","members":[{"telNo":"3000","displayName":"Customer","state":"muted"},)"
        R"({"telNo":"1001","displayName":"Me","state":""},{"telNo":"4000","state":"dialing"}]})";
    std::string repeated =
        R"({"confId":"cf1","owner":"1001","members":[{"telNo":"6000"},{"telNo":"6000"},{"telNo":"6001"}]})";
    std::string mine = R"({"confId":"cf1","owner":"1001","members":[{"telNo":"1001","displayName":"Me","state":""},)"
                       R"({"telNo":"3000","displayName":"Customer","state":"muted"}]})";
    std::string theirs = R"({"confId":"cf1","owner":"2002","members":[)"
                         R"({"telNo":"3000","displayName":"Customer","state":"muted+deafened"},)"
                         R"({"telNo":"1001","displayName":"Me","state":""},)"
                         R"({"telNo":"2002","displayName":"Wang Wu","state":""},{"telNo":"5001","state":"dialing"}]})";
    fs::path p = home_ / "panels.csv";
    std::ofstream(p) << "SEQUENTIAL\n"
                     << three << ";" << repeated << ";" << mine << ";" << theirs << ";" << opt_.agentMode << "\n";
    return p.string();
  }

  // The program's SIP port: the one port it has both a UDP socket and a
  // listening TCP socket on (its SIP listener pair), from /proc.
  int programSIPPort() const {
    if (pid_ <= 0) return 0;
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid_), ec)) {
      auto target = fs::read_symlink(e.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    auto ports = [&](const char* table, bool listening) {
      std::set<int> out;
      std::istringstream in(peers::ReadFile(table));
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (!inodes.count(inode) || (listening && st != "0A")) continue;
        auto colon = local.find(':');
        if (colon != std::string::npos) out.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
      }
      return out;
    };
    auto udp = ports("/proc/net/udp", false);
    for (int p : ports("/proc/net/tcp", true))
      if (udp.count(p)) return p;
    return 0;
  }

  // The sound server in the program's runtime folder and home: the rig's
  // own pactl finds it there too.
  std::string startPulse() {
    if (capture("command -v pulseaudio").empty()) return "pulseaudio is not installed";
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    pulse_.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                  "--use-pid-file=no", "--log-target=stderr", "-L", "module-native-protocol-unix", "-L",
                  "module-null-sink sink_name=spk sink_properties=device.description=NullSpeaker"},
                 home_ / "pulse.log");
    if (!testsupport::WaitFor([] { return std::system("pactl info >/dev/null 2>&1") == 0; }, 15s))
      return "pulseaudio did not start: " + peers::ReadFile(home_ / "pulse.log");
    std::system("pactl set-default-sink spk >/dev/null 2>&1");
    return {};
  }

  std::string log() const { return peers::ReadFile(slotDir() / "logs" / "sip-phone.log"); }
  std::string output() const { return peers::ReadFile(home_ / "p.out") + peers::ReadFile(home_ / "p.err"); }

  std::string startProgram(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = childenv::With({"HOME=" + home_.string(),
                                                   "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                                                   "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "PATH=/usr/bin:/bin"});
    std::vector<std::string> args = {exe_.string(), "-headless"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = childenv::Spawn(args, env, home_ / "p.out", home_ / "p.err");
    if (pid_ <= 0) {
      pid_ = -1;
      return "cannot start " + exe_.string();
    }
    // The ready line names the web port the program bound: the settings'
    // one, or the `listen` of a launch link.
    const std::string mark = "测试页面: http://127.0.0.1:";
    bool up = testsupport::WaitFor(
        [&] {
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return peers::ReadFile(home_ / "p.out").find(mark) != std::string::npos;
        },
        20s);
    if (!up || pid_ <= 0) {
      keep_ = true;
      return "program not ready:\n" + output() + "\n--- log\n" + log();
    }
    auto out = peers::ReadFile(home_ / "p.out");
    webPort_ = static_cast<std::uint16_t>(std::atoi(out.c_str() + out.find(mark) + mark.size()));
    return {};
  }

  // SIGTERM, then SIGKILL after 10 s; `crash` sends SIGKILL at once, as a
  // crash or kill -9 would end it.
  void stopProgram(bool crash = false) {
    if (pid_ <= 0) return;
    ::kill(pid_, crash ? SIGKILL : SIGTERM);
    if (!testsupport::WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  Options opt_;
  fs::path home_;
  fs::path exe_;
  std::uint16_t webPort_ = 0;
  std::uint16_t firstPort_ = 0;
  std::uint16_t calleePort_ = 0;
  pid_t pid_ = -1;
  bool keep_ = false;
  std::optional<peers::Kamailio> kam_;
  std::optional<peers::Sipp> uas_;
  std::optional<peers::Sipp> caller_;
  std::optional<peers::Sipp> cti_;
  testsupport::Child pulse_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--origin" && i + 1 < argc) {
      o.origins.push_back(argv[++i]);
    } else if (a == "--kamailio") {
      o.kamailio = true;
    } else if (a == "--account" && i + 1 < argc) {
      o.accountEnabled = std::string(argv[++i]) == "on";
    } else if (a == "--no-program") {
      o.program = false;
    } else if (a == "--cti") {
      o.cti = true;
    } else if (a == "--agent-mode" && i + 1 < argc) {
      o.agentMode = argv[++i];
    } else if (a == "--pulse") {
      o.pulse = true;
    } else if (a == "--installed") {
      o.installed = true;
    } else if (a == "--ports-before" && i + 1 < argc) {
      o.portsBefore = std::atoi(argv[++i]);
    } else if (a == "--ports-after" && i + 1 < argc) {
      o.portsAfter = std::atoi(argv[++i]);
    } else {
      std::cout << json{{"ok", false}, {"error", "unknown argument: " + a}}.dump() << std::endl;
      return 2;
    }
  }
  Rig rig(o);
  if (auto why = rig.Start(); !why.empty()) {
    std::cout << json{{"ok", false}, {"error", why}}.dump() << std::endl;
    return 1;
  }
  std::cout << rig.Ready().dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
      std::cout << json{{"ok", false}, {"error", "unreadable command"}}.dump() << std::endl;
      continue;
    }
    if (cmd.value("op", "") == "quit") break;
    if (cmd.value("keep", false)) rig.Keep();
    std::cout << rig.Do(cmd).dump() << std::endl;
  }
  return 0;
}
