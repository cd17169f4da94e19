// Calls of the Phone against real peers on 127.0.0.1, through kamailio:
// SIPp callers and callees (scenarios that check the SDP of hold and resume,
// RTP echo) and baresip (auto-answer, a 440 Hz tone as its microphone, the
// decoded audio recorded). Our side of the audio is fed and read straight at
// the call's media engine, 20 ms at a time, as the sound device would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls_rig.h"
#include "support/log_file.h"
#include "config/config.h"
#include "core/interfaces.h"
#include "media/engine.h"
#include "sip/phone.h"
#include "support/udp_peer.h"

using namespace std::chrono_literals;
using namespace callrig;
namespace fs = std::filesystem;

namespace {

// One sound server per test program, started by the first test that runs
// baresip: baresip's player is then paced by its null sink instead of
// spinning a core. Stopped when the program's tests end.
class PulseEnv : public ::testing::Environment {
 public:
  static peers::PulseServer& Get() {
    if (!server) server = new peers::PulseServer();
    return *server;
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }

 private:
  static inline peers::PulseServer* server = nullptr;
};
[[maybe_unused]] auto* const pulseEnv = ::testing::AddGlobalTestEnvironment(new PulseEnv);

peers::BaresipOptions baresipOpts(std::uint16_t kamPort) {
  peers::BaresipOptions o;
  o.registrar = kamPort;
  o.pacedPlayer = PulseEnv::Get().ready;
  return o;
}

// SIPp registers `user` with its contact on `port` (a UAS scenario then
// runs on the same port).
bool sippRegister(const peers::Kamailio& k, const std::string& user, std::uint16_t port) {
  peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", k.port), "-i", "127.0.0.1", "-p", std::to_string(port),
                                   "-s", user, "-au", user, "-ap", "pass" + user, "-key", "expires", "300", "-m", "1"});
  int rc = reg.Wait(10s);
  if (rc != 0) ADD_FAILURE() << "SIPp REGISTER: " << rc << "\n" << reg.Logs();
  return rc == 0;
}

// A SIPp callee registered as 1002 behind kamailio, echoing RTP.
std::unique_ptr<peers::Sipp> sippCallee(const peers::Kamailio& k, const std::string& scenario,
                                        std::vector<std::string> extra = {}) {
  std::string why;
  // A SIPp that ends before it holds its port (one it could not bind) is
  // started once more on ports of its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint16_t sp = testports::Port();
    if (!sippRegister(k, "1002", sp)) return nullptr;
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(sp), "-s", "1002", "-mi", "127.0.0.1",
                                     "-mp", mediaPorts(), "-rtp_echo", "-m", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sipp = std::make_unique<peers::Sipp>(scenario, args);
    // A call placed before the callee listens waits on the proxy's
    // retransmissions of the INVITE, which a test's dialling deadline may not
    // outlast on a busy machine.
    peers::WaitFor([&] { return peers::UdpHeld(sp) || sipp->Exited(); }, 30s);
    if (peers::UdpHeld(sp)) return sipp;
    why += fmt::format("SIPp callee {} on port {} {}:\n{}\n", scenario, sp,
                       sipp->Exited() ? "ended before it held its port" : "did not hold its port within 30 s",
                       sipp->Logs());
  }
  ADD_FAILURE() << why;
  return nullptr;
}

bool logHas(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

}  // namespace

// The harness itself: baresip registers through kamailio and answers a
// SIPp caller by itself; what it sent is its 440 Hz tone.
TEST(CallPeers, BaresipRegistersAndAnswersSippThroughKamailio) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  peers::Baresip bs(baresipOpts(kam.port));
  REQUIRE_BARESIP(bs);
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002", fmt::format("127.0.0.1:{}", bs.sipPort)); }))
      << peers::Locations(kam) << bs.Log();
  std::vector<std::string> args = {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                   std::to_string(testports::Port()), "-s", "1002", "-au", "1001", "-ap", "pass1001",
                                   "-key", "caller", "1001", "-mi", "127.0.0.1", "-mp", mediaPorts(), "-m", "1",
                                   "-d", "1500"};
  peers::Sipp uac("uac_auth.xml", args);
  EXPECT_EQ(uac.Wait(15s), 0) << uac.Logs() << bs.Log();
  EXPECT_TRUE(bs.LogHas("Call established")) << bs.Log();
  bs.Stop();
  auto enc = bs.Encoded();
  ASSERT_FALSE(enc.empty()) << bs.Log();
  EXPECT_TRUE(peers::CarriesTone(enc.front().samples, enc.front().rate, 440)) << enc.front().samples.size();
  EXPECT_FALSE(peers::CarriesTone(enc.front().samples, enc.front().rate, 1000));
}

// ---------------------------------------------------------------------------
// Our phone calls.

// SIPp answers and echoes our RTP: the tone we send comes back decoded.
// Hold and resume go out as re-INVITEs with a=sendonly and a=sendrecv (the
// scenario fails on any other direction); our hang-up sends the BYE.
TEST(OutgoingCall, EchoedAudioHoldResumeAndLocalHangup) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_hold.xml");
  ASSERT_TRUE(uas);

  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs();
  auto ringing = rig.sink->Wait("ringing", *id, 0ms);
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->arg, "plain");  // a 180 without SDP: no early media
  auto engine = rig.Engine(*id);
  ASSERT_TRUE(engine);
  {
    AudioPump pump(engine, 1000);
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "no echo of our tone";
    EXPECT_TRUE(peers::WaitFor([&] {
      auto st = engine->Stats();
      return st.sent > 50 && st.received > 50;
    }));

    // On hold our microphone is not sent: the echo falls silent. The
    // scenario checks the re-INVITEs' directions.
    ASSERT_TRUE(rig.phone->Mute(*id, true).has_value());
    EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(1000); }, 5s)) << "still sending on hold";
    ASSERT_TRUE(rig.phone->Mute(*id, false).has_value());
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "no audio after resume";
  }
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  auto t = rig.sink->Wait("terminated", *id, 0ms);  // reported before Hangup returned
  ASSERT_TRUE(t);
  EXPECT_EQ(t->arg, "local_hangup");
  EXPECT_EQ(uas->Wait(15s), 0) << uas->Logs();
  EXPECT_EQ(rig.sink->Count("terminated"), 1);
  EXPECT_EQ(rig.sink->Count("failed"), 0);
}

// The callee hangs up: its BYE along kamailio's route set ends the call.
TEST(OutgoingCall, RemoteByeEndsTheCall) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_bye.xml", {"-d", "1000"});
  ASSERT_TRUE(uas);
  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs();
  auto t = rig.sink->Wait("terminated", *id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uas->Logs();
  EXPECT_EQ(t->arg, "remote_hangup");
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  EXPECT_EQ(rig.sink->Count("terminated"), 1);
  EXPECT_EQ(sip::PhoneTestPeer::Calls(*rig.phone), 0u);
  EXPECT_EQ(rig.phone->Hangup(*id).error().Message(), "通话不存在");
}

// Hanging up while the callee rings: CANCEL (the callee answers it and
// sends 487), "local_hangup" before Hangup returns, no failure report.
// Hold is refused while the call is not answered.
TEST(OutgoingCall, HangupWhileRingingCancels) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_ring.xml");
  ASSERT_TRUE(uas);
  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("ringing", *id)) << rig.sink->Dump() << uas->Logs();
  auto hold = rig.phone->Mute(*id, true);
  ASSERT_FALSE(hold.has_value());
  EXPECT_EQ(hold.error().Message(), "通话未接通，无法保持");
  auto second = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "已有通话进行中，无法发起新的呼叫");
  // Reject is for incoming calls only and leaves this one alone.
  auto rej = rig.phone->Reject(*id, 486);
  ASSERT_FALSE(rej.has_value());
  EXPECT_EQ(rej.error().Message(), "通话不存在");
  EXPECT_EQ(rig.sink->Count("terminated"), 0);

  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  auto t = rig.sink->Wait("terminated", *id, 0ms);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->arg, "local_hangup");
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  std::this_thread::sleep_for(300ms);  // a bounded check: nothing more may follow the 487
  EXPECT_EQ(rig.sink->Count("terminated"), 1) << rig.sink->Dump();
  EXPECT_EQ(rig.sink->Count("failed"), 0) << rig.sink->Dump();
}

// A busy callee: "486 Busy Here" as the failure, then "failed".
TEST(OutgoingCall, BusyCalleeFailsTheCall) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_busy.xml");
  ASSERT_TRUE(uas);
  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto t = rig.sink->Wait("terminated", *id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uas->Logs();
  EXPECT_EQ(t->arg, "failed");
  auto f = rig.sink->Wait("failed", *id, 0ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->arg, "486 Busy Here");
  auto evs = rig.sink->All();
  EXPECT_EQ(evs.back().kind, "terminated");  // the failure comes first
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
}

// baresip answers by itself: its 440 Hz tone reaches our playout and our
// 1000 Hz tone reaches its decoder.
TEST(OutgoingCall, BaresipAnswersAndAudioFlowsBothWays) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  peers::Baresip bs(baresipOpts(kam.port));
  REQUIRE_BARESIP(bs);
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();

  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << bs.Log();
  auto engine = rig.Engine(*id);
  ASSERT_TRUE(engine);
  {
    AudioPump pump(engine, 1000);
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(440); }, 5s)) << "baresip's tone not heard";
    EXPECT_FALSE(pump.Hears(1000));
    EXPECT_TRUE(peers::WaitFor([&] {
      auto st = engine->Stats();
      return st.sent > 50 && st.received > 50;
    }));
  }
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  EXPECT_EQ(rig.sink->Wait("terminated", *id, 0ms)->arg, "local_hangup");
  EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas("terminated"); })) << bs.Log();
  bs.Stop();
  auto dec = bs.Decoded();
  ASSERT_FALSE(dec.empty()) << bs.Log();
  EXPECT_TRUE(peers::CarriesTone(dec.front().samples, dec.front().rate, 1000))
      << "our tone not decoded by baresip: " << dec.front().samples.size() << " samples, energy "
      << peers::ToneEnergy(dec.front().samples, dec.front().rate, 1000) << "\n" << bs.Log();
}

// ---------------------------------------------------------------------------
// Calls to our phone.

// A SIPp caller through kamailio: announced, answered through the API,
// our tone comes back through its RTP echo; a second caller meanwhile gets
// 486 and is not announced; the caller's BYE ends the call.
TEST(IncomingCall, AnsweredWithAudioSecondCallerBusyAndRemoteBye) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uac = sippCaller(kam, "uac_auth.xml", {"-d", "4000"});

  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(in->in.Remote, "1002");
  EXPECT_EQ(in->in.RemoteName, "Caller 1002");
  EXPECT_FALSE(in->in.AutoAnswer);
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << uac->Logs();
  auto engine = rig.Engine(in->id);
  ASSERT_TRUE(engine);
  {
    AudioPump pump(engine, 1000);
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "no echo of our tone";

    auto busy = sippCaller(kam, "uac_auth_refused.xml");
    EXPECT_EQ(busy->Wait(10s), 0) << busy->Logs();
    EXPECT_TRUE(logHas(busy->Logs(), "SIP/2.0 486 Busy Here")) << busy->Logs();
    EXPECT_EQ(rig.sink->Count("incoming"), 1) << rig.sink->Dump();
    EXPECT_TRUE(pump.Hears(1000)) << "the first call lost its audio";
  }
  auto t = rig.sink->Wait("terminated", in->id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(t->arg, "remote_hangup");
  EXPECT_EQ(uac->Wait(10s), 0) << uac->Logs();
  EXPECT_EQ(rig.sink->Count("terminated"), 1) << rig.sink->Dump();
}

// The caller gives up while we ring: 487 to its INVITE, "remote_cancel" once.
TEST(IncomingCall, CallerCancelsWhileRinging) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uac = sippCaller(kam, "uac_auth_cancel.xml", {"-d", "800"});
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << uac->Logs();
  auto t = rig.sink->Wait("terminated", in->id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(t->arg, "remote_cancel");
  EXPECT_EQ(uac->Wait(10s), 0) << uac->Logs();
  std::this_thread::sleep_for(300ms);  // a bounded check that no second report follows
  EXPECT_EQ(rig.sink->Count("terminated"), 1) << rig.sink->Dump();
  EXPECT_EQ(rig.phone->Answer(in->id).error().Message(), "通话不存在");
}

// A call nobody answers (a scanner's INVITE that is never cancelled rings
// the same way) ends at the ring limit with 480 and counts as a caller who
// gave up; while it rings a second caller is busy, after it a caller gets
// through.
TEST(IncomingCall, UnansweredCallEndsAtTheRingLimit) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  sip::Tuning tuning;
  tuning.ringLimit = 4s;
  PhoneRig rig(kam, {}, tuning);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto unanswered = sippCaller(kam, "uac_auth_refused.xml");
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << unanswered->Logs();
  auto busy = sippCaller(kam, "uac_auth_refused.xml");
  EXPECT_EQ(busy->Wait(10s), 0) << busy->Logs();
  EXPECT_TRUE(logHas(busy->Logs(), "SIP/2.0 486 Busy Here")) << busy->Logs();
  EXPECT_EQ(sip::PhoneTestPeer::Calls(*rig.phone), 1u) << rig.sink->Dump();

  auto t = rig.sink->Wait("terminated", in->id, 15s);
  ASSERT_TRUE(t) << rig.sink->Dump() << unanswered->Logs();
  EXPECT_EQ(t->arg, "remote_cancel");
  EXPECT_EQ(unanswered->Wait(10s), 0) << unanswered->Logs();
  EXPECT_TRUE(logHas(unanswered->Logs(), "SIP/2.0 480 Temporarily Unavailable")) << unanswered->Logs();
  EXPECT_EQ(rig.phone->Answer(in->id).error().Message(), "通话不存在");

  auto later = sippCaller(kam, "uac_auth.xml", {"-d", "500"});
  std::string nextId;
  ASSERT_TRUE(rig.sink->Wait(
      [&](const Ev& e) {
        if (e.kind != "incoming" || e.id == in->id) return false;
        nextId = e.id;
        return true;
      },
      10s))
      << rig.sink->Dump() << later->Logs();
  ASSERT_TRUE(rig.phone->Answer(nextId).has_value());
  ASSERT_TRUE(rig.sink->Wait("established", nextId)) << rig.sink->Dump() << later->Logs();
  EXPECT_EQ(later->Wait(15s), 0) << later->Logs();
}

// Refusing a ringing call: Reject gives 486 and "rejected", Hangup gives
// 603 Decline and "local_hangup", each reported before the call returns.
TEST(IncomingCall, RejectAndHangupWhileRinging) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  struct Case {
    std::string how, reason, response;
  };
  for (const Case& c : {Case{"reject", "rejected", "SIP/2.0 486 Busy Here"},
                        Case{"hangup", "local_hangup", "SIP/2.0 603 Decline"}}) {
    SCOPED_TRACE(c.how);
    int before = rig.sink->Count("incoming");
    auto uac = sippCaller(kam, "uac_auth_refused.xml");
    ASSERT_TRUE(peers::WaitFor([&] { return rig.sink->Count("incoming") == before + 1; })) << uac->Logs();
    auto in = rig.sink->All();
    std::string id;
    for (auto& e : in)
      if (e.kind == "incoming") id = e.id;
    auto st = c.how == "reject" ? rig.phone->Reject(id, 486) : rig.phone->Hangup(id);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto t = rig.sink->Wait("terminated", id, 0ms);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->arg, c.reason);
    EXPECT_EQ(uac->Wait(10s), 0) << uac->Logs();
    EXPECT_TRUE(logHas(uac->Logs(), c.response)) << uac->Logs();
  }
  EXPECT_EQ(rig.sink->Count("terminated"), 2) << rig.sink->Dump();
}

// baresip calls us: announced, answered, audio both ways, its hang-up ends it.
TEST(IncomingCall, FromBaresipAnsweredAudioBothWaysAndRemoteHangup) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  peers::Baresip bs(baresipOpts(kam.port));
  REQUIRE_BARESIP(bs);
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();

  bs.Command("dial", fmt::format("sip:1001@127.0.0.1:{}", kam.port));
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << bs.Log();
  EXPECT_EQ(in->in.Remote, "1002");
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << bs.Log();
  auto engine = rig.Engine(in->id);
  ASSERT_TRUE(engine);
  {
    AudioPump pump(engine, 1000);
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(440); }, 5s)) << "baresip's tone not heard";
    EXPECT_TRUE(peers::WaitFor([&] { return engine->Stats().received > 50; }));
    bs.Command("hangup");
    auto t = rig.sink->Wait("terminated", in->id);
    ASSERT_TRUE(t) << rig.sink->Dump() << bs.Log();
    EXPECT_EQ(t->arg, "remote_hangup");
  }
  bs.Stop();
  auto dec = bs.Decoded();
  ASSERT_FALSE(dec.empty()) << bs.Log();
  EXPECT_TRUE(peers::CarriesTone(dec.front().samples, dec.front().rate, 1000))
      << "our tone not decoded by baresip: " << dec.front().samples.size() << " samples, energy "
      << peers::ToneEnergy(dec.front().samples, dec.front().rate, 1000) << "\n" << bs.Log();
}

// Our phone registered over TLS, baresip over UDP: baresip calls us through
// kamailio, which records both sides of its route. The ACK of our 200, our
// hold re-INVITE and our BYE all take that route, so the side facing
// baresip must not ask for TLS (a sips route it cannot follow).
TEST(IncomingCall, OverTlsFromAUdpCallerAnsweredHeldAndHungUp) {
  peers::Kamailio kam({"WITH_TLS"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  peers::Baresip bs(baresipOpts(kam.port));
  REQUIRE_BARESIP(bs);
  PhoneRig rig(kam, [&](config::Account& a) {
    a.Port = kam.tlsPort;
    a.Transport = "tls";
  });
  ASSERT_TRUE(rig.ready) << rig.error;
  EXPECT_FALSE(registered(kam, "1001", "sips:")) << peers::Locations(kam);
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();
  auto trace = SIPLines::Install();
  struct untrace {
    ~untrace() { SIPLines::Uninstall(); }
  } off;
  auto count = [&](const std::string& dir, const std::string& start) {
    int n = 0;
    for (auto& l : trace->Lines())
      if (l.dir == dir && l.text.starts_with(start)) ++n;
    return n;
  };

  bs.Command("dial", fmt::format("sip:1001@127.0.0.1:{}", kam.port));
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << bs.Log();
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  // Established once baresip's ACK has come back along the route. The
  // INVITE was addressed to the Contact we registered: TLS to us, not sips.
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << trace->Dump() << bs.Log();
  EXPECT_GE(count("IN ", "ACK "), 1) << trace->Dump();
  EXPECT_EQ(count("IN ", "INVITE sips:"), 0) << trace->Dump();
  EXPECT_EQ(count("IN ", "INVITE sip:1001@127.0.0.1:"), 1) << trace->Dump();

  // Hold: our re-INVITE reaches baresip, its 200 comes back and our ACK goes out.
  ASSERT_TRUE(rig.phone->Mute(in->id, true).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return count("OUT", "ACK ") == 1; })) << trace->Dump() << bs.Log();
  EXPECT_EQ(rig.sink->Count("holdFailed"), 0) << rig.sink->Dump();

  // Our BYE is answered by baresip.
  ASSERT_TRUE(rig.phone->Hangup(in->id).has_value());
  EXPECT_TRUE(peers::WaitFor([&] {
    auto lines = trace->Lines();
    auto bye = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.dir == "OUT" && l.text.starts_with("BYE "); });
    return bye != lines.end() && std::any_of(bye, lines.end(), [](auto& l) {
             return l.dir == "IN " && l.text.starts_with("SIP/2.0 200");
           });
  })) << trace->Dump() << bs.Log();
  EXPECT_EQ(rig.sink->Count("failed"), 0) << rig.sink->Dump();
}

// The 200 a registrar gives a REGISTER: its Via, From, To (with a tag),
// Call-ID, CSeq and Contact (granted for 300 s, so that the phone counts it
// registered for minutes).
std::string grantRegister(const std::string& req) {
  std::string resp = "SIP/2.0 200 OK\r\n";
  std::istringstream in(req);
  for (std::string line; std::getline(in, line) && line != "\r";) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name = line.substr(0, line.find(':'));
    if (strcasecmp(name.c_str(), "To") == 0) line += ";tag=gone1";
    if (strcasecmp(name.c_str(), "Contact") == 0) line += ";expires=300";
    for (const char* keep : {"Via", "From", "To", "Call-ID", "CSeq", "Contact"})
      if (strcasecmp(name.c_str(), keep) == 0) resp += line + "\r\n";
  }
  return resp + "Content-Length: 0\r\n\r\n";
}

// A registrar of the test's own that grants the first REGISTER and then is
// gone: over UDP it answers nothing more (and keeps the first line of what
// came), over TCP it closes the connection and its port, so that a new
// connection is refused.
class VanishingRegistrar {
 public:
  explicit VanishingRegistrar(bool tcp) : tcp_(tcp) {
    if (tcp_) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listener_, 4) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port_ = ntohs(sa.sin_port);
    } else {
      port_ = peer_.port();
    }
    task_ = std::jthread([this](std::stop_token st) { tcp_ ? runTCP(st) : runUDP(st); });
  }
  ~VanishingRegistrar() {
    task_.request_stop();
    task_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Swallowed() {
    std::lock_guard l(mu_);
    return swallowed_;
  }

 private:
  void runUDP(const std::stop_token& st) {
    bool granted = false;
    while (!st.stop_requested()) {
      pollfd pfd{peer_.socket().native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      std::vector<char> buf(65536);
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = peer_.socket().receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec || n == 0) continue;
      std::string msg(buf.data(), n);
      if (msg.find_first_not_of("\r\n") == std::string::npos) continue;  // keepalive
      if (granted || !msg.starts_with("REGISTER ")) {
        std::lock_guard l(mu_);
        swallowed_.push_back(msg.substr(0, msg.find('\r')));
        continue;
      }
      granted = true;
      peer_.socket().send_to(boost::asio::buffer(grantRegister(msg)), from, 0, ec);
    }
  }
  void runTCP(const std::stop_token& st) {
    int conn = -1;
    std::string msg;
    while (!st.stop_requested()) {
      pollfd pfd{conn >= 0 ? conn : listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      if (conn < 0) {
        conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      msg.append(buf, std::size_t(n));
      if (msg.find("\r\n\r\n") == std::string::npos) continue;
      const std::string resp = grantRegister(msg);
      (void)!::write(conn, resp.data(), resp.size());
      break;
    }
    // Gone: the connection and the port.
    if (conn >= 0) ::close(conn);
    ::close(listener_);
    listener_ = -1;
  }
  const bool tcp_;
  testsupport::UdpPeer peer_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> swallowed_;
  std::jthread task_;
};

// The primary registrar is gone while the phone still counts it
// registered (silent over UDP, its port refusing connections over TCP);
// the backup (kamailio) is up with the callee behind it. A new call's
// INVITE goes out through the backup (over UDP after a few seconds without
// any answer, over TCP at once) and the callee rings and answers.
TEST(OutgoingCall, GonePrimaryHandsTheInviteToTheRegisteredBackup) {
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const bool tcp = std::string_view(transport) == "tcp";
    peers::Kamailio kam({});
    ASSERT_TRUE(kam.ready) << kam.Log();
    VanishingRegistrar primary(tcp);
    ASSERT_GT(primary.Port(), 0);
    PhoneRig rig(kam, [&](config::Account& a) {
      a.Port = primary.Port();
      a.Transport = transport;
      a.PreferPrimary = true;
      a.Slaves = {{"127.0.0.1", kam.port, ""}};
    });
    ASSERT_TRUE(rig.ready) << rig.error;
    ASSERT_TRUE(peers::WaitFor([&] {
      auto st = rig.phone->RegistrarStates();
      return st.size() == 2 && st[0].OK && st[1].OK;
    }));
    auto uas = sippCallee(kam, "uas_sdp.xml");
    ASSERT_TRUE(uas);
    if (tcp) {
      ASSERT_TRUE(peers::WaitFor([&] { return !peers::TcpReady(std::uint16_t(primary.Port())); }));
    }

    const auto start = std::chrono::steady_clock::now();
    auto id = rig.phone->Dial(base::Context::Background(), "1002");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    // Ringing, or the INVITE's transaction timing out (32 s) and the call failing.
    ASSERT_TRUE(rig.sink->Wait(
        [&](const Ev& e) { return e.id == *id && (e.kind == "ringing" || e.kind == "failed"); }, 60s))
        << rig.sink->Dump();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "%s: ringing after %lld ms with the primary gone\n", transport,
                 static_cast<long long>(took.count()));
    ASSERT_FALSE(rig.sink->Wait("failed", *id, 0ms)) << rig.sink->Dump();
    ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs();
    if (!tcp) {
      // The primary was tried first: the INVITE went there.
      auto swallowed = primary.Swallowed();
      EXPECT_TRUE(std::any_of(swallowed.begin(), swallowed.end(), [](auto& l) { return l.starts_with("INVITE "); }));
    }
    ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
    EXPECT_EQ(uas->Wait(15s), 0) << uas->Logs();
  }
}

// ---------------------------------------------------------------------------
// Encrypted media and DTMF.

// The account requires SRTP and baresip keys SDES-SRTP from a=crypto: the
// call is encrypted in both directions and still carries both tones; RFC 4733
// digits go each way.
TEST(SecureCall, RequiredSrtpWithBaresipCarriesAudioAndDigitsBothWays) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto o = baresipOpts(kam.port);
  o.mediaenc = "srtp";
  peers::Baresip bs(o);
  REQUIRE_BARESIP(bs);
  PhoneRig rig(kam, [](config::Account& a) { a.SRTP = "required"; });
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();

  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << bs.Log();
  auto engine = rig.Engine(*id);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->SRTPActive());
  EXPECT_FALSE(engine->SRTPSuite().empty());
  std::mutex dmu;
  std::string digits;
  engine->SetDTMFListener([&](std::string d) {
    std::lock_guard l(dmu);
    digits += d;
  });
  {
    AudioPump pump(engine, 1000);
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(440); }, 5s)) << "baresip's tone not heard";
    EXPECT_TRUE(peers::WaitFor([&] { return engine->Stats().received > 50; }));

    // Ours to baresip: it logs each telephone event it receives; "D" is
    // event 15.
    for (std::string d : {"1", "#", "D"}) {
      ASSERT_TRUE(rig.phone->SendDTMF(*id, d).has_value());
      EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas("received event: '" + d + "'"); }, 5s)) << d;
      std::this_thread::sleep_for(400ms);  // one digit's events at a time
    }
    // More than one character is not a digit: refused, nothing goes out.
    ASSERT_FALSE(rig.phone->SendDTMF(*id, "34").has_value());
    // baresip's to us.
    bs.Command("sndcode", "7");
    EXPECT_TRUE(peers::WaitFor([&] {
      std::lock_guard l(dmu);
      return digits.find('7') != std::string::npos;
    }, 5s)) << digits << "\n" << bs.Log();
    EXPECT_FALSE(bs.LogHas("received event: '3'")) << bs.Log();
    EXPECT_FALSE(bs.LogHas("received event: '4'")) << bs.Log();
  }
  engine->SetDTMFListener(nullptr);
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  bs.Stop();
  EXPECT_TRUE(bs.LogHas("SRTP is Enabled")) << bs.Log();
  EXPECT_TRUE(bs.LogHas("mediaenc event 'Secure'")) << bs.Log();
  auto dec = bs.Decoded();
  ASSERT_FALSE(dec.empty()) << bs.Log();
  EXPECT_TRUE(peers::CarriesTone(dec.front().samples, dec.front().rate, 1000)) << "our tone not decoded by baresip";
}

// The same policy against a caller without crypto: 488 before anything is
// announced.
TEST(SecureCall, RequiredSrtpRefusesAPlainOffer) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam, [](config::Account& a) { a.SRTP = "required"; });
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uac = sippCaller(kam, "uac_auth_refused.xml");
  EXPECT_EQ(uac->Wait(10s), 0) << uac->Logs();
  EXPECT_TRUE(logHas(uac->Logs(), "SIP/2.0 488 Not Acceptable Here")) << uac->Logs();
  EXPECT_TRUE(peers::WaitFor([&] { return rig.sink->Count("terminated") == 1; })) << rig.sink->Dump();
  EXPECT_EQ(rig.sink->Count("incoming"), 0);
  EXPECT_EQ(rig.sink->Wait("terminated", "", 0ms)->arg, "failed");
}

// baresip calls us with SDES-SRTP while we require it: the answer keys SRTP.
// Its hold re-INVITE (a=sendonly) silences what we send until it resumes;
// our hang-up of the answered call sends the BYE.
TEST(SecureCall, FromBaresipEncryptedPeerHoldAndLocalHangup) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto o = baresipOpts(kam.port);
  o.mediaenc = "srtp";
  peers::Baresip bs(o);
  REQUIRE_BARESIP(bs);
  PhoneRig rig(kam, [](config::Account& a) { a.SRTP = "required"; });
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();

  bs.Command("dial", fmt::format("sip:1001@127.0.0.1:{}", kam.port));
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << bs.Log();
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << bs.Log();
  auto engine = rig.Engine(in->id);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->SRTPActive());
  EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas("SRTP is Enabled"); })) << bs.Log();
  {
    AudioPump pump(engine, 1000);
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(440); }, 5s)) << "baresip's tone not heard";
    EXPECT_TRUE(peers::WaitFor([&] { return engine->Stats().sent > 25; }));

    // The peer holds: we stop sending.
    bs.Command("hold");
    auto stalled = [&] {
      auto a = engine->Stats().sent;
      std::this_thread::sleep_for(300ms);
      return engine->Stats().sent == a;
    };
    EXPECT_TRUE(peers::WaitFor(stalled, 5s)) << "still sending while the peer holds\n" << bs.Log();
    bs.Command("resume");
    EXPECT_TRUE(peers::WaitFor([&] { return !stalled(); }, 5s)) << "not sending after the peer resumed\n" << bs.Log();
  }
  ASSERT_TRUE(rig.phone->Hangup(in->id).has_value());
  EXPECT_EQ(rig.sink->Wait("terminated", in->id, 0ms)->arg, "local_hangup");
  EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas("terminated"); })) << bs.Log();
  EXPECT_EQ(rig.sink->Count("terminated"), 1);
}

// With the account on TCP the INVITE, ACK and the in-dialog requests run
// over our TCP connection to kamailio (which bridges to the UDP callee):
// the call carries audio and the callee's BYE reaches us.
TEST(OutgoingCall, OverTcpWithAudioAndRemoteBye) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam, [](config::Account& a) { a.Transport = "tcp"; });
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_bye.xml", {"-d", "2500"});
  ASSERT_TRUE(uas);
  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs() << kam.Log();
  auto engine = rig.Engine(*id);
  ASSERT_TRUE(engine);
  {
    AudioPump pump(engine, 1000);
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "no echo of our tone";
    auto t = rig.sink->Wait("terminated", *id);
    ASSERT_TRUE(t) << rig.sink->Dump() << uas->Logs();
    EXPECT_EQ(t->arg, "remote_hangup");
  }
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  EXPECT_TRUE(std::regex_search(kam.Log(), std::regex("REQ INVITE sip:1002@[^ ]*transport=tcp from tcp:")))
      << kam.Log();
}

// With automatic answering on, a caller is announced as answered by the
// phone itself: no 180, no Answer call, straight to established.
TEST(IncomingCall, AutoAnswerSkipsRinging) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(rig.phone->SetAutoAnswer(true).has_value());
  auto uac = sippCaller(kam, "uac_auth.xml", {"-d", "500"});
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << uac->Logs();
  EXPECT_TRUE(in->in.AutoAnswer);
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << uac->Logs();
  auto t = rig.sink->Wait("terminated", in->id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(t->arg, "remote_hangup");
  EXPECT_EQ(uac->Wait(10s), 0) << uac->Logs();
  EXPECT_FALSE(logHas(uac->Logs(), "SIP/2.0 180")) << uac->Logs();
}

// Wide-band codecs against baresip offering only that codec: the call
// settles on it and both tones come through its encoder and decoder.
TEST(OutgoingCall, WidebandCodecsWithBaresipCarryBothTones) {
  struct Case {
    std::string baresipCodec, ourName;
    bool sine;
    int toneRate;
  };
  for (const Case& c : {Case{"G722/16000/1", "G722", false, 16000}, Case{"opus/48000/2", "opus", true, 8000}}) {
    SCOPED_TRACE(c.baresipCodec);
    peers::Kamailio kam({});
    ASSERT_TRUE(kam.ready) << kam.Log();
    auto o = baresipOpts(kam.port);
    o.codecs = c.baresipCodec;
    o.sineSource = c.sine;
    o.toneRate = c.toneRate;
    peers::Baresip bs(o);
    REQUIRE_BARESIP(bs);
    PhoneRig rig(kam);
    ASSERT_TRUE(rig.ready) << rig.error;
    ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();
    auto id = rig.phone->Dial(base::Context::Background(), "1002");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << bs.Log();
    auto engine = rig.Engine(*id);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(strcasecmp(engine->Codec()->Name().c_str(), c.ourName.c_str()) == 0) << engine->Codec()->Name();
    {
      AudioPump pump(engine, 1000);
      EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(440); }, 5s))
          << "baresip's tone not heard at " << pump.Rate() << " Hz";
      EXPECT_FALSE(pump.Hears(1000));
      std::this_thread::sleep_for(500ms);  // our tone, for baresip to decode
    }
    ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
    bs.Stop();
    auto dec = bs.Decoded();
    ASSERT_FALSE(dec.empty()) << bs.Log();
    EXPECT_TRUE(peers::CarriesTone(dec.front().samples, dec.front().rate, 1000))
        << "our tone not decoded by baresip (" << dec.front().rate << " Hz)";
  }
}

// 183 with SDP starts early media: reported as ringing with early media,
// the engine runs muted (keepalive frames, not our microphone) until the
// 200, after which our tone goes out and comes back.
TEST(OutgoingCall, EarlyMediaThenAnswer) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_early.xml", {"-d", "1500"});
  ASSERT_TRUE(uas);
  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto r = rig.sink->Wait("ringing", *id);
  ASSERT_TRUE(r) << rig.sink->Dump() << uas->Logs();
  EXPECT_EQ(r->arg, "early");
  auto engine = rig.Engine(*id);
  ASSERT_TRUE(engine);
  AudioPump pump(engine, 1000);
  EXPECT_TRUE(peers::WaitFor([&] { return engine->Stats().sent > 10 && engine->Stats().received > 10; }, 3s))
      << "no keepalive frames during early media";
  EXPECT_EQ(rig.sink->Count("established"), 0);
  EXPECT_FALSE(pump.Hears(1000)) << "our microphone went out before the answer";
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs();
  EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "no echo of our tone after the answer";
  pump.Stop();
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  EXPECT_EQ(rig.sink->Count("ringing"), 1) << rig.sink->Dump();
}

// The dialling caller's context ends before the answer: the stack cancels
// the INVITE and the call ends as "failed" without a failure report.
TEST(OutgoingCall, DialContextEndingWhileRingingCancels) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_ring.xml");
  ASSERT_TRUE(uas);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1500ms);
  auto id = rig.phone->Dial(ctx, "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("ringing", *id)) << rig.sink->Dump() << uas->Logs();
  auto t = rig.sink->Wait("terminated", *id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uas->Logs();
  EXPECT_EQ(t->arg, "failed");
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  EXPECT_EQ(rig.sink->Count("failed"), 0) << rig.sink->Dump();
  EXPECT_EQ(rig.sink->Count("terminated"), 1) << rig.sink->Dump();
  cancel();
}

// The INVITE transaction acknowledges the 487 that answers its CANCEL
// (RFC 3261 17.1.1.3) like any other final error response, at once and only
// once; the waiter sees it, so a call whose dialling context ended is
// reported well inside the stack's 2 s grace. (The callee scenario must give
// its 487 the INVITE's Vias, not those of kamailio's hop-by-hop CANCEL.)
TEST(OutgoingCall, CancelledInviteAcknowledgesThe487) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto trace = SIPLines::Install();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_ring.xml");
  ASSERT_TRUE(uas);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto id = rig.phone->Dial(ctx, "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("ringing", *id)) << rig.sink->Dump() << uas->Logs();
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_TRUE(rig.sink->Wait("terminated", *id)) << rig.sink->Dump();
  // 1 s is a generous bound against the 2 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the end of the call waited for the grace period";
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  // A bounded check that kamailio retransmits no 487: its first
  // retransmission would come within this.
  std::this_thread::sleep_for(1s);
  auto lines = trace->Lines();
  SIPLines::Uninstall();
  int got487 = 0;
  bool acked = false;
  for (auto& l : lines) {
    if (l.dir == "IN " && l.text.starts_with("SIP/2.0 487")) ++got487;
    if (got487 && l.dir == "OUT" && l.text.starts_with("ACK ")) acked = true;
  }
  EXPECT_EQ(got487, 1) << trace->Dump();
  EXPECT_TRUE(acked) << trace->Dump();
}

// Holding an answered incoming call: the re-INVITE goes out through the
// server side of the dialog (to the caller's Contact, along kamailio's route
// set); baresip then holds its sending (it answers a=recvonly) until we resume.
TEST(IncomingCall, HoldAndResumeOfAnAnsweredCallFromBaresip) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  peers::Baresip bs(baresipOpts(kam.port));
  REQUIRE_BARESIP(bs);
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();
  bs.Command("dial", fmt::format("sip:1001@127.0.0.1:{}", kam.port));
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << bs.Log();
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << bs.Log();
  auto engine = rig.Engine(in->id);
  ASSERT_TRUE(engine);
  AudioPump pump(engine, 1000);
  EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(440); }, 5s)) << "baresip's tone not heard";
  auto quiet = [&] {
    auto a = engine->Stats().received;
    std::this_thread::sleep_for(300ms);
    return engine->Stats().received == a;
  };
  ASSERT_TRUE(rig.phone->Mute(in->id, true).has_value());
  EXPECT_TRUE(peers::WaitFor(quiet, 5s)) << "baresip still sends while held\n" << bs.Log();
  ASSERT_TRUE(rig.phone->Mute(in->id, false).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return !quiet(); }, 5s)) << "baresip does not send after the resume\n"
                                                            << bs.Log();
  EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(440); }, 5s));
  pump.Stop();
  ASSERT_TRUE(rig.phone->Hangup(in->id).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas("terminated"); })) << bs.Log();
}

// A caller that never acknowledges our 200 OK: the stack retransmits it
// until 64 x T1 (T1 shortened here) and gives up; the call ends "failed"
// without ever being reported established.
TEST(IncomingCall, AnswerNeverAcknowledgedFails) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  sip::Tuning tuning;
  tuning.sipTiming.T1 = 50ms;  // gives up after 3.2 s
  tuning.sipTiming.T2 = 400ms;
  PhoneRig rig(kam, {}, tuning);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uac = sippCaller(kam, "uac_auth_noack.xml");
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << uac->Logs();
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  auto t = rig.sink->Wait("terminated", in->id, 15s);
  ASSERT_TRUE(t) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(t->arg, "failed");
  EXPECT_EQ(rig.sink->Count("established"), 0) << rig.sink->Dump();
  EXPECT_EQ(sip::PhoneTestPeer::Calls(*rig.phone), 0u);
  // SIPp counts its own wait running out as a failed call; what matters is
  // that the 200 was retransmitted to it.
  uac->Wait(15s);
  std::string logs = uac->Logs();
  std::size_t n = 0;
  for (std::size_t at = 0; (at = logs.find("SIP/2.0 200 OK", at)) != std::string::npos; ++at) ++n;
  EXPECT_GE(n, 3u) << logs;
}

// With SRTP required, a caller that offered SDES keys and then drops them
// in a re-INVITE gets 488; the call keeps its encrypted media and goes on
// until the caller hangs up.
TEST(SecureCall, ReInviteDroppingSrtpIsRefusedWith488) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam, [](config::Account& a) { a.SRTP = "required"; });
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uac = sippCaller(kam, "uac_auth_srtp_reinvite.xml");
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << uac->Logs();
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << uac->Logs();
  auto engine = rig.Engine(in->id);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->SRTPActive());
  auto t = rig.sink->Wait("terminated", in->id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(t->arg, "remote_hangup");  // the 488 did not end the call
  EXPECT_TRUE(engine->SRTPActive());
  EXPECT_EQ(uac->Wait(10s), 0) << uac->Logs();  // the scenario requires the 488
}

// The m= lines of the first message of SIPp's log that starts with `first`
// and carries `cseq` ("" when there is none).
static std::vector<std::string> mLinesOf(const std::string& logs, const std::string& first, const std::string& cseq) {
  for (std::size_t at = 0; (at = logs.find(first, at)) != std::string::npos; at += first.size()) {
    std::size_t end = logs.find("\n----", at);
    std::string msg = logs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (msg.find(cseq) == std::string::npos) continue;
    std::vector<std::string> out;
    std::istringstream in(msg);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("m=")) out.push_back(line);
    }
    return out;
  }
  return {};
}

// Offers the phone can or cannot meet, from a SIPp caller through kamailio.
// One with no codec of the phone's, or no m= line at all, gets 488 with a
// Warning before anything rings; an answered one has one m= line per
// offered one in the offer's order, the refused ones with port 0 and the
// audio with offered formats only; a re-INVITE with no codec of the
// phone's gets 488 and the call goes on to the caller's BYE.
TEST(IncomingCall, OffersThePhoneCannotMeetAreRefusedAndAnswersKeepTheOffersLines) {
  const std::string g729 = "m=audio [media_port] RTP/AVP 18 101\na=rtpmap:18 G729/8000\n"
                           "a=rtpmap:101 telephone-event/8000\na=sendrecv";
  struct Case {
    const char* name;
    std::string media;
    const char* warning;                 // refused: the Warning code
    std::vector<std::string> answerKinds;  // answered: "audio", "video 0" ...
    std::vector<std::string> offered;      // the audio formats offered
  } cases[] = {
      {"G.729 only", g729, "305", {}, {}},
      {"no m= line", "", "304", {}, {}},
      {"PCMU and a video the phone refuses",
       "m=audio [media_port] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
       "m=video [media_port+2] RTP/AVP 96\na=rtpmap:96 AV1/90000",
       nullptr, {"audio", "video 0"}, {"0", "101"}},
      {"a refused video first, PCMA, then BFCP",
       "m=video [media_port+2] RTP/AVP 96\na=rtpmap:96 AV1/90000\n"
       "m=audio [media_port] RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n"
       "m=application 9 UDP/BFCP *",
       nullptr, {"video 0", "audio", "application 0"}, {"8", "101"}},
  };
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  const auto dir = peers::ScratchDir("offers");
  int incoming = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines in the scenario's indentation; none leaves no line.
    auto indent = [](std::string lines) {
      if (lines.empty()) return lines;
      for (std::size_t at = 0; (at = lines.find('\n', at)) != std::string::npos; at += 7) lines.insert(at + 1, "      ");
      return "      " + lines + "\n";
    };
    const auto scenario = dir / (std::string("offer-") + std::to_string(&c - cases) + ".xml");
    peers::Fill(fs::path(SIPSTACK_FIXTURES) / "sipp" / "uac_auth_offer.xml.in", scenario,
                {{"      @MEDIA@\n", indent(c.media)}, {"      @REMEDIA@\n", indent(g729)}});
    auto uac = sippCaller(kam, scenario.string());
    if (c.warning) {
      EXPECT_EQ(uac->Wait(20s), 0) << uac->Logs();
      const std::string logs = uac->Logs();
      EXPECT_TRUE(logHas(logs, "SIP/2.0 488 Not Acceptable Here")) << logs;
      EXPECT_TRUE(logHas(logs, std::string("Warning: ") + c.warning + " ")) << logs;
      EXPECT_FALSE(logHas(logs, "SIP/2.0 180")) << logs;
      EXPECT_EQ(rig.sink->Count("incoming"), incoming) << rig.sink->Dump();
      continue;
    }
    std::string why;
    auto id = rig.AnswerNext(incoming++, why);
    ASSERT_FALSE(id.empty()) << why << uac->Logs();
    auto t = rig.sink->Wait("terminated", id, 30s);
    ASSERT_TRUE(t) << rig.sink->Dump() << uac->Logs();
    EXPECT_EQ(t->arg, "remote_hangup");  // the refused re-INVITE kept the call
    EXPECT_EQ(uac->Wait(10s), 0) << uac->Logs();
    const std::string logs = uac->Logs();
    auto lines = mLinesOf(logs, "SIP/2.0 200 OK", "CSeq: 2 INVITE");
    ASSERT_EQ(lines.size(), c.answerKinds.size()) << logs;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::istringstream f(lines[i].substr(2));
      std::string kind, port, proto, fmt;
      f >> kind >> port >> proto;
      if (c.answerKinds[i] == "audio") {
        EXPECT_EQ(kind, "audio") << lines[i];
        EXPECT_NE(port, "0") << lines[i];
        while (f >> fmt)
          EXPECT_NE(std::find(c.offered.begin(), c.offered.end(), fmt), c.offered.end()) << "not offered: " << lines[i];
      } else {
        EXPECT_EQ(kind + " " + port, c.answerKinds[i]) << lines[i];
      }
    }
  }
}

// The in-call controls on a live call whose callee echoes our RTP:
// microphone mute and a gain of 0 silence what we send, speaker mute
// silences our playout while packets still arrive, and the gains map as
// the settings page expects (2.5 acts as 2.0, a volume above 1.0 as 1.0).
TEST(OutgoingCall, InCallControlsOnAnEchoedCall) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, "uas_answer.xml");
  ASSERT_TRUE(uas);
  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs();
  auto engine = rig.Engine(*id);
  ASSERT_TRUE(engine);
  AudioPump pump(engine, 1000);
  ASSERT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "no echo of our tone";

  ASSERT_TRUE(rig.phone->MuteMic(*id, true).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(1000); }, 5s)) << "microphone mute still sends the tone";
  ASSERT_TRUE(rig.phone->MuteMic(*id, false).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s));

  ASSERT_TRUE(rig.phone->SetMicGain(*id, 0.0).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(1000); }, 5s)) << "gain 0 still sends the tone";
  ASSERT_TRUE(rig.phone->SetMicGain(*id, 2.5).has_value());
  EXPECT_FLOAT_EQ(engine->MicGain(), 2.0f);
  EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s));
  ASSERT_TRUE(rig.phone->SetMicGain(*id, 1.0).has_value());

  ASSERT_TRUE(rig.phone->MuteSpeaker(*id, true).has_value());
  auto rx = engine->Stats().received;
  EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(1000); }, 5s)) << "speaker mute still plays";
  EXPECT_GT(engine->Stats().received, rx + 10);
  ASSERT_TRUE(rig.phone->MuteSpeaker(*id, false).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s));
  ASSERT_TRUE(rig.phone->SetSpeakerVolume(*id, 1.5).has_value());
  EXPECT_FLOAT_EQ(engine->SpeakerVolume(), 1.0f);

  EXPECT_EQ(rig.phone->MuteMic("no-such-call", true).error().Message(), "通话不存在");
  pump.Stop();
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
}

// A BYE whose Call-ID differs from the INVITE's only in letter case still
// ends the call.
TEST(IncomingCall, ByeWithCallIdInOtherCaseEndsTheCall) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(rig.phone->SetAutoAnswer(true).has_value());
  auto uac = sippCaller(kam, "uac_auth_bye_case.xml", {"-d", "300", "-cid_str", "CaseCall-%u-%p@%s"});
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << uac->Logs();
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << uac->Logs();
  auto t = rig.sink->Wait("terminated", in->id);
  ASSERT_TRUE(t) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(t->arg, "remote_hangup");
  uac->Wait(10s);
  EXPECT_TRUE(logHas(uac->Logs(), "BYE sip:")) << uac->Logs();
  EXPECT_TRUE(logHas(uac->Logs(), "Call-ID: casecall-")) << uac->Logs();
}

// Our hang-up and the callee's BYE at about the same moment: whichever
// removes the call reports it, exactly once.
TEST(OutgoingCall, HangupRacingRemoteByeReportsOnce) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam);
  ASSERT_TRUE(rig.ready) << rig.error;
  for (auto offset : {-20ms, 0ms, 20ms}) {
    SCOPED_TRACE(offset.count());
    auto uas = sippCallee(kam, "uas_bye.xml", {"-d", "600"});
    ASSERT_TRUE(uas);
    auto id = rig.phone->Dial(base::Context::Background(), "1002");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs();
    std::this_thread::sleep_for(600ms + offset);
    auto st = rig.phone->Hangup(*id);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "通话不存在");  // the BYE was first
    }
    auto t = rig.sink->Wait("terminated", *id);
    ASSERT_TRUE(t) << rig.sink->Dump();
    EXPECT_TRUE(t->arg == "local_hangup" || t->arg == "remote_hangup") << t->arg;
    uas->Wait(10s);
    std::this_thread::sleep_for(200ms);  // a bounded check that no second report follows
    int n = 0;
    for (auto& e : rig.sink->All()) n += e.kind == "terminated" && e.id == *id;
    EXPECT_EQ(n, 1) << rig.sink->Dump();
  }
}

// ---------------------------------------------------------------------------
// The end of the process during a call.

// A process that stops ends each call as a hang-up would, whatever its
// state, and waits for the far end: BYE for a call answered, and for one
// on hold; CANCEL for an outgoing call still ringing; 480 for an incoming
// call still ringing. Each scenario fails unless it gets exactly that; the
// call is reported ended before EndCallsAtExit returns.
TEST(PhoneExit, EveryCallStateIsEndedForTheFarEnd) {
  struct Case {
    const char* name;
    const char* scenario;
    bool incoming;
    bool answered;
    bool held;
  };
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto lines = SIPLines::Install();
  for (const auto& c : {Case{"incoming ringing", "uac_auth_unavailable.xml", true, false, false},
                        Case{"answered", "uas_sdp.xml", false, true, false},
                        Case{"held", "uas_hold_until_bye.xml", false, true, true},
                        Case{"outgoing ringing", "uas_ring.xml", false, false, false}}) {
    SCOPED_TRACE(c.name);
    PhoneRig rig(kam);
    ASSERT_TRUE(rig.ready) << rig.error;
    std::unique_ptr<peers::Sipp> peer = c.incoming ? sippCaller(kam, c.scenario) : sippCallee(kam, c.scenario);
    ASSERT_TRUE(peer);
    std::string id;
    if (c.incoming) {
      auto in = rig.sink->Wait("incoming");
      ASSERT_TRUE(in) << rig.sink->Dump() << peer->Logs();
      id = in->id;
    } else {
      auto dialled = rig.phone->Dial(base::Context::Background(), "1002");
      ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
      id = *dialled;
      ASSERT_TRUE(rig.sink->Wait(c.answered ? "established" : "ringing", id)) << rig.sink->Dump() << peer->Logs();
    }
    if (c.held) {
      const auto acks = [&] {
        int n = 0;
        for (auto& l : lines->Lines()) n += l.dir == "OUT" && l.text.starts_with("ACK ");
        return n;
      };
      const int before = acks();
      ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
      // The hold is done once its 2xx is acknowledged.
      ASSERT_TRUE(peers::WaitFor([&] { return acks() > before; }, 10s)) << lines->Dump() << peer->Logs();
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    rig.phone->EndCallsAtExit(ctx);
    cancel();
    auto t = rig.sink->Wait("terminated", id, 0ms);
    ASSERT_TRUE(t) << rig.sink->Dump();
    EXPECT_EQ(t->arg, "local_hangup");
    EXPECT_EQ(sip::PhoneTestPeer::Calls(*rig.phone), 0u);
    EXPECT_EQ(peer->Wait(15s), 0) << peer->Logs() << lines->Dump();
    EXPECT_EQ(rig.sink->Count("terminated"), 1) << rig.sink->Dump();
    // No binding of this rig is left for the next case's calls to fork to.
    auto [uctx, ucancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
    (void)rig.phone->Unregister(uctx);
    ucancel();
  }
  SIPLines::Uninstall();
}

// ---------------------------------------------------------------------------
// Hold and resume the far end does not take.

namespace {

// Our call to a SIPp callee playing `scenario` through kamailio, answered
// and talking (our tone echoed back), handed to `body`, then hung up by us
// with the callee seeing it end.
void withTalkingCall(const std::string& scenario, const sip::Tuning& tuning,
                     const std::function<void(PhoneRig&, const std::string&, AudioPump&, peers::Sipp&)>& body) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  PhoneRig rig(kam, {}, tuning);
  ASSERT_TRUE(rig.ready) << rig.error;
  auto uas = sippCallee(kam, scenario);
  ASSERT_TRUE(uas);
  auto id = rig.phone->Dial(base::Context::Background(), "1002");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(rig.sink->Wait("established", *id)) << rig.sink->Dump() << uas->Logs();
  auto engine = rig.Engine(*id);
  ASSERT_TRUE(engine);
  {
    AudioPump pump(engine, 1000);
    ASSERT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "no echo of our tone";
    body(rig, *id, pump, *uas);
  }
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  EXPECT_EQ(uas->Wait(15s), 0) << uas->Logs();
}

}  // namespace

// A far end that refuses the hold: the call goes on talking, our tone is
// echoed again, and the failure is reported with the far end's answer. A
// hold it takes silences us; a resume it refuses leaves the call held.
TEST(OutgoingCall, RefusedHoldKeepsTalkingAndRefusedResumeStaysHeld) {
  withTalkingCall("uas_reinvite_refused.xml", {}, [](PhoneRig& rig, const std::string& id, AudioPump& pump,
                                                     peers::Sipp& uas) {
    ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
    auto failed = rig.sink->Wait("holdFailed", id, 10s);
    ASSERT_TRUE(failed) << rig.sink->Dump() << uas.Logs();
    EXPECT_EQ(failed->in.Remote, "hold");
    EXPECT_EQ(failed->arg, "保持失败：对端拒绝（488 Not Acceptable Here），通话仍在进行");
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "the refused hold stopped our audio";

    ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
    EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(1000); }, 5s)) << "still sending on hold";
    ASSERT_TRUE(rig.phone->Mute(id, false).has_value());
    ASSERT_TRUE(peers::WaitFor([&] { return rig.sink->Count("holdFailed") == 2; }, 10s))
        << rig.sink->Dump() << uas.Logs();
    auto resumed = rig.sink->Of("holdFailed", id).back();
    EXPECT_EQ(resumed.in.Remote, "resume");
    EXPECT_EQ(resumed.arg, "取消保持失败：对端拒绝（488 Not Acceptable Here），通话仍在保持中");
    EXPECT_TRUE(peers::WaitFor([&] { return !pump.Hears(1000); }, 5s)) << "the refused resume sends audio";
  });
}

// The far end answers the hold with a challenge in a realm of its own,
// which kamailio (the registrar, so the first hop) relays: the phone
// answers it with no digest of the account's password, only kamailio's own
// realm gets one. The hold fails as a refused challenge does, with a
// warning naming the realm, and the call goes on.
TEST(OutgoingCall, HoldChallengedInTheFarEndsRealmIsNotAnswered) {
  testsupport::LogFile log("warn");
  withTalkingCall("uas_hold_challenged.xml", {}, [&](PhoneRig& rig, const std::string& id, AudioPump& pump,
                                                      peers::Sipp& uas) {
    ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
    auto failed = rig.sink->Wait("holdFailed", id, 10s);
    ASSERT_TRUE(failed) << rig.sink->Dump() << uas.Logs();
    EXPECT_EQ(failed->arg, "保持失败：对端拒绝（407 Proxy Authentication Required），通话仍在进行");
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "the refused hold stopped our audio";
    EXPECT_TRUE(peers::WaitFor([&] {
      for (const auto& l : log.Lines("认证质询的 realm 不是本账号注册服务器的 realm，不发送账号凭据"))
        if (l.find("realm=evil") != std::string::npos) return true;
      return false;
    })) << log.Text();
    EXPECT_EQ(uas.Logs().find("realm=\"evil\", nonce=\"e1v2i3l4\", uri="), std::string::npos) << uas.Logs();
  });
}

// A hang-up just after a hold: the BYE waits for the hold's exchange, ACK
// included, rather than overtaking it while the far end takes its time.
TEST(OutgoingCall, HangupRightAfterAHoldFollowsItsAck) {
  withTalkingCall("uas_hold_late_answer.xml", {}, [](PhoneRig& rig, const std::string& id, AudioPump&, peers::Sipp&) {
    ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
  });
}

// A far end that never answers the hold: once the re-INVITE's time is up
// the call is talking again and the failure reported.
TEST(OutgoingCall, UnansweredHoldKeepsTalking) {
  sip::Tuning fast;
  fast.callSecond = 300ms;  // the re-INVITE's 5 s in 1.5 s
  withTalkingCall("uas_reinvite_silent.xml", fast, [](PhoneRig& rig, const std::string& id, AudioPump& pump,
                                                     peers::Sipp& uas) {
    ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
    auto failed = rig.sink->Wait("holdFailed", id, 15s);
    ASSERT_TRUE(failed) << rig.sink->Dump() << uas.Logs();
    EXPECT_EQ(failed->arg, "保持失败：对端未响应，通话仍在进行");
    EXPECT_TRUE(peers::WaitFor([&] { return pump.Hears(1000); }, 5s)) << "the unanswered hold stopped our audio";
  });
}
