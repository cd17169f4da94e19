// Video encoders, decoders, scaling and RGBA conversion.

#include "video/codec.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "video/camera.h"
#include "video/codec_native.h"
#include "video/payload.h"
#include "video/rtp_formats.h"
#include "video_testutil.h"

namespace video {
namespace {

using videotest::MovingPicture;
using videotest::PSNR;

const char* const kCodecs[] = {"H264", "VP8", "VP9", "H263-1998"};

// gtest's ASSERT macros need a function returning void, so a failure is only recorded here and a
// null pointer returned. Callers must assert the pointer before using it; MakeDecoder works the
// same way.
std::unique_ptr<Encoder> MakeEncoder(std::string_view codec, int w, int h, int fps = 15, int bps = 800000) {
  auto e = NewEncoder(codec, w, h, fps, bps);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return e ? std::move(*e) : nullptr;
}

std::unique_ptr<Decoder> MakeDecoder(std::string_view codec) {
  auto d = NewDecoder(codec);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
  return d ? std::move(*d) : nullptr;
}

// Encodes n moving frames (a key frame first) and returns the coded ones.
std::vector<EncodedFrame> EncodeFrames(Encoder& e, int w, int h, int n) {
  std::vector<EncodedFrame> out;
  for (int i = 0; i < n; ++i) {
    auto r = e.Encode(MovingPicture(w, h, i), i == 0);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    // Empty output means the encoder skipped the picture, and such frames are dropped. Index i in
    // the result therefore belongs to MovingPicture i only if all n frames came out, which callers
    // that compare pictures must check by the count.
    if (r && !r->bytes.empty()) out.push_back(std::move(*r));
  }
  return out;
}

TEST(VideoCodec, CodecNamesAreExact) {
  for (const char* name : kCodecs) EXPECT_TRUE(EncoderAvailable(name)) << name;
  // Letter case counts, and so does the suffix: plain "H263" is not accepted for "H263-1998".
  for (const char* name : {"vp8", "h264", "H263", "AV1", ""}) EXPECT_FALSE(EncoderAvailable(name)) << name;
  auto e = NewEncoder("vp8", 640, 480, 15, 500000);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "未知视频编码: vp8");
  auto d = NewDecoder("h264");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "未知视频编码: h264");
  // Encoder kinds and codec IDs are separate numberings that must not be mixed: H263-1998 is kind
  // 3 but ID 1, and ID 3 belongs to VP9.
  EXPECT_EQ(*cEncoderKind("H263-1998"), 3);
  EXPECT_EQ(*cCodecID("H263-1998"), 1);
  EXPECT_EQ(*cCodecID("VP9"), 3);
}

TEST(VideoCodec, RefusedSizes) {
  struct Case {
    int w, h, fps;
  };
  // Height 1 is refused because it rounds down to 0. The last case adds 2 to the limit rather than
  // 1, so that rounding to an even number cannot bring an even limit's neighbour back into range.
  for (const Case& c : {Case{0, 480, 15}, Case{640, 1, 15}, Case{640, 480, 0}, Case{100000, 100000, 15},
                        Case{kMaxFrameSide + 2, 480, 15}}) {
    for (const char* name : kCodecs) {
      SCOPED_TRACE(testing::Message() << name << " " << c.w << "x" << c.h << "@" << c.fps);
      auto e = NewEncoder(name, c.w, c.h, c.fps, 500000);
      ASSERT_FALSE(e.has_value());
      // The message names the rounded size, not the requested one: 640x1 is reported as 640x0.
      EXPECT_EQ(e.error().Message(), fmt::format("创建 {} 编码器失败（{}x{}）", name, c.w & ~1, c.h & ~1));
    }
  }
}

// Every codec: encoded frames survive the payload format and decode to
// pictures close to the source; the first frame is a key frame by both the
// encoder's flag and the depacketizer's test.
TEST(VideoCodec, EncodePacketizeDecodeRoundTrip) {
  const int w = 320, h = 240;
  for (const char* name : kCodecs) {
    SCOPED_TRACE(name);
    auto enc = MakeEncoder(name, w, h);
    auto dec = MakeDecoder(name);
    ASSERT_TRUE(enc && dec);
    auto pay = newVideoPacketizer(name);
    auto dep = newVideoDepacketizer(name);
    auto frames = EncodeFrames(*enc, w, h, 20);
    // The loop compares frame i with MovingPicture i, so one skipped frame would shift all later
    // comparisons.
    ASSERT_EQ(frames.size(), 20u) << "no frame skipped at this rate";
    EXPECT_TRUE(frames[0].isKey);
    int pictures = 0;
    double worst = 99;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      Bytes au;
      auto payloads = pay->Payloads(frames[i].bytes, kMaxRTPPayload);
      for (std::size_t k = 0; k < payloads.size(); ++k) {
        // The second argument marks the last payload of the access unit. Each Push may return some
        // bytes, and joined in order they form the unit.
        pushResult r = dep->Push(payloads[k], k + 1 == payloads.size());
        au.insert(au.end(), r.bytes.begin(), r.bytes.end());
      }
      if (i == 0) {
        EXPECT_TRUE(dep->Keyframe(au));
      }
      // Made a string_view so that == compares the text; on the bare const char* it would compare
      // addresses.
      const std::string_view codec = name;
      if (codec == "H264") {
        EXPECT_EQ(h264IsKeyframe(au), frames[i].isKey);
      } else if (codec == "VP8") {
        // VP8 must come back byte for byte. For H264 and VP9 only the key frame flag is compared,
        // and H263-1998 has no branch, so only its first frame is tested for being a key frame.
        EXPECT_EQ(au, frames[i].bytes);
        EXPECT_EQ(vp8IsKeyframe(au), frames[i].isKey);
      } else if (codec == "VP9") {
        EXPECT_EQ(dep->Keyframe(au), frames[i].isKey);
      }
      auto pic = dec->Decode(au);
      // The result has two layers: the outer one carries an error, the inner one is empty when a
      // unit gave no picture. Both need checking before the picture is used.
      ASSERT_TRUE(pic.has_value()) << pic.error().Message();
      ASSERT_TRUE(pic->has_value()) << "low delay: every access unit gives its picture";
      ++pictures;
      EXPECT_EQ((*pic)->W, w);
      EXPECT_EQ((*pic)->H, h);
      EXPECT_EQ((*pic)->Stride, 4 * w);
      EXPECT_EQ((*pic)->Pix.size(), static_cast<std::size_t>(4 * w * h));
      auto want = ToRGBA(MovingPicture(w, h, static_cast<int>(i)));
      ASSERT_TRUE(want.has_value());
      // The lowest PSNR is kept, so one poor frame fails the test even if the average is good. The
      // start value only has to lie above the limit of 25.
      worst = std::min(worst, PSNR(**pic, *want));
    }
    EXPECT_EQ(pictures, static_cast<int>(frames.size()));
    EXPECT_GT(worst, 25.0);
  }
}

TEST(VideoCodec, VP8CodesAStillPictureOnceAndThenNearlyNothing) {
  // The built-in test pattern's picture held still, at a call's size,
  // rate and bit rate: once it is coded, its unchanged macroblocks are
  // skipped instead of being coded over again at every frame.
  const int w = 640, h = 480;
  auto enc = MakeEncoder("VP8", w, h, 25, 1024000);
  auto dec = MakeDecoder("VP8");
  ASSERT_TRUE(enc && dec);
  // Only one frame is read, and the first is due at once, so the camera's rate has no influence
  // here.
  auto cam = newTestPatternCamera(w, h, 1000);
  auto still = cam->ReadFrame(nullptr);
  ASSERT_TRUE(still.has_value());
  auto want = ToRGBA(*still);
  ASSERT_TRUE(want.has_value());
  std::size_t lateBytes = 0;
  int late = 0;
  double settled = 0, last = 0;
  for (int i = 0; i < 60; ++i) {
    auto coded = enc->Encode(*still, i == 0);
    ASSERT_TRUE(coded.has_value()) << coded.error().Message();
    ASSERT_FALSE(coded->bytes.empty());
    auto pic = dec->Decode(coded->bytes);
    ASSERT_TRUE(pic.has_value() && pic->has_value());
    const double q = PSNR(**pic, *want);
    // The first 20 frames give the encoder time to refine the picture. The quality reached at i =
    // 19 is the mark that the last frame must not fall below.
    if (i == 19) settled = q;
    // Key frames that the encoder inserts by itself are left out, since they code the whole
    // picture again and would spoil the average.
    if (i >= 20 && !coded->isKey) {
      lateBytes += coded->bytes.size();
      ++late;
    }
    last = q;
  }
  // Guards the division below: if every late frame were a key frame, there would be nothing to
  // average.
  ASSERT_GT(late, 0);
  // Coding the still blocks over again costs some 650 bytes a frame here.
  EXPECT_LT(lateBytes / static_cast<std::size_t>(late), 250u);
  EXPECT_GE(last, settled);  // and nothing of the picture is lost
}

TEST(VideoCodec, AnUnseenUnitKeepsTheStreamAndMakesNoPicture) {
  const int w = 320, h = 240;
  for (const char* name : kCodecs) {
    SCOPED_TRACE(name);
    auto enc = MakeEncoder(name, w, h);
    auto dec = MakeDecoder(name);
    ASSERT_TRUE(enc && dec);
    auto frames = EncodeFrames(*enc, w, h, 12);
    ASSERT_EQ(frames.size(), 12u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The key frame and the next units are decoded unseen, the rest seen.
      if (i < 8) {
        // An unseen unit still reports the picture's size, but its Pix stays empty.
        auto unseen = dec->DecodeUnseen(frames[i].bytes);
        ASSERT_TRUE(unseen.has_value()) << unseen.error().Message();
        ASSERT_TRUE(unseen->has_value());
        EXPECT_EQ((*unseen)->W, w);
        EXPECT_EQ((*unseen)->H, h);
        EXPECT_TRUE((*unseen)->Pix.empty());
        continue;
      }
      auto pic = dec->Decode(frames[i].bytes);
      ASSERT_TRUE(pic.has_value() && pic->has_value());
      auto want = ToRGBA(MovingPicture(w, h, static_cast<int>(i)));
      ASSERT_TRUE(want.has_value());
      // Units after the key frame are predicted from earlier pictures. Unit 8 can only match its
      // source if the eight unseen units updated the decoder's reference pictures just as Decode
      // would have.
      EXPECT_GT(PSNR(**pic, *want), 25.0) << "unit " << i << " built on the unseen ones";
    }
  }
}

TEST(VideoCodec, EncoderSizeRoundsDownAndAreaIsTopLeft) {
  // 641 x 481 makes a 640 x 480 encoder: a 640 x 480 frame is taken, a
  // smaller one refused, a larger one coded by its top-left area.
  auto enc = MakeEncoder("VP8", 641, 481, 15, 500000);
  auto dec = MakeDecoder("VP8");
  ASSERT_TRUE(enc && dec);
  auto r = enc->Encode(MovingPicture(640, 480, 0), true);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->isKey);
  auto small = enc->Encode(MovingPicture(320, 240, 0), false);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Message(), "视频帧尺寸 320x240 小于编码器要求，已拒绝编码");
  auto odd = enc->Encode(NewYUV420P(321, 240), false);
  ASSERT_FALSE(odd.has_value());
  // 321 x 240 is odd and also smaller than the encoder. The wanted message shows that evenness is
  // checked before the size.
  EXPECT_EQ(odd.error().Message(), "I420 尺寸必须为偶数: 321x240");

  YUV420P big = MovingPicture(1280, 720, 3);
  // The key frame is forced because the decoder has seen nothing yet: the first coded frame above
  // was never passed to it.
  auto coded = enc->Encode(big, true);
  ASSERT_TRUE(coded.has_value()) << coded.error().Message();
  auto pic = dec->Decode(coded->bytes);
  ASSERT_TRUE(pic.has_value() && pic->has_value());
  ASSERT_EQ((*pic)->W, 640);
  ASSERT_EQ((*pic)->H, 480);
  auto full = ToRGBA(big);
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(PSNR(**pic, *full), 25.0) << "the top-left 640x480 area of the 1280x720 frame";
}

TEST(VideoCodec, InconsistentFramesAreRefused) {
  auto enc = MakeEncoder("H264", 320, 240);
  ASSERT_TRUE(enc);
  // Each frame breaks one rule only: 100 luma samples where 76800 are needed, a chroma stride of
  // 10 for rows of 160 samples, and a missing V plane. The same three go to the encoder, the
  // scaler and the RGBA conversion, so all of them must check their input.
  YUV420P shortY = MovingPicture(320, 240, 0);
  shortY.Y.resize(100);
  YUV420P narrowStride = MovingPicture(320, 240, 0);
  narrowStride.StrideU = 10;
  YUV420P noChroma = MovingPicture(320, 240, 0);
  noChroma.V.clear();
  for (const YUV420P* f : {&shortY, &narrowStride, &noChroma}) {
    auto r = enc->Encode(*f, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "无效的帧数据");
    auto s = ScaleYUV(*f, 160, 120);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "无效的缩放参数");
    auto c = ToRGBA(*f);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "无效的帧数据");
  }
  // 0 x 0 passes the test for even sides, so it must be caught as a frame without data.
  auto zero = enc->Encode(NewYUV420P(0, 0), false);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "无效的帧数据");
  // The encoder is still usable.
  EXPECT_TRUE(enc->Encode(MovingPicture(320, 240, 0), true).has_value());
}

TEST(VideoCodec, CloseTwiceAndUseAfterClose) {
  for (const char* name : kCodecs) {
    SCOPED_TRACE(name);
    auto enc = MakeEncoder(name, 176, 144);
    auto dec = MakeDecoder(name);
    ASSERT_TRUE(enc && dec);
    auto coded = enc->Encode(MovingPicture(176, 144, 0), true);
    ASSERT_TRUE(coded.has_value());
    // Even a bit rate of 1 is accepted while the encoder is open.
    EXPECT_TRUE(enc->SetBitrate(1).has_value());
    enc->Close();
    enc->Close();
    auto after = enc->Encode(MovingPicture(176, 144, 1), false);
    ASSERT_FALSE(after.has_value());
    // A closed encoder reports an error, whereas a closed decoder, further down, succeeds without
    // a picture. Callers must handle the two differently.
    EXPECT_TRUE(base::Is(after.error(), ErrNoVideoSupport()));
    EXPECT_TRUE(after.error().Message().starts_with("当前构建未启用视频支持"));
    // The decoder is still open here: empty input counts as no picture, not as an error.
    auto empty = dec->Decode({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
    dec->Close();
    dec->Close();
    dec->Reset();
    // The unit is a valid key frame, so only Close can be the reason that no picture comes out.
    // Reset in between must not bring the decoder back to life.
    auto closed = dec->Decode(coded->bytes);
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->has_value());
  }
}

// Garbage, truncated and bit-flipped access units: errors or pictures, never
// a crash; after Reset the next key frame decodes cleanly.
TEST(VideoCodec, CorruptBitstreamsLeaveTheDecoderUsable) {
  // The fixed seed makes a failure repeatable. One generator serves all codecs in turn, so
  // changing the order of kCodecs or the number of draws changes the data that later codecs get.
  std::mt19937 rng(21);
  for (const char* name : kCodecs) {
    SCOPED_TRACE(name);
    auto enc = MakeEncoder(name, 176, 144);
    auto dec = MakeDecoder(name);
    ASSERT_TRUE(enc && dec);
    auto frames = EncodeFrames(*enc, 176, 144, 6);
    ASSERT_GE(frames.size(), 4u);
    std::vector<Bytes> bad;
    for (int i = 0; i < 20; ++i) {
      Bytes g(1 + rng() % 3000);
      for (auto& b : g) b = static_cast<std::uint8_t>(rng());
      bad.push_back(std::move(g));
    }
    for (const EncodedFrame& f : frames) {
      // Half a unit stands for a truncated one.
      bad.emplace_back(f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.bytes.size() / 2));
      Bytes flipped = f.bytes;
      // Eight draws flip at most eight bits, as hitting the same bit twice restores it. The modulo
      // needs a non-empty frame, which EncodeFrames guarantees by dropping the empty ones.
      for (int k = 0; k < 8; ++k) flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      bad.push_back(std::move(flipped));
    }
    for (const Bytes& au : bad) {
      auto r = dec->Decode(au);
      // Damaged input may decode to anything, so only consistency is required: a positive width
      // and a buffer of exactly Stride * H bytes.
      if (r && r->has_value()) {
        EXPECT_GT((*r)->W, 0);
        EXPECT_EQ((*r)->Pix.size(), static_cast<std::size_t>((*r)->Stride) * static_cast<std::size_t>((*r)->H));
      }
    }
    dec->Reset();
    // A key frame is needed after Reset, since it decodes without any earlier picture; a predicted
    // frame would have nothing to build on.
    auto key = enc->Encode(MovingPicture(176, 144, 9), true);
    ASSERT_TRUE(key.has_value() && key->isKey);
    auto pic = dec->Decode(key->bytes);
    ASSERT_TRUE(pic.has_value()) << pic.error().Message();
    ASSERT_TRUE(pic->has_value());
    auto want = ToRGBA(MovingPicture(176, 144, 9));
    EXPECT_GT(PSNR(**pic, *want), 25.0);
  }
}

// A VP8 key frame whose header announces 8192 x 8192 pixels (67 million,
// which FFmpeg itself would take): the decoder refuses it rather than
// allocating for the size.
TEST(VideoCodec, AbsurdPictureSizeIsRefused) {
  auto enc = MakeEncoder("VP8", 176, 144);
  auto dec = MakeDecoder("VP8");
  ASSERT_TRUE(enc && dec);
  auto key = enc->Encode(MovingPicture(176, 144, 0), true);
  ASSERT_TRUE(key.has_value() && key->isKey);
  Bytes au = key->bytes;
  // Frame tag (3 bytes), start code 9d 01 2a, 14-bit width and height.
  ASSERT_GE(au.size(), 10u);
  ASSERT_EQ(au[3], 0x9d);
  ASSERT_EQ(au[4], 0x01);
  ASSERT_EQ(au[5], 0x2a);
  // Both sides are stored low byte first: 00 20 reads as 0x2000 = 8192. The two bits above the
  // 14-bit value stay zero.
  au[6] = 0x00;
  au[7] = 0x20;
  au[8] = 0x00;
  au[9] = 0x20;
  auto r = dec->Decode(au);
  // An error and a success without a picture are both accepted; only a picture fails the test.
  if (r && r->has_value()) ADD_FAILURE() << "a " << (*r)->W << "x" << (*r)->H << " picture came out";
  // The true frame decodes afterwards.
  dec->Reset();
  auto pic = dec->Decode(key->bytes);
  ASSERT_TRUE(pic.has_value() && pic->has_value());
  EXPECT_EQ((*pic)->W, 176);
}

TEST(VideoCodec, ScaleYUV) {
  YUV420P src = NewYUV420P(640, 480);
  std::fill(src.Y.begin(), src.Y.end(), 100);
  std::fill(src.U.begin(), src.U.end(), 60);
  std::fill(src.V.begin(), src.V.end(), 200);
  // One side is wrong in each pair: zero, negative, 1 (which rounds down to 0) and above the
  // limit.
  for (auto [w, h] : {std::pair{0, 240}, std::pair{320, -2}, std::pair{1, 240}, std::pair{320, kMaxFrameSide + 2}}) {
    auto r = ScaleYUV(src, w, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "无效的缩放参数");
  }
  EXPECT_FALSE(ScaleYUV(YUV420P{}, 320, 240).has_value());
  // The target rounds down to even as well, so 321 x 241 gives 320 x 240 with chroma planes of 160
  // x 120.
  auto r = ScaleYUV(src, 321, 241);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->W, 320);
  EXPECT_EQ(r->H, 240);
  EXPECT_EQ(r->StrideY, 320);
  EXPECT_EQ(r->StrideU, 160);
  ASSERT_EQ(r->Y.size(), 320u * 240u);
  ASSERT_EQ(r->U.size(), 160u * 120u);
  // Scaling a flat plane must give the same value everywhere, apart from rounding by 1. A distinct
  // value for each plane would reveal swapped planes.
  for (std::uint8_t b : r->Y) ASSERT_NEAR(b, 100, 1);
  for (std::uint8_t b : r->U) ASSERT_NEAR(b, 60, 1);
  for (std::uint8_t b : r->V) ASSERT_NEAR(b, 200, 1);
  // Up-scaling keeps a pattern's picture: compare with the source enlarged.
  auto up = ScaleYUV(MovingPicture(320, 240, 0), 640, 480);
  ASSERT_TRUE(up.has_value());
  // PSNR needs a picture to compare with, so the enlarged one is brought back to 320 x 240 and
  // measured against the original.
  auto back = ScaleYUV(*up, 320, 240);
  ASSERT_TRUE(back.has_value());
  EXPECT_GT(PSNR(*ToRGBA(*back), *ToRGBA(MovingPicture(320, 240, 0))), 28.0);
}

TEST(VideoCodec, ToRGBAColours) {
  struct Case {
    const char* what;
    std::uint8_t y, u, v;
    int r, g, b;
  };
  // The values are BT.601 in limited range, where luma runs from 16 to 235. For red, R is about
  // 1.164 * (81 - 16) + 1.596 * (240 - 128) = 254, which is why the check below allows a deviation
  // of 3.
  const Case cases[] = {
      {"white", 235, 128, 128, 255, 255, 255},
      {"black", 16, 128, 128, 0, 0, 0},
      {"red", 81, 90, 240, 255, 0, 0},
      {"green", 145, 54, 34, 0, 255, 0},
      {"blue", 41, 240, 110, 0, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YUV420P f = NewYUV420P(16, 8);
    std::fill(f.Y.begin(), f.Y.end(), c.y);
    std::fill(f.U.begin(), f.U.end(), c.u);
    std::fill(f.V.begin(), f.V.end(), c.v);
    auto out = ToRGBA(f);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->W, 16);
    EXPECT_EQ(out->H, 8);
    EXPECT_EQ(out->Stride, 64);
    ASSERT_EQ(out->Pix.size(), 16u * 8u * 4u);
    for (std::size_t i = 0; i < out->Pix.size(); i += 4) {
      ASSERT_NEAR(out->Pix[i], c.r, 3);
      ASSERT_NEAR(out->Pix[i + 1], c.g, 3);
      ASSERT_NEAR(out->Pix[i + 2], c.b, 3);
      // Alpha is not computed from the picture, so it must be exactly 255.
      ASSERT_EQ(out->Pix[i + 3], 255);
    }
  }
  auto none = ToRGBA(YUV420P{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "无效的帧数据");
}

// An odd width is converted by the frame's own chroma stride: the right
// half of every row keeps its colour.
TEST(VideoCodec, ToRGBAOddWidth) {
  // 7 x 8: chroma rows of 4 samples; the bottom two rows red in the last
  // column, grey everywhere else.
  YUV420P f = NewYUV420P(7, 8);
  std::fill(f.Y.begin(), f.Y.end(), 81);
  std::fill(f.U.begin(), f.U.end(), 128);
  std::fill(f.V.begin(), f.V.end(), 128);
  // Chroma row 3 covers luma rows 6 and 7, the ones checked below, and chroma column 3 covers luma
  // column 6. With a stride of 7 / 2 = 3, the sample would be taken from index 3 * 3 + 3 = 12, the
  // grey start of row 3, instead of index 15, and the last column would turn out grey.
  for (int r = 2; r < 4; ++r) {
    f.U[static_cast<std::size_t>(r * f.StrideU + 3)] = 90;
    f.V[static_cast<std::size_t>(r * f.StrideV + 3)] = 240;
  }
  auto out = ToRGBA(f);
  ASSERT_TRUE(out.has_value());
  for (int y = 6; y < 8; ++y) {
    const std::uint8_t* px = out->Pix.data() + y * out->Stride + 4 * 6;  // last column
    EXPECT_GT(px[0], 200) << "row " << y;
    EXPECT_LT(px[1], 60) << "row " << y;
  }
  const std::uint8_t* grey = out->Pix.data() + 7 * out->Stride;  // first column, last row
  // Equal red and green show that the colour has not spilled over to the start of the row.
  EXPECT_NEAR(grey[0], grey[1], 3);
}

// n bytes whose end touches an inaccessible page: a read or write past
// them faults at once instead of going unnoticed.
class Guarded {
 public:
  explicit Guarded(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds n up to whole pages and adds one for the guard. With 4096-byte pages, n = 100 gives
    // two pages, 8192 bytes.
    len_ = ((n + page - 1) / page + 1) * page;
    void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<std::uint8_t*>(p);
    ::mprotect(base_ + len_ - page, page, PROT_NONE);
    // Placed so that byte n would be the first of the guard page: for n = 100 data_ is base_ +
    // 3996. The pointer is therefore not aligned in general, and accesses just before it usually
    // go unnoticed.
    data_ = base_ + len_ - page - n;
  }
  ~Guarded() { ::munmap(base_, len_); }
  // A copy would unmap the same region a second time.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  std::uint8_t* data() { return data_; }

 private:
  // Kept beside data_ because munmap needs the start of the mapping, not the start of the usable
  // bytes.
  std::uint8_t* base_;
  std::uint8_t* data_;
  std::size_t len_;
};

// libswscale's vector code runs past rows whose width is not a multiple of
// 16: tightly packed sources and destinations with only the documented
// slack must still be enough.
TEST(VideoCodec, ConversionsStayInsideTheirBuffers) {
  // Only 1280 is a multiple of 16; the other widths leave a partial vector at the end of each row.
  for (int w : {2, 6, 8, 24, 360, 648, 642, 1280}) {
    const int h = 10;
    SCOPED_TRACE(w);
    const std::size_t cw = static_cast<std::size_t>(w / 2), ch = h / 2;
    // The source planes get no slack at all, so reading one byte past the last row faults.
    Guarded y(static_cast<std::size_t>(w) * h), u(cw * ch), v(cw * ch);
    std::memset(y.data(), 81, static_cast<std::size_t>(w) * h);
    std::memset(u.data(), 90, cw * ch);
    std::memset(v.data(), 240, cw * ch);
    // Destinations get exactly kConvertSlack bytes more. The real check is that the process
    // survives the call, as a write beyond the slack hits the guard page.
    Guarded rgba(static_cast<std::size_t>(4 * w * h) + kConvertSlack);
    ASSERT_EQ(sp_i420_to_rgba(y.data(), u.data(), v.data(), w, w / 2, w / 2, w, h, rgba.data(), 4 * w), 0);
    // 4 * w * h - 4 is the red byte of the last pixel, so the conversion has to reach the very end
    // of the picture.
    EXPECT_GT(rgba.data()[4 * w * h - 4], 200);  // the last pixel is red
    // Same size, doubled and halved. Halves are made even and the width is kept at 2 or more: w =
    // 642 gives 320, w = 2 gives 2, and h = 10 gives 4.
    for (auto [dw, dh] : {std::pair{w, h}, std::pair{2 * w, 2 * h}, std::pair{std::max(2, w / 2 & ~1), h / 2 & ~1}}) {
      const std::size_t dcw = static_cast<std::size_t>(dw / 2), dch = static_cast<std::size_t>(dh / 2);
      Guarded dy(static_cast<std::size_t>(dw * dh) + kConvertSlack), du(dcw * dch + kConvertSlack),
          dv(dcw * dch + kConvertSlack);
      EXPECT_EQ(sp_scale_i420(y.data(), u.data(), v.data(), w, w / 2, w / 2, w, h, dy.data(), du.data(), dv.data(),
                              dw, dh),
                0);
    }
  }
}

}  // namespace
}  // namespace video
