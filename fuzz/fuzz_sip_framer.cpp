// A TCP/TLS byte stream: the first input byte picks the read size, the rest
// is fed to a StreamFramer in reads of that size, draining after each. The
// frames must be the same as when the whole stream arrives in one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sipstack/parser.h"

using namespace sipstack;

namespace {

std::vector<std::string> Frames(std::string_view in, std::size_t chunk, bool& broken) {
  ParseLimits limits;
  limits.maxMessageBytes = 4096;  // small, so the size limits are reached too
  StreamFramer f(limits);
  std::vector<std::string> out;
  broken = false;
  for (std::size_t i = 0; i < in.size(); i += chunk) {
    if (!f.Feed(in.substr(i, chunk))) {
      broken = true;
      return out;
    }
    for (;;) {
      auto r = f.Next();
      if (!r) {
        if (f.Broken()) {
          broken = true;
          return out;
        }
        out.emplace_back("<unparsable>");
        continue;
      }
      if (!*r) break;
      out.push_back(AsMessage(**r).String());
    }
  }
  (void)f.TakePings();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  bool brokenChunked = false;
  bool brokenWhole = false;
  auto chunked = Frames(in, chunk, brokenChunked);
  auto whole = Frames(in, in.empty() ? 1 : in.size(), brokenWhole);
  if (!brokenChunked && !brokenWhole && chunked != whole) std::abort();
  return 0;
}
