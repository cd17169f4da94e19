#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <mutex>

#include "engine_testpeer.h"
#include "media/engine.h"

namespace media {
namespace {

constexpr std::uint32_t kSSRC = 0x11223344;

std::vector<std::uint8_t> packet(std::uint8_t pt, std::uint16_t seq, std::uint32_t ssrc,
                                 std::span<const std::uint8_t> payload, std::uint32_t ts = 0) {
  rtpHeader h;
  h.payloadType = pt;
  h.seq = seq;
  h.ssrc = ssrc;
  h.timestamp = ts;
  std::vector<std::uint8_t> out;
  marshalRTP(h, payload, out);
  return out;
}

// One PCMA frame of 160 bytes (a quiet non-zero level).
std::vector<std::uint8_t> pcmaFrame() { return std::vector<std::uint8_t>(160, 0x55); }

std::vector<std::int16_t> sineFrame(int n, int rate, double freq, int& phase) {
  std::vector<std::int16_t> v(n);
  for (int i = 0; i < n; ++i, ++phase) v[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * freq * phase / rate));
  return v;
}

class RecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = NewEngine("127.0.0.1");
    ASSERT_TRUE(e) << e.error().Message();
    eng = *e;
  }
  void send(std::uint16_t seq, std::uint32_t ssrc = kSSRC, std::uint8_t pt = 8) {
    auto f = pcmaFrame();
    auto p = packet(pt, seq, ssrc, f);
    peer().datagram(p);
  }
  engineTestPeer peer() { return engineTestPeer{*eng}; }
  std::vector<std::int16_t> play(int n) {
    std::vector<std::int16_t> out(n, 1234);
    EXPECT_EQ(eng->ReadPlayback(out), n);
    return out;
  }
  std::shared_ptr<Engine> eng;
};

TEST_F(RecvTest, SequenceRules) {
  send(10);
  send(11);
  send(13);  // 12 is lost: one frame of silence, then 13
  EXPECT_EQ(peer().depth(), 4 * 160);
  EXPECT_EQ(eng->Stats().lost, 1u);
  EXPECT_EQ(eng->Stats().received, 3u);
  auto out = play(4 * 160);
  EXPECT_NE(out[0], 0);
  EXPECT_TRUE(std::all_of(out.begin() + 320, out.begin() + 480, [](std::int16_t s) { return s == 0; }));
  EXPECT_NE(out[480], 0);

  // Old and duplicate numbers of the stream are dropped.
  send(11);
  send(13);
  send(13 - 32767);
  EXPECT_EQ(peer().depth(), 0);

  // Exactly 32768 ahead: a jump, the playout restarts with this packet.
  send(static_cast<std::uint16_t>(13 + 32768));
  EXPECT_EQ(peer().depth(), 160);
  EXPECT_EQ(peer().trimmed(), 0);
}

TEST_F(RecvTest, WrapCountsAndJumps) {
  send(65535);
  send(0);
  EXPECT_EQ(peer().extSeq(), 1u);
  EXPECT_EQ(peer().depth(), 320);
  EXPECT_EQ(eng->rtcpRecvState().lastSeq, 0);
  EXPECT_TRUE(eng->rtcpRecvState().hasSeq);

  // 0 -> 100: 99 frames of fill (below the ring's two-second bound, kept
  // for the device's reads to take back), then the packet itself goes in.
  play(320);
  send(100);
  EXPECT_EQ(peer().depth(), 99 * 160 + 160);
  EXPECT_EQ(peer().trimmed(), 0);
  EXPECT_EQ(peer().extSeq(), 1u);

  // 100 -> 300 in the same stream: restart, only the new packet is buffered.
  send(300);
  EXPECT_EQ(peer().depth(), 160);
  EXPECT_EQ(peer().extSeq(), 0u);
}

TEST_F(RecvTest, NewSSRCAheadRestartsAndPlays) {
  send(10);
  send(11);
  send(12, 0x5555);
  EXPECT_EQ(peer().depth(), 160);
  send(13, 0x5555);
  EXPECT_EQ(peer().depth(), 320);
  send(14);  // the old stream is now foreign: it restarts the playout again
  EXPECT_EQ(peer().depth(), 160);
}

// A far end that starts a new stream (a hold and resume, a transfer, a
// restart) numbers it afresh: whatever its first number, the new SSRC
// restarts the playout with that packet, and the jump is no loss.
TEST_F(RecvTest, NewSSRCRestartsWhateverItsNumbers) {
  struct step {
    std::uint16_t seq;
    std::uint32_t ssrc;
    int depth;  // ring depth after the packet
  };
  const std::vector<step> steps = {
      {40000, kSSRC, 160},   {40001, kSSRC, 320},
      {12, 0x5555, 160},     // far behind the old stream's numbers
      {13, 0x5555, 320},     {13, 0x5555, 320},  // a duplicate of the new stream
      {11, 0x5555, 320},     // late in the new stream
      {39000, 0x7777, 160},  // a third stream, 1 behind 40001 of the first
      {38999, 0x7777, 160},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    send(steps[i].seq, steps[i].ssrc);
    EXPECT_EQ(peer().depth(), steps[i].depth) << "step " << i;
  }
  EXPECT_EQ(eng->Stats().lost, 0u);
  EXPECT_EQ(eng->rtcpRecvState().lastSeq, 39000);
}

TEST_F(RecvTest, BadDatagramsAndForeignPayloadTypesAreDropped) {
  send(1);
  auto f = pcmaFrame();
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x80, 8, 0, 2},
      {0x40, 8, 0, 2, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 1, 2},        // version 1
      {0x8F, 8, 0, 2, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 1, 2},        // CSRC past end
      {0xA0, 8, 0, 2, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 1, 2, 200},   // padding past end
      {0x90, 8, 0, 2, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 9, 9},  // extension past end
  };
  for (const auto& b : bad) peer().datagram(b);
  EXPECT_EQ(peer().anyPkts(), 1 + bad.size());
  EXPECT_EQ(eng->Stats().received, 1u);

  auto pcmu = packet(0, 2, kSSRC, f);  // PCMU while PCMA is negotiated
  auto dyn = packet(111, 3, kSSRC, f);
  peer().datagram(pcmu);
  peer().datagram(dyn);
  EXPECT_EQ(eng->Stats().received, 3u);  // accepted and counted, not played
  EXPECT_EQ(peer().depth(), 160);
  send(4);  // 2 and 3 were not audio of the stream: two frames of fill
  EXPECT_EQ(peer().depth(), 4 * 160);
}

TEST_F(RecvTest, TelephoneEventsShareSequenceNumbers) {
  peer().setDTMFPT(101);
  send(1);
  std::vector<std::uint8_t> ev = {5, 0x0a, 0, 0};
  for (std::uint16_t s = 2; s <= 4; ++s) {
    auto p = packet(101, s, kSSRC, ev);
    peer().datagram(p);
  }
  EXPECT_EQ(peer().depth(), 160);
  send(5);
  EXPECT_EQ(peer().depth(), 5 * 160);
  EXPECT_EQ(eng->Stats().lost, 0u);
}

TEST_F(RecvTest, OpusGapIsConcealedThenSilence) {
  auto opus = FindCodecByName("opus");
  if (!opus) GTEST_SKIP() << "Opus not available";
  peer().applyCodec(opus);
  int phase = 0;
  for (std::uint16_t s = 1; s <= 5; ++s) {
    auto payload = opus->Encode(sineFrame(160, 8000, 440, phase));
    ASSERT_TRUE(payload);
    auto p = packet(96, s, kSSRC, *payload);
    peer().datagram(p);
  }
  play(5 * 160);
  auto payload = opus->Encode(sineFrame(160, 8000, 440, phase));
  auto p = packet(96, 14, kSSRC, *payload);  // 6..13 lost: 8 packets
  peer().datagram(p);
  EXPECT_EQ(peer().depth(), 9 * 160);
  auto out = play(9 * 160);
  auto energy = [&](int frame) {
    double e = 0;
    for (int i = frame * 160; i < (frame + 1) * 160; ++i) e += std::abs(out[i]);
    return e;
  };
  EXPECT_GT(energy(0), 0);  // the codec's concealment carries the tone on
  for (int f = 5; f < 8; ++f) EXPECT_EQ(energy(f), 0) << f;  // then silence
}

TEST_F(RecvTest, ReadPlaybackSilenceMuteAndVolume) {
  auto out = play(480);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));

  send(1);
  send(2);
  eng->SetPlayMuted(true);
  out = play(200);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(peer().depth(), 120);  // the ring drains at the device's pace
  eng->SetPlayMuted(false);

  auto pcma = FindCodecByName("PCMA");
  auto ref = pcma->Decode(pcmaFrame());
  ASSERT_TRUE(ref);
  eng->SetSpeakerVolume(0.5f);
  out = play(200);
  EXPECT_EQ(out[0], static_cast<std::int16_t>((*ref)[0] * 0.5f));
  EXPECT_TRUE(std::all_of(out.begin() + 120, out.end(), [](std::int16_t s) { return s == 0; }));
}

TEST_F(RecvTest, CodecChangeAdaptsRateAndTellsListener) {
  std::vector<int> rates;
  eng->SetSampleRateListener([&](int r) { rates.push_back(r); });
  send(1);
  peer().applyCodec(FindCodecByName("PCMU"));
  EXPECT_TRUE(rates.empty());
  EXPECT_EQ(peer().depth(), 160);  // same rate: content kept

  peer().applyCodec(FindCodecByName("G722"));
  EXPECT_EQ(rates, std::vector<int>{16000});
  EXPECT_EQ(eng->SampleRate(), 16000);
  EXPECT_EQ(peer().capacity(), 128000);
  EXPECT_EQ(peer().depth(), 0);

  eng->SetSampleRateListener(nullptr);
  peer().applyCodec(FindCodecByName("PCMA"));
  EXPECT_EQ(eng->SampleRate(), 8000);
  EXPECT_EQ(rates.size(), 1u);
}

// The device's read takes what waits on the socket itself: the frame sent
// just before each read is what that read plays, in order. Once the device
// stops reading, the receive task takes the socket again; digits reach the
// listener either way, and a read after the task took one finds it there.
TEST(EngineReceive, TheDevicesReadTakesWhatWaitsOnTheSocket) {
  auto e = NewEngine("127.0.0.1");
  ASSERT_TRUE(e) << e.error().Message();
  auto eng = *e;
  engineTestPeer peer{*eng};
  peer.setDTMFPT(101);
  std::mutex mu;
  std::vector<std::string> digits;
  eng->SetDTMFListener([&](std::string d) {
    std::lock_guard lk(mu);
    digits.push_back(std::move(d));
  });
  auto heard = [&] {
    std::lock_guard lk(mu);
    return digits;
  };
  eng->Start();
  testsupport::UdpPeer far;
  const auto pcma = FindCodecByName("PCMA");
  std::uint16_t seq = 1;
  auto sendFrame = [&](std::uint8_t level) {
    const std::vector<std::uint8_t> f(160, level);
    far.sendTo(packet(8, seq++, kSSRC, f), eng->LocalPort());
    return *pcma->Decode(f);
  };
  auto sendDigit = [&](std::uint8_t event, std::uint32_t ts) {
    const std::array<std::uint8_t, 4> p{event, 0x0a, 0, 160};
    far.sendTo(packet(101, seq++, kSSRC, p, ts), eng->LocalPort());
  };

  std::vector<std::int16_t> out(160);
  for (int i = 0; i < 40; ++i) {
    const auto want = sendFrame(static_cast<std::uint8_t>(0x10 + i));
    ASSERT_EQ(eng->ReadPlayback(out), 160);
    ASSERT_EQ(out, want) << "read " << i << " did not play the frame sent before it";
  }
  sendDigit(1, 1000);
  eng->ReadPlayback(out);
  EXPECT_EQ(heard(), std::vector<std::string>{"1"});

  // The device stops reading: the three frames go to the ring (after a
  // frame of fill for the digit's sequence number).
  for (int i = 0; i < 3; ++i) sendFrame(0x70);
  ASSERT_TRUE(WaitFor([&] { return peer.depth() == 640; }))
      << "no one took the frames once the device stopped: " << peer.depth();
  sendDigit(2, 2000);
  ASSERT_TRUE(WaitFor([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard(), (std::vector<std::string>{"1", "2"}));

  // It reads again (first what the ring holds): the next digit is told by
  // the time the read after it returns, and the frame after that, behind a
  // frame of fill for each of the two digits since the last frame, by the
  // third read.
  for (int i = 0; i < 4; ++i) eng->ReadPlayback(out);
  sendDigit(3, 3000);
  eng->ReadPlayback(out);
  EXPECT_EQ(heard(), (std::vector<std::string>{"1", "2", "3"}));
  const auto want = sendFrame(0x33);
  for (int i = 0; i < 3; ++i) eng->ReadPlayback(out);
  EXPECT_EQ(out, want);
  eng->Close();
  EXPECT_EQ(eng->ReadPlayback(out), 160);  // after Close the socket is no longer read
}

TEST(EngineLifecycle, CloseWithoutStartAndReceiveTaskStops) {
  auto a = NewEngine("127.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->LocalPort() % 2, 0);
  (*a)->Close();
  (*a)->Close();

  auto b = NewEngine("127.0.0.1");
  ASSERT_TRUE(b);
  (*b)->Start();
  auto t0 = std::chrono::steady_clock::now();
  (*b)->Close();
  // The receive task's read waits for a packet that never comes: 2 s is a
  // generous bound against that wait (and the close's own 2 s limits).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace media
