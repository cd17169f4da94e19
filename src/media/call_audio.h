#pragma once
// The sound devices as the SIP user agent's calls use them: a call attaches
// its audio engine while it carries audio and detaches it when it ends,
// beeps once when it is answered by itself, and the user agent passes device
// choices on. The audio device manager implements it; start-up code hands
// it to the user agent, which links no device code of its own.
//
// Every operation may be called from any thread and returns without waiting
// for a device.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace media {

class Engine;

// One microphone or speaker: the device's identifier and its shown name.
struct AudioDevice {
  std::string ID;
  std::string Name;
  bool operator==(const AudioDevice&) const = default;
};
// (microphones, speakers), each headed by the system default entry.
using AudioDeviceLists = std::pair<std::vector<AudioDevice>, std::vector<AudioDevice>>;

class CallAudio {
 public:
  virtual ~CallAudio() = default;
  // Feeds the devices to `engine` and the engine's playout to the devices,
  // in place of any engine attached before; attaching the same engine again
  // is recognised.
  virtual void AttachEngine(std::shared_ptr<Engine> engine) = 0;
  // Lets go of the attached engine and stops the call stream.
  virtual void DetachEngine() = 0;
  // The short tone of a call answered by itself.
  virtual void PlayBeep() = 0;
  virtual void SetMic(const std::string& id) = 0;
  virtual void SetSpeaker(const std::string& id) = 0;
  virtual AudioDeviceLists Devices() = 0;
};

}  // namespace media
