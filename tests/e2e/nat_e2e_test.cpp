// NAT keepalives, the network watcher and STUN against kamailio and SIPp on
// 127.0.0.1: the keepalive bytes as a capture on loopback sees them, a
// registration regained after kamailio restarted (and a call taken after
// it), the public address of a STUN responder of the test in the binding,
// and a new outbound address leading to a REGISTER on a new connection.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "calls_rig.h"
#include "loopback_capture.h"
#include "support/stun_responder.h"

using namespace std::chrono_literals;

namespace {

using callrig::PhoneRig;
using callrig::sippCaller;
using callrig::registered;
using peers::LoopbackCapture;
using testsupport::WaitFor;

// The source ports of the REGISTERs kamailio took over TCP, from its log
// ("REQ REGISTER <uri> from tcp:127.0.0.1:<port>").
std::set<std::uint16_t> registerPorts(const peers::Kamailio& kam) {
  std::set<std::uint16_t> out;
  const std::string log = kam.Log();
  const std::string from = " from tcp:127.0.0.1:";
  for (std::size_t at = 0; (at = log.find("REQ REGISTER ", at)) != std::string::npos; ++at) {
    const auto eol = log.find('\n', at);
    const auto f = log.find(from, at);
    if (f == std::string::npos || f > eol) continue;
    out.insert(static_cast<std::uint16_t>(std::stoi(log.substr(f + from.size(), eol - f - from.size()))));
  }
  return out;
}

// The one source port, or 0.
std::uint16_t onlyPort(const std::set<std::uint16_t>& ports) { return ports.size() == 1 ? *ports.begin() : 0; }

// A STUN answer of `ip`, given once the phone on `port` (0: not known yet)
// has its first binding (the local address) at kamailio, so that the move
// from it is seen.
testsupport::StunResponder::Script answeringAfterFirstBinding(const peers::Kamailio& kam, const std::atomic<int>& port,
                                                              std::string ip) {
  return [&kam, &port, ip](const sip::stun::TxID& id) {
    WaitFor([&] { return port.load() && registered(kam, "1001", fmt::format("127.0.0.1:{}", port.load())); }, 2s);
    return testsupport::answering(ip)(id);
  };
}

// A STUN server that answers every request with 500.
testsupport::StunResponder::Script refusing() {
  return [](const sip::stun::TxID& id) {
    return std::vector<std::string>{testsupport::stunmsg::message(
        sip::stun::kBindingError, id, testsupport::stunmsg::errorCode(500, "Server Error"))};
  };
}

// The outbound address the network watcher finds, as the test moves it.
class Outbound {
 public:
  // A tuning whose watcher looks every 100 ms and asks this.
  sip::Tuning Tuning() {
    sip::Tuning t;
    t.watchTick = 100ms;
    t.watchProbe = [this](const base::ContextPtr&, const std::string&) -> base::Result<std::string> {
      std::lock_guard l(mu_);
      return ip_;
    };
    return t;
  }
  void Move(const std::string& ip) {
    std::lock_guard l(mu_);
    ip_ = ip;
  }

 private:
  std::mutex mu_;
  std::string ip_ = "127.0.0.1";
};

// The Contacts kamailio holds for `aor`, as its location table lists them.
std::vector<std::string> bindingsOf(const peers::Kamailio& kam, const std::string& aor) {
  std::vector<std::string> out;
  const std::string table = peers::Locations(kam);
  const std::string key = "Address: sip:" + aor + "@";
  for (std::size_t at = 0; (at = table.find(key, at)) != std::string::npos; ++at) {
    const auto begin = at + std::strlen("Address: ");
    out.push_back(table.substr(begin, table.find_first_of("\r\n", begin) - begin));
  }
  return out;
}

}  // namespace

// CR LF from the UDP listening port to the registrar; over TCP, CR LF CR LF
// on the registrar connection, outside any message.
TEST(NatKeepalive, BytesOnTheWireForUDPAndTCP) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  LoopbackCapture cap({kam.port});
  if (!cap.ok) GTEST_SKIP() << cap.why;
  sip::Tuning t;
  t.udpKeepalive = 200ms;
  t.connKeepalive = 200ms;
  PhoneRig rig(kam, {}, t);
  ASSERT_TRUE(rig.ready) << rig.error;
  const auto phonePort = static_cast<std::uint16_t>(rig.port);
  EXPECT_TRUE(WaitFor([&] { return cap.Has(IPPROTO_UDP, phonePort, kam.port, "\r\n"); }));

  // The same account over TCP.
  rig.acc.Transport = "tcp";
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), rig.acc).has_value());
  ASSERT_TRUE(WaitFor([&] { return onlyPort(registerPorts(kam)) != 0; })) << kam.Log();
  const auto conn = onlyPort(registerPorts(kam));
  EXPECT_TRUE(WaitFor([&] { return cap.Has(IPPROTO_TCP, conn, kam.port, "\r\n\r\n"); }));
  // kamailio answers a double CR LF with a single one (RFC 5626 pong).
  EXPECT_TRUE(WaitFor([&] { return cap.Has(IPPROTO_TCP, kam.port, conn, "\r\n"); }));
}

// kamailio restarts: its bindings and our TCP connection are gone. The next
// refresh (70 % of the 10 s granted) registers again on a new connection,
// and a call through the restarted kamailio reaches the phone.
TEST(NatKeepalive, RestartedRegistrarRegainedAndCallTakenAfterIt) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  sip::Tuning t;
  t.connKeepalive = 500ms;
  PhoneRig rig(
      kam,
      [](config::Account& a) {
        a.Transport = "tcp";
        a.Expires = 10;
      },
      t);
  ASSERT_TRUE(rig.ready) << rig.error;

  ASSERT_TRUE(kam.Restart()) << kam.Log();
  EXPECT_FALSE(registered(kam, "1001"));
  ASSERT_TRUE(WaitFor([&] { return registered(kam, "1001", fmt::format("127.0.0.1:{}", rig.port)); }, 15s))
      << peers::Locations(kam) << kam.Log();
  EXPECT_TRUE(rig.phone->RegistrarStates()[0].OK);

  auto uac = sippCaller(kam, "uac_auth.xml", {"-d", "500"});
  auto in = rig.sink->Wait("incoming");
  ASSERT_TRUE(in) << rig.sink->Dump() << uac->Logs() << kam.Log();
  ASSERT_TRUE(rig.phone->Answer(in->id).has_value());
  ASSERT_TRUE(rig.sink->Wait("established", in->id)) << rig.sink->Dump() << uac->Logs();
  EXPECT_EQ(uac->Wait(15s), 0) << uac->Logs();
  EXPECT_TRUE(rig.sink->Wait("terminated", in->id)) << rig.sink->Dump();
}

// STUN on: the responder's address (127.0.0.2, which also reaches our
// listener on 0.0.0.0) arrives after the first REGISTER and a second one
// carries it.
TEST(NatSTUN, PublicAddressReachesTheBinding) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  std::atomic<int> port{0};
  // The second REGISTER is the one with the public address.
  testsupport::StunResponder stun(answeringAfterFirstBinding(kam, port, "127.0.0.2"));
  PhoneRig rig(kam, [&](config::Account& a) {
    a.STUNEnabled = true;
    a.STUNServer = stun.Addr();
  });
  port = rig.port;
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(WaitFor([&] { return registered(kam, "1001", fmt::format("sip:1001@127.0.0.2:{}", rig.port)); }, 10s))
      << peers::Locations(kam) << kam.Log();
  EXPECT_GE(stun.Requests(), 1);
}

// A new outbound address (from the watcher's address source): the pooled
// TCP connection is dropped and a REGISTER goes out at once on a new one.
TEST(NatWatcher, NewOutboundAddressReregistersOnANewConnection) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  Outbound outbound;
  PhoneRig rig(kam, [](config::Account& a) { a.Transport = "tcp"; }, outbound.Tuning());
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(WaitFor([&] { return onlyPort(registerPorts(kam)) != 0; }));
  const auto before = registerPorts(kam);
  outbound.Move("192.0.2.10");
  // The refresh is minutes away: only the watcher's reason sends this one.
  ASSERT_TRUE(WaitFor([&] { return registerPorts(kam).size() == before.size() + 1; }, 10s))
      << kam.Log();
  ASSERT_TRUE(WaitFor([&] { return rig.phone->RegistrarStates()[0].OK; }));
  EXPECT_TRUE(registered(kam, "1001", fmt::format("127.0.0.1:{}", rig.port)));
}


// The Contact moves under a running registration: STUN maps the phone to a
// new address, a new network brings another mapping, STUN then fails and
// the local address comes back, and at last the user declares an address.
// After each move kamailio holds exactly one binding of ours, at the new
// address, so a call is never forked to a Contact the phone has left.
//
// The first binding is at the local address for certain: the responder
// refuses until the phone is registered there, and the registration then
// starts again with the same account, whose STUN asks anew. (The phone asks
// STUN only once at the start, with a few seconds' patience, so an answer
// held back until the first REGISTER is in would be late on a loaded
// machine, and a binding that lasts a moment could be missed.)
TEST(NatSTUN, ContactChangesLeaveOneBinding) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  testsupport::StunResponder stun(refusing());
  Outbound outbound;
  PhoneRig rig(
      kam,
      [&](config::Account& a) {
        a.STUNEnabled = true;
        a.STUNServer = stun.Addr();
      },
      outbound.Tuning());
  ASSERT_TRUE(rig.ready) << rig.error;
  ASSERT_TRUE(WaitFor([&] { return stun.Requests() >= 1; })) << "the phone did not ask STUN";
  auto onlyAt = [&](const std::string& host) {
    return WaitFor([&] {
      auto b = bindingsOf(kam, "1001");
      return b.size() == 1 && b[0].starts_with(fmt::format("sip:1001@{}:{}", host, rig.port));
    }, 10s);
  };
  ASSERT_TRUE(onlyAt("127.0.0.1")) << peers::Locations(kam);

  stun.SetScript(testsupport::answering("127.0.0.2"));
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), rig.acc).has_value());
  EXPECT_TRUE(onlyAt("127.0.0.2")) << peers::Locations(kam);

  stun.SetScript(testsupport::answering("127.0.0.3"));
  outbound.Move("192.0.2.10");
  EXPECT_TRUE(onlyAt("127.0.0.3")) << peers::Locations(kam);

  stun.SetScript(refusing());
  outbound.Move("192.0.2.11");
  EXPECT_TRUE(onlyAt("127.0.0.1")) << peers::Locations(kam);

  rig.acc.STUNEnabled = false;
  rig.acc.PublicIP = "127.0.0.2";
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), rig.acc).has_value());
  EXPECT_TRUE(onlyAt("127.0.0.2")) << peers::Locations(kam);
}
