// Opus over libopus: mono at 8000 Hz, VOIP application, 16 kbit/s. The
// codec is announced as opus/48000/2 (RFC 7587) but coded as mono 8 kHz;
// a 20 ms frame of 160 samples advances the RTP timestamp by 960.

#include "media/opus_codec.h"

#include <mutex>

#include <opus.h>

namespace media {

OpusEncoder* sp_opus_encoder_new(int rate, int channels, int* err) {
  return opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, err);
}

int sp_opus_set_bitrate(OpusEncoder* enc, int bitsPerSecond) {
  return opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitsPerSecond));
}

int sp_opus_reset_encoder(OpusEncoder* enc) { return opus_encoder_ctl(enc, OPUS_RESET_STATE); }

int sp_opus_reset_decoder(OpusDecoder* dec) { return opus_decoder_ctl(dec, OPUS_RESET_STATE); }

namespace {

constexpr int kOpusFrameSamples = 160;   // 20 ms at 8 kHz
constexpr int kOpusMaxPacket = 1275;     // largest Opus frame
constexpr int kOpusMaxDecode = 960;      // 120 ms at 8 kHz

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
  int TimestampStep() const override { return 960; }

  base::Result<std::vector<std::uint8_t>> Encode(std::span<const std::int16_t> pcm) override {
    if (pcm.size() != kOpusFrameSamples)
      return base::Fail(
          base::Errorf("Opus 每帧需要 {} 个样本，实际 {}", kOpusFrameSamples, pcm.size()));
    std::vector<std::uint8_t> out(kOpusMaxPacket);
    int n;
    {
      std::lock_guard lock(encMu);
      n = opus_encode(enc, pcm.data(), kOpusFrameSamples, out.data(), kOpusMaxPacket);
    }
    if (n < 0) return base::Fail(base::Errorf("opus_encode 失败: {}", n));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  base::Result<std::vector<std::int16_t>> Decode(std::span<const std::uint8_t> payload) override {
    if (payload.empty()) return base::Fail(base::Error::New("空的 Opus 负载"));
    std::vector<std::int16_t> out(kOpusMaxDecode);
    int n;
    {
      std::lock_guard lock(decMu);
      n = opus_decode(dec, payload.data(), static_cast<opus_int32>(payload.size()), out.data(),
                      kOpusMaxDecode, 0);
    }
    if (n < 0) return base::Fail(base::Errorf("opus_decode 失败: {}", n));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  std::vector<std::int16_t> DecodePLC(int n) override {
    if (n < 1 || n > kOpusMaxDecode) return {};
    std::vector<std::int16_t> out(static_cast<std::size_t>(n));
    int got;
    {
      std::lock_guard lock(decMu);
      got = opus_decode(dec, nullptr, 0, out.data(), n, 0);
    }
    if (got <= 0) return {};
    out.resize(static_cast<std::size_t>(got));
    return out;
  }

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

base::Result<std::shared_ptr<Codec>> newOpusCodec() { return newOpusCodecWith(8000, 16000); }

}  // namespace media
