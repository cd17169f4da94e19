/*
 * Keeps the fixed list of video codecs and turns it into SDP: a section offering the usable
 * codecs, or the one codec and parameter string that answer a peer's offer. For an answer,
 * negotiateVideo picks the codec and the peer's payload type and gets the parameters from
 * answerVideoFMTP; its videoChoice holds what videoAnswerSection then takes. Both section builders
 * start from videoSection and add their codecs. The table is constant once built, so the calls
 * share no changing state.
 */
#include "media/video_offer.h"

#include <algorithm>

#include "base/text.h"

namespace media {

namespace {

// A peer's packetization mode goes back into our own answer only as a plain
// decimal number: anything else (blanks, control bytes, other text) would
// put the peer's bytes into our SDP, and the table value is answered instead.
bool plainNumber(std::string_view v) {
  // The digit limit also bounds how much of the peer's text is copied: "0" passes, while "", "-1"
  // and "1;x=2" do not.
  return !v.empty() && v.size() <= 9 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A video section without codecs: RTCP on the next port.
sdpSection videoSection(int port, std::string_view dir, std::vector<std::string> crypto) {
  sdpSection s;
  s.Kind = "video";
  s.Port = port;
  s.RTCPPort = port + 1;
  s.Dir = std::string(dir);
  s.Crypto = std::move(crypto);
  return s;
}

}  // namespace

const std::vector<VideoCodec>& VideoCodecTable() {
  static const std::vector<VideoCodec> table{
      {"H264", 99, 90000, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"},
      {"VP8", 100, 90000, ""},
      {"VP9", 101, 90000, ""},
      {"H263-1998", 98, 90000, "CIF=1;QCIF=1"},
  };
  return table;
}

bool videoCodecDecodable(std::string_view name) {
  return name == "VP8" || name == "VP9" || name == "H264" || name == "H263-1998";
}

// Looks up the phone's own numbers. A peer may number its codecs differently, so negotiateVideo
// goes by encoding name instead.
std::optional<VideoCodec> videoCodecByPT(std::uint8_t pt) {
  for (const auto& c : VideoCodecTable()) {
    if (c.PT == pt) return c;
  }
  return std::nullopt;
}

std::string answerVideoFMTP(const VideoCodec& c, const MediaInfo& offer, std::uint8_t peerPT) {
  constexpr std::string_view kKey = "packetization-mode";
  auto [peerValue, found] = offer.FmtpParam(peerPT, kKey);
  const std::string_view value = base::Trim(peerValue);
  if (!found || c.FMTP.find("packetization-mode=") == std::string::npos || !plainNumber(value)) return c.FMTP;
  std::string out;
  std::string_view rest = c.FMTP;
  for (bool first = true;; first = false) {
    const std::size_t semi = rest.find(';');
    // Without a further semicolon semi is npos and substr takes the whole rest, so the last item
    // is still handled before the loop ends. A peer value of 0 turns the H264 row into
    // profile-level-id=42e01f;packetization-mode=0;level-asymmetry-allowed=1.
    std::string_view item = rest.substr(0, semi);
    if (!first) out += ';';
    if (base::AsciiIEquals(base::Trim(item.substr(0, item.find('='))), kKey)) {
      out += "packetization-mode=";
      out += value;
    } else {
      out += item;
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return out;
}

std::optional<videoChoice> negotiateVideo(const MediaInfo& offer, const std::vector<VideoCodec>& usable) {
  // The phone's codecs form the outer loop: with H264 before VP8 in usable, an offer that lists
  // VP8 first still gets H264.
  for (const auto& c : usable) {
    for (auto pt : offer.PTs) {
      if (!offer.EncodingMatches(pt, c.Name)) continue;
      return videoChoice{c, pt, answerVideoFMTP(c, offer, pt)};
    }
  }
  return std::nullopt;
}

std::optional<sdpSection> videoOfferSection(const std::vector<VideoCodec>& usable, int port, std::string_view dir,
                                            std::vector<std::string> crypto) {
  if (usable.empty()) return std::nullopt;
  sdpSection s = videoSection(port, dir, std::move(crypto));
  for (const auto& c : usable) s.Codecs.push_back(sdpCodec{c.PT, c.Name, c.ClockRate, 0, c.FMTP});
  return s;
}

sdpSection videoAnswerSection(const VideoCodec& codec, std::uint8_t peerPT, std::string_view answerFMTP, int port,
                              std::string_view dir, std::vector<std::string> crypto) {
  sdpSection s = videoSection(port, dir, std::move(crypto));
  s.Codecs.push_back(
      sdpCodec{peerPT, codec.Name, codec.ClockRate, 0, answerFMTP.empty() ? codec.FMTP : std::string(answerFMTP)});
  return s;
}

}  // namespace media
