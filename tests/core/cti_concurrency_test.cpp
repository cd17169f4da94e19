// Call-centre events, panel updates, command results and call changes from
// many threads at once, as the user agent delivers them (a task each).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace coretest {
namespace {

using nlohmann::json;

// Fifteen calls run one after another on one thread while four senders fire messages at whichever
// call is current. Nothing is asserted while they run; the end state must come out whole whatever
// the interleaving.
TEST_F(AppFixture, CallCentreMessagesFromManyThreads) {
  InstallTel();
  FakeBeatClock clock;
  app->SetHeartbeatTimer(clock.Timer());
  app->OnRegisterState(core::kRegRegistered, "");

  // A subscriber that reads state and panels on every event.
  auto sub = bus->Subscribe();
  std::jthread reader([&] {
    while (auto ev = sub->Pop()) {
      (void)app->State();
      (void)app->PanelState();
      (void)app->AgentState();
    }
  });

  const std::pair<const char*, json> words[] = {
      {"agent_online", {{"agentMode", "normal"}, {"displayName", "小王"}, {"status", "talking"}}},
      {"call_connected", {{"callId", "r1"}, {"callerNo", "9000"}, {"calledNo", "8001"}, {"agent", "8001"}}},
      {"consult_started", {{"consulter", "8001"}, {"consultee", "8002"}}},
      {"consult_finished", json::object()},
      {"three_way_started", {{"firstParty", "9000"}, {"secondParty", "8002"}}},
      {"three_way_finished", {{"callerNo", "9000"}, {"calledNo", "8001"}}},
      {"conference_members_changed", {{"members", json::array({{{"telNo", "9000"}}})}}},
      {"monitor_started", {{"target", "8003"}}},
      {"call_panel_updated", {{"callId", "R1"}, {"callList", json::array({{{"peer", "9000"}}})}}},
      {"conference_panel_updated", {{"memberList", json::array({{{"member", "8001"}, {"owner", true}}})}}},
      {"agent_offline", json::object()},
      {"call_failed", {{"callId", "r1"}, {"reason", "cancel"}}},
  };
  constexpr int kRounds = 15;
  std::atomic<bool> done{false};
  std::jthread calls([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto id = "c" + std::to_string(i);
      core::IncomingCall in;
      in.Remote = "9000";
      app->OnIncoming(id, in);
      app->OnEstablished(id);
      (void)app->Mute(id, i % 2 == 0);
      std::this_thread::yield();
      app->OnTerminated(id, "remote_hangup");
    }
    done = true;
  });
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      int n = 0;
      while (!done) {
        std::vector<std::jthread> msgs;  // one task per message
        // Sender t takes every fourth word from t on, so the twelve are split without overlap:
        // sender 1 sends call_connected, three_way_finished and conference_panel_updated.
        for (std::size_t w = t; w < std::size(words); w += 4) {
          msgs.emplace_back([&, w] { app->OnRAVUEvent(words[w].first, words[w].second); });
        }
        core::CTIResult r;
        r.Seq = std::to_string(++n);
        // r is copied since it is destroyed at the end of the round before msgs, which was
        // declared earlier and joins its threads then.
        msgs.emplace_back([&, r] { app->OnCTIResult(r); });
        msgs.emplace_back([&] { (void)app->SendCTICommand("hold", json::object()); });
        if (n % 5 == 0) {
          // At 5, 15 and so on this registers; at 10, 20 and so on it unregisters. n may be read
          // by reference because msgs is joined at the end of the round, before n is raised again.
          msgs.emplace_back([&] { app->OnRegisterState(n % 10 ? core::kRegRegistered : core::kRegUnregistered, ""); });
          msgs.emplace_back([&] { clock.Tick(); });
        }
      }
    });
  }
  // The senders run until done is set, so the calls thread is joined first; clear then joins the
  // senders.
  calls.join();
  senders.clear();
  app->OnRegisterState(core::kRegUnregistered, "");
  tel->JoinAll();
  // Every call ended exactly as the call table says, which keeps the last
  // ones ended; the heartbeat beat.
  auto st = app->State();
  ASSERT_EQ(st.Calls.size(), core::App::kEndedCallsKept);
  for (std::size_t i = 0; i < st.Calls.size(); ++i) {
    // The oldest ended calls are dropped, so the first one left is 15 minus the number kept and
    // the last is c14.
    EXPECT_EQ(st.Calls[i].ID, "c" + std::to_string(kRounds - core::App::kEndedCallsKept + i));
    EXPECT_EQ(st.Calls[i].State, core::kCallTerminated) << st.Calls[i].ID;
  }
  EXPECT_FALSE(app->HasActiveCall());
  EXPECT_GE(tel->BeatCount(), 1u);
  // Pop has to return empty for the reader's loop to end, so unsubscribing comes before the join;
  // the other way round it would wait forever.
  bus->Unsubscribe(sub);
  reader.join();
  app.reset();  // joins every task the App started
}

}  // namespace
}  // namespace coretest
