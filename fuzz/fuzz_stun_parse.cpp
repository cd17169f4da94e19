// A STUN answer as it may arrive from the network: the reader must not
// crash, must take an answer only for its own transaction id, and an
// address it gives must be an IP text the system reads back.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sip/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  // The datagram's own id, so that most inputs get past the id check.
  sip::stun::TxID id{};
  if (size >= 20) std::memcpy(id.data(), data + 8, id.size());
  if (auto a = sip::stun::ParseAnswer(d, id)) {
    if (size < 20 || size > sip::stun::kMaxMessage) std::abort();
    if (!a->mapped.empty()) {
      unsigned char buf[16];
      if (::inet_pton(AF_INET, a->mapped.c_str(), buf) != 1 && ::inet_pton(AF_INET6, a->mapped.c_str(), buf) != 1)
        std::abort();
    }
    if (!a->success && a->errorCode != 0 && (a->errorCode < 300 || a->errorCode > 699)) std::abort();
    // Another transaction's answer is none of ours.
    sip::stun::TxID other = id;
    other[0] ^= 0xff;
    if (sip::stun::ParseAnswer(d, other)) std::abort();
  }
  return 0;
}
