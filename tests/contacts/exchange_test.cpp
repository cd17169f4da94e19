// The App's contact import and export over the real address-book store.

#include <gtest/gtest.h>

#include "../calllog/testdb.h"
#include "config/config.h"
#include "contacts/store.h"
#include "core/app.h"

namespace {

// Tests act through app_ and then read store_ directly, so what the App reports can be compared
// with what the table holds.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("contacts.db");
    auto s = contacts::Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    app_ = core::New(std::make_shared<config::Config>(config::Default()), core::NewBus());
    app_->SetContacts(store_);
  }
  void TearDown() override {
    // The App holds the store, so it is destroyed before the store is closed. The null check
    // covers a SetUp that stopped before store_ was assigned, since TearDown still runs then.
    app_.reset();
    if (store_) (void)store_->Close();
  }
  std::vector<core::Contact> Stored() {
    auto l = store_->List();
    EXPECT_TRUE(l);
    return l ? *l : std::vector<core::Contact>{};
  }

  testdb::TempDir dir_;
  std::string path_;
  std::shared_ptr<contacts::Store> store_;
  std::unique_ptr<core::App> app_;
};

TEST_F(ExchangeTest, ExportedCSVImportsBackAsUpdatesOnly) {
  // The header row is not counted. The three contacts exercise a quoted comma, a doubled quote, a
  // line break inside quotes, and a number with blanks around it and nothing else filled in.
  auto [first, st] = app_->ImportContactsCSV(
      "号码,名称,备注,常用\n8001,张三,\"a,b\",是\n\"sip:8002@pbx\",\"李\"\"四\",\"两行\n备注\",否\n 8003 ,,,\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(first, (core::ContactImportResult{3, 0, 0}));
  auto csv = app_->ExportContactsCSV();
  ASSERT_TRUE(csv);
  auto before = Stored();
  auto [again, st2] = app_->ImportContactsCSV(*csv);
  ASSERT_TRUE(st2);
  // The counts are added, updated and skipped: every exported row finds its own contact again.
  EXPECT_EQ(again, (core::ContactImportResult{0, 3, 0}));
  auto after = Stored();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Number, before[i].Number);
    EXPECT_EQ(after[i].Name, before[i].Name);
    EXPECT_EQ(after[i].Note, before[i].Note);
    EXPECT_EQ(after[i].Starred, before[i].Starred);
  }
  // The JSON document makes the same round trip.
  auto doc = app_->ExportContactsJSON();
  ASSERT_TRUE(doc);
  auto [viaJSON, st3] = app_->ImportContactsJSON(*doc);
  ASSERT_TRUE(st3);
  EXPECT_EQ(viaJSON, (core::ContactImportResult{0, 3, 0}));
  EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(ExchangeTest, AFailingRowLeavesNothingOfTheImport) {
  ASSERT_TRUE(app_->SaveContact("", {"8001", "原名", "", false, {}}));
  {
    // A second connection plants a trigger that makes SQLite refuse one key. Its scope ends before
    // the import starts.
    testdb::Raw raw(path_);
    raw.Exec("CREATE TRIGGER no_boom BEFORE INSERT ON contact WHEN NEW.key = '9999'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  std::string text = "8001,改名\n";
  // An update and 500 inserts precede the refused row, so an import committed piece by piece would
  // leave rows behind.
  for (int i = 0; i < 500; ++i) text += std::to_string(10000 + i) + ",x\n";
  text += "9999,boom\n,skipped\n";
  auto [res, st] = app_->ImportContactsCSV(text);
  ASSERT_FALSE(st);
  // The row without a number still counts as skipped, but nothing is reported as added or updated
  // once the batch fails.
  EXPECT_EQ(res, (core::ContactImportResult{0, 0, 1}));
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "原名");
  EXPECT_EQ(app_->ContactCount(), 1);
  // The App's own lookup must also keep the old name, not just the table.
  EXPECT_EQ(app_->LookupContact("8001")->Name, "原名");
}

TEST_F(ExchangeTest, HugeFieldsAreStoredWholeAndCutInTheCache) {
  std::string name(1 << 20, 'n');
  auto [res, st] = app_->ImportContactsCSV("8001,\"" + name + "\",\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(res.Added, 1);
  EXPECT_EQ(Stored().at(0).Name.size(), name.size());
  // Lookup returns 256 of the 1,048,576 bytes; the full name is available only from the store.
  EXPECT_EQ(app_->LookupContact("8001")->Name.size(), 256u);
}

}  // namespace
