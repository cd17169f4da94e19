#pragma once
// Peers and measuring tools of the call end-to-end tests: a user-mode
// PulseAudio server (a paced sound device for baresip), baresip with its
// ctrl_tcp port, the kamailio location table, WAV files and tone detection.
// Builds on sipstack_peers.h (ports of our own, scratch folders, children by
// pid).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sipstack_peers.h"
#include "support/wait.h"

namespace peers {

using namespace std::chrono_literals;

using testsupport::WaitFor;

// Output of a short command (stdout and stderr).
inline std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(("cd / && " + cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The location table of a kamailio, as kamcmd prints it.
inline std::string Locations(const Kamailio& k) {
  return Capture(fmt::format("kamcmd -s unix:{}/run/kamailio_ctl ul.dump", k.Dir().string()));
}

// ---------------------------------------------------------------------------
// Tones.

// Power of `freq` in the samples (Goertzel), normalised by the length.
inline double ToneEnergy(std::span<const std::int16_t> s, int rate, double freq) {
  if (s.empty()) return 0;
  double w = 2 * std::numbers::pi * freq / rate;
  double c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (auto x : s) {
    double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return p / (double(s.size()) * double(s.size()));
}

// Whether the samples carry `freq` clearly: its energy stands well above
// that of two frequencies that are not in the signal, and above the level of
// silence (a few LSB of noise).
inline bool CarriesTone(std::span<const std::int16_t> s, int rate, double freq) {
  if (s.size() < std::size_t(rate / 10)) return false;
  double on = ToneEnergy(s, rate, freq);
  double off = std::max(ToneEnergy(s, rate, freq * 1.37), ToneEnergy(s, rate, freq * 0.71));
  return on > 1e4 && on > 50 * off;
}

// Whether every fifth of the samples carries `freq` (a stream that flows,
// not a burst of it).
inline bool CarriesToneThroughout(std::span<const std::int16_t> s, int rate, double freq) {
  const std::size_t part = s.size() / 5;
  for (std::size_t i = 0; i < 5; ++i)
    if (!CarriesTone(s.subspan(i * part, part), rate, freq)) return false;
  return true;
}

// A sine of `freq` at `amplitude`, continuing from sample `phase` on.
inline void Sine(std::span<std::int16_t> out, int rate, double freq, double amplitude, std::uint64_t& phase) {
  for (auto& x : out) {
    x = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * freq * double(phase) / rate));
    ++phase;
  }
}

// Mono 16-bit WAV.
inline void WriteWav(const fs::path& p, int rate, std::span<const std::int16_t> s) {
  std::ofstream f(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t bytes = std::uint32_t(s.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(std::uint32_t(rate));
  u32(std::uint32_t(rate * 2));
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
}

struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // first channel only
};

// Reads a 16-bit PCM WAV; nothing when it is not one. A data chunk whose
// length was never filled in (the writer still runs) is read to the end.
inline std::optional<Wav> ReadWav(const fs::path& p) {
  std::string d = ReadFile(p);
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, d.data() + at, 2);
    return v;
  };
  Wav w;
  int bits = 0;
  for (std::size_t at = 12; at + 8 <= d.size();) {
    std::string id = d.substr(at, 4);
    std::size_t len = u32(at + 4);
    std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= d.size()) {
      w.channels = u16(body + 2);
      w.rate = int(u32(body + 4));
      bits = u16(body + 14);
    } else if (id == "data") {
      if (bits != 16 || w.channels < 1) return std::nullopt;
      std::size_t end = (len == 0 || body + len > d.size()) ? d.size() : body + len;
      std::size_t frame = std::size_t(2 * w.channels);
      for (std::size_t i = body; i + frame <= end; i += frame) {
        std::int16_t v;
        std::memcpy(&v, d.data() + i, 2);
        w.samples.push_back(v);
      }
      return w;
    }
    at = body + len + (len & 1);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// CPU time of a process (user + system), from /proc/<pid>/stat.
inline double ProcessCPUSeconds(pid_t pid) {
  std::string s = ReadFile(fmt::format("/proc/{}/stat", pid));
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  // Fields after the command: state is 3rd overall; utime 14th, stime 15th.
  if (fields.size() < 13) return -1;
  double ticks = double(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// ---------------------------------------------------------------------------
// A user-mode PulseAudio server with a null sink, for players that must be
// paced (ALSA's null device is not: baresip would spin a core). The server's
// folders become this process's XDG_RUNTIME_DIR and HOME, so that children
// (baresip through ALSA's pulse plugin) find it.
class PulseServer {
 public:
  PulseServer() {
    dir_ = ScratchDir("pulse");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    if (Capture("command -v pulseaudio").empty()) {
      why = "pulseaudio is not installed";
      return;
    }
    child_.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                  "--use-pid-file=no", "--log-target=stderr", "-L", "module-native-protocol-unix", "-L",
                  "module-null-sink sink_name=spk sink_properties=device.description=NullSpeaker"},
                 dir_ / "pa.log");
    ready = WaitFor([] { return std::system("pactl info >/dev/null 2>&1") == 0; }, 15s);
    if (!ready) {
      why = "pulseaudio did not start: " + ReadFile(dir_ / "pa.log");
      child_.Stop();
      return;
    }
    std::system("pactl set-default-sink spk >/dev/null 2>&1");
  }
  ~PulseServer() {
    recorder_.Stop();
    micReader_.Stop();
    child_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A default source that carries a sine of `hz`: the monitor of a second
  // null sink into which the server's sine generator plays. (Its sine
  // source has no even clock of its own: ALSA clients capture it in
  // bursts.) A null sink renders in blocks as long as its most demanding
  // client allows, up to seconds with only the generator: a reader of its
  // monitor asking for 20 ms keeps the blocks short, or every capture a
  // client opens would wait for the end of the current block.
  bool AddMicTone(double hz) {
    return ready &&
           std::system(fmt::format("pactl load-module module-null-sink sink_name=mic >/dev/null 2>&1 && "
                                   "pactl load-module module-sine sink=mic frequency={} >/dev/null 2>&1 && "
                                   "pactl set-default-source mic.monitor >/dev/null 2>&1",
                                   int(hz))
                           .c_str()) == 0 &&
           record("mic.monitor", "/dev/null", micReader_);
  }
  // Records what is played to the speaker sink from now on (8 kHz mono).
  bool RecordSpeaker() { return record("spk.monitor", dir_ / "speaker.raw", recorder_); }
  // The last `ms` of the speaker's recording (8 kHz).
  std::vector<std::int16_t> SpeakerTail(int ms) const {
    std::ifstream in(dir_ / "speaker.raw", std::ios::binary | std::ios::ate);
    std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
    std::streamoff want = std::min<std::streamoff>(size & ~std::streamoff(1), std::streamoff(16) * ms);
    std::vector<std::int16_t> out(std::size_t(want / 2));
    in.seekg(size - want - (size & 1));
    in.read(reinterpret_cast<char*>(out.data()), want);
    return out;
  }

  bool ready = false;
  std::string why;

 private:
  bool record(const std::string& source, const fs::path& to, Child& by) {
    return ready && by.Start({"parec", "-d", source, "--rate=8000", "--channels=1", "--format=s16le",
                              "--latency-msec=20", to.string()},
                             dir_ / (source + ".log"));
  }

  fs::path dir_;
  Child child_;
  Child micReader_;
  Child recorder_;
};

// ---------------------------------------------------------------------------
// baresip 1.0 as a far end: registers with kamailio (or not), answers by
// itself or on command, plays a 440 Hz tone as its microphone and records
// what it decodes (sndfile), with ctrl_tcp on a port of its own.
struct BaresipOptions {
  std::string user = "1002";
  std::string password = "pass1002";
  std::uint16_t registrar = 0;        // kamailio port; 0: no registration
  bool autoAnswer = true;
  std::string mediaenc;               // "", "srtp", "srtp-mand"
  std::string codecs = "PCMU,PCMA";   // account audio_codecs
  bool pacedPlayer = false;           // ALSA pulse (a PulseServer must run) instead of ALSA null
  bool recordAudio = true;            // sndfile dumps of the call audio
  double toneHz = 440;
  // The tone from a WAV at toneRate (aufile, which takes only files at the
  // codec's rate: 8000, or 16000 for G.722) or from ausine (48 kHz only: Opus).
  bool sineSource = false;
  int toneRate = 8000;
  // Video: the account's video codecs ("VP8", "VP9", "VP8,VP9"); empty: no
  // video. The picture is fakevideo's (source and display), at videoSize.
  std::string videoCodecs;
  std::string videoSize = "352x288";
};

// Skips the test where baresip is missing or cannot start here.
#define REQUIRE_BARESIP(b)                                                          \
  do {                                                                              \
    if (!(b).available) GTEST_SKIP() << "baresip is not installed";                 \
    if (!(b).started) GTEST_SKIP() << "baresip did not start here:\n" << (b).Log(); \
  } while (0)

class Baresip {
 public:
  explicit Baresip(BaresipOptions o) : opt_(std::move(o)) {
    dir_ = ScratchDir("baresip");
    available = !Capture("command -v baresip").empty();
    // A start that finds a port taken all the same (by a process outside
    // the tests) is tried again on other ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
      configure();
      if (!available) return;
      child_.Start({"baresip", "-f", dir_.string(), "-v"}, dir_ / "baresip.log");
      started = WaitFor([&] { return TcpReady(ctrlPort) || child_.Exited(); }, 10s) && TcpReady(ctrlPort);
      if (started && !LogHas("ctrl_tcp: failed to listen")) return;
      started = false;
      if (!LogHas("Address already in use")) return;
      child_.Stop();
    }
  }
  ~Baresip() {
    Stop();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }

  void Stop() {
    if (child_.Pid() > 0 && TcpReady(ctrlPort)) Command("quit", "", 300ms);
    child_.Wait(2s);
    child_.Stop();
  }

  // Sends one ctrl_tcp command and returns what came back within `wait`
  // (netstring frames, joined by newlines).
  std::string Command(const std::string& cmd, const std::string& params = "", std::chrono::milliseconds wait = 1s) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(ctrlPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return {};
    }
    std::string body = fmt::format(R"({{"command":"{}","params":"{}","token":"t1"}})", cmd, params);
    std::string frame = fmt::format("{}:{},", body.size(), body);
    (void)!::write(fd, frame.data(), frame.size());
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) {
        in.append(buf, std::size_t(n));
        if (in.find("\"response\":true") != std::string::npos) break;
      }
    }
    ::close(fd);
    return in;
  }

  std::string Log() const { return ReadFile(dir_ / "baresip.log"); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  const fs::path& Dir() const { return dir_; }
  pid_t Pid() const { return child_.Pid(); }

  // What baresip decoded from the network in its calls ("*-dec.wav" of
  // sndfile), the newest file first.
  std::vector<Wav> Decoded() const { return dumps("-dec.wav"); }
  // What it encoded and sent ("*-enc.wav").
  std::vector<Wav> Encoded() const { return dumps("-enc.wav"); }

  bool available = false;
  bool started = false;
  std::uint16_t sipPort = 0;
  std::uint16_t ctrlPort = 0;
  std::uint16_t rtpPorts = 0;  // the first of kRTPPorts
  static constexpr int kRTPPorts = 16;

 private:
  // New ports of our own, and the configuration for them in the folder.
  void configure() {
    // baresip listens for TLS on the SIP port's successor (and takes the
    // next one for websockets where built with them): those stay unused.
    sipPort = testports::Ports(3);
    ctrlPort = testports::Port();
    // RTP/RTCP pairs for its calls (it picks among them at random).
    rtpPorts = testports::Ports(kRTPPorts, true);
    fs::path fx = fs::path(SIPSTACK_FIXTURES) / "baresip";
    std::vector<std::pair<std::string, std::string>> vars = {
        {"@RUNDIR@", dir_.string()},
        {"@SIP_PORT@", std::to_string(sipPort)},
        {"@CTRL_PORT@", std::to_string(ctrlPort)},
        {"@RTP_PORTS@", fmt::format("{}-{}", rtpPorts, rtpPorts + kRTPPorts - 1)},
        {"@PLAYER@", opt_.pacedPlayer ? "alsa,pulse" : "alsa,null"},
        {"@SNDFILE@", opt_.recordAudio ? "module\t\t\tsndfile.so" : "#module sndfile.so"},
        {"@SRTP@", opt_.mediaenc.empty() ? "#module srtp.so" : "module\t\t\tsrtp.so"},
        {"@VIDEO@", opt_.videoCodecs.empty()
                        ? std::string()
                        : fmt::format("module\t\t\tvp8.so\nmodule\t\t\tvp9.so\nmodule\t\t\tfakevideo.so\n"
                                      "video_source\t\tfakevideo,nil\nvideo_display\t\tfakevideo,nil\n"
                                      "video_size\t\t{}\nvideo_bitrate\t\t500000\nvideo_fps\t\t15\n",
                                      opt_.videoSize)},
        {"@CODEC_MODULES@", "module\t\t\tg711.so\nmodule\t\t\tg722.so\nmodule\t\t\topus.so"},
        {"@SOURCE@", opt_.sineSource ? fmt::format("ausine,{}", int(opt_.toneHz))
                                     : "aufile," + (dir_ / "tone.wav").string()},
    };
    Fill(fx / "config.in", dir_ / "config", vars);
    std::string acc = fmt::format("<sip:{}@127.0.0.1", opt_.user);
    if (opt_.registrar) acc += fmt::format(":{}", opt_.registrar);
    acc += ">";
    if (opt_.registrar) acc += ";auth_pass=" + opt_.password + ";regint=300";
    else acc += ";regint=0";
    acc += opt_.autoAnswer ? ";answermode=auto" : ";answermode=manual";
    acc += ";audio_codecs=" + opt_.codecs;
    if (!opt_.videoCodecs.empty()) acc += ";video_codecs=" + opt_.videoCodecs;
    if (!opt_.mediaenc.empty()) acc += ";mediaenc=" + opt_.mediaenc;
    std::ofstream(dir_ / "accounts") << acc << "\n";
    std::ofstream(dir_ / "contacts") << "";
    std::vector<std::int16_t> tone(std::size_t(opt_.toneRate) * 30);
    std::uint64_t ph = 0;
    Sine(tone, opt_.toneRate, opt_.toneHz, 8000, ph);
    WriteWav(dir_ / "tone.wav", opt_.toneRate, tone);
  }

  std::vector<Wav> dumps(const std::string& suffix) const {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        files.emplace_back(e.last_write_time(), e.path());
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<Wav> out;
    for (auto& [t, p] : files)
      if (auto w = ReadWav(p)) out.push_back(std::move(*w));
    return out;
  }

  BaresipOptions opt_;
  fs::path dir_;
  Child child_;
};

}  // namespace peers
