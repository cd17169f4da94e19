// The engine's hooks for media encryption, driven by a recording stand-in:
// which lines reach the SDP, when protect/unprotect run, and what a refusal
// does to the negotiation and to packets.
#include <gtest/gtest.h>

#include "engine_testpeer.h"
#include "media/offer.h"

namespace media {
namespace {

// XORs payload bytes with 0x5a behind the header, so a packet that skipped
// unprotect would decode to other audio.
class recordingCrypto : public mediaCrypto {
 public:
  bool refuseRemote = false, dropOut = false, rejectIn = false, isActive = true;
  std::vector<std::string> remoteOffer, remoteAnswer;
  int resets = 0, protects = 0, unprotects = 0;

  std::vector<std::string> offerLines() override { return {"1 OFFER_SUITE inline:o"}; }
  std::vector<std::string> answerLines() override { return {"1 ANSWER_SUITE inline:a"}; }
  base::Status applyRemoteOffer(const std::vector<std::string>& l) override {
    remoteOffer = l;
    if (refuseRemote) return base::Fail(base::Error::New("需要加密"));
    return base::Ok();
  }
  base::Status applyRemoteAnswer(const std::vector<std::string>& l) override {
    remoteAnswer = l;
    if (refuseRemote) return base::Fail(base::Error::New("需要加密"));
    return base::Ok();
  }
  bool active() override { return isActive; }
  std::string suiteName() override { return "TEST_SUITE"; }
  void resetRx() override { resets++; }
  std::optional<std::vector<std::uint8_t>> protectRTP(std::span<const std::uint8_t> p, const rtpHeader&) override {
    protects++;
    if (dropOut) return std::nullopt;
    return flip(p);
  }
  std::optional<std::vector<std::uint8_t>> unprotectRTP(std::span<const std::uint8_t> p, const rtpHeader&) override {
    unprotects++;
    if (rejectIn) return std::nullopt;
    return flip(p);
  }
  static std::vector<std::uint8_t> flip(std::span<const std::uint8_t> p) {
    std::vector<std::uint8_t> out(p.begin(), p.end());
    for (std::size_t i = kRTPHeaderLen; i < out.size(); ++i) out[i] ^= 0x5a;
    return out;
  }
};

std::string answerTo(int port, std::string_view extra = "") {
  return fmt::format(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio {} RTP/SAVP 8\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:peer\r\n{}",
      port, extra);
}

TEST(EngineCryptoSeam, LinesNegotiationAndPackets) {
  auto e = NewEngine("127.0.0.1");
  ASSERT_TRUE(e);
  Engine& eng = **e;
  engineTestPeer peer{eng};
  auto crypto = std::make_shared<recordingCrypto>();
  eng.setCrypto(crypto);
  EXPECT_TRUE(eng.SRTPActive());
  EXPECT_EQ(eng.SRTPSuite(), "TEST_SUITE");
  EXPECT_NE(eng.SDPOffer().find("a=crypto:1 OFFER_SUITE inline:o\r\na=rtcp:"), std::string::npos);

  udpSink sink;
  // A refused remote answer keeps the new codec but not the new address.
  crypto->refuseRemote = true;
  auto st = eng.SDPApplyAnswer(answerTo(sink.endpoint().port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "需要加密");
  EXPECT_EQ(crypto->remoteAnswer, std::vector<std::string>{"1 AES_CM_128_HMAC_SHA1_80 inline:peer"});
  EXPECT_FALSE(peer.remote());

  crypto->refuseRemote = false;
  auto ans = eng.SDPAnswer(answerTo(sink.endpoint().port()));
  ASSERT_TRUE(ans);
  EXPECT_NE(ans->find("a=crypto:1 ANSWER_SUITE inline:a\r\n"), std::string::npos);
  EXPECT_EQ(crypto->remoteOffer.size(), 1u);

  // Sent packets go through protect: the hole punch arrives flipped.
  auto punch = sink.next();
  ASSERT_TRUE(punch);
  auto silence = FindCodecByName("PCMA")->Encode(std::vector<std::int16_t>(160, 0));
  EXPECT_EQ((*punch)[kRTPHeaderLen], (*silence)[0] ^ 0x5a);
  const auto sent = eng.Stats().sent;
  const auto seq = peer.seq();
  crypto->dropOut = true;
  std::vector<std::int16_t> mic(160, 100);
  eng.FeedMic(mic);
  EXPECT_EQ(eng.Stats().sent, sent);  // nothing from protect: dropped, seq kept
  EXPECT_EQ(peer.seq(), seq);

  // Received packets go through unprotect and are parsed again.
  auto frame = FindCodecByName("PCMA")->Encode(std::vector<std::int16_t>(160, 1000));
  rtpHeader h;
  h.payloadType = 8;
  h.seq = 1;
  h.ssrc = 77;
  std::vector<std::uint8_t> plain, wire;
  marshalRTP(h, *frame, plain);
  wire = recordingCrypto::flip(plain);
  peer.datagram(wire);
  std::vector<std::int16_t> out(160);
  eng.ReadPlayback(out);
  EXPECT_NEAR(out[0], 1000, 64);
  crypto->rejectIn = true;
  h.seq = 2;
  marshalRTP(h, *frame, plain);
  peer.datagram(recordingCrypto::flip(plain));
  EXPECT_EQ(eng.Stats().received, 1u);
  crypto->rejectIn = false;
  // A new stream resets the receive context.
  h.ssrc = 78;
  h.seq = 3;
  marshalRTP(h, *frame, plain);
  peer.datagram(recordingCrypto::flip(plain));
  EXPECT_EQ(crypto->resets, 1);
  EXPECT_EQ(eng.Stats().received, 2u);
}

}  // namespace
}  // namespace media
