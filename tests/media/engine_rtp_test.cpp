/*
 * Checks the RTP parser against hand-built datagrams, both refused and accepted, then feeds the
 * marshaller's output back through the parser. The table cases share one fixed 12-byte header, so
 * accepted rows can be checked against the same sequence number, timestamp and SSRC.
 */
#include <gtest/gtest.h>

#include "media/rtp.h"

namespace media {
namespace {

// b0 packs the version in its top two bits, padding in 0x20, extension in 0x10 and the CSRC count
// in the low four: 0x83 is version 2 with three CSRCs. Changing the fixed bytes also means
// changing the header expectations in the loop below.
std::vector<std::uint8_t> header(std::uint8_t b0, std::uint8_t pt = 8) {
  return {b0, pt, 0x12, 0x34, 0, 0, 0x01, 0x40, 0xde, 0xad, 0xbe, 0xef};
}

TEST(RTPParse, RefusesWhatRunsPastTheDatagram) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* err;  // empty: accepted
    std::size_t payload;
  };
  auto with = [](std::vector<std::uint8_t> h, std::initializer_list<std::uint8_t> tail) {
    h.insert(h.end(), tail);
    return h;
  };
  // Extension lengths count 32-bit words, so 0, 2 asks for 8 bytes where 4 follow. The last
  // padding byte counts itself: 1, 2, 0, 3 leaves one byte of payload.
  std::vector<Case> cases = {
      {"empty", {}, "RTP 包过短（0 字节）", 0},
      {"short", std::vector<std::uint8_t>(11, 0x80), "RTP 包过短（11 字节）", 0},
      {"version 1", with(header(0x40), {1, 2}), "RTP 版本非法: 1", 0},
      {"version 0", header(0x00), "RTP 版本非法: 0", 0},
      {"version 3", header(0xC0), "RTP 版本非法: 3", 0},
      {"csrc past end", with(header(0x83), {0, 0, 0, 1, 0, 0, 0, 2}), "RTP CSRC 列表超出包长", 0},
      {"csrc fits", with(header(0x82), {0, 0, 0, 1, 0, 0, 0, 2, 9, 9}), "", 2},
      {"csrc 15 past end", header(0x8F), "RTP CSRC 列表超出包长", 0},
      {"extension header cut", with(header(0x90), {0xbe, 0xde}), "RTP 扩展头超出包长", 0},
      {"extension body past end", with(header(0x90), {0xbe, 0xde, 0, 2, 1, 2, 3, 4}), "RTP 扩展头超出包长", 0},
      {"extension fits", with(header(0x90), {0xbe, 0xde, 0, 1, 1, 2, 3, 4, 7}), "", 1},
      {"padding zero", with(header(0xA0), {1, 2, 0}), "RTP 填充长度非法: 0", 0},
      {"padding past payload", with(header(0xA0), {1, 2, 4}), "RTP 填充长度非法: 4", 0},
      {"padding without payload", header(0xA0), "RTP 填充长度非法: 0", 0},
      {"padding fits", with(header(0xA0), {1, 2, 0, 3}), "", 1},
      {"padding is all", with(header(0xA0), {0, 0, 3}), "", 0},
      {"plain", with(header(0x80), {1, 2, 3}), "", 3},
      {"header only", header(0x80), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRTP(c.data);
    // Tests the first character, so err must not be null. Messages are compared in full: rewording
    // one in the parser fails its row.
    if (*c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->payload.size(), c.payload);
      EXPECT_EQ(r->header.seq, 0x1234);
      EXPECT_EQ(r->header.timestamp, 0x140u);
      EXPECT_EQ(r->header.ssrc, 0xdeadbeefu);
    }
  }
}

TEST(RTPParse, MarshalRoundTrip) {
  rtpHeader h;
  h.marker = true;
  h.payloadType = 101;
  h.seq = 65535;
  h.timestamp = 0xfffffff0u;
  h.ssrc = 42;
  std::vector<std::uint8_t> payload = {5, 0x0a, 0, 0}, out;
  marshalRTP(h, payload, out);
  // 12 header bytes plus 4 of payload.
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0], 0x80);
  // The marker is the top bit of the payload type's byte, giving 0xE5 here.
  EXPECT_EQ(out[1], 0x80 | 101);
  auto p = parseRTP(out);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payloadType, 101);
  EXPECT_EQ(p->header.seq, 65535);
  EXPECT_EQ(p->header.timestamp, 0xfffffff0u);
  EXPECT_EQ(p->header.ssrc, 42u);
  EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()), payload);
}

}  // namespace
}  // namespace media
