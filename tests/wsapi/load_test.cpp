// A page that floods the server with slow requests: it is served a few at a
// time, its socket waits meanwhile, and other pages go on being served.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/executor.h"
#include "wsfixture.h"

namespace wstest {
namespace {

// "video.subscribe" asks the engine whether video calls are on; here that
// question is held until the test lets it go, then answered no. While not
// gated, a question is held only until the server shows that it stopped
// reading the page (a page at its request limit), the flood has been sent,
// or so many questions are held that no limit can be in force.
class GatedTelephony : public coretest::FakeTelephony {
 public:
  static constexpr int kTooMany = 1000;

  bool VideoCallEnabled() override {
    std::unique_lock lk(mu);
    ++entered;
    peakRunning = std::max(peakRunning, ++running);
    cv.notify_all();
    cv.wait(lk, [&] { return open || (!gated && (paused || flooded || running >= kTooMany)); });
    --running;
    return false;
  }
  void Open() { set([&] { open = true; }); }
  void SetGated(bool on) { set([&] { gated = on; }); }
  void SetPaused(bool on) { set([&] { paused = on; ++pauses; }); }
  void SetFlooded() { set([&] { flooded = true; }); }
  bool WaitEntered(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return entered >= n; });
  }
  // The page was held at its limit, or the whole flood is sent.
  bool WaitHeldOrFlooded(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return pauses > 0 || flooded; });
  }
  int PeakRunning() {
    std::lock_guard lk(mu);
    return peakRunning;
  }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lk(mu);
    f();
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, gated = true, paused = false, flooded = false;
  int entered = 0, running = 0, peakRunning = 0, pauses = 0;
};

class LoadTest : public ServerFixture {
 protected:
  void SetUp() override {
    tel = gated;
    ServerFixture::SetUp();
  }
  void TearDown() override {
    gated->Open();  // no request stays blocked past the test
    ServerFixture::TearDown();
  }
  // The server on a pool of two threads (the page's event forwarder holds
  // one) and one waiting place.
  void StartOnSmallPool() {
    base::Executor::Options eo;
    eo.minThreads = 1;
    eo.maxThreads = 2;
    eo.maxQueued = 1;
    pool = std::make_unique<base::Executor>(eo);
    wsapi::Options opts;
    opts.executor = pool.get();
    Start(opts);
  }
  std::shared_ptr<GatedTelephony> gated = std::make_shared<GatedTelephony>();
  std::unique_ptr<base::Executor> pool;  // outlives the server (TearDown)
};

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

json subscribe(int id) { return json{{"id", id}, {"method", "video.subscribe"}, {"params", json::object()}}; }

TEST_F(LoadTest, FloodOfSlowRequestsKeepsThreadsBoundedWhileAnotherPageIsServed) {
  constexpr int kFlood = 20000;
  wsapi::Options opts;
  const int limit = static_cast<int>(opts.maxRequestsPerPage);
  opts.onReadPause = [this](bool on) { gated->SetPaused(on); };
  Start(opts);
  gated->SetGated(false);
  auto flood = Page();
  auto other = Page();
  // Threads that are not the executor's: the test's, the server's I/O
  // threads, the pages' readers; the flood writer and the sampler follow.
  const std::size_t fixed = threadCount() - base::Executor::Shared().Threads() + 2;
  const std::size_t bound = fixed + base::Executor::Shared().options().maxThreads + 2;  // + timer, logger

  std::atomic<std::size_t> peak{0};
  std::jthread sampler([&](std::stop_token st) {
    while (!st.stop_requested()) {
      std::size_t n = threadCount();
      std::size_t p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(1ms);  // the sampling rate, not a wait
    }
  });
  std::atomic<int> sent{0};
  std::jthread writer([&] {
    for (int i = 0; i < kFlood; ++i) {
      if (!flood->Send(subscribe(i))) return;
      ++sent;
    }
    gated->SetFlooded();
  });

  // The other page is served while the flood goes on.
  ASSERT_TRUE(gated->WaitHeldOrFlooded(60s));
  auto state = other->Call("s", "system.getState", std::nullopt);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["ok"], true);
  auto mute = other->Call("m", "call.mute", json{{"muted", true}});
  ASSERT_TRUE(mute);
  EXPECT_EQ((*mute)["error"]["code"], "call_not_found");
  bus->Publish("test.event", json{{"n", 1}});
  EXPECT_TRUE(other->NextEvent("test.event", 10s));

  std::set<int> ids;
  int unexpected = 0;
  while (ids.size() < static_cast<std::size_t>(kFlood)) {
    auto r = flood->NextResponse(30s);
    ASSERT_TRUE(r) << "answers so far: " << ids.size() << ", sent: " << sent.load();
    ids.insert((*r)["id"].get<int>());
    if ((*r)["error"]["code"] != "video_unsupported") ++unexpected;
  }
  writer.join();
  sampler.request_stop();
  sampler.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), kFlood - 1);
  EXPECT_LE(gated->PeakRunning(), limit);
  std::printf("flood of %d slow requests: peak %zu threads in the process (bound %zu), executor peak %zu of %zu\n",
              kFlood, peak.load(), bound, base::Executor::Shared().PeakThreads(),
              base::Executor::Shared().options().maxThreads);
  EXPECT_LE(peak.load(), bound);
}

// A request the executor cannot take is answered at once as busy; the
// requests it took are answered when they finish.
TEST_F(LoadTest, RequestTheExecutorRefusesIsAnsweredBusy) {
  StartOnSmallPool();
  auto page = Page();
  ASSERT_TRUE(page->Send(subscribe(1)));
  ASSERT_TRUE(gated->WaitEntered(1, 10s));
  ASSERT_TRUE(page->Send(subscribe(2)));  // queued behind it
  ASSERT_TRUE(page->Send(subscribe(3)));  // no room left
  auto busy = page->NextResponse(10s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (json{{"id", 3},
                         {"type", "response"},
                         {"ok", false},
                         {"error", {{"code", "internal"}, {"message", "服务繁忙，请稍后再试"}}}}));
  gated->Open();
  std::set<int> later;
  for (int i = 0; i < 2; ++i) {
    auto r = page->NextResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["code"], "video_unsupported");
    later.insert((*r)["id"].get<int>());
  }
  EXPECT_EQ(later, (std::set<int>{1, 2}));
}

// Reads of the App's state are answered where the page is read, without a
// task: with every thread of the pool taken and its queue full they still
// get their answer, while another request is refused as busy.
TEST_F(LoadTest, StateReadsAreAnsweredWhileThePoolIsFull) {
  StartOnSmallPool();
  auto page = Page();
  ASSERT_TRUE(page->Send(subscribe(1)));
  ASSERT_TRUE(gated->WaitEntered(1, 10s));
  ASSERT_TRUE(page->Send(subscribe(2)));  // queued behind it: the pool is full
  const char* reads[] = {"system.getState", "system.getCallPanel", "system.getAgentState"};
  for (const char* method : reads) {
    auto r = page->Call(method, method, std::nullopt);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ((*r)["id"], method);
    EXPECT_EQ((*r)["ok"], true) << method << ": " << r->dump();
  }
  auto state = page->Call("again", "system.getState", std::nullopt);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["data"], json(app->State()));
  ASSERT_TRUE(page->Send(subscribe(3)));  // a task-run request has no room
  auto busy = page->NextResponse(10s);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["id"], 3);
  EXPECT_EQ((*busy)["error"]["message"], "服务繁忙，请稍后再试");
  gated->Open();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(page->NextResponse(10s)) << i;
}

// While its requests hold the page at the limit the server does not read
// it, so the page's silence and the pongs it cannot deliver do not count:
// it outlives a silent page connected after it, and is then answered.
TEST_F(LoadTest, PageWaitingAtTheLimitIsNeitherIdleNorDroppedForPongs) {
  wsapi::Options opts;
  opts.idleTimeout = 300ms;
  opts.pingInterval = 50ms;
  opts.pongWait = 50ms;
  opts.maxRequestsPerPage = 2;
  Start(opts);
  auto page = Page();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page->Send(subscribe(i)));
  ASSERT_TRUE(gated->WaitEntered(2, 10s));
  auto silent = Page();
  ASSERT_TRUE(silent->WaitClosed(10s));  // the idle limit has passed
  EXPECT_FALSE(page->Closed());
  gated->Open();
  std::set<int> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = page->NextResponse(10s);
    ASSERT_TRUE(r) << i;
    ids.insert((*r)["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{0, 1, 2}));
  auto alive = page->Call("s", "system.getState", std::nullopt);
  ASSERT_TRUE(alive);
  EXPECT_EQ((*alive)["ok"], true);
}

}  // namespace
}  // namespace wstest
