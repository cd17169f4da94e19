// Which addresses the Phone announces: the Contact host, the SDP address,
// the Via sent-by host, and the list of local IPv4 addresses.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "config/normalize.h"
#include "sip/phone.h"
#include "sipstack/text.h"

namespace sip {

namespace {


constexpr std::array<std::string_view, 28> kVirtualNames = {
    "vmware",    "virtualbox", "vbox",      "hyper-v",   "vethernet", "docker",       "wsl",
    "veth",      "virbr",      "br-",       "tap-windows", "tun",     "utun",         "tailscale",
    "zerotier",  "hamachi",    "radmin",    "loopback",  "pseudo",    "teredo",       "isatap",
    "bluetooth", "wi-fi direct", "wifi direct", "npcap", "virtual",   "vpn",          "wireguard"};

constexpr std::array<std::string_view, 11> kVirtualMACs = {"00:15:5d", "00:50:56", "00:0c:29", "00:05:69",
                                                           "00:1c:14", "08:00:27", "0a:00:27", "02:42",
                                                           "00:16:3e", "52:54:00", "00:ff"};

// The carrier-grade NAT shared address space 100.64.0.0/10.
constexpr std::uint32_t kCGNATNet = (100u << 24) | (64u << 16);
constexpr std::uint32_t kCGNATMask = 0xFFC00000u;

std::optional<std::uint32_t> parseV4(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) == 1) return ntohl(a.s_addr);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::uint32_t v;
    std::memcpy(&v, &a6.s6_addr[12], 4);
    return ntohl(v);
  }
  return std::nullopt;
}

std::string hostForUri(const std::string& host) { return host; }

}  // namespace

int ipRank(const std::string& ip) {
  auto v = parseV4(ip);
  if (!v) return 0;
  if ((*v & kCGNATMask) == kCGNATNet) return 1;
  if ((*v >> 24) == 10 || (*v & 0xFFF00000u) == 0xAC100000u || (*v & 0xFFFF0000u) == 0xC0A80000u) return 2;
  return 0;
}

bool isVirtualInterface(std::string_view name, const std::vector<std::uint8_t>& hw) {
  std::string n = base::AsciiLower(name);
  for (auto w : kVirtualNames)
    if (n.find(w) != std::string::npos) return true;
  if (hw.size() >= 3) {
    std::string text;
    for (std::size_t i = 0; i < hw.size(); ++i) text += fmt::format("{}{:02x}", i ? ":" : "", hw[i]);
    std::string head = text.substr(0, 8);
    for (auto p : kVirtualMACs)
      if (head.starts_with(p)) return true;
  }
  return false;
}

std::vector<std::string> LocalIPv4s() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // Hardware addresses come as AF_PACKET entries of the same interface name.
  std::map<std::string, std::vector<std::uint8_t>> hw;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || !i->ifa_name) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
    hw[i->ifa_name] = std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
  }
  struct cand {
    std::string ip;
    int rank;
  };
  std::vector<cand> cands;
  std::set<std::string> seen;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (isVirtualInterface(i->ifa_name, hw[i->ifa_name])) continue;
    std::optional<std::uint32_t> v;
    if (i->ifa_addr->sa_family == AF_INET) {
      v = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(a6)) {
        std::uint32_t x;
        std::memcpy(&x, &a6->s6_addr[12], 4);
        v = ntohl(x);
      }
    }
    if (!v) continue;
    if ((*v >> 24) == 127 || (*v & 0xFFFF0000u) == 0xA9FE0000u) continue;
    in_addr a{htonl(*v)};
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    std::string text = buf;
    if (!seen.insert(text).second) continue;
    cands.push_back({text, ipRank(text)});
  }
  ::freeifaddrs(list);
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.rank < b.rank; });
  std::vector<std::string> out;
  for (auto& c : cands) out.push_back(c.ip);
  return out;
}

// ---------------------------------------------------------------------------

std::string Phone::localAddr() {
  const config::Account acc = reg_->Account();
  std::string server = acc.Server;
  if (server.find(':') != std::string::npos) server = "[" + server + "]";
  return fmt::format("{}:{}", server, acc.Port);
}

std::string Phone::localIP() {
  std::string addr = localAddr();
  std::string host;
  std::uint16_t port = 0;
  if (!sipstack::SplitHostPort(addr, host, port) || host.empty()) return "127.0.0.1";
  auto ip = sipstack::ResolveHost(host);
  if (!ip) return "127.0.0.1";
  int fd = -1;
  std::string out = "127.0.0.1";
  if (ip->is_v4()) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip->to_v4().to_uint());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      char buf[INET_ADDRSTRLEN] = {};
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
          ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
        out = buf;
    }
  } else {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    auto bytes = ip->to_v6().to_bytes();
    std::memcpy(&sa.sin6_addr, bytes.data(), 16);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      sockaddr_in6 me{};
      socklen_t len = sizeof me;
      char buf[INET6_ADDRSTRLEN] = {};
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
          ::inet_ntop(AF_INET6, &me.sin6_addr, buf, sizeof buf))
        out = buf;
    }
  }
  if (fd >= 0) ::close(fd);
  return out;
}

std::string Phone::declaredIP() { return config::NormalizePublicIP(reg_->Account().PublicIP); }

std::string Phone::localHost() {
  if (auto d = declaredIP(); !d.empty()) return d;
  if (auto stun = reg_->PublicIP(); !stun.empty()) return stun;
  return localIP();
}

void Phone::applyDeclaredIP(const config::Account& acc) { setClientHost(config::NormalizePublicIP(acc.PublicIP)); }

sipstack::Uri Phone::contactFor(const config::Account& acc) {
  std::string host = localHost();
  const int port = LocalPort();
  const int tlsPort = tls_->Port();
  std::string transport = config::NormalizeTransport(acc.Transport);
  // TLS to the phone is asked for this hop alone (transport=tls): a sips
  // Contact would ask for TLS on every hop of the way back (RFC 3261
  // §26.2.2), and a proxy then record-routes a plain UDP caller's side with
  // a sips URI that caller cannot use, so its ACK and BYE never arrive.
  sipstack::Uri u;
  u.scheme = "sip";
  u.user = acc.Account_;
  u.host = hostForUri(host);
  int p = transport == "tls" ? tlsPort : port;
  if (p > 0) u.port = static_cast<std::uint16_t>(p);
  if (transport != "udp") u.params.Set("transport", transport);
  u.params.Set("ravu", std::string("support"));
  return u;
}

}  // namespace sip
