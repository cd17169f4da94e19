#pragma once
// A packet capture on the loopback interface restricted to given ports: the
// UDP and TCP payloads that pass between them, as they are on the wire. It
// needs CAP_NET_RAW (tests run as root); without it `ok` stays false and
// the test skips.
//
//   LoopbackCapture cap({kam.port, phonePort});
//   if (!cap.ok) GTEST_SKIP() << cap.why;
//   WaitFor([&] { return cap.Has(IPPROTO_UDP, phonePort, kam.port, "\r\n"); });

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class LoopbackCapture {
 public:
  struct Packet {
    int proto = 0;  // IPPROTO_UDP or IPPROTO_TCP
    std::uint16_t sport = 0, dport = 0;
    std::string payload;
  };

  explicit LoopbackCapture(std::set<std::uint16_t> ports) : ports_(std::move(ports)) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) {
      why = std::string("packet capture not allowed here: ") + std::strerror(errno);
      return;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (sll.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      why = std::string("cannot capture on lo: ") + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Other tests' traffic passes here too: room for bursts of it.
    int big = 8 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ok = true;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~LoopbackCapture() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Adds ports to watch (e.g. one the phone picked after the capture began).
  void Watch(std::uint16_t port) {
    std::lock_guard l(mu_);
    ports_.insert(port);
  }
  std::vector<Packet> Packets() {
    std::lock_guard l(mu_);
    return packets_;
  }
  // Whether a packet of `proto` from `sport` (0: any) to `dport` carried
  // exactly `payload`.
  bool Has(int proto, std::uint16_t sport, std::uint16_t dport, const std::string& payload) {
    for (auto& p : Packets())
      if (p.proto == proto && (sport == 0 || p.sport == sport) && p.dport == dport && p.payload == payload) return true;
    return false;
  }

  bool ok = false;
  std::string why;

 private:
  void run(std::stop_token st) {
    unsigned char buf[70000];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Every loopback packet is seen leaving and arriving: keep one copy.
      if (n < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
      if ((buf[0] >> 4) != 4) continue;
      const std::size_t ihl = std::size_t(buf[0] & 0x0f) * 4;
      const std::size_t total = std::min<std::size_t>(std::size_t(n), (std::size_t(buf[2]) << 8) | buf[3]);
      const int proto = buf[9];
      if (total < ihl + 8) continue;
      const unsigned char* l4 = buf + ihl;
      Packet pk;
      pk.proto = proto;
      pk.sport = static_cast<std::uint16_t>((l4[0] << 8) | l4[1]);
      pk.dport = static_cast<std::uint16_t>((l4[2] << 8) | l4[3]);
      std::size_t off = 0;
      if (proto == IPPROTO_UDP) {
        off = ihl + 8;
      } else if (proto == IPPROTO_TCP) {
        if (total < ihl + 20) continue;
        off = ihl + std::size_t(l4[12] >> 4) * 4;
      } else {
        continue;
      }
      if (off > total) continue;
      pk.payload.assign(reinterpret_cast<const char*>(buf + off), total - off);
      std::lock_guard l(mu_);
      if (!ports_.count(pk.sport) && !ports_.count(pk.dport)) continue;
      packets_.push_back(std::move(pk));
    }
  }

  int fd_ = -1;
  std::mutex mu_;
  std::set<std::uint16_t> ports_;  // guarded by mu_
  std::vector<Packet> packets_;    // guarded by mu_
  std::jthread thread_;
};

}  // namespace peers
