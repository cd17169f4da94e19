// The address-book and call-history methods and the bulk address-book
// routes, over the real SQLite stores in a scratch folder: what each
// method answers, the events that follow, the answers without a store,
// and the HTTP routes' statuses, headers and size limit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "calllog/store.h"
#include "contacts/store.h"
#include "wsapi/contacts.h"
#include "wsfixture.h"

namespace wstest {
namespace {

namespace fs = std::filesystem;

// A scratch directory that lives as long as the object and is removed with everything in it.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the six X characters in this buffer with a unique suffix, so the string
    // must be writable. path_ is set only if the directory was made, and an empty path_ keeps the
    // destructor from removing anything.
    std::string tmpl = (fs::temp_directory_path() / "wsapi-records-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Folder() {
    // The error_code overload reports a failed removal through ec instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Builds an incoming call that has only started; answer and end times are left unset. Start times
// are milliseconds since the Unix epoch, so small numbers are enough to fix the order of the
// records.
core::CallRecord Rec(const std::string& id, const std::string& remote, std::int64_t startedMs) {
  core::CallRecord r;
  r.CallID = id;
  r.Direction = "incoming";
  r.Remote = remote;
  r.RemoteName = "来电 " + remote;
  r.StartedAt = core::TimePoint(std::chrono::milliseconds(startedMs));
  return r;
}

// An App with both stores opened, and a server over it.
class RecordsTest : public ServerFixture {
 protected:
  // Opens both stores but does not hand them to the App, so a test chooses between Attach and
  // running without stores. A failed assertion returns early and leaves the later store pointer
  // null.
  void SetUp() override {
    ServerFixture::SetUp();
    auto log = calllog::Store::Open(dir.File("call-log.db"));
    ASSERT_TRUE(log) << log.error().Message();
    callLog = *log;
    auto book = contacts::Store::Open(dir.File("contacts.db"));
    ASSERT_TRUE(book) << book.error().Message();
    contactStore = *book;
  }
  // The fixture's own teardown runs before the stores are closed. Either pointer may be null if
  // SetUp stopped early. The folder is a member and goes away only after this, when the database
  // files have been closed.
  void TearDown() override {
    ServerFixture::TearDown();
    if (callLog) (void)callLog->Close();
    if (contactStore) (void)contactStore->Close();
  }
  // The tests that need the stores call this before Start, so the server has them from its first
  // request.
  void Attach() {
    app->SetCallLog(callLog);
    app->SetContacts(contactStore);
  }
  // Query waits behind every write queued before it: the records are there.
  void Settle() { ASSERT_TRUE(callLog->Query({"", 1, 0})); }

  // The reply of one request on the page; its "error" or "data" checked by
  // the caller.
  json Call(WSClient& page, const std::string& method, std::optional<json> params = json::object()) {
    // The id grows with each request, on whichever page it is sent, so a reply to an earlier
    // request cannot pass for this one. Without a reply the result is a null json: the caller's
    // comparison then fails as an ordinary expectation.
    auto r = page.Call(++lastId, method, std::move(params));
    EXPECT_TRUE(r) << method << ": no answer";
    if (!r) return json{};
    EXPECT_EQ((*r)["id"], lastId);
    return *r;
  }
  // The whole error object is built so that callers can compare by equality, which also catches
  // extra members.
  static json Err(const std::string& code, const std::string& message) {
    return json{{"code", code}, {"message", message}};
  }

  // Declared before the store pointers, so it is destroyed after them.
  Folder dir;
  std::shared_ptr<calllog::Store> callLog;
  std::shared_ptr<contacts::Store> contactStore;
  int lastId = 0;
};

// The history holds c000 to c249 with remotes 1000 to 1249, plus the newer c-end, 251 records in
// all. Answers come newest first, so c-end leads each unfiltered page that starts at offset 0.
TEST_F(RecordsTest, HistoryQueryClampsItsPageAndAttachesContactsAtQueryTime) {
  Attach();
  for (int i = 0; i < 250; ++i) {
    callLog->Start(Rec(fmt::format("c{:03}", i), fmt::format("1{:03}", i), 1000 + i));
    // Waits once, after c199, so that no more than 200 of these starts are queued at a time.
    if (i % 200 == 199) Settle();
  }
  auto ended = Rec("c-end", "8800", 5000);
  callLog->Start(ended);
  callLog->MarkAnswered("c-end", core::TimePoint(std::chrono::milliseconds(5100)));
  callLog->Finish("c-end", core::TimePoint(std::chrono::milliseconds(6200)), "remote_hangup", false);
  Settle();
  Start();
  auto page = Page();

  struct Case {
    std::string name;
    // An empty optional sends the request without params, which differs from sending an empty
    // object.
    std::optional<json> params;
    std::size_t records;
    bool hasMore;
    // The callId expected at the head of the page; the empty string marks a page with no records,
    // where there is nothing to compare.
    std::string first;
  };
  // A limit of zero or less gives the default of 50. With offset 200 there are 251 - 200 = 51
  // records left; position 0 is c-end and position 1 is c249, so position 200 is c050. The filter
  // 124 matches 1124 and 1240 to 1249, which makes 11, and the newest of them is c249. Were the
  // underscore a wildcard, 1_4 would match remotes such as 1004.
  const std::vector<Case> cases = {
      {"no params", std::nullopt, 50, true, "c-end"},
      {"limit 1000 is cut to 200", json{{"limit", 1000}}, 200, true, "c-end"},
      {"limit 0", json{{"limit", 0}}, 50, true, "c-end"},
      {"limit -5", json{{"limit", -5}}, 50, true, "c-end"},
      {"offset -3 is 0", json{{"limit", 10}, {"offset", -3}}, 10, true, "c-end"},
      {"last page", json{{"limit", 200}, {"offset", 200}}, 51, false, "c050"},
      {"offset past the end", json{{"offset", 10'000}}, 0, false, ""},
      // Beyond the store's integer range: still past the end, never wrapped
      // round to offset 5.
      {"offset of 2^32 + 5", json{{"offset", 4'294'967'301LL}}, 0, false, ""},
      {"substring of the remote", json{{"remote", "124"}}, 11, false, "c249"},
      {"whole remote", json{{"remote", "1124"}}, 1, false, "c124"},
      // Wildcards and quotes are plain characters of the filter.
      {"a percent sign", json{{"remote", "1%"}}, 0, false, ""},
      {"an underscore", json{{"remote", "1_4"}}, 0, false, ""},
      {"a quote", json{{"remote", "1' OR '1'='1"}}, 0, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Call(*page, "calllog.query", k.params);
    // Stops here on an error reply, because the lines below index a const json, where a missing
    // member is not created but is undefined behaviour.
    ASSERT_EQ(r["ok"], true) << r.dump();
    const json& d = r["data"];
    ASSERT_TRUE(d["records"].is_array());
    EXPECT_EQ(d["records"].size(), k.records);
    EXPECT_EQ(d["hasMore"], k.hasMore);
    if (!k.first.empty()) {
      EXPECT_EQ(d["records"][0]["callId"], k.first);
    }
  }
  // The total counts every match and not just the page: one record is returned, yet the total is
  // 251.
  auto all = Call(*page, "calllog.query", json{{"limit", 1}});
  EXPECT_EQ(all["data"]["total"], 251);

  // A record's fields, times in Unix milliseconds (0 when never reached),
  // and the contact of its number only once the address book has one.
  auto first = Call(*page, "calllog.query", json{{"remote", "8800"}})["data"]["records"][0];
  // Comparing the whole object also proves that there is no "contact" member while the address
  // book has no entry for 8800.
  EXPECT_EQ(first, (json{{"callId", "c-end"},
                         {"direction", "incoming"},
                         {"remote", "8800"},
                         {"remoteName", "来电 8800"},
                         {"displayName", ""},
                         {"startedAt", 5000},
                         {"answeredAt", 5100},
                         {"endedAt", 6200},
                         {"hasVideo", false},
                         {"missed", false},
                         {"reason", "remote_hangup"}}));
  // The filter is a substring, but among these remotes only c000's contains 1000. That call was
  // never answered or finished.
  auto unfinished = Call(*page, "calllog.query", json{{"remote", "1000"}})["data"]["records"][0];
  EXPECT_EQ(unfinished["answeredAt"], 0);
  EXPECT_EQ(unfinished["endedAt"], 0);
  EXPECT_FALSE(unfinished.contains("contact"));

  // The contact is saved after the call was recorded and under another spelling, 88-00. The record
  // still gets it, so the two are matched on the normalised number when the query runs.
  ASSERT_TRUE(app->SaveContact("", core::Contact{"88-00", "王五", "供应商", true, {}}).has_value());
  auto withContact = Call(*page, "calllog.query", json{{"remote", "8800"}})["data"]["records"][0];
  EXPECT_EQ(withContact["contact"], (json{{"name", "王五"}, {"note", "供应商"}, {"starred", true}}));
}

// One page sends the requests and a second one only listens, to show that a deletion is announced
// beyond the page that asked for it.
TEST_F(RecordsTest, HistoryDeletionsAnswerTheCountAndEveryPageHearsOfThem) {
  Attach();
  callLog->Start(Rec("a", "100", 1));
  callLog->Start(Rec("b", "200", 2));
  callLog->Start(Rec("c", "300", 3));
  Settle();
  Start();
  auto page = Page();
  auto other = Page();

  struct Bad {
    std::string name;
    std::optional<json> params;
    const char* message;
  };
  // An absent list and an empty one count as missing; a list of the wrong type, or one with a
  // wrong element, is a format error that names the member.
  const char* missing = "缺少参数 callIds";
  const char* wrong = "参数格式错误：callIds 的类型不对";
  for (const auto& k : std::vector<Bad>{{"no params", std::nullopt, missing},
                                        {"empty list", json{{"callIds", json::array()}}, missing},
                                        {"not a list", json{{"callIds", "a"}}, wrong},
                                        {"a number in the list", json{{"callIds", {"a", 7}}}, wrong}}) {
    SCOPED_TRACE(k.name);
    // These refusals must delete nothing. The mixed list names "a", and the later deletion of "a"
    // and "b" can count 2 only if "a" is still there.
    auto r = Call(*page, "calllog.delete", k.params);
    EXPECT_EQ(r["error"], Err("invalid_params", k.message));
  }
  auto bad = Call(*page, "calllog.query", json{{"limit", "10"}});
  EXPECT_EQ(bad["error"], Err("invalid_params", "参数格式错误：limit 的类型不对"));

  // The asking page reads past its events while it waits for the reply;
  // the other page gets each one.
  auto del = Call(*page, "calllog.delete", json{{"callIds", {"a", "b", "nope"}}});
  EXPECT_EQ(del["data"], (json{{"deleted", 2}}));
  auto ev = other->NextEvent("calllog.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["data"], (json{{"action", "delete"}, {"deleted", 2}}));
  // Clearing takes no params, so even a bare string in their place is accepted.
  auto clear = Call(*page, "calllog.clear", json("ignored"));
  EXPECT_EQ(clear["data"], (json{{"deleted", 1}}));
  EXPECT_EQ((*other->NextEvent("calllog.changed"))["data"], (json{{"action", "clear"}, {"deleted", 1}}));
  // Clearing an empty history still tells every page.
  auto again = Call(*page, "calllog.clear", std::nullopt);
  EXPECT_EQ(again["data"], (json{{"deleted", 0}}));
  EXPECT_EQ((*other->NextEvent("calllog.changed"))["data"], (json{{"action", "clear"}, {"deleted", 0}}));
  // An empty history answers with an empty array rather than null, so a page can loop over it
  // without a check.
  auto none = Call(*page, "calllog.query");
  EXPECT_EQ(none["data"], (json{{"records", json::array()}, {"total", 0}, {"hasMore", false}}));
}

TEST_F(RecordsTest, WithoutStoresTheMethodsSayWhichOneIsMissing) {
  Start();  // nothing attached
  auto page = Page();
  for (const char* m : {"calllog.query", "calllog.clear"})
    EXPECT_EQ(Call(*page, m)["error"], Err("calllog_unavailable", "通话记录不可用")) << m;
  // The params are valid here and in the table below, so the absent store is the only reason left
  // for a refusal.
  EXPECT_EQ(Call(*page, "calllog.delete", json{{"callIds", {"x"}}})["error"],
            Err("calllog_unavailable", "通话记录不可用"));

  // Listing an absent address book is an empty list; every change is refused.
  auto list = Call(*page, "contact.list", std::nullopt);
  EXPECT_EQ(list["data"], (json{{"count", 0}, {"total", 0}, {"contacts", json::array()}}));
  struct Case {
    std::string method;
    json params;
  };
  for (const auto& k : std::vector<Case>{{"contact.save", json{{"number", "100"}}},
                                         {"contact.delete", json{{"numbers", {"100"}}}},
                                         {"contact.setStarred", json{{"numbers", {"100"}}, {"starred", true}}},
                                         {"contact.clear", json::object()},
                                         {"contact.export", json::object()},
                                         {"contact.import", json{{"csv", "100,张三\n"}}}}) {
    EXPECT_EQ(Call(*page, k.method, k.params)["error"], Err("contacts_unavailable", "通信录不可用")) << k.method;
  }
}

// The test follows two contacts through add, edit, star, delete and clear. The watcher's events
// are read in the order of the changes, so adding or removing a change means adjusting the
// expected actions further down.
TEST_F(RecordsTest, ContactChangesKeepTheStarAsAskedAndAnnounceTheTotal) {
  Attach();
  Start();
  auto page = Page();
  auto watcher = Page();  // the asking page reads past its events
  auto save = [&](std::optional<json> params) { return Call(*page, "contact.save", std::move(params)); };

  // The reply shows the number as it was typed, dashes included, and "truncated" is an empty array
  // when nothing was cut.
  auto added = save(json{{"number", "138-0013-8000"}, {"name", "张三"}, {"note", "客户"}, {"starred", true}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(added["data"], (json{{"contact", {{"number", "138-0013-8000"}, {"name", "张三"}, {"note", "客户"},
                                               {"starred", true}}},
                                  {"count", 1},
                                  {"truncated", json::array()}}));
  auto ev = watcher->NextEvent("contact.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["data"], (json{{"action", "save"}, {"total", 1}}));

  // An edit (prevNumber) without "starred" keeps the star; a new contact
  // without it is saved unstarred.
  auto edited = save(json{{"prevNumber", "138-0013-8000"}, {"number", "13800138000"}, {"name", "张三丰"}});
  EXPECT_EQ(edited["data"]["contact"]["starred"], true) << edited.dump();
  EXPECT_EQ(edited["data"]["count"], 1);
  auto fresh = save(json{{"number", "2000"}, {"name", "李四"}});
  EXPECT_EQ(fresh["data"]["contact"]["starred"], false);
  // Only the star survives being left out. An edit without name or note empties them, so 李四 is
  // gone from the reply.
  auto unstar = save(json{{"prevNumber", "2000"}, {"number", "2000"}, {"starred", false}});
  EXPECT_EQ(unstar["data"]["contact"], (json{{"number", "2000"}, {"name", ""}, {"note", ""}, {"starred", false}}));

  struct Bad {
    std::string name;
    std::optional<json> params;
    json error;
  };
  // A blank number passes the check for a missing parameter and is refused afterwards with a
  // different message. The number (2000) normalises to 2000, which is taken, and without
  // prevNumber the request is an addition.
  const std::vector<Bad> bad = {
      {"no params", std::nullopt, Err("invalid_params", "缺少参数 number")},
      {"empty number", json{{"number", ""}}, Err("invalid_params", "缺少参数 number")},
      {"number not a string", json{{"number", 2000}}, Err("invalid_params", "参数格式错误：number 的类型不对")},
      {"starred not a bool", json{{"number", "3000"}, {"starred", "yes"}},
       Err("invalid_params", "参数格式错误：starred 的类型不对")},
      {"blank number", json{{"number", "   "}}, Err("invalid_params", "号码不能为空")},
      {"a number another contact has", json{{"number", "(2000)"}}, Err("invalid_params", "该号码已在通信录中")},
  };
  // None of these may be announced: one more "save" event would break the sequence of actions read
  // below.
  for (const auto& k : bad) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(save(k.params)["error"], k.error);
  }

  for (const char* m : {"contact.delete", "contact.setStarred"}) {
    // An empty list and no list at all get the same answer.
    for (const auto& params : {json{{"numbers", json::array()}}, json::object()}) {
      EXPECT_EQ(Call(*page, m, params)["error"], Err("invalid_params", "缺少参数 numbers")) << m << params;
    }
    EXPECT_EQ(Call(*page, m, json{{"numbers", "2000"}})["error"], Err("invalid_params", "参数格式错误：numbers 的类型不对"))
        << m;
  }
  // The App normalises and de-duplicates the numbers; "starred" absent clears.
  auto star = Call(*page, "contact.setStarred", json{{"numbers", {"2000", "20-00", "13800138000"}}, {"starred", true}});
  EXPECT_EQ(star["data"], (json{{"updated", 2}, {"count", 2}}));
  auto unstarAll = Call(*page, "contact.setStarred", json{{"numbers", {"2000"}}});
  EXPECT_EQ(unstarAll["data"], (json{{"updated", 1}, {"count", 2}}));
  // Asks the App directly, so the star is checked where it is kept and not only in the reply.
  EXPECT_FALSE(app->LookupContact("2000")->Starred);

  // A number nobody has is not an error; the reply reports zero deletions and the unchanged count.
  auto nothing = Call(*page, "contact.delete", json{{"numbers", {"999"}}});
  EXPECT_EQ(nothing["data"], (json{{"deleted", 0}, {"count", 2}}));
  // Each change announced with its action, also the one that changed nothing.
  for (const char* action : {"save", "save", "save", "star", "star", "delete"}) {
    auto e = watcher->NextEvent("contact.changed");
    ASSERT_TRUE(e) << action;
    EXPECT_EQ((*e)["data"]["action"], action);
  }
  // A SIP address is reduced to its user part, so this finds the contact 2000.
  auto gone = Call(*page, "contact.delete", json{{"numbers", {"sip:2000@pbx.example"}}});
  EXPECT_EQ(gone["data"], (json{{"deleted", 1}, {"count", 1}}));
  auto cleared = Call(*page, "contact.clear", std::nullopt);
  EXPECT_EQ(cleared["data"], (json{{"deleted", 1}, {"count", 0}}));
  // Both events are read after both requests, and each still carries the total at its own change:
  // 1 after the deletion, 0 after the clear.
  EXPECT_EQ((*watcher->NextEvent("contact.changed"))["data"], (json{{"action", "delete"}, {"total", 1}}));
  EXPECT_EQ((*watcher->NextEvent("contact.changed"))["data"], (json{{"action", "clear"}, {"total", 0}}));
}

// Four contacts are enough to tell the orders and the matches apart: one without a name, one Latin
// name and two Chinese ones.
TEST_F(RecordsTest, ListFindsByReadingsAndDigitsAndOrdersByReading) {
  Attach();
  for (const auto& [number, name] : std::vector<std::pair<std::string, std::string>>{
           {"138-0013-8000", "张三"}, {"2000", ""}, {"3000", "Alice"}, {"4000", "李四"}}) {
    ASSERT_TRUE(app->SaveContact("", core::Contact{number, name, "", false, {}}).has_value());
  }
  Start();
  auto page = Page();
  // Returns the listed names in order. Along the way it checks that "count" is the number listed
  // while "total" stays at the whole address book, 4, whatever the query.
  auto names = [&](std::optional<json> params) {
    auto r = Call(*page, "contact.list", std::move(params));
    std::vector<std::string> out;
    for (const auto& c : r["data"]["contacts"]) out.push_back(c["name"]);
    EXPECT_EQ(r["data"]["count"], out.size());
    EXPECT_EQ(r["data"]["total"], 4);
    return out;
  };
  // No name first, then by the reading of the name.
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"", "Alice", "李四", "张三"}));
  // An empty query filters nothing and lists the same as no query.
  EXPECT_EQ(names(json{{"query", ""}}), names(json::object()));
  // The letters are the initials of the reading of 张三, zhang san.
  EXPECT_EQ(names(json{{"query", "zs"}}), (std::vector<std::string>{"张三"}));
  // In the stored spelling 138-0013-8000 these digits run across a dash, so the match must be made
  // on the digits alone.
  EXPECT_EQ(names(json{{"query", "00138"}}), (std::vector<std::string>{"张三"}));
  // The percent sign is an ordinary character that no contact contains, so nothing is listed.
  EXPECT_EQ(names(json{{"query", "%"}}), (std::vector<std::string>{}));
  EXPECT_EQ(Call(*page, "contact.list", json{{"query", 5}})["error"], Err("invalid_params", "参数格式错误：query 的类型不对"));
  // Here the params themselves are not an object, so the message can name no member.
  for (const auto& bad : {json("zs"), json::array()}) {
    EXPECT_EQ(Call(*page, "contact.list", bad)["error"], Err("invalid_params", "参数格式错误")) << bad;
  }
}

// Without an address book: the exports answer 503 with the error text, the
// imports the result object with "error" (503 for CSV, 400 for JSON), and
// "skipped" still counts the entries without a number.
TEST_F(RecordsTest, RoutesWithoutAnAddressBook) {
  Start();
  auto csv = Request(port, http::verb::get, "/api/contacts.csv");
  EXPECT_EQ(csv.status, 503);
  EXPECT_EQ(csv.body, "通信录不可用\n");
  EXPECT_EQ(csv.header("X-Content-Type-Options"), "nosniff");
  // An error must not look like a download: it carries neither a contact count nor an attachment
  // name.
  EXPECT_EQ(csv.header("X-Contact-Count"), "");
  EXPECT_EQ(csv.header("Content-Disposition"), "");
  auto doc = Request(port, http::verb::get, "/api/contacts");
  EXPECT_EQ(doc.status, 503);
  EXPECT_EQ(doc.body, "通信录不可用\n");
  EXPECT_EQ(doc.header("Cache-Control"), "no-cache");

  // The heading row is not an entry. Of the two rows below it, the one without a number is
  // skipped; the one with a number cannot be stored and is counted nowhere.
  auto importCSV = Request(port, http::verb::post, "/api/contacts/import", {}, "号码,名称\n,无号码\n100,有号码\n");
  EXPECT_EQ(importCSV.status, 503);
  // Parsing with exceptions off turns a malformed body into a discarded value, so the comparison
  // fails instead of the test throwing.
  EXPECT_EQ(json::parse(importCSV.body, nullptr, false),
            (json{{"added", 0}, {"updated", 0}, {"skipped", 1}, {"total", 0}, {"error", "通信录不可用"}}));
  // The same two entries in JSON form: one empty number is skipped, one usable number is left
  // unstored.
  auto importJSON = Request(port, http::verb::post, "/api/contacts", {}, R"([{"number":""},{"number":"100"}])");
  EXPECT_EQ(importJSON.status, 400);
  EXPECT_EQ(json::parse(importJSON.body, nullptr, false),
            (json{{"added", 0}, {"updated", 0}, {"skipped", 1}, {"total", 0}, {"error", "通信录不可用"}}));
  EXPECT_EQ(importJSON.header("Content-Type"), "application/json; charset=utf-8");
}

// Runs the routes in sequence over one address book. It starts with the contact 100, the import at
// the limit adds 200, and from there the total must stay 2 through each refused or empty import.
// The page connects after the first contact was saved, so the only events it can see come from the
// requests.
TEST_F(RecordsTest, RoutesMoveTheAddressBookWithinTheirLimit) {
  Attach();
  ASSERT_TRUE(app->SaveContact("", core::Contact{"100", "张三", "", true, {}}).has_value());
  Start();
  auto page = Page();

  const std::time_t before = std::time(nullptr);
  auto csv = Request(port, http::verb::get, "/api/contacts.csv");
  ASSERT_EQ(csv.status, 200);
  std::tm tm{};
  ::localtime_r(&before, &tm);
  // The file name carries the local date. tm_year counts from 1900 and tm_mon from 0, hence the
  // two additions.
  EXPECT_EQ(csv.header("Content-Disposition"),
            fmt::format("attachment; filename=\"contacts-{:04}{:02}{:02}.csv\"", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday));
  EXPECT_EQ(csv.header("X-Contact-Count"), "1");
  // The file opens with the three bytes of the UTF-8 byte order mark. The contact has no note,
  // which leaves an empty column, and its star is written as 是.
  EXPECT_EQ(csv.body, "\xEF\xBB\xBF号码,名称,备注,常用\n100,张三,,是\n");

  // A body of the limit is read; one byte more is refused unread.
  std::string atLimit = "200,李四\n";
  // Pads the single row with blank lines to exactly the limit. Blank lines are not entries, so the
  // size is tested without adding contacts.
  atLimit.resize(wsapi::kContactBodyLimit, '\n');
  auto ok = Request(port, http::verb::post, "/api/contacts/import", {}, atLimit);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The contact 100 saved above and the 200 from this body make 2.
  EXPECT_EQ(json::parse(ok.body, nullptr, false).value("total", 0), 2) << ok.body;
  std::string over = "300,王五\n";
  // The row for 300 stands at the very start, so importing even the first part of the refused body
  // would show in the lookup below.
  over.resize(wsapi::kContactBodyLimit + 1, '\n');
  auto refused = Request(port, http::verb::post, "/api/contacts/import", {}, over);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "CSV 内容读取失败或超过 8MB\n");
  // The rest of the body was not read, so the connection cannot carry another request: leftover
  // bytes would be taken for its start.
  EXPECT_EQ(refused.header("Connection"), "close");
  auto refusedJSON = Request(port, http::verb::post, "/api/contacts", {}, std::string(wsapi::kContactBodyLimit + 1, ' '));
  EXPECT_EQ(refusedJSON.status, 413);
  EXPECT_EQ(refusedJSON.body, "通信录 JSON 读取失败或超过 8MB\n");
  EXPECT_EQ(refusedJSON.header("Cache-Control"), "no-cache");
  // Neither oversized body changed the address book.
  EXPECT_EQ(app->ContactCount(), 2);
  EXPECT_FALSE(app->LookupContact("300"));

  // A body that is not UTF-8 gets its parse error as a JSON answer.
  auto garbled = Request(port, http::verb::post, "/api/contacts", {}, "[\xff\xfe]");
  EXPECT_EQ(garbled.status, 400);
  auto garbledJSON = json::parse(garbled.body, nullptr, false);
  // The reply has to be valid JSON itself. An error text that quoted the bad bytes unchanged would
  // break that, since JSON text must be UTF-8.
  ASSERT_FALSE(garbledJSON.is_discarded()) << garbled.body;
  // The default of -1 makes an absent member fail instead of passing for zero.
  EXPECT_EQ(garbledJSON.value("added", -1), 0);
  EXPECT_NE(garbledJSON.value("error", "").find("通信录 JSON 解析失败"), std::string::npos) << garbled.body;

  // Methods: what each route does not take is 405; OPTIONS is answered by
  // the cross-origin layer.
  struct Case {
    http::verb verb;
    std::string path;
    int status;
  };
  for (const auto& k : std::vector<Case>{{http::verb::put, "/api/contacts.csv", 405},
                                         {http::verb::post, "/api/contacts.csv", 405},
                                         {http::verb::get, "/api/contacts/import", 405},
                                         {http::verb::delete_, "/api/contacts", 405},
                                         {http::verb::options, "/api/contacts.csv", 204},
                                         {http::verb::options, "/api/contacts/import", 204},
                                         {http::verb::options, "/api/contacts", 204}}) {
    auto r = Request(port, k.verb, k.path);
    EXPECT_EQ(r.status, k.status) << k.path << " " << http::to_string(k.verb);
    if (k.status == 405) {
      EXPECT_EQ(r.body, "method not allowed\n");
    }
  }
  // An import announces itself on the pages, even one of nothing.
  auto none = Request(port, http::verb::post, "/api/contacts");
  EXPECT_EQ(none.body, R"({"added":0,"updated":0,"skipped":0,"total":2})"
                       "\n");
  // The import at the limit and the empty one were announced; the refused
  // ones were not.
  for (int i = 0; i < 2; ++i) {
    auto ev = page->NextEvent("contact.changed");
    ASSERT_TRUE(ev) << i;
    // Both totals are 2: the first import raised the count to that, and the empty one left it
    // there.
    EXPECT_EQ((*ev)["data"], (json{{"action", "import"}, {"total", 2}}));
  }
  // Waits briefly for a third event that must not come. It covers the garbled JSON as well as the
  // two oversized bodies.
  EXPECT_FALSE(page->NextEvent("contact.changed", 200ms));
}

// The remote-access rule comes before anything else the route does.
TEST(ContactRoute, RefusedClientsGetOnlyForbidden) {
  // This App has no address book, so an answer of 503 would mean that the route had gone on to
  // look for one before checking permission.
  auto app = core::New(std::make_shared<config::Config>(config::Default()), core::NewBus());
  for (const char* path : {"/api/contacts.csv", "/api/contacts/import", "/api/contacts"}) {
    // PUT is not a method these routes take, yet the answer must be 403 and not 405, so a refused
    // client learns nothing about the route.
    for (const char* method : {"GET", "POST", "PUT"}) {
      auto a = wsapi::contactRoute(*app, false, path, method, std::string("100,张三\n"));
      EXPECT_EQ(a.status, 403) << path << method;
      EXPECT_EQ(a.body, "forbidden\n");
    }
  }
}

}  // namespace
}  // namespace wstest
