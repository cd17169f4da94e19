// The SIP stack against kamailio and SIPp on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sipstack/dialog.h"
#include "sipstack/trace.h"
#include "sipstack/ua.h"
#include "sipstack_peers.h"

using namespace std::chrono_literals;
using namespace sipstack;

namespace {

// Our side: a user agent serving UDP and TCP on one free port.
struct Agent {
  Agent() {
    UAOptions o;
    o.name = "e2e";
    ua = *UserAgent::New(o);
    client = std::make_shared<Client>(*ua, ClientOptions{.host = "", .rport = true});
    server = Server::New(*ua);
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    for (int i = 0; i < 20 && !port; ++i) {
      auto p = peers::FreePort();
      auto u = BindUDP(fmt::format("127.0.0.1:{}", p));
      if (!u) continue;
      auto t = BindTCP(fmt::format("127.0.0.1:{}", p));
      if (!t) {
        ::close(*u);
        continue;
      }
      port = p;
      threads.emplace_back([this, fd = *u] { ua->ServeUDP(ctx, fd); });
      threads.emplace_back([this, fd = *t] { ua->ServeTCP(ctx, fd); });
    }
  }
  ~Agent() {
    stop();
    for (auto& t : threads) t.join();
    ua->Close();
  }
  std::shared_ptr<UserAgent> ua;
  std::shared_ptr<Client> client;
  std::shared_ptr<Server> server;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

// The final response of a transaction (provisional ones skipped).
base::Result<Response> finalOf(const std::shared_ptr<ClientTransaction>& tx) {
  for (;;) {
    auto ev = tx->Wait(nullptr, 10s);
    if (ev.kind != TxEvent::Response) return base::Fail(ev.err ? ev.err : base::Error::New("没有响应"));
    if (ev.response->statusCode >= 200) return *ev.response;
  }
}

// REGISTER 1001 with digest; gives the final response.
base::Result<Response> registerOnce(Agent& a, const std::string& transport, std::uint16_t kamPort, int expires,
                                    const std::string& password = "pass1001") {
  std::string scheme = transport == "TLS" ? "sips" : "sip";
  Request reg("REGISTER", *Uri::Parse(fmt::format("{}:1001@127.0.0.1:{}", scheme, kamPort)));
  reg.Add("From", "<sip:1001@127.0.0.1>");
  reg.Add("To", "<sip:1001@127.0.0.1>");
  reg.Add("Contact", fmt::format("<sip:1001@127.0.0.1:{};transport={}>;expires={}", a.port, transport, expires));
  reg.Add("Expires", std::to_string(expires));
  reg.transport = transport;
  auto keepUser = [](Request& r) { r.uri.user = "1001"; };
  auto tx = a.client->TransactionRequest(base::Context::Background(), reg, {keepUser});
  if (!tx) return base::Fail(tx.error());
  auto resp = finalOf(*tx);
  if (!resp) return resp;
  if (resp->statusCode == 401 || resp->statusCode == 407)
    return a.client->DoDigestAuth(base::Context::Background(), (*tx)->Req(), *resp, Credentials{"1001", password});
  return resp;
}

struct RegCase {
  const char* name;
  std::vector<std::string> defines;
  std::string transport;
};

class Register : public ::testing::TestWithParam<RegCase> {};

}  // namespace

TEST_P(Register, DigestRegisterAndUnregister) {
  const auto& c = GetParam();
  peers::Kamailio kam(c.defines);
  ASSERT_TRUE(kam.ready) << kam.Log();
  Agent a;
  std::uint16_t kport = c.transport == "TLS" ? kam.tlsPort : kam.port;
  auto ok = registerOnce(a, c.transport, kport, 60);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message() << "\n" << kam.Log();
  ASSERT_EQ(ok->statusCode, 200) << ok->String();
  bool bound = false;
  auto contacts = ok->Contacts();
  ASSERT_TRUE(contacts.has_value());
  for (auto& ct : *contacts)
    if (ct.uri.port == a.port) bound = true;
  EXPECT_TRUE(bound) << ok->String();
  EXPECT_FALSE(ok->source.empty());
  EXPECT_EQ(ok->transport, c.transport);
  if (c.transport != "UDP") {
    EXPECT_NE(a.ua->transport().PoolGet(c.transport, fmt::format("127.0.0.1:{}", kport)), nullptr);
  }

  auto bad = registerOnce(a, c.transport, kport, 60, "wrong");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->statusCode, 401);

  auto gone = registerOnce(a, c.transport, kport, 0);
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  ASSERT_EQ(gone->statusCode, 200);
  auto left = gone->Contacts();
  ASSERT_TRUE(left.has_value());
  for (auto& ct : *left) EXPECT_NE(ct.uri.port, a.port) << gone->String();
}

INSTANTIATE_TEST_SUITE_P(Kamailio, Register,
                         ::testing::Values(RegCase{"udp_md5_qop", {}, "UDP"}, RegCase{"tcp_md5_qop", {}, "TCP"},
                                           RegCase{"udp_md5_noqop", {"WITH_NOQOP"}, "UDP"},
                                           RegCase{"tcp_sha256", {"WITH_SHA256"}, "TCP"},
                                           RegCase{"udp_sha256", {"WITH_SHA256"}, "UDP"},
                                           RegCase{"tls_md5", {"WITH_TLS"}, "TLS"},
                                           RegCase{"tls_sha256", {"WITH_TLS", "WITH_SHA256"}, "TLS"}),
                         [](const auto& info) { return std::string(info.param.name); });
