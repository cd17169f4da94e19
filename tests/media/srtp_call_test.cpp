// Two engines on 127.0.0.1 negotiate SDES-SRTP through offer and answer and
// carry audio, RTCP and telephone events over it.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_testpeer.h"
#include "media/codec.h"
#include "media/offer.h"
#include "media/srtp.h"

namespace media {
namespace {

// Keeps the lines of an SDP for which keep holds.
std::string filterLines(const std::string& sdp, const std::function<bool(const std::string&)>& keep) {
  std::string out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    // std::getline cuts at the line feed and leaves the carriage return, so it is taken off before
    // keep sees the line and put back with the CRLF below. A keep function can therefore test the
    // bare end of a line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (keep(line)) out += line + "\r\n";
  }
  return out;
}

// One call between engine a, which offers, and engine b, which answers. The crypto states are
// created here and handed to the engines so that a test can read their error counts afterwards;
// offer and answer hold the texts as last exchanged, after editing.
struct call {
  std::shared_ptr<Engine> a, b;
  std::shared_ptr<cryptoState> ca = std::make_shared<cryptoState>(), cb = std::make_shared<cryptoState>();
  std::string offer, answer;

  call(SRTPPolicy pa, SRTPPolicy pb) {
    a = *newEngine("127.0.0.1", CodecTable(), base::Error());
    b = *newEngine("127.0.0.1", CodecTable(), base::Error());
    a->setCrypto(ca);
    b->setCrypto(cb);
    a->SetSRTPPolicy(pa);
    b->SetSRTPPolicy(pb);
    a->RTCP().setInterval(std::chrono::milliseconds(30));
    b->RTCP().setInterval(std::chrono::milliseconds(30));
  }
  // A failed ASSERT returns from the test body at once; closing in the destructor ends both
  // engines on that path as well.
  ~call() {
    a->Close();
    b->Close();
  }
  // Runs offer, answer and application in order and stops at the first failure. If b refuses the
  // offer, answer stays empty and a is not told; if a refuses the answer, answer still holds the
  // text it was given. The edits sit between the two sides, so the engine that wrote a text does
  // not see the change.
  base::Status negotiate(const std::function<std::string(std::string)>& editOffer = {},
                         const std::function<std::string(std::string)>& editAnswer = {}) {
    offer = a->SDPOffer();
    if (editOffer) offer = editOffer(offer);
    auto ans = b->SDPAnswer(offer);
    if (!ans) return base::Fail(ans.error());
    answer = editAnswer ? editAnswer(*ans) : *ans;
    return a->SDPApplyAnswer(answer);
  }
  // Feeds both microphones until pred holds.
  bool talkUntil(const std::function<bool()>& pred) {
    // 160 samples are 20 ms at 8000 Hz. The value 1000 is not silence, so a test can tell played
    // audio from an empty playback by looking for nonzero samples.
    std::vector<std::int16_t> frame(160, 1000);
    // Both frames go out before pred is asked, once per poll, so the amount of audio sent depends
    // on how often WaitFor polls. Predicates on packet counts therefore compare with a minimum and
    // not with an exact number.
    return WaitFor([&] {
      a->FeedMic(frame);
      b->FeedMic(frame);
      return pred();
    });
  }
};

TEST(SRTPCall, EverySuiteCarriesAudioBothWays) {
  for (const auto& suite : cryptoSuites()) {
    SCOPED_TRACE(suite.name);
    call c(SRTPPolicy::Preferred, SRTPPolicy::Supported);
    // The answerer takes the first acceptable line: leave only this suite's.
    ASSERT_TRUE(c.negotiate([&](std::string sdp) {
      return filterLines(sdp, [&](const std::string& l) {
        return !l.starts_with("a=crypto:") || l.find(" " + suite.name + " ") != std::string::npos;
      });
    }));
    EXPECT_NE(c.answer.find("a=crypto:" + std::to_string(suite.profile) + " " + suite.name + " inline:"),
              std::string::npos);
    ASSERT_TRUE(c.a->SRTPActive());
    ASSERT_TRUE(c.b->SRTPActive());
    EXPECT_EQ(c.a->SRTPSuite(), suite.name);
    EXPECT_EQ(c.b->SRTPSuite(), suite.name);
    c.a->Start();
    c.b->Start();
    EXPECT_TRUE(c.talkUntil([&] { return c.a->Stats().received >= 10 && c.b->Stats().received >= 10; }));
    EXPECT_EQ(c.ca->errCount(), 0u);
    EXPECT_EQ(c.cb->errCount(), 0u);
  }
}

TEST(SRTPCall, KeyMismatchIsRefusedAndCounted) {
  call c(SRTPPolicy::Preferred, SRTPPolicy::Supported);
  // The answer reaches A with another key of the right length.
  const std::string other = encodeBase64(std::vector<std::uint8_t>(30, 0x5A));
  ASSERT_TRUE(c.negotiate({}, [&](std::string sdp) {
    auto at = sdp.find("inline:");
    EXPECT_NE(at, std::string::npos);
    // Skips the 7 characters of "inline:" and overwrites the key text in place. 30 bytes (16 key,
    // 14 salt) give 40 base64 characters, the same length as the key of the agreed suite, so the
    // line still parses. a now expects a key b does not send with, while a's own sending key,
    // taken from the offer, still matches at b.
    return sdp.replace(at + 7, other.size(), other);
  }));
  ASSERT_TRUE(c.a->SRTPActive());
  c.a->Start();
  c.b->Start();
  // A's packets reach B; B's fail A's authentication and are never played.
  EXPECT_TRUE(c.talkUntil([&] { return c.b->Stats().received >= 10 && c.ca->errCount() >= 10; }));
  EXPECT_EQ(c.a->Stats().received, 0u);
  std::vector<std::int16_t> out(160);
  c.a->ReadPlayback(out);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 160);
}

TEST(SRTPCall, ReplayedAndForgedPacketsAreDroppedAndCounted) {
  call c(SRTPPolicy::Preferred, SRTPPolicy::Supported);
  ASSERT_TRUE(c.negotiate());
  c.b->Start();
  // A's packets are caught on the way and delivered to B twice each.
  udpSink wire;
  engineTestPeer{*c.a}.setRemote(wire.endpoint());
  std::vector<std::int16_t> frame(160, 1000);
  for (int i = 0; i < 5; ++i) c.a->FeedMic(frame);
  const boost::asio::ip::udp::endpoint toB(boost::asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(c.b->LocalPort()));
  int sent = 0;
  // Ends when the sink has nothing more to give. Each datagram is sent on twice unchanged: the
  // first copy is accepted, the second is a replay.
  while (auto d = wire.next(200)) {
    wire.socket().send_to(boost::asio::buffer(*d), toB);
    wire.socket().send_to(boost::asio::buffer(*d), toB);
    ++sent;
  }
  // One packet per frame of 160 samples. b must end with 6 received, the five first copies and the
  // hole punch, and 5 errors for the second copies.
  ASSERT_EQ(sent, 5);
  // B also has A's hole punch from the negotiation.
  ASSERT_TRUE(WaitFor([&] { return c.cb->errCount() == 5 && c.b->Stats().received == 6; }));
  // A forged packet: a fresh one with its last byte changed.
  c.a->FeedMic(frame);
  auto d = wire.next();
  ASSERT_TRUE(d);
  // The last byte lies in the authentication tag, and the sequence number is a new one, so this
  // packet is refused by authentication and not as a replay.
  d->back() ^= 0x80;
  wire.socket().send_to(boost::asio::buffer(*d), toB);
  ASSERT_TRUE(WaitFor([&] { return c.cb->errCount() == 6; }));
  // Read after the error count has moved, when the forged packet has been dealt with; earlier the
  // unchanged 6 would prove nothing.
  EXPECT_EQ(c.b->Stats().received, 6u);
}

TEST(SRTPCall, RequiredPolicyRefusesPlainOfferAndAnswer) {
  {
    // Supported accepts crypto lines but does not offer them, so b, which requires SRTP, sees a
    // plain offer and refuses it before an answer exists.
    call c(SRTPPolicy::Supported, SRTPPolicy::Required);
    auto st = c.negotiate();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSRTPRequired()));
  }
  {
    // Required makes a offer RTP/SAVP, and an answerer with policy Off refuses that profile with
    // the same error. negotiate() therefore returns at SDPAnswer with answer still empty.
    call c(SRTPPolicy::Required, SRTPPolicy::Off);
    auto st = c.negotiate();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSRTPRequired()));
    EXPECT_EQ(c.answer.find("a=crypto"), std::string::npos);
  }
  {
    // Preferred asks for SRTP in its own offers but accepts a plain one, so the call goes through
    // in the clear.
    call c(SRTPPolicy::Off, SRTPPolicy::Preferred);
    ASSERT_TRUE(c.negotiate());
    EXPECT_EQ(c.offer.find("a=crypto"), std::string::npos);
    EXPECT_FALSE(c.a->SRTPActive());
    EXPECT_FALSE(c.b->SRTPActive());
  }
}

// The text must contain an m=audio line; without one find gives npos and substr throws
// std::out_of_range. The result ends before the CRLF, so two m-lines can be compared as they are.
std::string mline(const std::string& sdp) { return sdp.substr(sdp.find("m=audio"), sdp.find("\r\n", sdp.find("m=audio")) - sdp.find("m=audio")); }
std::size_t cryptoLines(const std::string& sdp) {
  std::size_t n = 0;
  for (auto p = sdp.find("a=crypto:"); p != std::string::npos; p = sdp.find("a=crypto:", p + 1)) ++n;
  return n;
}

// Only "required" offers the secure profile (peers without SRTP refuse
// RTP/SAVP offers); "preferred" offers crypto lines on RTP/AVP.
TEST(SRTPCall, OfferProfileFollowsPolicy) {
  struct Case {
    SRTPPolicy p;
    const char* proto;
    std::size_t lines;
  } cases[] = {{SRTPPolicy::Off, "RTP/AVP", 0},
               {SRTPPolicy::Supported, "RTP/AVP", 0},
               {SRTPPolicy::Preferred, "RTP/AVP", 6},
               {SRTPPolicy::Required, "RTP/SAVP", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.p));
    call k(c.p, SRTPPolicy::Supported);
    auto offer = k.a->SDPOffer();
    EXPECT_TRUE(mline(offer).starts_with(fmt::format("m=audio {} {} ", k.a->LocalPort(), c.proto))) << offer;
    EXPECT_EQ(cryptoLines(offer), c.lines);
  }
  // Two phones that require SRTP agree over RTP/SAVP and carry audio.
  call k(SRTPPolicy::Required, SRTPPolicy::Required);
  ASSERT_TRUE(k.negotiate());
  EXPECT_NE(mline(k.answer).find(" RTP/SAVP "), std::string::npos) << k.answer;
  ASSERT_TRUE(k.a->SRTPActive() && k.b->SRTPActive());
  k.a->Start();
  k.b->Start();
  EXPECT_TRUE(k.talkUntil([&] { return k.a->Stats().received > 3 && k.b->Stats().received > 3; }));
}

// An RTP/SAVP offer with four crypto lines (linphone's): the answer keeps the
// profile and carries the first acceptable line's tag and suite; an offer
// that cannot be met encrypted is refused with ErrSRTPRequired (488), never
// answered in the clear.
TEST(SRTPCall, SecureProfileOfferIsAnsweredInKind) {
  std::vector<std::string> lines;
  int tag = 1;
  for (auto name : {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32", "AES_256_CM_HMAC_SHA1_80",
                    "AES_256_CM_HMAC_SHA1_32"}) {
    auto k = newCryptoKey(tag++, *suiteByName(name));
    ASSERT_TRUE(k);
    lines.push_back(k->line());
  }
  auto offerWith = [](const char* proto, const std::vector<std::string>& crypto) {
    std::string s = fmt::format("v=0\r\no=- 7 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 5000 {} 8 101\r\na=rtpmap:101 telephone-event/8000\r\n",
                                proto);
    for (const auto& l : crypto) s += "a=crypto:" + l + "\r\n";
    return s;
  };
  struct Case {
    const char* name;
    SRTPPolicy p;
    const char* proto;
    std::vector<std::string> crypto;
    const char* answered;  // crypto line prefix of the answer, or nullptr when refused
  };
  // A lifetime after the key makes a line unacceptable. Put first, it forces the choice on to tag
  // 2; alone, it leaves nothing to accept on RTP/SAVP, and the offer is refused.
  auto lifetime = lines[0] + "|2^31";
  std::vector<Case> cases = {
      {"supported", SRTPPolicy::Supported, "RTP/SAVP", lines, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"},
      {"preferred", SRTPPolicy::Preferred, "RTP/SAVP", lines, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"},
      {"required", SRTPPolicy::Required, "RTP/SAVP", lines, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"},
      {"first line refused", SRTPPolicy::Supported, "RTP/SAVP", {lifetime, lines[1], lines[2]},
       "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:"},
      {"crypto on plain profile", SRTPPolicy::Supported, "RTP/AVP", lines, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"},
      {"policy off", SRTPPolicy::Off, "RTP/SAVP", lines, nullptr},
      {"no acceptable line", SRTPPolicy::Preferred, "RTP/SAVP", {lifetime}, nullptr},
      {"no crypto line", SRTPPolicy::Supported, "RTP/SAVP", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call k(SRTPPolicy::Off, c.p);
    auto ans = k.b->SDPAnswer(offerWith(c.proto, c.crypto));
    if (!c.answered) {
      ASSERT_FALSE(ans);
      EXPECT_TRUE(base::Is(ans.error(), ErrSRTPRequired())) << ans.error().Message();
      EXPECT_FALSE(k.b->SRTPActive());
      continue;
    }
    ASSERT_TRUE(ans) << ans.error().Message();
    EXPECT_TRUE(mline(*ans).starts_with(fmt::format("m=audio {} {} ", k.b->LocalPort(), c.proto))) << *ans;
    EXPECT_EQ(cryptoLines(*ans), 1u) << *ans;
    EXPECT_NE(ans->find(c.answered), std::string::npos) << *ans;
    EXPECT_TRUE(k.b->SRTPActive());
    // The 200 OK is written later from the negotiated state: the same profile.
    EXPECT_EQ(mline(k.b->SDPNegotiatedAnswer()), mline(*ans));
    EXPECT_EQ(mline(SDPAnswerFor(*k.b, nullptr, nullptr, k.b->PayloadType(), "")), mline(*ans));
  }
}

TEST(SRTPCall, ReportsFlowOverSRTCP) {
  call c(SRTPPolicy::Required, SRTPPolicy::Required);
  ASSERT_TRUE(c.negotiate());
  ASSERT_TRUE(c.a->SRTPActive());
  // The remote RTCP port is the one the SDP names.
  EXPECT_EQ(c.a->RTCP().remoteAddr()->port(), c.b->LocalPort() + 1);
  c.a->Start();
  c.b->Start();
  EXPECT_TRUE(c.talkUntil(
      [&] { return c.b->RTCP().peerSSRC() == c.a->SSRC() && c.a->RTCP().peerSSRC() == c.b->SSRC(); }));
  // The peer's SSRC becomes known from its reports, so both directions have decrypted RTCP by now;
  // a must not have dropped or refused a packet on the way.
  EXPECT_EQ(c.a->RTCP().dropped(), 0u);
  EXPECT_EQ(c.ca->errCount(), 0u);
}

TEST(SRTPCall, DigitsArriveAsEvents) {
  call c(SRTPPolicy::Preferred, SRTPPolicy::Supported);
  ASSERT_TRUE(c.negotiate());
  ASSERT_TRUE(c.b->SRTPActive());
  std::mutex mu;
  std::vector<std::string> digits;
  c.b->SetDTMFListener([&](std::string d) {
    std::lock_guard lk(mu);
    digits.push_back(std::move(d));
  });
  c.a->Start();
  c.b->Start();
  c.a->SendDTMF("7");
  c.a->SendDTMF("#");
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return digits.size() >= 2;
  }));
  std::lock_guard lk(mu);
  std::sort(digits.begin(), digits.end());  // the two digits' tasks run side by side
  EXPECT_EQ(digits, (std::vector<std::string>{"#", "7"}));
}

TEST(SRTPCall, EngineOwnsItsCryptoState) {
  auto a = *newEngine("127.0.0.1", CodecTable(), base::Error());
  auto b = *newEngine("127.0.0.1", CodecTable(), base::Error());
  EXPECT_EQ(a->SDPOffer().find("a=crypto:"), std::string::npos);  // policy off until set
  a->SetSRTPPolicy(SRTPPolicy::Preferred);
  b->SetSRTPPolicy(SRTPPolicy::Supported);
  const auto offer = a->SDPOffer();
  std::size_t lines = 0;
  for (auto at = offer.find("a=crypto:"); at != std::string::npos; at = offer.find("a=crypto:", at + 1)) ++lines;
  EXPECT_EQ(lines, 6u);
  auto answer = b->SDPAnswer(offer);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(a->SDPApplyAnswer(*answer));
  EXPECT_EQ(a->SRTPSuite(), "AES_CM_128_HMAC_SHA1_80");
  EXPECT_EQ(b->SRTPSuite(), "AES_CM_128_HMAC_SHA1_80");
  a->Close();
  b->Close();
}

TEST(SRTPCall, CloseSaysGoodbyeToTheRemoteRTCPPort) {
  auto e = *newEngine("127.0.0.1", CodecTable(), base::Error());
  udpSink rtcpPeer;
  engineTestPeer peer{*e};
  // No a=rtcp value: RTCP goes to the RTP port plus 1.
  auto ep = rtcpPeer.endpoint();
  // With the sink at port 40001, RTP is set to 40000, and 40000 + 1 leads back to the sink.
  peer.setRemote(boost::asio::ip::udp::endpoint(ep.address(), static_cast<unsigned short>(ep.port() - 1)));
  e->Start();
  e->Close();
  // The first datagram to arrive must open with the goodbye, carrying e's SSRC.
  auto d = rtcpPeer.next();
  ASSERT_TRUE(d);
  auto pkts = parseRTCPCompound(*d);
  ASSERT_TRUE(pkts);
  EXPECT_EQ(pkts->front(), rtcpPacket(rtcpGoodbye{{e->SSRC()}, {}}));
}

}  // namespace
}  // namespace media
