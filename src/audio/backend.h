#pragma once
// Sound-device input and output for the device manager, on PulseAudio.
//
// One connection to the sound server (a pa_context on one
// pa_threaded_mainloop) serves device enumeration, the call stream and the
// tone player: their callbacks all run on libpulse's one callback thread.
// libpulse itself is loaded when the backend is created (pulse_lib.h).

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// A device identifier: the sink/source name zero-padded to 256 bytes,
// written as 512 lower-case hex digits. Longer names are cut to 256 bytes.
std::string encodeDeviceID(std::string_view name);
base::Result<std::array<std::uint8_t, 256>> parseDeviceID(std::string_view id);
// The device name inside a parsed identifier (up to its first zero byte).
std::string deviceName(const std::array<std::uint8_t, 256>& raw);

// The call stream's per-period work, shared by the device callback and tests:
// playout from the engine to the speaker, microphone through the processor
// into the engine. Buffers are allocated once; onPeriod allocates nothing.
class callStream {
 public:
  static constexpr std::size_t kMaxFrames = 4096;
  callStream(std::shared_ptr<CallEngine> engine, std::unique_ptr<preprocessor> prep);
  ~callStream();
  // `out`/`in` are 16-bit little-endian byte buffers of the given sizes.
  void onPeriod(std::uint8_t* out, std::size_t outBytes, const std::uint8_t* in, std::size_t inBytes,
                std::size_t frames);
  // Closes the processor; the caller guarantees no period runs any more.
  void closeProcessor();
  bool hasProcessor() const { return prep_ != nullptr; }

 private:
  std::shared_ptr<CallEngine> engine_;
  std::unique_ptr<preprocessor> prep_;
  std::vector<std::int16_t> playBuf_;
  std::vector<std::int16_t> micBuf_;
};

// Collects the record stream's fragments, whatever their sizes, into whole
// periods in a fixed buffer of one period; a hole in the stream counts as
// silence. push hands each completed period to `fn` in stream order: a
// fragment holding whole periods straight from its own bytes, the rest
// through the buffer. Nothing is allocated after construction.
class periodCollector {
 public:
  explicit periodCollector(std::size_t periodBytes) : buf_(periodBytes) {}
  std::size_t periodBytes() const { return buf_.size(); }
  // Bytes of an unfinished period held now.
  std::size_t pending() const { return have_; }

  template <class F>
  void push(const std::uint8_t* p, std::size_t n, F&& fn) {
    const std::size_t period = buf_.size();
    while (n > 0) {
      if (have_ == 0 && p && n >= period) {
        fn(p);
        p += period;
        n -= period;
        continue;
      }
      std::size_t take = std::min(n, period - have_);
      if (p) {
        std::memcpy(buf_.data() + have_, p, take);
        p += take;
      } else {
        std::memset(buf_.data() + have_, 0, take);
      }
      have_ += take;
      n -= take;
      if (have_ == period) {
        have_ = 0;
        fn(static_cast<const std::uint8_t*>(buf_.data()));
      }
    }
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t have_ = 0;
};

// Writes one period of a tone: each tone sample fills one frame on every
// channel, starting at `pos`. Returns true when a one-shot tone reached its
// end (the rest of `out` is left alone); a looping tone wraps around.
bool toneFill(std::span<std::int16_t> out, int channels, const std::vector<std::int16_t>& pcm, std::size_t& pos,
              bool loop);

}  // namespace audio
