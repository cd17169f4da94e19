// Local panel derivation from the call and its call-centre state, and the
// "call.panel" stream.

#include <gtest/gtest.h>

#include "fixture.h"

namespace coretest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The store is built with the fixture object, before SetUp runs, so SetUp can fill it and hand it
// to the app. Its one contact is 8002; the other numbers used here, 9000 and 8003, have no entry.
// The agent's own number in these tests is 8001.
class PanelsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    InstallTel();
    store->Put({"8002", "李四", "二线", false, {}});
    app->SetContacts(store);
  }
  // Returns the call panel of the current state. A missing call panel or an unexpected conference
  // panel is recorded as a failure, and an empty panel comes back in place of a missing one, so
  // the optional is not dereferenced while empty.
  core::CallPanel Panel() {
    auto s = app->PanelState();
    EXPECT_TRUE(s.CallPanel);
    EXPECT_FALSE(s.ConferencePanel);
    return s.CallPanel.value_or(core::CallPanel{});
  }
  std::shared_ptr<FakeContactStore> store = std::make_shared<FakeContactStore>();
};

// Each row starts one call, brings it to the wanted signalling state, sends its server events and
// compares the derived panel. The titles are what the user reads, the states are the tokens other
// code compares, so both are pinned.
TEST_F(PanelsTest, StateAndTitleTable) {
  struct Case {
    const char* name;
    bool incoming;
    bool establish;
    bool hold;
    // Events sent in this order, after the establish and hold steps.
    std::vector<std::pair<std::string, json>> words;
    // legStatus is the status of the first leg and may differ from the panel state. In the row
    // connected by the server only the event reports the connection, so the panel says talking
    // while the leg still says dialing.
    std::string state, title, legStatus;
    // A consult adds a second leg once the consultee is known, hence 1 without it and 2 with it.
    // The three-way row names three parties but expects 1: 8001 is the agent's own number and
    // "(900) 0" reads as 9000 again.
    std::size_t legs;
  };
  const json consultBy{{"consulter", "8001"}, {"consultee", "8002"}};
  const Case cases[] = {
      {"incoming ringing", true, false, false, {}, "incoming", "来电", "incoming", 1},
      {"outgoing dialing", false, false, false, {}, "dialing", "拨号中", "dialing", 1},
      {"outgoing ringing", false, false, false, {{"call_ringing", {{"callId", "r1"}}}}, "ringing", "振铃中",
       "ringing", 1},
      {"outgoing connected by server", false, false, false, {{"call_connected", {{"callId", "r1"}}}}, "talking",
       "通话中", "dialing", 1},
      {"established", true, true, false, {}, "talking", "通话中", "talking", 1},
      {"held", true, true, true, {}, "talking", "通话保持中", "holding", 1},
      {"consult dialing, no consultee", true, true, false, {{"consult_started", {{"consulter", "8001"}}}},
       "consult-dialing", "咨询呼叫中", "talking", 1},
      {"consult ringing", true, true, true, {{"consult_ringing", consultBy}}, "consult-ringing", "咨询振铃中",
       "holding", 2},
      {"consult talking", true, true, false, {{"consult_connected", consultBy}}, "consult-talking", "咨询通话中",
       "talking", 2},
      {"monitoring", true, true, false, {{"monitor_started", {{"callerNo", "9000"}, {"calledNo", "8003"}}}},
       "monitoring", "监听中", "talking", 1},
      {"whispering", true, true, false, {{"monitor_whisper", json::object()}}, "whispering", "监听耳语中",
       "talking", 1},
      {"three-way", true, true, false,
       {{"three_way_started", {{"firstParty", "9000"}, {"secondParty", "8001"}, {"thirdParty", "(900) 0"}}}},
       "three-way", "三方通话中", "talking", 1},
      {"conference while ringing reads as plain", false, false, false,
       {{"call_ringing", {{"callId", "r1"}}}, {"conference_started", {{"confId", "k"}}}}, "dialing", "拨号中",
       "dialing", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    if (c.incoming) {
      // Incoming calls need a fresh id from the test; for outgoing ones Dial returns the id.
      id = Incoming("c" + std::to_string(n++), "9000");
    } else {
      auto r = app->Dial(nullptr, "9000");
      ASSERT_TRUE(r);
      id = *r;
    }
    if (c.establish) app->OnEstablished(id);
    // Hold is requested through Mute: the rows with this flag expect the leg status holding.
    if (c.hold) {
      ASSERT_TRUE(app->Mute(id, true));
    }
    // Sent last, so that the events meet a call that is already ringing, established or held as
    // the row asks.
    for (const auto& [w, b] : c.words) app->OnRAVUEvent(w, b);
    auto p = Panel();
    EXPECT_EQ(p.CallID, id);
    EXPECT_EQ(p.State, c.state);
    EXPECT_EQ(p.Title, c.title);
    ASSERT_EQ(p.CallList.size(), c.legs);
    EXPECT_EQ(p.CallList[0].CallStatus, c.legStatus);
    // The call must be gone before the next row, as a call in progress makes a later Dial fail and
    // would leave its own state in the next panel.
    ASSERT_TRUE(app->Hangup(id));
  }
  EXPECT_EQ(app->PanelState(), core::CallPanelState{});
}

// Follows one call from ringing through a consult to monitoring and checks where each leg member
// comes from.
TEST_F(PanelsTest, LegContents) {
  auto id = Incoming("c1", "9000");
  auto p = Panel();
  EXPECT_EQ(p.CallList[0].CallerNo, "9000");
  EXPECT_EQ(p.CallList[0].CalledNo, "8001");
  // A plain ringing call has no owner; one appears below, once the consult has started.
  EXPECT_TRUE(p.Owner.empty());
  app->OnEstablished(id);
  app->OnRAVUEvent("call_connected", {{"callId", "r1"}, {"skillGroup", "售后"}});
  app->OnRAVUEvent("consult_started", {{"consulter", "8001"}, {"consultee", "8002"}});
  p = Panel();
  EXPECT_EQ(p.Owner, "8001");
  ASSERT_EQ(p.CallList.size(), 2u);
  EXPECT_EQ(p.CallList[0].SkillGroup, "售后");  // from the call-centre state
  const auto& leg = p.CallList[1];
  EXPECT_EQ(leg.CallType, "consult");
  EXPECT_EQ(leg.CallerNo, "8001");
  EXPECT_EQ(leg.CalledNo, "8002");
  EXPECT_EQ(leg.Peer, (core::PanelParty{"8002", "李四", "二线"}));  // from the address book
  EXPECT_EQ(leg.CallStatus, "dialing");
  // Its start stays the first consult_started.
  auto start = leg.StartTime;
  // The repeated event leaves out the consultee, yet the second leg must survive with its old
  // start time, or a duration counted from it would jump back to zero.
  app->OnRAVUEvent("consult_started", {{"consulter", "8001"}});
  EXPECT_EQ(Panel().CallList[1].StartTime, start);

  // Monitoring replaces the consult, so the list shrinks from two legs to one.
  app->OnRAVUEvent("monitor_started", {{"target", "8003"}, {"targetName", "小张"}});
  p = Panel();
  ASSERT_EQ(p.CallList.size(), 1u);
  EXPECT_EQ(p.CallList[0].CallerNo, "9000");  // the call's remote stands in
  EXPECT_EQ(p.CallList[0].CalledNo, "8003");
  ASSERT_TRUE(p.CallList[0].Target);
  EXPECT_EQ(*p.CallList[0].Target, (core::PanelParty{"8003", "小张", ""}));
}

// Any caller can put any name in its From header: for a number the address
// book holds, the book's name and note show; a name the call-centre server
// gave comes first, with the book's note.
TEST_F(PanelsTest, TheCallersSIPNameNeverHidesTheAddressBook) {
  struct Case {
    const char* name;
    const char* remote;
    const char* remoteName;
    // Name given by the call-centre server; empty means that it gave none.
    const char* peerName;
    core::PanelParty want;
  } cases[] = {
      {"a contact", "8002", "Caller 8002", "", {"8002", "李四", "二线"}},
      {"a contact named by the server", "8002", "Caller 8002", "客户甲", {"8002", "客户甲", "二线"}},
      {"a stranger", "9000", "Caller 9000", "", {"9000", "Caller 9000", ""}},
      {"a stranger named by the server", "9000", "Caller 9000", "客户乙", {"9000", "客户乙", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::IncomingCall in;
    in.Remote = c.remote;
    in.RemoteName = c.remoteName;
    in.PeerName = c.peerName;
    const std::string id = "p" + std::to_string(++n);
    app->OnIncoming(id, in);
    auto p = Panel();
    ASSERT_EQ(p.CallList.size(), 1u);
    // Compared as JSON, which leaves out an empty name or note.
    EXPECT_EQ(json(p.CallList[0].Peer), json(c.want));
    app->OnEstablished(id);
    // The event names only the target, so the peer has to come from the call itself, with the same
    // order of names as before.
    app->OnRAVUEvent("monitor_started", {{"target", "8003"}});
    p = Panel();
    ASSERT_EQ(p.CallList.size(), 1u);
    EXPECT_EQ(json(p.CallList[0].Peer), json(c.want));  // the call stands in for the monitored caller
    // Ends the call so that the next row's panel describes its own caller.
    app->OnTerminated(id, "remote_hangup");
  }
}

// Party numbers are compared in reduced form: "sip:8001@pbx" reads as 8001, the agent's own
// number, and "9-000" as 9000, which the first party already holds. One leg of three remains.
TEST_F(PanelsTest, ThreeWaySkipsOwnAndDuplicates) {
  auto id = Incoming("c1", "9000");
  app->OnEstablished(id);
  app->OnRAVUEvent("three_way_started", {{"firstParty", "9000"}, {"firstPartyName", "客户"},
                                         {"secondParty", "sip:8001@pbx"}, {"thirdParty", "9-000"}});
  auto p = Panel();
  EXPECT_EQ(p.Owner, "8001");
  ASSERT_EQ(p.CallList.size(), 1u);
  EXPECT_EQ(p.CallList[0].Peer, (core::PanelParty{"9000", "客户", ""}));
  // A three-way leg gives its party in Peer and leaves the caller number empty.
  EXPECT_TRUE(p.CallList[0].CallerNo.empty());
}

TEST_F(PanelsTest, ConferencePanel) {
  // Supplies the agent's own name, which the member list below does not carry.
  app->OnRAVUEvent("agent_online", {{"displayName", "小王"}});
  auto id = Incoming("c1", "9000");
  app->OnEstablished(id);
  app->OnRAVUEvent("conference_started", {{"confId", "k1"}});
  app->OnRAVUEvent("conference_members_changed",
                   {{"confId", "k1"},
                    {"members", json::array({{{"telNo", "9000"}, {"state", "talking"}},
                                             {{"telNo", "8001"}, {"state", "talking"}}})}});
  auto s = app->PanelState();
  ASSERT_FALSE(s.CallPanel);
  ASSERT_TRUE(s.ConferencePanel);
  auto& cp = *s.ConferencePanel;
  EXPECT_EQ(cp.ConfID, "k1");
  EXPECT_EQ(cp.Owner, "8001");
  ASSERT_EQ(cp.MemberList.size(), 2u);
  // The event lists 9000 first, but the owner leads the panel, named from agent_online.
  EXPECT_EQ(cp.MemberList[0].Member, (core::PanelParty{"8001", "小王", ""}));
  EXPECT_TRUE(cp.MemberList[0].Owner);
  EXPECT_EQ(cp.MemberList[1].Member.Number, "9000");
  EXPECT_FALSE(cp.MemberList[1].Owner);
  // A copy, since s is assigned again below and cp refers into it.
  auto first = cp.MemberList[1].Timestamp;
  std::this_thread::sleep_for(5ms);  // so that a restamp would show
  // The new list replaces the old one. 9000 is in both and keeps its timestamp, 8001 drops out,
  // and 8002 is new and gets a later one.
  app->OnRAVUEvent("conference_member_changed",
                   {{"members", json::array({{{"telNo", "9000"}}, {{"telNo", "8002"}}})}});
  s = app->PanelState();
  ASSERT_TRUE(s.ConferencePanel);
  ASSERT_EQ(s.ConferencePanel->MemberList.size(), 2u);
  EXPECT_EQ(s.ConferencePanel->MemberList[0].Timestamp, first);
  EXPECT_GT(s.ConferencePanel->MemberList[1].Timestamp, first);
  // Offline: the owner has no name anywhere.
  app->OnRAVUEvent("agent_offline", json::object());
  app->OnRAVUEvent("conference_members_changed", {{"members", json::array({{{"telNo", "8001"}}})}});
  s = app->PanelState();
  ASSERT_TRUE(s.ConferencePanel);
  // The whole object is compared, so an empty "name" member would fail here too.
  EXPECT_EQ(json(*s.ConferencePanel)["memberList"][0]["member"], (json{{"number", "8001"}}));
  app->OnRAVUEvent("conference_members_changed", {{"members", json::array()}});
  // An empty member list is written as an empty array, unlike the empty callList of a call panel,
  // which is written as null.
  EXPECT_EQ(json(app->PanelState())["conferencePanel"]["memberList"], json::array());
}

// Events that leave the derived panel equal to the last one must not publish it again: one
// incoming call and two unknown events give a single "call.panel".
TEST_F(PanelsTest, CallPanelPublishedOnlyWhenChanged) {
  auto id = Incoming("c1", "9000");
  app->OnRAVUEvent("some_word", json::object());
  app->OnRAVUEvent("some_word", json::object());
  int panels = 0;
  for (auto& ev : events->Drain()) {
    if (ev.Name != "call.panel") continue;
    ++panels;
    ASSERT_TRUE(ev.As<core::CallPanelState>());
    EXPECT_EQ(ev.As<core::CallPanelState>()->CallPanel->State, "incoming");
  }
  EXPECT_EQ(panels, 1);
  ASSERT_TRUE(app->Hangup(id));
  auto ev = events->WaitFor("call.panel");
  ASSERT_TRUE(ev);
  // When the last call ends both members are written as null rather than left out, so a listener
  // sees that the panel is gone.
  EXPECT_EQ(*ev->Data, (json{{"callPanel", nullptr}, {"conferencePanel", nullptr}}));
  // An agent change re-derives the panel, but nothing changed.
  app->OnRAVUEvent("agent_online", json::object());
  for (auto& n : Names(events->Drain())) EXPECT_NE(n, "call.panel");
}

TEST(PanelJSON, Shapes) {
  core::CallPanel p;
  p.CallID = "c1";
  p.State = "talking";
  json j = p;
  // Empty strings and a zero start time are written, but owner and failCause are left out while
  // empty.
  EXPECT_EQ(j, (json{{"callId", "c1"}, {"agent", ""}, {"callType", ""}, {"callMode", ""}, {"state", "talking"},
                     {"startTime", 0}, {"title", ""}, {"callList", nullptr}}));
  core::CallPanelLeg leg;
  leg.Peer = {"9000", "", "vip"};
  leg.Target = core::PanelParty{"8003", "", ""};
  p.CallList.push_back(leg);
  p.Owner = "8001";
  p.FailCause = "cancel";
  j = p;
  EXPECT_EQ(j["owner"], "8001");
  EXPECT_EQ(j["failCause"], "cancel");
  EXPECT_EQ(j["callList"][0]["peer"], (json{{"number", "9000"}, {"note", "vip"}}));
  EXPECT_EQ(j["callList"][0]["target"], (json{{"number", "8003"}}));
  // Reading the JSON back gives an equal panel, so the members left out must return as empty.
  EXPECT_EQ(j.get<core::CallPanel>(), p);
}

}  // namespace
}  // namespace coretest
