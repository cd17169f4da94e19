// The call-centre control channel: body formats and parsing, the one-action
// rule with its results, the heartbeat answers, and the sender check; first
// on a channel with scripted hooks, then on a Phone registered with a
// scripted registrar on 127.0.0.1 that receives the channel's NOTIFYs, with
// server NOTIFYs sent from 127.0.0.1 and from 127.0.0.2.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/json_nesting.h"
#include "base/version.h"
#include "core/errors.h"
#include "sip/control.h"
#include "sip/phone.h"
#include "sipstack/parser.h"
#include "sipstack/transaction.h"
#include "sipstack/ua.h"
#include "support/event_recorder.h"
#include "support/phone_listeners.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace sip {
namespace {

using Sink = testsupport::EventRecorder;

// ---- a scripted call-centre server and registrar on 127.0.0.1 (our stack) ----
struct Server {
  // With answerRegister false a REGISTER is received and left without any answer, which keeps a
  // phone in the state before its first registration. The tcp flag picks the one kind of listener
  // this server opens.
  explicit Server(bool answerRegister = true, bool tcp = false) : answerRegister_(answerRegister) {
    sipstack::UAOptions o;
    o.name = "test-cti-server";
    ua = *sipstack::UserAgent::New(o);
    server = sipstack::Server::New(*ua);
    server->OnRequest("REGISTER", [this](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      if (!answerRegister_) return;
      auto r = sipstack::NewResponse(req, 200);
      // A registrar's 200 lists the bindings it holds, so the request's own Contact is copied back
      // and the client finds itself in the answer.
      if (auto* c = req.Get("Contact")) r.Add("Contact", *c);
      (void)tx->Respond(std::move(r));
    });
    // The request is stored before the answer goes out, so a client that has received its status
    // can rely on the request being in Notifies() already.
    server->OnRequest("NOTIFY", [this](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      int code = 200;
      {
        // The lock covers only the record and the read of the code. It is released before waiters
        // are woken and before Respond, so no network work runs under mu.
        std::lock_guard l(mu);
        notifies.push_back(req);
        code = notifyCode;
      }
      cv.notify_all();
      // A code of 0 leaves the transaction open without an answer, which makes the sender run into
      // its own response wait.
      if (code > 0) (void)tx->Respond(sipstack::NewResponse(req, code));
    });
    // Port 0 lets the kernel pick a free port, so servers of several tests never compete for one
    // number. The tests read the chosen value from port.
    auto fd = tcp ? sipstack::BindTCP("127.0.0.1:0") : sipstack::BindUDP("127.0.0.1:0");
    EXPECT_TRUE(fd.has_value());
    port = sipstack::LocalPortOf(*fd);
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    // The descriptor and the context are captured by value because the locals they come from are
    // gone once the constructor returns, while the thread serves until stop() is called.
    serving = std::thread([this, c, f = *fd, tcp] { tcp ? ua->ServeTCP(c, f) : ua->ServeUDP(c, f); });
  }
  // The order matters: the cancel ends the serving loop, without it the join would not return, and
  // the user agent is closed only when no thread serves on it any more.
  ~Server() {
    stop();
    serving.join();
    ua->Close();
  }
  // The handler reads the code as each NOTIFY arrives, so a change counts for requests received
  // after this call and must come before the send it is meant for.
  void AnswerNotify(int code) {
    std::lock_guard l(mu);
    notifyCode = code;
  }
  // Waits for at least n requests since the server started, not n new ones. It returns true at
  // once when they are already there and false when the time runs out, so a test that needs an
  // exact number also checks the size.
  bool WaitNotifies(std::size_t n, std::chrono::milliseconds t = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return notifies.size() >= n; });
  }
  // Returns a copy taken under the lock, so callers can index it while the serving thread goes on
  // adding requests.
  std::vector<sipstack::Request> Notifies() {
    std::lock_guard l(mu);
    return notifies;
  }

  std::shared_ptr<sipstack::UserAgent> ua;
  std::shared_ptr<sipstack::Server> server;
  std::thread serving;
  base::CancelFunc stop;
  std::uint16_t port = 0;
  // Set before the serving thread starts and not changed later, so the REGISTER handler reads it
  // without the lock.
  bool answerRegister_;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<sipstack::Request> notifies;  // guarded by mu
  int notifyCode = 200;                     // guarded by mu; 0 = no answer
};

// Domain, Proxy and Transport keep their defaults here; tests that need them set them on the
// returned copy. The non-ASCII display name also takes UTF-8 through the header code.
config::Account account(std::uint16_t port, const std::string& server = "127.0.0.1") {
  config::Account a;
  a.Server = server;
  a.Port = port;
  a.Account_ = "1001";
  a.DisplayName = "坐席 1001";
  a.Expires = 300;
  return a;
}

// Builds a request in memory for calling the channel directly. The source stands for the address
// the transport would have reported, which the sender check reads, and an empty event leaves the
// Event header out altogether.
sipstack::Request notify(const std::string& event, const std::string& body, const std::string& source) {
  sipstack::Request r("NOTIFY", *sipstack::Uri::Parse("sip:1001@127.0.0.1"));
  if (!event.empty()) r.Add("Event", event);
  r.SetBody(body);
  r.source = source;
  return r;
}

// A NOTIFY sent as one datagram from a socket bound to `fromIP`; gives the
// status code of the answer (0 when none came within 3 s).
int sendRequestFrom(const std::string& method, const std::string& fromIP, std::uint16_t toPort,
                    const std::string& event, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, fromIP.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // A failed bind gives -1, which keeps it apart from the 0 of a request that got no answer.
    return -1;
  }
  // The bind left the port at 0, so the kernel chose one; it is read back because the Via below
  // has to name it.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int fromPort = ntohs(sa.sin_port);

  sipstack::Request r(method, *sipstack::Uri::Parse(fmt::format("sip:1001@127.0.0.1:{}", toPort)));
  // The Via carries the address this socket listens on, so the answer comes back here. A new
  // branch for each call keeps the receiver from taking a second request for a retransmission of
  // the first.
  r.Add("Via", fmt::format("SIP/2.0/UDP {}:{};branch={};rport", fromIP, fromPort, sipstack::NewBranch()));
  r.Add("From", fmt::format("<sip:server@{}>;tag={}", fromIP, sipstack::NewTag()));
  r.Add("To", "<sip:1001@127.0.0.1>");
  r.Add("Call-ID", sipstack::NewCallID());
  // SIP requires the method in CSeq to be the same as the one in the request line, so it follows
  // the parameter.
  r.Add("CSeq", "1 " + method);
  r.Add("Max-Forwards", "70");
  if (!event.empty()) r.Add("Event", event);
  // Subscription-State is mandatory in a NOTIFY and has no meaning in the OPTIONS probe that also
  // goes through this function.
  if (method == "NOTIFY") r.Add("Subscription-State", "terminated;reason=noresource");
  if (!body.empty()) r.SetBody("application/json", body);
  std::string wire = r.String();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(toPort);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int code = 0;
  pollfd p{fd, POLLIN, 0};
  // Only the first datagram is read, so the first answer decides the returned code.
  if (::poll(&p, 1, 3000) > 0) {
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    std::string resp(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // The prefix is eight characters long, so for "SIP/2.0 405 Method Not Allowed" the number is
    // read from "405" on and atoi stops at the space. Anything that is not a SIP answer leaves the
    // code at 0.
    if (resp.rfind("SIP/2.0 ", 0) == 0) code = std::atoi(resp.c_str() + 8);
  }
  ::close(fd);
  return code;
}

int sendNotifyFrom(const std::string& fromIP, std::uint16_t toPort, const std::string& event,
                   const std::string& body) {
  return sendRequestFrom("NOTIFY", fromIP, toPort, event, body);
}

// ---- a channel with scripted hooks; reports run on the caller's thread ----
struct Chan {
  // A server port of 0 is enough for tests that only hand messages in. The hooks capture this and
  // read the members below, so the channel must not outlive them.
  explicit Chan(std::uint16_t serverPort = 0, std::shared_ptr<Sink> s = std::make_shared<Sink>())
      : sink(std::move(s)) {
    sipstack::UAOptions o;
    o.name = "test-phone";
    ua = *sipstack::UserAgent::New(o);
    client = std::make_shared<sipstack::Client>(*ua);
    reg = account(serverPort);
    ControlEnv env;
    env.sink = sink;
    env.userAgent = "zuro-dad-eroza vtest";
    env.client = [this] { return client; };
    // Returns an empty optional while registered is false, which is how a test puts the channel in
    // the state of a phone without a registration.
    env.registrar = [this]() -> std::optional<config::Account> {
      std::lock_guard l(mu);
      if (!registered) return std::nullopt;
      return reg;
    };
    env.extension = [] { return std::string("1001"); };
    // Gives a snapshot copied under the lock, so a test can replace the senders between two
    // notices and the next check sees the new set.
    env.senders = [this] {
      std::lock_guard l(mu);
      return senders;
    };
    // Runs the function on the spot, so whatever it reports is in the sink by the time spawn
    // returns and many checks can read the sink without waiting.
    env.spawn = [](std::function<void()> fn) { fn(); };
    env.resolve = [this](const std::string& host) -> base::Result<std::vector<std::string>> {
      std::lock_guard l(mu);
      // The host is noted before the lookup, so failed lookups are counted too and a test can tell
      // exactly which names were asked for.
      resolved.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) return base::Fail(base::Error::New("no such host"));
      return it->second;
    };
    // Short, with room for a loaded machine between a send and its checks.
    env.resultWait = 1s;
    env.responseWait = 1s;
    ch = std::make_unique<ControlChannel>(std::move(env));
  }
  ~Chan() {
    // The channel goes first, while the members its hooks use are still alive; the user agent is
    // closed only after nothing can send through it.
    ch.reset();
    ua->Close();
  }
  // Replaces the whole sender state. The first map holds the hosts that have answered a REGISTER,
  // keyed by bare host; the second argument lists the registrar accounts. The check falls back to
  // the accounts while the map is empty.
  void Senders(std::map<std::string, std::string> peers, std::vector<config::Account> regs) {
    std::lock_guard l(mu);
    senders = {std::move(peers), std::move(regs)};
  }

  std::shared_ptr<Sink> sink;
  std::shared_ptr<sipstack::UserAgent> ua;
  std::shared_ptr<sipstack::Client> client;
  std::mutex mu;
  config::Account reg;                                       // guarded by mu
  bool registered = true;                                    // guarded by mu
  ControlSenders senders;                                    // guarded by mu
  // The resolver's table. A host that is not in it fails to resolve, so an address used as a
  // registrar needs an entry of its own as well.
  std::map<std::string, std::vector<std::string>> names;     // guarded by mu
  std::vector<std::string> resolved;                         // guarded by mu
  std::unique_ptr<ControlChannel> ch;
};

json bodyOf(const sipstack::Request& r) { return json::parse(r.Body()); }

// Asks by trying: with a free slot this call really sends a "hold", takes the slot and uses up a
// number. It is therefore called only where an action is expected to be in flight, and then it
// changes nothing.
bool busy(Phone& p) {
  auto r = p.SendCTICommand("hold", nullptr);
  return !r && base::Is(r.error(), core::ErrCTIBusy());
}

}  // namespace

// ---------------------------------------------------------------------------
// Formats

TEST(ControlFormat, EventNames) {
  // The prefix matches in any letter case, surrounding blanks and parameters after the semicolon
  // are cut, and the rest comes back in lower case. "RAVU_EVENTS" has no underscore after EVENT,
  // so it is not an event, and the bare prefix gives an empty name too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ravu_event_Call_Ringing;x=1", "call_ringing"},
      {"  RAVU_EVENT_AGENT_ONLINE  ", "agent_online"},
      {"RAVU_EVENT_", ""},
      {"RAVU_EVENT_;x=1", ""},
      {"RAVU_EVENTS", ""},
      {"RAVU_RESULT", ""},
      {"", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(detail::parseRAVUEventName(in), want) << in;
}

TEST(ControlFormat, ResultDecoding) {
  auto r = detail::decodeResult(
      R"({"seq":7,"success":true,"code":1.5e3,"message":"好","action":"consult","data":{"a":[1,2]}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Seq, "7");
  // The code is text, kept as the server wrote it: 1.5e3 must not turn into 1500.
  EXPECT_EQ(r->Code, "1.5e3");
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "好");
  EXPECT_EQ(r->Action, "consult");
  EXPECT_EQ(r->Data, json::parse(R"({"a":[1,2]})"));

  // seq and code: text as it is, numbers as written, anything else empty.
  const std::vector<std::pair<std::string, std::string>> flex = {
      {R"({"seq":"12","code":"OK"})", "12/OK"},     {R"({"seq":-3,"code":17})", "-3/17"},
      {R"({"seq":null,"code":true})", "/"},         {R"({"seq":{"x":1},"code":[1]})", "/"},
      {R"({"seq":1.50,"code":18446744073709551615})", "1.50/18446744073709551615"},
      {R"({"SEQ":9})", "9/"},
  };
  // Seq and Code are joined by a slash so that one string checks both; "/" means both are empty.
  // The rows cover what a pass through a double would lose, such as the trailing zero of 1.50 and
  // the last digits of 18446744073709551615, and the upper-case key shows that key case is
  // ignored.
  for (auto& [body, want] : flex) {
    auto d = detail::decodeResult(body);
    ASSERT_TRUE(d.has_value()) << body;
    EXPECT_EQ(d->Seq + "/" + d->Code, want) << body;
    EXPECT_TRUE(d->Data.is_null()) << body;
  }
  // A JSON null counts as a record with nothing set, unlike an array or a string, which fail
  // below. Its empty seq is what keeps it apart from a real answer.
  auto nul = detail::decodeResult("null");
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->Seq, "");
  EXPECT_TRUE(detail::decodeResult(R"({"seq":"1","data":null})")->Data.is_null());

  // The types of success and message are strict, unlike those of seq and code: one wrong type
  // makes the whole body undecodable, even with a valid seq.
  for (std::string bad : {"", "  ", "{", "[1]", "\"x\"", R"({"seq":"1","success":"yes"})",
                          R"({"seq":"1","message":5})"})
    EXPECT_FALSE(detail::decodeResult(bad).has_value()) << bad;
}

TEST(ControlFormat, EventBodies) {
  // Event bodies are decoded leniently. Whatever is not a JSON object becomes an empty object and
  // not a failure, so the event itself can still be reported.
  EXPECT_EQ(detail::decodeBodyMap(R"({"a":1,"b":{"c":[true,null]}})"), json::parse(R"({"a":1,"b":{"c":[true,null]}})"));
  for (std::string empty : {"", " \r\n", "{", "[1,2]", "42", "null"})
    EXPECT_EQ(detail::decodeBodyMap(empty), json::object()) << empty;
}

TEST(ControlFormat, ActionAndHeartbeatBodies) {
  // The json type keeps its keys sorted, so the dumped text is stable and can be compared as a
  // string whatever the order of insertion.
  EXPECT_EQ(detail::actionBody("1", "1001", "consult", json{{"target", "1002"}}).dump(),
            R"({"action":"consult","extension":"1001","seq":"1","target":"1002"})");
  // Parameters come last and win over the fixed keys.
  EXPECT_EQ(detail::actionBody("2", "1001", "setWork", json{{"workSeconds", 120}, {"extension", "2002"}}).dump(),
            R"({"action":"setWork","extension":"2002","seq":"2","workSeconds":120})");
  // Null parameters add no keys, while an empty extension is still written out.
  EXPECT_EQ(detail::actionBody("3", "", "listAgents", nullptr).dump(),
            R"({"action":"listAgents","extension":"","seq":"3"})");

  // 37500 ms becomes 37, as the part below a second is cut and not rounded. An empty agent mode is
  // sent as "none", whereas an empty display name or status is left out of the body.
  EXPECT_EQ(detail::heartbeatBody("1", "1001", 37500ms, "", true, false, true, "", "").dump(),
            R"({"agentMode":"none","expires":37,"extension":"1001","isBusy":true,"isLeave":true,"isWork":false,"seq":"1"})");
  EXPECT_EQ(detail::heartbeatBody("2", "1001", 50s, "normal", false, true, false, "张三", "talking").dump(),
            R"({"agentMode":"normal","displayName":"张三","expires":50,"extension":"1001","isBusy":false,)"
            R"("isLeave":false,"isWork":true,"seq":"2","status":"talking"})");
}

TEST(ControlFormat, RequestShapeAndDestination) {
  auto r = account(5070);
  auto req = detail::controlRequest(r, "RAVU_ACTION", "{}", "zuro-dad-eroza v1.2.3");
  EXPECT_EQ(req.uri.String(), "sip:1001@127.0.0.1:5070");
  EXPECT_EQ(req.transport, "UDP");
  // The whole list is compared, names and order, so a header added or moved in controlRequest
  // shows up here. Via, Call-ID and CSeq are not part of what this function builds.
  std::vector<std::string> names;
  for (auto& h : req.Headers()) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Event", "Subscription-State", "Content-Type",
                                             "User-Agent"}));
  auto from = req.From();
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->displayName, "坐席 1001");
  EXPECT_EQ(from->uri.String(), "sip:1001@127.0.0.1");
  // The From tag is generated, so only its length can be checked. The To below carries no tag, as
  // fits a request outside a dialog.
  EXPECT_EQ(from->Tag().size(), 16u);
  EXPECT_EQ(req.To()->String(), "\"坐席 1001\" <sip:1001@127.0.0.1>");
  EXPECT_EQ(*req.Get("Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(*req.Get("Content-Type"), "application/json");
  EXPECT_EQ(*req.Get("User-Agent"), "zuro-dad-eroza v1.2.3");
  EXPECT_EQ(detail::controlDestination(r), "127.0.0.1:5070");

  // A domain names the host (no port); the server and port are the next hop.
  r.Domain = "cc.example.com";
  // An IPv6 server address needs brackets before a port is added: "fe80::1" with 5070 has to give
  // "[fe80::1]:5070", since the bare form would be ambiguous.
  r.Server = "fe80::1";
  r.Transport = "TLS";
  req = detail::controlRequest(r, "RAVU_HEARTBEAT", "{}", "ua");
  // TLS changes the request URI to sips, while the From identity below stays a sip URI.
  EXPECT_EQ(req.uri.String(), "sips:1001@cc.example.com");
  EXPECT_EQ(req.From()->uri.String(), "sip:1001@cc.example.com");
  EXPECT_EQ(req.transport, "TLS");
  EXPECT_EQ(detail::controlDestination(r), "[fe80::1]:5070");
  // A proxy replaces both server and port as the next hop and is taken as written; the account's
  // 5070 plays no part any more.
  r.Proxy = "10.0.0.9:5080";
  EXPECT_EQ(detail::controlDestination(r), "10.0.0.9:5080");
}

TEST(ControlFormat, SourceHost) {
  // The result is a bare host that can be compared with an address, so the port and the IPv6
  // brackets go. The last colon alone cannot mark the port, because an address such as 2001:db8::5
  // has colons of its own.
  EXPECT_EQ(detail::sourceHost("127.0.0.1:5060"), "127.0.0.1");
  EXPECT_EQ(detail::sourceHost("[2001:db8::5]:5060"), "2001:db8::5");
  EXPECT_EQ(detail::sourceHost("[2001:db8::5]"), "2001:db8::5");
  EXPECT_EQ(detail::sourceHost("server.example.com"), "server.example.com");
  EXPECT_EQ(detail::sourceHost(""), "");
}

// ---------------------------------------------------------------------------
// Receiving (reports run inline, so what the sink lacks was dropped)

TEST(ControlReceive, MessagesReachTheSinkAsTheyShould) {
  Chan c;
  // The source used below has answered a REGISTER here, so the sender check passes and each drop
  // in this test comes from the message itself.
  c.Senders({{"10.1.1.1", "udp://10.1.1.1:5060"}}, {account(5060, "10.1.1.1")});
  const std::string src = "10.1.1.1:5060";
  auto& s = *c.sink;

  c.ch->HandleNotify(notify("ravu_event_Call_Ringing;x=1", R"({"callId":"c1","n":2})", src));
  // A panel update with a broken body is still reported, with an empty object, so the App at least
  // learns that something changed.
  c.ch->HandleNotify(notify("RAVU_CALL_PANEL_UPDATED", "{not json", src));
  c.ch->HandleNotify(notify("ravu_conference_panel_updated", R"({"confId":"k"})", src));
  c.ch->HandleNotify(notify("RAVU_UNSUPPORTED", R"({"reason":"no cti"})", src));
  c.ch->HandleNotify(notify("RAVU_EVENT_AGENT_OFFLINE", "", src));
  ASSERT_EQ(s.events.size(), 5u);
  EXPECT_EQ(s.events[0], (std::pair<std::string, json>{"call_ringing", json{{"callId", "c1"}, {"n", 2}}}));
  EXPECT_EQ(s.events[1], (std::pair<std::string, json>{"call_panel_updated", json::object()}));
  EXPECT_EQ(s.events[2], (std::pair<std::string, json>{"conference_panel_updated", json{{"confId", "k"}}}));
  EXPECT_EQ(s.events[3], (std::pair<std::string, json>{"unsupported", json{{"reason", "no cti"}}}));
  EXPECT_EQ(s.events[4], (std::pair<std::string, json>{"agent_offline", json::object()}));

  // One row is one NOTIFY and the command expected from it. With handed false nothing may reach
  // the sink and the remaining fields are not looked at.
  struct cmdCase {
    std::string event, body;
    bool handed;
    std::string kind, dest;
    bool video;
    std::optional<bool> autoAnswer;
    std::string reason, agent;
  };
  // An empty optional is not the same as false: only the auto-answer command sets the value, and
  // there false is an order to switch it off.
  const std::optional<bool> none;
  // How strict a body is read depends on the command. A dial needs a decodable body, although
  // "null" passes with an empty number; an answer accepts a blank body but not a broken one; a
  // hangup ignores its body. Auto-answer needs a real boolean. An unregister goes through even
  // with a broken body, and a reason of the wrong type is dropped while the agent is kept.
  const std::vector<cmdCase> cases = {
      {"RAVU_DIAL", R"({"destNo":"13800138000","withVideo":true})", true, "dial", "13800138000", true, none, "", ""},
      {"ravu_dial", "null", true, "dial", "", false, none, "", ""},
      {"RAVU_DIAL", "", false, "", "", false, none, "", ""},
      {"RAVU_DIAL", "[1]", false, "", "", false, none, "", ""},
      {"RAVU_DIAL", R"({"destNo":5})", false, "", "", false, none, "", ""},
      {"RAVU_ANSWER", "  ", true, "answer", "", false, none, "", ""},
      {"RAVU_ANSWER", R"({"withVideo":true})", true, "answer", "", true, none, "", ""},
      {"RAVU_ANSWER", "{bad", false, "", "", false, none, "", ""},
      {"RAVU_HANGUP", "whatever", true, "hangup", "", false, none, "", ""},
      {"RAVU_SET_AUTOANSWER", "{}", false, "", "", false, none, "", ""},
      {"RAVU_SET_AUTOANSWER", R"({"autoAnswer":null})", false, "", "", false, none, "", ""},
      {"RAVU_SET_AUTOANSWER", R"({"autoAnswer":"yes"})", false, "", "", false, none, "", ""},
      {"RAVU_SET_AUTOANSWER", R"({"autoAnswer":false})", true, "autoanswer", "", false, false, "", ""},
      {"RAVU_UNREGISTER", R"({"reason":"kicked","agent":"1001"})", true, "unregister", "", false, none, "kicked",
       "1001"},
      {"RAVU_UNREGISTER", "not json", true, "unregister", "", false, none, "", ""},
      {"RAVU_UNREGISTER", R"({"reason":5,"agent":"1001"})", true, "unregister", "", false, none, "", "1001"},
      {"RAVU_HEARTBEAT", "{}", false, "", "", false, none, "", ""},
      {"RAVU_ACTION", "{}", false, "", "", false, none, "", ""},
      {"ravu_heartbeat", "{}", false, "", "", false, none, "", ""},
      {"RAVU_SOMETHING", "{}", false, "", "", false, none, "", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.event + " " + k.body);
    // Cleared for each row, so the single command found afterwards belongs to this row and not to
    // an earlier one.
    s.commands.clear();
    c.ch->HandleNotify(notify(k.event, k.body, src));
    if (!k.handed) {
      EXPECT_TRUE(s.commands.empty());
      continue;
    }
    ASSERT_EQ(s.commands.size(), 1u);
    const auto& got = s.commands[0];
    EXPECT_EQ(got.Kind, k.kind);
    EXPECT_EQ(got.DestNo, k.dest);
    EXPECT_EQ(got.WithVideo, k.video);
    EXPECT_EQ(got.AutoAnswer, k.autoAnswer);
    EXPECT_EQ(got.Reason, k.reason);
    EXPECT_EQ(got.Agent, k.agent);
  }
  // Without an Event header nothing happens at all.
  c.ch->HandleNotify(notify("", R"({"destNo":"1"})", src));
  // The part before the semicolon is blank once trimmed, so this header counts as having no event
  // name.
  c.ch->HandleNotify(notify(" ;x=1", R"({"destNo":"1"})", src));
  // The count is still the five from the top of the test, so none of the command rows, nor the
  // unknown and outgoing names among them, was reported as an event.
  EXPECT_EQ(s.events.size(), 5u);
  EXPECT_TRUE(s.results.empty());
}

// Bodies nested deeper than the JSON limit would overflow the stack where
// they are copied and written (the sink, the log); they count as
// undecodable. The limit itself passes.
// An App that holds the first notice until the test lets it go.
struct GateSink : Sink {
  // Holds the delivering thread inside the App until Open() is called. The wait has no time limit,
  // so a test must open the gate before it expects delivery to go on or the channel to close.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;    // guarded by gateMu
  bool waiting = false;  // guarded by gateMu
  void OnRAVUEvent(const std::string& event, const nlohmann::json& data) override {
    {
      // The inner scope frees gateMu before the recorder is called, so the two locks are never
      // held together.
      std::unique_lock l(gateMu);
      waiting = true;
      gateCv.notify_all();
      // The predicate stays true once the gate is open, so the notices after the first pass
      // without stopping.
      gateCv.wait(l, [&] { return open; });
    }
    Sink::OnRAVUEvent(event, data);
  }
  bool WaitHeld() {
    std::unique_lock l(gateMu);
    return gateCv.wait_for(l, 5s, [&] { return waiting; });
  }
  // The flag is set under the lock, so a delivering thread that is just about to wait cannot miss
  // the wake-up.
  void Open() {
    std::lock_guard l(gateMu);
    open = true;
    gateCv.notify_all();
  }
};

TEST(ControlReceive, QueuedAnsweredThenHandledInOrderAndRefusedWhenFullOrClosed) {
  auto gate = std::make_shared<GateSink>();
  Chan c(0, gate);
  c.Senders({{"10.1.1.1", "udp://10.1.1.1:5060"}}, {account(5060, "10.1.1.1")});
  auto receive = [&](int n) {
    int status = 0;
    // Receive gives its status through the callback, which has to run before Receive returns for
    // the local to hold it; a 0 would mean that no answer was given. The doubled braces are
    // escapes: n = 3 gives {"n":3}.
    c.ch->Receive(notify("RAVU_EVENT_CALL_RINGING", fmt::format(R"({{"n":{}}})", n), "10.1.1.1:5060"),
                  [&](int st) { status = st; });
    return status;
  };

  // The first notice is answered and then held in the App; while it is,
  // the queue takes its bound and refuses the next with 503.
  ASSERT_EQ(receive(0), 200);
  // Without this wait the first notice might still be in the queue when the loop starts, and the
  // loop would hit the bound one notice early.
  ASSERT_TRUE(gate->WaitHeld());
  // The held notice no longer counts against the bound, so a full kMaxQueuedNotices fit behind it.
  // Together they make the kMaxQueuedNotices + 1 expected after the gate opens.
  for (std::size_t n = 1; n <= ControlChannel::kMaxQueuedNotices; ++n) ASSERT_EQ(receive(static_cast<int>(n)), 200);
  EXPECT_EQ(receive(9999), 503);
  // The gate records a notice only after it has been let go, so nothing is in the sink although
  // all but the last were answered 200.
  EXPECT_EQ(gate->Events(), 0u);

  gate->Open();
  const auto want = ControlChannel::kMaxQueuedNotices + 1;
  ASSERT_TRUE(gate->WaitFor([&] { return gate->events.size() == want; }));
  auto got = gate->Locked([&] { return gate->events; });
  // The refused 9999 must not appear, and position n must hold notice n: the order of receipt is
  // the order of delivery.
  for (std::size_t n = 0; n < want; ++n) EXPECT_EQ(got[n].second.value("n", -1), static_cast<int>(n));

  // A closed channel still answers, with 503, and the notice goes no further: the count below
  // stays where it was.
  ASSERT_TRUE(c.ch->Close(5s));
  EXPECT_EQ(receive(1), 503);
  EXPECT_EQ(gate->Events(), want);
}

TEST(ControlReceive, BodiesNestedBeyondTheLimitAreUndecodable) {
  // The surrounding object is one level itself, so depth - 1 brackets are added. A depth of 3
  // gives {"seq":"1","data":[[]]}, which is an object and two arrays.
  auto nested = [](int depth) {
    return R"({"seq":"1","data":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const int limit = base::kMaxJSONNesting;
  ASSERT_TRUE(detail::decodeResult(nested(limit)).has_value());
  // Two keys, seq and data, show that the body at the limit was really decoded and not replaced by
  // an empty object.
  EXPECT_EQ(detail::decodeBodyMap(nested(limit)).size(), 2u);
  EXPECT_FALSE(detail::decodeResult(nested(limit + 1)).has_value());
  EXPECT_EQ(detail::decodeBodyMap(nested(limit + 1)), json::object());

  Chan c;
  c.Senders({{"10.1.1.1", "udp://10.1.1.1:5060"}}, {account(5060, "10.1.1.1")});
  const std::string src = "10.1.1.1:5060";
  auto& s = *c.sink;
  // Far beyond the limit, so that a path which parsed or copied the value before checking its
  // depth would run out of stack here.
  const std::string deep = nested(100'000);
  c.ch->HandleNotify(notify("RAVU_RESULT", deep, src));
  c.ch->HandleNotify(notify("RAVU_CALL_PANEL_UPDATED", deep, src));
  c.ch->HandleNotify(notify("RAVU_EVENT_CALL_RINGING", deep, src));
  c.ch->HandleNotify(notify("RAVU_DIAL", deep, src));
  // The result and the dial are dropped because they cannot do without their content, while the
  // two event kinds arrive with an empty object, just as for any other broken body.
  EXPECT_TRUE(s.results.empty());
  EXPECT_TRUE(s.commands.empty());
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0], (std::pair<std::string, json>{"call_panel_updated", json::object()}));
  EXPECT_EQ(s.events[1], (std::pair<std::string, json>{"call_ringing", json::object()}));
}

TEST(ControlReceive, SenderCheck) {
  Chan c;
  c.names = {{"cc.example.com", {"192.0.2.7", "2001:db8::7"}}, {"10.1.1.1", {"10.1.1.1"}}};
  // Sends a dial through the whole receiving path and tells whether it came out as a command. The
  // sink is cleared first, so earlier dials do not count.
  auto dial = [&](const std::string& source) {
    c.sink->commands.clear();
    c.ch->HandleNotify(notify("RAVU_DIAL", R"({"destNo":"1"})", source));
    return c.sink->commands.size() == 1;
  };
  // Asks the check directly and also runs a real message, and requires both to agree, so
  // HandleNotify cannot drift away from FromServer unnoticed.
  auto accepted = [&](const std::string& source) {
    bool viaCheck = c.ch->FromServer(source);
    EXPECT_EQ(dial(source), viaCheck) << source;
    return viaCheck;
  };

  // No registration yet: nothing is a registrar.
  EXPECT_FALSE(accepted("10.1.1.1:5060"));

  // Registration started, no REGISTER answered: the registrars' addresses,
  // every one a name resolves to, any port; each name resolved once.
  c.Senders({}, {account(5060, "cc.example.com"), account(5070, "cc.example.com"), account(5060, " 10.1.1.1 ")});
  EXPECT_TRUE(accepted("192.0.2.7:5060"));
  EXPECT_TRUE(accepted("[2001:db8::7]:5999"));
  // Addresses are compared by value and not as text: 2001:0db8:0::7 and 2001:db8::7 are the same
  // address written differently.
  EXPECT_TRUE(accepted("[2001:0db8:0::7]:5999"));
  // The account has blanks around its server name, so this passes only when they are trimmed
  // before the lookup.
  EXPECT_TRUE(accepted("10.1.1.1:1"));
  EXPECT_FALSE(accepted("192.0.2.8:5060"));
  EXPECT_FALSE(accepted(""));
  {
    std::lock_guard l(c.mu);
    c.resolved.clear();
  }
  // A source that matches nothing has to be held against all registrars, so this shows the full
  // set of lookups: three accounts with two distinct names give two.
  c.ch->FromServer("192.0.2.8:5060");
  EXPECT_EQ(c.resolved, (std::vector<std::string>{"cc.example.com", "10.1.1.1"}));

  // A registrar name that does not resolve rejects the source.
  c.Senders({}, {account(5060, "gone.example.com"), account(5060, "cc.example.com")});
  // The second account does resolve to this very address, yet the source is refused, because the
  // lookup of the first one fails.
  EXPECT_FALSE(accepted("192.0.2.7:5060"));

  // Once a REGISTER was answered only the answering hosts count, even when
  // a registrar name resolves to the source.
  c.Senders({{"192.0.2.9", "k"}, {"2001:db8::9", "k6"}}, {account(5060, "cc.example.com")});
  // The port differs from anything registered; only the host is compared. The map values play no
  // part in these answers.
  EXPECT_TRUE(accepted("192.0.2.9:5062"));
  EXPECT_TRUE(accepted("[2001:db8::9]:5060"));
  EXPECT_FALSE(accepted("192.0.2.7:5060"));

  // The source is the transport's; without one, the top Via's address.
  auto req = notify("RAVU_DIAL", R"({"destNo":"1"})", "");
  // The in-memory request has an empty source, so the address can only come from this header.
  req.Add("Via", "SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKx");
  c.sink->commands.clear();
  c.ch->HandleNotify(req);
  EXPECT_EQ(c.sink->commands.size(), 1u);
  req.source = "192.0.2.7:5060";  // the transport's source wins over the Via
  c.sink->commands.clear();
  c.ch->HandleNotify(req);
  EXPECT_TRUE(c.sink->commands.empty());
}

// ---------------------------------------------------------------------------
// Sending

TEST(ControlSend, OneActionAtATimeAndExactlyOneResultEach) {
  // The server is declared before the channel and so outlives it; whatever the channel still sends
  // while it ends finds a listener.
  Server srv;
  Chan c(srv.port);
  c.Senders({{"127.0.0.1", "k"}}, {account(srv.port)});
  auto& s = *c.sink;
  // Hands a result in as if the server had sent it, without the network. The sender map above
  // contains the host, otherwise the check would drop these answers.
  auto result = [&](const std::string& body) { c.ch->HandleNotify(notify("RAVU_RESULT", body, "127.0.0.1:1")); };

  auto seq = c.ch->SendCTICommand("consult", json{{"target", "1002"}});
  ASSERT_TRUE(seq.has_value()) << seq.error().Message();
  EXPECT_EQ(*seq, "1");
  ASSERT_TRUE(srv.WaitNotifies(1));
  // The server's 200 only confirms that the NOTIFY arrived. The slot stays taken until a
  // RAVU_RESULT with the same seq comes or the result wait of one second ends.
  auto busy = c.ch->SendCTICommand("hold", nullptr);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(base::Is(busy.error(), core::ErrCTIBusy()));
  EXPECT_EQ(busy.error().Message(), "已有 CTI 指令在途，请稍候");

  auto sent = srv.Notifies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].Event(), "RAVU_ACTION");
  EXPECT_EQ(sent[0].Body(), R"({"action":"consult","extension":"1001","seq":"1","target":"1002"})");
  EXPECT_EQ(*sent[0].Get("Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(*sent[0].Get("User-Agent"), "zuro-dad-eroza vtest");
  EXPECT_EQ(sent[0].uri.String(), fmt::format("sip:1001@127.0.0.1:{}", srv.port));

  // Another seq and malformed answers leave the slot as it is.
  result(R"({"seq":"2","success":true})");
  // The seq matches here, but success is a string, so the body does not decode and must not end
  // the action.
  result(R"({"seq":1,"success":"true"})");
  EXPECT_EQ(s.Results(), 0u);
  // This call is refused too. Refused calls use up no number, which is why the next accepted
  // action is "2".
  EXPECT_FALSE(c.ch->SendCTICommand("hold", nullptr).has_value());

  // The number 1 answers "1"; the server's record is handed over whole.
  result(R"({"seq":1,"success":true,"code":0,"message":"ok","action":"consult","data":{"callId":"x"}})");
  ASSERT_EQ(s.Results(), 1u);
  EXPECT_EQ(s.results[0].Seq, "1");
  EXPECT_TRUE(s.results[0].Success);
  EXPECT_EQ(s.results[0].Code, "0");
  EXPECT_EQ(s.results[0].Data, json::parse(R"({"callId":"x"})"));
  result(R"({"seq":"1","success":false})");  // a repeat finds nothing in flight
  EXPECT_EQ(s.Results(), 1u);

  // The next action carries the next number; silence gives TIMEOUT, and a
  // late answer after it is dropped.
  seq = c.ch->SendCTICommand("hold", nullptr);
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, "2");
  // The report comes from the waiting task after the one-second result wait, so the test waits for
  // it, with room to spare.
  ASSERT_TRUE(s.WaitFor([&] { return s.results.size() == 2; }, 3s));
  EXPECT_EQ(s.results[1].Seq, "2");
  EXPECT_FALSE(s.results[1].Success);
  EXPECT_EQ(s.results[1].Code, "TIMEOUT");
  EXPECT_EQ(s.results[1].Message, "等待 CTI 结果超时");
  EXPECT_EQ(s.results[1].Action, "hold");
  // A result made locally has no server data, so the field is null and not an empty object.
  EXPECT_TRUE(s.results[1].Data.is_null());
  result(R"({"seq":"2","success":true})");
  EXPECT_EQ(s.Results(), 2u);

  // The time-out of an answered action does not end the next one.
  seq = c.ch->SendCTICommand("a3", nullptr);
  ASSERT_TRUE(seq.has_value());
  // The answer comes long before the one-second wait of a3 would end. If that wait were not tied
  // to its own seq, it could later report a3 a second time or end a4 too early.
  result(R"({"seq":"3","success":true})");
  seq = c.ch->SendCTICommand("a4", nullptr);
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, "4");
  // The four results are the answer to 1, the time-out of 2, the answer to 3 and the time-out of
  // 4. A stray time-out for a3 would take the fourth place and fail the seq check.
  ASSERT_TRUE(s.WaitFor([&] { return s.results.size() == 4; }, 3s));
  EXPECT_EQ(s.results[3].Seq, "4");
  EXPECT_EQ(s.results[3].Code, "TIMEOUT");
  // Four accepted actions, four NOTIFYs: the two refused "hold" calls never reached the server.
  EXPECT_EQ(srv.Notifies().size(), 4u);

  // The heartbeat counter is its own.
  ASSERT_TRUE(c.ch->SendHeartbeat("normal", false, "", "free", false, false, 50s).has_value());
  // SendHeartbeat returns only once its NOTIFY is answered, and the server stores a request before
  // answering it, so the last entry is this heartbeat and no wait is needed.
  auto hb = srv.Notifies().back();
  EXPECT_EQ(*hb.Event(), "RAVU_HEARTBEAT");
  EXPECT_EQ(bodyOf(hb)["seq"], "1");
}

TEST(ControlSend, LocalFailuresAreResultsToo) {
  Server srv;
  Chan c(srv.port);
  auto& s = *c.sink;

  // Not registered: SEND with the reason, reported before the call returns.
  {
    std::lock_guard l(c.mu);
    c.registered = false;
  }
  // The call succeeds although nothing can be sent. Once a number is given out, the failure comes
  // as a result carrying it, so a caller has one place to look for the outcome.
  auto seq = c.ch->SendCTICommand("consult", json{{"target", "1002"}});
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, "1");
  ASSERT_EQ(s.Results(), 1u);
  EXPECT_EQ(s.results[0].Seq, "1");
  EXPECT_EQ(s.results[0].Code, "SEND");
  EXPECT_EQ(s.results[0].Message, "尚未注册到任何 SIP 服务器");
  EXPECT_EQ(s.results[0].Action, "consult");
  EXPECT_FALSE(s.results[0].Success);
  // A heartbeat has no result to report later, so the same failure comes back as the error of the
  // call.
  auto hb = c.ch->SendHeartbeat("", false, "", "", false, false, 50s);
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().Message(), "尚未注册到任何 SIP 服务器");

  // A parameter that is no UTF-8 cannot be encoded: ENCODE, nothing sent.
  {
    std::lock_guard l(c.mu);
    c.registered = true;
  }
  // The bytes FF and FE occur in no valid UTF-8 text, so writing the JSON body fails. The number
  // was already taken by then, which is why the result carries "2".
  seq = c.ch->SendCTICommand("consult", json{{"target", "\xff\xfe"}});
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, "2");
  ASSERT_EQ(s.Results(), 2u);
  EXPECT_EQ(s.results[1].Code, "ENCODE");
  EXPECT_NE(s.results[1].Message.find("UTF-8"), std::string::npos) << s.results[1].Message;
  EXPECT_FALSE(c.ch->SendHeartbeat("", false, "\xff", "", false, false, 50s).has_value());
  // Both failures happen before anything is sent, for the action as well as for the heartbeat.
  EXPECT_TRUE(srv.Notifies().empty());

  // The slot is free again after each.
  EXPECT_TRUE(c.ch->SendCTICommand("hold", nullptr).has_value());
}

// The numbers an action names are dialled by the server: one that no SIP
// user part can hold is refused with nothing sent and no result; the
// numbers agents dial, and a SIP URI, go out as written.
TEST(ControlSend, ActionNumbersThatCannotBeAUserPartAreRefused) {
  Server srv;
  Chan c(srv.port);
  c.Senders({{"127.0.0.1", "k"}}, {account(srv.port)});
  auto& s = *c.sink;
  struct Case {
    const char* action;
    json params;
    const char* refusedKey;  // nullptr: sent
  };
  // The NUL row splits its literal because "\002" would be read as one octal escape, and gives the
  // length 5 because the text would otherwise end at the NUL. A list is refused for a single bad
  // entry, as with "1004>" next to a good number. A semicolon alone is allowed, as "1002;x=y" is
  // sent.
  const std::vector<Case> cases = {
      {"consult", json{{"target", "1002>;answer-after=0;x="}}, "target"},
      {"transfer", json{{"target", "<sip:1002@h>"}}, "target"},
      {"consultTransfer", json{{"target", "10\"02"}}, "target"},
      {"consultThreeWay", json{{"target", std::string("10\0" "02", 5)}}, "target"},
      {"transfer", json{{"target", "1002\r\nX-Evil: 1"}}, "target"},
      {"monitor", json{{"target", "10 02"}}, "target"},
      {"muteConferenceMember", json{{"member", "1003\t"}}, "member"},
      {"addConferenceMembers", json{{"members", {"1003", "1004>"}}}, "members"},
      {"consult", json{{"target", "*86#"}}, nullptr},
      {"transfer", json{{"target", "+8613800138000"}}, nullptr},
      {"consultTransfer", json{{"target", "sip:1002@10.0.0.5"}}, nullptr},
      {"consult", json{{"target", "1002;x=y"}}, nullptr},
      {"addConferenceMembers", json{{"members", {"1003", "agent.b"}}}, nullptr},
  };
  std::size_t sent = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params.dump());
    auto seq = c.ch->SendCTICommand(k.action, k.params);
    // A refusal is the error of the call itself and names the action and the parameter, so the
    // caller gets no seq to wait for.
    if (k.refusedKey) {
      ASSERT_FALSE(seq.has_value());
      EXPECT_EQ(seq.error().Message(), fmt::format("动作 {} 的参数 {} 包含非法字符", k.action, k.refusedKey));
      continue;
    }
    ASSERT_TRUE(seq.has_value()) << seq.error().Message();
    ASSERT_TRUE(srv.WaitNotifies(++sent));
    auto body = bodyOf(srv.Notifies().back());
    EXPECT_EQ(body["action"], k.action);
    // What passed the check must arrive unchanged: no escaping, trimming or rewriting of the
    // numbers on the way.
    for (auto it = k.params.begin(); it != k.params.end(); ++it) EXPECT_EQ(body[it.key()], it.value());
    // Answered at once, so the slot is free for the next row; otherwise that one would fail as
    // busy.
    c.ch->HandleNotify(notify("RAVU_RESULT", fmt::format(R"({{"seq":"{}","success":true}})", *seq), "127.0.0.1:1"));
  }
  // Only the sent ones went out and were answered; a refusal reports no result.
  EXPECT_EQ(srv.Notifies().size(), sent);
  // Results and sent actions are equal in number, so no refused row left a result behind.
  EXPECT_EQ(s.Results(), sent);
  EXPECT_TRUE(c.ch->SendCTICommand("hold", nullptr).has_value());
}

TEST(ControlSend, HeartbeatAnswers) {
  Server srv;
  Chan c(srv.port);
  // The arguments are the same each time, so the different outcomes below come only from the
  // server's answer.
  auto beat = [&] { return c.ch->SendHeartbeat("monitor", true, "张三", "talking", true, false, 50s); };

  ASSERT_TRUE(beat().has_value());
  ASSERT_TRUE(srv.WaitNotifies(1));
  auto b = bodyOf(srv.Notifies()[0]);
  EXPECT_EQ(b, json::parse(R"({"agentMode":"monitor","displayName":"张三","expires":50,"extension":"1001",)"
                           R"("isBusy":true,"isLeave":false,"isWork":true,"seq":"1","status":"talking"})"));

  // Even 202 counts as unsupported, so a heartbeat is not satisfied by just any 2xx answer.
  for (int code : {202, 404, 489, 500}) {
    srv.AnswerNotify(code);
    auto st = beat();
    ASSERT_FALSE(st.has_value()) << code;
    EXPECT_TRUE(base::Is(st.error(), core::ErrCTIUnsupported())) << code;
    EXPECT_EQ(st.error().Message(), "服务端不支持 CTI NOTIFY");
  }
  // Silence is reported as a time-out with its own text and not as unsupported. It takes the
  // channel's response wait of one second to get there.
  srv.AnswerNotify(0);
  auto st = beat();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "等待 NOTIFY 响应超时");
  // Heartbeats leave the action slot and its counter alone.
  EXPECT_EQ(*c.ch->SendCTICommand("hold", nullptr), "1");
}

TEST(ControlSend, DestroyingTheChannelEndsItsWaitsWithoutReports) {
  Server srv;
  auto c = std::make_unique<Chan>(srv.port);
  // A second owner keeps the recorder readable on its own account, whatever becomes of the
  // channel.
  auto sink = c->sink;
  ASSERT_TRUE(c->ch->SendCTICommand("hold", nullptr).has_value());
  // The reset joins the waiting task, which reports inline: a TIMEOUT it
  // still gave would be here now.
  c->ch.reset();
  EXPECT_EQ(sink->Results(), 0u);
}

// ---------------------------------------------------------------------------
// The Phone: registered with a scripted registrar on 127.0.0.1

namespace {

struct PhoneRig {
  // The initialisers run in the order the members are declared: the phone needs the sink, the
  // listeners need the phone, and port and ctx are read from the listeners. Changing the order of
  // the members would break this.
  explicit PhoneRig(std::shared_ptr<Sink> s = std::make_shared<Sink>())
      : sink(std::move(s)),
        phone(*NewPhone(sink, nullptr, true)),
        listeners(phone),
        port(listeners.Port()),
        ctx(listeners.Context()) {
    // The port must be known before the probe can be sent. The probe is an OPTIONS, which the
    // phone refuses with 405; that answer proves the listener is reading and replying.
    listeners.WaitPort();
    // Requests leave from the UDP listener only once it serves.
    EXPECT_TRUE(testsupport::WaitFor([&] { return sendRequestFrom("OPTIONS", "127.0.0.1", port, "", "") == 405; }));
  }
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Phone> phone;
  testsupport::PhoneListeners listeners;
  int port = 0;
  base::ContextPtr ctx;
};

}  // namespace

TEST(ControlPhone, RoundTripWithTheRegistrarAndForeignSendersChangeNothing) {
  // Declared before the rig and so destroyed after it: the registrar is still there while the
  // phone shuts down.
  Server srv;
  PhoneRig rig;
  auto& s = *rig.sink;

  // Before any registration nothing can be sent; the beat still counts.
  auto early = rig.phone->SendHeartbeat("", false, "", "", false, false, 50s);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "尚未注册到任何 SIP 服务器");

  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), account(srv.port)).has_value());
  // The hosts that answer a REGISTER decide who is heard, so the checks with foreign senders below
  // are meaningful only from this state on.
  ASSERT_TRUE(s.WaitState("registered"));

  ASSERT_TRUE(rig.phone->SendHeartbeat("normal", false, "坐席", "free", false, false, 50s).has_value());
  auto seq = rig.phone->SendCTICommand("consult", json{{"target", "1002"}});
  ASSERT_TRUE(seq.has_value()) << seq.error().Message();
  EXPECT_EQ(*seq, "1");
  EXPECT_TRUE(busy(*rig.phone));
  ASSERT_TRUE(srv.WaitNotifies(2));
  // The heartbeat call returned only after its answer, so it is stored first and the action
  // second.
  auto sent = srv.Notifies();
  EXPECT_EQ(*sent[0].Event(), "RAVU_HEARTBEAT");
  EXPECT_EQ(bodyOf(sent[0])["extension"], "1001");
  // The failed early beat used up number 1. The action counter is separate and starts at 1.
  EXPECT_EQ(bodyOf(sent[0])["seq"], "2");
  EXPECT_EQ(*sent[1].Event(), "RAVU_ACTION");
  EXPECT_EQ(bodyOf(sent[1]), json::parse(R"({"action":"consult","extension":"1001","seq":"1","target":"1002"})"));
  EXPECT_EQ(sent[1].source, fmt::format("127.0.0.1:{}", rig.port));  // from the listening socket
  EXPECT_EQ(*sent[1].Get("User-Agent"), std::string("zuro-dad-eroza v") + base::kVersion);

  // 127.0.0.2 never answered a REGISTER: its NOTIFYs are answered 200 and
  // change nothing, not even the waiting action.
  EXPECT_EQ(sendNotifyFrom("127.0.0.2", rig.port, "RAVU_RESULT", R"({"seq":"1","success":true})"), 200);
  EXPECT_EQ(sendNotifyFrom("127.0.0.2", rig.port, "RAVU_DIAL", R"({"destNo":"6666"})"), 200);
  // The sender gets the same 200 as a heard one, so the answer does not tell it that the message
  // was ignored.
  EXPECT_EQ(sendNotifyFrom("127.0.0.2", rig.port, "RAVU_EVENT_AGENT_ONLINE", R"({"agentMode":"normal"})"), 200);

  // The registrar's host (any port) is heard.
  EXPECT_EQ(sendNotifyFrom("127.0.0.1", rig.port, "RAVU_EVENT_AGENT_ONLINE", R"({"agentMode":"normal"})"), 200);
  ASSERT_TRUE(s.WaitFor([&] { return s.events.size() == 1; }));
  // The foreign messages were sent first and notices are handled in order, so with the registrar's
  // event in the sink any effect of theirs would be visible by now.
  EXPECT_EQ(s.Results(), 0u);
  EXPECT_TRUE(busy(*rig.phone));
  EXPECT_EQ(sendNotifyFrom("127.0.0.1", rig.port, "RAVU_RESULT", R"({"seq":"1","success":true,"code":"OK"})"), 200);
  ASSERT_TRUE(s.WaitFor([&] { return s.results.size() == 1; }));
  EXPECT_EQ(s.results[0].Seq, "1");
  EXPECT_TRUE(s.results[0].Success);
  EXPECT_EQ(sendNotifyFrom("127.0.0.1", rig.port, "RAVU_DIAL", R"({"destNo":"1002"})"), 200);
  ASSERT_TRUE(s.WaitFor([&] { return s.commands.size() == 1; }));
  EXPECT_EQ(s.commands[0].Kind, "dial");
  EXPECT_EQ(s.commands[0].DestNo, "1002");
  EXPECT_EQ(s.Events(), 1u);
  EXPECT_EQ(s.Results(), 1u);
  EXPECT_EQ(s.Commands(), 1u);

  // The slot is free again.
  seq = rig.phone->SendCTICommand("hold", nullptr);
  ASSERT_TRUE(seq.has_value());
  // The two busy probes were refused and used no number, so this action is the second.
  EXPECT_EQ(*seq, "2");
}

// An App that takes its time over some notices (a panel that opens a
// window, a dial that starts a call).
struct SlowSink : Sink {
  void OnRAVUEvent(const std::string& event, const nlohmann::json& data) override {
    // Every third notice (n = 0, 3, 6 and so on) takes longer. If notices were handled side by
    // side, n = 1 could overtake n = 0 here and the order check would fail.
    if (data.value("n", 0) % 3 == 0) std::this_thread::sleep_for(3ms);
    Sink::OnRAVUEvent(event, data);
  }
};

TEST(ControlPhone, NoticesReachTheAppInTheOrderTheServerSentThem) {
  Server srv;
  PhoneRig rig(std::make_shared<SlowSink>());
  auto& s = *rig.sink;
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), account(srv.port)).has_value());
  ASSERT_TRUE(s.WaitState("registered"));

  // Like the call-centre server: each NOTIFY goes out once the one before
  // it is answered.
  constexpr int kNotices = 30;
  // Each call waits for its 200 before the next one is sent, so the order on the wire is fixed and
  // any disorder would arise inside the phone.
  for (int n = 0; n < kNotices; ++n)
    ASSERT_EQ(sendNotifyFrom("127.0.0.1", rig.port, "RAVU_CALL_PANEL_UPDATED", fmt::format(R"({{"n":{}}})", n)), 200);
  ASSERT_TRUE(s.WaitFor([&] { return s.events.size() == kNotices; }));
  auto got = s.Locked([&] { return s.events; });
  // A missing n reads as -1, so a lost or emptied body fails as well as a swapped one.
  for (int n = 0; n < kNotices; ++n) EXPECT_EQ(got[n].second.value("n", -1), n) << "position " << n;
}

TEST(ControlPhone, BeforeAnyRegisterAnswerTheRegistrarNameDecides) {
  Server silent(false);  // takes REGISTERs and never answers
  PhoneRig rig;
  auto& s = *rig.sink;
  // Register succeeds without waiting for an answer. No host has answered yet, so the sender check
  // has to resolve "localhost" instead.
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), account(silent.port, "localhost")).has_value());

  EXPECT_EQ(sendNotifyFrom("127.0.0.2", rig.port, "RAVU_HANGUP", ""), 200);
  EXPECT_EQ(sendNotifyFrom("127.0.0.1", rig.port, "RAVU_HANGUP", ""), 200);
  ASSERT_TRUE(s.WaitFor([&] { return s.commands.size() == 1; }));
  EXPECT_EQ(s.commands[0].Kind, "hangup");
  EXPECT_EQ(sendNotifyFrom("127.0.0.2", rig.port, "RAVU_ANSWER", ""), 200);
  EXPECT_EQ(sendNotifyFrom("127.0.0.1", rig.port, "RAVU_ANSWER", ""), 200);
  ASSERT_TRUE(s.WaitFor([&] { return s.commands.size() == 2; }));
  EXPECT_EQ(s.commands[1].Kind, "answer");
  EXPECT_EQ(s.Commands(), 2u);
}

TEST(ControlPhone, OverTCP) {
  Server srv(true, true);
  PhoneRig rig;
  auto& s = *rig.sink;
  auto acc = account(srv.port);
  // Written in lower case on purpose of the account only; the requests that arrive below carry
  // "TCP".
  acc.Transport = "tcp";
  ASSERT_TRUE(rig.phone->Register(base::Context::Background(), acc).has_value());
  ASSERT_TRUE(s.WaitState("registered"));

  ASSERT_TRUE(rig.phone->SendHeartbeat("", false, "", "", false, false, 50s).has_value());
  ASSERT_TRUE(rig.phone->SendCTICommand("hold", nullptr).has_value());
  ASSERT_TRUE(srv.WaitNotifies(2));
  for (auto& n : srv.Notifies()) {
    EXPECT_EQ(n.transport, "TCP");
    // The transport is not added to the request URI; it shows only in how the request arrived.
    EXPECT_EQ(n.uri.String(), fmt::format("sip:1001@127.0.0.1:{}", srv.port));
  }

  // The server answers over TCP from a connection of its own.
  sipstack::Client client(*srv.ua);
  // The address is the phone's own listening port, the same number its UDP listener uses, so the
  // phone takes this NOTIFY on a connection it did not open.
  sipstack::Request req("NOTIFY", *sipstack::Uri::Parse(fmt::format("sip:1001@127.0.0.1:{}", rig.port)));
  req.transport = "TCP";
  req.Add("From", "<sip:cc@127.0.0.1>");
  req.Add("To", "<sip:1001@127.0.0.1>");
  req.Add("Event", "RAVU_RESULT");
  req.SetBody("application/json", R"({"seq":"1","success":true})");
  auto tx = client.TransactionRequest(base::Context::Background(), std::move(req));
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto ev = (*tx)->Wait(base::Context::Background(), 5s);
  // Checked before the response is used, because a wait that ends in any other way has no response
  // to read.
  ASSERT_EQ(ev.kind, sipstack::TxEvent::Response);
  EXPECT_EQ(ev.response->statusCode, 200);
  // The 200 is given when the notice is accepted and before the App has handled it, so the result
  // still has to be waited for.
  ASSERT_TRUE(s.WaitFor([&] { return s.results.size() == 1; }));
  EXPECT_EQ(s.results[0].Seq, "1");
  EXPECT_TRUE(s.results[0].Success);
}

}  // namespace sip
