// Opus over libopus: mono at 8000 Hz, VOIP application, 16 kbit/s. The
// codec is announced as opus/48000/2 (RFC 7587) but coded as mono 8 kHz;
// a 20 ms frame of 160 samples advances the RTP timestamp by 960.

#include "media/opus_codec.h"

#include <algorithm>
#include <mutex>

#include <opus.h>

namespace media {

OpusEncoder* sp_opus_encoder_new(int rate, int channels, int* err) {
  return opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, err);
}

// Passes on the libopus status, which is 0 (OPUS_OK) on success.
int sp_opus_set_bitrate(OpusEncoder* enc, int bitsPerSecond) {
  return opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitsPerSecond));
}

int sp_opus_reset_encoder(OpusEncoder* enc) { return opus_encoder_ctl(enc, OPUS_RESET_STATE); }

int sp_opus_reset_decoder(OpusDecoder* dec) { return opus_decoder_ctl(dec, OPUS_RESET_STATE); }

namespace {

constexpr int kOpusFrameSamples = 160;   // 20 ms at 8 kHz
constexpr int kOpusMaxPacket = 1275;     // largest Opus frame
// Counted in decoded samples; 120 ms is the longest an Opus packet may last. TimestampStep's 960
// is a different unit, ticks of the 48000 Hz RTP clock.
constexpr int kOpusMaxDecode = 960;      // 120 ms at 8 kHz

// Owns one encoder and one decoder handle, each used under its own mutex, so encoding and decoding
// may run at once while two encodes take turns. Copying is disabled because two copies would
// destroy the same handles.
class opusCodec final : public Codec {
 public:
  opusCodec(OpusEncoder* e, OpusDecoder* d) : enc(e), dec(d) {}
  ~opusCodec() override {
    // The process table keeps its codec until exit; codecs made elsewhere
    // (tests) free their handles here.
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
  }
  opusCodec(const opusCodec&) = delete;
  opusCodec& operator=(const opusCodec&) = delete;

  int Channels() const override { return 2; }
  int ClockRate() const override { return 48000; }
  int FrameSize() const override { return kOpusFrameSamples; }
  std::string Name() const override { return "opus"; }
  std::uint8_t PayloadType() const override { return 96; }
  std::string RTPMap() const override { return "opus/48000/2"; }
  int SampleRate() const override { return 8000; }
  // 160 samples at 8000 Hz span 160 * 48000 / 8000 = 960 RTP ticks, so this must change together
  // with FrameSize.
  int TimestampStep() const override { return 960; }

  base::Result<std::size_t> EncodeTo(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) override {
    // opus_encode is told a fixed sample count rather than the span's size, so a shorter input
    // would be read past its end.
    if (pcm.size() != kOpusFrameSamples)
      return base::Fail(
          base::Errorf("Opus 每帧需要 {} 个样本，实际 {}", kOpusFrameSamples, pcm.size()));
    // Less room would make the encoder squeeze the frame: the same packet
    // as Encode's needs its full room.
    if (out.size() < static_cast<std::size_t>(kOpusMaxPacket)) return base::Fail(base::Error::New("编码缓冲不足"));
    int n;
    {
      std::lock_guard lock(encMu);
      n = opus_encode(enc, pcm.data(), kOpusFrameSamples, out.data(), kOpusMaxPacket);
    }
    if (n < 0) return base::Fail(base::Errorf("opus_encode 失败: {}", n));
    return static_cast<std::size_t>(n);
  }

  base::Result<std::size_t> DecodeTo(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) override {
    // libopus treats an empty payload as a lost packet and would return concealed audio instead of
    // an error.
    if (payload.empty()) return base::Fail(base::Error::New("空的 Opus 负载"));
    const int room = static_cast<int>(std::min<std::size_t>(out.size(), kOpusMaxDecode));
    int n;
    {
      std::lock_guard lock(decMu);
      n = opus_decode(dec, payload.data(), static_cast<opus_int32>(payload.size()), out.data(), room, 0);
    }
    // A 40 ms packet needs 320 samples, so an output of 160 fails here. With the full 960 on
    // offer, the output size is not to blame and the general error below applies.
    if (n == OPUS_BUFFER_TOO_SMALL && room < kOpusMaxDecode) return base::Fail(base::Error::New("解码缓冲不足"));
    if (n < 0) return base::Fail(base::Errorf("opus_decode 失败: {}", n));
    return static_cast<std::size_t>(n);
  }

  std::size_t DecodePLCTo(int n, std::span<std::int16_t> out) override {
    if (n < 1 || n > kOpusMaxDecode) return 0;
    // A short output trims the request. libopus conceals only in steps of 2.5 ms, 20 samples at
    // 8000 Hz, so 160 trimmed to 90 is refused and yields 0.
    n = std::min(n, static_cast<int>(out.size()));
    if (n < 1) return 0;
    int got;
    {
      std::lock_guard lock(decMu);
      got = opus_decode(dec, nullptr, 0, out.data(), n, 0);
    }
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  // The locks are taken one after the other, never together, so no lock order arises, but another
  // thread's call may run between the two resets.
  void Reset() override {
    {
      std::lock_guard lock(encMu);
      sp_opus_reset_encoder(enc);
    }
    std::lock_guard lock(decMu);
    sp_opus_reset_decoder(dec);
  }

 private:
  std::mutex encMu;
  std::mutex decMu;
  OpusEncoder* enc;
  OpusDecoder* dec;
};

}  // namespace

// Until the codec object exists, each failing step must destroy the handles made before it;
// afterwards the destructor frees both. Encoder and decoder share one rate, and opusCodec's frame
// constants are counted at 8000 Hz.
base::Result<std::shared_ptr<Codec>> newOpusCodecWith(int rate, int bitrate) {
  int err = 0;
  OpusEncoder* enc = sp_opus_encoder_new(rate, 1, &err);
  if (err != OPUS_OK || enc == nullptr) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return base::Fail(base::Errorf("opus_encoder_create 失败: {}", err));
  }
  if (int rc = sp_opus_set_bitrate(enc, bitrate); rc != 0) {
    opus_encoder_destroy(enc);
    return base::Fail(base::Errorf("设置 Opus 码率失败: {}", rc));
  }
  OpusDecoder* dec = opus_decoder_create(rate, 1, &err);
  if (err != OPUS_OK || dec == nullptr) {
    if (dec != nullptr) opus_decoder_destroy(dec);
    opus_encoder_destroy(enc);
    return base::Fail(base::Errorf("opus_decoder_create 失败: {}", err));
  }
  return std::shared_ptr<Codec>(std::make_shared<opusCodec>(enc, dec));
}

// At 16000 bit/s a 20 ms frame averages about 40 bytes.
base::Result<std::shared_ptr<Codec>> newOpusCodec() { return newOpusCodecWith(8000, 16000); }

}  // namespace media
