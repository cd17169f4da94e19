#pragma once
// RTCP packets (RFC 3550, RFC 4585 feedback, RFC 5104 FIR) as the call
// engines send and read them: sender and receiver reports, source
// descriptions, goodbyes, picture-loss indications and full-intra requests.
//
// parseRTCPCompound checks every length against the datagram before it
// reads a field; a compound with any malformed member is refused whole.
// Members of other types are kept as rtcpOther (type only).

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace media {

inline constexpr std::uint8_t kRTCPSR = 200, kRTCPRR = 201, kRTCPSDES = 202, kRTCPBYE = 203, kRTCPRTPFB = 205,
                              kRTCPPSFB = 206;

struct rtcpReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fractionLost = 0;
  std::uint32_t totalLost = 0;  // 24 bits on the wire; larger counts are written as 0x7FFFFF
  std::uint32_t lastSeq = 0;    // extended highest sequence number
  std::uint32_t jitter = 0;
  std::uint32_t lastSR = 0;
  std::uint32_t delay = 0;
  bool operator==(const rtcpReportBlock&) const = default;
};

struct rtcpSenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntpTime = 0;
  std::uint32_t rtpTime = 0;
  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;
  std::vector<rtcpReportBlock> reports;
  bool operator==(const rtcpSenderReport&) const = default;
};

struct rtcpReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<rtcpReportBlock> reports;
  bool operator==(const rtcpReceiverReport&) const = default;
};

struct rtcpSDESItem {
  std::uint8_t type = 0;
  std::string text;
  bool operator==(const rtcpSDESItem&) const = default;
};
struct rtcpSDESChunk {
  std::uint32_t ssrc = 0;
  std::vector<rtcpSDESItem> items;
  bool operator==(const rtcpSDESChunk&) const = default;
};
struct rtcpSourceDescription {
  std::vector<rtcpSDESChunk> chunks;
  bool operator==(const rtcpSourceDescription&) const = default;
};

struct rtcpGoodbye {
  std::vector<std::uint32_t> sources;
  std::string reason;
  bool operator==(const rtcpGoodbye&) const = default;
};

struct rtcpPictureLoss {
  std::uint32_t senderSSRC = 0;
  std::uint32_t mediaSSRC = 0;
  bool operator==(const rtcpPictureLoss&) const = default;
};

struct rtcpFIREntry {
  std::uint32_t ssrc = 0;
  std::uint8_t seq = 0;
  bool operator==(const rtcpFIREntry&) const = default;
};
struct rtcpFullIntra {
  std::uint32_t senderSSRC = 0;
  std::uint32_t mediaSSRC = 0;
  std::vector<rtcpFIREntry> entries;
  bool operator==(const rtcpFullIntra&) const = default;
};

struct rtcpOther {
  std::uint8_t type = 0;
  std::uint8_t count = 0;
  bool operator==(const rtcpOther&) const = default;
};

using rtcpPacket = std::variant<rtcpSenderReport, rtcpReceiverReport, rtcpSourceDescription, rtcpGoodbye,
                                rtcpPictureLoss, rtcpFullIntra, rtcpOther>;

// One packet on the wire. Errors: "RTCP 报告块过多: %d", "RTCP SDES 项过长",
// "RTCP BYE 源过多: %d", "RTCP BYE 原因过长", "RTCP 包过长"; an rtcpOther is
// not encodable ("RTCP 包类型不可编码: %d").
base::Result<std::vector<std::uint8_t>> marshalRTCP(const rtcpPacket& p);
// Several packets in one compound datagram.
base::Result<std::vector<std::uint8_t>> marshalRTCPCompound(const std::vector<rtcpPacket>& ps);

// Every member of a compound datagram. Errors: "RTCP 包过短（%d 字节）",
// "RTCP 版本非法: %d", "RTCP 长度超出包长", "RTCP 填充长度非法",
// "RTCP %s 内容与长度不符".
base::Result<std::vector<rtcpPacket>> parseRTCPCompound(std::span<const std::uint8_t> data);

}  // namespace media
