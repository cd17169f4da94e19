#include <gtest/gtest.h>

#include "engine_testpeer.h"
#include "media/engine.h"

namespace media {
namespace {

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = NewEngine("127.0.0.1");
    ASSERT_TRUE(e) << e.error().Message();
    eng = *e;
  }
  engineTestPeer peer() { return engineTestPeer{*eng}; }
  void connect() { peer().setRemote(sink.endpoint()); }
  rtpPacket parse(const std::vector<std::uint8_t>& d) {
    auto p = parseRTP(d);
    EXPECT_TRUE(p);
    return p ? *p : rtpPacket{};
  }
  std::shared_ptr<Engine> eng;
  udpSink sink;
};

TEST(EngineGains, RoundingAndLimits) {
  auto e = NewEngine("127.0.0.1");
  ASSERT_TRUE(e);
  struct Case {
    float in, mic, speaker;
  };
  for (Case c : {Case{1.5f, 1.5f, 1.0f}, Case{2.7f, 2.0f, 1.0f}, Case{-1.0f, 0.0f, 0.0f}, Case{0.255f, 0.26f, 0.26f},
                 Case{1.0f, 1.0f, 1.0f}, Case{NAN, 0.0f, 0.0f}, Case{1e30f, 2.0f, 1.0f}}) {
    SCOPED_TRACE(c.in);
    (*e)->SetMicGain(c.in);
    (*e)->SetSpeakerVolume(c.in);
    EXPECT_FLOAT_EQ((*e)->MicGain(), c.mic);
    EXPECT_FLOAT_EQ((*e)->SpeakerVolume(), c.speaker);
  }
}

TEST_F(SendTest, NothingGoesOutWithoutRemote) {
  eng->Start();  // hole punch with no remote: nothing sent
  std::vector<std::int16_t> mic(480, 100);
  eng->FeedMic(mic);
  EXPECT_EQ(eng->Stats().sent, 0u);
  EXPECT_FALSE(sink.next(100));
}

TEST_F(SendTest, FramesTimestampsAndGain) {
  connect();
  const std::uint16_t seq0 = peer().seq();
  eng->SetMicGain(2.0f);
  std::vector<std::int16_t> mic(100, 20000);
  eng->FeedMic(mic);  // 100 samples: less than a frame, waits
  EXPECT_EQ(eng->Stats().sent, 0u);
  eng->FeedMic(mic);  // 200: one frame goes, 40 wait
  auto d = sink.next();
  ASSERT_TRUE(d);
  auto p = parse(*d);
  EXPECT_EQ(p.header.payloadType, 8);
  EXPECT_EQ(p.header.seq, seq0);
  EXPECT_EQ(p.header.timestamp, 0u);
  EXPECT_EQ(p.header.ssrc, eng->SSRC());
  EXPECT_FALSE(p.header.marker);
  // 20000 × 2 is clipped to 32767 before encoding.
  auto pcma = FindCodecByName("PCMA");
  auto want = pcma->Encode(std::vector<std::int16_t>(160, 32767));
  EXPECT_EQ(std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), *want);

  std::vector<std::int16_t> more(120, 0);
  eng->FeedMic(more);  // 40 + 120 = one more frame
  d = sink.next();
  ASSERT_TRUE(d);
  p = parse(*d);
  EXPECT_EQ(p.header.seq, static_cast<std::uint16_t>(seq0 + 1));
  EXPECT_EQ(p.header.timestamp, 160u);
  EXPECT_EQ(eng->rtcpTxStats(), std::make_pair(std::uint64_t{2}, std::uint64_t{320}));
  EXPECT_EQ(eng->rtcpRTPTime(), 320u);
}

TEST_F(SendTest, MutesAndHoldDropMicrophoneAudio) {
  connect();
  std::vector<std::int16_t> mic(160, 1000);
  for (auto set : {&Engine::SetMuted, &Engine::SetMicMuted, &Engine::SetRemoteHold}) {
    (eng.get()->*set)(true);
    eng->FeedMic(mic);
    EXPECT_EQ(eng->Stats().sent, 0u);
    (eng.get()->*set)(false);
  }
  eng->SetMicGain(-1.0f);
  eng->FeedMic(mic);
  auto d = sink.next();
  ASSERT_TRUE(d);
  auto silent = FindCodecByName("PCMA")->Encode(std::vector<std::int16_t>(160, 0));
  auto p = parse(*d);
  EXPECT_EQ(std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), *silent);
}

TEST_F(SendTest, KeepaliveSendsOneSilentFramePerCallback) {
  connect();
  eng->SetMuted(true);
  eng->SetKeepalive(true);
  std::vector<std::int16_t> mic(480, 5000);
  eng->FeedMic(mic);
  auto got = sink.drain();
  ASSERT_EQ(got.size(), 1u);
  auto p = parse(got[0]);
  EXPECT_EQ(p.payload.size(), 160u);
  EXPECT_EQ(peer().ts(), 160u);
  eng->FeedMic(mic);
  EXPECT_EQ(sink.drain().size(), 1u);
  EXPECT_EQ(peer().ts(), 320u);
}

TEST_F(SendTest, SendErrorKeepsSequenceAndTimestamp) {
  // An IPv6 destination on the IPv4 socket fails in sendto.
  peer().setRemote(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::loopback(), 9));
  const std::uint16_t seq0 = peer().seq();
  std::vector<std::int16_t> mic(160, 1000);
  eng->FeedMic(mic);
  EXPECT_EQ(eng->Stats().sent, 0u);
  EXPECT_EQ(peer().seq(), seq0);
  connect();
  eng->FeedMic(mic);
  auto d = sink.next();
  ASSERT_TRUE(d);
  auto p = parse(*d);
  EXPECT_EQ(p.header.seq, seq0);
  EXPECT_EQ(p.header.timestamp, 0u);
}

// A started engine sends from Start on, also while the sound device has not
// fed anything yet (a null sink's monitor delivers its first samples
// seconds late): silence at the frame pace, the timestamp following the wall
// clock. Once the device feeds, only its frames go out; muted, nothing.
TEST_F(SendTest, SilenceKeepsPaceUntilTheDeviceFeeds) {
  using clock = std::chrono::steady_clock;
  connect();
  const auto silent = *FindCodecByName("PCMA")->Encode(std::vector<std::int16_t>(160, 0));
  auto isSilent = [&](const rtpPacket& p) {
    return std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()) == silent;
  };
  eng->Start();
  struct arrival {
    clock::time_point at;
    std::uint32_t ts;
  };
  std::vector<arrival> got;
  const auto deadline = clock::now() + std::chrono::seconds(10);
  while (got.size() < 25 && clock::now() < deadline) {
    if (auto d = sink.next(200)) {
      auto p = parse(*d);
      EXPECT_TRUE(isSilent(p));
      got.push_back({clock::now(), p.header.timestamp});
    }
  }
  ASSERT_GE(got.size(), 25u) << "RTP stalls while the device feeds nothing";
  // Timestamps advance with the time that passed (8 samples a millisecond),
  // never ahead of it.
  const double wallMs =
      std::chrono::duration<double, std::milli>(got.back().at - got.front().at).count();
  const double tsMs = (got.back().ts - got.front().ts) / 8.0;
  EXPECT_GE(tsMs, 0.3 * wallMs);
  EXPECT_LE(tsMs, wallMs + 100);

  // The device starts: 30 frames of audio at its pace, and the pacer keeps
  // quiet between them (a few silent frames only where the feeding thread
  // was held up for more than three frames).
  std::vector<std::int16_t> mic(160, 1000);
  std::jthread device([&] {
    auto next = clock::now();
    for (int i = 0; i < 30; ++i) {
      eng->FeedMic(mic);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  int audio = 0, silentBetween = 0, silentPending = 0;
  while (audio < 30) {
    auto d = sink.next(2000);
    ASSERT_TRUE(d) << "fed frames missing: " << audio;
    auto p = parse(*d);
    if (!isSilent(p)) {
      ++audio;
      silentBetween += silentPending;
      silentPending = 0;
    } else if (audio > 0) {
      ++silentPending;
    }
  }
  device.join();
  EXPECT_LE(silentBetween, 10);

  eng->SetMicMuted(true);
  sink.drain();
  EXPECT_FALSE(sink.next(300)) << "muted, yet the pacer sends";
  eng->SetMicMuted(false);
  ASSERT_TRUE(sink.next(2000)) << "the pacer does not take over again";
  eng->Close();
}

// While the device feeds, the pacer does not tick at the frame pace (here
// it would look again only after an hour); a speaker read that finds the
// microphone quiet starts the silent frames at once.
TEST_F(SendTest, PacerRestsWhileTheDeviceFeeds) {
  connect();
  peer().setPacerWatch(std::chrono::hours(1));
  eng->Start();
  ASSERT_TRUE(sink.next());  // the hole punch
  ASSERT_TRUE(sink.next());  // silence: no device yet
  std::vector<std::int16_t> mic(160, 1000);
  ASSERT_TRUE(WaitFor([&] {
    eng->FeedMic(mic);
    return !peer().pacerFast();
  }));
  const auto ticks = peer().pacerTicks();
  std::jthread device([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
      eng->FeedMic(mic);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  device.join();
  EXPECT_EQ(peer().pacerTicks(), ticks) << "the pacer ticked while the device fed";

  // The microphone stops, the speaker still reads.
  sink.drain();
  std::vector<std::int16_t> out(160);
  ASSERT_TRUE(WaitFor([&] {
    eng->ReadPlayback(out);
    return peer().pacerFast();
  }));
  const auto silent = *FindCodecByName("PCMA")->Encode(std::vector<std::int16_t>(160, 0));
  auto d = sink.next();
  ASSERT_TRUE(d);
  auto p = parse(*d);
  EXPECT_EQ(std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), silent);
  EXPECT_GT(peer().pacerTicks(), ticks);
  eng->Close();
}

TEST_F(SendTest, OpusStepsTheTimestampBy960) {
  if (!FindCodecByName("opus")) GTEST_SKIP() << "Opus not available";
  std::string answer = fmt::format(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio {} RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n",
      sink.endpoint().port());
  ASSERT_TRUE(eng->SDPApplyAnswer(answer));
  auto punch = sink.next();  // the hole punch after the negotiation
  ASSERT_TRUE(punch);
  auto p = parse(*punch);
  EXPECT_EQ(p.header.payloadType, 111);
  EXPECT_EQ(p.header.timestamp, 0u);
  std::vector<std::int16_t> mic(160, 1000);
  eng->FeedMic(mic);
  auto d = sink.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(parse(*d).header.timestamp, 960u);
}

}  // namespace
}  // namespace media
