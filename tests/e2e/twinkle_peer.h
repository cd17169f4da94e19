#pragma once
// twinkle 1.10 (Debian's twinkle, a Qt softphone) in its command-line mode
// as a peer of the call end-to-end tests: 1002 registered over UDP at the
// fixture kamailio, driven by the commands of its console ("call",
// "answer", "hold", "retrieve", "dtmf", "bye", "quit") written into its
// standard input (a FIFO of its scratch folder) and followed by what it
// prints. Its sound goes through ALSA's pulse plug-in to the test's own
// sound server (a PulseServer must run): it sends the server's microphone
// tone (PulseServer::AddMicTone) and plays out to the server's speaker sink.
// twinkle binds its SIP and RTP ports on every address (it has no setting
// for one); they are ports of the test's own block, and everything it sends
// goes to 127.0.0.1. It starts a new RTP stream (a new SSRC and sequence
// number) at every hold and resume, whichever side asked for it.
// Builds on call_peers.h (scratch folders, children by pid, templates).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "call_peers.h"

namespace peers {

class Twinkle {
 public:
  // `registrar`: kamailio's port.
  explicit Twinkle(std::uint16_t registrar) {
    dir_ = ScratchDir("twinkle");
    available = !Capture("command -v twinkle").empty();
    if (!available) return;
    fs::path home = dir_ / "home";
    for (const char* d : {".twinkle", ".config", ".local/share", ".cache"}) fs::create_directories(home / d);
    sipPort = testports::Port();
    rtpPort = testports::Ports(kRTPPorts, true);
    fs::path fx = fs::path(SIPSTACK_FIXTURES) / "twinkle";
    std::vector<std::pair<std::string, std::string>> vars = {{"@REGISTRAR_PORT@", std::to_string(registrar)},
                                                             {"@SIP_PORT@", std::to_string(sipPort)},
                                                             {"@RTP_PORT@", std::to_string(rtpPort)}};
    Fill(fx / "tw.cfg.in", home / ".twinkle" / "tw.cfg", vars);
    Fill(fx / "twinkle.sys.in", home / ".twinkle" / "twinkle.sys", vars);
    std::ofstream(home / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";

    // Held open for writing here, so that twinkle never reads an end of
    // its input and its open of the FIFO does not wait for a writer.
    fs::path in = dir_ / "in";
    if (::mkfifo(in.c_str(), 0600) != 0 || (fd_ = ::open(in.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
      why = "no FIFO for twinkle's input";
      return;
    }
    child_.Start({"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                  "XDG_CACHE_HOME=" + (home / ".cache").string(), "twinkle", "-c", "-f", "tw"},
                 dir_ / "out.log", in);
    started = WaitFor([&] { return Count("registration succeeded") > 0 || child_.Exited(); }, 15s) &&
              Count("registration succeeded") > 0;
    if (!started) why = "twinkle did not register";
  }
  Twinkle(const Twinkle&) = delete;
  ~Twinkle() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }
  void Stop() {
    if (child_.Pid() > 0) Command("quit");
    child_.Wait(3s);
    child_.Stop();
  }

  // One line of its console.
  bool Command(const std::string& line) {
    std::string l = line + "\n";
    return fd_ >= 0 && ::write(fd_, l.data(), l.size()) == ssize_t(l.size());
  }
  // What it printed (its console).
  std::string Output() const { return ReadFile(dir_ / "out.log"); }
  // How many times it printed `what`.
  std::size_t Count(const std::string& what) const { return count(Output(), what); }
  // Waits until it has printed `what` more than `before` times.
  bool WaitMore(const std::string& what, std::size_t before, std::chrono::milliseconds limit = 10s) const {
    return WaitFor([&] { return Count(what) > before; }, limit);
  }
  // Waits until its calls' media have stopped: a call placed before then
  // is dropped without a word.
  bool WaitIdle(std::chrono::milliseconds limit = 10s) const {
    return WaitFor(
        [&] {
          std::string log = Log();
          return count(log, "RTP session started.") == count(log, "RTP session stopped.");
        },
        limit);
  }
  // Its log: the SIP messages it sent and received.
  std::string Log() const { return ReadFile(dir_ / "home" / ".twinkle" / "twinkle.log"); }

  bool available = false;
  bool started = false;
  std::string why;  // why it did not start
  std::uint16_t sipPort = 0;
  std::uint16_t rtpPort = 0;  // the first of kRTPPorts
  static constexpr int kRTPPorts = 8;

 private:
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  fs::path dir_;
  Child child_;
  int fd_ = -1;
};

}  // namespace peers
