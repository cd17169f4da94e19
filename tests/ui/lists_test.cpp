// The list pages (contacts, history, agents), their row actions and the
// missed-call notice, against a real App with in-memory stores, on the
// offscreen platform.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "contacts/store.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/errors.h"
#include "core/number.h"
#include "children.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/panel/cti_controls.h"
#include "ui/lists/list_pages.h"
#include "ui/main/dial_suggest.h"
#include "ui/lists/list_widgets.h"
#include "ui/lists/list_text.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using core::TimePoint;

// ---- pure text rules ----

TEST(ListText, DurationsAndCleanUp) {
  // A span below one second, zero included, reads as one second. Above that, fractions are
  // dropped, not rounded (59.9 gives 59), and from an hour up the seconds go too: 3 h 5 min 59 s
  // reads 3 小时 5 分.
  struct Case {
    double s;
    const char* want;
  } cases[] = {{0, "1 秒"}, {0.4, "1 秒"}, {59.9, "59 秒"}, {60, "1 分 0 秒"}, {123, "2 分 3 秒"},
               {3 * 3600 + 5 * 60 + 59, "3 小时 5 分"}};
  for (const auto& c : cases) EXPECT_EQ(ui::formatDurationCN(std::chrono::duration<double>(c.s)), c.want) << c.s;

  // A limit of 0 means no cut. The tab turns into a space, control characters and the outer blanks
  // go. The literal is split after \x7f because a hex escape would otherwise take the following c
  // as another digit.
  EXPECT_EQ(ui::sanitizeNotifyText("  a\tb\x01\x7f" "c\n ", 0), "a bc");
  // The limit counts characters, not bytes: four of these take twelve bytes in UTF-8.
  EXPECT_EQ(ui::sanitizeNotifyText("张三李四王五", 4), "张三李四");
  EXPECT_EQ(ui::sanitizeNotifyText("<b>x</b>", 60), "<b>x</b>");  // shown as text, never as markup
}

// Builds a record from fixed offsets: started 200 s ago, answered 5 s after the start, ended 128 s
// after it. An answered and ended call thus rang for 5 s and talked for 123 s. Leaving a flag
// false leaves that time unset, which is how the text functions tell an open or unanswered call.
core::CallRecord rec(const char* dir, bool answered, bool ended, const char* reason = "") {
  core::CallRecord r;
  r.Direction = dir;
  r.Remote = "2999";
  r.StartedAt = core::Clock::now() - 200s;
  if (answered) r.AnsweredAt = r.StartedAt + 5s;
  if (ended) r.EndedAt = r.StartedAt + 128s;
  r.Reason = reason;
  return r;
}

// The answer time outranks the reason: an outgoing call that was answered and later interrupted
// still counts as connected. For unanswered ended calls the reason picks the wording, and a call
// without an end reads as still going on. Red marks the calls that have not been answered,
// including those still ringing.
TEST(ListText, HistoryStatusTable) {
  struct Case {
    core::CallRecord r;
    const char* status;
    bool red;
  } cases[] = {
      {rec("incoming", true, true), "已接通", false},
      {rec("incoming", true, false), "通话中", false},
      {rec("incoming", false, true, "interrupted"), "已中断", true},
      {rec("outgoing", true, true, "interrupted"), "已接通", false},
      {rec("incoming", false, true, "rejected"), "拒接", true},
      {rec("incoming", false, true, "remote_cancel"), "未接听", true},
      {rec("outgoing", false, true, "local_hangup"), "取消", true},
      {rec("outgoing", false, true, "failed"), "未接通", true},
      {rec("incoming", false, false), "振铃中", true},
      {rec("outgoing", false, false), "呼叫中", true},
  };
  // The status text is the message of the second check, so a wrong colour can be traced to its row
  // in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(ui::historyStatusText(c.r), c.status);
    EXPECT_EQ(ui::historyDirectionResource(c.r).red, c.red) << c.status;
  }
  auto answered = rec("incoming", true, true);
  // 128 s less the 5 s of ringing leaves 123 s, that is 2 min 3 s. The moment passed as now has no
  // effect, because the record has an end.
  EXPECT_EQ(ui::historyMetaText(answered, core::Clock::now()), "已接通 · 振铃 5 秒 · 通话 2 分 3 秒");
  // An open outgoing call counts up to the moment asked.
  auto open = rec("outgoing", false, false);
  // The moment asked is given as start plus 7 s instead of the real clock, so the result is exact.
  EXPECT_EQ(ui::historyDurationText(open, open.StartedAt + 7s), "拨号 7 秒");
  // A record with no start time has nothing to measure and gives an empty text.
  EXPECT_EQ(ui::historyDurationText(core::CallRecord{}, core::Clock::now()), "");
  // Records the start-up sweep closed: the time after the last known event
  // is unknown, never a second.
  auto cut = rec("outgoing", true, false, "interrupted");
  // An end equal to the answer time, together with the reason "interrupted", marks the talk time
  // as unknown. The 5 s before the answer are still known and still shown.
  cut.EndedAt = cut.AnsweredAt;
  EXPECT_EQ(ui::historyMetaText(cut, core::Clock::now()), "已接通 · 拨号 5 秒 · 通话时长未知");
  auto cutRinging = rec("incoming", false, false, "interrupted");
  // The same rule without an answer: the end equals the start, so the ringing time is the unknown
  // one.
  cutRinging.EndedAt = cutRinging.StartedAt;
  EXPECT_EQ(ui::historyMetaText(cutRinging, core::Clock::now()), "已中断 · 振铃时长未知");
  // Video and direction together choose the picture. The changes go into a copy, so the answered
  // record keeps its own values.
  core::CallRecord video = answered;
  video.HasVideo = true;
  video.Direction = "outgoing";
  EXPECT_STREQ(ui::historyDirectionResource(video).name, "video-out.png");
}

TEST(ListText, TimesAndNames) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero, so 126 and 2 stand for March 2026.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  // -1 lets mktime work out whether summer time applies. The moment is built from local time, so
  // the expected texts do not depend on the machine's time zone.
  tm.tm_isdst = -1;
  auto t = core::Clock::from_time_t(std::mktime(&tm));
  // Thirty days after 7 March is still 2026, so the year is left out; 400 days after falls in
  // April 2027, so the year is written.
  EXPECT_EQ(ui::historyTimeText(t, t + 24h * 30), "03-07 09:05");
  EXPECT_EQ(ui::historyTimeText(t, t + 24h * 400), "2026-03-07 09:05");
  // A default time point stands for "no time" and gives an empty text, not a date in 1970.
  EXPECT_EQ(ui::historyTimeText(TimePoint{}, t), "");

  core::CallRecord r;
  r.Remote = "2999";
  EXPECT_EQ(ui::historyWhoTextName("张三", r), "张三（2999）");
  // A name that merely repeats the number is not written twice.
  EXPECT_EQ(ui::historyWhoTextName("2999", r), "2999");
  EXPECT_EQ(ui::historyWhoTextName("", r), "2999");
  r.Remote.clear();
  EXPECT_EQ(ui::historyWhoTextName("张三", r), "张三");
  // The remote number was cleared above, so the result is the name alone, cut from 100 characters
  // to 60.
  EXPECT_EQ(ui::historyWhoTextName(std::string(100, 'x'), r).size(), 60u);
}

TEST(ListText, MissedCallNotice) {
  core::Call c;
  c.Remote = "2999";
  c.PeerName = "张三";
  // The pair holds title and body. The ring time is passed in by the caller, not read from the
  // call.
  auto [title, body] = ui::missedNotificationText(c, 12s);
  EXPECT_EQ(title, "未接来电");
  EXPECT_EQ(body, "张三（2999） - 振铃 12 秒");
  // Without a call there is nobody to name, so the body stays empty.
  EXPECT_EQ(ui::missedNotificationText(std::nullopt, 1s).second, "");
  core::Call anon;
  // With neither name nor number a fixed text stands in, and a ring time of zero drops the ringing
  // part together with its dash.
  EXPECT_EQ(ui::missedNotificationText(anon, 0s).second, "未知号码");
  EXPECT_EQ(ui::missedNotificationText(anon, 3s).second, "未知号码 - 振铃 3 秒");
  core::Call fromBook;
  fromBook.Remote = "8001";
  // The name can also come from the address book entry attached to the call, here with no peer
  // name set.
  fromBook.Contact = core::ContactInfo{"李四", "", false};
  EXPECT_EQ(ui::missedNotificationText(fromBook, 0s).second, "李四（8001）");
  core::Call longName;
  longName.RemoteName = std::string(80, 'n') + "\t\x02";
  longName.Remote = "1";
  // Measured as a QString, so the size is in UTF-16 units and not in UTF-8 bytes, which the
  // full-width brackets and Chinese text would inflate.
  EXPECT_EQ(QString::fromStdString(ui::missedNotificationText(longName, 0s).second).size(), 64);
}

TEST(ListText, AgentsParsingFilterAndStatus) {
  // Six entries, of which three make rows. An entry without a number, one that is not an object
  // and one whose agent is a JSON number add no row of their own. A displayName of the wrong type
  // is read as empty and its entry is kept.
  json data = json::array({
      {{"agent", "1003"}, {"displayName", "C"}, {"acd", "sales, ,support"}, {"agentStatus", "Talking"}},
      {{"agent", "1001"}, {"displayName", "Own"}},
      {{"displayName", "no number"}},
      "not a map",
      {{"agent", 1002}},
      {{"agent", "1002"}, {"displayName", 7}, {"acd", "VIP"}, {"agentStatus", "free"}},
  });
  auto list = ui::parseAgentEntries(data);
  // The result is sorted by number, although the input starts with 1003. ASSERT stops here on a
  // wrong size, since the lines below index into the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].No, "1001");
  EXPECT_EQ(list[1].No, "1002");
  EXPECT_EQ(list[1].DisplayName, "");
  EXPECT_EQ(list[2].ACD, "sales, ,support");
  // The list must be an array; a single object, even a well-formed agent, gives an empty result.
  EXPECT_TRUE(ui::parseAgentEntries(json{{"agent", "1"}}).empty());

  // Reduces entries to their numbers, so that one comparison checks both which agents are left and
  // their order.
  auto nums = [](const std::vector<ui::agentEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.No);
    return out;
  };
  // The filter compares plain numbers, so the own address is normalised first; 1001 is then
  // missing from the two results below.
  std::string own = core::NormalizeNumber("sip:1001@pbx.local");
  EXPECT_EQ(nums(ui::filterAgents(list, "", own)), (std::vector<std::string>{"1002", "1003"}));
  // A query of blanks counts as no query and does not match against spaces.
  EXPECT_EQ(nums(ui::filterAgents(list, "   ", own)), (std::vector<std::string>{"1002", "1003"}));
  // The query is matched inside the skill groups without regard to case: SUPP finds "support".
  EXPECT_EQ(nums(ui::filterAgents(list, "SUPP", own)), (std::vector<std::string>{"1003"}));
  // An empty own number hides nobody, which is why the search for "own" below can find agent 1001
  // by display name.
  EXPECT_EQ(nums(ui::filterAgents(list, "vip", "")), (std::vector<std::string>{"1002"}));
  EXPECT_EQ(nums(ui::filterAgents(list, "own", "")), (std::vector<std::string>{"1001"}));

  // Groups are split at commas and trimmed, and blank pieces are dropped, so a doubled comma makes
  // no empty tag.
  EXPECT_EQ(ui::skillGroups("sales, ,support"), (std::vector<std::string>{"sales", "support"}));
  EXPECT_TRUE(ui::skillGroups(" , ").empty());
  EXPECT_EQ(ui::agentStatusText("Talking"), "通话中");
  // A status the table does not know is shown as the server sent it, and takes the red colour
  // checked below.
  EXPECT_EQ(ui::agentStatusText("Mystery"), "Mystery");
  EXPECT_EQ(ui::agentStatusColor("Talking"), QColor(0xFB, 0xC0, 0x2D));
  EXPECT_EQ(ui::agentStatusColor("FREE"), QColor(0x43, 0xA0, 0x47));
  EXPECT_EQ(ui::agentStatusColor("Mystery"), QColor(0xE5, 0x39, 0x35));
}

// ---- which buttons a row gets ----

TEST(RowActions, ChoiceByDialModeCallAndAgentStatus) {
  // The context starts with the dial mode, whether a call is on, and the monitor setting, then
  // whether the row is an agent and that agent's status; the last flag says whether video calls
  // can be made.
  struct Case {
    const char* what;
    ui::RowContext ctx;
    std::vector<std::string> want;  // call, video, or the call-centre action
  } cases[] = {
      {"contact idle", {"", false, "none", false, "", true, true}, {"call", "video"}},
      {"contact idle, no video", {"", false, "none", false, "", true, false}, {"call"}},
      {"contact in call", {"", true, "none", false, "", true, true}, {}},
      {"contact consult", {"consult", true, "none", false, "", true, true}, {"consult", "consultThreeWay"}},
      {"contact transfer", {"transfer", true, "none", false, "", true, false}, {"transfer", "consultTransfer"}},
      {"contact conference", {"conference", true, "", false, "", true, true}, {"addConferenceMembers"}},
      {"FREE agent consult", {"consult", true, "none", true, "FREE", true, true}, {"consult", "consultThreeWay"}},
      {"busy agent consult", {"consult", true, "none", true, "busy", true, true}, {}},
      {"free agent idle", {"", false, "none", true, "Free", true, true}, {"call", "video"}},
      {"ringing agent idle", {"", false, "none", true, "ringing", true, true}, {"takeover"}},
      {"ringing agent in call", {"", true, "none", true, "ringing", true, true}, {}},
      {"talking agent, monitor mode", {"", false, "monitor", true, "talking", true, true}, {"monitor"}},
      {"talking agent, other mode", {"", false, "normal", true, "talking", true, true}, {}},
      {"busy agent idle", {"", false, "monitor", true, "busy", true, true}, {}},
      {"offline agent idle", {"", false, "none", true, "offline", true, true}, {}},
  };
  // Plain call and video buttons have no action name of their own and are given one here. The
  // vectors are compared whole, so the order of the buttons counts as well.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : ui::rowActionsFor(c.ctx))
      got.push_back(a.kind == ui::RowAction::Call ? "call" : a.kind == ui::RowAction::VideoCall ? "video" : a.action);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Conference mode gives a single action whose number must travel as a list.
  // DialModeRowsSendCallCentreActions checks the resulting "members" array.
  auto conf = ui::rowActionsFor({"conference", true, "", false, "", true, true});
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_TRUE(conf[0].membersList);
  EXPECT_STREQ(conf[0].tip, "加入会议");
}

// ---- stores ----

class MemContacts : public core::ContactStore {
 public:
  // Public so that a test can replace the contacts directly. A page that has already loaded shows
  // the change after a reload. The changing methods below report success and leave this list
  // alone.
  std::vector<core::Contact> list;
  base::Result<int> Clear() override { return 0; }
  base::Status Close() override { return {}; }
  base::Result<int> Delete(const std::vector<std::string>&) override { return 0; }
  base::Result<std::vector<core::Contact>> List() override { return list; }
  base::Result<std::pair<int, int>> Merge(const std::vector<core::Contact>&) override { return std::pair{0, 0}; }
  base::Status Save(const std::string&, const core::Contact&) override { return {}; }
  base::Result<int> SetStarred(const std::vector<std::string>&, bool) override { return 0; }
};

// The call log: records newest first, a substring filter, paging; queries
// counted; optionally failing or held until released.
class MemCallLog : public core::CallLog {
 public:
  // Set by a test before a page asks for it. Query does not sort, so the order given here is the
  // order shown.
  std::vector<core::CallRecord> recs;
  base::Result<int> Clear() override { return 0; }
  base::Status Close() override { return {}; }
  base::Result<int> Delete(const std::vector<std::string>&) override { return 0; }
  // Call events leave recs untouched, so a call played through the bus does not add a row to the
  // history.
  void Finish(const std::string&, TimePoint, const std::string&, bool) override {}
  void MarkAnswered(const std::string&, TimePoint) override {}
  void Start(const core::CallRecord&) override {}
  // Runs away from the test's thread: a test can hold a query, go on to start another and release
  // both. That is why the shared members are used under mu.
  base::Result<core::CallLogPage> Query(const core::CallLogFilter& f) override {
    std::unique_lock l(mu);
    // Noted before the wait, so a query that is being held already shows up in Queries.
    queries.push_back(f);
    // The wait gives up mu while it sleeps; otherwise Hold(false) could not get the lock to
    // release it.
    cv.wait(l, [&] { return !hold; });
    // Checked after the wait, so the setting at the time of release decides the outcome, not the
    // one at the time of the call.
    if (failing) return base::Fail(base::Error::New("磁盘映像格式错误"));
    core::CallLogPage p;
    std::vector<core::CallRecord> hits;
    // Finding an empty string succeeds at position 0, so an empty filter lets all records through.
    for (const auto& r : recs)
      if (r.Remote.find(f.Remote) != std::string::npos) hits.push_back(r);
    // Cuts the page out of the hits. With 120 hits, offset 50 and limit 50 it takes 50 to 99 and
    // more remain (100 < 120); offset 100 gives the last 20, and 150 < 120 ends the paging.
    for (int i = f.Offset; i < static_cast<int>(hits.size()) && i < f.Offset + f.Limit; ++i) p.Records.push_back(hits[i]);
    p.Total = static_cast<int>(hits.size());
    p.HasMore = f.Offset + f.Limit < p.Total;
    return p;
  }
  // Returns a copy made under the lock, so a test can look through it while further queries come
  // in.
  std::vector<core::CallLogFilter> Queries() {
    std::lock_guard l(mu);
    return queries;
  }
  void Hold(bool on) {
    std::lock_guard l(mu);
    hold = on;
    // Wakes all waiters, as more than one query may be held: the stale-result test has two reloads
    // under way.
    cv.notify_all();
  }
  // Under the lock: a stale query the page has stopped waiting for may
  // still be reading it.
  void Fail(bool on) {
    std::lock_guard l(mu);
    failing = on;
  }
  // Guards queries, hold and failing, which the test and the querying thread share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::CallLogFilter> queries;
  bool hold = false;
  bool failing = false;
};

// Builds core and GUI around one bus and one config. SetUp stops short of starting the GUI, so a
// test can first put in contacts or leave out the call log; start() then does the rest. Tests
// drive the pages through their state objects or publish events on the bus, and call settle()
// before looking at the effect of an event.
class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  }
  void TearDown() override {
    // Comes first, so that no query stays blocked in the call log while the GUI is taken down.
    log->Hold(false);
    gui.reset();
    // Dialogs left open would otherwise still be among the top-level widgets that dialogSays
    // searches in the next test.
    for (auto* w : QApplication::topLevelWidgets()) delete w;
  }
  void withContacts(std::vector<core::Contact> list) {
    // The store is shared with core, not handed over, so a test can still change its list later.
    store->list = std::move(list);
    core->SetContacts(store);
  }
  void start() {
    // The log goes in before the GUI starts. HistoryWithoutStoreAndEmpty calls gui->Start() itself
    // to get an app without one.
    core->SetCallLog(log);
    gui->Start();
    // A fixed size keeps the number of rows in view the same on each run; the paging tests depend
    // on how far the first page reaches.
    gui->main().mainWindow()->resize(320, 620);
  }
  // The texts of the rendered rows' first PlainText named `name`.
  static std::vector<std::string> texts(ui::ListView* v, const char* name) {
    std::vector<std::string> out;
    for (int i = 0; i < v->count(); ++i) {
      auto* t = v->rowAt(i)->findChild<ui::PlainText*>(name);
      // A row without such a text adds an empty string, so that index i of the result remains row
      // i of the list.
      out.push_back(t ? t->Full().toStdString() : "");
    }
    return out;
  }
  static void scrollToEnd(QScrollArea* s) {
    // The first round lets pending layout work update the scroll range, without which maximum()
    // could be out of date. The second lets the page react to the new position and add rows.
    QApplication::processEvents();
    s->verticalScrollBar()->setValue(s->verticalScrollBar()->maximum());
    QApplication::processEvents();
  }
  // A dialog on screen shows the text.
  static bool dialogSays(const QString& text) {
    for (auto* w : QApplication::topLevelWidgets()) {
      if (!qobject_cast<QDialog*>(w) || !w->isVisible()) continue;
      for (auto* l : w->findChildren<QLabel*>())
        if (l->text() == text) return true;
      // PlainText keeps its whole text in Full(), so it is searched separately from the QLabels
      // above.
      for (auto* t : uitest::ChildrenOf<ui::PlainText>(w))
        if (t->Full() == text) return true;
    }
    return false;
  }
  // Waits until events published earlier have reached the GUI. It sends one more event and pumps
  // until that one shows; as events are handled in order, the earlier ones are done by then. It
  // flips autoAnswer to the opposite of its present value, because a repeated value could not be
  // seen arriving. A failed ASSERT leaves this function, not the calling test.
  void settle() {
    bool want = !gui->state().autoAnswer();
    bus->Publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == want; }));
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<MemContacts> store = std::make_shared<MemContacts>();
  std::shared_ptr<MemCallLog> log = std::make_shared<MemCallLog>();
  std::shared_ptr<ui::App> gui;
};

// Numbers are 8 plus four digits, so i = 7 gives 80007. Each tenth contact is starred, starting
// with the first: 120 contacts hold 12 starred ones.
std::vector<core::Contact> manyContacts(int n) {
  std::vector<core::Contact> out;
  for (int i = 0; i < n; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "8%04d", i);
    out.push_back({num, "客户" + std::to_string(i), "", i % 10 == 0, {}});
  }
  return out;
}

TEST_F(ListsTest, ContactsTabsPagingAndEmptyTexts) {
  withContacts(manyContacts(120));
  start();
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  ASSERT_TRUE(st);
  // The starred tab opens first: 12 starred contacts, no search entry.
  EXPECT_TRUE(st->starOnly);
  EXPECT_EQ(st->rows.size(), 12u);
  EXPECT_TRUE(st->search->isHidden());
  uitest::Shot(gui->main().mainWindow(), "contacts_starred");
  st->setTab(false);
  EXPECT_FALSE(st->search->isHidden());
  // rows holds all matches while the view builds widgets in steps of 50, so the two counts differ
  // until the list has been scrolled to its end.
  EXPECT_EQ(st->rows.size(), 120u);
  EXPECT_EQ(st->view->count(), 50);
  // The view's height follows the rows built so far. That puts the end of the scroll range at row
  // 50, where the next batch is due.
  EXPECT_EQ(st->view->minimumSizeHint().height(), 50 * ui::kListRowHeight);
  scrollToEnd(st->scroll);
  EXPECT_EQ(st->view->count(), 100);
  scrollToEnd(st->scroll);
  EXPECT_EQ(st->view->count(), 120);
  uitest::Shot(gui->main().mainWindow(), "contacts_all");
  // Searching: nothing matches, then a blank query shows everyone.
  st->query = "zzzz";
  // Called directly with the query set by hand, which skips the typing delay.
  st->applyFilter();
  EXPECT_TRUE(st->rows.empty());
  EXPECT_EQ(st->empty->text().toStdString(), "没有匹配的联系人");
  // isVisibleTo asks whether the label would show if the window did, so a hidden ancestor in
  // between would also be noticed.
  EXPECT_TRUE(st->empty->isVisibleTo(gui->main().mainWindow()));
  st->query = "   ";
  st->applyFilter();
  EXPECT_EQ(st->rows.size(), 120u);
  EXPECT_TRUE(st->empty->isHidden());
  // Switching to the starred tab clears the search text.
  st->search->setText("abc");
  st->query = "abc";
  st->setTab(true);
  EXPECT_EQ(st->query, "");
  st->setTab(false);
  // The entry is hidden on the starred tab, so its text is checked after switching back: a
  // leftover would show a search that no longer applies.
  EXPECT_EQ(st->search->text(), "");
}

TEST_F(ListsTest, ContactsEmptyBookAndStrangeNames) {
  start();  // no contacts at all
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  // The starred tab and the full list have different texts for "empty", each naming the way to
  // fill it.
  EXPECT_EQ(st->empty->text().toStdString(), "暂无常用联系人\n（右键联系人可设为常用）");
  st->setTab(false);
  EXPECT_EQ(st->empty->text().toStdString(), "暂无联系人\n（点右上角 ＋ 新增，或用「导入」导入 CSV）");
  uitest::Shot(gui->main().mainWindow(), "contacts_empty");

  std::string html = "<b>老板</b><img src=x>";
  std::string longName = std::string(300, 'L');
  // Markup in name and note tests that both are taken as text; the second name tests the cut
  // together with a tab and a control character at its end.
  store->list = {{"8001", html, "<i>note</i>", false, {}}, {"8002", longName + "\t\x03", "", false, {}}};
  core->SetContacts(store);
  st->reload();
  ASSERT_EQ(st->view->count(), 2);
  auto names = texts(st->view, "contactName");
  EXPECT_EQ(names[0], html);  // literal text: PlainText draws no markup
  // The cut leaves 60 of the 300 letters, so nothing of the tab and control character behind them
  // is left.
  EXPECT_EQ(names[1], std::string(60, 'L'));
  uitest::Shot(gui->main().mainWindow(), "contacts_strange_names");
}

// An address book that cannot be read says so on both tabs, with the
// cause: a store whose load fails, or a file the store could not open
// (a real store on a corrupt file); a store that reads again lists again.
TEST_F(ListsTest, ContactsThatCannotBeReadSaySo) {
  start();
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  // The process id in the name keeps test runs going on at the same time from using one another's
  // file.
  auto corrupt = std::filesystem::temp_directory_path() / ("lists-test-contacts-" + std::to_string(::getpid()) + ".db");
  { std::ofstream(corrupt) << std::string(4096, 'x'); }
  // The file must be written in full before this. The temporary stream on the line above is closed
  // at the end of its statement.
  auto opened = contacts::Store::Open(corrupt.string());
  // Removed before the check below, so that a failing ASSERT leaves no file behind.
  std::filesystem::remove(corrupt);
  ASSERT_FALSE(opened.has_value()) << "a corrupt file opened";
  auto failing = std::make_shared<coretest::FakeContactStore>();
  failing->failList = base::Error::New("磁盘映像格式错误");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string text;
  } cases[] = {
      {"load fails", [&] { core->SetContacts(failing); }, "通信录不可用：磁盘映像格式错误"},
      {"open failed", [&] { core->SetContactsUnavailable(opened.error()); },
       "通信录不可用：" + opened.error().Message()},
  };
  // make puts the fault in place, then both tabs are opened. The cause must appear on each, as an
  // ordinary "no contacts" text would hide that the book could not be read.
  for (const auto& c : cases) {
    c.make();
    for (bool starOnly : {true, false}) {
      st->setTab(starOnly);
      EXPECT_FALSE(st->empty->isHidden()) << c.what;
      EXPECT_EQ(st->empty->text().toStdString(), c.text) << c.what << " star " << starOnly;
    }
  }
  uitest::Shot(gui->main().mainWindow(), "contacts_unreadable");
  auto good = std::make_shared<coretest::FakeContactStore>();
  // Not starred on purpose: the full list then has one row, while the starred tab must return to
  // its ordinary empty text instead of the error.
  good->Put(core::Contact{"8001", "王五", "", false, {}});
  core->SetContacts(good);
  st->setTab(false);
  EXPECT_EQ(st->view->count(), 1);
  EXPECT_TRUE(st->empty->isHidden());
  st->setTab(true);
  EXPECT_EQ(st->empty->text().toStdString(), "暂无常用联系人\n（右键联系人可设为常用）");
}

TEST_F(ListsTest, ContactsSearchWaitsForTypingToStop) {
  withContacts({{"1001", "张三", "", false, {}}, {"1002", "李四", "", false, {}}, {"(010) 555-77", "王五", "VIP", false, {}}});
  start();
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  st->setTab(false);
  ASSERT_EQ(st->rows.size(), 3u);
  // The initials of the pinyin for 张三, so a match shows that names can be found by their romanised
  // form.
  QTest::keyClicks(st->search, "zs");
  // Still the whole list: the filter runs 300 ms after the last keystroke.
  EXPECT_EQ(st->rows.size(), 3u);
  EXPECT_TRUE(st->searchTimer->isActive());
  ASSERT_TRUE(uitest::PumpUntil([&] { return st->rows.size() == 1; }, 2s));
  EXPECT_EQ(st->rows[0].c.Name, "张三");
  // "zhangs" is the start of the full pinyin, "55577" matches across the hyphen in a number, "vip"
  // finds the note whatever its case, and "10" occurs in all three numbers, (010) included.
  struct Case {
    const char* q;
    std::vector<std::string> names;
  } cases[] = {{"zhangs", {"张三"}}, {"55577", {"王五"}}, {"vip", {"王五"}}, {"10", {"张三", "李四", "王五"}}};
  for (const auto& c : cases) {
    st->search->setText(c.q);
    st->query = c.q;
    // Return filters straight away and must stop the timer too, or the same filter would run again
    // later.
    QTest::keyClick(st->search, Qt::Key_Return);  // Enter: at once
    EXPECT_FALSE(st->searchTimer->isActive());
    std::vector<std::string> got;
    for (const auto& e : st->rows) got.push_back(e.c.Name);
    // Both sides are sorted, as this test is about which contacts match and not about their order.
    std::sort(got.begin(), got.end());
    auto want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.q;
  }
}

TEST_F(ListsTest, ContactsSelectionByClickShiftAndDrag) {
  auto list = manyContacts(10);
  withContacts(list);
  start();
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  st->setTab(false);
  // Turns row indexes into the keys the selection is kept by, in the order of the rows.
  auto keys = [&](std::initializer_list<int> idx) {
    std::vector<std::string> out;
    for (int i : idx) out.push_back(st->rows[std::size_t(i)].key());
    return out;
  };
  st->clickSelect(2, false);
  EXPECT_EQ(st->selectedKeys(), keys({2}));
  st->clickSelect(2, false);  // a second click deselects
  EXPECT_TRUE(st->selectedKeys().empty());
  st->clickSelect(1, false);
  // With the second argument set, a click toggles one row and keeps the others; it does not select
  // a range. From {1} the clicks on 4, 5 and 4 again lead to {1, 5}.
  st->clickSelect(4, true);
  st->clickSelect(5, true);
  st->clickSelect(4, true);
  EXPECT_EQ(st->selectedKeys(), keys({1, 5}));
  // A drag takes the whole range whichever end it starts from, and replaces the earlier selection:
  // row 1 is gone.
  st->dragSelect(7, 3);
  EXPECT_EQ(st->selectedKeys(), keys({3, 4, 5, 6, 7}));
  // A menu opened on a selected row acts on the whole selection, on another row on that row alone.
  // Asking does not change the selection; ensureSelection below does.
  EXPECT_EQ(st->menuTargets(4), keys({3, 4, 5, 6, 7}));
  EXPECT_EQ(st->menuTargets(0), keys({0}));
  st->ensureSelection(0);
  EXPECT_EQ(st->selectedKeys(), keys({0}));
  // The index lies beyond the ten rows, as when clicking the empty space under the list, and
  // clears the selection.
  st->clickSelect(99, false);  // below the last row
  EXPECT_TRUE(st->selectedKeys().empty());
  // The rendered rows follow; a real drag ends without a click selection.
  QWidget* view = st->view;
  // Rows are taken as 46 pixels high, so y = 46 * 2 + 10 = 102 falls in row 2 and y = 240 in row
  // 5.
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(40, 46 * 2 + 10));
  QTest::mouseMove(view, QPoint(40, 46 * 5 + 10));
  // Built by hand so that it names the left button as held. A move is caused by no button, hence
  // NoButton first and LeftButton in the set of pressed ones.
  QMouseEvent move(QEvent::MouseMove, QPointF(40, 46 * 5 + 10), view->mapToGlobal(QPointF(40, 46 * 5 + 10)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &move);
  QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(40, 46 * 5 + 10));
  // The range survives the release; had that counted as a click on row 5, the selection would be
  // different.
  EXPECT_EQ(st->selectedKeys(), keys({2, 3, 4, 5}));
  EXPECT_FALSE(st->dragging);
  EXPECT_TRUE(static_cast<ui::ListRow*>(st->view->rowAt(3))->selected());
  EXPECT_FALSE(static_cast<ui::ListRow*>(st->view->rowAt(6))->selected());
  uitest::Shot(gui->main().mainWindow(), "contacts_selected");
  // A reload empties the selection.
  st->reload();
  EXPECT_TRUE(st->selectedKeys().empty());
}

// Record i has the number 2000 + i, started i + 1 minutes ago and lasted 60 s, so the list is
// newest first. Odd ones are incoming, and each third, starting with record 0, was not answered.
std::vector<core::CallRecord> manyRecords(int n) {
  std::vector<core::CallRecord> out;
  auto now = core::Clock::now();
  for (int i = 0; i < n; ++i) {
    core::CallRecord r;
    r.CallID = "c" + std::to_string(i);
    r.Direction = i % 2 ? "incoming" : "outgoing";
    r.Remote = std::to_string(2000 + i);
    r.StartedAt = now - std::chrono::minutes(i + 1);
    if (i % 3) r.AnsweredAt = r.StartedAt + 4s;
    r.EndedAt = r.StartedAt + 60s;
    out.push_back(r);
  }
  return out;
}

TEST_F(ListsTest, HistoryPagesOf50WhileScrolling) {
  log->recs = manyRecords(120);
  // 2001 is the number of record 1, which is why the contact's name is looked for in row 1 below.
  withContacts({{"2001", "张三", "大客户", true, {}}});
  start();
  // Nothing is loaded before the page is shown.
  EXPECT_TRUE(log->Queries().empty());
  gui->lists().showHistory();
  auto* st = gui->lists().history();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->view->count() >= 50; }));
  // Extra time in which an unwanted second query would turn up and be counted.
  uitest::PumpFor(50ms);
  // The first page fills more than the visible area and 184 px below it:
  // only one query of 50 so far.
  ASSERT_EQ(log->Queries().size(), 1u);
  EXPECT_EQ(log->Queries()[0].Limit, 50);
  EXPECT_EQ(log->Queries()[0].Offset, 0);
  EXPECT_TRUE(st->emptyLabel->isHidden());
  // The contact's row reads number first, then name; its note is a tip.
  EXPECT_EQ(st->view->rowAt(1)->findChild<ui::HoverNote*>("historyName")->text()->Full().toStdString(), "2001 张三");
  uitest::Shot(gui->main().mainWindow(), "history");
  scrollToEnd(st->scroll);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->view->count() == 100; }));
  EXPECT_EQ(log->Queries().back().Offset, 50);
  scrollToEnd(st->scroll);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->view->count() == 120; }));
  // The last page holds 20 records and reports no more, so the three queries, at offsets 0, 50 and
  // 100, are all there are.
  EXPECT_FALSE(st->hasMore);
  EXPECT_EQ(log->Queries().size(), 3u);
}

TEST_F(ListsTest, HistoryFilterDelayStaleResultsAndErrors) {
  log->recs = manyRecords(30);
  start();
  gui->lists().showHistory();
  auto* st = gui->lists().history();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->view->count() == 30; }));
  // Three keystrokes: one reload, 300 ms after the last.
  std::size_t before = log->Queries().size();
  QTest::keyClicks(st->filterEntry, "201");
  EXPECT_EQ(log->Queries().size(), before);
  ASSERT_TRUE(uitest::PumpUntil([&] { return log->Queries().size() == before + 1 && !st->loading; }));
  // Longer than the 300 ms delay, so a second reload set off by an earlier keystroke would be
  // caught here.
  uitest::PumpFor(400ms);
  EXPECT_EQ(log->Queries().size(), before + 1);
  EXPECT_EQ(log->Queries().back().Remote, "201");
  // Of the numbers 2000 to 2029, those from 2010 to 2019 contain "201".
  EXPECT_EQ(st->view->count(), 10);
  // A filter that matches nothing.
  st->filterEntry->setText("9999");
  st->filter = "9999";
  QTest::keyClick(st->filterEntry, Qt::Key_Return);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && !st->emptyLabel->isHidden(); }));
  EXPECT_EQ(st->emptyLabel->text().toStdString(), "没有匹配的通话记录");
  // A result that arrives after a reload is dropped.
  st->filter.clear();
  // Keeps the unfiltered query waiting in the log, so the filtered reload starts before its result
  // is in.
  log->Hold(true);
  st->reload();
  EXPECT_TRUE(st->emptyLabel->isHidden());  // hidden while the first page loads
  std::uint64_t stale = st->gen;
  st->filter = "2005";
  st->reload();
  // Each reload raises gen. A result that belongs to an older value is dropped when it arrives.
  EXPECT_GT(st->gen, stale);
  log->Hold(false);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading; }));
  // Gives the stale result time to come in after the current one; if it were accepted, 30 rows
  // would replace the single one.
  uitest::PumpFor(100ms);
  EXPECT_EQ(st->view->count(), 1);
  EXPECT_EQ(st->rows.size(), 1u);
  // A failing store: the page says so and stays usable.
  log->Fail(true);
  st->filter.clear();
  st->reload();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && !st->emptyLabel->isHidden(); }));
  EXPECT_EQ(st->emptyLabel->text().toStdString(), "通话记录不可用：磁盘映像格式错误");
  uitest::Shot(gui->main().mainWindow(), "history_error");
  log->Fail(false);
  // The failure leaves no lasting state in the page: a plain reload brings the rows back and hides
  // the message.
  st->reload();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->view->count() == 30; }));
  EXPECT_TRUE(st->emptyLabel->isHidden());
}

TEST_F(ListsTest, HistoryWithoutStoreAndEmpty) {
  // Calls Start directly, because start() would put in the call log.
  gui->Start();  // no call log at all
  gui->lists().showHistory();
  auto* st = gui->lists().history();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && !st->emptyLabel->isHidden(); }));
  EXPECT_EQ(st->emptyLabel->text().toStdString(), "通话记录不可用：" + core::ErrCallLogUnavailable().Message());
  // A log set later is picked up at the next reload. It holds no records, so the text changes from
  // "unavailable" to "none yet".
  core->SetCallLog(log);
  st->reload();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && !st->emptyLabel->isHidden(); }));
  EXPECT_EQ(st->emptyLabel->text().toStdString(), "暂无通话记录");
}

TEST_F(ListsTest, MissedCallRaisesNoticeAndRefreshesHistory) {
  start();
  gui->lists().showHistory();
  auto* st = gui->lists().history();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading; }));
  std::size_t before = log->Queries().size();
  core::Call c;
  c.ID = "m1";
  c.Remote = "2999";
  // The tab has to come out as a space in the notice, as the text is cleaned on its way there.
  c.PeerName = "张\t三";
  c.Direction = core::kDirIncoming;
  bus->Publish("call.terminated", json{{"callId", "m1"}, {"call", c}, {"missed", true}, {"reason", "remote_cancel"}});
  // The notice is raised while the event is handled in the GUI, so the list of notices is read
  // after this.
  settle();
  ASSERT_EQ(gui->lists().notices().size(), 1u);
  EXPECT_EQ(gui->lists().notices()[0].first, "未接来电");
  EXPECT_EQ(gui->lists().notices()[0].second, "张 三（2999）");
  EXPECT_GT(log->Queries().size(), before);  // the page on screen reloads
  // Not missed: no notice.
  bus->Publish("call.terminated", json{{"callId", "m2"}, {"call", c}, {"missed", false}});
  settle();
  EXPECT_EQ(gui->lists().notices().size(), 1u);
}

TEST_F(ListsTest, AgentsPageFromResultsAndFailures) {
  start();
  gui->lists().showAgents();
  auto* st = gui->lists().agents();
  ASSERT_TRUE(st);
  // Without a control channel the request is refused: the page stays as it was.
  EXPECT_FALSE(st->loaded);
  // Given out of order: the rows below come sorted as 1002, 1003, 1004.
  json data = json::array({{{"agent", "1003"}, {"displayName", "客服甲"}, {"acd", "sales,,support"}, {"agentStatus", "free"}},
                           {{"agent", "1002"}, {"displayName", "<b>乙</b>"}, {"acd", "VIP"}, {"agentStatus", "ringing"}},
                           {{"agent", "1004"}, {"agentStatus", "Talking"}}});
  // Stands for the server's answer. The page takes it from the bus, even though its own request
  // was refused.
  bus->Publish("cti.result", json{{"action", "listAgents"}, {"success", true}, {"data", data}});
  settle();
  EXPECT_TRUE(st->loaded);
  ASSERT_EQ(st->body->count(), 3);
  EXPECT_TRUE(st->empty->isHidden());
  auto* row0 = st->body->rowAt(0);  // 1002, ringing: take over only
  EXPECT_EQ(row0->findChild<ui::PlainText*>("agentName")->Full().toStdString(), "<b>乙</b>");
  EXPECT_TRUE(row0->findChild<QWidget*>("takeover"));
  EXPECT_FALSE(row0->findChild<QWidget*>("call"));
  auto* row1 = st->body->rowAt(1);  // 1003, free: call, two skill tags
  EXPECT_TRUE(row1->findChild<QWidget*>("call"));
  EXPECT_FALSE(row1->findChild<QWidget*>("videoCall"));  // no video without a user agent
  // "sales,,support" makes two tags, the blank piece between the commas being dropped. Each tag
  // carries its group name in the "note" property.
  auto tags = row1->findChildren<QWidget*>("skillTag");
  ASSERT_EQ(tags.size(), 2);
  EXPECT_EQ(tags[1]->property("note").toString().toStdString(), "support");
  EXPECT_EQ(st->body->rowAt(2)->findChild<ui::PlainText*>("agentStatus")->Full().toStdString(), "通话中");
  uitest::Shot(gui->main().mainWindow(), "agents");
  // A search, then a failed refresh keeps the rows.
  st->query = "SUPP";
  st->applyFilter();
  EXPECT_EQ(st->body->count(), 1);
  bus->Publish("cti.result", json{{"action", "listAgents"}, {"success", false}, {"code", "E1"}, {"message", "服务器忙"}});
  settle();
  // Still the one row found by the search: a failed refresh changes neither the rows nor the
  // filter.
  EXPECT_EQ(st->body->count(), 1);
  EXPECT_TRUE(st->empty->isHidden());
  // An empty list after loading.
  bus->Publish("cti.result", json{{"action", "listAgents"}, {"success", true}, {"data", "garbage"}});
  settle();
  EXPECT_EQ(st->body->count(), 0);
  EXPECT_EQ(st->empty->text().toStdString(), "暂无在线座席");
}

TEST_F(ListsTest, AgentsFailureBeforeAnyList) {
  start();
  gui->lists().showAgents();
  auto* st = gui->lists().agents();
  // With an empty message from the server, a fixed text follows the prefix, so the page does not
  // end in a bare colon.
  bus->Publish("cti.result", json{{"action", "listAgents"}, {"success", false}, {"message", ""}});
  settle();
  // A failed answer counts as loaded as well; the page then shows the error in place of the
  // loading text.
  EXPECT_TRUE(st->loaded);
  EXPECT_EQ(st->empty->text().toStdString(), "获取失败：获取在线座席失败");
  EXPECT_FALSE(st->empty->isHidden());
}

TEST_F(ListsTest, CallingFromARowWhileACallIsOnDialsNothing) {
  // Starred, because the starred tab is the one that opens first and the test needs its row there.
  withContacts({{"8001", "张三", "", true, {}}});
  start();
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  ASSERT_EQ(st->view->count(), 1);
  // Fetched before the call comes in. The click further down goes to this same widget, which works
  // because the incoming call does not rebuild the rows.
  auto* callBtn = st->view->rowAt(0)->findChild<QWidget*>("call");
  ASSERT_TRUE(callBtn);
  core::Call c;
  c.ID = "in1";
  c.Remote = "2999";
  c.Direction = core::kDirIncoming;
  bus->Publish("call.incoming", json{{"callId", "in1"}, {"call", c}});
  settle();
  ASSERT_EQ(gui->state().call().state, ui::kIncoming);
  // The row built before the call still has its button: its tap tells why
  // nothing happens and dials nothing.
  QTest::mouseClick(callBtn, Qt::LeftButton, {}, callBtn->rect().center());
  // The incoming call is still the current one, so the click has neither replaced it nor started
  // another.
  EXPECT_EQ(gui->state().call().id, "in1");
  EXPECT_TRUE(dialogSays("已有通话进行中，无法发起新的呼叫"));
  // Rows built during a call outside a dial mode get no buttons.
  st->reload();
  EXPECT_FALSE(st->view->rowAt(0)->findChild<QWidget*>("call"));
}

// ---- with a user agent: dialling from rows, call-centre row actions ----

// Records every call-centre action with its parameters.
class RowsTelephony : public coretest::FakeTelephony {
 public:
  base::Result<std::string> SendCTICommand(const std::string& a, const json& p) override {
    std::lock_guard l(m);
    sent.push_back({a, p});
    // The answer is the running count of commands, taken with the lock still held, so each command
    // gets its own id.
    return std::to_string(sent.size());
  }
  std::vector<std::pair<std::string, json>> Sent() {
    std::lock_guard l(m);
    return sent;
  }
  std::mutex m;
  std::vector<std::pair<std::string, json>> sent;
};

class ListsPhoneTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    cfg->Account.Account_ = "1001";
    // sink is a plain pointer to core, so it is set after the base SetUp has created core, which
    // must outlive the calls made through it.
    tel->sink = core.get();
    core->SetTel(tel);
    core->OnRegisterState(core::kRegRegistered, "");
    // Both are starred, so both rows show on the tab that opens first.
    withContacts({{"8001", "张三", "", true, {}}, {"8002", "李四", "", true, {}}});
    start();
  }
  void TearDown() override {
    // The base goes first and takes down the GUI. JoinAll then waits for the fake's threads while
    // core, a member of the fixture, still exists.
    ListsTest::TearDown();
    tel->JoinAll();
  }
  void tap(QWidget* row, const char* name) {
    auto* b = row->findChild<QWidget*>(name);
    // ASSERT leaves this helper, not the test, so a missing button is not clicked but the test's
    // later checks still run.
    ASSERT_TRUE(b) << name;
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
  }
  // Takes the app to a talking state by way of an incoming call, which the call-centre dial modes
  // build on. Both events carry the same id, since the second continues the first.
  void talking() {
    core::Call c;
    c.ID = "c1";
    c.Remote = "13800000000";
    c.Direction = core::kDirIncoming;
    bus->Publish("call.incoming", json{{"callId", "c1"}, {"call", c}});
    bus->Publish("call.established", json{{"callId", "c1"}, {"call", c}});
    settle();
    ASSERT_EQ(gui->state().call().state, ui::kTalking);
  }
  std::shared_ptr<RowsTelephony> tel = std::make_shared<RowsTelephony>();
};

TEST_F(ListsPhoneTest, RowButtonsDialThroughTheDialPage) {
  uitest::PageButton(*gui, "通信录")->click();
  auto* st = gui->lists().contacts();
  ASSERT_EQ(gui->main().currentPage(), uitest::ContactsPage(*gui));
  ASSERT_EQ(st->view->count(), 2);
  // Video calls are usable: call and video-call buttons.
  tap(st->view->rowAt(1), "videoCall");  // 张三 after 李四
  settle();
  ASSERT_EQ(tel->OpsNamed("DialVideo").size(), 1u);
  EXPECT_EQ(tel->OpsNamed("DialVideo")[0].arg, "8001");
  // The number also stands in the dial page's entry: the row's button goes through that page.
  EXPECT_EQ(uitest::DialInput(*gui)->text().toStdString(), "8001");
  EXPECT_EQ(gui->state().call().state, ui::kOutgoing);
}

TEST_F(ListsPhoneTest, DialModeRowsSendCallCentreActions) {
  talking();
  gui->cti().enterCTIDialMode("consult");
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  ASSERT_EQ(st->view->count(), 2);
  auto* row = st->view->rowAt(1);  // 8001
  EXPECT_TRUE(row->findChild<QWidget*>("consultThreeWay"));
  EXPECT_FALSE(row->findChild<QWidget*>("call"));
  uitest::Shot(gui->main().mainWindow(), "contacts_consult_mode");
  tap(row, "consult");
  ASSERT_EQ(tel->Sent().size(), 1u);
  EXPECT_EQ(tel->Sent()[0].first, "consult");
  EXPECT_EQ(tel->Sent()[0].second, (json{{"target", "8001"}}));
  // The target of a call-centre action counts as a recent dial, just as a dialled number would.
  // The refused action further down must leave this entry as it is.
  EXPECT_EQ(core->RecentDials().front(), "8001");
  // Another row's button while the first action is in flight sends nothing.
  tap(st->view->rowAt(0), "consultThreeWay");
  EXPECT_EQ(tel->Sent().size(), 1u);
  EXPECT_EQ(gui->toasts().back(), "上一个操作尚未完成");
  EXPECT_EQ(core->RecentDials().front(), "8001");
  bus->Publish("cti.result", json{{"action", "consult"}, {"success", true}});
  settle();
  // A successful result ends the dial mode, so the test enters a new one for the conference.
  EXPECT_EQ(gui->state().dialMode(), "");
  // The in-flight mark can outlast the result, and until it is gone the next action would be
  // refused.
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }));  // the spinner's minimum
  // Conference mode: one button, members as a one-element list.
  gui->cti().enterCTIDialMode("conference");
  gui->lists().showHistory();  // rows are built again on the next page
  gui->lists().showContacts();
  // Fetched again, because changing pages rebuilt the rows and the earlier row pointer no longer
  // belongs to the view.
  auto* add = st->view->rowAt(1);
  EXPECT_FALSE(add->findChild<QWidget*>("consult"));
  tap(add, "addConferenceMembers");
  ASSERT_EQ(tel->Sent().size(), 2u) << gui->toasts().back();
  EXPECT_EQ(tel->Sent()[1].second, (json{{"members", json::array({"8001"})}}));
}

TEST_F(ListsPhoneTest, AgentsPageAsksTheServerAndHidesTheOwnAgent) {
  gui->lists().showAgents();
  auto* st = gui->lists().agents();
  // Opening the page sends the request by itself, here through the fake telephony that SetUp put
  // in.
  ASSERT_EQ(tel->Sent().size(), 1u);
  EXPECT_EQ(tel->Sent()[0].first, "listAgents");
  EXPECT_EQ(st->empty->text().toStdString(), "正在获取坐席列表…");
  EXPECT_FALSE(st->empty->isHidden());
  uitest::Shot(gui->main().mainWindow(), "agents_loading");
  bus->Publish("cti.result",
               json{{"action", "listAgents"}, {"success", true}, {"data", json::array({{{"agent", "sip:1001@pbx"}}})}});
  settle();
  // The agent's address normalises to 1001, the account set in SetUp. The own agent is left out,
  // and the page reads as having nobody else online.
  EXPECT_EQ(st->body->count(), 0);
  EXPECT_EQ(st->empty->text().toStdString(), "暂无在线座席");
  // The refresh button asks again once the first answer has come.
  st->page->findChild<QToolButton*>("agentsRefresh")->click();
  EXPECT_EQ(tel->Sent().size(), 2u);
}

}  // namespace
