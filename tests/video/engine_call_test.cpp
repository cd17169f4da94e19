// Two video engines on 127.0.0.1 negotiate through offer and answer and
// carry the built-in test pattern: every codec, SRTP, a packet-loss burst
// on a relay, placeholders, frozen frames and remote hold.
#include <gtest/gtest.h>

#include <thread>

#include "engine_testpeer.h"
#include "engine_testutil.h"
#include "media/rtcp.h"
#include "video/payload.h"

namespace video {
namespace {

using testsupport::WaitFor;
using videotest::negotiate;
using videotest::recordingSink;
using videotest::sendTo;
using videotest::udpPeer;

std::shared_ptr<VideoEngine> newEngine(VideoEngineOptions o = {}) {
  auto e = newVideoEngine("127.0.0.1", std::move(o));
  EXPECT_TRUE(e);
  return e ? *e : nullptr;
}

// Forwards what arrives to 127.0.0.1:dst when keep says so.
class relay {
 public:
  relay(int dst, std::function<bool(const std::vector<std::uint8_t>&)> keep) : dst_(dst), keep_(std::move(keep)) {
    task_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto d = in_.next(20);
        if (d && keep_(*d)) in_.sendTo(*d, dst_);
      }
    });
  }
  int port() const { return in_.port(); }

 private:
  udpPeer in_;
  int dst_;
  std::function<bool(const std::vector<std::uint8_t>&)> keep_;
  std::jthread task_;  // last: stopped and joined first
};

// The pixel at the picture's centre.
std::array<int, 3> centre(const Frame& f) {
  const std::size_t at = static_cast<std::size_t>((f.H / 2) * f.Stride + (f.W / 2) * 4);
  return {f.Pix[at], f.Pix[at + 1], f.Pix[at + 2]};
}

// The spread of red along the middle row: large for the colour bars,
// small for a flat picture.
int rowSpread(const Frame& f) {
  int lo = 255, hi = 0;
  for (int x = 0; x < f.W; ++x) {
    const int r = f.Pix[static_cast<std::size_t>((f.H / 2) * f.Stride + x * 4)];
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  return hi - lo;
}

struct codecCase {
  const char* codec;
  int w, h;  // the decoded size for a 320x240 camera
};

class VideoCall : public ::testing::TestWithParam<codecCase> {};

TEST_P(VideoCall, EachSideDecodesTheOthersCameraAtItsSize) {
  const codecCase& c = GetParam();
  auto a = newEngine(), b = newEngine();
  ASSERT_TRUE(a && b);
  std::atomic<int> states{0};
  a->SetStateCallback([&] { ++states; });
  negotiate(*a, *b, c.codec);
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, true);
  ASSERT_TRUE(WaitFor([&] { return sa->remote() >= 3 && sb->remote() >= 3; }))
      << "a got " << sa->remote() << ", b got " << sb->remote();
  for (const auto& got : {sa->lastRemoteFrame(), sb->lastRemoteFrame()}) {
    EXPECT_EQ(got.W, c.w);
    EXPECT_EQ(got.H, c.h);
    EXPECT_GT(rowSpread(got), 100);  // the colour bars came through
  }
  EXPECT_EQ(a->RemoteSize(), (VideoSize{c.w, c.h}));
  const Frame local = sa->lastLocalFrame();
  EXPECT_EQ(local.W, videotest::kCamW);
  EXPECT_EQ(local.H, videotest::kCamH);
  EXPECT_TRUE(a->IsSending());
  ASSERT_TRUE(a->NegotiatedCodec());
  EXPECT_EQ(a->NegotiatedCodec()->Name, c.codec);
  // The agreement, the encoder and the first remote size each reported.
  EXPECT_TRUE(WaitFor([&] { return states.load() >= 3; }));
  a->Close();
  b->Close();
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoCall,
                         ::testing::Values(codecCase{"H264", 320, 240}, codecCase{"VP8", 320, 240},
                                           codecCase{"VP9", 320, 240}, codecCase{"H263-1998", 176, 144}),
                         [](const auto& info) {
                           std::string n = info.param.codec;
                           std::erase(n, '-');
                           return n;
                         });

TEST(VideoCallSRTP, ProtectedVideoIsDecoded) {
  auto a = newEngine(), b = newEngine();
  a->SetSRTPPolicy(media::SRTPPolicy::Required);
  b->SetSRTPPolicy(media::SRTPPolicy::Required);
  auto off = a->offerSection("sendrecv");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Crypto.empty());
  negotiate(*a, *b, "VP8");
  ASSERT_TRUE(a->SRTPActive());
  ASSERT_TRUE(b->SRTPActive());
  EXPECT_FALSE(a->SRTPSuite().empty());
  EXPECT_EQ(a->SRTPSuite(), b->SRTPSuite());
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, true);
  ASSERT_TRUE(WaitFor([&] { return sa->remote() >= 3 && sb->remote() >= 3; }));
  EXPECT_EQ(sb->lastRemoteFrame().W, videotest::kCamW);
}

// The offer or answer applied again while SRTP video runs: the final
// answer after an early-media answer, or a re-INVITE of the peer (hold,
// resume, refresh). Both directions still decode afterwards, wherever the
// stream's sequence numbers stand.
struct reapplyCase {
  const char* name;
  std::uint16_t seq;  // where the caller's numbers start
  bool peerReOffer;   // the callee re-offers (else the caller takes the answer again)
};

class VideoCallSRTPReapplied : public ::testing::TestWithParam<reapplyCase> {};

TEST_P(VideoCallSRTPReapplied, VideoFlowsBothWaysAfterwards) {
  const reapplyCase& c = GetParam();
  auto a = newEngine(), b = newEngine();
  a->SetSRTPPolicy(media::SRTPPolicy::Required);
  b->SetSRTPPolicy(media::SRTPPolicy::Required);
  videoEngineTestPeer{*a}.setSendSeq(c.seq);
  negotiate(*a, *b, "VP8");
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, true);
  ASSERT_TRUE(WaitFor([&] { return sa->remote() >= 3 && sb->remote() >= 3; }));
  auto vp8Only = [](std::optional<media::sdpSection> s) {
    EXPECT_TRUE(s);
    std::erase_if(s->Codecs, [](const media::sdpCodec& k) { return k.Encoding != "VP8"; });
    return videotest::parsedSection(*s);
  };
  for (int round = 0; round < 2; ++round) {
    if (c.peerReOffer) {
      auto offer = vp8Only(b->offerSection("sendrecv"));
      ASSERT_TRUE(a->ApplyOffer(&offer));
      auto answer = videotest::parsedSection(*a->answerSection("sendrecv"));
      ASSERT_TRUE(b->ApplyAnswer(&answer));
    } else {
      auto answer = videotest::parsedSection(*b->answerSection("sendrecv"));
      ASSERT_TRUE(a->ApplyAnswer(&answer));
    }
    const int gotA = sa->remote(), gotB = sb->remote();
    EXPECT_TRUE(WaitFor([&] { return sa->remote() >= gotA + 5 && sb->remote() >= gotB + 5; }))
        << "round " << round << ": a got " << sa->remote() - gotA << ", b got " << sb->remote() - gotB;
  }
  EXPECT_TRUE(a->SRTPActive());
  EXPECT_TRUE(a->IsSending());
  a->Close();
  b->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoCallSRTPReapplied,
                         ::testing::Values(reapplyCase{"finalAnswerLowNumbers", 1000, false},
                                           reapplyCase{"finalAnswerHighNumbers", 47868, false},
                                           reapplyCase{"finalAnswerAcrossTheWrap", 65530, false},
                                           reapplyCase{"peerReOfferHighNumbers", 40000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets that SRTP keeps refusing leave nothing of ours on the wire: the
// state says so (not sending, with a state callback), and says so again
// once packets get through.
TEST(VideoCallSRTP, RefusedSendingIsReportedAndItsEndToo) {
  auto a = newEngine(), b = newEngine();
  a->SetSRTPPolicy(media::SRTPPolicy::Required);
  b->SetSRTPPolicy(media::SRTPPolicy::Required);
  negotiate(*a, *b, "VP8");
  std::atomic<int> states{0};
  a->SetStateCallback([&] { ++states; });
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, false);
  ASSERT_TRUE(WaitFor([&] { return sb->remote() >= 3; }));
  ASSERT_TRUE(a->IsSending());
  // Numbers far behind the stream's are replays to the send context. First
  // 2000 ahead: from a random start below 1000 the number 1000 behind would
  // wrap and count as new, there being no roll-over before the first.
  videoEngineTestPeer peer{*a};
  peer.setSendSeq(static_cast<std::uint16_t>(peer.sendSeq() + 2000));
  const int ahead = sb->remote();
  ASSERT_TRUE(WaitFor([&] { return sb->remote() >= ahead + 2; }));
  const std::uint16_t next = peer.sendSeq();
  peer.setSendSeq(static_cast<std::uint16_t>(next - 1000));
  const int before = states.load();
  EXPECT_TRUE(WaitFor([&] { return !a->IsSending(); }));
  EXPECT_TRUE(WaitFor([&] { return states.load() > before; }));
  // Past the highest number used: packets go out again.
  peer.setSendSeq(static_cast<std::uint16_t>(next + 100));
  const int got = sb->remote();
  EXPECT_TRUE(WaitFor([&] { return a->IsSending() && sb->remote() >= got + 3; }));
  a->Close();
  b->Close();
}

// A re-INVITE that changes the codec (a transfer re-anchoring the media):
// both decoders follow the new agreement, either way round.
struct switchCase {
  const char* from;
  const char* to;
};

class VideoCallCodecSwitch : public ::testing::TestWithParam<switchCase> {};

TEST_P(VideoCallCodecSwitch, BothSidesDecodeTheNewCodec) {
  const switchCase& c = GetParam();
  auto a = newEngine(), b = newEngine();
  negotiate(*a, *b, c.from);
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, true);
  ASSERT_TRUE(WaitFor([&] { return sa->remote() >= 3 && sb->remote() >= 3; }));
  // B re-offers the other codec alone; A answers.
  auto off = b->offerSection("sendrecv");
  ASSERT_TRUE(off);
  std::erase_if(off->Codecs, [&](const media::sdpCodec& k) { return k.Encoding != c.to; });
  auto offer = videotest::parsedSection(*off);
  ASSERT_TRUE(a->ApplyOffer(&offer));
  auto answer = videotest::parsedSection(*a->answerSection("sendrecv"));
  ASSERT_TRUE(b->ApplyAnswer(&answer));
  ASSERT_EQ(a->NegotiatedCodec()->Name, c.to);
  ASSERT_EQ(b->NegotiatedCodec()->Name, c.to);
  const int gotA = sa->remote(), gotB = sb->remote();
  EXPECT_TRUE(WaitFor([&] { return sa->remote() >= gotA + 5 && sb->remote() >= gotB + 5; }))
      << "a got " << sa->remote() - gotA << ", b got " << sb->remote() - gotB;
  EXPECT_EQ(sa->lastRemoteFrame().W, videotest::kCamW);
  EXPECT_EQ(sb->lastRemoteFrame().W, videotest::kCamW);
  a->Close();
  b->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoCallCodecSwitch,
                         ::testing::Values(switchCase{"VP8", "H264"}, switchCase{"H264", "VP8"}),
                         [](const auto& info) { return std::string(info.param.from) + "To" + info.param.to; });

TEST(VideoCallLoss, ABurstAsksForAKeyFrameAndTheStreamRecovers) {
  auto a = newEngine(), b = newEngine();
  // A's RTP passes a relay that drops a burst on request and watches for
  // the first key frame after it; B's RTCP to A passes a relay that counts
  // picture-loss requests.
  std::atomic<int> dropLeft{0}, dropped{0}, framesAfter{0}, keyAfter{-1}, plis{0};
  std::atomic<bool> after{false};
  auto dep = newVideoDepacketizer("VP8");
  Bytes unit;
  relay rtp(b->LocalPort(), [&](const std::vector<std::uint8_t>& d) {
    if (dropLeft.load() > 0) {
      --dropLeft;
      ++dropped;
      if (dropLeft.load() == 0) {
        dep->Reset();
        unit.clear();
        after = true;
      }
      return false;
    }
    auto pkt = media::parseRTP(d);
    if (after && keyAfter.load() < 0 && pkt && !pkt->payload.empty()) {
      auto r = dep->Push(pkt->payload, pkt->header.marker);
      unit.insert(unit.end(), r.bytes.begin(), r.bytes.end());
      if (r.complete && !unit.empty()) {
        if (dep->Keyframe(unit)) keyAfter = framesAfter.load();
        ++framesAfter;
        unit.clear();
      }
    }
    return true;
  });
  relay rtcp(a->LocalPort() + 1, [&](const std::vector<std::uint8_t>& d) {
    if (auto pkts = media::parseRTCPCompound(d)) {
      for (const auto& p : *pkts) plis += std::holds_alternative<media::rtcpPictureLoss>(p);
    }
    return true;
  });
  negotiate(*a, *b, "VP8", sendTo(a->LocalPort(), rtcp.port()), sendTo(rtp.port(), b->LocalPort() + 1));
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, false);
  ASSERT_TRUE(WaitFor([&] { return sb->remote() >= 5; }));
  const int plisBefore = plis.load();
  dropLeft = 8;
  ASSERT_TRUE(WaitFor([&] { return keyAfter.load() >= 0; }));
  // The encoder's own key frames are 128 frames apart: a key frame this
  // soon answers the picture-loss request.
  EXPECT_LE(keyAfter.load(), 10);
  EXPECT_GT(plis.load(), plisBefore);
  EXPECT_GE(b->Stats().rxLost, 8u);
  const int decoded = sb->remote();
  EXPECT_TRUE(WaitFor([&] { return sb->remote() >= decoded + 5; }));
  a->Close();
  b->Close();
}

class VideoPlaceholder : public ::testing::TestWithParam<codecCase> {};

TEST_P(VideoPlaceholder, NoCameraSendsDarkGrey) {
  const codecCase& c = GetParam();
  auto a = newEngine(), b = newEngine();
  negotiate(*a, *b, c.codec);
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, false);
  videotest::startVideo(*b, sb, false);
  ASSERT_TRUE(WaitFor([&] { return sb->remote() >= 2; }));
  const Frame got = sb->lastRemoteFrame();
  EXPECT_EQ(got.W, c.w);
  EXPECT_EQ(got.H, c.h);
  for (int v : centre(got)) {
    EXPECT_GT(v, 35);
    EXPECT_LT(v, 80);
  }
  EXPECT_EQ(sa->local(), 0);  // no camera, no preview
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoPlaceholder,
                         ::testing::Values(codecCase{"VP8", 320, 240}, codecCase{"H263-1998", 176, 144}),
                         [](const auto& info) {
                           std::string n = info.param.codec;
                           std::erase(n, '-');
                           return n;
                         });

TEST(VideoPlaceholder, AStalledCameraKeepsItsLastFrameGoing) {
  auto a = newEngine(videotest::stallingCameraAfter(10)), b = newEngine();
  negotiate(*a, *b, "VP8");
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, false);
  ASSERT_TRUE(WaitFor([&] { return sa->local() == 10; }));
  // Ten camera frames at most, the rest placeholders of the last one.
  ASSERT_TRUE(WaitFor([&] { return sb->remote() >= 14; }));
  const Frame got = sb->lastRemoteFrame();
  EXPECT_EQ(got.W, videotest::kCamW);
  EXPECT_EQ(got.H, videotest::kCamH);
  EXPECT_GT(rowSpread(got), 100);  // the colour bars, not grey
  EXPECT_EQ(sa->local(), 10);
}

TEST(VideoUnseen, NoPictureIsMadeWhileNobodyLooksAndTheStreamStaysWhole) {
  auto a = newEngine(), b = newEngine();
  ASSERT_TRUE(a && b);
  std::atomic<bool> looking{false};
  b->SetRemoteWantedFunc([&] { return looking.load(); });
  negotiate(*a, *b, "VP8");
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, false);
  // Decoded all the same: the size is known, no picture reached the sink.
  ASSERT_TRUE(WaitFor([&] { return b->RemoteSize().has_value(); }));
  EXPECT_EQ(b->RemoteSize(), (VideoSize{videotest::kCamW, videotest::kCamH}));
  const auto rx = b->Stats().rxPackets;
  ASSERT_TRUE(WaitFor([&] { return b->Stats().rxPackets >= rx + 20; }));
  EXPECT_EQ(sb->remote(), 0);
  // Somebody looks: pictures come at once, whole, with no new key frame
  // needed (the decoder kept its references).
  looking = true;
  ASSERT_TRUE(WaitFor([&] { return sb->remote() >= 3; }));
  const Frame got = sb->lastRemoteFrame();
  EXPECT_EQ(got.W, videotest::kCamW);
  EXPECT_EQ(got.H, videotest::kCamH);
  EXPECT_GT(rowSpread(got), 100);
  looking = false;
  const int shown = sb->remote();
  const auto rx2 = b->Stats().rxPackets;
  ASSERT_TRUE(WaitFor([&] { return b->Stats().rxPackets >= rx2 + 20; }));
  // A unit being decoded as the answer changed may still show.
  EXPECT_LE(sb->remote(), shown + 1);
  a->Close();
  b->Close();
}

TEST(VideoHold, RemoteHoldStopsSendingAndKeepsThePreview) {
  auto a = newEngine(), b = newEngine();
  negotiate(*a, *b, "VP8");
  auto sa = std::make_shared<recordingSink>(), sb = std::make_shared<recordingSink>();
  videotest::startVideo(*a, sa, true);
  videotest::startVideo(*b, sb, false);
  ASSERT_TRUE(WaitFor([&] { return sb->remote() >= 3; }));
  a->SetRemoteHold(true);
  // A frame being sent as the switch flips may still go out.
  int seen = sa->local();
  ASSERT_TRUE(WaitFor([&] { return sa->local() >= seen + 2; }));
  const auto held = a->Stats().txPackets;
  seen = sa->local();
  ASSERT_TRUE(WaitFor([&] { return sa->local() >= seen + 10; }));
  EXPECT_EQ(a->Stats().txPackets, held);
  a->SetRemoteHold(false);
  EXPECT_TRUE(WaitFor([&] { return a->Stats().txPackets > held; }));
}

}  // namespace
}  // namespace video
