/*
 * Converts SIP URIs and name-addr header values between text and structured form. Parsing splits
 * on the delimiters first and decodes percent escapes afterwards, so an escaped delimiter stays
 * ordinary data; writing escapes again with a character set chosen for each component. NameAddr
 * builds on Uri and decides which parameters belong to the URI and which to the header. Text
 * without '@' that does not look like a host becomes a user part with an empty host, and the
 * writer takes care that this form reads back the same way. Parse failures are reported through
 * the shared bad-URI error with a shortened copy of the input.
 */
#include "sipstack/uri.h"

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "sipstack/text.h"

namespace sipstack {

using base::AsciiIEquals;

// A static inside the function is built on first use, so it does not depend on the initialization
// order of other files.
const base::Error& ErrBadUri() {
  static const base::Error e = base::Error::New("SIP URI 格式错误");
  return e;
}

namespace {

base::Error BadUri(std::string_view why, std::string_view input) {
  // Quote at most a short prefix of the input: it comes from the network.
  std::string shown(input.substr(0, 80));
  // Control bytes become '?', so a line break in the input cannot split a log line. The 80 limit
  // counts bytes and may cut a multibyte character.
  for (auto& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return base::Wrapf(ErrBadUri(), "{}: {} ({})", ErrBadUri().Message(), why, shown);
}

bool IsUnreserved(char c) {
  if (text::IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
}

// Checks the character set only, not label structure or length. The underscore is accepted
// although SIP's host name grammar does not include it.
bool ValidHostName(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!(text::IsAlnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// A character check, not a full address parse. Requiring a colon keeps plain numbers such as
// "[10]" from passing as IPv6.
bool ValidIPv6(std::string_view h) {
  if (h.empty()) return false;
  bool colon = false;
  for (char c : h) {
    if (c == ':') colon = true;
    else if (!(base::HexDigitValue(c) >= 0 || c == '.')) return false;
  }
  return colon;
}

// Characters a user part may carry unescaped besides unreserved (RFC 3261
// user-unreserved).
constexpr std::string_view kUserExtra = "&=+$,;?/";
constexpr std::string_view kPasswordExtra = "&=+$,";
// Unlike the user set, this one leaves out ';', '?' and '=', which would end the parameter, start
// the headers or split name from value.
constexpr std::string_view kParamExtra = "[]/:&+$";
// '&' and '=' are missing because they separate headers and values. '?' may stay bare, since only
// the first one starts the header part.
constexpr std::string_view kHeaderExtra = "[]/?:+$";

base::Status ParseUriParams(std::string_view s, Params& out, std::string_view input) {
  if (s.empty()) return base::Ok();
  for (auto piece : text::SplitOutside(s, ';')) {
    // An empty piece, as in "lr;;ttl=1", is an error here, whereas ParseUriHeaders skips empty
    // pieces.
    if (piece.empty()) return base::Fail(BadUri("参数为空", input));
    // With no '=' the position is npos and substr takes the whole piece. Splitting before decoding
    // keeps an escaped %3D inside the name.
    auto eq = piece.find('=');
    Param p;
    auto name = UnescapeUriComponent(piece.substr(0, eq));
    if (!name || name->empty()) return base::Fail(BadUri("参数名错误", input));
    p.name = std::move(*name);
    // "lr" leaves the value unset and "lr=" stores an empty string; WriteParams relies on the
    // difference to reproduce the text.
    if (eq != std::string_view::npos) {
      auto v = UnescapeUriComponent(piece.substr(eq + 1));
      if (!v) return base::Fail(BadUri("参数值转义错误", input));
      p.value = std::move(*v);
    }
    out.Items().push_back(std::move(p));
  }
  return base::Ok();
}

base::Status ParseUriHeaders(std::string_view s, Params& out, std::string_view input) {
  std::size_t start = 0;
  // The bound includes size() so that a trailing '&' ends cleanly: for "a=1&" start becomes 4, the
  // last piece is empty and the loop breaks. "a=1&&b" yields two headers.
  while (start <= s.size()) {
    auto amp = s.find('&', start);
    auto piece = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      auto name = UnescapeUriComponent(piece.substr(0, eq));
      if (!name || name->empty()) return base::Fail(BadUri("URI 头名错误", input));
      Param p{std::move(*name), std::nullopt};
      if (eq != std::string_view::npos) {
        auto v = UnescapeUriComponent(piece.substr(eq + 1));
        if (!v) return base::Fail(BadUri("URI 头值转义错误", input));
        p.value = std::move(*v);
      }
      out.Items().push_back(std::move(p));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return base::Ok();
}

// Reads "host[:port]" (IPv6 in brackets) into u.host and u.port.
base::Status ParseHostPort(std::string_view hp, Uri& u, std::string_view input) {
  const auto split = base::SplitHostPort(hp, base::HostColon::kFirst);
  if (!split) return base::Fail(BadUri("IPv6 地址缺少 ]", input));
  const std::string_view host = split->host, port = split->port;
  // Brackets select the IPv6 check; without them the host must satisfy the host name set, which
  // has no colon.
  if (split->bracketed) {
    if (!ValidIPv6(host)) return base::Fail(BadUri("IPv6 地址错误", input));
    if (!split->stray.empty()) return base::Fail(BadUri("主机后有多余字符", input));
  } else if (!ValidHostName(host)) {
    return base::Fail(BadUri("主机名错误", input));
  }
  if (split->hasPort) {
    auto p = text::ParseUint(port, 65535);
    // Port 0 is refused because a zero in Uri::port means that no port was given.
    if (!p || *p == 0) return base::Fail(BadUri("端口错误", input));
    u.port = static_cast<std::uint16_t>(*p);
  }
  // Stored without brackets; HostPort puts them back when the host contains a colon.
  u.host = std::string(host);
  return base::Ok();
}

// "sip:1001" style: no '@', and the text does not look like a host.
bool LooksLikeHost(std::string_view hp) {
  // "1001" and a single label such as "myserver" count as user parts, while "myserver:5060",
  // "example.com" and "localhost" count as hosts.
  if (hp.empty()) return false;
  if (hp.front() == '[') return true;
  if (hp.find(':') != std::string_view::npos) return true;
  if (hp.find('.') != std::string_view::npos) return true;
  return AsciiIEquals(hp, "localhost");
}

std::string WriteParams(const Params& ps) {
  std::string out;
  for (const auto& p : ps.Items()) {
    out += ';';
    out += EscapeUriComponent(p.name, kParamExtra);
    if (p.value) {
      out += '=';
      out += EscapeUriComponent(*p.value, kParamExtra);
    }
  }
  return out;
}

}  // namespace

// --- Params ---

bool Params::Has(std::string_view name) const {
  for (const auto& p : items_)
    if (AsciiIEquals(p.name, name)) return true;
  return false;
}

// A parameter without a value gives an empty string and a missing one gives nullopt. Names ignore
// case, and the first match wins among duplicates.
std::optional<std::string> Params::Get(std::string_view name) const {
  for (const auto& p : items_)
    if (AsciiIEquals(p.name, name)) return p.value.value_or(std::string());
  return std::nullopt;
}

// Changes the first match in place, keeping its position and the spelling of its name. Passing
// nullopt turns it into a bare flag, as Prepare does for rport.
void Params::Set(std::string_view name, std::optional<std::string> value) {
  for (auto& p : items_) {
    if (AsciiIEquals(p.name, name)) {
      p.value = std::move(value);
      return;
    }
  }
  items_.push_back(Param{std::string(name), std::move(value)});
}

// Removes every match, duplicates included, and returns how many there were.
std::size_t Params::Remove(std::string_view name) {
  return std::erase_if(items_, [&](const Param& p) { return AsciiIEquals(p.name, name); });
}

// --- escaping ---

std::string EscapeUriComponent(std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c) || extra.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // The cast matters where char is signed: byte 0xE4 would be negative and index outside the
      // table. As written it gives 14 and 4, so "%E4". '%' itself is in none of the sets and
      // becomes "%25".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> UnescapeUriComponent(std::string_view s) { return base::PercentDecode(s); }

// --- Uri ---

base::Result<Uri> Uri::Parse(std::string_view input) {
  std::string_view s = text::Trim(input);
  // Only raw characters are refused; an escaped space such as %20 passes and is decoded later.
  // Brackets and quotes would break the name-addr form around the URI.
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '"' || c == 0x7f)
      return base::Fail(BadUri("含有非法字符", input));
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return base::Fail(BadUri("缺少 scheme", input));
  Uri u;
  auto scheme = s.substr(0, colon);
  if (AsciiIEquals(scheme, "sip")) {
    u.scheme = "sip";
  } else if (AsciiIEquals(scheme, "sips")) {
    u.scheme = "sips";
  } else {
    return base::Fail(BadUri("不支持的 scheme", input));
  }
  std::string_view rest = s.substr(colon + 1);
  // A user part may hold '?' and ';' unescaped, so the headers start at the
  // first '?' after the '@' (or anywhere when there is no user part).
  std::string_view headers;
  // The last '@' ends the user part, so an earlier raw one stays in the user and is written back
  // as %40.
  auto at = rest.rfind('@');
  // In "a?b@host?x=1" the search starts at the '@' in position 3 and finds the '?' in position 8,
  // so the user is "a?b" and the headers are "x=1".
  if (auto q = rest.find('?', at == std::string_view::npos ? 0 : at); q != std::string_view::npos) {
    headers = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view hostPart = rest;
  if (at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    hostPart = rest.substr(at + 1);
    // The first raw colon starts the password; a colon within the user must arrive as %3A.
    auto pc = userinfo.find(':');
    auto user = UnescapeUriComponent(userinfo.substr(0, pc));
    if (!user) return base::Fail(BadUri("用户名转义错误", input));
    // Refusing an empty user before '@' means that an empty u.user further down can only stand for
    // input without '@'.
    if (user->empty()) return base::Fail(BadUri("用户名为空", input));
    u.user = std::move(*user);
    // "a:@host" stores an empty password rather than none, so the colon survives when the URI is
    // written.
    if (pc != std::string_view::npos) {
      auto pw = UnescapeUriComponent(userinfo.substr(pc + 1));
      if (!pw) return base::Fail(BadUri("密码转义错误", input));
      u.password = std::move(*pw);
    }
  }
  // Parameters start at the first ';' after the host (a user part may hold ';').
  std::string_view params;
  if (auto sc = hostPart.find(';'); sc != std::string_view::npos) {
    params = hostPart.substr(sc + 1);
    hostPart = hostPart.substr(0, sc);
  }
  // Parameters and headers are already cut off here, so only the bare text is judged. They are
  // still parsed below for a dial string.
  if (u.user.empty() && !u.password && !LooksLikeHost(hostPart)) {
    // Dial-string form: the text is the user part, the host is left empty.
    if (hostPart.empty()) return base::Fail(BadUri("缺少主机", input));
    auto user = UnescapeUriComponent(hostPart);
    if (!user) return base::Fail(BadUri("用户名转义错误", input));
    u.user = std::move(*user);
  } else {
    if (auto st = ParseHostPort(hostPart, u, input); !st) return base::Fail(st.error());
  }
  if (auto st = ParseUriParams(params, u.params, input); !st) return base::Fail(st.error());
  if (auto st = ParseUriHeaders(headers, u.headers, input); !st) return base::Fail(st.error());
  return u;
}

std::string Uri::HostPort() const {
  std::string out = IsIPv6Host() ? "[" + host + "]" : host;
  if (port != 0) out += fmt::format(":{}", port);
  return out;
}

bool Uri::IsSecure() const { return scheme == "sips"; }
bool Uri::IsIPv6Host() const { return host.find(':') != std::string::npos; }

// A missing parameter and an empty one both give "", so callers can test for a choice with
// empty().
std::string Uri::Transport() const { return base::AsciiLower(params.Get("transport").value_or("")); }

std::string Uri::String() const {
  std::string out = scheme.empty() ? "sip" : base::AsciiLower(scheme);
  out += ':';
  if (!user.empty() || password) {
    std::string u = EscapeUriComponent(user, kUserExtra);
    if (host.empty()) {
      // Dial-string form: keep it from reading back as a host name, and
      // without an '@' a '?' or ';' would start headers or parameters.
      std::string safe;
      // The input is already escaped and '%' is not in this list, so existing escapes are not
      // encoded twice. "1.5" is written as "1%2E5", which LooksLikeHost no longer takes for a
      // host.
      for (char c : u) {
        if (c == '.' || c == '?' || c == ';' || c == '@' || c == ':') {
          safe += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
          safe += c;
        }
      }
      u = std::move(safe);
      // LooksLikeHost also matches this word without a dot, so its first letter is escaped:
      // "localhost" becomes "%6Cocalhost", which decodes to the same user.
      if (AsciiIEquals(u, "localhost")) u = "%" + fmt::format("{:02X}", static_cast<unsigned char>(u[0])) + u.substr(1);
    }
    out += u;
    if (password) {
      out += ':';
      out += EscapeUriComponent(*password, kPasswordExtra);
    }
    if (!host.empty()) out += '@';
  }
  out += HostPort();
  out += WriteParams(params);
  bool first = true;
  for (const auto& h : headers.Items()) {
    out += first ? '?' : '&';
    first = false;
    out += EscapeUriComponent(h.name, kHeaderExtra);
    if (h.value) {
      out += '=';
      out += EscapeUriComponent(*h.value, kHeaderExtra);
    }
  }
  return out;
}

// --- NameAddr ---

base::Result<NameAddr> NameAddr::Parse(std::string_view input) {
  std::string_view s = text::Trim(input);
  NameAddr na;
  // A lone "*" is the form a Contact takes to mean all bindings; uri stays empty, so check
  // wildcard before using it.
  if (s == "*") {
    na.wildcard = true;
    return na;
  }
  std::string_view after;
  // A leading quote or any '<' selects the bracketed form. A quote without a following '<' is then
  // an error, not a bare URI.
  if (!s.empty() && (s.front() == '"' || s.find('<') != std::string_view::npos)) {
    std::size_t pos = 0;
    if (s.front() == '"') {
      std::size_t used = 0;
      auto dn = text::ReadQuoted(s, used);
      if (!dn) return base::Fail(BadUri("显示名引号未闭合", input));
      na.displayName = std::move(*dn);
      pos = used;
      while (pos < s.size() && text::IsWs(s[pos])) ++pos;
      if (pos >= s.size() || s[pos] != '<') return base::Fail(BadUri("缺少 <", input));
    } else {
      pos = s.find('<');
      na.displayName = std::string(text::Trim(s.substr(0, pos)));
      for (char c : na.displayName)
        if (c == '"' || c == '>' || c == ';') return base::Fail(BadUri("显示名错误", input));
    }
    // The search starts at the opening bracket, so a '>' inside a quoted display name is not taken
    // for the end of the URI.
    auto close = s.find('>', pos);
    if (close == std::string_view::npos) return base::Fail(BadUri("缺少 >", input));
    auto uri = Uri::Parse(s.substr(pos + 1, close - pos - 1));
    if (!uri) return base::Fail(uri.error());
    na.uri = std::move(*uri);
    after = text::Trim(s.substr(close + 1));
    if (!after.empty() && after.front() != ';') return base::Fail(BadUri("> 后有多余字符", input));
  } else {
    // addr-spec without brackets: everything after the first ';' belongs to
    // the header, not the URI (RFC 3261 §20.10).
    auto sc = s.find(';');
    // For "sip:a@host;tag=1" the URI ends before the semicolon and tag becomes a header parameter.
    // When there is no semicolon, substr takes the whole text.
    auto uri = Uri::Parse(s.substr(0, sc));
    if (!uri) return base::Fail(uri.error());
    na.uri = std::move(*uri);
    if (sc != std::string_view::npos) after = s.substr(sc);
  }
  std::vector<text::RawParam> raw;
  if (!text::SplitParams(after, raw)) return base::Fail(BadUri("头参数错误", input));
  // Header parameters are stored as written, without percent decoding, and String writes them back
  // unescaped; URI parameters are decoded and escaped.
  for (const auto& p : raw) {
    na.params.Items().push_back(
        Param{std::string(p.name), p.value ? std::optional<std::string>(std::string(*p.value)) : std::nullopt});
  }
  return na;
}

std::string NameAddr::String() const {
  if (wildcard) return "*";
  std::string out;
  if (!displayName.empty()) {
    out += '"';
    for (char c : displayName) {
      // Quotes and backslashes get a backslash, so a name a"b is written as "a\"b" and the quoted
      // string does not end early.
      if (c == '"' || c == '\\') out += '\\';
      // CR/LF can never be sent inside a header value.
      if (c == '\r' || c == '\n') continue;
      out += c;
    }
    out += "\" ";
  }
  // Brackets are written even when the input had none. Without them a URI's own parameters would
  // read back as header parameters.
  out += '<';
  out += uri.String();
  out += '>';
  for (const auto& p : params.Items()) {
    out += ';';
    out += p.name;
    if (p.value) {
      out += '=';
      out += *p.value;
    }
  }
  return out;
}

// No tag and an empty tag both give "", which is what Prepare tests before it generates one.
std::string NameAddr::Tag() const { return params.Get("tag").value_or(""); }

}  // namespace sipstack
