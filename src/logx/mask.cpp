// Masking of secrets in log values and SIP traces.
//
// Launch links ("sip://user:password@host?...&password=...") are masked by
// splitting them like a URI parser does, because their passwords may hold
// ";", "@", ">" or quotes, which stop the pattern rules below. Then four
// pattern rules run one after another, each replacing every match, leftmost
// first:
//
//   1  (?mi)^(\s*)(Proxy-)?Authorization\s*:.*$      -> ${1}${2}Authorization: ***脱敏***
//      where ".*$" takes in the continuation lines of a folded value too
//   2  (?i)(password\s*=\s*)[^\s,;>"]+               -> ${1}***脱敏***
//   3  (?i)(sips?:[^@\s;>"]*:)[^@\s;>"]+(@)          -> ${1}***脱敏***${2}
//   4  (?i)(crypto:[^\r\n]*?inline\s*:)\s*[A-Za-z0-9+/=]+ -> ${1}***脱敏***
//
// They are matched by hand rather than with std::regex: ECMAScript regexes
// have no inline flags, no multi-line anchors in C++17's default grammar and
// backtrack badly on long traces. Here "\s" is the RE2 class [\t\n\f\r ] and
// "." is every byte but the line feed (so a header line loses its carriage
// return, as the rule's replacement runs to the end of the line).

#include <string>
#include <string_view>

#include "base/text.h"
#include "logx/log.h"

namespace logx {

namespace {

constexpr std::string_view kMask = "***脱敏***";

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Case-blind (ASCII) test for `lit` (lower case) at `pos`.
bool at(std::string_view s, std::size_t pos, std::string_view lit) {
  if (pos > s.size() || s.size() - pos < lit.size()) return false;
  for (std::size_t i = 0; i < lit.size(); ++i) {
    if (base::AsciiLower(s[pos + i]) != lit[i]) return false;
  }
  return true;
}

std::size_t skipSpace(std::string_view s, std::size_t p) {
  while (p < s.size() && isSpace(s[p])) ++p;
  return p;
}

// Rule 1: Authorization and Proxy-Authorization header lines.
std::string maskAuthorization(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  std::size_t line = 0;
  const std::size_t n = s.size();
  while (line <= n) {
    std::size_t p = skipSpace(s, line);
    std::size_t q = p;
    bool proxy = at(s, q, "proxy-");
    if (proxy) q += 6;
    bool match = false;
    std::size_t end = 0;
    if (at(s, q, "authorization")) {
      q = skipSpace(s, q + 13);
      if (q < n && s[q] == ':') {
        end = s.find('\n', q + 1);
        if (end == std::string_view::npos) end = n;
        // A folded value goes on in lines that start with a space or a tab
        // (RFC 3261 7.3.1): they belong to the header and are masked with it.
        while (end < n && end + 1 < n && (s[end + 1] == ' ' || s[end + 1] == '\t')) {
          end = s.find('\n', end + 1);
          if (end == std::string_view::npos) end = n;
        }
        match = true;
      }
    }
    std::size_t from = line;
    if (match) {
      out.append(s.substr(copied, from - copied));
      out.append(s.substr(from, p - from));  // ${1}
      if (proxy) out.append(s.substr(p, 6));  // ${2} as written
      out.append("Authorization: ");
      out.append(kMask);
      copied = end;
      from = end;
    }
    std::size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  out.append(s.substr(copied));
  return out;
}

bool passwordValueEnd(char c) { return isSpace(c) || c == ',' || c == ';' || c == '>' || c == '"'; }

// Rule 2: "password = value".
std::string maskPasswordValue(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (at(s, pos, "password")) {
      std::size_t q = skipSpace(s, pos + 8);
      if (q < n && s[q] == '=') {
        q = skipSpace(s, q + 1);
        std::size_t r = q;
        while (r < n && !passwordValueEnd(s[r])) ++r;
        if (r > q) {
          out.append(s.substr(copied, q - copied));
          out.append(kMask);
          copied = r;
          pos = r;
          continue;
        }
      }
    }
    ++pos;
  }
  out.append(s.substr(copied));
  return out;
}

bool uriPartEnd(char c) { return c == '@' || isSpace(c) || c == ';' || c == '>' || c == '"'; }

// Rule 3: "sip:user:password@" and "sips:user:password@".
std::string maskSipURIPassword(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (at(s, pos, "sip")) {
      std::size_t q = pos + 3;
      bool scheme = false;
      if (at(s, q, "s:")) {
        q += 2;
        scheme = true;
      } else if (q < n && s[q] == ':') {
        q += 1;
        scheme = true;
      }
      if (scheme) {
        std::size_t e = q;
        while (e < n && !uriPartEnd(s[e])) ++e;
        if (e < n && s[e] == '@' && e >= q + 2) {
          // The rightmost colon that leaves at least one character before "@".
          std::size_t c = e - 2;
          bool found = false;
          for (;; --c) {
            if (s[c] == ':') {
              found = true;
              break;
            }
            if (c == q) break;
          }
          if (found) {
            out.append(s.substr(copied, c + 1 - copied));
            out.append(kMask);
            out.push_back('@');
            copied = e + 1;
            pos = e + 1;
            continue;
          }
        }
      }
    }
    ++pos;
  }
  out.append(s.substr(copied));
  return out;
}

bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Rule 4: the key after "inline:" in an SDP crypto attribute.
std::string maskCryptoKey(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (at(s, pos, "crypto:")) {
      std::size_t q = pos + 7;
      std::size_t lineEnd = q;
      while (lineEnd < n && s[lineEnd] != '\r' && s[lineEnd] != '\n') ++lineEnd;
      bool matched = false;
      for (std::size_t k = q; k < lineEnd && !matched; ++k) {
        if (!at(s, k, "inline")) continue;
        std::size_t m = skipSpace(s, k + 6);
        if (m >= n || s[m] != ':') continue;
        std::size_t groupEnd = m + 1;
        std::size_t r = skipSpace(s, groupEnd);
        std::size_t t = r;
        while (t < n && keyChar(s[t])) ++t;
        if (t == r) continue;
        out.append(s.substr(copied, groupEnd - copied));
        out.append(kMask);
        copied = t;
        pos = t;
        matched = true;
      }
      if (matched) continue;
    }
    ++pos;
  }
  out.append(s.substr(copied));
  return out;
}

// Whether a query key reads as "password" once decoded as the link reader
// decodes it ("%XX" escapes and "+"), in any letter case. A malformed escape
// leaves a '%' that no reading of "password" holds, so such a key is none.
bool isPasswordKey(std::string_view key) {
  const auto k = base::PercentDecode(key, base::Plus::kSpace);
  return k && base::AsciiIEquals(*k, "password");
}

bool linkEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Launch links: the password of the user part (up to the last "@" of the
// authority) and every "password" query value, whatever characters they hold.
std::string maskLaunchLinks(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  const std::size_t n = s.size();
  std::size_t pos = 0;
  auto mask = [&](std::size_t from, std::size_t to) {
    out.append(s.substr(copied, from - copied));
    out.append(kMask);
    copied = to;
  };
  while (pos < n) {
    std::size_t b = 0;
    if (at(s, pos, "sips://")) {
      b = pos + 7;
    } else if (at(s, pos, "sip://")) {
      b = pos + 6;
    } else {
      ++pos;
      continue;
    }
    std::size_t e = b;
    while (e < n && !linkEnd(s[e])) ++e;
    std::string_view link = s.substr(0, e);
    std::size_t authEnd = link.find_first_of("/?#", b);
    if (authEnd == std::string_view::npos) authEnd = e;
    std::size_t atSign = link.substr(0, authEnd).rfind('@');
    if (atSign != std::string_view::npos && atSign >= b) {
      std::size_t colon = link.substr(0, atSign).find(':', b);
      if (colon != std::string_view::npos && colon + 1 < atSign) mask(colon + 1, atSign);
    }
    std::size_t hash = link.find('#', authEnd);
    if (hash == std::string_view::npos) hash = e;
    std::size_t query = link.substr(0, hash).find('?', authEnd);
    if (query != std::string_view::npos) {
      std::size_t p = query + 1;
      while (p <= hash) {
        std::size_t amp = link.substr(0, hash).find('&', p);
        if (amp == std::string_view::npos) amp = hash;
        std::size_t eq = link.substr(0, amp).find('=', p);
        if (eq != std::string_view::npos && isPasswordKey(link.substr(p, eq - p)) && eq + 1 < amp) {
          mask(eq + 1, amp);
        }
        p = amp + 1;
      }
    }
    pos = e;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string s = maskLaunchLinks(text);
  s = maskAuthorization(s);
  s = maskPasswordValue(s);
  s = maskSipURIPassword(s);
  s = maskCryptoKey(s);
  return s;
}

}  // namespace logx
