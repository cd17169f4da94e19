/*
 * Turns WAV bytes and a frequency table into the 16-bit PCM that the process shares. mustLoadWAV
 * puts an embedded file through decodeWAV and aborts on failure; the key tones are computed as
 * sine pairs instead. Tones gathers both kinds in one static set on its first call, so a bad asset
 * stops the program there.
 */
#include "audio/tones.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "audio/assets.h"

namespace audio {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) {
  return std::uint32_t(b[off]) | std::uint32_t(b[off + 1]) << 8 | std::uint32_t(b[off + 2]) << 16 |
         std::uint32_t(b[off + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t off) {
  return std::uint16_t(b[off] | b[off + 1] << 8);
}
bool tagIs(std::span<const std::uint8_t> b, std::size_t off, const char* tag) {
  return std::equal(tag, tag + 4, b.begin() + off);
}

const DTMFFreq kDTMF[] = {
    {"1", 697, 1209}, {"2", 697, 1336}, {"3", 697, 1477}, {"A", 697, 1633},
    {"4", 770, 1209}, {"5", 770, 1336}, {"6", 770, 1477}, {"B", 770, 1633},
    {"7", 852, 1209}, {"8", 852, 1336}, {"9", 852, 1477}, {"C", 852, 1633},
    {"*", 941, 1209}, {"0", 941, 1336}, {"#", 941, 1477}, {"D", 941, 1633},
};

std::shared_ptr<const wavPCM> load(std::string_view path) {
  return std::make_shared<const wavPCM>(mustLoadWAV(path));
}

}  // namespace

base::Result<DecodedWAV> decodeWAV(std::span<const std::uint8_t> b) {
  if (b.size() < 44 || !tagIs(b, 0, "RIFF") || !tagIs(b, 8, "WAVE")) {
    return base::Fail(base::Error::New("不是合法的 WAV 文件"));
  }
  DecodedWAV out;
  int bits = 0;
  bool haveData = false;
  std::size_t off = 12;
  // `off` never passes the end, because a step is taken only when it fits, so this subtraction
  // cannot wrap.
  while (b.size() - off >= 8) {
    std::uint32_t size = le32(b, off + 4);
    std::size_t body = off + 8;
    // A chunk claiming more bytes than remain ends the walk, so a cut-off data chunk is left out
    // rather than decoded in part.
    if (size > b.size() - body) break;
    if (tagIs(b, off, "fmt ")) {
      // The fields are read by the published layout; a short format chunk
      // leaves what it does not hold at zero.
      if (size >= 4) out.channels = le16(b, body + 2);
      if (size >= 8) out.sampleRate = static_cast<int>(le32(b, body + 4));
      if (size >= 16) bits = le16(b, body + 14);
    } else if (tagIs(b, off, "data")) {
      // `bits` stays 0 until a format chunk of at least 16 bytes has been read, so data placed
      // ahead of it is refused too.
      if (bits != 16) return base::Fail(base::Errorf("不支持的位深: {}", bits));
      std::size_t n = size / 2;
      out.samples.resize(n);
      for (std::size_t i = 0; i < n; i++) out.samples[i] = static_cast<std::int16_t>(le16(b, body + 2 * i));
      haveData = true;
    }
    // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
    std::size_t step = 8 + std::size_t(size) + (size & 1);
    if (step > b.size() - off) break;
    off += step;
  }
  if (!haveData) return base::Fail(base::Error::New("WAV 缺少 data 块"));
  return out;
}

wavPCM mustLoadWAV(std::string_view path) {
  auto bytes = embeddedAsset(path);
  if (!bytes) {
    std::fprintf(stderr, "铃声资源缺失: %.*s\n", int(path.size()), path.data());
    std::abort();
  }
  auto dec = decodeWAV(*bytes);
  if (!dec) {
    std::fprintf(stderr, "铃声解析失败 %.*s: %s\n", int(path.size()), path.data(), dec.error().Message().c_str());
    std::abort();
  }
  return wavPCM{dec->sampleRate, dec->channels, std::move(dec->samples)};
}

std::span<const DTMFFreq> dtmfFrequencies() { return kDTMF; }

// 960 samples at 8000 Hz last 120 ms; the 40-sample (5 ms) ramp at each end keeps the tone from
// starting or stopping with a click.
DTMFTones buildDTMFTones() {
  constexpr int kLen = 960, kFade = 40, kRate = 8000;
  DTMFTones out;
  for (const auto& row : kDTMF) {
    auto t = std::make_shared<wavPCM>();
    t->sampleRate = kRate;
    t->channels = 1;
    t->pcm.resize(kLen);
    for (int i = 0; i < kLen; i++) {
      double tt = double(i) / kRate;
      double s = std::sin(2 * std::numbers::pi * row.low * tt) + std::sin(2 * std::numbers::pi * row.high * tt);
      double e = 1.0;
      if (i < kFade) {
        e = double(i) / kFade;
      } else if (i >= kLen - kFade) {
        // Mirrors the rise: sample 920 gets 39 / 40 = 0.975 and sample 959 gets 0.
        e = double(kLen - 1 - i) / kFade;
      }
      // Two sines sum to at most 2, so the peak is 2 * 0.22 * 32767, about 14417, and the cast
      // cannot overflow.
      t->pcm[i] = static_cast<std::int16_t>(e * (s * 0.22) * 32767);
    }
    out.emplace(row.key, std::move(t));
  }
  return out;
}

std::shared_ptr<const wavPCM> ToneSet::Key(std::string_view digit) const {
  auto it = dtmf.find(digit);
  return it == dtmf.end() ? nullptr : it->second;
}

const ToneSet& Tones() {
  static const ToneSet set = [] {
    ToneSet s;
    s.ringtone = load("assets/ringtone.wav");
    s.hangup = load("assets/hangup.wav");
    s.ringback = load("assets/ringback.wav");
    s.busy = load("assets/busy.wav");
    s.dtmf = buildDTMFTones();
    s.beep = load("assets/beep.wav");
    return s;
  }();
  return set;
}

}  // namespace audio
