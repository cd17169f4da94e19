#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "wsfixture.h"

namespace wstest {
namespace {

class SessionTest : public ServerFixture {};

TEST_F(SessionTest, GreetingCarriesStateThenEveryBusEventIsForwarded) {
  Start();
  WSClient page(port);
  ASSERT_EQ(page.Status(), 101);
  auto state = page.Next();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["type"], "event");
  EXPECT_EQ((*state)["event"], "system.state");
  EXPECT_EQ((*state)["data"], json(app->State()));
  auto agent = page.Next();
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)["event"], "cti.agent");
  EXPECT_TRUE((*agent)["data"].contains("agentMode"));
  auto panel = page.Next();
  ASSERT_TRUE(panel);
  EXPECT_EQ((*panel)["event"], "call.panel");
  EXPECT_TRUE((*panel)["data"].contains("callPanel"));

  bus->Publish("test.event", json{{"a", 1}});
  auto ev = page.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (json{{"type", "event"}, {"data", {{"a", 1}}}, {"event", "test.event"}}));

  core::IncomingCall in;
  in.Remote = "9000";
  app->OnIncoming("in-1", in);
  auto incoming = page.NextEvent("call.incoming");
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["data"]["callId"], "in-1");
  EXPECT_EQ((*incoming)["data"]["call"]["remote"], "9000");
}

// Calls keep arriving (one every 2 ms) while pages connect. A call a page
// hears of before its greeting must be listed in the greeting's state, and
// after the greeting the page hears of the calls that followed that state,
// starting with the very next one. Each page lets kPerPage more calls in
// (and the one its last check waits for), so the state the greetings carry
// grows with the pages, not with how slowly a build serves them.
TEST_F(SessionTest, GreetingStateIsNeverOlderThanTheEventsAroundIt) {
  constexpr int kPerPage = 100;
  Start();
  std::atomic<int> made{0}, allowed{0};
  std::jthread caller([&](std::stop_token st) {
    for (int n = 1; !st.stop_requested();) {
      if (n > allowed.load()) {
        std::this_thread::sleep_for(1ms);  // the next page lets more in
        continue;
      }
      core::IncomingCall in;
      in.Remote = std::to_string(9000 + n);
      tel->sink.load()->OnIncoming("in-" + std::to_string(n), in);
      made.store(n++);
      std::this_thread::sleep_for(2ms);  // the pace of arrivals, not a wait
    }
  });
  auto number = [](const json& id) { return std::stoi(id.get<std::string>().substr(3)); };
  auto incomingNumber = [&](const json& m) -> std::optional<int> {
    if (m.value("event", "") != "call.incoming") return std::nullopt;
    return number(m["data"]["callId"]);
  };
  for (int i = 0; i < 40 && !HasFailure(); ++i) {
    allowed.store(made.load() + kPerPage);
    WSClient page(port);
    ASSERT_EQ(page.Status(), 101);
    std::vector<int> before;
    std::optional<json> state;
    while (!state) {
      auto m = page.Next(5s);
      ASSERT_TRUE(m) << "page " << i << ": no greeting";
      if ((*m)["event"] == "system.state") state = std::move(m);
      else if (auto n = incomingNumber(*m)) before.push_back(*n);
    }
    // Calls arrive one after another, so the state lists 1..newest.
    std::set<int> listed;
    for (const auto& c : (*state)["data"]["calls"]) listed.insert(number(c["id"]));
    const int newest = listed.empty() ? 0 : *listed.rbegin();
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(newest));
    for (int n : before)
      EXPECT_TRUE(listed.contains(n)) << "page " << i << " heard of call " << n
                                      << " before a greeting whose newest call is " << newest;
    for (const char* ev : {"cti.agent", "call.panel"}) {
      auto m = page.Next(5s);
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)["event"], ev) << "page " << i;
    }
    // Events already queued when the state was read may still follow; the
    // first call the page has not heard of yet is the next one: none is lost.
    std::set<int> known = listed;
    known.insert(before.begin(), before.end());
    const int expected = known.empty() ? 1 : *known.rbegin() + 1;
    if (allowed.load() < expected) allowed.store(expected);
    for (;;) {
      auto m = page.Next(5s);
      ASSERT_TRUE(m) << "page " << i << ": no call after the greeting";
      auto n = incomingNumber(*m);
      if (!n || known.contains(*n)) continue;
      EXPECT_EQ(*n, expected) << "page " << i;
      break;
    }
  }
}

TEST_F(SessionTest, EnvelopeRulesIdEchoBadJsonAndIgnoredMessages) {
  Start();
  auto page = Page();
  for (const json& id : {json(42), json("abc"), json{{"k", {1, 2}}}, json(nullptr)}) {
    auto r = page->Call(id, "system.getState", std::nullopt);  // getState reads no params
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->contains("id")) << id;
    EXPECT_EQ((*r)["id"], id);
    EXPECT_EQ((*r)["type"], "response");
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["data"]["register"]["state"], "unregistered");
  }
  ASSERT_TRUE(page->Send(json{{"method", "system.getState"}}));
  auto noId = page->NextResponse();
  ASSERT_TRUE(noId);
  EXPECT_FALSE(noId->contains("id"));

  ASSERT_TRUE(page->SendText("abc"));
  auto bad = page->NextResponse();
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, (json{{"type", "response"},
                        {"ok", false},
                        {"error", {{"code", "invalid_params"}, {"message", "消息不是合法 JSON"}}}}));
  // An object with an id gets it back, so that its request is answered.
  ASSERT_TRUE(page->SendText(R"({"id":1,"method":7})"));
  auto typed = page->NextResponse();
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["id"], 1);
  EXPECT_EQ((*typed)["error"], (json{{"code", "invalid_params"}, {"message", "消息成员 method 的类型不对"}}));
  // JSON that is no object is named as such, not as text that is no JSON.
  ASSERT_TRUE(page->SendText("[1,2]"));
  auto list = page->NextResponse();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["error"], (json{{"code", "invalid_params"}, {"message", "消息必须是 JSON 对象"}}));
  // An id nested 200 000 deep would overflow a request task's stack.
  ASSERT_TRUE(page->SendText(R"({"method":"system.getState","id":)" + std::string(200'000, '[') +
                             std::string(200'000, ']') + "}"));
  auto deep = page->NextResponse();
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)["error"]["message"], "消息不是合法 JSON");

  // {} (the SDK's keep-alive) gets no answer; a request without a method
  // is told so under its id, and the next answer is for id 9.
  ASSERT_TRUE(page->SendText("{}"));
  ASSERT_TRUE(page->Send(json{{"id", 8}, {"method", ""}}));
  auto noMethod = page->NextResponse();
  ASSERT_TRUE(noMethod);
  EXPECT_EQ((*noMethod)["id"], 8);
  EXPECT_EQ((*noMethod)["error"], (json{{"code", "invalid_params"}, {"message", "缺少参数 method"}}));
  auto next = page->Call(9, "no.such.method");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 9);
  EXPECT_EQ((*next)["ok"], false);
  EXPECT_EQ((*next)["error"], (json{{"code", "unknown_method"}, {"message", "未知方法: no.such.method"}}));
  // A method family claims its own methods and no other of its prefix.
  auto claimed = page->Call(10, "calllog.query");
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)["error"]["code"], "calllog_unavailable");
  auto unclaimed = page->Call(11, "calllog.nothing");
  ASSERT_TRUE(unclaimed);
  EXPECT_EQ((*unclaimed)["error"], (json{{"code", "unknown_method"}, {"message", "未知方法: calllog.nothing"}}));
}

TEST_F(SessionTest, ResponsesGoOutInTheOrderRequestsFinish) {
  Start();
  auto page = Page();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  tel->duringDial = [&](const std::string&) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 5s, [&] { return release; });
  };
  ASSERT_TRUE(page->Send(json{{"id", "slow"}, {"method", "call.dial"}, {"params", {{"target", "9001"}}}}));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return entered; }));
  }
  ASSERT_TRUE(page->Send(json{{"id", "fast"}, {"method", "system.getState"}}));
  auto first = page->NextResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], "fast");
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  auto second = page->NextResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], "slow");
  EXPECT_EQ((*second)["ok"], true);
  EXPECT_EQ((*second)["data"]["callId"], "call-1");
  tel->duringDial = nullptr;
}

struct MethodCase {
  const char* name;
  const char* method;
  std::optional<json> params;
  bool ok;
  const char* code;     // when !ok
  const char* message;  // when !ok and set
};

TEST_F(SessionTest, CallMethodsDecodeCheckAndAnswerWithCodes) {
  Start();
  auto page = Page();
  const MethodCase noCall[] = {
      {"hangup without call", "call.hangup", json::object(), false, "call_not_found", "通话不存在"},
      {"hangup without params", "call.hangup", std::nullopt, false, "invalid_params", "参数格式错误"},
      {"params not an object", "call.mute", json::array(), false, "invalid_params", "参数格式错误"},
      {"mistyped member", "call.mute", json{{"muted", "yes"}}, false, "invalid_params", "参数格式错误：muted 的类型不对"},
      {"dial without target", "call.dial", json::object(), false, "invalid_params", "缺少参数 target"},
      {"dial without params", "call.dial", std::nullopt, false, "invalid_params", "缺少参数 target"},
      {"dial blank target", "call.dial", json{{"target", "   "}}, false, "invalid_params", "号码不能为空"},
      {"unknown call id", "call.muteMic", json{{"callId", "nope"}, {"muted", true}}, false, "call_not_found",
       nullptr},
      {"auto answer null params", "system.setAutoAnswer", json(nullptr), true, nullptr, nullptr},
      {"transform without member", "video.setTransform", json::object(), false, "invalid_params",
       "需要 rotate / rotation / mirror 之一"},
      {"transform bad channel", "video.setTransform", json{{"channel", "side"}, {"rotate", true}}, false,
       "invalid_params", "未知通道: side（应为 remote/local）"},
      {"rotation written 90.0", "video.setTransform", json{{"rotation", 90.0}}, false, "invalid_params",
       "参数格式错误：rotation 的类型不对"},
      {"subscribe fps as text", "video.subscribe", json{{"remote", {{"fps", "15"}}}}, false, "invalid_params",
       "参数格式错误"},
      {"subscribe width written 640.0", "video.subscribe", json{{"local", {{"maxWidth", 640.0}}}}, false,
       "invalid_params", "参数格式错误"},
      {"subscribe with integers", "video.subscribe", json{{"remote", {{"maxWidth", 640}, {"fps", 15}}}}, true,
       nullptr, nullptr},
      {"notify without updater", "system.notifyUpdate", json{{"version", "9.9.9"}}, false, "internal",
       "更新能力不可用"},
      {"notify off-site url", "system.notifyUpdate",
       json{{"version", "9.9.9"}, {"url", "https://evil.example/x.exe"}, {"sha256", "00"}}, false, "invalid_params",
       nullptr},
      {"unsubscribe", "video.unsubscribe", std::nullopt, true, nullptr, nullptr},
  };
  int id = 0;
  auto run = [&](const MethodCase& c) -> json {
    auto r = page->Call(++id, c.method, c.params);
    EXPECT_TRUE(r) << c.name;
    if (!r) return json::object();
    EXPECT_EQ((*r)["id"], id) << c.name;
    EXPECT_EQ((*r)["ok"], c.ok) << c.name << " " << r->dump();
    if (!c.ok) {
      EXPECT_EQ((*r)["error"]["code"], c.code) << c.name;
      if (c.message) {
        EXPECT_EQ((*r)["error"]["message"], c.message) << c.name;
      }
    }
    return *r;
  };
  for (const auto& c : noCall) run(c);

  // An established incoming call.
  core::IncomingCall in;
  in.Remote = "9000";
  app->OnIncoming("in-1", in);
  app->OnEstablished("in-1");
  const MethodCase withCall[] = {
      {"dtmf 5", "call.dtmf", json{{"digit", "5"}}, true, nullptr, nullptr},
      {"dtmf two digits", "call.dtmf", json{{"digit", "12"}}, false, "invalid_params",
       "digit 必须是单个字符（0-9 * # A-D）"},
      {"dtmf two-byte char", "call.dtmf", json{{"digit", "é"}}, false, "invalid_params",
       "digit 必须是单个字符（0-9 * # A-D）"},
      // One byte without a telephone event is refused as well, and never
      // reaches the engine.
      {"dtmf letter x", "call.dtmf", json{{"digit", "x"}}, false, "invalid_params",
       "digit 必须是单个字符（0-9 * # A-D）"},
      {"dtmf space", "call.dtmf", json{{"digit", " "}}, false, "invalid_params",
       "digit 必须是单个字符（0-9 * # A-D）"},
      {"dtmf angle", "call.dtmf", json{{"digit", "<"}}, false, "invalid_params",
       "digit 必须是单个字符（0-9 * # A-D）"},
      {"dtmf lower-case a", "call.dtmf", json{{"digit", "a"}}, false, "invalid_params",
       "digit 必须是单个字符（0-9 * # A-D）"},
      {"dtmf NUL", "call.dtmf", json{{"digit", std::string(1, '\0')}}, false, "invalid_params",
       "digit 必须是单个字符（0-9 * # A-D）"},
      {"dtmf D", "call.dtmf", json{{"digit", "D"}}, true, nullptr, nullptr},
      {"dtmf star", "call.dtmf", json{{"digit", "*"}}, true, nullptr, nullptr},
      {"gain 0", "call.setMicGain", json{{"gain", 0}}, true, nullptr, nullptr},
      {"gain 150", "call.setMicGain", json{{"gain", 150}}, true, nullptr, nullptr},
      {"gain 201", "call.setMicGain", json{{"gain", 201}}, false, "invalid_params",
       "gain 必须是 0–200 的百分比整数"},
      {"gain -1", "call.setMicGain", json{{"gain", -1}}, false, "invalid_params", "gain 必须是 0–200 的百分比整数"},
      {"gain absent", "call.setMicGain", json::object(), false, "invalid_params", "gain 必须是 0–200 的百分比整数"},
      {"gain fraction", "call.setMicGain", json{{"gain", 1.5}}, false, "invalid_params", "参数格式错误：gain 的类型不对"},
      {"gain written 50.0", "call.setMicGain", json{{"gain", 50.0}}, false, "invalid_params",
       "参数格式错误：gain 的类型不对"},
      {"volume written 1e2", "call.setSpeakerVolume", json{{"speakerVolume", 1e2}}, false, "invalid_params",
       "参数格式错误：speakerVolume 的类型不对"},
      {"volume 100", "call.setSpeakerVolume", json{{"speakerVolume", 100}}, true, nullptr, nullptr},
      {"volume 101", "call.setSpeakerVolume", json{{"speakerVolume", 101}}, false, "invalid_params",
       "speakerVolume 必须是 0–100 的百分比整数"},
      {"hold", "call.mute", json{{"muted", true}}, true, nullptr, nullptr},
      {"video switch", "call.setVideo", json{{"enabled", true}}, true, nullptr, nullptr},
      {"second dial refused", "call.dial", json{{"target", "9002"}}, false, "internal",
       "已有通话进行中，无法发起新的呼叫"},
  };
  for (const auto& c : withCall) {
    auto r = run(c);
    if (c.ok && std::string(c.method) != "call.dial") {
      EXPECT_EQ(r["data"]["callId"], "in-1") << c.name;
    }
  }
  auto dtmf = tel->OpsNamed("SendDTMF");
  ASSERT_EQ(dtmf.size(), 3u);
  EXPECT_EQ(dtmf[0].arg, "5");
  EXPECT_EQ(dtmf[1].arg, "D");
  EXPECT_EQ(dtmf[2].arg, "*");
  // Gain 0 mutes the microphone; 150 passes the fraction 1.5.
  auto mute = tel->OpsNamed("MuteMic");
  ASSERT_FALSE(mute.empty());
  EXPECT_TRUE(mute[0].flag);
  auto gain = tel->OpsNamed("SetMicGain");
  ASSERT_EQ(gain.size(), 1u);
  EXPECT_DOUBLE_EQ(gain[0].value, 1.5);
  auto vol = tel->OpsNamed("SetSpeakerVolume");
  ASSERT_EQ(vol.size(), 1u);
  EXPECT_FLOAT_EQ(static_cast<float>(vol[0].value), 1.0f);
  EXPECT_EQ(tel->OpsNamed("SetVideoEnabled").size(), 1u);

  // Hang up without an id acts on the active call and names it.
  auto hang = page->Call(++id, "call.hangup");
  ASSERT_TRUE(hang);
  EXPECT_EQ((*hang)["data"]["callId"], "in-1");
  EXPECT_EQ(tel->OpsNamed("Hangup").size(), 1u);
}

TEST_F(SessionTest, AnswerWithVideoAndRingingHangupRejects) {
  Start();
  auto page = Page();
  core::IncomingCall in;
  in.Remote = "9000";
  in.HasVideo = true;
  app->OnIncoming("in-v", in);
  auto r = page->Call(1, "call.answer", json{{"video", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(tel->OpsNamed("AnswerVideo").size(), 1u);

  app->OnIncoming("in-2", core::IncomingCall{"9001", "", "", false, false, false});
  auto h = page->Call(2, "call.hangup", json{{"callId", "in-2"}});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["data"]["callId"], "in-2");
  EXPECT_EQ(tel->OpsNamed("Reject").size(), 1u);
}

TEST_F(SessionTest, MessageOfExactly4MiBIsReadAndOneByteMoreEndsTheConnection) {
  Start();
  auto page = Page();
  const std::size_t limit = 4 * 1024 * 1024;
  std::string head = R"({"method":"","pad":")", tail = R"("})";
  std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), limit);
  ASSERT_TRUE(page->SendText(exact));
  auto alive = page->Call(1, "system.getState", std::nullopt);
  ASSERT_TRUE(alive);
  EXPECT_EQ((*alive)["id"], 1);

  std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;
  page->SendText(over);
  EXPECT_TRUE(page->WaitClosed(5s));
}

TEST_F(SessionTest, SilentPageIsClosedAndChattyPageStays) {
  wsapi::Options opts;
  // The chatty page sends ten times per idle limit, so that a loaded
  // machine's late send still falls well inside it.
  opts.idleTimeout = 1s;
  Start(opts);
  auto quiet = Page();
  auto chatty = Page();
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 2500ms) {
    ASSERT_TRUE(chatty->SendText("{}"));
    std::this_thread::sleep_for(100ms);  // the page's own send interval
  }
  EXPECT_TRUE(quiet->WaitClosed(testsupport::kWait));
  EXPECT_FALSE(chatty->Closed());
  auto r = chatty->Call(1, "system.getState", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
}

TEST_F(SessionTest, PingsAreAnsweredAndKeepNothingElseAlive) {
  // Pings every 50 ms answered by the page's WebSocket layer do not count
  // as messages: a page that sends nothing is still closed at the idle limit.
  wsapi::Options opts;
  opts.pingInterval = 50ms;
  opts.pongWait = 1s;
  opts.idleTimeout = 600ms;
  Start(opts);
  auto page = Page();
  // A bounded check that nothing happens: several ping rounds pass and the
  // page is still open before the idle limit.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(page->Closed());
  EXPECT_TRUE(page->WaitClosed(3s));
}

TEST_F(SessionTest, PageThatStopsReadingIsDroppedAtTheWriteLimitAndAReadingPageStays) {
  wsapi::Options opts;
  opts.writeTimeout = 300ms;
  Start(opts);
  // Writes now and then, spread over several write limits: each is judged
  // from its own start, so a page that reads keeps its connection.
  auto reading = Page();
  for (int i = 0; i < 10; ++i) {
    auto r = reading->Call(i + 1, "system.getState", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], true);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(reading->Closed());

  // A page that asks and never reads its answers: once the socket's
  // buffers are full, the write in flight stalls and the connection goes.
  // Calls in the state make each answer some kilobytes, so the server's
  // send buffer (up to 4 MiB) is full after hundreds of answers, not
  // thousands, in a slow build too.
  for (int n = 1; n <= 40; ++n) {
    core::IncomingCall in;
    in.Remote = std::to_string(9000 + n);
    app->OnIncoming("in-" + std::to_string(n), in);
  }
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.open(tcp::v4());
  sock.set_option(net::socket_base::receive_buffer_size(4096));
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  websocket::stream<tcp::socket> stalled(std::move(sock));
  stalled.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  ASSERT_TRUE(testsupport::WaitFor([&] { return srv->ConnCount() == 2; }));
  const std::string ask = R"({"id":1,"method":"system.getState"})";
  beast::error_code ec;
  for (int i = 0; i < 20000 && !ec && srv->ConnCount() == 2; ++i) stalled.write(net::buffer(ask), ec);
  // Thousands of requests wait in the socket: a slow build takes seconds
  // to answer the hundreds that fill the buffers.
  EXPECT_TRUE(testsupport::WaitFor([&] { return srv->ConnCount() == 1; }, 60s));
  EXPECT_FALSE(reading->Closed());
}

TEST_F(SessionTest, ClosedPageLeavesTheConnectionSet) {
  Start();
  {
    auto page = Page();
    testsupport::WaitFor([&] { return srv->ConnCount() >= 1; });
    EXPECT_EQ(srv->ConnCount(), 1u);
  }
  testsupport::WaitFor([&] { return srv->ConnCount() == 0; });
  EXPECT_EQ(srv->ConnCount(), 0u);
}

}  // namespace
}  // namespace wstest

namespace wstest {
namespace {

// Records the context each dial is bound to.
class CtxTelephony : public coretest::FakeTelephony {
 public:
  base::Result<std::string> Dial(const base::ContextPtr& ctx, const std::string& t) override {
    {
      std::lock_guard lk(mu);
      dialCtx = ctx;
    }
    return FakeTelephony::Dial(ctx, t);
  }
  std::mutex mu;
  base::ContextPtr dialCtx;
};

class SessionCtxTest : public ServerFixture {
 protected:
  void SetUp() override {
    tel = ctxTel;
    ServerFixture::SetUp();
  }
  std::shared_ptr<CtxTelephony> ctxTel = std::make_shared<CtxTelephony>();
};

TEST_F(SessionCtxTest, DialIsBoundToThePageConnection) {
  Start();
  auto page = Page();
  auto r = page->Call(1, "call.dial", json{{"target", "9001"}, {"name", "  张三 "}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  base::ContextPtr ctx;
  {
    std::lock_guard lk(ctxTel->mu);
    ctx = ctxTel->dialCtx;
  }
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->Done());
  page.reset();  // the page goes away before the callee answers
  EXPECT_TRUE(ctx->WaitFor(3s));
}

TEST_F(SessionTest, SystemMethodsAnswerTheirRecords) {
  Start();
  auto page = Page();
  auto aa = page->Call(1, "system.setAutoAnswer", json{{"enabled", true}});
  ASSERT_TRUE(aa);
  EXPECT_EQ((*aa)["data"], (json{{"enabled", true}}));
  EXPECT_TRUE(app->AutoAnswer());
  auto panel = page->Call(2, "system.getCallPanel", std::nullopt);
  ASSERT_TRUE(panel);
  EXPECT_TRUE((*panel)["data"].contains("callPanel"));
  EXPECT_TRUE((*panel)["data"].contains("conferencePanel"));
  auto agent = page->Call(3, "system.getAgentState", std::nullopt);
  ASSERT_TRUE(agent);
  for (const char* k : {"displayName", "agentMode", "isBusy", "isWork", "isLeave", "phoneStatus", "agentStatus"})
    EXPECT_TRUE((*agent)["data"].contains(k)) << k;
  auto state = page->Call(4, "system.getState", json(nullptr));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["data"]["autoAnswer"], true);
}

// register/unregister answer the switch asked for and the state of the
// moment; asking for the switch it already has changes nothing.
TEST_F(SessionTest, RegisterAndUnregisterAnswerTheSwitchAndTheCurrentState) {
  ASSERT_TRUE(cfg->Account.Enabled);
  Start();
  auto page = Page();
  auto same = page->Call(1, "system.register", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["data"], (json{{"enabled", true}, {"state", "unregistered"}}));
  EXPECT_TRUE(tel->OpsNamed("Register").empty());

  auto off = page->Call(2, "system.unregister", json(nullptr));
  ASSERT_TRUE(off);
  ASSERT_EQ((*off)["ok"], true) << off->dump();
  EXPECT_EQ((*off)["data"]["enabled"], false);
  EXPECT_FALSE(app->AccountSettings().Enabled);
  // The registration runs in the background: its event may come before
  // the answer, so both are read as they come.
  ASSERT_TRUE(page->Send(json{{"id", 3}, {"method", "system.register"}}));
  std::optional<json> on, ev;
  while (!on || !ev) {
    auto m = page->Next();
    ASSERT_TRUE(m) << "answer " << on.has_value() << ", event " << ev.has_value();
    if (m->value("type", "") != "event") on = m;
    else if (!ev && m->value("event", "") == "register.state") ev = m;
  }
  EXPECT_EQ((*on)["data"]["enabled"], true);
  EXPECT_TRUE(app->AccountSettings().Enabled);
  EXPECT_EQ((*ev)["data"]["account"], "8001");
}

TEST_F(SessionTest, PageThatStopsAnsweringPingsIsDropped) {
  wsapi::Options opts;
  opts.pingInterval = 50ms;
  opts.pongWait = 150ms;
  opts.idleTimeout = 30s;
  Start(opts);
  // A hand-made upgrade on a raw socket that never reads again, so no pong
  // is ever sent.
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  net::write(sock, net::buffer(req));
  std::string head;
  net::read_until(sock, net::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  testsupport::WaitFor([&] { return srv->ConnCount() >= 1; });
  ASSERT_EQ(srv->ConnCount(), 1u);
  testsupport::WaitFor([&] { return srv->ConnCount() == 0; });
  EXPECT_EQ(srv->ConnCount(), 0u);
}

}  // namespace
}  // namespace wstest

namespace wstest {
namespace {

// Keeps the release a page offered.
class RecordingUpdater : public coretest::FakeUpdater {
 public:
  base::Status Notify(const core::UpdateInfo& info) override {
    std::lock_guard lk(mu);
    got.push_back(info);
    status.Phase = "available";
    status.Info = info;
    return base::Ok();
  }
  std::mutex mu;
  std::vector<core::UpdateInfo> got;
};

TEST_F(SessionTest, NotifyUpdateTakesOnlyAddressesOnTheSiteAndNeverForce) {
  cfg->Update.URL = "https://updates.example.com/base";
  auto upd = std::make_shared<RecordingUpdater>();
  app->SetUpdater(upd);
  Start();
  auto page = Page();
  auto ok = page->Call(1, "system.notifyUpdate",
                       json{{"version", "9.9.9"},
                            {"url", "https://UPDATES.example.com:443/files/phone.exe"},
                            {"sha256", "ab"},
                            {"force", true}});
  ASSERT_TRUE(ok);
  ASSERT_EQ((*ok)["ok"], true) << ok->dump();
  EXPECT_EQ((*ok)["data"], (json{{"phase", "available"}, {"version", "9.9.9"}, {"currentVersion", core::ProgramVersion()}}));
  for (const char* bad : {"http://updates.example.com/files/phone.exe", "https://updates.example.com:8443/x",
                          "https://evil.example/x", "https://updates.example.com@evil.example/x", "notaurl"}) {
    auto r = page->Call(2, "system.notifyUpdate", json{{"version", "9.9.9"}, {"url", bad}, {"sha256", "ab"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["code"], "invalid_params") << bad;
  }
  std::lock_guard lk(upd->mu);
  ASSERT_EQ(upd->got.size(), 1u);
  EXPECT_FALSE(upd->got[0].Force);
  EXPECT_EQ(upd->got[0].SHA256, "ab");
}

}  // namespace
}  // namespace wstest

namespace wstest {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the site settings handed to the updater.
class SiteRecordingUpdater : public coretest::FakeUpdater {
 public:
  void SetUpdateConfig(const core::SiteConfigSnapshot& site) override {
    std::lock_guard lk(mu);
    sites.push_back(site);
  }
  std::mutex mu;
  std::vector<core::SiteConfigSnapshot> sites;
};

TEST_F(SessionTest, SetUpdateConfigMergesPresentMembersAndAnswersTheStoredValues) {
  char tmpl[] = "/tmp/wsapi-upd-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto path = dir / "config.json";
  cfg->Update = config::UpdateConfig{"https://updates.example.com/base", "phone-x", 30, true};
  app->SetConfigPath(path.string());
  auto upd = std::make_shared<SiteRecordingUpdater>();
  app->SetUpdater(upd);
  Start();
  auto page = Page();

  // Only the interval: site, app id and prerelease stay, the interval is
  // clamped to a day, and what is answered is what was saved.
  auto r = page->Call(1, "system.setUpdateConfig", json{{"intervalMinutes", 5000}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  const json stored = {{"url", "https://updates.example.com/base"},
                       {"appId", "phone-x"},
                       {"intervalMinutes", 1440},
                       {"prerelease", true}};
  EXPECT_EQ((*r)["data"], stored);
  EXPECT_EQ(json::parse(slurp(path))["update"]["intervalMinutes"], 1440);
  {
    std::lock_guard lk(upd->mu);
    ASSERT_EQ(upd->sites.size(), 1u);
    EXPECT_EQ(upd->sites[0].URL, "https://updates.example.com/base");
    EXPECT_EQ(upd->sites[0].Interval, std::chrono::minutes(1440));
  }

  // null is absent; present members are trimmed and normalised by the App.
  r = page->Call(2, "system.setUpdateConfig",
                 json{{"url", "  https://mirror.example/x "}, {"appId", " "}, {"intervalMinutes", nullptr},
                      {"prerelease", false}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["data"], (json{{"url", "https://mirror.example/x"},
                                {"appId", "zuro-dad-eroza"},
                                {"intervalMinutes", 1440},
                                {"prerelease", false}}));

  // Refusals leave the section as it was.
  struct Bad {
    const char* name;
    std::optional<json> params;
    const char* message;
  };
  const Bad bads[] = {
      {"no params", std::nullopt, "参数格式错误"},
      {"interval as text", json{{"intervalMinutes", "60"}}, "参数格式错误：intervalMinutes 的类型不对"},
      {"interval with a fraction", json{{"intervalMinutes", 1.5}}, "参数格式错误：intervalMinutes 的类型不对"},
      {"interval written 60.0", json{{"intervalMinutes", 60.0}}, "参数格式错误：intervalMinutes 的类型不对"},
      {"interval beyond 64 bits", json{{"intervalMinutes", 18446744073709551615ULL}},
       "参数格式错误：intervalMinutes 的类型不对"},
      {"url as number", json{{"url", 7}}, "参数格式错误：url 的类型不对"},
      {"prerelease as text", json{{"prerelease", "yes"}}, "参数格式错误：prerelease 的类型不对"},
      {"params an array", json::array({1}), "参数格式错误"},
      {"site not http", json{{"url", "ftp://mirror.example/x"}}, "更新参数无效：更新站点必须是 http/https 地址"},
  };
  for (const auto& b : bads) {
    auto e = page->Call(3, "system.setUpdateConfig", b.params);
    ASSERT_TRUE(e) << b.name;
    EXPECT_EQ((*e)["ok"], false) << b.name;
    EXPECT_EQ((*e)["error"], (json{{"code", "invalid_params"}, {"message", b.message}})) << b.name;
  }
  auto u = app->UpdateConfig();
  EXPECT_EQ(u.URL, "https://mirror.example/x");
  EXPECT_EQ(u.IntervalMins, 1440);
  std::filesystem::remove_all(dir);
}

// Where the phone's code comes from moves only for the phone's own console
// or a native program (no Origin). A page admitted through allowedOrigins
// keeps the interval, app id and pre-release switch, and may send the
// address it already has; a new address is refused, nothing is saved and
// the updater hears of nothing.
TEST_F(SessionTest, UpdateSiteMovesOnlyForTheOwnConsoleOrANativeProgram) {
  char tmpl[] = "/tmp/wsapi-site-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto path = dir / "config.json";
  cfg->Update = config::UpdateConfig{"https://updates.example.com/base", "phone-x", 30, false};
  app->SetConfigPath(path.string());
  auto upd = std::make_shared<SiteRecordingUpdater>();
  app->SetUpdater(upd);
  Start({}, wsapi::Access{{"https://crm.example.com"}, ""});
  auto origin = [&](const std::string& o) { return Headers{{"Origin", o}}; };
  struct Case {
    std::string name;
    Headers headers;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"listed page", origin("https://crm.example.com"), false},
      {"listed page, other spelling", origin("HTTPS://CRM.example.com/"), false},
      {"native program", {}, true},
      {"own console", origin(fmt::format("http://127.0.0.1:{}", port)), true},
      {"own console by name", origin(fmt::format("http://localhost:{}", port)), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto page = Page(c.headers);
    const auto section = app->UpdateConfig();
    const std::string& site = section.URL;
    const std::string before = slurp(path);
    const std::size_t told = [&] {
      std::lock_guard lk(upd->mu);
      return upd->sites.size();
    }();
    const std::string to = fmt::format("https://site{}.example/", ++n);
    auto r = page->Call(1, "system.setUpdateConfig", json{{"url", to}, {"intervalMinutes", 60}});
    ASSERT_TRUE(r) << c.name;
    if (c.moves) {
      ASSERT_EQ((*r)["ok"], true) << c.name << r->dump();
      EXPECT_EQ((*r)["data"]["url"], to) << c.name;
      EXPECT_EQ(json::parse(slurp(path))["update"]["url"], to) << c.name;
      continue;
    }
    EXPECT_EQ((*r)["error"], (json{{"code", "forbidden"}, {"message", "更新站点只能在本机设置中修改"}}))
        << c.name << r->dump();
    EXPECT_EQ(app->UpdateConfig().URL, site) << c.name;
    EXPECT_EQ(app->UpdateConfig().IntervalMins, section.IntervalMins) << c.name;
    EXPECT_EQ(slurp(path), before) << c.name;
    {
      std::lock_guard lk(upd->mu);
      EXPECT_EQ(upd->sites.size(), told) << c.name;
    }
    // Nor does it choose the releases' application id.
    auto renamed = page->Call(3, "system.setUpdateConfig", json{{"appId", "crm-app"}});
    ASSERT_TRUE(renamed) << c.name;
    EXPECT_EQ((*renamed)["error"], (json{{"code", "forbidden"}, {"message", "应用标识只能在本机设置中修改"}}))
        << c.name << renamed->dump();
    EXPECT_EQ(slurp(path), before) << c.name;
    // The rest of the section stays the page's, the address and id it has
    // included.
    auto rest = page->Call(2, "system.setUpdateConfig",
                           json{{"url", " " + site}, {"appId", section.AppID}, {"intervalMinutes", 45}, {"prerelease", true}});
    ASSERT_TRUE(rest) << c.name;
    ASSERT_EQ((*rest)["ok"], true) << c.name << rest->dump();
    EXPECT_EQ((*rest)["data"],
              (json{{"url", site}, {"appId", section.AppID}, {"intervalMinutes", 45}, {"prerelease", true}}))
        << c.name;
  }
  EXPECT_EQ(app->UpdateConfig().URL, fmt::format("https://site{}.example/", n));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wstest

namespace wstest {
namespace {

// An updater whose phases the test sets; it counts what pages asked of it.
class ScriptedUpdater : public coretest::FakeUpdater {
 public:
  base::Status Download() override {
    std::lock_guard lk(mu);
    if (status.Phase == "downloading") return base::Fail(core::ErrUpdateBusy());
    if (status.Phase != "available" && status.Phase != "failed")
      return base::Fail(core::ErrNoUpdateToDownload());
    status.Phase = "downloading";
    return base::Ok();
  }
  void Cancel() override {
    std::lock_guard lk(mu);
    if (status.Phase == "downloading") status.Phase = "available";
  }
  base::Status Apply() override {
    applied++;
    return base::Fail(base::Error::New("更新尚未下载完成"));
  }
  std::pair<core::CheckResult, base::Error> CheckNow(const base::ContextPtr& ctx) override {
    hadDeadline = ctx && ctx->Deadline().has_value();
    core::CheckResult r;
    r.Skipped = true;
    return {r, base::Error()};
  }
  core::UpdateStatus Status() override {
    std::lock_guard lk(mu);
    return status;
  }
  void Set(const std::string& phase) {
    std::lock_guard lk(mu);
    status.Phase = phase;
  }
  std::mutex mu;
  std::atomic<int> applied{0};
  std::atomic<bool> hadDeadline{false};
};

TEST_F(SessionTest, UpdateMethodsWithoutAnUpdater) {
  Start();
  auto page = Page();
  auto st = page->Call(1, "update.status", json::object());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["data"], (json{{"phase", "idle"}, {"info", {{"version", ""}, {"url", ""}}}})) << st->dump();
  auto start = page->Call(2, "update.start", json::object());
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["error"], (json{{"code", "internal"}, {"message", "更新能力不可用"}}));
  auto cancel = page->Call(3, "update.cancel", json::object());
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["data"]["phase"], "idle");
  auto check = page->Call(4, "system.checkUpdateNow", json::object());
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["error"]["code"], "internal");
}

TEST_F(SessionTest, UpdateMethodsFollowTheUpdatersPhases) {
  auto upd = std::make_shared<ScriptedUpdater>();
  app->SetUpdater(upd);
  Start();
  auto page = Page();
  upd->Set("available");
  auto apply = page->Call(1, "update.apply", json::object());
  ASSERT_TRUE(apply);
  EXPECT_EQ((*apply)["error"],
            (json{{"code", "update_not_ready"}, {"message", "更新尚未下载完成（当前状态 available）"}}));
  auto start = page->Call(2, "update.start", json::object());
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["data"]["phase"], "downloading") << start->dump();
  auto again = page->Call(3, "update.start", json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["error"], (json{{"code", "update_busy"}, {"message", "更新正在进行中"}}));
  auto cancel = page->Call(4, "update.cancel", json::object());
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["data"]["phase"], "available");

  // Ready: answered at once, installed from a task afterwards, even when
  // the installation then fails.
  upd->Set("ready");
  auto ready = page->Call(5, "update.apply", json::object());
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["data"], (json{{"phase", "ready"}, {"applying", true}}));
  EXPECT_TRUE(testsupport::WaitFor([&] { return upd->applied == 1; }));

  auto check = page->Call(6, "system.checkUpdateNow", json::object());
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["data"], (json{{"skipped", true},
                                     {"upToDate", false},
                                     {"latestVersion", ""},
                                     {"notified", false},
                                     {"reason", ""},
                                     {"text", "未配置更新站点，未检查"},
                                     {"currentVersion", core::ProgramVersion()}}));
  EXPECT_TRUE(upd->hadDeadline);
}

}  // namespace
}  // namespace wstest
