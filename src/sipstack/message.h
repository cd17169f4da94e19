#pragma once
// SIP messages (RFC 3261 §7): a start line, headers in wire order and a body.
//
// Headers are kept exactly as they arrived (name spelling, compact forms,
// several values in one line), so a received message written out again is
// the same message. Lookups compare names without case and treat compact
// forms as their long names ("v" == "Via", "i" == "Call-ID", ...).
//
// Multi-valued headers (Via, Contact, Route, Record-Route, Call-Info, ...)
// may carry several comma-separated values in one line and may be repeated;
// Values() splits both, keeping commas inside quotes and <> intact.
//
// Value types; not synchronised. A received message is typically built by
// the transport's reading thread and then handed over whole (moved or in a
// shared_ptr) to the thread that handles it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "sipstack/uri.h"

namespace sipstack {

// One header line as it appears (name spelt as received or as added).
struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// The long name for a compact form ("v" -> "Via"); other names are returned
// unchanged. Comparison helpers below use it.
std::string_view CanonicalHeaderName(std::string_view name);
// True when `a` and `b` name the same header (case and compact forms aside).
bool SameHeaderName(std::string_view a, std::string_view b);

// Splits a comma list, keeping commas inside "quoted strings" and <uris>.
// Each value is trimmed; empty values are dropped.
std::vector<std::string> SplitHeaderValues(std::string_view value);

// A Via value: SIP/2.0/UDP host:port;branch=..;rport;received=..
struct Via {
  std::string protocol = "SIP/2.0";
  std::string transport = "UDP";  // upper case as written ("UDP", "TCP", "TLS", "WS")
  std::string host;               // IPv6 without brackets
  std::uint16_t port = 0;         // 0 = none written
  Params params;

  static base::Result<Via> Parse(std::string_view text);
  std::string String() const;

  std::string Branch() const;  // "" when absent
  // The `received` parameter ("" when absent).
  std::string Received() const;
  // The `rport` parameter's port: nullopt when absent, without a value or
  // not a port number.
  std::optional<std::uint16_t> RPort() const;
  // "host[:port]" (IPv6 in brackets).
  std::string SentBy() const;

  friend bool operator==(const Via&, const Via&) = default;
};

struct CSeq {
  std::uint32_t seq = 0;
  std::string method;

  static base::Result<CSeq> Parse(std::string_view text);
  std::string String() const;

  friend bool operator==(const CSeq&, const CSeq&) = default;
};

// Headers, body and transport metadata shared by requests and responses.
class Message {
 public:
  Message() = default;
  virtual ~Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;

  virtual bool IsRequest() const = 0;

  // --- Raw header access (wire order kept). ---
  const std::vector<Header>& Headers() const { return headers_; }
  std::vector<Header>& Headers() { return headers_; }

  // The value of the first `name` header line, or nullptr.
  const std::string* Get(std::string_view name) const;
  // The value of the last `name` header line, or nullptr.
  const std::string* GetLast(std::string_view name) const;
  // Every `name` header line's value, in order (lines not split).
  std::vector<std::string> GetAll(std::string_view name) const;
  // Every value of `name`, lines split at commas outside quotes and <>.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }

  // Appends a header line.
  void Add(std::string name, std::string value);
  // Puts a header line before the first `name` line, or at the top when
  // there is none (a new top Via).
  void Prepend(std::string name, std::string value);
  // Replaces the first `name` line's value and removes the others, or
  // appends the header when absent.
  void Set(std::string name, std::string value);
  // Removes every `name` line; gives how many lines went.
  std::size_t Remove(std::string_view name);
  // Replaces all `name` lines by one line per value, placed where the first
  // line was (appended when there was none). An empty list removes them.
  void SetValues(std::string name, const std::vector<std::string>& values);

  // --- Typed accessors. Missing headers give ErrMissingHeader, unreadable
  // ones ErrBadHeader (both wrapped with the header name). ---
  base::Result<std::vector<Via>> Vias() const;
  base::Result<Via> TopVia() const;
  base::Result<NameAddr> From() const;
  base::Result<NameAddr> To() const;
  std::string FromTag() const;  // "" when absent or unreadable
  std::string ToTag() const;    // "" when absent or unreadable
  // The Call-ID exactly as received ("" when absent).
  std::string CallID() const;
  base::Result<CSeq> GetCSeq() const;
  // All Contact values in order (empty list when there is none).
  base::Result<std::vector<NameAddr>> Contacts() const;
  // The first Contact value.
  base::Result<NameAddr> FirstContact() const;
  base::Result<std::vector<NameAddr>> Routes() const;
  base::Result<std::vector<NameAddr>> RecordRoutes() const;
  // The Expires header as a whole number; nullopt when absent or not a
  // non-negative decimal number.
  std::optional<std::uint32_t> Expires() const;
  // The last Event header's value (trimmed, parameters kept), nullopt if none.
  std::optional<std::string> Event() const;
  // Every Call-Info value (lines split at commas outside quotes and <>).
  std::vector<std::string> CallInfos() const { return Values("Call-Info"); }
  // Content-Type value ("" when absent).
  std::string ContentType() const;
  std::optional<std::uint32_t> MaxForwards() const;

  // --- Body. Serialising writes Content-Length from the body size. ---
  const std::string& Body() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  // Sets the body and its Content-Type (removing Content-Type when empty).
  void SetBody(std::string contentType, std::string body);

  // Wire text: start line, headers in order, Content-Length (replaced in
  // place when present, else appended), blank line, body.
  std::string String() const;
  virtual std::string StartLine() const = 0;

  // --- Transport metadata (filled by the transport for received messages,
  // or by the sender to steer an outgoing one). ---
  std::string transport;    // "UDP", "TCP", "TLS" (received on / to use)
  std::string source;       // received: "ip:port" of the peer
  std::string local;        // received: "ip:port" of our socket
  std::string destination;  // outgoing: explicit next hop "host[:port]"

 protected:
  std::vector<Header> headers_;
  std::string body_;
};

class Request : public Message {
 public:
  Request() = default;
  Request(std::string m, Uri u) : method(std::move(m)), uri(std::move(u)) {}

  bool IsRequest() const override { return true; }
  std::string StartLine() const override;

  std::string method;  // as received (RFC methods are case-sensitive)
  Uri uri;             // Request-URI
  std::string version = "SIP/2.0";
};

class Response : public Message {
 public:
  Response() = default;
  Response(int code, std::string phrase) : statusCode(code), reason(std::move(phrase)) {}

  bool IsRequest() const override { return false; }
  std::string StartLine() const override;

  int statusCode = 0;
  std::string reason;  // reason phrase as received
  std::string version = "SIP/2.0";
};

// A parsed message of either kind.
using AnyMessage = std::variant<Request, Response>;
const Message& AsMessage(const AnyMessage& m);
Message& AsMessage(AnyMessage& m);

// The RFC 3261 reason phrase for a status code ("" when unknown).
std::string_view DefaultReason(int statusCode);

// A response to `req` per RFC 3261 §8.2.6: copies all Via lines, From, To,
// Call-ID and CSeq (To tag added by the caller), and the request's transport
// metadata (so it goes back the way the request came). An empty reason takes
// DefaultReason.
Response NewResponse(const Request& req, int statusCode, std::string reason = {});

// --- Identifiers (cryptographically random). ---
// `n` characters from [0-9A-Za-z].
std::string RandomAlnum(std::size_t n);
// A From/To tag of `n` alphanumeric characters (8 by default).
std::string NewTag(std::size_t n = 8);
// A new Call-ID: 32 random alphanumeric characters.
std::string NewCallID();
// A new RFC 3261 branch: "z9hG4bK" followed by 16 alphanumeric characters.
std::string NewBranch();
inline constexpr std::string_view kBranchMagic = "z9hG4bK";

// Sentinels of the message layer.
const base::Error& ErrMissingHeader();  // "SIP 头缺失"
const base::Error& ErrBadHeader();      // "SIP 头格式错误"

}  // namespace sipstack
