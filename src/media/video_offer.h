#pragma once
// The video codecs of the phone's SDP and the choice of one of them: the
// fixed codec table, the codec picked from a peer's offer, the format
// parameters of the answer, and the video sections of the phone's own offer
// and answer. Nothing here touches an encoder: the caller passes the list of
// usable codecs (video::usableVideoCodecs probes the encoders), so the media
// module stays free of the video libraries.
//
// Codec names are compared exactly, except against a peer's rtpmap encoding
// (MediaInfo::EncodingMatches, case-insensitive). The phone's preference
// order decides which codec is taken, not the peer's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/sdp.h"

namespace media {

// One row of the video codec table.
struct VideoCodec {
  std::string Name;   // RTP encoding name as in "a=rtpmap"
  std::uint8_t PT = 0;  // the payload type the phone proposes
  int ClockRate = 90000;
  std::string FMTP;  // format parameters of the phone's offer; empty: none

  bool operator==(const VideoCodec&) const = default;
};

// The table, in preference order: H264 99, VP8 100, VP9 101, H263-1998 98.
const std::vector<VideoCodec>& VideoCodecTable();

// True for the four table names, which the decoders all read.
bool videoCodecDecodable(std::string_view name);

// The table row whose PT equals pt.
std::optional<VideoCodec> videoCodecByPT(std::uint8_t pt);

// The format parameters the phone answers for codec c: its own FMTP, with
// the value of "packetization-mode" taken from the peer's fmtp for peerPT
// when the peer gives one and c's FMTP carries the parameter (H264 only).
std::string answerVideoFMTP(const VideoCodec& c, const MediaInfo& offer, std::uint8_t peerPT);

// What a peer's offer and the phone agreed on.
struct videoChoice {
  VideoCodec codec;  // the table row
  std::uint8_t peerPT = 0;  // the peer's number for it, used on the wire
  std::string answerFMTP;
};

// For each usable codec in order, the first payload type of the offer's
// m-line whose rtpmap encoding names it; nothing when no pair matches. A
// payload type without an rtpmap line never matches.
std::optional<videoChoice> negotiateVideo(const MediaInfo& offer, const std::vector<VideoCodec>& usable);

// The phone's video offer section: one entry per usable codec in order, RTCP
// on port + 1, the direction word unchanged. Nothing when usable is empty.
std::optional<sdpSection> videoOfferSection(const std::vector<VideoCodec>& usable, int port, std::string_view dir,
                                            std::vector<std::string> crypto);

// The phone's video answer section: the agreed codec alone under the peer's
// payload type, with answerFMTP (the row's FMTP when that is empty).
sdpSection videoAnswerSection(const VideoCodec& codec, std::uint8_t peerPT, std::string_view answerFMTP, int port,
                              std::string_view dir, std::vector<std::string> crypto);

}  // namespace media
