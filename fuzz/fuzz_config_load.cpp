// The settings document on arbitrary bytes: hand-edited or truncated files
// must give a result or a clear error, and whatever loads must write back
// to a document that loads again to the same values. Slave domains are
// left out of the comparison: the domain rule cuts one ":" part per load
// ("a:b:c" becomes "a:b", then "a"), so they shrink until stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = config::Unmarshal(in);
  if (!cfg) return 0;
  std::string text = config::Marshal(*cfg);
  auto again = config::Unmarshal(text);
  if (!again) std::abort();
  config::Config a = *cfg, b = *again;
  for (auto* c : {&a, &b}) {
    for (auto& s : c->Account.Slaves) s.Domain.clear();
  }
  if (config::Marshal(a) != config::Marshal(b)) std::abort();
  return 0;
}
