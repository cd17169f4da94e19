// RTP payload formats of the four video codecs: packetizing, reassembly,
// key-frame tests and refusal of malformed payloads.

#include "video/payload.h"

#include <gtest/gtest.h>

#include <numeric>

#include "video/rtp_formats.h"

namespace video {
namespace {

// Checks packetizing and reassembly for H.264, VP8, VP9 and H.263, both through objects the
// factories make from a codec name and through the codecs' own splitters, payloaders and parsers.
// Expected bytes are mostly written out by hand, so a test pins the wire format itself and not
// just that both directions agree. Depacketizers keep state from one Push to the next, such as an
// unfinished fragment or the first packet's flags, so the order of pushes within a test matters.
// Tables that must start from nothing make a new depacketizer per row; others share one to show
// that rows do not affect each other.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n bytes counting up from `seed`, never two zeros in a row (no start code).
Bytes Filler(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  // The remainder runs from 0 to 249 and the added 1 lifts it to 1 to 250, so no byte is ever
  // zero. With seed 1 the bytes are 2, 3, 4 and so on up to 250, then 1 again.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((seed + i) % 250 + 1);
  return out;
}

// Pushes payloads in order, the marker on the last, and returns the access
// unit and whether it was complete.
struct Assembled {
  Bytes au;
  bool complete = false;
};
Assembled Reassemble(videoDepacketizer& d, const std::vector<Bytes>& payloads) {
  Assembled a;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    pushResult r = d.Push(payloads[i], i + 1 == payloads.size());
    a.au.insert(a.au.end(), r.bytes.begin(), r.bytes.end());
    // Each push overwrites the flag, so the result is that of the last payload, the one with the
    // marker. An empty list leaves it false.
    a.complete = r.complete;
  }
  return a;
}

TEST(VideoPayload, FactoriesKnowExactlyTheFourCodecs) {
  for (const char* name : {"H264", "VP8", "VP9", "H263-1998"}) {
    EXPECT_NE(newVideoPacketizer(name), nullptr) << name;
    EXPECT_NE(newVideoDepacketizer(name), nullptr) << name;
  }
  // Names match exactly, case included, and the bare "H263" is refused although "H263-1998" is
  // known.
  for (const char* name : {"h264", "vp8", "H263", "AV1", ""}) {
    EXPECT_EQ(newVideoPacketizer(name), nullptr) << name;
    EXPECT_EQ(newVideoDepacketizer(name), nullptr) << name;
  }
}

// The frame is a single 51-byte H.264 unit. At size 2 it would have to be fragmented, and a
// fragment spends two bytes on headers alone; the H.263 header is also two bytes, VP9's three and
// VP8's four, so no codec has room for data.
TEST(VideoPayload, EmptyFrameOrNoRoomGivesNoPayloads) {
  const Bytes frame = Cat({B({0, 0, 0, 1, 0x65}), Filler(50)});
  for (const char* name : {"H264", "VP8", "VP9", "H263-1998"}) {
    SCOPED_TRACE(name);
    auto p = newVideoPacketizer(name);
    EXPECT_TRUE(p->Payloads({}, 1200).empty());
    EXPECT_TRUE(p->Payloads(frame, 0).empty());
    EXPECT_TRUE(p->Payloads(frame, -5).empty());
    // Too little room for a header and one byte of data.
    EXPECT_TRUE(p->Payloads(frame, 2).empty());
  }
}

// Every codec's packets stay within the size asked for and reassemble into
// the frame (H.264 in its canonical Annex B form).
TEST(VideoPayload, RoundTripAtSeveralSizes) {
  const Bytes big = Filler(5000, 7);
  // The input mixes three- and four-byte start codes and ends in two zeros. The expected form has
  // four-byte codes throughout and no trailing zeros, so the round trip normalizes and does not
  // copy.
  const Bytes h264 = Cat({B({0, 0, 0, 1, 0x67}), Filler(12), B({0, 0, 0, 1, 0x68}), Filler(4),
                          B({0, 0, 1, 0x65}), big, B({0, 0})});
  const Bytes h264Want =
      Cat({B({0, 0, 0, 1, 0x67}), Filler(12), B({0, 0, 0, 1, 0x68}), Filler(4), B({0, 0, 0, 1, 0x65}), big});
  const Bytes vp8 = Cat({B({0x10}), big});          // key frame tag
  const Bytes vp9 = Cat({B({0x82}), big});          // key frame header
  const Bytes h263 = Cat({B({0, 0, 0x80, 0x02}), big});
  struct Case {
    const char* name;
    const Bytes* in;
    const Bytes* want;
  };
  for (const Case& c : {Case{"H264", &h264, &h264Want}, Case{"VP8", &vp8, &vp8}, Case{"VP9", &vp9, &vp9},
                        Case{"H263-1998", &h263, &h263}}) {
    // Size 5 is the tight end: VP8's four-byte descriptor leaves one data byte per packet, so its
    // 5001-byte frame becomes 5001 packets that must still join up.
    for (int mtu : {1200, 100, 5}) {
      SCOPED_TRACE(testing::Message() << c.name << " mtu " << mtu);
      auto p = newVideoPacketizer(c.name);
      auto d = newVideoDepacketizer(c.name);
      auto payloads = p->Payloads(*c.in, mtu);
      ASSERT_FALSE(payloads.empty());
      for (const Bytes& pl : payloads) EXPECT_LE(pl.size(), static_cast<std::size_t>(mtu));
      Assembled a = Reassemble(*d, payloads);
      EXPECT_TRUE(a.complete);
      EXPECT_EQ(a.au, *c.want);
      // The question goes to the depacketizer that took the payloads, because VP9 answers from the
      // packets it has seen and not from the bytes passed in.
      EXPECT_TRUE(d->Keyframe(a.au));
    }
  }
}

TEST(H263Payload, PacketizerCutsAsRFC4629) {
  // The frame is 2500 bytes. Its two leading zeros are not sent but stand as the P bit (0x04) in
  // the first header, which leaves 2498 bytes, cut as 1198 + 1198 + 102.
  Bytes frame = Cat({B({0, 0}), Filler(2498)});
  auto p = newVideoPacketizer("H263-1998");
  auto payloads = p->Payloads(frame, 1200);
  ASSERT_EQ(payloads.size(), 3u);
  const std::size_t sizes[] = {1198, 1198, 102};
  // Starts at 2 because the first payload's data begins after the two zeros that P replaces.
  std::size_t off = 2;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(payloads[i].size(), sizes[i] + 2);
    EXPECT_EQ(payloads[i][0], i == 0 ? 0x04 : 0x00);
    EXPECT_EQ(payloads[i][1], 0x00);
    EXPECT_TRUE(std::equal(payloads[i].begin() + 2, payloads[i].end(), frame.begin() + static_cast<long>(off)));
    off += sizes[i];
  }
  // A frame without a start code is carried as it is, P = 0 everywhere.
  auto plain = p->Payloads(B({0, 7, 8}), 1200);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], B({0, 0, 0, 7, 8}));
}

TEST(H263Payload, DepacketizerReadsTheHeader) {
  struct Case {
    const char* what;
    Bytes payload;
    bool marker;
    Bytes want;
    // Tells a refused payload from an accepted one without data. Both V rows give no bytes with
    // the marker set, but the one lacking its VRC byte is not complete while the one that has it
    // is.
    bool complete;
  };
  // PLEN lies just above the three PEBIT bits, so a second byte of 0x10 means 2 and 0x18 means 3.
  // The latter asks for three bytes where only two follow, and the payload is refused.
  const Case cases[] = {
      {"picture start restored", B({0x04, 0x00, 0x80, 0x02}), false, B({0, 0, 0x80, 0x02}), false},
      {"follow-on as it is", B({0x00, 0x00, 0x11, 0x22}), true, B({0x11, 0x22}), true},
      {"one byte", B({0x04}), true, {}, false},
      {"V set, no VRC byte", B({0x02, 0x00}), true, {}, false},
      {"V set, VRC only", B({0x02, 0x00, 0x55}), true, {}, true},
      {"VRC skipped", B({0x06, 0x00, 0x55, 0x80, 0x02}), false, B({0, 0, 0x80, 0x02}), false},
      // PLEN 2: two bytes of extra picture header are skipped.
      {"extra header skipped", B({0x04, 0x10, 0xAA, 0xBB, 0x80}), true, B({0, 0, 0x80}), true},
      {"extra header past the end", B({0x04, 0x18, 0xAA, 0xBB}), true, {}, false},
      {"PEBIT ignored", B({0x00, 0x07, 0x33}), false, B({0x33}), false},
  };
  auto d = newVideoDepacketizer("H263-1998");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pushResult r = d->Push(c.payload, c.marker);
    EXPECT_EQ(r.bytes, c.want);
    EXPECT_EQ(r.complete, c.complete);
  }
  // For H.263 even an empty unit counts as a key frame.
  EXPECT_TRUE(d->Keyframe({}));
}

TEST(H264Payload, SplitAnnexB) {
  // Bytes before the first start code belong to no unit; a four-byte code
  // leaves one zero on the unit before it; an empty unit between two codes
  // is kept; an empty last unit is not.
  const Bytes s = B({9, 9, 0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 0, 0, 1, 0, 0, 1, 0x65, 1, 2, 0, 0, 1});
  auto units = splitAnnexB(s);
  ASSERT_EQ(units.size(), 4u);
  // The zero at offset 7 is the first byte of a four-byte code. Only the last three bytes are
  // matched as the code, so that zero stays at the end of this unit.
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), B({0x67, 5, 0}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), B({0x68}));
  EXPECT_TRUE(units[2].empty());
  EXPECT_EQ(Bytes(units[3].begin(), units[3].end()), B({0x65, 1, 2}));
  EXPECT_TRUE(splitAnnexB(B({0, 0, 2, 0x65})).empty());
}

TEST(H264Payload, KeyframeIsAnIDRSlice) {
  // The low five bits of a unit's first byte are its type: 0x67 is 7, 0x68 is 8 and 0x65 is 5, the
  // IDR slice. The search has to go past the parameter sets to find it.
  EXPECT_TRUE(h264IsKeyframe(B({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3})));
  EXPECT_FALSE(h264IsKeyframe(B({0, 0, 0, 1, 0x41, 1, 0, 0, 1, 0x41, 2})));
  EXPECT_FALSE(h264IsKeyframe(B({0x65, 1, 2})));  // no start code
  EXPECT_FALSE(h264IsKeyframe({}));
}

TEST(H264Payload, PacketizerUsesSingleNALAndFUA) {
  const Bytes idr = Cat({B({0x65}), Filler(2500)});
  const Bytes frame = Cat({B({0, 0, 0, 1, 0x67, 0x42}), B({0, 0, 0, 1}), idr});
  auto payloads = newVideoPacketizer("H264")->Payloads(frame, 1200);
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[0], B({0x67, 0x42}));
  // 2500 bytes after the NAL header in fragments of 1198.
  const std::uint8_t headers[] = {0x85, 0x05, 0x45};
  const std::size_t sizes[] = {1198, 1198, 104};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(payloads[1 + i].size(), sizes[i] + 2);
    EXPECT_EQ(payloads[1 + i][0], 0x7C);  // NRI 3 of the IDR, type 28
    EXPECT_EQ(payloads[1 + i][1], headers[i]);
  }
  EXPECT_TRUE(newVideoPacketizer("H264")->Payloads(Filler(20), 1200).empty()) << "no start code";
  // Units of unspecified types would read as STAP or FU packets: not sent.
  auto odd = newVideoPacketizer("H264")->Payloads(B({0, 0, 1, 0x18, 1, 0, 0, 1, 0x00, 2, 0, 0, 1, 0x41, 3}), 1200);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0], B({0x41, 3}));
}

TEST(H264Payload, DepacketizerReadsSTAPAAndFUA) {
  auto d = newVideoDepacketizer("H264");
  pushResult r = d->Push(B({0x18, 0, 2, 0x67, 0x42, 0, 1, 0x68}), false);
  // The two-byte lengths 2 and 1 are removed, and each unit gets a four-byte start code of its
  // own.
  EXPECT_EQ(r.bytes, B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}));
  EXPECT_FALSE(r.complete);
  // First and middle fragments give nothing, the last the whole unit.
  EXPECT_TRUE(d->Push(B({0x7C, 0x85, 1, 2}), false).bytes.empty());
  EXPECT_TRUE(d->Push(B({0x7C, 0x05, 3}), false).bytes.empty());
  r = d->Push(B({0x7C, 0x45, 4}), true);
  // The header 0x65 was never sent as such: it is put together from the NRI bits of 0x7C (0x60)
  // and the type in the FU header (5).
  EXPECT_EQ(r.bytes, B({0, 0, 0, 1, 0x65, 1, 2, 3, 4}));
  EXPECT_TRUE(r.complete);
}

TEST(H264Payload, MalformedPayloadsAreDropped) {
  struct Case {
    const char* what;
    std::vector<Bytes> payloads;  // the marker is set on every one
  };
  const Case cases[] = {
      {"empty", {Bytes{}}},
      {"FU-A without FU header", {B({0x7C})}},
      {"FU-A middle without start", {B({0x7C, 0x05, 1}), B({0x7C, 0x45, 2})}},
      {"STAP-A length past the end", {B({0x18, 0, 5, 0x67, 1})}},
      {"STAP-A second length past the end", {B({0x18, 0, 1, 0x67, 0, 9, 0x68})}},
      {"STAP-A half a length", {B({0x18, 0, 1, 0x67, 0})}},
      {"STAP-A zero length", {B({0x18, 0, 0, 0, 1, 0x67})}},
      {"STAP-A empty", {B({0x18})}},
      {"STAP-B", {B({0x19, 0, 0, 0, 1, 0x67})}},
      {"MTAP16", {B({0x1A, 0, 0, 0})}},
      {"FU-B", {B({0x1D, 0x85, 0, 0, 1})}},
      {"type 0", {B({0x00, 1})}},
      {"type 31", {B({0x1F, 1})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each row, so that a fragment left by one row cannot complete in the next.
    auto d = newVideoDepacketizer("H264");
    for (const Bytes& p : c.payloads) {
      pushResult r = d->Push(p, true);
      // A payload is refused as a whole. In the row whose second length is 9, the first unit is
      // intact but must not be handed out either.
      EXPECT_TRUE(r.bytes.empty());
      EXPECT_FALSE(r.complete);
    }
  }
}

TEST(H264Payload, BrokenFragmentIsForgotten) {
  struct Case {
    const char* what;
    // Runs between a start fragment and its end fragment. The lambdas capture nothing, which lets
    // them convert to a plain function pointer.
    void (*between)(videoDepacketizer&);
  };
  const Case cases[] = {
      {"reset", [](videoDepacketizer& d) { d.Reset(); }},
      {"single NAL unit in between", [](videoDepacketizer& d) { d.Push(B({0x41, 9}), false); }},
      {"malformed packet in between", [](videoDepacketizer& d) { d.Push(B({0x18, 0, 9}), false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = newVideoDepacketizer("H264");
    d->Push(B({0x7C, 0x85, 1, 2}), false);
    c.between(*d);
    EXPECT_TRUE(d->Push(B({0x7C, 0x45, 3}), true).bytes.empty());
    // A new start works again.
    d->Push(B({0x7C, 0x85, 1}), false);
    // The start fragment must also clear the old bytes: a leftover 1, 2 from the broken unit would
    // show up before the new 1, 2.
    EXPECT_EQ(d->Push(B({0x7C, 0x45, 2}), true).bytes, B({0, 0, 0, 1, 0x65, 1, 2}));
  }
}

TEST(H264Payload, FragmentsPastTheLimitAreDropped) {
  auto d = newVideoDepacketizer("H264");
  Bytes middle = Cat({B({0x7C, 0x05}), Filler(1198)});
  d->Push(Cat({B({0x7C, 0x85}), Filler(1198)}), false);
  // The division rounds down, so one more fragment already passes the limit whatever its value,
  // and the second extra one arrives after the drop.
  const std::size_t n = kMaxNALUnit / 1198 + 2;
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(d->Push(middle, false).bytes.empty());
  // The unit was dropped once it grew past the limit: its end gives nothing.
  EXPECT_TRUE(d->Push(B({0x7C, 0x45, 1}), true).bytes.empty());
  // One just below the limit is still reassembled.
  d->Push(Cat({B({0x7C, 0x85}), Filler(1000)}), false);
  // Header byte, 1000 bytes and this rest add up to exactly kMaxNALUnit, so a unit of that size is
  // accepted. The four bytes added in the check are the start code, which does not count towards
  // the limit.
  Bytes last = Cat({B({0x7C, 0x45}), Filler(kMaxNALUnit - 1 - 1000)});
  EXPECT_EQ(d->Push(last, true).bytes.size(), kMaxNALUnit + 4);
}

TEST(VP8Payload, DescriptorCarriesAPictureID) {
  // One payloader serves the whole test because the picture id advances from frame to frame inside
  // it.
  vp8Payloader p;
  auto f1 = p.Payload(100, Cat({B({0x10}), Filler(200)}));
  auto f2 = p.Payload(100, B({0x11, 5}));
  // With a four-byte descriptor 96 bytes fit per packet, so 201 bytes go as 96 + 96 + 9.
  ASSERT_EQ(f1.size(), 3u);
  ASSERT_EQ(f2.size(), 1u);
  // Read from the first packet and not assumed, so the test holds for any starting id. The mask
  // takes off the M bit.
  const int id = ((f1[0][2] & 0x7F) << 8) | f1[0][3];
  for (std::size_t i = 0; i < f1.size(); ++i) {
    EXPECT_EQ(f1[i][0], i == 0 ? 0x90 : 0x80);  // X, S only on the first
    EXPECT_EQ(f1[i][1], 0x80);                  // I
    EXPECT_EQ(f1[i][2] & 0x80, 0x80);           // M: 15-bit picture id
    EXPECT_EQ(((f1[i][2] & 0x7F) << 8) | f1[i][3], id);
  }
  EXPECT_EQ(((f2[0][2] & 0x7F) << 8) | f2[0][3], (id + 1) & 0x7FFF);
  // The identifier wraps within 15 bits.
  int prev = ((f2[0][2] & 0x7F) << 8) | f2[0][3];
  // 0x8000 steps visit each 15-bit value once, so the wrap from 0x7FFF to 0 is crossed wherever
  // the count began.
  for (int i = 0; i < 0x8000; ++i) {
    auto f = p.Payload(100, B({0x11}));
    const int cur = ((f[0][2] & 0x7F) << 8) | f[0][3];
    ASSERT_EQ(cur, (prev + 1) & 0x7FFF);
    prev = cur;
  }
}

TEST(VP8Payload, DepacketizerStripsTheDescriptor) {
  struct Case {
    const char* what;
    Bytes payload;
    Bytes want;  // empty: refused
  };
  // In the row with all extensions, 0xF0 sets I, L, T and K: two bytes of picture id, one of
  // TL0PICIDX and one that T and K share, after which 0x31 is the data.
  const Case cases[] = {
      {"ffmpeg's first packet", B({0x90, 0x80, 0x80, 0x00, 0x10, 0x02}), B({0x10, 0x02})},
      {"no extension", B({0x10, 0x10, 0x02}), B({0x10, 0x02})},
      {"7-bit picture id", B({0x90, 0x80, 0x05, 0x31}), B({0x31})},
      {"all extensions", B({0x90, 0xF0, 0x81, 0x02, 0x07, 0x40, 0x31}), B({0x31})},
      {"reserved bits ignored", B({0xC8, 0x0F, 0x31}), B({0x31})},
      {"empty", {}, {}},
      {"X without its byte", B({0x90}), {}},
      {"I without the picture id", B({0x90, 0x80}), {}},
      {"M without the second byte", B({0x90, 0x80, 0x80}), {}},
      {"L without T", B({0x90, 0x40, 0x07, 0x31}), {}},
      {"TL0PICIDX missing", B({0x90, 0x60}), {}},
      {"KEYIDX missing", B({0x90, 0x10}), {}},
      {"descriptor only", B({0x90, 0x80, 0x80, 0x00}), {}},
  };
  auto d = newVideoDepacketizer("VP8");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pushResult r = d->Push(c.payload, true);
    EXPECT_EQ(r.bytes, c.want);
    EXPECT_EQ(r.complete, !c.want.empty());
  }
}

TEST(VP8Payload, KeyframeFromTheFrameTag) {
  auto d = newVideoDepacketizer("VP8");
  EXPECT_FALSE(d->Keyframe({}));
  // The lowest bit of the first byte decides: clear in 0x10 for a key frame, set in 0x11 for any
  // other.
  EXPECT_TRUE(d->Keyframe(B({0x10, 0x02})));
  EXPECT_FALSE(d->Keyframe(B({0x11, 0x02})));
}

TEST(VP9Payload, PayloaderMarksKeyFramesAndFrameEdges) {
  struct Case {
    const char* what;
    std::uint8_t header;
    bool key;
  };
  // In profile 0 the frame type is bit 0x04, as in 0x82 against 0x86. Profile 3 has one more
  // reserved bit before it, which moves it to 0x02, as in 0xB1 against 0xB3.
  const Case cases[] = {
      {"profile 0 key", 0x82, true},
      {"profile 0 inter", 0x86, false},
      {"profile 1 key", 0xA2, true},
      {"profile 3 key", 0xB1, true},
      {"profile 3 inter", 0xB3, false},
      {"show existing frame", 0x88, false},
      {"no frame marker", 0x02, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vp9FrameIsKey(B({c.header})), c.key);
    vp9Payloader p;
    auto out = p.Payload(50, Cat({B({c.header}), Filler(100)}));
    // The descriptor takes three of the 50 bytes, so 101 bytes go as 47 + 47 + 7.
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto d = parseVP9Descriptor(out[i]);
      // Must come before the fields are read. The streamed message is evaluated only on failure,
      // when there is an error to ask for.
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      EXPECT_TRUE(d->I);
      EXPECT_EQ(d->P, !c.key);
      EXPECT_EQ(d->B, i == 0);
      EXPECT_EQ(d->E, i + 1 == out.size());
      EXPECT_FALSE(d->F);
      EXPECT_EQ(d->headerLen, 3u);
    }
  }
}

TEST(VP9Payload, KeyAUFollowsTheFirstPacket) {
  auto d = newVideoDepacketizer("VP9");
  EXPECT_FALSE(d->Keyframe({}));
  // First packet P = 0, later ones P = 1: the unit is a key frame.
  d->Push(B({0x88, 0x80, 0x01, 0xAA}), false);
  d->Push(B({0xC0, 0x80, 0x01, 0xBB}), false);
  pushResult r = d->Push(B({0xC4, 0x80, 0x01, 0xCC}), true);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.bytes, B({0xCC}));
  // The byte passed in is arbitrary: the answer is kept from the unit's first packet, and P = 1 on
  // later ones does not change it.
  EXPECT_TRUE(d->Keyframe(B({0x42})));
  // The next unit starts with P = 1.
  d->Push(B({0xCC, 0x80, 0x02, 0xAA}), true);
  EXPECT_FALSE(d->Keyframe({}));
  d->Push(B({0x8C, 0x80, 0x03, 0xAA}), true);
  EXPECT_TRUE(d->Keyframe({}));
  // After Reset nothing is a key frame until a packet has been parsed; a
  // refused packet opens no unit.
  d->Reset();
  EXPECT_FALSE(d->Keyframe({}));
  // 0x10 sets F without I, which is refused. Its P bit is clear, so had it opened the unit, the
  // answer at the end would be a key frame; instead 0x48 with P = 1 is the first packet, and the
  // later 0x08 cannot overrule it.
  EXPECT_TRUE(d->Push(B({0x10, 0xAA}), false).bytes.empty());
  d->Push(B({0x48, 0xAA}), false);  // middle of a frame, P = 1
  d->Push(B({0x08, 0xAA}), true);
  EXPECT_FALSE(d->Keyframe({}));
}

TEST(VP9Payload, DescriptorFieldsAreChecked) {
  struct Case {
    const char* what;
    Bytes payload;
    std::size_t headerLen;  // 0: refused
  };
  // In the scalability row 0x18 announces one layer's size and a picture group: flags 1, picture
  // id 1, structure byte 1, size 4, group count 1, group entry 1 and its one reference 1 make 10.
  // With 0x30 there are two layers, so eight size bytes are needed and five are given. A
  // reference's low bit says that another follows, and a third one with it set is refused.
  const Case cases[] = {
      {"plain", B({0x0C, 0xAA}), 1},
      {"7-bit picture id", B({0x8C, 0x05, 0xAA}), 2},
      {"layers, non-flexible", B({0xAC, 0x80, 0x01, 0x00, 0x07, 0xAA}), 5},
      {"flexible with three references", B({0xDC, 0x80, 0x01, 0x03, 0x05, 0x04, 0xAA}), 6},
      {"scalability structure", B({0x8E, 0x01, 0x18, 0x02, 0x80, 0x01, 0xE0, 0x01, 0x04, 0x05, 0xAA}), 10},
      {"empty", {}, 0},
      {"flexible without picture id", B({0x1C, 0xAA}), 0},
      {"four references", B({0xDC, 0x80, 0x01, 0x03, 0x03, 0x03, 0x02, 0xAA}), 0},
      {"picture id cut", B({0x8C, 0x80}), 0},
      {"layer indices cut", B({0x2C, 0x00}), 0},
      {"reference cut", B({0xDC, 0x01, 0x03}), 0},
      {"SS sizes cut", B({0x0E, 0x30, 1, 2, 3, 4, 5}), 0},
      {"SS group cut", B({0x0E, 0x08, 0x02, 0x04}), 0},
      {"SS group references cut", B({0x0E, 0x08, 0x01, 0x0C, 0x01}), 0},
      {"descriptor only", B({0x8C, 0x80, 0x01}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = parseVP9Descriptor(c.payload);
    if (c.headerLen == 0) {
      EXPECT_FALSE(d.has_value());
      // The depacketizer has to refuse whatever the parser refuses, and the marker alone must not
      // report a complete unit.
      auto dep = newVideoDepacketizer("VP9");
      pushResult r = dep->Push(c.payload, true);
      EXPECT_TRUE(r.bytes.empty());
      EXPECT_FALSE(r.complete);
    } else {
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      EXPECT_EQ(d->headerLen, c.headerLen);
    }
  }
}

}  // namespace
}  // namespace video
