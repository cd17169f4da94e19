#pragma once
// A Phone with its listeners: the UDP+TCP listener pair on a port of the
// phone's range, each served on a thread of its own until the rig goes
// (the phone is closed first, then the serving stops). Header-only; the
// test links sip.
//
// The port is known before the UDP listener serves. Requests leave from the
// listener (not from a temporary socket) only once it does, which
// WaitServing shows by its answer to a probe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "sip/phone.h"
#include "support/wait.h"

namespace testsupport {

class PhoneListeners {
 public:
  explicit PhoneListeners(std::shared_ptr<sip::Phone> phone) : phone_(std::move(phone)) {
    auto pair = sip::BindSIPListenerPair();
    EXPECT_TRUE(pair.has_value());
    if (!pair) {
      error_ = pair.error().Message();
      return;
    }
    pair_ = *pair;
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = c;
    stop_ = cancel;
    udp_ = std::jthread([this] { phone_->ServeUDP(ctx_, pair_.udp); });
    tcp_ = std::jthread([this] { phone_->ServeTCP(ctx_, pair_.tcp); });
  }
  ~PhoneListeners() {
    phone_->Close();
    if (stop_) stop_();
  }
  PhoneListeners(const PhoneListeners&) = delete;
  PhoneListeners& operator=(const PhoneListeners&) = delete;

  // Why the pair could not be bound; empty when it is served.
  const std::string& Error() const { return error_; }
  const sip::ListenerPair& Pair() const { return pair_; }
  int Port() const { return pair_.port; }
  // Ends with the rig; the serving stops with it.
  const base::ContextPtr& Context() const { return ctx_; }

  // Whether the phone learnt its listeners' port.
  bool WaitPort() const {
    return WaitFor([&] { return phone_->LocalPort() != 0; });
  }

  // Whether the UDP listener serves: an OPTIONS from 127.0.0.1 gets an answer.
  bool WaitServing() const {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    const int from = ntohs(sa.sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(pair_.port));
    int n = 0;
    const bool answered = WaitFor([&] {
      const std::string req = fmt::format(
          "OPTIONS sip:probe@127.0.0.1:{0} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch=z9hG4bKprobe{2}\r\n"
          "From: <sip:t@127.0.0.1>;tag=p\r\nTo: <sip:probe@127.0.0.1>\r\nCall-ID: probe{2}\r\n"
          "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
          pair_.port, from, ++n);
      ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 100) == 1;
    });
    ::close(fd);
    return answered;
  }

 private:
  std::shared_ptr<sip::Phone> phone_;
  sip::ListenerPair pair_;
  std::string error_;
  base::ContextPtr ctx_;
  base::CancelFunc stop_;
  // Last: joined first, while the phone and the context are still there.
  std::jthread udp_, tcp_;
};

}  // namespace testsupport
