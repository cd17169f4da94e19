/*
 * Brings server names, addresses, transports and web origins to canonical forms, so that different
 * spellings of one value compare equal as text. RegistrarKey is built on these forms and decides
 * sameness for the backup list and for MovesOf, which sorts the differences between two accounts
 * into kinds. Registrars takes its backups from NormalizeSlaves, so the cleaning happens in one
 * place. The functions keep no state between calls and leave their arguments unchanged.
 */
#include "config/normalize.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"

namespace config {

namespace {

// Length of a white-space character ending just before s[end], 0 when none.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Scanning from the end does not show where a character starts, so each length is tried and must
  // match exactly. For the bytes E3 80 80, lengths 1 and 2 start at 80 and fail; length 3 fits.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (WhiteSpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

// RFC 5952: lower-case hex, no leading zeros, the longest run (first on a
// tie) of two or more zero groups as "::".
std::string formatIPv6(const std::array<std::uint8_t, 16>& a) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(a[2 * i]) << 8) | a[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i makes the last step past the run. The next group then finds a trailing
      // ':' and adds none.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

// Returns the byte length of the UTF-8 white-space character starting at s[i], or 0. The index
// must be below s.size(), as the first byte is read unchecked; a sequence cut off by the end of
// the text counts as no white space.
std::size_t WhiteSpaceAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    unsigned char c1 = u(i + 1), c2 = u(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;                                                          // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = WhiteSpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = spaceBefore(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::string NormalizeTransport(std::string_view transport) {
  std::string t = base::AsciiLower(TrimSpace(transport));
  if (t == "tcp" || t == "tls") return t;
  return "udp";
}

int DefaultPortForTransport(std::string_view transport) {
  return NormalizeTransport(transport) == "tls" ? 5061 : 5060;
}

// Empty and unknown texts become "supported", the level that srtpRank places between "off" and
// "preferred".
std::string NormalizeSRTP(std::string_view srtp) {
  std::string s = base::AsciiLower(TrimSpace(srtp));
  if (s == "off" || s == "required" || s == "preferred") return s;
  return "supported";
}

std::string NormalizeDomain(std::string_view domain) {
  std::string d = TrimSpace(domain);
  if (auto p = d.find("://"); p != std::string::npos) d.erase(0, p + 3);
  if (base::AsciiIStartsWith(d, "sips:")) d.erase(0, 5);
  if (base::AsciiIStartsWith(d, "sip:")) d.erase(0, 4);
  if (auto p = d.rfind('@'); p != std::string::npos) d.erase(0, p + 1);
  if (auto p = d.rfind(':'); p != std::string::npos) {
    // "[v6]:port" loses the port; the colons inside "[v6]" stay. A bare
    // IPv6 address has no port to lose: cutting its last group would
    // shorten the stored domain again at every load and save.
    std::array<std::uint8_t, 16> v6{};
    bool bareV6 = inet_pton(AF_INET6, d.c_str(), v6.data()) == 1;
    if (!bareV6 && d.find(']', p) == std::string::npos) d.erase(p);
  }
  return std::string(base::Trim(d, "[] "));
}

std::string NormalizePublicIP(std::string_view ip) {
  std::string s(base::Trim(TrimSpace(ip), "[]"));
  if (s.empty()) return {};
  // inet_pton refuses leading zeros in IPv4 parts and zone suffixes.
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  std::array<std::uint8_t, 16> v6{};
  if (s.find(':') == std::string::npos || inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return {};
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && v6[i] == 0;
  mapped = mapped && v6[10] == 0xff && v6[11] == 0xff;
  if (mapped) return fmt::format("{}.{}.{}.{}", v6[12], v6[13], v6[14], v6[15]);
  return formatIPv6(v6);
}

std::string RegistrarKey(const config::Account& acc) {
  int port = acc.Port != 0 ? acc.Port : DefaultPortForTransport(acc.Transport);
  return fmt::format("{}://{}:{}", NormalizeTransport(acc.Transport), base::AsciiLower(TrimSpace(acc.Server)),
                     port);
}

std::optional<std::string> NormalizeOrigin(std::string_view origin) {
  std::string o = base::AsciiLower(TrimSpace(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  std::string rest;
  if (o.rfind("http://", 0) == 0) rest = o.substr(7);
  else if (o.rfind("https://", 0) == 0) rest = o.substr(8);
  else return std::nullopt;
  auto digits = [](const std::string& p) {
    // The length test must come before std::stoi, which throws on empty or overflowing text; five
    // digits reach 99999 at most and fit an int.
    return !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoi(p) >= 1 && std::stoi(p) <= 65535;
  };
  const auto split = base::SplitHostPort(rest, base::HostColon::kFirst);
  if (!split || !split->stray.empty()) return std::nullopt;
  const std::string host(split->host), port(split->port);
  if (split->bracketed) {
    std::array<std::uint8_t, 16> v6{};
    if (host.empty() || inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return std::nullopt;
  } else if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
             })) {
    return std::nullopt;
  }
  if (split->hasPort && !digits(port)) return std::nullopt;
  return o;
}

// Server names are compared without regard to case, but the account name keeps its case: "Bob" and
// "bob" differ.
bool SameRegistrarAndAccount(const config::Account& a, const config::Account& b) {
  return RegistrarKey(a) == RegistrarKey(b) && TrimSpace(a.Account_) == TrimSpace(b.Account_);
}

namespace {

// An empty AuthUser stands for the account name, so writing that same name out is not seen as a
// change by MovesOf.
std::string authUserOf(const config::Account& a) {
  std::string u = TrimSpace(a.AuthUser);
  return u.empty() ? TrimSpace(a.Account_) : u;
}

// Ranks the modes from weakest to strongest, so that MovesOf can detect a weakening with a plain
// comparison.
int srtpRank(std::string_view srtp) {
  const std::string s = NormalizeSRTP(srtp);
  if (s == "off") return 0;
  if (s == "preferred") return 2;
  if (s == "required") return 3;
  return 1;
}

// The declared address in its canonical form (a text that is no address
// as it is written).
std::string declaredIP(const config::Account& a) {
  std::string ip = NormalizePublicIP(a.PublicIP);
  return ip.empty() ? TrimSpace(a.PublicIP) : ip;
}

// Keeps the order of Registrars, so swapping two backups also makes the lists differ.
std::vector<std::string> registrarKeys(const config::Account& a) {
  std::vector<std::string> out;
  for (const auto& r : a.Registrars()) out.push_back(RegistrarKey(r));
  return out;
}

}  // namespace

AccountMoves MovesOf(const config::Account& stored, const config::Account& changed) {
  AccountMoves m;
  m.places = registrarKeys(stored) != registrarKeys(changed) ||
             base::AsciiLower(TrimSpace(stored.Proxy)) != base::AsciiLower(TrimSpace(changed.Proxy)) ||
             TrimSpace(stored.Account_) != TrimSpace(changed.Account_) || authUserOf(stored) != authUserOf(changed);
  m.address = declaredIP(stored) != declaredIP(changed) ||
              base::AsciiLower(TrimSpace(stored.STUNServer)) != base::AsciiLower(TrimSpace(changed.STUNServer));
  // Set only for a weakening, unlike the two above: SRTP from "required" (3) to "supported" (1)
  // counts, the reverse does not. Leaving "tls" also changes the registrar key and thus sets
  // places too.
  m.protection = (stored.TLSVerify && !changed.TLSVerify) || srtpRank(changed.SRTP) < srtpRank(stored.SRTP) ||
                 (NormalizeTransport(stored.Transport) == "tls" && NormalizeTransport(changed.Transport) != "tls");
  return m;
}

namespace {

// Shared by the duplicate check and by Registrars, so both work with the same port.
int effectivePort(const Slave& s, const config::Account& acc) {
  if (s.Port != 0) return s.Port;
  if (acc.Port != 0) return acc.Port;
  return DefaultPortForTransport(acc.Transport);
}

}  // namespace

std::vector<Slave> Account::NormalizeSlaves() const {
  // Starting with the primary's own key drops a backup that merely repeats the primary.
  std::set<std::string> seen{RegistrarKey(*this)};
  std::vector<Slave> out;
  for (const Slave& s : Slaves) {
    std::string server = TrimSpace(s.Server);
    if (server.empty()) continue;
    std::string domain = NormalizeDomain(s.Domain);
    // A Slave has no transport of its own; the copy supplies the primary's for the key.
    config::Account reg = *this;
    reg.Server = server;
    reg.Domain = domain;
    reg.Port = effectivePort(s, *this);
    reg.Slaves.clear();
    if (!seen.insert(RegistrarKey(reg)).second) continue;
    // The port is kept as written, 0 included, so the entry still follows the primary's port. With
    // the primary on 5060, entries for one server with ports 0 and 5060 share a key and only the
    // first stays.
    out.push_back(Slave{server, s.Port, domain});
  }
  return out;
}

std::vector<config::Account> Account::Registrars() const {
  std::vector<config::Account> out{*this};
  for (const Slave& s : NormalizeSlaves()) {
    // Credentials, transport and the other settings come from the primary. The domain does not: an
    // empty one in the backup stays empty.
    config::Account reg = *this;
    reg.Server = s.Server;
    reg.Domain = s.Domain;
    reg.Port = effectivePort(s, *this);
    reg.Slaves.clear();
    out.push_back(std::move(reg));
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = base::AsciiLower(host);
  if (h == "localhost") return true;
  std::array<unsigned char, 16> a{};
  if (::inet_pton(AF_INET, h.c_str(), a.data()) == 1) return a[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), a.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == kLoopback6;
  }
  return false;
}

// Returns an empty text when the address is acceptable, otherwise the message to show. An empty
// address passes, as it means that updates are off.
std::string UpdateSiteProblem(std::string_view url) {
  if (url.empty()) return "";
  const std::string bad = "更新站点必须是 http/https 地址";
  // Spaces and control characters are refused even at the ends, so the caller must pass trimmed
  // text.
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return bad;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad;
  const std::string scheme = base::AsciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return bad;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return bad;
  auto end = rest.find_first_of("/?#", 2);
  std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  const auto split = base::SplitHostPort(authority);
  if (!split || !split->stray.empty()) return bad;
  const std::string_view host = split->host, port = split->port;
  // std::all_of is true for an empty range, so an empty port passes.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return bad;
  if (host.empty()) return bad;
  if (scheme == "http" && !IsLoopbackHost(host)) return "更新站点必须使用 https（仅本机地址可用 http）";
  return "";
}

}  // namespace config
