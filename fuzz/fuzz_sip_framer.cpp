// A TCP/TLS byte stream: the first input byte picks the read size, the rest
// is fed to one StreamFramer in reads of that size, draining after each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sipstack/parser.h"

using namespace sipstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  ParseLimits limits;
  limits.maxMessageBytes = 4096;  // small, so the size limits are reached too
  StreamFramer f(limits);
  for (std::size_t i = 0; i < in.size(); i += chunk) {
    if (!f.Feed(in.substr(i, chunk))) break;
    for (int n = 0; n < 1000; ++n) {
      auto r = f.Next();
      if (!r) {
        if (f.Broken()) return 0;
        continue;
      }
      if (!*r) break;
      (void)AsMessage(**r).String();
    }
  }
  (void)f.TakePings();
  return 0;
}
