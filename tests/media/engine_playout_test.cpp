// Playout delay: audio the device never reaches into is taken back, a
// little at each read, so the delay the ring adds comes back to about half
// a frame on every call; the call's start is played, not cut.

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
  // the samples a read blends two packets into as it shortens the backlog
  // are passed over: only runs of four samples or more of one value count.
  std::vector<int> read(int n, bool joins = false) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(n));
    EXPECT_EQ(eng->ReadPlayback(out), n);
    std::vector<int> got;
    for (std::size_t i = 0; i < out.size();) {
      std::size_t j = i;
      while (j < out.size() && out[j] == out[i]) ++j;
      const std::int16_t s = out[i];
      const bool blend = joins && ((s != 0 && !packetOf.contains(s)) || (j - i < 4 && j < out.size() && i > 0));
      i = j;
      if (blend) continue;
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

// Packet numbers only move forward (mod 256) and nothing plays twice; a
// read may shorten or pass over a packet while it takes a backlog back.
void expectForward(const std::vector<int>& played) {
  for (std::size_t i = 1; i < played.size(); ++i) {
    ASSERT_NE(played[i], kSilence) << i;
    const int step = (played[i] - played[i - 1] + 256) % 256;
    ASSERT_TRUE(step >= 1 && step < 128) << i << ": " << played[i - 1] << " then " << played[i];
  }
}

// Packets that arrive while the device is still starting are the start of
// what the far end says: the first read plays them from the oldest, however
// long the start took (380 ms here), and the lateness that leaves goes
// within about a second of reads. Every packet after them plays in order.
TEST_F(PlayoutDelay, WhatArrivedBeforeTheFirstReadPlaysAndItsLatenessGoes) {
  for (int before : {1, 2, 3, 4, 19}) {
    SCOPED_TRACE(before);
    SetUp();
    for (int n = 1; n <= before; ++n) push(n);
    EXPECT_EQ(depth(), before * kFrame);
    std::vector<int> played = read(kFrame);
    EXPECT_EQ(played, std::vector<int>{1});
    for (int n = before + 1; n <= before + 400; ++n) {
      push(n);
      for (int p : read(kFrame, true))
        if (played.back() != p) played.push_back(p);
      if (n - before >= 50) {
        ASSERT_LE(depth(), kFrame * 3 / 2) << n;
      }
    }
    EXPECT_LE(depth(), kFrame / 2);
    expectForward(played);
    EXPECT_EQ(played.back(), (before + 400) & 0xff);
  }

  // A codec at another rate restarts the ring: its first read at the new
  // rate plays the oldest of what waits (10 packets), and the rest is taken
  // back over the reads that follow, not at once.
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
  EXPECT_EQ(depth(), 9 * 2 * kFrame);
  for (int i = 0; i < 50; ++i) eng->ReadPlayback(out);
  EXPECT_EQ(depth(), 0);
}

// A burst once the device runs (a stall of the network or of the device's
// reads) leaves a standing backlog; within a second of steady reads it is
// gone, and what plays keeps its order.
TEST_F(PlayoutDelay, StandingBacklogDrainsWithinASecond) {
  push(1);
  EXPECT_EQ(read(kFrame), std::vector<int>{1});
  int n = 2;
  for (; n < 14; ++n) push(n);  // 240 ms at once
  std::vector<int> played;
  for (int i = 0; i < 300; ++i) {
    push(n++);
    for (int p : read(kFrame, true))
      if (played.empty() || played.back() != p) played.push_back(p);
    ASSERT_LE(depth(), 12 * kFrame);
    if (i >= 50) {
      ASSERT_LE(depth(), kFrame * 3 / 2) << i;
    }
  }
  EXPECT_LE(depth(), kFrame / 2);
  EXPECT_GT(trimmed(), 0);
  expectForward(played);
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
// left, is delay for nothing: three seconds after it was last needed all
// but half a frame of it goes, and every packet after it plays in order.
TEST_F(PlayoutDelay, HeadroomNoReadNeededGoes) {
  int n = 1;
  push(n++);
  EXPECT_EQ(read(kFrame), std::vector<int>{1});
  EXPECT_EQ(read(kFrame), std::vector<int>{kSilence});  // packet 2 is late
  push(n++);
  std::vector<int> played;
  for (int i = 0; i < 400; ++i) {
    push(n++);
    for (int p : read(kFrame, true))
      if (played.empty() || played.back() != p) played.push_back(p);
    if (i < 100) {
      ASSERT_EQ(depth(), kFrame) << i;  // kept while it may be needed again
    }
  }
  EXPECT_EQ(depth(), kFrame / 2);
  EXPECT_EQ(trimmed(), kFrame / 2);
  expectForward(played);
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
