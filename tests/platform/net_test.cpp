// The owners of real TCP connections on 127.0.0.1 and ::1, looked up both
// ways (sock_diag, /proc/net/tcp*), among them one made by a process under
// another user id.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"

namespace {

using platform::TcpEnd;

constexpr uid_t kOtherUid = 65534;  // nobody

// A listener on `address` with a kernel port; its accepted connections.
struct Listener {
  int family = AF_INET;
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(const char* address) {
    family = std::strchr(address, ':') ? AF_INET6 : AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = fill(ss, address, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  static socklen_t fill(sockaddr_storage& ss, const char* address, std::uint16_t port) {
    if (std::strchr(address, ':')) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return sizeof a;
  }
  // The far end of an accepted connection, as the listener sees it.
  TcpEnd accept(int& conn) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      return {text, ntohs(a.sin_port)};
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return {text, ntohs(a.sin6_port)};
  }
};

// A client socket of `family` connected to address:port; -1 on failure.
int connectTo(int family, const char* address, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = Listener::fill(ss, address, port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

using Lookup = std::function<base::Result<std::optional<uid_t>>(const TcpEnd&, const TcpEnd&)>;
const std::vector<std::pair<const char*, Lookup>> kLookups = {
    {"sock_diag", platform::TcpSocketOwnerByDiag},
    {"proc table", platform::TcpSocketOwnerByProcTable},
    {"either", platform::TcpSocketOwner},
};

void expectOwner(const TcpEnd& own, const TcpEnd& peer, std::optional<uid_t> want, const std::string& what) {
  for (const auto& [name, lookup] : kLookups) {
    auto r = lookup(own, peer);
    ASSERT_TRUE(r.has_value()) << what << " / " << name << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << what << " / " << name;
  }
}

TEST(TcpSocketOwner, ClientsOfThisUserByFamily) {
  struct Case {
    const char* name;
    const char* listen;  // the listener's address
    int clientFamily;
    const char* connectAddr;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6 socket to the mapped IPv4 address", "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
      {"IPv6", "::1", AF_INET6, "::1"},
  };
  for (const auto& c : cases) {
    Listener l(c.listen);
    if (l.fd < 0 && l.family == AF_INET6) continue;  // no ::1 on this machine
    ASSERT_GE(l.fd, 0) << c.name;
    int client = connectTo(c.clientFamily, c.connectAddr, l.port);
    ASSERT_GE(client, 0) << c.name;
    int conn = -1;
    TcpEnd far = l.accept(conn);
    ASSERT_GE(conn, 0) << c.name;
    const TcpEnd server{c.listen, l.port};
    expectOwner(far, server, ::geteuid(), c.name);
    // The far end's port with another peer: no such socket.
    expectOwner(far, TcpEnd{c.listen, static_cast<std::uint16_t>(l.port == 1 ? 2 : l.port - 1)}, std::nullopt,
                std::string(c.name) + ", wrong peer port");
    ::close(client);
    ::close(conn);
  }
}

// A socket its program has closed lingers in the table (FIN_WAIT2 here)
// without an owner: whatever uid the table shows for it names no program.
TEST(TcpSocketOwner, ClosedClientHasNoOwner) {
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  int client = connectTo(AF_INET, "127.0.0.1", l.port);
  ASSERT_GE(client, 0);
  int conn = -1;
  TcpEnd far = l.accept(conn);
  ASSERT_GE(conn, 0);
  const TcpEnd server{"127.0.0.1", l.port};
  expectOwner(far, server, ::geteuid(), "open");
  ::close(client);
  // The server end stays open, so the client's socket waits for its FIN.
  char b;
  EXPECT_EQ(::recv(conn, &b, 1, 0), 0);
  expectOwner(far, server, std::nullopt, "closed by its program");
  ::close(conn);
}

TEST(TcpSocketOwner, ClientOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under uid " << kOtherUid;
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      ::_exit(2);
    int fd = connectTo(AF_INET, "127.0.0.1", l.port);
    if (fd < 0) ::_exit(3);
    char b;
    (void)::read(done[0], &b, 1);  // holds the socket open until told
    ::_exit(0);
  }
  ::close(done[0]);
  int conn = -1;
  TcpEnd far = l.accept(conn);
  ASSERT_GE(conn, 0);
  expectOwner(far, TcpEnd{"127.0.0.1", l.port}, kOtherUid, "uid 65534");
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(conn);
}

TEST(TcpSocketOwner, UnreadableAddressesFail) {
  for (const auto& [name, lookup] : kLookups) {
    EXPECT_FALSE(lookup(TcpEnd{"localhost", 1}, TcpEnd{"127.0.0.1", 2}).has_value()) << name;
    EXPECT_FALSE(lookup(TcpEnd{"127.0.0.1", 1}, TcpEnd{"", 2}).has_value()) << name;
  }
}

// Lines as the kernel writes them: the owner of a matching line, none for
// a line without an inode, and the IPv4-mapped spelling of tcp6.
TEST(OwnerInProcTable, MatchesAddressesPortsAndInode) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2222 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:D432 0100007F:1F90 05 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 20 4 30 10 -1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000   42        0 3333 1 0 20 4 30 10 -1\n"
      "   1: 00000000000000000000000001000000:D434 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000   43        0 4444 1 0 20 4 30 10 -1\n";
  const TcpEnd server{"127.0.0.1", 8080};
  struct Case {
    const std::string* table;
    TcpEnd own, peer;
    std::optional<uid_t> want;
  };
  const Case cases[] = {
      {&tcp, {"127.0.0.1", 54321}, server, 1000},
      {&tcp, {"127.0.0.1", 54322}, server, std::nullopt},  // no inode: closed by its program
      {&tcp, {"127.0.0.1", 54321}, {"127.0.0.1", 8081}, std::nullopt},
      {&tcp, {"127.0.0.2", 54321}, server, std::nullopt},
      {&tcp6, {"127.0.0.1", 54323}, server, 42},
      {&tcp6, {"::1", 54324}, {"::1", 8080}, 43},
      {&tcp6, {"::1", 54323}, {"::1", 8080}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::OwnerInProcTable(*c.table, c.own, c.peer), c.want) << c.own.address << ":" << c.own.port;
}

// A connection still in its listener's queue has no owner yet (no program
// took it); the listener that holds it names the user it will belong to,
// whether it listens on the address itself, on the wildcard address, or
// as an IPv6 socket that takes IPv4 too. Nothing listening: none.
TEST(TcpListenerOwner, NamesTheListenersUser) {
  struct Case {
    const char* name;
    const char* listen;
  };
  const Case cases[] = {
      {"on the address", "127.0.0.1"},
      {"on the wildcard address", "0.0.0.0"},
      {"IPv6 wildcard taking IPv4", "::"},
  };
  for (const auto& c : cases) {
    Listener l(c.listen);
    if (l.fd < 0 && l.family == AF_INET6) continue;  // no IPv6 on this machine
    ASSERT_GE(l.fd, 0) << c.name;
    int client = connectTo(AF_INET, "127.0.0.1", l.port);
    ASSERT_GE(client, 0) << c.name;
    sockaddr_in near{};
    socklen_t len = sizeof near;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&near), &len), 0);
    const TcpEnd server{"127.0.0.1", l.port};
    auto queued = platform::TcpSocketOwner(server, TcpEnd{"127.0.0.1", ntohs(near.sin_port)});
    ASSERT_TRUE(queued) << c.name;
    EXPECT_EQ(*queued, std::nullopt) << c.name << ": not yet accepted";
    auto owner = platform::TcpListenerOwner(server);
    ASSERT_TRUE(owner) << c.name << ": " << owner.error().Message();
    EXPECT_EQ(*owner, ::geteuid()) << c.name;
    ::close(client);
  }
  std::uint16_t freed;
  {
    Listener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    freed = l.port;
  }
  auto none = platform::TcpListenerOwner(TcpEnd{"127.0.0.1", freed});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(platform::TcpListenerOwner(TcpEnd{"localhost", 80}).has_value());
}

TEST(TcpListenerOwner, ListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under uid " << kOtherUid;
  int ports[2], done[2];
  ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ports[0]);
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      ::_exit(2);
    Listener l("127.0.0.1");
    if (l.fd < 0) ::_exit(3);
    if (::write(ports[1], &l.port, sizeof l.port) != sizeof l.port) ::_exit(4);
    char b;
    (void)::read(done[0], &b, 1);  // listens until told
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(done[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  auto owner = platform::TcpListenerOwner(TcpEnd{"127.0.0.1", port});
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, kOtherUid);
  ::close(done[1]);
  ::close(ports[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Lines as the kernel writes them: listeners only, the one on the address
// before one on the wildcard address, in either table.
TEST(ListenerInProcTable, AddressBeforeWildcard) {
  const std::string tables =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    7        0 1111 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000    8        0 2222 1 0 20 4 30 10 -1\n"
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    9        0 3333 1 0 100 0 0 10 0\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000   10        0 0 1 0 100 0 0 10 0\n"
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000200007F:1F92 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   11        0 4444 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:1F93 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   12        0 5555 1 0 100 0 0 10 0\n";
  struct Case {
    TcpEnd own;
    std::optional<uid_t> want;
  };
  const Case cases[] = {
      {{"127.0.0.2", 8080}, 9},             // its own address, not the wildcard's 7
      {{"127.0.0.1", 8080}, 7},             // the wildcard; the connection's line is no listener
      {{"127.0.0.1", 8081}, std::nullopt},  // a listener line without an inode
      {{"127.0.0.2", 8082}, 11},            // an IPv6 socket on the mapped address
      {{"127.0.0.1", 8083}, 12},            // the IPv6 wildcard
      {{"::1", 8083}, 12},
      {{"127.0.0.1", 8084}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::ListenerInProcTable(tables, c.own), c.want) << c.own.address << ":" << c.own.port;
}

TEST(MachineAddresses, HoldLoopback) {
  auto all = platform::MachineAddresses();
  EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
}

// The IPv4 addresses a user may declare.

TEST(LocalAddresses, RankAndVirtualAdapters) {
  EXPECT_EQ(platform::IPv4Rank("203.0.113.9"), 0);
  EXPECT_EQ(platform::IPv4Rank("100.70.1.2"), 1);
  EXPECT_EQ(platform::IPv4Rank("100.128.0.1"), 0);
  EXPECT_EQ(platform::IPv4Rank("192.168.1.20"), 2);
  EXPECT_EQ(platform::IPv4Rank("172.16.0.1"), 2);
  EXPECT_EQ(platform::IPv4Rank("172.32.0.1"), 0);
  EXPECT_EQ(platform::IPv4Rank("10.1.2.3"), 2);

  std::vector<std::uint8_t> plain = {0x3c, 0x52, 0x82, 0x11, 0x22, 0x33};
  EXPECT_TRUE(platform::IsVirtualInterface("vEthernet (WSL)", plain));
  EXPECT_TRUE(platform::IsVirtualInterface("VirtualBox Host-Only Network", plain));
  EXPECT_TRUE(platform::IsVirtualInterface("Tailscale", plain));
  EXPECT_TRUE(platform::IsVirtualInterface("Tunnel adapter", plain));
  EXPECT_FALSE(platform::IsVirtualInterface("Ethernet", plain));
  EXPECT_TRUE(platform::IsVirtualInterface("Ethernet", {0x00, 0x15, 0x5d, 1, 2, 3}));
  EXPECT_TRUE(platform::IsVirtualInterface("eth0", {0x02, 0x42, 0xac, 0x11, 0, 2}));
  EXPECT_FALSE(platform::IsVirtualInterface("eth0", {0x02, 0x42}));  // fewer than 3 bytes: not compared
}

TEST(LocalAddresses, ListHoldsOnlyUsableIPv4) {
  for (auto& ip : platform::LocalIPv4s()) {
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
    EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
  }
}

}  // namespace
