#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <filesystem>

#include "../e2e/port_block.h"

#include "support/child_process.h"
#include "support/read_file.h"
#include "support/socket_peer.h"
#include "wsfixture.h"

namespace wstest {
namespace {

using wsapi::Admission;
using wsapi::AdmissionInput;

TEST(IsLoopback, AddressesTable) {
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},     {"127.0.0.2:1", true},         {"[::1]:80", true},
      {"[::ffff:127.0.0.9]:80", true}, {"192.168.1.5:4000", false}, {"[::ffff:10.0.0.1]:80", false},
      {"localhost:80", false},      {"127.0.0.1", false},          {"::1", false},
      {"[fe80::1]:80", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wsapi::isLoopback(c.addr), c.want) << c.addr;
}

TEST(Admit, OriginHostAndTokenTable) {
  wsapi::Access access{{"https://crm.example.com"}, "s3cret-token"};
  struct Case {
    const char* name;
    AdmissionInput in;
    int status;
    const char* echo;
  };
  auto in = [](const char* remote, const char* host, const char* origin, const char* target, bool remoteOn) {
    return AdmissionInput{remote, host, origin, target, 8765, remoteOn, false, {}};
  };
  const Case cases[] = {
      {"native client, no origin", in("127.0.0.1:1", "127.0.0.1:8765", "", "/ws", false), 0, ""},
      {"own origin echoed", in("127.0.0.1:1", "127.0.0.1:8765", "http://127.0.0.1:8765", "/ws", false), 0,
       "http://127.0.0.1:8765"},
      {"localhost origin", in("127.0.0.1:1", "localhost:8765", "http://localhost:8765", "/api/status", false), 0,
       "http://localhost:8765"},
      {"listed origin", in("127.0.0.1:1", "127.0.0.1:8765", "https://crm.example.com", "/ws", false), 0,
       "https://crm.example.com"},
      {"foreign origin on ws", in("127.0.0.1:1", "127.0.0.1:8765", "https://evil.example", "/ws", false), 403, ""},
      {"foreign origin on api", in("127.0.0.1:1", "127.0.0.1:8765", "https://evil.example", "/api/contacts", false),
       403, ""},
      {"foreign origin on a console file", in("127.0.0.1:1", "127.0.0.1:8765", "https://evil.example", "/", false),
       0, ""},
      {"own origin other port", in("127.0.0.1:1", "127.0.0.1:8765", "http://127.0.0.1:9999", "/ws", false), 403, ""},
      {"rebinding host", in("127.0.0.1:1", "evil.example:8765", "", "/", false), 403, ""},
      {"host with other port", in("127.0.0.1:1", "127.0.0.1:80", "", "/api/status", false), 403, ""},
      {"v6 host", in("[::1]:1", "[::1]:8765", "", "/ws", false), 0, ""},
      {"remote client, remote off", in("192.168.1.5:1", "127.0.0.1:8765", "", "/ws", false), 403, ""},
      {"remote client without token", in("192.168.1.5:1", "10.0.0.2:8765", "", "/ws", true), 403, ""},
      {"remote client wrong token", in("192.168.1.5:1", "10.0.0.2:8765", "", "/ws?token=nope", true), 403, ""},
      {"remote client with token", in("192.168.1.5:1", "10.0.0.2:8765", "", "/ws?token=s3cret-token", true), 0, ""},
      {"remote client token on api", in("192.168.1.5:1", "x:1", "", "/api/status?a=1&token=s3cret%2Dtoken", true), 0,
       ""},
      {"remote client, console file", in("192.168.1.5:1", "x:1", "", "/index.html", true), 0, ""},
      {"loopback client needs no token", in("127.0.0.1:1", "localhost:8765", "", "/ws", true), 0, ""},
  };
  for (const auto& c : cases) {
    Admission a = wsapi::Admit(c.in, access);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.allowOrigin, c.echo) << c.name;
  }
  // Without a configured token no remote client gets in.
  EXPECT_EQ(wsapi::Admit(in("192.168.1.5:1", "x:1", "", "/ws?token=", true), wsapi::Access{}).status, 403);
}

// Who a client is, before what its page may do: another user's program on
// loopback, a loopback client naming a host that is not this machine
// (remote access on) and a client on another machine all need the token,
// which is judged before the origin; only a local client's refused origin
// may be put to the user.
TEST(Admit, ClientStandingTable) {
  wsapi::Access access{{"https://crm.example.com"}, "s3cret-token"};
  const std::vector<std::string> mine = {"127.0.0.1", "10.0.0.2", "fe80::1"};
  struct Case {
    const char* name;
    AdmissionInput in;
    int status;
    bool local;
    const char* refused;  // the refused origin
    bool mayAsk;
  };
  auto in = [&](const char* remote, const char* host, const char* origin, const char* target, bool remoteOn,
                bool otherUser) {
    return AdmissionInput{remote, host, origin, target, 8765, remoteOn, otherUser, mine};
  };
  const Case cases[] = {
      {"this user's program", in("127.0.0.1:1", "127.0.0.1:8765", "", "/ws", false, false), 0, true, "", false},
      {"another user's program", in("127.0.0.1:1", "127.0.0.1:8765", "", "/ws", false, true), 403, false, "", false},
      {"another user's program with the token, remote off",
       in("127.0.0.1:1", "127.0.0.1:8765", "", "/api/status?token=s3cret-token", false, true), 403, false, "", false},
      {"another user's program, remote on",
       in("127.0.0.1:1", "127.0.0.1:8765", "", "/api/contacts", true, true), 403, false, "", false},
      {"another user's program with the token",
       in("127.0.0.1:1", "127.0.0.1:8765", "", "/ws?token=s3cret-token", true, true), 0, false, "", false},
      {"another user's program: a console file needs no token",
       in("127.0.0.1:1", "127.0.0.1:8765", "", "/index.html", false, true), 0, false, "", false},
      {"another user's page asks nothing without the token",
       in("127.0.0.1:1", "127.0.0.1:8765", "https://evil.example", "/api/status", true, true), 403, false, "", false},
      {"a remote page asks nothing without the token",
       in("192.168.1.5:1", "10.0.0.2:8765", "https://evil.example", "/api/status", true, false), 403, false, "",
       false},
      {"a remote page with the token is refused its origin but asks nothing",
       in("192.168.1.5:1", "10.0.0.2:8765", "https://evil.example", "/api/status?token=s3cret-token", true, false),
       403, false, "https://evil.example", false},
      {"this user's page may ask",
       in("127.0.0.1:1", "127.0.0.1:8765", "https://evil.example", "/api/status", false, false), 403, true,
       "https://evil.example", true},
      {"remote on: a rebound name is remote",
       in("127.0.0.1:1", "rebind.example:8765", "", "/api/contacts", true, false), 403, false, "", false},
      {"remote on: a rebound name with the token",
       in("127.0.0.1:1", "rebind.example:8765", "", "/api/contacts?token=s3cret-token", true, false), 0, false, "",
       false},
      {"remote on: an address of another machine is remote",
       in("127.0.0.1:1", "10.0.0.3:8765", "", "/ws", true, false), 403, false, "", false},
      {"remote on: an address of this machine", in("127.0.0.1:1", "10.0.0.2:8765", "", "/ws", true, false), 0, true,
       "", false},
      {"remote on: a v6 address of this machine", in("[::1]:1", "[fe80::1]:8765", "", "/ws", true, false), 0, true,
       "", false},
      {"remote on: localhost", in("127.0.0.1:1", "LocalHost:8765", "", "/ws", true, false), 0, true, "", false},
      {"remote on: a loopback address", in("127.0.0.1:1", "127.0.0.5", "", "/ws", true, false), 0, true, "", false},
      {"remote on: a listed page of this user",
       in("127.0.0.1:1", "127.0.0.1:8765", "https://crm.example.com", "/ws", true, false), 0, true, "", false},
  };
  for (const auto& c : cases) {
    Admission a = wsapi::Admit(c.in, access);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.local, c.local) << c.name;
    EXPECT_EQ(a.refusedOrigin, c.refused) << c.name;
    EXPECT_EQ(a.mayAsk, c.mayAsk) << c.name;
  }
}

TEST(HostIsOwn, NamesAndAddressesTable) {
  const std::vector<std::string> mine = {"192.168.1.10", "fe80::1"};
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:8765", true},
      {"127.0.0.1:8765", true},
      {"[::1]:8765", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"192.168.1.10:8765", true},
      {"192.168.1.10", true},
      {"[FE80::1]:8765", true},
      {"192.168.1.11:8765", false},
      {"rebind.example:8765", false},
      {"localhost.rebind.example", false},
      {"[::1", false},
      {"::1", false},
      {"[::1]x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wsapi::hostIsOwn(c.host, mine), c.want) << c.host;
}

TEST(ContentType, ByEnding) {
  EXPECT_EQ(wsapi::contentTypeOf("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(wsapi::contentTypeOf("css/app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(wsapi::contentTypeOf("sdk/sip-phone-sdk.js"), "application/javascript; charset=utf-8");
  EXPECT_EQ(wsapi::contentTypeOf("sdk/sip-phone-sdk.d.ts"), "text/plain; charset=utf-8");
  EXPECT_EQ(wsapi::contentTypeOf("a.json"), "application/json; charset=utf-8");
  EXPECT_EQ(wsapi::contentTypeOf("a.svg"), "image/svg+xml");
  EXPECT_EQ(wsapi::contentTypeOf("img/consult.png"), "application/octet-stream");
}

// Listens on 127.0.0.1:port; false when the port is taken.
bool Hold(boost::asio::io_context& ioc, std::vector<std::unique_ptr<tcp::acceptor>>& held, int port) {
  auto a = std::make_unique<tcp::acceptor>(ioc);
  boost::system::error_code ec;
  a->open(tcp::v4(), ec);
  if (!ec) a->bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (!ec) a->listen(16, ec);
  if (ec) return false;
  held.push_back(std::move(a));
  return true;
}

TEST(FindFreeWSPort, SkipsTakenPortsAndFallsBackToStart) {
  // The search looks at the start and the 99 ports above it: a block of
  // ports of this process's own, so no test beside it takes one meanwhile.
  const int base = testports::Ports(100);
  ASSERT_GT(base, 0);
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  ASSERT_TRUE(Hold(ioc, held, base));
  EXPECT_EQ(wsapi::FindFreeWSPort(base, false), base + 1);
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(Hold(ioc, held, base + i)) << i;
  EXPECT_EQ(wsapi::FindFreeWSPort(base, false), base);
}

class HttpTest : public ServerFixture {};

// The status document names the instance (its identifier and slot), so a
// page can tell it from another slot or another program on its port.
TEST_F(HttpTest, StatusDocumentAndMethodCheck) {
  wsapi::Options opts;
  opts.instanceID = "0123456789abcdef0123456789abcdef";
  app->SetInstanceSlot(3);
  Start(opts);
  auto r = Request(port, http::verb::get, "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  auto doc = json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "buildTime", "instanceId", "os", "slot", "version"}));
  EXPECT_EQ(doc["version"], core::ProgramVersion());
  EXPECT_EQ(doc["instanceId"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(doc["slot"], 3);
  EXPECT_EQ(r.body.find(": "), std::string::npos);  // compact form

  auto post = Request(port, http::verb::post, "/api/status");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed");
}

TEST_F(HttpTest, ConsoleAndSdkRoutesWithEmbeddedFiles) {
  wsapi::Options opts;
  opts.assets = [](const std::string& name) -> std::optional<std::string> {
    if (name == "index.html" || name == "img/consult.png" || name == "sdk/sip-phone-sdk.js" ||
        name == "sdk/sip-phone-sdk.d.ts")
      return "<" + name + ">";
    return std::nullopt;
  };
  Start(opts);
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<index.html>"},
      {"/test.html", 200, "text/html; charset=utf-8", "<index.html>"},
      {"/history", 200, "text/html; charset=utf-8", "<index.html>"},
      {"/History", 404, nullptr, "404 page not found"},
      {"/history/", 404, nullptr, "404 page not found"},
      {"/img/consult.png", 200, "application/octet-stream", "<img/consult.png>"},
      {"/js/app.js", 404, nullptr, "404 page not found"},  // in the table, file missing
      {"/sdk/sip-phone-sdk.js", 200, "application/javascript; charset=utf-8", "<sdk/sip-phone-sdk.js>"},
      {"/sdk/sip-phone-sdk.d.ts", 200, "text/plain; charset=utf-8", "<sdk/sip-phone-sdk.d.ts>"},
      {"/sdk/", 404, nullptr, "404 page not found"},
      {"/sdk/../index.html", 404, nullptr, "404 page not found"},
      {"/sdk/nope.js", 404, nullptr, "404 page not found"},
      {"/nowhere", 404, nullptr, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Request(port, http::verb::get, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (c.type) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
      EXPECT_EQ(r.header("Cache-Control"), "no-cache") << c.path;
    }
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << c.path;
  }
}

TEST_F(HttpTest, CorsEchoesAcceptedOriginsOnEveryAnswerAndRefusesOthers) {
  std::mutex mu;
  std::vector<std::string> refused;
  wsapi::Options opts;
  opts.onRefusedOrigin = [&](const std::string& o) {
    std::lock_guard lk(mu);
    refused.push_back(o);
    return true;
  };
  Start(opts, wsapi::Access{{"https://crm.example.com"}, ""});
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  // Preflight on a path nobody serves.
  auto pre = Request(port, http::verb::options, "/no/such/path", {{"Origin", own}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(pre.header("Access-Control-Allow-Private-Network"), "true");

  for (auto [verb, path, status] : {std::tuple{http::verb::get, "/nope", 404}, {http::verb::post, "/api/status", 405},
                                    {http::verb::get, "/api/status", 200}}) {
    auto r = Request(port, verb, path, {{"Origin", "https://crm.example.com"}});
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://crm.example.com") << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true") << path;
  }

  // The status document's refusal is readable by the refused page, so that
  // it can say why; it says nothing else. Other routes stay unreadable.
  auto evil = Request(port, http::verb::get, "/api/status", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "origin not allowed");
  EXPECT_EQ(evil.header("Access-Control-Allow-Origin"), "https://evil.example");
  EXPECT_EQ(evil.header("Access-Control-Allow-Private-Network"), "");
  EXPECT_EQ(evil.header("X-Origin-Question"), "asking");
  EXPECT_EQ(evil.header("Access-Control-Expose-Headers"), "X-Origin-Question");
  auto book = Request(port, http::verb::get, "/api/contacts", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(book.status, 403);
  EXPECT_EQ(book.header("Access-Control-Allow-Origin"), "");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(refused, (std::vector<std::string>{"https://evil.example", "https://evil.example"}));
  }

  auto rebound = Request(port, http::verb::get, "/api/status", {{"Host", "attacker.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound.status, 403);

  // Origins added while the server runs take effect at once.
  srv->SetAccess(wsapi::Access{{"https://evil.example"}, ""});
  EXPECT_EQ(Request(port, http::verb::get, "/api/status", {{"Origin", "https://evil.example"}}).status, 200);
}

// What the status document tells a refused page of the desktop's question:
// "asking" while the desktop asks, "none" when it does not, "refused" once
// the user refused the origin (the desktop is not asked again) until the
// saved list admits it. "null" (file pages) and other origins not of the
// listed form are never admitted and never asked about, even when listed.
TEST_F(HttpTest, RefusedOriginsAreToldWhatTheDesktopDoes) {
  std::mutex mu;
  std::vector<std::string> asked;
  bool answer = true;
  wsapi::Options opts;
  opts.onRefusedOrigin = [&](const std::string& o) {
    std::lock_guard lk(mu);
    asked.push_back(o);
    return answer;
  };
  Start(opts, wsapi::Access{{"null", "file://", "HTTPS://CRM.example.com/"}, ""});
  auto question = [&](const std::string& origin) {
    auto r = Request(port, http::verb::get, "/api/status", {{"Origin", origin}});
    return std::pair{r.status, r.header("X-Origin-Question")};
  };
  using Said = std::pair<int, std::string>;
  EXPECT_EQ(question("https://crm.example.com").first, 200) << "a listed origin in another spelling";
  EXPECT_EQ(question("null"), (Said{403, "none"}));
  EXPECT_EQ(question("file://"), (Said{403, "none"}));
  EXPECT_EQ(question("https://a.example"), (Said{403, "asking"}));
  {
    std::lock_guard lk(mu);
    answer = false;
  }
  EXPECT_EQ(question("https://b.example"), (Said{403, "none"}));
  srv->RefuseOrigin("https://a.example");
  EXPECT_EQ(question("https://a.example"), (Said{403, "refused"}));
  EXPECT_EQ(question("HTTPS://A.example/"), (Said{403, "refused"}));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  }
  char tmpl[] = "/tmp/wsapi-origins-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  app->SetConfigPath((dir / "config.json").string());
  ASSERT_TRUE(srv->SaveAllowedOrigins({"https://a.example"}));
  EXPECT_EQ(question("https://a.example").first, 200);
  ASSERT_TRUE(srv->SaveAllowedOrigins({}));
  EXPECT_EQ(question("https://a.example"), (Said{403, "none"})) << "allowed from the settings: the refusal is over";
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, WebSocketUpgradeChecksOriginAndCarriesCors) {
  Start();
  const std::string own = "http://localhost:" + std::to_string(port);
  {
    WSClient page(port, {{"Origin", own}});
    EXPECT_EQ(page.Status(), 101);
    EXPECT_EQ(page.ResponseHeader("Access-Control-Allow-Origin"), own);
    EXPECT_EQ(page.ResponseHeader("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  }
  WSClient evil(port, {{"Origin", "https://evil.example"}});
  EXPECT_NE(evil.Status(), 101);
  const Headers upgrade = {{"Upgrade", "websocket"},
                           {"Connection", "Upgrade"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Origin", "https://evil.example"}};
  auto refused = Request(port, http::verb::get, "/ws", upgrade);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden");
  EXPECT_EQ(refused.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  WSClient native(port);
  EXPECT_EQ(native.Status(), 101);

  auto plain = Request(port, http::verb::get, "/ws");
  EXPECT_EQ(plain.status, 400);  // not an upgrade
  EXPECT_EQ(plain.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

TEST_F(HttpTest, ListenFailsOnTakenPortAndStopsOnContextEnd) {
  Start();
  auto other = wsapi::New(*app);
  auto st = other->ListenAndServe(base::Context::Background(), port, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind(fmt::format("WS 服务监听 127.0.0.1:{} 失败（端口可能被占用）: ", port), 0), 0u)
      << st.error().Message();
  EXPECT_EQ(other->Port(), 0);

  auto page = Page();
  Stop();  // cancels the context; serving returns without waiting for the page
  EXPECT_TRUE(served) << served.error().Message();
}

TEST_F(HttpTest, CloseAllWithReasonSends4409ToEveryPage) {
  // The wait for pages to go is long here, so that returning at once is
  // told apart from sitting it out: 5 s is a generous bound against it.
  wsapi::Options opts;
  opts.closeAllWait = 60s;
  Start(opts);
  auto t0 = std::chrono::steady_clock::now();
  srv->CloseAllWithReason("restart");  // nobody connected: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto a = Page();
  auto b = Page();
  testsupport::WaitFor([&] { return srv->ConnCount() >= 2; });
  srv->CloseAllWithReason("update");
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_TRUE(p->WaitClosed(3s));
    EXPECT_EQ(p->CloseCode(), 4409);
    EXPECT_EQ(p->CloseReason(), "update");
  }
  testsupport::WaitFor([&] { return srv->ConnCount() == 0; });
  EXPECT_EQ(srv->ConnCount(), 0u);
}

// A page's request and the events after it are small writes in a row: the
// server's end of the connection must not hold them back for the page's
// delayed ACK. The upgraded WebSocket keeps the socket the server accepted.
TEST_F(HttpTest, AcceptedConnectionsSendWithoutNagleDelay) {
  Start();
  auto page = Page();
  ASSERT_NE(page->LocalPort(), 0);
  auto fd = testsupport::PeerSocket(page->LocalPort(), port);
  ASSERT_TRUE(fd) << "the server's end of the page's connection is not in this process";
  EXPECT_TRUE(testsupport::NoDelay(*fd));
  // The descriptor belongs to the server's I/O thread. Its close must follow
  // this thread's look at it through the server's own teardown (handed to the
  // I/O thread); the page's hang-up would order it only through the kernel,
  // which a race detector does not see, and a descriptor closed and reused
  // meanwhile would be another socket.
  Stop();
}

// Every answer, the console's pages first, forbids framing and carries the
// console's own script and connection sources.
TEST_F(HttpTest, EveryAnswerForbidsFraming) {
  wsapi::Options opts;
  opts.assets = [](const std::string& name) -> std::optional<std::string> {
    if (name == "index.html" || name == "js/app.js") return "<" + name + ">";
    return std::nullopt;
  };
  Start(opts);
  const Headers refusedUpgrade = {{"Upgrade", "websocket"},
                                  {"Connection", "Upgrade"},
                                  {"Sec-WebSocket-Version", "13"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                  {"Origin", "https://evil.example"}};
  struct Case {
    const char* name;
    http::verb verb;
    const char* path;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"console page", http::verb::get, "/", {}, 200},
      {"console view", http::verb::get, "/settings", {}, 200},
      {"console script", http::verb::get, "/js/app.js", {}, 200},
      {"unknown page", http::verb::get, "/nope", {}, 404},
      {"preflight", http::verb::options, "/", {}, 204},
      {"status", http::verb::get, "/api/status", {}, 200},
      {"refused origin", http::verb::get, "/api/status", {{"Origin", "https://evil.example"}}, 403},
      {"rebound host", http::verb::get, "/", {{"Host", "rebind.example:80"}}, 403},
      {"not an upgrade", http::verb::get, "/ws", {}, 400},
      {"refused upgrade", http::verb::get, "/ws", refusedUpgrade, 403},
  };
  for (const auto& c : cases) {
    auto r = Request(port, c.verb, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.name;
    // Scripts and connections of this server alone: no other loopback port.
    const std::string host = c.name == std::string("rebound host") ? "rebind.example:80"
                                                                    : "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "frame-ancestors 'none'; script-src 'self'; connect-src 'self' ws://" + host)
        << c.name;
  }
  // A Host that is no plain name with its port adds nothing to the list.
  for (const char* host : {"[::1]:8765", "127.0.0.1:1; script-src *", "127.0.0.1"}) {
    const auto rules = wsapi::pageRules(host);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].second, "frame-ancestors 'none'; script-src 'self'; connect-src 'self'") << host;
  }
}

// A program of another user on this machine, run under uid 65534, sends no
// Origin (or any it likes): it is a remote client, refused on every guarded
// route without the token (remote access is off here, so with it too), and
// its origin raises no question. The same requests of this user pass.
TEST_F(HttpTest, LoopbackClientOfAnotherUserIsRemote) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another user id";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  std::mutex mu;
  std::vector<std::string> asked;
  wsapi::Options opts;
  opts.assets = [](const std::string& name) -> std::optional<std::string> {
    if (name == "index.html") return "<index.html>";
    return std::nullopt;
  };
  opts.onRefusedOrigin = [&](const std::string& o) {
    std::lock_guard lk(mu);
    asked.push_back(o);
    return true;
  };
  Start(opts);
  char tmpl[] = "/tmp/wsapi-other-user-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // curl as uid 65534: the answer's status, 0 when curl failed.
  auto asOther = [&](const std::string& path, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "20", "-o", "/dev/null",
                                     "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base + path);
    testsupport::Child child;
    const auto out = dir / "curl.out";
    EXPECT_TRUE(child.Start(argv, out));
    EXPECT_EQ(child.Wait(30s), 0) << path;
    return std::atoi(testsupport::ReadFileText(out).c_str());
  };
  const std::vector<std::string> upgrade = {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade",
                                            "-H", "Sec-WebSocket-Version: 13",
                                            "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    const char* path;
    std::vector<std::string> extra;
    int status;
  };
  const Case cases[] = {
      {"/api/status", {}, 403},
      {"/api/status", {"-H", "Origin: http://127.0.0.1:" + std::to_string(port)}, 403},
      {"/api/status", {"-H", "Origin: https://evil.example"}, 403},
      {"/api/contacts", {}, 403},
      {"/api/contacts.csv", {}, 403},
      {"/ws", upgrade, 403},
      {"/ws?token=", upgrade, 403},
      {"/", {}, 200},  // the console's files are no secret
  };
  for (const auto& c : cases) EXPECT_EQ(asOther(c.path, c.extra), c.status) << c.path;
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(asked.empty()) << asked.front();
  }
  // This user: the status, the page and its question.
  EXPECT_EQ(Request(port, http::verb::get, "/api/status").status, 200);
  WSClient native(port);
  EXPECT_EQ(native.Status(), 101);
  EXPECT_EQ(Request(port, http::verb::get, "/api/status", {{"Origin", "https://evil.example"}}).status, 403);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"https://evil.example"}));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace wstest
