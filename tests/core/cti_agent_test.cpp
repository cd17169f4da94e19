// Agent state, the heartbeat schedule (on a fake clock) and call-centre
// commands and results.

#include <gtest/gtest.h>

#include "fixture.h"

namespace coretest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The heartbeat timer is swapped for the fake clock before a test registers, so the loop's waits
// are recorded and the tests end them with Tick instead of sleeping. Register and Online stand in
// for what the registration and the call centre would report.
class AgentTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app->SetHeartbeatTimer(clock.Timer());
  }
  void Register() { app->OnRegisterState(core::kRegRegistered, ""); }
  // Keys in extra replace the defaults because json::update overwrites them: an agentMode of "
  // MONITOR " displaces "normal" while displayName stays "小王".
  void Online(json extra = json::object()) {
    json body{{"agentMode", "normal"}, {"displayName", "小王"}};
    body.update(extra);
    app->OnRAVUEvent("agent_online", body);
  }
  // Drops what is queued, then the next "cti.agent" payload within a short wait.
  std::optional<json> NextAgent(std::chrono::milliseconds t = 2s) {
    auto ev = events->WaitFor("cti.agent", t);
    if (!ev) return std::nullopt;
    return *ev->Data;
  }
  FakeBeatClock clock;
};

TEST_F(AgentTest, IntervalAndExpiresFollowTheSetting) {
  struct Case {
    int setting;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds expires;
  };
  // A setting of zero or less falls back to 20 s, and one of 1 to 4 is raised to 5 s. Expires is
  // two and a half intervals, so 30 gives 75 s and 5 gives 12.5 s.
  const Case cases[] = {
      {0, 20s, 50s}, {-7, 20s, 50s}, {1, 5s, 12500ms}, {4, 5s, 12500ms}, {5, 5s, 12500ms}, {30, 30s, 75s},
      {3600, 3600s, 9000s},
  };
  InstallTel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    cfg->Account.CTIHeartbeat = c.setting;
    auto beatsBefore = tel->BeatCount();
    auto waitsBefore = clock.Waits().size();
    Register();
    // The loop beats before it waits, so once the new wait is recorded the beat is already counted
    // and the checks below need no waiting of their own.
    ASSERT_TRUE(clock.WaitForWaits(waitsBefore + 1));
    EXPECT_EQ(clock.Waits().back(), c.interval);
    ASSERT_EQ(tel->BeatCount(), beatsBefore + 1);
    EXPECT_EQ(tel->Beats().back().expires, c.expires);
    // Ends this row's loop. Left running, it would make the next Register a mere refresh, with no
    // new beat at once.
    app->OnRegisterState(core::kRegUnregistered, "");
  }
}

TEST_F(AgentTest, ScheduleBeatsAtOnceThenEveryIntervalUntilStopped) {
  InstallTel();
  cfg->Account.CTIHeartbeat = 10;
  Register();
  Register();  // a refresh: still one loop
  ASSERT_TRUE(clock.WaitForWaits(1));
  EXPECT_EQ(tel->BeatCount(), 1u);
  // The setting is read afresh for the next wait.
  cfg->Account.CTIHeartbeat = 7;
  clock.Tick();
  ASSERT_TRUE(clock.WaitForWaits(2));
  EXPECT_EQ(tel->BeatCount(), 2u);
  // The first wait was recorded while the setting was 10 and the second after it became 7, so a
  // change takes effect without registering again.
  EXPECT_EQ(clock.Waits(), (std::vector<std::chrono::nanoseconds>{10s, 7s}));
  // "registering" and "failed" leave it running.
  app->OnRegisterState(core::kRegRegistering, "");
  app->OnRegisterState(core::kRegFailed, "timeout");
  clock.Tick();
  ASSERT_TRUE(clock.WaitForWaits(3));
  EXPECT_EQ(tel->BeatCount(), 3u);
  app->OnRegisterState(core::kRegUnregistered, "");
  clock.Tick();
  app.reset();  // joins the loop
  EXPECT_EQ(tel->BeatCount(), 3u);
  EXPECT_EQ(clock.Waits().size(), 3u);
}

TEST_F(AgentTest, BeatCarriesAgentAndPhoneState) {
  InstallTel();
  // Agent and call are set up before Register, so the very first beat must carry them; the mode
  // goes out trimmed and in lower case.
  Online({{"agentMode", " MONITOR "}, {"isBusy", true}, {"isWork", true}, {"isLeave", false}});
  Incoming("c1");
  Register();
  ASSERT_TRUE(clock.WaitForWaits(1));
  auto b = tel->Beats().at(0);
  EXPECT_EQ(b.mode, "monitor");
  EXPECT_TRUE(b.busy);
  EXPECT_TRUE(b.isWork);
  EXPECT_FALSE(b.leave);
  EXPECT_EQ(b.name, "小王");
  EXPECT_EQ(b.status, "ringing");
}

// Without InstallTel the App has no telephony; the fake still exists, so its count can show that
// no beat reached it.
TEST_F(AgentTest, NoTelephonyNoHeartbeatAndCommandsFail) {
  Register();
  EXPECT_EQ(tel->BeatCount(), 0u);
  EXPECT_TRUE(clock.Waits().empty());
  auto r = app->SendCTICommand("hold", json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), core::ErrNoTelephony()));
}

TEST_F(AgentTest, RefusedHeartbeatStopsAndTakesAgentOfflineUntilNextRegistration) {
  InstallTel();
  Online();
  ASSERT_TRUE(app->AgentOnline());
  // The unsupported error comes wrapped in a step, so the App has to look through the wrapping to
  // tell it from an ordinary failure.
  tel->Fail("SendHeartbeat", base::Error::Step("RAVU_HEARTBEAT", core::ErrCTIUnsupported()));
  // Removes the payload Online published; otherwise NextAgent would return that one instead of the
  // offline report.
  events->Drain();
  Register();
  auto agent = NextAgent();
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)["agentStatus"], "offline");
  EXPECT_EQ((*agent)["agentMode"], "none");
  EXPECT_FALSE(app->AgentOnline());
  // The loop ended without waiting.
  tel->JoinAll();
  ASSERT_TRUE(WaitFor([&] { return tel->BeatCount() == 1; }));
  EXPECT_TRUE(clock.Waits().empty());
  // Call changes now produce no "cti.agent".
  events->Drain();
  Incoming("c1");
  EXPECT_FALSE(events->WaitFor("cti.agent", 100ms));
  // The next successful registration resumes it.
  tel->Fail("SendHeartbeat", base::Error::New("尚未注册到任何 SIP 服务器"));
  Register();
  ASSERT_TRUE(clock.WaitForWaits(1));  // another error only logs; the loop goes on
  EXPECT_EQ(tel->BeatCount(), 2u);
}

// Each change of phone status adds one beat to the scheduled one: the count goes 1 on registering,
// 2 dialing, 3 talking, 4 holding. The clock is not ticked here, so none of the extra beats come
// from the interval.
TEST_F(AgentTest, PhoneStatusChangeSendsOneExtraBeatAndAgentEvent) {
  InstallTel();
  Register();
  ASSERT_TRUE(clock.WaitForWaits(1));
  ASSERT_EQ(tel->BeatCount(), 1u);
  events->Drain();
  auto id = app->Dial(nullptr, "7000");
  ASSERT_TRUE(id);
  auto a = NextAgent();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["phoneStatus"], "dialing");
  ASSERT_TRUE(WaitFor([&] { return tel->BeatCount() == 2; }));
  EXPECT_EQ(tel->Beats().back().status, "dialing");

  app->OnEstablished(*id);
  a = NextAgent();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["phoneStatus"], "talking");
  ASSERT_TRUE(WaitFor([&] { return tel->BeatCount() == 3; }));
  ASSERT_TRUE(app->Mute(*id, true));
  a = NextAgent();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["phoneStatus"], "holding");
  ASSERT_TRUE(WaitFor([&] { return tel->BeatCount() == 4; }));
  EXPECT_EQ(tel->Beats().back().status, "holding");
  // Same status again: nothing.
  app->OnEstablished(*id);
  EXPECT_FALSE(NextAgent(100ms));
  tel->JoinAll();
  EXPECT_EQ(tel->BeatCount(), 4u);
}

TEST_F(AgentTest, AgentOnlineAndOfflineAccessors) {
  InstallTel();
  EXPECT_EQ(app->AgentMode(), "none");
  EXPECT_EQ(app->AgentStatus(), "");
  EXPECT_EQ(app->AgentStatusText(), "");
  app->OnRAVUEvent("agent_online", {{"agentMode", ""}, {"displayName", "小王"}, {"isBusy", "yes"}});
  EXPECT_TRUE(app->AgentOnline());
  EXPECT_EQ(app->AgentMode(), "normal");
  EXPECT_FALSE(app->AgentBusy());  // only a JSON boolean counts
  EXPECT_EQ(app->AgentStatusText(), "空闲");
  EXPECT_EQ(app->State().AgentMode, "normal");
  app->OnRAVUEvent("agent_online", {{"agentMode", "\u3000Dial_Out\u00a0"}, {"displayName", "小王"}, {"isBusy", true}});
  EXPECT_EQ(app->AgentMode(), "dial_out");  // trimmed of Unicode blanks too
  EXPECT_EQ(app->AgentStatus(), "busy");
  EXPECT_EQ(app->AgentStatusText(), "置忙");
  // With several flags set the text follows one of them: isWork outranks isBusy here, and isLeave
  // outranks it in the next report.
  app->OnRAVUEvent("agent_online", {{"agentMode", "x"}, {"isBusy", true}, {"isWork", true}});
  EXPECT_EQ(app->AgentStatusText(), "整理中");
  app->OnRAVUEvent("agent_online", {{"isBusy", true}, {"isLeave", true}});
  EXPECT_EQ(app->AgentStatusText(), "离席");
  // "none" as mode means offline.
  app->OnRAVUEvent("agent_online", {{"agentMode", "None"}, {"displayName", "小王"}});
  // The mode is compared without regard to case, and the name sent along with "None" is dropped
  // rather than kept.
  EXPECT_FALSE(app->AgentOnline());
  EXPECT_EQ(app->AgentMode(), "none");
  EXPECT_EQ(app->AgentDisplayName(), "");
  EXPECT_FALSE(app->AgentLeave());
  app->OnRAVUEvent("agent_online", {{"displayName", "小王"}});
  app->OnRAVUEvent("agent_offline", nullptr);
  EXPECT_FALSE(app->AgentOnline());
  EXPECT_EQ(app->State().AgentMode, "none");
}

TEST_F(AgentTest, AgentEventOnlyOnChangeWithDerivedStatus) {
  InstallTel();
  struct Case {
    json body;
    bool call;  // an established call
    std::string agentStatus;
  };
  // Leave outranks a call, a call outranks work, and work outranks busy. The first two rows send
  // the same flags and differ only in the call: "work" without it, "talking" with it.
  const Case cases[] = {
      {{{"isBusy", true}, {"isWork", true}}, false, "work"},
      {{{"isBusy", true}, {"isWork", true}}, true, "talking"},
      {{{"isBusy", true}}, false, "busy"},
      {{{"isLeave", true}}, true, "leave"},
      {json::object(), false, "free"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump() + (c.call ? " call" : ""));
    std::string id = "c" + std::to_string(n++);
    if (c.call) {
      Incoming(id);
      app->OnEstablished(id);
    }
    EXPECT_EQ(app->AgentState()["agentStatus"], "offline");
    events->Drain();
    app->OnRAVUEvent("agent_online", c.body);
    auto a = NextAgent();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["agentStatus"], c.agentStatus);
    EXPECT_EQ((*a)["phoneStatus"], c.call ? "talking" : "free");
    EXPECT_EQ((*a)["displayName"], "");
    EXPECT_EQ((*a)["agentMode"], "normal");
    // The same report again changes nothing.
    app->OnRAVUEvent("agent_online", c.body);
    EXPECT_FALSE(NextAgent(50ms));
    // Going offline makes the next row's report a change again, and ending the call returns the
    // phone to "free" for it.
    app->OnRAVUEvent("agent_offline", json::object());
    if (c.call) app->OnTerminated(id, "remote_hangup");
  }
}

TEST_F(AgentTest, ServerStatusMismatchSendsBeatEvenWithoutHeartbeat) {
  InstallTel();
  // The server believes "talking" while the phone is free, so a beat corrects it although no
  // registration has started a loop.
  app->OnRAVUEvent("agent_online", {{"status", " Talking "}});
  ASSERT_TRUE(WaitFor([&] { return tel->BeatCount() == 1; }));
  EXPECT_EQ(tel->Beats()[0].status, "free");
  // "FREE" matches the phone's "free" once case is ignored, so no beat follows, and the changed
  // busy flag does not cause one either.
  app->OnRAVUEvent("agent_online", {{"status", "FREE"}, {"isBusy", true}});
  tel->JoinAll();
  EXPECT_EQ(tel->BeatCount(), 1u);
}

TEST_F(AgentTest, UnsupportedEventStopsHeartbeat) {
  InstallTel();
  Online();
  Register();
  ASSERT_TRUE(clock.WaitForWaits(1));
  app->OnRAVUEvent("unsupported", {{"reason", 5}});
  EXPECT_FALSE(app->AgentOnline());
  clock.Tick();
  app.reset();
  EXPECT_EQ(tel->BeatCount(), 1u);
  EXPECT_EQ(clock.Waits().size(), 1u);
}

TEST_F(AgentTest, CommandsAndResults) {
  InstallTel();
  auto seq = app->SendCTICommand("consult", {{"target", "8002"}});
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, "1");
  tel->Fail("SendCTICommand", core::ErrCTIBusy());
  auto busy = app->SendCTICommand("hold", json::object());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), core::ErrCTIBusy()));

  core::CTIResult r;
  r.Seq = "1";
  r.Code = "TIMEOUT";
  r.Message = "等待 CTI 结果超时";
  app->OnCTIResult(r);
  auto ev = events->WaitFor("cti.result");
  ASSERT_TRUE(ev);
  // With no data set the payload has no "data" key, while an empty action is still sent as "". The
  // comparison is exact, so an added key would fail it.
  EXPECT_EQ(*ev->Data, (json{{"seq", "1"}, {"success", false}, {"code", "TIMEOUT"}, {"message", "等待 CTI 结果超时"},
                              {"action", ""}}));
  r.Success = true;
  r.Action = "consult";
  r.Data = json{{"x", 1}};
  app->OnCTIResult(r);
  ev = events->WaitFor("cti.result");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["data"], (json{{"x", 1}}));
  EXPECT_EQ((*ev->Data)["action"], "consult");
}

}  // namespace
}  // namespace coretest
