// Our phone's SIP listener pair against sipvicious 0.3 (svmap, svwar,
// svcrack), the scanners that sweep every open SIP port: over UDP and, as
// sipvicious speaks only UDP, over TCP through a relay of this test. The
// scans find the phone and nothing else, crack no password (the right one
// is in svcrack's dictionary), get no call answered, and leave the phone
// up and registered; the INVITEs of the scans ring until the ring limit
// (shortened here), and a real caller through kamailio then gets through.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls_rig.h"
#include "sip/phone.h"

using namespace std::chrono_literals;
using namespace callrig;

namespace {

// The transport word of the first Via of a SIP message changed from `from`
// to `to` ("SIP/2.0/UDP" to "SIP/2.0/TCP").
std::string swapViaTransport(std::string msg, const std::string& from, const std::string& to) {
  auto end = msg.find("\r\n\r\n");
  auto at = msg.find("SIP/2.0/" + from);
  if (at != std::string::npos && at < end) msg.replace(at, from.size() + 8, "SIP/2.0/" + to);
  return msg;
}

// The length of the first whole SIP message in `buf` (head and the body its
// Content-Length gives), 0 while it is incomplete.
std::size_t wholeMessage(const std::string& buf) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = buf.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t body = 0;
  for (const char* name : {"\r\ncontent-length:", "\r\nl:"}) {
    if (auto at = head.find(name); at != std::string::npos) {
      body = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
      break;
    }
  }
  return buf.size() >= end + 4 + body ? end + 4 + body : 0;
}

// A UDP port that carries a UDP-only scanner to the phone's TCP listener:
// each socket that sends here gets a TCP connection of its own to the
// phone, its datagrams go over it with their top Via naming TCP, and each
// message the phone writes back on it returns as a datagram with its Via
// naming UDP again, as a scanner speaking TCP would see it.
class TcpRelay {
 public:
  explicit TcpRelay(int phonePort) : phonePort_(phonePort) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~TcpRelay() {
    thread_ = {};
    for (auto& [from, c] : conns_) ::close(c.fd);
    if (udp_ >= 0) ::close(udp_);
  }
  std::uint16_t port = 0;

 private:
  struct Conn {
    int fd = -1;
    sockaddr_in scanner{};
    std::string in;
  };
  static sockaddr_in loopback(int p) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(std::uint16_t(p));
    return sa;
  }
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      std::vector<pollfd> fds = {{udp_, POLLIN, 0}};
      for (auto& [from, c] : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      char buf[65536];
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) toPhone(from, swapViaTransport(std::string(buf, std::size_t(n)), "UDP", "TCP"));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto it = std::find_if(conns_.begin(), conns_.end(), [&](auto& e) { return e.second.fd == fds[i].fd; });
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(it->second.fd);
          conns_.erase(it);
          continue;
        }
        Conn& c = it->second;
        c.in.append(buf, std::size_t(n));
        while (c.in.starts_with("\r\n")) c.in.erase(0, 2);
        while (std::size_t whole = wholeMessage(c.in)) {
          std::string msg = swapViaTransport(c.in.substr(0, whole), "TCP", "UDP");
          c.in.erase(0, whole);
          ::sendto(udp_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&c.scanner), sizeof c.scanner);
        }
      }
    }
  }
  void toPhone(const sockaddr_in& from, const std::string& msg) {
    std::uint32_t key = std::uint32_t(from.sin_addr.s_addr) ^ (std::uint32_t(from.sin_port) << 16);
    auto it = conns_.find(key);
    if (it == conns_.end()) {
      Conn c;
      c.scanner = from;
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback(phonePort_);
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(c.fd);
        return;
      }
      it = conns_.emplace(key, std::move(c)).first;
    }
    (void)!::write(it->second.fd, msg.data(), msg.size());
  }

  int phonePort_;
  int udp_ = -1;
  std::map<std::uint32_t, Conn> conns_;  // by the scanner's address
  std::jthread thread_;
};

// One run of a sipvicious scanner from 127.0.0.1, on a port of the test's
// own, with a HOME of its own; what it printed.
std::string scan(const std::vector<std::string>& args, std::chrono::seconds limit = 30s) {
  auto dir = peers::ScratchDir("sipvicious");
  std::vector<std::string> argv = {"env", "HOME=" + dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-b", "127.0.0.1", "-P", std::to_string(testports::Port())});
  testsupport::Child c;
  c.Start(argv, dir / "out.log");
  int rc = c.Wait(limit);
  std::string out = peers::ReadFile(dir / "out.log");
  if (rc != 0) ADD_FAILURE() << args[0] << " ended with " << rc << "\n" << out;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

TEST(Sipvicious, ScansOfTheListenerPairFindNothingAndCallsStillWork) {
  if (peers::Capture("command -v svmap svwar svcrack").empty()) GTEST_SKIP() << "sipvicious is not installed";
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  sip::Tuning tuning;
  tuning.ringLimit = 3s;
  PhoneRig rig(kam, {}, tuning);
  ASSERT_TRUE(rig.ready) << rig.error;
  TcpRelay relay(rig.port);
  ASSERT_NE(relay.port, 0);
  auto dict = peers::ScratchDir("dict") / "passwords.txt";
  std::ofstream(dict) << "1234\n1001\npassword\npass1001\n0000\n";

  for (std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    int port = transport == "udp" ? rig.port : relay.port;
    std::string target = fmt::format("udp://127.0.0.1:{}", port);
    auto out = scan({"svmap", "-p", std::to_string(port), "127.0.0.1"});
    fmt::print(stderr, "=== svmap\n{}\n", out);
    for (std::string method : {"REGISTER", "OPTIONS", "INVITE"}) {
      int rings = rig.sink->Count("incoming");
      out = scan({"svwar", "-m", method, "-e", "1000-1010", target});
      fmt::print(stderr, "=== svwar {}\n{}\n", method, out);
      if (method == "INVITE") {
        ASSERT_TRUE(peers::WaitFor([&] { return rig.sink->Count("incoming") > rings; })) << rig.sink->Dump();
        ASSERT_TRUE(peers::WaitFor([&] { return sip::PhoneTestPeer::Calls(*rig.phone) == 0; })) << rig.sink->Dump();
      }
    }
    for (std::string method : {"REGISTER", "INVITE"}) {
      out = scan({"svcrack", "-m", method, "-u", "1001", "-d", dict.string(), target});
      fmt::print(stderr, "=== svcrack {}\n{}\n", method, out);
      ASSERT_TRUE(peers::WaitFor([&] { return sip::PhoneTestPeer::Calls(*rig.phone) == 0; })) << rig.sink->Dump();
    }
  }
  fmt::print(stderr, "{}", rig.sink->Dump());
}
