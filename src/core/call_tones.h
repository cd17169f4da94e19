#pragma once
// What the end and the course of a call mean to the person at the phone:
// the call tones (the ringtone while a call comes in, the local ringback
// while an outgoing call rings without early media, busy or hang-up at the
// end) and the text of a failed call's reason. The desktop GUI and a
// headless phone follow the same rules: the GUI feeds `CallTones` the
// events it shows, a headless phone feeds it the Bus (`FollowCallTones`).

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bus.h"

namespace core {

// The reason of a failed call starts with the SIP status 486 or 600.
bool IsBusyReason(const std::string& reason);
// What a failed call's notice says: a SIP status line as its code and the
// Chinese for it ("404 号码不存在"); any other reason as it is.
std::string CallFailureText(const std::string& reason);

// The sound device's tones. Each call only queues a command and returns.
class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  // The ringtone, looped, on the ring device.
  virtual void PlayRing() = 0;
  // The local ringback tone, looped, on the speaker.
  virtual void PlayRingback() = 0;
  // Once, on the speaker.
  virtual void PlayBusy() = 0;
  virtual void PlayHangup() = 0;
  // Stops whatever tone is playing.
  virtual void StopRing() = 0;
};

// The tones of the calls' events, given in the order the Bus published
// them. One thread at a time.
class CallTones final {
 public:
  explicit CallTones(TonePlayer& player) : player_(player) {}
  void OnEvent(const std::string& name, const nlohmann::json& data);
  // The local ringback plays (no early media).
  bool RingbackOn() const { return ringbackOn_; }

 private:
  TonePlayer& player_;
  // The call that rings or talks now; the ringback follows only its events.
  std::string active_;
  bool ringbackOn_ = false;
};

// Plays the tones of the Bus's call events until `st` is asked to stop or
// the subscription closes. For a phone with no window of its own: the
// desktop GUI plays them itself.
void FollowCallTones(const Subscription& sub, TonePlayer& player, std::stop_token st);

}  // namespace core
