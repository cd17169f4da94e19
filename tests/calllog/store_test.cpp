/*
 * Tests a call log kept in SQLite behind a queue and a worker. Start, MarkAnswered and Finish only
 * post a write and report nothing, so a test learns their effect through a later read, which also
 * serves as a barrier. The fixture gives each test a fresh database in its own folder. Where the
 * store's own calls cannot show or cause a state, a second raw connection to the same file
 * inspects or alters it, often after Close has drained the queue.
 */
#include "calllog/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/records.h"
#include "logx/log.h"
#include "testdb.h"

namespace {

using calllog::Store;
using core::CallRecord;
using core::TimePoint;
using std::chrono::milliseconds;

// Times are milliseconds from the epoch, so small numbers such as 1000 are valid and easy to
// order. Zero is avoided for real times because it reads as "not set".
TimePoint At(std::int64_t ms) { return TimePoint(milliseconds(ms)); }

// Names, video flag, answer time and end time keep their defaults, so a record made here stands
// for a call that has just begun.
CallRecord Rec(std::string id, std::string remote, std::int64_t started, std::string dir = "incoming") {
  CallRecord r;
  r.CallID = std::move(id);
  r.Direction = std::move(dir);
  r.Remote = std::move(remote);
  r.StartedAt = At(started);
  return r;
}

class CallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("call-log.db");
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  void Reopen() {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  // Query waits behind every write queued before it.
  core::CallLogPage All(std::string remote = "") {
    // The limit of 1000 is above the row count of any test here, so one page holds everything; a
    // limit of 0 would give just 50 rows.
    auto p = store_->Query({remote, 1000, 0});
    EXPECT_TRUE(p) << p.error().Message();
    // A failed query is recorded but does not stop the caller, which goes on with an empty page.
    return p ? *p : core::CallLogPage{};
  }
  // Writes beyond the queue's 256 places would be dropped: wait for the
  // worker after every 200.
  void StartPaced(const CallRecord& r) {
    store_->Start(r);
    if (++posted_ % 200 == 0) (void)All();
  }
  CallRecord One(const std::string& id) {
    // The loop binds to a member of the temporary page, which keeps the whole page alive until the
    // loop ends. That would no longer hold in older standards if Records became a function
    // returning a reference.
    for (auto& r : All().Records)
      if (r.CallID == id) return r;
    // ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void. The
    // caller gets a default record and continues.
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  // Members are destroyed in reverse order, so the store is let go before its folder. Keep this
  // one declared first.
  testdb::TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
  int posted_ = 0;
};

TEST_F(CallLogTest, CreatesSchemaVersion2WithIndex) {
  ASSERT_TRUE(store_->Close());
  testdb::Raw raw(path_);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  // Twelve is the eleven columns of the version 1 table, written out in the upgrade test below,
  // plus display_name.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('call_log')"), 12);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_call_log_started'"), 1);
}

// Opening a database that is already up to date commits nothing (no write,
// so no wait for the disk); one written by an older version still gets the
// version number.
TEST_F(CallLogTest, ReopeningAnUpToDateDatabaseWritesNothing) {
  store_->Start(Rec("c1", "100", 1000));
  // The call is finished so that the file holds no open call that a reopen might have to mark as
  // interrupted, which would be a write.
  store_->Finish("c1", At(2000), "hangup", false);
  ASSERT_TRUE(store_->Close());
  store_.reset();
  testdb::ExpectReopenCommitsNothing(path_, [&] {
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Close());
  });
  testdb::Raw watcher(path_);
  // Only the number goes back to 1; the table already has display_name. The upgrade therefore has
  // to cope with a column that exists and still raise the version.
  watcher.Exec("PRAGMA user_version = 1");
  auto s = Store::Open(path_);
  ASSERT_TRUE(s) << s.error().Message();
  store_ = *s;
  EXPECT_EQ(watcher.Int("PRAGMA user_version"), 2);
}

TEST_F(CallLogTest, OldTableGetsDisplayNameAndSweep) {
  ASSERT_TRUE(store_->Close());
  store_.reset();
  // The fixture has already created a current database. It has to be closed and removed so that
  // the version 1 table can be built by hand in an empty file.
  std::filesystem::remove(path_);
  {
    testdb::Raw raw(path_);
    raw.Exec(
        "CREATE TABLE call_log (call_id TEXT PRIMARY KEY, direction TEXT NOT NULL, remote TEXT NOT NULL,"
        " remote_name TEXT NOT NULL DEFAULT '', started_at INTEGER NOT NULL, answered_at INTEGER NOT NULL DEFAULT 0,"
        " ended_at INTEGER NOT NULL DEFAULT 0, has_video INTEGER NOT NULL DEFAULT 0, missed INTEGER NOT NULL DEFAULT 0,"
        " reason TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);"
        "PRAGMA user_version = 1;"
        "INSERT INTO call_log VALUES ('done','outgoing','100','',1000,1500,2000,0,0,'local_hangup',1);"
        "INSERT INTO call_log VALUES ('in-open','incoming','101','unknown',3000,0,0,0,0,'',1);"
        "INSERT INTO call_log VALUES ('in-answered','incoming','102','Bob',4000,4500,0,0,0,'',1);"
        "INSERT INTO call_log VALUES ('out-open','outgoing','103','',5000,0,0,0,0,'',1);");
  }
  auto s = Store::Open(path_);
  ASSERT_TRUE(s) << s.error().Message();
  store_ = *s;

  struct Want {
    const char* id;
    std::int64_t ended;
    const char* reason;
    bool missed;
  };
  // An open call gets its answer time as its end, or its start time if nobody answered:
  // in-answered ends at 4500, in-open at 3000. Only an incoming call without an answer becomes
  // missed, so out-open does not. The row that had already ended keeps its values.
  for (const Want& w : {Want{"done", 2000, "local_hangup", false}, Want{"in-open", 3000, "interrupted", true},
                        Want{"in-answered", 4500, "interrupted", false}, Want{"out-open", 5000, "interrupted", false}}) {
    SCOPED_TRACE(w.id);
    auto r = One(w.id);
    EXPECT_EQ(r.EndedAt, At(w.ended));
    EXPECT_EQ(r.Reason, w.reason);
    EXPECT_EQ(r.Missed, w.missed);
    EXPECT_EQ(r.DisplayName, "");
  }
  EXPECT_EQ(One("in-open").RemoteName, "") << "placeholder names are cleaned on read";
  EXPECT_EQ(One("in-answered").RemoteName, "Bob");
  ASSERT_TRUE(store_->Close());
  testdb::Raw raw(path_);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 2);
  // All four old rows must have received the new column with its empty default, checked in the
  // table itself and not through the store's reading code.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM call_log WHERE display_name = ''"), 4);
}

TEST_F(CallLogTest, NewerSchemaKeepsRowsAndExtraColumns) {
  ASSERT_TRUE(store_->Close());
  store_.reset();
  {
    testdb::Raw raw(path_);
    // A version above the store's own must not stop it from opening. The row inserted here leaves
    // out the extra column and so takes its default 'x'.
    raw.Exec("ALTER TABLE call_log ADD COLUMN future TEXT NOT NULL DEFAULT 'x'; PRAGMA user_version = 7;"
             "INSERT INTO call_log (call_id, direction, remote, started_at, ended_at, created_at)"
             " VALUES ('old','incoming','1',1,2,1)");
  }
  auto s = Store::Open(path_);
  ASSERT_TRUE(s) << s.error().Message();
  store_ = *s;
  store_->Start(Rec("new", "2", 10));
  auto page = All();
  EXPECT_EQ(page.Total, 2);
  ASSERT_TRUE(store_->Close());
  testdb::Raw raw(path_);
  // The store's insert has to name its columns: without a column list SQLite would reject it for
  // having too few values for this wider table. Both rows thus carry the default.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM call_log WHERE future = 'x'"), 2);
}

TEST_F(CallLogTest, StartAnswerFinishFirstValueWins) {
  auto first = Rec("c1", "sip:100@pbx", 1000);
  first.RemoteName = "  Alice  ";
  first.HasVideo = true;
  store_->Start(first);
  // This repeats the id but differs in remote, start, direction, name and video flag, so an
  // overwrite of any of them shows up below.
  auto second = Rec("c1", "999", 9000, "outgoing");
  second.RemoteName = "Mallory";
  store_->Start(second);
  store_->MarkAnswered("c1", At(1100));
  store_->MarkAnswered("c1", At(1200));
  store_->Finish("c1", At(2000), "remote_hangup", false);
  store_->Finish("c1", At(3000), "failed", true);
  // An update for an unknown id must do nothing; the total of 1 below proves that no row was made
  // for it.
  store_->Finish("ghost", At(3000), "failed", true);

  auto page = All();
  ASSERT_EQ(page.Total, 1) << "Finish without a row creates none";
  const auto& r = page.Records[0];
  EXPECT_EQ(r.Remote, "sip:100@pbx") << "remote is stored as given";
  EXPECT_EQ(r.Direction, "incoming");
  EXPECT_EQ(r.RemoteName, "Alice");
  EXPECT_TRUE(r.HasVideo);
  EXPECT_EQ(r.StartedAt, At(1000));
  EXPECT_EQ(r.AnsweredAt, At(1100));
  EXPECT_EQ(r.EndedAt, At(2000));
  EXPECT_EQ(r.Reason, "remote_hangup");
  EXPECT_FALSE(r.Missed);
}

TEST_F(CallLogTest, FinishZeroTimeIsNowAndUnansweredReadsZero) {
  store_->Start(Rec("c1", "100", 1000));
  // The bounds are cut to milliseconds like the stored value. Against a finer reading, a time
  // stored in the same millisecond could seem to lie before the call.
  const auto before = sqlitedb::toMillis(core::Clock::now());
  store_->Finish("c1", TimePoint{}, "486 Busy Here", true);
  auto r = One("c1");
  // Taken after One(), which waits for the queued write. The upper bound therefore holds even if
  // the worker is the one that fills in the time.
  const auto after = sqlitedb::toMillis(core::Clock::now());
  EXPECT_GE(sqlitedb::toMillis(r.EndedAt), before);
  EXPECT_LE(sqlitedb::toMillis(r.EndedAt), after);
  EXPECT_EQ(r.AnsweredAt, TimePoint{});
  EXPECT_TRUE(r.Missed);
  EXPECT_EQ(r.Reason, "486 Busy Here");
}

TEST_F(CallLogTest, TextsAreCutTo256CodePointsAndPlaceholdersCleaned) {
  std::string longName;
  // Each of these characters takes three bytes in UTF-8, so 256 of them are 768 bytes. A cut at
  // 256 bytes would keep 85 characters and split the next one.
  for (int i = 0; i < 300; ++i) longName += "张";
  auto r = Rec("long", std::string(300, '9'), 1);
  r.RemoteName = longName;
  r.DisplayName = std::string(257, 'd');
  store_->Start(r);
  store_->Finish("long", At(5), std::string(400, 'r'), false);
  // Spaces around a placeholder and a run of spaces inside it do not keep it from being
  // recognised.
  for (const char* placeholder : {"unknown", " Anonymous ", "Outbound   Call"}) {
    auto p = Rec(std::string("ph-") + placeholder, "1", 2);
    p.RemoteName = placeholder;
    store_->Start(p);
  }
  auto got = One("long");
  std::string want;
  for (int i = 0; i < 256; ++i) want += "张";
  EXPECT_EQ(got.RemoteName, want);
  EXPECT_EQ(got.Remote.size(), 256u);
  EXPECT_EQ(got.DisplayName.size(), 256u);
  EXPECT_EQ(got.Reason.size(), 256u);
  ASSERT_TRUE(store_->Close());
  testdb::Raw raw(path_);
  // Reading the table directly shows that the names are emptied when written, not merely hidden
  // when the store reads them back.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM call_log WHERE call_id LIKE 'ph-%' AND remote_name = ''"), 3);
}

TEST_F(CallLogTest, PagingTotalsAndHasMore) {
  // 51 rows are one more than the default page of 50. Start times rise with the index, so id50 is
  // the newest and comes first.
  for (int i = 0; i < 51; ++i) store_->Start(Rec("id" + std::to_string(i), "100", 1000 + i));
  struct Case {
    int limit, offset;
    std::size_t records;
    bool more;
    const char* firstId;
  };
  // A limit of zero or less means 50, and a negative offset means 0. The first id is 50 minus the
  // offset: offset 45 starts at id5 and leaves 51 - 45 = 6 rows, so no more follow. Offset 40
  // leaves 11, of which 10 fit, so HasMore is true. Offset 60 is past the end and gives an empty
  // page, not an error, with the total still 51.
  for (const Case& c : {Case{0, 0, 50, true, "id50"}, Case{-3, 0, 50, true, "id50"}, Case{51, 0, 51, false, "id50"},
                        Case{10, 45, 6, false, "id5"}, Case{10, 40, 10, true, "id10"}, Case{10, -5, 10, true, "id50"},
                        Case{10, 60, 0, false, nullptr}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " offset " << c.offset);
    auto p = store_->Query({"", c.limit, c.offset});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Total, 51);
    EXPECT_EQ(p->Records.size(), c.records);
    EXPECT_EQ(p->HasMore, c.more);
    if (c.firstId) {
      EXPECT_EQ(p->Records.at(0).CallID, c.firstId);
    }
  }
  ASSERT_EQ(store_->Delete({"id0"}).value_or(-1), 1);
  auto p = store_->Query({"", 0, 0});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Records.size(), 50u);
  EXPECT_FALSE(p->HasMore) << "exactly 50 rows fill one default page";
}

TEST_F(CallLogTest, OrderNewestFirstThenLaterInsertFirst) {
  store_->Start(Rec("a", "1", 2000));
  store_->Start(Rec("b", "1", 3000));
  store_->Start(Rec("c", "1", 2000));
  store_->Start(Rec("d", "1", 1000));
  std::vector<std::string> ids;
  for (auto& r : All().Records) ids.push_back(r.CallID);
  // a and c share the start time 2000, and c comes first because it was inserted later. Without
  // such a second sort key, paging could repeat or skip rows with equal times.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a", "d"}));
}

TEST_F(CallLogTest, RemoteFilterIsCaseSensitiveSubstring) {
  int n = 0;
  for (const char* remote : {"312", "sip:120", "21", "abc", "x' OR '1'='1", "50%_"}) {
    ++n;
    store_->Start(Rec("r" + std::to_string(n), remote, n));
  }
  struct Case {
    const char* filter;
    std::vector<std::string> remotes;
  };
  // Results come newest first, so "sip:120" precedes "312", while "21" does not contain "12". "%"
  // and "_" must match themselves: as LIKE wildcards they would match all six rows.
  for (const Case& c : {Case{"12", {"sip:120", "312"}}, Case{"ABC", {}}, Case{"abc", {"abc"}},
                        Case{"' OR '1'='1", {"x' OR '1'='1"}}, Case{"%", {"50%_"}}, Case{"_", {"50%_"}}}) {
    SCOPED_TRACE(c.filter);
    auto p = All(c.filter);
    std::vector<std::string> got;
    for (auto& r : p.Records) got.push_back(r.Remote);
    EXPECT_EQ(got, c.remotes);
    EXPECT_EQ(p.Total, static_cast<int>(c.remotes.size()));
  }
}

// Keys find the records whose number is one of them in its normalised form
// (as the address book compares numbers), beside the substring test.
TEST_F(CallLogTest, KeysFindNumbersByTheirNormalisedForm) {
  int n = 0;
  for (const char* remote : {"138 0013 8000", "sip:1002@pbx.example", "1003", "SIP:ABC@host", "21002"}) {
    ++n;
    store_->Start(Rec("k" + std::to_string(n), remote, n));
  }
  struct Case {
    const char* name;
    core::CallLogFilter filter;
    std::vector<std::string> remotes;
  } cases[] = {
      {"a key alone", {"王伟", 1000, 0, {"13800138000"}}, {"138 0013 8000"}},
      {"keys and the substring", {"100", 1000, 0, {"13800138000"}}, {"21002", "1003", "sip:1002@pbx.example", "138 0013 8000"}},
      {"a key is a whole number", {"无", 1000, 0, {"1002"}}, {"sip:1002@pbx.example"}},
      {"a lower-cased key", {"无", 1000, 0, {"abc"}}, {"SIP:ABC@host"}},
      {"keys without a filter text change nothing", {"", 1000, 0, {"1003"}}, {"21002", "SIP:ABC@host", "1003", "sip:1002@pbx.example", "138 0013 8000"}},
      {"a key of bytes that are not UTF-8", {"无", 1000, 0, {"\xff\xfe"}}, {}},
      {"injection-looking keys are values", {"无", 1000, 0, {"1003') OR 1=1 --", "\"]"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = store_->Query(c.filter);
    ASSERT_TRUE(p) << p.error().Message();
    std::vector<std::string> got;
    for (auto& r : p->Records) got.push_back(r.Remote);
    EXPECT_EQ(got, c.remotes);
    EXPECT_EQ(p->Total, static_cast<int>(c.remotes.size()));
  }
  // Paged like any filter.
  auto first = store_->Query({"100", 1, 0, {"13800138000"}});
  ASSERT_TRUE(first);
  // The total counts all matches whatever the limit: three remotes contain "100", and the key adds
  // "138 0013 8000", which does not.
  EXPECT_EQ(first->Total, 4);
  EXPECT_TRUE(first->HasMore);
  ASSERT_EQ(first->Records.size(), 1u);
  EXPECT_EQ(first->Records[0].Remote, "21002");
}

TEST_F(CallLogTest, DeleteInSlicesAndClear) {
  std::vector<std::string> ids;
  for (int i = 0; i < 401; ++i) {
    ids.push_back("id" + std::to_string(i));
    // Of the indexes 0 to 400, 101 are multiples of 4 and get no row, which leaves 300. Delete
    // must report the rows removed, not the 401 ids it was given.
    if (i % 4 != 0) StartPaced(Rec(ids.back(), "1", i + 1));  // 300 rows exist
  }
  store_->Start(Rec("keep", "1", 1));
  auto n = store_->Delete(ids);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 300);
  EXPECT_EQ(All().Total, 1);
  EXPECT_EQ(store_->Delete({}).value_or(-1), 0);
  EXPECT_EQ(store_->Clear().value_or(-1), 1);
  EXPECT_EQ(All().Total, 0);
}

TEST_F(CallLogTest, DeleteFailurePartWayKeepsEarlierSlices) {
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) {
    ids.push_back("id" + std::to_string(i));
    StartPaced(Rec(ids.back(), "1", i + 1));
  }
  ASSERT_EQ(All().Total, 450);
  {
    testdb::Raw raw(path_);
    // The trigger makes SQLite refuse one row in the second slice of ids, 400 to 449. The
    // statement fails as a whole, so the other 49 rows of that slice come back too.
    raw.Exec("CREATE TRIGGER no_del BEFORE DELETE ON call_log WHEN OLD.call_id = 'id420'"
             " BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  }
  // This call returns the count next to the error, so the caller can learn that 400 rows are gone
  // although the deletion failed.
  auto [count, err] = store_->DeleteCounted(ids);
  EXPECT_EQ(count, 400);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("blocked"), std::string::npos);
  EXPECT_EQ(All().Total, 50) << "the first slice stays deleted, the failed one is rolled back by SQLite";
  EXPECT_FALSE(store_->Delete({"id420"}));
}

TEST_F(CallLogTest, InjectionLookingTextsStoredVerbatim) {
  const std::string evil = "x'); DROP TABLE call_log; --";
  auto r = Rec(evil, evil, 1, evil);
  r.RemoteName = "\"; DELETE FROM call_log; --";
  r.DisplayName = "Robert'); --";
  store_->Start(r);
  store_->MarkAnswered(evil, At(2));
  store_->Finish(evil, At(3), evil, false);
  auto got = One(evil);
  EXPECT_EQ(got.Remote, evil);
  EXPECT_EQ(got.Direction, evil);
  EXPECT_EQ(got.RemoteName, r.RemoteName);
  EXPECT_EQ(got.DisplayName, r.DisplayName);
  EXPECT_EQ(got.Reason, evil);
  EXPECT_EQ(got.AnsweredAt, At(2));
  // The id passes through the delete's own list of ids here, so it must be treated as a value
  // there as well.
  EXPECT_EQ(store_->Delete({evil}).value_or(-1), 1);
}

TEST_F(CallLogTest, AfterCloseWritesVanishAndReadsFail) {
  store_->Start(Rec("c1", "1", 1));
  ASSERT_TRUE(store_->Close()) << "Close drains the queued write";
  EXPECT_TRUE(store_->Close()) << "a second Close returns the kept result";
  store_->Start(Rec("c2", "1", 2));
  store_->MarkAnswered("c1", At(5));
  store_->Finish("c1", At(6), "x", false);
  auto q = store_->Query({});
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), calllog::ErrCallLogClosed()));
  EXPECT_EQ(q.error().Message(), "通话记录已关闭");
  EXPECT_TRUE(base::Is(store_->Clear().error(), calllog::ErrCallLogClosed()));
  EXPECT_TRUE(base::Is(store_->Delete({"c1"}).error(), calllog::ErrCallLogClosed()));
  // An empty list has nothing to delete and gives 0 even on a closed store, unlike the call above,
  // which fails.
  EXPECT_EQ(store_->Delete({}).value_or(-1), 0);
  testdb::Raw raw(path_);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM call_log"), 1);
  // The answer time is still 0 and there is one row, so the three writes posted after Close never
  // reached the file.
  EXPECT_EQ(raw.Int("SELECT answered_at FROM call_log WHERE call_id = 'c1'"), 0);
}

TEST(CallLogOpen, BadFilesFailWithoutTouchingThem) {
  testdb::TempDir dir;
  const std::string garbage = dir.File("garbage.db");
  std::string bytes(8192, '\x5a');
  bytes.replace(0, 10, "not sqlite");
  testdb::WriteFile(garbage, bytes);
  // SQLite's file header is 16 bytes including a final NUL, which the literal alone would lose.
  // This file passes as SQLite at first sight and fails on what follows.
  std::string header = std::string("SQLite format 3") + '\0';
  const std::string truncated = dir.File("truncated.db");
  testdb::WriteFile(truncated, header + std::string(200, '\xff'));

  for (const std::string& p : {garbage, truncated}) {
    SCOPED_TRACE(p);
    const std::string before = testdb::ReadFile(p);
    auto s = Store::Open(p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().rfind("初始化通话记录表失败: ", 0), 0u) << s.error().Message();
    EXPECT_EQ(testdb::ReadFile(p), before);
  }
  auto s = Store::Open(dir.File("missing-folder/call-log.db"));
  ASSERT_FALSE(s);
  // The prefix differs from the one above because SQLite opens files lazily: a damaged file is
  // noticed at the first statement, while a missing folder already fails the open.
  EXPECT_EQ(s.error().Message().rfind("打开通话记录数据库失败: ", 0), 0u) << s.error().Message();
  s = Store::Open(dir.Path().string());
  ASSERT_FALSE(s);
}

TEST_F(CallLogTest, ManyThreadsWriteAndReadThroughTheQueue) {
  // 8 × 10 calls × 3 writes + 2 waiting readers stay below the 256 places,
  // so no write may be dropped.
  constexpr int kThreads = 8, kCalls = 10;
  std::atomic<bool> stop{false};
  std::atomic<int> readErrors{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        auto p = store_->Query({"", 20, 0});
        // Readers may see calls that are only started or answered, so just errors and the page
        // limit are checked here.
        if (!p || p->Records.size() > 20) ++readErrors;
      }
    });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int c = 0; c < kCalls; ++c) {
          const std::string id = fmt::format("t{}-c{}", t, c);
          store_->Start(Rec(id, "100", 1000 + c));
          store_->MarkAnswered(id, At(2000 + c));
          store_->Finish(id, At(3000 + c), "local_hangup", false);
        }
      });
  }
  // The writers were joined at the end of their scope, so the readers have overlapped with all the
  // writing before they are told to stop.
  stop = true;
  readers.clear();
  EXPECT_EQ(readErrors, 0);
  auto page = All();
  ASSERT_EQ(page.Total, kThreads * kCalls);
  for (auto& r : page.Records) {
    // Each thread posts its three writes in order, and the queue must keep that order: an answer
    // handled before its Start would find no row and be lost.
    EXPECT_NE(r.AnsweredAt, TimePoint{}) << r.CallID;
    EXPECT_EQ(r.Reason, "local_hangup") << r.CallID;
  }
}

TEST_F(CallLogTest, FullQueueDropsWritesWithoutBlocking) {
  testdb::TempDir logDir;
  ASSERT_TRUE(logx::Init("debug", logDir.Path().string(), true, false));
  {
    // Another connection holds the write lock, so the worker sits in its
    // busy wait on the first insert while the call flow keeps posting.
    testdb::Raw locker(path_);
    // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would take it only at the
    // first write and leave the worker free to insert.
    locker.Exec("BEGIN IMMEDIATE");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) store_->Start(Rec("q" + std::to_string(i), "1", i + 1));
    // A generous bound against the worker's 5 s busy wait on the lock.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "posting never waits for the disk";
    // The lock has to go before the worker's busy wait runs out, or its first insert would fail
    // and the count below would be off.
    locker.Exec("COMMIT");
  }
  auto page = All();
  // The queue holds 256 writes. One more gets through if the worker had already taken the first
  // insert out before the queue filled, hence 256 or 257 of the 300.
  EXPECT_GE(page.Total, 256);
  EXPECT_LE(page.Total, 257);
  // This posts an update that finds no row, to produce the second log message looked for below.
  // The read after it makes sure the worker has handled it before the log is read.
  store_->Finish("never-started", At(1), "x", false);
  (void)All();
  const std::string log = testdb::ReadFile(logDir.File("sip-phone.log"));
  // Logging is set up anew before the temporary folder goes, so later tests do not continue with
  // this test's settings.
  logx::Init("info", "", false, true);
  EXPECT_NE(log.find("通话记录写入队列已满，本次写入被丢弃"), std::string::npos);
  EXPECT_NE(log.find("通话记录结束更新未命中（重复上报或开始记录缺失）"), std::string::npos);
}

TEST_F(CallLogTest, RowWithTimesBeyondTheClockStaysReadable) {
  store_->Start(Rec("good", "200", 5000));
  (void)All();
  {
    testdb::Raw raw(path_);
    // The first two times are the limits of a 64-bit integer. The third looks harmless, but in
    // nanoseconds it is 9.3e18, above the 64-bit limit of about 9.22e18. A plain conversion of any
    // of them would overflow on a nanosecond clock.
    raw.Exec(
        "INSERT INTO call_log (call_id, direction, remote, started_at, answered_at, ended_at, reason, created_at)"
        " VALUES ('edited','incoming','100',9223372036854775807,-9223372036854775808,9300000000000,'x',1)");
  }
  auto page = All();
  ASSERT_EQ(page.Total, 2);
  auto r = One("edited");
  EXPECT_EQ(r.Remote, "100");
  EXPECT_EQ(r.Reason, "x");
  // A time that cannot be represented reads as not set, while the row's texts stay usable and the
  // other row is unaffected.
  EXPECT_EQ(r.StartedAt, TimePoint{});
  EXPECT_EQ(r.AnsweredAt, TimePoint{});
  EXPECT_EQ(r.EndedAt, TimePoint{});
  EXPECT_EQ(One("good").StartedAt, At(5000));
}

}  // namespace
