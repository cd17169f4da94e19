#pragma once
// Sound-device input and output for the device manager, on PulseAudio.
//
// One connection to the sound server (a pa_context on a pa_mainloop run by
// a thread of ours) serves device enumeration, the call stream and the
// tone player: their callbacks all run on libpulse's one callback thread.
// libpulse itself is loaded when the backend is created (pulse_lib.h).
//
// Its parts: the device identifiers (device_id.h), the call stream's
// period work (call_stream.h) and pacing rules (pacing.h), the tone fill
// (tone_fill.h), and the libpulse layer under them: the connection and its
// callback thread (pulse_conn.h) and the call stream's device
// (pulse_call.h).

#include <memory>
#include <string>

#include "audio/engine_port.h"
#include "audio/preprocess.h"
#include "audio/tones.h"
#include "base/error.h"
#include "media/call_audio.h"

namespace audio {

// The device records the user agent sees through media::CallAudio.
using AudioDevice = media::AudioDevice;
using DeviceLists = media::AudioDeviceLists;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Close() = 0;
  // (microphones, speakers), each headed by the system default entry.
  virtual DeviceLists Devices() = 0;
  virtual base::Status PlayTone(std::shared_ptr<const wavPCM> tone, bool loop, const std::string& deviceID) = 0;
  virtual base::Status Start(const std::string& mic, const std::string& speaker, std::shared_ptr<CallEngine> engine,
                             Preprocess sw) = 0;
  virtual void Stop() = 0;
  virtual void StopTone() = 0;
};

// The PulseAudio backend also answers this, for tests of its tone device.
class toneDeviceInfo {
 public:
  virtual ~toneDeviceInfo() = default;
  virtual bool toneDeviceOpen() = 0;
  // Tone devices opened so far (a reused device is not counted again).
  virtual int toneOpens() = 0;
  // Connections to the sound server opened so far.
  virtual int serverConnections() = 0;
};

// Loads libpulse and opens the connection to the sound server; fails at
// once when none runs. `library` names the shared object to load.
base::Result<std::unique_ptr<Backend>> newBackend();
base::Result<std::unique_ptr<Backend>> newBackendFrom(const std::string& library);
// Starts loading libpulse in the background, so that the backend set up
// later finds it loaded; returns at once. A failure shows at newBackend.
void PreloadBackend();

}  // namespace audio
