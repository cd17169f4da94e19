// G.722 codec wrapper: 20 ms frames of 320 samples at 16 kHz, 160 bytes.

#include <mutex>

#include "media/codec.h"
#include "media/g722/g722.h"

namespace media {
namespace {

constexpr int kG722FrameSamples = 320;
// Bounds one payload at 80 ms of audio, since 160 bytes carry 20 ms; it decodes to 1280 samples,
// well within kMaxDecoded.
constexpr std::size_t kG722MaxPayload = 640;

class g722Codec final : public Codec {
 public:
  int Channels() const override { return 1; }
  // RFC 3551: G.722 is announced with an 8000 Hz clock.
  int ClockRate() const override { return 8000; }
  int FrameSize() const override { return kG722FrameSamples; }
  std::string Name() const override { return "G722"; }
  std::uint8_t PayloadType() const override { return 9; }
  std::string RTPMap() const override { return "G722/8000"; }
  int SampleRate() const override { return 16000; }
  // Counted in ticks of the 8000 Hz RTP clock, not in samples: 20 ms is 160 ticks although the
  // frame holds 320 samples.
  int TimestampStep() const override { return 160; }

  base::Result<std::size_t> EncodeTo(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) override {
    // Only a whole frame is accepted; Engine::FeedMic cuts the microphone audio to FrameSize() and
    // keeps the remainder for its next call. Refusing before the lock leaves the encoder state
    // untouched.
    if (pcm.size() != kG722FrameSamples)
      return base::Fail(
          base::Errorf("G.722 每帧需要 {} 个样本，实际 {}", kG722FrameSamples, pcm.size()));
    if (out.size() < kG722FrameSamples / 2) return base::Fail(base::Error::New("编码缓冲不足"));
    std::lock_guard lock(encMu);
    return enc.Encode(pcm, out.first(kG722FrameSamples / 2));
  }

  base::Result<std::size_t> DecodeTo(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) override {
    if (payload.empty()) return base::Fail(base::Error::New("G.722 负载为空"));
    if (payload.size() > kG722MaxPayload)
      return base::Fail(base::Errorf("G.722 负载过长（{} 字节）", payload.size()));
    // Each payload byte yields two samples, so 160 bytes need room for 320.
    if (out.size() < payload.size() * 2) return base::Fail(base::Error::New("解码缓冲不足"));
    std::lock_guard lock(decMu);
    return dec.Decode(payload, out.first(payload.size() * 2));
  }

  void Reset() override {
    {
      // The inner scope releases encMu before decMu is taken, so a reset waiting for a running
      // decode does not hold up the encoder.
      std::lock_guard lock(encMu);
      enc.Reset();
    }
    std::lock_guard lock(decMu);
    dec.Reset();
  }

 private:
  std::mutex encMu;
  std::mutex decMu;
  g722::Encoder enc;
  g722::Decoder dec;
};

}  // namespace

std::shared_ptr<Codec> NewG722Codec() { return std::make_shared<g722Codec>(); }

}  // namespace media
