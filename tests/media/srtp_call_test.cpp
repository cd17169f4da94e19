// Two engines on 127.0.0.1 negotiate SDES-SRTP through offer and answer and
// carry audio, RTCP and telephone events over it.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_testpeer.h"
#include "media/codec.h"
#include "media/srtp.h"

namespace media {
namespace {

// Keeps the lines of an SDP for which keep holds.
std::string filterLines(const std::string& sdp, const std::function<bool(const std::string&)>& keep) {
  std::string out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (keep(line)) out += line + "\r\n";
  }
  return out;
}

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
  ~call() {
    a->Close();
    b->Close();
  }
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
    std::vector<std::int16_t> frame(160, 1000);
    return waitFor([&] {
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
  while (auto d = wire.next(200)) {
    wire.socket().send_to(boost::asio::buffer(*d), toB);
    wire.socket().send_to(boost::asio::buffer(*d), toB);
    ++sent;
  }
  ASSERT_EQ(sent, 5);
  // B also has A's hole punch from the negotiation.
  ASSERT_TRUE(waitFor([&] { return c.cb->errCount() == 5 && c.b->Stats().received == 6; }));
  // A forged packet: a fresh one with its last byte changed.
  c.a->FeedMic(frame);
  auto d = wire.next();
  ASSERT_TRUE(d);
  d->back() ^= 0x80;
  wire.socket().send_to(boost::asio::buffer(*d), toB);
  ASSERT_TRUE(waitFor([&] { return c.cb->errCount() == 6; }));
  EXPECT_EQ(c.b->Stats().received, 6u);
}

TEST(SRTPCall, RequiredPolicyRefusesPlainOfferAndAnswer) {
  {
    call c(SRTPPolicy::Supported, SRTPPolicy::Required);
    auto st = c.negotiate();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSRTPRequired()));
  }
  {
    call c(SRTPPolicy::Required, SRTPPolicy::Off);
    auto st = c.negotiate();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSRTPRequired()));
    EXPECT_EQ(c.answer.find("a=crypto"), std::string::npos);
  }
  {
    call c(SRTPPolicy::Off, SRTPPolicy::Preferred);
    ASSERT_TRUE(c.negotiate());
    EXPECT_EQ(c.offer.find("a=crypto"), std::string::npos);
    EXPECT_FALSE(c.a->SRTPActive());
    EXPECT_FALSE(c.b->SRTPActive());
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
  EXPECT_TRUE(waitFor([&] {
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
  peer.setRemote(boost::asio::ip::udp::endpoint(ep.address(), static_cast<unsigned short>(ep.port() - 1)));
  e->Start();
  e->Close();
  auto d = rtcpPeer.next();
  ASSERT_TRUE(d);
  auto pkts = parseRTCPCompound(*d);
  ASSERT_TRUE(pkts);
  EXPECT_EQ(pkts->front(), rtcpPacket(rtcpGoodbye{{e->SSRC()}, {}}));
}

}  // namespace
}  // namespace media
