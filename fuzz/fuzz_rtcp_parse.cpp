// RTCP datagrams from the network into the compound parser. Whatever parses
// is written again (members that cannot be encoded are left out); that
// encoding must parse and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "media/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace media;
  auto pkts = parseRTCPCompound(std::span<const std::uint8_t>(data, size));
  if (!pkts) return 0;
  std::vector<rtcpPacket> known;
  for (auto& p : *pkts) {
    if (!std::holds_alternative<rtcpOther>(p)) known.push_back(std::move(p));
  }
  if (known.empty()) return 0;
  auto once = marshalRTCPCompound(known);
  if (!once) std::abort();
  auto again = parseRTCPCompound(*once);
  if (!again || again->size() != known.size()) std::abort();
  auto twice = marshalRTCPCompound(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
