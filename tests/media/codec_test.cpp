// Codec table, G.711, the G.722 wrapper and Opus.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <opus.h>

#include "codec_testutil.h"
#include "media/codec.h"
#include "media/g711.h"
#include "media/opus_codec.h"

namespace {

using media::Codec;

// A missing name is recorded as a non-fatal failure and null is still returned, so callers assert
// the pointer before using it. The object is the shared one from the codec table, so coding state
// left by an earlier test is still in it; tests that compare output call Reset first.
std::shared_ptr<Codec> Get(std::string_view name) {
  auto c = media::FindCodecByName(name);
  if (!c) ADD_FAILURE() << "no codec " << name;
  return c;
}

// Encodes `pcm` frame by frame and decodes every payload.
std::vector<std::int16_t> RoundTrip(Codec& c, std::span<const std::int16_t> pcm) {
  std::vector<std::int16_t> out;
  const auto fs = static_cast<std::size_t>(c.FrameSize());
  // A tail shorter than one frame is dropped: 8000 samples at 160 a frame give 50 frames, while
  // 170 samples would give one frame and leave 10 out.
  for (std::size_t off = 0; off + fs <= pcm.size(); off += fs) {
    auto payload = c.Encode(pcm.subspan(off, fs));
    // A non-fatal check, because gtest's ASSERT macros need a function returning void; the break
    // below then keeps the failed result from being dereferenced. The error text is evaluated just
    // when the check fails, so error() is not asked of a successful result.
    EXPECT_TRUE(payload.has_value()) << payload.error().Message();
    if (!payload) break;
    auto samples = c.Decode(*payload);
    EXPECT_TRUE(samples.has_value()) << samples.error().Message();
    if (!samples) break;
    out.insert(out.end(), samples->begin(), samples->end());
  }
  return out;
}

TEST(CodecTable, EntriesAndAttributes) {
  // frame counts samples at the codec's sample rate, step counts ticks of the RTP clock, and the
  // two cover the same time. For G722, 320 / 16000 and 160 / 8000 are both 20 ms; for opus, 160 /
  // 8000 and 960 / 48000 are too.
  struct Row {
    const char* name;
    int pt, clock, rate, frame, step, channels;
    const char* rtpmap;
    bool plc;
  };
  const Row rows[] = {
      {"PCMA", 8, 8000, 8000, 160, 160, 1, "PCMA/8000", false},
      {"PCMU", 0, 8000, 8000, 160, 160, 1, "PCMU/8000", false},
      {"G722", 9, 8000, 16000, 320, 160, 1, "G722/8000", false},
      {"opus", 96, 48000, 8000, 160, 960, 2, "opus/48000/2", true},
  };
  const auto& table = media::CodecTable();
  // Fatal, because the loop indexes rows and table with the same i. If Opus failed to set up, the
  // table is one entry short and the message gives the reason.
  ASSERT_EQ(table.size(), std::size(rows)) << media::OpusInitError().Message();
  EXPECT_TRUE(media::OpusInitError().Empty());
  EXPECT_EQ(media::codecSummary(), "PCMA,PCMU,G722,opus");
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& r = rows[i];
    const Codec& c = *table[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(c.Name(), r.name);
    EXPECT_EQ(c.PayloadType(), r.pt);
    EXPECT_EQ(c.ClockRate(), r.clock);
    EXPECT_EQ(c.SampleRate(), r.rate);
    EXPECT_EQ(c.FrameSize(), r.frame);
    EXPECT_EQ(c.TimestampStep(), r.step);
    EXPECT_EQ(c.Channels(), r.channels);
    EXPECT_EQ(c.RTPMap(), r.rtpmap);
    // Only a codec with its own concealment gives concealment audio; every
    // codec takes Reset (a no-op without coding state).
    EXPECT_EQ(!table[i]->DecodePLC(r.frame).empty(), r.plc);
    table[i]->Reset();
    // Lookups hand out the shared table objects.
    EXPECT_EQ(media::FindCodecByPT(static_cast<std::uint8_t>(r.pt)), table[i]);
    EXPECT_EQ(media::FindCodecByName(r.name), table[i]);
  }
  // Name lookup ignores case, and an unknown or empty name gives null rather than a default codec.
  EXPECT_EQ(media::FindCodecByName("OPUS"), table[3]);
  EXPECT_EQ(media::FindCodecByName("g722"), table[2]);
  EXPECT_EQ(media::FindCodecByName("G729"), nullptr);
  EXPECT_EQ(media::FindCodecByName(""), nullptr);
  EXPECT_EQ(media::FindCodecByPT(101), nullptr);
  // Repeated calls return the same table object, which is why the pointers compared above can be
  // equal.
  EXPECT_EQ(&media::CodecTable(), &table);
}

// Passed to BuildCodecTable as the Opus factory. The rate is refused when the encoder is created,
// before the bit rate matters.
base::Result<std::shared_ptr<Codec>> BrokenOpus() {
  // libopus refuses a rate it does not support: a real set-up failure.
  return media::newOpusCodecWith(12345, 16000);
}

TEST(CodecTable, WithoutOpus) {
  const auto t = media::BuildCodecTable(&BrokenOpus);
  // A failed Opus set-up does not fail the table: the other three codecs stay in order and the
  // error is kept beside them. The -1 in the message is libopus's OPUS_BAD_ARG.
  ASSERT_EQ(t.codecs.size(), 3u);
  EXPECT_EQ(media::codecSummary(t.codecs), "PCMA,PCMU,G722");
  EXPECT_EQ(t.opusErr.Message(), "opus_encoder_create 失败: -1");
}

TEST(Opus, SetUpFailures) {
  // The rate of 8000 is valid here, so set-up gets past encoder creation and stops at the bit
  // rate, which has its own error text.
  auto bad = media::newOpusCodecWith(8000, 0);  // libopus refuses 0 bit/s
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "设置 Opus 码率失败: -1");
  auto ok = media::newOpusCodec();
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->Name(), "opus");
}

// ITU-T G.711 reference points: the end points and the smallest steps.
TEST(G711, KnownValues) {
  struct Enc {
    std::int16_t pcm;
    std::uint8_t alaw, ulaw;
  };
  // Positive and negative partners differ in the top bit alone, as 0xFA and 0x7A for 1000 and
  // -1000. Inputs 0 and 8 share the A-law code 0xD5, whose step is 16 wide near zero, while
  // mu-law's finer steps separate them into 0xFF and 0xFE.
  const Enc enc[] = {
      {0, 0xD5, 0xFF},      {-1, 0x55, 0x7F},     {8, 0xD5, 0xFE},     {-8, 0x55, 0x7E},
      {32767, 0xAA, 0x80},  {-32768, 0x2A, 0x00}, {1000, 0xFA, 0xCE},  {-1000, 0x7A, 0x4E},
  };
  for (const auto& e : enc) {
    SCOPED_TRACE(e.pcm);
    EXPECT_EQ(media::g711::LinearToALaw(e.pcm), e.alaw);
    EXPECT_EQ(media::g711::LinearToULaw(e.pcm), e.ulaw);
  }
  struct Dec {
    std::uint8_t code;
    std::int16_t alaw, ulaw;
  };
  // The same byte is read under both laws, so the two results are unrelated: 0xFF is 848 in A-law
  // and 0 in mu-law. A-law has no zero level, its smallest being 8 and -8, while mu-law has two
  // codes for zero, 0xFF and 0x7F.
  const Dec dec[] = {
      {0xD5, 8, 716},      {0x55, -8, -716},      {0xAA, 32256, 5372}, {0x2A, -32256, -5372},
      {0x80, 5504, 32124}, {0x00, -5504, -32124}, {0xFF, 848, 0},      {0x7F, -848, 0},
  };
  for (const auto& d : dec) {
    // The cast makes the trace print a number; a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(d.code));
    EXPECT_EQ(media::g711::ALawToLinear(d.code), d.alaw);
    EXPECT_EQ(media::g711::ULawToLinear(d.code), d.ulaw);
  }
}

// Every code and every 16-bit sample against FFmpeg's independent G.711.
TEST(G711, MatchesFFmpegExhaustively) {
  std::vector<std::int16_t> all(65536);
  // Index i holds the sample i - 32768, so all[0] is -32768 and all[65535] is 32767.
  for (int i = 0; i < 65536; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i - 32768);
  std::vector<std::uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);

  struct Law {
    AVCodecID id;
    std::uint8_t (*enc)(std::int16_t);
    std::int16_t (*dec)(std::uint8_t);
  };
  const Law laws[] = {{AV_CODEC_ID_PCM_ALAW, media::g711::LinearToALaw, media::g711::ALawToLinear},
                      {AV_CODEC_ID_PCM_MULAW, media::g711::LinearToULaw, media::g711::ULawToLinear}};
  for (const auto& law : laws) {
    SCOPED_TRACE(avcodec_get_name(law.id));
    codectest::Av ffDec(law.id, false, 8000);
    const auto theirs = ffDec.Decode(codes);
    // Fatal, since the next loop indexes theirs with all 256 codes.
    ASSERT_EQ(theirs.size(), 256u);
    for (int c = 0; c < 256; ++c) EXPECT_EQ(law.dec(static_cast<std::uint8_t>(c)), theirs[static_cast<std::size_t>(c)]) << c;

    codectest::Av ffEnc(law.id, true, 8000);
    std::vector<std::uint8_t> ffCodes;
    // 65536 is 64 blocks of 1024, so the last subspan stays in range. The blocks are appended in
    // order, which keeps ffCodes[i] the code for all[i].
    for (std::size_t off = 0; off < all.size(); off += 1024) {
      auto p = ffEnc.Encode(std::span(all).subspan(off, 1024));
      ffCodes.insert(ffCodes.end(), p.begin(), p.end());
    }
    ASSERT_EQ(ffCodes.size(), all.size());
    // FFmpeg picks the nearest output level; G.711 quantises by its decision
    // table (truncation within the segment). They may only disagree on
    // inputs next to a decision level, choosing the two neighbouring levels.
    int diffs = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::uint8_t ours = law.enc(all[i]);
      if (ours == ffCodes[i]) continue;
      ++diffs;
      // The codes are compared by the levels they decode to. If they give 8 and 24, no code may
      // decode to a value strictly between, and the input must lie in 8 to 24. Two codes for the
      // same level, such as mu-law's two zeros, leave lo equal to hi and pass just for an input of
      // exactly that level.
      const int a = law.dec(ours), b = law.dec(ffCodes[i]);
      const int lo = std::min(a, b), hi = std::max(a, b);
      for (int c = 0; c < 256; ++c) {
        const int v = law.dec(static_cast<std::uint8_t>(c));
        ASSERT_FALSE(v > lo && v < hi) << "input " << all[i] << " codes not neighbours";
      }
      ASSERT_TRUE(all[i] >= lo && all[i] <= hi) << "input " << all[i];
    }
    std::printf("%s: %d of 65536 samples differ from FFmpeg (all at decision levels)\n",
                avcodec_get_name(law.id), diffs);
    // The neighbour test alone would accept an encoder that was one level off everywhere, so the
    // number of differing samples is bounded as well, at under 2 percent.
    EXPECT_LT(diffs, 1100);
  }
}

TEST(G711, CodecAnyLengthAndToneSNR) {
  for (const char* name : {"PCMA", "PCMU"}) {
    SCOPED_TRACE(name);
    auto c = Get(name);
    ASSERT_TRUE(c);
    // G.711 codes one sample to one byte without framing, so an empty input, a single sample and
    // one more than the 160-sample frame must all succeed. Empty input gives empty output here,
    // whereas the G722 and Opus decoders report an error for it.
    for (std::size_t n : {0u, 1u, 161u}) {
      std::vector<std::int16_t> pcm(n, 1234);
      auto enc = c->Encode(pcm);
      ASSERT_TRUE(enc.has_value());
      EXPECT_EQ(enc->size(), n);
      auto dec = c->Decode(*enc);
      ASSERT_TRUE(dec.has_value());
      EXPECT_EQ(dec->size(), n);
    }
    const auto tone = codectest::Tone(8000, 1000, 8000, 8000);
    const auto out = RoundTrip(*c, tone);
    // No delay and no skipped start are allowed: companding works sample by sample, so output must
    // line up from the first sample.
    const auto s = codectest::BestSNR(tone, out, 0, 0);
    std::printf("%s 1 kHz tone SNR %.1f dB\n", name, s.snrDb);
    EXPECT_GT(s.snrDb, 35);
  }
}

TEST(G722Codec, FramingAndErrors) {
  auto c = Get("G722");
  ASSERT_TRUE(c);
  // One sample short of a frame. The 640-sample call below is two whole frames and is refused too:
  // Encode takes exactly one frame per call.
  auto short1 = c->Encode(std::vector<std::int16_t>(319));
  ASSERT_FALSE(short1.has_value());
  EXPECT_EQ(short1.error().Message(), "G.722 每帧需要 320 个样本，实际 319");
  EXPECT_FALSE(c->Encode(std::vector<std::int16_t>(640)).has_value());
  auto ok = c->Encode(std::vector<std::int16_t>(320));
  ASSERT_TRUE(ok.has_value());
  // 20 ms at 64 kbit/s is 1280 bits, or 160 bytes.
  EXPECT_EQ(ok->size(), 160u);

  auto empty = c->Decode({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "G.722 负载为空");
  // Each byte decodes to two samples, so the longest accepted payload, 640 bytes, gives 1280. One
  // byte more is refused, but a payload need not be a whole frame: 3 bytes give 6 samples.
  auto big = c->Decode(std::vector<std::uint8_t>(640, 0xFA));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 1280u);
  auto tooBig = c->Decode(std::vector<std::uint8_t>(641, 0xFA));
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().Message(), "G.722 负载过长（641 字节）");
  auto odd = c->Decode(std::vector<std::uint8_t>(3, 0x17));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->size(), 6u);
}

TEST(G722Codec, ToneRoundTripAndReset) {
  auto c = Get("G722");
  ASSERT_TRUE(c);
  media::Codec* r = c.get();
  const auto tone = codectest::Tone(16000, 1000, 10000, 16000);
  // Needed for the comparison further down: out1 must start from the reset state, not from
  // whatever an earlier test left in the shared codec.
  r->Reset();
  const auto out1 = RoundTrip(*c, tone);
  // The filters delay the signal, so up to 40 samples of delay are tried, and the first 800
  // samples (50 ms) are left out while the coder adapts.
  const auto s = codectest::BestSNR(tone, out1, 40, 800);
  std::printf("G722 codec 1 kHz tone SNR %.1f dB\n", s.snrDb);
  EXPECT_GT(s.snrDb, 40);
  // Without a reset the state carries on; after it the output repeats.
  const auto carried = RoundTrip(*c, std::span(tone).first(320));
  r->Reset();
  const auto again = RoundTrip(*c, std::span(tone).first(320));
  EXPECT_EQ(again, std::vector<std::int16_t>(out1.begin(), out1.begin() + 320));
  EXPECT_NE(carried, again);
}

TEST(OpusCodec, FramingAndErrors) {
  auto c = Get("opus");
  ASSERT_TRUE(c);
  // Two frames' worth of samples; as with G722, one call takes one frame.
  auto wrong = c->Encode(std::vector<std::int16_t>(320));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "Opus 每帧需要 160 个样本，实际 320");
  auto ok = c->Encode(codectest::Tone(8000, 440, 8000, 160));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_GT(ok->size(), 0u);
  // 1275 bytes is the largest single Opus frame.
  EXPECT_LE(ok->size(), 1275u);

  auto empty = c->Decode({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "空的 Opus 负载");
  // A TOC byte announcing a code-3 packet with no frame count: invalid.
  const std::uint8_t junk[] = {0x03};
  auto bad = c->Decode(junk);
  ASSERT_FALSE(bad.has_value());
  // -4 is libopus's OPUS_INVALID_PACKET. The decoder must still take a good packet after this
  // failure, which the next decode checks.
  EXPECT_EQ(bad.error().Message(), "opus_decode 失败: -4");
  // One frame decodes to 20 ms at 8 kHz.
  auto dec = c->Decode(*ok);
  ASSERT_TRUE(dec.has_value()) << dec.error().Message();
  EXPECT_EQ(dec->size(), 160u);
}

TEST(OpusCodec, ToneRoundTripPLCAndReset) {
  auto c = Get("opus");
  ASSERT_TRUE(c);
  media::Codec* r = c.get();
  // r and plc point to the same object, so the reset below affects both coding and concealment.
  media::Codec* plc = c.get();

  r->Reset();
  const auto tone = codectest::Tone(8000, 440, 8000, 16000);
  const auto out = RoundTrip(*c, tone);
  // 16000 samples are 100 whole frames, so nothing is dropped and each must decode to its full 160
  // samples.
  ASSERT_EQ(out.size(), tone.size());
  // The search covers 200 samples (25 ms) of codec delay and skips the first 200 ms. The 10 dB
  // limit is low because Opus does not aim to keep the waveform.
  const auto s = codectest::BestSNR(tone, out, 200, 1600);
  std::printf("Opus 440 Hz tone SNR %.1f dB (delay %d)\n", s.snrDb, s.delay);
  EXPECT_GT(s.snrDb, 10);

  // Concealment continues the tone rather than going silent.
  const auto concealed = plc->DecodePLC(160);
  ASSERT_EQ(concealed.size(), 160u);
  double energy = 0;
  for (auto v : concealed) energy += double(v) * v;
  // A mean square of 1e4 is an RMS of 100. The tone's own mean square is 8000 * 8000 / 2 = 3.2e7,
  // so faded concealment passes and silence does not.
  EXPECT_GT(energy / 160, 1e4);

  // Lengths of zero, below zero or above 960 give an empty result. 960 samples, 120 ms at 8 kHz,
  // is the longest accepted and is filled completely.
  EXPECT_TRUE(plc->DecodePLC(0).empty());
  EXPECT_TRUE(plc->DecodePLC(961).empty());
  EXPECT_TRUE(plc->DecodePLC(-5).empty());
  EXPECT_LE(plc->DecodePLC(100).size(), 100u);
  EXPECT_EQ(plc->DecodePLC(960).size(), 960u);

  r->Reset();
  // The decoder has no packet to extrapolate from now, so just the upper limit on the length is
  // checked.
  const auto afterReset = plc->DecodePLC(160);
  EXPECT_LE(afterReset.size(), 160u);

  // After a reset the encoder repeats a fresh encoder's packets.
  auto fresh = media::newOpusCodec();
  ASSERT_TRUE(fresh.has_value());
  // c has encoded nothing since its reset, so both encoders start equal. Several frames are
  // compared because leftover state could also show in later packets.
  for (int f = 0; f < 5; ++f) {
    auto frame = std::span(tone).subspan(static_cast<std::size_t>(f) * 160, 160);
    auto a = c->Encode(frame);
    auto b = (*fresh)->Encode(frame);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << "frame " << f;
  }
}

// Peers announce opus/48000/2 and may really send 48 kHz stereo; our mono
// 8 kHz decoder takes such packets as 20 ms of audio at its own rate.
TEST(OpusCodec, DecodesA48kStereoPeer) {
  int err = 0;
  OpusEncoder* peer = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  auto c = Get("opus");
  ASSERT_TRUE(c);
  // The shared decoder may hold the history of an earlier test's stream, which would colour the
  // first frames.
  c->Reset();
  const auto mono = codectest::Tone(48000, 440, 8000, 960 * 25);
  std::vector<std::int16_t> out;
  for (int f = 0; f < 25; ++f) {
    std::vector<std::int16_t> stereo(960 * 2);
    // The samples are interleaved, with the same value left and right, so mixing down to mono
    // gives back the tone. In frame 1, mono[960] goes to stereo[0] and stereo[1].
    for (std::size_t i = 0; i < 960; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[f * 960 + i];
    std::vector<std::uint8_t> pkt(1275);
    // libopus takes the frame size per channel: 960 means 20 ms at 48 kHz, though the buffer holds
    // 1920 values.
    const int n = opus_encode(peer, stereo.data(), 960, pkt.data(), 1275);
    ASSERT_GT(n, 0);
    pkt.resize(static_cast<std::size_t>(n));
    auto dec = c->Decode(pkt);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    ASSERT_EQ(dec->size(), 160u);
    out.insert(out.end(), dec->begin(), dec->end());
  }
  opus_encoder_destroy(peer);
  // Both tones start at phase zero, so sample k here falls at the same moment as sample 6k of the
  // 48 kHz input and the two can be compared directly.
  const auto ref = codectest::Tone(8000, 440, 8000, 160 * 25);
  const auto s = codectest::BestSNR(ref, out, 200, 800);
  std::printf("Opus 48 kHz stereo peer -> our 8 kHz decoder: 440 Hz SNR %.1f dB\n", s.snrDb);
  EXPECT_GT(s.snrDb, 10);
}

// Encode on one thread and decode on another, as the device thread and
// the receive task do; run under the thread sanitizer to see the locks work.
TEST(CodecConcurrency, EncodeAndDecodeInParallel) {
  // The two codecs that keep coding state between calls, and so have something to guard.
  for (const char* name : {"G722", "opus"}) {
    SCOPED_TRACE(name);
    auto c = Get(name);
    ASSERT_TRUE(c);
    const auto fs = static_cast<std::size_t>(c->FrameSize());
    const auto tone = codectest::Tone(c->SampleRate(), 500, 6000, static_cast<int>(fs));
    auto payload = c->Encode(tone);
    ASSERT_TRUE(payload.has_value());
    // Each counter is written by one thread and read after the threads have joined, so neither
    // needs to be atomic.
    int encOk = 0, decOk = 0;
    {
      // The enclosing block ends the lifetime of the three threads, and a jthread joins in its
      // destructor, so the counts below are final.
      std::jthread enc([&] {
        for (int i = 0; i < 200; ++i) encOk += c->Encode(tone).has_value();
      });
      std::jthread dec([&] {
        for (int i = 0; i < 200; ++i) decOk += c->Decode(*payload).has_value();
      });
      // Resets fall at unpredictable points, so the test counts successful calls and does not
      // compare output.
      std::jthread rst([&] {
        for (int i = 0; i < 20; ++i) c->Reset();
      });
    }
    EXPECT_EQ(encOk, 200);
    EXPECT_EQ(decOk, 200);
    c->Reset();
  }
}

}  // namespace

namespace {

// The codecs' tables give what the companding functions give, for every
// sample and every code.
TEST(G711, CodecTablesMatchTheLaws) {
  std::vector<std::int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i - 32768);
  std::vector<std::uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  for (bool mu : {false, true}) {
    SCOPED_TRACE(mu ? "PCMU" : "PCMA");
    auto c = media::FindCodecByName(mu ? "PCMU" : "PCMA");
    // The whole sample range goes through in one call, which works because these two codecs accept
    // any length.
    auto enc = c->Encode(all);
    auto dec = c->Decode(codes);
    ASSERT_TRUE(enc && dec);
    for (std::size_t i = 0; i < all.size(); ++i)
      ASSERT_EQ((*enc)[i], mu ? media::g711::LinearToULaw(all[i]) : media::g711::LinearToALaw(all[i])) << all[i];
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ((*dec)[static_cast<std::size_t>(i)], mu ? media::g711::ULawToLinear(codes[static_cast<std::size_t>(i)])
                                                        : media::g711::ALawToLinear(codes[static_cast<std::size_t>(i)]));
  }
}

// The call path's forms write what Encode and Decode return into the
// caller's buffer, and refuse a buffer too small for it.
TEST(CodecBuffers, ToFormsMatchAndRefuseShortRoom) {
  for (std::string name : {"PCMA", "PCMU", "G722", "opus"}) {
    auto c = media::FindCodecByName(name);
    if (!c) continue;  // Opus may be absent
    SCOPED_TRACE(name);
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(c->FrameSize()));
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(6000 * std::sin(0.2 * i));
    // Reset before each of the two calls makes both start from the same state. Without it G722 and
    // Opus would code the second frame differently and the comparison would fail.
    c->Reset();
    auto want = c->Encode(pcm);
    ASSERT_TRUE(want);
    c->Reset();
    // The buffer has the largest payload size and is prefilled, so just the first *n bytes are
    // compared, and a byte counted but not written would show up as 0xEE.
    std::vector<std::uint8_t> payload(Codec::kMaxPayload, 0xEE);
    auto n = c->EncodeTo(pcm, payload);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(*n)), *want);

    // The decoder has state of its own, so it is reset before both decodes in the same way.
    c->Reset();
    auto samples = c->Decode(*want);
    ASSERT_TRUE(samples);
    c->Reset();
    std::vector<std::int16_t> out(Codec::kMaxDecoded, 7);
    auto m = c->DecodeTo(*want, out);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*m)), *samples);

    std::vector<std::uint8_t> tiny(1);
    auto short1 = c->EncodeTo(pcm, tiny);
    ASSERT_FALSE(short1);
    EXPECT_EQ(short1.error().Message(), "编码缓冲不足");
    // One sample less than needed, 159 for a 160-sample frame, to test the exact limit.
    std::vector<std::int16_t> few(samples->size() - 1);
    auto short2 = c->DecodeTo(*want, few);
    ASSERT_FALSE(short2);
    EXPECT_EQ(short2.error().Message(), "解码缓冲不足");
  }
  // Concealment into a buffer: no more than it holds.
  if (auto opus = media::FindCodecByName("opus")) {
    opus->Reset();
    std::vector<std::int16_t> out(100);
    // 160 samples are asked for with room for 100, and the room wins. An excessive request returns
    // a count of 0, matching the empty vector from DecodePLC.
    EXPECT_LE(opus->DecodePLCTo(160, out), 100u);
    EXPECT_EQ(opus->DecodePLCTo(961, out), 0u);
    EXPECT_TRUE(opus->DecodePLC(961).empty());
  }
}

}  // namespace
