#pragma once
// A recording core::EventSink: keeps every report of the user agent, in
// order, for a test to wait on and read.
//
//   auto sink = std::make_shared<testsupport::EventRecorder>();
//   auto phone = *sip::NewPhone(sink, ...);
//   ASSERT_TRUE(sink->WaitState("registered"));
//   auto t = sink->Wait("terminated", callId);   // the first one, waited for
//   EXPECT_EQ(t->arg, "remote_hangup") << sink->Dump();
//
// Call progress is one list (`calls`); the other reports have a list each.
// The lists are guarded by `mu`: read them with the accessors, inside a
// WaitFor predicate or Locked, or once the reports they hold have been
// waited for and no more can come.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/interfaces.h"
#include "support/wait.h"

namespace testsupport {

// One report about a call.
struct CallEvent {
  std::string kind;  // "incoming", "ringing", "established", "failed", "terminated", "holdFailed"
  std::string id;    // the call's id
  // incoming: the caller; ringing: "early" (early media) or "plain";
  // failed, terminated, holdFailed: the reason
  std::string arg;
  core::IncomingCall in;  // incoming only
};

class EventRecorder : public core::EventSink, public core::HoldSink {
 public:
  using Clock = std::chrono::steady_clock;

  void OnCTIResult(const core::CTIResult& r) override {
    add([&] { results.push_back(r); });
  }
  void OnEstablished(const std::string& id) override { addCall({"established", id, "", {}}); }
  void OnFailed(const std::string& id, const std::string& reason) override { addCall({"failed", id, reason, {}}); }
  void OnIncoming(const std::string& id, const core::IncomingCall& in) override {
    addCall({"incoming", id, in.Remote, in});
  }
  void OnRAVUEvent(const std::string& event, const nlohmann::json& data) override {
    add([&] { events.emplace_back(event, data); });
  }
  void OnRegisterState(const core::RegisterState& s, const std::string& reason) override {
    add([&] { states.emplace_back(s, reason); });
  }
  void OnRemoteCommand(const core::RemoteCommand& c) override {
    add([&] { commands.push_back(c); });
  }
  void OnRinging(const std::string& id, bool early) override {
    addCall({"ringing", id, early ? "early" : "plain", {}});
  }
  void OnTerminated(const std::string& id, const std::string& reason) override {
    addCall({"terminated", id, reason, {}});
  }
  // A hold ("hold") or resume ("resume") that failed is a call report
  // "holdFailed" whose `in.Remote` says which.
  void OnHoldFailed(const std::string& id, bool on, const std::string& reason) override {
    core::IncomingCall which;
    which.Remote = on ? "hold" : "resume";
    addCall({"holdFailed", id, reason, which});
  }
  void OnVideoState(const std::string& id, const core::VideoState& s) override {
    add([&] { videos.emplace_back(id, s); });
  }

  // Waits until `pred()` holds; it runs with `mu` held (on each report), so
  // it may read the lists directly.
  template <typename Pred>
  bool WaitFor(Pred&& pred, std::chrono::milliseconds t = kWait) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, t, [&] { return bool(pred()); });
  }
  // Runs `f()` with `mu` held and returns what it returns.
  template <typename F>
  auto Locked(F&& f) {
    std::lock_guard l(mu);
    return f();
  }

  // ---- calls ----
  // Waits until some call report satisfies `pred`.
  bool Wait(const std::function<bool(const CallEvent&)>& pred, std::chrono::milliseconds t = kWait) {
    return WaitFor([&] { return std::any_of(calls.begin(), calls.end(), pred); }, t);
  }
  // The first report of `kind` (about call `id` unless empty), waiting up
  // to `t` for it.
  std::optional<CallEvent> Wait(const std::string& kind, const std::string& id = "",
                                std::chrono::milliseconds t = kWait) {
    std::optional<CallEvent> found;
    WaitFor(
        [&] {
          for (const auto& e : calls)
            if (matches(e, kind, id)) {
              found = e;
              return true;
            }
          return false;
        },
        t);
    return found;
  }
  bool WaitKind(const std::string& kind, const std::string& id = "", std::chrono::milliseconds t = kWait) {
    return Wait(kind, id, t).has_value();
  }
  // The reports of `kind` (about call `id` unless empty), in order.
  std::vector<CallEvent> Of(const std::string& kind, const std::string& id = "") {
    std::lock_guard l(mu);
    std::vector<CallEvent> out;
    for (const auto& e : calls)
      if (matches(e, kind, id)) out.push_back(e);
    return out;
  }
  std::vector<CallEvent> All() {
    std::lock_guard l(mu);
    return calls;
  }
  int Count(const std::string& kind) {
    std::lock_guard l(mu);
    return int(std::count_if(calls.begin(), calls.end(), [&](const CallEvent& e) { return e.kind == kind; }));
  }
  // Call `id`'s reports in order, as "kind" or, for ringing and
  // terminated, "kind:arg".
  std::vector<std::string> CallKinds(const std::string& id) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : calls)
      if (e.id == id) out.push_back(e.kind == "ringing" || e.kind == "terminated" ? e.kind + ":" + e.arg : e.kind);
    return out;
  }
  // Every call report, one a line, for failure messages.
  std::string Dump() {
    std::string out;
    for (const auto& e : All()) out += fmt::format("{} {} {}\n", e.kind, e.id, e.arg);
    return out;
  }

  // ---- registration ----
  bool WaitState(const std::string& state, std::chrono::milliseconds t = kWait) {
    return WaitState([&](const auto& s) { return s.first == state; }, t);
  }
  bool WaitState(const std::string& state, const std::string& reason, std::chrono::milliseconds t = kWait) {
    return WaitState([&](const auto& s) { return s.first == state && s.second == reason; }, t);
  }
  // Waits until some registration report (state, reason) satisfies `pred`.
  bool WaitState(const std::function<bool(const std::pair<std::string, std::string>&)>& pred,
                 std::chrono::milliseconds t = kWait) {
    return WaitFor([&] { return std::any_of(states.begin(), states.end(), pred); }, t);
  }
  // The registration reports so far: state, reason.
  std::vector<std::pair<std::string, std::string>> States() {
    std::lock_guard l(mu);
    return states;
  }

  // ---- the call-centre server ----
  std::size_t Results() {
    return Locked([&] { return results.size(); });
  }
  std::size_t Commands() {
    return Locked([&] { return commands.size(); });
  }
  std::size_t Events() {
    return Locked([&] { return events.size(); });
  }

  std::mutex mu;
  std::vector<CallEvent> calls;                                 // guarded by mu
  std::vector<std::pair<std::string, std::string>> states;      // guarded by mu
  std::vector<core::CTIResult> results;                         // guarded by mu
  std::vector<std::pair<std::string, nlohmann::json>> events;   // guarded by mu; server events
  std::vector<core::RemoteCommand> commands;                    // guarded by mu
  std::vector<std::pair<std::string, core::VideoState>> videos; // guarded by mu

 private:
  static bool matches(const CallEvent& e, const std::string& kind, const std::string& id) {
    return e.kind == kind && (id.empty() || e.id == id);
  }
  template <typename F>
  void add(F&& f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv_.notify_all();
  }
  void addCall(CallEvent e) {
    add([&] { calls.push_back(std::move(e)); });
  }
  std::condition_variable cv_;
};

}  // namespace testsupport
