// Panels pushed by the server: decoding (also of malformed bodies), the
// conversions, the call state they drive and the switch back to local
// panels when the call ends.

#include <gtest/gtest.h>

#include "fixture.h"

namespace coretest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test sends panel events to an app with the fake engine and compares two results: the panel
// that is shown and the state stored on the local call.
class ServerPanelsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    InstallTel();
  }
  // Starts an established call with 9000 and drops the events this caused, so that a later wait
  // finds those of the panel under test.
  std::string Talking(const std::string& id = "c1") {
    Incoming(id, "9000");
    app->OnEstablished(id);
    events->Drain();
    return id;
  }
  // Looks at the call panel only; a missing one is a recorded failure and gives an empty panel.
  core::CallPanel SrvPanel() {
    auto s = app->PanelState();
    EXPECT_TRUE(s.CallPanel);
    return s.CallPanel.value_or(core::CallPanel{});
  }
  // A hangup started by a panel may reach the engine after the event handler has returned, so this
  // polls for it by call id.
  bool WaitHangup(const std::string& id) {
    return WaitFor([&] {
      for (auto& op : tel->OpsNamed("Hangup"))
        if (op.callId == id) return true;
      return false;
    });
  }
  // Takes all queued events and keeps the failure notices. A second call therefore reports only
  // new ones, and other events taken here can't be waited for afterwards.
  std::vector<json> Failed() {
    std::vector<json> out;
    for (auto& ev : events->Drain())
      if (ev.Name == "cti.failed") out.push_back(*ev.Data);
    return out;
  }
};

// Body of a consult panel between 9000, 8001 and 8002. Members of extra replace those of the same
// name as a whole, so a given callList drops both default legs.
json consultBody(json extra) {
  json b{{"callId", "R1"},
         {"callMode", "CONSULT"},
         {"state", "consult-talking"},
         {"callList", json::array({{{"peer", "9000"}, {"peerName", "客户"}, {"callerNo", "9000"},
                                    {"calledNo", "8001"}},
                                   {{"callerNo", "8001"}, {"calledNo", "8002"}, {"peerName", "小李"}}})}};
  // An empty argument arrives as null, which update would not accept.
  if (extra.is_object()) b.update(extra);
  return b;
}

// The same consult looks different to each side. For the agent who owns it, or without an owner if
// a leg has the type consult, it is a consult; for anyone else it is a plain two-party call with a
// consult in progress. Owner and leg type are compared without surrounding blanks.
TEST_F(ServerPanelsTest, ConsultSeenFromTheConsultedSideAndTheInitiator) {
  struct Case {
    const char* name;
    json body;
    // An empty consultee only skips the check of the name, because that row's consult leg carries
    // none.
    std::string state, title, talkState, consultee;
    bool inProgress;
  };
  const Case cases[] = {
      {"another agent owns it", consultBody({{"owner", "8005"}}), "talking", "通话中", "twoParty", "", true},
      {"this agent owns it", consultBody({{"owner", " 8001 "}}), "consult-talking", "咨询通话中", "consult", "8002",
       false},
      {"no owner, a consult leg", consultBody({{"callList", json::array({{{"peer", "9000"}},
                                                                          {{"callerNo", "8001"},
                                                                           {"calledNo", "8002"},
                                                                           {"callType", " Consult "}}})}}),
       "consult-talking", "咨询通话中", "consult", "", false},
      {"no owner, no consult leg", consultBody({}), "talking", "通话中", "twoParty", "", true},
      {"owner with ideographic blanks", consultBody({{"owner", "\u30008001\u00a0"}}), "consult-talking", "咨询通话中",
       "consult", "8002", false},
      // The panel's rewrite compares the mode as sent; the call state trims it.
      {"mode with blanks keeps the panel state", consultBody({{"callMode", " consult "}, {"owner", "8005"}}),
       "consult-talking", "咨询通话中", "twoParty", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = Talking("c" + std::to_string(n++));
    app->OnRAVUEvent("call_panel_updated", c.body);
    auto ev = events->WaitFor("cti.state");
    ASSERT_TRUE(ev);
    auto p = SrvPanel();
    // The panel keeps the server's call id, not the id of the local call.
    EXPECT_EQ(p.CallID, "R1");
    EXPECT_EQ(p.State, c.state);
    EXPECT_EQ(p.Title, c.title);
    auto call = app->GetCall(id);
    EXPECT_EQ(call->CTI.TalkState, c.talkState);
    EXPECT_EQ(call->CTI.ConsultInProgress, c.inProgress);
    // The id in the panel is not copied into the call's state.
    EXPECT_TRUE(call->CTI.RavuCallID.empty());
    if (c.talkState == "consult") {
      EXPECT_EQ(call->CTI.ConsultPhase, "talking");
      // Leg of callType consult, else the last leg.
      EXPECT_EQ(call->CTI.Consultee, "8002");
      if (!c.consultee.empty()) {
        EXPECT_EQ(call->CTI.ConsulteeName, "小李");
      }
    }
    // Ending the call also ends server mode, so each row starts from local panels.
    app->OnTerminated(id, "remote_hangup");
  }
}

// Mode and state are matched in any case. The peer is the given one or, failing that, the end that
// is not this agent. The target is then the other end: 8001 to 9000 gives target 8001, and 8003 to
// 9001 with peer 9001 gives 8003.
TEST_F(ServerPanelsTest, LegsPeersAndMonitorTargets) {
  auto id = Talking();
  app->OnRAVUEvent("call_panel_updated",
                   {{"callId", "R1"},
                    {"callMode", "Monitor"},
                    {"state", "WHISPERING"},
                    {"startTime", 1700000000123},
                    {"callList", json::array({
                                     {{"callerNo", "8001"}, {"calledNo", "9000"}, {"startTime", 5.0}},
                                     {{"callerNo", "8003"}, {"calledNo", "9001"}, {"peer", "9001"},
                                      {"ringingTime", 1.5}},
                                     {{"callerNo", ""}, {"calledNo", "8001"}},
                                     "junk",
                                 })}});
  auto p = SrvPanel();
  EXPECT_EQ(p.State, "whispering");
  EXPECT_EQ(p.Title, "监听耳语中");
  EXPECT_EQ(p.StartTime, 1700000000123);
  // The third leg has a blank caller and the agent's own number as called, so nobody is left as
  // its peer; the fourth is not an object.
  ASSERT_EQ(p.CallList.size(), 2u);  // the empty peers are dropped
  EXPECT_EQ(p.CallList[0].Peer.Number, "9000");  // callerNo is own: calledNo
  EXPECT_EQ(p.CallList[0].CallStatus, "talking");
  // 5.0 has no fraction and is accepted as 5.
  EXPECT_EQ(p.CallList[0].StartTime, 5);
  ASSERT_TRUE(p.CallList[0].Target);
  EXPECT_EQ(p.CallList[0].Target->Number, "8001");
  EXPECT_EQ(p.CallList[1].Peer.Number, "9001");
  EXPECT_EQ(p.CallList[1].RingingTime, 0);  // a fraction is not an integer
  ASSERT_TRUE(p.CallList[1].Target);
  EXPECT_EQ(p.CallList[1].Target->Number, "8003");
  auto c = app->GetCall(id);
  EXPECT_EQ(c->CTI.TalkState, "monitor");
  EXPECT_EQ(c->CTI.MonitorPhase, "whisper");
  // With two monitored legs the call state takes both numbers from the first.
  EXPECT_EQ(c->CTI.Monitor, "8001");
  EXPECT_EQ(c->CTI.Target, "9000");
}

TEST_F(ServerPanelsTest, MalformedMembersReadAsEmpty) {
  auto id = Talking();
  // Each member has the wrong type in its own way: a number as state, an array as mode, a time in
  // quotes and an object in place of the leg list. None of them may spoil the members that are
  // readable.
  app->OnRAVUEvent("call_panel_updated", {{"CALLID", "R1"},
                                          {"state", 7},
                                          {"callMode", json::array()},
                                          {"startTime", "1700000000000"},
                                          {"failCause", json::object()},
                                          {"callList", {{"peer", "9000"}}}});
  auto p = SrvPanel();
  EXPECT_EQ(p.CallID, "R1");  // a key in another case still matches
  // The unusable state is treated as absent, and the panel shows talking.
  EXPECT_EQ(p.State, "talking");
  EXPECT_EQ(p.StartTime, 0);
  EXPECT_TRUE(p.CallList.empty());
  // An object as failCause is no cause, so no notice goes out.
  EXPECT_TRUE(Failed().empty());
  EXPECT_EQ(app->GetCall(id)->CTI.TalkState, "twoParty");
  // Any body at all is read.
  for (const json& b : {json(nullptr), json(5), json("x"), json::array({1})}) {
    app->OnRAVUEvent("call_panel_updated", b);
    app->OnRAVUEvent("conference_panel_updated", json{{"memberList", b}, {"confId", b}});
  }
  ASSERT_TRUE(WaitHangup(id));  // an empty conference panel ends the call
}

// Holding shows in the panel's title only; the call state stays a two-party call in its talking
// phase.
TEST_F(ServerPanelsTest, TwoPartyAndThreeWayStates) {
  auto id = Talking();
  app->OnRAVUEvent("call_panel_updated", {{"callId", "R1"}, {"state", "Holding"},
                                          {"callList", json::array({{{"peer", "9000"}, {"peerName", "王先生"},
                                                                     {"skillGroup", "售后"}}})}});
  auto c = app->GetCall(id);
  EXPECT_EQ(c->CTI.TalkState, "twoParty");
  EXPECT_EQ(c->CTI.CallPhase, "talking");
  EXPECT_EQ(c->CTI.SkillGroup, "售后");
  // The peer's name goes to the call itself, not to its call-centre state.
  EXPECT_EQ(c->PeerName, "王先生");
  EXPECT_EQ(SrvPanel().Title, "通话保持中");
  // Of the five legs, the one with peer 8001 is the agent and is skipped. The next gives 8002,
  // since its caller is the agent, so the parties are 9000, 8002 and 8003, and 8004 finds no place
  // left.
  app->OnRAVUEvent("call_panel_updated",
                   {{"callId", "R1"},
                    {"callMode", "three-way"},
                    {"state", "three-way"},
                    {"callList", json::array({{{"peer", "9000"}, {"peerName", "客户"}},
                                              {{"peer", "8001"}},
                                              {{"callerNo", "8001"}, {"calledNo", "8002"}, {"peerName", "小李"}},
                                              {{"peer", "8003"}},
                                              {{"peer", "8004"}}})}});
  c = app->GetCall(id);
  EXPECT_EQ(c->CTI.TalkState, "threeWay");
  EXPECT_EQ(c->CTI.Owner, "8001");
  EXPECT_EQ(c->CTI.FirstParty, "9000");
  EXPECT_EQ(c->CTI.SecondParty, "8002");
  EXPECT_EQ(c->CTI.SecondPartyName, "小李");
  EXPECT_EQ(c->CTI.ThirdParty, "8003");
  EXPECT_EQ(SrvPanel().State, "three-way");
}

// The same panel may arrive many times, so a notice is repeated only when the cause changes:
// cancel twice gives one, refuse after it gives another.
TEST_F(ServerPanelsTest, FailureNoticedOncePerCallAndCause) {
  auto id = Talking();
  json b{{"callId", "R1"}, {"failCause", "cancel"}};
  app->OnRAVUEvent("call_panel_updated", b);
  app->OnRAVUEvent("call_panel_updated", b);
  auto failed = Failed();
  ASSERT_EQ(failed.size(), 1u);
  // The reason is the cause as sent, with the server's call id; the message is the text for the
  // user.
  EXPECT_EQ(failed[0], (json{{"callId", "R1"}, {"kind", "call"}, {"reason", "cancel"}, {"message", "呼叫已取消"}}));
  b["failCause"] = "refuse";
  app->OnRAVUEvent("call_panel_updated", b);
  failed = Failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "呼叫未接通");
  // This flag reads false even after two notices, so it does not tell whether one went out.
  EXPECT_FALSE(app->GetCall(id)->CTI.failNoticed);
}

TEST_F(ServerPanelsTest, ConferencePanelOwnerFirstAndEndHangsUp) {
  app->OnRAVUEvent("agent_online", {{"displayName", "小王"}});
  auto id = Talking();
  // Stores a call panel first, so that the conference panel has one to displace.
  app->OnRAVUEvent("call_panel_updated", {{"callId", "R1"}});
  app->OnRAVUEvent("conference_panel_updated",
                   {{"confId", "K1"},
                    {"memberList", json::array({{{"member", "9000"}, {"state", "talking"}, {"timestamp", 10}},
                                                {{"member", "8002"}, {"memberName", "小李"}},
                                                {{"member", "8001"}, {"owner", true}, {"intercom", true}}})}});
  auto s = app->PanelState();
  ASSERT_FALSE(s.CallPanel);  // forgotten by the conference panel
  ASSERT_TRUE(s.ConferencePanel);
  EXPECT_EQ(s.ConferencePanel->Owner, "8001");
  ASSERT_EQ(s.ConferencePanel->MemberList.size(), 3u);
  // The owner was sent last and without a name. It moves to the front and is named from
  // agent_online, while the other two keep their order.
  EXPECT_EQ(s.ConferencePanel->MemberList[0].Member, (core::PanelParty{"8001", "小王", ""}));
  EXPECT_TRUE(s.ConferencePanel->MemberList[0].Intercom);
  EXPECT_EQ(s.ConferencePanel->MemberList[1].Member.Number, "9000");
  EXPECT_EQ(s.ConferencePanel->MemberList[1].Timestamp, 10);
  EXPECT_EQ(s.ConferencePanel->MemberList[2].Member.Name, "小李");
  auto c = app->GetCall(id);
  EXPECT_EQ(c->CTI.TalkState, "conference");
  EXPECT_EQ(c->CTI.Owner, "8001");
  EXPECT_EQ(c->CTI.Members.size(), 3u);
  // Call events are ignored in server mode.
  app->OnRAVUEvent("call_finished", json::object());
  app->OnRAVUEvent("conference_finished", json::object());
  // Waits for pending engine work; without it a wrong hangup could still be on its way when the
  // list is checked.
  tel->JoinAll();
  EXPECT_TRUE(tel->OpsNamed("Hangup").empty());
  events->Drain();
  // No members means that the conference is over: the state is cleared and published, and then the
  // call is hung up.
  app->OnRAVUEvent("conference_panel_updated", {{"confId", "K1"}, {"memberList", json::array()}});
  auto ev = events->WaitFor("cti.state");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["call"]["cti"], (json{{"talkState", ""}}));
  ASSERT_TRUE(WaitHangup(id));
  // The call ended: local panels again, the next call starts local.
  ASSERT_TRUE(WaitFor([&] { return !app->HasActiveCall(); }));
  EXPECT_EQ(app->PanelState(), core::CallPanelState{});
  auto id2 = Talking("c2");
  EXPECT_EQ(app->PanelState().CallPanel->CallID, id2);
  // The event that is ignored in server mode works again for the new call.
  app->OnRAVUEvent("call_connected", {{"callId", "R2"}});
  EXPECT_EQ(app->GetCall(id2)->CTI.RavuCallID, "R2");
}

// An empty conference panel ends a running call, but here there is none. It hangs up nothing and
// still switches to server panels.
TEST_F(ServerPanelsTest, PanelsWhileIdle) {
  app->OnRAVUEvent("conference_panel_updated", json::object());
  tel->JoinAll();
  EXPECT_TRUE(tel->OpsNamed("Hangup").empty());
  // Server mode from the start of the next call: both panels null.
  auto id = Talking();
  EXPECT_EQ(app->PanelState(), core::CallPanelState{});
  app->OnRAVUEvent("call_connected", {{"callId", "R9"}});
  EXPECT_TRUE(app->GetCall(id)->CTI.RavuCallID.empty());
  // An empty call panel during the call clears its state and keeps the call.
  app->OnRAVUEvent("call_panel_updated", {{"callId", "R1"}, {"state", "talking"}});
  ASSERT_EQ(app->GetCall(id)->CTI.TalkState, "twoParty");
  // A call id of blanks counts as an empty panel. The state is filled just before, so that the
  // clearing can be seen.
  app->OnRAVUEvent("call_panel_updated", {{"callId", "  "}});
  EXPECT_EQ(app->GetCall(id)->CTI.TalkState, "");
  EXPECT_EQ(app->PanelState(), core::CallPanelState{});
  // Unicode blanks make a blank call id as well.
  app->OnRAVUEvent("call_panel_updated", {{"callId", "R1"}, {"state", "talking"}});
  ASSERT_EQ(app->GetCall(id)->CTI.TalkState, "twoParty");
  app->OnRAVUEvent("call_panel_updated", {{"callId", "\u3000\u00a0"}});
  EXPECT_EQ(app->GetCall(id)->CTI.TalkState, "");
  EXPECT_EQ(app->PanelState(), core::CallPanelState{});
  tel->JoinAll();
  // Clearing the call panel, unlike an empty conference panel, must never end the call.
  EXPECT_TRUE(tel->OpsNamed("Hangup").empty());
}

}  // namespace
}  // namespace coretest
