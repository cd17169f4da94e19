// Secret masking and line quoting on arbitrary bytes: SIP traces and log
// values come from the network and from launch links.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "logx/crash.h"
#include "logx/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string masked = logx::MaskSecrets(in);
  (void)logx::FormatLine(std::chrono::system_clock::time_point{}, logx::Level::Info, masked, {{"v", in}});
  (void)logx::hasCrashContent(in);
  return 0;
}
