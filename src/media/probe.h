#pragma once
// The per-call media probe of the diagnostic mode (non-empty
// SIP_PHONE_AUDIODUMP): per-second statistics of the receive path, playout
// reads and microphone for the first 30 s, totals at the end, and three WAV
// recordings (received, played, microphone) of the call's first minute in
// the "logs" folder under the per-user configuration folder.
//
// It needs nothing of the device layer (base, logx, platform only): the
// call engine owns one per call.
// Feeding never waits: every recording has its own writer (a serial queue
// on the executor) of at most 512 blocks and drops blocks rather than wait
// for the disk. The statistics come from a timer on the executor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/executor.h"

namespace media {

// One recording: a 44-byte WAV header, then 16-bit mono samples, at most
// 60 s at the current rate. The header is completed by close().
class wavDump {
 public:
  static base::Result<std::unique_ptr<wavDump>> newWavDump(const std::string& path);
  ~wavDump();
  wavDump(const wavDump&) = delete;
  wavDump& operator=(const wavDump&) = delete;

  // On the producer's thread; never waits.
  void write(std::span<const std::int16_t> samples);
  void setRate(int rate);
  int Rate() const { return rate.load(); }
  std::int64_t Bytes() const { return bytes.load(); }
  void close();

 private:
  wavDump() = default;
  std::int64_t maxBytes() const { return 120 * std::int64_t(rate.load()); }
  void writeFile(const std::vector<std::int16_t>& block);

  int f = -1;
  std::string path;
  std::mutex mu;  // closed, and the hand-over to the writer
  bool closed = false;
  std::atomic<std::int64_t> bytes{0};
  std::vector<std::uint8_t> buf;  // the writer's
  std::atomic<std::int32_t> rate{8000};
  base::Strand writer{"wav", 512};  // last: drained before the rest goes
};

// What the probe reads from its call engine (under the engine's playout lock).
struct ProbeView {
  std::function<std::int64_t()> depth;    // samples now in the playout buffer
  std::function<std::int64_t()> trimmed;  // samples trimmed since the call began
  std::function<double()> micGain;        // 1.0 = unchanged
};

class mediaProbe {
 public:
  // Null unless SIP_PHONE_AUDIODUMP is set (read on every call).
  static std::unique_ptr<mediaProbe> newMediaProbe(int port);
  ~mediaProbe();
  mediaProbe(const mediaProbe&) = delete;
  mediaProbe& operator=(const mediaProbe&) = delete;

  void start(ProbeView engine);
  void close();

  void addPkt();
  void writeRx(std::span<const std::int16_t> samples);
  void writeFill(int count);
  void addRead(int requested, int delivered);
  void writePlay(std::span<const std::int16_t> samples);
  void writeMic(std::span<const std::int16_t> samples);
  void setRate(int rate);

  // For tests.
  bool hasRecordings() const { return rx || play || mic; }
  int reports() const { return second.load(); }

 private:
  mediaProbe() = default;
  // Arms the next report one second after the last (under mu).
  void armLocked();
  void tick(std::stop_token st);
  void report();

  int port = 0;
  std::unique_ptr<wavDump> rx, play, mic;
  std::chrono::steady_clock::time_point startAt{};
  std::atomic<int> second{0};
  std::atomic<std::int64_t> rxAudio{0}, rxFill{0}, rdCalls{0}, rdReq{0}, rdGot{0}, rxPkts{0}, micSamples{0},
      micPeak{0}, micSumSq{0};
  std::atomic<std::int64_t> totRx{0}, totFill{0}, totRead{0}, totReq{0};
  ProbeView eng;
  std::mutex mu;  // stop, started, nextAt
  bool stop = false;
  bool started = false;
  std::chrono::steady_clock::time_point nextAt{};
  std::once_flag closeOnce;
  base::TaskGroup timer{"probe"};  // last: joined before the rest goes
};

// The dump folder: "logs" under "zuro-dad-eroza" in the per-user
// configuration folder, or "." when that cannot be determined.
std::filesystem::path logDir();
// Deletes the recordings of every other port in `folder`; errors are ignored.
void cleanOldDumps(const std::filesystem::path& folder, int port);

}  // namespace media
