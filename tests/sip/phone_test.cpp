// The Phone against scripted registrars on 127.0.0.1 (our own stack's
// server side), with the registration time base shrunk.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/version.h"
#include "core/errors.h"
#include "sip/phone.h"
#include "sipstack/digest.h"
#include "sipstack/ua.h"
#include "support/event_recorder.h"
#include "support/log_file.h"
#include "support/phone_listeners.h"

using namespace std::chrono_literals;

namespace sip {

// Drives a Phone through registration, Contact building, port pair binding and request handling,
// and checks what reaches the wire and what it reports. A typical test starts a Reg or RawPeer as
// registrar, a Waits to record timing and a Rig to run the phone, then calls Register and blocks
// until a state or computed wait shows up. The peers and Waits are declared before the Rig, so the
// phone is destroyed first and its loops cannot call into dead objects. PhoneTestPeer opens the
// Phone's private parts for what no public call shows.
struct PhoneTestPeer {
  static sipstack::Uri Contact(Phone& p, const config::Account& a) { return p.contactFor(a); }
  // Puts an account in place without starting registration loops, so Contact and Choose can be
  // tested with no network. Each mutex is held in its own scope, first the registration's, then
  // the phone's, so the two are not nested here. Results stored earlier by Note are left alone,
  // which RegistrarChoiceAndStates relies on when it sets the account a second time.
  static void SetAccount(Phone& p, const config::Account& a, int localPort, const std::string& stun = "") {
    {
      std::lock_guard l(p.reg_->mu_);
      p.reg_->acc_ = a;
      p.reg_->registrars_ = a.Registrars();
      p.reg_->publicIP_ = stun;
    }
    std::lock_guard l(p.mu_);
    p.localPort_ = localPort;
  }
  static void Note(Phone& p, const std::string& key, bool ok, const std::string& reason) {
    p.reg_->noteRegResult(key, ok, reason);
  }
  static std::optional<config::Account> Choose(Phone& p) { return p.reg_->Choose(); }
  // The host set on the SIP client, which is empty when Via follows the socket; LocalHost below
  // gives the address the phone itself works out, so the two can differ.
  static std::string Host(Phone& p) { return p.client_->Host(); }
  static std::string LocalHost(Phone& p) { return p.localHost(); }
  static bool Rereg(Phone& p, const std::string& reason) { return p.reg_->Reregister(reason); }
};

namespace {

using Sink = testsupport::EventRecorder;
using testsupport::WaitFor;

// ---- a scripted registrar ----
struct Reg {
  // What to do with one REGISTER (after digest when `auth` is on): the
  // status, and extra headers of the answer.
  struct Answer {
    // An Answer left as it is constructed grants the registration: 200 with the request's own
    // Contact echoed. As that Contact carries the requested lifetime, the grant then equals the
    // request.
    int code = 200;
    std::vector<sipstack::Header> headers;
    bool silent = false;  // send nothing
    // Turn this off when a script sets its own Contact or wants none. Otherwise the echoed one
    // comes first in the response and its expires decides the lifetime.
    bool echoContact = true;  // repeat the request's Contact in a 200
  };
  static Answer Code(int code) {
    Answer a;
    a.code = code;
    return a;
  }
  static Answer Silent() {
    Answer a;
    a.silent = true;
    return a;
  }
  // With `atPort` 0 the system picks a free port and `port` holds the result. A fixed number lets
  // a test bring a registrar back at the address where an earlier one stopped.
  explicit Reg(bool auth = true, std::string password = "secret", std::uint16_t atPort = 0)
      : auth_(auth), password_(std::move(password)) {
    sipstack::UAOptions o;
    o.name = "test-registrar";
    ua = *sipstack::UserAgent::New(o);
    server = sipstack::Server::New(*ua);
    // Set before the serving thread starts, so the first REGISTER already finds its handler. The
    // lambda holds a plain `this`, hence Stop must end the serving thread before the object goes.
    server->OnRequest("REGISTER", [this](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      handle(req, tx);
    });
    auto fd = sipstack::BindUDP(fmt::format("127.0.0.1:{}", atPort));
    EXPECT_TRUE(fd.has_value());
    port = sipstack::LocalPortOf(*fd);
    // Cancelling this context is what makes ServeUDP return; Stop calls the kept cancel function
    // and then joins the thread.
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    serving = std::thread([this, c, f = *fd] { ua->ServeUDP(c, f); });
  }
  ~Reg() { Stop(); }
  // Can be called more than once: `stop` is cleared on the first call and later ones return at
  // once. The serving thread is joined before the agent is closed, because it is still using that
  // agent until then.
  void Stop() {
    if (!stop) return;
    stop();
    stop = nullptr;
    serving.join();
    ua->Close();
  }

  // Runs on the stack's side for each REGISTER. A request without valid credentials gets its 401
  // and is not recorded, so with `auth_` on `requests` counts authenticated REGISTERs only: a
  // normal registration sends two and adds one. Tests that compare counts or index into Requests()
  // depend on this.
  void handle(const sipstack::Request& req, const std::shared_ptr<sipstack::ServerTransaction>& tx) {
    if (auth_) {
      bool good = false;
      if (auto* h = req.Get("Authorization")) {
        auto cr = sipstack::DigestCredentials::Parse(*h);
        // The user name is fixed to the one account() sets, while the password is this registrar's
        // own. A Reg built with another password therefore challenges again on every attempt.
        good = cr && cr->username == "1001" && sipstack::VerifyCredentials(*cr, password_, "REGISTER");
      }
      if (!good) {
        auto r = sipstack::NewResponse(req, 401, "Unauthorized");
        r.Add("WWW-Authenticate", "Digest realm=\"test\", nonce=\"n0nce\", qop=\"auth\"");
        (void)tx->Respond(std::move(r));
        return;
      }
    }
    Answer a;
    {
      // The script runs with `mu` held, so it must not call Requests, WaitRequests or Script on
      // the same Reg, which would lock the mutex twice. A script that blocks also blocks those
      // calls from the test thread until it returns.
      std::lock_guard l(mu);
      requests.push_back(req);
      if (script) a = script(req);
      cv.notify_all();
    }
    // The request is already recorded and the waiters woken, so a silent registrar can still be
    // observed through Requests().
    if (a.silent) return;
    auto r = sipstack::NewResponse(req, a.code);
    if (a.code == 200 && a.echoContact) {
      if (auto* c = req.Get("Contact")) r.Add("Contact", *c);
    }
    // Added after the echoed Contact, and to answers of any status; this is how a 423 gets its
    // Min-Expires and a 401 its broken challenge.
    for (auto& h : a.headers) r.Add(h.name, h.value);
    (void)tx->Respond(std::move(r));
  }

  bool WaitRequests(std::size_t n, std::chrono::milliseconds t = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return requests.size() >= n; });
  }
  // Returns a copy, so a test can walk through it while the serving thread goes on appending.
  std::vector<sipstack::Request> Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  // Takes effect from the next request. An empty function restores the default 200 answer.
  void Script(std::function<Answer(const sipstack::Request&)> fn) {
    std::lock_guard l(mu);
    script = std::move(fn);
  }

  std::shared_ptr<sipstack::UserAgent> ua;
  std::shared_ptr<sipstack::Server> server;
  std::thread serving;
  base::CancelFunc stop;
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<sipstack::Request> requests;                      // guarded by mu
  std::function<Answer(const sipstack::Request&)> script;       // guarded by mu
  bool auth_;
  std::string password_;
};

// The base account of most tests. Its lifetime of 300 is behind the 210 expected in many places:
// refreshes come at 0.7 of the granted lifetime, and 300 × 0.7 = 210.
config::Account account(std::uint16_t port) {
  config::Account a;
  a.Server = "127.0.0.1";
  a.Port = port;
  a.Account_ = "1001";
  a.Password = "secret";
  a.DisplayName = "坐席 1001";
  a.Expires = 300;
  return a;
}

// Records every wait a loop computes.
struct Waits {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> items;
  // `second` is the real length of one registration second, while the recorded value stays in
  // unscaled seconds. With 10 ms a refresh wait is noted as 210 but lasts 2.1 s. The callback
  // holds a plain `this`, so the Waits has to outlive the phone using it.
  Tuning Tune(std::chrono::milliseconds second = 10ms) {
    Tuning t;
    t.second = second;
    t.onWait = [this](const std::string& key, std::string_view kind, std::int64_t s) {
      std::lock_guard l(mu);
      items.emplace_back(key, std::string(kind), s);
      cv.notify_all();
    };
    return t;
  }
  // Values come back in the order the loop computed them, which lets tests compare a whole backoff
  // sequence. Each registrar has its own key, so loops running side by side do not mix.
  std::vector<std::int64_t> Of(const std::string& key, const std::string& kind) {
    std::lock_guard l(mu);
    std::vector<std::int64_t> out;
    for (auto& [k, w, s] : items)
      if (k == key && w == kind) out.push_back(s);
    return out;
  }
  // A wait is recorded when it is computed, not when it has passed, so this returns while the loop
  // is still waiting. That is why a test can see a 210 s refresh at real speed within the 10 s
  // limit. False means the time ran out.
  bool WaitCount(const std::string& key, const std::string& kind, std::size_t n, std::chrono::milliseconds t = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] {
      std::size_t c = 0;
      for (auto& [k, w, s] : items) c += (k == key && w == kind);
      return c >= n;
    });
  }
};

struct Rig {
  // Members are built in the order they are declared: the phone needs the sink, the listeners need
  // the phone, and `port` and `ctx` are read from the listeners. Reordering the declarations would
  // read members not yet built. The body then waits for the port and for serving, so a test can
  // register right away.
  explicit Rig(Tuning t = {})
      : sink(std::make_shared<Sink>()),
        phone(*NewPhone(sink, nullptr, true, std::move(t))),
        listeners(phone),
        port(listeners.Port()),
        ctx(listeners.Context()) {
    listeners.WaitPort();
    listeners.WaitServing();
  }
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Phone> phone;
  testsupport::PhoneListeners listeners;
  int port = 0;
  base::ContextPtr ctx;
};

// A registrar that is no SIP peer: a UDP socket answering every datagram
// with `replies` in turn, or a TCP listener that reads the first bytes of
// each connection and closes it.
struct RawPeer {
  // Binding to port 0 lets the system choose; getsockname then reads the number back for the
  // account. The thread starts last because run() uses the descriptor at once.
  RawPeer(bool tcp, std::vector<std::string> replies = {}) : tcp_(tcp), replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (tcp) ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~RawPeer() {
    // The descriptor is closed only after the thread has ended. Closing it earlier could leave
    // run() polling a number the system had meanwhile given to another socket.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  void run(std::stop_token st) {
    std::size_t next = 0;
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice a stop request when no traffic arrives. A
      // timeout and a poll error both lead back to the stop check.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      if (tcp_) {
        // A TCP connection counts as a hit only once it has delivered bytes, with up to 1 s
        // allowed for that. Connections are taken one after the other, so a slow one delays the
        // next.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        pollfd q{c, POLLIN, 0};
        // Read the start of the request, then drop the connection.
        if (::poll(&q, 1, 1000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) ++hits;
        ::close(c);
        continue;
      }
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      // Counted before the replies are looked at, so a peer with none still shows how often it was
      // reached.
      ++hits;
      if (replies_.empty()) continue;
      // Replies are used in rotation: with five of them, the sixth datagram gets the first again.
      const std::string& r = replies_[next++ % replies_.size()];
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::uint16_t port = 0;
  // Atomic because the test thread reads it while run() is counting.
  std::atomic<int> hits{0};

 private:
  bool tcp_;
  std::vector<std::string> replies_;
  int fd_ = -1;
  std::jthread thread_;
};

// The key under which the phone files a UDP registrar's waits and results; tests over another
// transport build theirs by hand.
std::string keyOf(std::uint16_t port) { return fmt::format("udp://127.0.0.1:{}", port); }

// F_GETFD changes nothing and fails for a closed descriptor. The answer holds only until the
// number is handed out again, so the check has to come before another descriptor is opened.
bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

// ---------------------------------------------------------------------------
// Listener pair

TEST(ListenerPair, ScanWrapsFromTheRandomStart) {
  // Starting at the last port is the edge case: the very next step has to wrap to 40000, and the
  // scan ends at 49998, just before its start. The set at the end shows that no port is visited
  // twice.
  auto order = detail::scanOrder(49999, 40000, 49999);
  ASSERT_EQ(order.size(), 10000u);
  EXPECT_EQ(order[0], 49999);
  EXPECT_EQ(order[1], 40000);
  EXPECT_EQ(order[2], 40001);
  EXPECT_EQ(order.back(), 49998);
  EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), 10000u);
}

TEST(ListenerPair, SkipsPortWhoseTCPBindFailsAndClosesItsUDPSocket) {
  std::vector<int> udpFds;
  std::vector<std::string> tried;
  bool firstClosedBeforeNext = false;
  auto udp = [&](const std::string& addr) -> base::Result<int> {
    tried.push_back(addr);
    // This check must precede the socket() call below. The system gives out the lowest free
    // descriptor number, so the new socket may well get the number just closed, and the first one
    // would then look open.
    if (!udpFds.empty()) firstClosedBeforeNext = !fdOpen(udpFds[0]);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    udpFds.push_back(fd);
    return fd;
  };
  auto tcp = [&](const std::string& addr) -> base::Result<int> {
    // Only the TCP half of 45000 fails. Its UDP half has been opened by then, which is the
    // situation where a socket could be left behind.
    if (addr == "0.0.0.0:45000") return base::Fail(base::Error::New("busy"));
    return ::socket(AF_INET, SOCK_STREAM, 0);
  };
  auto r = detail::bindPair(45000, udp, tcp);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->port, 45001);
  EXPECT_EQ(tried, (std::vector<std::string>{"0.0.0.0:45000", "0.0.0.0:45001"}));
  ASSERT_EQ(udpFds.size(), 2u);
  EXPECT_TRUE(firstClosedBeforeNext);
  // The returned pair must hold the socket opened for 45001, not the one of the port given up.
  // Both descriptors now belong to the caller, which closes them.
  EXPECT_EQ(r->udp, udpFds[1]);
  ::close(r->udp);
  ::close(r->tcp);
}

TEST(ListenerPair, NoFreePortGivesTheRangeError) {
  int calls = 0;
  auto fail = [&](const std::string&) -> base::Result<int> {
    ++calls;
    return base::Fail(base::Error::New("busy"));
  };
  auto r = detail::bindPair(40000, fail, fail);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "40000~50000 端口区间没有可用的 UDP+TCP 端口对");
  // One call for each port from 40000 to 49999. The same function stands for both halves, so the
  // count also shows that TCP is not tried once UDP has failed; otherwise it would be 20000.
  EXPECT_EQ(calls, 10000);
}

TEST(ListenerPair, RealBindGivesBothOnOnePortInRange) {
  auto r = BindSIPListenerPair();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_GE(r->port, 40000);
  EXPECT_LE(r->port, 49999);
  // The ports are read back from the sockets themselves, so a pair bound to two different ports
  // fails here even if the reported number is in range.
  EXPECT_EQ(sipstack::LocalPortOf(r->udp), r->port);
  EXPECT_EQ(sipstack::LocalPortOf(r->tcp), r->port);
  ::close(r->udp);
  ::close(r->tcp);
  auto t = BindFreeTCPPort();
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_GE(t->port, 40000);
  EXPECT_LE(t->port, 49999);
  EXPECT_EQ(sipstack::LocalPortOf(t->fd), t->port);
  ::close(t->fd);
}

// ---------------------------------------------------------------------------
// Contact

TEST(Contact, HostPortAndParameters) {
  auto sink = std::make_shared<Sink>();
  auto phone = *NewPhone(sink, nullptr, false);
  auto a = account(5060);

  PhoneTestPeer::SetAccount(*phone, a, 45678);
  // For UDP the transport parameter is left out, as it is the default for a sip URI; TCP and TLS
  // below name theirs.
  EXPECT_EQ(PhoneTestPeer::Contact(*phone, a).String(), "sip:1001@127.0.0.1:45678;ravu=support");

  // TLS on the phone's own hop only: sip with transport=tls, never sips
  // (which would ask every hop back to the caller for TLS).
  a.Transport = " TLS ";  // no TLS listener: no port
  // The transport is typed with blanks and in capitals, so this also checks that it is trimmed and
  // compared without regard to case.
  EXPECT_EQ(PhoneTestPeer::Contact(*phone, a).String(), "sip:1001@127.0.0.1;transport=tls;ravu=support");
  a.Transport = "tcp";
  EXPECT_EQ(PhoneTestPeer::Contact(*phone, a).String(), "sip:1001@127.0.0.1:45678;transport=tcp;ravu=support");

  a.Transport = "udp";
  PhoneTestPeer::SetAccount(*phone, a, 0);
  // A local port of 0 means there is no listener to name, so the port is dropped instead of being
  // written as :0.
  EXPECT_EQ(PhoneTestPeer::Contact(*phone, a).String(), "sip:1001@127.0.0.1;ravu=support");

  // Declared address (typed with blanks and brackets) beats STUN and goes
  // into Via too; a host name is never declared.
  a.PublicIP = " [2001:db8::5] ";
  PhoneTestPeer::SetAccount(*phone, a, 45678, "198.51.100.7");
  // The brackets are normalised: typed with or without them, an IPv6 address must end up in
  // exactly one pair, or the port after it could not be told from the address.
  EXPECT_EQ(PhoneTestPeer::Contact(*phone, a).String(), "sip:1001@[2001:db8::5]:45678;ravu=support");
  a.PublicIP = "pbx.example.com";
  PhoneTestPeer::SetAccount(*phone, a, 45678, "198.51.100.7");
  // The declared value is a host name and is passed over, so the STUN address is next in line.
  // With no STUN address either, the cases below end at the local address, even when the account
  // has no server.
  EXPECT_EQ(PhoneTestPeer::LocalHost(*phone), "198.51.100.7");
  PhoneTestPeer::SetAccount(*phone, a, 45678);
  EXPECT_EQ(PhoneTestPeer::LocalHost(*phone), "127.0.0.1");
  a.Server = "";
  PhoneTestPeer::SetAccount(*phone, a, 45678);
  EXPECT_EQ(PhoneTestPeer::LocalHost(*phone), "127.0.0.1");
  phone->Close();
}

// ---------------------------------------------------------------------------
// Pure registration helpers

TEST(RegisterHelpers, GrantedExpiry) {
  // Builds a 200 with just the given headers. The cases show the order of sources: the Contact's
  // expires, then the Expires header, then the 300 that was requested. A source that is 0,
  // negative or no number is skipped, so `expires=0` with `Expires: 60` gives 60.
  auto resp = [](std::vector<sipstack::Header> hs) {
    sipstack::Response r(200, "OK");
    for (auto& h : hs) r.Add(h.name, h.value);
    return r;
  };
  struct Case {
    std::vector<sipstack::Header> headers;
    int want;
  } cases[] = {
      {{}, 300},
      {{{"Expires", "3600"}}, 3600},
      {{{"Expires", "3600"}, {"Contact", "<sip:a@b>;expires=120"}}, 120},
      {{{"Expires", "0"}}, 300},
      {{{"Expires", "soon"}}, 300},
      {{{"Contact", "<sip:a@b>;expires=90, <sip:c@d>;expires=30"}}, 90},
      {{{"Contact", "<sip:a@b>;expires=0"}, {"Expires", "60"}}, 60},
      // whole numbers however written: a sign, leading zeros, many digits
      {{{"Expires", "+3600"}}, 3600},
      {{{"Expires", " 0000000003600 "}}, 3600},
      {{{"Contact", "<sip:a@b>;expires=+120"}, {"Expires", "60"}}, 120},
      {{{"Contact", "<sip:a@b>;expires=00000000120"}}, 120},
      {{{"Expires", "4000000000"}}, 2147483647},  // beyond an int: the longest lifetime
      {{{"Expires", "9223372036854775807"}}, 2147483647},
      // not whole numbers above 0
      {{{"Expires", "9223372036854775808"}}, 300},
      {{{"Expires", "+"}}, 300},
      {{{"Expires", "++60"}}, 300},
      {{{"Expires", "-60"}}, 300},
      {{{"Expires", "+0"}}, 300},
      {{{"Expires", "6 0"}}, 300},
      {{{"Contact", "<sip:a@b>;expires=-1"}, {"Expires", "60"}}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "" : c.headers.front().value);
    // The two largest values mark the limit of a signed 64-bit number: 9223372036854775807 still
    // parses and is cut to 2147483647, while one more is no number at all and falls back to 300.
    EXPECT_EQ(parseRegisterExpires(resp(c.headers), 300), c.want);
  }
}

// Among the bindings a registrar lists, the phone's own expiry counts: a
// binding of another device (or an earlier run's, about to expire) must not
// set the refresh; without its own in the list the first one does.
TEST(RegisterHelpers, ExpiryOfTheOwnBindingAmongSeveral) {
  // The phone's own binding is told by user, host and port; the ravu parameter may be missing, as
  // in the third case. The fourth case has the right host and port but another user, so it is no
  // match and the first entry's 2 is used.
  auto own = *sipstack::Uri::Parse("sip:1001@127.0.0.1:40000;ravu=support");
  auto resp = [](const std::string& contacts) {
    sipstack::Response r(200, "OK");
    r.Add("Contact", contacts);
    // Different from every expires in the lists, so a result of 600 shows that the header was
    // used. In the last case the own binding has no expires, and the neighbour's 2 must not stand
    // in for it.
    r.Add("Expires", "600");
    return r;
  };
  struct Case {
    const char* contacts;
    int want;
  } cases[] = {
      {"<sip:1001@127.0.0.1:39999>;expires=2, <sip:1001@127.0.0.1:40000;ravu=support>;expires=280", 280},
      {"<sip:1001@127.0.0.1:40000;ravu=support>;expires=280, <sip:1001@10.1.1.1:5060>;expires=2", 280},
      {"<sip:1001@LOCALHOST.example:5060>;expires=2, <sip:1001@127.0.0.1:40000>;expires=90", 90},
      {"<sip:1001@127.0.0.1:39999>;expires=2, <sip:1002@127.0.0.1:40000>;expires=90", 2},  // none is ours
      {"<sip:1001@127.0.0.1:39999>;expires=2, <sip:1001@127.0.0.1:40000>", 600},  // ours has none: Expires
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contacts);
    EXPECT_EQ(parseRegisterExpires(resp(c.contacts), 300, &own), c.want);
  }
}

// Two accounts with the same set refresh the same bindings, so Register need not remove the old
// ones first. Credentials that name the same user, the display name and the lifetime do not
// matter; server, backups and transport do.
TEST(RegisterHelpers, SameRegistrarSet) {
  auto a = account(5060);
  auto b = a;
  b.Password = "other";
  b.DisplayName = "x";
  b.Expires = 60;
  EXPECT_TRUE(sameRegistrarSet(a, b));
  b = a;
  b.AuthUser = "1001";  // empty auth user stands for the account
  EXPECT_TRUE(sameRegistrarSet(a, b));
  b.Server = "127.0.0.2";
  EXPECT_FALSE(sameRegistrarSet(a, b));
  b = a;
  b.Slaves = {{"10.0.0.9", 0, ""}};
  EXPECT_FALSE(sameRegistrarSet(a, b));
  b = a;
  b.Transport = "tcp";
  EXPECT_FALSE(sameRegistrarSet(a, b));
  EXPECT_EQ(serverDest(a), "127.0.0.1:5060");
  b.Server = "2001:db8::1";
  // An IPv6 server gets brackets in a destination, unlike in a registrar key, since the port
  // follows after a colon.
  EXPECT_EQ(serverDest(b), "[2001:db8::1]:5060");
}

TEST(RegisterHelpers, RegistrarChoiceAndStates) {
  auto sink = std::make_shared<Sink>();
  auto phone = *NewPhone(sink, nullptr, false);
  auto a = account(5060);
  a.Server = "10.0.0.5";
  a.Slaves = {{"10.0.0.6", 5070, ""}, {"2001:db8::7", 5080, "example.com"}};
  PhoneTestPeer::SetAccount(*phone, a, 0);
  auto keys = std::vector<std::string>{"udp://10.0.0.5:5060", "udp://10.0.0.6:5070", "udp://2001:db8::7:5080"};
  // A registrar with no result yet is not eligible, so before the first answer there is nothing to
  // choose.
  EXPECT_FALSE(PhoneTestPeer::Choose(*phone).has_value());
  for (auto& k : keys) PhoneTestPeer::Note(*phone, k, true, "");

  std::vector<std::string> picked;
  for (int i = 0; i < 4; ++i) picked.push_back(PhoneTestPeer::Choose(*phone)->Server);
  // Without a preferred primary the choice moves on with each call through the registered servers
  // in account order, and the fourth call starts over.
  EXPECT_EQ(picked, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "2001:db8::7", "10.0.0.5"}));

  a.PreferPrimary = true;
  PhoneTestPeer::SetAccount(*phone, a, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PhoneTestPeer::Choose(*phone)->Server, "10.0.0.5");
  PhoneTestPeer::Note(*phone, keys[0], false, "注册被拒绝: 403 Forbidden");
  std::set<std::string> backups;
  for (int i = 0; i < 4; ++i) backups.insert(PhoneTestPeer::Choose(*phone)->Server);
  // With the preferred primary down, the two backups share the calls. A set is compared because
  // which of them comes first is not fixed by the test.
  EXPECT_EQ(backups, (std::set<std::string>{"10.0.0.6", "2001:db8::7"}));

  auto st = phone->RegistrarStates();
  ASSERT_EQ(st.size(), 3u);
  // The port is shown only when it is not 5060, and an IPv6 server is bracketed here.
  EXPECT_EQ(st[0], (core::RegistrarStatus{"10.0.0.5", "", false, "注册被拒绝: 403 Forbidden"}));
  EXPECT_EQ(st[1], (core::RegistrarStatus{"10.0.0.6:5070", "", true, ""}));
  EXPECT_EQ(st[2], (core::RegistrarStatus{"[2001:db8::7]:5080", "example.com", true, ""}));
  phone->Close();
}

// ---------------------------------------------------------------------------
// Registration against scripted registrars

TEST(Registration, DigestRequestRefreshAndReports) {
  Reg reg;
  Waits waits;
  Rig rig(waits.Tune());
  auto a = account(reg.port);
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), a).has_value());
  ASSERT_TRUE(rig.sink->WaitState("registered"));
  auto first = rig.sink->States().front();
  // Registering is reported before the first answer, with no reason attached.
  EXPECT_EQ(first, (std::pair<std::string, std::string>{"registering", ""}));
  ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "refresh", 1));
  // The echoed Contact grants the requested 300, and 300 × 0.7 = 210.
  EXPECT_EQ(waits.Of(keyOf(reg.port), "refresh").front(), 210);

  auto req = reg.Requests().front();
  EXPECT_EQ(req.uri.String(), fmt::format("sip:1001@127.0.0.1:{}", reg.port));
  EXPECT_EQ(*req.Get("User-Agent"), std::string("zuro-dad-eroza v") + base::kVersion);
  EXPECT_EQ(*req.Get("Contact"), fmt::format("<sip:1001@127.0.0.1:{};ravu=support>;expires=300", rig.port));
  EXPECT_EQ(*req.Get("Expires"), "300");
  // The methods the phone serves, as its 405 says (Handlers below).
  EXPECT_EQ(*req.Get("Allow"), "ACK, BYE, CANCEL, INVITE, NOTIFY");
  auto from = req.From();
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->displayName, "坐席 1001");
  EXPECT_EQ(from->uri.String(), "sip:1001@127.0.0.1");
  // The caller's own tag is required on each request, while To has none, because a REGISTER is
  // sent outside a dialog and the answering side would add it.
  EXPECT_FALSE(from->Tag().empty());
  EXPECT_TRUE(req.To()->Tag().empty());
  // The REGISTER left from the listening socket (the port the Contact names).
  EXPECT_EQ(req.source, fmt::format("127.0.0.1:{}", rig.port));
  // An rport parameter without a value asks the server to answer to the port the request came
  // from, which is what lets responses pass an address translator.
  EXPECT_NE(req.TopVia()->params.Get("rport"), std::nullopt);
  EXPECT_EQ(rig.phone->RegistrarStates(),
            (std::vector<core::RegistrarStatus>{{fmt::format("127.0.0.1:{}", reg.port), "", true, ""}}));
  auto choice = PhoneTestPeer::Choose(*rig.phone);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->Port, reg.port);
}

// The registration's log lines name the registrar with its port: two
// registrars on one host are told apart.
TEST(Registration, LogLinesNameTheRegistrarWithItsPort) {
  testsupport::LogFile log("info");
  Reg reg;
  Waits waits;
  Rig rig(waits.Tune());
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), account(reg.port)).has_value());
  ASSERT_TRUE(rig.sink->WaitState("registered"));
  std::vector<std::string> lines;
  // Polled, because the state report and the log line need not appear at the same moment.
  EXPECT_TRUE(WaitFor([&] { return !(lines = log.Lines("注册成功")).empty(); })) << log.Text();
  ASSERT_FALSE(lines.empty());
  // The blank after the port belongs to the check: without it a logged 50601 would also match a
  // port of 5060.
  EXPECT_NE(lines[0].find(fmt::format(" server=127.0.0.1:{} ", reg.port)), std::string::npos) << lines[0];
  rig.phone->Close();
}

TEST(Registration, GrantedExpiryDrivesTheRefresh) {
  Reg reg;
  Waits waits;
  // Refreshes come at 0.7 × the granted expiry; a tiny second makes them real.
  Rig rig(waits.Tune(1ms));
  std::atomic<int> n{0};
  reg.Script([&](const sipstack::Request&) {
    Reg::Answer a;
    // The echoed Contact would carry the requested 300 and hide both grants, so it is switched
    // off.
    a.echoContact = false;
    // Counts REGISTERs that passed the digest, since the script is not called for the challenged
    // ones. The first answer grants 3600 by header alone, later ones add a Contact with 120.
    int i = n++;
    if (i == 0) a.headers = {{"Expires", "3600"}};
    if (i >= 1) a.headers = {{"Expires", "3600"}, {"Contact", "<sip:x@y>;expires=120"}};
    return a;
  });
  auto acc = account(reg.port);
  rig.phone->Register(base::Context::Background(), acc);
  ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "refresh", 2, 15s));
  auto r = waits.Of(keyOf(reg.port), "refresh");
  // 3600 × 0.7 = 2520, about 2.5 s of real time at 1 ms a second. The next answer's Contact
  // outranks its Expires, and 120 × 0.7 = 84.
  EXPECT_EQ(r[0], 2520);
  EXPECT_EQ(r[1], 84);
  // Every refresh is a new REGISTER with a new Call-ID and reports again.
  auto reqs = reg.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_NE(reqs[0].CallID(), reqs[1].CallID());
  auto states = rig.sink->States();
  EXPECT_GE(std::count_if(states.begin(), states.end(), [](auto& s) { return s.first == "registered"; }), 2);
}

TEST(Registration, RejectedRegistrarBacksOffAndFails) {
  Reg reg;
  reg.Script([](const sipstack::Request&) { return Reg::Code(403); });
  Waits waits;
  Rig rig(waits.Tune(2ms));
  rig.phone->Register(base::Context::Background(), account(reg.port));
  ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "retry", 9, 20s));
  auto r = waits.Of(keyOf(reg.port), "retry");
  r.resize(9);
  // The wait doubles from 1 up to 64 and stays there. The ninth is noted when it begins, so the
  // eight before it add up to 191 s, or about 0.4 s at 2 ms each.
  EXPECT_EQ(r, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  ASSERT_TRUE(rig.sink->WaitState("failed", "注册被拒绝: 403 Forbidden"));
  EXPECT_EQ(rig.phone->RegistrarStates().front().Reason, "注册被拒绝: 403 Forbidden");
}

TEST(Registration, WrongPasswordIsRejectedAfterTheChallenge) {
  // This registrar checks against another password than the account's, so the answer to the
  // challenge is refused with a second 401. The phone has to report that as a rejection and not go
  // on answering challenges.
  Reg reg(true, "the-right-one");
  Waits waits;
  Rig rig(waits.Tune());
  rig.phone->Register(base::Context::Background(), account(reg.port));
  ASSERT_TRUE(rig.sink->WaitState("failed"));
  EXPECT_EQ(rig.sink->States().back().second, "注册被拒绝: 401 Unauthorized");
}

TEST(Registration, SilentRegistrarTimesOut) {
  Reg reg(false);  // the digest retry has no time limit of its own
  reg.Script([](const sipstack::Request&) { return Reg::Silent(); });
  Waits waits;
  Rig rig(waits.Tune(5ms));  // the 30 s response limit becomes 150 ms
  rig.phone->Register(base::Context::Background(), account(reg.port));
  ASSERT_TRUE(rig.sink->WaitState("failed"));
  EXPECT_EQ(rig.sink->States().back().second, "REGISTER 响应超时");
}

TEST(Registration, BackupKeepsTheAccountRegisteredAndTakesTheRequests) {
  Reg primary, backup;
  primary.Script([](const sipstack::Request&) { return Reg::Code(503); });
  Waits waits;
  // 600 ms for an answer: a slow (sanitizer) build must not time out.
  Rig rig(waits.Tune(20ms));
  auto a = account(primary.port);
  a.PreferPrimary = true;
  a.Slaves = {{"127.0.0.1", backup.port, ""}};
  rig.phone->Register(base::Context::Background(), a);
  // Each failure of the primary reports "registered" again while the backup holds.
  ASSERT_TRUE(waits.WaitCount(keyOf(primary.port), "retry", 3));
  ASSERT_TRUE(rig.sink->WaitState("registered"));
  auto states = rig.sink->States();
  EXPECT_TRUE(std::none_of(states.begin(), states.end(), [](auto& s) { return s.first == "failed"; }));
  auto st = rig.phone->RegistrarStates();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_FALSE(st[0].OK);
  EXPECT_EQ(st[0].Reason, "注册被拒绝: 503 Service Unavailable");
  EXPECT_TRUE(st[1].OK);
  // Although the primary is preferred, its failed result rules it out, and all three choices fall
  // on the only registered server.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PhoneTestPeer::Choose(*rig.phone)->Port, backup.port);

  // The primary recovers: with preferPrimary every choice goes back to it.
  primary.Script({});
  // The cleared script makes the primary answer 200 again, but the phone learns of it only at its
  // next retry. The longest backoff of 64 s is about 1.3 s here, well within the 10 s allowed.
  ASSERT_TRUE(WaitFor([&] { return rig.phone->RegistrarStates()[0].OK; }, 10s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PhoneTestPeer::Choose(*rig.phone)->Port, primary.port);
}

TEST(Registration, FailedOnlyOnceEveryRegistrarHasAResult) {
  Reg primary, backup;
  primary.Script([](const sipstack::Request&) { return Reg::Code(403); });
  std::mutex gate;
  std::condition_variable gateCv;
  bool open = false;
  backup.Script([&](const sipstack::Request&) {
    std::unique_lock l(gate);
    // Holds back the backup's answer so that one registrar has failed while the other has no
    // result. It happens after the digest exchange, where the phone's response limit does not
    // apply; otherwise the 600 ms limit could produce a result too early. The 5 s bound keeps a
    // failing test from hanging.
    gateCv.wait_for(l, 5s, [&] { return open; });
    return Reg::Code(404);
  });
  Waits waits;
  Rig rig(waits.Tune(20ms));
  auto a = account(primary.port);
  a.Slaves = {{"127.0.0.1", backup.port, ""}};
  rig.phone->Register(base::Context::Background(), a);
  // A second retry wait means the first failure has been fully handled, so a premature "failed"
  // would be in the sink by now.
  ASSERT_TRUE(waits.WaitCount(keyOf(primary.port), "retry", 2));
  {
    auto s = rig.sink->States();
    EXPECT_TRUE(std::none_of(s.begin(), s.end(), [](auto& e) { return e.first == "failed"; }));
  }
  {
    std::lock_guard l(gate);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(rig.sink->WaitState("failed"));
  std::string reason;
  for (auto& s : rig.sink->States())
    if (s.first == "failed") reason = s.second;
  // The reasons of both registrars are joined with "; ". Their order is not promised, so either
  // one passes.
  EXPECT_TRUE(reason == "注册被拒绝: 403 Forbidden; 注册被拒绝: 404 Not Found" ||
              reason == "注册被拒绝: 404 Not Found; 注册被拒绝: 403 Forbidden")
      << reason;
}

TEST(Registration, UnregisterRemovesEveryBinding) {
  Reg primary, backup;
  Waits waits;
  Rig rig(waits.Tune());
  auto a = account(primary.port);
  a.Slaves = {{"127.0.0.1", backup.port, ""}};
  rig.phone->Register(base::Context::Background(), a);
  // Both loops must be in their refresh wait before the count is taken. The next refresh is 2.1 s
  // away at that point, so the single REGISTER added afterwards can only be the removal.
  ASSERT_TRUE(waits.WaitCount(keyOf(primary.port), "refresh", 1));
  ASSERT_TRUE(waits.WaitCount(keyOf(backup.port), "refresh", 1));
  std::size_t before = primary.Requests().size();
  ASSERT_TRUE(rig.phone->Unregister(base::Context::Background()).has_value());
  EXPECT_EQ(rig.sink->States().back(), (std::pair<std::string, std::string>{"unregistered", ""}));
  // The states of the ended registration are gone.
  auto states = rig.phone->RegistrarStates();
  ASSERT_EQ(states.size(), 2u);
  for (const auto& st : states) EXPECT_FALSE(st.OK) << st.Server;
  for (Reg* r : {&primary, &backup}) {
    auto reqs = r->Requests();
    ASSERT_FALSE(reqs.empty());
    // A removal is a REGISTER with lifetime 0, given both in the header and on the Contact, which
    // names the binding to drop.
    EXPECT_EQ(*reqs.back().Get("Expires"), "0");
    EXPECT_TRUE(reqs.back().Get("Contact")->ends_with(";expires=0"));
  }
  // The loops have stopped: no refresh follows (a bounded check that
  // nothing happens).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(primary.Requests().size(), before + 1);
}

TEST(Registration, ChangedServerRemovesTheOldBindingFirst) {
  Reg oldReg, newReg;
  Waits waits;
  // Real seconds: the removal waits at most two of them for its answer,
  // which a slow (sanitizer) build under load can take longer than 20 ms.
  Rig rig(waits.Tune(1000ms));
  rig.phone->Register(base::Context::Background(), account(oldReg.port));
  ASSERT_TRUE(waits.WaitCount(keyOf(oldReg.port), "refresh", 1));

  // A password change alone sends no removal.
  auto same = account(oldReg.port);
  same.Password = "secret";
  same.DisplayName = "新名字";
  rig.phone->Register(base::Context::Background(), same);
  // At real seconds the regular refresh is 210 s away, so this second wait can come only from the
  // new Register call.
  ASSERT_TRUE(waits.WaitCount(keyOf(oldReg.port), "refresh", 2));
  for (auto& r : oldReg.Requests()) EXPECT_EQ(*r.Get("Expires"), "300");

  rig.phone->Register(base::Context::Background(), account(newReg.port));
  // Read without waiting: Register deals with the old binding before it returns, so the removal
  // must already be the last request.
  auto reqs = oldReg.Requests();
  EXPECT_EQ(*reqs.back().Get("Expires"), "0");
  ASSERT_TRUE(waits.WaitCount(keyOf(newReg.port), "refresh", 1));
}

TEST(Registration, CloseStopsLoopsWithoutReports) {
  Reg reg;
  reg.Script([](const sipstack::Request&) { return Reg::Code(500); });
  Waits waits;
  // At 50 ms a second the next two retries would fall at about 50 and 150 ms, so the 200 ms pause
  // below is long enough to show a loop that kept running.
  Rig rig(waits.Tune(50ms));
  rig.phone->Register(base::Context::Background(), account(reg.port));
  ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "retry", 1));
  rig.phone->Close();
  auto n = rig.sink->States().size();
  std::size_t reqs = reg.Requests().size();
  std::this_thread::sleep_for(200ms);  // a bounded check that nothing more happens
  EXPECT_EQ(rig.sink->States().size(), n);
  EXPECT_EQ(reg.Requests().size(), reqs);
  EXPECT_TRUE(rig.phone->Close().has_value());  // second Close is harmless
}

TEST(Registration, OneReregisterReasonWakesExactlyOneLoop) {
  Reg r1, r2, r3;
  Waits waits;
  Rig rig(waits.Tune(1000ms));  // refresh waits of 210 s: nothing but the reason can cut them
  auto a = account(r1.port);
  a.Slaves = {{"127.0.0.1", r2.port, ""}, {"127.0.0.1", r3.port, ""}};
  rig.phone->Register(base::Context::Background(), a);
  for (Reg* r : {&r1, &r2, &r3}) ASSERT_TRUE(waits.WaitCount(keyOf(r->port), "refresh", 1));
  auto total = [&] { return r1.Requests().size() + r2.Requests().size() + r3.Requests().size(); };
  EXPECT_EQ(total(), 3u);
  ASSERT_TRUE(PhoneTestPeer::Rereg(*rig.phone, "网络已变化"));
  auto sumRefresh = [&] {
    return waits.Of(keyOf(r1.port), "refresh").size() + waits.Of(keyOf(r2.port), "refresh").size() +
           waits.Of(keyOf(r3.port), "refresh").size();
  };
  // The result is not checked here, since the exact counts below fail if the fourth refresh did
  // not come.
  WaitFor([&] { return sumRefresh() >= 4; });
  std::this_thread::sleep_for(100ms);  // a bounded check that no other loop wakes
  EXPECT_EQ(total(), 4u);
  // Three first registrations plus one woken loop. Five or more would mean that the reason had
  // reached several loops.
  EXPECT_EQ(sumRefresh(), 4u);
  ASSERT_TRUE(rig.phone->Unregister(base::Context::Background()).has_value());
  // After unregistering there is no loop left to take the reason, and the call says so.
  EXPECT_FALSE(PhoneTestPeer::Rereg(*rig.phone, "after"));
}

TEST(Registration, DomainProxyAndDeclaredAddressShapeTheRequest) {
  Reg reg;
  Waits waits;
  Rig rig(waits.Tune());
  auto a = account(reg.port);
  a.Server = "127.0.0.1";
  // Typed with a scheme and a port, neither of which may reach the request. The capitals in the
  // name are kept as typed.
  a.Domain = "sip:Example.COM:5099";
  a.PublicIP = "192.0.2.10";
  a.Transport = "UDP";
  rig.phone->Register(base::Context::Background(), a);
  ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "refresh", 1));
  auto req = reg.Requests().front();
  // With a domain the Request-URI carries no port and the request goes to server:port.
  EXPECT_EQ(req.uri.String(), "sip:1001@Example.COM");
  EXPECT_EQ(req.From()->uri.String(), "sip:1001@Example.COM");
  EXPECT_EQ(req.TopVia()->host, "192.0.2.10");
  EXPECT_EQ(*req.Get("Contact"), fmt::format("<sip:1001@192.0.2.10:{};ravu=support>;expires=300", rig.port));
  EXPECT_EQ(PhoneTestPeer::Host(*rig.phone), "192.0.2.10");

  // A proxy, when set, is the destination whatever the registrar; the
  // declared address cleared, Via follows the socket again.
  Reg proxy;
  a.Server = "192.0.2.99";  // never contacted
  a.Proxy = fmt::format("127.0.0.1:{}", proxy.port);
  a.PublicIP = "";
  rig.phone->Register(base::Context::Background(), a);
  // Waits are filed under the registrar's address even when a proxy takes the traffic, so the key
  // names the server that is not contacted.
  ASSERT_TRUE(waits.WaitCount("udp://192.0.2.99:" + std::to_string(reg.port), "refresh", 1));
  EXPECT_EQ(proxy.Requests().front().uri.String(), "sip:1001@Example.COM");
  EXPECT_EQ(PhoneTestPeer::Host(*rig.phone), "");
}

// ---------------------------------------------------------------------------
// Registrars that misbehave

TEST(RegistrationBadInput, GarbageAnswersAreIgnoredAndTheAttemptTimesOut) {
  // Nothing here matches the transaction: noise, a status line alone, a
  // response without Via or Call-ID, a truncated header block.
  RawPeer peer(false, {"\x00\xff garbage \r\n\r\n", "SIP/2.0 200 OK\r\n\r\n",
                       "SIP/2.0 200 OK\r\nContent-Length: 99999\r\n\r\nx",
                       "SIP/2.0 abc\r\nVia: SIP/2.0/UDP\r\nCSeq: x\r\n", std::string(3000, 'A')});
  Waits waits;
  Rig rig(waits.Tune(5ms));  // 30 s response limit: 150 ms
  rig.phone->Register(base::Context::Background(), account(peer.port));
  ASSERT_TRUE(rig.sink->WaitState("failed", "REGISTER 响应超时"));
  // The loop keeps retrying with its backoff, every attempt a new REGISTER.
  ASSERT_TRUE(waits.WaitCount(keyOf(peer.port), "retry", 3));
  auto r = waits.Of(keyOf(peer.port), "retry");
  EXPECT_EQ(std::vector<std::int64_t>(r.begin(), r.begin() + 3), (std::vector<std::int64_t>{1, 2, 4}));
  // Each attempt must have put at least one datagram on the wire; three retry waits mean three
  // finished attempts.
  EXPECT_GE(peer.hits.load(), 3);
  EXPECT_EQ(rig.phone->RegistrarStates().front().Reason, "REGISTER 响应超时");
  for (auto& s : rig.sink->States()) EXPECT_NE(s.first, "registered");
}

TEST(RegistrationBadInput, SilentRegistrarRetriesWithBackoff) {
  Reg reg(false);
  reg.Script([](const sipstack::Request&) { return Reg::Silent(); });
  Waits waits;
  Rig rig(waits.Tune(3ms));
  rig.phone->Register(base::Context::Background(), account(reg.port));
  ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "retry", 3));
  auto r = waits.Of(keyOf(reg.port), "retry");
  EXPECT_EQ(std::vector<std::int64_t>(r.begin(), r.begin() + 3), (std::vector<std::int64_t>{1, 2, 4}));
  // Every attempt is a new REGISTER with a new Call-ID.
  auto reqs = reg.Requests();
  std::set<std::string> ids;
  for (auto& q : reqs) ids.insert(q.CallID());
  // Three waits follow three attempts, each needing its own Call-ID; a repeated one would make the
  // set smaller.
  EXPECT_GE(ids.size(), 3u);
}

TEST(RegistrationBadInput, IntervalTooBriefIsARejectionWithBackoff) {
  Reg reg;
  reg.Script([](const sipstack::Request&) {
    auto a = Reg::Code(423);
    a.headers = {{"Min-Expires", "3600"}};
    return a;
  });
  Waits waits;
  Rig rig(waits.Tune(2ms));
  rig.phone->Register(base::Context::Background(), account(reg.port));
  ASSERT_TRUE(rig.sink->WaitState("failed", "注册被拒绝: 423 Interval Too Brief"));
  ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "retry", 4));
  auto r = waits.Of(keyOf(reg.port), "retry");
  EXPECT_EQ(std::vector<std::int64_t>(r.begin(), r.begin() + 4), (std::vector<std::int64_t>{1, 2, 4, 8}));
  // Each attempt asks for the configured expiry, then once for the
  // registrar's minimum (sip_register_test covers that retry).
  auto q = reg.Requests();
  // Only authenticated requests are listed, so the pairs line up: even positions ask for the
  // configured 300, odd ones for the 3600 from Min-Expires.
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(*q[i].Get("Expires"), i % 2 ? "3600" : "300");
  EXPECT_EQ(rig.phone->RegistrarStates().front().Reason, "注册被拒绝: 423 Interval Too Brief");
}

TEST(RegistrationBadInput, OddSuccessAnswersKeepTheRequestedExpiry) {
  struct Case {
    const char* name;
    std::vector<sipstack::Header> headers;
  };
  std::vector<Case> cases = {
      {"no Contact, no Expires", {}},
      {"Expires 0", {{"Expires", "0"}}},
      {"Expires not a number", {{"Expires", "soon"}}},
      {"Expires too large to be a number", {{"Expires", "99999999999999999999"}}},
      {"Contact unparsable", {{"Contact", "<<<not a uri"}}},
      {"Contact expires negative", {{"Contact", "<sip:1001@127.0.0.1>;expires=-5"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reg reg;
    reg.Script([&](const sipstack::Request&) {
      Reg::Answer a;
      // With the echo on, the Contact's 300 would be granted outright and the odd headers would
      // not be what is tested.
      a.echoContact = false;
      a.headers = c.headers;
      return a;
    });
    Waits waits;
    Rig rig(waits.Tune());
    rig.phone->Register(base::Context::Background(), account(reg.port));
    ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "refresh", 1));
    // Each of these answers is a success without a usable lifetime, so the requested 300 counts
    // and 300 × 0.7 = 210.
    EXPECT_EQ(waits.Of(keyOf(reg.port), "refresh").front(), 210);
    EXPECT_TRUE(rig.sink->WaitState("registered"));
    EXPECT_TRUE(rig.phone->RegistrarStates().front().OK);
  }
}

// Only a configured lifetime of 0 stands for 300 s; any other one, also a
// negative one from a hand-edited file, is requested as it is. A lifetime
// granted as nothing still leaves a second between refreshes.
TEST(RegistrationBadInput, ConfiguredLifetimeIsRequestedAsSet) {
  struct Case {
    int expires;
    const char* sent;
    std::int64_t refresh;
  } cases[] = {{0, "300", 210}, {-5, "-5", 1}, {1, "1", 1}, {60, "60", 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    Reg reg;  // echoes the requested Contact, so the grant is the request
    Waits waits;
    Rig rig(waits.Tune());
    auto acc = account(reg.port);
    acc.Expires = c.expires;
    rig.phone->Register(base::Context::Background(), acc);
    ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "refresh", 1));
    // 60 × 0.7 = 42. For 1 the product is below a second, and for -5 it is negative, so both are
    // raised to 1; without that floor the loop would refresh without a pause.
    EXPECT_EQ(waits.Of(keyOf(reg.port), "refresh").front(), c.refresh);
    auto req = reg.Requests().front();
    EXPECT_EQ(*req.Get("Expires"), c.sent);
    EXPECT_EQ(*req.Get("Contact"), fmt::format("<sip:1001@127.0.0.1:{};ravu=support>;expires={}", rig.port, c.sent));
  }
}

TEST(RegistrationBadInput, UnusableChallengeFailsTheAuthenticationStep) {
  struct Case {
    const char* name;
    int code;
    std::vector<sipstack::Header> headers;
  };
  std::vector<Case> cases = {
      {"401 without a challenge", 401, {}},
      {"401 with a broken challenge", 401, {{"WWW-Authenticate", "Digest realm=\"x, nonce"}}},
      {"407 with an unknown scheme", 407, {{"Proxy-Authenticate", "Magic token=1"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest of the registrar is off, so that the script's own 401 or 407 reaches the phone in
    // place of a good challenge.
    Reg reg(false);
    reg.Script([&](const sipstack::Request&) {
      auto a = Reg::Code(c.code);
      a.headers = c.headers;
      return a;
    });
    Waits waits;
    Rig rig(waits.Tune(2ms));
    rig.phone->Register(base::Context::Background(), account(reg.port));
    ASSERT_TRUE(rig.sink->WaitState("failed"));
    std::string reason;
    for (auto& s : rig.sink->States())
      if (s.first == "failed") reason = s.second;
    // Only the prefix is compared, as the rest differs with the kind of broken challenge. It
    // separates this failure from a plain rejection.
    EXPECT_TRUE(reason.starts_with("认证请求失败: ")) << reason;
    // The loop goes on with its backoff.
    ASSERT_TRUE(waits.WaitCount(keyOf(reg.port), "retry", 2));
    EXPECT_EQ(waits.Of(keyOf(reg.port), "retry")[1], 2);
  }
}

TEST(RegistrationBadInput, TCPConnectionClosedMidTransactionIsRetried) {
  RawPeer peer(true);
  Waits waits;
  Rig rig(waits.Tune(20ms));  // 30 s response limit: 600 ms
  auto a = account(peer.port);
  a.Transport = "tcp";
  // The transport is part of the key, so keyOf, which is for UDP, does not fit here.
  const std::string key = fmt::format("tcp://127.0.0.1:{}", peer.port);
  rig.phone->Register(base::Context::Background(), a);
  ASSERT_TRUE(rig.sink->WaitState("failed", 10s));
  std::string reason;
  for (auto& s : rig.sink->States())
    if (s.first == "failed") reason = s.second;
  // The stack keeps the transaction after the peer closed the connection,
  // so the attempt ends at the response limit (or earlier, should the stack
  // end the transaction on the close).
  EXPECT_TRUE(reason == "REGISTER 响应超时" || reason.starts_with("REGISTER 事务异常结束: ") ||
              reason.starts_with("发送 REGISTER 失败: "))
      << reason;
  ASSERT_TRUE(waits.WaitCount(key, "retry", 3, 10s));
  auto r = waits.Of(key, "retry");
  EXPECT_EQ(std::vector<std::int64_t>(r.begin(), r.begin() + 3), (std::vector<std::int64_t>{1, 2, 4}));
  // Each retry reaches the registrar again on a new connection.
  EXPECT_TRUE(WaitFor([&] { return peer.hits.load() >= 3; }));
  for (auto& s : rig.sink->States()) EXPECT_NE(s.first, "registered");
}

TEST(Registration, PrimaryStoppedAndBackAgainWithPreferPrimary) {
  // Held by pointer so the registrar can be destroyed and built anew during the test. Its port is
  // copied first, since it is needed after the object is gone.
  auto primary = std::make_unique<Reg>();
  Reg backup;
  const std::uint16_t pport = primary->port;
  Waits waits;
  Rig rig(waits.Tune(10ms));  // expires 10: refresh every 70 ms, response limit 300 ms
  auto a = account(pport);
  a.Expires = 10;
  a.PreferPrimary = true;
  a.Slaves = {{"127.0.0.1", backup.port, ""}};
  rig.phone->Register(base::Context::Background(), a);
  auto ok = [&](std::size_t i) { return rig.phone->RegistrarStates().at(i).OK; };
  ASSERT_TRUE(WaitFor([&] { return ok(0) && ok(1); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PhoneTestPeer::Choose(*rig.phone)->Port, pport);

  // The primary goes away: its next refresh fails and requests go to the backup.
  primary.reset();
  // The phone finds out only when a refresh goes unanswered or cannot be sent. Which of the two is
  // left open, so below the reason only has to be present.
  ASSERT_TRUE(WaitFor([&] { return !ok(0); }, 10s));
  EXPECT_FALSE(rig.phone->RegistrarStates()[0].Reason.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PhoneTestPeer::Choose(*rig.phone)->Port, backup.port);
  for (auto& s : rig.sink->States()) EXPECT_NE(s.first, "failed") << s.second;

  // Back on the same port: the retry registers again and the primary is preferred.
  primary = std::make_unique<Reg>(true, "secret", pport);
  ASSERT_EQ(primary->port, pport);
  // By now the backoff may have grown, but its cap of 64 s is 640 ms here, so the retry comes well
  // before the 15 s limit.
  ASSERT_TRUE(WaitFor([&] { return ok(0); }, 15s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PhoneTestPeer::Choose(*rig.phone)->Port, pport);
}

// ---------------------------------------------------------------------------
// Request handlers

TEST(Handlers, NotifyIsAnsweredAndOptionsRefused) {
  Rig rig;
  sipstack::UAOptions o;
  o.name = "peer";
  auto ua = *sipstack::UserAgent::New(o);
  auto client = std::make_shared<sipstack::Client>(*ua);
  std::vector<std::string> allowed;  // the Allow of each 405
  // Sends one request and returns its final status, -1 if no transaction could be started, or -2
  // if it ended or stayed quiet for 5 s. With `toTag` the request claims to belong to an existing
  // dialog.
  auto send = [&](const std::string& method, bool toTag = false) -> int {
    sipstack::Request req(method, *sipstack::Uri::Parse(fmt::format("sip:1001@127.0.0.1:{}", rig.port)));
    req.Add("From", "<sip:srv@127.0.0.1>;tag=abc");
    req.Add("To", toTag ? "<sip:1001@127.0.0.1>;tag=zzz" : "<sip:1001@127.0.0.1>");
    req.Add("Contact", "<sip:srv@127.0.0.1>");
    if (method == "NOTIFY") req.Add("Event", "ravu");
    auto tx = client->TransactionRequest(base::Context::Background(), req);
    if (!tx) return -1;
    for (;;) {
      auto ev = (*tx)->Wait(base::Context::Background(), 5s);
      if (ev.kind != sipstack::TxEvent::Response) return -2;
      // A 405 without Allow is stored as an empty string, so it fails the comparison below and is
      // not passed over.
      if (ev.response->statusCode == 405) allowed.push_back(ev.response->Get("Allow") ? *ev.response->Get("Allow") : "");
      // Provisional answers below 200 are read and skipped; the loop ends at the first final one.
      if (ev.response->statusCode >= 200) return ev.response->statusCode;
    }
  };
  EXPECT_EQ(send("NOTIFY"), 200);
  EXPECT_EQ(send("OPTIONS"), 405);
  EXPECT_EQ(send("INFO"), 405);
  // What the REGISTER says the phone allows (Registration above).
  EXPECT_EQ(allowed, (std::vector<std::string>{"ACK, BYE, CANCEL, INVITE, NOTIFY", "ACK, BYE, CANCEL, INVITE, NOTIFY"}));
  // There is no such dialog, yet the BYE gets 200, unlike the INVITE below: the result the sender
  // wants, a call that is over, already holds.
  EXPECT_EQ(send("BYE", true), 200);
  // A re-INVITE of a dialog nobody holds is answered 481 (new INVITEs are
  // calls: see call_test.cpp).
  EXPECT_EQ(send("INVITE", true), 481);
  ua->Close();
}

TEST(Handlers, DevicesWithoutAudioManager) {
  auto sink = std::make_shared<Sink>();
  auto phone = *NewPhone(sink, nullptr, false);
  // The null passed for the audio manager is what these calls run into. Choosing a device is an
  // error then, while listing them just gives two empty lists.
  auto r = phone->SetMicrophone("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "音频管理器不可用");
  EXPECT_EQ(phone->SetSpeaker("x").error().Message(), "音频管理器不可用");
  auto [mics, spks] = phone->AudioDevices();
  EXPECT_TRUE(mics.empty());
  EXPECT_TRUE(spks.empty());
  EXPECT_TRUE(base::Is(phone->Hangup("nope").error(), core::ErrCallNotFound()));
  phone->SetAutoAnswer(true);
  EXPECT_TRUE(phone->AutoAnswer());
  // Shutdown unregisters even when no account was ever registered.
  EXPECT_TRUE(phone->RegistrarStates().empty());
  // The deadline is long, so that returning at once is told apart from
  // sitting it out: 10 s is a generous bound against it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(phone->Unregister(ctx).has_value());
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Exactly one report, with no "registering" or "failed" before it, although nothing was
  // registered.
  EXPECT_EQ(sink->States(), (std::vector<std::pair<std::string, std::string>>{{"unregistered", ""}}));
  phone->Close();
}

}  // namespace sip
