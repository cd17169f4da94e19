// Telephone events: what SendDTMF puts on the wire and which received
// events are reported.
#include <condition_variable>
#include <mutex>
#include <thread>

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
  EXPECT_EQ(dtmfEventCode("A"), 12);
  EXPECT_EQ(dtmfEventCode("D"), 15);
  for (auto bad : {"a", "d", "E", "x", "<", "12", "", " "}) EXPECT_FALSE(dtmfEventCode(bad)) << bad;
  // What is sent is what is reported when received.
  for (std::uint8_t code = 0; code < 16; ++code) EXPECT_EQ(dtmfEventCode(*dtmfDigitForEvent(code)), code);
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
  // Texts that are no digit are refused, saying what is sent; the first
  // datagram must then be the "5".
  for (auto bad : {"x", " ", "<", "a", "12", ""}) {
    auto st = e->SendDTMF(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "DTMF 按键无效，只能发送 0-9 * # A-D 中的一个") << bad;
  }
  const auto ts0 = peer.ts();
  ASSERT_TRUE(e->SendDTMF("5"));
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

// Digits dialled faster than they are sent go out one after another in
// the order dialled, each with its own three packets and timestamp; the
// letters A to D are events 12 to 15.
TEST(DTMF, DigitsDialledTogetherGoOutInOrder) {
  auto e = newTestEngine();
  engineTestPeer peer{*e};
  udpSink sink;
  peer.setRemote(sink.endpoint());
  const std::vector<std::string> dialled = {"1", "2", "3", "#", "A", "B", "C", "D"};
  for (const auto& d : dialled) ASSERT_TRUE(e->SendDTMF(d)) << d;
  const std::size_t want = 3 * dialled.size();
  std::vector<std::uint8_t> codes;
  std::vector<std::uint32_t> stamps;
  while (codes.size() < want) {
    auto d = sink.next(2000);
    ASSERT_TRUE(d) << "after " << codes.size() << " event packets";
    auto p = parseRTP(*d);
    ASSERT_TRUE(p);
    if (p->header.payloadType != 101) continue;  // the audio fed below
    codes.push_back(p->payload[0]);
    stamps.push_back(p->header.timestamp);
    // The first packet of each digit carries the marker.
    EXPECT_EQ(p->header.marker, codes.size() % 3 == 1) << codes.size();
    e->FeedMic(std::vector<std::int16_t>(160, 0));  // the timestamp moves on between digits
  }
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2, 3, 3, 3, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14,
                                              14, 15, 15, 15}));
  for (std::size_t i = 0; i < want; ++i) {
    if (i % 3 != 0) {
      EXPECT_EQ(stamps[i], stamps[i - 1]) << i;
    } else if (i > 0) {
      EXPECT_NE(stamps[i], stamps[i - 1]) << i;
    }
  }
  e->Close();
}

// A call hung up while digits wait: Close returns without sending them, and
// no packet of the engine leaves after it returned.
TEST(DTMF, CloseWithDigitsWaitingStopsSending) {
  auto e = newTestEngine();
  engineTestPeer peer{*e};
  udpSink sink;
  peer.setRemote(sink.endpoint());
  e->Start();
  // As many digits as may wait, 300 ms each: sending them would take 9.6 s.
  for (std::size_t i = 0; i < dtmfQueue::kMaxPending; i++) e->SendDTMF(std::string(1, "0123456789*#"[i % 12]));
  bool sawEvent = false;
  while (!sawEvent) {
    auto d = sink.next(2000);
    ASSERT_TRUE(d);
    auto p = parseRTP(*d);
    ASSERT_TRUE(p);
    sawEvent = p->header.payloadType == 101;
  }
  const auto t0 = std::chrono::steady_clock::now();
  e->Close();
  // A generous bound against sending the waiting digits.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  // Loopback delivers before send returns: what is queued now was sent
  // before Close returned.
  while (sink.next(0)) {
  }
  // Longer than a digit's packet spacing and many pacer ticks; there is no
  // event to wait for.
  EXPECT_FALSE(sink.next(300)) << "the engine sent after Close returned";
  auto late = e->SendDTMF("7");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "DTMF 未发送：发送队列已满或通话已结束");
  EXPECT_FALSE(sink.next(200));
}

// The queue alone: steps in order, a bound on waiting digits, and nothing
// runs once StopAll returned, even with a step held up while it is called.
TEST(DTMFQueue, OrderBoundAndStop) {
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string s) {
    std::lock_guard lk(mu);
    ran.push_back(std::move(s));
  };
  auto digit = [&](char name, int steps) {
    return [&, name, steps](int n) -> std::optional<std::chrono::milliseconds> {
      record(std::string(1, name) + std::to_string(n));
      if (n + 1 >= steps) return std::nullopt;
      return std::chrono::milliseconds(1);
    };
  };
  auto ranNow = [&] {
    std::lock_guard lk(mu);
    return ran;
  };
  {
    dtmfQueue q;
    ASSERT_TRUE(q.Start(digit('a', 3)));
    ASSERT_TRUE(q.Start(digit('b', 1)));
    ASSERT_TRUE(q.Start(digit('c', 2)));
    ASSERT_TRUE(WaitFor([&] { return ranNow().size() == 6; }));
    EXPECT_EQ(ranNow(), (std::vector<std::string>{"a0", "a1", "a2", "b0", "c0", "c1"}));
  }

  ran.clear();
  dtmfQueue q;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool held = false, open = false;
  ASSERT_TRUE(q.Start([&](int n) -> std::optional<std::chrono::milliseconds> {
    std::unique_lock lk(gateMu);
    held = true;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return open; });
    record("held" + std::to_string(n));
    return std::chrono::milliseconds(1);  // would go on, but StopAll came
  }));
  {
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, std::chrono::seconds(5), [&] { return held; }));
  }
  // The held digit counts; 31 more wait, the rest are refused.
  int accepted = 0;
  for (int i = 0; i < 40; ++i) accepted += q.Start(digit('x', 1));
  EXPECT_EQ(accepted, static_cast<int>(dtmfQueue::kMaxPending) - 1);
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    q.StopAll();
    stopped = true;
  });
  // StopAll waits for the step in hand.
  EXPECT_FALSE(WaitFor([&] { return stopped.load(); }, std::chrono::milliseconds(100)));
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  stopper.join();
  EXPECT_EQ(ranNow(), std::vector<std::string>{"held0"});
  EXPECT_FALSE(q.Start(digit('y', 1)));
  EXPECT_TRUE(base::Executor::Shared().WaitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(ranNow(), std::vector<std::string>{"held0"});
}

}  // namespace
}  // namespace media
