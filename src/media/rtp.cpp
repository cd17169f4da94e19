/*
 * Splits an RTP datagram into header fields and a view of its payload, and writes a header and
 * payload back to bytes. parseRTP moves a start offset forward over the CSRC list and extension
 * and an end offset back over the padding; what lies between is the payload. marshalRTP does not
 * mirror this in full, as it writes only the fixed header.
 */
#include "media/rtp.h"

#include <algorithm>

namespace media {

namespace {
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Octets are widened to unsigned 32 bits first, so a high first octet does not reach the sign bit
// of an int. The caller has checked that four octets are there.
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
}  // namespace

base::Result<rtpPacket> parseRTP(std::span<const std::uint8_t> data) {
  if (data.size() < kRTPHeaderLen) return base::Fail(base::Errorf("RTP 包过短（{} 字节）", data.size()));
  const std::uint8_t* p = data.data();
  int version = p[0] >> 6;
  if (version != 2) return base::Fail(base::Errorf("RTP 版本非法: {}", version));
  rtpPacket pkt;
  rtpHeader& h = pkt.header;
  h.padding = (p[0] & 0x20) != 0;
  h.extension = (p[0] & 0x10) != 0;
  h.csrcCount = p[0] & 0x0f;
  h.marker = (p[1] & 0x80) != 0;
  h.payloadType = p[1] & 0x7f;
  h.seq = be16(p + 2);
  h.timestamp = be32(p + 4);
  h.ssrc = be32(p + 8);
  std::size_t off = kRTPHeaderLen + 4u * h.csrcCount;
  if (off > data.size()) return base::Fail(base::Error::New("RTP CSRC 列表超出包长"));
  if (h.extension) {
    if (off + 4 > data.size()) return base::Fail(base::Error::New("RTP 扩展头超出包长"));
    // The length field counts 32-bit words after the 4-octet extension header, so 3 means 12 more
    // octets.
    std::size_t extLen = 4u * be16(p + off + 2);
    off += 4;
    if (extLen > data.size() - off) return base::Fail(base::Error::New("RTP 扩展头超出包长"));
    off += extLen;
  }
  std::size_t end = data.size();
  if (h.padding) {
    // The last octet counts the padding including itself, so 0 is no valid count.
    std::size_t pad = end > off ? p[end - 1] : 0;
    // A count of 4 in 10 remaining octets leaves 6 of payload; a count of all 10 is accepted and
    // leaves an empty payload.
    if (pad == 0 || pad > end - off) return base::Fail(base::Errorf("RTP 填充长度非法: {}", pad));
    end -= pad;
  }
  pkt.payload = data.subspan(off, end - off);
  return pkt;
}

// payload must not point into out, which is resized and overwritten before the payload is copied.
void marshalRTP(const rtpHeader& h, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  out.resize(kRTPHeaderLen + payload.size());
  std::uint8_t* p = out.data();
  p[0] = 0x80;
  // The mask keeps a large payload type out of the marker bit. Type 96 with the marker gives 0xE0.
  p[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f));
  p[2] = static_cast<std::uint8_t>(h.seq >> 8);
  p[3] = static_cast<std::uint8_t>(h.seq);
  p[4] = static_cast<std::uint8_t>(h.timestamp >> 24);
  p[5] = static_cast<std::uint8_t>(h.timestamp >> 16);
  p[6] = static_cast<std::uint8_t>(h.timestamp >> 8);
  p[7] = static_cast<std::uint8_t>(h.timestamp);
  p[8] = static_cast<std::uint8_t>(h.ssrc >> 24);
  p[9] = static_cast<std::uint8_t>(h.ssrc >> 16);
  p[10] = static_cast<std::uint8_t>(h.ssrc >> 8);
  p[11] = static_cast<std::uint8_t>(h.ssrc);
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), p + kRTPHeaderLen);
}

}  // namespace media
