#pragma once
// Audio offer and answer: which codecs the phone offers, which one it picks
// from a remote offer or answer, and the complete multi-section SDP (audio
// plus an optional video section) that the SIP user agent sends.
//
// The Engine methods SDPOffer... SDPApplyAnswer (engine.h) are defined in
// offer.cpp beside the package functions below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/engine.h"
#include "media/sdp.h"

namespace media {

// The video engine as the SDP writer sees it.
class videoSections {
 public:
  virtual ~videoSections() = default;
  // The video offer section, or nothing when no codec is usable.
  virtual std::optional<sdpSection> offerSection(std::string_view dir) = 0;
  // The video answer section, or nothing when no codec has been agreed.
  virtual std::optional<sdpSection> answerSection(std::string_view dir) = 0;
};

// The offer of an INVITE or re-INVITE: audio with every local codec and the
// given direction, then the video engine's section when it gives one.
std::string SDPOfferFor(Engine& audio, videoSections* video, std::string_view audioDir, std::string_view videoDir);

// A later offer in a session the peer's offer `first` opened: one section
// for each of that offer's, in its place (RFC 3264 §8: none may go or
// move). The first audio section offers every local codec with audioDir,
// the first video section is the video engine's offer while the call has
// one; every other section goes again refused (port 0).
std::string SDPReofferFor(Engine& audio, videoSections* video, const Offer& first, std::string_view audioDir,
                          std::string_view videoDir);

// The answer to a (possibly multi-section) remote offer: one section for
// each of the offer's, in its order (RFC 3264 §6). The first audio section
// is written with audioPT's codec and "sendrecv", the first video section
// with the video engine's answer; every other section, and a video section
// no engine answers, goes back refused (port 0).
std::string SDPAnswerFor(Engine& audio, videoSections* video, const Offer* offer, std::uint8_t audioPT,
                         std::string_view videoDir);

// The local codec a format of a remote audio section names: by its rtpmap
// encoding, or by its static payload type when it has no rtpmap line.
std::shared_ptr<Codec> localCodecFor(const MediaInfo& mi, std::uint8_t pt, const std::vector<codecPT>& local);

// The codec chosen from a remote offer: local list order first.
std::optional<codecPT> matchAudioCodec(const MediaInfo& mi, const std::vector<codecPT>& local);

// The formats of a remote answer to our offer that name a local codec, in
// the answer's order: the first one is the codec we send (the answerer's
// preference picks, RFC 3264), every one of them may arrive.
std::vector<codecPT> answerCodecs(const MediaInfo& mi, const std::vector<codecPT>& local);

// A telephone-event format of a remote section: payload type and clock rate.
struct eventFormat {
  std::uint8_t pt = 0;
  int rate = 8000;
};
// The telephone-event formats of a section, in m-line order.
std::vector<eventFormat> telephoneEvents(const MediaInfo& mi);

// Payload types as decimal numbers joined by ",".
std::string ptListString(const std::vector<std::uint8_t>& pts);

struct negotiatedMedia {
  boost::asio::ip::udp::endpoint remote;
  codecPT item;
  std::vector<codecPT> received;  // formats the peer may send, item first
  int rtcpPort = 0;
  MediaInfo info;
};

// Negotiates the audio section of a parsed remote offer, or with isAnswer
// of a remote answer to our offer. Errors: those of mediaInfoOf,
// "对端拒绝了音频媒体", "无共同编解码器（对端支持: %s）".
base::Result<negotiatedMedia> negotiateMedia(const sdpSessionDesc& sd, const std::vector<codecPT>& local,
                                             bool isAnswer = false);

}  // namespace media
