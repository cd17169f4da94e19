// The RTCP session over a real socket pair on 127.0.0.1, with a scripted
// endpoint: reports, report blocks, remote ports, the picture-loss limit,
// received packets, SRTCP and stopping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine_testpeer.h"
#include "media/rtcp_session.h"
#include "media/srtp.h"

namespace media {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct fakeEndpoint : rtcpEndpoint {
  std::atomic<int> feedback{0};
  std::atomic<std::uint64_t> txPackets{0}, txOctets{0};
  std::mutex mu;
  rtcpRecvStateT recv;
  std::shared_ptr<cryptoState> crypto;  // none: plain
  std::uint32_t ssrc = 0xC0FFEE;

  void rtcpOnFeedback(const rtcpPacket&) override { feedback++; }
  std::optional<std::vector<std::uint8_t>> rtcpProtect(std::span<const std::uint8_t> p) override {
    if (crypto) return crypto->protectRTCPPkt(p);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  }
  std::uint32_t rtcpRTPTime() override { return 4242; }
  rtcpRecvStateT rtcpRecvState() override {
    std::lock_guard lk(mu);
    return recv;
  }
  std::uint32_t rtcpSSRC() const override { return ssrc; }
  std::pair<std::uint64_t, std::uint64_t> rtcpTxStats() const override { return {txPackets.load(), txOctets.load()}; }
  std::optional<std::vector<std::uint8_t>> rtcpUnprotect(std::span<const std::uint8_t> p) override {
    if (crypto) return crypto->unprotectRTCPPkt(p);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  }
};

// A session on its own socket, sending to a sink that plays the peer.
struct fixture {
  asio::io_context io;
  udp::socket sock{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  fakeEndpoint ep;
  udpSink peer;
  rtcpSession s{sock, ep};
  fixture() {
    // The peer's RTP port is one below its RTCP port.
    auto e = peer.endpoint();
    s.setRemote(udp::endpoint(e.address(), static_cast<unsigned short>(e.port() - 1)), 0);
  }
  void fromPeer(std::span<const std::uint8_t> d) { peer.socket().send_to(asio::buffer(d.data(), d.size()), sock.local_endpoint()); }
  rtcpSenderReport nextSR() {
    auto d = peer.next();
    EXPECT_TRUE(d);
    if (!d) return {};
    auto pkts = parseRTCPCompound(*d);
    EXPECT_TRUE(pkts);
    EXPECT_EQ(pkts->size(), 1u);
    return std::get<rtcpSenderReport>(pkts->front());
  }
};

TEST(RTCPSession, ReportsOnlyAfterMediaWasSentWithBlockOnlyForAReportingPeer) {
  fixture f;
  // Nothing sent yet: a tick sends nothing, also while receiving.
  {
    std::lock_guard lk(f.ep.mu);
    f.ep.recv = {65000, 2, 17, true};
  }
  f.s.sendReport();
  f.ep.txPackets = 50;
  f.ep.txOctets = 8000;
  f.s.sendReport();
  auto sr = f.nextSR();  // the first datagram is this report, not the one before
  EXPECT_EQ(sr.ssrc, 0xC0FFEEu);
  EXPECT_EQ(sr.rtpTime, 4242u);
  EXPECT_EQ(sr.packetCount, 50u);
  EXPECT_EQ(sr.octetCount, 8000u);
  EXPECT_TRUE(sr.reports.empty());  // no SR from the peer yet
  const std::uint64_t ntp = ntpNow();
  EXPECT_LE(sr.ntpTime, ntp);
  EXPECT_GT(sr.ntpTime, ntp - (5ull << 32));

  // Once the peer reports, the next report carries one block about it.
  f.s.start();
  f.fromPeer(*marshalRTCP(rtcpSenderReport{0xBEEF, 0, 0, 1, 1, {}}));
  ASSERT_TRUE(WaitFor([&] { return f.s.peerSSRC() == 0xBEEF; }));
  f.s.sendReport();
  sr = f.nextSR();
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].ssrc, 0xBEEFu);
  EXPECT_EQ(sr.reports[0].totalLost, 17u);
  EXPECT_EQ(sr.reports[0].lastSeq, (2u << 16) | 65000u);
  EXPECT_EQ(sr.reports[0].fractionLost, 0);
  f.s.stop();
}

TEST(RTCPSession, TickerSendsUntilStop) {
  fixture f;
  f.ep.txPackets = 1;
  f.s.setInterval(std::chrono::milliseconds(20));
  f.s.start();
  EXPECT_EQ(f.nextSR().packetCount, 1u);
  EXPECT_EQ(f.nextSR().packetCount, 1u);
  f.s.stop();
  f.peer.drain();
  f.s.sendReport();  // the socket is closed: nothing goes out
  EXPECT_FALSE(f.peer.next(100));
  f.s.stop();  // a second stop is harmless
}

TEST(RTCPSession, RemotePort) {
  asio::io_context io;
  udp::socket sock{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  fakeEndpoint ep;
  rtcpSession s{sock, ep};
  EXPECT_FALSE(s.remoteAddr());
  const udp::endpoint rtp(asio::ip::make_address("127.0.0.1"), 40000);
  s.setRemote(rtp, 0);
  EXPECT_EQ(s.remoteAddr()->port(), 40001);
  s.setRemote(rtp, 40100);
  EXPECT_EQ(s.remoteAddr()->port(), 40100);
  s.setRemote(std::nullopt, 0);
  EXPECT_EQ(s.remoteAddr()->port(), 40100);
}

TEST(RTCPSession, PictureLossRequestsAreLimitedTo500ms) {
  fixture f;
  auto t = std::chrono::steady_clock::now();
  f.s.setClock([&] { return t; });
  f.s.sendPLI(0x77);
  t += std::chrono::milliseconds(300);
  f.s.sendPLI(0x77);
  t += std::chrono::milliseconds(300);  // 600 ms after the first
  f.s.sendPLI(0x78);
  auto a = f.peer.next();
  auto b = f.peer.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(parseRTCPCompound(*a)->front(), rtcpPacket(rtcpPictureLoss{0xC0FFEE, 0x77}));
  EXPECT_EQ(parseRTCPCompound(*b)->front(), rtcpPacket(rtcpPictureLoss{0xC0FFEE, 0x78}));
  EXPECT_FALSE(f.peer.next(100));
}

TEST(RTCPSession, ReceivedPacketsAndGoodbye) {
  fixture f;
  f.s.start();
  // Goodbye only logs; the session keeps reading.
  f.fromPeer(*marshalRTCP(rtcpGoodbye{{0xBEEF}, {}}));
  f.fromPeer(*marshalRTCPCompound({rtcpReceiverReport{0xBEEF, {}}, rtcpPictureLoss{1, 2}, rtcpFullIntra{1, 0, {{2, 1}}}}));
  ASSERT_TRUE(WaitFor([&] { return f.ep.feedback == 2; }));
  // Malformed datagrams are dropped and counted, and reading goes on.
  const std::uint8_t junk[] = {0x80, 200, 0, 9, 1, 2};
  f.fromPeer(junk);
  const std::uint8_t tiny[] = {0x80, 200, 0};
  f.fromPeer(tiny);
  f.fromPeer(*marshalRTCP(rtcpSenderReport{0xBEEF, 0, 0, 1, 1, {}}));
  ASSERT_TRUE(WaitFor([&] { return f.s.peerSSRC() == 0xBEEF; }));
  EXPECT_EQ(f.s.dropped(), 2u);
  f.s.stop();
}

TEST(RTCPSession, SRTCPProtectsReportsAndDropsForgeries) {
  fixture f;
  // The session's crypto and the peer's, agreed on one suite.
  auto mine = std::make_shared<cryptoState>();
  cryptoState theirs;
  mine->setPolicy(SRTPPolicy::Preferred);
  theirs.setPolicy(SRTPPolicy::Supported);
  ASSERT_TRUE(theirs.applyRemoteOffer({mine->offerLines()[0]}));
  ASSERT_TRUE(mine->applyRemoteAnswer(theirs.answerLines()));
  f.ep.crypto = mine;
  f.ep.txPackets = 3;
  f.s.start();

  f.s.sendReport();
  auto d = f.peer.next();
  ASSERT_TRUE(d);
  auto plain = theirs.unprotectRTCPPkt(*d);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<rtcpSenderReport>(parseRTCPCompound(*plain)->front()).packetCount, 3u);

  // A plain SR (fails authentication) and a tampered one are dropped before parsing.
  const auto sr = *marshalRTCP(rtcpSenderReport{0xBAD, 0, 0, 1, 1, {}});
  f.fromPeer(sr);
  auto forged = *theirs.protectRTCPPkt(sr);
  forged[6] ^= 1;
  f.fromPeer(forged);
  ASSERT_TRUE(WaitFor([&] { return f.s.dropped() == 2; }));
  EXPECT_EQ(f.s.peerSSRC(), 0u);
  f.fromPeer(*theirs.protectRTCPPkt(*marshalRTCP(rtcpSenderReport{0x600D, 0, 0, 1, 1, {}})));
  ASSERT_TRUE(WaitFor([&] { return f.s.peerSSRC() == 0x600D; }));
  f.s.stop();
}

// The receive threads of sessions and engines in this process, by their
// names; the executor's own threads come and go with load and do not count.
int threadCount() {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == "rtp-recv" || name == "rtcp-recv") ++n;
  }
  return n;
}

// start and stop racing each other (an answer task starting the engine while
// the hang-up closes it): once stop has returned no task of the session
// runs, whichever came first.
TEST(RTCPSession, StopRacingStartLeavesNoTaskBehind) {
  {
    fixture warm;
    warm.s.start();
    // The count sees a running session's thread.
    ASSERT_TRUE(WaitFor([&] { return threadCount() == 1; }, std::chrono::seconds(2)));
    warm.s.stop();
  }
  // A joined thread leaves the count a moment after its join returned.
  ASSERT_TRUE(WaitFor([&] { return threadCount() == 0; }, std::chrono::seconds(2)));
  const int base = 0;
  int stray = 0;
  for (int i = 0; i < 300 && stray == 0; ++i) {
    auto f = std::make_unique<fixture>();
    std::atomic<int> ready{0};
    std::jthread starter([&] {
      ready++;
      while (ready.load() < 2) {
      }
      f->s.start();
    });
    ready++;
    while (ready.load() < 2) {
    }
    f->s.stop();
    starter.join();
    // A joined thread leaves the count a moment after its join returned.
    if (!WaitFor([&] { return threadCount() == base; }, std::chrono::seconds(2))) ++stray;
  }
  EXPECT_EQ(stray, 0) << "a session task was started after stop returned";
}

// The same for a whole engine: Start on one task, Close on another.
TEST(RTCPSession, EngineCloseRacingStartLeavesNoTaskBehind) {
  {
    // Whatever the first engine starts for the whole process runs before the count.
    auto warm = newEngine("127.0.0.1", CodecTable(), base::Error());
    ASSERT_TRUE(warm);
    (*warm)->Start();
    ASSERT_TRUE(WaitFor([&] { return threadCount() == 2; }, std::chrono::seconds(2)));
    (*warm)->Close();
  }
  ASSERT_TRUE(WaitFor([&] { return threadCount() == 0; }, std::chrono::seconds(2)));
  const int base = 0;
  int stray = 0;
  for (int i = 0; i < 200 && stray == 0; ++i) {
    auto e = newEngine("127.0.0.1", CodecTable(), base::Error());
    ASSERT_TRUE(e);
    std::atomic<int> ready{0};
    std::jthread starter([&] {
      ready++;
      while (ready.load() < 2) {
      }
      (*e)->Start();
    });
    ready++;
    while (ready.load() < 2) {
    }
    (*e)->Close();
    starter.join();
    // A joined thread leaves the count a moment after its join returned.
    if (!WaitFor([&] { return threadCount() == base; }, std::chrono::seconds(2))) ++stray;
  }
  EXPECT_EQ(stray, 0) << "an engine task was started after Close returned";
}

TEST(RTCPSession, ByeCarriesOwnSSRC) {
  fixture f;
  f.s.sendBye();
  auto d = f.peer.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(parseRTCPCompound(*d)->front(), rtcpPacket(rtcpGoodbye{{0xC0FFEE}, {}}));
}

}  // namespace
}  // namespace media
