// VP8 (RFC 7741) and VP9 (RFC 9628) over RTP.
//
// VP8 payload descriptor          VP9 payload descriptor
//   |X|R|N|S|R| PID |               |I|P|L|F|B|E|V|Z|
//   |I|L|T|K| RSV   |  (X)          |M| PICTURE ID   |  (I, M: 15 bits)
//   |M| PICTURE ID  |  (I)          |TID|U| SID |D|    (L)
//   |  TL0PICIDX    |  (L)          |  TL0PICIDX    |  (L, non-flexible)
//   |TID|Y| KEYIDX  |  (T or K)     | P_DIFF      |N|  (F and P, up to 3)
//                                   scalability structure (V)

#include <algorithm>
#include <random>

#include "video/rtp_formats.h"

namespace video {

namespace {

std::uint16_t randomPictureID() {
  std::random_device rd;
  return static_cast<std::uint16_t>(rd() & 0x7FFF);
}

// Cuts frame into payloads of header + data, calling head(first, last) for
// each payload's descriptor bytes.
template <typename Head>
std::vector<Bytes> cutFrame(int mtu, ByteView frame, std::size_t headLen, Head head) {
  std::vector<Bytes> out;
  if (frame.empty() || mtu <= 0 || static_cast<std::size_t>(mtu) <= headLen) return out;
  const std::size_t chunk = static_cast<std::size_t>(mtu) - headLen;
  for (std::size_t off = 0; off < frame.size(); off += chunk) {
    const std::size_t n = std::min(chunk, frame.size() - off);
    Bytes p;
    p.reserve(headLen + n);
    head(p, off == 0, off + n == frame.size());
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off),
             frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

vp8Payloader::vp8Payloader() : pictureID_(randomPictureID()) {}

std::vector<Bytes> vp8Payloader::Payload(int mtu, ByteView frame) {
  const std::uint16_t id = pictureID_;
  auto out = cutFrame(mtu, frame, 4, [id](Bytes& p, bool first, bool) {
    p.push_back(first ? 0x90 : 0x80);  // X, S on partition 0's start, PID 0
    p.push_back(0x80);                 // I
    p.push_back(static_cast<std::uint8_t>(0x80 | (id >> 8)));
    p.push_back(static_cast<std::uint8_t>(id & 0xFF));
  });
  if (!out.empty()) pictureID_ = static_cast<std::uint16_t>((pictureID_ + 1) & 0x7FFF);
  return out;
}

base::Result<Bytes> vp8Depacketizer::Unmarshal(ByteView payload) {
  std::size_t i = 0;
  auto need = [&](std::size_t n) { return payload.size() - i >= n; };
  if (!need(1)) return base::Fail(base::Error::New("VP8 负载为空"));
  const std::uint8_t b0 = payload[i++];
  if (b0 & 0x80) {
    if (!need(1)) return base::Fail(base::Error::New("VP8 负载描述符扩展字节缺失"));
    const std::uint8_t x = payload[i++];
    const bool I = x & 0x80, L = x & 0x40, T = x & 0x20, K = x & 0x10;
    if (L && !T) return base::Fail(base::Error::New("VP8 负载描述符非法: L 置位而 T 未置位"));
    if (I) {
      if (!need(1)) return base::Fail(base::Error::New("VP8 图像编号超出负载"));
      const std::size_t len = (payload[i] & 0x80) ? 2 : 1;
      if (!need(len)) return base::Fail(base::Error::New("VP8 图像编号超出负载"));
      i += len;
    }
    if (L) {
      if (!need(1)) return base::Fail(base::Error::New("VP8 TL0PICIDX 超出负载"));
      ++i;
    }
    if (T || K) {
      if (!need(1)) return base::Fail(base::Error::New("VP8 TID/KEYIDX 超出负载"));
      ++i;
    }
  }
  if (!need(1)) return base::Fail(base::Error::New("VP8 负载不含帧数据"));
  ByteView data = payload.subspan(i);
  return Bytes(data.begin(), data.end());
}

base::Result<vp9Descriptor> parseVP9Descriptor(ByteView payload) {
  vp9Descriptor d;
  std::size_t i = 0;
  auto need = [&](std::size_t n) { return payload.size() - i >= n; };
  if (!need(1)) return base::Fail(base::Error::New("VP9 负载为空"));
  const std::uint8_t b0 = payload[i++];
  d.I = b0 & 0x80;
  d.P = b0 & 0x40;
  d.L = b0 & 0x20;
  d.F = b0 & 0x10;
  d.B = b0 & 0x08;
  d.E = b0 & 0x04;
  d.V = b0 & 0x02;
  if (d.F && !d.I) return base::Fail(base::Error::New("VP9 负载描述符非法: 灵活模式缺少图像编号"));
  if (d.I) {
    if (!need(1)) return base::Fail(base::Error::New("VP9 图像编号超出负载"));
    if (payload[i] & 0x80) {
      if (!need(2)) return base::Fail(base::Error::New("VP9 图像编号超出负载"));
      d.pictureID = static_cast<std::uint16_t>(((payload[i] & 0x7F) << 8) | payload[i + 1]);
      i += 2;
    } else {
      d.pictureID = payload[i++];
    }
  }
  if (d.L) {
    const std::size_t len = d.F ? 1 : 2;  // TL0PICIDX only in non-flexible mode
    if (!need(len)) return base::Fail(base::Error::New("VP9 层索引超出负载"));
    i += len;
  }
  if (d.F && d.P) {
    for (int refs = 0;; ++refs) {
      if (refs == 3) return base::Fail(base::Error::New("VP9 参考帧索引超过 3 个"));
      if (!need(1)) return base::Fail(base::Error::New("VP9 参考帧索引超出负载"));
      if (!(payload[i++] & 0x01)) break;
    }
  }
  if (d.V) {
    if (!need(1)) return base::Fail(base::Error::New("VP9 可伸缩结构超出负载"));
    const std::uint8_t ss = payload[i++];
    const std::size_t layers = (ss >> 5) + 1u;
    if (ss & 0x10) {  // Y: a width and a height per spatial layer
      if (!need(4 * layers)) return base::Fail(base::Error::New("VP9 可伸缩结构超出负载"));
      i += 4 * layers;
    }
    if (ss & 0x08) {  // G: the picture group description
      if (!need(1)) return base::Fail(base::Error::New("VP9 可伸缩结构超出负载"));
      const std::size_t groups = payload[i++];
      for (std::size_t g = 0; g < groups; ++g) {
        if (!need(1)) return base::Fail(base::Error::New("VP9 可伸缩结构超出负载"));
        const std::size_t refs = (payload[i++] >> 2) & 0x03;
        if (!need(refs)) return base::Fail(base::Error::New("VP9 可伸缩结构超出负载"));
        i += refs;
      }
    }
  }
  if (!need(1)) return base::Fail(base::Error::New("VP9 负载不含帧数据"));
  d.headerLen = i;
  return d;
}

bool vp9FrameIsKey(ByteView frame) {
  // frame_marker (2 bits, 2), profile_low_bit, profile_high_bit, a reserved
  // zero bit in profile 3, show_existing_frame, frame_type (0 = key frame).
  if (frame.empty()) return false;
  const std::uint8_t b = frame[0];
  if ((b >> 6) != 2) return false;
  const int profile = ((b >> 5) & 1) | (((b >> 4) & 1) << 1);
  int bit = profile == 3 ? 2 : 3;  // bit index of show_existing_frame, from the top
  if ((b >> bit) & 1) return false;
  --bit;
  return ((b >> bit) & 1) == 0;
}

vp9Payloader::vp9Payloader() : pictureID_(randomPictureID()) {}

std::vector<Bytes> vp9Payloader::Payload(int mtu, ByteView frame) {
  const std::uint16_t id = pictureID_;
  const bool key = vp9FrameIsKey(frame);
  auto out = cutFrame(mtu, frame, 3, [id, key](Bytes& p, bool first, bool last) {
    std::uint8_t b0 = 0x80;  // I
    if (!key) b0 |= 0x40;    // P
    if (first) b0 |= 0x08;   // B
    if (last) b0 |= 0x04;    // E
    p.push_back(b0);
    p.push_back(static_cast<std::uint8_t>(0x80 | (id >> 8)));
    p.push_back(static_cast<std::uint8_t>(id & 0xFF));
  });
  if (!out.empty()) pictureID_ = static_cast<std::uint16_t>((pictureID_ + 1) & 0x7FFF);
  return out;
}

}  // namespace video
