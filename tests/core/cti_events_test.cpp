// The call-centre event words: the pure transitions, and what the App does
// with them (state events, failure notices, local hang-ups).

#include <gtest/gtest.h>

#include "core/cti_internal.h"
#include "fixture.h"

namespace coretest {
namespace {

using namespace std::chrono_literals;
using core::CTIState;
using nlohmann::json;

// The agent's own number. The transitions compare it with the parties in the body to tell a
// consult by this agent from one by somebody else.
const std::string kOwn = "8001";

// This agent, 8001, is calling 8002 for advice while server call r1 is on the line. Phase and id
// are set so that the cases can show which words keep them and which clear them.
CTIState consulting() {
  CTIState st;
  st.TalkState = "consult";
  st.Consulter = "8001";
  st.Consultee = "8002";
  st.ConsultPhase = "dialing";
  st.RavuCallID = "r1";
  return st;
}
CTIState threeWay() {
  CTIState st;
  st.TalkState = "threeWay";
  st.RavuCallID = "r1";
  st.Owner = "8001";
  st.FirstParty = "9000";
  st.FirstPartyName = "客户";
  return st;
}

// Each row starts from its own state, applies one word and compares the whole JSON form. Empty
// fields are left out of that form except talkState, so a field that should have been cleared, or
// one that should have been kept, fails the row. In a member, telNo and state are written even
// when empty.
TEST(RAVUTransition, EveryWord) {
  struct Case {
    const char* name;
    CTIState before;
    std::string word;
    json body;
    json after;  // the JSON form of the state afterwards
  };
  const json call{{"callId", "r1"},     {"callerNo", "9000"}, {"callerName", "客户"}, {"calledNo", "8001"},
                  {"calledName", "坐席"}, {"agent", "8001"},   {"agentName", "小王"},   {"skillGroup", "售后"}};
  // The full call state after a lifecycle word on an empty or reset state; only the talk state and
  // the phase vary between the rows.
  auto callWith = [&](const char* talk, const char* phase) {
    json j = {{"talkState", talk},    {"ravuCallId", "r1"},   {"callerNo", "9000"}, {"callerName", "客户"},
              {"calledNo", "8001"},   {"calledName", "坐席"}, {"agent", "8001"},    {"agentName", "小王"},
              {"skillGroup", "售后"}, {"callPhase", phase}};
    return j;
  };
  CTIState withSkill;
  withSkill.TalkState = "twoParty";
  withSkill.SkillGroup = "老组";
  withSkill.RavuCallID = "r1";
  CTIState monitorSt;
  monitorSt.TalkState = "monitor";
  monitorSt.Monitor = "8001";
  monitorSt.MonitorPhase = "listening";
  // ownerName and members are filled so the rows can tell the words apart: conference_started
  // discards both, while conference_member_changed keeps them when the body has no usable
  // replacement.
  CTIState conf;
  conf.TalkState = "conference";
  conf.ConfID = "k1";
  conf.OwnerName = "老板";
  conf.Members = {{"9000", "", "talking", ""}};

  // The stored server id decides whether a ringing word belongs to the consult in progress:
  // against r1, an r1 keeps it, while r2 or a missing id starts a fresh two-party state. A value
  // of the wrong type counts as absent, as with calledNo 8003 given as a number, and the own
  // number is recognised inside sip:8001@pbx. Members that are not objects, such as "junk", are
  // skipped, but an object without a readable telNo is kept with an empty one.
  const Case cases[] = {
      {"started resets", consulting(), "call_started", call, callWith("twoParty", "dialing")},
      {"ringing from empty", {}, "call_ringing", call, callWith("twoParty", "ringing")},
      {"incoming", {}, "call_incoming", call, callWith("twoParty", "ringing")},
      {"ringing other id during consult resets", consulting(), "call_ringing", {{"callId", "r2"}, {"callerNo", "9000"}},
       {{"talkState", "twoParty"}, {"ravuCallId", "r2"}, {"callerNo", "9000"}, {"callPhase", "ringing"}}},
      {"ringing same id during consult keeps it", consulting(), "call_ringing", {{"callId", "r1"}},
       {{"talkState", "consult"}, {"consulter", "8001"}, {"consultee", "8002"}, {"consultPhase", "dialing"},
        {"ravuCallId", "r1"}}},
      {"empty id differs from a stored one", consulting(), "call_ringing", json::object(),
       {{"talkState", "twoParty"}, {"callPhase", "ringing"}}},
      {"connected keeps skill group when absent", withSkill, "call_connected", {{"callId", "r1"}},
       {{"talkState", "twoParty"}, {"ravuCallId", "r1"}, {"skillGroup", "老组"}, {"callPhase", "talking"}}},
      {"connected during three-way only rewrites id", threeWay(), "call_connected", {{"callId", "r9"}},
       {{"talkState", "threeWay"}, {"ravuCallId", "r9"}, {"owner", "8001"}, {"firstParty", "9000"},
        {"firstPartyName", "客户"}}},
      {"consult by another agent", {}, "consult_started", {{"consulter", "8005"}, {"consultee", "8001"}},
       {{"talkState", "twoParty"}, {"consultInProgress", true}}},
      {"consult by this agent", {}, "consult_started",
       {{"consulter", "sip:8001@pbx"}, {"consultee", "8002"}, {"consulteeName", "小李"}},
       {{"talkState", "consult"}, {"consulter", "sip:8001@pbx"}, {"consultee", "8002"}, {"consulteeName", "小李"},
        {"consultPhase", "dialing"}}},
      {"consult ringing without consulter keeps", consulting(), "consult_ringing", {{"consultee", 5}},
       {{"talkState", "consult"}, {"consulter", "8001"}, {"consultee", "8002"}, {"consultPhase", "ringing"},
        {"ravuCallId", "r1"}}},
      {"consult connected", consulting(), "consult_connected", {{"consulteeName", "小李"}},
       {{"talkState", "consult"}, {"consulter", "8001"}, {"consultee", "8002"}, {"consulteeName", "小李"},
        {"consultPhase", "talking"}, {"ravuCallId", "r1"}}},
      {"consult without consulter while not consulting", {}, "consult_ringing", json::object(),
       {{"talkState", "twoParty"}, {"consultInProgress", true}}},
      {"consult failed", consulting(), "consult_failed", {{"reason", "fail"}}, {{"talkState", "twoParty"}}},
      {"consult finished", consulting(), "consult_finished", json::object(), {{"talkState", "twoParty"}}},
      {"monitor started", {}, "monitor_started",
       {{"monitor", "8001"}, {"target", "8003"}, {"targetName", "小张"}, {"callerNo", "9000"}, {"calledNo", 8003}},
       {{"talkState", "monitor"}, {"monitor", "8001"}, {"target", "8003"}, {"targetName", "小张"},
        {"monitorPhase", "listening"}, {"callerNo", "9000"}}},
      {"monitor whisper", monitorSt, "monitor_whisper", {{"monitor", "x"}},
       {{"talkState", "monitor"}, {"monitor", "8001"}, {"monitorPhase", "whisper"}}},
      {"monitor intercept", monitorSt, "monitor_intercept", json::object(), {{"talkState", "twoParty"}}},
      {"three-way started clears consult", consulting(), "three_way_started",
       {{"owner", "8001"}, {"firstParty", "9000"}, {"secondParty", "8002"}, {"secondPartyName", "小李"}},
       {{"talkState", "threeWay"}, {"owner", "8001"}, {"firstParty", "9000"}, {"secondParty", "8002"},
        {"secondPartyName", "小李"}, {"ravuCallId", "r1"}}},
      {"three-way finished", threeWay(), "three_way_finished", json::object(), {{"talkState", "twoParty"}}},
      {"conference started", conf, "conference_started", {{"confId", "k2"}, {"owner", "8001"}},
       {{"talkState", "conference"}, {"confId", "k2"}, {"owner", "8001"}}},
      {"members changed", {}, "conference_members_changed",
       {{"confId", "k1"},
        {"owner", "8001"},
        {"members", json::array({{{"telNo", "9000"}, {"state", "talking"}, {"skillGroup", "售后"}}, "junk",
                                 {{"telNo", 8002}, {"displayName", "小李"}}})}},
       {{"talkState", "conference"},
        {"confId", "k1"},
        {"owner", "8001"},
        {"members", json::array({{{"telNo", "9000"}, {"state", "talking"}, {"skillGroup", "售后"}},
                                 {{"telNo", ""}, {"displayName", "小李"}, {"state", ""}}})}}},
      {"member changed without array keeps members and name", conf, "conference_member_changed",
       {{"confId", "k3"}, {"owner", "8009"}, {"members", "none"}},
       {{"talkState", "conference"}, {"confId", "k3"}, {"owner", "8009"}, {"ownerName", "老板"},
        {"members", json::array({{{"telNo", "9000"}, {"state", "talking"}}})}}},
      {"conference finished", conf, "conference_finished", json::object(), {{"talkState", "twoParty"}}},
      {"member removed changes nothing", conf, "conference_member_removed", {{"member", "8001"}}, json(conf)},
      {"unknown word", {}, "something_new", call, {{"talkState", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTIState st = c.before;
    core::applyRAVUEvent(st, c.word, c.body, kOwn);
    EXPECT_EQ(json(st), c.after);
  }
}

TEST(RAVUTransition, FailureTexts) {
  struct Case {
    std::string reason, call, consult;
  };
  // Known reasons have their own text; others are appended to the general one in full-width
  // brackets. The match is exact, so "Cancel" and "busy " with its blank count as unknown. The two
  // lists differ: "takeover" is known for calls only and "fail" for consults only.
  const Case cases[] = {
      {"", "呼叫失败", "咨询失败"},
      {"cancel", "呼叫已取消", "咨询已取消"},
      {"refuse", "呼叫未接通", "咨询未接通"},
      {"takeover", "呼叫被代接", "咨询失败（takeover）"},
      {"fail", "呼叫失败（fail）", "咨询已取消"},
      {"Cancel", "呼叫失败（Cancel）", "咨询失败（Cancel）"},
      {"busy ", "呼叫失败（busy ）", "咨询失败（busy ）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::callFailedText(c.reason), c.call) << c.reason;
    EXPECT_EQ(core::consultFailedText(c.reason), c.consult) << c.reason;
  }
}

// Telephony is installed for all these tests, because the App answers several of the words by
// hanging up, and the fake records that under "Hangup".
class EventsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    InstallTel();
  }
  // An answered incoming call from the customer, known to the server as r1.
  std::string Talking(const std::string& id = "c1") {
    // The call has to exist first: call-centre words act on a call the App already has, and
    // call_connected then ties r1 to it. The queue is drained at the end so that a test sees just
    // what it causes itself.
    Incoming(id, "9000");
    app->OnEstablished(id);
    app->OnRAVUEvent("call_connected", {{"callId", "r1"}, {"callerNo", "9000"}, {"callerName", "客户"},
                                        {"calledNo", "8001"}, {"agent", "8001"}});
    events->Drain();
    return id;
  }
  std::vector<std::string> HangupIds() {
    tel->JoinAll();
    std::vector<std::string> ids;
    // The App's hang-up tasks run on their own; wait for them through the
    // terminations they cause.
    for (auto& op : tel->OpsNamed("Hangup")) ids.push_back(op.callId);
    return ids;
  }
  // Hang-ups run on tasks of the App, so this polls the recorded operations until the id turns up.
  // It matches the App's call id, not the server's.
  bool WaitHangup(const std::string& id) {
    return WaitFor([&] {
      for (auto& op : tel->OpsNamed("Hangup"))
        if (op.callId == id) return true;
      return false;
    });
  }
  // Empties the whole queue, so events of other names are lost to later checks. It does not wait
  // and so finds just the notices published by the time it is called.
  std::vector<json> Failed() {
    std::vector<json> out;
    for (auto& ev : events->Drain())
      if (ev.Name == "cti.failed") out.push_back(*ev.Data);
    return out;
  }
};

TEST_F(EventsTest, LifecycleWordsSetPeerNameAndPublishState) {
  Incoming("c1", "9000");
  app->OnRAVUEvent("call_incoming", {{"callId", "r1"}, {"callerNo", "9000"}, {"callerName", "王先生"},
                                     {"calledNo", "8001"}, {"agent", "8001"}});
  auto ev = events->WaitFor("cti.state");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["callId"], "c1");
  EXPECT_EQ((*ev->Data)["call"]["peerName"], "王先生");
  EXPECT_EQ((*ev->Data)["call"]["cti"]["callPhase"], "ringing");
  EXPECT_EQ(app->GetCall("c1")->Remote, "9000");
  // A word without a transition still publishes the state.
  app->OnRAVUEvent("whatever", json::object());
  EXPECT_TRUE(events->WaitFor("cti.state"));
}

TEST_F(EventsTest, CallFinishedAndFailedEndTheMatchingCall) {
  auto id = Talking();
  // Another server call: ignored.
  app->OnRAVUEvent("call_finished", {{"callId", "r2"}});
  app->OnRAVUEvent("call_failed", {{"callId", "r2"}, {"reason", "cancel"}});
  tel->JoinAll();
  EXPECT_TRUE(tel->OpsNamed("Hangup").empty());
  EXPECT_TRUE(Failed().empty());

  app->OnRAVUEvent("call_failed", {{"callId", "r1"}, {"reason", "refuse"}});
  ASSERT_TRUE(WaitHangup(id));
  ASSERT_TRUE(WaitFor([&] { return app->GetCall(id)->State == core::kCallTerminated; }));
  auto failed = Failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (json{{"callId", id}, {"kind", "call"}, {"reason", "refuse"}, {"message", "呼叫未接通"}}));
  // Late copies after the call ended announce nothing more.
  app->OnRAVUEvent("call_failed", {{"callId", "r1"}, {"reason", "refuse"}});
  app->OnRAVUEvent("call_finished", {{"callId", "r1"}});
  EXPECT_TRUE(Failed().empty());
}

// The call ended before any failure was announced, so the first late call_failed still gives a
// notice. Four threads bring the same word at once, and the App must let just one through.
TEST_F(EventsTest, LateCallFailedNoticedOncePerCall) {
  auto id = Talking();
  app->OnTerminated(id, "remote_hangup");
  events->Drain();
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { app->OnRAVUEvent("call_failed", {{"callId", "r1"}, {"reason", "takeover"}}); });
  ts.clear();
  auto failed = Failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "呼叫被代接");
  EXPECT_EQ(failed[0]["callId"], id);
}

TEST_F(EventsTest, FinishedWithoutIdEndsActiveCall) {
  Incoming("c1", "9000");  // no server id yet
  // A number is no usable id, so 42 reads as none, and a finish without an id is applied to the
  // active call.
  app->OnRAVUEvent("call_finished", {{"callId", 42}});
  ASSERT_TRUE(WaitHangup("c1"));
}

TEST_F(EventsTest, ConsultTransfer) {
  auto id = Talking();
  // The receiving side: the customer becomes the remote party.
  app->OnRAVUEvent("consult_transfer",
                   {{"transferor", "8005"}, {"callerNo", "9100"}, {"callerName", "新客户"}, {"calledNo", "8001"}});
  auto ev = events->WaitFor("cti.state");
  ASSERT_TRUE(ev);
  // 8005 is not this agent, so this is the side that takes the customer over. The stored state is
  // reset, so r1 is gone and the talk state is twoParty.
  auto c = app->GetCall(id);
  EXPECT_EQ(c->Remote, "9100");
  EXPECT_EQ(c->RemoteName, "新客户");
  EXPECT_EQ(c->PeerName, "新客户");
  EXPECT_EQ(c->CTI.TalkState, "twoParty");
  EXPECT_TRUE(c->CTI.RavuCallID.empty());
  // The handing-over side hangs up without a state event.
  events->Drain();
  // The own number is found inside the SIP address, so here the agent is the one handing over and
  // its call is hung up.
  app->OnRAVUEvent("consult_transfer", {{"transferor", "sip:8001@pbx"}});
  ASSERT_TRUE(WaitHangup(id));
  for (auto& n : Names(events->Drain())) EXPECT_NE(n, "cti.state");
}

TEST_F(EventsTest, ConsultFinishedJudgedOnPhaseBefore) {
  struct Case {
    const char* phaseWord;  // the consult word that set the phase
    std::string endWord;
    json endBody;
    std::string message;  // empty: no notice
  };
  // consult_finished carries no reason, so the phase it interrupts decides: dialing gives the
  // failure text, ringing the not-answered one, and talking none, as that consult had taken place.
  // consult_failed takes its text from the reason even after talking: "fail" gives "咨询已取消".
  const Case cases[] = {
      {"consult_started", "consult_finished", json::object(), "咨询失败"},
      {"consult_ringing", "consult_finished", json::object(), "咨询未接通"},
      {"consult_connected", "consult_finished", json::object(), ""},
      {"consult_connected", "consult_failed", {{"reason", "fail"}}, "咨询已取消"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phaseWord) + " " + c.endWord);
    auto id = Talking("c" + std::to_string(n++));
    app->OnRAVUEvent(c.phaseWord, {{"consulter", "8001"}, {"consultee", "8002"}});
    ASSERT_EQ(app->GetCall(id)->CTI.TalkState, "consult");
    events->Drain();
    app->OnRAVUEvent(c.endWord, c.endBody);
    // By now the transition has already put the call back to twoParty and cleared the phase, so
    // the App must have looked at the phase before applying the word.
    EXPECT_EQ(app->GetCall(id)->CTI.TalkState, "twoParty");
    auto failed = Failed();
    if (c.message.empty()) {
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["kind"], "consult");
      EXPECT_EQ(failed[0]["message"], c.message);
    }
    app->OnTerminated(id, "remote_hangup");
  }
}

TEST_F(EventsTest, ThreeWayFinishedKeepsRemainingParty) {
  auto id = Talking();
  app->OnRAVUEvent("three_way_started", {{"owner", "8005"}, {"firstParty", "9000"}, {"secondParty", "8001"},
                                         {"thirdParty", "8002"}, {"thirdPartyName", "小李"}});
  // The owner leaves; this agent stays with the third party.
  app->OnRAVUEvent("three_way_finished", {{"agent", "8003"}, {"callerNo", "8002"}, {"calledNo", "8001"}});
  // 8001 is this agent, so the other number in the body, 8002, becomes the remote party. The body
  // has no names; "小李" comes from the thirdPartyName stored by three_way_started and has to be
  // read before the transition clears it.
  auto c = app->GetCall(id);
  EXPECT_EQ(c->CTI.TalkState, "twoParty");
  EXPECT_EQ(c->Remote, "8002");
  EXPECT_EQ(c->RemoteName, "小李");
  EXPECT_EQ(c->PeerName, "小李");
}

TEST_F(EventsTest, ConferenceMemberRemovedOnlyForThisAgent) {
  auto id = Talking();
  app->OnRAVUEvent("conference_started", {{"confId", "k1"}, {"owner", "8001"}});
  events->Drain();
  // Somebody else's removal leaves no trace: no hang-up and, unlike an unknown word, not even a
  // state event.
  app->OnRAVUEvent("conference_member_removed", {{"telNo", "9000"}});
  tel->JoinAll();
  EXPECT_TRUE(tel->OpsNamed("Hangup").empty());
  EXPECT_TRUE(events->Drain().empty());
  app->OnRAVUEvent("conference_member_removed", {{"member", "8001"}});
  EXPECT_TRUE(events->WaitFor("cti.state"));
  ASSERT_TRUE(WaitHangup(id));
}

TEST_F(EventsTest, ConferenceFinishedHangsUp) {
  auto id = Talking();
  app->OnRAVUEvent("conference_started", {{"confId", "k1"}});
  // The transition alone just returns to twoParty; the hang-up is added by the App.
  app->OnRAVUEvent("conference_finished", json::object());
  ASSERT_TRUE(WaitHangup(id));
}

// These words need a call to act on. With none, even call_failed, which otherwise announces a
// failure, stays silent.
TEST_F(EventsTest, NoActiveCallDropsEvents) {
  app->OnRAVUEvent("call_connected", {{"callId", "r1"}});
  app->OnRAVUEvent("call_finished", {{"callId", "r1"}});
  app->OnRAVUEvent("call_failed", {{"callId", ""}});
  tel->JoinAll();
  EXPECT_TRUE(events->Drain().empty());
  EXPECT_TRUE(tel->OpsNamed("Hangup").empty());
}

TEST_F(EventsTest, MalformedBodiesNeverFail) {
  auto id = Talking();
  // Four bodies that are not objects at all and one whose fields have the wrong types, each sent
  // with all eight words: forty events in a row on the same call.
  const json bodies[] = {nullptr, json::array({1, 2}), "text", 5,
                         json{{"callId", json::array()}, {"consulter", json::object()}, {"members", 3}}};
  const char* words[] = {"call_ringing", "consult_started", "monitor_started", "three_way_started",
                         "conference_members_changed", "agent_online", "consult_transfer", "three_way_finished"};
  for (const auto& b : bodies)
    for (const char* w : words) app->OnRAVUEvent(w, b);
  auto c = app->GetCall(id);
  ASSERT_TRUE(c);
  // The call must survive them all: a consult_transfer without a readable transferor, for one,
  // must not be taken as this agent handing over, which would hang up.
  EXPECT_EQ(c->State, core::kCallEstablished);
}

}  // namespace
}  // namespace coretest
