// The App's relays to the updater, the audio devices and the call history:
// what each answers with no service installed, that a service's own result
// and error come back unchanged, the user text of a manual update check and
// the build-time text.

#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"

namespace coretest {
namespace {

using nlohmann::json;

// An updater whose every answer is scripted, counting the calls it gets.
class ScriptedUpdater : public core::Updater {
 public:
  base::Error fail;  // returned by Apply, Download and Notify when set
  // Handed out by Status(), which records no call, so reading the state leaves no trace in
  // `calls`.
  core::UpdateStatus status;
  // CheckNow returns this together with its own Err as the second half of the pair, so setting
  // check.Err scripts both. `fail` has no effect on a check.
  core::CheckResult check;
  // Names in the order the calls came in. SetUpdateConfig and Status do not appear here.
  std::vector<std::string> calls;
  core::UpdateInfo notified;

  base::Status Apply() override { return answer("Apply"); }
  void Cancel() override { calls.push_back("Cancel"); }
  std::pair<core::CheckResult, base::Error> CheckNow(const base::ContextPtr&) override {
    calls.push_back("CheckNow");
    return {check, check.Err};
  }
  base::Status Download() override { return answer("Download"); }
  base::Status Notify(const core::UpdateInfo& info) override {
    // Kept before the scripted answer is worked out, so a refused notice can be inspected as well.
    notified = info;
    return answer("Notify");
  }
  void SetUpdateConfig(const core::SiteConfigSnapshot&) override {}
  core::UpdateStatus Status() override { return status; }

 private:
  // Records the call first and decides afterwards: a call answered with `fail` still counts in
  // `calls`. An empty `fail` means success.
  base::Status answer(const char* name) {
    calls.push_back(name);
    if (!fail.Empty()) return base::Fail(fail);
    return base::Ok();
  }
};

// Audio layer whose state is read from public fields at the moment of each call, so a test can
// change the answers after installing it. The setters drop what they are given.
class ScriptedAudio : public core::AudioControl {
 public:
  bool ready = false, preprocess = false;
  std::vector<core::AudioDevice> mics, speakers;
  // Microphones come first and speakers second. Both lists have the same type, so a swapped pair
  // would compile and show only in the comparisons below.
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Devices() override {
    return {mics, speakers};
  }
  bool PreprocessSupported() override { return preprocess; }
  bool Ready() override { return ready; }
  void SetMic(const std::string&) override {}
  void SetPreprocess(const core::AudioPreprocess&) override {}
  void SetRingSpeaker(const std::string&) override {}
  void SetSpeaker(const std::string&) override {}
};

// A call history whose query, delete and clear answers are scripted.
class ScriptedCallLog : public FakeCallLog {
 public:
  // Shared by Clear, Delete and Query: once set, all three fail with it until it is emptied.
  base::Error fail;
  core::CallLogFilter seenFilter;
  std::vector<std::string> seenIds;
  base::Result<int> Clear() override {
    if (!fail.Empty()) return base::Fail(fail);
    // A fixed count that does not depend on any input, so a 7 seen by the caller can be traced to
    // this answer.
    return 7;
  }
  base::Result<int> Delete(const std::vector<std::string>& ids) override {
    // Noted before the failure check, as in Query, so the arguments of a failing call are visible
    // too.
    seenIds = ids;
    if (!fail.Empty()) return base::Fail(fail);
    return static_cast<int>(ids.size());
  }
  base::Result<core::CallLogPage> Query(const core::CallLogFilter& f) override {
    seenFilter = f;
    if (!fail.Empty()) return base::Fail(fail);
    core::CallLogPage page;
    core::CallRecord r;
    r.CallID = "c1";
    r.Remote = f.Remote;
    page.Records.push_back(r);
    // Deliberately not derived from the single record above: a relay that recounted the records
    // would give 1 and not 3, and would see no reason for HasMore.
    page.Total = 3;
    page.HasMore = true;
    return page;
  }
};

// An App with no updater, audio control or call history installed.
class BareApp : public ::testing::Test {
 protected:
  // Declared ahead of `events` and `app` because members are initialised in declaration order and
  // both of those take the bus.
  std::shared_ptr<core::Bus> bus = core::NewBus();
  Events events{bus};
  std::unique_ptr<core::App> app = core::New(std::make_shared<config::Config>(config::Default()), bus);
};

// Each relay is called once on the bare App. Operations must fail with the error of their own
// service, queries must give empty or false values, and the bus must stay silent through all of
// it.
TEST_F(BareApp, MissingServicesAnswerTheirSentinelsAndNeutralValues) {
  EXPECT_TRUE(base::Is(app->NotifyUpdate({}).error(), core::ErrUpdaterUnavailable()));
  EXPECT_TRUE(base::Is(app->StartUpdate().error(), core::ErrUpdaterUnavailable()));
  EXPECT_TRUE(base::Is(app->ApplyUpdate().error(), core::ErrUpdaterUnavailable()));
  app->CancelUpdate();  // does nothing
  auto status = app->UpdateStatus();
  // Compared as JSON, which covers the serialised fields at once; the phase is then checked by
  // itself because the default is a word and not an empty text.
  EXPECT_EQ(json(status), json(core::UpdateStatus{}));
  EXPECT_EQ(status.Phase, "idle");
  auto [result, err] = app->CheckUpdateNow(base::Context::Background());
  EXPECT_TRUE(base::Is(err, core::ErrUpdaterUnavailable()));
  // The missing updater is reported through the second half of the pair alone. The result stays
  // blank, its own Err included, so a caller has to look at `err`.
  EXPECT_FALSE(result.Skipped || result.Notified || result.UpToDate);
  EXPECT_TRUE(result.LatestVersion.empty() && result.Reason.empty() && result.Err.Empty());

  EXPECT_FALSE(app->AudioReady());
  EXPECT_FALSE(app->AudioPreprocessSupported());
  auto [mics, speakers] = app->AudioDevices();
  EXPECT_TRUE(mics.empty() && speakers.empty());

  EXPECT_TRUE(base::Is(app->QueryCallLog({}).error(), core::ErrCallLogUnavailable()));
  EXPECT_TRUE(base::Is(app->DeleteCallLogRecords({"a"}).error(), core::ErrCallLogUnavailable()));
  EXPECT_TRUE(base::Is(app->ClearCallLog().error(), core::ErrCallLogUnavailable()));
  // None of them announced anything.
  EXPECT_FALSE(events.Next(std::chrono::milliseconds(50)));
}

// Takes one App through three states: no control, a ready control, and the same control no longer
// ready. Each NotifyAudioReady must read the state afresh and not repeat the value announced
// before.
TEST_F(BareApp, AudioReadyIsAnnouncedFalseWithoutAControlAndAsReportedWithOne) {
  app->NotifyAudioReady();
  auto ev = events.WaitFor("audio.ready");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"ready", false}}));

  // The test keeps its own pointer to the installed object, so the later change of `ready` reaches
  // the App without a second SetAudioControl.
  auto audio = std::make_shared<ScriptedAudio>();
  audio->ready = true;
  audio->preprocess = true;
  audio->mics = {{"m1", "麦克风"}};
  audio->speakers = {{"s1", "扬声器"}, {"s2", "耳机"}};
  app->SetAudioControl(audio);
  app->NotifyAudioReady();
  ev = events.WaitFor("audio.ready");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"ready", true}}));
  EXPECT_TRUE(app->AudioReady());
  EXPECT_TRUE(app->AudioPreprocessSupported());
  auto [mics, speakers] = app->AudioDevices();
  EXPECT_EQ(mics, audio->mics);
  EXPECT_EQ(speakers, audio->speakers);

  audio->ready = false;  // a failed initialisation
  app->NotifyAudioReady();
  ev = events.WaitFor("audio.ready");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"ready", false}}));
}

// Runs the relays twice, first with an updater that accepts and then with one that refuses, and
// finally checks the full list of calls against both rounds.
TEST_F(BareApp, UpdaterOperationsForwardAndReturnItsErrorsUnchanged) {
  auto upd = std::make_shared<ScriptedUpdater>();
  app->SetUpdater(upd);
  core::UpdateInfo info;
  info.Version = "2.1.0";
  info.URL = "https://u.example/p.exe";
  info.SHA256 = "ab";
  ASSERT_TRUE(app->NotifyUpdate(info).has_value());
  EXPECT_EQ(json(upd->notified), json(info));
  ASSERT_TRUE(app->StartUpdate().has_value());
  ASSERT_TRUE(app->ApplyUpdate().has_value());
  app->CancelUpdate();
  upd->status.Phase = "downloading";
  upd->status.Downloaded = 10;
  EXPECT_EQ(json(app->UpdateStatus()), json(upd->status));
  upd->check.Notified = true;
  upd->check.LatestVersion = "2.1.0";
  // The scripted updater does not use its context, so a null one is enough here; the relay itself
  // has to cope with passing it on.
  auto [res, err] = app->CheckUpdateNow(nullptr);
  EXPECT_TRUE(err.Empty());
  EXPECT_TRUE(res.Notified);

  upd->fail = core::ErrUpdateBusy();
  // Elements of a braced list are evaluated from left to right, so the three calls reach the
  // updater as Notify, Download, Apply. The expected call list below depends on that order.
  for (auto st : {app->NotifyUpdate(info), app->StartUpdate(), app->ApplyUpdate()}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), core::ErrUpdateBusy()));
    EXPECT_FALSE(base::Is(st.error(), core::ErrUpdaterUnavailable()));
  }
  // Five calls from the accepting round and three from the refusing one. UpdateStatus was called
  // as well but is missing here, because Status() records nothing.
  EXPECT_EQ(upd->calls, (std::vector<std::string>{"Notify", "Download", "Apply", "Cancel", "CheckNow", "Notify",
                                                  "Download", "Apply"}));
  EXPECT_FALSE(events.Next(std::chrono::milliseconds(50)));
}

// The table fixes the precedence of the texts: skipped, then an error, then a notice shown, then
// the reason, and last the plain "up to date" text. Several rows set fields of more than one rule
// to show which one wins.
TEST(CheckResultText, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    // `upToDate` does not decide the text: with it set and the reason "no_download" the answer is
    // still the missing package, and without it the empty result already reads as up to date.
    bool skipped, upToDate;
    // Shown with a "v" in front where a text names the version, so "3.0.0" gives "v3.0.0". The
    // "not newer" row has a version too, but its text leaves it out.
    std::string latest;
    bool notified;
    std::string reason;
    bool failed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"skipped beats everything", true, false, "3.0.0", true, "", true, "未配置更新站点，未检查"},
      {"error beats notified", false, false, "3.0.0", true, "", true, "检查失败：连接超时"},
      {"notified", false, false, "3.0.0", true, "already_notified", false, "发现新版本 v3.0.0，请在提示窗中确认更新"},
      {"already notified", false, false, "3.0.0", false, "already_notified", false,
       "已是最新版本（v3.0.0 已提示过）"},
      {"no download", false, false, "3.0.0", false, "no_download", false, "站点没有本平台的安装包"},
      {"not newer", false, false, "1.0.0", false, "not_newer", false, "已是最新版本"},
      {"up to date is not looked at", false, false, "", false, "up_to_date", false, "已是最新版本"},
      {"up to date with a reason", false, true, "3.0.0", false, "no_download", false, "站点没有本平台的安装包"},
      {"empty", false, false, "", false, "", false, "已是最新版本"},
  };
  for (const auto& k : cases) {
    core::CheckResult r;
    r.Skipped = k.skipped;
    r.UpToDate = k.upToDate;
    r.LatestVersion = k.latest;
    r.Notified = k.notified;
    r.Reason = k.reason;
    // The message reappears after the "检查失败：" prefix in the expected text, so the two strings must
    // be changed together.
    if (k.failed) r.Err = base::Error::New("连接超时");
    EXPECT_EQ(r.Text(), k.want) << k.name;
  }
}

// Covers the three sources in order: a build stamp, the time of the executable, and the fixed text
// when neither is there. The optional time is passed in, so the first cases do not depend on a
// real file.
TEST(BuildTimeText, StampThenExecutableTimeThenUnknown) {
  EXPECT_EQ(core::BuildTimeText("2026-03-04T05:06:07", std::nullopt), "2026-03-04 05:06:07");
  // Only the first "T" becomes a blank, and the stamp wins over the file.
  EXPECT_EQ(core::BuildTimeText("2026-03-04T05:06:07T", core::Clock::now()), "2026-03-04 05:06:07T");
  EXPECT_EQ(core::BuildTimeText("", std::nullopt), "未知");

  // The file time in local time, every field zero-padded.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so these two lines mean January 2025, while
  // the day of the month counts from 1.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value lets mktime find out whether daylight saving applies. A fixed 0 or 1 could
  // move the hour on machines in some time zones.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and the text is written in local time again, so the
  // expected string is the same whatever zone the test runs in.
  auto t = core::Clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(core::BuildTimeText("", t), "2025-01-02 03:04:05");

  // This test's own executable can be read: a date, never "未知".
  if (std::string(core::BuildTimeStamp()).empty()) {
    auto text = core::BuildTimeText();
    // "2025-01-02 03:04:05" has 19 characters with the blank at index 10. The unknown text is 6
    // bytes in UTF-8 and fails the size check.
    EXPECT_EQ(text.size(), 19u) << text;
    EXPECT_EQ(text[10], ' ') << text;
  }
}

// An App with the scripted call history installed. `log` is shared with the App, so tests script
// answers and read the seen arguments through it.
class CallLogRelay : public ::testing::Test {
 protected:
  std::shared_ptr<core::Bus> bus = core::NewBus();
  Events events{bus};
  std::unique_ptr<core::App> app = core::New(std::make_shared<config::Config>(config::Default()), bus);
  std::shared_ptr<ScriptedCallLog> log = std::make_shared<ScriptedCallLog>();
  void SetUp() override { app->SetCallLog(log); }
};

TEST_F(CallLogRelay, ForwardsUnchangedAndPublishesOnlyWhenAsked) {
  // The percent sign and underscore are wildcards in SQL LIKE patterns. The relay must pass them
  // on as typed and leave any escaping to the store. The other two values are the limit and the
  // offset.
  auto page = app->QueryCallLog(core::CallLogFilter{"10%_", 20, 40});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(log->seenFilter.Remote, "10%_");
  EXPECT_EQ(log->seenFilter.Limit, 20);
  EXPECT_EQ(log->seenFilter.Offset, 40);
  EXPECT_EQ(page->Total, 3);
  EXPECT_TRUE(page->HasMore);
  ASSERT_EQ(page->Records.size(), 1u);

  // value_or(-1) turns a failure into a number that neither scripted answer gives, so one
  // comparison checks both success and count.
  EXPECT_EQ(app->DeleteCallLogRecords({"a", "b"}).value_or(-1), 2);
  EXPECT_EQ(log->seenIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app->ClearCallLog().value_or(-1), 7);
  EXPECT_FALSE(events.Next(std::chrono::milliseconds(50)));  // the deletions announce nothing

  // Publishing is a separate step for the caller: the count in the event is the argument given
  // here, 0, and not the 7 that ClearCallLog returned.
  app->PublishCallLogChanged("clear", 0);
  auto ev = events.WaitFor("calllog.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"action", "clear"}, {"deleted", 0}}));

  log->fail = base::Error::New("通话记录已关闭");
  // The three failing calls run while the list is built. Their errors must keep the store's own
  // message and must not be mistaken for the error of a missing history.
  for (auto err : {app->QueryCallLog({}).error(), app->DeleteCallLogRecords({"a"}).error(),
                   app->ClearCallLog().error()}) {
    EXPECT_EQ(err.Message(), "通话记录已关闭");
    EXPECT_FALSE(base::Is(err, core::ErrCallLogUnavailable()));
  }
}

// A filter text also finds the calls of the contacts the contact search
// finds with it: their numbers go to the store as keys, each once.
TEST_F(CallLogRelay, AFilterAddsTheNumbersOfTheContactsItFinds) {
  auto contacts = std::make_shared<FakeContactStore>();
  // Numbers are written differently on purpose for the keys expected below: "138 0013 8000" loses
  // its blanks and "sip:8002@pbx" is reduced to "8002".
  contacts->Put({"138 0013 8000", "王伟", "VIP", false, {}});
  contacts->Put({"sip:8002@pbx", "王五", "", false, {}});
  contacts->Put({"8003", "李四", "", false, {}});
  app->SetContacts(contacts);
  struct Case {
    // Names match by their characters, by pinyin and by initials: "ww" finds both Wang Wei and
    // Wang Wu, but not Li Si. An empty filter adds no keys, although it could be taken to match
    // everybody.
    const char* filter;
    // Must be listed in sorted order, because the keys seen by the store are sorted before the
    // comparison.
    std::vector<std::string> keys;
  } cases[] = {
      {"王伟", {"13800138000"}},
      {"wang wei", {"13800138000"}},
      {"ww", {"13800138000", "8002"}},
      {"VIP", {"13800138000"}},
      {"800", {"13800138000", "8002", "8003"}},  // the numbers too, 138 0013 8000 among them
      {"nobody", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_TRUE(app->QueryCallLog(core::CallLogFilter{c.filter, 50, 0}).has_value());
    // The keys come in addition to the typed text, which still reaches the store unaltered.
    EXPECT_EQ(log->seenFilter.Remote, c.filter);
    // Sorted as a copy, so the order in which the App adds keys is left open. Comparing whole
    // vectors still catches a number that was added twice.
    auto keys = log->seenFilter.Keys;
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace
}  // namespace coretest
