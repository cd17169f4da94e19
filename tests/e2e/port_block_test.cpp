// The test processes' port blocks: blocks are exclusive between allocators
// (processes), ports come out one after the other, skip what a process
// outside the tests holds, and stay out of the ranges the kernel and the
// phone pick from.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "port_block.h"

namespace {

int blockOf(int port) { return (port - testports::kFirstPort) / testports::kBlockSize; }

TEST(PortBlocks, RegionLiesBelowTheKernelsEphemeralRangeAndThePhonesListeners) {
  constexpr int last = testports::kFirstPort + testports::kBlocks * testports::kBlockSize - 1;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  ASSERT_TRUE(in >> lo >> hi);
  EXPECT_TRUE(last < lo || testports::kFirstPort > hi) << "ephemeral ports " << lo << "-" << hi;
  EXPECT_TRUE(last < 40000 || testports::kFirstPort > 49999);
  EXPECT_GT(testports::kFirstPort, 1024);
}

TEST(PortBlocks, AllocatorsNeverShareABlockAndHandOutPortsInTurn) {
  testports::PortBlocks a, b;
  int pa = a.Next(), pb = b.Next();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  EXPECT_NE(blockOf(pa), blockOf(pb));
  int next = a.Next();
  EXPECT_GT(next, pa);
  EXPECT_EQ(blockOf(next), blockOf(pa));
  // A range larger than what is left of the block comes from a new one (or
  // a later one, past blocks with a port still in TIME_WAIT).
  int r = a.Range(testports::kBlockSize);
  ASSERT_GT(r, 0);
  EXPECT_EQ((r - testports::kFirstPort) % testports::kBlockSize, 0);
  EXPECT_NE(blockOf(r), blockOf(pb));
  // Even starts for RTP/RTCP pairs.
  int even = b.Range(4, true);
  EXPECT_EQ(even % 2, 0);
  EXPECT_GT(even, pb);
}

TEST(PortBlocks, SkipsAPortThatAnotherProcessHolds) {
  testports::PortBlocks a;
  int p = a.Next();
  ASSERT_GT(p, 0);
  // A listener outside the allocator on the next port of the block that is
  // free (a peer of another test may still hold ports of a block it once
  // had; the allocator skips those too).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int held = p + 1;
  for (;; held++) {
    ASSERT_LT(held, p + 20) << "no free port after " << p;
    sa.sin_port = htons(static_cast<std::uint16_t>(held));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
  }
  ASSERT_EQ(::listen(fd, 1), 0);
  int next = a.Next();
  EXPECT_GT(next, held);
  ::close(fd);
}

TEST(PortBlocks, ThreadsGetDistinctPorts) {
  testports::PortBlocks a;
  std::vector<std::vector<int>> got(8);
  std::vector<std::thread> ts;
  for (auto& g : got)
    ts.emplace_back([&a, &g] {
      for (int i = 0; i < 30; ++i) g.push_back(a.Next());
    });
  for (auto& t : ts) t.join();
  std::set<int> all;
  for (auto& g : got)
    for (int p : g) {
      EXPECT_GT(p, 0);
      all.insert(p);
    }
  EXPECT_EQ(all.size(), 8u * 30u);
}

}  // namespace
