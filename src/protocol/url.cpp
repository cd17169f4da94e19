/*
 * Takes sip and sips links apart and hides the passwords in them. splitURI checks the raw text and
 * yields offsets instead of copies; that lets ParseSipURL decode the parts, while StripPassword
 * and ScrubArgv cut or overwrite exactly the same bytes in the original. Percent escapes are
 * decoded only after splitting, so an escaped delimiter never moves a boundary. SplitURL comes
 * first for raw arguments, because it finds where the link begins. In ParseSipURL the user part
 * takes precedence over the query.
 */
#include "protocol/url.h"

#include <cstring>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "config/normalize.h"

namespace protocol {

const base::Error& ErrNotSipLink() {
  static const base::Error e = base::Error::New("不是合法的 sip:// / sips:// 链接");
  return e;
}
// Used as the leading step of a message; the reason found by splitURI or the decoder follows it.
const base::Error& ErrURLParse() {
  static const base::Error e = base::Error::New("链接解析失败");
  return e;
}
const base::Error& ErrNoServer() {
  static const base::Error e = base::Error::New("缺少服务器地址");
  return e;
}
const base::Error& ErrNoAccount() {
  static const base::Error e =
      base::Error::New("缺少账号（格式应为 sip://账号:密码@服务器:端口，或用 ?account=&password= 传）");
  return e;
}

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// The zero test is needed because strchr also finds the string's own terminator.
bool isSubDelim(char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

// The parts of "scheme://authority[/path][?query][#fragment]" as offsets into
// the text, so that callers can both decode and rewrite them.
struct Span {
  std::size_t pos = 0, len = 0;
  // Tells an empty part from an absent one: "bob:@h" has a password of length 0, "bob@h" has none.
  bool present = false;
  std::string_view of(std::string_view s) const { return s.substr(pos, len); }
};

// The spans still hold raw, escaped text and count from the start of the string given to splitURI,
// so they fit only that string. Path and fragment are not recorded.
struct RawURI {
  std::string scheme;  // lower case
  Span user, password, host, port, query;
};

base::Result<RawURI> splitURI(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Fail(base::Error::New("含有控制字符"));
  }
  RawURI u;
  const auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(s[0])) {
    return base::Fail(base::Error::New("缺少协议名"));
  }
  for (std::size_t i = 0; i < sep; i++) {
    char c = s[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return base::Fail(base::Error::New("协议名非法"));
    }
  }
  u.scheme = base::AsciiLower(s.substr(0, sep));
  std::size_t start = sep + 3;
  // The fragment is cut off first, so a '?' behind the '#' does not start a query.
  std::size_t end = s.find('#', start);
  if (end == std::string_view::npos) end = s.size();
  std::size_t q = s.find('?', start);
  if (q != std::string_view::npos && q < end) {
    u.query = {q + 1, end - q - 1, true};
  } else {
    // With no query, q becomes the end of the text, which lets the authority's limit below be
    // computed the same way in both cases.
    q = end;
  }
  std::size_t authEnd = s.find('/', start);
  // A '/' behind the '?' belongs to the query and must not stretch the authority.
  if (authEnd == std::string_view::npos || authEnd > q) authEnd = q;

  std::size_t hostStart = start;
  const std::string_view auth = s.substr(start, authEnd - start);
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    for (char c : auth.substr(0, at)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') {
        return base::Fail(base::Error::New("用户信息含有非法字符"));
      }
    }
    // The first colon ends the user name; later ones are part of the password.
    const auto colon = auth.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
      u.user = {start, at, true};
    } else {
      u.user = {start, colon, true};
      u.password = {start + colon + 1, at - colon - 1, true};
    }
    hostStart = start + at + 1;
  }
  const std::string_view hp = s.substr(hostStart, authEnd - hostStart);
  const auto split = base::SplitHostPort(hp);
  if (!split) return base::Fail(base::Error::New("IPv6 地址缺少 ]"));
  // The parts' places in `s`.
  const auto placeOf = [&](std::string_view part) { return hostStart + static_cast<std::size_t>(part.data() - hp.data()); };
  if (split->bracketed) {
    for (char c : split->host) {
      if (base::HexDigitValue(c) < 0 && c != ':' && c != '.' && c != '%' && !isUnreserved(c)) {
        return base::Fail(base::Error::New("服务器地址含有非法字符"));
      }
    }
    if (!split->stray.empty()) return base::Fail(base::Errorf("地址后面的端口非法: \"{}\"", split->stray));
  } else {
    for (char c : split->host) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != '%' && c != ':') {
        return base::Fail(base::Error::New("服务器地址含有非法字符"));
      }
    }
  }
  // Marked present even when empty; ParseSipURL and IsHTTPSURL reject an empty host themselves.
  u.host = {placeOf(split->host), split->host.size(), true};
  if (split->hasPort) {
    const auto port = split->port;
    // Only the characters are checked here. A number out of range, such as 70000, passes and is
    // left to decimalIn.
    for (char c : port) {
      if (!isDigit(c)) return base::Fail(base::Errorf("端口不是数字: \"{}\"", port));
    }
    u.port = {placeOf(port), port.size(), true};
  }
  return u;
}

// The non-empty "key=value" pieces of the query, as raw offsets.
std::vector<Span> rawPairs(std::string_view s, const Span& q) {
  std::vector<Span> out;
  if (!q.present) return out;
  std::size_t i = q.pos;
  const std::size_t end = q.pos + q.len;
  while (i <= end) {
    std::size_t amp = s.find('&', i);
    // An '&' beyond the query lies in the fragment, so the last piece is clipped at the query's
    // end.
    if (amp == std::string_view::npos || amp > end) amp = end;
    // Empty pieces are dropped: "a=1&&b=2" gives two spans.
    if (amp > i) out.push_back({i, amp - i, true});
    i = amp + 1;
  }
  return out;
}

struct QueryPair {
  std::string key, value;
};

// Pairs whose escapes are malformed are skipped, as HTML form decoding does.
std::vector<QueryPair> parseQuery(std::string_view s, const Span& q) {
  std::vector<QueryPair> out;
  for (const auto& raw : rawPairs(s, q)) {
    const std::string_view pair = raw.of(s);
    // Without '=' the whole piece is the key and the value is empty, since substr accepts npos as
    // a length.
    const auto eq = pair.find('=');
    auto k = base::PercentDecode(pair.substr(0, eq), base::Plus::kSpace);
    auto v = base::PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                                 base::Plus::kSpace);
    if (k && v) out.push_back({std::move(*k), std::move(*v)});
  }
  return out;
}

// A raw pair whose key decodes to "password", whether or not its value
// decodes: such a value is the user's secret all the same.
bool isPasswordPair(std::string_view pair) {
  auto k = base::PercentDecode(pair.substr(0, pair.find('=')), base::Plus::kSpace);
  return k && *k == "password";
}

// The first of several equal keys wins. Keys are compared after decoding and with case. The
// pointer refers into `q` and is valid only while that vector is unchanged.
const QueryPair* first(const std::vector<QueryPair>& q, std::string_view key) {
  for (const auto& p : q) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// Strictly decimal, within [lo, hi]; otherwise 0. Leading zeros are allowed
// however many there are.
int decimalIn(std::string_view s, int lo, int hi) {
  if (s.empty()) return 0;
  long long v = 0;
  for (char c : s) {
    if (!isDigit(c)) return 0;
    v = v * 10 + (c - '0');
    // Capping at hi + 1 keeps the next multiplication far from overflow while the loop goes on
    // looking for non-digits. With hi 65535, "999999" reaches 99999, is capped to 65536, then
    // again, and returns 0.
    if (v > hi) v = static_cast<long long>(hi) + 1;  // too large whatever follows
  }
  return v >= lo && v <= hi ? static_cast<int>(v) : 0;
}

// Each side is trimmed on its own, so "[::1]" becomes "::1" and a lone bracket at either end goes
// too.
std::string trimBrackets(std::string_view s) {
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

// Raw byte ranges of the link's password values: the user part's (without
// the ':') and every "password" query value. The ranges never overlap.
std::vector<std::pair<std::size_t, std::size_t>> passwordRanges(std::string_view link) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto u = splitURI(link);
  if (!u) return out;
  if (u->password.present && u->password.len > 0) out.emplace_back(u->password.pos, u->password.len);
  for (const auto& p : rawPairs(link, u->query)) {
    const std::string_view pair = p.of(link);
    if (!isPasswordPair(pair)) continue;
    const auto eq = pair.find('=');
    // An empty value has nothing to hide. For "password=abc" the piece has 12 bytes and eq is 8,
    // so the range is the last 3.
    if (eq != std::string_view::npos && eq + 1 < pair.size()) out.emplace_back(p.pos + eq + 1, p.len - eq - 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> SplitURL(std::string_view arg) {
  // Lower-casing ASCII keeps every byte in place, so a position found in `low` is valid in `arg`.
  // The result runs to the argument's end, which StripPassword and ScrubArgv rely on to compute
  // where the link starts.
  const std::string low = base::AsciiLower(arg);
  auto p = low.find("sips://");
  if (p == std::string::npos) p = low.find("sip://");
  if (p == std::string::npos) return std::nullopt;
  return std::string(arg.substr(p));
}

base::Result<Account> ParseSipURL(std::string_view link) {
  const std::string low = base::AsciiLower(link);
  const bool secure = low.starts_with("sips://");
  if (!secure && !low.starts_with("sip://")) return base::Fail(ErrNotSipLink());
  auto u = splitURI(link);
  if (!u) return base::Fail(base::Error::Step(ErrURLParse().Message(), u.error()));
  // Decoded one by one after the split: "a%40b" as user becomes the account "a@b" without being
  // taken for the host separator.
  auto host = base::PercentDecode(u->host.of(link));
  auto user = base::PercentDecode(u->user.of(link));
  auto pass = base::PercentDecode(u->password.of(link));
  if (!host || !user || !pass) {
    return base::Fail(base::Error::Step(ErrURLParse().Message(), base::Error::New("非法的百分号转义")));
  }
  Account a;
  a.Server = *host;
  if (a.Server.empty()) return base::Fail(ErrNoServer());
  a.Account_ = *user;
  // A sips link fixes the transport; its "transport" parameter is not looked at below. The port is
  // only a default that an explicit one replaces.
  if (secure) {
    a.Transport = "tls";
    a.Port = 5061;
  }
  if (u->password.present) a.Password = *pass;

  const auto query = parseQuery(link, u->query);
  if (a.Account_.empty()) {
    if (const auto* p = first(query, "account")) a.Account_ = config::TrimSpace(p->value);
  }
  if (a.Password.empty()) {
    if (const auto* p = first(query, "password")) a.Password = p->value;
  }
  if (u->port.present) {
    // Zero means out of range and leaves the port as it was: a sips link with port 70000 keeps
    // 5061.
    if (int port = decimalIn(u->port.of(link), 1, 65535)) a.Port = port;
  }
  if (!secure) {
    if (const auto* p = first(query, "transport"); p && !p->value.empty()) {
      a.Transport = config::NormalizeTransport(p->value);
    }
    // Covers a missing or empty parameter and a normalised value that comes out empty.
    if (a.Transport.empty()) a.Transport = "udp";
  }
  // Tested only now, after the query had its chance to supply the account.
  if (a.Account_.empty()) return base::Fail(ErrNoAccount());

  // For instance and listen, text that is not a number in range becomes 0 and does not fail the
  // link.
  if (const auto* p = first(query, "instance")) a.Instance = decimalIn(p->value, 1, 99);
  if (const auto* p = first(query, "listen")) a.Listen = decimalIn(p->value, 1, 65535);
  if (const auto* p = first(query, "updatesite")) a.UpdateSite = config::TrimSpace(p->value);
  // "slave" may repeat, and the link's order is kept. Entries without a host are skipped.
  for (const auto& p : query) {
    if (p.key != "slave") continue;
    auto [h, port] = splitServerPort(p.value);
    if (h.empty()) continue;
    a.Slaves.push_back(config::Slave{.Server = std::move(h), .Port = port, .Domain = {}});
  }
  if (const auto* p = first(query, "preferprimary")) {
    // Only these exact spellings switch it on; any other value, "yes" for example, leaves the
    // default.
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    for (const char* t : kTrue) {
      if (p->value == t) a.PreferPrimary = true;
    }
  }
  return a;
}

std::pair<std::string, int> splitServerPort(std::string_view value) {
  const std::string v = config::TrimSpace(value);
  std::string_view s = v;
  // host:port with the host in brackets when it holds colons itself.
  const auto split = base::SplitHostPort(s);
  const bool ok = split && split->hasPort &&
                  (split->bracketed || split->host.find_first_of(":[]") == std::string_view::npos);
  if (!ok) return {trimBrackets(s), 0};
  return {trimBrackets(split->host), decimalIn(split->port, 1, 65535)};
}

bool IsHTTPSURL(std::string_view site) {
  auto u = splitURI(site);
  if (!u || u->scheme != "https") return false;
  auto host = base::PercentDecode(u->host.of(site));
  return host && !host->empty();
}

std::string StripPassword(std::string_view arg) {
  const auto found = SplitURL(arg);
  if (!found) return std::string(arg);
  const std::string_view link = *found;
  auto u = splitURI(link);
  if (!u) return std::string(arg);
  // Whatever precedes the link in the argument is kept as it stands.
  std::string out(arg.substr(0, arg.size() - link.size()));
  std::size_t from = 0;  // start of the link text still to copy
  if (u->password.present) {
    // Stopping one byte before the password drops the ':' as well, so the result has no empty
    // password left.
    out.append(link.substr(from, u->password.pos - 1 - from));  // up to the ':'
    from = u->password.pos + u->password.len;
  }
  if (u->query.present) {
    out.append(link.substr(from, u->query.pos - 1 - from));  // up to the '?'
    // The query is rebuilt from the pairs that stay, so that no removal can
    // run into a neighbour's text; without pairs the '?' goes too.
    std::string kept;
    for (const auto& p : rawPairs(link, u->query)) {
      if (isPasswordPair(p.of(link))) continue;
      if (!kept.empty()) kept += '&';
      kept += p.of(link);
    }
    if (!kept.empty()) out.append("?").append(kept);
    from = u->query.pos + u->query.len;
  }
  // The rest: a fragment if there is one, or everything after the password when there is no query.
  out.append(link.substr(from));
  return out;
}

// Overwrites the bytes in argv itself, the memory Linux shows as the process's command line.
// Lengths stay the same, but the passwords are gone for later readers, so links must be copied out
// before. The result counts overwritten values, not arguments; one link can add several.
int ScrubArgv(int argc, char** argv) {
  int n = 0;
  for (int i = 1; i < argc; i++) {
    if (!argv[i]) continue;
    const std::string_view arg(argv[i]);
    const auto link = SplitURL(arg);
    if (!link) continue;
    // The ranges count from the link's start, so the length of any text before it is added back.
    const std::size_t off = arg.size() - link->size();
    for (const auto& [pos, len] : passwordRanges(*link)) {
      std::memset(argv[i] + off + pos, '*', len);
      n++;
    }
  }
  return n;
}

}  // namespace protocol
