// Commands from the call-centre server: what each kind does to the calls
// and settings through the telephony engine, and the one log line that
// every refusal or failure ends in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fakes.h"

namespace coretest {
namespace {

using core::RemoteCommand;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

class RemoteCommandTest : public TelFixture {
 protected:
  // Runs the command and returns what it logged.
  std::string Run(const RemoteCommand& cmd) {
    // Only what is written to stderr between these two calls is returned, so a line logged before
    // or after the command is not seen. The second call also ends the capture, which must happen
    // before the next Run starts one.
    testing::internal::CaptureStderr();
    app->OnRemoteCommand(cmd);
    std::string log = testing::internal::GetCapturedStderr();
    // The receipt line is expected for every command, even one that is then ignored.
    EXPECT_THAT(log, HasSubstr("收到服务端控制指令"));
    return log;
  }
  // Sets the kind alone; the other members keep their defaults, which is how the tests send a
  // command that lacks its value.
  static RemoteCommand Cmd(std::string kind) {
    RemoteCommand c;
    c.Kind = std::move(kind);
    return c;
  }
  // Names of the engine operations that act on calls or settings.
  std::vector<std::string> CallOps() {
    std::vector<std::string> out;
    // Heartbeats are skipped, or one of them would break the checks that a refused command left
    // the engine untouched.
    for (auto& o : tel->Ops())
      if (o.name != "SendHeartbeat") out.push_back(o.name);
    return out;
  }
};

TEST_F(RemoteCommandTest, DialPlacesAnAudioOrVideoCallAsVideoAllows) {
  struct Case {
    const char* name;
    bool withVideo;
    bool videoCalls;
    // Engine operation expected last. With video calls off a video request still dials, but as
    // "Dial".
    const char* op;
    bool downgradeLogged;
  };
  const Case cases[] = {
      {"audio", false, true, "Dial", false},
      {"video", true, true, "DialVideo", false},
      {"video while video calls are off", true, false, "Dial", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtel->videoCalls = c.videoCalls;
    auto cmd = Cmd("dial");
    cmd.DestNo = "13800138000";
    cmd.WithVideo = c.withVideo;
    auto log = Run(cmd);
    auto ops = tel->Ops();
    ASSERT_FALSE(ops.empty());
    // The operations pile up over the rows, so only the last one belongs to this command.
    EXPECT_EQ(ops.back().name, c.op);
    EXPECT_EQ(ops.back().arg, "13800138000");
    EXPECT_EQ(log.find("服务端要求视频呼叫，但视频功能不可用，降级为纯音频呼叫") != std::string::npos,
              c.downgradeLogged);
    EXPECT_THAT(log, HasSubstr("服务端拨号已发起"));
    auto id = app->ActiveCallID();
    ASSERT_FALSE(id.empty());
    EXPECT_THAT(log, HasSubstr(id));
    // Without this the next row's dial would be refused because of the call in progress.
    ASSERT_TRUE(app->Hangup(id).has_value());
  }
}

TEST_F(RemoteCommandTest, DialRefusalsOnlyLog) {
  auto blank = Cmd("dial");
  // A number made only of blanks counts as missing.
  blank.DestNo = " \t ";
  EXPECT_THAT(Run(blank), HasSubstr("服务端拨号指令缺少 destNo，忽略"));
  EXPECT_TRUE(CallOps().empty());

  // A call that is merely ringing already blocks a new one.
  Incoming("in-1");
  auto cmd = Cmd("dial");
  cmd.DestNo = "200";
  auto log = Run(cmd);
  EXPECT_THAT(log, HasSubstr("服务端拨号失败"));
  EXPECT_THAT(log, HasSubstr("已有通话进行中，无法发起新的呼叫"));
  // The refusal comes before the engine is asked, so no operation is recorded.
  EXPECT_TRUE(CallOps().empty());
  ASSERT_TRUE(app->Hangup("in-1").has_value());

  // This time the engine itself refuses. Its message must reach the log, and the failed call must
  // not remain active.
  tel->Fail("Dial", base::Error::New("没有可用的注册服务器"));
  log = Run(cmd);
  EXPECT_THAT(log, HasSubstr("服务端拨号失败"));
  EXPECT_THAT(log, HasSubstr("没有可用的注册服务器"));
  EXPECT_TRUE(app->ActiveCallID().empty());
}

// With two calls ringing the earlier one is taken, even though only the later one could be
// answered with the requested video.
TEST_F(RemoteCommandTest, AnswerTakesTheFirstRingingIncomingCall) {
  EXPECT_THAT(Run(Cmd("answer")), HasSubstr("服务端接听指令：当前没有等待接听的来电，忽略"));
  EXPECT_TRUE(CallOps().empty());

  Incoming("in-a", "9001", /*video=*/false);
  Incoming("in-b", "9002", /*video=*/true);
  auto cmd = Cmd("answer");
  cmd.WithVideo = true;
  auto log = Run(cmd);
  // The first one has no video: answered with audio, downgrade logged.
  auto ans = tel->OpsNamed("Answer");
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(ans[0].callId, "in-a");
  EXPECT_THAT(log, HasSubstr("服务端要求视频接听，但视频功能或本呼入视频不可用，降级为纯音频接听"));
  // The call becomes established some time after the command returns. Until then in-a might still
  // count as ringing and be picked again.
  ASSERT_TRUE(WaitFor([&] {
    auto c = app->GetCall("in-a");
    return c && c->State == core::kCallEstablished;
  }));

  // Now in-b is the only ringing incoming call and it offers video.
  log = Run(cmd);
  auto vans = tel->OpsNamed("AnswerVideo");
  ASSERT_EQ(vans.size(), 1u);
  EXPECT_EQ(vans[0].callId, "in-b");
  EXPECT_THAT(log, Not(HasSubstr("降级为纯音频接听")));
}

// The call offers video, but the setting alone forces an audio answer. The downgrade and the
// engine error are separate lines in the same log.
TEST_F(RemoteCommandTest, AnswerWithVideoOffAnswersAudioAndEngineErrorsAreLogged) {
  vtel->videoCalls = false;
  Incoming("in-v", "9003", /*video=*/true);
  tel->Fail("Answer", base::Error::New("呼叫已结束"));
  auto cmd = Cmd("answer");
  cmd.WithVideo = true;
  auto log = Run(cmd);
  EXPECT_EQ(tel->OpsNamed("Answer").size(), 1u);
  EXPECT_TRUE(tel->OpsNamed("AnswerVideo").empty());
  EXPECT_THAT(log, HasSubstr("降级为纯音频接听"));
  EXPECT_THAT(log, HasSubstr("服务端接听失败"));
  EXPECT_THAT(log, HasSubstr("呼叫已结束"));
}

TEST_F(RemoteCommandTest, HangupDeclinesARingingIncomingCallWithoutMarkingItMissed) {
  EXPECT_THAT(Run(Cmd("hangup")), HasSubstr("服务端挂断指令：当前没有进行中的通话，忽略"));
  EXPECT_TRUE(CallOps().empty());

  Incoming("in-h");
  // Clears the events of the incoming call, so that the wait below starts from the hangup.
  events->Drain();
  Run(Cmd("hangup"));
  // A ringing call is ended with Hangup, not Reject, and the event gives a local hangup as the
  // reason.
  EXPECT_EQ(tel->OpsNamed("Hangup").size(), 1u);
  EXPECT_TRUE(tel->OpsNamed("Reject").empty());
  auto ev = events->WaitFor("call.terminated");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Value<std::string>("reason", ""), "local_hangup");
  // The fallback is true, so an event without "missed" fails as well.
  EXPECT_FALSE(ev->Value<bool>("missed", true));

  Incoming("in-h2");
  tel->Fail("Hangup", base::Error::New("对端无响应"));
  auto log = Run(Cmd("hangup"));
  EXPECT_THAT(log, HasSubstr("服务端挂断失败"));
  EXPECT_THAT(log, HasSubstr("in-h2"));
}

TEST_F(RemoteCommandTest, AutoAnswerNeedsItsValue) {
  EXPECT_THAT(Run(Cmd("autoanswer")), HasSubstr("服务端自动接听指令缺少 autoAnswer，忽略"));
  EXPECT_TRUE(CallOps().empty());

  auto cmd = Cmd("autoanswer");
  // False is a value of its own, not a missing one: the command must reach the engine and switch
  // the setting off.
  cmd.AutoAnswer = false;
  Run(cmd);
  auto ops = tel->OpsNamed("SetAutoAnswer");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_FALSE(ops[0].flag);
  auto ev = events->WaitFor("system.autoAnswer");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"enabled", false}}));

  tel->Fail("SetAutoAnswer", base::Error::New("引擎未就绪"));
  cmd.AutoAnswer = true;
  auto log = Run(cmd);
  EXPECT_THAT(log, HasSubstr("服务端设置自动接听失败"));
  EXPECT_THAT(log, HasSubstr("引擎未就绪"));
  // The setting stays as the earlier command left it when the engine refuses the change.
  EXPECT_FALSE(app->AutoAnswer());
}

TEST_F(RemoteCommandTest, UnregisterDisablesTheAccountOnce) {
  ScratchDir dir;
  // The config path is set before the command, so that the disabled account is stored there and
  // can be loaded back.
  app->SetConfigPath((dir / "config.json").string());
  auto cmd = Cmd("unregister");
  cmd.Reason = "agent_logout";
  cmd.Agent = "1001";
  auto log = Run(cmd);
  EXPECT_THAT(log, HasSubstr("服务端要求注销（RAVU_UNREGISTER），退出账号并停止注册周期"));
  EXPECT_THAT(log, HasSubstr("agent_logout"));
  EXPECT_FALSE(app->AccountEnabled());
  auto stored = config::Load(dir / "config.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->Account.Enabled);

  auto evs = events->Drain();
  std::vector<std::string> names;
  for (auto& e : evs) {
    if (e.Name == "system.config") {
      EXPECT_EQ(e.Value<std::string>("section", ""), "account");
    }
    if (e.Name == "system.config" || e.Name == "register.state") names.push_back(e.Name);
  }
  // Other events of these two names may follow, but the configuration change has to come before
  // the registration change.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "system.config");
  EXPECT_EQ(names[1], "register.state");
  EXPECT_EQ(app->Registration().State, core::kRegUnregistered);
  EXPECT_EQ(tel->OpsNamed("Unregister").size(), 1u);

  // Repeated: the account is already disabled, nothing more happens.
  Run(cmd);
  EXPECT_EQ(tel->OpsNamed("Unregister").size(), 1u);
  // The repeat publishes nothing at all, not even an unchanged state.
  EXPECT_TRUE(events->Drain().empty());
}

TEST_F(RemoteCommandTest, UnregisterFailureIsLogged) {
  tel->Fail("Unregister", base::Error::New("网络不可达"));
  auto cmd = Cmd("unregister");
  cmd.Reason = "kicked";
  auto log = Run(cmd);
  EXPECT_THAT(log, HasSubstr("按服务端通知注销失败"));
  EXPECT_THAT(log, HasSubstr("网络不可达"));
}

// No case folding and no spelling variants: "auto_answer" is not "autoanswer". A number and a
// value are filled in, so that the kind alone can be the reason for ignoring the command.
TEST_F(RemoteCommandTest, KindsAreComparedExactly) {
  for (const char* kind : {"Dial", "HANGUP", "auto_answer", ""}) {
    SCOPED_TRACE(kind);
    auto cmd = Cmd(kind);
    cmd.DestNo = "300";
    cmd.AutoAnswer = true;
    EXPECT_THAT(Run(cmd), HasSubstr("未知的服务端控制指令，忽略"));
  }
  EXPECT_TRUE(CallOps().empty());
  EXPECT_TRUE(app->AccountEnabled());
}

}  // namespace
}  // namespace coretest
