#pragma once
// Our phone on the test bench: a Phone registered as 1001 with kamailio,
// a recorder of what it reports to the App, an audio pump that plays the
// sound device's part at the call's media engine, and a SIPp caller
// through kamailio. Shared by the call end-to-end tests and the call
// benchmark.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_peers.h"
#include "config/config.h"
#include "config/normalize.h"
#include "core/interfaces.h"
#include "media/engine.h"
#include "sip/phone.h"
#include "sipstack/trace.h"
#include "support/event_recorder.h"
#include "support/phone_listeners.h"
#include "video/engine.h"

namespace sip {
// The call's media engine, as the sound devices would reach it.
struct PhoneTestPeer {
  static std::shared_ptr<media::Engine> Engine(Phone& p, const std::string& callId) {
    std::lock_guard l(p.mu_);
    auto it = p.calls_.find(callId);
    return it == p.calls_.end() ? nullptr : it->second->engine;
  }
  static std::size_t Calls(Phone& p) {
    std::lock_guard l(p.mu_);
    return p.calls_.size();
  }
  // The call's video engine, or none.
  static std::shared_ptr<video::VideoEngine> Video(Phone& p, const std::string& callId) {
    Phone::callPtr call;
    {
      std::lock_guard l(p.mu_);
      auto it = p.calls_.find(callId);
      if (it == p.calls_.end()) return nullptr;
      call = it->second;
    }
    return p.videoOf(call);
  }
};
}  // namespace sip

namespace callrig {

using namespace std::chrono_literals;

inline bool registered(const peers::Kamailio& k, const std::string& aor, const std::string& contactPart = "") {
  std::string l = peers::Locations(k);
  return l.find("AoR: " + aor) != std::string::npos &&
         (contactPart.empty() || l.find(contactPart) != std::string::npos);
}

// What the Phone reported to the App, in order.
using Ev = testsupport::CallEvent;
using Recorder = testsupport::EventRecorder;

// The first line of every SIP message our phone sends ("OUT") or receives
// ("IN "), with a steady-clock time stamp in milliseconds. The transport
// trace hook is process-wide: one recorder per test program at a time.
class SIPLines : public sipstack::Tracer {
 public:
  struct Line {
    std::int64_t ms;
    std::string dir;  // "IN " or "OUT"
    std::string text;
  };
  // Installs it; with `echo` every line also goes to stderr.
  static std::shared_ptr<SIPLines> Install(bool echo = false) {
    auto t = std::make_shared<SIPLines>();
    t->echo_ = echo;
    sipstack::SetTracer(t);
    sipstack::SetTransportTrace(true);
    return t;
  }
  static void Uninstall() {
    sipstack::SetTransportTrace(false);
    sipstack::SetTracer(nullptr);
  }
  void SIPTraceRead(std::string_view, std::string_view, std::string_view, std::string_view b) override { put("IN ", b); }
  void SIPTraceWrite(std::string_view, std::string_view, std::string_view, std::string_view b) override {
    put("OUT", b);
  }
  std::vector<Line> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  std::string Dump() {
    std::string out;
    for (auto& l : Lines()) out += fmt::format("{} {} {}\n", l.ms, l.dir, l.text);
    return out;
  }

 private:
  void put(const char* dir, std::string_view b) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch()).count();
    std::string first(b.substr(0, b.find('\r')));
    if (first.empty()) return;  // keepalives
    if (echo_) fmt::print(stderr, "{} {} {}\n", ms, dir, first);
    std::lock_guard l(mu_);
    lines_.push_back({ms, dir, std::move(first)});
  }
  bool echo_ = false;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// With CALLS_E2E_SIP_TRACE set, every SIP message's first line goes to stderr.
inline void traceSIPFromEnv() {
  static bool done = false;
  if (done || !std::getenv("CALLS_E2E_SIP_TRACE")) return;
  done = true;
  SIPLines::Install(true);
}

// Our phone as 1001, serving its UDP+TCP pair and registered with kamailio.
class PhoneRig {
 public:
  // `withSink`: the recorder to report to (a new plain one when none).
  explicit PhoneRig(const peers::Kamailio& kam, std::function<void(config::Account&)> tweak = {},
                    sip::Tuning tuning = {}, std::shared_ptr<Recorder> withSink = nullptr) {
    traceSIPFromEnv();
    sink = withSink ? std::move(withSink) : std::make_shared<Recorder>();
    auto p = sip::NewPhone(sink, nullptr, true, tuning);
    if (!p) {
      error = p.error().Message();
      return;
    }
    phone = *p;
    listeners_.emplace(phone);
    if (!listeners_->Error().empty()) {
      error = listeners_->Error();
      return;
    }
    port = listeners_->Port();
    if (!peers::WaitFor([&] { return phone->LocalPort() == port; })) {
      error = "listener did not start";
      return;
    }
    acc.Server = "127.0.0.1";
    acc.Port = kam.port;
    acc.Account_ = "1001";
    acc.Password = "pass1001";
    acc.DisplayName = "Agent 1001";
    if (tweak) tweak(acc);
    // Over TLS the registrar reaches us on the TLS listener, whose
    // certificate and pins live in a folder of the test's own.
    const bool tls = config::NormalizeTransport(acc.Transport) == "tls";
    if (tls) {
      tlsDir_ = peers::ScratchDir("phone-tls");
      phone->SetTLSDir(tlsDir_.string());
    }
    if (auto st = phone->Register(base::Context::Background(), acc); !st) {
      error = st.error().Message();
      return;
    }
    ready = peers::WaitFor([&] {
      auto st = phone->RegistrarStates();
      return !st.empty() && st[0].OK &&
             registered(kam, acc.Account_, tls ? std::string(";transport=tls") : fmt::format("127.0.0.1:{}", port));
    });
    if (!ready) error = acc.Account_ + " did not register\n" + peers::Locations(kam) + kam.Log();
  }
  ~PhoneRig() {
    listeners_.reset();
    std::error_code ec;
    if (!tlsDir_.empty() && !::testing::Test::HasFailure()) std::filesystem::remove_all(tlsDir_, ec);
  }
  std::shared_ptr<media::Engine> Engine(const std::string& id) { return sip::PhoneTestPeer::Engine(*phone, id); }
  // Waits for a call announced after the first `before` incoming ones and
  // answers it: its id, or empty with `why` said.
  std::string AnswerNext(int before, std::string& why) {
    if (!peers::WaitFor([&] { return sink->Count("incoming") > before; })) {
      why = "no call came in\n" + sink->Dump();
      return {};
    }
    std::string id;
    for (auto& e : sink->All())
      if (e.kind == "incoming") id = e.id;
    if (auto st = phone->Answer(id); !st) {
      why = "answer: " + st.error().Message();
      return {};
    }
    return id;
  }
  std::shared_ptr<video::VideoEngine> Video(const std::string& id) { return sip::PhoneTestPeer::Video(*phone, id); }

  std::shared_ptr<Recorder> sink;
  std::shared_ptr<sip::Phone> phone;
  config::Account acc;
  int port = 0;
  bool ready = false;
  std::string error;  // why it is not ready

 private:
  std::optional<testsupport::PhoneListeners> listeners_;
  std::filesystem::path tlsDir_;
};

// SIPp's media ports: RTP and RTCP of audio from an even port, and the
// pair above it that it takes for video.
inline std::string mediaPorts() { return std::to_string(testports::Ports(4, true)); }

// A SIPp caller 1002 calling our 1001 through kamailio, echoing RTP.
inline std::unique_ptr<peers::Sipp> sippCaller(const peers::Kamailio& k, const std::string& scenario,
                                               std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {fmt::format("127.0.0.1:{}", k.port), "-i", "127.0.0.1", "-p",
                                   std::to_string(testports::Port()), "-s", "1001", "-au", "1002", "-ap", "pass1002",
                                   "-key", "caller", "1002", "-mi", "127.0.0.1", "-mp", mediaPorts(), "-rtp_echo",
                                   "-m", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<peers::Sipp>(scenario, args);
}

// The digits a call's media engine receives as telephone events, in order,
// from its making to its end.
class DigitRecorder {
 public:
  explicit DigitRecorder(std::shared_ptr<media::Engine> e) : engine_(std::move(e)) {
    engine_->SetDTMFListener([this](std::string d) {
      std::lock_guard l(mu_);
      got_ += d;
    });
  }
  ~DigitRecorder() { engine_->SetDTMFListener(nullptr); }
  std::string Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::shared_ptr<media::Engine> engine_;
  std::mutex mu_;
  std::string got_;
};

// Our end of the audio: every 20 ms a period of a sine into the engine's
// microphone side and a period of playout out of it, as the sound device's
// callback would. Keeps what it played.
class AudioPump {
 public:
  AudioPump(std::shared_ptr<media::Engine> e, double hz) : engine_(std::move(e)), hz_(hz) {
    task_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~AudioPump() { Stop(); }
  void Stop() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }
  // The last `ms` of playout.
  std::vector<std::int16_t> Heard(int ms) {
    std::lock_guard l(mu_);
    std::size_t n = std::size_t(rate_ * ms / 1000);
    if (heard_.size() < n) return heard_;
    return std::vector<std::int16_t>(heard_.end() - std::ptrdiff_t(n), heard_.end());
  }
  int Rate() {
    std::lock_guard l(mu_);
    return rate_;
  }
  // Whether the last second of playout carries `hz`.
  bool Hears(double hz) {
    auto h = Heard(1000);
    return peers::CarriesTone(h, Rate(), hz);
  }
  // Whether it carries `hz` all through the last second (a stream, not a
  // burst of it).
  bool HearsThroughout(double hz) {
    auto h = Heard(1000);
    return h.size() >= std::size_t(Rate()) && peers::CarriesToneThroughout(h, Rate(), hz);
  }

 private:
  void run(std::stop_token st) {
    std::uint64_t phase = 0;
    std::vector<std::int16_t> mic, out;
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      int rate = engine_->SampleRate();
      std::size_t n = std::size_t(rate / 50);
      mic.resize(n);
      out.resize(n);
      peers::Sine(mic, rate, hz_, 8000, phase);
      engine_->FeedMic(mic);
      engine_->ReadPlayback(out);
      {
        std::lock_guard l(mu_);
        if (rate != rate_) heard_.clear();
        rate_ = rate;
        heard_.insert(heard_.end(), out.begin(), out.end());
        if (heard_.size() > std::size_t(rate * 10)) heard_.erase(heard_.begin(), heard_.begin() + rate);
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::shared_ptr<media::Engine> engine_;
  double hz_;
  std::mutex mu_;
  int rate_ = 8000;
  std::vector<std::int16_t> heard_;
  std::jthread task_;
};

}  // namespace callrig
