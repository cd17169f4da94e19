// Which addresses the Phone announces: the Contact host, the SDP address
// and the Via sent-by host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "config/normalize.h"
#include "sip/phone.h"
#include "sipstack/text.h"

namespace sip {

namespace {

std::string hostForUri(const std::string& host) { return host; }

}  // namespace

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
