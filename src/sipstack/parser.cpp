#include "sipstack/parser.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sipstack/text.h"

namespace sipstack {

const base::Error& ErrMalformed() {
  static const base::Error e = base::Error::New("SIP 消息格式错误");
  return e;
}
const base::Error& ErrTooLarge() {
  static const base::Error e = base::Error::New("SIP 消息过大");
  return e;
}
const base::Error& ErrBadContentLength() {
  static const base::Error e = base::Error::New("SIP Content-Length 错误");
  return e;
}
const base::Error& ErrFramingLost() {
  static const base::Error e = base::Error::New("SIP 流分帧失败");
  return e;
}

namespace {

template <typename... Args>
base::Error Malformed(fmt::format_string<Args...> f, Args&&... args) {
  return base::Wrapf(ErrMalformed(), "{}: {}", ErrMalformed().Message(), fmt::format(f, std::forward<Args>(args)...));
}

base::Error TooLarge(std::size_t size, std::size_t max) {
  return base::Wrapf(ErrTooLarge(), "{}: {} 字节（上限 {}）", ErrTooLarge().Message(), size, max);
}

template <typename... Args>
base::Error BadLength(fmt::format_string<Args...> f, Args&&... args) {
  return base::Wrapf(ErrBadContentLength(), "{}: {}", ErrBadContentLength().Message(),
                     fmt::format(f, std::forward<Args>(args)...));
}

// Printable prefix of untrusted text for error messages.
std::string Shown(std::string_view s) {
  std::string out(s.substr(0, 60));
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Where the header section of `s` ends: `headerEnd` is the index just after
// the last header line's line break (excluding the blank line), `bodyStart`
// the first body byte. Accepts CRLF and bare LF line endings.
bool FindHeaderEnd(std::string_view s, std::size_t from, std::size_t& bodyStart) {
  for (std::size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '\r') ++j;
    if (j < s.size() && s[j] == '\n') {
      bodyStart = j + 1;
      return true;
    }
  }
  return false;
}

// Splits the header section into logical lines (line endings stripped).
std::vector<std::string_view> SplitLines(std::string_view head) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < head.size()) {
    auto nl = head.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? head.size() : nl;
    std::size_t stop = end;
    if (stop > start && head[stop - 1] == '\r') --stop;
    out.push_back(head.substr(start, stop - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool ValidVersion(std::string_view v) {
  // SIP/<digits>.<digits>, compared without case.
  if (v.size() < 7 || !base::AsciiIEquals(v.substr(0, 4), "SIP/")) return false;
  auto rest = v.substr(4);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != dot && !text::IsDigit(rest[i])) return false;
  return true;
}

// Reads the Content-Length among parsed header lines; nullopt when absent.
base::Result<std::optional<std::size_t>> ContentLength(const std::vector<Header>& headers) {
  std::optional<std::size_t> found;
  for (const auto& h : headers) {
    if (!SameHeaderName(h.name, "Content-Length")) continue;
    auto n = text::ParseUint(text::Trim(h.value), 0xFFFFFFFFu);
    if (!n) return base::Fail(BadLength("无法识别的值 {}", Shown(h.value)));
    if (found && *found != *n) return base::Fail(BadLength("多个不一致的值"));
    found = static_cast<std::size_t>(*n);
  }
  return found;
}

// Parses the start line and header lines of `head`.
base::Result<AnyMessage> ParseHead(std::string_view head, const ParseLimits& limits) {
  auto lines = SplitLines(head);
  if (lines.empty()) return base::Fail(Malformed("缺少起始行"));
  std::string_view start = lines[0];
  for (char c : start)
    if (c == '\0' || c == '\r') return base::Fail(Malformed("起始行含控制字符"));
  AnyMessage msg;
  if (base::AsciiIStartsWith(start, "SIP/")) {
    // Status-Line: SIP-Version SP Status-Code SP Reason-Phrase
    auto sp1 = start.find(' ');
    if (sp1 == std::string_view::npos) return base::Fail(Malformed("状态行错误: {}", Shown(start)));
    auto version = start.substr(0, sp1);
    auto rest = start.substr(sp1 + 1);
    auto sp2 = rest.find(' ');
    auto codeText = rest.substr(0, sp2);
    auto code = text::ParseUint(codeText, 999);
    if (!ValidVersion(version) || codeText.size() != 3 || !code || *code < 100 || *code > 699)
      return base::Fail(Malformed("状态行错误: {}", Shown(start)));
    Response r(static_cast<int>(*code), sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1)));
    r.version = std::string(version);
    msg = std::move(r);
  } else {
    // Request-Line: Method SP Request-URI SP SIP-Version (single spaces).
    auto sp1 = start.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos)
      return base::Fail(Malformed("请求行错误: {}", Shown(start)));
    auto method = start.substr(0, sp1);
    auto uriText = start.substr(sp1 + 1, sp2 - sp1 - 1);
    auto version = start.substr(sp2 + 1);
    if (!text::IsToken(method) || !ValidVersion(version))
      return base::Fail(Malformed("请求行错误: {}", Shown(start)));
    auto uri = Uri::Parse(uriText);
    if (!uri) return base::Fail(Malformed("Request-URI: {}", uri.error().Message()));
    Request r(std::string(method), std::move(*uri));
    r.version = std::string(version);
    msg = std::move(r);
  }
  auto& headers = AsMessage(msg).Headers();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) return base::Fail(Malformed("头部含空行"));
    if (line.front() == ' ' || line.front() == '\t') {
      // Folded continuation of the previous header (RFC 3261 §7.3.1).
      if (headers.empty()) return base::Fail(Malformed("首个头部行以空白开头"));
      auto more = text::Trim(line);
      if (more.find('\r') != std::string_view::npos || more.find('\0') != std::string_view::npos)
        return base::Fail(Malformed("续行含控制字符"));
      if (!more.empty()) {
        auto& v = headers.back().value;
        if (!v.empty()) v += ' ';
        v += more;
      }
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::Fail(Malformed("头部行缺少冒号: {}", Shown(line)));
    auto name = text::Trim(line.substr(0, colon));
    if (!text::IsToken(name)) return base::Fail(Malformed("头部名错误: {}", Shown(line)));
    auto value = text::Trim(line.substr(colon + 1));
    // NUL is allowed only as a quoted-pair ("\\" NUL) inside a quoted string,
    // as the grammar permits; anywhere else it is a broken or hostile sender.
    // A bare CR is refused too: other parsers may read it as a line end and
    // see headers we do not.
    for (std::size_t k = 0; k < value.size(); ++k) {
      if (value[k] == '\0' && (k == 0 || value[k - 1] != '\\'))
        return base::Fail(Malformed("头部值含 NUL: {}", Shown(name)));
      if (value[k] == '\r') return base::Fail(Malformed("头部值含单独的 CR: {}", Shown(name)));
    }
    if (headers.size() >= limits.maxHeaders) return base::Fail(Malformed("头部行过多（上限 {}）", limits.maxHeaders));
    headers.push_back(Header{std::string(name), std::string(value)});
  }
  return msg;
}

std::size_t SkipLeadingCRLF(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

}  // namespace

base::Result<AnyMessage> ParseDatagram(std::string_view data, const ParseLimits& limits) {
  if (data.size() > limits.maxMessageBytes) return base::Fail(TooLarge(data.size(), limits.maxMessageBytes));
  data.remove_prefix(SkipLeadingCRLF(data));
  if (data.empty()) return base::Fail(Malformed("空消息"));
  std::size_t bodyStart = 0;
  std::string_view head;
  std::string_view rest;
  if (FindHeaderEnd(data, 0, bodyStart)) {
    head = data.substr(0, bodyStart);
    rest = data.substr(bodyStart);
  } else {
    // A datagram may end right after the last header line's CRLF, or even
    // without it; either way it has no body.
    head = data;
  }
  auto msg = ParseHead(head, limits);
  if (!msg) return msg;
  auto& m = AsMessage(*msg);
  auto cl = ContentLength(m.Headers());
  if (!cl) return base::Fail(cl.error());
  if (*cl) {
    if (**cl > rest.size()) return base::Fail(BadLength("声明 {} 字节，实际 {} 字节", **cl, rest.size()));
    rest = rest.substr(0, **cl);
  }
  m.SetBody(std::string(rest));
  if (limits.validate) {
    if (auto st = ValidateMessage(m); !st) return base::Fail(st.error());
  }
  return msg;
}

base::Result<Request> ParseRequest(std::string_view data, const ParseLimits& limits) {
  auto m = ParseDatagram(data, limits);
  if (!m) return base::Fail(m.error());
  if (auto* r = std::get_if<Request>(&*m)) return std::move(*r);
  return base::Fail(Malformed("不是请求"));
}

base::Result<Response> ParseResponse(std::string_view data, const ParseLimits& limits) {
  auto m = ParseDatagram(data, limits);
  if (!m) return base::Fail(m.error());
  if (auto* r = std::get_if<Response>(&*m)) return std::move(*r);
  return base::Fail(Malformed("不是响应"));
}

base::Status ValidateMessage(const Message& m) {
  // Headers that identify the transaction and dialog must not be repeated:
  // two different Call-IDs or CSeqs leave no way to tell which one counts.
  for (std::string_view name : {"From", "To", "Call-ID", "CSeq", "Max-Forwards"}) {
    if (m.GetAll(name).size() > 1) return base::Fail(Malformed("{} 头重复", name));
  }
  auto via = m.TopVia();
  if (!via) return base::Fail(Malformed("{}", via.error().Message()));
  auto from = m.From();
  if (!from) return base::Fail(Malformed("{}", from.error().Message()));
  auto to = m.To();
  if (!to) return base::Fail(Malformed("{}", to.error().Message()));
  if (text::Trim(m.CallID()).empty()) return base::Fail(Malformed("缺少 Call-ID"));
  auto cseq = m.GetCSeq();
  if (!cseq) return base::Fail(Malformed("{}", cseq.error().Message()));
  if (m.IsRequest()) {
    const auto& req = static_cast<const Request&>(m);
    if (cseq->method != req.method) return base::Fail(Malformed("CSeq 方法与请求方法不符: {}", Shown(cseq->method)));
  }
  return base::Ok();
}

bool IsKeepalive(std::string_view data) {
  return SkipLeadingCRLF(data) == data.size();
}

// --- StreamFramer ---

base::Status StreamFramer::Feed(std::string_view bytes) {
  if (broken_) return base::Fail(brokenErr_);
  // The reader drains with Next() after each read; refuse to hoard more
  // than a few messages' worth of unread bytes.
  if (Buffered() + bytes.size() > limits_.maxMessageBytes * 4 + 65536) {
    broken_ = true;
    brokenErr_ = base::Wrapf(ErrFramingLost(), "{}: {}", ErrFramingLost().Message(),
                             TooLarge(Buffered() + bytes.size(), limits_.maxMessageBytes).Message());
    buf_.clear();
    pos_ = 0;
    return base::Fail(brokenErr_);
  }
  buf_.append(bytes);
  return base::Ok();
}

std::size_t StreamFramer::TakePings() {
  std::size_t n = pings_;
  pings_ = 0;
  return n;
}

void StreamFramer::SkipKeepalives() {
  while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) {
    ++pos_;
    if (++crlfRun_ == 4) {
      ++pings_;
      crlfRun_ = 0;
    }
  }
  scanned_ = std::max(scanned_, pos_);
}

void StreamFramer::Compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    scanned_ = 0;
    pos_ = 0;
  } else if (pos_ > 16384 && pos_ > buf_.size() / 2) {
    buf_.erase(0, pos_);
    scanned_ -= std::min(scanned_, pos_);
    pos_ = 0;
  }
}

base::Result<std::optional<std::string>> StreamFramer::NextFrame() {
  if (broken_) return base::Fail(brokenErr_);
  auto fail = [this](const base::Error& cause) -> base::Result<std::optional<std::string>> {
    broken_ = true;
    brokenErr_ = base::Wrapf(ErrFramingLost(), "{}: {}", ErrFramingLost().Message(), cause.Message());
    buf_.clear();
    pos_ = 0;
    scanned_ = 0;
    return base::Fail(brokenErr_);
  };
  SkipKeepalives();
  Compact();
  if (pos_ >= buf_.size()) return std::optional<std::string>();
  std::string_view s(buf_);
  std::size_t bodyStart = 0;
  // Resume the search for the blank line a little before where the last
  // search stopped (the terminator may straddle two reads).
  std::size_t from = scanned_ > pos_ + 3 ? scanned_ - 3 : pos_;
  if (!FindHeaderEnd(s, from, bodyStart)) {
    scanned_ = buf_.size();
    if (Buffered() > limits_.maxMessageBytes) return fail(TooLarge(Buffered(), limits_.maxMessageBytes));
    return std::optional<std::string>();
  }
  crlfRun_ = 0;
  std::size_t headLen = bodyStart - pos_;
  if (headLen > limits_.maxMessageBytes) return fail(TooLarge(headLen, limits_.maxMessageBytes));
  // Find Content-Length among the header lines without a full parse.
  std::vector<Header> clHeaders;
  bool inLength = false;  // the previous line was a Content-Length (folding)
  for (auto line : SplitLines(s.substr(pos_, headLen))) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (inLength) clHeaders.back().value += std::string(line);
      continue;
    }
    inLength = false;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = text::Trim(line.substr(0, colon));
    if (SameHeaderName(name, "Content-Length")) {
      clHeaders.push_back(Header{std::string(name), std::string(line.substr(colon + 1))});
      inLength = true;
    }
  }
  auto cl = ContentLength(clHeaders);
  if (!cl) return fail(cl.error());
  if (!*cl) return fail(BadLength("流传输的消息缺少 Content-Length"));
  std::size_t total = headLen + **cl;
  if (total > limits_.maxMessageBytes) return fail(TooLarge(total, limits_.maxMessageBytes));
  if (Buffered() < total) {
    scanned_ = bodyStart;  // header end known; wait for the body
    return std::optional<std::string>();
  }
  std::string frame = buf_.substr(pos_, total);
  pos_ += total;
  scanned_ = pos_;
  Compact();
  return std::optional<std::string>(std::move(frame));
}

base::Result<std::optional<AnyMessage>> StreamFramer::Next() {
  auto frame = NextFrame();
  if (!frame) return base::Fail(frame.error());
  if (!*frame) return std::optional<AnyMessage>();
  auto msg = ParseDatagram(**frame, limits_);
  if (!msg) return base::Fail(msg.error());
  return std::optional<AnyMessage>(std::move(*msg));
}

}  // namespace sipstack
