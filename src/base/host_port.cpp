/*
 * Splits by position alone, leaving host and port unchecked, into views that hold only while the
 * caller's text lives.
 */
#include "base/host_port.h"

namespace base {

std::optional<HostPort> SplitHostPort(std::string_view text, HostColon colon) {
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.bracketed = true;
    // For "[::1]:80" close is 4, so the host is the 3 characters from index 1.
    hp.host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return hp;
    if (after.front() != ':') {
      hp.stray = after;
      return hp;
    }
    hp.hasPort = true;
    hp.port = after.substr(1);
    return hp;
  }
  // Without brackets, "::1" splits at its last colon into host ":" and port "1".
  const auto at = colon == HostColon::kLast ? text.rfind(':') : text.find(':');
  if (at == std::string_view::npos) {
    hp.host = text;
    return hp;
  }
  hp.host = text.substr(0, at);
  hp.hasPort = true;
  hp.port = text.substr(at + 1);
  return hp;
}

}  // namespace base
