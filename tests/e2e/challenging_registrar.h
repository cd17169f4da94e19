#pragma once
// A registrar of the test's own on a UDP port from the kernel: it
// challenges every REGISTER (realm "fake", MD5) and keeps the Authorization
// headers that come back, for the test to check against passwords. It
// stands for a server a page or a link names: it must never get a digest
// of the stored password.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/digest.h"

namespace peers {

class ChallengingRegistrar {
 public:
  ChallengingRegistrar() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    loop_ = std::thread([this] { serve(); });
  }
  ~ChallengingRegistrar() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The Authorization headers received so far, in order.
  std::vector<std::string> answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }
  // The REGISTERs received so far.
  int registers() {
    std::lock_guard lk(mu_);
    return registers_;
  }
  // How many of the answers are a correct digest of `password`.
  int madeWith(const std::string& password) {
    int n = 0;
    for (const auto& h : answers()) {
      auto cr = sipstack::DigestCredentials::Parse(h);
      if (cr && sipstack::VerifyCredentials(*cr, password, "REGISTER")) ++n;
    }
    return n;
  }
  int port = 0;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      std::string msg(buf, static_cast<std::size_t>(n));
      if (msg.rfind("REGISTER ", 0) != 0) continue;
      {
        std::lock_guard lk(mu_);
        ++registers_;
      }
      std::string reply = "SIP/2.0 401 Unauthorized\r\n";
      for (std::size_t at = msg.find("\r\n"); at != std::string::npos && at + 2 < msg.size();) {
        std::size_t end = msg.find("\r\n", at + 2);
        if (end == std::string::npos || end == at + 2) break;
        std::string line = msg.substr(at + 2, end - at - 2);
        std::string name = line.substr(0, line.find(':'));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "authorization") {
          std::lock_guard lk(mu_);
          answers_.push_back(line.substr(line.find(':') + 1));
        }
        if (name == "via" || name == "v" || name == "from" || name == "f" || name == "call-id" || name == "i" ||
            name == "cseq")
          reply += line + "\r\n";
        if (name == "to" || name == "t") reply += line + (line.find(";tag=") == std::string::npos ? ";tag=fk1" : "") + "\r\n";
        at = end;
      }
      reply += "WWW-Authenticate: Digest realm=\"fake\", nonce=\"n0nce\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_
  int registers_ = 0;                 // guarded by mu_
  std::thread loop_;
};

}  // namespace peers
