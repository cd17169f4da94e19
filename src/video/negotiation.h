#pragma once
// The video codec agreement of one call: the codec chosen from a peer's
// offer or taken from a peer's answer, the payload type used on the wire,
// the format parameters of the phone's answer, and the packetizer and
// depacketizer of that codec. The video engine owns one videoAgreement and
// wraps its offer and answer handling around it:
//
//   ApplyOffer:  acceptOffer -> SRTP check of the section -> remote end,
//                hole punch, state callback -> logOfferDone
//   ApplyAnswer: acceptAnswer -> SRTP check -> remote end ... -> logAnswerDone
//
// A failed accept never clears an earlier agreement. Every agreement, even
// one equal to the last, installs a new packetizer and depacketizer; the
// decoder, the encoders and the reception state are not touched here.
//
// Threads: negotiation runs on the SIP user agent's tasks while the media
// tasks read the agreement; a shared mutex guards it, so a reader sees
// either the old codec with its handlers or the new one with its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "media/sdp.h"
#include "media/video_offer.h"
#include "video/payload.h"

namespace video {

// The table rows the phone can use, in table order: a row is kept when an
// encoder of it can be made (EncoderAvailable, probed at every call) or
// when it can be decoded, which all four rows can.
std::vector<media::VideoCodec> usableVideoCodecs();

// The codec chosen from a peer's offer among the usable codecs.
std::optional<media::videoChoice> negotiateVideo(const media::MediaInfo& offer);

// The agreed codec with its payload handlers, as a media task sees it.
struct agreedPayload {
  const media::VideoCodec& codec;
  std::uint8_t peerPT;
  videoPacketizer* pay;    // nullptr before an agreement
  videoDepacketizer* dep;  // nullptr before an agreement
};

class videoAgreement {
 public:
  // An incoming offer's video section: false at once, with no log, for no
  // section, a refused one (port 0) or one without a connection address;
  // false with the warning "无共同视频编解码器" when no usable codec is
  // offered; otherwise the agreement is recorded and true returned.
  bool acceptOffer(const media::MediaInfo* offer);
  // The answer to the phone's offer: false with no log for no section, a
  // refused one, one without address or without payload types; the answer's
  // first payload type must be a table number (its rtpmap is not read),
  // else the warning "对端 answer 的视频负载类型未知". The agreement is that
  // row under that number, answered with the row's own format parameters.
  bool acceptAnswer(const media::MediaInfo* answer);

  // The info lines once an accepted offer or answer is applied: the
  // agreement, the remote end and what the peer said of its H.264
  // packetization mode (sending fragments large NAL units whatever it says).
  void logOfferDone(const media::MediaInfo& offer) const;
  void logAnswerDone(const media::MediaInfo& answer) const;

  // Records an agreement and installs new payload handlers for its codec.
  void setNegotiated(const media::VideoCodec& codec, std::uint8_t peerPT, std::string answerFMTP);

  bool Available() const;
  // The table row agreed on (its PT is the phone's number, not the wire's).
  std::optional<media::VideoCodec> NegotiatedCodec() const;
  std::uint8_t PeerPT() const;

  // The phone's answer section; nothing before an agreement.
  std::optional<media::sdpSection> answerSection(std::string_view dir, int port, std::vector<std::string> crypto) const;

  // Runs f(const agreedPayload&) under the read lock and returns its result.
  template <class F>
  auto withPayload(F&& f) const {
    std::shared_lock lock(codecMu);
    return f(agreedPayload{codec, peerPT, pay.get(), dep.get()});
  }

 private:
  mutable std::shared_mutex codecMu;
  media::VideoCodec codec;  // empty Name: nothing agreed
  std::uint8_t peerPT = 0;
  std::string answerFMTP;
  std::unique_ptr<videoPacketizer> pay;
  std::unique_ptr<videoDepacketizer> dep;
};

}  // namespace video
