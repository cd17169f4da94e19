/*
 * Drives the video offer/answer agreement with SDP text parsed by the real parser, then checks the
 * chosen codec, the payload number used towards the peer, the answer section and the log lines.
 * Offers are matched by what their numbers are mapped to, answers by their first number alone. An
 * accept call comes first; the answer section, the payload handlers and the completion log lines
 * are then read from the same agreement. The log checks work on a real file: a case marks its
 * position, runs, and reads back only what was added.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>

#include "logx/log.h"
#include "media/sdp.h"
#include "video/negotiation.h"

namespace video {
namespace {

namespace fs = std::filesystem;
using media::MediaInfo;

std::string sessionText(std::string_view mediaLines) {
  return std::string("v=0\r\no=- 7 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n") + std::string(mediaLines);
}

// Returns a value, so it cannot use the fatal ASSERT macros: a parse failure is recorded and an
// empty MediaInfo comes back, letting the calling test run on.
MediaInfo videoOf(std::string_view mediaLines) {
  auto offer = media::ParseSDP(sessionText(mediaLines));
  EXPECT_TRUE(offer);
  if (!offer) return {};
  auto mi = offer->Media("video");
  EXPECT_TRUE(mi);
  return mi ? *mi : MediaInfo{};
}

// The log lines written while the fixture runs, read back from its file.
class Negotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a temporary or a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "video-neg-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ASSERT_TRUE(logx::Init("info", dir.string(), true, false));
    // Leaves whatever was logged during setup out of the first log() result.
    mark();
  }
  void TearDown() override {
    // The log is closed and set up anew before its directory goes. The error_code overload keeps a
    // failed removal from throwing out of the teardown.
    logx::Close();
    logx::Init("info", "", false, true);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Starts a new stretch of lines for log().
  void mark() {
    // Closing first gets pending lines into the file before its size is taken. The tests go on
    // logging after this, so they rely on Close leaving the logger usable.
    logx::Close();
    std::error_code ec;
    const auto size = fs::file_size(dir / "sip-phone.log", ec);
    // A file that does not exist yet counts as empty, so the next log() reads from its start.
    from = ec ? 0 : size;
  }
  // The lines written since the last mark.
  std::string log() {
    logx::Close();
    std::ifstream in(dir / "sip-phone.log");
    std::stringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    // substr throws when the offset lies past the end, so a file shorter than the mark yields an
    // empty string instead.
    return from < all.size() ? all.substr(from) : std::string();
  }
  fs::path dir;
  // Byte offset into the log file where the current stretch begins.
  std::size_t from = 0;
};

TEST(UsableVideoCodecs, AlwaysTheWholeTableInOrder) {
  EXPECT_EQ(usableVideoCodecs(), media::VideoCodecTable());
}

TEST_F(Negotiation, OffersThatAreRefused) {
  struct Case {
    const char* name;
    std::optional<MediaInfo> offer;
    std::string warning;  // empty: no log line at all
  };
  MediaInfo noAddr = videoOf("m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n");
  // Parsed text would always carry the session's address, so it has to be taken out by hand to get
  // this case.
  noAddr.Addr.reset();
  // A missing section, port 0 or a missing address is refused silently. Only an offer with a
  // usable section but no common codec warns, naming every offered number in order.
  const Case cases[] = {
      {"no section", std::nullopt, ""},
      {"port 0", videoOf("m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"), ""},
      {"no connection address", noAddr, ""},
      {"static H.263 only", videoOf("m=video 5000 RTP/AVP 34\r\n"), "msg=无共同视频编解码器 对端支持=34"},
      {"unknown codecs only",
       videoOf("m=video 5000 RTP/AVP 96 97 34\r\na=rtpmap:96 AV1/90000\r\na=rtpmap:97 theora/90000\r\n"),
       "msg=无共同视频编解码器 对端支持=96,97,34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    videoAgreement a;
    EXPECT_FALSE(a.acceptOffer(c.offer ? &*c.offer : nullptr));
    EXPECT_FALSE(a.Available());
    EXPECT_FALSE(a.NegotiatedCodec());
    EXPECT_FALSE(a.answerSection("sendrecv", 40000, {}));
    // The callback runs even without an agreement and then sees null handlers, so callers must
    // check them before use.
    EXPECT_TRUE(a.withPayload([](const agreedPayload& p) { return p.pay == nullptr && p.dep == nullptr; }));
    const std::string text = log();
    if (c.warning.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // The trailing newline pins the end of the line: nothing may follow the list of numbers.
      EXPECT_NE(text.find("level=WARN " + c.warning + "\n"), std::string::npos) << text;
    }
  }
  // The refused section of the port-0 offer lists the offered numbers.
  auto offer = media::ParseSDP(sessionText("m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 VP8/90000\r\n"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(media::RejectedSection(*offer), "m=video 0 RTP/AVP 96 97\r\n");
}

// H264 is chosen although the offer lists VP8 first. The answer must use the peer's 126 for it,
// while the agreed codec remains the local table row with number 99.
TEST_F(Negotiation, IncomingH264UnderThePeersNumber) {
  const MediaInfo offer =
      videoOf("m=video 5000 RTP/AVP 96 126\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:126 H264/90000\r\n"
              "a=fmtp:126 packetization-mode=1\r\na=sendonly\r\n");
  videoAgreement a;
  ASSERT_TRUE(a.acceptOffer(&offer));
  EXPECT_TRUE(a.Available());
  ASSERT_TRUE(a.NegotiatedCodec());
  EXPECT_EQ(a.NegotiatedCodec()->PT, 99);  // the table row, not the wire number
  EXPECT_EQ(a.PeerPT(), 126);
  auto s = a.answerSection("recvonly", 40000, {"1 AES_CM_128_HMAC_SHA1_80 inline:key"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Codecs.size(), 1u);
  EXPECT_EQ(s->Codecs[0].PT, 126);
  EXPECT_EQ(s->Codecs[0].Encoding, "H264");
  // These are the local table's parameters, not an echo of the peer's, which held only
  // packetization-mode=1.
  EXPECT_EQ(s->Codecs[0].FMTP, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  EXPECT_EQ(s->Port, 40000);
  // RTCP takes the port after RTP: 40000 gives 40001.
  EXPECT_EQ(s->RTCPPort, 40001);
  EXPECT_EQ(s->Dir, "recvonly");
  EXPECT_EQ(s->Crypto, std::vector<std::string>{"1 AES_CM_128_HMAC_SHA1_80 inline:key"});
  EXPECT_TRUE(a.withPayload([](const agreedPayload& p) { return p.pay != nullptr && p.dep != nullptr; }));
  a.logOfferDone(offer);
  const std::string text = log();
  // The logged direction is the one the peer offered, not the recvonly of the answer.
  EXPECT_NE(text.find("msg=视频协商完成（呼入） codec=H264 peerPT=126 remote=10.0.0.1:5000 dir=sendonly 对端mode=1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("单 NAL"), std::string::npos) << text;
}

TEST_F(Negotiation, SingleNALNoticeOnIncomingOffers) {
  struct Case {
    const char* name;
    std::string media;
    bool notice;
  };
  // An offered H264 without fmtp is treated as mode 0 and draws the notice; other codecs have no
  // such mode.
  const Case cases[] = {
      {"mode 0", "m=video 5000 RTP/AVP 126\r\na=rtpmap:126 H264/90000\r\na=fmtp:126 packetization-mode=0\r\n", true},
      {"no fmtp reads as 0", "m=video 5000 RTP/AVP 126\r\na=rtpmap:126 H264/90000\r\n", true},
      {"mode 1", "m=video 5000 RTP/AVP 126\r\na=rtpmap:126 H264/90000\r\na=fmtp:126 packetization-mode=1\r\n", false},
      {"VP8 never", "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    const MediaInfo offer = videoOf(c.media);
    videoAgreement a;
    ASSERT_TRUE(a.acceptOffer(&offer));
    a.logOfferDone(offer);
    const std::string text = log();
    // Compares presence with the expectation, so a notice that should not appear fails as well as
    // a missing one.
    EXPECT_EQ(text.find("msg=\"对端声明 packetization-mode=0（单 NAL），本端按需仍用 FU-A 分片发送\"\n") != std::string::npos,
              c.notice)
        << text;
  }
}

TEST_F(Negotiation, AnswersAreTakenByTheirFirstNumber) {
  struct Case {
    const char* name;
    std::string media;
    std::string codec;  // empty: refused
    std::string log;    // a line the case must write; empty: none at all
  };
  // The first number is looked up among the local ones and its rtpmap is ignored: 100 means VP8
  // even when mapped to H264. An unknown first number refuses the answer, though a known 100
  // follows it. The spaces in "packetization-mode= 0 " must not hide the mode.
  const Case cases[] = {
      {"100 is VP8 whatever its rtpmap", "m=video 5000 RTP/AVP 100 99\r\na=rtpmap:100 H264/90000\r\n", "VP8",
       "msg=视频协商完成（呼出） codec=VP8 pt=100 remote=10.0.0.1:5000"},
      {"96 is unknown even as VP8", "m=video 5000 RTP/AVP 96 100\r\na=rtpmap:96 VP8/90000\r\n", "",
       "level=WARN msg=\"对端 answer 的视频负载类型未知\" pt=96"},
      {"port 0", "m=video 0 RTP/AVP 99\r\n", "", ""},
      {"H264 mode 0 notice", "m=video 5000 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\na=fmtp:99 packetization-mode= 0 \r\n",
       "H264", "msg=\"对端 answer 声明 packetization-mode=0（单 NAL），本端仍按需用 FU-A 分片发送\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    const MediaInfo answer = videoOf(c.media);
    videoAgreement a;
    const bool ok = a.acceptAnswer(&answer);
    EXPECT_EQ(ok, !c.codec.empty());
    if (ok) {
      EXPECT_EQ(a.NegotiatedCodec()->Name, c.codec);
      EXPECT_EQ(a.PeerPT(), answer.PTs.front());
      a.logAnswerDone(answer);
    }
    const std::string text = log();
    if (c.log.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.log), std::string::npos) << text;
    }
  }
  // No payload type and a missing H.264 mode: refused, resp. no notice.
  MediaInfo none = videoOf("m=video 5000 RTP/AVP 99\r\n");
  none.PTs.clear();
  videoAgreement a;
  EXPECT_FALSE(a.acceptAnswer(&none));
  EXPECT_FALSE(a.acceptAnswer(nullptr));
  // Unlike in an offer, a missing fmtp in an answer is not read as mode 0, so no notice is
  // expected.
  const MediaInfo plain = videoOf("m=video 5000 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n");
  ASSERT_TRUE(a.acceptAnswer(&plain));
  mark();
  a.logAnswerDone(plain);
  EXPECT_EQ(log().find("单 NAL"), std::string::npos);
}

// Follows one agreement through several answers: each accepted one replaces codec, number and
// handlers together, and a refused one changes none of them.
TEST(VideoAgreement, LaterAnswersReplaceFailedOnesKeep) {
  videoAgreement a;
  // The handlers are taken out of the callback only to compare their addresses, not to be used.
  auto handlers = [&] { return a.withPayload([](const agreedPayload& p) { return std::pair{p.pay, p.dep}; }); };
  // Both codecs packetize this same frame, so a difference in the payloads can only come from the
  // payload format.
  const Bytes frame(3000, 0x5a);
  auto payloads = [&] {
    return a.withPayload([&](const agreedPayload& p) { return p.pay->Payloads(frame, kMaxRTPPayload); });
  };
  const MediaInfo early = videoOf("m=video 5000 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\n");
  ASSERT_TRUE(a.acceptAnswer(&early));
  const auto first = handlers();
  const auto vp8 = payloads();
  // The same answer again still installs new handlers (the old ones live
  // until the new ones are in, so the addresses differ).
  ASSERT_TRUE(a.acceptAnswer(&early));
  const auto second = handlers();
  EXPECT_NE(second.first, first.first);
  EXPECT_NE(second.second, first.second);
  const MediaInfo final = videoOf("m=video 5002 RTP/AVP 101\r\na=rtpmap:101 VP9/90000\r\n");
  ASSERT_TRUE(a.acceptAnswer(&final));
  EXPECT_EQ(a.NegotiatedCodec()->Name, "VP9");
  EXPECT_EQ(a.PeerPT(), 101);
  EXPECT_NE(payloads(), vp8);  // the VP9 payload format now
  // Failed offers and answers leave the agreement as it was.
  const MediaInfo bad = videoOf("m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n");
  // Three kinds of refusal in a row: an answer with an unknown number, no offer at all, and an
  // offer without a common codec. VP9 under 101 must survive them all and still be answerable.
  EXPECT_FALSE(a.acceptAnswer(&bad));
  EXPECT_FALSE(a.acceptOffer(nullptr));
  const MediaInfo none = videoOf("m=video 5000 RTP/AVP 34\r\n");
  EXPECT_FALSE(a.acceptOffer(&none));
  EXPECT_EQ(a.NegotiatedCodec()->Name, "VP9");
  EXPECT_EQ(a.PeerPT(), 101);
  auto s = a.answerSection("sendrecv", 40000, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Codecs[0].PT, 101);
  EXPECT_EQ(s->Codecs[0].FMTP, "");
}

}  // namespace
}  // namespace video
