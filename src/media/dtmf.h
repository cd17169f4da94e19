#pragma once
// RFC 4733 telephone events: the payloads the engine sends for a dialled
// digit, the digits it reports for received events, and the queue that
// sends the digits of one call one after another, in the order dialled.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/executor.h"

namespace media {

// Payload type of telephone events at 8000 Hz in our offers, and of the
// digits sent when the peer declared no telephone-event format.
inline constexpr std::uint8_t kDTMFSendPT = 101;

// The event code sent for "0".."9", "*", "#", "A".."D" (10, 11, 12..15);
// nothing for any other text.
std::optional<std::uint8_t> dtmfEventCode(std::string_view digit);
// The digit reported for a received event code (0..15); nothing for 16 and above.
std::optional<std::string> dtmfDigitForEvent(std::uint8_t code);
// Packet n (0, 1, 2) of one event: volume 10, duration n × 100 ms in the
// event's clock (800 units at 8000 Hz), E on packet 2.
std::array<std::uint8_t, 4> dtmfPayload(std::uint8_t code, int n, int unitsPer100ms = 800);

// The digits of one engine waiting to be sent, sent one after another in
// the order dialled. A digit is a run of steps (its packets) spaced by
// timers on the executor; the next digit starts once the one before has
// run its last step. At most kMaxPending digits wait; more are dropped.
class dtmfQueue {
 public:
  static constexpr std::size_t kMaxPending = 32;
  // Step n of a digit (n from 0): sends what it has to, then gives the
  // wait before step n + 1, or nothing when the digit is done. Called on a
  // task of the queue's own, never with its lock held.
  using Step = std::function<std::optional<std::chrono::milliseconds>(int n)>;

  dtmfQueue();
  ~dtmfQueue() { StopAll(); }
  dtmfQueue(const dtmfQueue&) = delete;
  dtmfQueue& operator=(const dtmfQueue&) = delete;

  // Queues a digit behind the others; false when StopAll has run or the
  // queue is full.
  bool Start(Step digit);
  // Drops the digits not yet sent and stops the one being sent after its
  // current step; waits for that step (each is one non-blocking send).
  // Later Starts do nothing. When it returns no step runs any more.
  void StopAll();

 private:
  void runStep(std::stop_token st);
  // Caller holds mu: schedules the step after `wait`, or drops the queue
  // when the executor refuses it.
  void scheduleLocked(std::chrono::milliseconds wait);

  std::mutex mu;
  // The front one is being sent; shared, so the step in hand (it keeps
  // the digit's state) outlives a StopAll that clears the queue.
  std::deque<std::shared_ptr<Step>> pending;
  int nextStep = 0;          // of the front digit
  bool busy = false;         // a step of the front digit is scheduled or running
  bool closed = false;
  base::TaskGroup tasks;
};
}  // namespace media
