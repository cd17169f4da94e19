#include "app/pending_calllog.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"

namespace {

using namespace std::chrono_literals;

// Records every operation in the order it reached the store.
class RecordingLog : public core::CallLog {
 public:
  std::vector<std::string> Ops() {
    std::lock_guard lk(mu_);
    return ops_;
  }
  base::Result<int> Clear() override { return add("clear"), 0; }
  base::Status Close() override { return add("close"), base::Ok(); }
  base::Result<int> Delete(const std::vector<std::string>& ids) override {
    add("delete " + ids.at(0));
    return 1;
  }
  void Finish(const std::string& id, core::TimePoint, const std::string& reason, bool) override {
    add("finish " + id + " " + reason);
  }
  void MarkAnswered(const std::string& id, core::TimePoint) override { add("answer " + id); }
  base::Result<core::CallLogPage> Query(const core::CallLogFilter&) override {
    add("query");
    core::CallLogPage p;
    p.Total = 42;
    return p;
  }
  void Start(const core::CallRecord& rec) override { add("start " + rec.CallID); }

 private:
  void add(std::string op) {
    std::lock_guard lk(mu_);
    ops_.push_back(std::move(op));
  }
  std::mutex mu_;
  std::vector<std::string> ops_;
};

core::CallRecord rec(const std::string& id) {
  core::CallRecord r;
  r.CallID = id;
  return r;
}

// A call that starts and ends while the database opens keeps every record,
// in order; later records go straight to the store.
TEST(PendingCallLog, RecordsBeforeTheOpenReachTheStoreInOrder) {
  app::PendingCallLog log;
  log.Start(rec("c1"));
  log.MarkAnswered("c1", core::Clock::now());
  log.Start(rec("c2"));
  log.Finish("c1", core::Clock::now(), "hangup", false);
  auto store = std::make_shared<RecordingLog>();
  EXPECT_TRUE(store->Ops().empty());
  log.Opened(store);
  log.Finish("c2", core::Clock::now(), "cancel", true);
  EXPECT_EQ(store->Ops(), (std::vector<std::string>{"start c1", "answer c1", "start c2", "finish c1 hangup",
                                                    "finish c2 cancel"}));
  EXPECT_EQ(log.Store(), store);
  ASSERT_TRUE(log.Close());
  EXPECT_EQ(store->Ops().back(), "close");
}

// Queries wait for the open and then go to the store.
TEST(PendingCallLog, QueriesWaitForTheOpen) {
  app::PendingCallLog log;
  auto query = std::async(std::launch::async, [&] { return log.Query({}); });
  auto del = std::async(std::launch::async, [&] { return log.Delete({"c9"}); });
  EXPECT_EQ(query.wait_for(50ms), std::future_status::timeout);  // still opening
  auto store = std::make_shared<RecordingLog>();
  log.Opened(store);
  auto page = query.get();
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 42);
  ASSERT_TRUE(del.get());
  EXPECT_EQ(store->Ops().size(), 2u);
}

// Without a store the records are dropped, as the App drops them without a
// call history, and queries answer that there is none. A second outcome
// changes nothing.
TEST(PendingCallLog, FailedOpenDropsRecordsAndAnswersUnavailable) {
  app::PendingCallLog log;
  log.Start(rec("c1"));
  log.Opened(nullptr);
  auto late = std::make_shared<RecordingLog>();
  log.Opened(late);
  log.Finish("c1", core::Clock::now(), "hangup", false);
  auto page = log.Query({});
  ASSERT_FALSE(page);
  EXPECT_TRUE(base::Is(page.error(), core::ErrCallLogUnavailable()));
  EXPECT_FALSE(log.Clear());
  EXPECT_TRUE(log.Close());
  EXPECT_TRUE(late->Ops().empty());
  EXPECT_EQ(log.Store(), nullptr);
}

// The records waiting for the open are bounded; beyond the bound a record
// is dropped (and logged), the earlier ones are kept.
TEST(PendingCallLog, WaitingRecordsAreBounded) {
  app::PendingCallLog log(2);
  log.Start(rec("c1"));
  log.Start(rec("c2"));
  log.Start(rec("c3"));
  auto store = std::make_shared<RecordingLog>();
  log.Opened(store);
  EXPECT_EQ(store->Ops(), (std::vector<std::string>{"start c1", "start c2"}));
}

}  // namespace
