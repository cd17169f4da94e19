/*
 * Drives the App as the telephony engine would, by calling its On... callbacks directly or through
 * the fake engine, and checks what comes out in three places: the events on the bus, the snapshot
 * from State(), and the rows in the call log. A callback first changes the record in the call
 * table, and the event then carries a copy of that record. Waiting for an event consumes it, so a
 * second wait for the same name gets the next one. The App has no engine until InstallTel or
 * SetTel gives it one.
 */
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "fixture.h"

namespace coretest {
namespace {

using nlohmann::json;
using testing::ElementsAre;

// Emptiness takes three shapes in this JSON: "registrars" and "update" are missing keys,
// "recentDial" is null, and "calls" is an empty array. A reader of the state has to handle each of
// them.
TEST_F(AppFixture, StateRightAfterConstruction) {
  json j = app->State();
  EXPECT_EQ(j["register"]["state"], "unregistered");
  EXPECT_FALSE(j["register"].contains("registrars"));
  EXPECT_TRUE(j["calls"].is_array());
  EXPECT_TRUE(j["calls"].empty());
  EXPECT_FALSE(j.contains("update"));
  EXPECT_TRUE(j["recentDial"].is_null());
  EXPECT_EQ(j["autoAnswer"], false);
  EXPECT_EQ(j["instance"], 0);
  EXPECT_EQ(j["video"], (json{{"remote", {{"rotation", 0}, {"mirror", false}}},
                              {"local", {{"rotation", 0}, {"mirror", false}}}}));
  EXPECT_EQ(j["updateConfig"],
            (json{{"url", ""}, {"appId", "zuro-dad-eroza"}, {"intervalMinutes", 5}, {"prerelease", false}}));
  EXPECT_EQ(j["agentMode"], "none");  // the agent is offline
  EXPECT_EQ(j["version"], core::ProgramVersion());
  EXPECT_EQ(app->Bus(), bus);
  EXPECT_EQ(app->Config(), cfg);  // the live record, not a copy
}

TEST_F(AppFixture, StateShowsUpdaterOnlyOutsideIdle) {
  auto upd = std::make_shared<FakeUpdater>();
  app->SetUpdater(upd);
  // Installing an updater is not enough to show it: the update stays out of the state until the
  // phase below moves on from its starting value.
  EXPECT_FALSE(app->State().Update.has_value());
  upd->status.Phase = "available";
  upd->status.Info.Version = "2.0.0";
  json j = app->State();
  ASSERT_TRUE(j.contains("update"));
  EXPECT_EQ(j["update"]["phase"], "available");
  EXPECT_EQ(j["update"]["info"]["version"], "2.0.0");
}

// Start runs twice on the same App. Without an engine it still publishes "system.ready" but
// registers nothing; once the engine is installed, the second Start registers the account.
TEST_F(AppFixture, StartPublishesReadyAndRegistersEnabledAccount) {
  app->Start(base::Context::Background());
  auto ready = events->WaitFor("system.ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready->Data)["version"], core::ProgramVersion());
  EXPECT_TRUE(tel->OpsNamed("Register").empty());  // no telephony yet

  InstallTel();
  app->Start(base::Context::Background());
  auto st = events->WaitFor("register.state");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st->Data)["state"], "registering");
  EXPECT_EQ((*st->Data)["account"], "8001");
  EXPECT_TRUE((*st->Data)["registrars"].is_null());
  // "registering" was consumed by the wait above, so this one gets the follow-up event. Both must
  // be published, in this order.
  st = events->WaitFor("register.state");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st->Data)["state"], "registered");
  ASSERT_EQ(tel->OpsNamed("Register").size(), 1u);
  EXPECT_EQ(tel->OpsNamed("Register")[0].arg, "8001");
  EXPECT_EQ(app->Registration().State, "registered");
}

TEST_F(AppFixture, StartSkipsDisabledOrIncompleteAccount) {
  InstallTel();
  for (auto change : std::vector<std::function<void()>>{[&] { cfg->Account.Enabled = false; },
                                                        [&] { cfg->Account.Server.clear(); },
                                                        [&] { cfg->Account.Account_.clear(); }}) {
    // Going back to the defaults undoes the change of the previous pass, so each Start sees one
    // altered field and not a pile of them.
    cfg->Account = config::Default().Account;
    cfg->Account.Account_ = "8001";
    cfg->Account.Server = "pbx.example";
    change();
    app->Start(base::Context::Background());
  }
  ASSERT_TRUE(events->WaitFor("system.ready"));
  EXPECT_TRUE(tel->OpsNamed("Register").empty());
}

// When the engine's Register returns an error, the App stores its text as the reason and sets the
// state to "failed", but publishes nothing. Anyone who needs to know has to read Registration() or
// State().
TEST_F(AppFixture, RegisterFailureIsRecordedWithoutEvent) {
  tel->Fail("Register", base::Error::New("未配置 SIP 账户"));
  InstallTel();
  app->Start(base::Context::Background());
  ASSERT_TRUE(events->WaitFor("system.ready"));
  // The registration task records the failure; wait for it through State.
  WaitFor([&] { return app->Registration().State == "failed"; });
  EXPECT_EQ(app->Registration().State, "failed");
  EXPECT_EQ(app->Registration().Reason, "未配置 SIP 账户");
  EXPECT_EQ(app->Registration().Account, "8001");
  // This proves an absence, so it uses up the whole 50 ms. It comes after the wait for "failed",
  // when the failure is already recorded.
  EXPECT_FALSE(events->WaitFor("register.state", std::chrono::milliseconds(50)));
}

TEST_F(AppFixture, RegistrarStatesAreShownWhenTheEngineOffersThem) {
  auto rtel = std::make_shared<FakeTelephonyWithRegistrars>();
  rtel->sink = app.get();
  // The fields are server, domain, ok and reason, in that order. The second entry has a bracketed
  // IPv6 address with a port, which must come through unchanged.
  rtel->states = {{"pbx.example", "", true, ""}, {"[::1]:5070", "corp", false, "408 Request Timeout"}};
  app->SetTel(rtel);
  app->OnRegisterState("failed", "408 Request Timeout");
  auto ev = events->WaitFor("register.state");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["reason"], "408 Request Timeout");
  ASSERT_EQ((*ev->Data)["registrars"].size(), 2u);
  EXPECT_EQ((*ev->Data)["registrars"][1], (json{{"server", "[::1]:5070"},
                                                {"domain", "corp"},
                                                {"ok", false},
                                                {"reason", "408 Request Timeout"}}));
  json st = app->State();
  EXPECT_EQ(st["register"]["registrars"].size(), 2u);
  EXPECT_EQ(st["register"]["state"], "failed");
  // Repeated states are published again.
  app->OnRegisterState("failed", "408 Request Timeout");
  EXPECT_TRUE(events->WaitFor("register.state"));
}

TEST_F(AppFixture, SetTelInstallsPeerNameLookup) {
  auto store = std::make_shared<FakeContactStore>();
  store->Put({"8002", "李四", "", false, {}});
  app->SetContacts(store);
  InstallTel();
  ASSERT_TRUE(tel->lookup);
  // The lookup reduces the URI to its user part before asking the contacts:
  // "sip:8002@pbx;transport=tcp" becomes 8002. Unknown and blank numbers give an empty name, not
  // an error.
  EXPECT_EQ(tel->lookup("sip:8002@pbx;transport=tcp"), "李四");
  EXPECT_EQ(tel->lookup("7777"), "");
  EXPECT_EQ(tel->lookup(" "), "");
}

// ---- call table and callbacks ----

TEST_F(AppFixture, SelfCallIsAnnouncedButNotLogged) {
  // The caller has the account's own number, 8001. The call is announced and enters the table like
  // others, but gets no row in the log, so the count moves only with c2.
  Incoming("c1", "\"Me\" <sip:8001@pbx.example;transport=udp>");
  auto ev = events->WaitFor("call.incoming");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["callId"], "c1");
  EXPECT_EQ((*ev->Data)["call"]["remoteName"], "");  // placeholder cleaned
  EXPECT_EQ(callLog->Starts(), 0);
  Incoming("c2", "9000");
  EXPECT_EQ(callLog->Starts(), 1);
  EXPECT_EQ(app->State().Calls.size(), 2u);
}

// An incoming call counts as missed when it ends unanswered and the end did not come from this
// side. The event and the log row must agree on that.
TEST_F(AppFixture, MissedCallRule) {
  InstallTel();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> end;
    std::string reason;
    bool missed;
  };
  std::vector<Case> cases = {
      {"caller cancels", [&](auto& id) { app->OnTerminated(id, "remote_cancel"); }, "remote_cancel", true},
      {"rejected here", [&](auto& id) { ASSERT_TRUE(app->Reject(id, 0)); }, "rejected", false},
      {"hung up here", [&](auto& id) { ASSERT_TRUE(app->Hangup(id)); }, "local_hangup", false},
      {"answer fails", [&](auto& id) { app->OnTerminated(id, "failed"); }, "failed", true},
      {"answered then remote bye",
       [&](auto& id) {
         // Only this step separates the case from a missed call: once answered, an end from the
         // remote side no longer counts as one.
         app->OnEstablished(id);
         app->OnTerminated(id, "remote_hangup");
       },
       "remote_hangup", false},
  };
  int n = 0;
  for (auto& c : cases) {
    // Log rows are looked up by call id, so each case needs its own id to find its own row.
    std::string id = "m" + std::to_string(++n);
    Incoming(id);
    c.end(id);
    // For Reject and Hangup no callback is made by hand; the fake engine reports the end itself,
    // with the reason listed in the case.
    auto ev = events->WaitFor("call.terminated");
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ((*ev->Data)["callId"], id);
    EXPECT_EQ((*ev->Data)["reason"], c.reason) << c.name;
    EXPECT_EQ((*ev->Data)["missed"], c.missed) << c.name;
    EXPECT_EQ((*ev->Data)["call"]["state"], "terminated");
    auto row = callLog->Rows().at(id);
    EXPECT_EQ(row.rec.Missed, c.missed) << c.name;
    EXPECT_EQ(row.rec.Reason, c.reason) << c.name;
  }
  ASSERT_EQ(tel->OpsNamed("Reject").size(), 1u);
  // The case passed 0 as the code, and the engine received 486, so 0 stands for the default
  // answer.
  EXPECT_EQ(tel->OpsNamed("Reject")[0].arg, "486");
}

TEST_F(AppFixture, RepeatedEndAndFailureKeepTheFirstRecordedEnd) {
  InstallTel();
  Incoming("a");
  app->OnTerminated("a", "remote_cancel");
  app->OnTerminated("a", "remote_cancel");
  std::vector<core::Event> ends;
  for (auto& e : events->Drain())
    if (e.Name == "call.terminated") ends.push_back(e);
  // Both reports are published, but only the first finds the call still unanswered and live. The
  // second says missed false, and the log must not take that over.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ((*ends[0].Data)["missed"], true);
  EXPECT_EQ((*ends[1].Data)["missed"], false);
  EXPECT_EQ(callLog->Rows().at("a").rec.Missed, true);

  // This dial goes out only because "a" has ended; a live call would make the App refuse it.
  auto id = app->Dial(nullptr, "9001");
  ASSERT_TRUE(id);
  app->OnFailed(*id, "486 Busy Here");
  app->OnTerminated(*id, "failed");
  std::vector<std::string> names;
  std::vector<json> payloads;
  for (auto& e : events->Drain()) {
    if (e.Name == "call.failed" || e.Name == "call.terminated") {
      names.push_back(e.Name);
      payloads.push_back(*e.Data);
    }
  }
  ASSERT_THAT(names, ElementsAre("call.failed", "call.terminated"));
  EXPECT_EQ(payloads[0]["reason"], "486 Busy Here");
  EXPECT_EQ(payloads[0]["missed"], false);
  EXPECT_EQ(payloads[0]["ctiManaged"], false);
  EXPECT_EQ(payloads[1]["reason"], "failed");
  EXPECT_EQ(callLog->Rows().at(*id).rec.Reason, "486 Busy Here");
  // The log is told of both ends, yet its row keeps the first reason, "486 Busy Here", which says
  // more than the bare "failed" that follows.
  EXPECT_EQ(callLog->Rows().at(*id).finishes, 2);
}

TEST_F(AppFixture, UnknownIdsChangeNothingButVideoIsParked) {
  app->OnRinging("ghost", true);
  app->OnEstablished("ghost");
  app->OnTerminated("ghost", "remote_hangup");
  app->OnFailed("ghost", "500");
  core::VideoState vs{true, true, false, false, 320, 240};
  // Video may be reported before its call is known. The App keeps that state under the id and
  // merges it when the call arrives, whereas the four reports above are dropped.
  app->OnVideoState("later", vs);
  EXPECT_TRUE(events->Drain().empty());
  EXPECT_TRUE(app->State().Calls.empty());
  EXPECT_EQ(callLog->Starts(), 0);

  Incoming("later");
  auto c = app->GetCall("later");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Video, vs);
  EXPECT_TRUE(c->HasVideo);
  // Merged once: a second record store does not see it again.
  app->OnRinging("later", true);
  auto ev = events->WaitFor("call.ringing");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["earlyMedia"], true);
  EXPECT_EQ((*ev->Data)["call"]["video"]["width"], 320);
}

TEST_F(AppFixture, VideoStateUpdatesRecordAndNeverClearsHasVideo) {
  Incoming("v");
  app->OnVideoState("v", {true, true, true, true, 640, 480});
  auto ev = events->WaitFor("call.video");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["call"]["hasVideo"], true);
  // An empty state means no video is negotiated now. HasVideo stays true all the same, since it
  // records that the call had video at some point.
  app->OnVideoState("v", {});
  ev = events->WaitFor("call.video");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["call"]["hasVideo"], true);
  EXPECT_EQ((*ev->Data)["call"]["video"]["negotiated"], false);
}

TEST_F(AppFixture, EstablishedMarksAnsweredAndEventsCarryContact) {
  auto store = std::make_shared<FakeContactStore>();
  store->Put({"9000", "客户甲", "重要", true, {}});
  app->SetContacts(store);
  Incoming("e", "sip:9000@gw");
  auto inc = events->WaitFor("call.incoming");
  ASSERT_TRUE(inc);
  EXPECT_EQ((*inc->Data)["call"]["contact"], (json{{"name", "客户甲"}, {"note", "重要"}, {"starred", true}}));
  app->OnEstablished("e");
  auto est = events->WaitFor("call.established");
  ASSERT_TRUE(est);
  EXPECT_EQ((*est->Data)["call"]["state"], "established");
  // A default time point stands for a call that was never answered, so any other value shows the
  // answer reached the log.
  EXPECT_NE(callLog->Rows().at("e").rec.AnsweredAt, core::TimePoint{});
  // Contacts live only in copies handed out.
  EXPECT_FALSE(app->GetCall("e")->Contact.has_value());
  EXPECT_TRUE(app->State().Calls.at(0).Contact.has_value());
}

TEST_F(AppFixture, StateListsCallsInCreationOrder) {
  // These ids are out of alphabetical order on purpose: a table listed by key would give a, m, z.
  for (auto id : {"z", "a", "m"}) Incoming(id);
  auto st = app->State();
  ASSERT_EQ(st.Calls.size(), 3u);
  EXPECT_EQ(st.Calls[0].ID, "z");
  EXPECT_EQ(st.Calls[1].ID, "a");
  EXPECT_EQ(st.Calls[2].ID, "m");
  EXPECT_EQ(st.Calls[0].MicGain, 100);
  EXPECT_EQ(st.Calls[0].SpeakerVolume, 100);
  EXPECT_EQ(app->ActiveCallID(), "z");
  app->OnTerminated("z", "remote_cancel");
  // The active call is the oldest one still live. The ended z is passed over, though it was
  // created first.
  EXPECT_EQ(app->ActiveCallID(), "a");
}

// The table keeps the live calls and the last few ended ones: a call just
// ended is still there when its "call.terminated" goes out (and in a State
// read then), the oldest ended ones go; a live call stays however many
// end around it.
TEST_F(AppFixture, EndedCallsBeyondTheTailLeaveTheTable) {
  InstallTel();
  Incoming("live");
  const std::size_t kept = core::App::kEndedCallsKept;
  std::vector<std::string> ended;
  // Four more calls end than the table keeps, so the first four must drop out. With the live call,
  // the log ends up with kept + 5 rows.
  for (std::size_t i = 0; i < kept + 4; i++) {
    auto id = std::optional<std::string>(Incoming(fmt::format("c{}", i), fmt::format("90{:02}", i)));
    app->OnEstablished(*id);
    // Every other call ends through a failure and a termination. That pair is one end and must not
    // push two calls out of the table.
    if (i % 2) {
      app->OnFailed(*id, "500 Server Internal Error");
      app->OnTerminated(*id, "failed");
    } else {
      app->OnTerminated(*id, "remote_hangup");
    }
    ended.push_back(*id);
    // The event of the end carries the call, and the State read on it lists it.
    bool seen = false;
    for (auto& e : events->Drain())
      if (e.Name == "call.terminated" && (*e.Data)["callId"] == *id) {
        seen = true;
        EXPECT_EQ((*e.Data)["call"]["state"], core::kCallTerminated);
      }
    EXPECT_TRUE(seen) << i;
    auto st = app->State();
    ASSERT_FALSE(st.Calls.empty());
    EXPECT_EQ(st.Calls.back().ID, *id);
    // The extra one is "live", which does not count towards the ended calls kept.
    EXPECT_LE(st.Calls.size(), kept + 1);
  }
  auto st = app->State();
  ASSERT_EQ(st.Calls.size(), kept + 1);
  EXPECT_EQ(st.Calls[0].ID, "live");
  EXPECT_EQ(st.Calls[0].State, core::kCallRinging);
  // ended holds kept + 4 ids, so for i = 0 the index is 4: the row after "live" is the fifth call
  // that ended, and the rest follow in order.
  for (std::size_t i = 0; i < kept; i++) EXPECT_EQ(st.Calls[i + 1].ID, ended[ended.size() - kept + i]);
  EXPECT_FALSE(app->GetCall(ended.front()));
  EXPECT_EQ(app->ActiveCallID(), "live");
  // The history keeps them all.
  EXPECT_EQ(callLog->Rows().size(), kept + 5);
}

// The record carries the answer time the call history got, in the JSON as
// milliseconds since 1970 (0 before the answer); a repeated report keeps it.
TEST_F(AppFixture, AnswerTimeIsTheHistorysAndTravelsInTheRecord) {
  Incoming("t");
  EXPECT_EQ(json(*app->GetCall("t"))["answeredAt"], 0);
  // Taken before the callback, so the answer time must lie between this moment and the clock read
  // after it.
  const auto before = core::Clock::now();
  app->OnEstablished("t");
  const auto at = app->GetCall("t")->AnsweredAt;
  EXPECT_GE(at, before);
  EXPECT_LE(at, core::Clock::now());
  EXPECT_EQ(callLog->Rows().at("t").rec.AnsweredAt, at);
  auto est = events->WaitFor("call.established");
  ASSERT_TRUE(est);
  EXPECT_EQ((*est->Data)["call"]["answeredAt"], core::UnixMillis(at));
  // A second report comes later than the first and would shift the time if the App simply
  // overwrote it.
  app->OnEstablished("t");
  EXPECT_EQ(app->GetCall("t")->AnsweredAt, at);
  // Read back as the GUI reads an event's call.
  auto back = (*est->Data)["call"].get<core::Call>();
  // The JSON holds whole milliseconds, so the finer part of the time is lost on the way. Comparing
  // the time points directly could fail.
  EXPECT_EQ(core::UnixMillis(back.AnsweredAt), core::UnixMillis(at));
  EXPECT_EQ(json(app->State().Calls.at(0))["answeredAt"], core::UnixMillis(at));
}

}  // namespace
}  // namespace coretest
