#pragma once
// RTP packets (RFC 3550) as the call engines read and write them.
//
// parseRTP checks a datagram against its own length before it touches any
// field: a packet that is short, not version 2, or whose CSRC list, header
// extension or padding runs past its end is refused. The parsed packet
// points into the caller's buffer; it is valid as long as that buffer is.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace media {

inline constexpr std::size_t kRTPHeaderLen = 12;

struct rtpHeader {
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t csrcCount = 0;
  bool extension = false;
  bool padding = false;
};

struct rtpPacket {
  rtpHeader header;
  // The payload without header, CSRC list, extension and padding.
  std::span<const std::uint8_t> payload;
};

// Parses one datagram. Errors: "RTP 包过短（%d 字节）", "RTP 版本非法: %d",
// "RTP CSRC 列表超出包长", "RTP 扩展头超出包长", "RTP 填充长度非法: %d".
base::Result<rtpPacket> parseRTP(std::span<const std::uint8_t> data);

// Writes a plain header (version 2, no padding, extension or CSRC) and the
// payload into out, replacing its content.
void marshalRTP(const rtpHeader& h, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

}  // namespace media
