// The Phone over TLS through kamailio's TLS listener on 127.0.0.1, with a CA
// and server certificates this test makes with the openssl command: two
// phones register and call each other both ways (the calls reach each one
// on its own TLS listener), with the server's certificate checked against
// the trust store, refused for a wrong name or an expired certificate, and
// pinned while checking is off. The SIP trace of the TLS registration shows
// no credentials.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "config/config.h"
#include "logx/log.h"
#include "sip/phone.h"
#include "sip/trace.h"
#include "sipstack_peers.h"
#include "support/event_recorder.h"
#include "support/phone_listeners.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace sip {
struct PhoneTestPeer {
  // The account the Phone holds now (the last one Register stored).
  static config::Account Account(Phone& p) { return p.reg_->Account(); }
};
}  // namespace sip

namespace {

using Sink = testsupport::EventRecorder;
using testsupport::WaitFor;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (::pclose(f) != 0) out = "FAILED: " + cmd + "\n" + out;
  }
  return out;
}

// The test's own CA and the server certificates it signs, made with the
// openssl command in a scratch folder.
class Certs {
 public:
  Certs() : dir_(peers::ScratchDir("tls-certs")) {
    ok_ = check(run(fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}/ca.key -out {0}/ca.pem -days 2 -subj /CN=TestCA "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
        dir_.string())));
  }
  ~Certs() {
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }
  // A server certificate `name` for the alt names `san`, valid for `days`
  // (-1: expired yesterday).
  bool Make(const std::string& name, const std::string& san, int days) {
    std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << san
                                          << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    return ok_ &&
           check(run(fmt::format("openssl req -newkey rsa:2048 -nodes -keyout {0}/{1}.key -out {0}/{1}.csr "
                                 "-subj /CN={1}",
                                 dir_.string(), name))) &&
           check(run(fmt::format("openssl x509 -req -in {0}/{1}.csr -CA {0}/ca.pem -CAkey {0}/ca.key "
                                 "-CAcreateserial -out {0}/{1}.pem -days {2} -extfile {0}/{1}.ext",
                                 dir_.string(), name, days)));
  }
  fs::path Cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  fs::path Key(const std::string& name) const { return dir_ / (name + ".key"); }
  fs::path CA() const { return dir_ / "ca.pem"; }
  const std::string& Error() const { return err_; }
  bool Ok() const { return ok_; }

 private:
  bool check(const std::string& out) {
    if (out.rfind("FAILED", 0) == 0) {
      err_ += out;
      ok_ = false;
    }
    return ok_;
  }
  fs::path dir_;
  bool ok_ = true;
  std::string err_;
};

// kamailio with TLS whose certificate the test swaps at run time (the tls
// module rereads its files on "tls.reload").
struct TLSKamailio {
  TLSKamailio() : kam({"WITH_TLS"}) {}
  bool Serve(const Certs& certs, const std::string& name) {
    // kamailio listens before its processes have read the certificate
    // files; swapped then, it reads the new certificate with the old key
    // and exits ("key values mismatch"). Its control socket answers once
    // they are read.
    const std::string ctl = fmt::format("kamcmd -s unix:{}/run/kamailio_ctl", kam.Dir().string());
    if (!WaitFor([&] { return run(ctl + " core.uptime").rfind("FAILED", 0) != 0; })) {
      err = "kamailio's control socket does not answer\n" + kam.Log();
      return false;
    }
    fs::copy_file(certs.Cert(name), kam.Dir() / "tls" / "cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(certs.Key(name), kam.Dir() / "tls" / "key.pem", fs::copy_options::overwrite_existing);
    // Just after start the control socket can take the connection and drop
    // it before its process serves it ("read reply failed"): ask again.
    std::string out;
    WaitFor([&] {
      out = run(fmt::format("kamcmd -s unix:{}/run/kamailio_ctl tls.reload", kam.Dir().string()));
      return out.rfind("FAILED", 0) != 0;
    });
    if (out.rfind("FAILED", 0) == 0) {
      err = out;
      return false;
    }
    return true;
  }
  std::string Locations() const {
    return run(fmt::format("kamcmd -s unix:{}/run/kamailio_ctl ul.dump", kam.Dir().string()));
  }
  peers::Kamailio kam;
  std::string err;
};

// The trust store of the process: the test's CA alone.
struct TrustCA {
  explicit TrustCA(const fs::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustCA() { ::unsetenv("SSL_CERT_FILE"); }
};

// One of our phones, serving its UDP/TCP pair and, once registered over
// TLS, its TLS listener with the certificate in its own folder.
class TLSPhone {
 public:
  TLSPhone(const std::string& user, std::uint16_t tlsPort, bool verify, const fs::path& tlsDir, sip::Tuning tuning = {}) {
    sink = std::make_shared<Sink>();
    auto p = sip::NewPhone(sink, nullptr, true, std::move(tuning));
    if (!p) {
      error = p.error().Message();
      return;
    }
    phone = *p;
    phone->SetTLSDir(tlsDir.string());
    listeners_.emplace(phone);
    if (!listeners_->Error().empty()) {
      error = listeners_->Error();
      return;
    }
    phone->SetListenerPort(listeners_->Port());
    acc.Server = "127.0.0.1";
    acc.Port = tlsPort;
    acc.Transport = "tls";
    acc.TLSVerify = verify;
    acc.Account_ = user;
    acc.Password = "pass" + user;
    acc.Expires = 300;
  }
  ~TLSPhone() { listeners_.reset(); }
  bool Register() { return phone && phone->Register(base::Context::Background(), acc).has_value(); }
  // The registrar's state once it has one: registered, or failed with a reason.
  std::optional<core::RegistrarStatus> Outcome() {
    std::optional<core::RegistrarStatus> out;
    WaitFor([&] {
      auto st = phone->RegistrarStates();
      if (!st.empty() && (st[0].OK || !st[0].Reason.empty())) out = st[0];
      return out.has_value();
    });
    return out;
  }

  std::shared_ptr<Sink> sink;
  std::shared_ptr<sip::Phone> phone;
  config::Account acc;
  std::string error;

 private:
  std::optional<testsupport::PhoneListeners> listeners_;
};

std::string readAll(const fs::path& p) { return peers::ReadFile(p); }

// One call from `a` to `b`'s number, answered by `b`, then ended by `a`.
void callThrough(TLSPhone& a, TLSPhone& b, const std::string& number) {
  auto id = a.phone->Dial(base::Context::Background(), number);
  ASSERT_TRUE(id) << id.error().Message();
  auto in = b.sink->Wait("incoming");
  ASSERT_TRUE(in) << b.sink->Dump() << a.sink->Dump();
  EXPECT_NE(in->in.Remote.find(a.acc.Account_), std::string::npos) << in->in.Remote;
  ASSERT_TRUE(b.phone->Answer(in->id));
  ASSERT_TRUE(a.sink->WaitKind("established", *id)) << a.sink->Dump() << b.sink->Dump();
  ASSERT_TRUE(b.sink->WaitKind("established", in->id)) << b.sink->Dump();
  ASSERT_TRUE(a.phone->Hangup(*id));
  EXPECT_TRUE(b.sink->WaitKind("terminated", in->id)) << b.sink->Dump();
  EXPECT_TRUE(a.sink->WaitKind("terminated", *id)) << a.sink->Dump();
}

TEST(TLSKamailio, VerifiedRegistrationAndCallsBothWaysOverTLSWithAMaskedTrace) {
  Certs certs;
  ASSERT_TRUE(certs.Make("good", "DNS:localhost,IP:127.0.0.1", 2)) << certs.Error();
  TLSKamailio k;
  ASSERT_TRUE(k.kam.ready) << k.kam.Log();
  ASSERT_TRUE(k.Serve(certs, "good")) << k.err;
  TrustCA trust(certs.CA());

  auto scratch = peers::ScratchDir("tls-phones");
  ASSERT_TRUE(logx::Init("warn", (scratch / "logs").string(), true, false));
  sip::SetTraceEnabled(true);
  struct traceOff {
    ~traceOff() {
      sip::SetTraceEnabled(false);
      logx::Close();
    }
  } off;

  TLSPhone a("1001", k.kam.tlsPort, true, scratch / "a" / "tls");
  TLSPhone b("1002", k.kam.tlsPort, true, scratch / "b" / "tls");
  ASSERT_TRUE(a.error.empty() && b.error.empty()) << a.error << b.error;
  ASSERT_TRUE(a.Register());
  ASSERT_TRUE(b.Register());
  auto ra = a.Outcome(), rb = b.Outcome();
  ASSERT_TRUE(ra && ra->OK) << (ra ? ra->Reason : "no outcome") << k.kam.Log();
  ASSERT_TRUE(rb && rb->OK) << (rb ? rb->Reason : "no outcome");
  // Each phone made its own certificate and registered a Contact asking
  // for TLS on its own hop (sip: with transport=tls, not sips:) with its
  // TLS listener's port.
  for (const char* who : {"a", "b"}) {
    EXPECT_TRUE(fs::exists(scratch / who / "tls" / "local-cert.pem"));
    EXPECT_TRUE(fs::exists(scratch / who / "tls" / "local-key.pem"));
    EXPECT_FALSE(fs::exists(scratch / who / "tls" / "server-pins.json"));  // checked, not pinned
  }
  ASSERT_TRUE(WaitFor([&] {
    auto l = k.Locations();
    return l.find("sip:1001@127.0.0.1:") != std::string::npos && l.find("sip:1002@127.0.0.1:") != std::string::npos;
  })) << k.Locations();
  EXPECT_EQ(k.Locations().find("sips:"), std::string::npos) << k.Locations();

  // The TLS listeners' ports, as the bindings name them.
  auto listenerPort = [&](const std::string& user) {
    const std::string l = k.Locations(), key = "sip:" + user + "@127.0.0.1:";
    auto at = l.find(key);
    return at == std::string::npos ? 0 : std::atoi(l.c_str() + at + key.size());
  };
  const int portA = listenerPort("1001"), portB = listenerPort("1002");
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);

  callThrough(a, b, "1002");
  callThrough(b, a, "1001");

  // The trace shows the TLS REGISTER with its credentials masked.
  logx::Close();
  const std::string log = readAll(scratch / "logs" / "sip-phone.log");
  EXPECT_NE(log.find("[SIP 发出 TLS "), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("[SIP 收到 TLS "), std::string::npos);
  EXPECT_NE(log.find("\nREGISTER sips:"), std::string::npos);
  EXPECT_NE(log.find("Authorization: ***脱敏***"), std::string::npos);
  // Each INVITE reached the callee on its TLS listener (kamailio dials
  // from a port of its own).
  for (auto [port, user] : {std::pair{portB, "1002"}, std::pair{portA, "1001"}}) {
    std::regex want(fmt::format("\\[SIP 收到 TLS 127\\.0\\.0\\.1:{0} → 127\\.0\\.0\\.1:[0-9]+\\]\n"
                                "INVITE sip:{1}@127\\.0\\.0\\.1:{0};transport=tls",
                                port, user));
    EXPECT_TRUE(std::regex_search(log, want)) << user;
  }
  // Both INVITEs asked for TLS on their first hop only: no sips target or
  // route beside a Contact that is not sips.
  EXPECT_EQ(log.find("\nINVITE sips:"), std::string::npos);
  EXPECT_EQ(log.find("<sips:"), std::string::npos);
  for (std::string_view secret : {"response=", "pass1001", "pass1002", "cnonce="})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(scratch, ec);
}

TEST(TLSKamailio, VerificationRefusesAWrongNameExpiredOrUntrustedCertificate) {
  Certs certs;
  ASSERT_TRUE(certs.Make("wrongname", "DNS:other.example.test", 2)) << certs.Error();
  ASSERT_TRUE(certs.Make("expired", "DNS:localhost,IP:127.0.0.1", -1)) << certs.Error();
  TLSKamailio k;
  ASSERT_TRUE(k.kam.ready) << k.kam.Log();
  TrustCA trust(certs.CA());
  auto scratch = peers::ScratchDir("tls-refused");
  struct Case {
    std::string cert;  // "" keeps kamailio's fixture certificate, which the CA did not sign
    bool verify;
    bool registers;
  };
  for (const Case& c : std::vector<Case>{{"", true, false},
                                         {"wrongname", true, false},
                                         {"expired", true, false},
                                         {"wrongname", false, true},
                                         {"expired", false, true}}) {
    SCOPED_TRACE(c.cert + (c.verify ? " verify on" : " verify off"));
    if (!c.cert.empty()) {
      ASSERT_TRUE(k.Serve(certs, c.cert)) << k.err;
    }
    TLSPhone p("1001", k.kam.tlsPort, c.verify, scratch / (c.cert + std::to_string(c.verify)));
    ASSERT_TRUE(p.Register());
    auto r = p.Outcome();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->OK, c.registers) << r->Reason;
    if (!c.registers) {
      EXPECT_NE(r->Reason.find("服务器证书校验失败"), std::string::npos) << r->Reason;
      EXPECT_TRUE(p.sink->WaitState([](const auto& s) {
        return s.first == core::kRegFailed && s.second.find("服务器证书校验失败") != std::string::npos;
      }));
    }
  }
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(scratch, ec);
}

TEST(TLSKamailio, UncheckedServerIsPinnedAndAnotherCertificateRefused) {
  Certs certs;
  ASSERT_TRUE(certs.Make("first", "DNS:localhost,IP:127.0.0.1", 2)) << certs.Error();
  ASSERT_TRUE(certs.Make("second", "DNS:localhost,IP:127.0.0.1", 2)) << certs.Error();
  TLSKamailio k;
  ASSERT_TRUE(k.kam.ready) << k.kam.Log();
  ASSERT_TRUE(k.Serve(certs, "first")) << k.err;
  auto scratch = peers::ScratchDir("tls-pins");
  const fs::path dir = scratch / "tls";
  const std::string key = fmt::format("127.0.0.1:{}", k.kam.tlsPort);
  {
    TLSPhone p("1001", k.kam.tlsPort, false, dir);
    ASSERT_TRUE(p.Register());
    auto r = p.Outcome();
    ASSERT_TRUE(r && r->OK) << (r ? r->Reason : "");
  }
  const std::string pins = readAll(dir / "server-pins.json");
  EXPECT_NE(pins.find(key), std::string::npos) << pins;
  {
    // The same certificate again: accepted.
    TLSPhone p("1001", k.kam.tlsPort, false, dir);
    ASSERT_TRUE(p.Register());
    auto r = p.Outcome();
    ASSERT_TRUE(r && r->OK) << (r ? r->Reason : "");
  }
  ASSERT_TRUE(k.Serve(certs, "second")) << k.err;
  {
    // Another certificate: refused, and the state says why.
    TLSPhone p("1001", k.kam.tlsPort, false, dir);
    ASSERT_TRUE(p.Register());
    auto r = p.Outcome();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->OK);
    EXPECT_NE(r->Reason.find("服务器证书与首次连接时记录的不一致"), std::string::npos) << r->Reason;
    EXPECT_EQ(readAll(dir / "server-pins.json"), pins);  // the pin stays
  }
  {
    // Checking on (the CA trusted) clears the pin; off again, the new
    // certificate is pinned.
    TrustCA trust(certs.CA());
    TLSPhone p("1001", k.kam.tlsPort, true, dir);
    ASSERT_TRUE(p.Register());
    auto r = p.Outcome();
    ASSERT_TRUE(r && r->OK) << (r ? r->Reason : "");
  }
  // The pin files are written beside the handshakes; a closed phone has
  // written them.
  EXPECT_EQ(readAll(dir / "server-pins.json").find(key), std::string::npos);
  {
    TLSPhone p("1001", k.kam.tlsPort, false, dir);
    ASSERT_TRUE(p.Register());
    auto r = p.Outcome();
    ASSERT_TRUE(r && r->OK) << (r ? r->Reason : "");
  }
  EXPECT_NE(readAll(dir / "server-pins.json").find(key), std::string::npos);
  EXPECT_NE(readAll(dir / "server-pins.json"), pins);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(scratch, ec);
}

// Start-up registers the saved TLS account, whose registrar is gone; a
// launch link's TLS account to kamailio comes while the TLS listener is
// still starting (held there by the test). The link's account, the newer,
// is the one registered, with a Contact naming the listener's port, and
// the saved one's registration does not come back to replace it.
TEST(TLSKamailio, AccountArrivingWhileTheListenerStartsIsTheOneRegistered) {
  peers::Kamailio kam({"WITH_TLS"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto scratch = peers::ScratchDir("tls-start");
  std::mutex mu;
  std::condition_variable cv;
  bool starting = false, go = false;
  sip::Tuning t;
  t.tlsStarting = [&] {
    std::unique_lock l(mu);
    starting = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  auto release = [&] {
    {
      std::lock_guard l(mu);
      go = true;
    }
    cv.notify_all();
  };
  const std::uint16_t dead = testports::Port();  // nothing listens there
  TLSPhone p("1001", dead, false, scratch / "tls", t);
  ASSERT_TRUE(p.error.empty()) << p.error;
  config::Account link = p.acc;
  link.Port = kam.tlsPort;

  // On every way out the start is let go before the threads are joined.
  std::jthread saved, fromLink;
  struct releaser {
    std::function<void()> fn;
    ~releaser() { fn(); }
  } letGo{release};
  saved = std::jthread([&] { p.Register(); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return starting; }));
  }
  fromLink = std::jthread([&] { (void)p.phone->Register(base::Context::Background(), link); });
  // The link's account has reached the phone; then the listener finishes.
  ASSERT_TRUE(WaitFor([&] { return sip::PhoneTestPeer::Account(*p.phone).Port == kam.tlsPort; }));
  release();
  saved.join();
  fromLink.join();

  const std::string ctl = fmt::format("kamcmd -s unix:{}/run/kamailio_ctl ul.dump", kam.Dir().string());
  ASSERT_TRUE(WaitFor([&] {
    auto st = p.phone->RegistrarStates();
    return st.size() == 1 && st[0].OK;
  })) << run(ctl);
  auto st = p.phone->RegistrarStates();
  EXPECT_EQ(st[0].Server, fmt::format("127.0.0.1:{}", kam.tlsPort));
  // Every binding names the listener's port, where the listener answers.
  const std::string l = run(ctl);
  const std::string key = "Address: sip:1001@127.0.0.1:";
  auto at = l.find(key);
  ASSERT_NE(at, std::string::npos) << l;
  EXPECT_EQ(l.find("Address: sip:1001@127.0.0.1;"), std::string::npos) << l;
  const int port = std::atoi(l.c_str() + at + key.size());
  EXPECT_TRUE(port > 0 && peers::TcpReady(static_cast<std::uint16_t>(port))) << l;
  // Still the link's account, registered: the saved one started nothing.
  EXPECT_EQ(sip::PhoneTestPeer::Account(*p.phone).Port, kam.tlsPort);
  auto states = p.sink->States();
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return s.first == "registering"; }), 1);
  EXPECT_EQ(states.back().first, "registered");
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(scratch, ec);
}

}  // namespace
