/*
 * Answers SIP Digest challenges and checks such answers. Header text is cut into raw
 * scheme-and-parameter groups, which become typed challenges, sorted by hash strength; the first
 * is turned into an Authorization value and added to the request. Client and server paths share
 * one splitter and one hash routine, so both read headers and compute responses the same way. The
 * only state kept between calls is the caller's DigestSession, whose nonce must match the
 * challenge for its counter to go on. Failures are returned as results built on the sentinel
 * errors.
 */
#include "sipstack/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "sipstack/text.h"

namespace sipstack {

using base::AsciiIEquals;

const base::Error& ErrNoChallenge() {
  // A function-local static is built on the first call, so the sentinel can be used during static
  // initialisation elsewhere, and each call refers to the same object.
  static const base::Error e = base::Error::New("SIP 响应中没有可用的认证质询");
  return e;
}

const base::Error& ErrChallengeRefused() {
  static const base::Error e = base::Error::New("认证质询未应答：质询不是凭据所属的服务器在其认证域内发出的");
  return e;
}

const base::Error& ErrUnsupportedChallenge() {
  static const base::Error e = base::Error::New("不支持的认证质询");
  return e;
}

namespace {

// Puts the specific reason behind the sentinel's own message and wraps the sentinel, so the
// refusal stays an ErrUnsupportedChallenge while its text tells what was refused.
template <typename... Args>
base::Error Unsupported(fmt::format_string<Args...> f, Args&&... args) {
  return base::Wrapf(ErrUnsupportedChallenge(), "{}: {}", ErrUnsupportedChallenge().Message(),
                     fmt::format(f, std::forward<Args>(args)...));
}

const EVP_MD* MdOf(DigestAlgorithm a) {
  // There is no default label, so compilers that check switches over enums can report an
  // enumerator added without a hash. The return below covers values outside the enum.
  switch (a) {
    case DigestAlgorithm::MD5:
    case DigestAlgorithm::MD5Sess:
      return EVP_md5();
    case DigestAlgorithm::SHA256:
    case DigestAlgorithm::SHA256Sess:
      return EVP_sha256();
    case DigestAlgorithm::SHA512_256:
    case DigestAlgorithm::SHA512_256Sess:
      return EVP_sha512_256();
  }
  return EVP_md5();
}

// Marks the variants whose first hash also covers nonce and cnonce. Both DigestResponse and
// BuildAuthorization depend on it: the first mixes the cnonce in, the second must then send it.
bool IsSess(DigestAlgorithm a) {
  return a == DigestAlgorithm::MD5Sess || a == DigestAlgorithm::SHA256Sess || a == DigestAlgorithm::SHA512_256Sess;
}

}  // namespace

// The numbers serve only as a sort key for Challenges. A -sess variant ties with its plain hash,
// and an unlisted value gives 0, which sorts last.
int DigestStrength(DigestAlgorithm a) {
  switch (a) {
    case DigestAlgorithm::MD5:
    case DigestAlgorithm::MD5Sess:
      return 1;
    case DigestAlgorithm::SHA256:
    case DigestAlgorithm::SHA256Sess:
      return 2;
    case DigestAlgorithm::SHA512_256:
    case DigestAlgorithm::SHA512_256Sess:
      return 3;
  }
  return 0;
}

namespace {

// Gives lower-case hex, two characters per byte: 32 for MD5, 64 for SHA-256 and SHA-512-256.
// Digest feeds this text, not the raw bytes, into the next hash, so the letter case affects the
// final response.
std::string HexHash(DigestAlgorithm a, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, MdOf(a), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xAF becomes "af".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A flag rather than a test for empty output, because an empty first part must still be followed
  // by its colon: {"", "r", "p"} gives ":r:p". Losing that colon would change the hash.
  bool first = true;
  for (auto p : parts) {
    if (!first) out += ':';
    first = false;
    out += p;
  }
  return out;
}

// quoted-string for a header parameter.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // A line break inside the value would end the header line early, so CR and LF are dropped.
    // Quotes and backslashes are escaped instead: a"b becomes "a\"b".
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// One name=value pair; the lower-case name lets the readers compare with plain ==.
struct AuthParam {
  std::string name;  // lower case
  std::string value; // unquoted
};

// Parses `scheme a=b, c="d", ...` into the scheme and its parameters. A
// header line may hold several challenges; `pieces` continue where the
// previous challenge stopped.
struct RawChallenge {
  std::string scheme;
  std::vector<AuthParam> params;
};

// Splits at the first '=', so later ones, as in a base64 nonce ending in "==", stay in the value.
// Returns false when there is no '=', the name is not a token or the quoting is broken; `out` may
// then be partly filled.
bool ParseAuthParam(std::string_view piece, AuthParam& out) {
  piece = text::Trim(piece);
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return false;
  auto name = text::Trim(piece.substr(0, eq));
  auto value = text::Trim(piece.substr(eq + 1));
  if (!text::IsToken(name)) return false;
  out.name = base::AsciiLower(name);
  if (!value.empty() && value.front() == '"') {
    std::size_t used = 0;
    auto q = text::ReadQuoted(value, used);
    // Text after the closing quote, as in "a"b, makes the parameter malformed.
    if (!q || text::Trim(value.substr(used)).size() != 0) return false;
    out.value = std::move(*q);
  } else {
    out.value = std::string(value);
  }
  return true;
}

// Commas separate both parameters and challenges, so each piece is examined to see which it
// starts. `Digest realm="a", nonce="b", Basic realm="c"` gives three pieces: the first and third
// open a challenge, and the second joins the one before it.
std::vector<RawChallenge> SplitChallenges(std::string_view line) {
  std::vector<RawChallenge> out;
  for (auto piece : text::SplitOutside(line, ',')) {
    auto p = text::Trim(piece);
    if (p.empty()) continue;
    // "Digest realm=..." starts a new challenge: a token, white space, and
    // then the first parameter.
    std::size_t n = 0;
    while (n < p.size() && text::IsTokenChar(p[n])) ++n;
    // For `Digest realm="a"`, n is 6 and after is 7, at 'r', so a challenge starts. For `nonce =
    // "b"`, after lands on '=', so it is a parameter.
    std::size_t after = n;
    while (after < p.size() && text::IsWs(p[after])) ++after;
    // "name = value" (white space before '=') is a parameter, not a scheme.
    bool schemeStart = after < p.size() && p[after] != '=';
    if (n > 0 && n < p.size() && text::IsWs(p[n]) && schemeStart) {
      RawChallenge ch;
      ch.scheme = std::string(p.substr(0, n));
      out.push_back(std::move(ch));
      p = text::Trim(p.substr(n));
    } else if (n == p.size() && p.find('=') == std::string_view::npos) {
      RawChallenge ch;  // scheme alone, no parameters
      ch.scheme = std::string(p);
      out.push_back(std::move(ch));
      continue;
    }
    // A parameter before any scheme belongs to nothing, so the whole line is given up.
    if (out.empty()) return {};
    AuthParam ap;
    if (!ParseAuthParam(p, ap)) {
      // Later parameters still attach to this entry until the next scheme starts, so they can't
      // leak into a neighbouring challenge. Readers must treat an empty scheme as unusable.
      out.back().scheme.clear();  // mark unusable
      continue;
    }
    out.back().params.push_back(std::move(ap));
  }
  return out;
}

// Turns a raw group into a typed challenge, or says why it can't be answered. Unknown parameters
// are ignored. A repeated one overwrites the earlier value, except qop, whose options add up.
base::Result<Challenge> FromRaw(const RawChallenge& raw) {
  // Cut to 40 bytes, since this text comes from the peer and ends up in an error message.
  if (!AsciiIEquals(raw.scheme, "Digest")) return base::Fail(Unsupported("认证方式 {}", raw.scheme.substr(0, 40)));
  Challenge ch;
  bool haveRealm = false;
  bool haveNonce = false;
  for (const auto& p : raw.params) {
    if (p.name == "realm") {
      ch.realm = p.value;
      haveRealm = true;
    } else if (p.name == "nonce") {
      ch.nonce = p.value;
      haveNonce = true;
    } else if (p.name == "opaque") {
      ch.opaque = p.value;
    } else if (p.name == "algorithm") {
      ch.algorithmText = p.value;
    } else if (p.name == "qop") {
      for (auto q : text::SplitOutside(p.value, ',')) {
        auto t = text::Trim(q);
        if (!t.empty()) ch.qop.push_back(base::AsciiLower(t));
      }
    } else if (p.name == "stale") {
      ch.stale = AsciiIEquals(p.value, "true");
    } else if (p.name == "userhash") {
      ch.userhash = AsciiIEquals(p.value, "true");
    } else if (p.name == "domain") {
      ch.domain = p.value;
    }
  }
  // Presence is tested, not content: realm="" is accepted, a missing realm is not.
  if (!haveRealm || !haveNonce) return base::Fail(Unsupported("缺少 realm 或 nonce"));
  auto alg = ParseDigestAlgorithm(ch.algorithmText);
  if (!alg) return base::Fail(Unsupported("算法 {}", ch.algorithmText.substr(0, 40)));
  ch.algorithm = *alg;
  // A qop list without auth or auth-int leaves nothing we can answer.
  if (!ch.qop.empty() && std::ranges::find(ch.qop, "auth") == ch.qop.end() &&
      std::ranges::find(ch.qop, "auth-int") == ch.qop.end())
    return base::Fail(Unsupported("qop {}", ch.qop.front().substr(0, 40)));
  return ch;
}

std::string_view ChallengeHeaderFor(int statusCode) {
  return statusCode == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
}

}  // namespace

std::optional<DigestAlgorithm> ParseDigestAlgorithm(std::string_view token) {
  token = text::Trim(token);
  // An absent algorithm parameter arrives here as empty text and means MD5.
  if (token.empty() || AsciiIEquals(token, "MD5")) return DigestAlgorithm::MD5;
  if (AsciiIEquals(token, "MD5-sess")) return DigestAlgorithm::MD5Sess;
  if (AsciiIEquals(token, "SHA-256")) return DigestAlgorithm::SHA256;
  if (AsciiIEquals(token, "SHA-256-sess")) return DigestAlgorithm::SHA256Sess;
  if (AsciiIEquals(token, "SHA-512-256")) return DigestAlgorithm::SHA512_256;
  if (AsciiIEquals(token, "SHA-512-256-sess")) return DigestAlgorithm::SHA512_256Sess;
  return std::nullopt;
}

std::string_view DigestAlgorithmName(DigestAlgorithm a) {
  switch (a) {
    case DigestAlgorithm::MD5: return "MD5";
    case DigestAlgorithm::MD5Sess: return "MD5-sess";
    case DigestAlgorithm::SHA256: return "SHA-256";
    case DigestAlgorithm::SHA256Sess: return "SHA-256-sess";
    case DigestAlgorithm::SHA512_256: return "SHA-512-256";
    case DigestAlgorithm::SHA512_256Sess: return "SHA-512-256-sess";
  }
  return "MD5";
}

// Reads only the first challenge of the line; use Challenges to get them all. `proxy` keeps its
// default, as a bare value doesn't tell which header it came from.
base::Result<Challenge> Challenge::Parse(std::string_view value) {
  auto raws = SplitChallenges(value);
  if (raws.empty()) return base::Fail(Unsupported("质询为空"));
  if (raws.front().scheme.empty()) return base::Fail(Unsupported("参数格式错误"));
  return FromRaw(raws.front());
}

std::string Challenge::String() const {
  std::string out = fmt::format("Digest realm={}, nonce={}", Quote(realm), Quote(nonce));
  if (opaque) out += fmt::format(", opaque={}", Quote(*opaque));
  if (!algorithmText.empty()) out += fmt::format(", algorithm={}", algorithmText);
  if (!qop.empty()) {
    std::string q;
    // The options go into a single quoted list, such as qop="auth,auth-int", because separate
    // unquoted commas would read as new parameters.
    for (const auto& x : qop) q += (q.empty() ? "" : ",") + x;
    out += fmt::format(", qop={}", Quote(q));
  }
  if (stale) out += ", stale=true";
  if (userhash) out += ", userhash=true";
  return out;
}

base::Result<std::vector<Challenge>> Challenges(const Response& resp) {
  std::vector<Challenge> out;
  bool proxy = resp.statusCode == 407;
  // Holds the latest reason a challenge was refused, reported only if none is usable. One bad
  // challenge therefore doesn't spoil a good one beside it.
  base::Error last;
  for (const auto& line : resp.GetAll(ChallengeHeaderFor(resp.statusCode))) {
    for (const auto& raw : SplitChallenges(line)) {
      if (raw.scheme.empty()) continue;
      auto ch = FromRaw(raw);
      if (!ch) {
        last = ch.error();
        continue;
      }
      ch->proxy = proxy;
      out.push_back(std::move(*ch));
    }
  }
  if (out.empty()) {
    if (last) return base::Fail(base::Wrapf(ErrNoChallenge(), "{}: {}", ErrNoChallenge().Message(), last.Message()));
    return base::Fail(ErrNoChallenge());
  }
  // Stable, so challenges of equal strength keep the order in which the server listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Challenge& a, const Challenge& b) {
                     return DigestStrength(a.algorithm) > DigestStrength(b.algorithm);
                   });
  return out;
}

base::Result<Challenge> PickChallenge(const Response& resp) {
  auto all = Challenges(resp);
  if (!all) return base::Fail(all.error());
  // Challenges fails rather than succeed with an empty list, so front() exists here.
  return std::move(all->front());
}

// Hashes the secret part (ha1) and the request part (ha2) separately, then joins both with the
// nonce. Parts are hashed exactly as passed, so the header must carry the same text for realm,
// uri, nc, cnonce and qop.
std::string DigestResponse(DigestAlgorithm alg, std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view nonce, std::string_view nc,
                           std::string_view cnonce, std::string_view qop, std::string_view method,
                           std::string_view uri, std::string_view body) {
  std::string ha1 = HexHash(alg, Join({username, realm, password}));
  // The hex text of the first hash is hashed again with nonce and cnonce, binding ha1 to this
  // session.
  if (IsSess(alg)) ha1 = HexHash(alg, Join({ha1, nonce, cnonce}));
  std::string ha2 = AsciiIEquals(qop, "auth-int") ? HexHash(alg, Join({method, uri, HexHash(alg, body)}))
                                             : HexHash(alg, Join({method, uri}));
  // Without qop, nc and cnonce stay out of this final hash.
  if (qop.empty()) return HexHash(alg, Join({ha1, nonce, ha2}));
  return HexHash(alg, Join({ha1, nonce, nc, cnonce, qop, ha2}));
}

base::Result<std::string> BuildAuthorization(const Challenge& ch, const Credentials& cred, const DigestInput& in) {
  std::string qop;
  if (std::ranges::find(ch.qop, "auth") != ch.qop.end()) {
    qop = "auth";
  } else if (std::ranges::find(ch.qop, "auth-int") != ch.qop.end()) {
    qop = "auth-int";
  } else if (!ch.qop.empty()) {
    return base::Fail(Unsupported("qop {}", ch.qop.front().substr(0, 40)));
  }
  // Fixed once here, because the same cnonce must go into both the hash and the header.
  std::string cnonce = in.cnonce.empty() ? RandomAlnum(16) : in.cnonce;
  // Eight hex digits, as hashed and sent: 10 becomes "0000000a". Zero is raised to 1 because
  // counting starts there.
  std::string nc = fmt::format("{:08x}", in.nc == 0 ? 1u : in.nc);
  bool sess = IsSess(ch.algorithm);
  std::string response =
      DigestResponse(ch.algorithm, cred.username, ch.realm, cred.password, ch.nonce, nc, cnonce, qop, in.method,
                     in.uri, in.body);
  // Only the name shown in the header is hashed; the response above was computed from the plain
  // username.
  std::string username = ch.userhash ? HexHash(ch.algorithm, Join({cred.username, ch.realm})) : cred.username;
  std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}", Quote(username),
                                Quote(ch.realm), Quote(ch.nonce), Quote(in.uri), Quote(response));
  // Named only if the challenge named one, and in the canonical spelling rather than the server's.
  if (!ch.algorithmText.empty()) out += fmt::format(", algorithm={}", DigestAlgorithmName(ch.algorithm));
  // A -sess response depends on the cnonce even without qop, so the server needs it in both cases.
  if (!qop.empty() || sess) out += fmt::format(", cnonce={}", Quote(cnonce));
  // An opaque that was present but empty is still echoed; the optional keeps that apart from an
  // absent one.
  if (ch.opaque) out += fmt::format(", opaque={}", Quote(*ch.opaque));
  if (!qop.empty()) out += fmt::format(", qop={}, nc={}", qop, nc);
  if (ch.userhash) out += ", userhash=true";
  return out;
}

std::string_view AuthorizationHeaderFor(int statusCode) {
  if (statusCode == 401) return "Authorization";
  if (statusCode == 407) return "Proxy-Authorization";
  return "";
}

base::Status Authorize(Request& req, const Response& resp, const Credentials& cred, DigestSession* session) {
  // Checked before the challenges are read, because ChallengeHeaderFor maps every status but 407
  // to WWW-Authenticate and would not reject, say, a 403.
  if (AuthorizationHeaderFor(resp.statusCode).empty()) return base::Fail(ErrNoChallenge());
  auto ch = PickChallenge(resp);
  if (!ch) return base::Fail(ch.error());
  return Authorize(req, resp.statusCode, *ch, cred, session);
}

base::Status Authorize(Request& req, int statusCode, const Challenge& chosen, const Credentials& cred,
                       DigestSession* session) {
  auto header = AuthorizationHeaderFor(statusCode);
  if (header.empty()) return base::Fail(ErrNoChallenge());
  const Challenge* ch = &chosen;
  DigestInput in;
  in.method = req.method;
  in.uri = req.uri.String();
  in.body = req.Body();
  if (session) {
    // A new nonce restarts the count. With the same nonce, successive requests send 1, 2, 3; after
    // a change the next sends 1 again. Without a session the default of 1 is used.
    if (session->nonce != ch->nonce) {
      session->nonce = ch->nonce;
      session->nc = 0;
    }
    in.nc = ++session->nc;
  }
  auto value = BuildAuthorization(*ch, cred, in);
  if (!value) return base::Fail(value.error());
  // Drop earlier credentials for this realm (a stale nonce, a second try).
  auto& hs = req.Headers();
  // Runs only after the new value was built, so a failure leaves the request's headers as they
  // were. Credentials for other realms are kept, since several proxies may each need their own;
  // values that can't be parsed are dropped.
  std::erase_if(hs, [&](const Header& h) {
    if (!SameHeaderName(h.name, header)) return false;
    auto old = DigestCredentials::Parse(h.value);
    return !old || old->realm == ch->realm;
  });
  req.Add(std::string(header), std::move(*value));
  return base::Ok();
}

// Requires exactly one Digest group in the value. Unlike a challenge, the username, nonce and
// response must be non-empty. qop is lowered here, and that lowered text is what VerifyCredentials
// hashes.
base::Result<DigestCredentials> DigestCredentials::Parse(std::string_view value) {
  auto raws = SplitChallenges(value);
  if (raws.size() != 1 || !AsciiIEquals(raws.front().scheme, "Digest"))
    return base::Fail(Unsupported("认证头格式错误"));
  DigestCredentials c;
  for (const auto& p : raws.front().params) {
    if (p.name == "username") c.username = p.value;
    else if (p.name == "realm") c.realm = p.value;
    else if (p.name == "nonce") c.nonce = p.value;
    else if (p.name == "uri") c.uri = p.value;
    else if (p.name == "response") c.response = p.value;
    else if (p.name == "cnonce") c.cnonce = p.value;
    else if (p.name == "nc") c.nc = p.value;
    else if (p.name == "qop") c.qop = base::AsciiLower(p.value);
    else if (p.name == "algorithm") c.algorithmText = p.value;
    else if (p.name == "opaque") c.opaque = p.value;
  }
  auto alg = ParseDigestAlgorithm(c.algorithmText);
  if (!alg) return base::Fail(Unsupported("算法 {}", c.algorithmText.substr(0, 40)));
  c.algorithm = *alg;
  if (c.username.empty() || c.nonce.empty() || c.response.empty()) return base::Fail(Unsupported("认证头缺少参数"));
  return c;
}

bool VerifyCredentials(const DigestCredentials& cr, std::string_view password, std::string_view method,
                       std::string_view body) {
  // Recomputes the response from the received parameters and the known password; method and body
  // come from the caller, so an answer made for another method doesn't match.
  std::string expect = DigestResponse(cr.algorithm, cr.username, cr.realm, password, cr.nonce, cr.nc, cr.cnonce,
                                      cr.qop, method, cr.uri, body);
  // Constant-time comparison: the response is a secret-derived value.
  if (expect.size() != cr.response.size()) return false;
  // Differences are gathered with OR and tested at the end, so the loop takes the same number of
  // steps wherever a mismatch lies. Both sides are lowered, so upper-case hex is accepted too.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expect.size(); ++i)
    diff |= static_cast<unsigned char>(base::AsciiLower(expect[i]) ^ base::AsciiLower(cr.response[i]));
  return diff == 0;
}

}  // namespace sipstack
