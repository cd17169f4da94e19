/*
 * Checks how the App keeps a contact book in memory over a FakeContactStore. A change goes to the
 * store first, then the cache is reloaded from it, and after a successful reload contact.changed
 * is published with the action and the new total. Lookup, search and export read the cache, so a
 * row put straight into the store stays unseen until a reload. The tests follow that path from
 * both ends: they read the App's answers and the events, and they look into the store's rows and
 * call counts or make its next step fail.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace coretest {
namespace {

using nlohmann::json;
using testing::ElementsAre;

// Starts each test with two contacts, 王五 under key 8003 and 李四 under key 8002, so totals in the
// tests below count from 2.
class ContactsCache : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The rows go in before SetContacts, because that call does the first load; put afterwards,
    // they would need a ReloadContacts to show up.
    store->Put({"8003", "王五", "", false, {}});
    store->Put({"sip:8002@pbx", "李四", "", false, {}});
    app->SetContacts(store);
  }
  // Shared with the App, so a test can inject failures and inspect rows while the App uses the
  // same object.
  std::shared_ptr<FakeContactStore> store = std::make_shared<FakeContactStore>();
};

TEST_F(ContactsCache, LoadsSortedAndLooksUpByNormalisedNumber) {
  auto list = app->Contacts();
  ASSERT_EQ(list.size(), 2u);
  // The list comes in the order of the names' readings, lisi before wangwu, not in the order SetUp
  // put the rows.
  EXPECT_EQ(list[0].Name, "李四");
  EXPECT_EQ(list[1].Name, "王五");
  EXPECT_EQ(app->ContactCount(), 2);
  // The key is the user part of the address: brackets, scheme, host and parameters fall away,
  // which leaves 8002 and finds the row stored as sip:8002@pbx. An address without a user part, as
  // below, has no key and finds nothing.
  auto hit = app->LookupContact("<sip:8002@other.host;transport=tcp>");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Name, "李四");
  EXPECT_FALSE(app->LookupContact("sip:@pbx"));
  EXPECT_FALSE(app->LookupContact("9999"));
  EXPECT_EQ(app->PeerDisplayName("8003"), "王五");
  EXPECT_EQ(app->PeerDisplayName(""), "");
}

TEST_F(ContactsCache, SaveCutsFieldsReloadsAndPublishes) {
  std::string longName;
  // Each 名 takes three bytes in UTF-8. The limit is 256 characters, not bytes, so 300 of them are
  // cut to 768 bytes and no character is split. Cache and store must hold the same cut text.
  for (int i = 0; i < 300; ++i) longName += "名";
  ASSERT_TRUE(app->SaveContact("", {"8004", longName, "备注", false, {}}));
  auto ev = events->WaitFor("contact.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"action", "save"}, {"total", 3}}));
  auto c = app->LookupContact("8004");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name.size(), 256u * 3);
  EXPECT_EQ(store->Rows().at("8004").Name.size(), 256u * 3);

  // Renumbering removes the old key.
  ASSERT_TRUE(app->SaveContact("8004", {"8005", "赵六", "", false, {}}));
  EXPECT_FALSE(app->LookupContact("8004"));
  EXPECT_EQ(app->LookupContact("8005")->Name, "赵六");

  // An empty first argument means a new contact, so a key that is already taken is refused instead
  // of overwriting 王五. To replace a contact, the caller passes its old number, as in the
  // renumbering above.
  auto dup = app->SaveContact("", {"8003", "重复", "", false, {}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), core::ErrContactExists()));

  int saves = store->Saves();
  // The text is not empty, but its user part is, so it yields no key and is refused before the
  // store is called.
  auto empty = app->SaveContact("", {" sip:@x ", "空", "", false, {}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), core::ErrEmptyNumber()));
  EXPECT_EQ(store->Saves(), saves);  // the store was not touched
}

TEST_F(ContactsCache, DeleteStarAndClearPassDistinctKeys) {
  // Three of the four texts reduce to the key 8002 and the blank one to no key, so the store gets
  // a single call with a single key and the count is 1, not 3.
  auto n = app->DeleteContacts({"sip:8002@pbx", "8002", " ", "80-02"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(store->deleteCalls.size(), 1u);
  EXPECT_THAT(store->deleteCalls[0], ElementsAre("8002"));
  EXPECT_EQ(app->ContactCount(), 1);

  // A change that changes nothing still reloads and announces.
  events->Drain();
  auto none = app->DeleteContacts({"7777"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto ev = events->WaitFor("contact.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"action", "delete"}, {"total", 1}}));

  auto starred = app->SetContactsStarred({"8003"}, true);
  ASSERT_TRUE(starred);
  EXPECT_EQ(*starred, 1);
  EXPECT_TRUE(app->LookupContact("8003")->Starred);

  auto cleared = app->ClearContacts();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 1);
  EXPECT_EQ(app->ContactCount(), 0);
  // Starring published an event of its own, which is still queued. The first wait takes that one,
  // the second the event of the clear.
  ev = events->WaitFor("contact.changed");
  ASSERT_TRUE(ev);
  ev = events->WaitFor("contact.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"action", "clear"}, {"total", 0}}));
}

TEST_F(ContactsCache, FailuresLeaveTheCacheAndPublishNothing) {
  // The store refuses the delete itself, so its message comes back unchanged and neither the
  // reload nor the event follows.
  store->failNext = base::Error::New("磁盘已满");
  auto st = app->DeleteContacts({"8003"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "磁盘已满");
  EXPECT_EQ(app->ContactCount(), 2);
  EXPECT_TRUE(events->Drain().empty());

  // Here the read fails instead. The new list replaces the old one only after a successful read,
  // so both contacts remain.
  store->failList = base::Error::New("读取失败");
  auto re = app->ReloadContacts();
  ASSERT_FALSE(re);
  EXPECT_EQ(app->ContactCount(), 2);  // old content kept
}

TEST_F(AppFixture, ContactsWithoutStoreAreUnavailable) {
  EXPECT_TRUE(base::Is(app->ReloadContacts().error(), core::ErrContactsUnavailable()));
  EXPECT_TRUE(base::Is(app->SaveContact("", {"8001", "x", "", false, {}}).error(), core::ErrContactsUnavailable()));
  EXPECT_TRUE(base::Is(app->DeleteContacts({"1"}).error(), core::ErrContactsUnavailable()));
  EXPECT_TRUE(base::Is(app->SetContactsStarred({"1"}, true).error(), core::ErrContactsUnavailable()));
  EXPECT_TRUE(base::Is(app->ClearContacts().error(), core::ErrContactsUnavailable()));
  // Reading without a store gives an empty list, while the calls above, which need the store,
  // return an error.
  EXPECT_TRUE(app->Contacts().empty());
}

TEST_F(AppFixture, FailedInitialLoadLeavesAnEmptyCache) {
  auto store = std::make_shared<FakeContactStore>();
  store->Put({"8002", "李四", "", false, {}});
  store->failList = base::Error::New("数据库损坏");
  app->SetContacts(store);
  EXPECT_EQ(app->ContactCount(), 0);
  // The store stays attached after the failed first load, so a later reload is enough to recover
  // and SetContacts need not be called again.
  store->failList.reset();
  ASSERT_TRUE(app->ReloadContacts());
  EXPECT_EQ(app->ContactCount(), 1);
}


// ---- search ----

std::vector<std::string> names(const core::ContactSearchResult& r) {
  // Keeps the order and the duplicates of the result, so a test can check the ranking and two
  // contacts with one name.
  std::vector<std::string> out;
  for (const auto& c : r.Contacts) out.push_back(c.Name);
  return out;
}

TEST_F(ContactsCache, SearchOrdersByReadingThenKeyAndMatchesEveryField) {
  // These rows bypass the App, hence the explicit reload before the first search.
  store->Put({"8010", "张三", "VIP 客户", false, {}});
  store->Put({"8009", "", "", false, {}});
  store->Put({"138 0013 8000", "Alice", "", false, {}});
  store->Put({"8011", "张三", "", true, {}});
  store->Put({"8012", "重庆办", "", false, {}});
  ASSERT_TRUE(app->ReloadContacts());

  auto all = app->SearchContacts("  ");
  // Total is the size of the whole book, 2 from SetUp plus 5 here, whatever the query matches. A
  // blank query lists everyone.
  EXPECT_EQ(all.Total, 7);
  // Nameless first, then alice, lisi, wangwu, zhangsan (twice, by key),
  // zhongqingban (the first reading of 重).
  EXPECT_THAT(names(all), ElementsAre("", "Alice", "李四", "王五", "张三", "张三", "重庆办"));
  // Equal readings fall back to the key, 8010 before 8011; the star on 8011 does not move it
  // forward.
  EXPECT_EQ(all.Contacts[4].Number, "8010");
  EXPECT_EQ(all.Contacts[5].Number, "8011");

  // A query can match the initials of a name, the note or the digits of a number. For example, 800
  // is found in 8009, 8002 and 8003 and also in 13800138000, once its spaces are dropped. The
  // signs % and _ are no wildcards: they match nothing here.
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"zs", {"张三", "张三"}},
      {"ZQ", {"重庆办"}},        // 重 read zhong
      {"cqb", {"重庆办"}},       // and chong
      {"vip", {"张三"}},         // note
      {"1380013", {"Alice"}},    // digits of the number
      {"800", {"", "Alice", "李四", "王五"}},
      {"%", {}},
      {"_", {}},
      {"' OR 1=1 --", {"张三"}},  // only its digits 11 matter: 8011
  };
  for (const auto& c : cases) EXPECT_EQ(names(app->SearchContacts(c.query)), c.want) << c.query;
  std::string huge(10000, 'z');
  EXPECT_TRUE(app->SearchContacts(huge).Contacts.empty());
}

TEST_F(ContactsCache, SearchFollowsEveryChange) {
  // The test does no reload of its own, so a save or delete must itself refresh what search reads.
  // The query zl stands for the initials of zhao liu.
  EXPECT_TRUE(app->SearchContacts("zl").Contacts.empty());
  ASSERT_TRUE(app->SaveContact("", {"8004", "赵六", "", false, {}}));
  EXPECT_THAT(names(app->SearchContacts("zl")), ElementsAre("赵六"));
  ASSERT_TRUE(app->DeleteContacts({"8004"}));
  EXPECT_TRUE(app->SearchContacts("zl").Contacts.empty());
  EXPECT_EQ(app->SearchContacts("").Total, 2);
}

TEST_F(ContactsCache, SearchesRaceChangesSafely) {
  // Searches on several threads while contacts change (run under TSan by
  // scripts/sanitize.sh): each search sees one whole version of the book.
  std::atomic<bool> stop{false};
  // Readers only count violations, and the count is checked after they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = app->SearchContacts("zs");
        // Neither starting contact matches zs and each save adds one that does, so a version with
        // n additions has Total n + 2 and at most n hits. Hits from a newer version paired with an
        // older total would break this: 5 hits with Total 6 gives 5 > 4.
        if (r.Total < 2 || static_cast<int>(r.Contacts.size()) > r.Total - 2) bad++;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(app->SaveContact("", {std::to_string(9000 + i), "张三", "", false, {}}));
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(app->SearchContacts("zs").Contacts.size(), 40u);
}

TEST_F(AppFixture, SearchWithoutStoreIsEmpty) {
  auto r = app->SearchContacts("");
  EXPECT_TRUE(r.Contacts.empty());
  EXPECT_EQ(r.Total, 0);
}

// ---- export and import ----

TEST_F(ContactsCache, ExportsTheCache) {
  auto csv = app->ExportContactsCSV();
  ASSERT_TRUE(csv);
  // Rows follow the cache's sorted order, and the number is written as it was stored,
  // sip:8002@pbx, not as its key 8002.
  EXPECT_EQ(*csv, "\xEF\xBB\xBF号码,名称,备注,常用\nsip:8002@pbx,李四,,否\n8003,王五,,否\n");
  auto doc = app->ExportContactsJSON();
  ASSERT_TRUE(doc);
  auto j = json::parse(*doc);
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["contacts"][0], (json{{"number", "sip:8002@pbx"}, {"name", "李四"}, {"note", ""}, {"starred", false}}));
}

TEST_F(ContactsCache, ImportMergesCountsAndPublishes) {
  auto [res, st] = app->ImportContactsCSV("号码,名称,常用\n8003,王五新,是\n8004,赵六,\n8004,赵六二,\n,无号\n");
  ASSERT_TRUE(st) << st.error().Message();
  // 8003 is in the book and counts as updated. The first 8004 row is added and the second updates
  // it, so the later name wins. The row without a number is skipped, which gives 1, 2, 1 and a
  // total of 3.
  EXPECT_EQ(res, (core::ContactImportResult{1, 2, 1}));
  EXPECT_EQ(json(res), (json{{"added", 1}, {"updated", 2}, {"skipped", 1}}));
  auto ev = events->WaitFor("contact.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"action", "import"}, {"total", 3}}));
  EXPECT_EQ(app->LookupContact("8004")->Name, "赵六二");
  EXPECT_TRUE(app->LookupContact("8003")->Starred);
  EXPECT_THAT(names(app->SearchContacts("zl")), ElementsAre("赵六二"));

  auto [jres, jst] = app->ImportContactsJSON(R"({"contacts":[{"number":" 8005 ","name":"孙七"},{"number":"-"}]})");
  ASSERT_TRUE(jst);
  EXPECT_EQ(jres, (core::ContactImportResult{1, 0, 1}));
  // The key is 8005, but the stored number keeps its spaces; the entry with "-" has no key and was
  // skipped.
  EXPECT_EQ(app->LookupContact("8005")->Number, " 8005 ");
}

TEST_F(ContactsCache, EmptyImportStillMergesAndPublishes) {
  // A text with no rows at all is a success with zero counts. It differs from a file whose rows
  // were all skipped, which is an error.
  for (const char* text : {"", "[]", "{}"}) {
    events->Drain();
    auto [res, st] = std::string_view(text).empty() ? app->ImportContactsCSV(text) : app->ImportContactsJSON(text);
    ASSERT_TRUE(st) << text;
    EXPECT_EQ(res, core::ContactImportResult{}) << text;
    auto ev = events->WaitFor("contact.changed");
    ASSERT_TRUE(ev) << text;
    EXPECT_EQ(*ev->Data, (json{{"action", "import"}, {"total", 2}}));
  }
}

TEST_F(ContactsCache, FailedImportsKeepTheStoreAndReportWhatWasCounted) {
  // A JSON text that does not parse never reaches the store.
  auto [bad, badSt] = app->ImportContactsJSON(R"([{"number":8001}])");
  // The number is given as a JSON number, not a string, and that fails the whole text instead of
  // skipping one entry.
  ASSERT_FALSE(badSt);
  EXPECT_EQ(bad, core::ContactImportResult{});
  EXPECT_EQ(store->Merges(), 0);

  // A store failure: nothing merged, the parser's skipped count kept.
  store->failNext = base::Error::New("磁盘已满");
  auto [res, st] = app->ImportContactsCSV("8004,赵六\n,无号\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "磁盘已满");
  EXPECT_EQ(res, (core::ContactImportResult{0, 0, 1}));
  EXPECT_EQ(store->Rows().size(), 2u);
  EXPECT_EQ(app->ContactCount(), 2);

  // A failed reload after a merge: the merge's counts are reported.
  store->failList = base::Error::New("读取失败");
  auto [res2, st2] = app->ImportContactsCSV("8004,赵六\n");
  ASSERT_FALSE(st2);
  // The failed import before left no 8004 row, so this merge adds it. The counts survive the
  // failed reload, but the event is held back because it follows the reload.
  EXPECT_EQ(res2, (core::ContactImportResult{1, 0, 0}));
  EXPECT_TRUE(events->Drain().empty());
}

TEST_F(ContactsCache, AFileWithoutAUsableRowIsAnErrorAndImportsNothing) {
  const char pngBytes[] = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10";
  const char binaryBytes[] = "\x00\x01\x02garbage\n\x7f\n";
  // The bytes contain NULs, so the length is taken from the array, less its terminator; built from
  // the pointer alone, the string would end at the first NUL.
  const std::string png(pngBytes, sizeof pngBytes - 1);
  struct Case {
    std::string text;
    bool json;
    int skipped;
  };
  // The skipped counts are records: line ends split the first text into three and the second into
  // two. The header of the third is not counted, only its two rows. In the JSON, one number is a
  // control character and the other is empty.
  const std::vector<Case> cases = {
      {png, false, 3},
      {std::string(binaryBytes, sizeof binaryBytes - 1), false, 2},
      {"号码,名称\n,无号\n-,横线\n", false, 2},
      {R"([{"number":"\u0007"},{"number":""}])", true, 2},
  };
  for (const auto& c : cases) {
    events->Drain();
    auto [res, st] = c.json ? app->ImportContactsJSON(c.text) : app->ImportContactsCSV(c.text);
    ASSERT_FALSE(st) << testing::PrintToString(c.text);
    EXPECT_TRUE(base::Is(st.error(), core::ErrNoContactsToImport()));
    EXPECT_EQ(st.error().Message(), "文件中没有可导入的联系人（每一行都没有可用的号码）");
    EXPECT_EQ(res, (core::ContactImportResult{0, 0, c.skipped})) << testing::PrintToString(c.text);
    // The check for a usable row comes before the merge, so the store is never asked to merge an
    // empty list.
    EXPECT_EQ(store->Merges(), 0);
    EXPECT_EQ(app->ContactCount(), 2);
    EXPECT_TRUE(events->Drain().empty());
  }
  // one usable row among the garbage is an import
  const char mixedBytes[] = "\x00\x01\x02garbage\n8009,赵九\n";
  auto [res, st] = app->ImportContactsCSV(std::string(mixedBytes, sizeof mixedBytes - 1));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res, (core::ContactImportResult{1, 0, 1}));
  EXPECT_EQ(app->LookupContact("8009")->Name, "赵九");
}

TEST_F(AppFixture, ExchangeWithoutStoreIsUnavailable) {
  EXPECT_TRUE(base::Is(app->ExportContactsCSV().error(), core::ErrContactsUnavailable()));
  EXPECT_TRUE(base::Is(app->ExportContactsJSON().error(), core::ErrContactsUnavailable()));
  auto [res, st] = app->ImportContactsCSV("8001,a\n,b\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), core::ErrContactsUnavailable()));
  // The CSV text is parsed before the store is looked for, so the row without a number is still
  // reported as skipped.
  EXPECT_EQ(res, (core::ContactImportResult{0, 0, 1}));
  // The JSON text is parsed first: its own error wins.
  auto [jres, jst] = app->ImportContactsJSON("null");
  ASSERT_FALSE(jst);
  EXPECT_FALSE(base::Is(jst.error(), core::ErrContactsUnavailable()));
  auto [jres2, jst2] = app->ImportContactsJSON(R"([{"number":""}])");
  // No entry is usable here either, yet the missing store is the error reported: it is checked
  // after parsing but before the test for usable rows.
  EXPECT_TRUE(base::Is(jst2.error(), core::ErrContactsUnavailable()));
  EXPECT_EQ(jres2.Skipped, 1);
}

}  // namespace
}  // namespace coretest
