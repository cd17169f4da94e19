// The event pump hands on every event it reads, in order, in batches of at
// most one queue's worth, and ends with its subscription.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus.h"
#include "support/wait.h"
#include "ui/app/event_pump.h"

namespace {

TEST(EventPump, EveryEventInOrderInBoundedBatches) {
  auto q = std::make_shared<core::EventQueue>(core::Bus::kQueueCapacity);
  std::mutex mu;
  std::vector<int> got;
  std::size_t largest = 0;
  std::atomic<int> batches{0};
  ui::EventPump pump(q, [&](std::vector<core::Event> b) {
    std::lock_guard l(mu);
    largest = std::max(largest, b.size());
    for (auto& ev : b) got.push_back(ev.Value("n", -1));
    ++batches;
  });
  constexpr int kN = 10000;
  for (int i = 0; i < kN; ++i) {
    // A blocking push: the test's own producer waits for room, so nothing is dropped.
    ASSERT_TRUE(q->Push(core::Event{"tick", std::make_shared<const nlohmann::json>(nlohmann::json{{"n", i}}), {}, {}}));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard l(mu);
    return got.size() == std::size_t(kN);
  }));
  std::lock_guard l(mu);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(got[std::size_t(i)], i);
  EXPECT_LE(largest, core::Bus::kQueueCapacity);
  EXPECT_GE(batches.load(), kN / int(core::Bus::kQueueCapacity));
}

TEST(EventPump, EndsWhenTheQueueCloses) {
  auto q = std::make_shared<core::EventQueue>(4);
  std::atomic<int> n{0};
  ui::EventPump pump(q, [&](std::vector<core::Event> b) { n += int(b.size()); });
  ASSERT_TRUE(q->Push(core::Event{"a", std::make_shared<const nlohmann::json>(nlohmann::json::object()), {}, {}}));
  q->Close();
  EXPECT_TRUE(testsupport::WaitFor([&] { return n.load() == 1; }));
  pump.Stop();  // returns at once: the task has ended
}

}  // namespace
