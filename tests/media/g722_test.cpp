// G.722 coder: framing, state, and agreement with FFmpeg's independent
// adpcm_g722 encoder and decoder.

#include <gtest/gtest.h>

#include <random>

#include "codec_testutil.h"
#include "media/g722/g722.h"

namespace {

using media::g722::Decoder;
using media::g722::Encoder;

std::vector<std::uint8_t> EncodeAll(Encoder& enc, std::span<const std::int16_t> pcm) {
  std::vector<std::uint8_t> out(pcm.size() / 2);
  out.resize(enc.Encode(pcm, out));
  return out;
}

std::vector<std::int16_t> DecodeAll(Decoder& dec, std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() * 2);
  out.resize(dec.Decode(bytes, out));
  return out;
}

// Speech-like test signal for the whole band: a low tone, a tone in the
// upper sub-band, and some noise.
std::vector<std::int16_t> Mixed(int samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 600);
  std::vector<std::int16_t> v(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = i / 16000.0;
    double x = 9000 * std::sin(2 * std::numbers::pi * 440 * t) +
               4000 * std::sin(2 * std::numbers::pi * 1730 * t) +
               2500 * std::sin(2 * std::numbers::pi * 5200 * t) + noise(rng);
    v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0));
  }
  return v;
}

TEST(G722, ZeroPairFromInitialStateIsFA) {
  Encoder enc;
  const std::int16_t zeros[2] = {0, 0};
  std::uint8_t out[1] = {};
  ASSERT_EQ(enc.Encode(zeros, out), 1u);
  EXPECT_EQ(out[0], 0xFA);  // upper code 3, lower code 58
}

TEST(G722, OddSampleIgnoredAndShortOutputStops) {
  const auto pcm = Mixed(11, 1);
  Encoder a, b, c;
  std::vector<std::uint8_t> outA(8, 0xEE);
  EXPECT_EQ(a.Encode(pcm, outA), 5u);  // 11 samples: five pairs, last sample left out
  EXPECT_EQ(outA[5], 0xEE);

  std::vector<std::uint8_t> outB(3);
  EXPECT_EQ(b.Encode(pcm, outB), 3u);  // output shorter than half the input
  EXPECT_TRUE(std::equal(outB.begin(), outB.end(), outA.begin()));

  std::vector<std::uint8_t> outC(5);
  EXPECT_EQ(c.Encode(std::span(pcm).first(10), outC), 5u);
  EXPECT_TRUE(std::equal(outC.begin(), outC.end(), outA.begin()));

  Decoder d;
  std::vector<std::int16_t> small(3, 7);
  EXPECT_EQ(d.Decode(outA, small), 2u);  // room for one byte only
  EXPECT_EQ(small[2], 7);
}

// The QMF history is compacted every 501 pairs; splitting the input at odd
// places and decoding in odd chunks must give the same output as one pass.
TEST(G722, StateCarriesAcrossCallsAndHistoryCompaction) {
  const auto pcm = Mixed(16000, 2);  // 8000 pairs: many compactions
  Encoder whole;
  const auto ref = EncodeAll(whole, pcm);
  ASSERT_EQ(ref.size(), 8000u);

  Encoder chunked;
  std::vector<std::uint8_t> got;
  const std::size_t sizes[] = {2, 320, 1002, 1004, 6, 998, 2048};
  std::size_t off = 0;
  for (std::size_t k = 0; off < pcm.size(); ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], pcm.size() - off);
    auto part = EncodeAll(chunked, std::span(pcm).subspan(off, n));
    got.insert(got.end(), part.begin(), part.end());
    off += n;
  }
  EXPECT_EQ(got, ref);

  Decoder d1, d2;
  const auto pcmRef = DecodeAll(d1, ref);
  std::vector<std::int16_t> pcmGot;
  for (std::size_t o = 0; o < ref.size(); o += 501) {
    auto part = DecodeAll(d2, std::span(ref).subspan(o, std::min<std::size_t>(501, ref.size() - o)));
    pcmGot.insert(pcmGot.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pcmGot, pcmRef);
}

TEST(G722, ResetReturnsToInitialState) {
  const auto pcm = Mixed(3200, 3);
  Encoder fresh, used;
  Decoder freshD, usedD;
  const auto ref = EncodeAll(fresh, pcm);
  EncodeAll(used, Mixed(1234, 9));
  DecodeAll(usedD, ref);
  used.Reset();
  usedD.Reset();
  EXPECT_EQ(EncodeAll(used, pcm), ref);
  EXPECT_EQ(DecodeAll(usedD, ref), DecodeAll(freshD, ref));
}

// Every byte value, full-scale square waves and noise: outputs stay sane.
TEST(G722, HostileInputStaysInRange) {
  Decoder dec;
  std::vector<std::uint8_t> all;
  for (int rep = 0; rep < 40; ++rep)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(rep % 2 ? b : 255 - b));
  const auto out = DecodeAll(dec, all);
  EXPECT_EQ(out.size(), all.size() * 2);

  Encoder enc;
  std::vector<std::int16_t> square(8000);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 3) % 2 ? 32767 : -32768;
  const auto bytes = EncodeAll(enc, square);
  EXPECT_EQ(bytes.size(), 4000u);
  for (const auto& b : enc.band) {
    EXPECT_GT(b.scaleFactor, 0);
    EXPECT_LE(std::abs(b.poleMem[1]), 12288);
  }
}

// Tone through our coder, and across with FFmpeg's coder in both directions.
TEST(G722, CrossCheckWithFFmpeg) {
  struct Case {
    const char* what;
    double hz;
    double amp;
    double minSnr;  // the upper band has only 2 bits a sample
  };
  const Case cases[] = {{"1 kHz", 1000, 10000, 40},
                        {"300 Hz", 300, 20000, 40},
                        {"upper band 5 kHz", 5000, 8000, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tone = codectest::Tone(16000, c.hz, c.amp, 16000);

    Encoder ours;
    const auto ourBytes = EncodeAll(ours, tone);

    codectest::Av ffEnc(AV_CODEC_ID_ADPCM_G722, true, 16000);
    const int fs = ffEnc.FrameSize();
    std::vector<std::uint8_t> ffBytes;
    for (std::size_t off = 0; off + static_cast<std::size_t>(fs) <= tone.size(); off += fs) {
      auto p = ffEnc.Encode(std::span(tone).subspan(off, fs));
      ffBytes.insert(ffBytes.end(), p.begin(), p.end());
    }
    ASSERT_GE(ffBytes.size(), 7000u);

    Decoder dOurs, dOurs2;
    codectest::Av ffDec(AV_CODEC_ID_ADPCM_G722, false, 16000), ffDec2(AV_CODEC_ID_ADPCM_G722, false, 16000);
    const auto oo = DecodeAll(dOurs, ourBytes);
    const auto of = ffDec.Decode(ourBytes);
    const auto fo = DecodeAll(dOurs2, ffBytes);
    const auto ff = ffDec2.Decode(ffBytes);

    const auto sOO = codectest::BestSNR(tone, oo, 64, 800);
    const auto sOF = codectest::BestSNR(tone, of, 64, 800);
    const auto sFO = codectest::BestSNR(tone, fo, 64, 800);
    const auto sFF = codectest::BestSNR(tone, ff, 64, 800);
    std::printf("G722 %-16s ours->ours %.1f dB (delay %d), ours->ffmpeg %.1f dB (delay %d), "
                "ffmpeg->ours %.1f dB (delay %d), ffmpeg->ffmpeg %.1f dB\n",
                c.what, sOO.snrDb, sOO.delay, sOF.snrDb, sOF.delay, sFO.snrDb, sFO.delay, sFF.snrDb);
    EXPECT_GT(sOO.snrDb, c.minSnr);
    EXPECT_GT(sOF.snrDb, c.minSnr);
    EXPECT_GT(sFO.snrDb, c.minSnr);

    // G.722 is integer-exact: both encoders quantise alike, and both
    // decoders produce the same samples from the same stream.
    const std::size_t n = std::min(ourBytes.size(), ffBytes.size());
    EXPECT_TRUE(std::equal(ourBytes.begin(), ourBytes.begin() + static_cast<long>(n), ffBytes.begin()))
        << "encoders differ";
    EXPECT_EQ(fo, ff) << "decoders differ on FFmpeg's stream";
    EXPECT_EQ(oo, of) << "decoders differ on our stream";
  }
}

// A tone aligns only modulo its period; a noisy signal shows the coder's
// true delay: 22 samples for the two QMF stages.
TEST(G722, DelayIsTheTwoQMFStages) {
  const auto pcm = Mixed(16000, 6);
  Encoder enc;
  Decoder dec;
  const auto out = DecodeAll(dec, EncodeAll(enc, pcm));
  const auto s = codectest::BestSNR(pcm, out, 64, 800);
  EXPECT_EQ(s.delay, 22);
  EXPECT_GT(s.snrDb, 20);
}

// Bit-exact agreement on a long noisy signal that drives every quantiser
// level and the predictor limits.
TEST(G722, BitExactWithFFmpegOnNoise) {
  const auto pcm = Mixed(48000, 4);
  std::vector<std::int16_t> loud(pcm);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (std::size_t i = 0; i < 8000; ++i) loud.push_back(static_cast<std::int16_t>(any(rng)));

  Encoder ours;
  const auto ourBytes = EncodeAll(ours, loud);
  codectest::Av ffEnc(AV_CODEC_ID_ADPCM_G722, true, 16000);
  const int fs = ffEnc.FrameSize();
  std::vector<std::uint8_t> ffBytes;
  for (std::size_t off = 0; off + static_cast<std::size_t>(fs) <= loud.size(); off += fs) {
    auto p = ffEnc.Encode(std::span(loud).subspan(off, fs));
    ffBytes.insert(ffBytes.end(), p.begin(), p.end());
  }
  const std::size_t n = std::min(ourBytes.size(), ffBytes.size());
  ASSERT_GT(n, 20000u);
  std::size_t firstDiff = n;
  for (std::size_t i = 0; i < n; ++i)
    if (ourBytes[i] != ffBytes[i]) {
      firstDiff = i;
      break;
    }
  EXPECT_EQ(firstDiff, n) << "first differing byte";

  Decoder dec;
  codectest::Av ffDec(AV_CODEC_ID_ADPCM_G722, false, 16000);
  const auto a = DecodeAll(dec, ffBytes);
  const auto b = ffDec.Decode(ffBytes);
  ASSERT_EQ(a.size(), b.size());
  std::size_t firstS = a.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) {
      firstS = i;
      break;
    }
  EXPECT_EQ(firstS, a.size()) << "first differing sample";

  // Arbitrary bytes, including the lower codes 0..3 that no encoder makes.
  std::vector<std::uint8_t> junk(20000);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& j : junk) j = static_cast<std::uint8_t>(byte(rng));
  Decoder dec2;
  codectest::Av ffDec2(AV_CODEC_ID_ADPCM_G722, false, 16000);
  EXPECT_EQ(DecodeAll(dec2, junk), ffDec2.Decode(junk));
}

}  // namespace
