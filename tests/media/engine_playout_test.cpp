// Playout delay: audio the device never reaches into is drained, so the
// delay the ring adds comes back to about one frame on every call; the
// call's start is played, not drained.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine_testpeer.h"
#include "media/engine.h"
#include "media/g711.h"

namespace media {
namespace {

constexpr int kFrame = 160;  // 20 ms at 8000 Hz
constexpr int kSilence = -1;

class PlayoutDelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = NewEngine("127.0.0.1");
    ASSERT_TRUE(e) << e.error().Message();
    eng = *e;
    // Every A-law code expands to a value of its own: a played sample
    // names the packet it came from.
    for (int c = 0; c < 256; ++c) packetOf[g711::ALawToLinear(static_cast<std::uint8_t>(c))] = c;
  }
  // Packet n (PCMA, 160 samples) filled with the code n & 0xff.
  void push(int n) {
    rtpHeader h;
    h.payloadType = 8;
    h.seq = static_cast<std::uint16_t>(n);
    h.ssrc = 0x5eed;
    h.timestamp = static_cast<std::uint32_t>(n * kFrame);
    std::vector<std::uint8_t> pkt;
    marshalRTP(h, std::vector<std::uint8_t>(kFrame, static_cast<std::uint8_t>(n)), pkt);
    engineTestPeer{*eng}.datagram(pkt);
  }
  // One device read; the packet numbers (low 8 bits) of what it played, in
  // order, one entry per run of samples from the same packet. With `joins`,
  // the samples a cut blends two packets into (2 ms) are passed over.
  std::vector<int> read(int n, bool joins = false) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(n));
    EXPECT_EQ(eng->ReadPlayback(out), n);
    std::vector<int> got;
    for (auto s : out) {
      if (joins && s != 0 && !packetOf.contains(s)) continue;
      const int p = s == 0 ? kSilence : packetOf.at(s);  // no A-law code expands to 0
      if (got.empty() || got.back() != p) got.push_back(p);
    }
    return got;
  }
  int depth() { return engineTestPeer{*eng}.depth(); }
  std::int64_t trimmed() { return engineTestPeer{*eng}.trimmed(); }

  std::shared_ptr<Engine> eng;
  std::map<std::int16_t, int> packetOf;
};

// Packets that arrive while the device is still starting are the start of
// what the far end says: the first read plays them from the oldest, as
// long as that leaves no more than two frames behind it (the stream opened
// a little after the first packet); of a longer start (380 ms here) only
// the newest three frames are left, or they would stay in front of
// everything that follows. Every packet after them plays in order, and the
// lateness the start left goes within two windows of three seconds, a
// frame at a time.
TEST_F(PlayoutDelay, WhatArrivedBeforeTheFirstReadPlaysWithBoundedLateness) {
  struct Case {
    int before;      // packets before the first read
    int firstPlays;  // the packet the first read plays
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {19, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    SetUp();
    for (int n = 1; n <= c.before; ++n) push(n);
    EXPECT_EQ(depth(), c.before * kFrame);  // below the 500 ms trim
    std::vector<int> played = read(kFrame);
    EXPECT_EQ(played, std::vector<int>{c.firstPlays});
    const int behind = c.before - c.firstPlays;
    EXPECT_EQ(depth(), behind * kFrame);
    for (int n = c.before + 1; n <= c.before + 400; ++n) {
      push(n);
      for (int p : read(kFrame, true))
        if (played.back() != p) played.push_back(p);
    }
    EXPECT_EQ(depth(), 0);
    // What went is what came before the first packet played, and the
    // lateness, taken back later.
    EXPECT_EQ(trimmed(), (c.firstPlays - 1 + behind) * kFrame);
    // In order (mod 256), no silence, nothing twice.
    for (std::size_t i = 1; i < played.size(); ++i) {
      ASSERT_NE(played[i], kSilence) << i;
      const int step = (played[i] - played[i - 1] + 256) % 256;
      ASSERT_TRUE(step == 1 || step == 2) << i << ": " << played[i - 1] << " then " << played[i];
    }
    EXPECT_EQ(played.back(), (c.before + 400) & 0xff);
  }

  // A codec at another rate restarts the device: the same holds for its
  // first read at the new rate (10 packets waiting: three frames stay, the
  // read takes one).
  SetUp();
  push(1);
  EXPECT_EQ(read(kFrame), std::vector<int>{1});
  engineTestPeer{*eng}.applyCodec(FindCodecByName("G722"));
  for (int n = 120; n < 130; ++n) {
    rtpHeader h;
    h.payloadType = 9;
    h.seq = static_cast<std::uint16_t>(n);
    h.ssrc = 0x5eed;
    std::vector<std::uint8_t> pkt;
    marshalRTP(h, std::vector<std::uint8_t>(160, 0x3c), pkt);
    engineTestPeer{*eng}.datagram(pkt);
  }
  EXPECT_EQ(depth(), 10 * 2 * kFrame);
  std::vector<std::int16_t> out(2 * kFrame);
  eng->ReadPlayback(out);
  EXPECT_EQ(depth(), 2 * 2 * kFrame);
}

// A burst once the device runs (a stall of the network or of the device's
// reads) leaves a standing backlog; within a few seconds of steady reads
// it is gone, and what plays keeps its order.
TEST_F(PlayoutDelay, StandingBacklogDrainsToAboutOneFrame) {
  push(1);
  EXPECT_EQ(read(kFrame), std::vector<int>{1});
  int n = 2;
  for (; n < 14; ++n) push(n);  // 240 ms at once
  std::vector<int> played;
  for (int i = 0; i < 300; ++i) {
    push(n++);
    for (int p : read(kFrame))
      if (played.empty() || played.back() != p) played.push_back(p);
    ASSERT_LE(depth(), 12 * kFrame);
  }
  EXPECT_LE(depth(), kFrame);
  EXPECT_GT(trimmed(), 0);
  // Packet numbers only move forward (mod 256): cuts skip, nothing repeats.
  for (std::size_t i = 1; i < played.size(); ++i) {
    const int step = (played[i] - played[i - 1] + 256) % 256;
    ASSERT_TRUE(step >= 1 && step < 128) << i << ": " << played[i - 1] << " then " << played[i];
  }
  EXPECT_EQ(played.back(), (n - 2) & 0xff);  // one frame stays as headroom
}

// A packet a frame late (scheduling, the network) gaps once; the headroom
// it leaves stays, so the same lateness every two seconds plays uncut.
TEST_F(PlayoutDelay, HeadroomALatePacketLeftIsKept) {
  int n = 1;
  bool owed = false;
  int silentReads = 0;
  for (int i = 0; i < 600; ++i) {
    const bool late = i % 100 == 25;
    if (late) {
      owed = true;
    } else {
      push(n++);
      if (owed) push(n++);
      owed = false;
    }
    auto got = read(kFrame);
    if (std::find(got.begin(), got.end(), kSilence) != got.end()) ++silentReads;
  }
  EXPECT_EQ(silentReads, 1);
  EXPECT_EQ(trimmed(), 0);
}

// Headroom that no read needs, because nothing came late since it was
// left, is delay for nothing: within two windows of three seconds it goes,
// one frame skipped, and every packet after it plays at the read it came
// before.
TEST_F(PlayoutDelay, HeadroomNoReadNeededGoes) {
  int n = 1;
  push(n++);
  EXPECT_EQ(read(kFrame), std::vector<int>{1});
  EXPECT_EQ(read(kFrame), std::vector<int>{kSilence});  // packet 2 is late
  push(n++);
  std::vector<int> played;
  for (int i = 0; i < 400; ++i) {
    push(n++);
    for (int p : read(kFrame)) played.push_back(p);
  }
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(trimmed(), kFrame);
  int skips = 0;
  for (std::size_t i = 1; i < played.size(); ++i) {
    ASSERT_NE(played[i], kSilence) << i;
    const int step = (played[i] - played[i - 1] + 256) % 256;
    ASSERT_TRUE(step == 1 || step == 2) << i << ": " << played[i - 1] << " then " << played[i];
    skips += step == 2;
  }
  EXPECT_EQ(skips, 1);
  EXPECT_EQ(played.back(), (n - 1) & 0xff);
}

// A stream the device's reads keep up with (reading whole or half frames)
// plays every packet, in order, uncut.
TEST_F(PlayoutDelay, SteadyStreamPlaysEverySampleInOrder) {
  for (int readLen : {kFrame, kFrame / 2}) {
    SCOPED_TRACE(readLen);
    SetUp();
    EXPECT_EQ(read(readLen), std::vector<int>{kSilence});  // the device starts before audio comes
    int n = 1;
    push(n++);
    std::vector<int> played;
    for (int i = 0; i < 200; ++i) {
      for (int r = 0; r < kFrame / readLen; ++r) {
        for (int p : read(readLen))
          if (played.empty() || played.back() != p) played.push_back(p);
      }
      push(n++);
    }
    EXPECT_EQ(trimmed(), 0);
    ASSERT_EQ(played.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(played[static_cast<std::size_t>(i)], (i + 1) & 0xff) << i;
  }
}

}  // namespace
}  // namespace media
