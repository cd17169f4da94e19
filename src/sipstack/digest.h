#pragma once
// HTTP Digest authentication for SIP (RFC 2617, RFC 7616, RFC 8760).
//
// Client side: a 401 carries WWW-Authenticate, a 407 Proxy-Authenticate;
// PickChallenge chooses the strongest challenge we can answer
// (SHA-512-256 > SHA-256 > MD5, -sess variants alike), and Authorize adds
// the matching Authorization / Proxy-Authorization header to the request
// that is sent again. Supported: algorithms MD5 (default when absent),
// MD5-sess, SHA-256, SHA-256-sess, SHA-512-256, SHA-512-256-sess; qop "auth",
// "auth-int" (body hashed) and no qop (RFC 2069 compatibility); opaque is
// echoed; nc counts per nonce when a DigestSession is kept across requests.
//
// Server side (for tests and simple registrars): ParseCredentials and
// VerifyCredentials check an Authorization header against a password.
//
// Plain functions and value types; not synchronised.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sipstack/message.h"

namespace sipstack {

enum class DigestAlgorithm { MD5, MD5Sess, SHA256, SHA256Sess, SHA512_256, SHA512_256Sess };

// Parses an algorithm token without case ("" -> MD5); nullopt when unknown.
std::optional<DigestAlgorithm> ParseDigestAlgorithm(std::string_view token);
// The token as written in headers ("MD5", "SHA-256-sess", ...).
std::string_view DigestAlgorithmName(DigestAlgorithm a);
// The hash's strength: MD5 1 < SHA-256 2 < SHA-512-256 3 (a -sess variant
// as its hash).
int DigestStrength(DigestAlgorithm a);

// One Digest challenge (WWW-Authenticate or Proxy-Authenticate value).
struct Challenge {
  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  std::string algorithmText;  // as received ("" when absent)
  DigestAlgorithm algorithm = DigestAlgorithm::MD5;
  std::vector<std::string> qop;  // offered qop options, lower case
  bool stale = false;
  bool userhash = false;
  std::string domain;
  bool proxy = false;  // came from Proxy-Authenticate (407)

  // Parses a header value "Digest realm=..., nonce=..., ...". Other schemes
  // and unknown algorithms are refused with ErrUnsupportedChallenge.
  static base::Result<Challenge> Parse(std::string_view value);
  // Header value text (for servers and tests).
  std::string String() const;
};

struct Credentials {
  std::string username;
  std::string password;
  // Whether they answer `challenge` (its realm and algorithm) to a request
  // that went to `firstHop` (the "ip:port" it was sent to): the owner gives
  // them only to hops and realms it knows. Without it they answer no
  // challenge.
  std::function<bool(std::string_view firstHop, const Challenge& challenge)> answers;
};

// Client nonce counter kept across requests answering the same nonce.
struct DigestSession {
  std::string nonce;      // nonce the counter belongs to
  std::uint32_t nc = 0;   // last nonce-count sent
};

// All Digest challenges of a 401/407 we can answer, strongest first.
// ErrNoChallenge when the response carries none we support.
base::Result<std::vector<Challenge>> Challenges(const Response& resp);
base::Result<Challenge> PickChallenge(const Response& resp);

struct DigestInput {
  std::string method;   // request method
  std::string uri;      // digest-uri: the Request-URI text
  std::string body;     // for qop=auth-int
  std::string cnonce;   // empty: generated
  std::uint32_t nc = 1;
};

// The Authorization / Proxy-Authorization header value answering `ch`.
// qop: "auth" when offered, else "auth-int" when offered, else none (RFC 2069).
base::Result<std::string> BuildAuthorization(const Challenge& ch, const Credentials& cred,
                                             const DigestInput& in);

// Adds credentials to `req` (about to be sent again) for the challenge in
// `resp` (401 -> Authorization, 407 -> Proxy-Authorization). Earlier
// credentials of the same header for the same realm are replaced. uri =
// req.uri.String(). `session` (optional) keeps nc per nonce.
base::Status Authorize(Request& req, const Response& resp, const Credentials& cred,
                       DigestSession* session = nullptr);
// The same for one chosen challenge of a 401 (`statusCode`) or 407.
base::Status Authorize(Request& req, int statusCode, const Challenge& ch, const Credentials& cred,
                       DigestSession* session = nullptr);

// "Authorization" for 401, "Proxy-Authorization" for 407 ("" otherwise).
std::string_view AuthorizationHeaderFor(int statusCode);

// The parsed parameters of an Authorization header (server side).
struct DigestCredentials {
  std::string username, realm, nonce, uri, response, cnonce, nc, qop, algorithmText;
  std::optional<std::string> opaque;
  DigestAlgorithm algorithm = DigestAlgorithm::MD5;
  static base::Result<DigestCredentials> Parse(std::string_view value);
};
// True when `cr` is a correct answer for `password`, `method` and `body`.
bool VerifyCredentials(const DigestCredentials& cr, std::string_view password,
                       std::string_view method, std::string_view body = {});

// The hex request-digest ("response=") for the given parts (exposed for
// known-answer tests). `qop` empty: RFC 2069 form.
std::string DigestResponse(DigestAlgorithm alg, std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view nonce, std::string_view nc,
                           std::string_view cnonce, std::string_view qop, std::string_view method,
                           std::string_view uri, std::string_view body = {});

// Sentinels.
const base::Error& ErrNoChallenge();           // "SIP 响应中没有可用的认证质询"
const base::Error& ErrUnsupportedChallenge();  // "不支持的认证质询"
const base::Error& ErrChallengeRefused();      // "认证质询未应答：质询不是凭据所属的服务器在其认证域内发出的"

}  // namespace sipstack
