#pragma once
// The RTP/RTCP port pair of a call engine (audio or video): an even RTP
// port from the kernel and the odd port above it for RTCP, both on every
// local IPv4 address. The RTP socket stays blocking (its receive thread
// blocks in recvfrom); senders pass MSG_DONTWAIT.

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace media {

// Binds rtp and rtcp (replacing what they held) and sets port to the RTP
// port. Errors: "绑定 RTP/RTCP 端口对失败（RTP 需为偶数端口）" after 50
// tries, or the socket error.
base::Status bindRTPRTCPPair(boost::asio::io_context& io, boost::asio::ip::udp::socket& rtp,
                             boost::asio::ip::udp::socket& rtcp, int& port);

// "192.0.2.1:5004", "[2001:db8::1]:5004": an address in log lines.
std::string endpointText(const boost::asio::ip::udp::endpoint& ep);

// The first 16 bytes at most, lower-case hexadecimal without separators.
std::string hexPreview(std::span<const std::uint8_t> d);

}  // namespace media
