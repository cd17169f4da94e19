#include "media/g711.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "media/codec.h"

namespace media {
namespace g711 {
namespace {

// Segment number (0..7) of a magnitude, 8 when it is above the last
// segment's end. A-law works on 13-bit magnitudes, µ-law on 14-bit biased
// ones.
int segment(int mag, int firstEnd) {
  int seg = 0;
  for (int end = firstEnd; seg < 8 && mag > end; end = end * 2 + 1) ++seg;
  return seg;
}

}  // namespace

std::uint8_t LinearToALaw(std::int16_t pcm) {
  int v = pcm >> 3;  // 13-bit
  int mask;
  if (v >= 0) {
    mask = 0xD5;  // sign bit set, even bits inverted
  } else {
    mask = 0x55;
    v = -v - 1;
  }
  const int seg = segment(v, 0x1F);
  int code;
  if (seg >= 8) {
    code = 0x7F;
  } else {
    code = seg << 4;
    code |= (seg < 2 ? (v >> 1) : (v >> seg)) & 0x0F;
  }
  return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t ALawToLinear(std::uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) {
    t += 8;
  } else {
    t += 0x108;
    t <<= seg - 1;
  }
  return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

namespace {
constexpr int kULawBias = 0x84;
constexpr int kULawClip = 8159;
}  // namespace

std::uint8_t LinearToULaw(std::int16_t pcm) {
  int v = pcm >> 2;  // 14-bit
  int mask;
  if (v < 0) {
    // Negative magnitudes in one's complement, as for A-law (ITU-T G.191).
    v = -v - 1;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (v > kULawClip) v = kULawClip;
  v += kULawBias >> 2;
  const int seg = segment(v, 0x3F);
  if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  const int code = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
  return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t ULawToLinear(std::uint8_t code) {
  const int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + kULawBias;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) ? (kULawBias - t) : (t - kULawBias));
}

}  // namespace g711

namespace {

// The expansion of every code, built once per law.
using expandTable = std::array<std::int16_t, 256>;
expandTable buildExpansion(std::int16_t (*expand)(std::uint8_t)) {
  expandTable v{};
  for (int c = 0; c < 256; ++c) v[c] = expand(static_cast<std::uint8_t>(c));
  return v;
}
// The compression of every input, built once: A-law looks at the top 13
// bits of a sample, µ-law at the top 14.
struct compressTables {
  std::array<std::uint8_t, 8192> a{};
  std::array<std::uint8_t, 16384> u{};
  compressTables() {
    for (int v = -4096; v < 4096; ++v) a[v + 4096] = g711::LinearToALaw(static_cast<std::int16_t>(v * 8));
    for (int v = -8192; v < 8192; ++v) u[v + 8192] = g711::LinearToULaw(static_cast<std::int16_t>(v * 4));
  }
};
const compressTables& compression() {
  static const compressTables t;
  return t;
}

const expandTable& expansion(bool muLaw) {
  static const expandTable a = buildExpansion(&g711::ALawToLinear);
  static const expandTable u = buildExpansion(&g711::ULawToLinear);
  return muLaw ? u : a;
}

// G.711 codec: one byte per sample at 8000 Hz, no coding state.
class g711Codec final : public Codec {
 public:
  g711Codec(std::string name, std::uint8_t pt, bool muLaw)
      : name_(std::move(name)), pt_(pt), muLaw_(muLaw) {}

  int Channels() const override { return 1; }
  int ClockRate() const override { return 8000; }
  int FrameSize() const override { return 160; }
  std::string Name() const override { return name_; }
  std::uint8_t PayloadType() const override { return pt_; }
  std::string RTPMap() const override { return fmt::format("{}/8000", name_); }
  int SampleRate() const override { return 8000; }
  int TimestampStep() const override { return 160; }

  base::Result<std::size_t> EncodeTo(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) override {
    if (out.size() < pcm.size()) return base::Fail(base::Error::New("编码缓冲不足"));
    const auto& t = compression();
    if (muLaw_) {
      for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = t.u[(pcm[i] >> 2) + 8192];
    } else {
      for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = t.a[(pcm[i] >> 3) + 4096];
    }
    return pcm.size();
  }

  base::Result<std::size_t> DecodeTo(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) override {
    if (out.size() < payload.size()) return base::Fail(base::Error::New("解码缓冲不足"));
    const auto& table = expansion(muLaw_);
    for (std::size_t i = 0; i < payload.size(); ++i) out[i] = table[payload[i]];
    return payload.size();
  }

 private:
  std::string name_;
  std::uint8_t pt_;
  bool muLaw_;
};

}  // namespace

std::shared_ptr<Codec> NewG711Codec(std::string name, std::uint8_t pt, bool muLaw) {
  return std::make_shared<g711Codec>(std::move(name), pt, muLaw);
}

}  // namespace media
