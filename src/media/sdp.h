#pragma once
// The media package's whole contact with SDP text: writing session
// descriptions from media sections with one fixed template, and reading a
// remote description into per-kind records.
//
// Reading goes through a small line parser (parseSessionDescription) that
// refuses text that is not SDP: a first line other than "v=0", a line that
// is not "<letter>=<value>" of a known type, an m-line without media, port
// and protocol or with a port that is no number up to 65535, and a c-line
// without network type, address type and address. The rules on top of the
// parser (directions, connection addresses, rtpmap/fmtp/rtcp/crypto
// attributes) are those of mediaInfoOf.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace media {

// One payload type of a section to be written.
struct sdpCodec {
  std::uint8_t PT = 0;
  std::string Encoding;
  int ClockRate = 0;
  int Channels = 0;  // written only when above 1
  std::string FMTP;  // empty: no fmtp line
};

// One media section to be written.
struct sdpSection {
  std::string Kind;
  int Port = 0;
  std::string Proto = "RTP/AVP";  // transport profile of the m-line
  int RTCPPort = 0;  // 0: no a=rtcp line
  std::vector<sdpCodec> Codecs;
  std::vector<std::string> Crypto;
  std::string Dir;  // empty: no direction line
  std::string Raw;  // when set, written unchanged instead of everything else
};

// The parser's model of a session description.
struct sdpAttr {
  std::string key;
  std::string value;
};
struct sdpConnection {
  std::string netType;
  std::string addrType;
  std::string address;  // without any "/ttl" or "/count" suffix
};
struct sdpMediaDesc {
  std::string media;
  int port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::optional<sdpConnection> conn;
  std::vector<sdpAttr> attrs;
};
struct sdpSessionDesc {
  std::optional<sdpConnection> conn;
  std::vector<sdpAttr> attrs;
  std::vector<sdpMediaDesc> media;
};

// Parses SDP text; the errors are the parser's own (Chinese) texts.
base::Result<sdpSessionDesc> parseSessionDescription(std::string_view text);

// "SDP 中缺少该媒体类型": the asked media kind has no section.
const base::Error& ErrMediaKindMissing();

// What one media section of a remote description says.
struct MediaInfo {
  std::string Kind;
  int Port = 0;
  std::string Proto;  // transport profile as written on the m-line
  std::optional<boost::asio::ip::udp::endpoint> Addr;
  int RTCPPort = 0;
  std::string Dir = "sendrecv";
  bool Rejected = false;
  std::vector<std::uint8_t> PTs;
  std::map<std::uint8_t, std::string> Rtpmap;
  std::map<std::uint8_t, std::string> Fmtp;
  std::vector<std::string> Crypto;

  // The rtpmap encoding of pt upper-cased; empty without an rtpmap.
  std::string EncodingOf(std::uint8_t pt) const;
  bool EncodingMatches(std::uint8_t pt, std::string_view name) const;
  // A parameter of pt's fmtp text (name matched ignoring case).
  std::pair<std::string, bool> FmtpParam(std::uint8_t pt, std::string_view name) const;
  // "packetization-mode" as a decimal number; 0 when absent or anything
  // else (a sign included).
  int PacketizationMode(std::uint8_t pt) const;
  // The profile asks for encrypted media (RTP/SAVP, RTP/SAVPF).
  bool SecureProfile() const;
};

// A parsed remote session description; read-only after ParseSDP.
class Offer {
 public:
  Offer() = default;
  explicit Offer(sdpSessionDesc sd);

  const std::vector<std::string>& Order() const { return order; }
  base::Result<MediaInfo> Media(std::string_view kind) const;
  // A section of that kind exists and is not rejected.
  bool Has(std::string_view kind) const;
  // A section of that kind exists, rejected or not.
  bool HasSection(std::string_view kind) const;
  const sdpSessionDesc& Desc() const { return sd; }

 private:
  sdpSessionDesc sd;
  std::vector<std::string> order;  // media types of the m-lines, lower-cased
};

// The complete session description text (CR LF line ends), session
// version 1.
std::string buildSDP(std::uint32_t sessionId, std::string_view address, const std::vector<sdpSection>& sections);

// The session version of one session's own descriptions, the third field of
// their o= line (RFC 3264 §8): the first carries 1, each one that differs
// from the one before carries one more, and one that does not keeps the
// version. Offers and answers of the session count alike. Thread-safe.
class sdpVersioning {
 public:
  // `sdp` with the session's version written into its o= line; a text
  // without an o= line comes back unchanged and changes nothing.
  std::string Stamp(std::string sdp);

 private:
  std::mutex mu;
  std::string last;  // the description before, its version left out
  std::uint64_t version = 0;
};

// Errors: "SDP 解析失败: %w".
base::Result<Offer> ParseSDP(std::string_view sdp);
// Errors: "SDP 解析失败: %w", "%w: %s" around ErrMediaKindMissing,
// "SDP 连接地址非法: %s", "SDP 缺少 %s 的连接信息".
base::Result<MediaInfo> parseMediaInfo(std::string_view sdp, std::string_view kind);
base::Result<MediaInfo> mediaInfoOf(const sdpSessionDesc& sd, std::string_view kind);

// Direction of the kind's section; "sendrecv" when the text does not parse
// or has no usable section of that kind.
std::string SDPDirectionFor(std::string_view sdp, std::string_view kind);

// The payload type the remote side gives "telephone-event" in an audio
// section, read from the raw text; 0 means none.
std::uint8_t peerDTMFPT(std::string_view sdp);

// A refused video section for an offer: "m=video 0" with the profile and
// the video payload types of the offer's section, and its CR LF.
std::string RejectedSection(const Offer& offer);
// The offer's section at `index` refused: "m=<media> 0" with its profile
// and formats as the offer wrote them, and its CR LF.
std::string RejectedSectionAt(const Offer& offer, std::size_t index);

}  // namespace media
