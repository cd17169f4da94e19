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
#include <atomic>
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
#include "support/socket_peer.h"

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
    udp_ = testsupport::BindLoopback(SOCK_DGRAM);
    port = std::uint16_t(testsupport::LocalPort(udp_));
    if (port == 0) return;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~TcpRelay() {
    thread_ = {};
    for (auto& [from, c] : conns_) ::close(c.fd);
    if (udp_ >= 0) ::close(udp_);
  }
  std::uint16_t port = 0;
  // How many connections it opened to the phone.
  int Connections() const { return opened_.load(); }

 private:
  struct Conn {
    int fd = -1;
    sockaddr_in scanner{};
    std::string in;
  };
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
      sockaddr_in to = testsupport::LoopbackAddr(phonePort_);
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(c.fd);
        return;
      }
      it = conns_.emplace(key, std::move(c)).first;
      ++opened_;
    }
    (void)!::write(it->second.fd, msg.data(), msg.size());
  }

  int phonePort_;
  int udp_ = -1;
  std::map<std::uint32_t, Conn> conns_;  // by the scanner's address
  std::atomic<int> opened_{0};
  std::jthread thread_;
};

// One run of a sipvicious scanner from 127.0.0.1, on a port of the test's
// own, with a HOME of its own.
class Scan {
 public:
  explicit Scan(std::vector<std::string> args) : what_(args[0]) {
    dir_ = peers::ScratchDir("sipvicious");
    std::vector<std::string> argv = {"env", "HOME=" + dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-b", "127.0.0.1", "-P", std::to_string(testports::Port())});
    child_.Start(argv, dir_ / "out.log");
  }
  ~Scan() {
    child_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Waits for its end; what it printed. A scanner still running then
  // fails the test.
  std::string Finish(std::chrono::seconds limit = 30s) {
    int rc = child_.Wait(limit);
    if (rc != 0) ADD_FAILURE() << what_ << " ended with " << rc << "\n" << Output();
    return Output();
  }
  // Stops it; what it printed.
  std::string Stop() {
    child_.Stop();
    return Output();
  }
  std::string Output() const { return peers::ReadFile(dir_ / "out.log"); }

 private:
  std::string what_;
  std::filesystem::path dir_;
  testsupport::Child child_;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// What the scanners print when they found an extension or a password
// (`ended`: it ran to its end and printed its summary).
void expectNothingFound(const std::string& out, bool ended = true) {
  if (ended) {
    EXPECT_TRUE(has(out, "found nothing")) << out;
  }
  for (const char* found : {"exists", "The password for", "[no password]", "Does not seem to require authentication"})
    EXPECT_FALSE(has(out, found)) << out;
}

}  // namespace

// Over each transport: svmap finds the phone (and only it); svwar finds no
// extension by REGISTER, OPTIONS or INVITE; svcrack gets no password for
// the account's own user by REGISTER or INVITE, although the password is
// in its dictionary (the phone is no registrar: it challenges nothing and
// answers nothing with 200). The scans without INVITE run all at once, as
// scanners come; each INVITE scan rings the phone once, alone, and the call
// ends at the ring limit (3 s here, 60 s in the program) unanswered, so the
// next one rings too. Afterwards the phone is still registered and takes a
// real call through kamailio.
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
  // svcrack's dictionary holds the account's password.
  struct Dictionary {
    std::filesystem::path dir = peers::ScratchDir("dict");
    ~Dictionary() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } dict;
  std::ofstream(dict.dir / "passwords.txt") << "1234\n1001\npassword\npass1001\n0000\n";
  const std::string passwords = (dict.dir / "passwords.txt").string();
  struct Target {
    std::string transport;
    int port;
    std::string uri;
  };
  std::vector<Target> targets;
  for (auto [transport, port] : {std::pair<std::string, int>{"udp", rig.port}, {"tcp", relay.port}})
    targets.push_back({transport, port, fmt::format("udp://127.0.0.1:{}", port)});

  // The scans without INVITE, all at once; they end by themselves (svcrack
  // after 10 s without an answer it takes for a challenge).
  std::vector<std::pair<Target, std::unique_ptr<Scan>>> maps, scans;
  for (const Target& t : targets) {
    maps.emplace_back(t, std::make_unique<Scan>(std::vector<std::string>{"svmap", "-p", std::to_string(t.port),
                                                                         "127.0.0.1"}));
    for (std::string method : {"REGISTER", "OPTIONS"})
      scans.emplace_back(t, std::make_unique<Scan>(std::vector<std::string>{"svwar", "-m", method, "-e", "1000-1010",
                                                                            t.uri}));
    scans.emplace_back(t, std::make_unique<Scan>(std::vector<std::string>{"svcrack", "-u", "1001", "-d", passwords,
                                                                          t.uri}));
  }

  // Meanwhile the INVITE scans, one at a time: each rings once, until the
  // ring limit ends the call with 480, and is stopped then (over UDP svcrack
  // would take each retransmission of that 480, sent until the transaction
  // ends 32 s later, for one more answer to wait 10 s on).
  for (const Target& t : targets) {
    SCOPED_TRACE(t.transport);
    for (std::string tool : {"svwar", "svcrack"}) {
      SCOPED_TRACE(tool + " by INVITE");
      std::size_t before = rig.sink->Count("incoming");
      std::vector<std::string> args = {tool, "-m", "INVITE"};
      if (tool == "svwar")
        args.insert(args.end(), {"-e", "1000-1010"});
      else
        args.insert(args.end(), {"-u", "1001", "-d", passwords});
      args.push_back(t.uri);
      Scan scan(args);
      EXPECT_TRUE(peers::WaitFor([&] { return std::size_t(rig.sink->Count("incoming")) > before; }))
          << rig.sink->Dump() << scan.Output();
      EXPECT_TRUE(peers::WaitFor([&] { return sip::PhoneTestPeer::Calls(*rig.phone) == 0; })) << rig.sink->Dump();
      expectNothingFound(scan.Stop(), false);
    }
  }

  for (auto& [t, scan] : maps) {
    SCOPED_TRACE("svmap over " + t.transport);
    std::string out = scan->Finish();
    EXPECT_TRUE(has(out, fmt::format("| 127.0.0.1:{} ", t.port))) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << "one device only\n" << out;
  }
  for (auto& [t, scan] : scans) {
    SCOPED_TRACE(t.transport);
    expectNothingFound(scan->Finish());
  }
  // Only the INVITEs rang, none was answered; the TCP listener took a
  // connection of each scan through the relay.
  EXPECT_EQ(rig.sink->Count("incoming"), 4) << rig.sink->Dump();
  EXPECT_EQ(relay.Connections(), 6);
  EXPECT_EQ(rig.sink->Count("established"), 0) << rig.sink->Dump();

  // Still registered, and a real caller gets through.
  auto st = rig.phone->RegistrarStates();
  ASSERT_FALSE(st.empty());
  EXPECT_TRUE(st[0].OK);
  EXPECT_TRUE(registered(kam, "1001", fmt::format("127.0.0.1:{}", rig.port))) << peers::Locations(kam);
  int calls = rig.sink->Count("incoming");
  auto caller = sippCaller(kam, "uac_auth.xml", {"-d", "500"});
  std::string why;
  std::string id = rig.AnswerNext(calls, why);
  ASSERT_FALSE(id.empty()) << why << caller->Logs();
  for (auto& e : rig.sink->All()) {
    if (e.kind == "incoming" && e.id == id) {
      EXPECT_EQ(e.arg, "1002") << "not the real caller";
    }
  }
  EXPECT_TRUE(rig.sink->Wait("established", id)) << rig.sink->Dump() << caller->Logs();
  EXPECT_EQ(caller->Wait(15s), 0) << caller->Logs();
  auto t = rig.sink->Wait("terminated", id);
  ASSERT_TRUE(t) << rig.sink->Dump();
  EXPECT_EQ(t->arg, "remote_hangup");
}
