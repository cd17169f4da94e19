#include "audio/manager.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "audio/tones.h"
#include "base/executor.h"
#include "fakes.h"
#include "media/engine.h"

namespace audio {
namespace {

using testing::FakeBackend;
using testing::FakeEngine;
using testing::WaitFor;
using Lines = std::vector<std::string>;

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend::Shared> shared = std::make_shared<FakeBackend::Shared>();
  std::unique_ptr<Manager> m;

  void SetUp() override {
    auto s = shared;
    m = Manager::NewManager([s] { return base::Result<std::unique_ptr<Backend>>(std::make_unique<FakeBackend>(s)); });
    ASSERT_TRUE(m->Ready());
  }
  // Waits until the backend has seen `n` calls, then returns them all.
  Lines after(std::size_t n) {
    EXPECT_TRUE(WaitFor([&] { return shared->count() >= n; })) << "only " << shared->count() << " calls";
    return shared->lines();
  }
  // A marker call through the queue: everything queued before it has run.
  Lines drained() {
    auto stops = [&] {
      auto l = shared->lines();
      return std::count(l.begin(), l.end(), "stoptone");
    };
    auto before = stops();
    m->StopRing();
    EXPECT_TRUE(WaitFor([&] { return stops() > before; }));
    std::lock_guard lk(shared->mu);
    auto it = std::find(shared->log.rbegin(), shared->log.rend(), "stoptone");
    shared->log.erase(std::next(it).base());
    return shared->log;
  }
};

std::string toneLine(const std::shared_ptr<const wavPCM>& t, bool loop, const std::string& id) {
  return "tone " + std::to_string(t->pcm.size()) + (loop ? " loop " : " once ") + id;
}

TEST_F(ManagerTest, RunsDeviceCommandsInRequestOrder) {
  const auto& t = Tones();
  auto eng = std::make_shared<FakeEngine>();
  m->SetSpeaker("spk1");
  m->PlayRing();  // ring device unset: system default even though a speaker is chosen
  m->PlayRingback();
  m->StopRing();
  m->AttachEngine(eng);
  m->PlayBeep();
  // Detaching before the queued start ran would (rightly) start nothing.
  ASSERT_TRUE(WaitFor([&] { return shared->count() >= 5; }));
  m->DetachEngine();
  m->PlayBusy();
  m->PlayHangup();
  m->SetRingSpeaker("ring1");
  m->PlayRing();
  Lines want = {toneLine(t.ringtone, true, "系统默认"),
                toneLine(t.ringback, true, "spk1"),
                "stoptone",
                "start |spk1|8000",
                toneLine(t.beep, false, "spk1"),
                "stop",
                toneLine(t.busy, false, "spk1"),
                toneLine(t.hangup, false, "spk1"),
                toneLine(t.ringtone, true, "ring1")};
  EXPECT_EQ(after(want.size()), want);
}

TEST_F(ManagerTest, SecondAttachOfSameEngineStartsOnce) {
  auto eng = std::make_shared<FakeEngine>();
  m->AttachEngine(eng);
  m->AttachEngine(eng);
  EXPECT_EQ(drained(), (Lines{"start ||8000"}));
  // Another engine attached while the stream runs gets no stream of its own.
  m->AttachEngine(std::make_shared<FakeEngine>());
  EXPECT_EQ(drained(), (Lines{"start ||8000"}));
}

TEST_F(ManagerTest, DeviceChangesRestartOnlyARunningStream) {
  m->SetMic("micA");  // stored only
  m->SetPreprocess({true, false, false});
  EXPECT_TRUE(drained().empty());
  auto eng = std::make_shared<FakeEngine>();
  m->AttachEngine(eng);
  EXPECT_TRUE(WaitFor([&] { return shared->count() == 1; }));
  m->SetPreprocess({true, true, true});  // applies from the next start only
  EXPECT_EQ(drained(), (Lines{"start micA||8000|aec"}));
  m->SetSpeaker("spkB");
  EXPECT_EQ(drained(), (Lines{"start micA||8000|aec", "stop", "start micA|spkB|8000|aec|ns|agc"}));
  m->SetRingSpeaker("r");  // no restart
  EXPECT_EQ(drained().size(), 3u);
}

TEST_F(ManagerTest, RateChangesRestartAtTheNewStreamRate) {
  auto eng = std::make_shared<FakeEngine>();
  m->AttachEngine(eng);
  EXPECT_EQ(drained(), (Lines{"start ||8000"}));
  eng->ChangeRate(16000);
  EXPECT_EQ(drained(), (Lines{"start ||8000", "stop", "start ||16000"}));
  eng->ChangeRate(48000);  // not a stream rate: back to 8000
  EXPECT_EQ(drained(), (Lines{"start ||8000", "stop", "start ||16000", "stop", "start ||8000"}));
  eng->ChangeRate(44100);  // still 8000: nothing to do
  EXPECT_EQ(drained().size(), 5u);
  m->DetachEngine();
  eng->ChangeRate(16000);  // detached: ignored
  EXPECT_EQ(drained().size(), 6u);
}

TEST_F(ManagerTest, FailedStartLeavesStreamStoppedAndIsRetried) {
  shared->failStart = true;
  auto eng = std::make_shared<FakeEngine>();
  m->AttachEngine(eng);
  EXPECT_EQ(drained(), (Lines{"start ||8000"}));
  m->SetMic("x");  // no stream runs: no restart
  m->DetachEngine();  // nothing to stop
  EXPECT_EQ(drained(), (Lines{"start ||8000"}));
  shared->failStart = false;
  m->AttachEngine(eng);
  EXPECT_EQ(drained(), (Lines{"start ||8000", "start x||8000"}));
}

TEST_F(ManagerTest, ReceivedDigitsPlayKeyTonesUnlessPlayoutMuted) {
  auto eng = std::make_shared<FakeEngine>();
  m->SetSpeaker("s");
  m->AttachEngine(eng);
  eng->Digit("5");
  eng->Digit("x");  // outside the table
  eng->muted = true;
  eng->Digit("7");
  eng->muted = false;
  eng->Digit("#");
  auto lines = drained();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "tone 960 once s");
  std::lock_guard lk(shared->mu);
  ASSERT_EQ(shared->tones.size(), 2u);
  EXPECT_EQ(shared->tones[0], Tones().Key("5"));
  EXPECT_EQ(shared->tones[1], Tones().Key("#"));
}

TEST_F(ManagerTest, LocalKeyTonesUseSpeakerOrDefault) {
  m->PlayDTMF("1");
  m->PlayDTMF("a");  // lower case has no tone
  drained();
  m->SetSpeaker("s2");
  m->PlayDTMF("D");
  EXPECT_EQ(drained(), (Lines{"tone 960 once 系统默认", "tone 960 once s2"}));
}

TEST_F(ManagerTest, FullQueueDropsOperations) {
  shared->toneGate.Close();
  m->PlayBeep();
  ASSERT_TRUE(shared->toneGate.WaitForWaiter());  // the worker is held inside PlayTone
  for (int i = 0; i < 40; i++) m->PlayBusy();
  shared->toneGate.Open();
  auto lines = after(33);
  EXPECT_EQ(drained().size(), 33u);  // the held one plus a full queue of 32
}

TEST_F(ManagerTest, CloseDropsLaterOperationsAndReleasesBackend) {
  auto eng = std::make_shared<FakeEngine>();
  m->AttachEngine(eng);
  EXPECT_TRUE(WaitFor([&] { return shared->count() == 1; }));
  m->Close();
  EXPECT_EQ(shared->lines(), (Lines{"start ||8000", "stop", "close"}));
  EXPECT_FALSE(m->Ready());
  EXPECT_TRUE(m->Devices().first.empty());
  m->PlayRing();
  m->AttachEngine(eng);
  m->SetMic("z");
  m->StopRing();
  m->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing may arrive; there is no event to wait for
  EXPECT_EQ(shared->count(), 3u);
}

// A device command stuck in the backend: Close gives up waiting after its
// bound and releases the backend; the commands queued behind the stuck one
// reach no device when they run later.
TEST_F(ManagerTest, CloseWithACommandStuckReturnsWithinItsBound) {
  shared->toneGate.Close();
  m->PlayBeep();
  ASSERT_TRUE(shared->toneGate.WaitForWaiter());
  m->PlayBusy();
  m->AttachEngine(std::make_shared<FakeEngine>());
  m->StopRing();
  const auto t0 = std::chrono::steady_clock::now();
  m->Close();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Five times Close's 2 s bound, a generous one against the stuck command,
  // which would hold it for ever.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(shared->lines(), Lines{"close"});
  shared->toneGate.Open();
  // The stuck call finishes; what was queued behind it then runs too.
  ASSERT_TRUE(WaitFor([&] { return shared->count() == 2; }));
  ASSERT_TRUE(base::Executor::Shared().WaitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(shared->lines(), (Lines{"close", toneLine(Tones().beep, false, "系统默认")}));
}

TEST_F(ManagerTest, ControlForwardsAndCopiesSwitches) {
  Control c(m.get());
  EXPECT_TRUE(c.Ready());
  EXPECT_TRUE(c.PreprocessSupported());
  auto [mics, spks] = c.Devices();
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[1].ID, "m1");
  EXPECT_EQ(spks[0].Name, "系统默认扬声器");
  c.SetPreprocess({false, true, true});
  c.SetMic("cm");
  c.SetSpeaker("cs");
  m->AttachEngine(std::make_shared<FakeEngine>());
  EXPECT_EQ(drained(), (Lines{"start cm|cs|8000|ns|agc"}));

  Control none(nullptr);
  EXPECT_FALSE(none.Ready());
  EXPECT_TRUE(none.PreprocessSupported());
  EXPECT_TRUE(none.Devices().first.empty());
  none.SetMic("x");
}

TEST(ManagerInit, EngineAttachedBeforeInitGetsItsStream) {
  auto shared = std::make_shared<FakeBackend::Shared>();
  auto gate = std::make_shared<testing::Gate>();
  gate->Close();
  auto m = Manager::NewManager(
      [shared, gate] {
        gate->Pass();
        return base::Result<std::unique_ptr<Backend>>(std::make_unique<FakeBackend>(shared));
      },
      std::chrono::milliseconds(20));
  EXPECT_FALSE(m->Ready());  // returned after the short wait, initialisation still going
  std::atomic<int> readyCalls{0};
  m->OnReady([&] { readyCalls++; });
  m->AttachEngine(std::make_shared<FakeEngine>());  // its start finds no backend yet
  EXPECT_TRUE(shared->lines().empty());
  gate->Open();
  EXPECT_TRUE(WaitFor([&] { return shared->count() == 1; }));
  EXPECT_EQ(shared->lines(), (std::vector<std::string>{"start ||8000"}));
  // the notices run on the set-up task right after the stream's start is queued
  EXPECT_TRUE(WaitFor([&] { return readyCalls.load() == 1; }));
  EXPECT_TRUE(m->Ready());
  m->OnReady([&] { readyCalls++; });  // after init: runs at once
  EXPECT_EQ(readyCalls.load(), 2);
}

TEST(ManagerInit, FailedBackendMeansNoAudioButReadyNoticesRun) {
  int calls = 0;
  auto m = Manager::NewManager([] { return base::Result<std::unique_ptr<Backend>>(base::Fail(base::Error::New("无"))); });
  m->OnReady([&] { calls++; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(m->Ready());
  EXPECT_TRUE(m->Devices().first.empty());
  auto eng = std::make_shared<FakeEngine>();
  m->AttachEngine(eng);
  m->PlayRing();
  m->PlayDTMF("1");
  m->Close();
}

}  // namespace
}  // namespace audio

namespace audio {
namespace {

TEST(ManagerMediaEngine, SameCallEngineAttachedTwiceIsOneStream) {
  auto shared = std::make_shared<testing::FakeBackend::Shared>();
  auto m = Manager::NewManager(
      [shared] { return base::Result<std::unique_ptr<Backend>>(std::make_unique<testing::FakeBackend>(shared)); });
  auto eng = media::NewEngine("127.0.0.1");
  ASSERT_TRUE(eng.has_value()) << eng.error().Message();
  m->AttachEngine(*eng);  // early media
  m->AttachEngine(*eng);  // then the answer
  ASSERT_TRUE(testing::WaitFor([&] { return shared->count() >= 1; }));
  m->DetachEngine();
  auto other = media::NewEngine("127.0.0.1");
  ASSERT_TRUE(other.has_value());
  m->AttachEngine(*other);
  m->Close();
  EXPECT_EQ(shared->lines(), (std::vector<std::string>{"start ||8000", "stop", "start ||8000", "stop", "close"}));
  (*eng)->Close();
  (*other)->Close();
}

}  // namespace
}  // namespace audio
