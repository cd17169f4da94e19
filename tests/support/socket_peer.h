#pragma once
// Loopback sockets of a test's own, and the far end of a test's own TCP
// connection, when that end lives in this
// process too (a server under test accepted it): found among the process's
// descriptors by its two ports, so a test can read the options the server
// set on the socket it accepted or dialled.
//
//   auto fd = testsupport::PeerSocket(clientLocalPort, serverPort);
//   ASSERT_TRUE(fd);
//   EXPECT_TRUE(testsupport::NoDelay(*fd));

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace testsupport {

// 127.0.0.1:port.
inline sockaddr_in LoopbackAddr(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

// A socket of `type` (SOCK_DGRAM, or SOCK_STREAM already listening) bound to
// a port of the kernel's choice on 127.0.0.1.
inline int BindLoopback(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  auto sa = LoopbackAddr(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (type == SOCK_STREAM) ::listen(fd, 4);
  return fd;
}

// The port a bound IPv4 socket got.
inline int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

inline int SockPort(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The TCP socket of this process whose own port is `localPort` and whose
// peer's port is `peerPort`; the other end of a connection from `peerPort`
// to `localPort`.
inline std::optional<int> PeerSocket(int peerPort, int localPort) {
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (self.ss_family != AF_INET && self.ss_family != AF_INET6) continue;
    if (SockPort(self) == localPort && SockPort(peer) == peerPort) return fd;
  }
  return std::nullopt;
}

// True when Nagle's algorithm is off on the socket (TCP_NODELAY set).
inline bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

}  // namespace testsupport
