/*
 * Converts RTCP packets between typed structs and network-order bytes. For output, a visitor picks
 * the encoder for the packet's type, which opens a header, appends the fields and then goes back
 * to fill in the length. For input, a loop splits the datagram by the length fields, strips
 * padding and passes each body to the parser for its type. Both directions give up at the first
 * error and return no partial result.
 */
#include "media/rtcp.h"

#include <algorithm>

namespace media {

namespace {

// Big-endian, the network order: 0x1234 is appended as 12 34.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
// Does no range check: the caller must have made sure that o + 4 bytes exist.
std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t o) {
  return (std::uint32_t{d[o]} << 24) | (std::uint32_t{d[o + 1]} << 16) | (std::uint32_t{d[o + 2]} << 8) | d[o + 3];
}

// Starts a packet: header with count/fmt and type; the length is filled in by finish.
std::size_t begin(std::vector<std::uint8_t>& b, std::uint8_t count, std::uint8_t type) {
  std::size_t at = b.size();
  b.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1f)));
  b.push_back(type);
  put16(b, 0);
  return at;
}
// Pads with zeros to a multiple of four, without setting the padding bit; a BYE reason is what can
// make this necessary. The length field holds the 32-bit words minus one: a receiver report with
// one block has 4 + 4 + 24 = 32 bytes and stores 7.
base::Status finish(std::vector<std::uint8_t>& b, std::size_t at) {
  while ((b.size() - at) % 4 != 0) b.push_back(0);
  std::size_t words = (b.size() - at) / 4 - 1;
  // The field has 16 bits, so a larger value would lose its upper part and mislead the reader
  // about where the next packet starts.
  if (words > 0xffff) return base::Fail(base::Error::New("RTCP 包过长"));
  b[at + 2] = static_cast<std::uint8_t>(words >> 8);
  b[at + 3] = static_cast<std::uint8_t>(words);
  return base::Ok();
}

void putBlock(std::vector<std::uint8_t>& b, const rtcpReportBlock& r) {
  put32(b, r.ssrc);
  // The loss count shares its word with the fraction and has 24 bits, of which the top one is the
  // sign; the cap keeps it positive. Fraction 64 and 5 lost give 0x40000005.
  const std::uint32_t lost = std::min<std::uint32_t>(r.totalLost, 0x7fffff);
  put32(b, (std::uint32_t{r.fractionLost} << 24) | lost);
  put32(b, r.lastSeq);
  put32(b, r.jitter);
  put32(b, r.lastSR);
  put32(b, r.delay);
}

// Reads the 24 bytes from o that putBlock writes; the caller has checked the size.
rtcpReportBlock getBlock(std::span<const std::uint8_t> d, std::size_t o) {
  rtcpReportBlock r;
  r.ssrc = get32(d, o);
  r.fractionLost = d[o + 4];
  // The mask removes the fraction byte that sits on top of the same word.
  r.totalLost = get32(d, o + 4) & 0xffffff;
  r.lastSeq = get32(d, o + 8);
  r.jitter = get32(d, o + 12);
  r.lastSR = get32(d, o + 16);
  r.delay = get32(d, o + 20);
  return r;
}

base::Error malformed(const char* what) { return base::Errorf("RTCP {} 内容与长度不符", what); }

// One overload per packet type, chosen by std::visit. An error may leave a half-written packet in
// b, so the marshal functions drop the whole buffer on failure.
struct encoder {
  std::vector<std::uint8_t>& b;
  base::Status operator()(const rtcpSenderReport& p) {
    // The header has five bits for the count. Without this check begin would mask 32 down to 0 and
    // the blocks would follow unannounced.
    if (p.reports.size() > 31) return base::Fail(base::Errorf("RTCP 报告块过多: {}", p.reports.size()));
    auto at = begin(b, static_cast<std::uint8_t>(p.reports.size()), kRTCPSR);
    put32(b, p.ssrc);
    // The 64-bit time goes out as two words, upper half first, and parseOne joins them in the same
    // order.
    put32(b, static_cast<std::uint32_t>(p.ntpTime >> 32));
    put32(b, static_cast<std::uint32_t>(p.ntpTime));
    put32(b, p.rtpTime);
    put32(b, p.packetCount);
    put32(b, p.octetCount);
    for (const auto& r : p.reports) putBlock(b, r);
    return finish(b, at);
  }
  base::Status operator()(const rtcpReceiverReport& p) {
    if (p.reports.size() > 31) return base::Fail(base::Errorf("RTCP 报告块过多: {}", p.reports.size()));
    auto at = begin(b, static_cast<std::uint8_t>(p.reports.size()), kRTCPRR);
    put32(b, p.ssrc);
    for (const auto& r : p.reports) putBlock(b, r);
    return finish(b, at);
  }
  base::Status operator()(const rtcpSourceDescription& p) {
    if (p.chunks.size() > 31) return base::Fail(base::Errorf("RTCP SDES 块过多: {}", p.chunks.size()));
    auto at = begin(b, static_cast<std::uint8_t>(p.chunks.size()), kRTCPSDES);
    for (const auto& c : p.chunks) {
      std::size_t start = b.size();
      put32(b, c.ssrc);
      for (const auto& it : c.items) {
        // A type of zero would read as the end of the item list, and the text length has to fit in
        // one byte.
        if (it.type == 0 || it.text.size() > 255) return base::Fail(base::Error::New("RTCP SDES 项过长"));
        b.push_back(it.type);
        b.push_back(static_cast<std::uint8_t>(it.text.size()));
        b.insert(b.end(), it.text.begin(), it.text.end());
      }
      // The item list ends with at least one zero byte, padded to 32 bits.
      b.push_back(0);
      while ((b.size() - start) % 4 != 0) b.push_back(0);
    }
    // Chunks are already padded one by one. An SSRC and an item with 6 characters take 4 + 2 + 6 =
    // 12 bytes, and the terminator then grows to four zeros, 16 in all.
    return finish(b, at);
  }
  base::Status operator()(const rtcpGoodbye& p) {
    if (p.sources.size() > 31) return base::Fail(base::Errorf("RTCP BYE 源过多: {}", p.sources.size()));
    if (p.reason.size() > 255) return base::Fail(base::Error::New("RTCP BYE 原因过长"));
    auto at = begin(b, static_cast<std::uint8_t>(p.sources.size()), kRTCPBYE);
    for (auto s : p.sources) put32(b, s);
    // An empty reason is left out together with its length byte; the parser gives back an empty
    // string for that.
    if (!p.reason.empty()) {
      b.push_back(static_cast<std::uint8_t>(p.reason.size()));
      b.insert(b.end(), p.reason.begin(), p.reason.end());
    }
    return finish(b, at);
  }
  base::Status operator()(const rtcpPictureLoss& p) {
    // In feedback packets the count bits carry the message format instead: 1 here, 4 for the full
    // intra request.
    auto at = begin(b, 1, kRTCPPSFB);
    put32(b, p.senderSSRC);
    put32(b, p.mediaSSRC);
    return finish(b, at);
  }
  base::Status operator()(const rtcpFullIntra& p) {
    auto at = begin(b, 4, kRTCPPSFB);
    put32(b, p.senderSSRC);
    put32(b, p.mediaSSRC);
    // The number of entries is not in the header. The reader derives it from the packet length, 8
    // bytes an entry: SSRC, sequence number and three zero bytes.
    for (const auto& e : p.entries) {
      put32(b, e.ssrc);
      b.push_back(e.seq);
      b.push_back(0);
      put16(b, 0);
    }
    return finish(b, at);
  }
  // Parsing keeps only the type and count of such a packet, not its body, so there is nothing to
  // write back. One of these in a compound makes the whole marshal fail.
  base::Status operator()(const rtcpOther& p) {
    return base::Fail(base::Errorf("RTCP 包类型不可编码: {}", p.type));
  }
};

// Parses one member's body (header excluded, padding removed).
base::Result<rtcpPacket> parseOne(std::uint8_t count, std::uint8_t type, std::span<const std::uint8_t> d) {
  switch (type) {
    case kRTCPSR: {
      // The size must match exactly: 24 fixed bytes and 24 per block, so a count of 2 needs 72.
      // This check also covers the unchecked reads below.
      if (d.size() != 24 + std::size_t{count} * 24) return base::Fail(malformed("SR"));
      rtcpSenderReport p;
      p.ssrc = get32(d, 0);
      p.ntpTime = (std::uint64_t{get32(d, 4)} << 32) | get32(d, 8);
      p.rtpTime = get32(d, 12);
      p.packetCount = get32(d, 16);
      p.octetCount = get32(d, 20);
      for (std::size_t i = 0; i < count; ++i) p.reports.push_back(getBlock(d, 24 + i * 24));
      return rtcpPacket{p};
    }
    case kRTCPRR: {
      if (d.size() != 4 + std::size_t{count} * 24) return base::Fail(malformed("RR"));
      rtcpReceiverReport p;
      p.ssrc = get32(d, 0);
      for (std::size_t i = 0; i < count; ++i) p.reports.push_back(getBlock(d, 4 + i * 24));
      return rtcpPacket{p};
    }
    case kRTCPSDES: {
      rtcpSourceDescription p;
      std::size_t o = 0;
      for (std::size_t c = 0; c < count; ++c) {
        if (o + 4 > d.size()) return base::Fail(malformed("SDES"));
        rtcpSDESChunk ch;
        ch.ssrc = get32(d, o);
        // Padding is measured from the start of the chunk, SSRC included, as the encoder does.
        std::size_t start = o;
        o += 4;
        while (true) {
          if (o >= d.size()) return base::Fail(malformed("SDES"));
          std::uint8_t t = d[o];
          if (t == 0) {
            // A zero type ends the list. The skip to the next multiple of four may run past the
            // body, so the end is tested afterwards, before anything more is read.
            ++o;
            while ((o - start) % 4 != 0) ++o;
            if (o > d.size()) return base::Fail(malformed("SDES"));
            break;
          }
          // The first test makes sure the length byte at o + 1 can be read before the second one
          // uses it.
          if (o + 2 > d.size() || o + 2 + d[o + 1] > d.size()) return base::Fail(malformed("SDES"));
          ch.items.push_back({t, std::string(reinterpret_cast<const char*>(d.data() + o + 2), d[o + 1])});
          o += 2 + d[o + 1];
        }
        p.chunks.push_back(std::move(ch));
      }
      // The announced chunks must use up the body; leftover bytes mean that count and length
      // disagree.
      if (o != d.size()) return base::Fail(malformed("SDES"));
      return rtcpPacket{p};
    }
    case kRTCPBYE: {
      const std::size_t n = std::size_t{count} * 4;
      if (d.size() < n) return base::Fail(malformed("BYE"));
      rtcpGoodbye p;
      for (std::size_t i = 0; i < count; ++i) p.sources.push_back(get32(d, i * 4));
      // The reason is optional. Its length may end before the body does, because the encoder pads
      // with zeros that are not part of the text.
      if (d.size() > n) {
        const std::size_t len = d[n];
        if (n + 1 + len > d.size()) return base::Fail(malformed("BYE"));
        p.reason.assign(reinterpret_cast<const char*>(d.data() + n + 1), len);
      }
      return rtcpPacket{p};
    }
    case kRTCPPSFB: {
      if (count == 1) {
        if (d.size() < 8) return base::Fail(malformed("PLI"));
        return rtcpPacket{rtcpPictureLoss{get32(d, 0), get32(d, 4)}};
      }
      if (count == 4) {
        // Needs the two SSRCs and then whole 8-byte entries; none at all is accepted. A body of 24
        // bytes holds (24 - 8) / 8 = 2 entries.
        if (d.size() < 8 || (d.size() - 8) % 8 != 0) return base::Fail(malformed("FIR"));
        rtcpFullIntra p{get32(d, 0), get32(d, 4), {}};
        for (std::size_t o = 8; o < d.size(); o += 8) p.entries.push_back({get32(d, o), d[o + 4]});
        return rtcpPacket{p};
      }
      return rtcpPacket{rtcpOther{type, count}};
    }
    default:
      // An unknown type is no error, so the other members of the compound still reach the caller.
      return rtcpPacket{rtcpOther{type, count}};
  }
}

}  // namespace

base::Result<std::vector<std::uint8_t>> marshalRTCP(const rtcpPacket& p) {
  std::vector<std::uint8_t> out;
  if (auto st = std::visit(encoder{out}, p); !st) return base::Fail(st.error());
  return out;
}

// Members are written back to back in the caller's order, with no check of which type comes first.
// An empty list gives an empty buffer, which parseRTCPCompound would refuse.
base::Result<std::vector<std::uint8_t>> marshalRTCPCompound(const std::vector<rtcpPacket>& ps) {
  std::vector<std::uint8_t> out;
  for (const auto& p : ps) {
    if (auto st = std::visit(encoder{out}, p); !st) return base::Fail(st.error());
  }
  return out;
}

base::Result<std::vector<rtcpPacket>> parseRTCPCompound(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return base::Fail(base::Errorf("RTCP 包过短（{} 字节）", data.size()));
  std::vector<rtcpPacket> out;
  std::size_t o = 0;
  // Each pass advances by at least the 4 header bytes, so the loop ends even on packets without a
  // body.
  while (o < data.size()) {
    if (data.size() - o < 4) return base::Fail(base::Errorf("RTCP 包过短（{} 字节）", data.size() - o));
    const std::uint8_t b0 = data[o];
    if ((b0 >> 6) != 2) return base::Fail(base::Errorf("RTCP 版本非法: {}", b0 >> 6));
    // Undoes the words-minus-one form: a field of 7 means 7 * 4 + 4 = 32 bytes, header included.
    const std::size_t len = (std::size_t{data[o + 2]} << 8 | data[o + 3]) * 4 + 4;
    // Has to come before the subspan, which does not check its range.
    if (len > data.size() - o) return base::Fail(base::Error::New("RTCP 长度超出包长"));
    auto body = data.subspan(o + 4, len - 4);
    if (b0 & 0x20) {
      // Padding: the last byte counts the padding bytes, itself included.
      const std::size_t pad = body.empty() ? 0 : body.back();
      // Zero is invalid because the count includes its own byte, and a count above the body size
      // would reach into the header.
      if (pad == 0 || pad > body.size()) return base::Fail(base::Error::New("RTCP 填充长度非法"));
      body = body.first(body.size() - pad);
    }
    auto p = parseOne(static_cast<std::uint8_t>(b0 & 0x1f), data[o + 1], body);
    // One bad member rejects the whole datagram, including the members already parsed.
    if (!p) return base::Fail(p.error());
    out.push_back(std::move(*p));
    o += len;
  }
  return out;
}

}  // namespace media
