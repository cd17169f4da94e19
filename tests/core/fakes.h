#pragma once
// Scripted test doubles for the services around the App.
//
// FakeTelephony reports through the EventSink the way the SIP user agent
// does: Hangup and Reject call OnTerminated on the caller's thread before
// they return; Answer and Register report from threads of their own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/errors.h"
#include "core/interfaces.h"
#include "core/number.h"
#include "support/wait.h"

namespace coretest {

using core::Contact;

// One recorded call. Arguments that an operation lacks keep their defaults: Mute("c1", true) is
// kept as {"Mute", "c1", "", 0, true}.
struct Op {
  // Not explicit, so that a brace list such as {"Hangup", id} converts to an Op right in the
  // argument of record or simple.
  Op(std::string n, std::string c = "", std::string a = "", double v = 0, bool f = false)
      : name(std::move(n)), callId(std::move(c)), arg(std::move(a)), value(v), flag(f) {}
  std::string name;
  std::string callId;
  std::string arg;
  double value = 0;
  bool flag = false;
};

// Queries about devices and video support return constants and leave no Op behind; operations that
// do leave one can be made to fail by name.
class FakeTelephony : public core::Telephony {
 public:
  // Joins before any member is destroyed, because the spawned threads read sink through this.
  ~FakeTelephony() override { JoinAll(); }

  // The App, as the user agent's event sink.
  std::atomic<core::EventSink*> sink{nullptr};
  // Hook run inside Dial after the id was chosen and before it returns
  // (progress the user agent reports before the App recorded the call).
  std::function<void(const std::string&)> duringDial;
  // Holds what SetPeerNameLookup was given. The fake never calls it; a test can, to see which name
  // the App would supply.
  std::function<std::string(const std::string&)> lookup;

  // The error is sticky: each later call recorded under this exact name fails with it. "Dial" and
  // "DialVideo" are separate names, as are "Answer" and "AnswerVideo".
  void Fail(const std::string& op, base::Error err) {
    std::lock_guard lk(mu_);
    fail_[op] = std::move(err);
  }
  std::vector<Op> Ops() const {
    std::lock_guard lk(mu_);
    return ops_;
  }
  std::vector<Op> OpsNamed(const std::string& name) const {
    std::vector<Op> out;
    // Ops() locks, copies and unlocks before the loop starts, so the mutex is not held while
    // filtering.
    for (auto& o : Ops())
      if (o.name == name) out.push_back(o);
    return out;
  }
  // Waits for the reports spawned so far. A thread added after the swap is left for the next call.
  void JoinAll() {
    std::vector<std::jthread> ts;
    {
      // Only the swap happens under the lock. A spawned report may lead back into this fake and
      // need mu_, so joining while holding it could deadlock.
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    // Destroying a jthread joins it; the wrapped functions take no stop token, so they run to
    // their end.
    ts.clear();
  }

  base::Status Answer(const std::string& id) override { return answer(id, false); }
  base::Status AnswerVideo(const std::string& id) override { return answer(id, true); }
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> AudioDevices() override { return {}; }
  bool CameraSupported() override { return true; }
  base::Status Close() override { return base::Ok(); }
  base::Result<std::string> Dial(const base::ContextPtr&, const std::string& t) override { return dial(t, false); }
  base::Result<std::string> DialVideo(const base::ContextPtr&, const std::string& t) override {
    return dial(t, true);
  }
  base::Status Hangup(const std::string& id) override {
    // A scripted failure returns before the sink is told, so the App sees an error and no
    // termination event.
    if (auto e = record({"Hangup", id})) return base::Fail(*e);
    sink.load()->OnTerminated(id, core::kReasonLocalHangup);
    return base::Ok();
  }
  bool IncomingHasVideo(const std::string&) override { return false; }
  base::Status Mute(const std::string& id, bool on) override { return simple({"Mute", id, "", 0, on}); }
  base::Status MuteMic(const std::string& id, bool on) override { return simple({"MuteMic", id, "", 0, on}); }
  base::Status MuteSpeaker(const std::string& id, bool on) override {
    return simple({"MuteSpeaker", id, "", 0, on});
  }
  base::Status Register(const base::ContextPtr&, const config::Account& acc) override {
    if (auto e = record({"Register", "", acc.Account_})) return base::Fail(*e);
    // Sent before the second thread exists, so the sink gets Registering ahead of Registered. The
    // latter may come before or after Register returns; JoinAll waits for it.
    sink.load()->OnRegisterState(core::kRegRegistering, "");
    spawn([this] { sink.load()->OnRegisterState(core::kRegRegistered, ""); });
    return base::Ok();
  }
  base::Status Reject(const std::string& id, int code) override {
    // The code is kept as decimal text in arg, so 486 is found as "486".
    if (auto e = record({"Reject", id, std::to_string(code)})) return base::Fail(*e);
    sink.load()->OnTerminated(id, core::kReasonRejected);
    return base::Ok();
  }
  base::Result<std::string> SendCTICommand(const std::string& a, const nlohmann::json&) override {
    if (auto e = record({"SendCTICommand", "", a})) return base::Fail(*e);
    // Ids run "1", "2" and so on; a scripted failure uses none up.
    return std::to_string(++ctiSeq_);
  }
  // What one heartbeat carried.
  struct Beat {
    std::string mode;
    bool busy = false;
    std::string name;
    std::string status;
    bool isWork = false;
    bool leave = false;
    std::chrono::nanoseconds expires{0};
  };
  std::vector<Beat> Beats() const {
    std::lock_guard lk(mu_);
    return beats_;
  }
  std::size_t BeatCount() const {
    std::lock_guard lk(mu_);
    return beats_.size();
  }
  base::Status SendHeartbeat(const std::string& mode, bool busy, const std::string& name, const std::string& status,
                             bool isWork, bool leave, std::chrono::nanoseconds expires) override {
    {
      // This scope must close before simple, which locks the same non-recursive mutex. The beat is
      // stored first, so it counts even when the heartbeat is scripted to fail.
      std::lock_guard lk(mu_);
      beats_.push_back({mode, busy, name, status, isWork, leave, expires});
    }
    return simple({"SendHeartbeat", "", status});
  }
  base::Status SendDTMF(const std::string& id, const std::string& d) override { return simple({"SendDTMF", id, d}); }
  base::Status SetAutoAnswer(bool on) override { return simple({"SetAutoAnswer", "", "", 0, on}); }
  base::Status SetCamera(const std::string& c) override { return simple({"SetCamera", "", c}); }
  base::Status SetMicGain(const std::string& id, double f) override { return simple({"SetMicGain", id, "", f}); }
  base::Status SetMicrophone(const std::string& d) override { return simple({"SetMicrophone", "", d}); }
  base::Status SetRPort(bool on) override { return simple({"SetRPort", "", "", 0, on}); }
  base::Status SetSpeaker(const std::string& d) override { return simple({"SetSpeaker", "", d}); }
  base::Status SetSpeakerVolume(const std::string& id, double f) override {
    return simple({"SetSpeakerVolume", id, "", f});
  }
  base::Status SetVideoCallEnabled(bool on) override { return simple({"SetVideoCallEnabled", "", "", 0, on}); }
  base::Status SetVideoEnabled(const std::string& id, bool on) override {
    return simple({"SetVideoEnabled", id, "", 0, on});
  }
  base::Status SetVideoPreview(const std::string& id, bool on) override {
    return simple({"SetVideoPreview", id, "", 0, on});
  }
  base::Status Unregister(const base::ContextPtr&) override {
    if (auto e = record({"Unregister"})) return base::Fail(*e);
    sink.load()->OnRegisterState(core::kRegUnregistered, "");
    return base::Ok();
  }
  bool VideoActive(const std::string&) override { return false; }
  bool VideoCallEnabled() override { return true; }
  std::vector<core::VideoDevice> VideoDevices() override { return {}; }
  bool VideoSupported() override { return true; }

  void SetPeerNameLookup(std::function<std::string(const std::string&)> fn) override { lookup = std::move(fn); }

  // Runs fn on a thread of its own, as the user agent's tasks do.
  void spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    threads_.emplace_back([fn = std::move(fn)] { fn(); });
  }

 private:
  // Logs the call even when it is about to fail, and returns the scripted error, if there is one.
  // The lock is gone on return, so callers can report to the sink or spawn.
  std::optional<base::Error> record(Op op) {
    std::lock_guard lk(mu_);
    // Looked up before the push, since moving op away may leave its name empty.
    auto it = fail_.find(op.name);
    ops_.push_back(std::move(op));
    if (it != fail_.end()) return it->second;
    return std::nullopt;
  }
  base::Status simple(Op op) {
    if (auto e = record(std::move(op))) return base::Fail(*e);
    return base::Ok();
  }
  base::Result<std::string> dial(const std::string& target, bool video) {
    if (auto e = record({video ? "DialVideo" : "Dial", "", target})) return base::Fail(*e);
    // Successful dials get "call-1", "call-2" and so on, with audio and video sharing one counter.
    std::string id = "call-" + std::to_string(++nextId_);
    if (duringDial) duringDial(id);
    return id;
  }
  base::Status answer(const std::string& id, bool video) {
    if (auto e = record({video ? "AnswerVideo" : "Answer", id})) return base::Fail(*e);
    // The id is captured by value because the caller's reference may be gone when the thread runs.
    spawn([this, id] { sink.load()->OnEstablished(id); });
    return base::Ok();
  }

  // Guards ops_, fail_, threads_ and beats_. The two counters are atomic and are used outside it.
  mutable std::mutex mu_;
  std::vector<Op> ops_;
  std::map<std::string, base::Error> fail_;
  std::vector<std::jthread> threads_;
  std::atomic<int> nextId_{0};
  std::atomic<int> ctiSeq_{0};
  std::vector<Beat> beats_;
};

// The heartbeat's clock for tests: records each wait and lets it run out
// only when the test ticks it (a wait whose heartbeat was stopped is gone).
class FakeBeatClock {
 public:
  core::App::HeartbeatTimer Timer() {
    // The callback captures this, so the clock must outlive whatever holds the timer. It returns
    // at once: next is parked until a Tick reaches it.
    return [this](std::chrono::nanoseconds d, const base::ContextPtr& stop, std::function<void()> next) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      pending_.push_back({stop, std::move(next)});
      cv_.notify_all();
    };
  }
  // Lets the oldest pending wait run out.
  void Tick() {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      // Stopped waits are discarded on the way. With pending [stopped, live A, live B] one Tick
      // drops the first, runs A and leaves B; with no live wait it does nothing.
      while (!pending_.empty() && !next) {
        auto p = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (!p.stop->Done()) next = std::move(p.next);
      }
    }
    // Called after unlocking, because a heartbeat that starts its next wait from here comes back
    // through the timer and takes mu_.
    if (next) next();
  }
  // Lists each wait ever begun, including those that ran out or were stopped.
  std::vector<std::chrono::nanoseconds> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  // Blocks until n waits have begun.
  bool WaitForWaits(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::unique_lock lk(mu_);
    // n is a total since construction, not a number of new waits. If it is already reached this
    // returns true at once; on timeout it returns false.
    return cv_.wait_for(lk, timeout, [&] { return waits_.size() >= n; });
  }

 private:
  struct Pending {
    base::ContextPtr stop;
    std::function<void()> next;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<Pending> pending_;
};

using testsupport::WaitFor;

// A telephony engine that also reports per-registrar states.
class FakeTelephonyWithRegistrars : public FakeTelephony {
 public:
  std::vector<core::RegistrarStatus> states;
  // The optional is always engaged: with no states set, the caller gets an empty list rather than
  // nullopt.
  std::optional<std::vector<core::RegistrarStatus>> Registrars() override { return states; }
};

// Call history with the store's once-only semantics for answer and end.
class FakeCallLog : public core::CallLog {
 public:
  struct Row {
    core::CallRecord rec;
    // Counts each Finish for this row, including repeats that change nothing, so a test can detect
    // a call ended twice.
    int finishes = 0;
  };
  std::map<std::string, Row> Rows() const {
    std::lock_guard lk(mu_);
    return rows_;
  }
  // Counts calls to Start, so a repeated id raises it without adding a row.
  int Starts() const {
    std::lock_guard lk(mu_);
    return starts_;
  }

  base::Result<int> Clear() override { return 0; }
  base::Status Close() override { return base::Ok(); }
  base::Result<int> Delete(const std::vector<std::string>&) override { return 0; }
  void Finish(const std::string& id, core::TimePoint at, const std::string& reason, bool missed) override {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    it->second.finishes++;
    // A set EndedAt marks the row as closed: the first reason and missed flag stay, while finishes
    // above still goes up.
    if (it->second.rec.EndedAt != core::TimePoint{}) return;
    // A zero time is replaced by the current one; stored as it is, it would leave the row looking
    // open and let a later Finish overwrite it.
    it->second.rec.EndedAt = at == core::TimePoint{} ? core::Clock::now() : at;
    it->second.rec.Reason = reason;
    it->second.rec.Missed = missed;
  }
  void MarkAnswered(const std::string& id, core::TimePoint at) override {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    // The first answer time wins, and an unknown id is ignored.
    if (it != rows_.end() && it->second.rec.AnsweredAt == core::TimePoint{}) it->second.rec.AnsweredAt = at;
  }
  base::Result<core::CallLogPage> Query(const core::CallLogFilter&) override { return core::CallLogPage{}; }
  void Start(const core::CallRecord& rec) override {
    {
      std::lock_guard lk(mu_);
      starts_++;
      // Keeps the existing row when the id was started before.
      rows_.try_emplace(rec.CallID, Row{rec, 0});
    }
    // Runs outside the lock, so the hook may call Rows or cause a Finish on this same log.
    if (onStart) onStart(rec.CallID);
  }
  // Run after a record was started (a dial: after the App recorded the call,
  // before it announced it).
  std::function<void(const std::string&)> onStart;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Row> rows_;
  int starts_ = 0;
};

// An in-memory address book keyed like the real store.
class FakeContactStore : public core::ContactStore {
 public:
  std::optional<base::Error> failNext;  // the next changing operation fails
  // Unlike failNext this is not used up: List fails until the test resets it.
  std::optional<base::Error> failList;
  // One entry per Delete call, with the keys as passed, including calls that then fail.
  std::vector<std::vector<std::string>> deleteCalls;

  // Seeds a row directly: it replaces one with the same key, does not count as a save and leaves
  // failNext alone.
  void Put(const Contact& c) {
    std::lock_guard lk(mu_);
    rows_[core::ContactKey(c.Number)] = c;
  }
  std::map<std::string, Contact> Rows() const {
    std::lock_guard lk(mu_);
    return rows_;
  }
  // Counts attempts, so refused saves are included.
  int Saves() const {
    std::lock_guard lk(mu_);
    return saves_;
  }

  base::Result<int> Clear() override {
    std::lock_guard lk(mu_);
    if (auto e = takeFail()) return base::Fail(*e);
    int n = static_cast<int>(rows_.size());
    rows_.clear();
    return n;
  }
  base::Status Close() override { return base::Ok(); }
  base::Result<int> Delete(const std::vector<std::string>& keys) override {
    std::lock_guard lk(mu_);
    deleteCalls.push_back(keys);
    if (auto e = takeFail()) return base::Fail(*e);
    int n = 0;
    // Keys are used as given, without passing through ContactKey; only rows really removed are
    // counted.
    for (auto& k : keys) n += static_cast<int>(rows_.erase(k));
    return n;
  }
  base::Result<std::vector<Contact>> List() override {
    std::lock_guard lk(mu_);
    if (failList) return base::Fail(*failList);
    std::vector<Contact> out;
    for (auto& [k, c] : rows_) out.push_back(c);
    return out;
  }
  // Like the store: keys new to it count as added, stored keys and keys
  // met twice as updated; a star is never cleared; all or nothing.
  base::Result<std::pair<int, int>> Merge(const std::vector<Contact>& list) override {
    std::lock_guard lk(mu_);
    merges_++;
    // Comes before takeFail, so an empty merge leaves a scripted failure waiting for the next
    // change.
    if (list.empty()) return std::pair{0, 0};
    if (auto e = takeFail()) return base::Fail(*e);
    // Works on a copy that replaces rows_ only at the end. With 8001 stored and starred, merging
    // plain 8001, 9000, 9000 gives 1 added, 2 updated, and 8001 keeps its star.
    auto rows = rows_;
    std::set<std::string> seen;
    int added = 0, updated = 0;
    for (const auto& c : list) {
      auto key = core::ContactKey(c.Number);
      if (key.empty()) continue;
      if (seen.contains(key) || rows.contains(key)) {
        updated++;
      } else {
        added++;
      }
      seen.insert(key);
      // Must be read before the next line overwrites the row and its old star.
      bool starred = c.Starred || (rows.contains(key) && rows[key].Starred);
      rows[key] = c;
      rows[key].Starred = starred;
    }
    rows_ = std::move(rows);
    return std::pair{added, updated};
  }
  int Merges() const {
    std::lock_guard lk(mu_);
    return merges_;
  }
  base::Status Save(const std::string& previous, const Contact& c) override {
    std::lock_guard lk(mu_);
    saves_++;
    if (auto e = takeFail()) return base::Fail(*e);
    auto key = core::ContactKey(c.Number);
    if (key.empty()) return base::Fail(core::ErrEmptyNumber());
    auto prevKey = core::ContactKey(previous);
    // Refuses to take over another contact's row, while saving under an unchanged key passes. All
    // checks precede the erase, so a refused rename from 8001 to 8002 leaves both rows intact.
    if (key != prevKey && rows_.contains(key)) return base::Fail(core::ErrContactExists());
    if (!prevKey.empty() && prevKey != key) rows_.erase(prevKey);
    Contact stored = c;
    stored.UpdatedAt = core::Clock::now();
    rows_[key] = stored;
    return base::Ok();
  }
  base::Result<int> SetStarred(const std::vector<std::string>& keys, bool on) override {
    std::lock_guard lk(mu_);
    if (auto e = takeFail()) return base::Fail(*e);
    int n = 0;
    // Unknown keys are skipped, and a key listed twice counts twice.
    for (auto& k : keys) {
      auto it = rows_.find(k);
      if (it != rows_.end()) {
        it->second.Starred = on;
        ++n;
      }
    }
    return n;
  }

 private:
  // Takes the one-shot failure and clears it. The caller must already hold mu_.
  std::optional<base::Error> takeFail() {
    auto e = failNext;
    failNext.reset();
    return e;
  }
  mutable std::mutex mu_;
  std::map<std::string, Contact> rows_;
  int saves_ = 0;
  int merges_ = 0;
};

// An updater that does nothing and succeeds; only the status it reports can be set.
class FakeUpdater : public core::Updater {
 public:
  core::UpdateStatus status;
  base::Status Apply() override { return base::Ok(); }
  void Cancel() override {}
  std::pair<core::CheckResult, base::Error> CheckNow(const base::ContextPtr&) override { return {}; }
  base::Status Download() override { return base::Ok(); }
  base::Status Notify(const core::UpdateInfo&) override { return base::Ok(); }
  void SetUpdateConfig(const core::SiteConfigSnapshot&) override {}
  core::UpdateStatus Status() override { return status; }
};

// Reads a bus subscription from the test thread.
class Events {
 public:
  explicit Events(std::shared_ptr<core::Bus> bus) : bus_(std::move(bus)), q_(bus_->Subscribe()) {}
  ~Events() { bus_->Unsubscribe(q_); }

  // Next event within the timeout.
  std::optional<core::Event> Next(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    return q_->PopFor(timeout);
  }
  // Waits for the next event with that name, collecting the others.
  std::optional<core::Event> WaitFor(const std::string& name,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    // One deadline for the whole search, so a stream of other events cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto ev = q_->PopFor(left);
      if (!ev) return std::nullopt;
      // Skipped events are consumed and only their names survive, here. The match is added too,
      // and the list grows across calls; Next and Drain do not touch it.
      seen.push_back(ev->Name);
      if (ev->Name == name) return ev;
    }
  }
  // Everything already queued.
  std::vector<core::Event> Drain() {
    std::vector<core::Event> out;
    while (auto ev = q_->TryPop()) out.push_back(std::move(*ev));
    return out;
  }
  std::vector<std::string> seen;

 private:
  // Declared before q_, whose initializer subscribes through it.
  std::shared_ptr<core::Bus> bus_;
  core::Subscription q_;
};

inline std::vector<std::string> Names(const std::vector<core::Event>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(e.Name);
  return out;
}

}  // namespace coretest
