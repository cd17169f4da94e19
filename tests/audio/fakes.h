/*
 * Lets tests drive the device layer without sound hardware and see what it asked for. Backend
 * calls end up as text lines in a log that the test shares with the fake backend, while the fake
 * engine collects microphone samples, supplies a constant playout value and fires its listeners on
 * demand. A gate in front of tone playback can hold a caller there, so that a test can act while a
 * device command is stuck.
 */
#pragma once
// A scriptable backend and call engine for the device layer's unit tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend.h"
#include "audio/engine_port.h"
#include "support/wait.h"

namespace audio::testing {

using testsupport::WaitFor;

// A gate a fake operation can be held at until the test opens it.
class Gate {
 public:
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The waiter is counted and announced before it blocks, which is what WaitForWaiter wakes on.
  // With the gate open the wait returns without releasing the mutex, so a caller passing straight
  // through is never seen as waiting.
  void Pass() {
    std::unique_lock lk(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    waiting_--;
  }
  bool WaitForWaiter(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open, so tests that never touch the gate are not held.
  bool open_ = true;
  int waiting_ = 0;
};

class FakeEngine : public CallEngine {
 public:
  std::atomic<int> rate{8000};
  std::atomic<bool> muted{false};
  std::atomic<int> reads{0};
  std::mutex mu;
  std::vector<std::int16_t> fed;
  std::int16_t playValue = 0;
  std::function<void(const std::string&)> dtmf;
  std::function<void(int)> rateFn;

  int SampleRate() const override { return rate; }
  bool PlayoutMuted() const override { return muted; }
  void ReadPlayback(std::span<std::int16_t> out) override {
    reads++;
    std::lock_guard lk(mu);
    for (auto& s : out) s = playValue;
  }
  void FeedMic(std::span<const std::int16_t> mic) override {
    std::lock_guard lk(mu);
    fed.insert(fed.end(), mic.begin(), mic.end());
  }
  void SetDTMFListener(std::function<void(const std::string&)> fn) override {
    std::lock_guard lk(mu);
    dtmf = std::move(fn);
  }
  void SetRateListener(std::function<void(int)> fn) override {
    std::lock_guard lk(mu);
    rateFn = std::move(fn);
  }
  void Digit(const std::string& d) {
    std::function<void(const std::string&)> fn;
    {
      // The listener is copied under the lock and called after it is released, so it may call back
      // into this engine without deadlocking on mu.
      std::lock_guard lk(mu);
      fn = dtmf;
    }
    if (fn) fn(d);
  }
  void ChangeRate(int r) {
    // Stored before the listener runs, so a listener that asks SampleRate gets the new rate.
    rate = r;
    std::function<void(int)> fn;
    {
      std::lock_guard lk(mu);
      fn = rateFn;
    }
    if (fn) fn(r);
  }
};

// Records every call as one line of text.
class FakeBackend : public Backend {
 public:
  // Owned jointly by the test and the backend, so the log can still be read after the backend is
  // destroyed.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<const wavPCM>> tones;
    bool failStart = false;
    Gate toneGate;
    DeviceLists devices{{{"", "系统默认麦克风"}, {"m1", "Mic"}}, {{"", "系统默认扬声器"}}};
    void add(std::string s) {
      std::lock_guard lk(mu);
      log.push_back(std::move(s));
    }
    std::vector<std::string> lines() {
      std::lock_guard lk(mu);
      return log;
    }
    std::size_t count() {
      std::lock_guard lk(mu);
      return log.size();
    }
  };
  explicit FakeBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void Close() override { s_->add("close"); }
  DeviceLists Devices() override {
    std::lock_guard lk(s_->mu);
    return s_->devices;
  }
  base::Status PlayTone(std::shared_ptr<const wavPCM> tone, bool loop, const std::string& id) override {
    // Passed before mu is taken: a held tone leaves the log usable by other calls, and its own
    // line appears only once the gate opens.
    s_->toneGate.Pass();
    std::lock_guard lk(s_->mu);
    s_->tones.push_back(tone);
    s_->log.push_back("tone " + std::to_string(tone ? tone->pcm.size() : 0) + (loop ? " loop " : " once ") + id);
    return base::Ok();
  }
  base::Status Start(const std::string& mic, const std::string& spk, std::shared_ptr<CallEngine> e,
                     Preprocess sw) override {
    std::lock_guard lk(s_->mu);
    // Logged before the failure check, so a failed start shows up too. Switches that are off leave
    // no trace, as in "start micA|spkB|8000|aec".
    s_->log.push_back("start " + mic + "|" + spk + "|" + std::to_string(streamRateOf(e.get())) +
                      (sw.AEC ? "|aec" : "") + (sw.NS ? "|ns" : "") + (sw.AGC ? "|agc" : ""));
    if (s_->failStart) return base::Fail(base::Error::New("设备坏了"));
    return base::Ok();
  }
  void Stop() override { s_->add("stop"); }
  void StopTone() override { s_->add("stoptone"); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace audio::testing
