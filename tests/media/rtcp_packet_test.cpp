// RTCP packets: every type round-trips alone and in a compound; malformed
// datagrams are refused whole.
#include <gtest/gtest.h>

#include "media/rtcp.h"

namespace media {
namespace {

TEST(RTCPPacket, RoundTrip) {
  rtcpSenderReport sr{0x01020304, 0xAABBCCDD11223344ull, 160000, 1000, 160000, {}};
  rtcpSenderReport srBlock = sr;
  srBlock.reports.push_back({0x55667788, 3, 70000, (2u << 16) | 65000, 12, 34, 56});
  rtcpReceiverReport rr{0x0A0B0C0D, {{1, 0, 5, 99, 0, 0, 0}, {2, 255, 0x7fffff, 1, 2, 3, 4}}};
  rtcpSourceDescription sdes{{{7, {{1, "agent@host"}}}, {8, {{1, "abc"}, {2, "x"}}}, {9, {}}}};
  rtcpGoodbye bye{{0x11111111}, {}};
  rtcpGoodbye byeReason{{1, 2, 3}, "挂断"};
  rtcpPictureLoss pli{0x1234, 0x5678};
  rtcpFullIntra fir{0x1234, 0, {{0x5678, 9}, {0x9abc, 10}}};
  const std::vector<rtcpPacket> all{sr, srBlock, rr, sdes, bye, byeReason, pli, fir};
  for (const auto& p : all) {
    auto raw = marshalRTCP(p);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size() % 4, 0u);
    EXPECT_EQ((*raw)[0] >> 6, 2);
    auto back = parseRTCPCompound(*raw);
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), p) << p.index();
  }
  auto compound = marshalRTCPCompound(all);
  ASSERT_TRUE(compound);
  auto back = parseRTCPCompound(*compound);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);

  // A sender report's wire layout.
  auto raw = *marshalRTCP(sr);
  const std::vector<std::uint8_t> want{0x80, 200, 0, 6,    1,    2,    3,    4,    0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22,
                                       0x33, 0x44, 0, 2,    0x71, 0,    0,    0,    0x03, 0xE8, 0,    2,    0x71, 0};
  EXPECT_EQ(raw, want);
  // The lost count is clamped to 24 bits on the wire.
  rtcpReceiverReport big{1, {{2, 0, 0x1000000, 0, 0, 0, 0}}};
  auto bigBack = parseRTCPCompound(*marshalRTCP(big));
  EXPECT_EQ(std::get<rtcpReceiverReport>(bigBack->front()).reports[0].totalLost, 0x7fffffu);
}

TEST(RTCPPacket, OtherTypesAreKeptAndTooManyBlocksRefused) {
  // APP (204) and a generic NACK (205/1) are carried as rtcpOther.
  std::vector<std::uint8_t> app{0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  std::vector<std::uint8_t> nack{0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 5, 0, 0};
  app.insert(app.end(), nack.begin(), nack.end());
  auto back = parseRTCPCompound(app);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(std::get<rtcpOther>((*back)[0]).type, 204);
  EXPECT_EQ(std::get<rtcpOther>((*back)[1]).count, 1);
  EXPECT_FALSE(marshalRTCP(rtcpOther{204, 0}));
  rtcpReceiverReport rr;
  rr.reports.resize(32);
  EXPECT_FALSE(marshalRTCP(rr));
}

TEST(RTCPPacket, MalformedCompoundsAreRefused) {
  const auto sr = *marshalRTCP(rtcpSenderReport{1, 2, 3, 4, 5, {}});
  auto with = [&](std::function<void(std::vector<std::uint8_t>&)> f) {
    auto b = sr;
    f(b);
    return b;
  };
  const std::vector<std::vector<std::uint8_t>> bad{
      {},
      {0x80, 200, 0},
      with([](auto& b) { b[0] = 0x40; }),                        // version 1
      with([](auto& b) { b[3] = 7; }),                           // length past the end
      with([](auto& b) { b[3] = 5; b.resize(24); }),             // SR body too short
      with([](auto& b) { b[0] = 0x81; }),                        // count 1 without a block
      with([](auto& b) { b.push_back(0x80); }),                  // trailing bytes
      with([](auto& b) { b[0] |= 0x20; b.back() = 0; }),         // padding count 0
      with([](auto& b) { b[0] |= 0x20; b.back() = 200; }),       // padding past the body
      {0x81, 202, 0, 1, 0, 0, 0, 1},                             // SDES chunk without end
      {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'},             // SDES item past the end
      {0x82, 203, 0, 1, 0, 0, 0, 1},                             // BYE with 2 sources, 1 present
      {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'x', 0, 0},               // BYE reason past the end
      {0x81, 206, 0, 1, 0, 0, 0, 1},                             // PLI without media SSRC
      {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},     // FIR entry cut short
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(parseRTCPCompound(b)) << testing::PrintToString(b);
  }
  // A good SR followed by a bad member: the whole compound is refused.
  auto two = sr;
  two.insert(two.end(), {0x80, 201, 0, 5});
  EXPECT_FALSE(parseRTCPCompound(two));
}

}  // namespace
}  // namespace media
