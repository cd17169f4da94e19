/*
 * Splits SIP header text without allocating for the pieces: the string_views returned by
 * SplitOutside and stored by SplitParams point into the caller's buffer, which must outlive them.
 * SplitParams cuts at semicolons through SplitOutside; ReadQuoted is separate and copies, since
 * unescaping changes the bytes.
 */
#include "sipstack/text.h"

namespace sipstack::text {

std::vector<std::string_view> SplitOutside(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool inQuote = false;
  // Depth of open angle brackets. For a;"b;c";<d;e> split at ';' the pieces are a, "b;c" and
  // <d;e>. An unclosed quote or bracket keeps the rest as one piece.
  int angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inQuote) {
      if (c == '\\' && i + 1 < s.size()) {
        ++i;
      } else if (c == '"') {
        inQuote = false;
      }
      continue;
    }
    if (c == '"') {
      inQuote = true;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == sep && angle == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::optional<std::string> ReadQuoted(std::string_view s, std::size_t& consumed) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      out.push_back(s[++i]);
    } else if (c == '"') {
      consumed = i + 1;
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

bool SplitParams(std::string_view s, std::vector<RawParam>& out) {
  s = Trim(s);
  if (s.empty()) return true;
  if (s.front() == ';') s.remove_prefix(1);
  for (auto piece : SplitOutside(s, ';')) {
    piece = Trim(piece);
    // A doubled or trailing ';' is malformed. Pairs read before a failure stay in `out`.
    if (piece.empty()) return false;
    auto eq = piece.find('=');
    RawParam p;
    if (eq == std::string_view::npos) {
      p.name = piece;
    } else {
      p.name = Trim(piece.substr(0, eq));
      p.value = Trim(piece.substr(eq + 1));
    }
    if (p.name.empty()) return false;
    for (char c : p.name)
      if (!IsTokenChar(c)) return false;
    out.push_back(p);
  }
  return true;
}

}  // namespace sipstack::text
