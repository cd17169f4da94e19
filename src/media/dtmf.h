#pragma once
// RFC 4733 telephone events: the payloads the engine sends for a dialled
// digit, the digits it reports for received events, and the per-digit
// sending tasks (each digit its own task, all joined when the engine
// closes).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace media {

// Payload type of telephone events at 8000 Hz in our offers, and of the
// digits sent when the peer declared no telephone-event format.
inline constexpr std::uint8_t kDTMFSendPT = 101;

// The event code sent for "0".."9", "*", "#"; nothing for any other text.
std::optional<std::uint8_t> dtmfEventCode(std::string_view digit);
// The digit reported for a received event code (0..15); nothing for 16 and above.
std::optional<std::string> dtmfDigitForEvent(std::uint8_t code);
// Packet n (0, 1, 2) of one event: volume 10, duration n × 100 ms in the
// event's clock (800 units at 8000 Hz), E on packet 2.
std::array<std::uint8_t, 4> dtmfPayload(std::uint8_t code, int n, int unitsPer100ms = 800);

// The running digit tasks of one engine.
class dtmfTasks {
 public:
  ~dtmfTasks() { StopAll(); }
  // Runs fn on a task of its own, unless StopAll has run.
  void Start(std::function<void(std::stop_token)> fn);
  // Asks every task to stop, waits for them; later Starts do nothing.
  void StopAll();

 private:
  struct entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread th;
  };
  std::mutex mu;
  std::list<entry> tasks;
  bool closed = false;
};

// Waits d unless stop is requested first; true when the full time passed.
bool sleepUnlessStopped(std::stop_token st, std::chrono::milliseconds d);

}  // namespace media
