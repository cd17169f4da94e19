/*
 * Exercises the error, context, queue and task types through their public calls alone. The tests
 * share nothing but one sentinel error, whose identity the error and result checks compare. The
 * concurrent queue and context tests join their threads before they read the counters, so the
 * counts are final by then. Several cases prove an absence of hanging: a lost wake-up would block
 * the test instead of failing an expectation.
 */
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"

using namespace std::chrono_literals;

namespace {

// The static local gives the whole process one object. Is() goes by identity, so building a new
// error on each call would make the comparisons below fail even with equal text.
const base::Error& ErrSample() {
  static const base::Error e = base::Error::New("示例错误");
  return e;
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  auto wrapped = base::Wrapf(ErrSample(), "读取失败: {}", ErrSample().Message());
  auto twice = base::Error::Step("启动", wrapped);
  EXPECT_EQ(twice.Message(), "启动: 读取失败: 示例错误");
  EXPECT_TRUE(base::Is(twice, ErrSample()));
  EXPECT_TRUE(base::Is(twice, wrapped));
  // same text, different identity
  auto lookalike = base::Error::New("示例错误");
  EXPECT_FALSE(base::Is(twice, lookalike));
  EXPECT_FALSE(base::Is(lookalike, ErrSample()));
  EXPECT_EQ(twice.Cause().Cause(), ErrSample());
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> base::Result<int> {
    if (!ok) return base::Fail(ErrSample());
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSample()));
}

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacksOnce) {
  auto [parent, cancelParent] = base::Context::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child->OnDone([&] { calls++; });
  EXPECT_FALSE(child->Done());
  cancelParent();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(base::Is(child->Err(), base::ErrCanceled()));
  cancelChild();
  EXPECT_EQ(calls.load(), 1);
  // a callback added after the end runs at once
  child->OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineEndsContextAndInheritsTheEarlierOne) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(base::Is(ctx->Err(), base::ErrDeadlineExceeded()));

  // The inner context asks for 10 h but its parent ends after 1 h, so it takes over the parent's
  // exact time point. Cancelling the parent then ends it long before that.
  auto [outer, c1] = base::Context::WithTimeout(base::Context::Background(), 1h);
  auto [inner, c2] = base::Context::WithTimeout(outer, 10h);
  ASSERT_TRUE(inner->Deadline());
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
  c1();
  EXPECT_TRUE(inner->Done());

  auto [past, c3] = base::Context::WithDeadline(base::Context::Background(),
                                                base::Context::Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(Context, ConcurrentCancelAndWait) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::jthread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; i++) waiters.emplace_back([&, c = ctx] { c->Wait(); woke++; });
  std::vector<std::jthread> cancellers;
  for (int i = 0; i < 4; i++) cancellers.emplace_back([&] { cancel(); });
  // Clearing a vector of jthreads joins them. The cancellers go first, so cancel() has surely run
  // when the waiters are joined.
  cancellers.clear();
  waiters.clear();
  EXPECT_EQ(woke.load(), 8);
}

TEST(BoundedQueue, RefusesWhenFullOrClosedAndDrainsAfterClose) {
  base::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, PopStopsOnTokenAndTimeout) {
  base::BoundedQueue<int> q(1);
  // A timeout, a stop request and a closed, drained queue all come back as nullopt, so the result
  // alone does not tell them apart.
  EXPECT_EQ(q.PopFor(20ms), std::nullopt);
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  EXPECT_EQ(q.Pop(src.get_token()), std::nullopt);
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothingAccepted) {
  base::BoundedQueue<int> q(16);
  std::atomic<int> accepted{0};
  std::atomic<long> sum{0};
  std::jthread consumer([&] {
    while (auto v = q.Pop()) sum += *v;
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; p++)
      producers.emplace_back([&] {
        for (int i = 1; i <= 1000; i++)
          if (q.Push(i)) accepted++;
      });
  }
  // Closing only after the producers are joined keeps any Push from being refused. The close is
  // also what ends the consumer's loop, once Pop has drained the rest.
  q.Close();
  consumer.join();
  EXPECT_EQ(accepted.load(), 4000);
  // Each producer adds 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(sum.load(), 4L * 500500);
}

TEST(Task, StopsOnTokenAndReportsSlowTasks) {
  base::Task t;
  std::atomic<bool> ran{false};
  t.Start([&](std::stop_token st) {
    ran = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(t.Stop(2s));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(t.Running());

  base::Task slow;
  std::atomic<bool> release{false};
  slow.Start([&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(slow.Stop(30ms));
  EXPECT_TRUE(slow.Running());
  release = true;
  // This stop has to succeed before the test goes on: release is declared after slow and so
  // destroyed first, while the task still reads it.
  EXPECT_TRUE(slow.Stop(2s));

  // Without a bound the stop waits for the task however long it takes.
  base::Task unbounded;
  std::atomic<bool> finished{false};
  std::promise<void> go;
  auto started = go.get_future().share();
  unbounded.Start([&, started](std::stop_token) {
    started.wait();
    finished = true;
  });
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);  // the task is still held when the stop begins
    go.set_value();
  });
  // The largest milliseconds value means no bound. Added to a clock reading it would overflow, so
  // it cannot be turned into a deadline.
  EXPECT_TRUE(unbounded.Stop(std::chrono::milliseconds::max()));
  EXPECT_TRUE(finished) << "an unbounded stop returned before the task ended";
  opener.join();
}

}  // namespace
