// One video engine against a peer of the test's own: RTP built here from
// a real VP8 encoder, RTCP read and written here. Key-frame gating,
// picture-loss requests, sequence-number rules, feedback honoured by the
// placeholder path, the switches' callbacks, and Close racing Start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "engine_testpeer.h"
#include "engine_testutil.h"
#include "media/rtcp.h"
#include "video/payload.h"
#include "video_testutil.h"

namespace video {
namespace {

using namespace std::chrono_literals;

using testsupport::WaitFor;
using videotest::recordingSink;
using videotest::udpPeer;

constexpr std::uint8_t kVP8PT = 100;

// The peer's VP8 offer, sending from and to the given ports.
media::MediaInfo vp8Offer(int rtpPort, int rtcpPort) {
  media::MediaInfo mi;
  mi.Kind = "video";
  mi.Port = rtpPort;
  mi.Proto = "RTP/AVP";
  mi.Addr = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(rtpPort));
  mi.RTCPPort = rtcpPort;
  mi.PTs = {kVP8PT};
  mi.Rtpmap[kVP8PT] = "VP8/90000";
  return mi;
}

// The test's side of the call: VP8 frames of 160x120 (and 176x144 for
// markers, see marker()) sent as RTP, picture-loss requests counted.
struct rawPeer {
  udpPeer rtp, rtcp;
  std::uint32_t ssrc = 0x1234abcd;
  std::uint16_t seq = 1000;
  std::uint32_t ts = 0;
  std::unique_ptr<Encoder> enc = *NewEncoder("VP8", 160, 120, 15, 200000);
  std::unique_ptr<Encoder> markEnc = *NewEncoder("VP8", 176, 144, 15, 200000);
  std::unique_ptr<videoPacketizer> pay = newVideoPacketizer("VP8");
  int frameNo = 0;
  int plis = 0;

  using packets = std::vector<std::vector<std::uint8_t>>;

  packets frame(bool key, bool marker = false) {
    const YUV420P pic = marker ? videotest::MovingPicture(176, 144, frameNo++) : videotest::MovingPicture(160, 120, frameNo++);
    auto coded = (marker ? markEnc : enc)->Encode(pic, key);
    EXPECT_TRUE(coded.has_value());
    auto payloads = pay->Payloads(coded->bytes, kMaxRTPPayload);
    ts += 6000;
    packets out;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      media::rtpHeader h;
      h.marker = i + 1 == payloads.size();
      h.payloadType = kVP8PT;
      h.seq = seq++;
      h.timestamp = ts;
      h.ssrc = ssrc;
      std::vector<std::uint8_t> pkt;
      media::marshalRTP(h, payloads[i], pkt);
      out.push_back(std::move(pkt));
    }
    return out;
  }
  // A key frame of the other size: once the sink shows it, every packet
  // sent before it has been handled.
  packets marker() { return frame(true, true); }

  void send(const packets& ps, const VideoEngine& e) {
    for (const auto& p : ps) rtp.sendTo(p, e.LocalPort());
  }
  // Reads the RTCP that came and counts the picture-loss requests.
  int countPLIs() {
    while (auto d = rtcp.next(0)) {
      auto pkts = media::parseRTCPCompound(*d);
      if (!pkts) continue;
      for (const auto& p : *pkts) {
        if (std::holds_alternative<media::rtcpPictureLoss>(p)) ++plis;
      }
    }
    return plis;
  }
};

class VideoEngineRawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewVideoEngine("127.0.0.1");
    ASSERT_TRUE(made);
    e = *made;
    // Every picture-loss request is let through: the clock of the 500 ms
    // limit advances a second at each look.
    e->RTCP().setClock([t = std::make_shared<std::atomic<long>>(0)] {
      return media::rtcpSession::clock::time_point(std::chrono::seconds(t->fetch_add(1)));
    });
    auto offer = vp8Offer(peer.rtp.port(), peer.rtcp.port());
    ASSERT_TRUE(e->ApplyOffer(&offer));
    videotest::startVideo(*e, sink, false);
  }
  void TearDown() override {
    if (e) e->Close();
  }
  // Waits until the last remote picture is the marker; then returns the
  // number of remote pictures.
  int decodedUpToMarker() {
    EXPECT_TRUE(WaitFor([&] { return sink->lastRemoteFrame().W == 176; }));
    return sink->remote();
  }

  rawPeer peer;
  std::shared_ptr<recordingSink> sink = std::make_shared<recordingSink>();
  std::shared_ptr<VideoEngine> e;
};

TEST_F(VideoEngineRawPeer, GatesOnKeyFramesAndAsksForOneOnLoss) {
  // A delta before any key frame: the first packet asks for a key frame,
  // nothing is decoded.
  (void)peer.frame(true);
  peer.send(peer.frame(false), *e);
  ASSERT_TRUE(WaitFor([&] { return peer.countPLIs() >= 1; }));
  // The key frame opens the stream.
  peer.send(peer.frame(true), *e);
  ASSERT_TRUE(WaitFor([&] { return sink->remote() == 1; }));
  EXPECT_EQ(e->RemoteSize(), (VideoSize{160, 120}));
  // A frame lost: the next delta is held back and a key frame asked for.
  const int plisBefore = peer.countPLIs();
  auto lost = peer.frame(false);
  peer.send(peer.frame(false), *e);
  ASSERT_TRUE(WaitFor([&] { return peer.countPLIs() > plisBefore; }));
  EXPECT_EQ(e->Stats().rxLost, lost.size());
  // Recovery on the next key frame; its repeated packets are dropped; the
  // delta after it is decoded.
  auto key = peer.frame(true);
  peer.send(key, *e);
  peer.send(key, *e);
  peer.send(peer.frame(false), *e);
  peer.send(peer.marker(), *e);
  // key 1, key 2, delta, marker.
  EXPECT_EQ(decodedUpToMarker(), 4);
  EXPECT_EQ(e->Stats().rxLost, lost.size());
}

struct seqCase {
  const char* name;
  bool newSSRC;
  int skip;  // sequence numbers left out before the case's key frame (negative: behind)
  bool accepted;
  std::uint64_t lost;
};

class VideoEngineSequence : public VideoEngineRawPeer, public ::testing::WithParamInterface<seqCase> {};

TEST_P(VideoEngineSequence, JumpsLossAndNewStreams) {
  const seqCase& c = GetParam();
  peer.send(peer.frame(true), *e);
  ASSERT_TRUE(WaitFor([&] { return sink->remote() == 1; }));
  const std::uint32_t oldSSRC = peer.ssrc;
  const std::uint16_t oldNext = peer.seq;
  if (c.newSSRC) peer.ssrc = 0x55aa55aa;
  peer.seq = static_cast<std::uint16_t>(peer.seq + c.skip);
  peer.send(peer.frame(true), *e);
  if (!c.accepted) {
    peer.ssrc = oldSSRC;
    peer.seq = oldNext;
  }
  peer.send(peer.marker(), *e);
  EXPECT_EQ(decodedUpToMarker(), c.accepted ? 3 : 2);
  EXPECT_EQ(e->Stats().rxLost, c.lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoEngineSequence,
                         ::testing::Values(seqCase{"gap3000IsLoss", false, 3000, true, 3000},
                                           seqCase{"gap3001IsNewStream", false, 3001, true, 0},
                                           seqCase{"behindIsLate", false, -100, false, 0},
                                           seqCase{"newSSRCBehindIsNewStream", true, -100, true, 0},
                                           seqCase{"newSSRCFarBehindIsNewStream", true, -30000, true, 0},
                                           seqCase{"newSSRCAheadIsNewStream", true, 1, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets without payload in the peer's stream: padding only, or a hole
// punch numbered 0 before a stream numbered above 32768. Neither is loss,
// neither stops the stream, and every picture is decoded.
struct emptyCase {
  const char* name;
  std::uint16_t firstSeq;
  bool punchBefore;  // a header-only packet numbered 0 before the stream
};

class VideoEngineEmptyPackets : public VideoEngineRawPeer, public ::testing::WithParamInterface<emptyCase> {};

TEST_P(VideoEngineEmptyPackets, AreNeitherLossNorAStream) {
  const emptyCase& c = GetParam();
  peer.seq = c.firstSeq;
  auto bare = [&](std::uint16_t seq, bool padding) {
    media::rtpHeader h;
    h.payloadType = kVP8PT;
    h.seq = seq;
    h.timestamp = peer.ts;
    h.ssrc = peer.ssrc;
    std::vector<std::uint8_t> pkt;
    media::marshalRTP(h, {}, pkt);
    if (padding) {
      pkt[0] |= 0x20;
      pkt.insert(pkt.end(), {0, 0, 0, 4});
    }
    return pkt;
  };
  const int plis = peer.countPLIs();
  if (c.punchBefore) peer.rtp.sendTo(bare(0, false), e->LocalPort());
  peer.send(peer.frame(true), *e);
  peer.rtp.sendTo(bare(peer.seq++, true), e->LocalPort());
  peer.send(peer.frame(false), *e);
  peer.rtp.sendTo(bare(peer.seq++, true), e->LocalPort());
  peer.send(peer.frame(false), *e);
  peer.send(peer.marker(), *e);
  EXPECT_EQ(decodedUpToMarker(), 4);
  EXPECT_EQ(e->Stats().rxLost, 0u);
  // Only the stream's first packet asked for a key frame.
  EXPECT_EQ(peer.countPLIs(), plis + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoEngineEmptyPackets,
                         ::testing::Values(emptyCase{"paddingInTheStream", 1000, false},
                                           emptyCase{"punchBeforeAHighStream", 40000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit the decoder refuses (it names itself a key frame but is not one)
// asks for a key frame, so the picture is not left broken until the
// encoder's next periodic one.
TEST_F(VideoEngineRawPeer, ADecodeErrorAsksForAKeyFrame) {
  peer.send(peer.frame(true), *e);
  ASSERT_TRUE(WaitFor([&] { return sink->remote() == 1; }));
  const int plis = peer.countPLIs();
  Bytes junk(60, 0x5a);
  junk[0] = 0x00;  // the frame tag's key-frame bit, without the start code
  peer.ts += 6000;
  for (const auto& payload : peer.pay->Payloads(junk, kMaxRTPPayload)) {
    media::rtpHeader h;
    h.marker = true;
    h.payloadType = kVP8PT;
    h.seq = peer.seq++;
    h.timestamp = peer.ts;
    h.ssrc = peer.ssrc;
    std::vector<std::uint8_t> pkt;
    media::marshalRTP(h, payload, pkt);
    peer.rtp.sendTo(pkt, e->LocalPort());
  }
  peer.send(peer.marker(), *e);
  EXPECT_EQ(decodedUpToMarker(), 2);
  EXPECT_EQ(e->Stats().rxLost, 0u);
  EXPECT_TRUE(WaitFor([&] { return peer.countPLIs() > plis; }));
}

TEST_F(VideoEngineRawPeer, PictureLossMakesTheNextPlaceholderAKeyFrame) {
  // The engine sends placeholders (no camera): a key frame, then four
  // deltas, a second apart. A picture-loss request right after the first
  // delta must make one of the next three a key frame.
  auto dep = newVideoDepacketizer("VP8");
  Bytes unit;
  auto nextFrameIsKey = [&]() -> std::optional<bool> {
    while (auto d = peer.rtp.next(3000)) {
      auto pkt = media::parseRTP(*d);
      if (!pkt || pkt->payload.empty()) continue;  // the hole punch has no payload
      auto r = dep->Push(pkt->payload, pkt->header.marker);
      unit.insert(unit.end(), r.bytes.begin(), r.bytes.end());
      if (!r.complete) continue;
      const bool key = dep->Keyframe(unit);
      unit.clear();
      return key;
    }
    return std::nullopt;
  };
  std::optional<bool> k;
  do {
    k = nextFrameIsKey();
    ASSERT_TRUE(k);
  } while (!*k);
  ASSERT_EQ(nextFrameIsKey(), false);
  auto pli = media::marshalRTCP(media::rtcpPictureLoss{peer.ssrc, e->SSRC()});
  ASSERT_TRUE(pli);
  peer.rtcp.sendTo(*pli, e->LocalPort() + 1);
  bool sawKey = false;
  for (int i = 0; i < 3 && !sawKey; ++i) {
    auto key = nextFrameIsKey();
    ASSERT_TRUE(key);
    sawKey = *key;
  }
  EXPECT_TRUE(sawKey);
}

// A key frame forced by the peer counts as one of the placeholder frames:
// the key frame of each second (every fifth frame) stays where it was.
TEST_F(VideoEngineRawPeer, AForcedPlaceholderKeyFrameKeepsTheSecondsKeyFrame) {
  auto dep = newVideoDepacketizer("VP8");
  Bytes unit;
  std::vector<bool> keys;
  while (keys.size() < 11) {
    auto d = peer.rtp.next(3000);
    ASSERT_TRUE(d);
    auto pkt = media::parseRTP(*d);
    if (!pkt || pkt->payload.empty()) continue;
    auto r = dep->Push(pkt->payload, pkt->header.marker);
    unit.insert(unit.end(), r.bytes.begin(), r.bytes.end());
    if (!r.complete) continue;
    keys.push_back(dep->Keyframe(unit));
    unit.clear();
    if (keys.size() == 2) {
      auto pli = media::marshalRTCP(media::rtcpPictureLoss{peer.ssrc, e->SSRC()});
      ASSERT_TRUE(pli);
      peer.rtcp.sendTo(*pli, e->LocalPort() + 1);
    }
  }
  // 0: key, 1: delta, then the forced key before the fifth frame.
  EXPECT_TRUE(keys[0]);
  EXPECT_FALSE(keys[1]);
  EXPECT_TRUE(keys[2] || keys[3] || keys[4]);
  for (std::size_t i = 5; i < keys.size(); ++i) EXPECT_EQ(keys[i], i % 5 == 0) << "frame " << i;
}

TEST_F(VideoEngineRawPeer, SwitchingVideoOffDropsEverythingAndOnAsksForAKeyFrame) {
  e->SetEnabled(false);
  const int plis = peer.countPLIs();
  auto key = peer.frame(true);
  peer.send(key, *e);
  // One datagram more: once it is counted, the key frame has been read.
  const std::vector<std::uint8_t> junk{1, 2, 3};
  peer.rtp.sendTo(junk, e->LocalPort());
  ASSERT_TRUE(WaitFor([&] { return videoEngineTestPeer{*e}.datagrams() >= key.size() + 1; }));
  e->SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return peer.countPLIs() > plis; }));
  EXPECT_EQ(e->Stats().rxPackets, 0u);
  peer.send(peer.marker(), *e);
  EXPECT_EQ(decodedUpToMarker(), 1);
}

// An engine sending the test pattern to rtp (VP8), started. A key frame
// at this size and rate takes several packets.
std::shared_ptr<VideoEngine> sendingTestPattern(udpPeer& rtp, udpPeer& rtcp, VideoEngineOptions o = {}) {
  auto e = newVideoEngine("127.0.0.1", std::move(o));
  EXPECT_TRUE(e);
  if (!e) return nullptr;
  auto offer = vp8Offer(rtp.port(), rtcp.port());
  EXPECT_TRUE((*e)->ApplyOffer(&offer));
  (*e)->StartCamera(std::string(kTestPatternID), "", 640, 480, 15, 2000000);
  (*e)->SetSendEnabled(true);
  (*e)->Start();
  return *e;
}

TEST(VideoEngine, AFrameGoesOutAsConsecutivePacketsOfOneTimestamp) {
  udpPeer rtp, rtcp;
  auto e = sendingTestPattern(rtp, rtcp);
  ASSERT_TRUE(e);
  struct frameSeen {
    std::uint32_t ts;
    std::vector<std::uint16_t> seqs;
    std::vector<bool> markers;
  };
  std::vector<frameSeen> frames;
  std::optional<std::uint16_t> prevSeq;
  // The camera's first frame is a key frame of several packets.
  while (frames.size() < 4) {
    auto d = rtp.next(3000);
    ASSERT_TRUE(d);
    auto pkt = media::parseRTP(*d);
    ASSERT_TRUE(pkt);
    if (pkt->payload.empty()) continue;  // the hole punch
    const auto& h = pkt->header;
    EXPECT_EQ(h.payloadType, kVP8PT);
    EXPECT_EQ(h.ssrc, e->SSRC());
    if (prevSeq) {
      EXPECT_EQ(h.seq, static_cast<std::uint16_t>(*prevSeq + 1));
    }
    prevSeq = h.seq;
    if (frames.empty() || frames.back().markers.back()) {
      if (!frames.empty()) {
        EXPECT_NE(h.timestamp, frames.back().ts);
      }
      frames.push_back({h.timestamp, {}, {}});
    }
    EXPECT_EQ(h.timestamp, frames.back().ts);
    frames.back().seqs.push_back(h.seq);
    frames.back().markers.push_back(h.marker);
  }
  bool split = false;
  for (const auto& f : frames) {
    split = split || f.seqs.size() > 1;
    for (std::size_t i = 0; i < f.markers.size(); ++i) EXPECT_EQ(f.markers[i], i + 1 == f.markers.size());
  }
  EXPECT_TRUE(split);
}

// A write that fails in the middle of a frame drops the rest of it, but
// spends its sequence numbers: the receiver sees the gap as loss.
TEST(VideoEngine, AFrameCutShortByAFailedWriteLeavesAGap) {
  udpPeer rtp, rtcp, from;
  std::atomic<bool> failed{false};
  std::atomic<std::uint32_t> failedTS{0};
  VideoEngineOptions o;
  o.writeRTP = [&](std::span<const std::uint8_t> d) -> boost::system::error_code {
    auto pkt = media::parseRTP(d);
    // The first packet of a frame of several (no marker) fails, once.
    if (pkt && !pkt->payload.empty() && !pkt->header.marker && !failed.exchange(true)) {
      failedTS = pkt->header.timestamp;
      return boost::asio::error::no_buffer_space;
    }
    from.sendTo(d, rtp.port());
    return {};
  };
  auto e = sendingTestPattern(rtp, rtcp, o);
  ASSERT_TRUE(e);
  std::vector<media::rtpHeader> got;
  while (got.size() < 30) {
    auto d = rtp.next(3000);
    ASSERT_TRUE(d);
    auto pkt = media::parseRTP(*d);
    ASSERT_TRUE(pkt);
    got.push_back(pkt->header);
    // The hole punch ends nothing: counted as a whole frame here.
    if (pkt->payload.empty()) got.back().marker = true;
  }
  e->Close();
  ASSERT_TRUE(failed.load());
  int gaps = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_NE(got[i].timestamp, failedTS.load()) << "a packet of the cut frame went out";
    const std::uint16_t step = static_cast<std::uint16_t>(got[i].seq - got[i - 1].seq);
    if (step == 1) continue;
    ++gaps;
    // The whole cut frame is missing: at least the failed packet and the
    // marker packet after it.
    EXPECT_GE(step, 3) << "packet " << i;
    EXPECT_TRUE(got[i - 1].marker) << "the gap follows a whole frame";
  }
  EXPECT_EQ(gaps, 1);
}

TEST(VideoEngine, SwitchesFireTheStateCallbackOnlyOnChange) {
  auto e = *NewVideoEngine("127.0.0.1");
  std::atomic<int> calls{0};
  e->SetStateCallback([&] { ++calls; });
  e->SetEnabled(true);  // already on
  e->SetRemoteHold(true);
  e->SetRemoteHold(false);
  e->SetVideoPreview(true);  // already on
  e->SetSendEnabled(false);  // already off
  EXPECT_EQ(calls.load(), 0);
  e->SetVideoPreview(false);
  e->SetSendEnabled(true);
  e->SetEnabled(false);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(e->IsSending());  // no camera configured, video off
  EXPECT_FALSE(e->RemoteSize());
  EXPECT_FALSE(e->Available());
  e->Close();
  e->Close();
}

TEST(VideoEngine, ApplyRefusesSectionsWithoutAgreementAndKeepsAnEarlierOne) {
  auto e = *NewVideoEngine("127.0.0.1");
  std::atomic<int> calls{0};
  e->SetStateCallback([&] { ++calls; });
  auto good = vp8Offer(40000, 40001);
  auto unknown = good;
  unknown.PTs = {96};
  unknown.Rtpmap = {{96, "FOO/90000"}};
  auto refused = good;
  refused.Port = 0;
  refused.Rejected = true;
  EXPECT_FALSE(e->ApplyOffer(nullptr));
  EXPECT_FALSE(e->ApplyOffer(&unknown));
  EXPECT_FALSE(e->ApplyOffer(&refused));
  EXPECT_FALSE(e->answerSection("sendrecv"));
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(e->ApplyOffer(&good));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(e->ApplyAnswer(&unknown));
  ASSERT_TRUE(e->NegotiatedCodec());
  EXPECT_EQ(e->NegotiatedCodec()->Name, "VP8");
  auto ans = e->answerSection("sendrecv");
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->Port, e->LocalPort());
  ASSERT_EQ(ans->Codecs.size(), 1u);
  EXPECT_EQ(ans->Codecs[0].PT, kVP8PT);
}

TEST(VideoEngine, RequiredSRTPRefusesAPlainOffer) {
  auto e = *NewVideoEngine("127.0.0.1");
  e->SetSRTPPolicy(media::SRTPPolicy::Required);
  auto plain = vp8Offer(40000, 40001);
  EXPECT_FALSE(e->ApplyOffer(&plain));
  EXPECT_FALSE(e->SRTPActive());
}

TEST(VideoEngine, TheSecureProfileIsOfferedWhenRequiredAndAnsweredInKind) {
  auto caller = *NewVideoEngine("127.0.0.1");
  caller->SetSRTPPolicy(media::SRTPPolicy::Required);
  auto off = caller->offerSection("sendrecv");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Proto, "RTP/SAVP");
  const media::MediaInfo offer = videotest::parsedSection(*off);
  ASSERT_TRUE(offer.SecureProfile());
  struct row {
    media::SRTPPolicy policy;
    bool accepted;
  };
  for (const row& r : {row{media::SRTPPolicy::Supported, true}, row{media::SRTPPolicy::Off, false}}) {
    auto callee = *NewVideoEngine("127.0.0.1");
    callee->SetSRTPPolicy(r.policy);
    EXPECT_EQ(callee->ApplyOffer(&offer), r.accepted) << media::String(r.policy);
    if (!r.accepted) continue;
    auto ans = callee->answerSection("sendrecv");
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->Proto, "RTP/SAVP");
    EXPECT_FALSE(ans->Crypto.empty());
  }
  auto plainCaller = *NewVideoEngine("127.0.0.1");
  plainCaller->SetSRTPPolicy(media::SRTPPolicy::Preferred);
  auto plainOff = plainCaller->offerSection("sendrecv");
  EXPECT_EQ(plainOff->Proto, "RTP/AVP");
  EXPECT_FALSE(plainOff->Crypto.empty());
}

TEST(VideoEngine, CloseRacingStartLeavesNothingRunning) {
  for (int i = 0; i < 20; ++i) {
    auto e = *NewVideoEngine("127.0.0.1");
    auto sink = std::make_shared<recordingSink>();
    e->SetFrameSink(sink);
    e->StartCamera(std::string(kTestPatternID), "", 160, 120, 30, 100000);
    e->SetSendEnabled(true);
    std::thread starter([&] { e->Start(); });
    if (i % 2) std::this_thread::yield();
    e->Close();
    starter.join();
    const int seen = sink->local();
    e->Start();  // after Close: nothing starts
    e->Close();
    EXPECT_EQ(sink->local(), seen);
  }
}

TEST(VideoEngine, CloseOfAnEngineNeverStartedStopsItsCamera) {
  std::atomic<int> opened{0}, closed{0};
  struct countingCamera : videotest::stallingCamera {
    countingCamera(std::atomic<int>& c) : stallingCamera(160, 120, 30, 1000000), closed(c) {}
    base::Status Close() override {
      ++closed;
      return stallingCamera::Close();
    }
    std::atomic<int>& closed;
  };
  VideoEngineOptions o;
  o.openCamera = [&](const std::string&, int, int, int) -> base::Result<std::unique_ptr<Camera>> {
    ++opened;
    return std::make_unique<countingCamera>(closed);
  };
  auto e = *newVideoEngine("127.0.0.1", o);
  e->StartCamera("x", "", 160, 120, 30, 100000);
  e->SetSendEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return opened.load() == 1; }));
  e->Close();
  EXPECT_EQ(closed.load(), 1);
}

// A device's read ends only with a frame or the device's close. A camera
// that stops delivering must not hold up stopping the capture, Close, or
// the release of the last reference to the engine.
TEST(VideoEngine, AStalledDeviceReadIsEndedByClosingTheCamera) {
  auto cams = std::make_shared<videotest::stuckCameras>();
  using counts = videotest::stuckCameras::counts;
  auto e = *newVideoEngine("127.0.0.1", cams->options());
  videotest::stuckCameras::releaser release{cams};  // goes before e: a stuck read ends first
  e->StartCamera("dev", "", 160, 120, 15, 100000);
  e->SetSendEnabled(true);
  e->Start();
  ASSERT_TRUE(cams->waitFor([](const counts& n) { return n.reading == 1; }));
  // Sending off: the capture stops, its camera closed.
  e->SetSendEnabled(false);
  EXPECT_TRUE(cams->waitFor([](const counts& n) { return n.closes == 1 && n.reading == 0; }));
  e->SetSendEnabled(true);
  ASSERT_TRUE(cams->waitFor([](const counts& n) { return n.opens == 2 && n.reading == 1; }));
  // Close and the release of the last reference, on a thread of their own;
  // five times Close's 2 s bound is far more than they need.
  std::atomic<bool> done{false};
  std::thread closer([&done, eng = std::move(e)]() mutable {
    eng->Close();
    eng.reset();
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 10s));
  cams->release();
  closer.join();
  EXPECT_TRUE(cams->waitFor([](const counts& n) { return n.closes == 2 && n.reading == 0; }));
}

TEST(VideoEngine, CameraPickedByNameAndNewSettingsWaitForARestart) {
  struct openCall {
    std::string id;
    int w;
  };
  std::mutex mu;
  std::vector<openCall> opens;
  std::atomic<int> closes{0};
  struct closeCounting : videotest::stallingCamera {
    closeCounting(int w, int h, std::atomic<int>& c) : stallingCamera(w, h, 30, 1000000), closes(c) {}
    base::Status Close() override {
      ++closes;
      return stallingCamera::Close();
    }
    std::atomic<int>& closes;
  };
  VideoEngineOptions o;
  o.listCameras = [] { return std::vector<CameraInfo>{{"usb-2", "Front"}, {std::string(kTestPatternID), "x"}}; };
  o.openCamera = [&](const std::string& id, int w, int h, int) -> base::Result<std::unique_ptr<Camera>> {
    std::lock_guard lk(mu);
    opens.push_back({id, w});
    return std::make_unique<closeCounting>(w, h, closes);
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return opens.size();
  };
  auto e = *newVideoEngine("127.0.0.1", o);
  // The configured device is gone; one of the same name is there.
  e->StartCamera("usb-1", "Front", 160, 120, 30, 100000);
  e->SetSendEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  EXPECT_TRUE(e->IsSending());
  // New settings while capturing change nothing yet.
  e->StartCamera(std::string(kTestPatternID), "", 320, 240, 30, 100000);
  e->SetVideoPreview(false);
  EXPECT_EQ(count(), 1u);
  e->SetSendEnabled(false);
  ASSERT_TRUE(WaitFor([&] { return closes.load() == 1; }));
  e->SetSendEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
  e->Close();
  std::lock_guard lk(mu);
  EXPECT_EQ(opens[0].id, "usb-2");
  EXPECT_EQ(opens[0].w, 160);
  EXPECT_EQ(opens[1].id, kTestPatternID);
  EXPECT_EQ(opens[1].w, 320);
}

}  // namespace
}  // namespace video
