// Datagrams from the network into the SRTP layer of an agreed call, one
// agreement per suite. The first byte picks the suite (low bits) and what
// the rest is: an SRTP packet, an SRTCP packet, a remote a=crypto value, or
// a plain RTP packet that is protected and then damaged at the position
// the second byte names before it is unprotected again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "logx/log.h"
#include "media/rtp.h"
#include "media/srtp.h"

namespace {

struct agreed {
  std::unique_ptr<media::cryptoState> tx, rx;
};

std::vector<agreed>& pairs() {
  static auto* all = [] {
    logx::SetLevel("error");
    auto* v = new std::vector<agreed>;
    for (std::size_t i = 0; i < media::cryptoSuites().size(); ++i) {
      agreed a{std::make_unique<media::cryptoState>(), std::make_unique<media::cryptoState>()};
      a.tx->setPolicy(media::SRTPPolicy::Preferred);
      a.rx->setPolicy(media::SRTPPolicy::Supported);
      if (!a.rx->applyRemoteOffer({a.tx->offerLines()[i]})) std::abort();
      if (!a.tx->applyRemoteAnswer(a.rx->answerLines())) std::abort();
      if (!a.tx->active() || !a.rx->active()) std::abort();
      v->push_back(std::move(a));
    }
    return v;
  }();
  return *all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace media;
  if (size < 2) return 0;
  auto& ps = pairs();
  auto& p = ps[(data[0] & 0x0f) % ps.size()];
  std::span<const std::uint8_t> body(data + 1, size - 1);
  switch ((data[0] >> 4) & 3) {
    case 0: {
      auto h = parseRTP(body);
      if (h) (void)p.rx->unprotectRTP(body, h->header);
      break;
    }
    case 1:
      (void)p.rx->unprotectRTCPPkt(body);
      break;
    case 2: {
      auto pc = parseCryptoAttr(std::string(body.begin(), body.end()));
      if (pc && pc->key.size() + pc->salt.size() != pc->suite.keyLen + pc->suite.saltLen) std::abort();
      break;
    }
    case 3: {
      auto pos = body[0];
      auto pkt = body.subspan(1);
      auto h = parseRTP(pkt);
      if (!h) break;
      auto enc = p.tx->protectRTP(pkt, h->header);
      if (!enc) break;
      auto damaged = *enc;
      damaged[pos % damaged.size()] ^= 0x01;
      if (auto dh = parseRTP(damaged)) {
        // A damaged packet must never authenticate.
        if (p.rx->unprotectRTP(damaged, dh->header)) std::abort();
      }
      break;
    }
  }
  return 0;
}
