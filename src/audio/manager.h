#pragma once
// The process's single owner of the sound devices.
//
// Manager remembers the chosen microphone, speaker and ring device, runs the
// duplex call stream between the devices and the attached call engine,
// plays tones and reports whether audio is available. Every device
// operation runs in request order on one serial queue of the executor that
// holds at most 32 waiting commands; callers never wait for a device. Failures are logged, never returned:
// Ready() and the OnReady notice are the only failure signals.
//
// Threads: any task may call the public operations. mu guards the fields
// and is never held while calling the backend, an engine or a callback
// (enqueue holds it across the non-blocking put). The call stream's device
// thread talks to the engine directly and never touches the manager.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backend.h"
#include "audio/engine_port.h"
#include "audio/preprocess.h"
#include "base/executor.h"
#include "core/call_tones.h"
#include "core/interfaces.h"
#include "media/call_audio.h"

namespace media {
class Engine;
}

namespace audio {

using BackendFactory = std::function<base::Result<std::unique_ptr<Backend>>()>;

// The manager is the user agent's media::CallAudio: calls attach their
// engines to it and pass the device choices on. It plays the call tones of
// a phone without a window of its own (core::FollowCallTones).
class Manager final : public media::CallAudio, public core::TonePlayer {
 public:
  // Creates and starts the manager; waits at most `initWait` for the backend.
  static std::unique_ptr<Manager> NewManager(BackendFactory factory = newBackend,
                                             std::chrono::milliseconds initWait = std::chrono::seconds(2));
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void OnReady(std::function<void()> fn);
  bool Ready();
  DeviceLists Devices() override;
  void SetMic(const std::string& id) override;
  void SetSpeaker(const std::string& id) override;
  void SetRingSpeaker(const std::string& id);
  void SetPreprocess(Preprocess p);

  void AttachEngine(std::shared_ptr<CallEngine> engine);
  // A call's media engine; attaching the same engine again is recognised.
  void AttachEngine(std::shared_ptr<media::Engine> engine) override;
  void DetachEngine() override;

  void PlayRing() override;
  void PlayRingback() override;
  void PlayBusy() override;
  void PlayHangup() override;
  void PlayBeep() override;
  void PlayDTMF(std::string_view digit);
  void StopRing() override;
  void Close();

 private:
  Manager() = default;
  void initBackend(BackendFactory factory);
  void enqueue(std::function<void()> op);
  void startStreamFor(const std::shared_ptr<CallEngine>& engine);
  void stopStream();
  void restartStream();
  void restartStreamIfRateChanged(const std::shared_ptr<CallEngine>& engine);
  void playTone(std::shared_ptr<const wavPCM> tone, bool loop, bool ring);

  std::mutex mu;
  std::string micID;
  std::string speakerID;
  std::string ringSpeakerID;
  Preprocess preprocess;
  std::shared_ptr<CallEngine> engine;
  std::shared_ptr<Backend> backend;
  bool running = false;
  int streamRate = 0;
  bool initDone = false;
  bool closed = false;
  std::condition_variable signalCv;  // readyCh, under mu
  bool readyCh = false;
  std::vector<std::function<void()>> onReady;
  std::once_flag closeOnce;
  // Last members: their jobs use the others. The device commands, one at a
  // time in request order, at most 32 waiting.
  base::Strand cmds{"audio-devices", 32};
  // The backend's set-up (it may wait for the sound server).
  base::TaskGroup initTask{"audio-init"};
};

// The manager as the application core's AudioControl.
class Control : public core::AudioControl {
 public:
  explicit Control(Manager* m) : m(m) {}
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Devices() override;
  bool PreprocessSupported() override;
  bool Ready() override;
  void SetMic(const std::string& deviceId) override;
  void SetPreprocess(const core::AudioPreprocess& p) override;
  void SetRingSpeaker(const std::string& deviceId) override;
  void SetSpeaker(const std::string& deviceId) override;

 private:
  Manager* m;
};

// The media engine seen through the device layer's port.
std::shared_ptr<CallEngine> adaptEngine(std::shared_ptr<media::Engine> engine);

}  // namespace audio
