#pragma once
// Small ASCII text helpers shared by the message layer and the user agent;
// letter case and percent-decoding are base's (`base/text.h`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace sipstack::text {

// SIP's linear white space, without the \v and \f of C's isspace.
inline constexpr std::string_view kLinearSpace = " \t\r\n";

inline bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::string_view Trim(std::string_view s) { return base::Trim(s, kLinearSpace); }

inline bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3261 token characters.
inline bool IsTokenChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
      return true;
    default:
      return false;
  }
}

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// A whole non-negative decimal number that fits `max`; nullopt otherwise.
inline std::optional<std::uint64_t> ParseUint(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Splits `s` at `sep` outside "quoted strings" (with \ escapes) and <...>.
// Pieces are returned untrimmed; empty pieces kept.
std::vector<std::string_view> SplitOutside(std::string_view s, char sep);

// Reads a quoted string starting at s[0] == '"'. Gives the unescaped text
// and sets `consumed` to the bytes used (including both quotes); nullopt
// when unterminated.
std::optional<std::string> ReadQuoted(std::string_view s, std::size_t& consumed);

// Parses ";a=b;c;d=\"x;y\"" style parameter text (leading ';' optional) into
// name/value pairs, values kept raw (quotes included). False on an empty
// or malformed name.
struct RawParam {
  std::string_view name;
  std::optional<std::string_view> value;
};
bool SplitParams(std::string_view s, std::vector<RawParam>& out);

}  // namespace sipstack::text
