#pragma once
// SIP and SIPS URIs (RFC 3261 §19.1) and name-addr values (From, To,
// Contact, Route, Record-Route).
//
// Values are kept decoded: `user`, `password`, parameter and header values
// hold the text after %-unescaping, and String() escapes them again, so a
// user part such as "alice smith" round-trips as "alice%20smith".
//
// One deliberate departure from the RFC grammar: a URI without "@" whose
// text is neither an IP address, nor a bracketed IPv6 address, nor a name
// with a dot or a port, nor "localhost", is read as a user part with an
// empty host ("sip:1001" -> user "1001", host ""). Dial strings and
// server-pushed targets are written that way, and the caller fills in the
// host of its account. "sip:proxy.example.com;lr" and "sip:10.0.0.5:5060"
// still parse as hosts.
//
// Plain value types; not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sipstack {

// One ";name=value" (or flag ";name") parameter, or one "?name=value" header.
struct Param {
  std::string name;                  // as written (compared without case)
  std::optional<std::string> value;  // nullopt for a flag such as ";lr"

  friend bool operator==(const Param&, const Param&) = default;
};

// Ordered parameter list with case-insensitive lookup.
class Params {
 public:
  Params() = default;
  explicit Params(std::vector<Param> items) : items_(std::move(items)) {}

  bool Has(std::string_view name) const;
  // The value of `name`: "" for a flag, nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const;
  // Replaces the first `name` (keeping its position) or appends it.
  void Set(std::string_view name, std::optional<std::string> value);
  // Removes every `name`; gives how many were removed.
  std::size_t Remove(std::string_view name);
  void Clear() { items_.clear(); }

  const std::vector<Param>& Items() const { return items_; }
  std::vector<Param>& Items() { return items_; }
  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }

  friend bool operator==(const Params&, const Params&) = default;

 private:
  std::vector<Param> items_;
};

class Uri {
 public:
  // "sip" or "sips" in lower case; empty means "sip" (String() writes "sip").
  std::string scheme;
  std::string user;                     // unescaped; empty when absent
  std::optional<std::string> password;  // unescaped; nullopt when absent
  std::string host;                     // IPv6 without brackets; may be empty
  std::uint16_t port = 0;               // 0 = no port written
  Params params;                        // ";transport=tcp;lr;ravu=support"
  Params headers;                       // "?Subject=x&Priority=urgent"

  // Parses "sip:user:pw@host:port;params?headers" (also sips). Other schemes
  // (tel:, http:) are refused with ErrBadUri. Leading/trailing white space is
  // trimmed; angle brackets are not accepted here (see NameAddr).
  static base::Result<Uri> Parse(std::string_view text);

  // Wire text: scheme ("sip" when empty), escaped user[:password]@, host
  // (IPv6 in []), :port when non-zero, ;params, ?headers.
  std::string String() const;

  // "host" or "host:port" with IPv6 in brackets.
  std::string HostPort() const;
  bool IsSecure() const;   // scheme sips
  bool IsIPv6Host() const; // host holds a ':'
  // The `transport` parameter in lower case ("" when absent).
  std::string Transport() const;

  friend bool operator==(const Uri&, const Uri&) = default;
};

// A header value of the form [display-name] <uri> *(;param) or a bare
// addr-spec, as in From, To, Contact, Route, Record-Route, Reply-To.
class NameAddr {
 public:
  // Display name as received, quotes removed and \" \\ unescaped; UTF-8 kept.
  std::string displayName;
  Uri uri;
  // Header parameters after the URI (";tag=..;expires=.."), kept as
  // written: not unescaped, quotes of quoted values kept.
  Params params;
  bool wildcard = false;  // Contact: *

  // Parses one value (no comma list; see Message::Values for splitting).
  // A bare addr-spec takes its ;params as header parameters, as RFC 3261
  // §20 prescribes ("sip:a@b;tag=1" -> uri sip:a@b, tag 1).
  static base::Result<NameAddr> Parse(std::string_view text);

  // "\"Name\" <uri>;params" (display name quoted and escaped when present);
  // always writes angle brackets; "*" for a wildcard.
  std::string String() const;

  std::string Tag() const;  // the tag parameter, "" when absent
  void SetTag(std::string tag) { params.Set("tag", std::move(tag)); }

  friend bool operator==(const NameAddr&, const NameAddr&) = default;
};

// Escapes `text` for a URI component; bytes outside unreserved and `extra`
// become %XX (upper-case hex).
std::string EscapeUriComponent(std::string_view text, std::string_view extra);
// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> UnescapeUriComponent(std::string_view text);

// Sentinel of this file: a URI or name-addr that cannot be read.
const base::Error& ErrBadUri();  // "SIP URI 格式错误"

}  // namespace sipstack
