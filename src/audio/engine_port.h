#pragma once
// What the device layer needs of a call's audio engine. The device callback
// thread pulls playout and pushes microphone samples through it directly;
// the manager reads the rate and mute state and installs two listeners.
// The media engine is adapted to this in one small class (see manager.h).

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace audio {

class CallEngine {
 public:
  virtual ~CallEngine() = default;
  // The negotiated codec rate in Hz.
  virtual int SampleRate() const = 0;
  virtual bool PlayoutMuted() const = 0;
  // Fills all of `out`, with silence where nothing was received.
  virtual void ReadPlayback(std::span<std::int16_t> out) = 0;
  virtual void FeedMic(std::span<const std::int16_t> mic) = 0;
  // The socket the playout's packets arrive on, or -1: the device loop
  // may wake when one comes, so that the playout is read at once.
  virtual int ReceiveFd() { return -1; }
  // Digits received from the far end; rate changes of the negotiated codec.
  virtual void SetDTMFListener(std::function<void(const std::string& digit)> fn) = 0;
  virtual void SetRateListener(std::function<void(int rate)> fn) = 0;
  // What makes two ports the same engine (an adapter names what it wraps).
  virtual const void* key() const { return this; }
};

// The rate a call stream runs at for this engine: its rate when that is
// 8000 or 16000 Hz, else 8000 Hz (also without an engine).
inline int streamRateOf(const CallEngine* e) {
  if (!e) return 8000;
  int r = e->SampleRate();
  return (r == 8000 || r == 16000) ? r : 8000;
}

}  // namespace audio
