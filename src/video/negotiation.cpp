/*
 * Settles which video codec a call uses and under which payload type, and keeps that agreement for
 * the media tasks. An offer is matched against the codecs this phone can encode or decode, an
 * answer is looked up by its first payload type, and both paths end in setNegotiated, which alone
 * writes the guarded fields. The reading methods share codecMu, so they may overlap each other but
 * not the swap. An empty codec name means that nothing has been agreed.
 */
#include "video/negotiation.h"

#include <mutex>
#include <sstream>

#include "logx/log.h"
#include "media/offer.h"
#include "video/codec.h"

namespace video {

namespace {

// "192.0.2.1:5004", "[2001:db8::1]:5004".
std::string remoteText(const media::MediaInfo& mi) {
  if (!mi.Addr) return {};
  std::ostringstream out;
  out << *mi.Addr;
  return out.str();
}

// The null test must stay first, since the other three read through the pointer.
bool usableSection(const media::MediaInfo* mi) { return mi && !mi->Rejected && mi->Port != 0 && mi->Addr; }

}  // namespace

std::vector<media::VideoCodec> usableVideoCodecs() {
  std::vector<media::VideoCodec> out;
  for (const auto& c : media::VideoCodecTable()) {
    const bool encodable = EncoderAvailable(c.Name);
    // One direction is enough: a codec with no working encoder stays in the list as long as it can
    // be decoded.
    if (encodable || media::videoCodecDecodable(c.Name)) out.push_back(c);
  }
  return out;
}

std::optional<media::videoChoice> negotiateVideo(const media::MediaInfo& offer) {
  return media::negotiateVideo(offer, usableVideoCodecs());
}

bool videoAgreement::acceptOffer(const media::MediaInfo* offer) {
  if (!usableSection(offer)) return false;
  auto choice = negotiateVideo(*offer);
  if (!choice) {
    logx::Warn("无共同视频编解码器", {{"对端支持", media::ptListString(offer->PTs)}});
    return false;
  }
  setNegotiated(choice->codec, choice->peerPT, std::move(choice->answerFMTP));
  return true;
}

bool videoAgreement::acceptAnswer(const media::MediaInfo* answer) {
  if (!usableSection(answer) || answer->PTs.empty()) return false;
  // front() is defined only because the test above has refused an empty list.
  const std::uint8_t pt = answer->PTs.front();
  auto row = media::videoCodecByPT(pt);
  if (!row) {
    logx::Warn("对端 answer 的视频负载类型未知", {{"pt", pt}});
    return false;
  }
  setNegotiated(*row, pt, row->FMTP);
  return true;
}

void videoAgreement::logOfferDone(const media::MediaInfo& offer) const {
  // Held to the end so that codec and peerPT come from one agreement. codecMu is not recursive: do
  // not call Available, PeerPT or another locking method from here.
  std::shared_lock lock(codecMu);
  const int mode = offer.PacketizationMode(peerPT);
  logx::Info("视频协商完成（呼入）", {{"codec", codec.Name},
                                     {"peerPT", peerPT},
                                     {"remote", remoteText(offer)},
                                     {"dir", offer.Dir},
                                     {"对端mode", mode}});
  if (codec.Name == "H264" && mode == 0) {
    logx::Info("对端声明 packetization-mode=0（单 NAL），本端按需仍用 FU-A 分片发送");
  }
}

void videoAgreement::logAnswerDone(const media::MediaInfo& answer) const {
  std::shared_lock lock(codecMu);
  logx::Info("视频协商完成（呼出）", {{"codec", codec.Name}, {"pt", peerPT}, {"remote", remoteText(answer)}});
  auto [mode, found] = answer.FmtpParam(peerPT, "packetization-mode");
  // Only the view is trimmed, so a value of " 0" still compares equal to "0" below.
  std::string_view v = mode;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (found && v == "0" && codec.Name == "H264") {
    logx::Info("对端 answer 声明 packetization-mode=0（单 NAL），本端仍按需用 FU-A 分片发送");
  }
}

void videoAgreement::setNegotiated(const media::VideoCodec& c, std::uint8_t pt, std::string fmtp) {
  // Both handlers are built before the lock is taken: readers do not wait for it, and if building
  // throws, the earlier agreement is untouched. Keep these locals declared above the lock, because
  // reverse destruction order is what releases the mutex before they go.
  auto newPay = newVideoPacketizer(c.Name);
  auto newDep = newVideoDepacketizer(c.Name);
  std::unique_lock lock(codecMu);
  codec = c;
  peerPT = pt;
  answerFMTP = std::move(fmtp);
  pay.swap(newPay);
  dep.swap(newDep);
  // the old handlers are freed after the lock, outside every reader's view
}

bool videoAgreement::Available() const {
  std::shared_lock lock(codecMu);
  return !codec.Name.empty();
}

std::optional<media::VideoCodec> videoAgreement::NegotiatedCodec() const {
  std::shared_lock lock(codecMu);
  if (codec.Name.empty()) return std::nullopt;
  return codec;
}

std::uint8_t videoAgreement::PeerPT() const {
  std::shared_lock lock(codecMu);
  // Reads 0 before an agreement. Codec and number fetched by two separate calls may straddle a
  // renegotiation; withPayload gives a matching pair.
  return peerPT;
}

std::optional<media::sdpSection> videoAgreement::answerSection(std::string_view dir, int port,
                                                               std::vector<std::string> crypto) const {
  std::shared_lock lock(codecMu);
  if (codec.Name.empty()) return std::nullopt;
  return media::videoAnswerSection(codec, peerPT, answerFMTP, port, dir, std::move(crypto));
}

}  // namespace video
