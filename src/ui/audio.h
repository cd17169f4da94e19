#pragma once
// The sound devices as the GUI uses them: call tones, key tones and the
// readiness notice. Every operation only queues a command for the device
// worker and returns at once; commands run in the order queued. The start-up
// code adapts the audio device manager to it.

#include <functional>
#include <string_view>

namespace ui {

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // The ringtone, looped, on the ring speaker (or the default device).
  virtual void PlayRing() = 0;
  // The local ringback tone, looped, on the speaker.
  virtual void PlayRingback() = 0;
  // Busy and hang-up tones, once, on the speaker.
  virtual void PlayBusy() = 0;
  virtual void PlayHangup() = 0;
  // Stops whatever tone is playing.
  virtual void StopRing() = 0;
  // The key tone of 0-9, "*", "#" or A-D; other characters are ignored.
  virtual void PlayDTMF(std::string_view digit) = 0;
  // Runs fn once the device set-up has finished (at once when it has), on
  // the set-up task or the caller's thread.
  virtual void OnReady(std::function<void()> fn) = 0;
  virtual bool Ready() = 0;
};

}  // namespace ui
