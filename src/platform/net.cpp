/*
 * Finds the user id that owns a TCP socket, and lists the machine's own addresses. Owner look-ups
 * first turn address text into an Addr, where an IPv4-mapped IPv6 address becomes plain IPv4. A
 * connection is looked up over a sock_diag netlink socket, and the /proc/net tables are read only
 * if that fails; a listener is looked up in the tables alone. The Result-returning look-ups keep
 * three outcomes apart: an error when the question could not be put, an empty optional when no
 * owner was found, and a uid. LocalIPv4s drops interfaces through IsVirtualInterface and orders
 * the remaining addresses by IPv4Rank. No state is kept between calls.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace platform {

namespace {

// An address as the kernel keeps it: 4 or 16 bytes in network order.
struct Addr {
  int family = AF_INET;
  std::array<std::uint8_t, 16> bytes{};
};

base::Result<Addr> parseAddr(const std::string& text) {
  Addr a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return base::Fail(base::Errorf("无法识别的地址: {}", text));
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(a.bytes.data(), &v6.s6_addr[12], 4);
    return a;
  }
  a.family = AF_INET6;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

// ::ffff:a.b.c.d for an IPv4 address.
Addr mapped(const Addr& v4) {
  Addr a;
  a.family = AF_INET6;
  a.bytes[10] = a.bytes[11] = 0xff;
  std::memcpy(&a.bytes[12], v4.bytes.data(), 4);
  return a;
}

// The socket table's owner: nullopt without a program's socket behind it.
std::optional<uid_t> ownerOf(std::uint32_t uid, std::uint64_t inode) {
  // A socket in TIME_WAIT, for example, is reported with inode 0 and uid 0; without this test it
  // would pass for one owned by root.
  if (inode == 0) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// One exact look-up over sock_diag: the socket's own end is `own`.
base::Result<std::optional<uid_t>> askDiag(const Addr& own, std::uint16_t ownPort, const Addr& peer,
                                           std::uint16_t peerPort) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Fail(base::Errorf("socket(NETLINK_SOCK_DIAG): {}", std::strerror(errno)));
  // Closes the socket on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The kernel answers at once; the limit only guards against a lost answer.
  timeval tv{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  // The kernel echoes this number in its answer, and the receive loop skips messages that carry
  // another.
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(own.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The source end is the socket being asked about. On a loopback connection both ends are sockets
  // of this machine, so swapping own and peer would name the other side's owner.
  msg.req.id.idiag_sport = htons(ownPort);
  msg.req.id.idiag_dport = htons(peerPort);
  // Copies only as many bytes as the family has; for IPv4 the other words of the id stay zero from
  // msg{}.
  const std::size_t len = own.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, own.bytes.data(), len);
  std::memcpy(msg.req.id.idiag_dst, peer.bytes.data(), len);
  // Tells the kernel to match by addresses and ports alone. A zero cookie would be compared with
  // the socket's real one.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::Fail(base::Errorf("sock_diag 请求失败: {}", std::strerror(errno)));
  // Aligned because the message headers are read in place.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The one-second timeout ends here too, as EAGAIN, and counts as a failure rather than as "no
    // owner", so TcpSocketOwner goes on to the tables.
    if (n < 0) return base::Fail(base::Errorf("sock_diag 应答读取失败: {}", std::strerror(errno)));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) continue;
        // ENOENT is the kernel's answer that no such socket exists: a valid empty result, not an
        // error.
        if (e->error == -ENOENT) return std::optional<uid_t>{};
        return base::Fail(base::Errorf("sock_diag 查询失败: {}", std::strerror(-e->error)));
      }
      // The length is checked before the payload is read as an inet_diag_msg, so a truncated
      // message is passed over.
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        return ownerOf(m->idiag_uid, m->idiag_inode);
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<uid_t>{};
    }
  }
}

// "0100007F:1F90" as /proc/net/tcp writes the end: each 32-bit word of the
// address in this machine's byte order, then the port.
std::string procEnd(const Addr& a, std::uint16_t port) {
  std::string out;
  const std::size_t words = a.family == AF_INET ? 1 : 4;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w;
    std::memcpy(&w, &a.bytes[i * 4], 4);
    out += fmt::format("{:08X}", w);
  }
  return out + fmt::format(":{:04X}", port);
}

// One row of a /proc/net/tcp or tcp6 table; `whole` is false when its uid
// or inode do not read as numbers.
struct procRow {
  std::string local, remote, st;
  std::uint32_t uid = 0;
  unsigned long long inode = 0;
  bool whole = true;
};

// Hands `visit` each row of the table, past its heading, until it says stop.
template <class Visit>
void forEachRow(const std::string& table, Visit&& visit) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, queues, timer, retr, uid, timeout, inode;
    procRow r;
    // Splits on white space; the two queue sizes are joined by a colon and so are one field, as
    // are the timer and its expiry. A row with too few fields never reaches the visitor.
    if (!(f >> sl >> r.local >> r.remote >> r.st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    try {
      r.uid = static_cast<std::uint32_t>(std::stoul(uid));
      r.inode = std::stoull(inode);
    } catch (const std::exception&) {
      // The row is still handed over, since its ends and state are readable; each visitor decides
      // what to do without an owner.
      r.whole = false;
    }
    if (visit(r)) return;
  }
}

// Both ends together name one connection, so the first match ends the search even when it yields
// no owner.
std::optional<uid_t> findInTable(const std::string& table, const std::string& own, const std::string& peer) {
  std::optional<uid_t> owner;
  forEachRow(table, [&](const procRow& r) {
    if (r.local != own || r.remote != peer) return false;
    if (r.whole) owner = ownerOf(r.uid, r.inode);
    return true;
  });
  return owner;
}

// The owner of a socket in state LISTEN ("0A") whose own end is one of
// `ends`, the first of them that has one: a listener on the address itself
// takes the connection before one on the wildcard address.
std::optional<uid_t> findListener(const std::string& table, const std::vector<std::string>& ends) {
  // The outer loop runs over the ends, not the rows, so the order of `ends` decides and the order
  // of the table does not. The table is scanned again for each end.
  for (const auto& end : ends) {
    std::optional<uid_t> owner;
    forEachRow(table, [&](const procRow& r) {
      if (r.st != "0A" || r.local != end || !r.whole) return false;
      owner = ownerOf(r.uid, r.inode);
      // A row without an owner does not stop the scan, because several listeners may share one end
      // (SO_REUSEPORT).
      return owner.has_value();
    });
    if (owner) return owner;
  }
  return std::nullopt;
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. Only a failed open is an error.
base::Result<std::string> readTable(const char* path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Errorf("无法读取 {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Empty covers several cases: no matching row, a row without an owner, an unreadable address, or
// ends of different families. Callers that must tell a bad address apart parse it first, as
// TcpSocketOwnerByProcTable does.
std::optional<uid_t> OwnerInProcTable(const std::string& table, const TcpEnd& own, const TcpEnd& peer) {
  auto o = parseAddr(own.address), p = parseAddr(peer.address);
  if (!o || !p || o->family != p->family) return std::nullopt;
  // The table's own spelling, whatever case it comes in.
  std::string text = base::AsciiUpper(table);
  if (auto r = findInTable(text, procEnd(*o, own.port), procEnd(*p, peer.port))) return r;
  if (o->family == AF_INET) return findInTable(text, procEnd(mapped(*o), own.port), procEnd(mapped(*p), peer.port));
  return std::nullopt;
}

std::optional<uid_t> ListenerInProcTable(const std::string& table, const TcpEnd& own) {
  auto o = parseAddr(own.address);
  if (!o) return std::nullopt;
  const Addr any4{AF_INET, {}}, any6{AF_INET6, {}};
  std::vector<std::string> ends;
  if (o->family == AF_INET) {
    // an IPv4 end is taken by IPv4 sockets and by IPv6 ones on :: or the mapped address
    ends = {procEnd(*o, own.port), procEnd(any4, own.port), procEnd(mapped(*o), own.port), procEnd(any6, own.port)};
  } else {
    ends = {procEnd(*o, own.port), procEnd(any6, own.port)};
  }
  return findListener(base::AsciiUpper(table), ends);
}

base::Result<std::optional<uid_t>> TcpListenerOwner(const TcpEnd& own) {
  // Checked here because ListenerInProcTable answers empty for an unreadable address, which would
  // look like "nobody listens".
  if (auto o = parseAddr(own.address); !o) return base::Fail(o.error());
  // Both tables at once, so that a listener on the address itself wins
  // over a wildcard one in either (the second heading matches no end).
  std::string tables;
  bool any = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto t = readTable(path);
    // One missing table is tolerated, as tcp6 may be absent where IPv6 is off; only when neither
    // opens is it an error.
    if (!t) continue;
    any = true;
    tables += *t;
  }
  if (!any) return base::Fail(base::Error::New("无法读取 /proc/net/tcp 与 /proc/net/tcp6"));
  return std::optional<uid_t>{ListenerInProcTable(tables, own)};
}

base::Result<std::optional<uid_t>> TcpSocketOwnerByDiag(const TcpEnd& own, const TcpEnd& peer) {
  auto o = parseAddr(own.address);
  if (!o) return base::Fail(o.error());
  auto p = parseAddr(peer.address);
  if (!p) return base::Fail(p.error());
  if (o->family != p->family) return std::optional<uid_t>{};
  // An IPv4 look-up also finds an IPv6 socket connected to the mapped
  // address (both are kept under the IPv4 addresses); asked again as IPv6
  // all the same, should a kernel keep them apart.
  auto r = askDiag(*o, own.port, *p, peer.port);
  // An error is returned as it is; the second request is made only after an IPv4 look-up that
  // succeeded and found no owner.
  if (!r || r->has_value() || o->family != AF_INET) return r;
  return askDiag(mapped(*o), own.port, mapped(*p), peer.port);
}

base::Result<std::optional<uid_t>> TcpSocketOwnerByProcTable(const TcpEnd& own, const TcpEnd& peer) {
  auto o = parseAddr(own.address);
  if (!o) return base::Fail(o.error());
  auto p = parseAddr(peer.address);
  if (!p) return base::Fail(p.error());
  std::string tables;
  bool any = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto t = readTable(path);
    if (!t) continue;
    any = true;
    // Unlike the listener look-up, this takes one table at a time: two full ends leave no wildcard
    // to weigh against an exact match.
    if (auto r = OwnerInProcTable(*t, own, peer)) return std::optional<uid_t>{r};
  }
  if (!any) return base::Fail(base::Error::New("无法读取 /proc/net/tcp 与 /proc/net/tcp6"));
  return std::optional<uid_t>{};
}

base::Result<std::optional<uid_t>> TcpSocketOwner(const TcpEnd& own, const TcpEnd& peer) {
  auto r = TcpSocketOwnerByDiag(own, peer);
  // An empty answer from sock_diag is final. The tables are tried only on an error, and if they
  // fail too the message carries both causes.
  if (r) return r;
  auto t = TcpSocketOwnerByProcTable(own, peer);
  if (t) return t;
  return base::Fail(base::Errorf("{}; {}", r.error().Message(), t.error().Message()));
}

// Lists IPv4 and IPv6 addresses in the order of getifaddrs, loopback and inactive interfaces
// included, each text once. A failed call gives an empty list.
std::vector<std::string> MachineAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs leaves this null for an interface that has no address.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    else if (i->ifa_addr->sa_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (!src || !::inet_ntop(i->ifa_addr->sa_family, src, text, sizeof text)) continue;
    if (seen.insert(text).second) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// ---------------------------------------------------------------------------
// The local IPv4 addresses a user may declare

namespace {

// Sought anywhere in the lower-cased interface name, so entries must be lower case: "tun" matches
// "tun0", and "br-" matches any name that contains it.
constexpr std::array<std::string_view, 28> kVirtualNames = {
    "vmware",    "virtualbox", "vbox",      "hyper-v",   "vethernet", "docker",       "wsl",
    "veth",      "virbr",      "br-",       "tap-windows", "tun",     "utun",         "tailscale",
    "zerotier",  "hamachi",    "radmin",    "loopback",  "pseudo",    "teredo",       "isatap",
    "bluetooth", "wi-fi direct", "wifi direct", "npcap", "virtual",   "vpn",          "wireguard"};

// Compared with the first three octets written as text, 8 characters, so a longer entry could
// never match. The five-character ones test two octets.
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

}  // namespace

int IPv4Rank(const std::string& ip) {
  auto v = parseV4(ip);
  if (!v) return 0;
  if ((*v & kCGNATMask) == kCGNATNet) return 1;
  if ((*v >> 24) == 10 || (*v & 0xFFF00000u) == 0xAC100000u || (*v & 0xFFFF0000u) == 0xC0A80000u) return 2;
  return 0;
}

bool IsVirtualInterface(std::string_view name, const std::vector<std::uint8_t>& hw) {
  std::string n = base::AsciiLower(name);
  for (auto w : kVirtualNames)
    if (n.find(w) != std::string::npos) return true;
  // With fewer than three bytes of hardware address the name alone decides.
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
  // A pass of its own, so the hardware addresses are all known before any IP entry is judged,
  // whatever the order of the list.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || !i->ifa_name) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
    // sll_addr has room for 8 bytes while sll_halen can be larger (InfiniBand uses 20), so the
    // copy is capped to stay inside the field.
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
    // An interface without an AF_PACKET entry gets an empty vector from the map and is judged by
    // name.
    if (IsVirtualInterface(i->ifa_name, hw[i->ifa_name])) continue;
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
    // Rebuilt from the number, so a mapped address and its plain form give the same text and count
    // once.
    std::string text = buf;
    if (!seen.insert(text).second) continue;
    cands.push_back({text, IPv4Rank(text)});
  }
  ::freeifaddrs(list);
  // Stable, so addresses of equal rank keep the order in which the system listed them.
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.rank < b.rank; });
  std::vector<std::string> out;
  for (auto& c : cands) out.push_back(c.ip);
  return out;
}

}  // namespace platform
