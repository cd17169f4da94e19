/*
 * Holds SIP messages as an ordered list of raw header lines plus a body, and turns them into typed
 * values or wire text on demand. Lookups go through one name comparison that folds case and
 * compact forms, and typed accessors parse the stored text anew on each call, so there is no cache
 * to keep in step after an edit. Edits work on whole lines and keep the order of the rest.
 * Serialising works out Content-Length from the body, whatever the stored header says. Replies are
 * built by copying the identifying headers of a request, and random identifiers come from OpenSSL.
 */
#include "sipstack/message.h"

#include <openssl/rand.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "sipstack/text.h"

namespace sipstack {

using base::AsciiIEquals;

// The function-local static is built once, on the first call, and later calls hand back a
// reference to that same object.
const base::Error& ErrMissingHeader() {
  static const base::Error e = base::Error::New("SIP 头缺失");
  return e;
}

const base::Error& ErrBadHeader() {
  static const base::Error e = base::Error::New("SIP 头格式错误");
  return e;
}

namespace {

// Puts the header name after the sentinel's own text, for example "SIP 头缺失: Via".
base::Error Missing(std::string_view name) {
  return base::Wrapf(ErrMissingHeader(), "{}: {}", ErrMissingHeader().Message(), name);
}

base::Error Bad(std::string_view name, const base::Error& cause) {
  return base::Wrapf(cause, "{}: {}: {}", ErrBadHeader().Message(), name, cause.Message());
}

// For syntax errors found by the parsers here: the text reads sentinel, header, reason, as in "SIP
// 头格式错误: Via: 端口错误".
base::Error BadText(std::string_view name, std::string_view why) {
  return base::Wrapf(ErrBadHeader(), "{}: {}: {}", ErrBadHeader().Message(), name, why);
}

struct Compact {
  char letter;
  std::string_view name;
};
// Letters are stored in lower case because the lookup lowers its input first. The array size is
// written out, so it has to change together with the entries.
constexpr std::array<Compact, 20> kCompact{{
    {'a', "Accept-Contact"}, {'b', "Referred-By"},      {'c', "Content-Type"},   {'d', "Request-Disposition"},
    {'e', "Content-Encoding"}, {'f', "From"},           {'i', "Call-ID"},        {'j', "Reject-Contact"},
    {'k', "Supported"},      {'l', "Content-Length"},   {'m', "Contact"},        {'n', "Identity-Info"},
    {'o', "Event"},          {'r', "Refer-To"},         {'s', "Subject"},        {'t', "To"},
    {'u', "Allow-Events"},   {'v', "Via"},              {'x', "Session-Expires"}, {'y', "Identity"},
}};

// All or nothing: one unreadable value fails the whole list. With no such header the loop does not
// run and the result is an empty list, not a missing-header error.
base::Result<std::vector<NameAddr>> NameAddrs(const Message& m, std::string_view name) {
  std::vector<NameAddr> out;
  for (const auto& v : m.Values(name)) {
    auto na = NameAddr::Parse(v);
    if (!na) return base::Fail(Bad(name, na.error()));
    out.push_back(std::move(*na));
  }
  return out;
}

}  // namespace

// The result either points at a literal in the table or is the caller's own view, so it must not
// outlive the text passed in.
std::string_view CanonicalHeaderName(std::string_view name) {
  if (name.size() == 1) {
    char c = base::AsciiLower(name[0]);
    for (const auto& e : kCompact)
      if (e.letter == c) return e.name;
  }
  // Case is left alone here: "V" becomes "Via", but "via" stays "via". Callers that compare names
  // still need a case-blind comparison.
  return name;
}

bool SameHeaderName(std::string_view a, std::string_view b) {
  return AsciiIEquals(CanonicalHeaderName(a), CanonicalHeaderName(b));
}

std::vector<std::string> SplitHeaderValues(std::string_view value) {
  std::vector<std::string> out;
  // Pieces are views into `value` and are copied only when kept. For example, `a, ,"b,c"` gives
  // `a` and `"b,c"`.
  for (auto piece : text::SplitOutside(value, ',')) {
    piece = text::Trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// --- Via ---

base::Result<Via> Via::Parse(std::string_view input) {
  // The parser eats `s` from the front: protocol, sent-by, optional port, then parameters. Each
  // step relies on the one before having removed its own text and the blanks after it.
  std::string_view s = text::Trim(input);
  Via v;
  // sent-protocol: name / version / transport, with optional LWS around "/".
  std::array<std::string_view, 3> parts;
  // Three tokens with a slash after the first two. "SIP / 2.0 / UDP host" fills the parts with
  // "SIP", "2.0" and "UDP" and leaves `s` at "host".
  for (int i = 0; i < 3; ++i) {
    while (!s.empty() && text::IsWs(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && text::IsTokenChar(s[n])) ++n;
    if (n == 0) return base::Fail(BadText("Via", "协议字段错误"));
    parts[static_cast<std::size_t>(i)] = s.substr(0, n);
    s.remove_prefix(n);
    while (!s.empty() && text::IsWs(s.front())) s.remove_prefix(1);
    if (i < 2) {
      if (s.empty() || s.front() != '/') return base::Fail(BadText("Via", "协议字段错误"));
      s.remove_prefix(1);
    }
  }
  // Name and transport are put in upper case so later comparisons can be exact; "sip/2.0/udp" is
  // stored as "SIP/2.0" and "UDP".
  v.protocol = base::AsciiUpper(parts[0]) + "/" + std::string(parts[1]);
  v.transport = base::AsciiUpper(parts[2]);
  if (s.empty()) return base::Fail(BadText("Via", "缺少 sent-by"));
  // sent-by: host[:port], IPv6 in brackets; LWS allowed around ':'.
  std::size_t end = 0;
  // Brackets have to be handled first, since the colons inside an IPv6 address would otherwise be
  // taken for the port separator. "[2001:db8::1]:5060" gives host "2001:db8::1" and leaves
  // ":5060".
  if (s.front() == '[') {
    end = s.find(']');
    if (end == std::string_view::npos) return base::Fail(BadText("Via", "IPv6 地址缺少 ]"));
    v.host = std::string(s.substr(1, end - 1));
    if (v.host.empty()) return base::Fail(BadText("Via", "主机为空"));
    // Step past the bracket so that both branches leave `end` at the first character after the
    // host.
    ++end;
  } else {
    while (end < s.size() && (text::IsAlnum(s[end]) || s[end] == '-' || s[end] == '.' || s[end] == '_')) ++end;
    v.host = std::string(s.substr(0, end));
    if (v.host.empty()) return base::Fail(BadText("Via", "主机为空"));
  }
  s.remove_prefix(end);
  while (!s.empty() && text::IsWs(s.front())) s.remove_prefix(1);
  if (!s.empty() && s.front() == ':') {
    s.remove_prefix(1);
    while (!s.empty() && text::IsWs(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && text::IsDigit(s[n])) ++n;
    // Only the leading digits are taken. In "5060x" the port reads as 5060 and the "x" is then
    // refused by the check for extra characters below.
    auto p = text::ParseUint(s.substr(0, n), 65535);
    // Zero is refused because a port of 0 in this struct means that none was written.
    if (!p || *p == 0) return base::Fail(BadText("Via", "端口错误"));
    v.port = static_cast<std::uint16_t>(*p);
    s.remove_prefix(n);
  }
  s = text::Trim(s);
  // From here on `s` is either empty or starts with a semicolon, which is the form handed to the
  // parameter splitter.
  if (!s.empty() && s.front() != ';') return base::Fail(BadText("Via", "sent-by 后有多余字符"));
  std::vector<text::RawParam> raw;
  if (!text::SplitParams(s, raw)) return base::Fail(BadText("Via", "参数错误"));
  for (const auto& p : raw) {
    // Name and value are copied because the raw parameters are views into the input. An empty
    // optional keeps a bare ";rport" distinct from ";rport=".
    v.params.Items().push_back(
        Param{std::string(p.name), p.value ? std::optional<std::string>(std::string(*p.value)) : std::nullopt});
  }
  return v;
}

std::string Via::SentBy() const {
  // A colon in the host is the only sign of IPv6, so `host` must be stored without brackets; a
  // bracketed one would be wrapped twice.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 0) out += fmt::format(":{}", port);
  return out;
}

// Parameters are written in stored order, and one without a value gets no equals sign, so
// ";rport;branch=x" comes out in the same form.
std::string Via::String() const {
  std::string out = fmt::format("{}/{} {}", protocol, transport, SentBy());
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

std::string Via::Branch() const { return params.Get("branch").value_or(""); }

std::string Via::Received() const { return params.Get("received").value_or(""); }

std::optional<std::uint16_t> Via::RPort() const {
  auto v = params.Get("rport");
  if (!v) return std::nullopt;
  auto n = text::ParseUint(*v, 65535);
  // Zero counts as no port, in line with the meaning of `port` in the same struct.
  if (!n || *n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// --- CSeq ---

base::Result<CSeq> CSeq::Parse(std::string_view input) {
  std::string_view s = text::Trim(input);
  std::size_t n = 0;
  while (n < s.size() && text::IsDigit(s[n])) ++n;
  auto num = text::ParseUint(s.substr(0, n), 0xFFFFFFFFu);
  if (!num) return base::Fail(BadText("CSeq", "序号错误"));
  auto method = text::Trim(s.substr(n));
  // The length test must come first, as it guards the index `s[n]`. "1 INVITE" passes, while "1"
  // and "1INVITE" fail for want of a blank after the number.
  if (n == s.size() || !text::IsWs(s[n]) || !text::IsToken(method))
    return base::Fail(BadText("CSeq", "方法错误"));
  // The method keeps its case, which matters because message validation compares it exactly with
  // the request's method.
  return CSeq{static_cast<std::uint32_t>(*num), std::string(method)};
}

std::string CSeq::String() const { return fmt::format("{} {}", seq, method); }

// --- Message: raw headers ---

const std::string* Message::Get(std::string_view name) const {
  // The pointer returned refers to a string inside `headers_`, so adding, removing or replacing
  // headers can leave it dangling. Copy the value before editing the message.
  for (const auto& h : headers_)
    if (SameHeaderName(h.name, name)) return &h.value;
  return nullptr;
}

const std::string* Message::GetLast(std::string_view name) const {
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it)
    if (SameHeaderName(it->name, name)) return &it->value;
  return nullptr;
}

std::vector<std::string> Message::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers_)
    if (SameHeaderName(h.name, name)) out.push_back(h.value);
  return out;
}

std::vector<std::string> Message::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers_) {
    // Matching lines are split one after another, so values keep wire order across repeated lines:
    // "Route: a, b" then "Route: c" gives a, b, c.
    if (!SameHeaderName(h.name, name)) continue;
    for (auto& v : SplitHeaderValues(h.value)) out.push_back(std::move(v));
  }
  return out;
}

void Message::Add(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value)});
}

void Message::Prepend(std::string name, std::string value) {
  auto it = headers_.begin();
  for (; it != headers_.end(); ++it)
    if (SameHeaderName(it->name, name)) break;
  // Without this reset a missing header would be inserted at the end, while a new top line has to
  // come first.
  if (it == headers_.end()) it = headers_.begin();
  headers_.insert(it, Header{std::move(name), std::move(value)});
}

void Message::Set(std::string name, std::string value) {
  SetValues(std::move(name), {std::move(value)});
}

std::size_t Message::Remove(std::string_view name) {
  // `std::erase_if` returns the number of elements erased, which is the line count promised to the
  // caller.
  return std::erase_if(headers_, [&](const Header& h) { return SameHeaderName(h.name, name); });
}

void Message::SetValues(std::string name, const std::vector<std::string>& values) {
  // The list size doubles as "not found", and it is also the right insert position for appending.
  std::size_t pos = headers_.size();
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    if (SameHeaderName(headers_[i].name, name)) {
      pos = i;
      break;
    }
  }
  // `pos` stays valid after the erase because no matching line lies before it. With Via, Route a,
  // To, Route b and new Route values x and y, `pos` is 1 and the result is Via, Route x, Route y,
  // To.
  if (pos < headers_.size()) {
    // Keep the spelling of the header being replaced unless told otherwise.
    std::erase_if(headers_, [&](const Header& h) { return SameHeaderName(h.name, name); });
  }
  std::vector<Header> add;
  // Each new line carries `name` as the caller spelt it, so replacing a "v" line through the name
  // "Via" writes "Via".
  for (const auto& v : values) add.push_back(Header{name, v});
  headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
}

// --- Message: typed accessors ---

base::Result<std::vector<Via>> Message::Vias() const {
  std::vector<Via> out;
  for (const auto& v : Values("Via")) {
    auto via = Via::Parse(v);
    if (!via) return base::Fail(via.error());
    out.push_back(std::move(*via));
  }
  // Also reached when Via lines exist but hold nothing except blanks and commas, since empty
  // values are dropped in the split.
  if (out.empty()) return base::Fail(Missing("Via"));
  return out;
}

// Looks at the first Via line alone and parses just its first value, so a broken Via further down
// does not make this fail. An empty first line is an error even if later lines have values.
base::Result<Via> Message::TopVia() const {
  const std::string* line = Get("Via");
  if (!line) return base::Fail(Missing("Via"));
  auto values = SplitHeaderValues(*line);
  if (values.empty()) return base::Fail(BadText("Via", "值为空"));
  return Via::Parse(values.front());
}

base::Result<NameAddr> Message::From() const {
  // The line is parsed whole rather than split at commas, as From carries a single address.
  const std::string* v = Get("From");
  if (!v) return base::Fail(Missing("From"));
  auto na = NameAddr::Parse(*v);
  if (!na) return base::Fail(Bad("From", na.error()));
  return na;
}

base::Result<NameAddr> Message::To() const {
  const std::string* v = Get("To");
  if (!v) return base::Fail(Missing("To"));
  auto na = NameAddr::Parse(*v);
  if (!na) return base::Fail(Bad("To", na.error()));
  return na;
}

// Parses the entire From header on each call, and an unreadable header looks the same as a missing
// tag. Use From() where that difference matters.
std::string Message::FromTag() const {
  auto f = From();
  return f ? f->Tag() : std::string();
}

std::string Message::ToTag() const {
  auto t = To();
  return t ? t->Tag() : std::string();
}

std::string Message::CallID() const {
  const std::string* v = Get("Call-ID");
  return v ? *v : std::string();
}

base::Result<CSeq> Message::GetCSeq() const {
  const std::string* v = Get("CSeq");
  if (!v) return base::Fail(Missing("CSeq"));
  return CSeq::Parse(*v);
}

base::Result<std::vector<NameAddr>> Message::Contacts() const { return NameAddrs(*this, "Contact"); }

// Only the first value is parsed, so unlike Contacts() this succeeds when a later value is
// malformed, and it reports an absent header as an error.
base::Result<NameAddr> Message::FirstContact() const {
  auto values = Values("Contact");
  if (values.empty()) return base::Fail(Missing("Contact"));
  auto na = NameAddr::Parse(values.front());
  if (!na) return base::Fail(Bad("Contact", na.error()));
  return na;
}

base::Result<std::vector<NameAddr>> Message::Routes() const { return NameAddrs(*this, "Route"); }
base::Result<std::vector<NameAddr>> Message::RecordRoutes() const { return NameAddrs(*this, "Record-Route"); }

std::optional<std::uint32_t> Message::Expires() const {
  const std::string* v = Get("Expires");
  if (!v) return std::nullopt;
  // The bound is the largest 32-bit value, matching the cast below. Absent and unreadable headers
  // both give nullopt, so callers cannot tell them apart.
  auto n = text::ParseUint(text::Trim(*v), 0xFFFFFFFFu);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> Message::Event() const {
  const std::string* v = GetLast("Event");
  if (!v) return std::nullopt;
  return std::string(text::Trim(*v));
}

std::string Message::ContentType() const {
  const std::string* v = Get("Content-Type");
  return v ? std::string(text::Trim(*v)) : std::string();
}

std::optional<std::uint32_t> Message::MaxForwards() const {
  const std::string* v = Get("Max-Forwards");
  if (!v) return std::nullopt;
  auto n = text::ParseUint(text::Trim(*v), 0xFFFFFFFFu);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Content-Length is not touched here because String() derives it. The one-argument overload leaves
// any existing Content-Type in place.
void Message::SetBody(std::string contentType, std::string body) {
  if (contentType.empty()) {
    Remove("Content-Type");
  } else {
    Set("Content-Type", std::move(contentType));
  }
  body_ = std::move(body);
}

std::string Message::String() const {
  std::string out = StartLine();
  out += "\r\n";
  bool wroteLength = false;
  for (const auto& h : headers_) {
    out += h.name;
    out += ": ";
    if (SameHeaderName(h.name, "Content-Length")) {
      if (wroteLength) {
        // A duplicate Content-Length is dropped rather than contradicting.
        out.resize(out.size() - h.name.size() - 2);
        continue;
      }
      // The stored value is ignored: a header saying 10 with a 4-byte body is written as 4. The
      // line keeps its place and its spelling, such as "l".
      out += fmt::format("{}", body_.size());
      wroteLength = true;
    } else {
      // Header values must not carry line breaks; a value set by a caller
      // from untrusted text is flattened rather than split into new headers.
      for (char c : h.value) out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    out += "\r\n";
  }
  // Covers messages with no such header, including those with an empty body, which get
  // "Content-Length: 0". Stream framing in this stack refuses a message without it.
  if (!wroteLength) out += fmt::format("Content-Length: {}\r\n", body_.size());
  out += "\r\n";
  out += body_;
  return out;
}

std::string Request::StartLine() const { return fmt::format("{} {} {}", method, uri.String(), version); }

// The code is padded to three digits. With an empty reason the space after the code is still
// written, as the status line grammar requires.
std::string Response::StartLine() const { return fmt::format("{} {:03d} {}", version, statusCode, reason); }

// The explicit return type is needed: both alternatives must yield the same type for `std::visit`,
// and returning by reference avoids a copy. The reference lives only as long as `m` keeps that
// alternative.
const Message& AsMessage(const AnyMessage& m) {
  return std::visit([](const auto& x) -> const Message& { return x; }, m);
}

Message& AsMessage(AnyMessage& m) {
  return std::visit([](auto& x) -> Message& { return x; }, m);
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view DefaultReason(int code) {
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 199: return "Early Dialog Terminated";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Notification";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "";
  }
}

Response NewResponse(const Request& req, int statusCode, std::string reason) {
  // A code outside the table leaves the reason empty, which is still a valid status line.
  if (reason.empty()) reason = std::string(DefaultReason(statusCode));
  Response r(statusCode, std::move(reason));
  // Walking the request's headers in order keeps the Via lines in sequence, which a response
  // depends on to retrace its path.
  for (const auto& h : req.Headers()) {
    if (SameHeaderName(h.name, "Via") || SameHeaderName(h.name, "From") || SameHeaderName(h.name, "To") ||
        SameHeaderName(h.name, "Call-ID") || SameHeaderName(h.name, "CSeq")) {
      // Compact names are written out in full ("v" becomes "Via"), while values are copied
      // unchanged. The To tag is therefore present only if the request already had one.
      r.Add(std::string(CanonicalHeaderName(h.name)), h.value);
    }
  }
  // `destination` is left empty, so a caller wanting an explicit next hop has to set it.
  r.transport = req.transport;
  r.source = req.source;
  r.local = req.local;
  return r;
}

// --- identifiers ---

std::string RandomAlnum(std::size_t n) {
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> buf{};
  // Rejected bytes mean one 64-byte batch may fall short of `n`, so batches are drawn until enough
  // characters are collected. For `n` of 0 no random bytes are drawn.
  while (out.size() < n) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      // OpenSSL's generator failing is not expected; fall back to the OS
      // source rather than returning predictable identifiers.
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      // 62 * 4 = 248: reject the top bytes to keep the distribution even.
      if (b >= 248) continue;
      // Each character matches exactly four accepted byte values. Byte 247 gives index 61, the
      // last character; 248 would wrap to index 0 and favour the early ones.
      out.push_back(kChars[b % 62]);
      // Stops partway through a batch so the length is exactly `n`; the unused bytes are
      // discarded.
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string NewTag(std::size_t n) { return RandomAlnum(n); }
std::string NewCallID() { return RandomAlnum(32); }
// RFC 3261 uses this prefix to mark branches that are unique per transaction, so it must stay in
// front. The result has 7 + 16 = 23 characters.
std::string NewBranch() { return std::string(kBranchMagic) + RandomAlnum(16); }

}  // namespace sipstack
