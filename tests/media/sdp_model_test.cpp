/*
 * Checks the SDP model at the level of text: what building a description writes out, and what
 * parsing one keeps, drops or refuses. The build tests compare whole descriptions byte for byte,
 * then pass a series of them through one version stamper that remembers what it saw last. The
 * parse tests mostly feed a media part behind a fixed session header and read back ports,
 * addresses, codecs and directions. Unusable items inside a line tend to be dropped quietly, while
 * a broken line fails the whole parse with an error whose wording is checked too.
 */
#include <gtest/gtest.h>

#include "media/sdp.h"

namespace media {
namespace {

// The header carries a connection line, so a media section without its own c= line resolves to
// 10.0.0.1. The argument is appended right after t=, so attributes placed before its first m= line
// land at session level.
std::string session(std::string_view media) {
  return std::string("v=0\r\no=- 7 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n") + std::string(media);
}

TEST(BuildSDP, FixedTemplate) {
  sdpSection audio;
  audio.Kind = "audio";
  audio.Port = 40000;
  audio.RTCPPort = 40001;
  // The fourth value is the channel count. Both 0 and 1 leave the rtpmap suffix out, and only opus
  // with 2 gets "/2".
  audio.Codecs = {{8, "PCMA", 8000, 1, ""}, {96, "opus", 48000, 2, ""}, {101, "telephone-event", 8000, 0, "0-16"}};
  audio.Crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:abc"};
  audio.Dir = "sendonly";
  sdpSection video;
  // RTCPPort, Crypto and Dir stay unset here, and the expected video section has no a=rtcp,
  // a=crypto or direction line.
  video.Kind = "video";
  video.Port = 40002;
  // The fmtp belongs to the first codec, yet it is expected after both rtpmap lines: a section
  // writes all its rtpmap lines before its fmtp lines.
  video.Codecs = {{97, "H264", 90000, 0, "packetization-mode=1"}, {98, "VP8", 90000, 0, ""}};
  sdpSection raw;
  raw.Kind = "ignored";
  raw.Port = 9;
  // Raw text replaces the generated section, so neither the kind "ignored" nor port 9 shows up in
  // the output.
  raw.Raw = "m=application 0 RTP/AVP 100\r\n";
  // The session id is the largest 32-bit unsigned value, which would print as -1 if it were ever
  // formatted as signed.
  EXPECT_EQ(buildSDP(4294967295u, "192.0.2.5", {audio, video, raw}),
            "v=0\r\n"
            "o=- 4294967295 1 IN IP4 192.0.2.5\r\n"
            "s=zuro-dad-eroza\r\n"
            "c=IN IP4 192.0.2.5\r\n"
            "t=0 0\r\n"
            "m=audio 40000 RTP/AVP 8 96 101\r\n"
            "a=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:96 opus/48000/2\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n"
            "a=fmtp:101 0-16\r\n"
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abc\r\n"
            "a=rtcp:40001\r\n"
            "a=sendonly\r\n"
            "m=video 40002 RTP/AVP 97 98\r\n"
            "a=rtpmap:97 H264/90000\r\n"
            "a=rtpmap:98 VP8/90000\r\n"
            "a=fmtp:97 packetization-mode=1\r\n"
            "m=application 0 RTP/AVP 100\r\n");
}

// One session's descriptions in the order they go out: the version rises
// with each change, offers and answers alike, and stays with a repeat.
TEST(SDPVersioning, RisesWithEachChangedDescriptionOnly) {
  // buildSDP always writes version 1, so any higher number in the results comes from Stamp.
  auto sdp = [](std::string_view dir, std::string_view addr = "192.0.2.5") {
    sdpSection a;
    a.Kind = "audio";
    a.Port = 40000;
    a.Codecs = {{8, "PCMA", 8000, 1, ""}};
    a.Dir = std::string(dir);
    return buildSDP(77, addr, {a});
  };
  struct step {
    std::string text;
    std::string origin;  // the o= line that goes out
  };
  // Each text is compared with the one just before it, not with all earlier ones: the fourth
  // equals the first but gets version 3.
  const std::vector<step> steps = {
      {sdp("sendrecv"), "o=- 77 1 IN IP4 192.0.2.5"},               // the call's offer
      {sdp("sendrecv"), "o=- 77 1 IN IP4 192.0.2.5"},               // offered again unchanged
      {sdp("sendonly"), "o=- 77 2 IN IP4 192.0.2.5"},               // hold
      {sdp("sendrecv"), "o=- 77 3 IN IP4 192.0.2.5"},               // resume: back, but a change
      {sdp("recvonly"), "o=- 77 4 IN IP4 192.0.2.5"},               // an answer to the peer's hold
      {sdp("recvonly", "198.51.100.7"), "o=- 77 5 IN IP4 198.51.100.7"},  // a new address
      {sdp("recvonly", "198.51.100.7"), "o=- 77 5 IN IP4 198.51.100.7"},
  };
  // One instance must serve all the steps, since the version and the last text live in it.
  sdpVersioning v;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto out = v.Stamp(steps[i].text);
    auto o = out.find("o=");
    ASSERT_NE(o, std::string::npos);
    EXPECT_EQ(out.substr(o, out.find('\r', o) - o), steps[i].origin) << "step " << i;
    // Only the version differs from what was built.
    auto withOne = out;
    // "o=- 77 " is 7 characters long, so the version starts at o + 7. In "o=- 77 2 IN" the " IN"
    // is found at 8, giving a length of 8 - 7 = 1. Putting "1" back there must restore the built
    // text exactly.
    withOne.replace(o + 7, steps[i].origin.find(" IN") - 7, "1");
    EXPECT_EQ(withOne, steps[i].text) << "step " << i;
  }
  // Text without an origin line is left alone and counts for nothing.
  EXPECT_EQ(v.Stamp("v=0\r\ns=-\r\n"), "v=0\r\ns=-\r\n");
  // This repeats the last stamped description and still gets 5, so the text without an origin
  // replaced neither the remembered text nor the version.
  EXPECT_NE(v.Stamp(sdp("recvonly", "198.51.100.7")).find("o=- 77 5 IN"), std::string::npos);
}

TEST(ParseSDP, MediaInfoFields) {
  auto mi = parseMediaInfo(session("m=audio 5004 RTP/AVP 0 8 abc 300 101\r\n"
                                   "a=rtpmap:0  PCMU/8000\r\n"
                                   "a=rtpmap:101 telephone-event/8000\r\n"
                                   "a=rtpmap:999 X/1\r\n"
                                   "a=rtpmap:8\r\n"
                                   "a=fmtp:101 0-15\r\n"
                                   "a=fmtp:101  0-16 \r\n"
                                   "a=fmtp: 5 x\r\n"
                                   "a=rtcp:5005\r\n"
                                   "a=crypto: 1 AES_CM_128_HMAC_SHA1_80 inline:k \r\n"
                                   "a=crypto:  \r\n"
                                   "a=recvonly\r\n"
                                   "a=sendonly\r\n"),
                           "AUDIO");
  ASSERT_TRUE(mi) << mi.error().Message();
  // The section is found without regard to case, but Kind keeps the caller's spelling.
  EXPECT_EQ(mi->Kind, "AUDIO");
  EXPECT_EQ(mi->Port, 5004);
  ASSERT_TRUE(mi->Addr);
  EXPECT_EQ(mi->Addr->address().to_string(), "10.0.0.1");
  EXPECT_EQ(mi->Addr->port(), 5004);
  EXPECT_EQ(mi->RTCPPort, 5005);
  // The first direction line wins, unlike fmtp, where the last one does.
  EXPECT_EQ(mi->Dir, "recvonly");
  EXPECT_FALSE(mi->Rejected);
  // "abc" is not a number and 300 does not fit in a byte, so both are skipped without failing the
  // line.
  EXPECT_EQ(mi->PTs, (std::vector<std::uint8_t>{0, 8, 101}));
  // Payload type 999 is out of range and the line for 8 names no encoding, which leaves 0 and 101.
  EXPECT_EQ(mi->Rtpmap.size(), 2u);
  EXPECT_EQ(mi->EncodingOf(0), "PCMU");
  EXPECT_EQ(mi->EncodingOf(101), "TELEPHONE-EVENT");
  // No name is filled in for a static payload type, so callers must handle 8 without an rtpmap
  // themselves.
  EXPECT_EQ(mi->EncodingOf(8), "");
  EXPECT_TRUE(mi->EncodingMatches(0, "pcmu"));
  EXPECT_EQ(mi->Fmtp.at(101), "0-16");  // the later line replaces the earlier
  EXPECT_EQ(mi->Fmtp.size(), 1u);
  EXPECT_EQ(mi->Crypto, std::vector<std::string>{"1 AES_CM_128_HMAC_SHA1_80 inline:k"});
}

TEST(ParseSDP, DirectionsConnectionsAndRejection) {
  // Session-level direction and capitals are not looked at.
  EXPECT_EQ(SDPDirectionFor(session("a=sendonly\r\nm=audio 1 RTP/AVP 0\r\n"), "audio"), "sendrecv");
  EXPECT_EQ(SDPDirectionFor(session("m=audio 1 RTP/AVP 0\r\na=SENDONLY\r\n"), "audio"), "sendrecv");
  EXPECT_EQ(SDPDirectionFor(session("m=audio 1 RTP/AVP 0\r\na=inactive\r\n"), "audio"), "inactive");
  // Unparsable text and a missing section both give "sendrecv", so a caller cannot tell either
  // from a real sendrecv.
  EXPECT_EQ(SDPDirectionFor("garbage", "audio"), "sendrecv");
  EXPECT_EQ(SDPDirectionFor(session("m=audio 1 RTP/AVP 0\r\na=sendonly\r\n"), "video"), "sendrecv");

  // A media-level connection line wins over the session's.
  auto mi = parseMediaInfo(session("m=audio 7078 RTP/AVP 0\r\nc=IN IP6 ::1\r\na=rtcp:7079 IN IP4 10.0.0.1\r\n"), "audio");
  ASSERT_TRUE(mi);
  EXPECT_EQ(mi->Addr->address().to_string(), "::1");
  EXPECT_EQ(mi->RTCPPort, 0);  // the long form is ignored

  // There is no c= line at all. With port 0 that is accepted and Addr stays empty, while a live
  // port without a connection is an error.
  auto rej = ParseSDP("v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n");
  ASSERT_TRUE(rej);
  auto rmi = rej->Media("audio");
  ASSERT_TRUE(rmi);
  EXPECT_TRUE(rmi->Rejected);
  EXPECT_FALSE(rmi->Addr);
  // Has asks for a section that is not rejected, HasSection only for its presence.
  EXPECT_FALSE(rej->Has("audio"));
  EXPECT_TRUE(rej->HasSection("audio"));
  EXPECT_FALSE(rej->HasSection("video"));
}

TEST(ParseSDP, OrderAndSecondSectionOfAKind) {
  auto o = ParseSDP(session("m=VIDEO 9 RTP/AVP 97\r\na=rtpmap:97 telephone-event/8000\r\n"
                            "m=Audio 10 RTP/AVP 0\r\n"
                            "m=audio 12 RTP/AVP 8 100\r\na=rtpmap:100 telephone-event/8000\r\n"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Order(), (std::vector<std::string>{"video", "audio", "audio"}));
  // With two audio sections, Media returns the first, port 10 rather than 12.
  EXPECT_EQ(o->Media("audio")->Port, 10);
  EXPECT_TRUE(o->Has("video"));
  // "m=Audio " does not start an audio section for the raw telephone-event
  // scan; the video one never counts; the second audio section gives 100.
  EXPECT_EQ(peerDTMFPT(session("m=VIDEO 9 RTP/AVP 97\r\na=rtpmap:97 telephone-event/8000\r\n"
                               "m=audio 12 RTP/AVP 8 100\r\na=rtpmap:100 telephone-event/8000\r\n"
                               "m=audio 14 RTP/AVP 8 102\r\na=rtpmap:102 telephone-event/8000\r\n")),
            100);
}

TEST(ParseSDP, PeerTelephoneEvent) {
  struct Case {
    const char* media;
    int want;
  };
  // Bare newlines and surrounding spaces are tolerated, any clock rate will do, and 100 counts
  // though its m-line does not list it. The encoding name must be lower case, and 128 is past the
  // 7-bit payload type range. A result of 0 means none was found.
  for (Case c : {Case{"m=audio 1 RTP/AVP 0 101\na=rtpmap:101 telephone-event/8000\n", 101},
                 Case{"m=audio 1 RTP/AVP 0 128\r\na=rtpmap:128 telephone-event/8000\r\n", 0},
                 Case{"m=audio 1 RTP/AVP 0 96\r\na=rtpmap:96 Telephone-Event/8000\r\n", 0},
                 Case{"m=video 1 RTP/AVP 96\r\na=rtpmap:96 telephone-event/8000\r\n", 0},
                 Case{"m=audio 1 RTP/AVP 0\r\n  a=rtpmap:100 telephone-event/48000  \r\n", 100},
                 Case{"m=audio 1 RTP/AVP 0\r\n", 0}}) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(peerDTMFPT(session(c.media)), c.want);
  }
}

TEST(ParseSDP, FmtpParameters) {
  auto mi = parseMediaInfo(session("m=video 1 RTP/AVP 97 98 99 101 102\r\n"
                                   "a=fmtp:97 profile-level-id=42e01f; packetization-mode=1\r\n"
                                   "a=fmtp:98 packetization-mode=x\r\n"
                                   "a=fmtp:99 packetization-mode= 2 ;a=b\r\n"
                                   "a=fmtp:101 packetization-mode=+1\r\n"
                                   "a=fmtp:102 packetization-mode=-1\r\n"),
                           "video");
  ASSERT_TRUE(mi);
  // Parameters are split at ";" and trimmed, and their names match in any case.
  auto [v, found] = mi->FmtpParam(97, "Packetization-MODE");
  EXPECT_TRUE(found);
  EXPECT_EQ(v, "1");
  EXPECT_EQ(mi->PacketizationMode(97), 1);
  EXPECT_EQ(mi->PacketizationMode(98), 0);
  EXPECT_EQ(mi->PacketizationMode(99), 2);
  // 100 has no fmtp line, and like the unreadable "x" of 98 it falls back to mode 0.
  EXPECT_EQ(mi->PacketizationMode(100), 0);
  EXPECT_EQ(mi->PacketizationMode(101), 0);  // signs are not part of the number
  EXPECT_EQ(mi->PacketizationMode(102), 0);
  // A name must match whole; "level" inside "profile-level-id" does not count.
  EXPECT_FALSE(mi->FmtpParam(97, "level").second);
}

TEST(ParseSDP, MalformedOrUnusableTextIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
  };
  // Most cases fail while the text is parsed, even when the fault lies outside the audio section's
  // own m-line. The last three parse well and fail only when audio is looked up or its address
  // resolved. The binary case passes its length, 9, so that the trailing zero byte is part of the
  // string.
  std::vector<Case> cases = {
      {"empty", "", "SDP 解析失败: "},
      {"blank lines", "\r\n\r\n", "SDP 解析失败: "},
      {"no version first", "o=- 1 1 IN IP4 1.1.1.1\r\nv=0\r\n", "SDP 解析失败: "},
      {"version 1", "v=1\r\n", "SDP 解析失败: "},
      {"not a line", session("m=audio 1 RTP/AVP 0\r\nhello\r\n"), "SDP 解析失败: "},
      {"unknown type", session("x=1\r\n"), "SDP 解析失败: "},
      {"binary", std::string("v=0\r\n\x01\xff=\x00", 9), "SDP 解析失败: "},
      {"m-line short", session("m=audio 1\r\n"), "SDP 解析失败: "},
      {"m-line port text", session("m=audio port RTP/AVP 0\r\n"), "SDP 解析失败: "},
      {"m-line port too big", session("m=audio 70000 RTP/AVP 0\r\n"), "SDP 解析失败: "},
      {"m-line port count bad", session("m=audio 1/x RTP/AVP 0\r\n"), "SDP 解析失败: "},
      {"c-line short", session("m=audio 1 RTP/AVP 0\r\nc=IN IP4\r\n"), "SDP 解析失败: "},
      {"no audio", session("m=video 1 RTP/AVP 97\r\n"), "SDP 中缺少该媒体类型: audio"},
      {"host name", session("m=audio 1 RTP/AVP 0\r\nc=IN IP4 pbx.example.com\r\n"),
       "SDP 连接地址非法: pbx.example.com"},
      {"no connection", "v=0\r\nm=audio 1 RTP/AVP 0\r\n", "SDP 缺少 audio 的连接信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mi = parseMediaInfo(c.text, "audio");
    ASSERT_FALSE(mi);
    EXPECT_TRUE(mi.error().Message().starts_with(c.prefix)) << mi.error().Message();
  }
  auto missing = parseMediaInfo(session("m=video 1 RTP/AVP 97\r\n"), "audio");
  // The kind is appended to the message, so callers should recognise this error with base::Is
  // rather than by its text.
  EXPECT_TRUE(base::Is(missing.error(), ErrMediaKindMissing()));
  EXPECT_EQ(missing.error().Message(), "SDP 中缺少该媒体类型: audio");
  // A multicast address keeps its IP and drops the TTL suffix.
  auto mc = parseMediaInfo(session("m=audio 1 RTP/AVP 0\r\nc=IN IP4 224.2.1.1/127\r\n"), "audio");
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->Addr->address().to_string(), "224.2.1.1");
}

TEST(RejectedSection, ListsOfferedVideoPayloadTypes) {
  auto o = ParseSDP(session("m=audio 1 RTP/AVP 0\r\nm=video 2 RTP/AVP 97 98 x\r\n"));
  ASSERT_TRUE(o);
  // The offered port 2 becomes 0, and "x" is dropped because it is not a number.
  EXPECT_EQ(RejectedSection(*o), "m=video 0 RTP/AVP 97 98\r\n");
  auto none = ParseSDP(session("m=audio 1 RTP/AVP 0\r\n"));
  // Without a video section in the offer, the line still comes back, with an empty format list.
  EXPECT_EQ(RejectedSection(*none), "m=video 0 RTP/AVP\r\n");
}

}  // namespace
}  // namespace media
