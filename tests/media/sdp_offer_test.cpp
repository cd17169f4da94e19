#include <gtest/gtest.h>

#include <cmath>

#include "engine_testpeer.h"
#include "media/offer.h"

namespace media {
namespace {

std::string remoteSDP(std::string_view media) {
  return std::string("v=0\r\no=- 9 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
         std::string(media);
}

class OfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = NewEngine("127.0.0.1");
    ASSERT_TRUE(e) << e.error().Message();
    eng = *e;
  }
  engineTestPeer peer() { return engineTestPeer{*eng}; }
  std::shared_ptr<Engine> eng;
};

std::string expectedOffer(const Engine& e, std::string_view ip, bool opus, std::string_view dir) {
  std::string s = fmt::format("v=0\r\no=- {} 1 IN IP4 {}\r\ns=zuro-dad-eroza\r\nc=IN IP4 {}\r\nt=0 0\r\n", e.SSRC(), ip, ip);
  // Telephone events at 8000 Hz, and at 48000 Hz beside Opus.
  s += fmt::format("m=audio {} RTP/AVP 8 0 9{} 101{}\r\n", e.LocalPort(), opus ? " 96" : "", opus ? " 102" : "");
  s += "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:9 G722/8000\r\n";
  if (opus) s += "a=rtpmap:96 opus/48000/2\r\n";
  s += "a=rtpmap:101 telephone-event/8000\r\n";
  if (opus) s += "a=rtpmap:102 telephone-event/48000\r\n";
  s += "a=fmtp:101 0-16\r\n";
  if (opus) s += "a=fmtp:102 0-16\r\n";
  s += fmt::format("a=rtcp:{}\r\na={}\r\n", e.LocalPort() + 1, dir);
  return s;
}

TEST_F(OfferTest, AudioOnlyOfferText) {
  bool opus = FindCodecByName("opus") != nullptr;
  EXPECT_EQ(eng->SDPOffer(), expectedOffer(*eng, "127.0.0.1", opus, "sendrecv"));
  eng->SetSDPIP("203.0.113.9");
  EXPECT_EQ(eng->SDPOfferWithDirection("sendonly"), expectedOffer(*eng, "203.0.113.9", opus, "sendonly"));
  EXPECT_EQ(SDPOfferFor(*eng, nullptr, "inactive", "recvonly"), expectedOffer(*eng, "203.0.113.9", opus, "inactive"));

  // A build without Opus offers 8 0 9 101.
  std::vector<std::shared_ptr<Codec>> table = {FindCodecByName("PCMA"), FindCodecByName("PCMU"),
                                               FindCodecByName("G722")};
  auto noOpus = newEngine("127.0.0.1", table, base::Error::New("opus_encoder_create 失败: -3"));
  ASSERT_TRUE(noOpus);
  EXPECT_EQ((*noOpus)->SDPOffer(), expectedOffer(**noOpus, "127.0.0.1", false, "sendrecv"));
}

TEST_F(OfferTest, AnswerChoosesByLocalOrder) {
  struct Case {
    const char* name;
    std::string media;
    const char* mline;    // expected answer m-line payload list
    const char* rtpmap;   // expected rtpmap line of the chosen codec
    std::uint8_t pt;
  };
  std::vector<Case> cases = {
      {"pcmu before pcma", "m=audio 5000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\n",
       " 8 101", "a=rtpmap:8 PCMA/8000", 8},
      {"static only", "m=audio 5000 RTP/AVP 0 8\r\n", " 8 101", "a=rtpmap:8 PCMA/8000", 8},
      {"opus under 111", "m=audio 5000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", " 111 101",
       "a=rtpmap:111 opus/48000/2", 111},
      {"pcmu under 97", "m=audio 5000 RTP/AVP 97\r\na=rtpmap:97 PCMU/8000\r\n", " 97 101", "a=rtpmap:97 PCMU/8000", 97},
      {"g722 static", "m=audio 5000 RTP/AVP 9 18\r\n", " 9 101", "a=rtpmap:9 G722/8000", 9},
      // A static type without rtpmap counts as much as a mapped one.
      {"mapped opus before static pcma", "m=audio 5000 RTP/AVP 96 0 8\r\na=rtpmap:96 opus/48000/2\r\n", " 8 101",
       "a=rtpmap:8 PCMA/8000", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.rtpmap).find("opus") != std::string_view::npos && !FindCodecByName("opus")) continue;
    auto ans = eng->SDPAnswer(remoteSDP(c.media));
    ASSERT_TRUE(ans) << ans.error().Message();
    EXPECT_NE(ans->find(fmt::format("m=audio {} RTP/AVP{}\r\n", eng->LocalPort(), c.mline)), std::string::npos) << *ans;
    EXPECT_NE(ans->find(std::string(c.rtpmap) + "\r\n"), std::string::npos) << *ans;
    EXPECT_NE(ans->find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"), std::string::npos);
    EXPECT_NE(ans->find("a=sendrecv\r\n"), std::string::npos);
    EXPECT_EQ(eng->PayloadType(), c.pt);
    EXPECT_EQ(eng->SDPNegotiatedAnswer(), *ans);
    EXPECT_EQ(peer().remote()->port(), 5000);
  }
}

// Power of freq in x relative to its whole power (Goertzel).
double toneShare(std::span<const std::int16_t> x, int rate, double freq) {
  const double w = 2 * M_PI * freq / rate;
  double s1 = 0, s2 = 0, total = 0;
  for (auto v : x) {
    const double s0 = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += static_cast<double>(v) * v;
  }
  const double p = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return total == 0 ? 0 : 2 * p / (static_cast<double>(x.size()) * total);
}

std::vector<std::uint8_t> rtp(std::uint8_t pt, std::uint16_t seq, std::span<const std::uint8_t> payload) {
  rtpHeader h;
  h.payloadType = pt;
  h.seq = seq;
  h.timestamp = seq * 160u;
  h.ssrc = 0x5151;
  std::vector<std::uint8_t> out;
  marshalRTP(h, payload, out);
  return out;
}

// We offered; the answerer's order picks what we send, by payload type for
// static types without rtpmap lines (linphone answers 8 0 96 101 with
// rtpmap lines for 96 and 101 only).
TEST_F(OfferTest, AnswerToOurOfferPicksTheAnswerersFirstFormat) {
  const bool opus = FindCodecByName("opus") != nullptr;
  struct Case {
    const char* name;
    std::string media;
    const char* codec;
    std::uint8_t pt;
  };
  std::vector<Case> cases = {
      {"linphone default", "m=audio 5000 RTP/AVP 8 0 96 101\r\na=rtpmap:96 opus/48000/2\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\n", "PCMA", 8},
      {"pcmu first", "m=audio 5000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                     "a=rtpmap:101 telephone-event/8000\r\n", "PCMU", 0},
      {"static g722 first", "m=audio 5000 RTP/AVP 9 8\r\n", "G722", 9},
      {"unknown first", "m=audio 5000 RTP/AVP 18 0\r\n", "PCMU", 0},
  };
  if (opus) cases.push_back({"opus first", "m=audio 5000 RTP/AVP 96 8\r\na=rtpmap:96 opus/48000/2\r\n", "opus", 96});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eng->SDPApplyAnswer(remoteSDP(c.media)));
    EXPECT_EQ(eng->Codec()->Name(), c.codec);
    EXPECT_EQ(eng->PayloadType(), c.pt);
  }
}

// Every format the answer kept is played, whichever of them the peer
// switches to: a 1 kHz tone sent as PCMU, then PCMA, then G.722 comes out as
// that tone.
TEST_F(OfferTest, EveryFormatTheAnswerKeptIsPlayed) {
  ASSERT_TRUE(eng->SDPApplyAnswer(remoteSDP("m=audio 5000 RTP/AVP 8 0 9 96 101\r\na=rtpmap:96 opus/48000/2\r\n"
                                            "a=rtpmap:101 telephone-event/8000\r\n")));
  ASSERT_EQ(eng->PayloadType(), 8);
  std::uint16_t seq = 100;
  for (auto [name, pt] : {std::pair{"PCMU", 0}, std::pair{"PCMA", 8}, std::pair{"G722", 9}}) {
    SCOPED_TRACE(name);
    auto c = FindCodecByName(name);
    ASSERT_TRUE(c);
    const int rate = c->SampleRate();
    for (int f = 0; f < 10; ++f) {
      std::vector<std::int16_t> pcm(static_cast<std::size_t>(c->FrameSize()));
      for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * (f * pcm.size() + i) / rate));
      auto payload = c->Encode(pcm);
      ASSERT_TRUE(payload);
      peer().datagram(rtp(static_cast<std::uint8_t>(pt), seq++, *payload));
    }
    std::vector<std::int16_t> out(1600);
    ASSERT_EQ(eng->ReadPlayback(out), 1600);
    // The codecs' start-up (G.722's filters) is left out.
    EXPECT_GT(toneShare(std::span<const std::int16_t>(out).subspan(400), 8000, 1000), 0.8);
  }
  // A format the answer did not keep is not played.
  std::vector<std::uint8_t> frame(160, 0x55);
  peer().datagram(rtp(3, seq++, frame));
  EXPECT_EQ(peer().depth(), 0);
}

// Answering, the telephone-event format at the chosen codec's clock rate is
// answered under the offer's number, listened on and sent with; an offer
// without one still gets 101 at 8000 Hz, and nothing is listened on.
TEST_F(OfferTest, TelephoneEventsOfAnOffer) {
  const bool opus = FindCodecByName("opus") != nullptr;
  struct Case {
    const char* name;
    std::string media;
    const char* event;  // expected m-line tail and telephone-event rtpmap
    const char* rtpmap;
    std::vector<std::uint8_t> rx;
    std::pair<std::uint32_t, int> tx;
  };
  std::vector<Case> cases = {
      {"under 100", "m=audio 5000 RTP/AVP 8 100\r\na=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-15\r\n",
       " 8 100", "a=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-16", {100}, {100, 8000}},
      // linphone's default offer: 48000, 16000 and 8000 Hz in that order.
      {"three rates", "m=audio 5000 RTP/AVP 96 8 99 100 101\r\na=rtpmap:96 opus/48000/2\r\n"
                      "a=rtpmap:99 telephone-event/48000\r\na=rtpmap:100 telephone-event/16000\r\n"
                      "a=rtpmap:101 telephone-event/8000\r\n",
       " 8 101", "a=rtpmap:101 telephone-event/8000\r\n", {101}, {101, 8000}},
      {"g722 keeps the 8000 Hz clock", "m=audio 5000 RTP/AVP 9 102 101\r\na=rtpmap:102 telephone-event/16000\r\n"
                                       "a=rtpmap:101 telephone-event/8000\r\n",
       " 9 101", "a=rtpmap:101 telephone-event/8000\r\n", {101}, {101, 8000}},
      {"only another rate", "m=audio 5000 RTP/AVP 0 110\r\na=rtpmap:110 telephone-event/16000\r\n", " 0 110",
       "a=rtpmap:110 telephone-event/16000\r\n", {110}, {110, 16000}},
      {"none", "m=audio 5000 RTP/AVP 8\r\n", " 8 101", "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16", {},
       {101, 8000}},
  };
  if (opus) {
    cases.push_back({"beside opus", "m=audio 5000 RTP/AVP 111 101 110\r\na=rtpmap:111 opus/48000/2\r\n"
                                    "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:110 telephone-event/48000\r\n",
                     " 111 110", "a=rtpmap:110 telephone-event/48000\r\n", {110}, {110, 48000}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ans = eng->SDPAnswerWithDirection(remoteSDP(c.media), "sendonly");
    ASSERT_TRUE(ans) << ans.error().Message();
    EXPECT_NE(ans->find(std::string(c.event) + "\r\n"), std::string::npos) << *ans;
    EXPECT_NE(ans->find(c.rtpmap), std::string::npos) << *ans;
    EXPECT_NE(ans->find("a=sendonly\r\n"), std::string::npos);
    EXPECT_EQ(eng->SDPNegotiatedAnswer().find(c.event), ans->find(c.event));
    EXPECT_EQ(peer().dtmfRx(), c.rx);
    EXPECT_EQ(peer().dtmfTx(), c.tx);
  }
}

// Applying an answer, every telephone-event format it kept is listened on
// (RFC 4733 §7.1.1) and digits go out in the one at the codec's clock rate.
TEST_F(OfferTest, TelephoneEventsOfAnAnswer) {
  struct Case {
    const char* name;
    std::string media;
    std::vector<std::uint8_t> rx;
    std::pair<std::uint32_t, int> tx;
  };
  std::vector<Case> cases = {
      {"both kept, pcma", "m=audio 5000 RTP/AVP 8 101 102\r\na=rtpmap:101 telephone-event/8000\r\n"
                          "a=rtpmap:102 telephone-event/48000\r\n", {101, 102}, {101, 8000}},
      {"none kept", "m=audio 5000 RTP/AVP 0\r\n", {}, {101, 8000}},
  };
  if (FindCodecByName("opus")) {
    cases.push_back({"both kept, opus", "m=audio 5000 RTP/AVP 96 101 102\r\na=rtpmap:96 opus/48000/2\r\n"
                                        "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:102 telephone-event/48000\r\n",
                     {101, 102}, {102, 48000}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eng->SDPApplyAnswer(remoteSDP(c.media)));
    EXPECT_EQ(peer().dtmfRx(), c.rx);
    EXPECT_EQ(peer().dtmfTx(), c.tx);
  }
}

TEST_F(OfferTest, FailedNegotiationChangesNothing) {
  ASSERT_TRUE(eng->SDPAnswer(remoteSDP("m=audio 5000 RTP/AVP 0\r\n")));
  ASSERT_EQ(eng->PayloadType(), 0);
  struct Case {
    const char* name;
    std::string sdp;
    const char* err;
  };
  std::vector<Case> cases = {
      {"no common codec", remoteSDP("m=audio 6000 RTP/AVP 18 101\r\na=rtpmap:101 telephone-event/8000\r\n"),
       "无共同编解码器（对端支持: 18,101）"},
      {"rejected audio", remoteSDP("m=audio 0 RTP/AVP 8\r\n"), "对端拒绝了音频媒体"},
      {"no audio", remoteSDP("m=video 6000 RTP/AVP 97\r\n"), "SDP 中缺少该媒体类型: audio"},
      {"not sdp", "INVITE sip:x SIP/2.0\r\n", "SDP 解析失败: "},
      {"bad address", remoteSDP("m=audio 6000 RTP/AVP 8\r\nc=IN IP4 999.1.1.1\r\n"), "SDP 连接地址非法: 999.1.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = eng->SDPAnswer(c.sdp);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Message().starts_with(c.err)) << a.error().Message();
    auto st = eng->SDPApplyAnswer(c.sdp);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.err)) << st.error().Message();
    EXPECT_EQ(eng->PayloadType(), 0);
    EXPECT_EQ(eng->Codec()->Name(), "PCMU");
    EXPECT_EQ(peer().remote()->port(), 5000);
  }
}

// A stand-in for the video engine's sections.
class fakeVideo : public videoSections {
 public:
  bool agreed = true;
  std::optional<sdpSection> offerSection(std::string_view dir) override { return section(dir); }
  std::optional<sdpSection> answerSection(std::string_view dir) override {
    if (!agreed) return std::nullopt;
    return section(dir);
  }

 private:
  static sdpSection section(std::string_view dir) {
    sdpSection s;
    s.Kind = "video";
    s.Port = 7000;
    s.RTCPPort = 7001;
    s.Codecs = {{97, "H264", 90000, 0, "packetization-mode=1"}};
    s.Dir = std::string(dir);
    return s;
  }
};

TEST_F(OfferTest, MultiSectionOfferAndAnswer) {
  fakeVideo video;
  auto offer = SDPOfferFor(*eng, &video, "sendrecv", "recvonly");
  EXPECT_NE(offer.find("m=video 7000 RTP/AVP 97\r\n"), std::string::npos);
  EXPECT_LT(offer.find("m=audio"), offer.find("m=video"));
  EXPECT_TRUE(offer.ends_with("a=recvonly\r\n"));

  std::string av = remoteSDP("m=audio 5000 RTP/AVP 8\r\nm=video 5002 RTP/AVP 97 98\r\nm=application 5004 UDP/BFCP *\r\n");
  auto o = ParseSDP(av);
  ASSERT_TRUE(o);
  ASSERT_TRUE(eng->SDPAnswer(av));
  auto ans = SDPAnswerFor(*eng, &video, &*o, 8, "sendonly");
  auto parsed = ParseSDP(ans);
  ASSERT_TRUE(parsed);
  // Every section of the offer is answered in its place; one of a kind the
  // phone does not take goes back refused as the offer wrote it.
  EXPECT_EQ(parsed->Order(), (std::vector<std::string>{"audio", "video", "application"}));
  EXPECT_TRUE(ans.ends_with("m=application 0 UDP/BFCP *\r\n")) << ans;
  EXPECT_EQ(SDPDirectionFor(ans, "audio"), "sendrecv");
  EXPECT_EQ(SDPDirectionFor(ans, "video"), "sendonly");

  // Video first in the offer: video first in the answer.
  auto vfirst = ParseSDP(remoteSDP("m=video 5002 RTP/AVP 97\r\nm=audio 5000 RTP/AVP 8\r\n"));
  auto ans2 = SDPAnswerFor(*eng, &video, &*vfirst, 8, "sendrecv");
  EXPECT_LT(ans2.find("m=video"), ans2.find("m=audio"));
  // A second audio section beside the one answered is refused in its place.
  auto twoAudio = ParseSDP(remoteSDP("m=audio 5000 RTP/AVP 8\r\nm=audio 5010 RTP/AVP 0 18\r\n"));
  ASSERT_TRUE(twoAudio);
  auto ans5 = SDPAnswerFor(*eng, nullptr, &*twoAudio, 8, "sendrecv");
  EXPECT_EQ(ParseSDP(ans5)->Order(), (std::vector<std::string>{"audio", "audio"}));
  EXPECT_TRUE(ans5.ends_with("m=audio 0 RTP/AVP 0 18\r\n")) << ans5;

  // Without a video engine (or without an agreement) the video section is refused.
  auto ans3 = SDPAnswerFor(*eng, nullptr, &*o, 8, "sendrecv");
  EXPECT_NE(ans3.find("m=video 0 RTP/AVP 97 98\r\n"), std::string::npos);
  video.agreed = false;
  EXPECT_EQ(SDPAnswerFor(*eng, &video, &*o, 8, "sendrecv"), ans3);

  // No offer at all: one audio section.
  auto ans4 = SDPAnswerFor(*eng, nullptr, nullptr, 8, "sendrecv");
  EXPECT_EQ(ParseSDP(ans4)->Order(), std::vector<std::string>{"audio"});

  // A payload type other than the negotiated one falls back to the static
  // codec of that number, else the first local codec under it.
  auto pcmu = SDPAnswerFor(*eng, nullptr, nullptr, 0, "sendrecv");
  EXPECT_NE(pcmu.find("a=rtpmap:0 PCMU/8000\r\n"), std::string::npos);
  auto odd = SDPAnswerFor(*eng, nullptr, nullptr, 120, "sendrecv");
  EXPECT_NE(odd.find("a=rtpmap:120 PCMA/8000\r\n"), std::string::npos);
}

}  // namespace
}  // namespace media
