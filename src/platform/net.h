#pragma once
// The machine's network addresses, and who owns a TCP socket on it (Linux).
//
// A connection that arrives on a loopback address comes from a program of
// this machine, but not necessarily of this user. The kernel's socket
// table tells whose it is: the program's end of the connection is the
// socket whose own address and port are the connection's far end and whose
// peer is the end this process accepted. It is asked over
// NETLINK_SOCK_DIAG (one exact look-up), and read from /proc/net/tcp and
// /proc/net/tcp6 where netlink cannot be asked.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// One end of a TCP connection: an IPv4 or IPv6 address as text
// ("127.0.0.1", "::1"; no brackets) and a port.
struct TcpEnd {
  std::string address;
  std::uint16_t port = 0;
};

// The user id owning the socket of this machine whose own end is `own`
// and whose peer is `peer`. nullopt when there is no such socket, or when
// it no longer belongs to a program (closed by it and left to the kernel
// to finish, or still being accepted): such a socket has no owner to
// name. An IPv4 pair also finds an IPv6 socket speaking to an
// IPv4-mapped address. Fails when an address cannot be read or the table
// cannot be asked at all.
base::Result<std::optional<uid_t>> TcpSocketOwner(const TcpEnd& own, const TcpEnd& peer);

// The user id owning the listening TCP socket of this machine that takes
// connections to `own` (bound to its address or to the wildcard one, IPv6
// sockets taking IPv4 included), from /proc/net/tcp and tcp6. A connection
// still waiting in its queue belongs to that user once accepted. nullopt
// when nothing listens there.
base::Result<std::optional<uid_t>> TcpListenerOwner(const TcpEnd& own);

// The listener's owner in the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<uid_t> ListenerInProcTable(const std::string& table, const TcpEnd& own);

// The two ways TcpSocketOwner asks, each on its own.
base::Result<std::optional<uid_t>> TcpSocketOwnerByDiag(const TcpEnd& own, const TcpEnd& peer);
base::Result<std::optional<uid_t>> TcpSocketOwnerByProcTable(const TcpEnd& own, const TcpEnd& peer);

// The owner of that socket in the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<uid_t> OwnerInProcTable(const std::string& table, const TcpEnd& own, const TcpEnd& peer);

// The IPv4 and IPv6 addresses of this machine's interfaces, loopback ones
// included, as text ("192.168.1.10", "fe80::1"; without a zone).
std::vector<std::string> MachineAddresses();

// The usable local IPv4 addresses, public ones first, then 100.64.0.0/10,
// then private ones (for the declared-address choice of the settings page):
// up interfaces that are neither loopback nor virtual, without loopback and
// link-local addresses; IPv4-mapped IPv6 addresses count as their IPv4 one.
std::vector<std::string> LocalIPv4s();
// 1 inside 100.64.0.0/10, 2 for a private address, else 0. Text that is no
// IPv4 address ranks 0.
int IPv4Rank(const std::string& ip);
// Whether an adapter is virtual by its name or hardware address.
bool IsVirtualInterface(std::string_view name, const std::vector<std::uint8_t>& hardwareAddr);

}  // namespace platform
