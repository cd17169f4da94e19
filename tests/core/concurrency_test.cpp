// Callbacks from many threads at once, interleaved with front-end calls and
// with subscribers that call back into the App from their reading threads.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "fixture.h"

namespace coretest {
namespace {

TEST_F(AppFixture, CallbacksFromManyThreadsAtOnce) {
  InstallTel();
  auto store = std::make_shared<FakeContactStore>();
  store->Put({"9000", "客户", "", false, {}});
  app->SetContacts(store);

  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 20;
  std::atomic<bool> done{false};

  // A subscriber that reads the state on every event (re-entrance from a
  // reading thread) and records the order of each call's events.
  auto sub = bus->Subscribe();
  std::mutex orderMu;
  std::map<std::string, std::vector<std::string>> order;
  std::jthread reader([&] {
    while (auto ev = sub->Pop()) {
      (void)app->State();
      (void)app->HasActiveCall();
      if (!ev->Data->is_object() || !ev->Data->contains("callId")) continue;
      std::lock_guard lk(orderMu);
      order[(*ev->Data)["callId"].get<std::string>()].push_back(ev->Name);
    }
  });

  std::vector<std::jthread> drivers;
  for (int t = 0; t < kThreads; ++t) {
    drivers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        core::IncomingCall in;
        in.Remote = (i % 2) ? "9000" : "sip:8001@pbx.example";
        app->OnIncoming(id, in);
        // The video engine reports from a thread of its own, racing the rest.
        std::jthread video([&, id] { app->OnVideoState(id, {true, true, false, true, 320, 240}); });
        app->OnRinging(id, false);
        app->OnEstablished(id);
        if (i % 3 == 0) {
          ASSERT_TRUE(app->Hangup(id));  // OnTerminated on this thread
        } else if (i % 3 == 1) {
          app->OnFailed(id, "500 Server Internal Error");
          app->OnTerminated(id, "failed");
        } else {
          app->OnTerminated(id, "remote_hangup");
        }
        (void)app->SetMicGain(id, 0.5);
      }
    });
  }
  // Front ends at the same time.
  std::jthread frontEnd([&] {
    while (!done) {
      auto st = app->State();
      for (std::size_t i = 1; i < st.Calls.size(); ++i) ASSERT_FALSE(st.Calls[i].ID.empty());
      (void)app->ActiveCallID();
      (void)app->LookupContact("9000");
      auto id = app->Dial(nullptr, "7000");
      if (id) {
        ASSERT_TRUE(app->Hangup(*id));
      }
    }
  });
  std::jthread contactWriter([&] {
    int n = 0;
    while (!done) {
      (void)app->SaveContact("", {"70" + std::to_string(n++ % 50), "某人", "", false, {}});
    }
  });
  drivers.clear();  // joins
  done = true;
  frontEnd.join();
  contactWriter.join();
  tel->JoinAll();

  // The table keeps the last calls ended, the history every one.
  auto st = app->State();
  EXPECT_EQ(st.Calls.size(), core::App::kEndedCallsKept);
  for (const auto& c : st.Calls) {
    EXPECT_EQ(c.State, "terminated") << c.ID;
    if (c.ID[0] == 't') {
      EXPECT_TRUE(c.HasVideo) << c.ID;
    }
  }
  int driven = 0;
  for (const auto& [id, row] : callLog->Rows()) driven += id[0] == 't';
  EXPECT_EQ(driven, kThreads * kCallsPerThread / 2);
  EXPECT_FALSE(app->HasActiveCall());
  for (const auto& [id, row] : callLog->Rows()) {
    EXPECT_NE(row.rec.EndedAt, core::TimePoint{}) << id;
  }
  // Self-calls ("sip:8001@...") have no history.
  int dialled = static_cast<int>(tel->OpsNamed("Dial").size());
  EXPECT_EQ(callLog->Starts(), kThreads * kCallsPerThread / 2 + dialled);

  bus->Unsubscribe(sub);
  reader.join();
  std::lock_guard lk(orderMu);
  for (const auto& [id, names] : order) {
    if (id[0] != 't') continue;
    // Events of one driving thread keep their order (video may interleave).
    std::vector<std::string> main;
    for (const auto& n : names) {
      if (n == "call.incoming" || n == "call.established" || n == "call.terminated") main.push_back(n);
    }
    for (std::size_t i = 1; i < main.size(); ++i) {
      auto rank = [](const std::string& n) { return n == "call.incoming" ? 0 : n == "call.established" ? 1 : 2; };
      EXPECT_LE(rank(main[i - 1]), rank(main[i])) << id;
    }
  }
}

}  // namespace
}  // namespace coretest
