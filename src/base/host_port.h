#pragma once
// "host[:port]" with an IPv6 address in brackets ("[v6]:port"), taken apart
// in one place. Each caller keeps its own rules for what the parts may hold.

#include <optional>
#include <string_view>

namespace base {

// The parts of a "host[:port]" text, each a view into it.
struct HostPort {
  std::string_view host;   // the host, without its brackets
  std::string_view port;   // the text after the port's colon, unchecked (may be empty)
  bool bracketed = false;  // the host was written in brackets
  bool hasPort = false;    // a port's colon followed the host
  std::string_view stray;  // what follows "]" when it is not ":port"; then there is no port
};

// Where a host without brackets ends when it holds colons itself.
enum class HostColon {
  kLast,   // at the last colon: "a:b:80" is host "a:b", port "80"
  kFirst,  // at the first colon: "a:b:80" is host "a", port "b:80"
};

// Splits "host", "host:port", "[v6]" and "[v6]:port". Nothing when a
// leading "[" is never closed.
std::optional<HostPort> SplitHostPort(std::string_view text, HostColon colon = HostColon::kLast);

}  // namespace base
