/*
 * Checks how a video codec is chosen from a peer's offer and how the SDP sections for offer and
 * answer are written from a constant table of four codecs. Test offers are parsed into a
 * MediaInfo; negotiateVideo() takes that with the usable codecs and yields the table row, the
 * peer's payload number and the a=fmtp text, which videoAnswerSection() turns into a section for
 * buildSDP(). From the peer the answer takes the payload number and, for H264, the packetization
 * mode; the other codec parameters come from the row.
 */
#include <gtest/gtest.h>

#include "media/sdp.h"
#include "media/video_offer.h"

namespace media {
namespace {

MediaInfo videoOf(std::string_view mediaLines) {
  std::string text = "v=0\r\no=- 7 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n";
  text += mediaLines;
  auto offer = ParseSDP(text);
  EXPECT_TRUE(offer) << text;
  // A failed parse is already recorded above; the empty MediaInfo lets the calling test go on
  // instead of reading an empty result.
  if (!offer) return {};
  auto mi = offer->Media("video");
  EXPECT_TRUE(mi) << text;
  return mi ? *mi : MediaInfo{};
}

const std::string kH264 = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";

TEST(VideoCodecTable, FixedRowsAndLookupByNumber) {
  const auto& t = VideoCodecTable();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], (VideoCodec{"H264", 99, 90000, kH264}));
  EXPECT_EQ(t[1], (VideoCodec{"VP8", 100, 90000, ""}));
  EXPECT_EQ(t[2], (VideoCodec{"VP9", 101, 90000, ""}));
  EXPECT_EQ(t[3], (VideoCodec{"H263-1998", 98, 90000, "CIF=1;QCIF=1"}));
  for (const auto& c : t) {
    EXPECT_TRUE(videoCodecDecodable(c.Name));
    ASSERT_TRUE(videoCodecByPT(c.PT));
    EXPECT_EQ(videoCodecByPT(c.PT)->Name, c.Name);
  }
  for (std::uint8_t pt : {0, 34, 96, 97, 102, 127}) EXPECT_FALSE(videoCodecByPT(pt)) << int(pt);
  // This lookup is exact in letter case, while negotiateVideo() below matches an rtpmap name in
  // either case.
  for (const char* n : {"h264", "vp8", "H263", "AV1", ""}) EXPECT_FALSE(videoCodecDecodable(n)) << n;
}

TEST(NegotiateVideo, PhonePreferenceOverPeerNumbers) {
  struct Case {
    const char* name;
    std::string media;
    std::vector<VideoCodec> usable;
    std::string codec;  // empty: nothing agreed
    std::uint8_t peerPT;
  };
  const auto all = VideoCodecTable();
  const std::vector<VideoCodec> noH264(all.begin() + 1, all.end());
  const Case cases[] = {
      {"H264 wins over VP8 offered first", "m=video 5000 RTP/AVP 96 126\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:126 H264/90000\r\n",
       all, "H264", 126},
      {"rtpmap name ignores case", "m=video 5000 RTP/AVP 97\r\na=rtpmap:97 vp9/90000\r\n", all, "VP9", 97},
      {"first m-line number of a codec", "m=video 5000 RTP/AVP 120 110\r\na=rtpmap:110 H264/90000\r\na=rtpmap:120 H264/90000\r\n",
       all, "H264", 120},
      {"table order VP8 before VP9", "m=video 5000 RTP/AVP 98 96\r\na=rtpmap:98 VP9/90000\r\na=rtpmap:96 VP8/90000\r\n", all,
       "VP8", 96},
      {"static 34 without rtpmap never matches", "m=video 5000 RTP/AVP 34\r\n", all, "", 0},
      {"our own numbers without rtpmap do not match", "m=video 5000 RTP/AVP 99 100\r\n", all, "", 0},
      {"unknown codecs only", "m=video 5000 RTP/AVP 96 97\r\na=rtpmap:96 AV1/90000\r\na=rtpmap:97 H263/90000\r\n", all, "", 0},
      {"H263+ named with its clock", "m=video 5000 RTP/AVP 115\r\na=rtpmap:115 H263-1998/90000\r\n", all, "H263-1998", 115},
      {"only usable codecs count", "m=video 5000 RTP/AVP 126 96\r\na=rtpmap:126 H264/90000\r\na=rtpmap:96 VP8/90000\r\n",
       noH264, "VP8", 96},
      {"nothing usable", "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case the peer lists VP8 as 96 and H264 as 126. Our table's order decides, so
    // H264 is chosen: codec is our row with number 99, peerPT is 126. The peer's order matters
    // between two numbers of one codec, where 120 before 110 in the m-line gives 120.
    auto got = negotiateVideo(videoOf(c.media), c.usable);
    if (c.codec.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->codec.Name, c.codec);
    EXPECT_EQ(got->codec, *videoCodecByPT(got->codec.PT));  // the table row, our own PT
    EXPECT_EQ(got->peerPT, c.peerPT);
  }
}

TEST(AnswerVideoFMTP, OnlyThePeersPacketizationModeIsTaken) {
  struct Case {
    const char* name;
    std::string codec;
    std::string fmtp;  // the peer's a=fmtp value for pt 126; empty: no line
    std::string want;
  };
  // The row's own mode is 1, so an accepted 1 and a fallback give the same text; the mode 0 case
  // is the one that shows the peer's value being taken. The profile stays our own even when the
  // peer sends another.
  const Case cases[] = {
      {"mode 0", "H264", "profile-level-id=42e01f;packetization-mode=0",
       "profile-level-id=42e01f;packetization-mode=0;level-asymmetry-allowed=1"},
      {"mode 1 with blanks and upper-case key", "H264", "profile-level-id=640028 ; PACKETIZATION-MODE= 1 ", kH264},
      {"no fmtp line", "H264", "", kH264},
      {"fmtp without the mode", "H264", "profile-level-id=42801f", kH264},
      {"huge profile-level-id is not echoed", "H264", "profile-level-id=ffffffffffffffffffffffff;packetization-mode=1",
       kH264},
      {"mode that is no number", "H264", "packetization-mode=1 2", kH264},
      {"empty mode", "H264", "packetization-mode=", kH264},
      {"absurdly long mode", "H264", "packetization-mode=123456789012345678901234567890", kH264},
      {"VP8 ignores everything", "VP8", "max-fs=0;max-fr=0;packetization-mode=0", ""},
      {"VP9 ignores everything", "VP9", "max-fs=0", ""},
      {"H263+ keeps its sizes", "H263-1998", "CIF=4;QCIF=2;packetization-mode=0", "CIF=1;QCIF=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string media = "m=video 5000 RTP/AVP 126\r\na=rtpmap:126 " + c.codec + "/90000\r\n";
    if (!c.fmtp.empty()) media += "a=fmtp:126 " + c.fmtp + "\r\n";
    const MediaInfo mi = videoOf(media);
    VideoCodec row;
    for (const auto& r : VideoCodecTable()) {
      if (r.Name == c.codec) row = r;
    }
    EXPECT_EQ(answerVideoFMTP(row, mi, 126), c.want);
    // The same text must come out through the full negotiation, so negotiateVideo() has to look up
    // the a=fmtp line under the peer's number, here 126, and not under ours.
    auto choice = negotiateVideo(mi, VideoCodecTable());
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->answerFMTP, c.want);
  }
}

// The mode goes back into our own answer: a peer's stray carriage return or
// other bytes must not end up in the text we send.
TEST(AnswerVideoFMTP, PeerBytesNeverReachTheAnswer) {
  // Filled in by hand because parsed SDP would already be split at its line breaks.
  MediaInfo mi;
  mi.PTs = {126};
  mi.Rtpmap[126] = "H264/90000";
  // "0\n1" would give mode 0 if reading stopped at the line break; the expected text has mode 1,
  // so a value with a foreign byte is dropped whole.
  for (const char* mode : {"1\r\x02", "1\ra=crypto:1 x", "0\n1", "\x01", "1 0"}) {
    SCOPED_TRACE(mode);
    mi.Fmtp[126] = std::string("packetization-mode=") + mode;
    auto choice = negotiateVideo(mi, VideoCodecTable());
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->answerFMTP, kH264);
    const std::string text =
        buildSDP(1, "192.0.2.5", {videoAnswerSection(choice->codec, 126, choice->answerFMTP, 4000, "sendrecv", {})});
    // A lone CR or LF copied from the peer would make the two counts differ; in well-formed text
    // they come in pairs.
    std::size_t cr = 0, lf = 0;
    for (char c : text) (c == '\r' ? cr : lf) += (c == '\r' || c == '\n');
    EXPECT_EQ(cr, lf);
    EXPECT_NE(text.find("a=fmtp:126 " + kH264 + "\r\na=rtcp:4001\r\n"), std::string::npos) << text;
  }
}

TEST(AnswerVideoFMTP, ReplacesEveryModeItemOfTheRow) {
  const VideoCodec row{"H264", 99, 90000, "packetization-mode=1; Packetization-Mode =1;x=1"};
  const MediaInfo mi = videoOf("m=video 5000 RTP/AVP 126\r\na=rtpmap:126 H264/90000\r\na=fmtp:126 packetization-mode=0\r\n");
  // Items keep their place and are not merged: both spellings of the key turn into a plain
  // packetization-mode=0, and x=1 is left alone.
  EXPECT_EQ(answerVideoFMTP(row, mi, 126), "packetization-mode=0;packetization-mode=0;x=1");
}

std::string sdpOf(const sdpSection& s) { return buildSDP(1, "192.0.2.5", {s}); }

std::string mediaPart(const std::string& sdp) { return sdp.substr(sdp.find("m=")); }

TEST(VideoSections, OfferListsTheTableInOrder) {
  ASSERT_FALSE(videoOfferSection({}, 40002, "sendrecv", {}));
  auto s = videoOfferSection(VideoCodecTable(), 40002, "recvonly", {"1 AES_CM_128_HMAC_SHA1_80 inline:abc"});
  ASSERT_TRUE(s);
  // The whole section is compared because order counts: payload numbers in table order and not
  // sorted, then the rtpmap lines, then fmtp lines just for rows with parameters, which VP8 and
  // VP9 lack. The RTCP port is the media port plus 1.
  EXPECT_EQ(mediaPart(sdpOf(*s)),
            "m=video 40002 RTP/AVP 99 100 101 98\r\n"
            "a=rtpmap:99 H264/90000\r\n"
            "a=rtpmap:100 VP8/90000\r\n"
            "a=rtpmap:101 VP9/90000\r\n"
            "a=rtpmap:98 H263-1998/90000\r\n"
            "a=fmtp:99 " + kH264 + "\r\n"
            "a=fmtp:98 CIF=1;QCIF=1\r\n"
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abc\r\n"
            "a=rtcp:40003\r\n"
            "a=recvonly\r\n");
}

TEST(VideoSections, AnswerCarriesThePeersNumberAlone) {
  const MediaInfo mi = videoOf(
      "m=video 5000 RTP/AVP 96 126\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:126 H264/90000\r\n"
      "a=fmtp:126 profile-level-id=4d0032;packetization-mode=0\r\n");
  auto choice = negotiateVideo(mi, VideoCodecTable());
  ASSERT_TRUE(choice);
  // The peer asked for profile 4d0032 and mode 0; the answer keeps our profile 42e01f and takes
  // the mode. The number is the peer's 126, not our 99.
  EXPECT_EQ(mediaPart(sdpOf(videoAnswerSection(choice->codec, choice->peerPT, choice->answerFMTP, 40010, "sendonly", {}))),
            "m=video 40010 RTP/AVP 126\r\n"
            "a=rtpmap:126 H264/90000\r\n"
            "a=fmtp:126 profile-level-id=42e01f;packetization-mode=0;level-asymmetry-allowed=1\r\n"
            "a=rtcp:40011\r\n"
            "a=sendonly\r\n");
  // An empty answer text falls back to the row's own parameters.
  EXPECT_NE(sdpOf(videoAnswerSection(choice->codec, 126, "", 40010, "sendrecv", {})).find("a=fmtp:126 " + kH264),
            std::string::npos);
  for (const char* vpx : {"VP8", "VP9"}) {
    SCOPED_TRACE(vpx);
    const MediaInfo v = videoOf(std::string("m=video 5000 RTP/AVP 96\r\na=rtpmap:96 ") + vpx +
                                "/90000\r\na=fmtp:96 max-fs=0;max-fr=30\r\n");
    auto c = negotiateVideo(v, VideoCodecTable());
    ASSERT_TRUE(c);
    const std::string text = sdpOf(videoAnswerSection(c->codec, c->peerPT, c->answerFMTP, 40010, "sendrecv", {}));
    // These rows have no parameters, and the peer's max-fs and max-fr are not echoed, so the
    // a=fmtp line is left out altogether.
    EXPECT_EQ(text.find("a=fmtp"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("a=rtpmap:96 ") + vpx + "/90000\r\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace media
