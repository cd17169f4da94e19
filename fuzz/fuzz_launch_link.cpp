// Launch links come from web pages and other programs: parsing, password
// removal and the in-place overwrite must never crash and must agree on
// where the passwords are.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string arg(reinterpret_cast<const char*>(data), size);
  if (arg.find('\0') != std::string::npos) return 0;  // argv strings hold no NUL
  const auto link = protocol::SplitURL(arg);
  (void)protocol::splitServerPort(arg);
  (void)protocol::IsHTTPSURL(arg);
  if (!link) return 0;
  const auto parsed = protocol::ParseSipURL(*link);

  // A link without its passwords carries none.
  if (auto stripped = protocol::ParseSipURL(*protocol::SplitURL(protocol::StripPassword(arg)));
      stripped && !stripped->Password.empty()) {
    std::abort();
  }
  // The overwritten argument keeps its length and its account.
  std::string prog = "phone", copy = arg;
  std::vector<char*> argv = {prog.data(), copy.data()};
  protocol::ScrubArgv(2, argv.data());
  if (copy.size() != arg.size()) std::abort();
  if (parsed && !parsed->Password.empty()) {
    auto scrubbed = protocol::ParseSipURL(*protocol::SplitURL(copy));
    if (!scrubbed || scrubbed->Server != parsed->Server) std::abort();
    if (scrubbed->Password.find_first_not_of('*') != std::string::npos) std::abort();
  }
  return 0;
}
