/*
 * Checks the built-in tones and the WAV decoder by measuring decoded samples rather than comparing
 * whole files. The tone tests read the set returned by Tones(), using goertzel for the share of
 * energy at a frequency and peak for loudness and silence. The decoder tests build WAV images in
 * memory: le16 and le32 write the numbers, chunk and fmtChunk wrap them, and riff adds the outer
 * header. decodeWAV then has to return either the expected samples or the exact error text.
 */
#include "audio/tones.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

namespace audio {
namespace {

// Relative power of one frequency in a block (Goertzel), normalised by the
// block's energy so that a pure tone at `freq` scores close to 1.
double goertzel(const std::int16_t* x, int n, double freq, int rate) {
  double w = 2 * std::numbers::pi * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (int i = 0; i < n; i++) {
    double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += double(x[i]) * x[i];
  }
  // Squared magnitude at `freq`, taken from the last two filter states without complex arithmetic.
  double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude A has energy A²n/2 and p near (An/2)², so the quotient is near 1; two
  // equal sines score about 0.5 each. A silent block returns 0 instead of dividing by zero.
  return energy > 0 ? p / (energy * n / 2) : 0;
}

int peak(const std::int16_t* x, int n) {
  int p = 0;
  for (int i = 0; i < n; i++) p = std::max(p, std::abs(int(x[i])));
  return p;
}

// Low byte first; the masks keep 16 bits, so -2 becomes FE FF.
std::string le16(int v) { return std::string{char(v & 255), char(v >> 8 & 255)}; }
std::string le32(std::uint32_t v) { return le16(int(v & 0xffff)) + le16(int(v >> 16)); }
// `id` must hold at least four characters. The size field counts the body alone, so after an odd
// body the caller appends the pad byte.
std::string chunk(const char* id, const std::string& body) { return std::string(id, 4) + le32(body.size()) + body; }
std::string fmtChunk(int ch, int rate, int bits) {
  // For 2 channels, 16000 Hz and 16 bits the byte rate is 64000 and the block size 4.
  return chunk("fmt ", le16(1) + le16(ch) + le32(rate) + le32(rate * ch * bits / 8) + le16(ch * bits / 8) + le16(bits));
}
std::string riff(const std::string& chunks) {
  // The 4 counts "WAVE"; zeros appended below are not included in this size.
  std::string s = "RIFF" + le32(chunks.size() + 4) + "WAVE" + chunks;
  if (s.size() < 44) s.append(44 - s.size(), '\0');  // keep test files above the minimum length
  return s;
}

TEST(Tones, BuiltInFilesDecodeToTheirLengths) {
  const auto& t = Tones();
  struct Row {
    const char* name;
    const wavPCM* tone;
    std::size_t samples;
  } rows[] = {{"ringtone", t.ringtone.get(), 23992}, {"hangup", t.hangup.get(), 1600},
              {"ringback", t.ringback.get(), 40000}, {"busy", t.busy.get(), 1600},
              {"beep", t.beep.get(), 2400}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(r.tone, nullptr);
    EXPECT_EQ(r.tone->sampleRate, 8000);
    EXPECT_EQ(r.tone->channels, 1);
    EXPECT_EQ(r.tone->pcm.size(), r.samples);
  }
}

TEST(Tones, BuiltInFilesCarryTheirFrequenciesAndCadence) {
  const auto& t = Tones();
  struct Row {
    const char* name;
    const wavPCM* tone;
    double freq;
    int peakLo, peakHi;
  } rows[] = {{"busy", t.busy.get(), 425, 7800, 8600},
              {"hangup", t.hangup.get(), 1200, 3800, 4400},
              {"beep", t.beep.get(), 800, 12000, 13000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Skips the first 25 ms; the 800 samples measured after it span 100 ms.
    const auto* x = r.tone->pcm.data() + 200;
    EXPECT_GT(goertzel(x, 800, r.freq, 8000), 0.8);
    // Energy spread over many frequencies, or a wrong pitch, must not pass as the tone.
    EXPECT_LT(goertzel(x, 800, r.freq * 1.5, 8000), 0.05);
    int p = peak(r.tone->pcm.data(), int(r.tone->pcm.size()));
    EXPECT_GE(p, r.peakLo);
    EXPECT_LE(p, r.peakHi);
  }
  // Ringback: 425 Hz for one second, then four seconds of silence.
  const auto& rb = t.ringback->pcm;
  EXPECT_GT(goertzel(rb.data() + 1000, 4000, 425, 8000), 0.8);
  // 8000 + 32000 is the full 40000 samples, so the silence is checked to the very end.
  EXPECT_EQ(peak(rb.data() + 8000, 32000), 0);
  // Ringtone: two bursts around 940/1180 Hz, silent between them and after 1.09 s.
  const auto& rt = t.ringtone->pcm;
  int burst = 0.1 * 8000, gap = 0.545 * 8000;
  // The burst's energy is split between two frequencies, so their scores are added.
  double tones = goertzel(rt.data() + burst, 2000, 940, 8000) + goertzel(rt.data() + burst, 2000, 1180, 8000);
  EXPECT_GT(tones, 0.5);
  EXPECT_EQ(peak(rt.data() + gap, 200), 0);
  EXPECT_GT(peak(rt.data() + int(0.7 * 8000), 800), 10000);
  EXPECT_EQ(peak(rt.data() + int(1.1 * 8000), int(rt.size()) - int(1.1 * 8000)), 0);
  EXPECT_GT(peak(rt.data(), int(rt.size())), 13000);
}

TEST(Tones, DTMFKeyTones) {
  const auto& t = Tones();
  ASSERT_EQ(t.dtmf.size(), 16u);
  for (const auto& row : dtmfFrequencies()) {
    SCOPED_TRACE(row.key);
    auto k = t.Key(row.key);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->pcm.size(), 960u);
    EXPECT_EQ(k->sampleRate, 8000);
    EXPECT_EQ(k->channels, 1);
    EXPECT_EQ(k->pcm.front(), 0);
    EXPECT_EQ(k->pcm.back(), 0);
    // Skips the 40-sample fade-in; the 880 samples from here end at 919, just before the fade-out.
    const auto* body = k->pcm.data() + 40;
    EXPECT_GT(goertzel(body, 880, row.low, 8000), 0.4);
    EXPECT_GT(goertzel(body, 880, row.high, 8000), 0.4);
    // Two sines peaking together give 2 * 0.22 * 32767 = 14417.48, truncated to 14417.
    EXPECT_LE(peak(k->pcm.data(), 960), 14417);
  }
  EXPECT_EQ(t.Key("a"), nullptr);
  EXPECT_EQ(t.Key("E"), nullptr);
  EXPECT_EQ(t.Key(""), nullptr);
  EXPECT_EQ(t.Key("11"), nullptr);

  // Key "5", exact values: full amplitude from sample 40 to 919, fades at both ends.
  auto five = t.Key("5");
  // Covers both fades and both edges of the full-amplitude part: the factor is 0.5 at 20, 1 at 40
  // and 919, and 19/40 = 0.475 at 940.
  for (int i : {20, 40, 500, 919, 940}) {
    double tt = i / 8000.0;
    double s = std::sin(2 * std::numbers::pi * 770 * tt) + std::sin(2 * std::numbers::pi * 1336 * tt);
    double e = i < 40 ? i / 40.0 : (i >= 920 ? (959 - i) / 40.0 : 1.0);
    EXPECT_EQ(five->pcm[i], static_cast<std::int16_t>(e * s * 0.22 * 32767)) << i;
  }
}

TEST(DecodeWAV, Errors) {
  const std::string data4 = chunk("data", le16(1) + le16(-2));
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"short", "RIFF", "不是合法的 WAV 文件"},
      {"not riff", "RIFX" + riff(fmtChunk(1, 8000, 16) + data4).substr(4), "不是合法的 WAV 文件"},
      {"not wave", riff(fmtChunk(1, 8000, 16) + data4).replace(8, 4, "AVI "), "不是合法的 WAV 文件"},
      {"8-bit", riff(fmtChunk(1, 8000, 8) + data4), "不支持的位深: 8"},
      {"data before fmt", riff(data4 + fmtChunk(1, 8000, 16)), "不支持的位深: 0"},
      {"no data", riff(fmtChunk(1, 8000, 16) + chunk("LIST", "abcdefgh")), "WAV 缺少 data 块"},
      {"oversized first chunk", riff(fmtChunk(1, 8000, 16)).substr(0, 36) + "data" + le32(1000) + "abcd",
       "WAV 缺少 data 块"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeWAV(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(DecodeWAV, ChunkWalk) {
  // Odd-sized chunk followed by its pad byte; odd data byte count drops the
  // last byte; a later data chunk replaces an earlier one; an oversized
  // chunk after the data ends the walk without failing.
  std::string odd = chunk("junk", "abc") + std::string(1, '\0');
  std::string first = chunk("data", le16(7) + le16(8));
  std::string second = chunk("data", le16(100) + le16(-100) + "\x05");
  std::string second_padded = second + std::string(1, '\0');
  // Declares 1 MiB but carries two bytes.
  std::string tail = "LIST" + le32(1 << 20) + "xx";
  auto r = decodeWAV(riff(fmtChunk(2, 16000, 16) + odd + first + second_padded + tail));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->sampleRate, 16000);
  EXPECT_EQ(r->channels, 2);
  // Samples are counted across channels: these two values are one stereo frame.
  EXPECT_EQ(r->samples, (std::vector<std::int16_t>{100, -100}));

  // Without the second data chunk the first one's samples survive, so 7 and 8 were readable above
  // and were replaced.
  auto single = decodeWAV(riff(fmtChunk(1, 8000, 16) + first + tail));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->samples, (std::vector<std::int16_t>{7, 8}));
}

}  // namespace
}  // namespace audio
