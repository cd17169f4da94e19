// Remote SDP text: the reader, every lookup the user agent makes, and the
// audio and video negotiation (without an engine, so no hole punch goes
// anywhere). A video answer written from the peer's offer must stay one
// section of our own text: no line break may come from the peer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logx/log.h"
#include "media/offer.h"
#include "media/video_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace media;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<codecPT> local = [] {
    logx::SetLevel("error");
    std::vector<codecPT> items;
    for (const auto& c : CodecTable()) items.push_back({c, c->PayloadType()});
    return items;
  }();
  (void)peerDTMFPT(text);
  (void)SDPDirectionFor(text, "video");
  auto offer = ParseSDP(text);
  if (!offer) return 0;
  (void)RejectedSection(*offer);
  (void)offer->Has("audio");
  for (const char* kind : {"audio", "video"}) {
    auto mi = offer->Media(kind);
    if (!mi) continue;
    for (auto pt : mi->PTs) {
      (void)mi->EncodingOf(pt);
      (void)mi->PacketizationMode(pt);
      (void)mi->FmtpParam(pt, "profile-level-id");
    }
  }
  (void)negotiateMedia(offer->Desc(), local);
  if (auto video = offer->Media("video")) {
    if (auto choice = negotiateVideo(*video, VideoCodecTable())) {
      const sdpSection s = videoAnswerSection(choice->codec, choice->peerPT, choice->answerFMTP, 4000, "sendrecv", {});
      const std::string text = buildSDP(1, "127.0.0.1", {s});
      const std::string_view body = std::string_view(text).substr(text.find("m=video"));
      // m, rtpmap, fmtp (H264, H263-1998 only), rtcp and direction lines
      const std::size_t want = s.Codecs[0].FMTP.empty() ? 4 : 5;
      std::size_t cr = 0, lf = 0, crlf = 0;
      for (std::size_t i = 0; i < body.size(); ++i) {
        cr += body[i] == '\r';
        lf += body[i] == '\n';
        crlf += body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n';
      }
      if (cr != want || lf != want || crlf != want) __builtin_trap();
    }
  }
  return 0;
}
