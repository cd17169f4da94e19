// The call-centre methods: the action table, the agents' list, and the wait
// for the server's result over a page's connection.

#include <gtest/gtest.h>

#include <mutex>

#include "wsapi/methods_cti.h"
#include "wsfixture.h"

namespace wstest {
namespace {

// Records each command with its parameters; a command waits for its result
// (delivered by the test through the App) as the control channel does, and
// a second one meanwhile is refused busy.
class CTITel : public coretest::FakeTelephony {
 public:
  // One accepted command as the telephony saw it. The sequence is kept so that Result can answer
  // the latest command under the number its sender is waiting for.
  struct Sent {
    std::string action;
    json params;
    std::string seq;
  };
  // Stands in for the control channel, with one command in flight at a time. A refused command is
  // neither recorded nor numbered, so the tests can count on accepted commands having consecutive
  // sequences.
  base::Result<std::string> SendCTICommand(const std::string& action, const json& params) override {
    std::lock_guard lk(mu);
    if (inFlight) return base::Fail(core::ErrCTIBusy());
    inFlight = true;
    // Numbered from the commands accepted so far: the first gets "100", the second "101". This
    // must come before the push_back, which changes the size.
    std::string seq = std::to_string(100 + sent.size());
    sent.push_back({action, params, seq});
    return seq;
  }
  // Returns a copy made under the lock, so a test can look through it while the server may still
  // be adding commands.
  std::vector<Sent> Commands() {
    std::lock_guard lk(mu);
    return sent;
  }
  // The server's answer to the command in flight.
  void Result(bool success, const std::string& code, const std::string& message, json data = json()) {
    // Needs at least one accepted command, since it answers the last one. The flag is cleared
    // before the result goes out: a page that sends its next action as soon as it has the answer
    // must not be refused as busy. The lock is released before the sink is called, so the App
    // handles the result without mu held.
    std::string seq;
    {
      std::lock_guard lk(mu);
      inFlight = false;
      seq = sent.back().seq;
    }
    sink.load()->OnCTIResult(core::CTIResult{seq, success, code, message, sent.back().action, std::move(data)});
  }
  void Free() {
    std::lock_guard lk(mu);
    inFlight = false;
  }

 private:
  std::mutex mu;
  bool inFlight = false;
  std::vector<Sent> sent;
};

// Runs a server with default options on a CTITel. The same object is held twice: tel hands it to
// the base fixture, and cti keeps its own type so that tests can read commands and deliver
// results.
class CTIMethods : public ServerFixture {
 protected:
  void SetUp() override {
    cti = std::make_shared<CTITel>();
    // Set before the base SetUp, so that the base fixture already has this telephony when it sets
    // up.
    tel = cti;
    ServerFixture::SetUp();
    Start();
  }
  // Puts the App into agent mode, without which the methods answer "cti_not_agent". Nothing here
  // takes it back, so cases that need the App outside agent mode must run first.
  void Online() { app->OnRAVUEvent("agent_online", {{"agentMode", "normal"}, {"displayName", "坐席"}}); }
  // Sends a request and waits until the telephony holds its command.
  void SendAndWaitSent(WSClient& page, const json& req, std::size_t count) {
    // The count is the total of commands since the test began, not the number of new ones, and it
    // must match exactly. A failed ASSERT returns only from this helper; the calling test goes on.
    ASSERT_TRUE(page.Send(req));
    ASSERT_TRUE(testsupport::WaitFor([&] { return cti->Commands().size() == count; }, 3s));
  }
  std::shared_ptr<CTITel> cti;
};

TEST(CTIParams, EachActionSendsWhatItsRowSays) {
  struct Case {
    const char* name;
    std::string action, target;
    std::vector<std::string> members;
    std::string member;
    long long work;
    // When error is null too, nullopt means that the action succeeds and sends no parameters,
    // which is not the same as an empty object.
    std::optional<json> want;  // the parameter map, when it succeeds
    const char* error;         // else its text
  };
  // The rows pair up around the edges: blank members make an empty list for add but an error for
  // remove, and a negative workSeconds counts as none given. Blanks are trimmed before the check,
  // the full-width space U+3000 included, while letter case is kept, so "Consult" is unknown.
  const std::vector<Case> cases = {
      {"leave sends nothing", "leave", "", {}, "", 0, std::nullopt, nullptr},
      {"setWork without seconds", "setWork", "", {}, "", 0, std::nullopt, nullptr},
      {"setWork negative", "setWork", "", {}, "", -5, std::nullopt, nullptr},
      {"setWork 120", "setWork", "", {}, "", 120, json{{"workSeconds", 120}}, nullptr},
      {"consult trimmed", " consult\t", " 1002 ", {}, "", 0, json{{"target", "1002"}}, nullptr},
      {"consult without target", "consult", "", {}, "", 0, std::nullopt, "动作 consult 需要参数 target"},
      {"transfer blank target", "transfer", " \u3000 ", {}, "", 0, std::nullopt, "动作 transfer 需要参数 target"},
      {"monitor", "monitor", "1003", {}, "", 0, json{{"target", "1003"}}, nullptr},
      {"takeover", "takeover", "1003", {}, "", 0, json{{"target", "1003"}}, nullptr},
      {"exitThreeWay needs a target", "exitThreeWay", "", {}, "", 0, std::nullopt,
       "动作 exitThreeWay 需要参数 target"},
      {"consultThreeWay without target", "consultThreeWay", "", {}, "", 0, std::nullopt, nullptr},
      {"consultTransfer with target", "consultTransfer", "9", {}, "", 0, json{{"target", "9"}}, nullptr},
      {"whisper ignores a target", "whisper", "1002", {}, "", 0, std::nullopt, nullptr},
      {"intercept", "intercept", "", {}, "", 0, std::nullopt, nullptr},
      {"add blank members as empty", "addConferenceMembers", "", {" ", ""}, "", 0, json{{"members", json::array()}},
       nullptr},
      {"add members trimmed", "addConferenceMembers", "", {" 1 ", "", "2"}, "", 0, json{{"members", {"1", "2"}}},
       nullptr},
      {"remove blank members", "removeConferenceMembers", "", {" ", ""}, "", 0, std::nullopt,
       "动作 removeConferenceMembers 需要参数 members（至少一个号码）"},
      {"remove one", "removeConferenceMembers", "", {"1"}, "", 0, json{{"members", {"1"}}}, nullptr},
      {"mute member trimmed", "muteConferenceMember", "", {}, " 7 ", 0, json{{"member", "7"}}, nullptr},
      {"unvmute without member", "unvmuteConferenceMember", "", {}, "  ", 0, std::nullopt,
       "动作 unvmuteConferenceMember 需要参数 member"},
      {"other letter case", "Consult", "1002", {}, "", 0, std::nullopt, "不支持的动作: Consult"},
      {"unknown trimmed in text", " dance ", "", {}, "", 0, std::nullopt, "不支持的动作: dance"},
      {"empty action", "", "", {}, "", 0, std::nullopt, "不支持的动作: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wsapi::ctiParams(c.action, c.target, c.members, c.member, c.work);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

// Input that is absent or is not an array gives an empty list, not an error.
TEST(CTIAgents, OnlyObjectsWithAnAgentSortedByNumber) {
  EXPECT_TRUE(wsapi::parseCTIAgents(std::nullopt).empty());
  EXPECT_TRUE(wsapi::parseCTIAgents(json{{"agent", "1"}}).empty());
  // Nine entries go in and five drop out: the string, the number, the null, the object without an
  // agent and the one with an empty agent. A displayName of the wrong type only empties that
  // field; its entry stays.
  auto list = wsapi::parseCTIAgents(json::parse(R"([
      {"agent":"1010","displayName":"乙","acd":"110:1,122:1","agentMode":"normal","agentStatus":"free"},
      "1000", 7, null,
      {"displayName":"无号"},
      {"agent":"","displayName":"空号"},
      {"agent":"1002","displayName":5,"agentStatus":"talking"},
      {"agent":"1010","displayName":"丙"},
      {"agent":"1001"}])"));
  ASSERT_EQ(list.size(), 4u);
  // The two entries for 1010 both stay, in the order they came: equal numbers are neither merged
  // nor swapped. Members that were absent are written as empty strings.
  EXPECT_EQ(json(list), json::parse(R"([
      {"agent":"1001","displayName":"","acd":"","agentMode":"","agentStatus":""},
      {"agent":"1002","displayName":"","acd":"","agentMode":"","agentStatus":"talking"},
      {"agent":"1010","displayName":"乙","acd":"110:1,122:1","agentMode":"normal","agentStatus":"free"},
      {"agent":"1010","displayName":"丙","acd":"","agentMode":"","agentStatus":""}])"));
}

TEST(CTIFailText, MessageThenCodeInFullWidthParentheses) {
  EXPECT_EQ(wsapi::ctiFailText("", ""), "CTI 操作失败");
  EXPECT_EQ(wsapi::ctiFailText("E42", ""), "CTI 操作失败（E42）");
  EXPECT_EQ(wsapi::ctiFailText("", "坐席忙"), "坐席忙");
  EXPECT_EQ(wsapi::ctiFailText("BUSY", "坐席忙"), "坐席忙（BUSY）");
}

TEST_F(CTIMethods, RefusedBeforeAnythingIsSent) {
  auto page = Page();
  struct Case {
    const char* name;
    const char* method;
    std::optional<json> params;
    bool online;
    const char* code;
    const char* message;
  };
  // The two cases outside agent mode stand first, because the first online case changes the App
  // for all that follow.
  const std::vector<Case> cases = {
      {"not an agent", "cti.action", json{{"action", "setIdle"}}, false, "cti_not_agent",
       "当前不在坐席模式，无法执行话务动作"},
      {"list while not an agent", "cti.listAgents", std::nullopt, false, "cti_not_agent",
       "当前不在坐席模式，无法获取在线座席"},
      {"no params", "cti.action", std::nullopt, true, "invalid_params", "参数格式错误"},
      {"params a list", "cti.action", json::array(), true, "invalid_params", "参数格式错误"},
      {"action a number", "cti.action", json{{"action", 3}}, true, "invalid_params",
       "参数格式错误：action 的类型不对"},
      {"members a string", "cti.action", json{{"action", "addConferenceMembers"}, {"members", "1,2"}}, true,
       "invalid_params", "参数格式错误"},
      {"member of members a number", "cti.action", json{{"action", "addConferenceMembers"}, {"members", {"1", 2}}},
       true, "invalid_params", "参数格式错误"},
      {"workSeconds with a fraction", "cti.action", json{{"action", "setWork"}, {"workSeconds", 1.5}}, true,
       "invalid_params", "参数格式错误：workSeconds 的类型不对"},
      {"target missing", "cti.action", json{{"action", "consult"}, {"target", "  "}}, true, "invalid_params",
       "动作 consult 需要参数 target"},
      {"unknown action", "cti.action", json{{"action", "Consult"}, {"target", "1"}}, true, "invalid_params",
       "不支持的动作: Consult"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.online) Online();
    auto r = page->Call(++id, c.method, c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], id);
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_EQ((*r)["error"], (json{{"code", c.code}, {"message", c.message}}));
  }
  // Checked once for the whole table: no refusal above may have reached the telephony.
  EXPECT_TRUE(cti->Commands().empty());
}

// An action waits for the result of its own sequence: another command's
// result (the desktop's) is skipped; success answers the server's data,
// failure its message and code; a second action meanwhile is busy.
TEST_F(CTIMethods, ActionIsAnsweredWithItsOwnResult) {
  Online();
  auto page = Page();
  SendAndWaitSent(*page,
                  json{{"id", "a1"}, {"method", "cti.action"}, {"params", {{"action", " transfer "}, {"target", " 1002 "}}}},
                  1);
  EXPECT_EQ(cti->Commands()[0].action, "transfer");
  EXPECT_EQ(cti->Commands()[0].params, (json{{"target", "1002"}}));

  // Call takes the next response whatever its id. That is the busy answer here, because a1 is
  // still waiting for its result.
  auto busy = page->Call("a2", "cti.action", json{{"action", "setBusy"}});
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error"], (json{{"code", "cti_busy"}, {"message", "已有 CTI 指令在途，请稍候"}}));

  // Given to the App directly rather than through cti->Result, so the telephony still counts the
  // transfer, sequence "100", as in flight.
  app->OnCTIResult(core::CTIResult{"999", true, "OK", "desktop", "setIdle", json{{"x", 1}}});
  EXPECT_FALSE(page->NextResponse(300ms)) << "another sequence's result ended the wait";
  cti->Result(true, "OK", "done", json{{"server", "sipp"}});
  auto ok = page->NextResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (json{{"id", "a1"},
                       {"type", "response"},
                       {"ok", true},
                       {"data", {{"action", "transfer"}, {"data", {{"server", "sipp"}}}, {"seq", "100"}}}}));

  // Without data the member is left out; a failure carries its text.
  const struct {
    bool success;
    const char* code;
    const char* message;
    json want;
  } results[] = {
      {true, "", "", json{{"action", "setWork"}, {"seq", "101"}}},
      {false, "E_STATE", "", json{{"code", "cti_failed"}, {"message", "CTI 操作失败（E_STATE）"}}},
      {false, "", "坐席不存在", json{{"code", "cti_failed"}, {"message", "坐席不存在"}}},
  };
  int id = 0;
  for (const auto& r : results) {
    SCOPED_TRACE(r.want.dump());
    ++id;
    // The transfer was command 1, so the request with id 1 waits for a total of 2. Its sequence is
    // "101", since the refused setBusy took no number.
    SendAndWaitSent(*page, json{{"id", id}, {"method", "cti.action"}, {"params", {{"action", "setWork"}}}},
                    static_cast<std::size_t>(id) + 1);
    // Without workSeconds the command carries a null, not an empty object.
    EXPECT_TRUE(cti->Commands().back().params.is_null()) << cti->Commands().back().params.dump();
    cti->Result(r.success, r.code, r.message);
    auto m = page->NextResponse();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["ok"], r.success);
    EXPECT_EQ(r.success ? (*m)["data"] : (*m)["error"], r.want);
  }
}

TEST_F(CTIMethods, ListAgentsAnswersTheParsedListAndItsCount) {
  Online();
  auto page = Page();
  // Unlike cti.action, this method accepts params that are not an object.
  SendAndWaitSent(*page, json{{"id", 1}, {"method", "cti.listAgents"}, {"params", "ignored"}}, 1);
  EXPECT_EQ(cti->Commands()[0].action, "listAgents");
  EXPECT_TRUE(cti->Commands()[0].params.is_null());
  // Three entries come back and the one without an agent is dropped, so the count is 2: it counts
  // the parsed list, not the server's.
  cti->Result(true, "", "", json::parse(R"([{"agent":"1002"},{"displayName":"x"},{"agent":"1001","agentStatus":"free"}])"));
  auto m = page->NextResponse();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["data"]["count"], 2);
  EXPECT_EQ((*m)["data"]["agents"][0]["agent"], "1001");
  EXPECT_EQ((*m)["data"]["agents"][1]["agent"], "1002");

  SendAndWaitSent(*page, json{{"id", 2}, {"method", "cti.listAgents"}}, 2);
  // A successful result that is not a list still answers ok, with no agents.
  cti->Result(true, "", "", json{{"agent", "1001"}});
  m = page->NextResponse();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["data"], (json{{"agents", json::array()}, {"count", 0}}));
}

// A lost result ends the wait after 3 s with "cti_timeout"; a fast request
// behind the waiting one is answered first.
TEST_F(CTIMethods, LostResultTimesOutAndDoesNotHoldOtherRequests) {
  Online();
  auto page = Page();
  SendAndWaitSent(*page, json{{"id", "slow"}, {"method", "cti.action"}, {"params", {{"action", "setIdle"}}}}, 1);
  // Taken once the command is seen, so the server's wait may already have begun; the check below
  // therefore allows 100 ms less than the 3 s.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(page->Send(json{{"id", "fast"}, {"method", "system.getState"}}));
  auto first = page->NextResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], "fast");
  // The limit is well above 3 s, so that the server's timeout ends this read and not the client's
  // own.
  auto late = page->NextResponse(6s);
  ASSERT_TRUE(late);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2900ms);
  EXPECT_EQ((*late)["id"], "slow");
  EXPECT_EQ((*late)["error"], (json{{"code", "cti_timeout"}, {"message", "CTI 指令超时（未收到 RAVU_RESULT）"}}));
}

// The end of the page's connection ends its wait at once.
TEST_F(CTIMethods, ClosedPageEndsTheWait) {
  // The result limit and the server's wait for its tasks are long here, so
  // that a wait ended by the close is told apart from one sat out: 10 s is
  // a generous bound against them.
  Stop();
  wsapi::Options opts;
  opts.ctiResultWait = 60s;
  opts.shutdownWait = 60s;
  Start(opts);
  Online();
  auto page = Page();
  SendAndWaitSent(*page, json{{"id", 1}, {"method", "cti.action"}, {"params", {{"action", "setIdle"}}}}, 1);
  // Destroying the client shuts its socket down without a close frame and joins its reader thread.
  page.reset();
  const auto closed = std::chrono::steady_clock::now();
  // The connection must be gone before Stop is called; otherwise stopping the server, and not the
  // page's close, could be what ends the wait.
  ASSERT_TRUE(testsupport::WaitFor([&] { return srv->ConnCount() == 0; }));
  // The request task is gone long before the result limit: the server
  // stops without waiting for it.
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
}

}  // namespace
}  // namespace wstest
