#pragma once
// A UDP socket of the test's own on 127.0.0.1 (a port from the kernel):
// the far end of a call engine's RTP or RTCP, or a relay between two.
//
//   testsupport::UdpPeer peer;
//   engine->setRemote(peer.endpoint());
//   auto d = peer.next();  // the next datagram, or nothing after 2 s

#include <poll.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace testsupport {

class UdpPeer {
 public:
  UdpPeer() : sock(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  boost::asio::ip::udp::endpoint endpoint() const { return sock.local_endpoint(); }
  int port() const { return sock.local_endpoint().port(); }
  // The next datagram, or nothing after the timeout.
  std::optional<std::vector<std::uint8_t>> next(int timeoutMs = 2000) {
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }
  // Takes every datagram already queued.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto d = next(50)) out.push_back(std::move(*d));
    return out;
  }
  // One datagram to 127.0.0.1:port; a failure is the test's to see in what
  // does not arrive.
  void sendTo(std::span<const std::uint8_t> d, int port) {
    boost::system::error_code ec;
    sock.send_to(boost::asio::buffer(d.data(), d.size()),
                 boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                static_cast<unsigned short>(port)),
                 0, ec);
  }
  boost::asio::ip::udp::socket& socket() { return sock; }

 private:
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock;
};

}  // namespace testsupport
