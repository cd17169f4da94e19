/*
 * Opens the neighbouring UDP ports for RTP and RTCP, and turns addresses and leading bytes into
 * short text.
 */
#include "media/rtp_socket.h"

#include <fmt/format.h>

namespace media {

namespace asio = boost::asio;
using udp = asio::ip::udp;

base::Status bindRTPRTCPPair(asio::io_context& io, udp::socket& rtpOut, udp::socket& rtcpOut, int& portOut) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    udp::socket rtp(io);
    boost::system::error_code ec;
    rtp.open(udp::v4(), ec);
    if (!ec) rtp.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return base::Fail(base::Errorf("{}", ec.message()));
    unsigned short port = rtp.local_endpoint(ec).port();
    if (ec) return base::Fail(base::Errorf("{}", ec.message()));
    // An odd port is given up when rtp closes at the end of this pass, and the kernel is asked for
    // another.
    if (port < 65535 && port % 2 == 0) {
      udp::socket rtcp(io);
      rtcp.open(udp::v4(), ec);
      if (!ec) rtcp.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port + 1)), ec);
      // A failure on the second socket is not returned, as the next port may simply be taken; a
      // new pair is tried. The outputs are written only here, so a failed call leaves them
      // untouched.
      if (!ec) {
        rtpOut = std::move(rtp);
        rtcpOut = std::move(rtcp);
        portOut = port;
        return base::Ok();
      }
    }
  }
  return base::Fail(base::Error::New("绑定 RTP/RTCP 端口对失败（RTP 需为偶数端口）"));
}

std::string endpointText(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string hexPreview(std::span<const std::uint8_t> d) {
  std::string out;
  for (std::size_t i = 0; i < d.size() && i < 16; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

}  // namespace media
