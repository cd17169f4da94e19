/*
 * Reduces telephone-number text to one form for dialling and one for comparing, and tidies display
 * names. DialNumber is strict: it folds full-width characters to ASCII, trims, then either keeps a
 * SIP address or boils the text down to dialling keys, failing on anything else. NormalizeNumber
 * reports no errors; it cuts the text down to a lower-case key, and DialNumber calls it to make
 * sure that an address has something before its host. The character walks rest on decode, which
 * steps over a bad byte singly so that the rest of the text stays aligned.
 */
#include "core/number.h"

#include <cstdint>

#include "base/text.h"
#include "config/normalize.h"
#include "core/errors.h"

namespace core {

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid bytes come back
// as themselves (one byte, cp = -1) so that they are kept unchanged.
std::int32_t decode(std::string_view s, std::size_t& i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::int32_t cp;
  std::size_t need;
  if (b < 0x80) {
    len = 1;
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    need = 1;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    need = 2;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    need = 3;
  } else {
    len = 1;
    ++i;
    return -1;
  }
  // The sequence would run past the end, so the lead byte stands alone. With a three-byte lead at
  // i = 0 in a text of two bytes, 0 + 2 >= 2 holds and the loop below never reads s[2].
  if (i + need >= s.size()) {
    len = 1;
    ++i;
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is used up, so the byte that broke the sequence is decoded afresh on the
    // next call: C3 41 gives -1 for C3 and then 'A'.
    if ((c & 0xC0) != 0x80) {
      len = 1;
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = need + 1;
  i += len;
  return cp;
}

// Simple lower-case mapping for the scripts that occur in numbers and
// extensions (Latin, Greek, Cyrillic, full-width Latin); independent of the
// process locale.
std::int32_t lowerRune(std::int32_t cp) {
  // 0xD7 is the multiplication sign, which sits among the capitals but has no small form.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 0x20;
  // In this and the following Latin ranges capitals and small letters alternate, with the capital
  // even in some and odd in others, hence the parity tests: 0x100 gives 0x101, 0x139 gives 0x13A.
  if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) return cp + 1;
  if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) return cp + 1;
  if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) return cp + 1;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E && cp % 2 == 1) return cp + 1;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 0x20;
  return cp;
}

// Writes cp as UTF-8, so U+0430 becomes D0 B0. Callers must filter out decode's -1 first: as an
// unsigned value it would land in the four-byte branch.
void encode(std::string& out, std::int32_t cp) {
  auto u = static_cast<std::uint32_t>(cp);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

// Appends s lower-cased (simple lower-case mapping per code point).
void appendLower(std::string& out, std::string_view s, bool dropPunct) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i, len = 0;
    std::int32_t cp = decode(s, i, len);
    if (cp < 0) {
      out.append(s.substr(start, len));
      continue;
    }
    if (dropPunct) {
      switch (cp) {
        case '\t': case '\n': case '\r': case ' ': case '(': case ')': case '-':
        case '.': case '/': case '[': case ']': case '_':
          // Continues the while loop, not the switch; decode has already moved i on, so the
          // character is just left out.
          continue;
        default:
          break;
      }
    }
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
      out.push_back(static_cast<char>(cp));
    } else {
      encode(out, lowerRune(cp));
    }
  }
}

// The full-width forms of ASCII (U+FF01-U+FF5E) and the ideographic space
// as their ASCII characters; everything else as it is.
std::string asciiForms(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i, len = 0;
    std::int32_t cp = decode(s, i, len);
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
      // The block runs parallel to ASCII at a distance of 0xFEE0: U+FF0B becomes 0x2B, '+'.
      out.push_back(static_cast<char>(cp - 0xFEE0));
    } else if (cp == 0x3000) {
      out.push_back(' ');
    } else {
      out.append(s.substr(start, len));
    }
  }
  return out;
}

// These are the same marks that appendLower drops with dropPunct. Keep the two lists in step, or
// numbers would be dialled and compared by different rules.
bool numberMark(char c) {
  switch (c) {
    case '(': case ')': case '-': case '.': case '/': case '[': case ']': case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::string> DialNumber(std::string_view typed) {
  // Folding comes first so that ideographic spaces at the ends are trimmed and a scheme typed in
  // full-width letters is recognised below.
  const std::string t = config::TrimSpace(asciiForms(typed));
  if (t.empty()) return base::Fail(ErrEmptyNumber());
  if (base::AsciiIStartsWith(t, "sip:") || base::AsciiIStartsWith(t, "sips:")) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || config::WhiteSpaceAt(t, i) != 0)
        return base::Fail(ErrBadNumber());
    }
    // Refuses an address with nothing before its host: "sip:@host" normalizes to an empty key.
    if (NormalizeNumber(t).empty()) return base::Fail(ErrBadNumber());
    return t;
  }
  std::string number;
  number.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (std::size_t blank = config::WhiteSpaceAt(t, i); blank != 0) {
      i += blank;
      continue;
    }
    const char c = t[i++];
    if (numberMark(c)) continue;
    const bool key = (c >= '0' && c <= '9') || c == '*' || c == '#';
    // The test is on what has been kept so far, not on the position, so "(+86)" passes while "8+6"
    // and "++86" fail. Bytes of non-ASCII characters are refused here too.
    if (!key && !(c == '+' && number.empty())) return base::Fail(ErrBadNumber());
    number.push_back(c);
  }
  // The text was not blank, but it may have held only marks, as in "(-)", or a lone '+'.
  if (number.empty() || number == "+") return base::Fail(ErrBadNumber());
  return number;
}

std::string NormalizeNumber(std::string_view number) {
  // s is a view into this copy, which therefore has to live as long as s does.
  const std::string trimmed = config::TrimSpace(number);
  std::string_view s = trimmed;
  if (s.empty()) return "";
  // The brackets go before the scheme is tested, because the scheme stands inside them: "Desk
  // <sip:10-01@pbx;x=1>" is cut to "sip:10-01@pbx;x=1", then "10-01", then "1001". Without a
  // closing bracket the rest of the text is taken.
  if (auto lt = s.find('<'); lt != std::string_view::npos) {
    s = s.substr(lt + 1);
    if (auto gt = s.find('>'); gt != std::string_view::npos) s = s.substr(0, gt);
  }
  if (base::AsciiIStartsWith(s, "sips:")) {
    s.remove_prefix(5);
  } else if (base::AsciiIStartsWith(s, "sip:")) {
    s.remove_prefix(4);
  }
  if (auto semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);
  std::string out;
  out.reserve(s.size());
  appendLower(out, s, true);
  return out;
}

std::string CleanDisplayName(std::string_view name) {
  const std::string t = config::TrimSpace(name);
  if (t.empty()) return "";
  // Serves only the placeholder comparison: lower case, with one space between words, so "Outbound
  // Call" matches "outbound call". The name returned keeps its own case and inner spacing.
  std::string collapsed;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size()) {
      std::size_t n = config::WhiteSpaceAt(t, i);
      if (n == 0) break;
      i += n;
    }
    std::size_t start = i;
    while (i < t.size() && config::WhiteSpaceAt(t, i) == 0) ++i;
    if (i > start) {
      if (!collapsed.empty()) collapsed.push_back(' ');
      appendLower(collapsed, t.substr(start, i - start), false);
    }
  }
  static const char* const kPlaceholders[] = {"outbound call", "outboundcall", "outbound",      "inbound call",
                                              "inboundcall",   "unknown",      "anonymous",     "anonymous call"};
  for (const char* p : kPlaceholders) {
    if (collapsed == p) return "";
  }
  return t;
}

// Cuts only at the boundaries decode reports, so a valid character is never split; an invalid byte
// counts as one. A text shorter than n comes back whole.
std::string TruncateRunes(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    std::size_t len = 0;
    decode(text, i, len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace core
