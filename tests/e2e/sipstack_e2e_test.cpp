// The SIP stack against kamailio and SIPp on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sipstack/dialog.h"
#include "sipstack/trace.h"
#include "sipstack/ua.h"
#include "sipstack_peers.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace sipstack;

namespace {

// Our side: a user agent serving UDP and TCP on one port.
struct Agent {
  // Builds the user agent, client, server and cancellable context first, because the two serving
  // threads started at the end use ua and ctx. Tests read port to build the addresses that SIPp
  // and kamailio are given.
  Agent() {
    UAOptions o;
    o.name = "e2e";
    ua = *UserAgent::New(o);
    client = std::make_shared<Client>(*ua, ClientOptions{.host = "", .rport = true});
    server = Server::New(*ua);
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    // The kernel picks the UDP port; TCP takes the same one, or both are
    // tried again when another socket has that TCP port.
    for (int i = 0; i < 20 && !port; ++i) {
      auto u = BindUDP("127.0.0.1:0");
      if (!u) continue;
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ::getsockname(*u, reinterpret_cast<sockaddr*>(&sa), &len);
      // The kernel stores sin_port in network byte order, so it is converted before it is printed
      // into the TCP address and compared by the tests.
      std::uint16_t p = ntohs(sa.sin_port);
      auto t = BindTCP(fmt::format("127.0.0.1:{}", p));
      if (!t) {
        ::close(*u);
        continue;
      }
      // Set only once both sockets are bound. A non-zero port also ends the loop, so one pair of
      // threads is started.
      port = p;
      // The descriptor is copied into the lambda because u and t end with this pass of the loop.
      // The captured this means the Agent must stay in place until the threads are joined.
      threads.emplace_back([this, fd = *u] { ua->ServeUDP(ctx, fd); });
      threads.emplace_back([this, fd = *t] { ua->ServeTCP(ctx, fd); });
    }
  }
  // The order matters: stop cancels the context that both serving calls were given, the joins then
  // wait for them to return, and ua is closed once neither thread is using it. Destroying a thread
  // that is still joinable would terminate the program.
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
    // Each wait has its own 10 s, so a transaction that keeps sending provisional responses can
    // take longer than that in total.
    auto ev = tx->Wait(nullptr, 10s);
    // Any event other than a response ends the wait as a failure. The event's own error is passed
    // on, and the fixed message is used only when it carries none.
    if (ev.kind != TxEvent::Response) return base::Fail(ev.err ? ev.err : base::Error::New("没有响应"));
    // 100 or 180 goes round the loop again, while 200, 401 and 487 are all returned as values.
    // Callers therefore have to check the status code as well as the Result.
    if (ev.response->statusCode >= 200) return *ev.response;
  }
}

// REGISTER 1001 with digest; gives the final response.
base::Result<Response> registerOnce(Agent& a, const std::string& transport, std::uint16_t kamPort, int expires,
                                    const std::string& password = "pass1001") {
  // TLS needs the sips scheme in the request URI; UDP and TCP share sip and are told apart by
  // reg.transport.
  std::string scheme = transport == "TLS" ? "sips" : "sip";
  Request reg("REGISTER", *Uri::Parse(fmt::format("{}:1001@127.0.0.1:{}", scheme, kamPort)));
  reg.Add("From", "<sip:1001@127.0.0.1>");
  reg.Add("To", "<sip:1001@127.0.0.1>");
  // The Contact carries the Agent's listening port, which is how the test recognises its own
  // binding in the registrar's answer. With expires 0 the same Contact asks for that binding to be
  // removed.
  reg.Add("Contact", fmt::format("<sip:1001@127.0.0.1:{};transport={}>;expires={}", a.port, transport, expires));
  reg.Add("Expires", std::to_string(expires));
  reg.transport = transport;
  // Passed as a request option; it sets the user part of the request URI to 1001, the user the URI
  // was parsed with.
  auto keepUser = [](Request& r) { r.uri.user = "1001"; };
  auto tx = a.client->TransactionRequest(base::Context::Background(), reg, {keepUser});
  if (!tx) return base::Fail(tx.error());
  auto resp = finalOf(*tx);
  if (!resp) return resp;
  // The challenge is answered once, and whatever comes back is the result. A wrong password thus
  // shows up as a Result holding a second 401, not as an error, and the test relies on that.
  if (resp->statusCode == 401 || resp->statusCode == 407)
    return a.client->DoDigestAuth(base::Context::Background(), **tx, *resp,
                                  Credentials{"1001", password, [](std::string_view, const Challenge&) { return true; }});
  return resp;
}

// One row of the parameter table: name becomes the test's suffix, defines go to the kamailio
// started for the case, and transport selects the scheme, the registrar port and the expected pool
// entry.
struct RegCase {
  const char* name;
  std::vector<std::string> defines;
  std::string transport;
};

class Register : public ::testing::TestWithParam<RegCase> {};

}  // namespace

// Runs three registrations against one kamailio, in an order that matters: the first creates the
// binding, the second is refused for its password, and the third removes the binding with expires
// 0, showing that the right password still works after the refusal.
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
  // The 200 lists the bindings the registrar holds for the account, so finding our port among them
  // proves that this one was stored.
  for (auto& ct : *contacts)
    if (ct.uri.port == a.port) bound = true;
  EXPECT_TRUE(bound) << ok->String();
  EXPECT_FALSE(ok->source.empty());
  EXPECT_EQ(ok->transport, c.transport);
  // UDP has no connection to keep. For TCP and TLS the pool is looked up by the remote address,
  // here the registrar's, and must still hold the connection the request used.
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
  // The list may be empty or hold other contacts; only a binding with our port would be an error.
  for (auto& ct : *left) EXPECT_NE(ct.uri.port, a.port) << gone->String();
}

// Each row gets its own kamailio and Agent. The last argument names the case, so a row appears as
// Kamailio/Register.DigestRegisterAndUnregister/tcp_sha256, for example.
INSTANTIATE_TEST_SUITE_P(Kamailio, Register,
                         ::testing::Values(RegCase{"udp_md5_qop", {}, "UDP"}, RegCase{"tcp_md5_qop", {}, "TCP"},
                                           RegCase{"udp_md5_noqop", {"WITH_NOQOP"}, "UDP"},
                                           RegCase{"tcp_sha256", {"WITH_SHA256"}, "TCP"},
                                           RegCase{"udp_sha256", {"WITH_SHA256"}, "UDP"},
                                           RegCase{"tls_md5", {"WITH_TLS"}, "TLS"},
                                           RegCase{"tls_sha256", {"WITH_TLS", "WITH_SHA256"}, "TLS"}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

using testsupport::WaitFor;

// Serves as the offer in our own INVITE and as the answer body in Answerer. Payload 8 has no
// rtpmap line because it is a static RTP payload type, and nothing in these tests opens port 7000.
const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 7000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

// Server-side handlers shared by the SIPp UAC tests: a server dialog per
// INVITE, re-INVITEs answered on their transaction, BYE, CANCEL and ACK.
// Each handler runs on a task of its own, and records what the tests read
// before it sends the answer after which SIPp may end; what is known only
// once an answer went out (the 200 to the INVITE, the ACK of a re-INVITE) a
// test waits for.
struct Answerer {
  // Registers its handlers on the Agent's server with this captured, so it has to be constructed
  // before SIPp sends its first request.
  explicit Answerer(Agent& a) : agent(a) {
    contact = *NameAddr::Parse(fmt::format("<sip:stack@127.0.0.1:{}>", a.port));
    cache = DialogServerCache::New(a.client, contact);
    a.server->OnRequest("INVITE", [this](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      // The first INVITE has no To tag, since the called side adds it when it answers. A tag here
      // means the request belongs to an existing dialog, and the cache must not open a second one
      // for it.
      if (!req.ToTag().empty()) {  // re-INVITE
        Response r = NewResponse(req, 200, "OK");
        r.Add("Contact", contact.String());
        r.SetBody("application/sdp", kOffer);
        tx->Respond(std::move(r));
        // Blocks this handler for up to 10 s after the 200 went out, and turns true only if the
        // ACK arrived in that time.
        reinviteAck = tx->WaitAck(nullptr, 10s).has_value();
        return;
      }
      auto d = cache->ReadInvite(req, tx);
      if (!d) return;
      {
        // The dialog is stored before the 180 goes out, so a test that has seen SIPp finish finds
        // it. The lock covers only the assignment and is not held while responding.
        std::lock_guard lk(mu);
        dialog = *d;
      }
      (*d)->Respond(180, "Ringing");
      if (ringOnly) {
        // No final answer is sent on this path. The handler waits, with no time limit of its own,
        // until the dialog leaves Init, and keeps the state it reached; the CANCEL test expects
        // Ended.
        finalState = (*d)->WaitStateChange(nullptr, DialogState::Init);
        return;
      }
      answered = (*d)->Respond(200, "OK", kOffer, {{"Content-Type", "application/sdp"}}).has_value();
    });
    // Hands the ACK of our 200 to the cache, which moves the dialog on to the Confirmed state that
    // the first test checks.
    a.server->OnRequest("ACK", [this](const Request& req, std::shared_ptr<ServerTransaction>) {
      (void)cache->ReadAck(req);
    });
    // Answers on the transaction alone and does not pass the BYE to the cache, so the stored
    // dialog keeps its state after the caller hangs up.
    a.server->OnRequest("BYE", [this](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      ++byes;  // before the 200 that lets the caller end
      tx->Respond(NewResponse(req, 200, "OK"));
    });
    // This 200 answers only the CANCEL itself. The INVITE is a separate transaction, whose handler
    // is still waiting for the state change and sends no final answer of its own.
    a.server->OnRequest("CANCEL", [this](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      ++cancels;
      tx->Respond(NewResponse(req, 200, "OK"));
    });
    a.server->OnRequest("NOTIFY", [this](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      {
        std::lock_guard lk(mu);
        // A NOTIFY without an Event header is recorded as an empty string. Both fields are written
        // under the lock before the 200, so they are complete when SIPp ends.
        notifyEvent = req.Event().value_or("");
        notifyBody = req.Body();
      }
      tx->Respond(NewResponse(req, 200, "OK"));
    });
  }
  Agent& agent;
  NameAddr contact;
  std::shared_ptr<DialogServerCache> cache;
  // Set by the INVITE handler on the agent's thread.
  std::shared_ptr<DialogServerSession> Dialog() {
    std::lock_guard lk(mu);
    return dialog;
  }
  // Read by the INVITE handler just after the 180, so a test has to set it before it starts SIPp.
  std::atomic<bool> ringOnly{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> reinviteAck{false};
  std::atomic<DialogState> finalState{DialogState::Init};
  std::atomic<int> byes{0}, cancels{0};
  std::mutex mu;
  std::shared_ptr<DialogServerSession> dialog;  // under mu
  std::string notifyEvent, notifyBody;          // under mu
};

}  // namespace

TEST(ServerDialog, SippCallerGetsRingingAnswerAndHangsUp) {
  Agent a;
  Answerer ans(a);
  auto sport = testports::Port();
  // SIPp places one call and gives up by itself after 20 s, sooner than the 30 s wait below, so a
  // stuck call ends with SIPp's own exit code and logs.
  peers::Sipp sipp("uac_direct.xml", {fmt::format("127.0.0.1:{}", a.port), "-i", "127.0.0.1", "-p",
                                      std::to_string(sport), "-s", "stack", "-key", "caller", "2000", "-key",
                                      "answer_after", "-1", "-m", "1", "-timeout", "20s"});
  int rc = sipp.Wait(30s);
  EXPECT_EQ(rc, 0) << sipp.Logs();
  // Stored once the 200 went out: SIPp may have acknowledged it, hung up and
  // ended before the INVITE's handler got back to store it.
  EXPECT_TRUE(WaitFor([&] { return ans.answered.load(); }));
  EXPECT_EQ(ans.byes.load(), 1);
  auto dialog = ans.Dialog();
  ASSERT_TRUE(dialog);
  // Still Confirmed although the caller has hung up, because the BYE handler never tells the
  // dialog.
  EXPECT_EQ(dialog->State(), DialogState::Confirmed);
}

TEST(ServerDialog, SippCancelGets487AndTheCancel200) {
  Agent a;
  Answerer ans(a);
  ans.ringOnly = true;
  auto sport = testports::Port();
  peers::Sipp sipp("uac_cancel.xml", {fmt::format("127.0.0.1:{}", a.port), "-i", "127.0.0.1", "-p",
                                      std::to_string(sport), "-s", "stack", "-key", "caller", "2000", "-m", "1",
                                      "-timeout", "20s"});
  int rc = sipp.Wait(30s);
  EXPECT_EQ(rc, 0) << sipp.Logs();
  // Polled because the INVITE handler runs on a task of its own and may store the state after SIPp
  // has already ended.
  EXPECT_TRUE(WaitFor([&] { return ans.finalState.load() == DialogState::Ended; }));
  EXPECT_EQ(ans.cancels.load(), 1);
}

TEST(ServerDialog, SippReInviteInsideTheDialogIsAnsweredAndAcked) {
  Agent a;
  Answerer ans(a);
  auto sport = testports::Port();
  peers::Sipp sipp("uac_reinvite.xml", {fmt::format("127.0.0.1:{}", a.port), "-i", "127.0.0.1", "-p",
                                        std::to_string(sport), "-s", "stack", "-m", "1", "-timeout", "20s"});
  int rc = sipp.Wait(30s);
  EXPECT_EQ(rc, 0) << sipp.Logs();
  // Stored once the 200 went out: SIPp may have acknowledged it, hung up and
  // ended before the INVITE's handler got back to store it.
  EXPECT_TRUE(WaitFor([&] { return ans.answered.load(); }));
  EXPECT_TRUE(WaitFor([&] { return ans.reinviteAck.load(); }));
  EXPECT_EQ(ans.byes.load(), 1);
}

// Answerer registers no OPTIONS handler, so the 405 comes from the server itself. The scenario
// plays SIPp's side, and its exit code of 0 is the only check on that answer here.
TEST(OutOfDialog, NotifyReceivedAndOptionsRefusedWith405) {
  Agent a;
  Answerer ans(a);
  auto sport = testports::Port();
  peers::Sipp sipp("uac_notify_options.xml", {fmt::format("127.0.0.1:{}", a.port), "-i", "127.0.0.1", "-p",
                                              std::to_string(sport), "-s", "1001", "-m", "1", "-timeout", "20s"});
  int rc = sipp.Wait(30s);
  EXPECT_EQ(rc, 0) << sipp.Logs();
  // SIPp has ended, but the fields are still read under the lock that the handler writes them
  // with.
  std::lock_guard lk(ans.mu);
  EXPECT_EQ(ans.notifyEvent, "RAVU_EVENT_agent_online");
  EXPECT_NE(ans.notifyBody.find("\"agent\":\"1001\""), std::string::npos);
}

TEST(OutOfDialog, NotifySentToKamailioIsAnswered200) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready);
  Agent a;
  Request n("NOTIFY", *Uri::Parse(fmt::format("sip:1001@127.0.0.1:{}", kam.port)));
  // The From tag is ours and the To header has none, which makes this a NOTIFY outside any dialog.
  n.Add("From", "<sip:1001@127.0.0.1>;tag=" + NewTag(16));
  n.Add("To", "<sip:1001@127.0.0.1>");
  n.Add("Event", "RAVU_HEARTBEAT");
  n.Add("Subscription-State", "terminated;reason=noresource");
  n.SetBody("application/json", "{\"seq\":\"1\"}");
  auto tx = a.client->TransactionRequest(base::Context::Background(), n);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto resp = finalOf(*tx);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->statusCode, 200);
  // The 200 alone would not show what arrived; kamailio's log line proves that the Event header
  // reached it unchanged.
  EXPECT_NE(kam.Log().find("Event=[RAVU_HEARTBEAT]"), std::string::npos);
}

// Follows one call through its whole life as the caller: 1002 is registered, the INVITE is
// challenged and repeated with credentials, and the dialog goes through Established, Confirmed and
// Ended.
TEST(ClientDialog, InviteThroughKamailioToSippWithProxyAuthAckAndBye) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto sport = testports::Port();
  {
    // The block ends this SIPp before the next one starts, because both use the same port: the
    // first registers it as 1002's contact and the second answers there.
    peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                     std::to_string(sport), "-s", "1002", "-au", "1002", "-ap", "pass1002", "-key",
                                     "expires", "300", "-m", "1", "-timeout", "10s"});
    ASSERT_EQ(reg.Wait(15s), 0) << reg.Logs();
  }
  peers::Sipp uas("uas_sdp.xml", {"-i", "127.0.0.1", "-p", std::to_string(sport), "-s", "1002", "-mi", "127.0.0.1",
                                  "-mp", std::to_string(testports::Ports(4, true)), "-m", "1", "-timeout", "20s"});
  // Starting the process does not mean its socket is open yet, so the INVITE is held back until
  // the port is taken.
  ASSERT_TRUE(WaitFor([&] { return peers::UdpHeld(sport); }));

  Agent a;
  auto contact = *NameAddr::Parse(fmt::format("<sip:1001@127.0.0.1:{}>", a.port));
  auto cache = DialogClientCache::New(a.client, contact);
  auto target = *Uri::Parse(fmt::format("sip:1002@127.0.0.1:{}", kam.port));
  // This INVITE goes out without credentials. The 407 it draws is dealt with later, inside
  // WaitAnswer, using opts.cred.
  auto d = cache->Invite(base::Context::Background(), target, kOffer,
                         {{"From", "<sip:1001@127.0.0.1>;tag=" + NewTag(8)},
                          {"To", "<sip:1002@127.0.0.1>"},
                          {"Content-Type", "application/sdp"}});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  std::vector<int> codes;
  AnswerOptions opts;
  // Records every status code in order of arrival, including the challenge, so the checks below
  // can follow the exchange, for example 407, 180, 200.
  opts.onResponse = [&](const Response& r) { codes.push_back(r.statusCode); };
  opts.cred = {"1001", "pass1001", [](std::string_view, const Challenge&) { return true; }};
  auto st = (*d)->WaitAnswer(base::Context::Background(), opts);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << kam.Log();
  // Exactly one 407 means the first attempt with credentials was accepted; a rejected digest would
  // bring another.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 407), 1);
  EXPECT_NE(std::find(codes.begin(), codes.end(), 180), codes.end());
  EXPECT_EQ(codes.back(), 200);
  // The 200 has arrived but is not yet acknowledged. Ack takes the dialog to Confirmed and Bye to
  // Ended, so these calls cannot change places.
  EXPECT_EQ((*d)->State(), DialogState::Established);
  auto resp = (*d)->InviteResponse();
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->Body().find("m=audio"), std::string::npos);
  EXPECT_FALSE(resp->Values("Record-Route").empty()) << "kamailio stays in the route set";
  auto cs = (*d)->InviteRequest().GetCSeq();
  EXPECT_EQ(cs->seq, 2u) << "the INVITE with credentials has the next CSeq";
  ASSERT_TRUE((*d)->Ack(base::Context::Background()).has_value());
  EXPECT_EQ((*d)->State(), DialogState::Confirmed);
  auto bye = (*d)->Bye(base::Context::Background());
  EXPECT_TRUE(bye.has_value()) << bye.error().Message();
  EXPECT_EQ((*d)->State(), DialogState::Ended);
  EXPECT_EQ(uas.Wait(15s), 0) << uas.Logs();
  (*d)->Close();
  // Closing the session must also take it out of the cache, or ended calls would pile up there.
  EXPECT_EQ(cache->Size(), 0u);
}

namespace {
// Keeps the first line of every traced message, marked R or W and with its transport, such as "R
// TLS SIP/2.0 405" and the reason text. The mutex is needed because client and server threads both
// report here.
struct TraceLog : Tracer {
  std::mutex mu;
  std::vector<std::string> lines;
  void SIPTraceRead(std::string_view t, std::string_view, std::string_view, std::string_view b) override {
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("R {} {}", t, b.substr(0, b.find("\r\n"))));
  }
  void SIPTraceWrite(std::string_view t, std::string_view, std::string_view, std::string_view b) override {
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("W {} {}", t, b.substr(0, b.find("\r\n"))));
  }
  int count(const std::string& prefix) {
    std::lock_guard lk(mu);
    // Searching backwards from position 0 can match only at the start of the line, so this counts
    // lines that begin with prefix.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
  }
};
}  // namespace

TEST(Tls, OwnTlsListenerServesRequestsAndTheVerifyCallbackDecides) {
  auto tracer = std::make_shared<TraceLog>();
  SetTracer(tracer);
  // The tracer and this switch are global, so both ends of the connection are recorded by the one
  // TraceLog. The end of the test resets both.
  SetTransportTrace(true);
  std::string dir = std::string(SIPSTACK_FIXTURES) + "/kamailio/tls/";
  auto sslCtx = NewServerTLSContext(peers::ReadFile(dir + "cert.pem"), peers::ReadFile(dir + "key.pem"));
  ASSERT_TRUE(sslCtx.has_value()) << sslCtx.error().Message();
  // Has no request handlers, so an OPTIONS that gets through TLS is answered with 405, which is
  // enough to show that the listener works.
  Agent server;
  auto fd = BindTCP("127.0.0.1:0");
  auto tlsPort = LocalPortOf(*fd);
  // Only the descriptor is copied; server and sslCtx are used by reference, so this thread has to
  // be joined before either goes away.
  std::thread serving([&, f = *fd] { server.ua->ServeTLS(server.ctx, f, *sslCtx); });

  std::mutex mu;
  std::vector<std::string> hosts;
  std::size_t chainLen = 0;
  std::atomic<bool> refuse{false};
  UAOptions o;
  // Called while a TLS connection is being set up, and its Status decides whether that connection
  // may be used. It reads refuse on each call, so the same user agent can accept first and reject
  // later.
  o.tls.verify = [&](const std::vector<std::string>& chain, const std::string& host, std::uint16_t) -> base::Status {
    std::lock_guard lk(mu);
    hosts.push_back(host);
    chainLen = chain.size();
    if (refuse) return base::Fail(base::Error::New("服务器证书校验失败: test"));
    return base::Ok();
  };
  auto ua = *UserAgent::New(o);
  Client client(*ua);
  auto options = [&] {
    Request r("OPTIONS", *Uri::Parse(fmt::format("sips:stack@127.0.0.1:{}", tlsPort)));
    r.Add("From", "<sip:1001@127.0.0.1>");
    r.Add("To", "<sip:stack@127.0.0.1>");
    return r;
  };
  auto tx = client.TransactionRequest(base::Context::Background(), options());
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto resp = finalOf(*tx);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->statusCode, 405);
  EXPECT_EQ(resp->transport, "TLS");
  {
    std::lock_guard lk(mu);
    // One request opened one connection, so the callback ran exactly once, with the host taken
    // from the request URI.
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0], "127.0.0.1");
    EXPECT_GE(chainLen, 1u);
  }
  EXPECT_GE(tracer->count("W TLS OPTIONS"), 1);
  EXPECT_GE(tracer->count("R TLS SIP/2.0 405"), 1);
  EXPECT_GE(tracer->count("R TLS OPTIONS"), 1);  // the server side

  // A refused certificate fails the request; the pooled connection is reused
  // until it goes, so drop it first.
  ua->transport().PoolGet("TLS", fmt::format("127.0.0.1:{}", tlsPort))->Close();
  // Waits until the pool has no entry for this address. While one remained, the next request could
  // use it without a new handshake, and the callback would not be asked.
  ASSERT_TRUE(WaitFor([&] { return !ua->transport().PoolGet("TLS", fmt::format("127.0.0.1:{}", tlsPort)); }));
  refuse = true;
  auto tx2 = client.TransactionRequest(base::Context::Background(), options());
  // The refusal comes back from TransactionRequest itself, with the callback's message, so there
  // is no transaction to wait on.
  ASSERT_FALSE(tx2.has_value());
  EXPECT_NE(tx2.error().Message().find("服务器证书校验失败"), std::string::npos);
  ua->Close();
  // Cancelling the context lets ServeTLS return, the join waits for that, and only then is the SSL
  // context freed, since the listener uses it until it ends.
  server.stop();
  serving.join();
  SSL_CTX_free(*sslCtx);
  SetTransportTrace(false);
  SetTracer(nullptr);
}
