// NAT keepalives, the network watcher and STUN: the STUN answer reader and
// client against a responder of the test on 127.0.0.1, the watcher's tick
// decisions and its loop with a scripted clock and probe, and the keepalive
// bytes at registrars of the test (raw sockets on 127.0.0.1).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sip/nat.h"
#include "sip/phone.h"
#include "sip/stun.h"
#include "support/event_recorder.h"
#include "support/phone_listeners.h"
#include "support/socket_peer.h"
#include "support/stun_responder.h"

using namespace std::chrono_literals;

namespace sip {

// Reaches into the phone's reg_ so that a test can seed its state, read it under mu_ and run
// single steps on its own thread. That lets the watcher and the keepalives be tested without a
// whole registration around them.
struct PhoneTestPeer {
  // Puts the account in place without sending a REGISTER. registrars_ is derived from the account,
  // so both change under one lock and cannot disagree.
  static void SetAccount(Phone& p, const config::Account& a) {
    std::lock_guard l(p.reg_->mu_);
    p.reg_->acc_ = a;
    p.reg_->registrars_ = a.Registrars();
  }
  static std::string PublicIP(Phone& p) {
    std::lock_guard l(p.reg_->mu_);
    return p.reg_->publicIP_;
  }
  static void SetPublicIP(Phone& p, const std::string& ip) {
    std::lock_guard l(p.reg_->mu_);
    p.reg_->publicIP_ = ip;
  }
  // Runs the watcher on a thread of the test; gives its re-register queue's
  // reasons one at a time.
  struct Watcher {
    // Shared with the watcher's thread, which holds its own reference and puts the reasons in
    // while the test takes them out.
    std::shared_ptr<Registration::reregQueue> queue = std::make_shared<Registration::reregQueue>();
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    std::jthread thread;
    // Gives nothing when no reason came within t. Tests pass 0ms to assert that the queue is empty
    // right now; the default of 10 s is an upper bound for a reason that must come.
    std::optional<std::string> Next(std::chrono::milliseconds t = 10s) { return queue->Wait(ctx, t); }
    // The thread's function takes no stop token, so the jthread's own stop request would not reach
    // it; the context has to be cancelled first. The join comes afterwards, when the members are
    // destroyed in reverse order: thread goes first, while queue and ctx still exist.
    ~Watcher() {
      cancel();
    }
  };
  static std::unique_ptr<Watcher> Watch(Phone& p, const config::Account& a) {
    auto w = std::make_unique<Watcher>();
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    w->ctx = c;
    w->cancel = cancel;
    // The account, the context and the queue are copied into the thread, but the phone is held by
    // reference. The Watcher must therefore be gone before the phone is.
    w->thread = std::jthread([&p, c, q = w->queue, a] { p.reg_->watchRegistration(c, q, a); });
    return w;
  }
  static void ApplyPublicIP(Phone& p, const std::string& ip, const config::Account& a) {
    p.reg_->applyPublicIP(base::Context::Background(), ip, a);
  }
  // Runs one keepalive on the caller's thread and hands back its status, so that a test can read
  // the error text.
  static base::Status ConnKeepalive(Phone& p, const std::string& transport, const config::Account& a) {
    return p.reg_->sendConnKeepalive(base::Context::Background(), transport, a);
  }
  static void ResetConnections(Phone& p) { p.reg_->resetClientConnections(base::Context::Background()); }
  static bool Rereg(Phone& p, const std::string& reason) { return p.reg_->Reregister(reason); }
};

namespace {

using testsupport::WaitFor;
using namespace testsupport::stunmsg;
using testsupport::StunResponder;
using testsupport::answering;

// ---------------------------------------------------------------------------
// STUN answers

TEST(StunAnswer, BindingRequestIsTheRFC5389Header) {
  auto id = txid(7);
  auto req = stun::BindingRequest(id);
  ASSERT_EQ(req.size(), 20u);
  // The expected bytes are type 0x0001, length 0 and the magic cookie 0x2112A442. The explicit
  // size of 8 is needed because the literal holds NUL bytes, at which a plain C string would end.
  EXPECT_EQ(req.substr(0, 8), std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8));
  EXPECT_EQ(req.substr(8), std::string(reinterpret_cast<const char*>(id.data()), 12));
  EXPECT_NE(stun::NewTxID(), stun::NewTxID());
}

TEST(StunAnswer, ReadsOnlyWellFormedAnswersToItsTransaction) {
  const auto id = txid(1);
  const auto mapped = xorMapped4("203.0.113.7", 40123);
  // mapped is 12 bytes: 4 of attribute header and 8 of value. The length below becomes 12 + 4 = 16
  // and 4 more bytes are appended, so the header agrees with the datagram. The rejection must then
  // come from the last attribute, which promises 8 bytes and has none.
  std::string truncatedAttr = message(stun::kBindingSuccess, id, mapped);
  truncatedAttr[3] = static_cast<char>(mapped.size() + 4);  // header claims a further attribute
  truncatedAttr += std::string("\x00\x20\x00\x08", 4);      // whose value is missing
  std::string badLength = message(stun::kBindingSuccess, id, mapped);
  // The header now claims 12 - 4 = 8 bytes while 12 follow, so the mismatch lies in the message
  // length and the attribute itself is intact.
  badLength[3] = static_cast<char>(mapped.size() - 4);
  // Three bytes hold the reserved byte, the family and half a port, too little for any address.
  std::string shortMapped = attr(stun::kAttrXorMappedAddress, std::string("\x00\x01\x00", 3));
  std::string badFamily = mapped;
  // Index 5 is the family byte: type at 0 and 1, length at 2 and 3, the reserved byte at 4. Only 1
  // (IPv4) and 2 (IPv6) are defined, so 3 must be refused.
  badFamily[5] = '\x03';
  // Well formed apart from its size: 20 bytes of header, 12 of address and 1304 of filler make
  // 1336.
  std::string oversized = message(stun::kBindingSuccess, id, mapped + attr(0x8022, std::string(1300, 'x')));

  // answer says whether the datagram counts as an answer at all, ip what it maps to. The two are
  // separate because a success without the mapped address is still an answer, with an empty ip,
  // and the client turns that into an error of its own.
  struct Case {
    const char* name;
    std::string datagram;
    bool answer;
    std::string ip;
  } cases[] = {
      {"v4", message(stun::kBindingSuccess, id, mapped), true, "203.0.113.7"},
      {"v6", message(stun::kBindingSuccess, id, xorMapped6("2001:db8::7", 5060, id)), true, "2001:db8::7"},
      {"other attributes around it", message(stun::kBindingSuccess, id, attr(0x8022, "srv") + mapped + attr(0x8028, "abcd")),
       true, "203.0.113.7"},
      {"first of two counts", message(stun::kBindingSuccess, id, mapped + xorMapped4("198.51.100.1", 1)), true,
       "203.0.113.7"},
      {"success without the attribute", message(stun::kBindingSuccess, id, attr(0x0001, std::string(8, '\1'))), true,
       ""},
      {"other transaction", message(stun::kBindingSuccess, txid(2), mapped), false, ""},
      {"no magic cookie", message(stun::kBindingSuccess, id, mapped, 0x12345678), false, ""},
      {"a request", message(stun::kBindingRequest, id, ""), false, ""},
      {"indication", message(0x0011, id, mapped), false, ""},
      {"shorter than a header", std::string("\x01\x01\x00\x00", 4), false, ""},
      {"empty", "", false, ""},
      {"length beyond the datagram", truncatedAttr, false, ""},
      {"length short of the datagram", badLength, false, ""},
      {"attribute value too short", message(stun::kBindingSuccess, id, shortMapped), false, ""},
      {"unknown family", message(stun::kBindingSuccess, id, badFamily), false, ""},
      {"oversized", oversized, false, ""},
  };
  for (const auto& c : cases) {
    auto a = stun::ParseAnswer(c.datagram, id);
    EXPECT_EQ(a.has_value(), c.answer) << c.name;
    if (!a || !c.answer) continue;
    EXPECT_TRUE(a->success) << c.name;
    EXPECT_EQ(a->mapped, c.ip) << c.name;
  }
  auto v4 = stun::ParseAnswer(message(stun::kBindingSuccess, id, mapped), id);
  EXPECT_EQ(v4->mappedPort, 40123);

  auto err = stun::ParseAnswer(message(stun::kBindingError, id, errorCode(420, "Unknown Attribute")), id);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->success);
  EXPECT_EQ(err->errorCode, 420);
  EXPECT_EQ(err->errorReason, "Unknown Attribute");
  // The transaction and the layout are right here, but 720 lies outside the 300 to 699 that STUN
  // allows for error codes, so the whole answer is refused and not reported as a refusal by the
  // server.
  EXPECT_FALSE(stun::ParseAnswer(message(stun::kBindingError, id, errorCode(720, "x")), id));
}

TEST(StunClient, SkipsForeignAndBrokenAnswersAndTakesItsOwn) {
  StunResponder srv([](const stun::TxID& id) {
    auto other = txid(99);
    std::string good = message(stun::kBindingSuccess, id, xorMapped4("198.51.100.20", 41000));
    std::string broken = good.substr(0, good.size() - 2);
    return std::vector<std::string>{message(stun::kBindingSuccess, other, xorMapped4("192.0.2.66", 1)), broken,
                                    std::string(1400, '\x01'), good};
  });
  auto ip = stunDiscoverCtx(base::Context::Background(), srv.Addr());
  ASSERT_TRUE(ip.has_value()) << ip.error().Message();
  EXPECT_EQ(*ip, "198.51.100.20");
}

TEST(StunClient, FailuresSayWhy) {
  StunResponder srv([](const stun::TxID&) { return std::vector<std::string>{}; });
  // Silence: retransmitted within the 3 s limit, then the transaction's error.
  auto start = std::chrono::steady_clock::now();
  auto silent = stunDiscoverCtx(base::Context::Background(), srv.Addr());
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Message(), "STUN 请求失败: 等待响应超时");
  // At least three requests prove that the silence was met with retransmissions. The 2900 ms below
  // leave 100 ms of slack under the 3 s limit.
  EXPECT_GE(srv.Requests(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);

  // The context's earlier deadline ends the wait: 1 s, ten times that
  // deadline, is a generous bound against the 3 s of retransmissions.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
  start = std::chrono::steady_clock::now();
  auto cut = stunDiscoverCtx(ctx, srv.Addr());
  cancel();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message().rfind("STUN 请求失败: ", 0), 0u) << cut.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Attribute 0x0001 is the older, unmasked MAPPED-ADDRESS. The client does not fall back to it,
  // so this success ends in an error about the missing address.
  srv.SetScript([](const stun::TxID& id) {
    return std::vector<std::string>{message(stun::kBindingSuccess, id, attr(0x0001, std::string(8, '\1')))};
  });
  auto missing = stunDiscoverCtx(base::Context::Background(), srv.Addr());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "STUN 响应缺少映射地址");

  srv.SetScript([](const stun::TxID& id) {
    return std::vector<std::string>{message(stun::kBindingError, id, errorCode(500, "Server Error"))};
  });
  auto refused = stunDiscoverCtx(base::Context::Background(), srv.Addr());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "STUN 请求失败: 服务器返回错误 500 Server Error");

  // The bracket is never closed, so the address cannot be split into host and port and the call
  // fails before a request is sent. Only the prefix is compared, since the rest of the text is not
  // fixed here.
  auto bad = stunDiscoverCtx(base::Context::Background(), "[::1:3478");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("连接 STUN 服务器失败: ", 0), 0u) << bad.error().Message();
}

// ---------------------------------------------------------------------------
// The watcher's decisions

TEST(Watcher, DurationsAreWrittenInWholeSeconds) {
  // Fractions round to the nearest second with halves going up: 21400ms gives 21s, and so does
  // 20500ms. Smaller units are kept once a larger one appears, so 2h is written 2h0m0s.
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0s, "0s"},        {45s, "45s"},           {65s, "1m5s"},          {2h, "2h0m0s"},
               {603s, "10m3s"},   {21400ms, "21s"},       {20500ms, "21s"},       {3661s, "1h1m1s"}};
  for (auto& c : cases) EXPECT_EQ(detail::roundedDuration(c.d), c.text) << c.text;
}

TEST(Watcher, EachTickGivesTheReasonsOfItsChanges) {
  using detail::ProbeResult;
  // A fixed start keeps the run independent of the real clock, and it lies far enough from the
  // epoch for the step back of an hour at the end.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  struct Step {
    std::chrono::seconds after;  // wall time since the previous tick
    std::optional<ProbeResult> probe;
    std::vector<std::string> reasons;
    bool warn;
  };
  const ProbeResult a{true, "10.0.0.5"}, b{true, "192.168.1.9"}, down{false, ""};
  // Starts reachable at 10.0.0.5.
  const Step steps[] = {
      {5s, a, {}, false},
      {20s, a, {}, false},  // exactly the threshold: no sleep
      {21s, a, {"系统休眠唤醒（墙钟跳变 21s）"}, false},
      {5s, down, {}, true},  // lost: one warning, no reason
      {5s, down, {}, false},
      {5s, a, {"网络恢复（出口地址 10.0.0.5）"}, false},  // back, same address
      {5s, b, {"网络出口地址变化 10.0.0.5 → 192.168.1.9"}, false},
      {603s, a, {"系统休眠唤醒（墙钟跳变 10m3s）", "网络出口地址变化 192.168.1.9 → 10.0.0.5"}, false},
      {5s, std::nullopt, {}, false},  // no server: no probe
  };
  // One state runs through all the steps, so each expectation depends on the steps before it. The
  // second down step gives no warning because the first has already marked the network as lost.
  detail::WatchState st{true, "10.0.0.5", t0};
  auto now = t0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    now += steps[i].after;
    // Set to true before every call, so that a step expecting false shows that watchStep writes
    // the flag itself and does not merely leave it alone.
    bool warn = true;
    auto reasons = detail::watchStep(st, now, 20s, steps[i].probe, warn);
    EXPECT_EQ(reasons, steps[i].reasons) << "step " << i;
    EXPECT_EQ(warn, steps[i].warn) << "step " << i;
  }
  // A clock set back is no sleep.
  bool warn = false;
  EXPECT_TRUE(detail::watchStep(st, now - 3600s, 20s, a, warn).empty());
}

// A clock and an outbound address the test moves; the watcher reads both.
struct FakeNet {
  // Guards now and ip, which the test moves while the watcher's thread reads them. probes is
  // atomic so that the test can poll it without the lock.
  std::mutex mu;
  std::chrono::system_clock::time_point now{std::chrono::hours(24 * 365 * 50)};
  std::optional<std::string> ip = "10.0.0.5";  // none: unreachable
  std::atomic<int> probes{0};

  void Set(std::chrono::seconds jump, std::optional<std::string> to) {
    std::lock_guard l(mu);
    now += jump;
    ip = std::move(to);
  }
  // The callbacks keep a plain pointer to this object, so the FakeNet must outlive the phone that
  // gets the Tuning; tests declare it first. The scripted clock stands still between calls of Set,
  // so the real time between ticks never looks like a sleep.
  Tuning Tune() {
    Tuning t;
    t.watchTick = 10ms;
    t.watchNow = [this] {
      std::lock_guard l(mu);
      return now;
    };
    t.watchProbe = [this](const base::ContextPtr&, const std::string&) -> base::Result<std::string> {
      ++probes;
      std::lock_guard l(mu);
      if (!ip) return base::Fail(base::Error::New("网络不可达"));
      return *ip;
    };
    return t;
  }
};

config::Account account(int port, const std::string& transport = "udp") {
  config::Account a;
  a.Server = "127.0.0.1";
  a.Port = port;
  a.Account_ = "1001";
  a.Password = "secret";
  a.Transport = transport;
  return a;
}

TEST(Watcher, ChangesReachTheReregisterQueueAndSTUNFollows) {
  FakeNet net;
  StunResponder srv(answering("198.51.100.7"));
  auto phone = *NewPhone(std::make_shared<testsupport::EventRecorder>(), nullptr, true, net.Tune());
  auto a = account(5060);
  a.STUNEnabled = true;
  a.STUNServer = srv.Addr();
  // The phone has to hold the same account as the watcher, because a public address found for an
  // account that is no longer the current one is ignored.
  PhoneTestPeer::SetAccount(*phone, a);

  auto w = PhoneTestPeer::Watch(*phone, a);
  // STUN at the start, then its reason.
  EXPECT_EQ(w->Next(), "STUN 公网地址就绪");
  // Read right after the reason arrives, so this also checks the order: the address must be stored
  // before the reason is queued, or the re-register would still use the old one.
  EXPECT_EQ(PhoneTestPeer::PublicIP(*phone), "198.51.100.7");
  // The probe runs every tick; nothing changed, nothing comes.
  ASSERT_TRUE(WaitFor([&] { return net.probes.load() >= 5; }));
  EXPECT_FALSE(w->Next(0ms).has_value());

  // Sleep and a new address in one tick: one reason, STUN asked again.
  srv.SetScript(answering("198.51.100.8"));
  int before = srv.Requests();
  net.Set(603s, "192.168.1.9");
  EXPECT_EQ(w->Next(), "系统休眠唤醒（墙钟跳变 10m3s）；网络出口地址变化 10.0.0.5 → 192.168.1.9");
  // Two changes in one tick are joined into one reason and cost one STUN request, not one for each
  // change.
  EXPECT_EQ(srv.Requests(), before + 1);
  EXPECT_EQ(PhoneTestPeer::PublicIP(*phone), "198.51.100.8");

  // Lost, then back with the same address; STUN now fails: the public
  // address is dropped and the Contact falls back to the local one.
  srv.SetScript([](const stun::TxID& id) {
    return std::vector<std::string>{message(stun::kBindingError, id, errorCode(500, "Server Error"))};
  });
  net.Set(0s, std::nullopt);
  int probes = net.probes.load();
  // Probes counted from here on see the loss, and the third starts only after the tick of the
  // first is over. Without this wait the address could go and return between two ticks, and no
  // recovery would be noticed.
  ASSERT_TRUE(WaitFor([&] { return net.probes.load() >= probes + 3; }));
  EXPECT_FALSE(w->Next(0ms).has_value());
  net.Set(0s, "192.168.1.9");
  EXPECT_EQ(w->Next(), "网络恢复（出口地址 192.168.1.9）");
  EXPECT_EQ(PhoneTestPeer::PublicIP(*phone), "");
  // Stops and joins the watcher's thread first, because it works on the phone by reference.
  w.reset();
  phone->Close();
}

TEST(Watcher, AReplacedAccountKeepsItsPublicAddress) {
  auto phone = *NewPhone(std::make_shared<testsupport::EventRecorder>(), nullptr, true);
  auto a = account(5060);
  a.STUNEnabled = true;
  a.STUNServer = "127.0.0.1:3478";
  PhoneTestPeer::SetAccount(*phone, a);
  PhoneTestPeer::ApplyPublicIP(*phone, "198.51.100.7", a);
  EXPECT_EQ(PhoneTestPeer::PublicIP(*phone), "198.51.100.7");
  for (auto change : std::vector<std::function<void(config::Account&)>>{
           [](config::Account& x) { x.Server = "127.0.0.2"; }, [](config::Account& x) { x.Account_ = "1002"; },
           [](config::Account& x) { x.STUNEnabled = false; }, [](config::Account& x) { x.STUNServer = "other:1"; }}) {
    auto old = a;
    change(old);
    PhoneTestPeer::ApplyPublicIP(*phone, "192.0.2.1", old);
    EXPECT_EQ(PhoneTestPeer::PublicIP(*phone), "198.51.100.7");
  }
  phone->Close();
}

// The system's own outbound address changing under the real probe: in a
// network namespace of its own (where the machine allows one), the route
// towards the registrar changes its source address, goes away and returns.
TEST(WatcherNetNS, RealAddressChangesInANamespace) {
  if (std::getenv("NAT_TEST_NETNS_CHILD")) GTEST_SKIP() << "the namespace side runs as InsideTheNamespace";
  // Tries the same tools the child needs, in a throwaway namespace. Machines without the rights or
  // without ip skip the test instead of failing it.
  if (std::system("unshare -n ip link set lo up >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no network namespace (unshare -n, ip) here";
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the size less one guarantee it. The path
  // leads to this very test binary, which is then started again inside the namespace.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The process id keeps test runs at the same time from writing into one log.
  const std::string out = ::testing::TempDir() + fmt::format("/nat-netns-{}.log", ::getpid());
  const std::string cmd = fmt::format(
      "NAT_TEST_NETNS_CHILD=1 unshare -n '{}' --gtest_filter=WatcherNetNS.InsideTheNamespace >'{}' 2>&1", self, out);
  const int rc = std::system(cmd.c_str());
  std::string log;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    std::fclose(f);
  }
  std::remove(out.c_str());
  EXPECT_EQ(rc, 0) << log;
  // The exit code alone is not enough: googletest also returns 0 when the filter matches nothing
  // or the test is skipped. The log has to say that one test passed.
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

TEST(WatcherNetNS, InsideTheNamespace) {
  if (!std::getenv("NAT_TEST_NETNS_CHILD")) GTEST_SKIP() << "started by RealAddressChangesInANamespace";
  auto sh = [](const std::string& c) { return std::system(c.c_str()) == 0; };
  ASSERT_TRUE(sh("ip link set lo up && ip addr add 10.1.0.1/32 dev lo && ip addr add 10.1.0.7/32 dev lo && "
                 "ip route add 10.9.0.0/24 dev lo src 10.1.0.1"));
  std::atomic<int> ticks{0};
  Tuning t;
  t.watchTick = 20ms;
  // Returns the real time and only counts the ticks. watchProbe is left unset, so the phone's own
  // probe runs.
  t.watchNow = [&] {
    ++ticks;
    return std::chrono::system_clock::now();
  };
  auto phone = *NewPhone(std::make_shared<testsupport::EventRecorder>(), nullptr, true, t);
  auto a = account(5060);
  a.Server = "10.9.0.1";
  PhoneTestPeer::SetAccount(*phone, a);
  auto w = PhoneTestPeer::Watch(*phone, a);
  // Two ticks after a change the watcher has seen it.
  auto twoTicks = [&] {
    int now = ticks.load();
    return WaitFor([&] { return ticks.load() >= now + 2; });
  };
  ASSERT_TRUE(twoTicks());
  EXPECT_FALSE(w->Next(0ms).has_value());

  // replace swaps the source in one step. Deleting and adding the route would leave a gap that a
  // tick could take for a loss, and the reason would then be a recovery.
  ASSERT_TRUE(sh("ip route replace 10.9.0.0/24 dev lo src 10.1.0.7"));
  EXPECT_EQ(w->Next(), "网络出口地址变化 10.1.0.1 → 10.1.0.7");
  ASSERT_TRUE(sh("ip route del 10.9.0.0/24"));
  // Confirms that the probe really fails now, so the empty queue below means that a loss gives no
  // reason and not that the route is still there.
  EXPECT_FALSE(probeOutboundIP(base::Context::Background(), "10.9.0.1:5060").has_value());
  ASSERT_TRUE(twoTicks());
  EXPECT_FALSE(w->Next(0ms).has_value());
  ASSERT_TRUE(sh("ip route add 10.9.0.0/24 dev lo src 10.1.0.7"));
  EXPECT_EQ(w->Next(), "网络恢复（出口地址 10.1.0.7）");
  w.reset();
  phone->Close();
}

// ---------------------------------------------------------------------------
// Keepalive bytes at registrars of the test

using testsupport::BindLoopback;
using testsupport::LocalPort;
using testsupport::LoopbackAddr;

// A 200 to a REGISTER, built from its text.
std::string okFor(const std::string& req) {
  std::string out = "SIP/2.0 200 OK\r\n";
  std::size_t pos = req.find("\r\n") + 2;
  while (pos < req.size()) {
    auto end = req.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = req.substr(pos, end - pos);
    for (const char* h : {"Via:", "From:", "To:", "Call-ID:", "CSeq:", "Contact:"})
      if (line.rfind(h, 0) == 0) out += line + (std::string(h) == "To:" ? ";tag=t1" : "") + "\r\n";
    pos = end + 2;
  }
  return out + "Content-Length: 0\r\n\r\n";
}

// The phone's UDP+TCP listener pair, served.
struct Served {
  // The members are initialised in the order of their declaration, which matters: the listeners
  // need the phone, and the pair comes from the listeners. Tests check serving before they
  // register.
  explicit Served(Tuning t)
      : sink(std::make_shared<testsupport::EventRecorder>()),
        phone(*NewPhone(sink, nullptr, false, std::move(t))),
        listeners(phone),
        pair(listeners.Pair()) {
    phone->SetListenerPort(pair.port);
    // A REGISTER before the UDP listener serves would leave from another socket.
    serving = listeners.WaitServing();
  }
  std::shared_ptr<testsupport::EventRecorder> sink;
  std::shared_ptr<Phone> phone;
  testsupport::PhoneListeners listeners;
  ListenerPair pair;
  bool serving = false;
};

// Datagrams of one UDP socket with their source ports; REGISTERs answered 200.
struct UdpRegistrar {
  // The thread starts in the constructor's body, after the other members exist. Its poll waits at
  // most 20 ms, which bounds how long a stop request goes unnoticed.
  UdpRegistrar() : fd(BindLoopback(SOCK_DGRAM)), port(LocalPort(fd)) {
    thread = std::jthread([this](std::stop_token st) {
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::string d(buf, static_cast<std::size_t>(n));
        if (d.rfind("REGISTER", 0) == 0) {
          auto ok = okFor(d);
          ::sendto(fd, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          // Counted after the 200 has been sent, so a test that sees n here knows that n REGISTERs
          // were answered.
          ++registers;
        } else if (d == "\r\n") {
          std::lock_guard l(mu);
          crlfFrom.push_back(ntohs(from.sin_port));
        } else {
          // Anything that is neither a REGISTER nor exactly one CR LF ends up here, so a keepalive
          // of the wrong shape is caught instead of being lost.
          ++other;
        }
      }
    });
  }
  // The socket is closed only after the join. Closed earlier, its number could be reused while the
  // thread still polls it.
  ~UdpRegistrar() {
    thread.request_stop();
    thread.join();
    ::close(fd);
  }
  std::size_t Crlfs() {
    std::lock_guard l(mu);
    return crlfFrom.size();
  }
  int fd;
  int port;
  std::atomic<int> registers{0}, other{0};
  std::mutex mu;
  std::vector<int> crlfFrom;
  std::jthread thread;
};

// The ticker is an hour here: besides the one pass at the keepalive's start,
// only the kick after each REGISTER's 200 sends.
TEST(UDPKeepalive, CRLFFromTheListenerAfterEachRegister) {
  UdpRegistrar reg;
  Tuning t;
  t.udpKeepalive = 1h;
  Served s(t);
  ASSERT_TRUE(s.serving);
  ASSERT_TRUE(s.phone->Register(base::Context::Background(), account(reg.port)).has_value());
  // The first round belongs to Register itself, the next two ask for a re-register. The CR LF
  // count is compared with >= because the pass at the start may add one more.
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      ASSERT_TRUE(PhoneTestPeer::Rereg(*s.phone, "test"));
    }
    ASSERT_TRUE(WaitFor([&] { return reg.registers.load() >= n && reg.Crlfs() >= std::size_t(n); }))
        << n << ": " << reg.registers.load() << " REGISTERs, " << reg.Crlfs() << " CR LF";
  }
  {
    std::lock_guard l(reg.mu);
    // The source port matters because a NAT keeps a mapping per socket: a CR LF from any other
    // port would leave the listener's mapping to expire.
    for (int from : reg.crlfFrom) EXPECT_EQ(from, s.pair.port);
  }
  EXPECT_EQ(reg.other.load(), 0);
}

TEST(UDPKeepalive, TickerSendsToEveryUDPRegistrarAndStopsForTCP) {
  UdpRegistrar primary, backup;
  Tuning t;
  t.udpKeepalive = 50ms;
  t.second = 1h;  // no refresh within the test
  Served s(t);
  ASSERT_TRUE(s.serving);
  auto a = account(primary.port);
  // The backup never stands in for the primary here; both must get the keepalives at the same
  // time.
  a.Slaves = {{"127.0.0.1", backup.port, ""}};
  ASSERT_TRUE(s.phone->Register(base::Context::Background(), a).has_value());
  ASSERT_TRUE(WaitFor([&] { return primary.Crlfs() >= 4 && backup.Crlfs() >= 4; }));

  // The account moves to TCP: the next passes send nothing over UDP.
  int tcpReg = BindLoopback(SOCK_STREAM);
  ASSERT_TRUE(s.phone->Register(base::Context::Background(), account(LocalPort(tcpReg), "tcp")).has_value());
  // A pass that read the account before the switch may still send once;
  // after that, a window of six ticker periods passes without any.
  auto quietWindow = [&] {
    const std::size_t n = primary.Crlfs() + backup.Crlfs();
    std::this_thread::sleep_for(300ms);
    return primary.Crlfs() + backup.Crlfs() == n;
  };
  // Windows are tried again until one is quiet, so a late datagram spoils only the window it falls
  // into, while a ticker still running would spoil them all.
  EXPECT_TRUE(WaitFor(quietWindow));
  ::close(tcpReg);
}

// A TCP registrar of the test: answers REGISTERs 200 and keeps what else
// came on the connection.
struct TcpRegistrar {
  // Serves one connection at a time: while conn is open, the listening socket is not polled. The
  // pairs counted while accepts is 1 therefore all came on the first connection.
  TcpRegistrar() : fd(BindLoopback(SOCK_STREAM)), port(LocalPort(fd)) {
    thread = std::jthread([this](std::stop_token st) {
      int conn = -1;
      std::string in;
      while (!st.stop_requested()) {
        pollfd p{conn >= 0 ? conn : fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (conn < 0) {
          conn = ::accept(fd, nullptr, nullptr);
          ++accepts;
          continue;
        }
        char buf[4096];
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) {
          ::close(conn);
          conn = -1;
          ++closes;
          continue;
        }
        in.append(buf, static_cast<std::size_t>(n));
        // Messages (no bodies) answered, bare CR LF pairs counted.
        for (;;) {
          // Leading pairs are taken off before the search for a message's end. A keepalive is CR
          // LF CR LF, which that search would find at position 0 and take for an empty message.
          // For example, a keepalive followed by a REGISTER counts two pairs and then one message.
          if (in.rfind("\r\n", 0) == 0) {
            in.erase(0, 2);
            ++crlfPairs;
            continue;
          }
          auto end = in.find("\r\n\r\n");
          // An incomplete message stays in the buffer until the next read brings the rest, since
          // TCP keeps no message borders.
          if (end == std::string::npos) break;
          std::string msg = in.substr(0, end + 4);
          in.erase(0, end + 4);
          if (msg.rfind("REGISTER", 0) == 0) {
            auto ok = okFor(msg);
            (void)!::write(conn, ok.data(), ok.size());
            ++registers;
          }
        }
      }
      if (conn >= 0) ::close(conn);
    });
  }
  ~TcpRegistrar() {
    thread.request_stop();
    thread.join();
    ::close(fd);
  }
  int fd;
  int port;
  std::atomic<int> registers{0}, crlfPairs{0}, accepts{0}, closes{0};
  std::jthread thread;
};

TEST(ConnKeepalive, CRLFCRLFOnTheRegistrarConnectionAndDroppedOnNetworkChange) {
  TcpRegistrar reg;
  Tuning t;
  t.connKeepalive = 50ms;
  t.second = 1h;
  Served s(t);
  ASSERT_TRUE(s.serving);
  auto a = account(reg.port, "tcp");
  ASSERT_TRUE(s.phone->Register(base::Context::Background(), a).has_value());
  ASSERT_TRUE(WaitFor([&] { return reg.registers.load() >= 1; }));
  // Each keepalive is two CR LF pairs outside any message, on the one
  // connection the REGISTER used.
  ASSERT_TRUE(WaitFor([&] { return reg.crlfPairs.load() >= 6; }));
  EXPECT_EQ(reg.crlfPairs.load() % 2, 0);
  EXPECT_EQ(reg.accepts.load(), 1);

  // A network change drops the pooled connection.
  PhoneTestPeer::ResetConnections(*s.phone);
  // The registrar sees the drop as the end of its connection, which proves that the socket was
  // closed and not just forgotten by the pool.
  ASSERT_TRUE(WaitFor([&] { return reg.closes.load() == 1; }));
  // A keepalive does not open a connection of its own: with the pool empty it fails and names the
  // registrar it looked for.
  auto none = PhoneTestPeer::ConnKeepalive(*s.phone, "tcp", a);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), fmt::format("连接池中没有到 127.0.0.1:{} 的连接", reg.port));
  auto unnamed = a;
  // Without a server there is no address to look up, so the error comes from resolving it and not
  // from the pool.
  unnamed.Server = "";
  EXPECT_EQ(PhoneTestPeer::ConnKeepalive(*s.phone, "tcp", unnamed).error().Message(), "解析服务器地址失败");
}

}  // namespace
}  // namespace sip
