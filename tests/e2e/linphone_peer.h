#pragma once
// linphone (linphone-daemon of Debian's linphone-cli) as a peer of the call
// end-to-end tests, registered at the fixture kamailio. It is driven over the
// daemon's command socket, one command at a time; its call events are
// collected with "pop-event". It has no sound card for capture: what it
// sends is the WAV file of its in-call player (a tone of its own), and its
// playout goes through ALSA's file plugin into a WAV file of the scratch
// folder, where the tests look for our tone. For video calls its camera is
// mediastreamer's still picture and what it decodes goes to no window. Its
// SIP and RTP ports are chosen by linphone itself; it needs none of ours.
// Builds on call_peers.h (scratch folders, children by pid, WAV files, tones).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "call_peers.h"

namespace peers {

struct LinphoneOptions {
  std::uint16_t registrar = 0;  // kamailio's port
  std::string user = "1002";
  std::string password = "pass1002";
  std::string transport = "udp";  // "udp" or "tcp" to the registrar
  // Audio codecs as linphone names them ("PCMU/8000/1", "opus/48000/2");
  // empty keeps linphone's own list.
  std::vector<std::string> codecs;
  // Media encryption: "none", "srtp" (offered and accepted, plain calls
  // allowed) or "srtp-mandatory".
  std::string encryption = "none";
  bool autoAnswer = true;
  double toneHz = 440;  // what its in-call player sends
  // Video calls: its calls offer video and it accepts ours, with its
  // built-in still picture (mediastreamer's "StaticImage") as camera and
  // no window for what it receives. Without it, video is off and its
  // answers refuse our video section ("m=video 0").
  bool video = false;
  std::string videoSize = "cif";  // what it sends ("qcif", "cif", "vga")
};

class Linphone {
 public:
  explicit Linphone(LinphoneOptions o) : opt_(std::move(o)) {
    dir_ = ScratchDir("linphone");
    available = !Capture("command -v linphone-daemon").empty();
    if (!available) return;
    fs::create_directories(dir_ / "home" / ".local" / "share" / "linphone");
    writeConfig();
    tone_ = dir_ / "tone.wav";
    std::vector<std::int16_t> tone(8000 * 60);
    std::uint64_t ph = 0;
    Sine(tone, 8000, opt_.toneHz, 8000, ph);
    WriteWav(tone_, 8000, tone);

    // The command socket is /tmp/<name>, whatever TMPDIR says.
    pipe_ = "phone-e2e-" + dir_.filename().string();
    sockPath_ = fs::path("/tmp") / pipe_;
    std::vector<std::string> argv = {"env",
                                     "HOME=" + (dir_ / "home").string(),
                                     "linphone-daemon",
                                     "--pipe",
                                     pipe_,
                                     "--config",
                                     (dir_ / "linphonerc").string(),
                                     "--log",
                                     (dir_ / "linphone.log").string(),
                                     "--disable-stats-events"};
    if (opt_.autoAnswer) argv.push_back("--auto-answer");
    // The daemon turns video capture and display off at start unless told
    // otherwise here, whatever its configuration says.
    if (opt_.video) argv.insert(argv.end(), {"-C", "-D"});
    child_.Start(argv, dir_ / "daemon.out");
    if (!WaitFor([&] { return connect() || child_.Pid() <= 0; }, 15s) || fd_ < 0) {
      why = "linphone-daemon did not open its command socket";
      return;
    }
    if (!opt_.codecs.empty()) UseCodecs(opt_.codecs);
    if (opt_.encryption != "none") Command("media-encryption srtp");
    // The daemon's own calls ("call") offer video only with this on.
    if (opt_.video) Command("autovideo on");
    std::string proxy = fmt::format("sip:127.0.0.1:{}", opt_.registrar);
    if (opt_.transport != "udp") proxy += ";transport=" + opt_.transport;
    auto r = Command(fmt::format("register sip:{}@127.0.0.1 {} {}", opt_.user, proxy, opt_.password));
    started = r.find("Status: Ok") != std::string::npos;
    if (!started) why = "register refused: " + r;
  }
  Linphone(const Linphone&) = delete;
  ~Linphone() {
    Stop();
    std::error_code ec;
    fs::remove(sockPath_, ec);
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }
  void Stop() {
    if (fd_ >= 0) {
      std::string q = "quit\n";
      (void)!::write(fd_, q.data(), q.size());
      ::close(fd_);
      fd_ = -1;
    }
    child_.Wait(3s);
    child_.Stop();
  }

  // One command and its response ("Status: Ok" or "Status: Error" and the
  // body). The daemon reads a command per read of its socket, so the next
  // one is sent only once the response has begun; a "version" command after
  // it marks where the response ends.
  std::string Command(const std::string& cmd, std::chrono::milliseconds limit = 10s) {
    if (fd_ < 0) return {};
    in_.clear();
    if (!send(cmd) || !readUntil([&] { return in_.find("Status: ") != std::string::npos; }, limit)) return in_;
    static const std::regex marker(R"(Status: Ok\n\nVersion: [^\n]*\n$)");
    if (!send("version") || !readUntil([&] { return std::regex_search(in_, marker); }, limit)) return in_;
    return std::regex_replace(in_, marker, "");
  }

  // Only these audio codecs from the next call on.
  bool UseCodecs(const std::vector<std::string>& codecs) {
    bool ok = Command("audio-codec-disable ALL").find("Status: Ok") != std::string::npos;
    for (auto& c : codecs) ok = Command("audio-codec-enable " + c).find("Status: Ok") != std::string::npos && ok;
    return ok;
  }

  // Collects the queued events; every one is kept in Events().
  void Poll() {
    for (int i = 0; i < 200; ++i) {
      std::string r = Command("pop-event");
      auto at = r.find("Event-type:");
      if (at != std::string::npos) events_.push_back(r.substr(at));
      std::smatch m;
      if (!std::regex_search(r, m, std::regex(R"(Size: (\d+))")) || m[1] == "0") break;
    }
  }
  const std::vector<std::string>& Events() const { return events_; }
  std::string EventDump() const {
    std::string out;
    for (auto& e : events_) out += e + "\n";
    return out;
  }

  // The id of the newest call and its newest state from the events
  // ("LinphoneCallStreamsRunning", "LinphoneCallEnd", ...).
  std::optional<int> CallId() {
    Poll();
    std::optional<int> out;
    for (auto& e : events_)
      if (auto id = callOf(e)) out = id;
    return out;
  }
  // Whether the newest call reached that state since the events were last
  // forgotten (a call linphone placed again after a refusal is a new one).
  bool Reached(const std::string& state) {
    auto id = CallId();
    return id && std::any_of(events_.begin(), events_.end(), [&](const std::string& e) {
             return callOf(e) == id && e.find("Event: " + state + "\n") != std::string::npos;
           });
  }
  bool WaitState(const std::string& state, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return Reached(state); }, limit);
  }
  // Forgets the collected events (before the next call).
  void ForgetEvents() {
    Poll();
    events_.clear();
  }
  // The digits linphone received as telephone events, in order.
  std::string Digits() {
    Poll();
    std::string out;
    static const std::regex tone(R"(Event-type: receiving-tone\s+Tone: (\S))");
    for (auto& e : events_) {
      std::smatch m;
      if (std::regex_search(e, m, tone)) out += m.str(1);
    }
    return out;
  }

  // Sends one digit as telephone events in the current call and waits
  // until its last event went out (a digit asked for while one is still
  // being sent is dropped).
  bool SendDigit(const std::string& d) {
    auto sent = [&] { return count(Log(), "Finished sending RFC2833 dtmf"); };
    std::size_t before = sent();
    if (Command("dtmf " + d).find("Status: Ok") == std::string::npos) return false;
    return WaitFor([&] { return sent() > before; }, 5s);
  }

  // Its in-call player starts sending the tone in the current call.
  bool PlayTone() {
    auto id = CallId();
    if (!id) return false;
    return Command(fmt::format("incall-player-start {} {}", tone_.string(), *id)).find("Status: Ok") !=
           std::string::npos;
  }

  // The last `ms` of what it played out in its newest call.
  std::optional<Wav> Heard(int ms) const {
    std::optional<fs::path> newest;
    fs::file_time_type t{};
    for (auto& e : fs::directory_iterator(dir_)) {
      if (!e.path().filename().string().starts_with("heard-")) continue;
      if (!newest || e.last_write_time() > t) {
        newest = e.path();
        t = e.last_write_time();
      }
    }
    if (!newest) return std::nullopt;
    auto w = ReadWav(*newest);
    if (!w) return std::nullopt;
    std::size_t n = std::size_t(w->rate) * std::size_t(ms) / 1000;
    if (w->samples.size() > n) w->samples.erase(w->samples.begin(), w->samples.end() - std::ptrdiff_t(n));
    return w;
  }
  // Whether the last second of its playout carries `hz`.
  bool Hears(double hz) const {
    auto w = Heard(1000);
    return w && CarriesTone(w->samples, w->rate, hz);
  }

  std::string Log() const { return ReadFile(dir_ / "linphone.log"); }
  // How many 488 responses its log shows (sent or received).
  std::size_t Count488() const { return count(Log(), "SIP/2.0 488 "); }
  // How many times its log shows `what`.
  std::size_t LogCount(const std::string& what) const { return count(Log(), what); }
  // The SIP messages of its log (for failure messages: the log is long).
  std::string SIPLog() const {
    std::string log = Log(), out;
    static const std::regex start(R"(^(INVITE|ACK|BYE|CANCEL|UPDATE|REGISTER|SIP/2\.0) )");
    std::istringstream in(log);
    std::string line;
    bool inMsg = false;
    while (std::getline(in, line)) {
      if (std::regex_search(line, start))
        inMsg = true;
      else if (line.starts_with("20") && line.find("-message-") != std::string::npos)
        inMsg = false;
      if (inMsg) out += line + "\n";
    }
    return out;
  }
  const fs::path& Dir() const { return dir_; }

  bool available = false;
  bool started = false;
  std::string why;  // why it did not start

 private:
  void writeConfig() {
    std::ofstream rc(dir_ / "linphonerc");
    // Random ports of its own choice on 127.0.0.1, IPv4 only, video only
    // when asked for, no echo canceller (it has no real sound card to
    // cancel against).
    rc << "[sip]\nsip_port=-1\nsip_tcp_port=-1\nsip_tls_port=0\nuse_ipv6=0\nbind_address=127.0.0.1\n";
    rc << "media_encryption_mandatory=" << (opt_.encryption == "srtp-mandatory" ? 1 : 0) << "\n";
    rc << "[rtp]\naudio_rtp_port=-1\nvideo_rtp_port=-1\nbind_address=127.0.0.1\n";
    rc << "[sound]\nechocancellation=0\n";
    if (opt_.video) {
      // The still picture needs no device; MSExtDisplay hands decoded
      // pictures to the application (none here) instead of a window.
      rc << "[video]\ncapture=1\ndisplay=1\nautomatically_initiate=1\nautomatically_accept=1\nshow_local=0\n"
         << "self_view=0\ndevice=StaticImage: Static picture\ndisplaytype=MSExtDisplay\nsize=" << opt_.videoSize
         << "\n";
    } else {
      rc << "[video]\ncapture=0\ndisplay=0\nautomatically_initiate=0\nautomatically_accept=0\n";
    }
    // Playout into a WAV file per sample rate; no capture device (one on
    // ALSA's null device would have no clock and stall linphone's ticker).
    std::ofstream(dir_ / "home" / ".asoundrc") << fmt::format(
        "pcm.!default {{\n"
        "  type asym\n"
        "  playback.pcm {{ type file; slave.pcm \"null\"; file \"{}/heard-%r.wav\"; format \"wav\" }}\n"
        "  capture.pcm {{ type hw; card 99 }}\n"
        "}}\n",
        dir_.string());
  }
  // The call of a call-state event.
  static std::optional<int> callOf(const std::string& event) {
    static const std::regex id(R"(^Event-type: call-state-changed[\s\S]*?Id: (\d+))");
    std::smatch m;
    if (!std::regex_search(event, m, id)) return std::nullopt;
    return std::stoi(m[1]);
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }
  bool connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sockPath_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return false;
    }
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fd_ = fd;
    return true;
  }
  bool send(const std::string& cmd) {
    std::string line = cmd + "\n";
    return ::write(fd_, line.data(), line.size()) == ssize_t(line.size());
  }
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return false;
      if (n > 0) in_.append(buf, std::size_t(n));
    }
    return true;
  }

  LinphoneOptions opt_;
  fs::path dir_;
  fs::path tone_;
  std::string pipe_;
  fs::path sockPath_;
  Child child_;
  int fd_ = -1;
  std::string in_;
  std::vector<std::string> events_;
};

}  // namespace peers
