// H.264 over RTP (RFC 6184, non-interleaved mode).
//
//   single NAL unit   [NAL header | NAL payload]                types 1..23
//   STAP-A            [24 | size16 NAL | size16 NAL ...]        in only
//   FU-A              [FU indicator | FU header | fragment]     type 28
//                      F|NRI|28      S|E|R|type

#include <algorithm>

#include "video/rtp_formats.h"

namespace video {

namespace {

constexpr std::uint8_t kSTAPA = 24;
constexpr std::uint8_t kFUA = 28;
constexpr std::uint8_t kFUStart = 0x80;
constexpr std::uint8_t kFUEnd = 0x40;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void appendNAL(Bytes& out, ByteView nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

// The NAL units of a frame without the trailing zero bytes that a four-byte
// start code or trailing_zero_8bits leave on them. Empty units are skipped,
// and so are the types H.264 leaves unspecified (0, 24 to 31): on the wire
// they would read as aggregation or fragmentation packets.
std::vector<ByteView> nalUnits(ByteView frame) {
  std::vector<ByteView> units;
  for (ByteView nal : splitAnnexB(frame)) {
    std::size_t n = nal.size();
    while (n > 0 && nal[n - 1] == 0) --n;
    if (n == 0) continue;
    const std::uint8_t type = nal[0] & 0x1F;
    if (type == 0 || type >= 24) continue;
    units.push_back(nal.first(n));
  }
  return units;
}

}  // namespace

std::vector<Bytes> h264Payloader::Payload(int mtu, ByteView frame) {
  std::vector<Bytes> out;
  if (mtu <= 0) return out;
  const auto room = static_cast<std::size_t>(mtu);
  for (ByteView nal : nalUnits(frame)) {
    if (nal.size() <= room) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // A unit that does not fit needs room for the two FU bytes and at
    // least one byte of it per fragment; without that the frame cannot go.
    if (room <= 2) return {};
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFUA);
    const std::uint8_t type = nal[0] & 0x1F;
    ByteView rest = nal.subspan(1);
    const std::size_t chunk = room - 2;
    for (std::size_t off = 0; off < rest.size(); off += chunk) {
      const std::size_t n = std::min(chunk, rest.size() - off);
      std::uint8_t header = type;
      if (off == 0) header |= kFUStart;
      if (off + n == rest.size()) header |= kFUEnd;
      Bytes p;
      p.reserve(n + 2);
      p.push_back(indicator);
      p.push_back(header);
      p.insert(p.end(), rest.begin() + static_cast<std::ptrdiff_t>(off),
               rest.begin() + static_cast<std::ptrdiff_t>(off + n));
      out.push_back(std::move(p));
    }
  }
  return out;
}

void h264Depacketizer::Reset() {
  fu_.clear();
  fu_.shrink_to_fit();
  inFU_ = false;
}

base::Result<Bytes> h264Depacketizer::Unmarshal(ByteView payload) {
  if (payload.empty()) return base::Fail(base::Error::New("H.264 负载为空"));
  const std::uint8_t type = payload[0] & 0x1F;
  if (type != kFUA && inFU_) {
    // The fragmented unit never got its end: what was collected is useless.
    fu_.clear();
    inFU_ = false;
  }
  if (type >= 1 && type <= 23) {
    Bytes out;
    out.reserve(payload.size() + sizeof kStartCode);
    appendNAL(out, payload);
    return out;
  }
  if (type == kSTAPA) {
    // Every size is checked before anything is given out, so a packet whose
    // lengths run past its end contributes nothing.
    std::size_t total = 0;
    std::size_t count = 0;
    for (std::size_t i = 1; i < payload.size();) {
      if (payload.size() - i < 2) return base::Fail(base::Error::New("H.264 STAP-A 长度字段不完整"));
      const std::size_t size = (std::size_t{payload[i]} << 8) | payload[i + 1];
      i += 2;
      if (size == 0 || size > payload.size() - i)
        return base::Fail(base::Errorf("H.264 STAP-A 单元长度 {} 超出负载", size));
      total += size + sizeof kStartCode;
      ++count;
      i += size;
    }
    if (count == 0) return base::Fail(base::Error::New("H.264 STAP-A 不含 NAL 单元"));
    Bytes out;
    out.reserve(total);
    for (std::size_t i = 1; i < payload.size();) {
      const std::size_t size = (std::size_t{payload[i]} << 8) | payload[i + 1];
      appendNAL(out, payload.subspan(i + 2, size));
      i += 2 + size;
    }
    return out;
  }
  if (type == kFUA) {
    if (payload.size() < 2) return base::Fail(base::Error::New("H.264 FU-A 分片过短"));
    const std::uint8_t header = payload[1];
    ByteView data = payload.subspan(2);
    if (header & kFUStart) {
      fu_.clear();
      fu_.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | (header & 0x1F)));
      inFU_ = true;
    } else if (!inFU_) {
      return base::Fail(base::Error::New("H.264 FU-A 分片缺少起始分片"));
    }
    if (data.size() > kMaxNALUnit - fu_.size()) {
      Reset();
      return base::Fail(base::Error::New("H.264 FU-A 分片重组超出上限"));
    }
    fu_.insert(fu_.end(), data.begin(), data.end());
    if (!(header & kFUEnd)) return Bytes{};
    Bytes out;
    out.reserve(fu_.size() + sizeof kStartCode);
    appendNAL(out, fu_);
    fu_.clear();
    inFU_ = false;
    return out;
  }
  return base::Fail(base::Errorf("不支持的 H.264 负载类型 {}", type));
}

}  // namespace video
