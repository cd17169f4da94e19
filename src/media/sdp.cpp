/*
 * Reads SDP text into a description of its sections, reduces one section to the values the media
 * layer needs, and writes SDP for the local side. parseSessionDescription does the line work;
 * ParseSDP keeps its result in an Offer that can be asked about several media kinds, while
 * parseMediaInfo parses anew for each question. Both end in mediaInfoOf, which checks the
 * connection address and collects the codec attributes. On the way out, buildSDP joins sections,
 * among them ready-made text such as a rejected m-line, and sdpVersioning::Stamp sets the version
 * number in the finished text.
 */
#include "media/sdp.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace media {

namespace {

// Splits at runs of white space, so repeated spaces give no empty fields. The results point into s
// and are valid only as long as its text is.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsAsciiSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !base::IsAsciiSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
// A decimal number of digits only, at most max.
std::optional<unsigned> decimal(std::string_view s, unsigned max) {
  // Ten digits at most keep v below 10^10, which a 64-bit unsigned long holds, so the sum cannot
  // overflow before it is compared with max. Leading zeros count towards the ten.
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<unsigned>(v);
}

base::Result<sdpConnection> parseConnection(std::string_view value) {
  auto f = fields(value);
  if (f.size() < 3) return base::Fail(base::Errorf("连接行格式非法: {}", value));
  sdpConnection c{std::string(f[0]), std::string(f[1]), std::string(f[2])};
  // Cuts a multicast suffix such as /127. A field that starts with the slash is left empty and
  // refused below.
  if (auto slash = c.address.find('/'); slash != std::string::npos) c.address.resize(slash);
  if (c.address.empty()) return base::Fail(base::Errorf("连接行格式非法: {}", value));
  return c;
}

base::Result<sdpMediaDesc> parseMediaLine(std::string_view value) {
  auto f = fields(value);
  if (f.size() < 3) return base::Fail(base::Errorf("媒体行格式非法: {}", value));
  sdpMediaDesc m;
  m.media = std::string(f[0]);
  std::string_view port = f[1];
  // The port may carry a count, as in 49170/2. The count has to be a valid number but is not kept;
  // the port becomes 49170.
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    if (!decimal(port.substr(slash + 1), 65535)) return base::Fail(base::Errorf("媒体行端口非法: {}", f[1]));
    port = port.substr(0, slash);
  }
  auto p = decimal(port, 65535);
  if (!p) return base::Fail(base::Errorf("媒体行端口非法: {}", f[1]));
  m.port = static_cast<int>(*p);
  m.proto = std::string(f[2]);
  // Formats stay text, since they need not be numbers, and the list may be empty.
  for (std::size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
  return m;
}

}  // namespace

// Goes through the text line by line. Connection and attribute lines before the first m= line
// belong to the session, later ones to the latest media section, so the order of lines decides
// where a value ends up.
base::Result<sdpSessionDesc> parseSessionDescription(std::string_view text) {
  sdpSessionDesc sd;
  bool sawVersion = false;
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a further newline pos moves past the end, which stops the loop after this last line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped but have been counted, so line numbers in errors match the text.
    if (base::Trim(line).empty()) continue;
    static constexpr std::string_view kTypes = "vosiuepcbtrzkam";
    if (line.size() < 2 || line[1] != '=' || kTypes.find(line[0]) == std::string_view::npos) {
      return base::Fail(base::Errorf("第 {} 行不是 SDP 行", lineNo));
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    // The first line that is not blank has to be the version line, with value 0; a second one is
    // refused further down.
    if (!sawVersion) {
      if (type != 'v') return base::Fail(base::Error::New("首行不是协议版本行"));
      if (base::Trim(value) != "0") return base::Fail(base::Errorf("不支持的 SDP 版本: {}", value));
      sawVersion = true;
      continue;
    }
    switch (type) {
      case 'v':
        return base::Fail(base::Errorf("第 {} 行重复的协议版本行", lineNo));
      case 'm': {
        auto m = parseMediaLine(value);
        // One malformed media or connection line refuses the whole text.
        if (!m) return base::Fail(m.error());
        sd.media.push_back(std::move(*m));
        break;
      }
      case 'c': {
        auto c = parseConnection(value);
        if (!c) return base::Fail(c.error());
        // A repeated connection line at the same level replaces the earlier one.
        if (sd.media.empty()) sd.conn = std::move(*c);
        else sd.media.back().conn = std::move(*c);
        break;
      }
      case 'a': {
        sdpAttr a;
        // Only the first colon splits, so later colons stay in the value. An attribute without
        // one, such as sendonly, is all key.
        if (auto colon = value.find(':'); colon != std::string_view::npos) {
          a.key = std::string(value.substr(0, colon));
          a.value = std::string(value.substr(colon + 1));
        } else {
          a.key = std::string(value);
        }
        if (sd.media.empty()) sd.attrs.push_back(std::move(a));
        else sd.media.back().attrs.push_back(std::move(a));
        break;
      }
      default:
        break;  // o, s, t and the other session lines carry nothing the media layer reads
    }
  }
  // Reached when the text held nothing but blank lines.
  if (!sawVersion) return base::Fail(base::Error::New("SDP 为空"));
  return sd;
}

// One object, made on the first call; the reference stays valid for later callers.
const base::Error& ErrMediaKindMissing() {
  static const base::Error e = base::Error::New("SDP 中缺少该媒体类型");
  return e;
}

// The value opus/48000/2 gives OPUS. Only types with an rtpmap attribute are known here, so a
// static type such as 0 sent without one gives an empty name.
std::string MediaInfo::EncodingOf(std::uint8_t pt) const {
  auto it = Rtpmap.find(pt);
  if (it == Rtpmap.end()) return {};
  std::string_view v = it->second;
  return base::AsciiUpper(v.substr(0, v.find('/')));
}

bool MediaInfo::EncodingMatches(std::uint8_t pt, std::string_view name) const {
  return base::AsciiIEquals(EncodingOf(pt), name);
}

// The flag tells a parameter with an empty value from one that is absent. The first match wins.
std::pair<std::string, bool> MediaInfo::FmtpParam(std::uint8_t pt, std::string_view name) const {
  auto it = Fmtp.find(pt);
  if (it == Fmtp.end()) return {{}, false};
  // The equals sign is part of the key, so a name does not match a longer one that begins with it.
  // A space before the sign prevents a match.
  std::string key = base::AsciiLower(name) + "=";
  std::string_view rest = it->second;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = base::Trim(rest.substr(0, semi));
    if (base::AsciiIStartsWith(piece, key)) {
      return {std::string(piece.substr(key.size())), true};
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return {{}, false};
}

int MediaInfo::PacketizationMode(std::uint8_t pt) const {
  auto [v, found] = FmtpParam(pt, "packetization-mode");
  if (!found) return 0;
  // The mode is a plain decimal number (RFC 6184: 0, 1 or 2); a sign or
  // anything else reads as absent.
  std::string_view t = base::Trim(v);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return 0;
  int out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // A number too large for int ends here and reads as 0, like an absent one.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return out;
}

// Compares the whole profile without regard to case, so a longer one such as UDP/TLS/RTP/SAVPF is
// not matched.
bool MediaInfo::SecureProfile() const {
  std::string p = base::AsciiUpper(Proto);
  return p == "RTP/SAVP" || p == "RTP/SAVPF";
}

// Uses the first section of the kind; further ones of the same kind are not looked at.
base::Result<MediaInfo> mediaInfoOf(const sdpSessionDesc& sd, std::string_view kind) {
  const sdpMediaDesc* md = nullptr;
  for (const auto& m : sd.media) {
    if (base::AsciiIEquals(m.media, kind)) {
      md = &m;
      break;
    }
  }
  if (!md) return base::Fail(base::Wrapf(ErrMediaKindMissing(), "{}: {}", ErrMediaKindMissing().Message(), kind));
  MediaInfo mi;
  mi.Kind = std::string(kind);
  for (const auto& a : md->attrs) {
    if (a.key == "sendonly" || a.key == "inactive" || a.key == "sendrecv" || a.key == "recvonly") {
      mi.Dir = a.key;
      break;
    }
  }
  mi.Port = md->port;
  mi.Proto = md->proto;
  mi.Rejected = md->port == 0;
  // The section's own connection line takes precedence over the session's.
  const std::optional<sdpConnection>& conn = md->conn ? md->conn : sd.conn;
  if (conn && !conn->address.empty()) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(conn->address, ec);
    // make_address takes numeric addresses only, so a host name fails here, even in a section with
    // port 0. Such a section may, however, have no connection line at all.
    if (ec) return base::Fail(base::Errorf("SDP 连接地址非法: {}", conn->address));
    mi.Addr = boost::asio::ip::udp::endpoint(ip, static_cast<unsigned short>(mi.Port));
  } else if (!mi.Rejected) {
    return base::Fail(base::Errorf("SDP 缺少 {} 的连接信息", kind));
  }
  for (const auto& a : md->attrs) {
    if (a.key == "rtpmap") {
      auto f = fields(a.value);
      if (f.size() >= 2) {
        // The limit of 255 makes the cast to eight bits exact. A later rtpmap for the same type
        // replaces the earlier one.
        if (auto pt = decimal(f[0], 255)) mi.Rtpmap[static_cast<std::uint8_t>(*pt)] = std::string(f[1]);
      }
    } else if (a.key == "fmtp") {
      std::size_t sp = a.value.find(' ');
      // The type ends at the first space: 96 a=1;b=2 stores a=1;b=2 under 96. Without a space, or
      // with one in front, the attribute is skipped.
      if (sp != std::string::npos && sp > 0) {
        if (auto pt = decimal(std::string_view(a.value).substr(0, sp), 255)) {
          mi.Fmtp[static_cast<std::uint8_t>(*pt)] = std::string(base::Trim(std::string_view(a.value).substr(sp + 1)));
        }
      }
    } else if (a.key == "rtcp") {
      if (auto port = decimal(a.value, 65535)) mi.RTCPPort = static_cast<int>(*port);
    } else if (a.key == "crypto") {
      std::string_view v = base::Trim(a.value);
      if (!v.empty()) mi.Crypto.emplace_back(v);
    }
  }
  for (const auto& f : md->formats) {
    // Keeps the m-line's order, in which SDP lists formats by preference; formats that are not
    // numbers are left out.
    if (auto pt = decimal(f, 255)) mi.PTs.push_back(static_cast<std::uint8_t>(*pt));
  }
  return mi;
}

Offer::Offer(sdpSessionDesc d) : sd(std::move(d)) {
  // Reads sd rather than d, whose content has been moved away by now.
  for (const auto& m : sd.media) order.push_back(base::AsciiLower(m.media));
}

base::Result<MediaInfo> Offer::Media(std::string_view kind) const { return mediaInfoOf(sd, kind); }

// False for a section that is absent, has port 0 or fails mediaInfoOf's checks. HasSection asks
// only for presence, so a video section with port 0 gives false here and true there.
bool Offer::Has(std::string_view kind) const {
  auto mi = Media(kind);
  return mi && !mi->Rejected;
}

bool Offer::HasSection(std::string_view kind) const {
  return std::any_of(sd.media.begin(), sd.media.end(),
                     [&](const sdpMediaDesc& m) { return base::AsciiIEquals(m.media, kind); });
}

// address goes out as IP4 in both the origin and the connection line, so it has to be IPv4 text.
std::string buildSDP(std::uint32_t sessionId, std::string_view address, const std::vector<sdpSection>& sections) {
  std::string out;
  out.reserve(512);
  out += "v=0\r\n";
  out += fmt::format("o=- {} 1 IN IP4 {}\r\n", sessionId, address);
  out += "s=zuro-dad-eroza\r\n";
  out += fmt::format("c=IN IP4 {}\r\n", address);
  out += "t=0 0\r\n";
  for (const auto& s : sections) {
    // Raw text is copied unchanged and has to bring its own line ends, as the results of
    // RejectedSection and RejectedSectionAt do. With empty Raw the section is built from the other
    // fields.
    if (!s.Raw.empty()) {
      out += s.Raw;
      continue;
    }
    out += fmt::format("m={} {} {}", s.Kind, s.Port, s.Proto.empty() ? std::string("RTP/AVP") : s.Proto);
    for (const auto& c : s.Codecs) out += fmt::format(" {}", c.PT);
    out += "\r\n";
    for (const auto& c : s.Codecs) {
      out += fmt::format("a=rtpmap:{} {}/{}", c.PT, c.Encoding, c.ClockRate);
      // The channel count is written only above 1: opus/48000/2 for stereo, PCMU/8000 for mono.
      if (c.Channels > 1) out += fmt::format("/{}", c.Channels);
      out += "\r\n";
    }
    for (const auto& c : s.Codecs) {
      if (!c.FMTP.empty()) out += fmt::format("a=fmtp:{} {}\r\n", c.PT, c.FMTP);
    }
    for (const auto& c : s.Crypto) out += fmt::format("a=crypto:{}\r\n", c);
    if (s.RTCPPort != 0) out += fmt::format("a=rtcp:{}\r\n", s.RTCPPort);
    if (!s.Dir.empty()) out += fmt::format("a={}\r\n", s.Dir);
  }
  return out;
}

// Gives the text a version that rises only when something else in it has changed. Texts A, A, B, A
// get 1, 1, 2, 3 from a fresh object, since only the latest text is remembered.
std::string sdpVersioning::Stamp(std::string sdp) {
  // The o= line: "o=<user> <id> <version> <nettype> <addrtype> <address>".
  std::size_t line = sdp.starts_with("o=") ? 0 : sdp.find("\no=");
  if (line == std::string::npos) return sdp;
  // The match began at the newline before the origin line; step onto its first letter.
  if (line != 0) ++line;
  const std::size_t end = std::min(sdp.find_first_of("\r\n", line), sdp.size());
  std::size_t from = line;
  // Two spaces are passed, after the user and after the id, which leaves from at the version
  // field.
  for (int field = 0; field < 2 && from != std::string::npos; ++field) {
    from = sdp.find(' ', from);
    if (from != std::string::npos) ++from;
  }
  // An origin line with too few fields is returned as it came and does not touch the stored state.
  if (from == std::string::npos || from >= end) return sdp;
  const std::size_t to = std::min(sdp.find(' ', from), end);
  // The version is cut out before comparing, so a different number in the incoming text does not
  // count as a change.
  std::string rest = sdp.substr(0, from) + sdp.substr(to);
  std::lock_guard lk(mu);
  if (version == 0 || rest != last) ++version;
  last = std::move(rest);
  return sdp.replace(from, to - from, std::to_string(version));
}

// Checks only the line structure. A bad or absent connection address shows up later, when Media is
// asked for that kind.
base::Result<Offer> ParseSDP(std::string_view sdp) {
  auto sd = parseSessionDescription(sdp);
  if (!sd) return base::Fail(base::Wrapf(sd.error(), "SDP 解析失败: {}", sd.error().Message()));
  return Offer(std::move(*sd));
}

base::Result<MediaInfo> parseMediaInfo(std::string_view sdp, std::string_view kind) {
  auto sd = parseSessionDescription(sdp);
  if (!sd) return base::Fail(base::Wrapf(sd.error(), "SDP 解析失败: {}", sd.error().Message()));
  return mediaInfoOf(*sd, kind);
}

// Text that cannot be read, or that has no such section, counts as sendrecv, which is SDP's
// default direction.
std::string SDPDirectionFor(std::string_view sdp, std::string_view kind) {
  auto mi = parseMediaInfo(sdp, kind);
  return mi ? mi->Dir : std::string("sendrecv");
}

// Scans the lines itself, so it can also answer for text that parseSessionDescription would
// refuse. 0 means no telephone-event type was found in an audio section.
std::uint8_t peerDTMFPT(std::string_view sdp) {
  bool audio = false;
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() + 1 : nl + 1;
    line = base::Trim(line);
    if (line.starts_with("m=")) {
      // Each m= line switches the state, so an rtpmap in a video section is not considered. The
      // trailing space keeps longer media names out.
      audio = line.starts_with("m=audio ");
      continue;
    }
    if (!audio || !line.starts_with("a=rtpmap:")) continue;
    auto f = fields(line.substr(9));
    if (f.size() >= 2 && f[1].starts_with("telephone-event/")) {
      // From 101 telephone-event/8000 this returns 101. The limit is 127 because an RTP payload
      // type has seven bits.
      if (auto pt = decimal(f[0], 127)) return static_cast<std::uint8_t>(*pt);
    }
  }
  return 0;
}

// Repeats the offer's first video section with port 0, which refuses it: video 5006 RTP/SAVP 96 97
// becomes video 0 RTP/SAVP 96 97. Formats that are not numbers are dropped.
std::string RejectedSection(const Offer& offer) {
  std::string out = "m=video 0";
  std::string proto = "RTP/AVP";
  std::string pts;
  for (const auto& m : offer.Desc().media) {
    if (!base::AsciiIEquals(m.media, "video")) continue;
    if (!m.proto.empty()) proto = m.proto;
    for (const auto& f : m.formats) {
      if (auto pt = decimal(f, 255)) pts += fmt::format(" {}", *pt);
    }
    break;
  }
  out += " " + proto + pts + "\r\n";
  return out;
}

// Refuses the section at a given position whatever its kind, since an SDP answer has to match the
// offer's m-lines in number and order. An index past the end gives an empty string.
std::string RejectedSectionAt(const Offer& offer, std::size_t index) {
  const auto& media = offer.Desc().media;
  if (index >= media.size()) return {};
  const sdpMediaDesc& m = media[index];
  std::string out = fmt::format("m={} 0 {}", m.media, m.proto.empty() ? std::string("RTP/AVP") : m.proto);
  // Formats are copied as text, so one that is not a number, such as *, is kept here.
  for (const auto& f : m.formats) out += " " + f;
  // An m-line names at least one format (RFC 4566 §5.14).
  if (m.formats.empty()) out += " 0";
  return out + "\r\n";
}

}  // namespace media
