#pragma once
// The sound devices as the GUI uses them: call tones, key tones, the
// readiness notice, the device lists and choices of the settings page and
// the audio processing switches. Every operation but Devices only queues a
// command for the device worker and returns at once; commands run in the
// order queued. The start-up code adapts the audio device manager to it.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/call_tones.h"
#include "core/records.h"

namespace ui {

// The call tones (ring on the ring speaker or the default device, ringback,
// busy, hang-up, stop) are the TonePlayer's.
class AudioDevices : public core::TonePlayer {
 public:
  // The key tone of 0-9, "*", "#" or A-D; other characters are ignored.
  virtual void PlayDTMF(std::string_view digit) = 0;
  // Runs fn once the device set-up has finished (at once when it has), on
  // the set-up task or the caller's thread.
  virtual void OnReady(std::function<void()> fn) = 0;
  virtual bool Ready() = 0;

  // The device choice of the settings page. A device layer that offers no
  // choice (tones only) lists nothing and ignores the choices.
  // Microphones and speakers in enumeration order; both empty while there is
  // no backend. May wait for the sound server: never on the UI thread.
  virtual std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Devices() { return {}; }
  // A running call stream restarts on the new device.
  virtual void SetMic(const std::string& /*id*/) {}
  virtual void SetSpeaker(const std::string& /*id*/) {}
  // Used from the next ring tone on.
  virtual void SetRingSpeaker(const std::string& /*id*/) {}
  // Echo cancellation, noise suppression, gain control: from the next call
  // stream on.
  virtual void SetPreprocess(const core::AudioPreprocess& /*p*/) {}
  virtual bool PreprocessSupported() { return false; }
};

}  // namespace ui
