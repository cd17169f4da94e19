/*
 * Checks the SQLite layer on real database files in temporary folders. The worker tests share a
 * fixture: SetUp opens the database, the test starts the worker with the queue size it needs, and
 * TearDown closes the worker before the handle. Holding the worker inside a job lets a test fill
 * the queue or begin a close while nothing is taken from it. Reading the rows back then also
 * serves as a barrier, because the read goes through the same queue. The remaining tests use no
 * worker and cover statements, file modes, list helpers and stored times.
 */
#include "sqlitedb/sqlite.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../calllog/testdb.h"
#include "logx/log.h"

namespace {

using sqlitedb::Stmt;
using sqlitedb::TimePoint;
using sqlitedb::Worker;
using std::chrono::milliseconds;

// Does no range check of its own, so pass only times the clock can hold; the tests of out-of-range
// values compare with TimePoint{} instead.
TimePoint At(std::int64_t ms) { return TimePoint(milliseconds(ms)); }

// The same error goes to the worker and to base::Is, which lets a test tell a refusal after Close
// from an SQL failure.
const base::Error& ErrClosed() {
  static const base::Error e = base::Error::New("closed");
  return e;
}

// An open database with one table t(v TEXT) and a worker of `capacity`
// places that owns it.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitedb::OpenDatabase(dir_.File("w.db"), "open", "connect");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(sqlitedb::ExecScript(db_, "CREATE TABLE t (v TEXT)"));
  }
  void TearDown() override {
    // The worker must stop before the handle goes, since its jobs use db_. worker_ is null when
    // the test never started one, and sqlite3_close accepts the null db_ left by a failed open.
    if (worker_) worker_->Close();
    sqlite3_close(db_);
  }
  void StartWorker(std::size_t capacity) {
    worker_ = std::make_unique<Worker>("test", capacity, Worker::Texts{"op failed", "queue full"}, ErrClosed());
    worker_->Start(db_);
  }
  static Worker::Op Insert(std::string v) {
    // The job runs later on the worker's thread, so it owns its string instead of referring to the
    // caller's.
    return [v = std::move(v)](sqlite3* db) {
      Stmt st(db, "INSERT INTO t (v) VALUES (?)");
      st.Bind(1, v);
      return st.Exec();
    };
  }
  // The rows in insertion order, read on the worker behind what is queued.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    // Capturing `out` by reference works because Submit returns only once the job has its result.
    auto st = worker_->Submit([&](sqlite3* db) -> base::Status {
      Stmt sel(db, "SELECT v FROM t ORDER BY rowid");
      for (;;) {
        // Step has three outcomes: an error, true for a row to read, and false when the rows are
        // used up.
        auto r = sel.Step();
        if (!r) return base::Fail(r.error());
        if (!*r) return base::Ok();
        out.push_back(sel.Text(0));
      }
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  // Posts a job that holds the worker until the returned promise is set.
  std::promise<void> Hold() {
    std::promise<void> release;
    auto gate = release.get_future().share();
    // A promise can only be moved; the shared pointer, like the shared future above, keeps the job
    // copyable.
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    worker_->Post([gate, running](sqlite3*) {
      running->set_value();
      gate.wait();
      return base::Ok();
    });
    // Without this wait the job could still sit in the queue and take one of the places the test
    // means to fill.
    started.wait();
    return release;
  }

  testdb::TempDir dir_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Worker> worker_;
};

TEST_F(WorkerTest, RunsInPostOrderAndSubmitReturnsTheResult) {
  StartWorker(64);
  std::vector<std::string> want;
  // 50 posts fit the 64 places, so none is dropped and the order can be compared in full.
  for (int i = 0; i < 50; ++i) {
    want.push_back(std::to_string(i));
    worker_->Post(Insert(want.back()));
  }
  EXPECT_EQ(Rows(), want);
  auto st = worker_->Submit([](sqlite3* db) { return Stmt(db, "SELECT x FROM nowhere").Exec(); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no such table"), std::string::npos) << st.error().Message();
}

TEST_F(WorkerTest, FullQueueDropsPostsWithTheWarningAndSubmitWaitsForRoom) {
  testdb::TempDir logDir;
  ASSERT_TRUE(logx::Init("debug", logDir.Path().string(), true, false));
  StartWorker(4);
  {
    auto release = Hold();
    // The held job has already left the queue, so all four places are free: 0 to 3 are kept and 4
    // to 9 are dropped.
    for (int i = 0; i < 10; ++i) worker_->Post(Insert(std::to_string(i)));
    // A waiting caller queues behind the four kept writes once there is room.
    auto waiter = std::async(std::launch::async, [&] { return worker_->Submit(Insert("submitted")); });
    EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout) << "no room while held";
    release.set_value();
    EXPECT_TRUE(waiter.get());
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"0", "1", "2", "3", "submitted"}));
  const std::string log = testdb::ReadFile(logDir.File("sip-phone.log"));
  logx::Init("info", "", false, true);
  EXPECT_NE(log.find("queue full"), std::string::npos);
}

TEST_F(WorkerTest, FailedPostIsLoggedAndTheNextStillRuns) {
  testdb::TempDir logDir;
  ASSERT_TRUE(logx::Init("debug", logDir.Path().string(), true, false));
  StartWorker(8);
  worker_->Post([](sqlite3* db) { return Stmt(db, "INSERT INTO nowhere VALUES (1)").Exec(); });
  worker_->Post(Insert("after"));
  // Besides checking the row, this waits until the worker is past the failed job, so the log can
  // be read next.
  EXPECT_EQ(Rows(), std::vector<std::string>{"after"});
  const std::string log = testdb::ReadFile(logDir.File("sip-phone.log"));
  logx::Init("info", "", false, true);
  EXPECT_NE(log.find("op failed"), std::string::npos);
  EXPECT_NE(log.find("no such table"), std::string::npos);
}

TEST_F(WorkerTest, CloseRunsEverythingQueuedAndRefusesTheRest) {
  StartWorker(64);
  std::atomic<int> ran{0};
  auto release = Hold();
  for (int i = 0; i < 20; ++i)
    worker_->Post([&ran](sqlite3*) {
      ++ran;
      return base::Ok();
    });
  // Close blocks while the worker is held, so it needs its own thread; calling it here would never
  // reach release.set_value().
  auto closer = std::async(std::launch::async, [&] { worker_->Close(); });
  EXPECT_EQ(closer.wait_for(milliseconds(50)), std::future_status::timeout) << "Close waits for the queue";
  release.set_value();
  closer.get();
  EXPECT_EQ(ran, 20) << "everything queued before Close ran";
  worker_->Post([&ran](sqlite3*) {
    ++ran;
    return base::Ok();
  });
  auto st = worker_->Submit([&ran](sqlite3*) {
    ++ran;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrClosed()));
  // A second Close must return normally; TearDown makes yet another call.
  worker_->Close();
  EXPECT_EQ(ran, 20) << "nothing runs after Close";
}

TEST_F(WorkerTest, CloseWhileCallersWaitAnswersEachOfThem) {
  StartWorker(2);
  std::atomic<int> ok{0}, closed{0}, other{0};
  {
    // The block's end joins the callers, so the counters below are final when they are read.
    auto release = Hold();
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([&, t] {
        auto st = worker_->Submit(Insert(std::to_string(t)));
        if (st) ++ok;
        else if (base::Is(st.error(), ErrClosed())) ++closed;
        else ++other;
      });
    auto closer = std::async(std::launch::async, [&] { worker_->Close(); });
    release.set_value();
    closer.get();
  }
  EXPECT_EQ(other, 0);
  // How many callers get in before Close varies from run to run, so only the sum is fixed.
  EXPECT_EQ(ok + closed, 8);
  testdb::Raw raw(dir_.File("w.db"));
  // If 3 callers were told ok and 5 closed, the table must hold exactly 3 rows; a fourth would
  // mean a refused write ran.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM t"), ok.load()) << "every accepted write was applied";
}

TEST(Statements, BindsValuesVerbatimAndReportsPrepareErrors) {
  testdb::TempDir dir;
  auto db = sqlitedb::OpenDatabase(dir.File("s.db"), "open", "connect");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(sqlitedb::ExecScript(*db, "CREATE TABLE t (s TEXT, n INTEGER)"));
  // The explicit length keeps what follows the NUL: 21 characters, the NUL itself and 4 more make
  // 26. Without it the string would end at the NUL.
  const std::string evil = std::string("x'); DROP TABLE t; --\0tail", 26);
  {
    Stmt ins(*db, "INSERT INTO t (s, n) VALUES (?, ?)");
    ASSERT_TRUE(ins.Bind(1, std::string_view(evil.data(), evil.size())).Bind(2, std::int64_t{-7}).Exec());
  }
  {
    Stmt sel(*db, "SELECT s, n FROM t");
    auto r = sel.Step();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(sel.Text(0), evil);
    EXPECT_EQ(sel.Int(1), -7);
  }
  Stmt bad(*db, "SELEC 1");
  EXPECT_TRUE(bad.PrepareError());
  // The prepare error stays with the statement, so binding and running it must fail as an ordinary
  // result.
  EXPECT_FALSE(bad.Bind(1, std::int64_t{1}).Exec());
  EXPECT_FALSE(sqlitedb::ExecScript(*db, "CREATE TABLE t (x)"));
  sqlite3_close(*db);
}

// The database and the files SQLite keeps beside it are the owner's only,
// under the usual umask 022: made so when new, narrowed when an older
// version left them readable by others.
TEST(Files, DatabaseAndItsCompanionsAreTheOwnersOnly) {
  // The mask is fixed because it shapes the mode of new files; it belongs to the whole process,
  // hence the restore at the end.
  const mode_t oldMask = ::umask(022);
  auto mode = [](const std::string& p) {
    struct stat st{};
    // The mask drops the file type bits, so a regular file's 0100600 gives 0600. A missing file
    // gives 0 and fails the comparison.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Writes a row with a transaction open elsewhere, so that SQLite keeps its
  // -wal and -shm files while the modes are read.
  auto writeAndCheck = [&](const std::string& path, bool wal) {
    auto db = sqlitedb::OpenDatabase(path, "open", "connect");
    ASSERT_TRUE(db) << db.error().Message();
    if (wal) sqlitedb::ApplyPragmas(*db, "pragma");
    ASSERT_TRUE(sqlitedb::ExecScript(*db, "CREATE TABLE IF NOT EXISTS t (v TEXT); INSERT INTO t VALUES ('x')"));
    std::vector<std::string> files{path};
    if (wal) files.insert(files.end(), {path + "-wal", path + "-shm"});
    // Read before sqlite3_close, because SQLite normally deletes -wal and -shm when the last
    // connection closes.
    for (const auto& f : files) EXPECT_EQ(mode(f), 0600u) << f;
    sqlite3_close(*db);
  };
  testdb::TempDir dir;
  writeAndCheck(dir.File("new.db"), true);
  // Files an older version made 0644 (empty companions: nothing to roll
  // back or replay).
  {
    const std::string old = dir.File("old.db");
    for (const auto& f : {old, old + "-wal", old + "-shm", old + "-journal"}) {
      std::ofstream{f};
      ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
    }
    auto db = sqlitedb::OpenDatabase(old, "open", "connect");
    ASSERT_TRUE(db) << db.error().Message();
    // No SQL has been run yet, so opening alone must have narrowed all four files.
    for (const auto& f : {old, old + "-wal", old + "-shm", old + "-journal"}) EXPECT_EQ(mode(f), 0600u) << f;
    sqlite3_close(*db);
  }
  ::umask(oldMask);
}

TEST(Statements, PlaceholdersAndChunks) {
  EXPECT_EQ(sqlitedb::placeholders(0), "");
  EXPECT_EQ(sqlitedb::placeholders(1), "?");
  EXPECT_EQ(sqlitedb::placeholders(3), "?,?,?");
  const std::vector<std::string> five{"a", "b", "c", "d", "e"};
  using Chunks = std::vector<std::vector<std::string>>;
  // Empty input gives no chunks at all, not one empty chunk.
  EXPECT_EQ(sqlitedb::chunks({}, 2), Chunks{});
  EXPECT_EQ(sqlitedb::chunks(five, 2), (Chunks{{"a", "b"}, {"c", "d"}, {"e"}}));
  EXPECT_EQ(sqlitedb::chunks(five, 5), Chunks{five});
}

TEST(StoredTimes, MillisRoundTrip) {
  EXPECT_EQ(sqlitedb::toMillis(TimePoint{}), 0);
  EXPECT_EQ(sqlitedb::fromMillis(0), TimePoint{});
  // This is 123.999 ms past the second, so rounding would give 124.
  const auto t = At(1'700'000'000'123) + std::chrono::microseconds(999);
  EXPECT_EQ(sqlitedb::toMillis(t), 1'700'000'000'123) << "truncated, not rounded";
  EXPECT_EQ(sqlitedb::fromMillis(1'700'000'000'123), At(1'700'000'000'123));
}

// The clock holds about ±9.2e12 ms around 1970; times beyond, from a
// corrupt or edited row, read as the zero time instead of overflowing.
TEST(StoredTimes, TimesTheClockCannotHoldReadAsZero) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // In nanoseconds this is 9,223,372,036,854,000,000, just under the 64-bit limit of
  // 9,223,372,036,854,775,807; one more millisecond would pass it.
  constexpr std::int64_t kLast = 9'223'372'036'854;  // whole ms of the clock's range
  // Tries both ends of the range, one step past each, and the integer extremes. kMin has no
  // positive counterpart, so negating it in a range check would overflow.
  struct Case {
    std::int64_t ms;
    bool zero;
  } cases[] = {{kLast, false}, {-kLast, false}, {-1, false}, {kLast + 1, true}, {-kLast - 1, true},
               {kMax, true},   {kMin, true},    {kMin + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const auto t = sqlitedb::fromMillis(c.ms);
    if (c.zero) {
      EXPECT_EQ(t, TimePoint{});
    } else {
      EXPECT_EQ(sqlitedb::toMillis(t), c.ms);
    }
  }
}

}  // namespace
