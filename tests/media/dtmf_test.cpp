// Telephone events: what SendDTMF puts on the wire and which received
// events are reported.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_testpeer.h"
#include "media/codec.h"
#include "media/dtmf.h"
#include "media/g711.h"

namespace media {
namespace {

std::shared_ptr<Engine> newTestEngine() {
  auto e = newEngine("127.0.0.1", CodecTable(), base::Error());
  EXPECT_TRUE(e);
  return *e;
}

std::vector<std::uint8_t> eventPkt(std::uint8_t code, std::uint32_t ts, std::uint16_t seq, std::uint8_t pt = 101) {
  rtpHeader h;
  h.payloadType = pt;
  h.seq = seq;
  h.timestamp = ts;
  h.ssrc = 0x1234;
  std::vector<std::uint8_t> out;
  const std::uint8_t payload[] = {code, 0x0A, 0, 0};
  marshalRTP(h, payload, out);
  return out;
}

TEST(DTMF, EventTables) {
  EXPECT_EQ(dtmfEventCode("0"), 0);
  EXPECT_EQ(dtmfEventCode("9"), 9);
  EXPECT_EQ(dtmfEventCode("*"), 10);
  EXPECT_EQ(dtmfEventCode("#"), 11);
  for (auto bad : {"A", "d", "12", "", " "}) EXPECT_FALSE(dtmfEventCode(bad)) << bad;
  EXPECT_EQ(dtmfDigitForEvent(12), "A");
  EXPECT_EQ(dtmfDigitForEvent(15), "D");
  EXPECT_EQ(dtmfDigitForEvent(11), "#");
  EXPECT_FALSE(dtmfDigitForEvent(16));
}

TEST(DTMF, SendsThreePacketsUnderPT101BetweenAudioPackets) {
  auto e = newTestEngine();
  engineTestPeer peer{*e};
  peer.setDTMFPT(100);  // the peer's own number does not change what is sent
  udpSink sink;
  peer.setRemote(sink.endpoint());
  // Digits that are not sent; the first datagram must then be the "5".
  e->SendDTMF("A");
  e->SendDTMF("12");
  e->SendDTMF("");
  const auto ts0 = peer.ts();
  e->SendDTMF("5");
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::chrono::steady_clock::time_point> at;
  // Audio goes on meanwhile.
  std::vector<std::int16_t> frame(160, 0);
  while (got.size() < 3) {
    auto d = sink.next(1000);
    ASSERT_TRUE(d);
    auto p = parseRTP(*d);
    ASSERT_TRUE(p);
    if (p->header.payloadType == 101) {
      got.push_back(*d);
      at.push_back(std::chrono::steady_clock::now());
      e->FeedMic(frame);  // one audio packet between telephone-event packets
    }
  }
  const std::vector<std::vector<std::uint8_t>> payloads{{5, 0x0A, 0, 0}, {5, 0x0A, 0x03, 0x20}, {5, 0x8A, 0x06, 0x40}};
  std::uint16_t prevSeq = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = *parseRTP(got[i]);
    EXPECT_EQ(std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), payloads[i]);
    EXPECT_EQ(p.header.marker, i == 0);
    EXPECT_EQ(p.header.timestamp, ts0);
    EXPECT_EQ(p.header.ssrc, e->SSRC());
    // The audio packet sent in between took the number between them.
    if (i > 0) {
      EXPECT_EQ(p.header.seq, static_cast<std::uint16_t>(prevSeq + 2));
    }
    prevSeq = p.header.seq;
  }
  EXPECT_GE(at[2] - at[0], std::chrono::milliseconds(150));
  e->Close();
}

// After a negotiation digits go out in the telephone-event format at the
// codec's clock rate (durations in that clock), and events arrive under
// every format the answer kept.
TEST(DTMF, DigitsFollowTheNegotiatedTelephoneEventFormat) {
  struct Case {
    const char* name;
    const char* media;  // after "m=audio <port> RTP/AVP"
    std::uint8_t pt;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint8_t> rxPTs;
  };
  std::vector<Case> cases = {
      {"pcmu, events under 100", " 0 100\r\na=rtpmap:100 telephone-event/8000\r\n", 100,
       {{5, 0x0A, 0, 0}, {5, 0x0A, 0x03, 0x20}, {5, 0x8A, 0x06, 0x40}}, {100}},
  };
  if (FindCodecByName("opus")) {
    cases.push_back({"opus, events at 48000 Hz",
                     " 96 101 102\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"
                     "a=rtpmap:102 telephone-event/48000\r\n",
                     102, {{5, 0x0A, 0, 0}, {5, 0x0A, 0x12, 0xC0}, {5, 0x8A, 0x25, 0x80}}, {101, 102}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = newTestEngine();
    udpSink sink;
    ASSERT_TRUE(e->SDPApplyAnswer(fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                                              "t=0 0\r\nm=audio {} RTP/AVP{}",
                                              sink.endpoint().port(), c.media)));
    e->SendDTMF("5");
    std::vector<std::vector<std::uint8_t>> got;
    while (got.size() < 3) {
      auto d = sink.next(1000);
      ASSERT_TRUE(d);
      auto p = parseRTP(*d);
      ASSERT_TRUE(p);
      if (p->header.payloadType == e->PayloadType()) continue;  // the hole punch
      EXPECT_EQ(p->header.payloadType, c.pt);
      got.emplace_back(p->payload.begin(), p->payload.end());
    }
    EXPECT_EQ(got, c.payloads);

    std::vector<std::string> digits;
    e->SetDTMFListener([&](std::string d) { digits.push_back(std::move(d)); });
    engineTestPeer peer{*e};
    std::uint16_t seq = 1;
    std::uint32_t ts = 100;
    std::string want;
    for (auto pt : c.rxPTs) {
      peer.datagram(eventPkt(static_cast<std::uint8_t>(pt % 10), ts++, seq++, pt));
      want += std::to_string(pt % 10);
    }
    std::string heard;
    for (const auto& d : digits) heard += d;
    EXPECT_EQ(heard, want);
    e->Close();
  }
}

TEST(DTMF, ReceivedEventsAreReportedOncePerEvent) {
  struct tc {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> in;  // code, timestamp
    std::vector<std::string> want;
  } cases[] = {
      {{{5, 800}, {5, 800}, {5, 800}}, {"5"}},
      {{{5, 800}, {5, 800}, {5, 1600}}, {"5", "5"}},
      {{{3, 800}, {4, 800}, {3, 800}, {4, 800}}, {"3", "4", "3", "4"}},
      {{{12, 1}, {16, 2}, {255, 3}}, {"A"}},
      {{{0, 0}}, {"0"}},  // event 0 at timestamp 0 is not a repeat of nothing
  };
  for (const auto& c : cases) {
    auto e = newTestEngine();
    engineTestPeer peer{*e};
    peer.setDTMFPT(101);
    std::vector<std::string> digits;
    e->SetDTMFListener([&](std::string d) { digits.push_back(std::move(d)); });
    std::uint16_t seq = 10;
    for (auto [code, ts] : c.in) peer.datagram(eventPkt(code, ts, seq++));
    EXPECT_EQ(digits, c.want);
    e->Close();
  }
}

TEST(DTMF, EventsNeedThePeersPayloadType) {
  auto e = newTestEngine();
  engineTestPeer peer{*e};
  std::vector<std::string> digits;
  e->SetDTMFListener([&](std::string d) { digits.push_back(std::move(d)); });
  peer.datagram(eventPkt(5, 1, 1));  // the peer declared no telephone-event
  peer.setDTMFPT(100);
  peer.datagram(eventPkt(6, 2, 2));  // under 101, not the peer's number
  peer.datagram(eventPkt(7, 3, 3, 100));
  e->SetDTMFListener(nullptr);
  peer.datagram(eventPkt(8, 4, 4, 100));
  EXPECT_EQ(digits, std::vector<std::string>{"7"});
  e->Close();
}

}  // namespace
}  // namespace media
