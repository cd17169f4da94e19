/*
 * Exercises contacts::Store on a real SQLite file: saving, merging, starring, deleting, listing
 * and closing. Most tests act through the store and check with List; where that is not enough, a
 * second raw connection reads columns, sets old timestamps or plants triggers that force a
 * failure. A contact's identity is its normalised number, so many cases spell one number in
 * several ways. The last tests call the store from many threads, once while it is being closed.
 */
#include "contacts/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../calllog/testdb.h"
#include "core/errors.h"
#include "core/number.h"
#include "sqlitedb/sqlite.h"

namespace {

using contacts::Store;
using core::Contact;

Contact C(std::string number, std::string name = "", bool starred = false, std::string note = "") {
  Contact c;
  c.Number = std::move(number);
  c.Name = std::move(name);
  c.Note = std::move(note);
  c.Starred = starred;
  return c;
}

// Milliseconds, the unit of the created_at column, so the two can be compared directly.
std::int64_t NowMs() { return sqlitedb::toMillis(core::Clock::now()); }

class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("contacts.db");
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  std::vector<Contact> List() {
    auto l = store_->List();
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : std::vector<Contact>{};
  }
  // created_at of a key, read behind the store's back (WAL allows it).
  std::int64_t CreatedAt(const std::string& key) {
    testdb::Raw raw(path_);
    // Gives -1 when no row has the key, which the rename test uses to see that the old row is
    // gone. The key is pasted into the SQL text and must not contain a quote.
    return raw.Int("SELECT created_at FROM contact WHERE key = '" + key + "'");
  }
  // Sets both times of every row to 1, so a later write of the current time shows up without
  // waiting for the clock to move on.
  void Backdate() {
    testdb::Raw raw(path_);
    raw.Exec("UPDATE contact SET created_at = 1, updated_at = 1");
  }

  testdb::TempDir dir_;
  std::string path_;
  // Declared after dir_ and therefore destroyed before it, so the store is let go ahead of its
  // folder.
  std::shared_ptr<Store> store_;
};

TEST_F(ContactsTest, CreatesSchemaVersion1) {
  EXPECT_TRUE(List().empty());
  ASSERT_TRUE(store_->Close());
  testdb::Raw raw(path_);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 1);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('contact')"), 7);
}

// Opening an up-to-date address book commits nothing: no write, so no wait
// for the disk.
TEST_F(ContactsTest, ReopeningAnUpToDateDatabaseWritesNothing) {
  ASSERT_TRUE(store_->Close());
  // The fixture's own store is closed and dropped first, leaving the one opened in the lambda as
  // the only store on this file.
  store_.reset();
  testdb::ExpectReopenCommitsNothing(path_, [&] {
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->Close());
  });
}

TEST_F(ContactsTest, SaveKeysByNormalisedNumberAndKeepsTheText) {
  ASSERT_TRUE(store_->Save("", C("sip:138-0013 8000@pbx.example", "张三", true, "VIP")));
  auto l = List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Number, "sip:138-0013 8000@pbx.example");
  EXPECT_EQ(l[0].Name, "张三");
  EXPECT_EQ(l[0].Note, "VIP");
  EXPECT_TRUE(l[0].Starred);
  EXPECT_NE(l[0].UpdatedAt, core::TimePoint{});
  // The key is the bare number: scheme, host, hyphen and space are gone, while Number keeps the
  // text as typed.
  EXPECT_GT(CreatedAt("13800138000"), 0);
}

TEST_F(ContactsTest, SaveEditsRenamesAndRefusesTakenKeys) {
  ASSERT_TRUE(store_->Save("", C("100", "A")));
  ASSERT_TRUE(store_->Save("", C("200", "B")));
  Backdate();

  // Same key: update in place, created_at kept.
  ASSERT_TRUE(store_->Save("100", C("(100)", "A2", true)));
  EXPECT_EQ(CreatedAt("100"), 1);

  struct Refused {
    // An empty previous number means a new contact; otherwise it names the contact being edited.
    const char* previous;
    const char* number;
    const base::Error& err;
  };
  for (const Refused& r : {Refused{"", "1-0-0", core::ErrContactExists()},   // new onto an existing key
                           Refused{"100", "sip:200", core::ErrContactExists()},  // rename onto another
                           Refused{"", "--()", core::ErrEmptyNumber()}, Refused{"100", "", core::ErrEmptyNumber()},
                           Refused{"", " . / _ ", core::ErrEmptyNumber()}}) {
    SCOPED_TRACE(r.number);
    auto st = store_->Save(r.previous, C(r.number, "X"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), r.err)) << st.error().Message();
  }
  EXPECT_EQ(core::ErrContactExists().Message(), "该号码已在通信录中");
  // The refused saves must have changed nothing: still two rows, with the values from before the
  // loop.
  auto l = List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Number, "(100)");
  EXPECT_EQ(l[0].Name, "A2");
  EXPECT_TRUE(l[0].Starred);
  EXPECT_EQ(l[1].Name, "B");

  // Rename to a free key: the old row goes, the new one is created now.
  const auto before = NowMs();
  // The previous number is normalised too, so "(100)" finds key 100. The contact passed in
  // replaces the old one completely, which is why the star is gone afterwards.
  ASSERT_TRUE(store_->Save("(100)", C("300", "A3")));
  EXPECT_EQ(CreatedAt("100"), -1);
  EXPECT_GE(CreatedAt("300"), before);
  l = List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].Number, "300");
  EXPECT_FALSE(l[1].Starred);
}

TEST_F(ContactsTest, MergeCountsAndNeverClearsAStar) {
  ASSERT_TRUE(store_->Save("", C("500", "Old", true)));
  ASSERT_TRUE(store_->Save("", C("600", "Six")));
  Backdate();
  // "700" and "7-0-0" share a key: the first adds the row and the second counts as an update of
  // it. With 500 and 600 that makes one added and three updated, while "---" has no key and is
  // left out of both counts.
  auto r = store_->Merge({C("700", "first", true, "n1"), C("7-0-0", "second", false, "n2"), C("500", "New", false),
                          C("---", "skipped"), C("600", "Six!", true)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::pair<int, int>{1, 3}));
  auto l = List();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].Name, "New");
  EXPECT_TRUE(l[0].Starred) << "an unstarred import keeps the star";
  EXPECT_EQ(l[1].Name, "Six!");
  EXPECT_TRUE(l[1].Starred);
  EXPECT_EQ(l[2].Number, "7-0-0");
  EXPECT_EQ(l[2].Name, "second");
  EXPECT_EQ(l[2].Note, "n2");
  EXPECT_TRUE(l[2].Starred) << "starred when either duplicate was";
  EXPECT_EQ(CreatedAt("500"), 1);
  EXPECT_EQ(l[0].UpdatedAt, l[2].UpdatedAt) << "one batch time";
  // An empty batch succeeds with zero counts.
  EXPECT_EQ(store_->Merge({}).value_or(std::pair{-1, -1}), (std::pair<int, int>{0, 0}));
}

TEST_F(ContactsTest, MergeFailureRollsBackTheWholeBatch) {
  ASSERT_TRUE(store_->Save("", C("1", "one")));
  {
    testdb::Raw raw(path_);
    raw.Exec("CREATE TRIGGER no_boom BEFORE INSERT ON contact WHEN NEW.key = 'boom'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // "BOOM" becomes the key "boom" and trips the trigger. By then contact 1 has been updated and
  // contact 2 inserted, and both must be undone.
  auto r = store_->Merge({C("1", "changed"), C("2", "two"), C("BOOM"), C("3")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("refused"), std::string::npos);
  auto l = List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Name, "one");
  ASSERT_TRUE(store_->Save("", C("4")));  // the connection is usable after the rollback
}

TEST_F(ContactsTest, StarDeleteAndClearInSlices) {
  std::vector<std::string> keys;
  std::vector<Contact> batch;
  // Indexes divisible by four are left out, 101 of the 401, so the calls below also get keys that
  // match no row. The last key lies beyond 400, where the next test sees a slice begin.
  for (int i = 0; i < 401; ++i) {
    keys.push_back(std::to_string(1000 + i));
    if (i % 4 != 0) batch.push_back(C(keys.back()));  // 300 rows exist
  }
  ASSERT_EQ(store_->Merge(batch).value_or(std::pair{-1, -1}), (std::pair<int, int>{300, 0}));
  Backdate();
  auto n = store_->SetStarred(keys, false);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 300) << "every matched row counts, changed flag or not";
  {
    testdb::Raw raw(path_);
    // Rows that already had no star get a new updated_at as well.
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM contact WHERE updated_at = 1"), 0);
  }
  // 1001 and 1002 are among the stored keys; "nope" matches nothing and simply does not count.
  EXPECT_EQ(store_->SetStarred({"1001", "1002", "nope"}, true).value_or(-1), 2);
  EXPECT_EQ(store_->SetStarred({}, true).value_or(-1), 0);
  EXPECT_EQ(store_->Delete(keys).value_or(-1), 300);
  EXPECT_EQ(store_->Delete({}).value_or(-1), 0);
  ASSERT_TRUE(store_->Save("", C("1")));
  ASSERT_TRUE(store_->Save("", C("2")));
  EXPECT_EQ(store_->Clear().value_or(-1), 2);
  EXPECT_TRUE(List().empty());
}

TEST_F(ContactsTest, StarAndDeleteFailurePartWayKeepEarlierSlices) {
  std::vector<std::string> keys;
  std::vector<Contact> batch;
  for (int i = 0; i < 450; ++i) {
    keys.push_back(std::to_string(1000 + i));
    batch.push_back(C(keys.back()));
  }
  ASSERT_TRUE(store_->Merge(batch));
  {
    testdb::Raw raw(path_);
    raw.Exec("CREATE TRIGGER no_star BEFORE UPDATE ON contact WHEN OLD.key = '1420'"
             " BEGIN SELECT RAISE(ABORT, 'no star'); END;"
             "CREATE TRIGGER no_del BEFORE DELETE ON contact WHEN OLD.key = '1420'"
             " BEGIN SELECT RAISE(ABORT, 'no delete'); END");
  }
  // Key 1420 is at index 420, so the slices covering the first 400 keys are already committed when
  // the trigger fires. The Counted form returns that number next to the error, so a caller can
  // tell how much was done.
  auto [starred, starErr] = store_->SetStarredCounted(keys, true);
  EXPECT_EQ(starred, 400);
  EXPECT_NE(starErr.Message().find("no star"), std::string::npos);
  auto [deleted, delErr] = store_->DeleteCounted(keys);
  EXPECT_EQ(deleted, 400);
  EXPECT_NE(delErr.Message().find("no delete"), std::string::npos);
  // The plain form reports the failure without a count.
  EXPECT_FALSE(store_->Delete({"1420"}));
  auto l = List();
  ASSERT_EQ(l.size(), 50u);
  // The 50 rows left are keys 1400 to 1449. The first of them comes before 1420 in the failing
  // slice, so its star had been set and was taken back.
  EXPECT_FALSE(l[0].Starred) << "the failed slice is undone by SQLite";
}

TEST_F(ContactsTest, ListIsInKeyByteOrder) {
  // Saved out of order on purpose. Keys compare as bytes, not as numbers: "10" precedes "9"
  // because '1' is 0x31 and '9' is 0x39, and the Chinese character comes last because its UTF-8
  // bytes lie above all ASCII.
  for (const char* n : {"b", "10", "9", "A", "张"}) ASSERT_TRUE(store_->Save("", C(n)));
  std::vector<std::string> got;
  for (auto& c : List()) got.push_back(c.Number);
  EXPECT_EQ(got, (std::vector<std::string>{"10", "9", "A", "b", "张"}));
}

TEST_F(ContactsTest, InjectionLookingTextsStoredVerbatim) {
  const std::string evil = "1'); DROP TABLE contact; --";
  ASSERT_TRUE(store_->Save("", C(evil, "\"; DELETE FROM contact; --", true, "' OR 1=1")));
  // Spliced into a statement, this name would end the string and add a second row; bound as a
  // value it remains one name, so the list has two rows.
  ASSERT_TRUE(store_->Merge({C("2", "x'),('3','3','','',0,0,0") }));
  auto l = List();
  ASSERT_EQ(l.size(), 2u);
  const auto& c = l[0].Number == evil ? l[0] : l[1];
  EXPECT_EQ(c.Number, evil);
  EXPECT_EQ(c.Name, "\"; DELETE FROM contact; --");
  EXPECT_EQ(c.Note, "' OR 1=1");
  // Delete takes normalised keys, not numbers as typed, hence the call to ContactKey.
  EXPECT_EQ(store_->Delete({core::ContactKey(evil)}).value_or(-1), 1);
}

TEST_F(ContactsTest, AfterCloseEverythingButTheShortcutsFails) {
  ASSERT_TRUE(store_->Save("", C("1")));
  ASSERT_TRUE(store_->Close());
  // Closing a second time succeeds and does nothing more.
  EXPECT_TRUE(store_->Close());
  auto closed = [](const base::Error& e) { return base::Is(e, contacts::ErrContactsClosed()); };
  EXPECT_TRUE(closed(store_->List().error()));
  EXPECT_EQ(store_->List().error().Message(), "通信录已关闭");
  EXPECT_TRUE(closed(store_->Save("", C("2")).error()));
  EXPECT_TRUE(closed(store_->Clear().error()));
  EXPECT_TRUE(closed(store_->Delete({"1"}).error()));
  EXPECT_TRUE(closed(store_->SetStarred({"1"}, true).error()));
  EXPECT_TRUE(closed(store_->Merge({C("3")}).error()));
  // Empty input is answered before the closed check, so these calls succeed even now.
  EXPECT_EQ(store_->Delete({}).value_or(-1), 0);
  EXPECT_EQ(store_->SetStarred({}, true).value_or(-1), 0);
  EXPECT_EQ(store_->Merge({}).value_or(std::pair{-1, -1}), (std::pair<int, int>{0, 0}));
  // The number is checked before the closed state, so this error wins over ErrContactsClosed.
  EXPECT_TRUE(base::Is(store_->Save("", C("--")).error(), core::ErrEmptyNumber()));
  testdb::Raw raw(path_);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM contact"), 1);
}

TEST(ContactsOpen, BadFilesFailWithoutTouchingThem) {
  testdb::TempDir dir;
  const std::string garbage = dir.File("contacts.db");
  // These bytes are no SQLite database. The file can be opened, so the failure comes only while
  // the table is set up, and the message says so; the missing folder below fails at opening
  // instead. In both checks, rfind from position 0 tests for a prefix.
  testdb::WriteFile(garbage, std::string(4096, '\x01'));
  const std::string before = testdb::ReadFile(garbage);
  auto s = Store::Open(garbage);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("初始化通信录表失败: ", 0), 0u) << s.error().Message();
  EXPECT_EQ(testdb::ReadFile(garbage), before);
  s = Store::Open(dir.File("no/such/dir.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("打开通信录数据库失败: ", 0), 0u) << s.error().Message();
}

TEST_F(ContactsTest, ExistingRowsSurviveReopen) {
  ASSERT_TRUE(store_->Save("", C("1", "one", true)));
  ASSERT_TRUE(store_->Close());
  auto s = Store::Open(path_);
  ASSERT_TRUE(s);
  store_ = *s;
  auto l = List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Name, "one");
}

TEST_F(ContactsTest, ManyThreadsThroughTheQueue) {
  // More callers than the 64 places: callers wait for room, none is refused.
  constexpr int kThreads = 80, kEach = 5;
  std::atomic<int> failures{0};
  {
    // jthread joins when destroyed, so the end of this block waits for all callers before the
    // counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The thread and loop numbers make each key distinct, so no save fails as a duplicate
          // and the final list must hold 80 times 5, or 400, contacts.
          if (!store_->Save("", C(fmt::format("{}x{}", t, i), "n"))) ++failures;
          if (!store_->List()) ++failures;
        }
      });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(List().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ContactsClose, CloseWhileCallersWaitLosesNothingAndRefusesTheRest) {
  testdb::TempDir dir;
  auto s = Store::Open(dir.File("contacts.db"));
  ASSERT_TRUE(s);
  auto store = *s;
  // Each save ends in exactly one of these counts: applied, refused because the store was closed,
  // or any other error, which fails the test.
  std::atomic<int> ok{0}, closed{0}, other{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto st = store->Save("", C(fmt::format("{}x{}", t, i)));
          if (st) ++ok;
          else if (base::Is(st.error(), contacts::ErrContactsClosed())) ++closed;
          else {
            ++other;
            ADD_FAILURE() << st.error().Message();
          }
        }
      });
    // Runs while the threads may still be saving. How many saves get in before it varies from run
    // to run, so only the sum of accepted and refused, 16 times 20, is fixed.
    ASSERT_TRUE(store->Close());
  }
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ok + closed, 320);
  testdb::Raw raw(dir.File("contacts.db"));
  // Keys are distinct, so each accepted save is one row; a smaller number would mean that a caller
  // was told of success for a save that was lost.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM contact"), ok.load()) << "every accepted save was applied";
}

}  // namespace
