#pragma once
// Audio codecs of the phone and the process-wide codec table.
//
// Every audio call encodes and decodes through one Codec. The table holds
// PCMA, PCMU, G722 and, when libopus could be set up at start-up, opus. The
// codec objects are shared by all engines (the phone runs one call at a
// time); each engine resets its codec when it starts and whenever the codec
// or the remote stream changes.
//
// Threads: G.711 is stateless. G.722 and Opus guard their encoder and their
// decoder with two separate locks (encMu, decMu), so the device thread's
// Encode and the receive task's Decode never wait for each other; Reset takes
// the two locks one after the other, never both at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace media {

// One audio codec. Samples are always mono, signed 16-bit, at SampleRate().
class Codec {
 public:
  virtual ~Codec() = default;

  // Channel count written into the SDP rtpmap line.
  virtual int Channels() const = 0;
  // RTP clock rate in Hz, as written into the SDP.
  virtual int ClockRate() const = 0;
  // Decodes one RTP payload (DecodeTo into a buffer of its own).
  virtual base::Result<std::vector<std::int16_t>> Decode(std::span<const std::uint8_t> payload);
  // Encodes one frame (EncodeTo into a buffer of its own).
  virtual base::Result<std::vector<std::uint8_t>> Encode(std::span<const std::int16_t> pcm);
  // Samples per 20 ms frame at SampleRate().
  virtual int FrameSize() const = 0;
  // Encoding name as written into the SDP ("PCMA", "PCMU", "G722", "opus").
  virtual std::string Name() const = 0;
  // Static payload type used in offers.
  virtual std::uint8_t PayloadType() const = 0;
  // "encoding/clock[/channels]".
  virtual std::string RTPMap() const = 0;
  // Sampling rate of the PCM that Encode takes and Decode gives.
  virtual int SampleRate() const = 0;
  // RTP timestamp increment per encoded frame.
  virtual int TimestampStep() const = 0;

  // The call path's forms of Encode and Decode: they write into the
  // caller's buffer and return the count written, so a frame costs no
  // allocation. They fail as Encode and Decode do, and with "编码缓冲不足"
  // or "解码缓冲不足" when `out` cannot take the result (kMaxPayload bytes
  // and kMaxDecoded samples always can).
  virtual base::Result<std::size_t> EncodeTo(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) = 0;
  virtual base::Result<std::size_t> DecodeTo(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) = 0;

  // Returns the encoder and the decoder to their initial state. A codec
  // without coding state (G.711) keeps the default, which does nothing.
  virtual void Reset() {}
  // Up to n samples of concealment audio for one lost packet, or nothing.
  // Only a codec with its own loss concealment (Opus) gives any; the engine
  // fills the rest with silence.
  // (DecodePLCTo into a buffer of its own).
  virtual std::vector<std::int16_t> DecodePLC(int n);
  // The same into out (at most out.size() samples); the count written.
  virtual std::size_t DecodePLCTo(int /*n*/, std::span<std::int16_t> /*out*/) { return 0; }

  // Room that always takes one encoded frame (the largest Opus packet)...
  static constexpr std::size_t kMaxPayload = 1275;
  // ... and the samples of any payload a datagram can carry (a G.711 or
  // G.722 payload below 2048 bytes; Opus gives at most 960).
  static constexpr std::size_t kMaxDecoded = 4096;
};

// G.711 A-law ("PCMA", muLaw false) or µ-law ("PCMU", muLaw true).
std::shared_ptr<Codec> NewG711Codec(std::string name, std::uint8_t pt, bool muLaw);

// G.722 at 64 kbit/s with a new encoder and decoder in the initial state.
std::shared_ptr<Codec> NewG722Codec();

// Opus over libopus: mono at 8000 Hz, VOIP application, 16 kbit/s.
// Fails with "opus_encoder_create 失败: %d", "设置 Opus 码率失败: %d" or
// "opus_decoder_create 失败: %d".
base::Result<std::shared_ptr<Codec>> newOpusCodec();

// An ordered codec table with the error of a failed Opus set-up (empty
// when Opus is present).
struct CodecTableData {
  std::vector<std::shared_ptr<Codec>> codecs;
  base::Error opusErr;
};

// Builds a table: PCMA, PCMU, G722, then the codec that makeOpus returns,
// or its error remembered. The process table uses newOpusCodec; tests pass
// a failing maker.
using OpusMaker = base::Result<std::shared_ptr<Codec>> (*)();
CodecTableData BuildCodecTable(OpusMaker makeOpus);

// The process-wide table, built on first use (before the first engine) and
// never changed afterwards. The first entry (PCMA) is the codec a new
// engine starts with.
const std::vector<std::shared_ptr<Codec>>& CodecTable();

// The error of the failed Opus set-up of the process table, or an empty
// error when Opus is in the table. Each new engine logs the warning
// "Opus 编解码器不可用" with it while it is set.
const base::Error& OpusInitError();

// Names of the process table joined by "," (PCMA,PCMU,G722,opus).
std::string codecSummary();
// The same for a given table.
std::string codecSummary(const std::vector<std::shared_ptr<Codec>>& table);

// Lookups in the process table: by encoding name ignoring case, and by
// static payload type. nullptr when no codec matches.
std::shared_ptr<Codec> FindCodecByName(std::string_view name);
std::shared_ptr<Codec> FindCodecByPT(std::uint8_t pt);

}  // namespace media
