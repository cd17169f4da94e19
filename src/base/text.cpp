/*
 * Folds letter case, trims and percent-decodes text byte by byte. The prefix test rests on the
 * equality test, which folds both sides with the header's one-character function. The decoder has
 * each '%' checked for two hex digits before it converts them, so one malformed escape ends the
 * whole decoding.
 */
#include "base/text.h"

namespace base {

std::string_view Trim(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  // An empty `s`, or one made up of `chars` alone, must stop here: substr throws when its start is
  // npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool AsciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool AsciiIStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiIEquals(s.substr(0, prefix.size()), prefix);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPercentEscape(std::string_view s, std::size_t i) {
  // The bound keeps both digits inside `s`: "%41" at 0 passes with 2 < 3, while "%4" fails before
  // a digit is read.
  return i + 2 < s.size() && s[i] == '%' && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0;
}

std::optional<std::string> PercentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (!IsPercentEscape(s, i)) return std::nullopt;
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace base
