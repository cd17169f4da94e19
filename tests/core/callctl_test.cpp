#include <gmock/gmock.h>

#include <filesystem>
#include <future>

#include "fixture.h"

namespace coretest {
namespace {

using nlohmann::json;
using testing::ElementsAre;

class CallCtl : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    InstallTel();
  }
  // Runs `fn` (null: nothing) while each dial is returning: inside the
  // engine's Dial, or once the App recorded the call and before it announced it.
  void WhileDialReturns(bool insideEngine, std::function<void(const std::string&)> fn) {
    tel->duringDial = insideEngine ? fn : nullptr;
    callLog->onStart = insideEngine ? nullptr : fn;
  }
  // An established outgoing call.
  std::string Established(const std::string& target = "9000") {
    auto id = app->Dial(nullptr, target);
    EXPECT_TRUE(id);
    app->OnEstablished(*id);
    events->Drain();
    return *id;
  }
};

TEST_F(CallCtl, DialTrimsRecordsLogsAndPublishes) {
  auto id = app->DialNamed(nullptr, "  9000  ", " 客户 ");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_EQ(tel->OpsNamed("Dial").size(), 1u);
  EXPECT_EQ(tel->OpsNamed("Dial")[0].arg, "9000");
  auto ev = events->WaitFor("call.dialing");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["callId"], *id);
  EXPECT_EQ((*ev->Data)["call"]["remote"], "9000");
  EXPECT_EQ((*ev->Data)["call"]["peerName"], "客户");
  EXPECT_EQ((*ev->Data)["call"]["direction"], "outgoing");
  EXPECT_EQ((*ev->Data)["call"]["state"], "ringing");
  auto row = callLog->Rows().at(*id).rec;
  EXPECT_EQ(row.Remote, "9000");
  EXPECT_EQ(row.DisplayName, "客户");
  EXPECT_EQ(row.Direction, "outgoing");
  EXPECT_THAT(app->RecentDials(), ElementsAre("9000"));
}

TEST_F(CallCtl, DialRefusals) {
  for (const char* blank : {"   ", "\u3000\u00a0 \u2003"}) {  // Unicode blanks are white space too
    auto empty = app->Dial(nullptr, blank);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "号码不能为空");
    EXPECT_FALSE(base::Is(empty.error(), core::ErrEmptyNumber()));
  }
  EXPECT_TRUE(tel->OpsNamed("Dial").empty());

  core::App bare(cfg, bus);
  auto noTel = bare.Dial(nullptr, "9000");
  ASSERT_FALSE(noTel);
  EXPECT_TRUE(base::Is(noTel.error(), core::ErrNoTelephony()));

  tel->Fail("DialVideo", core::ErrVideoCallsOff());
  auto vid = app->DialVideo(nullptr, "9000");
  ASSERT_FALSE(vid);
  EXPECT_TRUE(base::Is(vid.error(), core::ErrVideoCallsOff()));
  EXPECT_TRUE(events->Drain().empty());
  EXPECT_TRUE(app->State().Calls.empty());

  Incoming("in1");
  auto busy = app->Dial(nullptr, "9001");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "已有通话进行中，无法发起新的呼叫");
  app->OnTerminated("in1", "remote_cancel");
  EXPECT_TRUE(app->Dial(nullptr, "9001"));
}

TEST_F(CallCtl, RecentDialsNewestFirstWithoutDuplicatesAndSaved) {
  auto dir = std::filesystem::temp_directory_path() / ("core-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  app->SetConfigPath((dir / "config.json").string());
  for (auto n : {"1", "2", "3", "2", "4", "5", "6"}) {
    auto id = app->Dial(nullptr, n);
    ASSERT_TRUE(id);
    ASSERT_TRUE(app->Hangup(*id));
  }
  EXPECT_THAT(app->RecentDials(), ElementsAre("6", "5", "4", "2", "3"));
  EXPECT_EQ(json(app->State())["recentDial"], (json{"6", "5", "4", "2", "3"}));
  auto loaded = config::Load(dir / "config.json");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_THAT(loaded->RecentDial, ElementsAre("6", "5", "4", "2", "3"));
  std::filesystem::remove_all(dir);
}

TEST_F(CallCtl, VideoStateReportedDuringDialIsMergedAndAnnounced) {
  tel->duringDial = [&](const std::string& id) {
    app->OnRinging(id, false);  // held until the dial is announced
    app->OnVideoState(id, {true, true, false, true, 0, 0});
  };
  auto id = app->DialVideo(nullptr, "9000");
  ASSERT_TRUE(id);
  auto evs = events->Drain();
  std::erase_if(evs, [](const core::Event& e) { return e.Name == "call.panel"; });
  ASSERT_THAT(Names(evs), ElementsAre("call.dialing", "call.ringing", "call.video"));
  EXPECT_EQ((*evs[2].Data)["call"]["video"]["sending"], true);
  EXPECT_EQ((*evs[0].Data)["call"]["hasVideo"], true);
}

// A peer refusing at once: the user agent reports the ring and the end while
// the dial is still on its way back (inside the engine's Dial, or after the
// App recorded the call and before it announced it). The events still come
// in the order things happened, the call ends, and the next dial goes out.
TEST_F(CallCtl, CallRefusedAtOnceIsAnnouncedBeforeItsEnd) {
  for (const bool insideEngine : {true, false}) {
    SCOPED_TRACE(insideEngine ? "inside the engine's Dial" : "after the call was recorded");
    auto refuse = [&](const std::string& id) {
      app->OnRinging(id, false);
      app->OnFailed(id, "404 Not Found");
      app->OnTerminated(id, "failed");
    };
    WhileDialReturns(insideEngine, refuse);
    auto id = app->Dial(nullptr, "9404");
    ASSERT_TRUE(id);
    auto evs = events->Drain();
    std::erase_if(evs, [](const core::Event& e) { return !e.Name.starts_with("call.") || e.Name == "call.panel"; });
    EXPECT_THAT(Names(evs), ElementsAre("call.dialing", "call.ringing", "call.failed", "call.terminated"));
    EXPECT_EQ((*evs.back().Data)["call"]["state"], core::kCallTerminated);
    EXPECT_FALSE(app->HasActiveCall());
    EXPECT_EQ(callLog->Rows()[*id].rec.Reason, "404 Not Found");

    WhileDialReturns(false, nullptr);
    auto next = app->Dial(nullptr, "9000");
    ASSERT_TRUE(next) << next.error().Message();
    app->OnTerminated(*next, "remote_hangup");
    EXPECT_FALSE(app->HasActiveCall());
    events->Drain();
  }
}

// What the user agent holds back until a dialled call is announced
// (DialAnnouncements) runs right after "call.dialing", ahead of the reports
// held after it; for a call already announced, or with no dial under way,
// it runs at once.
TEST_F(CallCtl, AfterAnnouncedRunsOnceTheCallIsAnnounced) {
  for (const bool insideEngine : {true, false}) {
    SCOPED_TRACE(insideEngine ? "inside the engine's Dial" : "after the call was recorded");
    std::vector<std::string> ran;
    bool heldBack = false;
    auto hold = [&](const std::string& id) {
      app->AfterAnnounced(id, [&, id] { ran.push_back(app->GetCall(id)->State); });
      heldBack = ran.empty();
      app->OnTerminated(id, "failed");
    };
    WhileDialReturns(insideEngine, hold);
    auto id = app->Dial(nullptr, "9000");
    ASSERT_TRUE(id);
    EXPECT_TRUE(heldBack);
    EXPECT_EQ(ran, std::vector<std::string>{core::kCallRinging});
    auto evs = events->Drain();
    std::erase_if(evs, [](const core::Event& e) { return !e.Name.starts_with("call.") || e.Name == "call.panel"; });
    EXPECT_THAT(Names(evs), ElementsAre("call.dialing", "call.terminated"));
    WhileDialReturns(false, nullptr);

    // Announced already, and a call no dial is returning: at once.
    for (const std::string& other : {*id, std::string("unknown")}) {
      bool now = false;
      app->AfterAnnounced(other, [&] { now = true; });
      EXPECT_TRUE(now) << other;
    }
  }
}

TEST_F(CallCtl, HangupAndRejectReportBeforeReturning) {
  Incoming("r");
  ASSERT_TRUE(app->HangupOrReject("r"));
  // The engine reported on this thread; the record is already terminated.
  EXPECT_EQ(app->GetCall("r")->State, "terminated");
  auto ev = events->WaitFor("call.terminated");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["reason"], "rejected");
  EXPECT_EQ((*ev->Data)["missed"], false);
  EXPECT_EQ(tel->OpsNamed("Reject").at(0).arg, "486");

  auto id = Established();
  ASSERT_TRUE(app->HangupOrReject(id));
  ev = events->WaitFor("call.terminated");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["reason"], "local_hangup");

  Incoming("r2");
  ASSERT_TRUE(app->Reject("r2", 603));
  EXPECT_EQ(tel->OpsNamed("Reject").at(1).arg, "603");

  for (auto op : std::vector<std::function<base::Status()>>{
           [&] { return app->Hangup("nope"); }, [&] { return app->Reject("nope", 0); },
           [&] { return app->HangupOrReject("nope"); }, [&] { return app->Answer("nope"); },
           [&] { return app->Mute("nope", true); }, [&] { return app->MuteMic("nope", true); },
           [&] { return app->SetMicGain("nope", 1.0); }, [&] { return app->SendDTMF("nope", "1"); }}) {
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), core::ErrCallNotFound()));
  }
}

TEST_F(CallCtl, AnswerGoesThroughTheEngine) {
  Incoming("a");
  ASSERT_TRUE(app->AnswerOrVideo("a", false));
  auto ev = events->WaitFor("call.established");  // reported from the engine's thread
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["callId"], "a");
  tel->Fail("AnswerVideo", core::ErrVideoCallsOff());
  Incoming("b");
  auto st = app->AnswerOrVideo("b", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), core::ErrVideoCallsOff()));
}

TEST_F(CallCtl, HoldAndDTMFNeedAnEstablishedCall) {
  Incoming("ring");
  auto m = app->Mute("ring", true);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "通话未接通，无法静音");
  auto d = app->SendDTMF("ring", "1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "通话未接通，无法发送 DTMF");
  EXPECT_TRUE(tel->OpsNamed("Mute").empty());
  app->OnTerminated("ring", "remote_cancel");

  auto id = Established();
  ASSERT_TRUE(app->Mute(id, true));
  EXPECT_TRUE(app->IsCallMuted(id));
  auto evs = events->Drain();
  ASSERT_THAT(Names(evs), ElementsAre("call.muted"));
  EXPECT_EQ(*evs[0].Data, (json{{"callId", id}, {"muted", true}}));
  EXPECT_FALSE(app->IsCallMuted("unknown"));

  ASSERT_TRUE(app->SendDTMF(id, "123"));  // the engine decides what it sends
  EXPECT_EQ(tel->OpsNamed("SendDTMF").at(0).arg, "123");

  tel->Fail("Mute", base::Error::New("通话未接通，无法保持"));
  ASSERT_FALSE(app->Mute(id, false));
  EXPECT_TRUE(app->IsCallMuted(id));  // a failed operation changes nothing
}

// A hold or resume whose re-INVITE failed after Mute returned: the record
// goes back to the state the call kept and "call.muted" says it, with the
// reason; a report that the user's next request has overtaken changes
// nothing.
TEST_F(CallCtl, FailedHoldOrResumeRestoresTheStateAndSaysWhy) {
  auto id = Established();
  ASSERT_TRUE(app->Mute(id, true));
  events->Drain();
  app->OnHoldFailed(id, true, "保持失败：对端未响应，通话仍在进行");
  EXPECT_FALSE(app->IsCallMuted(id));
  auto evs = events->Drain();
  ASSERT_THAT(Names(evs), ElementsAre("call.muted"));
  EXPECT_EQ(*evs[0].Data,
            (json{{"callId", id}, {"muted", false}, {"error", "保持失败：对端未响应，通话仍在进行"}}));
  EXPECT_EQ(app->State().Calls.back().Muted, false);

  ASSERT_TRUE(app->Mute(id, true));
  ASSERT_TRUE(app->Mute(id, false));
  events->Drain();
  app->OnHoldFailed(id, false, "取消保持失败：对端拒绝（488 Not Acceptable Here），通话仍在保持中");
  EXPECT_TRUE(app->IsCallMuted(id));
  evs = events->Drain();
  ASSERT_THAT(Names(evs), ElementsAre("call.muted"));
  EXPECT_EQ((*evs[0].Data)["muted"], true);

  // The hold of a moment ago failing after the user resumed: nothing to undo.
  ASSERT_TRUE(app->Mute(id, false));
  events->Drain();
  app->OnHoldFailed(id, true, "保持失败：对端未响应，通话仍在进行");
  EXPECT_FALSE(app->IsCallMuted(id));
  EXPECT_TRUE(events->Drain().empty());
  app->OnHoldFailed("unknown", true, "x");
  EXPECT_TRUE(events->Drain().empty());
}

TEST_F(CallCtl, LevelsMapToPercentAndZeroMeansMute) {
  auto id = Established();
  struct Case {
    double value;
    bool mic;
    int percent;  // 0: muted instead
  };
  const Case cases[] = {
      {0.004, true, 0}, {3.0, true, 200}, {-1.0, true, 0}, {0.5, true, 50},
      {1.5, false, 100}, {0.254, false, 25}, {0.0, false, 0},
  };
  for (const auto& c : cases) {
    auto before = *app->GetCall(id);
    auto opsBefore = tel->Ops().size();
    ASSERT_TRUE(c.mic ? app->SetMicGain(id, c.value) : app->SetSpeakerVolume(id, c.value));
    auto after = *app->GetCall(id);
    auto ops = tel->Ops();
    ASSERT_GT(ops.size(), opsBefore);
    const auto& op = ops[opsBefore];
    if (c.percent == 0) {
      EXPECT_EQ(op.name, c.mic ? "MuteMic" : "MuteSpeaker") << c.value;
      EXPECT_TRUE(op.flag);
      EXPECT_EQ(c.mic ? after.MicGain : after.SpeakerVolume, c.mic ? before.MicGain : before.SpeakerVolume);
      EXPECT_TRUE(c.mic ? after.MicMuted : after.SpeakerMuted);
    } else {
      EXPECT_EQ(op.name, c.mic ? "SetMicGain" : "SetSpeakerVolume") << c.value;
      EXPECT_DOUBLE_EQ(op.value, c.percent / 100.0);
      EXPECT_EQ(c.mic ? after.MicGain : after.SpeakerVolume, c.percent) << c.value;
    }
  }
}

TEST_F(CallCtl, GainUnmutesAMutedMicrophone) {
  auto id = Established();
  ASSERT_TRUE(app->MuteMic(id, true));
  auto ev = events->WaitFor("call.audio");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["call"]["micMuted"], true);
  ASSERT_TRUE(app->SetMicGain(id, 0.8));
  auto last = tel->Ops().back();
  EXPECT_EQ(last.name, "MuteMic");
  EXPECT_FALSE(last.flag);
  EXPECT_FALSE(app->GetCall(id)->MicMuted);
  EXPECT_EQ(app->GetCall(id)->MicGain, 80);
  ev = events->WaitFor("call.audio");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->Data)["call"]["micMuted"], false);
  EXPECT_EQ((*ev->Data)["call"]["micGain"], 80);
}

TEST_F(CallCtl, LevelBurstYieldsOneImmediateAndOneTrailingEvent) {
  auto id = Established();
  // The ten changes must fall within one 150 ms window. On a loaded machine
  // (a sanitizer build, ctest -j) the burst can be preempted past it; its
  // events then settle (nothing for a second) and the burst is made again.
  std::chrono::steady_clock::time_point start;
  bool fitted = false;
  for (int attempt = 0; attempt < 5 && !fitted; ++attempt) {
    if (attempt > 0)
      while (events->WaitFor("call.audio", std::chrono::seconds(1))) {
      }
    start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(app->SetSpeakerVolume(id, i / 20.0));
    fitted = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(140);
  }
  ASSERT_TRUE(fitted) << "no burst of ten changes fitted into the window";
  auto first = events->WaitFor("call.audio");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first->Data)["call"]["speakerVolume"], 5);
  auto trailing = events->WaitFor("call.audio");
  ASSERT_TRUE(trailing);
  auto lag = std::chrono::steady_clock::now() - start;
  EXPECT_EQ((*trailing->Data)["call"]["speakerVolume"], 50);
  EXPECT_GE(lag, std::chrono::milliseconds(150));
  // Nothing more follows the trailing event.
  EXPECT_FALSE(events->WaitFor("call.audio", std::chrono::milliseconds(400)));
}

// The App goes while its heartbeat waits an hour for the next beat and the
// "call.audio" throttle is armed: destruction drops both timers instead of
// waiting for them, and neither fires once the App is gone.
TEST_F(CallCtl, DestroyedWithTimersPendingReturnsAndNothingOfItRunsAfter) {
  cfg->Account.CTIHeartbeat = 3600;
  auto id = Established();
  app->OnRegisterState(core::kRegRegistered, "");
  ASSERT_TRUE(WaitFor([&] { return tel->BeatCount() == 1; }));
  ASSERT_TRUE(app->SetSpeakerVolume(id, 0.3));  // published at once
  ASSERT_TRUE(app->SetSpeakerVolume(id, 0.4));  // arms the throttle
  auto destroyed = std::async(std::launch::async, [&] { app.reset(); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  events->Drain();  // what the App published while it existed
  EXPECT_FALSE(events->WaitFor("call.audio", std::chrono::milliseconds(400)));
  EXPECT_EQ(tel->BeatCount(), 1u);
}

TEST_F(CallCtl, AutoAnswerAndRPort) {
  core::App bare(cfg, bus);
  auto st = bare.SetAutoAnswer(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), core::ErrNoTelephony()));
  EXPECT_TRUE(base::Is(bare.SetRPort(true).error(), core::ErrNoTelephony()));
  EXPECT_TRUE(events->Drain().empty());

  ASSERT_TRUE(app->SetAutoAnswer(true));
  EXPECT_TRUE(app->AutoAnswer());
  auto ev = events->WaitFor("system.autoAnswer");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"enabled", true}}));
  ASSERT_NE(ev->As<core::AutoAnswerState>(), nullptr);
  EXPECT_TRUE(json(app->State())["autoAnswer"]);

  tel->Fail("SetAutoAnswer", base::Error::New("x"));
  ASSERT_FALSE(app->SetAutoAnswer(false));
  EXPECT_TRUE(app->AutoAnswer());
  EXPECT_TRUE(events->Drain().empty());

  ASSERT_TRUE(app->SetRPort(false));
  EXPECT_FALSE(tel->OpsNamed("SetRPort").at(0).flag);
}

}  // namespace
}  // namespace coretest
