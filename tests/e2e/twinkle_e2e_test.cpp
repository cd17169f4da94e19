// Our phone against twinkle 1.10 (its command-line mode), both registered at
// kamailio on 127.0.0.1: calls each way, RFC 4733 digits each way, the
// hang-up from either side, and hold and resume from either side, after
// each of which both tones come back. twinkle starts a new RTP stream (a
// new SSRC, a random sequence number) at every hold and resume, so every
// resume checks that our playout follows a far end that changes its
// source. twinkle sends 440 Hz (its microphone is the sound server's tone)
// and plays out to the sound server's speaker, which is recorded; we send
// 1000 Hz into the call's media engine and read its playout, as the sound
// device would.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "calls_rig.h"
#include "media/engine.h"
#include "sip/phone.h"
#include "twinkle_peer.h"

using namespace std::chrono_literals;
using namespace callrig;

namespace {

constexpr double kOurTone = 1000;   // what we send
constexpr double kTheirTone = 440;  // what twinkle's microphone hears

enum class Side { Ours, Twinkle };
const char* sideName(Side s) { return s == Side::Ours ? "we" : "twinkle"; }

// What twinkle prints at each step of a call.
constexpr const char* kIncoming = "incoming call";
constexpr const char* kAnswered = "far end answered call";
constexpr const char* kEndedHere = "Line 1: call ended";   // by its own BYE
constexpr const char* kEndedThere = "far end ended call";  // by ours

// The sound server (twinkle's sound card), kamailio, twinkle as 1002 and
// our phone as 1001, both registered.
struct Bench {
  // `tls`: our phone registers over TLS (twinkle stays on UDP).
  explicit Bench(bool tls = false)
      : kam(tls ? std::vector<std::string>{"WITH_TLS"} : std::vector<std::string>{}), tw([&] {
          // twinkle opens its sound devices at each call: the server's tone
          // and the speaker's recording are there before it starts.
          micReady = pulse.AddMicTone(kTheirTone) && pulse.RecordSpeaker();
          return kam.port;
        }()) {
    if (!kam.ready || !tw.started) return;
    if (tls)
      rig = std::make_unique<PhoneRig>(kam, [&](config::Account& a) {
        a.Port = kam.tlsPort;
        a.Transport = "tls";
      });
    else
      rig = std::make_unique<PhoneRig>(kam);
  }
  ::testing::AssertionResult Ready() {
    if (!pulse.ready) return ::testing::AssertionFailure() << pulse.why;
    if (!micReady) return ::testing::AssertionFailure() << "no microphone tone or speaker recording";
    if (!kam.ready) return ::testing::AssertionFailure() << "kamailio did not start\n" << kam.Log();
    if (!tw.started) return ::testing::AssertionFailure() << tw.why << "\n" << tw.Output() << tw.Log();
    if (!rig || !rig->ready) return ::testing::AssertionFailure() << (rig ? rig->error : "no phone");
    if (!peers::WaitFor([&] { return registered(kam, "1002", fmt::format("127.0.0.1:{}", tw.sipPort)); }))
      return ::testing::AssertionFailure() << "twinkle is not in the location table\n" << peers::Locations(kam);
    return ::testing::AssertionSuccess();
  }
  std::string Uri() const { return fmt::format("sip:1001@127.0.0.1:{}", kam.port); }
  std::string Dump() {
    return "--- our events\n" + rig->sink->Dump() + "--- twinkle\n" + tw.Output() + "--- twinkle's log\n" + tw.Log();
  }

  peers::PulseServer pulse;
  bool micReady = false;
  peers::Kamailio kam;
  peers::Twinkle tw;
  std::unique_ptr<PhoneRig> rig;
};

#define REQUIRE_TWINKLE(b)                                                  \
  do {                                                                      \
    if (!(b).tw.available) GTEST_SKIP() << "twinkle is not installed";      \
    ASSERT_TRUE((b).Ready());                                               \
  } while (0)

// A call from `caller`, answered by the other side; our call's id. A call
// twinkle is told to place just after it took our BYE is dropped without a
// word (its line is still being cleared): the tests let twinkle hang up
// the call before one it places.
std::optional<std::string> connect(Bench& b, Side caller) {
  std::size_t answered = b.tw.Count(kAnswered), incoming = b.tw.Count(kIncoming);
  int established = b.rig->sink->Count("established");
  std::string id;
  if (caller == Side::Ours) {
    auto dialled = b.rig->phone->Dial(base::Context::Background(), "1002");
    if (!dialled) {
      ADD_FAILURE() << dialled.error().Message();
      return std::nullopt;
    }
    id = *dialled;
    if (!b.tw.WaitMore(kIncoming, incoming)) {
      ADD_FAILURE() << "twinkle did not ring\n" << b.Dump();
      return std::nullopt;
    }
    b.tw.Command("answer");
  } else {
    int before = b.rig->sink->Count("incoming");
    b.tw.Command("call " + b.Uri());
    std::string why;
    id = b.rig->AnswerNext(before, why);
    if (id.empty()) {
      ADD_FAILURE() << "twinkle's call: " << why << b.Dump();
      return std::nullopt;
    }
    if (!b.tw.WaitMore(kAnswered, answered)) {
      ADD_FAILURE() << "twinkle did not see our answer\n" << b.Dump();
      return std::nullopt;
    }
  }
  if (!peers::WaitFor([&] { return b.rig->sink->Count("established") > established; })) {
    ADD_FAILURE() << "not established\n" << b.Dump();
    return std::nullopt;
  }
  return id;
}

// Both tones arrive as streams: twinkle's at our playout, ours at its
// speaker, each through a whole second and without the other's.
void expectAudioBothWays(Bench& b, AudioPump& pump, const std::string& what) {
  EXPECT_TRUE(peers::WaitFor([&] { return pump.HearsThroughout(kTheirTone); }, 5s))
      << what << ": twinkle's tone not heard at our speaker\n"
      << b.Dump();
  auto speaker = [&] { return b.pulse.SpeakerTail(1000); };
  EXPECT_TRUE(peers::WaitFor([&] { return peers::CarriesToneThroughout(speaker(), 8000, kOurTone); }, 5s))
      << what << ": our tone not heard at twinkle's speaker\n"
      << b.Dump();
  EXPECT_FALSE(pump.Hears(kOurTone)) << what;
  EXPECT_FALSE(peers::CarriesTone(speaker(), 8000, kTheirTone)) << what;
}

// The call ends from one side; the other sees it end.
void hangUp(Bench& b, const std::string& id, Side by) {
  const char* end = by == Side::Ours ? kEndedThere : kEndedHere;
  std::size_t ended = b.tw.Count(end);
  if (by == Side::Ours) {
    ASSERT_TRUE(b.rig->phone->Hangup(id).has_value());
    auto t = b.rig->sink->Wait("terminated", id, 0ms);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->arg, "local_hangup");
  } else {
    b.tw.Command("bye");
    auto t = b.rig->sink->Wait("terminated", id);
    ASSERT_TRUE(t) << "twinkle's BYE did not reach us\n" << b.Dump();
    EXPECT_EQ(t->arg, "remote_hangup");
  }
  EXPECT_TRUE(b.tw.WaitMore(end, ended)) << b.Dump();
  EXPECT_TRUE(b.tw.WaitIdle()) << "twinkle's media did not stop\n" << b.Dump();
  EXPECT_EQ(sip::PhoneTestPeer::Calls(*b.rig->phone), 0u);
  EXPECT_EQ(b.rig->sink->Count("failed"), 0) << b.Dump();
}

// A check that a counter stood still for 300 ms.
template <typename F>
auto stalls(F count) {
  return [count] {
    auto a = count();
    std::this_thread::sleep_for(300ms);
    return count() == a;
  };
}

// The o= versions of the descriptions twinkle took from us (its log holds
// every message it received) in the call whose session came last, in the
// order they came; ours name no user ("o=- ").
std::vector<std::uint64_t> ourSDPVersions(const std::string& log) {
  static const std::regex origin(R"(\no=- (\d+) (\d+) IN IP4 )");
  std::vector<std::pair<std::string, std::uint64_t>> all;
  for (std::sregex_iterator it(log.begin(), log.end(), origin), end; it != end; ++it)
    all.emplace_back((*it)[1].str(), std::stoull((*it)[2].str()));
  std::vector<std::uint64_t> out;
  for (auto& [session, version] : all)
    if (session == all.back().first) out.push_back(version);
  return out;
}

}  // namespace

// Each way: both tones come through, digits go each way as telephone
// events, and the side that did not call hangs up.
TEST(Twinkle, CallsBothWaysCarryToneAndDigits) {
  Bench b;
  REQUIRE_TWINKLE(b);
  for (Side caller : {Side::Ours, Side::Twinkle}) {
    std::string what = fmt::format("{} calling", sideName(caller));
    SCOPED_TRACE(what);
    auto id = connect(b, caller);
    ASSERT_TRUE(id);
    auto engine = b.rig->Engine(*id);
    ASSERT_TRUE(engine);
    {
      DigitRecorder digits(engine);
      AudioPump pump(engine, kOurTone);
      expectAudioBothWays(b, pump, what);
      // Ours to twinkle, one digit at a time.
      for (std::string d : {"5", "#"}) {
        std::size_t before = b.tw.Count("DTMF detected: " + d);
        ASSERT_TRUE(b.rig->phone->SendDTMF(*id, d).has_value());
        EXPECT_TRUE(b.tw.WaitMore("DTMF detected: " + d, before, 5s)) << b.Dump();
      }
      // twinkle's to us.
      b.tw.Command("dtmf 7*");
      EXPECT_TRUE(peers::WaitFor([&] { return digits.Got() == "7*"; }, 5s))
          << "we got \"" << digits.Got() << "\"\n"
          << b.Dump();
    }
    hangUp(b, *id, caller == Side::Ours ? Side::Twinkle : Side::Ours);
  }
}

// Each way, hold and resume from our side and from twinkle's, twice each:
// the held side stops sending, and after every resume both tones return
// (each time twinkle sends a new stream), and each of our descriptions
// carries a higher version than the one before. The side that did not call hangs
// up (see connect: twinkle's call comes after its own BYE).
TEST(Twinkle, HoldAndResumeFromEitherSideBringBothTonesBack) {
  Bench b;
  REQUIRE_TWINKLE(b);
  for (Side caller : {Side::Ours, Side::Twinkle}) {
    SCOPED_TRACE(fmt::format("{} calling", sideName(caller)));
    auto id = connect(b, caller);
    ASSERT_TRUE(id);
    auto engine = b.rig->Engine(*id);
    ASSERT_TRUE(engine);
    {
      AudioPump pump(engine, kOurTone);
      expectAudioBothWays(b, pump, "before any hold");
      int round = 0;
      for (Side holder : {Side::Ours, Side::Twinkle, Side::Ours, Side::Twinkle}) {
        std::string what = fmt::format("hold {} by {}", ++round, sideName(holder));
        SCOPED_TRACE(what);
        if (holder == Side::Ours) {
          ASSERT_TRUE(b.rig->phone->Mute(*id, true).has_value());
          EXPECT_TRUE(peers::WaitFor(stalls([&] { return engine->Stats().received; }), 5s))
              << "twinkle still sends while held\n"
              << b.Dump();
        } else {
          b.tw.Command("hold");
          EXPECT_TRUE(peers::WaitFor(stalls([&] { return engine->Stats().sent; }), 5s))
              << "we still send while twinkle holds\n"
              << b.Dump();
        }
        EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(kTheirTone); }, 5s)) << b.Dump();
        if (holder == Side::Ours)
          ASSERT_TRUE(b.rig->phone->Mute(*id, false).has_value());
        else
          b.tw.Command("retrieve");
        expectAudioBothWays(b, pump, what + ", resumed");
      }
    }
    // Each hold and resume changed our description (offer or answer): its
    // version rose each time and never fell (a peer may ignore a changed
    // description that keeps its version).
    auto versions = ourSDPVersions(b.tw.Log());
    EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end())) << fmt::format("{}", fmt::join(versions, " "));
    EXPECT_GE(std::set<std::uint64_t>(versions.begin(), versions.end()).size(), 9u)
        << fmt::format("{}", fmt::join(versions, " "));
    hangUp(b, *id, caller == Side::Ours ? Side::Twinkle : Side::Ours);
    EXPECT_EQ(b.rig->sink->Count("holdFailed"), 0) << b.Dump();
  }
}

// Our phone on TLS, twinkle on UDP: twinkle's call reaches us through
// kamailio, is answered (twinkle's ACK comes back: established), held from
// our side and hung up by us, twinkle seeing each step. Nothing twinkle
// got from us asks for TLS on its own hop (a sips Contact would).
TEST(Twinkle, CallFromUdpToOurTlsPhoneAnsweredHeldAndHungUp) {
  Bench b(true);
  REQUIRE_TWINKLE(b);
  auto id = connect(b, Side::Twinkle);
  ASSERT_TRUE(id);
  auto engine = b.rig->Engine(*id);
  ASSERT_TRUE(engine);
  {
    AudioPump pump(engine, kOurTone);
    expectAudioBothWays(b, pump, "answered");
    // Held: twinkle took our re-INVITE and stops sending.
    ASSERT_TRUE(b.rig->phone->Mute(*id, true).has_value());
    EXPECT_TRUE(peers::WaitFor(stalls([&] { return engine->Stats().received; }), 5s))
        << "twinkle still sends while held\n"
        << b.Dump();
  }
  hangUp(b, *id, Side::Ours);
  EXPECT_EQ(b.rig->sink->Count("holdFailed"), 0) << b.Dump();
  const std::string got = b.tw.Log();
  EXPECT_NE(got.find("Contact: <sip:1001@127.0.0.1:"), std::string::npos) << got;
  EXPECT_EQ(got.find("sips:"), std::string::npos) << got;
}
