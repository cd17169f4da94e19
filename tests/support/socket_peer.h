#pragma once
// The far end of a test's own TCP connection, when that end lives in this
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

#include <optional>

namespace testsupport {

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
