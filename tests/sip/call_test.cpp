// Calls of the Phone against a scripted peer on 127.0.0.1: our own stack
// plays registrar and far end (UAS for outgoing calls, UAC for incoming
// ones), with the SIP timers and the call timings shrunk.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/executor.h"
#include "core/errors.h"
#include "media/engine.h"
#include "media/offer.h"
#include "media/srtp.h"
#include "sip/phone.h"
#include "sipstack/dialog.h"
#include "sipstack/digest.h"
#include "sipstack/parser.h"
#include "sipstack/ua.h"
#include "logx/log.h"
#include "support/event_recorder.h"
#include "support/log_file.h"
#include "support/phone_listeners.h"
#include "support/read_file.h"
#include "support/socket_peer.h"
#include "support/video_recorder.h"
#include "video/camera.h"
#include "video/engine.h"
#include "../video/engine_testpeer.h"
#include "../video/engine_testutil.h"

#ifdef CALL_TEST_HAVE_AUDIO
#include "../audio/fakes.h"
#include "audio/manager.h"
#endif

using namespace std::chrono_literals;

namespace sip {

struct PhoneTestPeer {
  static std::shared_ptr<media::Engine> Engine(Phone& p, const std::string& id) {
    std::lock_guard l(p.mu_);
    auto it = p.calls_.find(id);
    return it == p.calls_.end() ? nullptr : it->second->engine;
  }
  static std::size_t Calls(Phone& p) {
    std::lock_guard l(p.mu_);
    return p.calls_.size();
  }
  static std::string DialogKey(Phone& p) {
    std::lock_guard l(p.mu_);
    return p.dialogKey_;
  }
  static void SetSTUNAddress(Phone& p, const std::string& ip) {
    std::lock_guard l(p.reg_->mu_);
    p.reg_->publicIP_ = ip;
  }
  static void EnsureCaches(Phone& p, const config::Account& a) { p.ensureDialogCaches(a); }
  static bool Established(Phone& p, const std::string& id) {
    std::lock_guard l(p.mu_);
    auto it = p.calls_.find(id);
    return it != p.calls_.end() && it->second->established.load();
  }
  // Work of the Phone not yet done: its tasks and pending timers, its
  // registration's, TLS listener's and control channel's, and the hold
  // exchanges queued or running.
  static std::size_t Pending(Phone& p) {
    std::size_t n = p.tasks_.InFlight() + p.reg_->tasks_.InFlight() + p.tls_->tasks_.InFlight() +
                    p.cti_->tasks_.InFlight();
    std::lock_guard l(p.lanesMu_);
    for (auto& [id, lane] : p.holdLanes_) n += lane->Pending();
    return n;
  }
};

namespace {

using Sink = testsupport::VideoRecorder;
using Ev = testsupport::CallEvent;
using testsupport::WaitFor;

sipstack::Timing fastTiming() {
  sipstack::Timing t;
  t.T1 = 20ms;
  t.T2 = 160ms;
  t.T4 = 200ms;
  return t;
}

// ---- the far end: registrar plus call peer ----
struct Peer {
  using Handler = std::function<void(const sipstack::Request&, std::shared_ptr<sipstack::ServerTransaction>)>;

  explicit Peer(std::string host = "127.0.0.1", sipstack::Timing timing = fastTiming()) : host(host) {
    sipstack::UAOptions o;
    o.name = "test-peer";
    o.timing = timing;
    ua = *sipstack::UserAgent::New(o);
    client = std::make_shared<sipstack::Client>(*ua);
    server = sipstack::Server::New(*ua);
    auto fd = sipstack::BindUDP(host + ":0");
    EXPECT_TRUE(fd.has_value());
    port = sipstack::LocalPortOf(*fd);
    sipstack::NameAddr contact = *sipstack::NameAddr::Parse(fmt::format("<sip:peer@{}:{}>", host, port));
    dsc = sipstack::DialogServerCache::New(client, contact);
    dcc = sipstack::DialogClientCache::New(client, contact);
    for (std::string m : {"REGISTER", "INVITE", "ACK", "BYE", "CANCEL"}) {
      server->OnRequest(m, [this, m](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
        record(req);
        Handler h;
        {
          std::lock_guard l(mu);
          if (auto it = handlers.find(m); it != handlers.end()) h = it->second;
        }
        if (h) return h(req, tx);
        if (m == "REGISTER" && !req.Has("Authorization")) {
          // A registrar challenges in its realm, the one the account's
          // credentials answer in calls too.
          auto r = sipstack::NewResponse(req, 401, "Unauthorized");
          r.Add("WWW-Authenticate", "Digest realm=\"test\", nonce=\"n0nce\", qop=\"auth\"");
          (void)tx->Respond(std::move(r));
        } else if (m == "REGISTER") {
          auto r = sipstack::NewResponse(req, 200);
          if (auto* c = req.Get("Contact")) r.Add("Contact", *c);
          (void)tx->Respond(std::move(r));
        } else if (m == "ACK") {
          (void)dsc->ReadAck(req);
        } else if (tx) {
          (void)tx->Respond(sipstack::NewResponse(req, 200));
        }
      });
    }
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    serving = std::thread([this, c, f = *fd] { ua->ServeUDP(c, f); });
    // Requests leave from the listener (its address is the source the phone
    // sees) once serving has taken it over.
    client->SetConnAddr("0.0.0.0", port);
    EXPECT_TRUE(WaitFor([&] { return ua->transport().WriteUDPFrom(port, host + ":9", "\r\n").has_value(); }));
  }
  ~Peer() {
    stop();
    serving.join();
    ua->Close();
    for (auto& e : engines) e->Close();
  }
  void On(const std::string& method, Handler h) {
    std::lock_guard l(mu);
    handlers[method] = std::move(h);
  }
  void record(const sipstack::Request& req) {
    std::lock_guard l(mu);
    requests.push_back(req);
    cv.notify_all();
  }
  std::vector<sipstack::Request> Of(const std::string& method) {
    std::lock_guard l(mu);
    std::vector<sipstack::Request> out;
    for (auto& r : requests)
      if (r.method == method) out.push_back(r);
    return out;
  }
  // The ACKs of distinct transactions, first of each Call-ID and CSeq: the
  // phone acknowledges every retransmission of a 2xx, which a slow build sees.
  std::vector<sipstack::Request> Acks() {
    std::vector<sipstack::Request> out;
    for (auto& a : Of("ACK"))
      if (std::none_of(out.begin(), out.end(), [&](auto& o) {
            return o.CallID() == a.CallID() && o.GetCSeq()->seq == a.GetCSeq()->seq;
          }))
        out.push_back(a);
    return out;
  }
  bool WaitAcks(std::size_t n, std::chrono::milliseconds t = 5s) {
    return WaitFor([&] { return Acks().size() >= n; }, t);
  }
  bool WaitCount(const std::string& method, std::size_t n, std::chrono::milliseconds t = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] {
      return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                    [&](auto& r) { return r.method == method; })) >= n;
    });
  }
  // A media answer to an SDP offer from an engine of the peer's own.
  std::string AnswerFor(const std::string& offer, std::string_view dir = "sendrecv") {
    auto e = media::NewEngine("127.0.0.1");
    EXPECT_TRUE(e.has_value());
    (*e)->SetSRTPPolicy(media::SRTPPolicy::Supported);  // keys when offered
    std::lock_guard l(mu);
    engines.push_back(*e);
    auto a = (*e)->SDPAnswerWithDirection(offer, dir);
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? *a : std::string();
  }
  std::string Offer(std::string_view dir = "sendrecv", media::SRTPPolicy p = media::SRTPPolicy::Off) {
    auto e = media::NewEngine("127.0.0.1");
    EXPECT_TRUE(e.has_value());
    (*e)->SetSRTPPolicy(p);
    std::lock_guard l(mu);
    engines.push_back(*e);
    return media::SDPOfferFor(**e, nullptr, dir, "");
  }

  // Calls the phone: an INVITE from "张三" <sip:2000@host> with `body` and
  // extra headers, sent to the phone's port at the peer's own loopback
  // address (so that the phone sees that address as the source); the
  // dialog, or nothing when the stack refused to send.
  std::shared_ptr<sipstack::DialogClientSession> Call(std::uint16_t phonePort, const std::string& body,
                                                      std::vector<sipstack::Header> extra = {}) {
    std::vector<sipstack::Header> h = {{"From", fmt::format("\"张三\" <sip:2000@{}>", host)}};
    if (!body.empty()) h.push_back({"Content-Type", "application/sdp"});
    for (auto& e : extra) h.push_back(e);
    auto d = dcc->Invite(base::Context::Background(),
                         *sipstack::Uri::Parse(fmt::format("sip:1001@{}:{}", host, phonePort)), body, h);
    EXPECT_TRUE(d.has_value());
    return d ? *d : nullptr;
  }

  std::string host;
  std::shared_ptr<sipstack::UserAgent> ua;
  std::shared_ptr<sipstack::Client> client;
  std::shared_ptr<sipstack::Server> server;
  std::shared_ptr<sipstack::DialogServerCache> dsc;
  std::shared_ptr<sipstack::DialogClientCache> dcc;
  std::thread serving;
  base::CancelFunc stop;
  std::uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Handler> handlers;     // guarded by mu
  std::vector<sipstack::Request> requests;     // guarded by mu
  std::vector<std::shared_ptr<media::Engine>> engines;  // guarded by mu
};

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

struct Rig {
  explicit Rig(std::function<void(config::Account&)> edit = nullptr, bool doRegister = true,
               media::CallAudio* devices = nullptr, std::chrono::milliseconds callSecond = 20ms,
               sipstack::Timing peerTiming = fastTiming(), std::function<void(Tuning&)> tune = nullptr)
      : peer("127.0.0.1", peerTiming),
        sink(std::make_shared<Sink>()),
        phone(newPhone(sink, devices, callSecond, tune)),
        listeners(phone),
        port(listeners.Port()),
        ctx(listeners.Context()) {
    EXPECT_TRUE(WaitFor([&] { return phone->LocalPort() != 0; }));
    listeners.WaitServing();
    acc = account(peer.port);
    if (edit) edit(acc);
    if (doRegister) {
      EXPECT_TRUE(phone->Register(ctx, acc).has_value());
      EXPECT_TRUE(sink->WaitState("registered"));
    }
  }
  // A request from the peer to the phone outside any dialog.
  sipstack::Uri PhoneURI() const { return *sipstack::Uri::Parse(fmt::format("sip:1001@127.0.0.1:{}", port)); }

  static std::shared_ptr<Phone> newPhone(const std::shared_ptr<Sink>& sink, media::CallAudio* devices,
                                         std::chrono::milliseconds callSecond,
                                         const std::function<void(Tuning&)>& tune) {
    Tuning t;
    t.second = 10ms;
    t.callSecond = callSecond;
    t.sipTiming = fastTiming();
    if (tune) tune(t);
    return *NewPhone(sink, devices, true, t);
  }

  Peer peer;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Phone> phone;
  testsupport::PhoneListeners listeners;
  int port = 0;
  base::ContextPtr ctx;
  config::Account acc;
};

// The peer's server dialog of a call, set by its INVITE handler on the
// peer's thread and read by the test.
class DialogSlot {
 public:
  void Set(std::shared_ptr<sipstack::DialogServerSession> d) {
    std::lock_guard lk(mu_);
    d_ = std::move(d);
  }
  std::shared_ptr<sipstack::DialogServerSession> Get() const {
    std::lock_guard lk(mu_);
    return d_;
  }
  std::shared_ptr<sipstack::DialogServerSession> operator->() const { return Get(); }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<sipstack::DialogServerSession> d_;
};

// Peer INVITE handler: 180, optional 183 with SDP, then `final` (200 with an
// answer unless told otherwise). The 200 blocks until the ACK.
struct Answer {
  bool ring = true;
  bool early = false;
  int final = 200;
  std::string body = "answer";  // "answer": a real SDP answer; "": none; else the text itself
};
Peer::Handler answering(Peer& peer, Answer a, DialogSlot* out = nullptr) {
  return [&peer, a, out](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    auto d = peer.dsc->ReadInvite(req, tx);
    ASSERT_TRUE(d.has_value());
    if (out) out->Set(*d);
    if (a.ring) (void)(*d)->Respond(180, "Ringing");
    if (a.early) {
      std::string sdp = peer.AnswerFor(req.Body());
      (void)(*d)->Respond(183, "Session Progress", sdp, {{"Content-Type", "application/sdp"}});
    }
    if (a.final == 0) return;
    std::string body = a.body == "answer" ? peer.AnswerFor(req.Body()) : a.body;
    std::vector<sipstack::Header> h;
    if (!body.empty()) h.push_back({"Content-Type", "application/sdp"});
    (void)(*d)->Respond(a.final, std::string(sipstack::DefaultReason(a.final)), body, h);
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

TEST(CallHelpers, TargetsBecomeURIs) {
  config::Account a;
  a.Server = "10.0.0.5";
  a.Port = 5080;
  struct Case {
    std::string domain, target, uri;
  } cases[] = {
      {"", "1001", "sip:1001@10.0.0.5:5080"},
      {"example.com", "1001", "sip:1001@example.com"},
      {"sip:Example.com:5070", "1001", "sip:1001@Example.com"},
      {"example.com", "sip:2000", "sip:2000@example.com"},
      {"", "SIP:2000", "sip:2000@10.0.0.5"},
      {"", "sip:2000@other.net:6000", "sip:2000@other.net:6000"},
  };
  for (auto& c : cases) {
    a.Domain = c.domain;
    auto u = parseTarget(c.target, a);
    ASSERT_TRUE(u.has_value()) << c.target;
    EXPECT_EQ(u->String(), c.uri) << c.target << " / " << c.domain;
  }
  auto bad = parseTarget("10 01", a);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "号码包含非法字符");
  auto badUri = parseTarget("sip:a@b@c:x", a);
  ASSERT_FALSE(badUri.has_value());
  EXPECT_TRUE(badUri.error().Message().starts_with("目标 URI 非法: ")) << badUri.error().Message();
}

TEST(CallHelpers, CallInfoReadingAndWriting) {
  sipstack::Request req("INVITE", *sipstack::Uri::Parse("sip:1001@h"));
  req.Add("Call-Info", "<sip:x@y>;display-name=\"%E5%BC%A0%E4%B8%89\";Answer-After=5;call-type=CONSULT");
  req.Add("Call-Info", "<sip:x@y>;display-name=second;extra");
  auto [name, type] = parseCallInfo(req);
  EXPECT_EQ(name, "张三");
  EXPECT_EQ(type, "CONSULT");
  EXPECT_EQ(parseAnswerAfter(req), 5);

  struct Case {
    std::string header;
    int answerAfter;
    std::string name;
  } cases[] = {
      {"<sip:a@b>;answer-after=0", 0, ""},
      {"<sip:a@b>;answer-after=abc", -1, ""},
      {"<sip:a@b>;answer-after=-3", -1, ""},
      {"<sip:a@b>", -1, ""},
      {"<sip:a@b>;display-name=a+b", -1, "a b"},
      {"<sip:a@b>;display-name=%zz", -1, "%zz"},
  };
  for (auto& c : cases) {
    sipstack::Request r("INVITE", *sipstack::Uri::Parse("sip:1001@h"));
    r.Add("Call-Info", c.header);
    EXPECT_EQ(parseAnswerAfter(r), c.answerAfter) << c.header;
    EXPECT_EQ(parseCallInfo(r).first, c.name) << c.header;
  }
  EXPECT_EQ(buildCallInfo("2000", "example.com", "张 三", "call"),
            "<sip:2000@example.com>;display-name=%E5%BC%A0%20%E4%B8%89;call-type=call");
  EXPECT_EQ(buildCallInfo("2000", "h", "", "call"), "<sip:2000@h>;call-type=call");
}

TEST(CallHelpers, DirectionsReasonsAndIDs) {
  EXPECT_EQ(mirrorDirection("recvonly"), "sendonly");
  EXPECT_EQ(mirrorDirection("sendonly"), "recvonly");
  EXPECT_EQ(mirrorDirection("inactive"), "inactive");
  EXPECT_EQ(mirrorDirection(""), "sendrecv");
  EXPECT_EQ(videoAnswerDirection("recvonly", true), "sendonly");
  EXPECT_EQ(videoAnswerDirection("recvonly", false), "inactive");
  EXPECT_EQ(videoAnswerDirection("", false), "recvonly");
  EXPECT_EQ(statusText(486), "Busy Here");
  EXPECT_EQ(statusText(603), "Decline");
  EXPECT_EQ(statusText(404), "OK");
  std::string sdp = "v=0\r\nm=audio 4000 RTP/AVP 0\r\na=sendrecv\r\nm=video 4002 RTP/AVP 96\r\na=sendrecv\r\n";
  EXPECT_EQ(withAudioDirection(sdp, "recvonly"),
            "v=0\r\nm=audio 4000 RTP/AVP 0\r\na=recvonly\r\nm=video 4002 RTP/AVP 96\r\na=sendrecv\r\n");
  auto id = newCallID();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, newCallID());
  config::Account a;
  a.SRTP = " Required ";
  EXPECT_EQ(srtpPolicyOf(a), media::SRTPPolicy::Required);
  a.SRTP = "whatever";
  EXPECT_EQ(srtpPolicyOf(a), media::SRTPPolicy::Supported);
}

// ---------------------------------------------------------------------------
// Outgoing calls

TEST(Outgoing, DialChecksComeFirstAndSendNothing) {
  {
    Rig rig(nullptr, false);
    auto r = rig.phone->Dial(rig.ctx, "2000");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "未配置 SIP 账户");
    // Registration refused: no registrar to call through.
    rig.peer.On("REGISTER", [](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      (void)tx->Respond(sipstack::NewResponse(req, 403));
    });
    ASSERT_TRUE(rig.phone->Register(rig.ctx, rig.acc).has_value());
    ASSERT_TRUE(rig.sink->WaitState("failed"));
    auto none = rig.phone->Dial(rig.ctx, "2000");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "尚未注册到任何 SIP 服务器");
    EXPECT_TRUE(rig.peer.Of("INVITE").empty());
  }
  Rig rig;
  auto bad = rig.phone->Dial(rig.ctx, "20 00");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "号码包含非法字符");
  rig.phone->SetVideoCallEnabled(false);
  EXPECT_TRUE(base::Is(rig.phone->DialVideo(rig.ctx, "2000").error(), core::ErrVideoCallsOff()));

  rig.peer.On("INVITE", answering(rig.peer, {.ring = true, .final = 0}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto second = rig.phone->Dial(rig.ctx, "2001");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "已有通话进行中，无法发起新的呼叫");
  ASSERT_TRUE(rig.peer.WaitCount("INVITE", 1));
  std::this_thread::sleep_for(50ms);  // nothing more may go out
  EXPECT_EQ(rig.peer.Of("INVITE").size(), 1u);

  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
}

TEST(Outgoing, RingingEarlyMediaAnswerAndRemoteBye) {
  Rig rig;
  rig.phone->SetPeerNameLookup([](const std::string& n) { return n == "2000" ? std::string("王 五") : ""; });
  DialogSlot d;
  rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    auto dd = rig.peer.dsc->ReadInvite(req, tx);
    ASSERT_TRUE(dd.has_value());
    d.Set(*dd);
    std::string sdp = rig.peer.AnswerFor(req.Body());
    (void)(*dd)->Respond(180, "Ringing");
    (void)(*dd)->Respond(183, "Session Progress", sdp, {{"Content-Type", "application/sdp"}});
    (void)(*dd)->Respond(183, "Session Progress", sdp, {{"Content-Type", "application/sdp"}});
    (void)(*dd)->Respond(200, "OK");  // no SDP: the early-media answer stands
  });
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  ASSERT_TRUE(rig.peer.WaitAcks(1));

  auto inv = rig.peer.Of("INVITE").at(0);
  EXPECT_EQ(inv.uri.String(), fmt::format("sip:2000@127.0.0.1:{}", rig.peer.port));
  EXPECT_EQ(*inv.Get("Content-Type"), "application/sdp");
  EXPECT_TRUE(inv.Get("User-Agent")->starts_with("zuro-dad-eroza v"));
  auto from = inv.From();
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->displayName, "坐席 1001");
  EXPECT_EQ(from->uri.host, "127.0.0.1");
  EXPECT_EQ(from->Tag().size(), 8u);
  EXPECT_EQ(*inv.Get("To"), fmt::format("<sip:2000@127.0.0.1:{}>", rig.peer.port));
  EXPECT_EQ(*inv.Get("Call-Info"),
            fmt::format("<sip:2000@127.0.0.1>;display-name=%E7%8E%8B%20%E4%BA%94;call-type=call"));
  EXPECT_FALSE(inv.Has("Route"));
  EXPECT_NE(inv.Body().find("m=audio"), std::string::npos);
  EXPECT_NE(inv.Body().find("a=sendrecv"), std::string::npos);

  EXPECT_EQ(rig.sink->CallKinds(*id), (std::vector<std::string>{"ringing:plain", "ringing:early", "ringing:plain",
                                                                "established"}));
  auto engine = PhoneTestPeer::Engine(*rig.phone, *id);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, *id));

  // The peer hangs up.
  ASSERT_TRUE(d->Bye(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("terminated", *id));
  EXPECT_EQ(rig.sink->Of("terminated", *id).at(0).arg, "remote_hangup");
  EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 0u);
  EXPECT_TRUE(base::Is(rig.phone->Hangup(*id).error(), core::ErrCallNotFound()));
}

// Dialled text reaches the Request-URI, To and Call-Info only as an escaped
// user part: what it holds cannot close the URI and add header parameters
// (an answer-after the far phone would obey). What no user part can hold
// is refused before anything is sent.
TEST(Outgoing, DialledTextReachesTheHeadersOnlyAsAnEscapedUserPart) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {.ring = false, .final = 486, .body = ""}));
  const std::string P = std::to_string(rig.peer.port);
  struct Case {
    std::string target;
    std::string user;      // decoded, as the far end reads it; "" = refused
    std::string escaped;   // the user part on the wire
    std::string hostPort;  // of the Request-URI and To
  };
  const std::vector<Case> cases = {
      {"1002>;answer-after=0;x=", "", "", ""},
      {"<sip:1002@127.0.0.1>", "", "", ""},
      {"1002\";answer-after=0", "", "", ""},
      {std::string("1002\0;answer-after=0", 20), "", "", ""},
      {"1002\r\nCall-Info: <sip:x>;answer-after=0", "", "", ""},
      {"sip:1002%3E;answer-after=0@127.0.0.1:" + P, "1002>;answer-after=0", "1002%3E;answer-after=0",
       "127.0.0.1:" + P},
      {"sip:%3Csip%3A1002%3E%22@127.0.0.1:" + P, "<sip:1002>\"", "%3Csip%3A1002%3E%22", "127.0.0.1:" + P},
      {"1002;answer-after=0", "1002;answer-after=0", "1002;answer-after=0", "127.0.0.1:" + P},
      {"1002@evil.example", "1002@evil.example", "1002%40evil.example", "127.0.0.1:" + P},
      {"1002%3E", "1002%3E", "1002%253E", "127.0.0.1:" + P},
      {"*86#", "*86#", "*86%23", "127.0.0.1:" + P},
      {"+8613800138000", "+8613800138000", "+8613800138000", "127.0.0.1:" + P},
      {"sip:2000@127.0.0.1:" + P, "2000", "2000", "127.0.0.1:" + P},
  };
  std::size_t invites = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto id = rig.phone->Dial(rig.ctx, c.target);
    if (c.user.empty()) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().Message(), "号码包含非法字符");
      continue;
    }
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(rig.peer.WaitCount("INVITE", ++invites));
    ASSERT_TRUE(rig.sink->WaitKind("terminated", *id));
    auto inv = rig.peer.Of("INVITE").back();
    EXPECT_EQ(inv.uri.user, c.user);
    EXPECT_EQ(inv.uri.String(), "sip:" + c.escaped + "@" + c.hostPort);
    EXPECT_EQ(*inv.Get("To"), "<sip:" + c.escaped + "@" + c.hostPort + ">");
    auto to = inv.To();
    ASSERT_TRUE(to.has_value());
    EXPECT_EQ(to->uri.user, c.user);
    EXPECT_TRUE(to->params.Empty());
    EXPECT_EQ(*inv.Get("Call-Info"), "<sip:" + c.escaped + "@127.0.0.1>;call-type=call");
    // The far phone finds no parameter of the dialled text.
    EXPECT_EQ(parseAnswerAfter(inv), -1);
    EXPECT_EQ(parseCallInfo(inv).second, "call");
  }
  EXPECT_EQ(rig.peer.Of("INVITE").size(), invites);
}

TEST(Outgoing, FinalErrorsFailTheCall) {
  struct Case {
    Answer answer;
    std::string failed;
    bool byeAfterAck;
  } cases[] = {
      {{.final = 486}, "486 Busy Here", false},
      {{.final = 302, .body = ""}, "302 Moved Temporarily", false},
      // An answer whose SDP cannot be applied: acknowledged, then ended.
      {{.final = 200, .body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                               "m=audio 4000 RTP/AVP 99\r\na=rtpmap:99 FOO/8000\r\n"},
       "SDP 协商失败: ",
       true},
  };
  for (auto& c : cases) {
    Rig rig;
    rig.peer.On("INVITE", answering(rig.peer, c.answer));
    auto id = rig.phone->Dial(rig.ctx, "2000");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(rig.sink->WaitKind("terminated", *id)) << c.failed;
    auto failed = rig.sink->Of("failed", *id);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].arg.starts_with(c.failed)) << failed[0].arg;
    EXPECT_EQ(rig.sink->Of("terminated", *id).at(0).arg, "failed");
    if (c.byeAfterAck) {
      EXPECT_TRUE(rig.peer.WaitAcks(1));
      EXPECT_TRUE(rig.peer.WaitCount("BYE", 1));
    }
    EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 0u);
    // Ready for the next call.
    rig.peer.On("INVITE", answering(rig.peer, {}));
    auto next = rig.phone->Dial(rig.ctx, "2001");
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_TRUE(rig.sink->WaitKind("established", *next));
  }
}

TEST(Outgoing, ChallengeIsAnsweredAndAnEmptyPasswordFailsWithTheChallenge) {
  for (bool withPassword : {true, false}) {
    Rig rig([&](config::Account& a) { a.Password = withPassword ? "secret" : ""; });
    rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      if (!req.Has("Authorization")) {
        auto r = sipstack::NewResponse(req, 401, "Unauthorized");
        r.Add("WWW-Authenticate", "Digest realm=\"test\", nonce=\"n0nce\", qop=\"auth\"");
        (void)tx->Respond(std::move(r));
        return;
      }
      auto cr = sipstack::DigestCredentials::Parse(*req.Get("Authorization"));
      EXPECT_TRUE(cr && sipstack::VerifyCredentials(*cr, "secret", "INVITE"));
      answering(rig.peer, {})(req, tx);
    });
    auto id = rig.phone->Dial(rig.ctx, "2000");
    ASSERT_TRUE(id.has_value());
    if (withPassword) {
      EXPECT_TRUE(rig.sink->WaitKind("established", *id));
    } else {
      ASSERT_TRUE(rig.sink->WaitKind("terminated", *id));
      EXPECT_EQ(rig.sink->Of("failed", *id).at(0).arg, "401 Unauthorized");
    }
  }
}

TEST(Outgoing, DomainGivesRouteToTheRegistrar) {
  Rig rig([](config::Account& a) { a.Domain = "example.com"; });
  rig.peer.On("INVITE", answering(rig.peer, {}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  auto inv = rig.peer.Of("INVITE").at(0);
  EXPECT_EQ(inv.uri.String(), "sip:2000@example.com");
  EXPECT_EQ(*inv.Get("Route"), fmt::format("<sip:127.0.0.1:{};lr>", rig.peer.port));
  EXPECT_EQ(inv.From()->uri.host, "example.com");
  EXPECT_EQ(*inv.Get("To"), "<sip:2000@example.com>");
}

TEST(Outgoing, NewContactWaitsForTheNextCall) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  auto key = PhoneTestPeer::DialogKey(*rig.phone);
  EXPECT_NE(key.find("127.0.0.1"), std::string::npos) << key;
  PhoneTestPeer::SetSTUNAddress(*rig.phone, "203.0.113.7");
  PhoneTestPeer::EnsureCaches(*rig.phone, rig.acc);
  EXPECT_EQ(PhoneTestPeer::DialogKey(*rig.phone), key);
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  PhoneTestPeer::EnsureCaches(*rig.phone, rig.acc);
  EXPECT_NE(PhoneTestPeer::DialogKey(*rig.phone).find("203.0.113.7"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Teardown of outgoing calls

TEST(OutgoingTeardown, HangupWhileRingingCancelsAndReportsOnce) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {.ring = true, .final = 0}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("ringing", *id));
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  // Reported before Hangup returned.
  EXPECT_EQ(rig.sink->Of("terminated", *id).size(), 1u);
  EXPECT_EQ(rig.sink->Of("terminated", *id).at(0).arg, "local_hangup");
  ASSERT_TRUE(rig.peer.WaitCount("CANCEL", 1));
  std::this_thread::sleep_for(100ms);  // a bounded check that no other report follows
  EXPECT_EQ(rig.sink->Of("terminated", *id).size(), 1u);
  EXPECT_TRUE(rig.sink->Of("failed", *id).empty());
  EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 0u);
}

TEST(OutgoingTeardown, CallerContextEndingCancelsAsFailedWithoutFailure) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {.ring = true, .final = 0}));
  auto [dctx, dcancel] = base::Context::WithCancel(rig.ctx);
  auto id = rig.phone->Dial(dctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("ringing", *id));
  dcancel();
  ASSERT_TRUE(rig.sink->WaitKind("terminated", *id));
  EXPECT_EQ(rig.sink->Of("terminated", *id).at(0).arg, "failed");
  EXPECT_TRUE(rig.sink->Of("failed", *id).empty());
  EXPECT_TRUE(rig.peer.WaitCount("CANCEL", 1));
}

TEST(OutgoingTeardown, HangupAndRemoteByeRaceEndInOneReport) {
  Rig rig;
  for (int round = 0; round < 8; ++round) {
    DialogSlot d;
    rig.peer.On("INVITE", answering(rig.peer, {}, &d));
    auto id = rig.phone->Dial(rig.ctx, "2000");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(rig.sink->WaitKind("established", *id));
    ASSERT_TRUE(rig.peer.WaitAcks(static_cast<std::size_t>(round + 1)));
    std::thread bye([&] { (void)d->Bye(base::Context::Background()); });
    (void)rig.phone->Hangup(*id);
    bye.join();
    ASSERT_TRUE(rig.sink->WaitKind("terminated", *id));
    std::this_thread::sleep_for(30ms);  // a bounded check that no second report follows
    EXPECT_EQ(rig.sink->Of("terminated", *id).size(), 1u) << "round " << round;
    EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 0u);
  }
}

TEST(OutgoingTeardown, ByeForAnUnknownDialogLeavesTheCallUp) {
  Rig rig;
  DialogSlot d;
  rig.peer.On("INVITE", answering(rig.peer, {}, &d));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  sipstack::Request bye("BYE", rig.PhoneURI());
  bye.Add("From", "<sip:2000@127.0.0.1>;tag=x1");
  bye.Add("To", "<sip:1001@127.0.0.1>;tag=y1");
  bye.Add("Call-ID", "no-such-call");
  bye.Add("CSeq", "1 BYE");
  auto tx = rig.peer.client->TransactionRequest(base::Context::Background(), bye);
  ASSERT_TRUE(tx.has_value());
  auto ev = (*tx)->Wait(base::Context::Background(), 5s);
  ASSERT_EQ(ev.kind, sipstack::TxEvent::Response);
  EXPECT_EQ(ev.response->statusCode, 200);
  EXPECT_TRUE(rig.sink->Of("terminated", *id).empty());
  EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 1u);
  // The same Call-ID in other letter case is the same call.
  std::string upper = d->CallID();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == d->CallID())
    for (auto& ch : upper) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  sipstack::Request bye2 = bye;
  bye2.Set("Call-ID", upper);
  bye2.Set("CSeq", "2 BYE");
  auto tx2 = rig.peer.client->TransactionRequest(base::Context::Background(), bye2);
  ASSERT_TRUE(tx2.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("terminated", *id));
  EXPECT_EQ(rig.sink->Of("terminated", *id).at(0).arg, "remote_hangup");
}

TEST(OutgoingTeardown, HangupOfAnEstablishedCallSendsOneBye) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  EXPECT_EQ(rig.sink->Of("terminated", *id).at(0).arg, "local_hangup");
  ASSERT_TRUE(rig.peer.WaitCount("BYE", 1));
  std::this_thread::sleep_for(100ms);  // a bounded check that no second BYE follows
  EXPECT_EQ(rig.peer.Of("BYE").size(), 1u);
  EXPECT_TRUE(base::Is(rig.phone->Reject(*id, 486).error(), core::ErrCallNotFound()));
}

TEST(OutgoingTeardown, RejectOfAnOutgoingCallIsRefused) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {.final = 0}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("ringing", *id));
  EXPECT_TRUE(base::Is(rig.phone->Reject(*id, 486).error(), core::ErrCallNotFound()));
  EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 1u);
}

TEST(OutgoingTeardown, CloseDuringACallReportsNothing) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  rig.phone->Close();
  rig.phone->Close();
  EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 0u);
  EXPECT_TRUE(rig.sink->Of("terminated", *id).empty());
}

// ---------------------------------------------------------------------------
// Incoming calls

namespace {

// Waits on its own thread for the phone's answer to an INVITE of the peer.
struct Answering {
  explicit Answering(std::shared_ptr<sipstack::DialogClientSession> d) : d(std::move(d)) {
    t = std::thread([this] {
      sipstack::AnswerOptions o;
      o.onResponse = [this](const sipstack::Response& r) {
        std::lock_guard l(mu);
        codes.push_back(r.statusCode);
      };
      result = this->d->WaitAnswer(base::Context::Background(), o);
      done = true;
    });
  }
  ~Answering() {
    if (t.joinable()) t.join();
  }
  void Join() { t.join(); }
  std::vector<int> Codes() {
    std::lock_guard l(mu);
    return codes;
  }
  std::shared_ptr<sipstack::DialogClientSession> d;
  std::thread t;
  std::mutex mu;
  std::vector<int> codes;
  base::Status result;
  std::atomic<bool> done{false};
};

bool has(const std::vector<int>& v, int c) { return std::find(v.begin(), v.end(), c) != v.end(); }

}  // namespace

TEST(Incoming, AnnouncedRingingAnsweredAndHungUp) {
  Rig rig;
  auto d = rig.peer.Call(rig.port, rig.peer.Offer(),
                         {{"Call-Info", "<sip:srv@127.0.0.1>;display-name=\"%E6%9D%8E%E5%9B%9B\";call-type=Consult"}});
  Answering a(d);
  ASSERT_TRUE(rig.sink->WaitKind("incoming"));
  auto in = rig.sink->Of("incoming").at(0);
  EXPECT_EQ(in.in.Remote, "2000");
  EXPECT_EQ(in.in.RemoteName, "张三");
  EXPECT_EQ(in.in.PeerName, "李四");
  EXPECT_TRUE(in.in.Consult);
  EXPECT_FALSE(in.in.AutoAnswer);
  EXPECT_FALSE(in.in.HasVideo);
  ASSERT_TRUE(WaitFor([&] { return has(a.Codes(), 180); }));
  // Still ringing: nothing established, the engine exists.
  EXPECT_FALSE(PhoneTestPeer::Established(*rig.phone, in.id));
  ASSERT_TRUE(PhoneTestPeer::Engine(*rig.phone, in.id));
  EXPECT_TRUE(base::Is(rig.phone->Answer("nope").error(), core::ErrCallNotFound()));
  ASSERT_TRUE(rig.phone->Answer(in.id).has_value());
  ASSERT_TRUE(rig.phone->Answer(in.id).has_value());  // a second answer sends nothing more
  a.Join();
  ASSERT_TRUE(a.result.has_value()) << a.result.error().Message();
  auto resp = d->InviteResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(*resp->Get("Content-Type"), "application/sdp");
  EXPECT_NE(resp->Body().find("m=audio"), std::string::npos);
  EXPECT_NE(resp->Body().find("a=sendrecv"), std::string::npos);
  ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", in.id));
  EXPECT_EQ(rig.sink->Of("established", in.id).size(), 1u);
  ASSERT_TRUE(rig.phone->Hangup(in.id).has_value());
  EXPECT_EQ(rig.sink->Of("terminated", in.id).at(0).arg, "local_hangup");
  ASSERT_TRUE(rig.peer.WaitCount("BYE", 1));
}

TEST(Incoming, SecondCallIsBusyAndNotAnnounced) {
  Rig rig;
  auto d1 = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a1(d1);
  ASSERT_TRUE(rig.sink->WaitKind("incoming"));
  auto d2 = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a2(d2);
  a2.Join();
  ASSERT_FALSE(a2.result.has_value());
  EXPECT_EQ(d2->InviteResponse()->statusCode, 486);
  EXPECT_EQ(d2->InviteResponse()->reason, "Busy Here");
  EXPECT_EQ(rig.sink->Of("incoming").size(), 1u);
  // Dialling out is refused too while the call rings.
  EXPECT_EQ(rig.phone->Dial(rig.ctx, "3000").error().Message(), "已有通话进行中，无法发起新的呼叫");
  auto id = rig.sink->Of("incoming").at(0).id;
  ASSERT_TRUE(rig.phone->Reject(id, 486).has_value());
  a1.Join();
  EXPECT_EQ(d1->InviteResponse()->statusCode, 486);
  EXPECT_EQ(rig.sink->Of("terminated", id).at(0).arg, "rejected");
}

// A call nobody answers ends at the ring limit with 480, reported as one
// whose caller gave up; the caller after it gets through.
TEST(Incoming, RingingPastTheLimitEndsWith480AndFreesThePhone) {
  Rig rig(nullptr, true, nullptr, 20ms, fastTiming(), [](Tuning& t) { t.ringLimit = 300ms; });
  auto d1 = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a1(d1);
  ASSERT_TRUE(rig.sink->WaitKind("incoming"));
  auto id = rig.sink->Of("incoming").at(0).id;
  a1.Join();
  ASSERT_FALSE(a1.result.has_value());
  EXPECT_EQ(d1->InviteResponse()->statusCode, 480);
  EXPECT_EQ(d1->InviteResponse()->reason, "Temporarily Unavailable");
  ASSERT_TRUE(rig.sink->WaitKind("terminated", id));
  EXPECT_EQ(rig.sink->Of("terminated", id).at(0).arg, "remote_cancel");
  EXPECT_EQ(rig.phone->Answer(id).error().Message(), "通话不存在");
  EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 0u);

  auto d2 = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a2(d2);
  ASSERT_TRUE(rig.sink->Wait([&](const Ev& e) { return e.kind == "incoming" && e.id != id; }));
  std::string second;
  for (const auto& e : rig.sink->Of("incoming"))
    if (e.id != id) second = e.id;
  ASSERT_TRUE(rig.phone->Answer(second).has_value());
  a2.Join();
  ASSERT_TRUE(a2.result.has_value());
  ASSERT_TRUE(d2->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", second));
  EXPECT_EQ(rig.sink->Count("terminated"), 1);
}

TEST(Incoming, AutomaticAnswerFromTheRegistrarOnly) {
  struct Case {
    std::string callInfo;
    bool autoSwitch;
    bool fromRegistrar;
    bool answered;
    bool rang;
    bool announcedAuto;
  } cases[] = {
      {"<sip:s@h>;answer-after=0", false, true, true, false, true},
      {"<sip:s@h>;answer-after=2", false, true, true, true, false},
      {"", true, true, true, false, true},
      {"<sip:s@h>;answer-after=abc", false, true, false, true, false},
      {"<sip:s@h>;answer-after=0", false, false, false, true, false},
      {"", true, false, false, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.callInfo + (c.autoSwitch ? " auto" : "") + (c.fromRegistrar ? " registrar" : " other"));
    Rig rig;
    rig.phone->SetAutoAnswer(c.autoSwitch);
    Peer other("127.0.0.2");
    Peer& caller = c.fromRegistrar ? rig.peer : other;
    std::vector<sipstack::Header> h;
    if (!c.callInfo.empty()) h.push_back({"Call-Info", c.callInfo});
    auto d = caller.Call(rig.port, caller.Offer(), h);
    Answering a(d);
    ASSERT_TRUE(rig.sink->WaitKind("incoming"));
    auto in = rig.sink->Of("incoming").at(0);
    EXPECT_EQ(in.in.AutoAnswer, c.announcedAuto);
    if (c.answered) {
      a.Join();
      ASSERT_TRUE(a.result.has_value());
      EXPECT_EQ(has(a.Codes(), 180), c.rang);
      ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
      EXPECT_TRUE(rig.sink->WaitKind("established", in.id));
    } else {
      ASSERT_TRUE(WaitFor([&] { return has(a.Codes(), 180); }));
      std::this_thread::sleep_for(150ms);  // a bounded check: not answered past any delay asked for
      EXPECT_FALSE(a.done.load());
      ASSERT_TRUE(rig.phone->Hangup(in.id).has_value());
      a.Join();
      EXPECT_EQ(d->InviteResponse()->statusCode, 603);
    }
  }
}

TEST(Incoming, CallerCancelWhileRingingEndsOnce) {
  Rig rig;
  auto d = rig.peer.Call(rig.port, rig.peer.Offer());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status result;
  std::thread waiter([&] { result = d->WaitAnswer(ctx, {}); });
  ASSERT_TRUE(rig.sink->WaitKind("incoming"));
  auto id = rig.sink->Of("incoming").at(0).id;
  ASSERT_TRUE(WaitFor([&] { auto r = d->InviteResponse(); return r && r->statusCode == 180; }));
  cancel();
  waiter.join();
  ASSERT_TRUE(rig.sink->WaitKind("terminated", id));
  EXPECT_EQ(d->InviteResponse()->statusCode, 487);
  std::this_thread::sleep_for(100ms);  // a bounded check that no second report follows
  auto t = rig.sink->Of("terminated", id);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].arg, "remote_cancel");
  EXPECT_EQ(PhoneTestPeer::Calls(*rig.phone), 0u);
}

TEST(Incoming, PeerThatNeverAcksFailsAndByeBeforeAckEndsTheCall) {
  for (bool bye : {false, true}) {
    SCOPED_TRACE(bye ? "BYE before ACK" : "no ACK");
    Rig rig;
    rig.phone->SetAutoAnswer(true);
    auto d = rig.peer.Call(rig.port, rig.peer.Offer());
    Answering a(d);
    a.Join();
    ASSERT_TRUE(a.result.has_value());
    auto id = rig.sink->Of("incoming").at(0).id;
    if (bye) {
      ASSERT_TRUE(d->Bye(base::Context::Background()).has_value());
    }
    // No ACK: the 200 OK is retransmitted for 64*T1 (1.28 s here), then the call fails.
    ASSERT_TRUE(rig.sink->WaitKind("terminated", id, 5s));
    EXPECT_EQ(rig.sink->Of("terminated", id).at(0).arg, bye ? "remote_hangup" : "failed");
    EXPECT_TRUE(rig.sink->Of("established", id).empty());
    // Nothing more is reported: with BYE before ACK the answer task still
    // retransmits the 200 OK until 64*T1 (1.28 s), then ends; wait for it.
    EXPECT_TRUE(base::Executor::Shared().WaitIdle(10s));
    EXPECT_EQ(rig.sink->Of("terminated", id).size(), 1u);
    // Ready for the next call.
    auto d2 = rig.peer.Call(rig.port, rig.peer.Offer());
    Answering a2(d2);
    a2.Join();
    ASSERT_TRUE(a2.result.has_value());
    ASSERT_TRUE(d2->Ack(base::Context::Background()).has_value());
    EXPECT_TRUE(rig.sink->Wait([&](const Ev& e) { return e.kind == "established" && e.id != id; }));
  }
}

TEST(Incoming, OffersThePhoneCannotUse) {
  // SRTP required and a plain offer: 488, reported only as ended.
  {
    Rig rig([](config::Account& a) { a.SRTP = "required"; });
    auto d = rig.peer.Call(rig.port, rig.peer.Offer());
    Answering a(d);
    a.Join();
    ASSERT_FALSE(a.result.has_value());
    EXPECT_EQ(d->InviteResponse()->statusCode, 488);
    ASSERT_TRUE(rig.sink->WaitKind("terminated"));
    EXPECT_EQ(rig.sink->Of("terminated").at(0).arg, "failed");
    EXPECT_TRUE(rig.sink->Of("incoming").empty());
    // With a key the next call goes through.
    auto d2 = rig.peer.Call(rig.port, rig.peer.Offer("sendrecv", media::SRTPPolicy::Required));
    Answering a2(d2);
    ASSERT_TRUE(rig.sink->WaitKind("incoming"));
    ASSERT_TRUE(rig.phone->Answer(rig.sink->Of("incoming").at(0).id).has_value());
    a2.Join();
    ASSERT_TRUE(a2.result.has_value());
    EXPECT_NE(d2->InviteResponse()->Body().find("a=crypto:"), std::string::npos);
    // The offer's secure profile is kept in the 200 OK.
    EXPECT_NE(d2->InviteResponse()->Body().find(" RTP/SAVP "), std::string::npos) << d2->InviteResponse()->Body();
  }
  // SRTP off and an RTP/SAVP offer: 488 rather than a plain answer the
  // caller would refuse.
  {
    Rig rig([](config::Account& a) { a.SRTP = "off"; });
    auto d = rig.peer.Call(rig.port, rig.peer.Offer("sendrecv", media::SRTPPolicy::Required));
    Answering a(d);
    a.Join();
    ASSERT_FALSE(a.result.has_value());
    EXPECT_EQ(d->InviteResponse()->statusCode, 488);
    ASSERT_TRUE(rig.sink->WaitKind("terminated"));
    EXPECT_TRUE(rig.sink->Of("incoming").empty());
  }
  // No codec in common, no audio section, or an SDP that does not parse:
  // 488 with a Warning before anything rings (an answer never names a
  // codec the offer did not).
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  for (auto [body, warning] : {std::pair{head + "m=audio 4000 RTP/AVP 99\r\na=rtpmap:99 FOO/8000\r\n", "305 "},
                               std::pair{head, "304 "}, std::pair{head + "m=image 4000 udptl t38\r\n", "304 "},
                               std::pair{std::string("garbage"), "305 "}}) {
    Rig rig;
    auto d = rig.peer.Call(rig.port, body);
    Answering a(d);
    a.Join();
    ASSERT_FALSE(a.result.has_value()) << body;
    auto resp = d->InviteResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusCode, 488) << body;
    const std::string* w = resp->Get("Warning");
    ASSERT_TRUE(w) << body;
    EXPECT_TRUE(w->starts_with(warning)) << *w;
    ASSERT_TRUE(rig.sink->WaitKind("terminated"));
    EXPECT_TRUE(rig.sink->Of("incoming").empty()) << body;
  }
  // No SDP at all: the call rings and the 200 OK offers the engine's audio.
  {
    Rig rig;
    auto d = rig.peer.Call(rig.port, "");
    Answering a(d);
    ASSERT_TRUE(rig.sink->WaitKind("incoming"));
    ASSERT_TRUE(rig.phone->Answer(rig.sink->Of("incoming").at(0).id).has_value());
    a.Join();
    ASSERT_TRUE(a.result.has_value());
    EXPECT_NE(d->InviteResponse()->Body().find("m=audio"), std::string::npos);
    ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
    EXPECT_TRUE(rig.sink->WaitKind("established"));
  }
}

TEST(Incoming, VideoOfferAnsweredWithAudioAndARejectedVideoSection) {
  Rig rig;
  std::string offer = rig.peer.Offer() + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=sendrecv\r\n";
  auto d = rig.peer.Call(rig.port, offer);
  Answering a(d);
  ASSERT_TRUE(rig.sink->WaitKind("incoming"));
  EXPECT_TRUE(rig.sink->Of("incoming").at(0).in.HasVideo);
  ASSERT_TRUE(rig.phone->Answer(rig.sink->Of("incoming").at(0).id).has_value());
  a.Join();
  ASSERT_TRUE(a.result.has_value());
  std::string body = d->InviteResponse()->Body();
  auto audio = body.find("m=audio"), video = body.find("m=video 0 ");
  ASSERT_NE(audio, std::string::npos) << body;
  ASSERT_NE(video, std::string::npos) << body;
  EXPECT_LT(audio, video);
  ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.phone->Hangup(rig.sink->Of("incoming").at(0).id).has_value());

  // Video calls off: the answer still keeps the offer's sections.
  rig.phone->SetVideoCallEnabled(false);
  EXPECT_TRUE(base::Is(rig.phone->AnswerVideo("x").error(), core::ErrVideoCallsOff()));
  auto d2 = rig.peer.Call(rig.port, offer);
  Answering a2(d2);
  ASSERT_TRUE(rig.sink->Wait([](const Ev& e) { return e.kind == "incoming"; }));
  ASSERT_TRUE(WaitFor([&] { return rig.sink->Of("incoming").size() == 2; }));
  ASSERT_TRUE(rig.phone->Answer(rig.sink->Of("incoming").at(1).id).has_value());
  a2.Join();
  ASSERT_TRUE(a2.result.has_value());
  std::string body2 = d2->InviteResponse()->Body();
  EXPECT_NE(body2.find("m=audio"), std::string::npos) << body2;
  EXPECT_NE(body2.find("m=video 0 "), std::string::npos) << body2;
}

TEST(IncomingTeardown, HangupWhileRingingDeclinesAndRejectAfterAnswerSendsBye) {
  Rig rig;
  auto d = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a(d);
  ASSERT_TRUE(rig.sink->WaitKind("incoming"));
  auto id = rig.sink->Of("incoming").at(0).id;
  ASSERT_TRUE(WaitFor([&] { return has(a.Codes(), 180); }));
  ASSERT_TRUE(rig.phone->Hangup(id).has_value());
  a.Join();
  EXPECT_EQ(d->InviteResponse()->statusCode, 603);
  EXPECT_EQ(rig.sink->Of("terminated", id).at(0).arg, "local_hangup");

  auto d2 = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a2(d2);
  ASSERT_TRUE(rig.sink->Wait([&](const Ev& e) { return e.kind == "incoming" && e.id != id; }));
  auto id2 = rig.sink->Of("incoming").at(1).id;
  ASSERT_TRUE(rig.phone->Answer(id2).has_value());
  a2.Join();
  ASSERT_TRUE(d2->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", id2));
  ASSERT_TRUE(rig.phone->Reject(id2, 486).has_value());
  EXPECT_EQ(rig.sink->Of("terminated", id2).at(0).arg, "rejected");
  EXPECT_TRUE(rig.peer.WaitCount("BYE", 1));
}

// ---------------------------------------------------------------------------
// Hold and in-call controls

namespace {

// A re-INVITE with `sdp` in the peer's dialog `d`; its final response.
std::optional<sipstack::Response> reInviteIn(sipstack::Dialog& d, const std::string& sdp) {
  sipstack::Request req("INVITE", sipstack::Uri{});
  req.SetBody("application/sdp", sdp);
  auto tx = d.TransactionRequest(base::Context::Background(), req);
  if (!tx) return std::nullopt;
  for (;;) {
    auto ev = (*tx)->Wait(base::Context::Background(), 5s);
    if (ev.kind != sipstack::TxEvent::Response) return std::nullopt;
    if (ev.response->statusCode >= 200) return *ev.response;
  }
}

// An established outgoing call: the peer answers, keeps its server dialog
// and answers re-INVITEs with `reinvite`.
struct UpCall {
  explicit UpCall(Rig& rig, std::function<void(const sipstack::Request&, std::shared_ptr<sipstack::ServerTransaction>)>
                                reinvite = nullptr)
      : rig(rig) {
    auto first = answering(rig.peer, {}, &d);
    rig.peer.On("INVITE", [&rig, first, reinvite](const sipstack::Request& req,
                                                  std::shared_ptr<sipstack::ServerTransaction> tx) {
      if (req.ToTag().empty()) return first(req, tx);
      if (reinvite) return reinvite(req, tx);
      // Answer with the mirrored direction.
      std::string dir = media::SDPDirectionFor(req.Body(), "audio");
      auto r = sipstack::NewResponse(req, 200, "OK");
      r.Add("Contact", fmt::format("<sip:peer@127.0.0.1:{}>", rig.peer.port));
      r.SetBody("application/sdp", rig.peer.AnswerFor(req.Body(), mirrorDirection(dir)));
      (void)tx->Respond(std::move(r));
    });
    auto r = rig.phone->Dial(rig.ctx, "2000");
    EXPECT_TRUE(r.has_value());
    id = r ? *r : "";
    EXPECT_TRUE(rig.sink->WaitKind("established", id));
    engine = PhoneTestPeer::Engine(*rig.phone, id);
    EXPECT_TRUE(engine);
  }
  // Microphone audio as the sound device would feed it; the packets sent.
  std::uint64_t Feed(int frames = 10) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(engine->SampleRate() / 50), 1000);
    for (int i = 0; i < frames; ++i) engine->FeedMic(pcm);
    return engine->Stats().sent;
  }
  // The peer's re-INVITE in the dialog with `sdp`; the final response.
  std::optional<sipstack::Response> PeerReInvite(const std::string& sdp) { return reInviteIn(*d.Get(), sdp); }
  std::vector<sipstack::Request> ReInvites() {
    std::vector<sipstack::Request> out;
    for (auto& r : rig.peer.Of("INVITE"))
      if (!r.ToTag().empty()) out.push_back(r);
    return out;
  }
  Rig& rig;
  DialogSlot d;
  std::string id;
  std::shared_ptr<media::Engine> engine;
};

}  // namespace

// Each hold re-INVITE ends after 5 call-seconds: 50 ms ones give a slow
// build's round trip (and a challenge's second one) room.
// The session version of one of our descriptions (the o= line's third field).
std::string originVersion(const std::string& sdp) {
  std::smatch m;
  static const std::regex o("o=\\S+ \\S+ (\\S+) IN ");
  return std::regex_search(sdp, m, o) ? m[1].str() : "none";
}

TEST(Hold, HoldAndResumeByReInviteEachAcknowledged) {
  Rig rig(nullptr, true, nullptr, 50ms);
  UpCall c(rig);
  ASSERT_TRUE(rig.peer.WaitAcks(1));
  c.Feed();
  ASSERT_TRUE(WaitFor([&] { return c.engine->Stats().sent > 0; }));
  auto before = c.engine->Stats().sent;

  ASSERT_TRUE(rig.phone->Mute(c.id, true).has_value());
  ASSERT_TRUE(rig.peer.WaitAcks(2));
  auto holds = c.ReInvites();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(media::SDPDirectionFor(holds[0].Body(), "audio"), "sendonly");
  EXPECT_EQ(holds[0].uri.String(), fmt::format("sip:peer@127.0.0.1:{}", rig.peer.port));
  auto ack = rig.peer.Acks().at(1);
  EXPECT_EQ(ack.GetCSeq()->seq, holds[0].GetCSeq()->seq);
  EXPECT_EQ(ack.CallID(), holds[0].CallID());
  // Held: the microphone is not sent (applying the answer punched one
  // packet through the NAT; that is all).
  before = c.engine->Stats().sent;
  EXPECT_EQ(c.Feed(), before);

  ASSERT_TRUE(rig.phone->Mute(c.id, false).has_value());
  ASSERT_TRUE(rig.peer.WaitAcks(3));
  auto both = c.ReInvites();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(media::SDPDirectionFor(both[1].Body(), "audio"), "sendrecv");
  EXPECT_GT(both[1].GetCSeq()->seq, both[0].GetCSeq()->seq);
  // Each changed offer has the next session version: a peer that reads the
  // version would otherwise take the hold for a repeat and ignore it.
  EXPECT_EQ(originVersion(rig.peer.Of("INVITE").at(0).Body()), "1");
  EXPECT_EQ(originVersion(both[0].Body()), "2");
  EXPECT_EQ(originVersion(both[1].Body()), "3");
  c.Feed();
  EXPECT_TRUE(WaitFor([&] { return c.engine->Stats().sent > before; }));
}

TEST(Hold, IncomingCallIsHeldFromTheAnsweringSide) {
  Rig rig;
  rig.phone->SetAutoAnswer(true);
  auto d = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a(d);
  a.Join();
  ASSERT_TRUE(a.result.has_value());
  ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established"));
  auto id = rig.sink->Of("established").at(0).id;
  ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
  ASSERT_TRUE(rig.peer.WaitAcks(1));
  auto invites = rig.peer.Of("INVITE");
  ASSERT_EQ(invites.size(), 1u);
  const auto& re = invites[0];
  EXPECT_EQ(re.uri.String(), fmt::format("sip:peer@127.0.0.1:{}", rig.peer.port));
  EXPECT_EQ(media::SDPDirectionFor(re.Body(), "audio"), "sendonly");
  EXPECT_EQ(re.CallID(), d->CallID());
  // The answering side's dialog: our tag in From, the caller's in To.
  EXPECT_EQ(re.FromTag(), d->RemoteTag());
  EXPECT_EQ(re.ToTag(), d->LocalTag());
  EXPECT_EQ(re.Body().find("m=video"), std::string::npos);
}

// A caller reached directly (not through the account's registrar) that
// challenges our hold re-INVITE and our BYE gets no digest of the account's
// password: the challenge goes unanswered, with a warning naming its realm.
TEST(Hold, ChallengeFromACallerReachedDirectlyIsNotAnswered) {
  const auto logs = std::filesystem::temp_directory_path() / fmt::format("call-test-logs-{}", ::getpid());
  std::filesystem::remove_all(logs);
  ASSERT_TRUE(logx::Init("warn", logs.string(), true, false).has_value());
  struct closeLog {
    std::filesystem::path dir;
    ~closeLog() {
      logx::Close();
      std::filesystem::remove_all(dir);
    }
  } atEnd{logs};
  Rig rig;
  rig.phone->SetAutoAnswer(true);
  Peer stranger;
  auto challenge = [&](int code, const char* header) {
    return [code, header](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      auto r = sipstack::NewResponse(req, code, "Unauthorized");
      r.Add(header, "Digest realm=\"scanner.invalid\", nonce=\"n0nce\", qop=\"auth\"");
      (void)tx->Respond(std::move(r));
    };
  };
  stranger.On("INVITE", challenge(407, "Proxy-Authenticate"));
  stranger.On("BYE", challenge(401, "WWW-Authenticate"));
  auto d = stranger.Call(rig.port, stranger.Offer());
  Answering a(d);
  a.Join();
  ASSERT_TRUE(a.result.has_value());
  ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established"));
  auto id = rig.sink->Of("established").at(0).id;
  const auto logFile = logs / "sip-phone.log";
  ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
  EXPECT_TRUE(WaitFor([&] {
    auto text = testsupport::ReadFileText(logFile);
    return text.find("不发送账号凭据") != std::string::npos && text.find("scanner.invalid") != std::string::npos;
  })) << testsupport::ReadFileText(logFile);
  ASSERT_TRUE(rig.phone->Hangup(id).has_value());
  ASSERT_TRUE(stranger.WaitCount("BYE", 1));
  ASSERT_TRUE(WaitFor([&] { return PhoneTestPeer::Calls(*rig.phone) == 0; }));
  auto invites = stranger.Of("INVITE");
  auto byes = stranger.Of("BYE");
  EXPECT_EQ(invites.size(), 1u);
  EXPECT_EQ(byes.size(), 1u);
  for (const auto& r : invites) EXPECT_FALSE(r.Has("Proxy-Authorization") || r.Has("Authorization"));
  for (const auto& r : byes) EXPECT_FALSE(r.Has("Proxy-Authorization") || r.Has("Authorization"));
}

// The registrar is the first hop of every request in a call, so a far end
// behind it can answer our hold re-INVITE (or the INVITE itself) with a
// challenge of its own that the registrar relays. The account's
// credentials answer only in the realm the registrar challenged REGISTER
// in, with an algorithm no weaker than the one it used there: any other
// challenge goes unanswered, with a warning naming its realm, and the
// request fails as a refused challenge does.
TEST(Hold, OnlyTheRegistrarsRealmAtItsStrengthGetsTheCredentials) {
  testsupport::LogFile log("warn");
  struct Case {
    const char* name;
    const char* registerAlgorithm;        // of the registrar's REGISTER challenge in realm "test"
    std::vector<std::string> challenges;  // of the 407 to the hold re-INVITE and to the INVITE
    const char* answeredRealm;            // nullptr: not answered
    const char* warning;                  // of the refusal
  };
  const Case cases[] = {
      {"a far end's realm", "MD5", {"Digest realm=\"evil\", nonce=\"n1\", qop=\"auth\""}, nullptr,
       "realm=evil"},
      {"a far end's realm, no qop", "MD5", {"Digest realm=\"evil\", nonce=\"n1\""}, nullptr, "realm=evil"},
      {"the registrar's realm, weaker than its own",
       "SHA-256",
       {"Digest realm=\"test\", nonce=\"n1\", qop=\"auth\", algorithm=MD5"},
       nullptr,
       "algorithm=MD5"},
      {"the registrar's realm at its strength",
       "SHA-256",
       {"Digest realm=\"test\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256"},
       "test",
       nullptr},
      {"the registrar's realm beside a stronger one of the far end",
       "MD5",
       {"Digest realm=\"evil\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-512-256",
        "Digest realm=\"test\", nonce=\"n2\", qop=\"auth\""},
       "test",
       nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(nullptr, false, nullptr, 50ms);
    const std::string registerChallenge =
        fmt::format("Digest realm=\"test\", nonce=\"r0\", qop=\"auth\", algorithm={}", k.registerAlgorithm);
    rig.peer.On("REGISTER", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      bool good = false;
      if (auto* h = req.Get("Authorization")) {
        auto cr = sipstack::DigestCredentials::Parse(*h);
        good = cr && sipstack::VerifyCredentials(*cr, "secret", "REGISTER");
      }
      if (!good) {
        auto r = sipstack::NewResponse(req, 401, "Unauthorized");
        r.Add("WWW-Authenticate", registerChallenge);
        (void)tx->Respond(std::move(r));
        return;
      }
      auto r = sipstack::NewResponse(req, 200);
      if (auto* c = req.Get("Contact")) r.Add("Contact", *c);
      (void)tx->Respond(std::move(r));
    });
    ASSERT_TRUE(rig.phone->Register(rig.ctx, rig.acc).has_value());
    ASSERT_TRUE(rig.sink->WaitState("registered"));
    auto challenged = [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      auto r = sipstack::NewResponse(req, 407, "Proxy Authentication Required");
      for (const auto& c : k.challenges) r.Add("Proxy-Authenticate", c);
      (void)tx->Respond(std::move(r));
    };
    UpCall c(rig, [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      if (!req.Has("Proxy-Authorization")) return challenged(req, tx);
      auto r = sipstack::NewResponse(req, 200, "OK");
      r.Add("Contact", fmt::format("<sip:peer@127.0.0.1:{}>", rig.peer.port));
      r.SetBody("application/sdp", rig.peer.AnswerFor(req.Body(), "recvonly"));
      (void)tx->Respond(std::move(r));
    });
    ASSERT_TRUE(rig.peer.WaitAcks(1));
    ASSERT_TRUE(rig.phone->Mute(c.id, true).has_value());
    if (k.answeredRealm) {
      ASSERT_TRUE(rig.peer.WaitAcks(2));
      auto r = c.ReInvites();
      ASSERT_EQ(r.size(), 2u);
      auto cr = sipstack::DigestCredentials::Parse(*r[1].Get("Proxy-Authorization"));
      ASSERT_TRUE(cr);
      EXPECT_EQ(cr->realm, k.answeredRealm);
      EXPECT_TRUE(sipstack::VerifyCredentials(*cr, "secret", "INVITE"));
    } else {
      auto failed = rig.sink->WaitKind("holdFailed", c.id);
      ASSERT_TRUE(failed);
      EXPECT_NE(rig.sink->Of("holdFailed", c.id).at(0).arg.find("407"), std::string::npos)
          << rig.sink->Of("holdFailed", c.id).at(0).arg;
      EXPECT_TRUE(WaitFor([&] {
        auto text = log.Text();
        return text.find("不发送账号凭据") != std::string::npos && text.find(k.warning) != std::string::npos;
      })) << log.Text();
      for (const auto& r : c.ReInvites()) EXPECT_FALSE(r.Has("Proxy-Authorization"));
      EXPECT_EQ(c.ReInvites().size(), 1u);
    }
    ASSERT_TRUE(rig.phone->Hangup(c.id).has_value());
    ASSERT_TRUE(WaitFor([&] { return PhoneTestPeer::Calls(*rig.phone) == 0; }));

    // The same challenge to a new call's INVITE.
    rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      if (!req.Has("Proxy-Authorization")) return challenged(req, tx);
      answering(rig.peer, {})(req, tx);
    });
    auto id = rig.phone->Dial(rig.ctx, "2001");
    ASSERT_TRUE(id.has_value());
    if (k.answeredRealm) {
      EXPECT_TRUE(rig.sink->WaitKind("established", *id));
    } else {
      ASSERT_TRUE(rig.sink->WaitKind("terminated", *id));
      EXPECT_EQ(rig.sink->Of("failed", *id).at(0).arg, "407 Proxy Authentication Required");
    }
    std::size_t answered = 0;
    for (const auto& r : rig.peer.Of("INVITE"))
      if (r.CallID() != c.ReInvites().at(0).CallID() && r.Has("Proxy-Authorization")) ++answered;
    EXPECT_EQ(answered, k.answeredRealm ? 1u : 0u);
  }
}

TEST(Hold, RefusedSectionsStayInTheHoldOfferInTheirPlaces) {
  Rig rig;
  rig.phone->SetAutoAnswer(true);
  // Answered with video mode, but no codec of the phone's is offered; and a
  // floor-control section the phone does not take.
  std::string offer = rig.peer.Offer() + "m=video 5000 RTP/AVP 96 97\r\na=rtpmap:96 AV1/90000\r\n" +
                      "m=application 5004 UDP/BFCP *\r\n";
  auto d = rig.peer.Call(rig.port, offer);
  Answering a(d);
  a.Join();
  ASSERT_TRUE(a.result.has_value());
  ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established"));
  ASSERT_TRUE(rig.phone->Mute(rig.sink->Of("established").at(0).id, true).has_value());
  ASSERT_TRUE(rig.peer.WaitAcks(1));
  std::string body = rig.peer.Of("INVITE").at(0).Body();
  auto audio = body.find("m=audio"), video = body.find("m=video 0 RTP/AVP 96 97");
  ASSERT_NE(audio, std::string::npos) << body;
  ASSERT_NE(video, std::string::npos) << body;
  EXPECT_LT(audio, video);
  EXPECT_TRUE(body.ends_with("m=application 0 UDP/BFCP *\r\n")) << body;
  EXPECT_EQ(media::SDPDirectionFor(body, "audio"), "sendonly");
  // The answer had the same three sections in the same places.
  auto answer = media::ParseSDP(d->InviteResponse()->Body());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Order(), (std::vector<std::string>{"audio", "video", "application"}));
}

TEST(Hold, OnlyAnEstablishedCallCanBeHeld) {
  Rig rig;
  rig.peer.On("INVITE", answering(rig.peer, {.final = 0}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("ringing", *id));
  auto st = rig.phone->Mute(*id, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "通话未接通，无法保持");
  EXPECT_TRUE(base::Is(rig.phone->Mute("nope", true).error(), core::ErrCallNotFound()));
  std::this_thread::sleep_for(50ms);  // a bounded check that no re-INVITE goes out
  EXPECT_EQ(rig.peer.Of("INVITE").size(), 1u);
}

TEST(Hold, SilentPeerDoesNotHoldUpTheNextHold) {
  Rig rig;
  UpCall c(rig, [](const sipstack::Request&, std::shared_ptr<sipstack::ServerTransaction>) {});
  ASSERT_TRUE(rig.phone->Mute(c.id, true).has_value());
  ASSERT_TRUE(rig.phone->Mute(c.id, false).has_value());
  // The first re-INVITE is given up after 5 call-seconds (100 ms here);
  // the second goes out after it.
  ASSERT_TRUE(WaitFor([&] { return c.ReInvites().size() >= 2; }, 3s));
  auto r = c.ReInvites();
  EXPECT_EQ(media::SDPDirectionFor(r[0].Body(), "audio"), "sendonly");
  EXPECT_EQ(media::SDPDirectionFor(r[1].Body(), "audio"), "sendrecv");
  EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, c.id));
}

// A hold re-INVITE the peer challenges (RFC 3261 22.2) goes again once with
// credentials for the challenge's header, in the dialog's next CSeq, so the
// resume after it takes the CSeq after that.
TEST(Hold, ChallengedReInviteIsSentAgainWithCredentialsInTheNextCSeq) {
  struct Case {
    int code;
    const char* challenge;
    const char* answer;
  } cases[] = {{401, "WWW-Authenticate", "Authorization"}, {407, "Proxy-Authenticate", "Proxy-Authorization"}};
  for (const auto& k : cases) {
    Rig rig(nullptr, true, nullptr, 50ms);
    UpCall c(rig, [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      if (!req.Has(k.answer)) {
        auto r = sipstack::NewResponse(req, k.code, "Unauthorized");
        r.Add(k.challenge, "Digest realm=\"test\", nonce=\"n0nce\", qop=\"auth\"");
        (void)tx->Respond(std::move(r));
        return;
      }
      auto r = sipstack::NewResponse(req, 200, "OK");
      r.Add("Contact", fmt::format("<sip:peer@127.0.0.1:{}>", rig.peer.port));
      r.SetBody("application/sdp", rig.peer.AnswerFor(req.Body(), "recvonly"));
      (void)tx->Respond(std::move(r));
    });
    ASSERT_TRUE(rig.peer.WaitAcks(1)) << k.code;
    ASSERT_TRUE(rig.phone->Mute(c.id, true).has_value());
    ASSERT_TRUE(rig.peer.WaitAcks(2)) << k.code;
    ASSERT_TRUE(rig.phone->Mute(c.id, false).has_value());
    ASSERT_TRUE(rig.peer.WaitAcks(3)) << k.code;
    auto r = c.ReInvites();
    ASSERT_EQ(r.size(), 4u) << k.code;
    EXPECT_FALSE(r[0].Has(k.answer));
    auto cr = sipstack::DigestCredentials::Parse(*r[1].Get(k.answer));
    ASSERT_TRUE(cr) << k.code;
    EXPECT_EQ(cr->username, "1001");
    EXPECT_TRUE(sipstack::VerifyCredentials(*cr, "secret", "INVITE")) << k.code;
    EXPECT_EQ(media::SDPDirectionFor(r[1].Body(), "audio"), "sendonly");
    EXPECT_EQ(r[1].CallID(), r[0].CallID());
    EXPECT_EQ(r[1].ToTag(), r[0].ToTag());
    for (std::size_t i = 1; i < r.size(); ++i)
      EXPECT_EQ(r[i].GetCSeq()->seq, r[i - 1].GetCSeq()->seq + 1) << k.code << " re-INVITE " << i;
    // The resume was challenged too: it carries the credentials it was sent with.
    EXPECT_EQ(media::SDPDirectionFor(r[3].Body(), "audio"), "sendrecv");
    auto acks = rig.peer.Acks();
    EXPECT_EQ(acks.at(1).GetCSeq()->seq, r[1].GetCSeq()->seq);
    EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, c.id));
  }
}

// Crossed re-INVITEs (RFC 3261 14.1): a hold answered 491 goes again once,
// after at least 2.1 s on our own call (we chose its Call-ID); a second 491
// is final, and the resume after it is sent as usual.
TEST(Hold, ReInviteAnswered491IsSentAgainOnceAfterThePause) {
  // Real call seconds: each re-INVITE's 5 s lifetime must outlast a slow
  // (sanitizer) build's answer under load.
  Rig rig(nullptr, true, nullptr, 1s);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  UpCall c(rig, [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    {
      std::lock_guard l(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    std::string dir = media::SDPDirectionFor(req.Body(), "audio");
    if (dir == "sendonly") {
      (void)tx->Respond(sipstack::NewResponse(req, 491, "Request Pending"));
      return;
    }
    auto r = sipstack::NewResponse(req, 200, "OK");
    r.Add("Contact", fmt::format("<sip:peer@127.0.0.1:{}>", rig.peer.port));
    r.SetBody("application/sdp", rig.peer.AnswerFor(req.Body(), mirrorDirection(dir)));
    (void)tx->Respond(std::move(r));
  });
  ASSERT_TRUE(rig.peer.WaitAcks(1));
  ASSERT_TRUE(rig.phone->Mute(c.id, true).has_value());
  ASSERT_TRUE(rig.phone->Mute(c.id, false).has_value());
  ASSERT_TRUE(rig.peer.WaitAcks(2, 15s));
  auto r = c.ReInvites();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(media::SDPDirectionFor(r[0].Body(), "audio"), "sendonly");
  EXPECT_EQ(media::SDPDirectionFor(r[1].Body(), "audio"), "sendonly");
  EXPECT_EQ(media::SDPDirectionFor(r[2].Body(), "audio"), "sendrecv");
  EXPECT_EQ(r[1].GetCSeq()->seq, r[0].GetCSeq()->seq + 1);
  EXPECT_NE(r[1].TopVia()->Branch(), r[0].TopVia()->Branch());
  std::lock_guard l(mu);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 2100ms);
  EXPECT_EQ(rig.peer.Acks().at(1).GetCSeq()->seq, r[2].GetCSeq()->seq);
}

TEST(Hold, PeerReInviteIsAnsweredWithTheMirroredDirection) {
  Rig rig;
  UpCall c(rig);
  c.Feed();
  ASSERT_TRUE(WaitFor([&] { return c.engine->Stats().sent > 0; }));
  struct Step {
    std::string dir, answer;
    bool sending;
    const char* version;  // of our answer: the call's offer had 1; a repeat keeps it
  } steps[] = {{"sendonly", "recvonly", false, "2"},
               {"inactive", "inactive", false, "3"},
               {"sendrecv", "sendrecv", true, "4"},
               {"sendrecv", "sendrecv", true, "4"}};
  for (auto& s : steps) {
    auto resp = c.PeerReInvite(rig.peer.Offer(s.dir));
    ASSERT_TRUE(resp) << s.dir;
    ASSERT_EQ(resp->statusCode, 200) << s.dir;
    EXPECT_EQ(*resp->Get("Content-Type"), "application/sdp");
    EXPECT_EQ(media::SDPDirectionFor(resp->Body(), "audio"), s.answer) << s.dir;
    EXPECT_EQ(originVersion(resp->Body()), s.version) << s.dir;
    auto before = c.engine->Stats().sent;
    c.Feed();
    if (s.sending)
      EXPECT_TRUE(WaitFor([&] { return c.engine->Stats().sent > before; })) << s.dir;
    else
      EXPECT_EQ(c.engine->Stats().sent, before) << s.dir;
  }
}

// The peer's re-INVITE in dialog `d` with `sdp`, its 2xx acknowledged as a
// UA does (From and Call-ID of the re-INVITE, To of the 2xx, its CSeq
// number); the final response.
std::optional<sipstack::Response> ackedReInviteIn(sipstack::Dialog& d, const std::string& sdp) {
  sipstack::Request req("INVITE", sipstack::Uri{});
  req.SetBody("application/sdp", sdp);
  auto tx = d.TransactionRequest(base::Context::Background(), req);
  if (!tx) return std::nullopt;
  auto ev = (*tx)->WaitFinal(base::Context::Background(), 5s);
  if (ev.kind != sipstack::TxEvent::Response) return std::nullopt;
  const auto& resp = *ev.response;
  if (resp.statusCode >= 200 && resp.statusCode < 300) {
    const auto& sent = (*tx)->Req();
    sipstack::Request ack("ACK", sipstack::Uri{});
    ack.uri = *d.RemoteTarget();
    ack.Add("From", *sent.Get("From"));
    ack.Add("To", *resp.Get("To"));
    ack.Add("Call-ID", sent.CallID());
    ack.Add("CSeq", fmt::format("{} ACK", sent.GetCSeq()->seq));
    EXPECT_TRUE(d.WriteRequest(base::Context::Background(), ack).has_value());
  }
  return resp;
}

// The ACK of our 2xx to a peer's re-INVITE matches that re-INVITE, on a
// call we placed as on one we took: the re-INVITE is handled and no ACK is
// taken for a stray. A stray ACK still is.
TEST(Hold, AckOfAPeerReInviteMatchesItOnEitherSide) {
  for (bool outgoing : {true, false}) {
    SCOPED_TRACE(outgoing ? "outgoing" : "incoming");
    testsupport::LogFile log("warn");
    Rig rig;
    std::optional<UpCall> placed;
    std::shared_ptr<sipstack::DialogClientSession> taken;
    sipstack::Dialog* d = nullptr;
    std::shared_ptr<media::Engine> engine;
    if (outgoing) {
      placed.emplace(rig);
      d = placed->d.Get().get();
      engine = placed->engine;
    } else {
      rig.phone->SetAutoAnswer(true);
      taken = rig.peer.Call(rig.port, rig.peer.Offer());
      Answering a(taken);
      a.Join();
      ASSERT_TRUE(a.result.has_value());
      ASSERT_TRUE(taken->Ack(base::Context::Background()).has_value());
      ASSERT_TRUE(rig.sink->WaitKind("established"));
      d = taken.get();
      engine = PhoneTestPeer::Engine(*rig.phone, rig.sink->Of("established").at(0).id);
    }
    ASSERT_TRUE(d && engine);
    for (const char* dir : {"sendonly", "sendrecv"}) {
      auto resp = ackedReInviteIn(*d, rig.peer.Offer(dir));
      ASSERT_TRUE(resp) << dir;
      ASSERT_EQ(resp->statusCode, 200) << dir;
      EXPECT_EQ(media::SDPDirectionFor(resp->Body(), "audio"), mirrorDirection(dir)) << dir;
    }
    // A stray ACK, last: once its warning is there, the ACKs before it have
    // been handled too.
    sipstack::Request stray("ACK", *d->RemoteTarget());
    const std::string strayID = "stray-" + std::to_string(outgoing);
    stray.Add("From", fmt::format("<sip:2000@127.0.0.1>;tag=x{}", outgoing));
    stray.Add("To", "<sip:1001@127.0.0.1>;tag=y");
    stray.Add("Call-ID", strayID);
    stray.Add("CSeq", "7 ACK");
    ASSERT_TRUE(rig.peer.client->WriteRequest(base::Context::Background(), stray,
                                              {sipstack::WithDestination(fmt::format("127.0.0.1:{}", rig.port))})
                    .has_value());
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& l : log.Lines("ACK 匹配失败"))
        if (l.find(strayID) != std::string::npos) return true;
      return false;
    })) << log.Text();
    auto unmatched = log.Lines("ACK 匹配失败");
    EXPECT_EQ(unmatched.size(), 1u) << log.Text();
    EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, outgoing ? placed->id : rig.sink->Of("established").at(0).id));
  }
}

TEST(Hold, PeerReInviteWithVideoGetsItBackRefused) {
  Rig rig;
  UpCall c(rig);
  std::string offer = rig.peer.Offer("sendonly") + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";
  auto resp = c.PeerReInvite(offer);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->statusCode, 200);
  const std::string body = resp->Body();
  auto audio = body.find("m=audio"), video = body.find("m=video 0 ");
  ASSERT_NE(audio, std::string::npos) << body;
  ASSERT_NE(video, std::string::npos) << body;
  EXPECT_LT(audio, video);
  EXPECT_EQ(media::SDPDirectionFor(body, "audio"), "recvonly");
}

TEST(Hold, PeerReInvitesThatCannotBeUsed) {
  // SRTP required, the peer drops it: 488 and the media stay as they were.
  {
    Rig rig([](config::Account& a) { a.SRTP = "required"; });
    UpCall c(rig);
    ASSERT_TRUE(c.engine->SRTPActive());
    auto resp = c.PeerReInvite(rig.peer.Offer());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusCode, 488);
    EXPECT_TRUE(c.engine->SRTPActive());
    EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, c.id));
  }
  // An offer that does not parse, or names no codec of the phone's: 488;
  // the call goes on with the codec it had.
  Rig rig;
  UpCall c(rig);
  const std::uint8_t pt = c.engine->PayloadType();
  for (std::string offer : {std::string("garbage"), std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"
                                                                 "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                                                 "m=audio 4000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n")}) {
    auto resp = c.PeerReInvite(offer);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusCode, 488) << offer;
    EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, c.id));
    EXPECT_EQ(c.engine->PayloadType(), pt);
  }
  // A storm of re-INVITEs (none acknowledged): each is answered, and the
  // call still ends normally afterwards.
  for (int i = 0; i < 30; ++i) {
    auto r = c.PeerReInvite(rig.peer.Offer(i % 2 ? "sendrecv" : "sendonly"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->statusCode, 200) << i;
  }
  ASSERT_TRUE(rig.phone->Hangup(c.id).has_value());
  EXPECT_TRUE(rig.peer.WaitCount("BYE", 1));
  EXPECT_EQ(rig.sink->Of("terminated", c.id).size(), 1u);
  // Ready for the next call.
  rig.peer.On("INVITE", answering(rig.peer, {}));
  auto next = rig.phone->Dial(rig.ctx, "2001");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(rig.sink->WaitKind("established", *next));
}

TEST(Hold, ReInviteBeforeTheCallIsEstablishedIs481) {
  Rig rig;
  DialogSlot d;
  rig.peer.On("INVITE", answering(rig.peer, {.final = 0}, &d));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("ringing", *id));
  sipstack::Request req("INVITE", rig.PhoneURI());
  req.SetBody("application/sdp", rig.peer.Offer());
  auto tx = d->TransactionRequest(base::Context::Background(), req);
  ASSERT_TRUE(tx.has_value());
  sipstack::TxEvent ev;
  do {
    ev = (*tx)->Wait(base::Context::Background(), 5s);
  } while (ev.kind == sipstack::TxEvent::Response && ev.response->statusCode < 200);
  ASSERT_EQ(ev.kind, sipstack::TxEvent::Response);
  EXPECT_EQ(ev.response->statusCode, 481);
}

TEST(InCall, ControlsActOnTheCallsEngine) {
  Rig rig;
  UpCall c(rig);
  ASSERT_TRUE(rig.phone->SetMicGain(c.id, 2.5).has_value());
  EXPECT_FLOAT_EQ(c.engine->MicGain(), 2.0f);
  ASSERT_TRUE(rig.phone->SetMicGain(c.id, 0.004).has_value());
  EXPECT_FLOAT_EQ(c.engine->MicGain(), 0.0f);
  ASSERT_TRUE(rig.phone->SetSpeakerVolume(c.id, 1.5).has_value());
  EXPECT_FLOAT_EQ(c.engine->SpeakerVolume(), 1.0f);
  ASSERT_TRUE(rig.phone->SetSpeakerVolume(c.id, 0.5).has_value());
  EXPECT_FLOAT_EQ(c.engine->SpeakerVolume(), 0.5f);
  ASSERT_TRUE(rig.phone->MuteSpeaker(c.id, true).has_value());
  EXPECT_TRUE(c.engine->PlayMuted());
  // Microphone mute: nothing sent while on.
  ASSERT_TRUE(rig.phone->SetMicGain(c.id, 1.0).has_value());
  c.Feed();
  ASSERT_TRUE(WaitFor([&] { return c.engine->Stats().sent > 0; }));
  ASSERT_TRUE(rig.phone->MuteMic(c.id, true).has_value());
  auto before = c.engine->Stats().sent;
  EXPECT_EQ(c.Feed(), before);
  ASSERT_TRUE(rig.phone->SendDTMF(c.id, "#").has_value());
  ASSERT_TRUE(rig.phone->SendDTMF(c.id, "A").has_value());
  // What has no telephone event is refused, not reported as sent.
  for (std::string bad : {"x", " ", "<", "12", ""}) {
    auto st = rig.phone->SendDTMF(c.id, bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(), "DTMF 按键无效，只能发送 0-9 * # A-D 中的一个") << bad;
  }
  for (auto* op : {"mic", "spk", "gain", "vol", "dtmf"}) {
    std::string o = op;
    base::Status st = o == "mic"    ? rig.phone->MuteMic("nope", true)
                      : o == "spk"  ? rig.phone->MuteSpeaker("nope", true)
                      : o == "gain" ? rig.phone->SetMicGain("nope", 1)
                      : o == "vol"  ? rig.phone->SetSpeakerVolume("nope", 1)
                                    : rig.phone->SendDTMF("nope", "1");
    EXPECT_TRUE(base::Is(st.error(), core::ErrCallNotFound())) << o;
  }
}

// ---------------------------------------------------------------------------
// A 2xx that crosses the hang-up's CANCEL (a raw peer: our own stack would
// answer 487 to the CANCEL itself)

namespace {

struct RawPeer {
  RawPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawPeer() { ::close(fd); }
  // The next request of `method` (others are skipped), with its sender.
  std::optional<sipstack::Request> Recv(const std::string& method, std::chrono::milliseconds t = 3s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
      if (n <= 0) continue;
      auto m = sipstack::ParseRequest(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!m) continue;
      from = src;
      if (m->method == method) return *m;
    }
    return std::nullopt;
  }
  void Reply(const sipstack::Request& req, int code, const std::string& body = "") {
    auto r = sipstack::NewResponse(req, code);
    if (auto to = r.To(); to && to->Tag().empty() && req.method == "INVITE") {
      to->SetTag("rawtag");
      r.Set("To", to->String());
    }
    if (req.method == "INVITE" && code >= 200 && code < 300)
      r.Add("Contact", fmt::format("<sip:raw@127.0.0.1:{}>", port));
    if (!body.empty()) r.SetBody("application/sdp", body);
    std::string wire = r.String();
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  int fd = -1;
  std::uint16_t port = 0;
  sockaddr_in from{};
};

}  // namespace

TEST(OutgoingTeardown, AnswerCrossingTheCancelIsAcknowledgedAndEnded) {
  Rig rig;
  RawPeer raw;
  auto id = rig.phone->Dial(rig.ctx, fmt::format("sip:2000@127.0.0.1:{}", raw.port));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto inv = raw.Recv("INVITE");
  ASSERT_TRUE(inv);
  raw.Reply(*inv, 180);
  ASSERT_TRUE(rig.sink->WaitKind("ringing", *id));
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  auto cancel = raw.Recv("CANCEL");
  ASSERT_TRUE(cancel);
  raw.Reply(*cancel, 200);
  raw.Reply(*inv, 200, rig.peer.AnswerFor(inv->Body()));  // the answer was already on its way
  auto ack = raw.Recv("ACK");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->uri.String(), fmt::format("sip:raw@127.0.0.1:{}", raw.port));
  auto bye = raw.Recv("BYE");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->ToTag(), "rawtag");
  raw.Reply(*bye, 200);
  std::this_thread::sleep_for(100ms);  // a bounded check that no other report follows
  EXPECT_EQ(rig.sink->CallKinds(*id), (std::vector<std::string>{"ringing:plain", "terminated:local_hangup"}));
}

#ifdef CALL_TEST_HAVE_AUDIO
// ---------------------------------------------------------------------------
// The sound devices follow the call's engine

TEST(Devices, EngineIsOnTheDevicesOnlyWhileItsCallLives) {
  auto shared = std::make_shared<audio::testing::FakeBackend::Shared>();
  auto devices = audio::Manager::NewManager([shared] {
    return base::Result<std::unique_ptr<audio::Backend>>(std::make_unique<audio::testing::FakeBackend>(shared));
  });
  auto count = [&](const std::string& prefix) {
    auto l = shared->lines();
    return std::count_if(l.begin(), l.end(), [&](auto& x) { return x.rfind(prefix, 0) == 0; });
  };
  {
    Rig rig(nullptr, true, devices.get());
    // Outgoing: early media starts the device stream before the answer.
    DialogSlot d;
    rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      auto dd = rig.peer.dsc->ReadInvite(req, tx);
      ASSERT_TRUE(dd.has_value());
      d.Set(*dd);
      (void)(*dd)->Respond(183, "Session Progress", rig.peer.AnswerFor(req.Body()), {{"Content-Type", "application/sdp"}});
    });
    auto id = rig.phone->Dial(rig.ctx, "2000");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(rig.sink->Wait([&](const Ev& e) { return e.kind == "ringing" && e.arg == "early"; }));
    ASSERT_TRUE(WaitFor([&] { return count("start") == 1; }));
    ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
    ASSERT_TRUE(WaitFor([&] { return count("stop") >= 1; }));

    // Incoming, answered by itself: the beep, then the stream; the peer's
    // BYE stops it.
    rig.phone->SetAutoAnswer(true);
    auto stops = count("stop");
    auto dc = rig.peer.Call(rig.port, rig.peer.Offer());
    Answering a(dc);
    a.Join();
    ASSERT_TRUE(a.result.has_value());
    ASSERT_TRUE(dc->Ack(base::Context::Background()).has_value());
    ASSERT_TRUE(rig.sink->WaitKind("established"));
    ASSERT_TRUE(WaitFor([&] { return count("start") == 2 && count("tone") == 1; }));
    ASSERT_TRUE(dc->Bye(base::Context::Background()).has_value());
    ASSERT_TRUE(rig.sink->WaitKind("terminated", rig.sink->Of("established").at(0).id));
    EXPECT_TRUE(WaitFor([&] { return count("stop") > stops; }));
  }
  devices->Close();
}
#endif

// ---------------------------------------------------------------------------
// Close with work under way

TEST(Close, EndsPendingTasksAndTimersWithinItsBound) {
  // Call timing as in production: the delayed answer, the hold request's
  // time limit and its wait for an answer, and the action's wait for its
  // result all lie past the bound.
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "hold exchanges under way" : "delayed answer pending");
    Rig rig(nullptr, true, nullptr, 1s);
    std::optional<UpCall> up;
    std::size_t atLeast = 0;
    if (hold) {
      // The peer never answers the re-INVITE: the hold waits (its time
      // limit is the transaction's own timer in the stack) and the resume is
      // queued behind it on the lane.
      up.emplace(rig, [](const sipstack::Request&, std::shared_ptr<sipstack::ServerTransaction>) {});
      ASSERT_TRUE(rig.phone->Mute(up->id, true).has_value());
      ASSERT_TRUE(rig.phone->Mute(up->id, false).has_value());
      ASSERT_TRUE(rig.peer.WaitCount("INVITE", 2));
      atLeast = 3;  // the call's flow, the hold and the resume
    } else {
      auto d = rig.peer.Call(rig.port, rig.peer.Offer(), {{"Call-Info", "<sip:s@h>;answer-after=60"}});
      ASSERT_TRUE(d);
      ASSERT_TRUE(rig.sink->WaitKind("incoming"));
      atLeast = 1;  // the answer's timer
    }
    ASSERT_TRUE(rig.phone->SendCTICommand("agent.ready", nlohmann::json::object()).has_value());
    ASSERT_TRUE(WaitFor([&] { return PhoneTestPeer::Pending(*rig.phone) >= atLeast + 1; }));

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.phone->Close().has_value());
    // Half the close's own limit, a generous bound against sitting it out
    // (or the 60 s answer timer).
    EXPECT_LT(std::chrono::steady_clock::now() - start, Phone::kTaskCloseWait / 2);
    EXPECT_EQ(PhoneTestPeer::Pending(*rig.phone), 0u);
    EXPECT_EQ(rig.sink->Of("established").size(), hold ? 1u : 0u);  // and the delayed answer never came
    EXPECT_TRUE(rig.sink->Of("terminated").empty());
  }
}

// ---------------------------------------------------------------------------
// The call's audio attachment, seen through media::CallAudio

namespace {

// Records what the calls do with the sound devices.
class FakeCallAudio : public media::CallAudio {
 public:
  void AttachEngine(std::shared_ptr<media::Engine> engine) override {
    std::lock_guard l(mu_);
    log_.push_back("attach");
    attached_.push_back(engine.get());
  }
  void DetachEngine() override { add("detach"); }
  void PlayBeep() override { add("beep"); }
  void SetMic(const std::string& id) override { add("mic:" + id); }
  void SetSpeaker(const std::string& id) override { add("speaker:" + id); }
  media::AudioDeviceLists Devices() override {
    return {{{"", "系统默认麦克风"}, {"m1", "Mic"}}, {{"", "系统默认扬声器"}}};
  }

  std::vector<std::string> Log() {
    std::lock_guard l(mu_);
    return log_;
  }
  std::vector<const media::Engine*> Attached() {
    std::lock_guard l(mu_);
    return attached_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    log_.clear();
    attached_.clear();
  }

 private:
  void add(std::string what) {
    std::lock_guard l(mu_);
    log_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<std::string> log_;                // guarded by mu_
  std::vector<const media::Engine*> attached_;  // guarded by mu_
};

using Log = std::vector<std::string>;

}  // namespace

TEST(CallAudio, CallsAttachTheirEngineAndDetachItWhenTheyEnd) {
  FakeCallAudio devices;
  Rig rig(nullptr, true, &devices);

  // Outgoing: the answered call's own engine goes on the devices, and comes
  // off them before Hangup returns.
  rig.peer.On("INVITE", answering(rig.peer, {}));
  auto id = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  auto engine = PhoneTestPeer::Engine(*rig.phone, *id);
  ASSERT_TRUE(engine);
  EXPECT_EQ(devices.Log(), (Log{"attach"}));
  EXPECT_EQ(devices.Attached(), (std::vector<const media::Engine*>{engine.get()}));
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  EXPECT_EQ(devices.Log(), (Log{"attach", "detach"}));

  // Incoming, answered by itself: the beep, then the engine; the peer's BYE
  // takes it off again.
  devices.Clear();
  rig.phone->SetAutoAnswer(true);
  auto dc = rig.peer.Call(rig.port, rig.peer.Offer());
  Answering a(dc);
  a.Join();
  ASSERT_TRUE(a.result.has_value());
  ASSERT_TRUE(dc->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", rig.sink->Of("incoming").at(0).id));
  auto in = rig.sink->Of("incoming").at(0).id;
  auto inEngine = PhoneTestPeer::Engine(*rig.phone, in);
  ASSERT_TRUE(inEngine);
  EXPECT_EQ(devices.Log(), (Log{"beep", "attach"}));
  EXPECT_EQ(devices.Attached(), (std::vector<const media::Engine*>{inEngine.get()}));
  ASSERT_TRUE(dc->Bye(base::Context::Background()).has_value());
  ASSERT_TRUE(rig.sink->WaitKind("terminated", in));
  EXPECT_EQ(devices.Log(), (Log{"beep", "attach", "detach"}));

  // Closing the phone during a call takes the engine off the devices too.
  devices.Clear();
  rig.phone->SetAutoAnswer(false);
  auto id2 = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(id2.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id2));
  ASSERT_EQ(devices.Log(), (Log{"attach"}));
  rig.phone->Close();
  EXPECT_EQ(devices.Log(), (Log{"attach", "detach"}));
}

TEST(CallAudio, DeviceChoicesReachTheDevices) {
  FakeCallAudio devices;
  auto sink = std::make_shared<Sink>();
  auto phone = *NewPhone(sink, &devices, false);
  EXPECT_TRUE(phone->SetMicrophone("m1").has_value());
  EXPECT_TRUE(phone->SetSpeaker("s1").has_value());
  EXPECT_EQ(devices.Log(), (Log{"mic:m1", "speaker:s1"}));
  auto [mics, spks] = phone->AudioDevices();
  EXPECT_EQ(mics, (std::vector<core::AudioDevice>{{"", "系统默认麦克风"}, {"m1", "Mic"}}));
  EXPECT_EQ(spks, (std::vector<core::AudioDevice>{{"", "系统默认扬声器"}}));
  phone->Close();
}

}  // namespace sip

// ---------------------------------------------------------------------------
// Video in calls

namespace sip {
namespace {

// The far end's video: an engine of its own on 127.0.0.1, sending the test
// pattern when asked, counting the pictures it decodes.
struct PeerVideo {
  explicit PeerVideo(bool camera = true, media::SRTPPolicy p = media::SRTPPolicy::Supported) {
    auto a = media::NewEngine("127.0.0.1");
    auto v = video::NewVideoEngine("127.0.0.1");
    EXPECT_TRUE(a.has_value() && v.has_value());
    audio = *a;
    engine = *v;
    audio->SetSRTPPolicy(p);
    engine->SetSRTPPolicy(p);
    if (camera) engine->StartCamera(std::string(video::kTestPatternID), "", 320, 240, 15, 300000);
    engine->SetSendEnabled(camera);
  }
  ~PeerVideo() {
    engine->Close();
    audio->Close();
  }
  int Frames() { return seen->Frames(); }
  // The answer to the phone's offer, its video section cut down to the
  // payload types `pts` (all when empty) before the engine picks one.
  std::string Answer(const std::string& offer, const std::string& videoDir = "sendrecv",
                     const std::vector<int>& pts = {}) {
    auto a = audio->SDPAnswerWithDirection(offer, "sendrecv");
    EXPECT_TRUE(a.has_value());
    auto parsed = media::ParseSDP(offer);
    EXPECT_TRUE(parsed.has_value());
    auto mi = parsed->Media("video");
    EXPECT_TRUE(mi.has_value());
    if (!pts.empty()) mi->PTs.assign(pts.begin(), pts.end());
    EXPECT_TRUE(engine->ApplyOffer(&*mi));
    return media::SDPAnswerFor(*audio, engine.get(), &*parsed, audio->PayloadType(), videoDir);
  }
  // An offer with audio and every video codec.
  std::string Offer(const std::string& videoDir = "sendrecv") {
    return media::SDPOfferFor(*audio, engine.get(), "sendrecv", videoDir);
  }
  bool Apply(const std::string& answer) {
    auto parsed = media::ParseSDP(answer);
    if (!parsed || !audio->SDPApplyAnswer(answer)) return false;
    auto mi = parsed->Media("video");
    return mi && engine->ApplyAnswer(&*mi);
  }
  void Start() {
    engine->SetFrameSink(seen);
    engine->SetEnabled(true);
    engine->Start();
    audio->Start();
  }

  // The engine's sink owns nothing of the peer: a sink holding the peer
  // would keep its engines (and their threads) alive past the test.
  struct Seen : video::FrameSink {
    void OnFrame(bool local, video::Frame) override {
      if (local) return;
      std::lock_guard l(mu);
      ++frames;
    }
    int Frames() {
      std::lock_guard l(mu);
      return frames;
    }
    std::mutex mu;
    int frames = 0;  // guarded by mu
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<media::Engine> audio;
  std::shared_ptr<video::VideoEngine> engine;
};

// The video section of an SDP text ("" when it has none).
std::string videoPart(const std::string& sdp) {
  auto at = sdp.find("m=video");
  if (at == std::string::npos) return "";
  auto end = sdp.find("\r\nm=", at);
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

config::VideoConfig testPattern(std::string id = std::string(video::kTestPatternID)) {
  config::VideoConfig v;
  v.CameraID = std::move(id);
  v.Width = 320;
  v.Height = 240;
  v.FPS = 15;
  v.BitrateKbps = 300;
  return v;
}

core::VideoState lastVideoState(Sink& sink, const std::string& id) {
  return sink.Locked([&] {
    core::VideoState st;
    for (auto& [cid, s] : sink.videos)
      if (cid == id) st = s;
    return st;
  });
}

}  // namespace

TEST(VideoCalls, OutgoingVideoCallCarriesPicturesBothWays) {
  struct Case {
    std::string camera;
    std::string offerDir;
    bool sending;
  } cases[] = {{std::string(video::kTestPatternID), "sendrecv", true}, {"disabled", "recvonly", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.camera);
    Rig rig;
    rig.phone->SetVideoConfig(testPattern(c.camera));
    auto far = std::make_shared<PeerVideo>();
    rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      auto d = rig.peer.dsc->ReadInvite(req, tx);
      ASSERT_TRUE(d.has_value());
      std::string answer = far->Answer(
          req.Body(), media::SDPDirectionFor(req.Body(), "video") == "recvonly" ? "sendonly" : "sendrecv", {100});
      far->Start();
      (void)(*d)->Respond(200, "OK", answer, {{"Content-Type", "application/sdp"}});
    });
    auto id = rig.phone->DialVideo(rig.ctx, "2000");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(rig.sink->WaitKind("established", *id)) << rig.sink->Dump();

    // The offer: audio, then every video codec in the phone's order.
    std::string offer = rig.peer.Of("INVITE").at(0).Body();
    auto v = videoPart(offer);
    EXPECT_TRUE(v.starts_with("m=video ")) << offer;
    EXPECT_NE(v.find(" RTP/AVP 99 100 101 98\r\n"), std::string::npos) << v;
    EXPECT_EQ(media::SDPDirectionFor(offer, "video"), c.offerDir);
    EXPECT_LT(offer.find("m=audio"), offer.find("m=video"));

    // VP8 agreed; the far end's test pattern is decoded at its size.
    EXPECT_TRUE(rig.phone->VideoActive(*id));
    EXPECT_TRUE(rig.sink->WaitFrames(*id, false, 3, 320, 240)) << rig.sink->Frames(*id, false).frames;
    ASSERT_TRUE(rig.sink->WaitFor([&] {
      for (auto& [cid, s] : rig.sink->videos)
        if (cid == *id && s.Width == 320 && s.Height == 240) return true;
      return false;
    }));
    auto st = lastVideoState(*rig.sink, *id);
    EXPECT_TRUE(st.Negotiated);
    EXPECT_TRUE(st.Enabled);
    EXPECT_TRUE(st.PreviewOn);
    EXPECT_EQ(st.Sending, c.sending);
    if (c.sending) {
      // Our camera reaches the far end, and its preview our own sink.
      EXPECT_TRUE(WaitFor([&] { return far->Frames() >= 3; }, 10s));
      EXPECT_TRUE(rig.sink->WaitFrames(*id, true, 1, 320, 240));
    } else {
      EXPECT_EQ(rig.sink->Frames(*id, true).frames, 0);
    }

    // The switches, each reported.
    ASSERT_TRUE(rig.phone->SetVideoPreview(*id, false).has_value());
    EXPECT_FALSE(lastVideoState(*rig.sink, *id).PreviewOn);
    ASSERT_TRUE(rig.phone->SetVideoEnabled(*id, false).has_value());
    EXPECT_FALSE(lastVideoState(*rig.sink, *id).Enabled);
    EXPECT_FALSE(rig.phone->VideoActive(*id));

    // Switching video calls off leaves this call's video alone.
    ASSERT_TRUE(rig.phone->SetVideoCallEnabled(false).has_value());
    ASSERT_TRUE(rig.phone->SetVideoEnabled(*id, true).has_value());
    EXPECT_TRUE(rig.phone->VideoActive(*id));
    ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
    EXPECT_FALSE(rig.phone->VideoActive(*id));
    EXPECT_TRUE(base::Is(rig.phone->SetVideoEnabled(*id, true).error(), core::ErrCallNotFound()));
    auto off = rig.phone->DialVideo(rig.ctx, "2000");
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().Message(), "视频通话已关闭");
  }
}

// A camera that stops delivering (a device read that only the device's
// close ends) does not hold up the end of the call: the end is reported
// well within the video's 2 s close bound (five times it bounds the wait
// here), and the next call works.
TEST(VideoCalls, AStalledCameraDoesNotHoldUpTheEndOfTheCall) {
  auto cams = std::make_shared<videotest::stuckCameras>();
  using counts = videotest::stuckCameras::counts;
  Rig rig(nullptr, true, nullptr, 20ms, fastTiming(), [&](Tuning& t) {
    t.newVideoEngine = [o = cams->options()](const std::string& ip) { return video::newVideoEngine(ip, o); };
  });
  videotest::stuckCameras::releaser release{cams};  // before the Rig goes: a stuck read ends first
  rig.phone->SetVideoConfig(testPattern("dev"));
  std::vector<std::shared_ptr<PeerVideo>> fars;
  std::mutex farsMu;
  rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    auto d = rig.peer.dsc->ReadInvite(req, tx);
    ASSERT_TRUE(d.has_value());
    auto far = std::make_shared<PeerVideo>();
    std::string answer = far->Answer(req.Body(), "sendrecv", {100});
    far->Start();
    {
      std::lock_guard l(farsMu);
      fars.push_back(far);
    }
    (void)(*d)->Respond(200, "OK", answer, {{"Content-Type", "application/sdp"}});
  });
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto id = rig.phone->DialVideo(rig.ctx, "2000");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(rig.sink->WaitKind("established", *id)) << rig.sink->Dump();
    ASSERT_TRUE(cams->waitFor([](const counts& n) { return n.reading == 1; }));
    std::thread hangup([&, id = *id] { (void)rig.phone->Hangup(id); });
    EXPECT_TRUE(rig.sink->WaitKind("terminated", *id, 10s)) << rig.sink->Dump();
    EXPECT_TRUE(cams->waitFor([](const counts& n) { return n.reading == 0; }));
    if (::testing::Test::HasFailure()) cams->release();
    hangup.join();
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(VideoCalls, AnswersWithoutUsableVideoLeaveAnAudioCall) {
  // The phone's table numbers: 100 is VP8 whatever the rtpmap says; 96 is
  // none of them.
  struct Case {
    std::string name;
    std::string video;  // appended to the peer's audio answer; "-": 2xx without SDP after a 183
    bool noPortPair = false;  // the video engine cannot be made: an audio offer
  } cases[] = {
      {"refused", "m=video 0 RTP/AVP 99 100\r\n"},
      {"left out", ""},
      {"unknown payload type", "m=video 40000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"},
      {"no SDP in the 2xx", "-"},
      {"no video port pair", "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(nullptr, true, nullptr, 20ms, fastTiming(), [&](Tuning& t) {
      if (!c.noPortPair) return;
      t.newVideoEngine = [](const std::string&) -> base::Result<std::shared_ptr<video::VideoEngine>> {
        return base::Fail(base::Error::New("绑定 RTP/RTCP 端口对失败（RTP 需为偶数端口）"));
      };
    });
    rig.phone->SetVideoConfig(testPattern());
    Answer a;
    if (c.video == "-") {
      a.early = true;
      a.body = "";
    }
    auto base = answering(rig.peer, a);
    rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      if (c.video == "-") return base(req, tx);
      auto d = rig.peer.dsc->ReadInvite(req, tx);
      ASSERT_TRUE(d.has_value());
      (void)(*d)->Respond(200, "OK", rig.peer.AnswerFor(req.Body()) + c.video, {{"Content-Type", "application/sdp"}});
    });
    auto id = rig.phone->DialVideo(rig.ctx, "2000");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(rig.sink->WaitKind("established", *id)) << rig.sink->Dump();
    if (c.noPortPair) {
      EXPECT_EQ(videoPart(rig.peer.Of("INVITE").at(0).Body()), "");
    }
    // Video went, reported all zero; the audio runs.
    EXPECT_FALSE(rig.phone->VideoActive(*id));
    EXPECT_EQ(lastVideoState(*rig.sink, *id), core::VideoState{});
    // The call has no video; the build has.
    EXPECT_TRUE(base::Is(rig.phone->SetVideoEnabled(*id, true).error(), core::ErrCallWithoutVideo()));
    EXPECT_TRUE(base::Is(rig.phone->SetVideoPreview(*id, true).error(), core::ErrCallWithoutVideo()));
    auto engine = PhoneTestPeer::Engine(*rig.phone, *id);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, *id));
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(engine->SampleRate() / 50), 1000);
    for (int i = 0; i < 5; ++i) engine->FeedMic(pcm);
    EXPECT_TRUE(WaitFor([&] { return engine->Stats().sent > 0; }));
    ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  }
}

TEST(VideoCalls, IncomingVideoOffersAnsweredRefusedOrTrimmed) {
  const std::string audio = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
  const std::string h264fmtp = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
  struct Case {
    std::string name;
    std::string video;  // the offer's video section
    bool videoFirst;
    bool answerVideo;  // AnswerVideo, else Answer
    std::string camera;
    bool hasVideo;
    std::string mline;  // the answer's video media line begins so ("m=video 0 ..." when refused)
    std::string dir;    // the answer's video direction ("" when refused)
    std::string fmtp;   // an a=fmtp line the answer must carry ("" when none may)
  } cases[] = {
      {"phone's preference wins, under the peer's number",
       "m=video 5000 RTP/AVP 96 126\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:126 h264/90000\r\n", false, true,
       std::string(video::kTestPatternID), true, "RTP/AVP 126\r\n", "sendrecv", "a=fmtp:126 " + h264fmtp},
      {"answered with audio", "m=video 5000 RTP/AVP 96 126\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:126 H264/90000\r\n",
       false, false, std::string(video::kTestPatternID), true, "m=video 0 RTP/AVP 96 126\r\n", "", ""},
      {"unknown codecs only", "m=video 5000 RTP/AVP 96 34\r\na=rtpmap:96 AV1/90000\r\n", false, true,
       std::string(video::kTestPatternID), false, "m=video 0 RTP/AVP 96 34\r\n", "", ""},
      {"refused by the peer", "m=video 0 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\n", false, true,
       std::string(video::kTestPatternID), false, "m=video 0 RTP/AVP 100\r\n", "", ""},
      {"absurd format parameters",
       "m=video 5000 RTP/AVP 97 126\r\na=rtpmap:97 VP8/90000\r\na=rtpmap:126 H264/90000\r\n"
       "a=fmtp:97 max-fs=0;max-fr=0\r\n"
       "a=fmtp:126 profile-level-id=ffffffffffffffffffffffff;packetization-mode=99999999999999999999;max-fs=0\r\n",
       false, true, std::string(video::kTestPatternID), true, "RTP/AVP 126\r\n", "sendrecv",
       "a=fmtp:126 " + h264fmtp},
      {"video first", "m=video 5000 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\n", true, true,
       std::string(video::kTestPatternID), true, "RTP/AVP 100\r\n", "sendrecv", ""},
      {"receive-only caller, camera on",
       "m=video 5000 RTP/AVP 101\r\na=rtpmap:101 VP9/90000\r\na=recvonly\r\n", false, true,
       std::string(video::kTestPatternID), true, "RTP/AVP 101\r\n", "sendonly", ""},
      {"receive-only caller, no camera", "m=video 5000 RTP/AVP 101\r\na=rtpmap:101 VP9/90000\r\na=recvonly\r\n",
       false, true, "disabled", true, "RTP/AVP 101\r\n", "inactive", ""},
      {"send-only caller, H.263+", "m=video 5000 RTP/AVP 98\r\na=rtpmap:98 H263-1998/90000\r\na=sendonly\r\n",
       false, true, std::string(video::kTestPatternID), true, "RTP/AVP 98\r\n", "recvonly", "a=fmtp:98 CIF=1;QCIF=1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.phone->SetVideoConfig(testPattern(c.camera));
    std::string offer = audio + c.video;
    if (c.videoFirst) {
      auto at = offer.find("m=audio");
      offer = offer.substr(0, at) + c.video + offer.substr(at, offer.size() - at - c.video.size());
    }
    auto d = rig.peer.Call(rig.port, offer);
    Answering a(d);
    ASSERT_TRUE(rig.sink->WaitKind("incoming"));
    auto in = rig.sink->Of("incoming").at(0);
    EXPECT_EQ(in.in.HasVideo, c.hasVideo);
    EXPECT_EQ(rig.phone->IncomingHasVideo(in.id), c.hasVideo);
    ASSERT_TRUE((c.answerVideo ? rig.phone->AnswerVideo(in.id) : rig.phone->Answer(in.id)).has_value());
    a.Join();
    ASSERT_TRUE(a.result.has_value());
    ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
    ASSERT_TRUE(rig.sink->WaitKind("established", in.id));
    std::string body = d->InviteResponse()->Body();
    auto v = videoPart(body);
    ASSERT_FALSE(v.empty()) << body;
    EXPECT_NE(v.find(c.mline), std::string::npos) << v;
    EXPECT_EQ(c.videoFirst, body.find("m=video") < body.find("m=audio")) << body;
    EXPECT_EQ(media::SDPDirectionFor(body, "audio"), "sendrecv");
    if (c.dir.empty()) {
      EXPECT_TRUE(v.starts_with("m=video 0 ")) << v;
      EXPECT_FALSE(rig.phone->VideoActive(in.id));
      EXPECT_EQ(lastVideoState(*rig.sink, in.id), core::VideoState{});
    } else {
      EXPECT_FALSE(v.starts_with("m=video 0 ")) << v;
      EXPECT_NE(v.find("a=" + c.dir + "\r\n"), std::string::npos) << v;
      EXPECT_EQ(v.find("a=rtpmap:"), v.rfind("a=rtpmap:")) << "one codec only: " << v;
      EXPECT_TRUE(rig.phone->VideoActive(in.id));
      EXPECT_TRUE(lastVideoState(*rig.sink, in.id).Negotiated);
    }
    if (c.fmtp.empty())
      EXPECT_EQ(v.find("a=fmtp:"), std::string::npos) << v;
    else
      EXPECT_NE(v.find(c.fmtp + "\r\n"), std::string::npos) << v;
    ASSERT_TRUE(rig.phone->Hangup(in.id).has_value());
  }
}

// An SRTP video call answered with early media (183 with SDP) and then
// 200 with the same answer, our stream numbered past 32768: our video
// still reaches the far end after the 200, and the far end's reaches us.
TEST(VideoCalls, EarlyMediaThenAnswerKeepsSRTPVideoGoing) {
  Rig rig([](config::Account& a) { a.SRTP = "required"; }, true, nullptr, 20ms, fastTiming(), [](Tuning& t) {
    t.newVideoEngine = [](const std::string& ip) {
      auto e = video::NewVideoEngine(ip);
      if (e) video::videoEngineTestPeer{**e}.setSendSeq(40000);
      return e;
    };
  });
  rig.phone->SetVideoConfig(testPattern());
  auto far = std::make_shared<PeerVideo>(true, media::SRTPPolicy::Required);
  std::atomic<bool> answer{false};
  rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    auto d = rig.peer.dsc->ReadInvite(req, tx);
    ASSERT_TRUE(d.has_value());
    std::string sdp = far->Answer(req.Body(), "sendrecv", {100});
    far->Start();
    (void)(*d)->Respond(183, "Session Progress", sdp, {{"Content-Type", "application/sdp"}});
    ASSERT_TRUE(WaitFor([&] { return answer.load(); }));
    (void)(*d)->Respond(200, "OK", sdp, {{"Content-Type", "application/sdp"}});
  });
  auto id = rig.phone->DialVideo(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // Early media: pictures both ways already.
  EXPECT_TRUE(WaitFor([&] { return far->Frames() >= 5; })) << far->Frames();
  EXPECT_TRUE(rig.sink->WaitFrames(*id, false, 5));
  answer = true;
  ASSERT_TRUE(rig.sink->WaitKind("established", *id)) << rig.sink->Dump();
  const int theirs = far->Frames(), ours = rig.sink->Frames(*id, false).frames;
  EXPECT_TRUE(WaitFor([&] { return far->Frames() >= theirs + 10; })) << far->Frames() - theirs;
  EXPECT_TRUE(rig.sink->WaitFrames(*id, false, ours + 10));
  EXPECT_TRUE(far->engine->SRTPActive());
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
}

TEST(VideoCalls, PeerReInviteMovesPausesOrDropsTheVideo) {
  // The peer waits the protocol's times for the answers: each re-INVITE
  // makes a new video agreement, slower than the shrunk SIP timers allow
  // on a loaded machine.
  Rig rig(nullptr, true, nullptr, 20ms, sipstack::Timing{});
  rig.phone->SetVideoConfig(testPattern());
  auto far = std::make_shared<PeerVideo>();
  auto d = rig.peer.Call(rig.port, far->Offer());
  Answering a(d);
  ASSERT_TRUE(rig.sink->WaitKind("incoming"));
  auto id = rig.sink->Of("incoming").at(0).id;
  ASSERT_TRUE(rig.phone->AnswerVideo(id).has_value());
  a.Join();
  ASSERT_TRUE(a.result.has_value());
  ASSERT_TRUE(d->Ack(base::Context::Background()).has_value());
  ASSERT_TRUE(far->Apply(d->InviteResponse()->Body()));
  far->Start();
  ASSERT_TRUE(rig.sink->WaitFrames(id, false, 2));
  auto engine = PhoneTestPeer::Engine(*rig.phone, id);

  auto reInvite = [&](const std::string& sdp) { return reInviteIn(*d, sdp); };
  auto withVideo = [&](const std::string& sdp, const std::string& mline, const std::string& dir) {
    std::string out = sdp;
    auto at = out.find("m=video");
    auto end = out.find("\r\n", at);
    out.replace(at, end - at, mline);
    for (std::string d : {"a=sendrecv\r\n", "a=sendonly\r\n", "a=recvonly\r\n", "a=inactive\r\n"})
      if (auto p = out.find(d, at); p != std::string::npos) out.replace(p, d.size(), "a=" + dir + "\r\n");
    return out;
  };
  const std::string base = far->Offer();
  const std::string mline = base.substr(base.find("m=video"), base.find("\r\n", base.find("m=video")) - base.find("m=video"));

  // The video moves to another port: the phone follows at once (its first
  // packet is the hole punch), and the audio is answered as before.
  int moved = testsupport::BindLoopback(SOCK_DGRAM);
  ASSERT_GE(moved, 0);
  std::string newLine = "m=video " + std::to_string(testsupport::LocalPort(moved)) + mline.substr(mline.find(' ', 8));
  auto r1 = reInvite(withVideo(base, newLine, "sendrecv"));
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->statusCode, 200);
  EXPECT_FALSE(videoPart(r1->Body()).starts_with("m=video 0 ")) << r1->Body();
  EXPECT_EQ(media::SDPDirectionFor(r1->Body(), "video"), "sendrecv");
  EXPECT_EQ(media::SDPDirectionFor(r1->Body(), "audio"), "sendrecv");
  pollfd pfd{moved, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "no video at the new port";

  // Paused: the video section stays, inactive; the engine stays too.
  auto r2 = reInvite(withVideo(base, mline, "inactive"));
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->statusCode, 200);
  EXPECT_EQ(media::SDPDirectionFor(r2->Body(), "video"), "inactive") << r2->Body();
  EXPECT_TRUE(rig.phone->VideoActive(id));

  // Dropped (port 0): refused in its place, video gone and reported so;
  // the call and its audio go on.
  auto r3 = reInvite(withVideo(base, "m=video 0 RTP/AVP 99", "sendrecv"));
  ASSERT_TRUE(r3);
  ASSERT_EQ(r3->statusCode, 200);
  EXPECT_TRUE(videoPart(r3->Body()).starts_with("m=video 0 ")) << r3->Body();
  EXPECT_EQ(media::SDPDirectionFor(r3->Body(), "audio"), "sendrecv");
  EXPECT_FALSE(rig.phone->VideoActive(id));
  EXPECT_EQ(lastVideoState(*rig.sink, id), core::VideoState{});
  EXPECT_TRUE(PhoneTestPeer::Established(*rig.phone, id));
  EXPECT_EQ(PhoneTestPeer::Engine(*rig.phone, id), engine);
  auto before = engine->Stats().sent;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(engine->SampleRate() / 50), 1000);
  for (int i = 0; i < 5; ++i) engine->FeedMic(pcm);
  EXPECT_TRUE(WaitFor([&] { return engine->Stats().sent > before; }));

  // A hold offer of the phone keeps the refused video section in its place.
  ASSERT_TRUE(rig.phone->Mute(id, true).has_value());
  ASSERT_TRUE(rig.peer.WaitCount("INVITE", 1));
  EXPECT_TRUE(videoPart(rig.peer.Of("INVITE").at(0).Body()).starts_with("m=video 0 "));
  ::close(moved);
}

TEST(VideoCalls, HoldOffersOfAVideoCall) {
  // Real seconds: the far end's answer makes a video engine agreement,
  // which takes longer than the shrunk hold limit.
  Rig rig(nullptr, true, nullptr, 1000ms);
  rig.phone->SetVideoConfig(testPattern());
  auto far = std::make_shared<PeerVideo>(false);
  DialogSlot slot;
  rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    if (!req.ToTag().empty()) {
      auto r = sipstack::NewResponse(req, 200, "OK");
      r.Add("Contact", fmt::format("<sip:peer@127.0.0.1:{}>", rig.peer.port));
      r.SetBody("application/sdp", far->Answer(req.Body(), mirrorDirection(media::SDPDirectionFor(req.Body(), "video"))));
      (void)tx->Respond(std::move(r));
      return;
    }
    auto d = rig.peer.dsc->ReadInvite(req, tx);
    ASSERT_TRUE(d.has_value());
    slot.Set(*d);
    (void)(*d)->Respond(200, "OK", far->Answer(req.Body()), {{"Content-Type", "application/sdp"}});
  });
  auto id = rig.phone->DialVideo(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  ASSERT_TRUE(rig.phone->Mute(*id, true).has_value());
  ASSERT_TRUE(rig.peer.WaitAcks(2));
  ASSERT_TRUE(rig.phone->Mute(*id, false).has_value());
  ASSERT_TRUE(rig.peer.WaitAcks(3));
  auto invites = rig.peer.Of("INVITE");
  ASSERT_EQ(invites.size(), 3u);
  EXPECT_EQ(media::SDPDirectionFor(invites[1].Body(), "audio"), "sendonly");
  EXPECT_EQ(media::SDPDirectionFor(invites[1].Body(), "video"), "sendonly");
  EXPECT_EQ(media::SDPDirectionFor(invites[2].Body(), "video"), "sendrecv");
  EXPECT_TRUE(rig.phone->VideoActive(*id));
}

TEST(VideoCalls, WithoutAFrameSinkTheStateIsStillReported) {
  Rig rig;
  rig.sink->offerSink = false;
  rig.phone->SetVideoConfig(testPattern());
  auto far = std::make_shared<PeerVideo>();
  rig.peer.On("INVITE", [&](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    auto d = rig.peer.dsc->ReadInvite(req, tx);
    ASSERT_TRUE(d.has_value());
    std::string answer = far->Answer(req.Body());
    far->Start();
    (void)(*d)->Respond(200, "OK", answer, {{"Content-Type", "application/sdp"}});
  });
  auto id = rig.phone->DialVideo(rig.ctx, "2000");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *id));
  EXPECT_TRUE(WaitFor([&] { return lastVideoState(*rig.sink, *id).Width == 320; }, 10s));
  EXPECT_EQ(rig.sink->Frames(*id, false).frames, 0);

  // An audio call has no video to switch; the camera list ends with the
  // test pattern.
  ASSERT_TRUE(rig.phone->Hangup(*id).has_value());
  rig.peer.On("INVITE", answering(rig.peer, {}));
  auto audioOnly = rig.phone->Dial(rig.ctx, "2000");
  ASSERT_TRUE(audioOnly.has_value());
  ASSERT_TRUE(rig.sink->WaitKind("established", *audioOnly));
  EXPECT_EQ(rig.phone->SetVideoEnabled(*audioOnly, true).error().Message(), "本通话没有视频（语音通话）");
  EXPECT_EQ(rig.peer.Of("INVITE").back().Body().find("m=video"), std::string::npos);
  auto cams = rig.phone->VideoDevices();
  ASSERT_FALSE(cams.empty());
  EXPECT_EQ(cams.back().ID, video::kTestPatternID);
  EXPECT_TRUE(rig.phone->VideoSupported());
  EXPECT_TRUE(rig.phone->CameraSupported());
}

}  // namespace sip
