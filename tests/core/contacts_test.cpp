#include <gmock/gmock.h>

#include "fixture.h"

namespace coretest {
namespace {

using nlohmann::json;
using testing::ElementsAre;

class ContactsCache : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    store->Put({"8003", "王五", "", false, {}});
    store->Put({"sip:8002@pbx", "李四", "", false, {}});
    app->SetContacts(store);
  }
  std::shared_ptr<FakeContactStore> store = std::make_shared<FakeContactStore>();
};

TEST_F(ContactsCache, LoadsSortedAndLooksUpByNormalisedNumber) {
  auto list = app->Contacts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "李四");
  EXPECT_EQ(list[1].Name, "王五");
  EXPECT_EQ(app->ContactCount(), 2);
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

  auto dup = app->SaveContact("", {"8003", "重复", "", false, {}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), core::ErrContactExists()));

  int saves = store->Saves();
  auto empty = app->SaveContact("", {" sip:@x ", "空", "", false, {}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), core::ErrEmptyNumber()));
  EXPECT_EQ(store->Saves(), saves);  // the store was not touched
}

TEST_F(ContactsCache, DeleteStarAndClearPassDistinctKeys) {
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
  ev = events->WaitFor("contact.changed");
  ASSERT_TRUE(ev);
  ev = events->WaitFor("contact.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"action", "clear"}, {"total", 0}}));
}

TEST_F(ContactsCache, FailuresLeaveTheCacheAndPublishNothing) {
  store->failNext = base::Error::New("磁盘已满");
  auto st = app->DeleteContacts({"8003"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "磁盘已满");
  EXPECT_EQ(app->ContactCount(), 2);
  EXPECT_TRUE(events->Drain().empty());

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
  EXPECT_TRUE(app->Contacts().empty());
}

TEST_F(AppFixture, FailedInitialLoadLeavesAnEmptyCache) {
  auto store = std::make_shared<FakeContactStore>();
  store->Put({"8002", "李四", "", false, {}});
  store->failList = base::Error::New("数据库损坏");
  app->SetContacts(store);
  EXPECT_EQ(app->ContactCount(), 0);
  store->failList.reset();
  ASSERT_TRUE(app->ReloadContacts());
  EXPECT_EQ(app->ContactCount(), 1);
}

}  // namespace
}  // namespace coretest
