// Remote SDP text: the reader, every lookup the user agent makes, and the
// audio negotiation (without an engine, so no hole punch goes anywhere).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logx/log.h"
#include "media/offer.h"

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
  return 0;
}
