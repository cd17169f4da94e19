#pragma once
// Canonical forms of what people type into the account settings, and the
// registrar list for failover. Pure functions, safe on any thread. Used when
// the settings load, when a patch is validated, by the SIP user agent and by
// the launch-link parser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace config {

// Removes leading and trailing white space (ASCII and the Unicode blanks,
// such as the ideographic space U+3000). The one definition of "surrounding
// white space" for every module.
std::string TrimSpace(std::string_view s);
// Length in bytes of the white-space character (as TrimSpace counts it) that
// starts at s[i] in UTF-8 text, 0 when there is none. i < s.size().
std::size_t WhiteSpaceAt(std::string_view s, std::size_t i);

// Trimmed and lower-cased: "tcp" or "tls" as they are, everything else "udp".
std::string NormalizeTransport(std::string_view transport);
// 5061 for "tls", otherwise 5060.
int DefaultPortForTransport(std::string_view transport);
// Trimmed and lower-cased: "off", "required", "preferred" as they are,
// everything else "supported".
std::string NormalizeSRTP(std::string_view srtp);
// The bare host of a domain, URI or "host:port" text.
std::string NormalizeDomain(std::string_view domain);
// The canonical text of an IPv4 or IPv6 address (RFC 5952; a v4-mapped
// address as dotted IPv4), or empty when the text is no address.
std::string NormalizePublicIP(std::string_view ip);
// "transport://server:port" identifying a registrar; the domain is no part of it.
std::string RegistrarKey(const config::Account& acc);
// The same registrar (RegistrarKey: transport, server, effective port) and
// the same account name: the only case where a stored password may be sent
// on behalf of a change that does not carry one.
bool SameRegistrarAndAccount(const config::Account& a, const config::Account& b);

// What a change of the account moves, as far as the stored password and
// the agent's calls are concerned; several may hold at once. Only the
// phone's own user may make such a change without giving the password in
// the same request: a page or a launch link that does not give it has the
// stored password kept away from the new places.
struct AccountMoves {
  // Where the account's requests go or whom they speak for: the primary
  // registrar (transport, server, effective port), the backup registrars
  // (each one's, in order), the outbound proxy, the account or the
  // authentication user (empty = the account).
  bool places = false;
  // What the phone advertises as its address: the declared public IP or
  // the STUN server.
  bool address = false;
  // Less protection for the calls: TLS verification off, SRTP lowered
  // (off < supported < preferred < required), TLS to another transport.
  bool protection = false;
  bool any() const { return places || address || protection; }
};
AccountMoves MovesOf(const config::Account& stored, const config::Account& changed);

// A web origin as `ws.allowedOrigins` holds it: "http(s)://host[:port]" in
// lower case without a trailing "/"; nullopt for anything else ("null", a
// path, a query, user information, another scheme, a port out of range).
std::optional<std::string> NormalizeOrigin(std::string_view origin);

// Whether `host` (no brackets) names this machine: "localhost" in any case,
// 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);
// Why `url` cannot be the update site, or empty when it can (an empty URL
// can: no site). It must be an http or https address with a host
// ("http:host", a bare host, a bad port or control characters are not), and
// https unless the host is this machine, as for the updater's downloads.
std::string UpdateSiteProblem(std::string_view url);

}  // namespace config
