/*
 * Builds STUN messages byte by byte and serves them over loopback UDP, so a test decides exactly
 * what a client receives. The stunmsg helpers nest: an attribute builder makes a padded attribute,
 * and message puts the header in front. StunResponder hands each request's transaction ID to the
 * current script on its own thread and sends back whatever the script returns. The script may be
 * swapped while it runs, under a mutex.
 */
#pragma once
// STUN answers built by hand and a small STUN server on 127.0.0.1 that
// answers each Binding Request by a script (RFC 5389), for the tests of the
// STUN client and of the phone with STUN on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sip/stun.h"
#include "support/socket_peer.h"

namespace testsupport {

namespace stunmsg {

namespace stun = sip::stun;

// Consecutive bytes from the seed, wrapping at 255: seed 250 gives 250 to 255, then 0 and up.
// Different seeds give different IDs.
inline stun::TxID txid(std::uint8_t seed) {
  stun::TxID id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Network byte order, high byte first; bits above the low 16 are dropped.
inline void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

inline std::string attr(unsigned type, const std::string& value) {
  std::string a;
  put16(a, type);
  // The length is written before padding and counts the value alone: a 5-byte value says 5, gets
  // three zero bytes and takes 12 bytes with its header.
  put16(a, static_cast<unsigned>(value.size()));
  a += value;
  while (a.size() % 4) a.push_back('\0');
  return a;
}

// XOR-MAPPED-ADDRESS of an IPv4 address and port.
inline std::string xorMapped4(const std::string& ip, unsigned port) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  std::uint32_t x = ntohl(a.s_addr) ^ stun::kMagicCookie;
  std::string v;
  v.push_back('\0');
  v.push_back('\x01');
  // The port is XORed with the cookie's upper half: 41000 is 0xA028 and becomes 0x813A.
  put16(v, port ^ (stun::kMagicCookie >> 16));
  put16(v, x >> 16);
  put16(v, x & 0xffff);
  return attr(stun::kAttrXorMappedAddress, v);
}

inline std::string xorMapped6(const std::string& ip, unsigned port, const stun::TxID& id) {
  in6_addr a{};
  ::inet_pton(AF_INET6, ip.c_str(), &a);
  // IPv6 uses the cookie followed by the transaction ID as its key, so the address decodes
  // correctly only with the same ID as in the message header.
  std::uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), key + 4);
  std::string v;
  v.push_back('\0');
  v.push_back('\x02');
  put16(v, port ^ (stun::kMagicCookie >> 16));
  for (int i = 0; i < 16; ++i) v.push_back(static_cast<char>(a.s6_addr[i] ^ key[i]));
  return attr(stun::kAttrXorMappedAddress, v);
}

// The length field leaves out the 20-byte header. Passing another cookie makes a message whose
// header does not match the protocol.
inline std::string message(unsigned type, const stun::TxID& id, const std::string& attrs, std::uint32_t cookie = stun::kMagicCookie) {
  std::string m;
  put16(m, type);
  put16(m, static_cast<unsigned>(attrs.size()));
  put16(m, cookie >> 16);
  put16(m, cookie & 0xffff);
  m.append(reinterpret_cast<const char*>(id.data()), id.size());
  return m + attrs;
}

inline std::string errorCode(int code, const std::string& reason) {
  std::string v(2, '\0');
  // The code is split into hundreds and remainder: 420 is stored as 4 and 20.
  v.push_back(static_cast<char>(code / 100));
  v.push_back(static_cast<char>(code % 100));
  return attr(stun::kAttrErrorCode, v + reason);
}

}  // namespace stunmsg

// A STUN server of the test on 127.0.0.1: every request is answered by the
// script with any number of datagrams (none: silence).
class StunResponder {
 public:
  using Script = std::function<std::vector<std::string>(const sip::stun::TxID& id)>;
  explicit StunResponder(Script script) : script_(std::move(script)) {
    fd_ = testsupport::BindLoopback(SOCK_DGRAM);
    port = testsupport::LocalPort(fd_);
    // Started last, once the socket is bound and the script is in place, since run uses both at
    // once.
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~StunResponder() {
    thread_.request_stop();
    // Joined before the socket is closed, so run cannot poll a descriptor that is gone.
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port); }
  int Requests() const { return requests_.load(); }
  void SetScript(Script s) {
    std::lock_guard l(mu_);
    script_ = std::move(s);
  }
  int port = 0;

 private:
  void run(std::stop_token st) {
    char buf[2048];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets a stop request be noticed within about 20 ms.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Accepts only a bare 20-byte header of type 0x0001; a request carrying attributes is
      // neither counted nor answered.
      if (n != 20 || buf[0] != 0 || buf[1] != 1) continue;
      sip::stun::TxID id;
      std::memcpy(id.data(), buf + 8, 12);
      // Counted before the script runs, so requests met with silence count too.
      ++requests_;
      std::vector<std::string> out;
      {
        std::lock_guard l(mu_);
        // The script runs with mu_ held, so it must not call SetScript, which would lock the same
        // mutex again.
        out = script_(id);
      }
      for (auto& d : out) ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::mutex mu_;
  Script script_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// Answers every request with `ip` as the mapped address.
inline StunResponder::Script answering(const std::string& ip) {
  // The address is captured by value, so the script can outlive the argument.
  return [ip](const sip::stun::TxID& id) {
    return std::vector<std::string>{stunmsg::message(sip::stun::kBindingSuccess, id, stunmsg::xorMapped4(ip, 41000))};
  };
}

}  // namespace testsupport
