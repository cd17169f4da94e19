// The crypto state on its own: key lines, remote line parsing, the outcome
// of every policy against remote offers and answers, and per-packet
// protection with each suite.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/rtcp.h"
#include "media/srtp.h"

namespace media {
namespace {

// Builds the same bytes for the same arguments, so a test can rebuild a packet to compare it with
// a decrypted one. Sequence number 200 gives timestamp 32000 and 160 payload bytes of 0xC8 behind
// a 12-byte header.
std::vector<std::uint8_t> rtpPkt(std::uint16_t seq, std::uint32_t ssrc = 0x11223344) {
  rtpHeader h;
  h.payloadType = 8;
  h.seq = seq;
  h.timestamp = seq * 160u;
  h.ssrc = ssrc;
  std::vector<std::uint8_t> payload(160, static_cast<std::uint8_t>(seq));
  std::vector<std::uint8_t> out;
  marshalRTP(h, payload, out);
  return out;
}

std::vector<std::uint8_t> srPkt(std::uint32_t ssrc) {
  rtcpSenderReport sr;
  sr.ssrc = ssrc;
  sr.packetCount = 7;
  return *marshalRTCP(sr);
}

// bytes is the length of key and salt together: 30 for the AES_CM_128 suites (16 + 14), 46 for
// AES_256_CM (32 + 14), 28 and 44 for the two GCM suites with their 12-byte salt. The length is
// not checked against the suite, so callers can also build lines that must be refused.
std::string keyLine(int tag, std::string_view suite, std::size_t bytes, std::uint8_t fill = 0x42) {
  std::vector<std::uint8_t> k(bytes, fill);
  return fmt::format("{} {} inline:{}", tag, suite, encodeBase64(k));
}

// An offerer (policy preferred) and an answerer agreed on the suite with the
// given tag.
struct pair {
  cryptoState off, ans;
  explicit pair(int tag, SRTPPolicy ansPolicy = SRTPPolicy::Supported) {
    off.setPolicy(SRTPPolicy::Preferred);
    ans.setPolicy(ansPolicy);
    auto lines = off.offerLines();
    EXPECT_EQ(lines.size(), 6u);
    // Tags count from 1, so tag 3 picks lines[2]. Passing that line alone leaves the answerer no
    // other suite. The offer has to be made first: applyRemoteAnswer() matches the answer's tag
    // against the keys that offerLines() created.
    EXPECT_TRUE(ans.applyRemoteOffer({lines[static_cast<std::size_t>(tag - 1)]}));
    EXPECT_TRUE(off.applyRemoteAnswer(ans.answerLines()));
  }
};

TEST(SRTPState, EverySuiteProtectsBothWaysAndRefusesReplayAndTampering) {
  for (const auto& suite : cryptoSuites()) {
    SCOPED_TRACE(suite.name);
    pair p(suite.profile);
    ASSERT_TRUE(p.off.active());
    ASSERT_TRUE(p.ans.active());
    EXPECT_EQ(p.off.suiteName(), suite.name);
    EXPECT_EQ(p.ans.suiteName(), suite.name);

    for (std::uint16_t seq = 100; seq < 105; ++seq) {
      auto plain = rtpPkt(seq);
      auto enc = p.off.protectRTP(plain, {});
      ASSERT_TRUE(enc);
      EXPECT_GT(enc->size(), plain.size());
      // Bytes 12 to 39 are the start of the payload and must be changed by encryption; the header
      // before them stays readable because the receiver needs the sequence number and SSRC to find
      // the key stream.
      EXPECT_NE(std::vector<std::uint8_t>(enc->begin() + 12, enc->begin() + 40),
                std::vector<std::uint8_t>(plain.begin() + 12, plain.begin() + 40));
      auto dec = p.ans.unprotectRTP(*enc, {});
      ASSERT_TRUE(dec);
      EXPECT_EQ(*dec, plain);
      // The same packet again is a replay.
      EXPECT_FALSE(p.ans.unprotectRTP(*enc, {}));
      // And the other direction.
      auto back = p.ans.protectRTP(rtpPkt(seq, 0x55667788), {});
      ASSERT_TRUE(back);
      auto backDec = p.off.unprotectRTP(*back, {});
      ASSERT_TRUE(backDec);
      EXPECT_EQ(*backDec, rtpPkt(seq, 0x55667788));
    }
    auto enc = *p.off.protectRTP(rtpPkt(200), {});
    // Byte 20 lies in the payload, behind the 12-byte header. Sequence number 200 has not been
    // delivered before, so the refusal comes from authentication and not from the replay check.
    enc[20] ^= 1;
    EXPECT_FALSE(p.ans.unprotectRTP(enc, {}));

    auto sr = srPkt(0x11223344);
    auto encSR = p.off.protectRTCPPkt(sr);
    ASSERT_TRUE(encSR);
    auto decSR = p.ans.unprotectRTCPPkt(*encSR);
    ASSERT_TRUE(decSR);
    EXPECT_EQ(*decSR, sr);
    EXPECT_FALSE(p.ans.unprotectRTCPPkt(*encSR));  // SRTCP replay
    (*encSR)[10] ^= 1;
    EXPECT_FALSE(p.ans.unprotectRTCPPkt(*encSR));
    // One altered RTP packet, five replayed ones and two refused SRTCP packets make 8. RTP and
    // RTCP failures share one counter, which belongs to the receiving state.
    EXPECT_EQ(p.ans.errCount(), 1u + 5u + 2u);
  }
}

TEST(SRTPState, ReplayWindowIs64Packets) {
  pair p(1);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint16_t s = 0; s < 100; ++s) sent.push_back(*p.off.protectRTP(rtpPkt(s), {}));
  // Deliver 99 first, then the late ones: within 64 they are accepted once.
  ASSERT_TRUE(p.ans.unprotectRTP(sent[99], {}));
  EXPECT_TRUE(p.ans.unprotectRTP(sent[40], {}));   // 59 behind
  EXPECT_FALSE(p.ans.unprotectRTP(sent[40], {}));  // replay
  EXPECT_FALSE(p.ans.unprotectRTP(sent[30], {}));  // 69 behind: outside the window
  // A receive reset starts the window again.
  p.ans.resetRx();
  // The same packet that was refused above is now accepted, so resetRx() forgets the highest index
  // but keeps the receive key.
  EXPECT_TRUE(p.ans.unprotectRTP(sent[30], {}));
}

TEST(SRTPState, OfferLinesFollowPolicyAndAgreement) {
  cryptoState s;
  for (auto pol : {SRTPPolicy::Off, SRTPPolicy::Supported}) {
    s.setPolicy(pol);
    EXPECT_TRUE(s.offerLines().empty());
  }
  s.setPolicy(SRTPPolicy::Preferred);
  auto lines = s.offerLines();
  ASSERT_EQ(lines.size(), 6u);
  const auto& suites = cryptoSuites();
  for (std::size_t i = 0; i < 6; ++i) {
    auto pc = parseCryptoAttr(lines[i]);
    ASSERT_TRUE(pc) << lines[i];
    EXPECT_EQ(pc->tag, static_cast<int>(i + 1));
    EXPECT_EQ(pc->suite.name, suites[i].name);
    // A "|" would introduce a lifetime or an MKI, which the parser refuses in a remote line; our
    // own lines are written without either.
    EXPECT_EQ(lines[i].find('|'), std::string::npos);
  }
  EXPECT_EQ(s.offerLines(), lines);  // keys are kept until an agreement
  EXPECT_TRUE(s.answerLines().empty());

  cryptoState peer;
  peer.setPolicy(SRTPPolicy::Supported);
  ASSERT_TRUE(peer.applyRemoteOffer({lines[2]}));
  ASSERT_TRUE(s.applyRemoteAnswer(peer.answerLines()));
  EXPECT_EQ(s.suiteName(), "AES_CM_128_HMAC_SHA1_32");
  EXPECT_EQ(s.offerLines(), std::vector<std::string>{lines[2]});  // hold re-offer keeps the key

  // As answerer under supported, offers stay without crypto also while active.
  EXPECT_TRUE(peer.active());
  EXPECT_TRUE(peer.offerLines().empty());
  // Under Supported an answer without crypto lines is no error; it ends the stream and the call
  // goes on in the clear.
  ASSERT_TRUE(peer.applyRemoteAnswer({}));
  EXPECT_FALSE(peer.active());
}

TEST(SRTPState, RemoteLineParsing) {
  // 28, 29 and 30 bytes all encode to 40 base64 characters and differ in the padding, so the
  // parser has to judge the decoded length and not that of the text.
  const std::string k30 = encodeBase64(std::vector<std::uint8_t>(30, 7));
  const std::string k29 = encodeBase64(std::vector<std::uint8_t>(29, 7));
  std::string bare = k30;
  while (!bare.empty() && bare.back() == '=') bare.pop_back();
  const std::string k28 = encodeBase64(std::vector<std::uint8_t>(28, 7));  // 40 chars with padding
  // An accepted line may vary in spacing and letter case, and suite then holds the table's
  // spelling. The "!!" case replaces two characters of the key and keeps its length, so just the
  // base64 alphabet is violated.
  struct tc {
    std::string line;
    bool ok;
    std::string suite;
  } cases[] = {
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30, true, "AES_CM_128_HMAC_SHA1_80"},
      {"7  aes_cm_128_hmac_sha1_32\tINLINE:" + k30, true, "AES_CM_128_HMAC_SHA1_32"},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + bare, true, "AES_CM_128_HMAC_SHA1_80"},
      {"1 AEAD_AES_128_GCM inline:" + k28, true, "AEAD_AES_128_GCM"},
      {keyLine(2, "AES_256_CM_HMAC_SHA1_80", 46), true, "AES_256_CM_HMAC_SHA1_80"},
      {keyLine(2, "AEAD_AES_256_GCM", 44), true, "AEAD_AES_256_GCM"},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k29, false, ""},           // one byte short
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^31", false, ""},  // lifetime
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:4", false, ""},   // MKI
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " KDR=1", false, ""},  // session parameter
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30.substr(0, 20) + "!!" + k30.substr(22), false, ""},
      {"0 AES_CM_128_HMAC_SHA1_80 inline:" + k30, false, ""},
      {"x AES_CM_128_HMAC_SHA1_80 inline:" + k30, false, ""},
      {"1 F8_128_HMAC_SHA1_80 inline:" + k30, false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 uri:" + k30, false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80", false, ""},
      {keyLine(1, "AEAD_AES_128_GCM", 30), false, ""},  // GCM salt is 12 bytes
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto pc = parseCryptoAttr(c.line);
    EXPECT_EQ(pc.has_value(), c.ok) << c.line;
    if (pc && c.ok) {
      EXPECT_EQ(pc->suite.name, c.suite);
      EXPECT_EQ(pc->key.size() + pc->salt.size(), pc->suite.keyLen + pc->suite.saltLen);
      EXPECT_EQ(pc->raw, c.line);
    }
  }
  // The first acceptable line wins, in the remote side's order.
  auto sel = selectPeerCrypto({"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^20",
                               keyLine(2, "AES_256_CM_HMAC_SHA1_32", 46), keyLine(3, "AES_CM_128_HMAC_SHA1_80", 30)});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->tag, 2);
}

TEST(SRTPState, LowerCaseSuiteIsAnsweredWithTableSpelling) {
  cryptoState s;
  s.setPolicy(SRTPPolicy::Supported);
  ASSERT_TRUE(s.applyRemoteOffer({keyLine(4, "aead_aes_128_gcm", 28)}));
  auto lines = s.answerLines();
  ASSERT_EQ(lines.size(), 1u);
  // The peer's tag goes back as it came, whatever number the suite has in our own offers.
  EXPECT_TRUE(lines[0].starts_with("4 AEAD_AES_128_GCM inline:")) << lines[0];
}

// none is no crypto line at all, good holds an acceptable one, bad holds only lines that cannot be
// used.
enum class remote { none, good, bad };
// plain is success without a stream, srtp is success with one, required is a refusal with
// ErrSRTPRequired.
enum class outcome { plain, srtp, required };

// Unusable lines count as no lines: in each policy bad gives the same outcome as none. Off ignores
// even a good line, and Required is the one policy here that turns a plain offer into an error.
TEST(SRTPState, RemoteOfferOutcomeByPolicy) {
  struct tc {
    SRTPPolicy pol;
    remote r;
    outcome want;
  } cases[] = {
      {SRTPPolicy::Off, remote::none, outcome::plain},           {SRTPPolicy::Supported, remote::none, outcome::plain},
      {SRTPPolicy::Preferred, remote::none, outcome::plain},     {SRTPPolicy::Required, remote::none, outcome::required},
      {SRTPPolicy::Off, remote::good, outcome::plain},           {SRTPPolicy::Supported, remote::good, outcome::srtp},
      {SRTPPolicy::Preferred, remote::good, outcome::srtp},      {SRTPPolicy::Required, remote::good, outcome::srtp},
      {SRTPPolicy::Off, remote::bad, outcome::plain},            {SRTPPolicy::Supported, remote::bad, outcome::plain},
      {SRTPPolicy::Preferred, remote::bad, outcome::plain},      {SRTPPolicy::Required, remote::bad, outcome::required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("policy {} remote {}", static_cast<int>(c.pol), static_cast<int>(c.r)));
    cryptoState s;
    s.setPolicy(c.pol);
    std::vector<std::string> lines;
    // The unknown suite comes first so that the choice must pass over it; the answer has to carry
    // tag 5.
    if (c.r == remote::good) lines = {keyLine(1, "F8_128_HMAC_SHA1_80", 30), keyLine(5, "AES_CM_128_HMAC_SHA1_80", 30)};
    if (c.r == remote::bad) lines = {keyLine(1, "AES_CM_128_HMAC_SHA1_80", 29)};
    auto st = s.applyRemoteOffer(lines);
    EXPECT_EQ(!st && base::Is(st.error(), ErrSRTPRequired()), c.want == outcome::required);
    EXPECT_EQ(st.has_value(), c.want != outcome::required);
    EXPECT_EQ(s.active(), c.want == outcome::srtp);
    EXPECT_EQ(s.answerLines().size(), c.want == outcome::srtp ? 1u : 0u);
    if (c.want == outcome::srtp) {
      EXPECT_TRUE(s.answerLines()[0].starts_with("5 AES_CM_128_HMAC_SHA1_80 "));
    }
  }
}

// Preferred drops to plain where no usable answer comes back, and Required refuses in the same
// three cases: no line, a line for another suite and a key of the wrong length.
TEST(SRTPState, RemoteAnswerOutcomeByPolicy) {
  struct tc {
    SRTPPolicy pol;
    remote r;
    bool mismatch;
    outcome want;
  } cases[] = {
      {SRTPPolicy::Preferred, remote::none, false, outcome::plain},
      {SRTPPolicy::Required, remote::none, false, outcome::required},
      {SRTPPolicy::Preferred, remote::good, false, outcome::srtp},
      {SRTPPolicy::Required, remote::good, false, outcome::srtp},
      {SRTPPolicy::Preferred, remote::good, true, outcome::plain},
      {SRTPPolicy::Required, remote::good, true, outcome::required},
      {SRTPPolicy::Preferred, remote::bad, false, outcome::plain},
      {SRTPPolicy::Required, remote::bad, false, outcome::required},
      // Nothing was offered under supported, so a line matches no key.
      {SRTPPolicy::Supported, remote::good, false, outcome::plain},
      {SRTPPolicy::Off, remote::good, false, outcome::plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("policy {} remote {} mismatch {}", static_cast<int>(c.pol), static_cast<int>(c.r),
                             c.mismatch));
    cryptoState s;
    s.setPolicy(c.pol);
    // Must come before the answer is applied: it creates the keys that the answer's tags are
    // matched against. Under Off and Supported it returns no lines, so offered[1] is read below
    // only for srtp outcomes.
    auto offered = s.offerLines();
    std::vector<std::string> lines;
    // Tag 2 was offered as AES_256_CM_HMAC_SHA1_80; the mismatch names it under another suite.
    if (c.r == remote::good) {
      lines = {c.mismatch ? keyLine(2, "AES_CM_128_HMAC_SHA1_80", 30) : keyLine(2, "AES_256_CM_HMAC_SHA1_80", 46)};
    }
    if (c.r == remote::bad) lines = {keyLine(2, "AES_256_CM_HMAC_SHA1_80", 45)};
    auto st = s.applyRemoteAnswer(lines);
    EXPECT_EQ(!st && base::Is(st.error(), ErrSRTPRequired()), c.want == outcome::required);
    EXPECT_EQ(s.active(), c.want == outcome::srtp);
    if (c.want == outcome::srtp) {
      EXPECT_EQ(s.offerLines(), std::vector<std::string>{offered[1]});
    }
  }
}

TEST(SRTPState, RepeatedNegotiationKeepsStreamAndRequiredKeepsItOnPlainOffer) {
  cryptoState s;
  s.setPolicy(SRTPPolicy::Required);
  const std::string line = keyLine(1, "AES_CM_128_HMAC_SHA1_80", 30, 0x11);
  ASSERT_TRUE(s.applyRemoteOffer({line}));
  auto answer = s.answerLines();
  ASSERT_EQ(answer.size(), 1u);
  // The remote side: sends with the offered key, receives with the answered one.
  auto offered = *parseCryptoAttr(line);
  auto answered = *parseCryptoAttr(answer[0]);
  // The peer's view is the mirror of s: it sends with the key it offered and receives with the one
  // s answered.
  cryptoKey tx{offered.tag, offered.suite, offered.key, offered.salt};
  auto remoteSide = newSRTPStream(offered.suite, tx, answered);
  ASSERT_TRUE(remoteSide);
  auto enc = (*remoteSide)->protectRTP(rtpPkt(5), nullptr);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(s.unprotectRTP(*enc, {}));

  // A repeated identical offer keeps the receive context and its replay state.
  EXPECT_TRUE(s.applyRemoteOffer({line}));
  EXPECT_EQ(s.answerLines(), answer);
  // Sequence number 5 was received above. A rebuilt stream would have an empty replay window and
  // accept it again, so this refusal shows that the old one was kept.
  EXPECT_FALSE(s.unprotectRTP(*enc, {}));

  // Under required, a plain re-offer is refused and the stream stays in use.
  auto st = s.applyRemoteOffer({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrSRTPRequired()));
  EXPECT_TRUE(s.active());
  EXPECT_EQ(s.answerLines(), answer);
  EXPECT_TRUE(s.unprotectRTP(*(*remoteSide)->protectRTP(rtpPkt(6), nullptr), {}));

  // A new key from the remote side replaces the stream.
  ASSERT_TRUE(s.applyRemoteOffer({keyLine(1, "AES_CM_128_HMAC_SHA1_80", 30, 0x22)}));
  EXPECT_FALSE(s.unprotectRTP(*(*remoteSide)->protectRTP(rtpPkt(7), nullptr), {}));
}

TEST(SRTPState, WithoutStreamEverythingPassesPlainButBadRTCPHeaders) {
  cryptoState s;
  s.setPolicy(SRTPPolicy::Required);
  auto pkt = rtpPkt(1);
  // Required does not block plain packets here: the policy acts during negotiation, and without an
  // agreed stream the packets pass through unchanged.
  EXPECT_EQ(s.unprotectRTP(pkt, {}), pkt);
  EXPECT_EQ(s.protectRTP(pkt, {}), pkt);
  auto sr = srPkt(9);
  EXPECT_EQ(s.unprotectRTCPPkt(sr), sr);
  EXPECT_FALSE(s.unprotectRTCPPkt(std::span<const std::uint8_t>(sr.data(), 3)));
  auto v1 = sr;
  // The top two bits hold the version; 0x40 makes it 1 where RTCP needs 2.
  v1[0] = 0x40;
  EXPECT_FALSE(s.protectRTCPPkt(v1));
  EXPECT_EQ(s.errCount(), 0u);
}

TEST(SRTPState, FailuresAreCounted) {
  pair p(1);
  auto enc = *p.off.protectRTP(rtpPkt(1), {});
  enc.back() ^= 0xff;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(p.ans.unprotectRTP(enc, {}));
  EXPECT_EQ(p.ans.errCount(), 10u);
  // Five bytes cannot hold the 12-byte RTP header; with a stream in place such a packet is counted
  // too.
  EXPECT_FALSE(p.ans.unprotectRTP(std::vector<std::uint8_t>(5, 0x80), {}));
  EXPECT_EQ(p.ans.errCount(), 11u);
  // The sending context never encrypts under one index twice: a sender that
  // kept a sequence number after a failed send would lose every later packet.
  ASSERT_TRUE(p.off.protectRTP(rtpPkt(7), {}));
  EXPECT_FALSE(p.off.protectRTP(rtpPkt(7), {}));
  EXPECT_EQ(p.off.errCount(), 1u);
}

TEST(SRTPState, PolicyWords) {
  EXPECT_EQ(String(SRTPPolicy::Off), "关闭");
  EXPECT_EQ(String(SRTPPolicy::Supported), "支持");
  EXPECT_EQ(String(SRTPPolicy::Preferred), "建议");
  EXPECT_EQ(String(SRTPPolicy::Required), "必要");
  EXPECT_EQ(String(static_cast<SRTPPolicy>(9)), "未知");
  EXPECT_EQ(SRTPPolicyFromConfig("off"), SRTPPolicy::Off);
  EXPECT_EQ(SRTPPolicyFromConfig("preferred"), SRTPPolicy::Preferred);
  EXPECT_EQ(SRTPPolicyFromConfig("required"), SRTPPolicy::Required);
  EXPECT_EQ(SRTPPolicyFromConfig("supported"), SRTPPolicy::Supported);
  // A word that is not known falls back to Supported, so a misspelt setting still accepts SRTP but
  // does not insist on it.
  EXPECT_EQ(SRTPPolicyFromConfig("whatever"), SRTPPolicy::Supported);
}

}  // namespace
}  // namespace media
