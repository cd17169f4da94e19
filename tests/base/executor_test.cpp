#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

using testsupport::WaitFor;

// A gate the test opens once; jobs block on it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

base::Executor::Options small(std::size_t minT, std::size_t maxT, std::size_t maxQ,
                              std::chrono::milliseconds idle = 30s) {
  base::Executor::Options o;
  o.minThreads = minT;
  o.maxThreads = maxT;
  o.maxQueued = maxQ;
  o.idleExit = idle;
  return o;
}

TEST(Executor, GrowsToItsBoundRefusesPastTheQueueAndLetsIdleThreadsGo) {
  base::Executor ex(small(1, 4, 8, 50ms));
  Gate gate;
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 20; i++)
    if (ex.Post([&] {
          gate.Wait();
          ran++;
        }))
      accepted++;
  // Four run (blocked), eight wait; the rest are refused.
  EXPECT_EQ(accepted, 12);
  EXPECT_TRUE(WaitFor([&] { return ex.Busy() == 4; }));
  EXPECT_EQ(ex.Threads(), 4u);
  EXPECT_EQ(ex.Queued(), 8u);
  gate.Open();
  EXPECT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(ran.load(), 12);
  EXPECT_EQ(ex.PeakThreads(), 4u);
  // Threads above the floor end once idle; new work brings them back.
  EXPECT_TRUE(WaitFor([&] { return ex.Threads() == 1; }));
  std::latch two(2);
  for (int i = 0; i < 2; i++) ex.Post([&] { two.arrive_and_wait(); });
  two.wait();
  EXPECT_TRUE(ex.WaitIdle(10s));
}

// A thread that leaves an idle pool is done with at once: nothing waits
// for a later post to join it. The pool here, like the shared one, lives
// until the process ends; the thread sanitizer makes the process fail at
// exit for every ended thread that nobody joined or let go.
TEST(ExecutorExit, ThreadsThatLeaveIdleAreNotKeptForAJoin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* ex = new base::Executor(small(1, 4, 8, 20ms));  // never destroyed
        std::latch four(4);
        for (int i = 0; i < 4; i++) ex->Post([&] { four.arrive_and_wait(); });
        four.wait();
        bool left = WaitFor([&] { return ex->Threads() == 1; });
        std::exit(left ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Once the extra threads have left, the threads of the floor stay: over
// twenty idle-exit periods none of them ends, and work posted after that
// runs on both at once. (How often they wake meanwhile is measured by
// bench/idle_threads_bench.)
TEST(Executor, IdleFloorThreadsStayAndServeLaterWork) {
  base::Executor ex(small(2, 6, 8, 20ms));
  Gate gate;
  for (int i = 0; i < 6; i++) ex.Post([&] { gate.Wait(); });
  EXPECT_TRUE(WaitFor([&] { return ex.Busy() == 6; }));
  gate.Open();
  EXPECT_TRUE(ex.WaitIdle(10s));
  ASSERT_TRUE(WaitFor([&] { return ex.Threads() == 2; }));
  std::this_thread::sleep_for(400ms);  // twenty idle-exit periods observed, not a wait for something
  EXPECT_EQ(ex.Threads(), 2u);
  std::latch two(2);
  for (int i = 0; i < 2; i++) ex.Post([&] { two.arrive_and_wait(); });
  two.wait();
  EXPECT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(ex.Threads(), 2u);
}

TEST(Executor, TimersRunInDueOrderAndCancelBeforeTheyAreDue) {
  // One worker: jobs run in the order the timer hands them over (with two,
  // a preempted worker could let a later job overtake).
  base::Executor ex(small(1, 1, 16));
  std::mutex mu;
  std::vector<int> order;
  auto rec = [&](int v) {
    return [&, v] {
      std::lock_guard lk(mu);
      order.push_back(v);
    };
  };
  // Due times far apart next to how long posting can take on a slow build.
  ex.PostAfter(400ms, rec(3));
  ex.PostAfter(200ms, rec(1));
  ex.PostAfter(200ms, rec(2));  // same delay: post order
  auto never = ex.PostAfter(1h, rec(99));
  auto soon = ex.PostAfter(0ms, rec(0));
  ASSERT_NE(never, 0u);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return order.size() == 4;
  }));
  EXPECT_TRUE(ex.CancelTimer(never));
  EXPECT_FALSE(ex.CancelTimer(never));
  EXPECT_FALSE(ex.CancelTimer(soon));  // already ran
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// An idle process sets and cancels timers due later than the one the timer
// thread waits for (a heartbeat's next beat, a request's result limit):
// none of them runs early, and an earlier timer set after them still runs
// at once, not at the hour the thread was waiting for. (The timer thread's
// wake-ups meanwhile are measured by bench/idle_threads_bench.)
TEST(Executor, TimerSetAfterLaterAndCancelledTimersRunsAtOnce) {
  base::Executor ex(small(1, 2, 64));
  std::atomic<int> ran{0};
  ex.PostAfter(1h, [&] { ran++; });
  for (int i = 0; i < 50; i++) {
    auto later = ex.PostAfter(2h + std::chrono::milliseconds(i), [&] { ran++; });
    if (i % 2 == 0) {
      EXPECT_TRUE(ex.CancelTimer(later));
    }
  }
  // The wait ruled out is an hour; kWait is a generous bound against it.
  ex.PostAfter(0ms, [&] { ran += 100; });
  EXPECT_TRUE(WaitFor([&] { return ran.load() >= 100; }));
  std::this_thread::sleep_for(50ms);  // a window for a wrongly due timer to run, not a wait for something
  EXPECT_EQ(ran.load(), 100);
}

TEST(TaskGroup, LimitStopAndBoundedClose) {
  base::Executor ex(small(1, 8, 64));
  base::TaskGroup g("test", 2, ex);
  Gate gate;
  std::atomic<int> stopped{0};
  auto waiter = [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped++;
  };
  EXPECT_TRUE(g.Spawn(waiter));
  EXPECT_TRUE(g.Spawn(waiter));
  EXPECT_FALSE(g.Spawn(waiter));  // at the limit
  EXPECT_EQ(g.InFlight(), 2u);
  EXPECT_TRUE(g.Close(10s));
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_FALSE(g.Spawn(waiter));  // closed
  EXPECT_FALSE(g.After(1ms, waiter));

  // A task that ignores its stop token makes Close report the overrun; the
  // destructor still waits for it.
  auto slow = std::make_unique<base::TaskGroup>("slow", 0, ex);
  std::atomic<bool> finished{false};
  slow->Spawn([&](std::stop_token) {
    gate.Wait();
    finished = true;
  });
  EXPECT_FALSE(slow->Close(30ms));
  gate.Open();
  slow.reset();
  EXPECT_TRUE(finished);
}

TEST(TaskGroup, TimersAreTasksAndCloseCancelsTheOnesNotDue) {
  base::Executor ex(small(1, 4, 64));
  std::atomic<int> ran{0};
  {
    base::TaskGroup g("timers", 0, ex);
    EXPECT_TRUE(g.After(1ms, [&](std::stop_token) { ran++; }));
    EXPECT_TRUE(g.After(1h, [&](std::stop_token) { ran += 100; }));
    EXPECT_TRUE(WaitFor([&] { return ran.load() == 1; }));
    EXPECT_EQ(g.InFlight(), 1u);  // the pending one counts
    EXPECT_TRUE(g.Close(1s));     // it is cancelled, not waited for
    EXPECT_EQ(g.InFlight(), 0u);
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskGroup, CloseFromItsOwnTaskWaitsForTheOthersOnly) {
  base::Executor ex(small(1, 4, 64));
  base::TaskGroup g("self", 0, ex);
  std::atomic<bool> otherDone{false};
  std::atomic<int> closeResult{-1};
  g.Spawn([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    otherDone = true;
  });
  g.Spawn([&](std::stop_token) { closeResult = g.Close(10s) ? 1 : 0; });
  EXPECT_TRUE(WaitFor([&] { return closeResult.load() != -1; }));
  EXPECT_EQ(closeResult.load(), 1);
  EXPECT_TRUE(otherDone);
  EXPECT_TRUE(g.WaitIdle(10s));
}

TEST(Strand, RunsOneAtATimeInPostOrderFromManyPosters) {
  base::Executor ex(small(2, 8, 4096));
  base::Strand s("order", 0, ex);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::vector<int>> seen(4);
  std::mutex mu;
  std::vector<std::pair<int, int>> all;
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < 4; p++)
      posters.emplace_back([&, p] {
        for (int i = 0; i < 500; i++)
          ASSERT_TRUE(s.Post([&, p, i] {
            if (inside.fetch_add(1) != 0) overlap = true;
            {
              std::lock_guard lk(mu);
              all.emplace_back(p, i);
            }
            inside.fetch_sub(1);
          }));
      });
  }
  EXPECT_TRUE(s.WaitIdle(10s));
  EXPECT_FALSE(overlap);
  ASSERT_EQ(all.size(), 2000u);
  std::vector<int> next(4, 0);
  for (auto [p, i] : all) {
    EXPECT_EQ(i, next[p]) << "poster " << p;
    next[p] = i + 1;
  }
}

TEST(Strand, BoundDelayedJobsAndClose) {
  base::Executor ex(small(1, 4, 64));
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  auto rec = [&](int v) {
    return [&, v] {
      std::lock_guard lk(mu);
      order.push_back(v);
    };
  };
  auto s = std::make_unique<base::Strand>("bounded", 2, ex);
  std::atomic<bool> running{false};
  ASSERT_TRUE(s->Post([&] {
    running = true;
    gate.Wait();
  }));
  EXPECT_TRUE(WaitFor([&] { return running.load(); }));  // running, queue empty
  EXPECT_TRUE(s->Post(rec(1)));
  EXPECT_TRUE(s->Post(rec(2)));
  EXPECT_FALSE(s->Post(rec(3)));  // two queued: full
  EXPECT_TRUE(s->PostAfter(1ms, rec(4)));  // admitted past the bound when due
  EXPECT_TRUE(s->PostAfter(1h, rec(5)));   // dropped at close
  EXPECT_TRUE(WaitFor([&] { return s->Pending() == 4; }));  // 4 is queued behind 1, 2
  gate.Open();
  EXPECT_TRUE(s->Close(10s));
  EXPECT_FALSE(s->Post(rec(6)));
  s.reset();
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
}

TEST(Strand, CloseFromItsOwnJobLetsTheQueuedOnesRun) {
  base::Executor ex(small(1, 4, 64));
  base::Strand s("self", 0, ex);
  std::atomic<int> ran{0};
  std::atomic<bool> closed{false};
  Gate gate;
  s.Post([&] {
    gate.Wait();
    EXPECT_TRUE(s.RunningHere());
    closed = s.Close(10s);
  });
  s.Post([&] { ran++; });
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return closed && ran == 1; }));
  EXPECT_TRUE(s.WaitIdle(10s));
  EXPECT_FALSE(s.RunningHere());
}

}  // namespace

namespace {

TEST(Executor, LongLivedJobsDoNotKeepItFromBeingIdle) {
  base::Executor ex(small(1, 4, 64));
  Gate gate;
  std::atomic<bool> inside{false};
  ex.Post([&] {
    base::Executor::LongLived longLived;
    inside = true;
    gate.Wait();
  });
  EXPECT_TRUE(WaitFor([&] { return inside.load(); }));
  EXPECT_TRUE(ex.WaitIdle(10s));
  // A short job beside it is still waited for.
  std::atomic<bool> shortDone{false};
  ex.Post([&] {
    std::this_thread::sleep_for(20ms);
    shortDone = true;
  });
  EXPECT_TRUE(ex.WaitIdle(10s));
  EXPECT_TRUE(shortDone);
  gate.Open();
  EXPECT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(ex.Busy(), 0u);
}

}  // namespace
