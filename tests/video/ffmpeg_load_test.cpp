// FFmpeg is mapped into the process only by the first codec that needs it
// (the decoders, the H.263+ encoder); while it cannot be loaded those codecs
// fail with the library's name, the error is logged once, and the codecs of
// OpenH264 and libvpx, scaling and RGBA conversion work on.
//
// One test: it follows one process from its start, which must not have
// FFmpeg mapped yet.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logx/log.h"
#include "video/codec.h"
#include "video/ffmpeg_lib.h"
#include "engine_testpeer.h"
#include "engine_testutil.h"
#include "media/rtp.h"
#include "video/payload.h"
#include "video_testutil.h"

namespace video {
namespace {

namespace fs = std::filesystem;

// Whether a shared object whose file name starts with `stem` is mapped.
bool Mapped(const std::string& stem) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + stem) != std::string::npos) return true;
  }
  return false;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// Encodes a few moving frames; the coded frames.
std::vector<EncodedFrame> Encode(std::string_view codec, int n) {
  std::vector<EncodedFrame> out;
  auto e = NewEncoder(codec, 320, 240, 15, 400000);
  EXPECT_TRUE(e.has_value()) << codec << ": " << (e ? "" : e.error().Message());
  if (!e) return out;
  for (int i = 0; i < n; ++i) {
    auto r = (*e)->Encode(videotest::MovingPicture(320, 240, i), i == 0);
    EXPECT_TRUE(r.has_value()) << codec;
    if (r && !r->bytes.empty()) out.push_back(std::move(*r));
  }
  return out;
}

TEST(FFmpegLoad, MappedByTheFirstCodecThatNeedsItAndMissingOnlyDisablesThose) {
  std::string tmpl = (fs::temp_directory_path() / "video-ffload-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ASSERT_TRUE(logx::Init("info", dir.string(), true, false));

  ASSERT_FALSE(Mapped("libavcodec.so")) << "linked by the program loader";
  ASSERT_FALSE(Mapped("libavutil.so"));
  ASSERT_FALSE(Mapped("libswscale.so"));

  // The codecs and conversions without FFmpeg.
  for (const char* codec : {"H264", "VP8", "VP9"}) {
    EXPECT_TRUE(EncoderAvailable(codec)) << codec;
    EXPECT_FALSE(Encode(codec, 3).empty()) << codec;
  }
  const auto pic = videotest::MovingPicture(320, 240, 0);
  EXPECT_TRUE(ScaleYUV(pic, 160, 120).has_value());
  EXPECT_TRUE(ToRGBA(pic).has_value());
  EXPECT_FALSE(Mapped("libavcodec.so"));

  // Libraries that cannot be loaded: absent, or lacking the functions.
  const ffmpegLibraries real = DefaultFFmpegLibraries();
  struct Case {
    ffmpegLibraries names;
    std::string cause;
  };
  const Case cases[] = {
      {{"libavutil-absent.so.1", real.avcodec, real.swscale}, "加载 libavutil-absent.so.1 失败: "},
      {{real.avutil, "libavcodec-absent.so.1", real.swscale}, "加载 libavcodec-absent.so.1 失败: "},
      {{real.avutil, "libz.so.1", real.swscale}, "加载 libz.so.1 失败: 缺少函数 avcodec_find_encoder"},
  };
  for (const Case& c : cases) {
    SetFFmpegLibraries(c.names);
    for (int round = 0; round < 2; ++round) {  // tried again, logged once
      for (const char* codec : {"H264", "VP8", "VP9", "H263-1998"}) {
        auto d = NewDecoder(codec);
        ASSERT_FALSE(d.has_value()) << codec;
        EXPECT_EQ(d.error().Message().rfind(std::string("创建 ") + codec + " 解码器失败: " + c.cause, 0), 0u)
            << d.error().Message();
      }
      auto e = NewEncoder("H263-1998", 320, 240, 15, 400000);
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Message().rfind("创建 H263-1998 编码器失败: " + c.cause, 0), 0u) << e.error().Message();
      EXPECT_FALSE(EncoderAvailable("H263-1998"));
      // The others are not affected.
      EXPECT_FALSE(Encode("VP8", 2).empty());
      EXPECT_TRUE(EncoderAvailable("H264"));
    }
  }
  EXPECT_FALSE(Mapped("libavcodec.so"));

  // A call's video engine whose decoder cannot be made: every access unit
  // tries again (the error logged once), and the first after the
  // libraries can be loaded decodes.
  auto engine = NewVideoEngine("127.0.0.1");
  ASSERT_TRUE(engine.has_value());
  auto sink = std::make_shared<videotest::recordingSink>();
  (*engine)->SetFrameSink(sink);
  videoEngineTestPeer peer{**engine};
  peer.agree(*media::videoCodecByPT(100), 100);
  auto pay = newVideoPacketizer("VP8");
  std::uint16_t seq = 1;
  auto feed = [&](const std::vector<EncodedFrame>& coded, std::uint32_t ts) {
    for (const auto& f : coded) {
      auto payloads = pay->Payloads(f.bytes, kMaxRTPPayload);
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        media::rtpHeader h;
        h.marker = i + 1 == payloads.size();
        h.payloadType = 100;
        h.seq = seq++;
        h.timestamp = ts;
        h.ssrc = 0x1234;
        std::vector<std::uint8_t> pkt;
        media::marshalRTP(h, payloads[i], pkt);
        peer.datagram(pkt);
      }
      ts += 6000;
    }
    peer.decodeQueued();
  };
  SetFFmpegLibraries({"libavutil-gone.so.1", real.avcodec, real.swscale});
  feed(Encode("VP8", 2), 6000);
  EXPECT_EQ(sink->remote(), 0);

  // The real libraries: mapped by the first decoder, which decodes.
  SetFFmpegLibraries(real);
  auto frames = Encode("VP8", 3);
  ASSERT_FALSE(frames.empty());
  EXPECT_FALSE(Mapped("libavcodec.so"));
  feed(frames, 60000);
  EXPECT_EQ(sink->remote(), static_cast<int>(frames.size()));
  (*engine)->Close();
  auto d = NewDecoder("VP8");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(Mapped("libavcodec.so"));
  EXPECT_TRUE(Mapped("libavutil.so"));
  auto pictures = 0;
  for (const auto& f : frames) {
    auto out = (*d)->Decode(f.bytes);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    if (*out) {
      pictures++;
      EXPECT_EQ((*out)->W, 320);
      EXPECT_EQ((*out)->H, 240);
    }
  }
  EXPECT_GT(pictures, 0);
  EXPECT_FALSE(Encode("H263-1998", 3).empty());
  EXPECT_TRUE(EncoderAvailable("H263-1998"));

  logx::Close();
  const std::string log = ReadAll(dir / "sip-phone.log");
  logx::Init("info", "", false, true);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Each failure once, though every codec above tried again.
  for (const Case& c : cases) EXPECT_EQ(Count(log, c.cause), 1u) << c.cause << "\n" << log;
  EXPECT_EQ(Count(log, "加载 FFmpeg 失败"), 4u) << log;
  EXPECT_EQ(Count(log, "level=ERROR msg=创建视频解码器失败"), 1u) << log;
}

}  // namespace
}  // namespace video
