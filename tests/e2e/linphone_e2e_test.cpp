// Our phone against linphone 5.1 (linphone-daemon), both registered at
// kamailio on 127.0.0.1: calls each way with linphone's own codec list and
// with each codec alone, hold and resume, RFC 4733 digits and hang-up from
// either side over UDP and TCP, and SDES-SRTP under each of our policies
// against linphone's media encryption none, optional and mandatory. Audio is
// checked by tone each way: linphone's in-call player sends 440 Hz and its
// playout is recorded; we send 1000 Hz into the call's media engine and read
// its playout, as the sound device would.

#include <strings.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls_rig.h"
#include "config/config.h"
#include "linphone_peer.h"
#include "media/engine.h"
#include "sip/phone.h"

using namespace std::chrono_literals;
using namespace callrig;

namespace {

constexpr double kOurTone = 1000;   // what we send
constexpr double kTheirTone = 440;  // what linphone's player sends

#define REQUIRE_LINPHONE(l)                                                 \
  do {                                                                      \
    if (!(l).available) GTEST_SKIP() << "linphone-daemon is not installed"; \
    ASSERT_TRUE((l).started) << (l).why << "\n" << (l).Log();               \
  } while (0)

// kamailio, linphone as 1002 and our phone as 1001, both registered.
struct Bench {
  explicit Bench(peers::LinphoneOptions o, std::function<void(config::Account&)> tweak = {})
      : kam({}),
        lp([&] {
          o.registrar = kam.port;
          return o;
        }()),
        transport(o.transport) {
    if (!kam.ready || !lp.available || !lp.started) return;
    rig = std::make_unique<PhoneRig>(kam, tweak);
  }
  // Whether both are registered; the failure message otherwise.
  ::testing::AssertionResult Ready() {
    if (!kam.ready) return ::testing::AssertionFailure() << "kamailio did not start\n" << kam.Log();
    if (!rig || !rig->ready) return ::testing::AssertionFailure() << (rig ? rig->error : "no phone");
    std::string contact = transport == "tcp" ? "transport=tcp" : "";
    if (!peers::WaitFor([&] { return registered(kam, "1002", contact); }))
      return ::testing::AssertionFailure() << "linphone did not register\n" << peers::Locations(kam) << lp.SIPLog();
    return ::testing::AssertionSuccess();
  }
  // Ends whatever call a failed case left behind, on both sides.
  void EndCalls() {
    std::set<std::string> open;
    for (auto& e : rig->sink->All()) {
      if (e.kind == "terminated")
        open.erase(e.id);
      else
        open.insert(e.id);
    }
    for (auto& id : open) (void)rig->phone->Hangup(id);
    if (auto id = lp.CallId(); id && !lp.Reached("LinphoneCallReleased")) {
      lp.Command(fmt::format("terminate {}", *id));
      peers::WaitFor([&] { return lp.Reached("LinphoneCallReleased"); });
    }
    peers::WaitFor([&] { return sip::PhoneTestPeer::Calls(*rig->phone) == 0; });
  }
  std::string Uri() const { return fmt::format("sip:1001@127.0.0.1:{}", kam.port); }
  std::string Dump() {
    return "--- our events\n" + rig->sink->Dump() + "--- linphone\n" + lp.EventDump() + lp.SIPLog();
  }

  peers::Kamailio kam;
  peers::Linphone lp;
  std::string transport;
  std::unique_ptr<PhoneRig> rig;
};

// Who starts a call, holds it or ends it.
enum class Side { Ours, Linphone };
const char* sideName(Side s) { return s == Side::Ours ? "ours" : "linphone"; }

// A call set up in one direction and answered (by linphone's automatic
// answer, or by us through the API). Nothing when it did not come up; the
// failure is then recorded.
std::optional<std::string> connect(Bench& b, Side caller) {
  b.lp.ForgetEvents();
  int before = b.rig->sink->Count("established");
  std::string id;
  if (caller == Side::Ours) {
    auto d = b.rig->phone->Dial(base::Context::Background(), "1002");
    if (!d) {
      ADD_FAILURE() << d.error().Message();
      return std::nullopt;
    }
    id = *d;
    if (!b.rig->sink->Wait("established", id)) {
      ADD_FAILURE() << "not established\n" << b.Dump();
      return std::nullopt;
    }
  } else {
    int incoming = b.rig->sink->Count("incoming");
    b.lp.Command("call " + b.Uri());
    if (!peers::WaitFor([&] { return b.rig->sink->Count("incoming") > incoming; })) {
      ADD_FAILURE() << "linphone's call was not announced\n" << b.Dump();
      return std::nullopt;
    }
    for (auto& e : b.rig->sink->All())
      if (e.kind == "incoming") id = e.id;
    if (auto st = b.rig->phone->Answer(id); !st) {
      ADD_FAILURE() << st.error().Message();
      return std::nullopt;
    }
    if (!peers::WaitFor([&] { return b.rig->sink->Count("established") > before; })) {
      ADD_FAILURE() << "not established\n" << b.Dump();
      return std::nullopt;
    }
  }
  if (!b.lp.WaitState("LinphoneCallStreamsRunning")) {
    ADD_FAILURE() << "linphone's streams do not run\n" << b.Dump();
    return std::nullopt;
  }
  return id;
}

// Both tones arrive: linphone's player reaches our playout, our tone
// reaches linphone's playout.
void expectAudioBothWays(Bench& b, AudioPump& pump, const std::string& what) {
  ASSERT_TRUE(b.lp.PlayTone()) << b.lp.EventDump();
  EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(kTheirTone); }, 5s))
      << what << ": linphone's tone not heard (playout at " << pump.Rate() << " Hz)\n"
      << b.Dump();
  EXPECT_TRUE(peers::WaitFor([&] { return b.lp.Hears(kOurTone); }, 5s)) << what << ": our tone not heard by linphone\n"
                                                                        << b.Dump();
  EXPECT_FALSE(pump.Hears(kOurTone)) << what;
  EXPECT_FALSE(b.lp.Hears(kTheirTone)) << what;
}

// The call ends from one side; the other sees it end.
void hangUp(Bench& b, const std::string& id, Side by) {
  auto lpId = b.lp.CallId();
  if (by == Side::Ours) {
    ASSERT_TRUE(b.rig->phone->Hangup(id).has_value());
    auto t = b.rig->sink->Wait("terminated", id, 0ms);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->arg, "local_hangup");
    EXPECT_TRUE(b.lp.WaitState("LinphoneCallReleased")) << "linphone did not see our BYE\n" << b.Dump();
  } else {
    ASSERT_TRUE(lpId);
    b.lp.Command(fmt::format("terminate {}", *lpId));
    auto t = b.rig->sink->Wait("terminated", id);
    ASSERT_TRUE(t) << "linphone's BYE did not reach us\n" << b.Dump();
    EXPECT_EQ(t->arg, "remote_hangup");
    EXPECT_TRUE(b.lp.WaitState("LinphoneCallReleased")) << b.Dump();
  }
  EXPECT_FALSE(b.lp.Reached("LinphoneCallError")) << b.Dump();
  EXPECT_EQ(sip::PhoneTestPeer::Calls(*b.rig->phone), 0u);
}

}  // namespace

// Both register over each transport; kamailio lists linphone's binding with
// the transport it registered over.
TEST(Linphone, RegistersBesideOurPhoneOverUdpAndTcp) {
  for (std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    peers::LinphoneOptions o;
    o.transport = transport;
    Bench b(o, [&](config::Account& a) { a.Transport = transport; });
    REQUIRE_LINPHONE(b.lp);
    ASSERT_TRUE(b.Ready());
    std::string loc = peers::Locations(b.kam);
    EXPECT_NE(loc.find("AoR: 1001"), std::string::npos) << loc;
    if (transport == "tcp") {
      EXPECT_TRUE(std::regex_search(loc, std::regex("sip:1002@127\\.0\\.0\\.1:\\d+;transport=tcp"))) << loc;
    }
  }
}

// Calls each way with linphone's own codec list and with each codec that
// both have, alone: RTP leaves before our sound device feeds, and both tones
// come through. The call settles on the codec
// linphone was left with; with its whole list our offer's answer is PCMA,
// the first format of linphone's answer (RFC 3264: the answerer's order).
TEST(Linphone, CallsBothWaysWithEachCodecCarryBothTones) {
  struct Case {
    std::string linphoneCodec;  // empty: linphone's whole list
    std::string ours;           // the codec we must use ("" for any)
  };
  const std::vector<Case> cases = {
      {"", ""}, {"PCMU/8000/1", "PCMU"}, {"PCMA/8000/1", "PCMA"}, {"G722/8000/1", "G722"}, {"opus/48000/2", "opus"}};
  Bench b({});
  REQUIRE_LINPHONE(b.lp);
  ASSERT_TRUE(b.Ready());
  for (const Case& c : cases) {
    if (!c.linphoneCodec.empty()) {
      ASSERT_TRUE(b.lp.UseCodecs({c.linphoneCodec})) << c.linphoneCodec;
    }
    for (Side caller : {Side::Ours, Side::Linphone}) {
      std::string what = fmt::format("{} calling, linphone codecs {}", sideName(caller),
                                     c.linphoneCodec.empty() ? "default" : c.linphoneCodec);
      SCOPED_TRACE(what);
      [&] {
        auto id = connect(b, caller);
        ASSERT_TRUE(id);
        auto engine = b.rig->Engine(*id);
        ASSERT_TRUE(engine);
        std::string want = c.ours;
        if (want.empty() && caller == Side::Ours) want = "PCMA";
        if (!want.empty()) {
          EXPECT_EQ(strcasecmp(engine->Codec()->Name().c_str(), want.c_str()), 0) << engine->Codec()->Name();
        }
        // A sound device takes a while to deliver its first samples (a
        // PulseAudio capture stream up to 2 s): our RTP must not wait for it.
        EXPECT_TRUE(peers::WaitFor([&] { return engine->Stats().sent >= 25; }, 5s))
            << "no RTP before the sound device feeds: " << engine->Stats().sent << " packets";
        {
          AudioPump pump(engine, kOurTone);
          expectAudioBothWays(b, pump, what);
        }
        hangUp(b, *id, caller == Side::Ours ? Side::Linphone : Side::Ours);
      }();
      b.EndCalls();
    }
  }
}

// Over UDP and TCP, each way: digits each way (RFC 4733), hold from one
// side and resume (the held side stops sending, both tones return after the
// resume), and the hang-up from either side.
TEST(Linphone, HoldDtmfAndHangupFromEitherSideOverUdpAndTcp) {
  struct Case {
    std::string transport;
    Side caller, holder, hanger;
  };
  const std::vector<Case> cases = {
      {"udp", Side::Ours, Side::Ours, Side::Linphone},
      {"udp", Side::Linphone, Side::Linphone, Side::Ours},
      {"tcp", Side::Ours, Side::Linphone, Side::Ours},
      {"tcp", Side::Linphone, Side::Ours, Side::Linphone},
  };
  for (const Case& c : cases) {
    std::string what = fmt::format("{}: {} calls, {} holds, {} hangs up", c.transport, sideName(c.caller),
                                   sideName(c.holder), sideName(c.hanger));
    SCOPED_TRACE(what);
    [&] {
      peers::LinphoneOptions o;
      o.transport = c.transport;
      Bench b(o, [&](config::Account& a) { a.Transport = c.transport; });
      REQUIRE_LINPHONE(b.lp);
      ASSERT_TRUE(b.Ready());
      auto id = connect(b, c.caller);
      ASSERT_TRUE(id);
      auto engine = b.rig->Engine(*id);
      ASSERT_TRUE(engine);
      std::mutex dmu;
      std::string digits;
      engine->SetDTMFListener([&](std::string d) {
        std::lock_guard l(dmu);
        digits += d;
      });
      {
        AudioPump pump(engine, kOurTone);
        expectAudioBothWays(b, pump, what);

        // Ours to linphone, one digit's events at a time.
        for (std::string d : {"5", "#"}) {
          std::string before = b.lp.Digits();
          ASSERT_TRUE(b.rig->phone->SendDTMF(*id, d).has_value());
          EXPECT_TRUE(peers::WaitFor([&] { return b.lp.Digits() == before + d; }, 5s))
              << "linphone got \"" << b.lp.Digits() << "\"\n"
              << b.Dump();
        }
        // Linphone's to us.
        auto lpId = b.lp.CallId();
        ASSERT_TRUE(lpId);
        for (std::string d : {"7", "*"}) {
          ASSERT_TRUE(b.lp.SendDigit(d)) << b.Dump();
          EXPECT_TRUE(peers::WaitFor(
              [&] {
                std::lock_guard l(dmu);
                return digits.ends_with(d);
              },
              5s))
              << "we got \"" << digits << "\"\n"
              << b.Dump();
        }

        // Hold: linphone sees it, and the media of the call stop both ways.
        auto sentStalls = [&] {
          auto a = engine->Stats().sent;
          std::this_thread::sleep_for(300ms);
          return engine->Stats().sent == a;
        };
        auto receivedStalls = [&] {
          auto a = engine->Stats().received;
          std::this_thread::sleep_for(300ms);
          return engine->Stats().received == a;
        };
        if (c.holder == Side::Ours) {
          ASSERT_TRUE(b.rig->phone->Mute(*id, true).has_value());
          EXPECT_TRUE(b.lp.WaitState("LinphoneCallPausedByRemote")) << b.Dump();
          EXPECT_TRUE(peers::WaitFor(receivedStalls, 5s)) << "linphone still sends while held\n" << b.Dump();
          EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(kTheirTone); }, 5s));
          // Forgotten before the resume: its own events may come before
          // Mute returns.
          b.lp.ForgetEvents();
          ASSERT_TRUE(b.rig->phone->Mute(*id, false).has_value());
        } else {
          b.lp.Command(fmt::format("call-pause {}", *lpId));
          EXPECT_TRUE(b.lp.WaitState("LinphoneCallPaused")) << b.Dump();
          EXPECT_TRUE(peers::WaitFor(sentStalls, 5s)) << "we still send while linphone holds\n" << b.Dump();
          b.lp.ForgetEvents();
          b.lp.Command(fmt::format("call-resume {}", *lpId));
        }
        EXPECT_TRUE(b.lp.WaitState("LinphoneCallStreamsRunning")) << "no resume\n" << b.Dump();
        expectAudioBothWays(b, pump, what + ", resumed");
      }
      engine->SetDTMFListener(nullptr);
      hangUp(b, *id, c.hanger);
      EXPECT_EQ(b.rig->sink->Count("terminated"), 1) << b.Dump();
      EXPECT_EQ(b.rig->sink->Count("failed"), 0) << b.Dump();
      if (c.transport == "tcp") {
        EXPECT_TRUE(std::regex_search(b.kam.Log(), std::regex("REQ (INVITE|BYE) sip:[^ ]* from tcp:"))) << b.kam.Log();
      }
    }();
  }
}

// SDES-SRTP: every one of our policies against linphone's none, optional
// ("srtp", plain calls allowed) and mandatory encryption, each way. A pair
// that can agree on keys carries both tones encrypted both ways (linphone
// decodes our tone only when it decrypts us, and we hear its tone only when
// we decrypt it); a pair that allows plain media carries them in the clear;
// a pair that cannot work fails at set-up (488), reported as a failure,
// never as an encrypted call.
TEST(Linphone, SrtpPoliciesAgainstLinphoneEncryption) {
  enum class Want {
    Encrypted,
    Plain,
    PlainAfter488,  // our 488 to its RTP/SAVP offer, then its plain retry
    Refused,
  };
  struct Case {
    std::string policy;
    Want out;  // we call linphone
    Want in;   // linphone calls us
  };
  struct Mode {
    std::string encryption;
    std::vector<Case> cases;
  };
  // linphone with encryption offers RTP/SAVP with crypto lines (optional:
  // a plain RTP/AVP call again after a 488); as the answerer, also without
  // encryption of its own, it takes keys from an RTP/SAVP offer only and
  // ignores crypto lines on RTP/AVP. We offer RTP/SAVP under "required"
  // only, crypto lines on RTP/AVP under "preferred".
  const std::vector<Mode> modes = {
      {"none",
       {{"off", Want::Plain, Want::Plain},
        {"supported", Want::Plain, Want::Plain},
        {"preferred", Want::Plain, Want::Plain},
        {"required", Want::Encrypted, Want::Refused}}},
      {"srtp",
       {{"off", Want::Plain, Want::PlainAfter488},
        {"supported", Want::Plain, Want::Encrypted},
        {"preferred", Want::Plain, Want::Encrypted},
        {"required", Want::Encrypted, Want::Encrypted}}},
      {"srtp-mandatory",
       {{"off", Want::Refused, Want::Refused},
        {"supported", Want::Refused, Want::Encrypted},
        {"preferred", Want::Refused, Want::Encrypted},
        {"required", Want::Encrypted, Want::Encrypted}}},
  };
  for (const Mode& m : modes) {
    peers::LinphoneOptions o;
    o.encryption = m.encryption;
    Bench b(o);
    REQUIRE_LINPHONE(b.lp);
    ASSERT_TRUE(b.Ready());
    for (const Case& c : m.cases) {
      b.rig->acc.SRTP = c.policy;
      ASSERT_TRUE(b.rig->phone->Register(base::Context::Background(), b.rig->acc).has_value());
      ASSERT_TRUE(peers::WaitFor([&] {
        auto st = b.rig->phone->RegistrarStates();
        return !st.empty() && st[0].OK;
      })) << "not registered again";
      for (Side caller : {Side::Ours, Side::Linphone}) {
        Want want = caller == Side::Ours ? c.out : c.in;
        std::string what =
            fmt::format("our srtp \"{}\", linphone \"{}\", {} calling", c.policy, m.encryption, sideName(caller));
        SCOPED_TRACE(what);
        [&] {
          int established = b.rig->sink->Count("established");
          int terminated = b.rig->sink->Count("terminated");
          int incoming = b.rig->sink->Count("incoming");
          std::size_t refusals = b.lp.Count488();
          if (want == Want::Refused) {
            b.lp.ForgetEvents();
            if (caller == Side::Ours) {
              auto id = b.rig->phone->Dial(base::Context::Background(), "1002");
              ASSERT_TRUE(id.has_value()) << id.error().Message();
              auto t = b.rig->sink->Wait("terminated", *id);
              ASSERT_TRUE(t) << b.Dump();
              EXPECT_EQ(t->arg, "failed") << b.Dump();
              auto f = b.rig->sink->Wait("failed", *id, 0ms);
              ASSERT_TRUE(f) << b.Dump();
              EXPECT_TRUE(f->arg.starts_with("488")) << f->arg;
            } else {
              b.lp.Command("call " + b.Uri());
              EXPECT_TRUE(peers::WaitFor([&] { return b.lp.Reached("LinphoneCallReleased"); }))
                  << "linphone's call did not end\n"
                  << b.Dump();
              ASSERT_TRUE(peers::WaitFor([&] { return b.rig->sink->Count("terminated") > terminated; })) << b.Dump();
              EXPECT_EQ(b.rig->sink->All().back().arg, "failed") << b.Dump();
              EXPECT_EQ(b.rig->sink->Count("incoming"), incoming) << "announced although refused\n" << b.Dump();
            }
            // linphone's log is written a moment after its answer went out
            EXPECT_TRUE(peers::WaitFor([&] { return b.lp.Count488() > refusals; })) << b.Dump();
            EXPECT_EQ(b.rig->sink->Count("established"), established) << "a call that cannot work came up\n"
                                                                      << b.Dump();
            EXPECT_FALSE(b.lp.Reached("LinphoneCallStreamsRunning")) << b.Dump();
            EXPECT_TRUE(peers::WaitFor([&] { return sip::PhoneTestPeer::Calls(*b.rig->phone) == 0; }));
            // linphone refusing our offer never had a call.
            EXPECT_TRUE(peers::WaitFor([&] { return !b.lp.CallId() || b.lp.Reached("LinphoneCallReleased"); }))
                << b.Dump();
          } else {
            auto id = connect(b, caller);
            ASSERT_TRUE(id);
            auto engine = b.rig->Engine(*id);
            ASSERT_TRUE(engine);
            EXPECT_EQ(engine->SRTPActive(), want == Want::Encrypted) << b.Dump();
            if (want == Want::PlainAfter488) {
              // linphone's log is written a moment after its answer went out
            EXPECT_TRUE(peers::WaitFor([&] { return b.lp.Count488() > refusals; })) << b.Dump();
            }
            {
              AudioPump pump(engine, kOurTone);
              expectAudioBothWays(b, pump, what);
            }
            // Still up on linphone's side: it did not refuse what we agreed.
            EXPECT_FALSE(b.lp.Reached("LinphoneCallEnd")) << b.Dump();
            hangUp(b, *id, Side::Ours);
          }
        }();
        b.EndCalls();
      }
    }
  }
}
