#pragma once
// Ports for the peers a test starts (kamailio, SIPp, baresip, the headless
// program's web control), from blocks of this test process's own.
//
// A port looked up free and handed to a peer later can be taken by a test
// running beside it in the meantime. Instead every test process claims a
// block of ports by an exclusive lock on a lock file shared by all test
// processes on the machine (held until the process ends, released by the
// kernel even when it crashes), and hands the ports of its blocks out one
// after the other. The blocks lie below the kernel's ephemeral range
// (32768-60999), so no bind(0) or outgoing connection lands in them, and
// away from the phone's own SIP listener range (40000-49999).
//
// Where a component of ours can bind port 0 and read the port back, that is
// still the better choice; these ports are for peers that must be told one.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace testports {

inline constexpr int kFirstPort = 10000;
inline constexpr int kBlockSize = 100;
inline constexpr int kBlocks = 100;  // 10000-19999
inline constexpr const char* kLockDir = "/tmp/zuro-dad-eroza-test-ports";

// Whether `port` on 127.0.0.1 can be bound right now for both UDP and TCP.
// Ports of our blocks are ours alone; this only skips ones a process outside
// the tests holds (or a TCP port still in TIME_WAIT).
inline bool Bindable(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

class PortBlocks {
 public:
  // The one allocator of this process (never destroyed: peers may still be
  // stopped by static destructors).
  static PortBlocks& Get() {
    static auto* blocks = new PortBlocks();
    return *blocks;
  }

  // An allocator of its own holds blocks of its own, even beside another in
  // the same process (the locks belong to the open lock files).
  PortBlocks() = default;
  PortBlocks(const PortBlocks&) = delete;
  PortBlocks& operator=(const PortBlocks&) = delete;
  ~PortBlocks() {
    for (int fd : fds_) ::close(fd);
  }

  // The next port of this process's blocks; 0 when no block is left.
  std::uint16_t Next() { return Range(1); }

  // The first of `n` consecutive ports (n at most a block), the first one
  // even when asked (an RTP/RTCP pair starts on an even port); 0 when no
  // block is left.
  std::uint16_t Range(int n, bool even = false) {
    if (n < 1 || n > kBlockSize) return 0;
    std::lock_guard lk(mu_);
    for (;;) {
      if (even && next_ % 2) ++next_;
      while (next_ + n <= end_) {
        int first = next_;
        int bad = -1;
        for (int p = first; p < first + n && bad < 0; ++p)
          if (!Bindable(p)) bad = p;
        if (bad < 0) {
          next_ = first + n;
          return static_cast<std::uint16_t>(first);
        }
        next_ = bad + 1;
        if (even && next_ % 2) ++next_;
      }
      if (!claim()) return 0;
    }
  }

  // The blocks this process holds (their indexes).
  std::vector<int> Held() {
    std::lock_guard lk(mu_);
    return held_;
  }

 private:
  // Takes the first block nobody holds; false when all are held.
  bool claim() {
    ::mkdir(kLockDir, 01777);
    for (int i = 0; i < kBlocks; ++i) {
      if (std::find(held_.begin(), held_.end(), i) != held_.end()) continue;
      std::string path = std::string(kLockDir) + "/block-" + std::to_string(i) + ".lock";
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      // The descriptor stays open: the lock lives as long as the allocator.
      held_.push_back(i);
      fds_.push_back(fd);
      next_ = kFirstPort + i * kBlockSize;
      end_ = next_ + kBlockSize;
      return true;
    }
    std::fprintf(stderr, "testports: all %d port blocks under %s are held\n", kBlocks, kLockDir);
    return false;
  }

  std::mutex mu_;
  std::vector<int> held_;
  std::vector<int> fds_;
  int next_ = 0;
  int end_ = 0;
};

// A port of this process's own for a peer, free for UDP and TCP.
inline std::uint16_t Port() { return PortBlocks::Get().Next(); }
// The first of `n` consecutive ports of this process's own.
inline std::uint16_t Ports(int n, bool even = false) { return PortBlocks::Get().Range(n, even); }

}  // namespace testports
