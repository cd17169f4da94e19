// The packetizers and depacketizers of the four video codecs: adapters over
// the payload formats of rtp_formats.h, and H.263+ (RFC 4629).

#include "video/payload.h"

#include <algorithm>
#include <functional>

#include "video/rtp_formats.h"

namespace video {

namespace {

// A videoPacketizer over one codec's payloader.
class payloaderAdapter final : public videoPacketizer {
 public:
  explicit payloaderAdapter(std::unique_ptr<rtpPayloader> payloader) : p(std::move(payloader)) {}

  std::vector<Bytes> Payloads(ByteView frame, int maxPayload) override {
    if (frame.empty() || maxPayload <= 0) return {};
    // maxPayload includes the payloader's own descriptor. With VP8 and 1200, four bytes go to the
    // descriptor, so a 3000-byte frame is cut into 1196, 1196 and 608 bytes of data.
    return p->Payload(maxPayload, frame);
  }

 private:
  std::unique_ptr<rtpPayloader> p;
};

// A videoDepacketizer over one codec's depacketizer, with its key-frame
// test and its reset (either may be absent).
class depacketizerAdapter final : public videoDepacketizer {
 public:
  depacketizerAdapter(std::unique_ptr<rtpDepacketizer> depacketizer, std::function<bool(ByteView)> key,
                      std::function<void()> resetFn)
      : d(std::move(depacketizer)), keyFunc(std::move(key)), reset(std::move(resetFn)) {}

  bool Keyframe(ByteView au) override { return keyFunc ? keyFunc(au) : false; }

  pushResult Push(ByteView payload, bool marker) override {
    auto out = d->Unmarshal(payload);
    // A refused payload reports not complete even when its marker is set. A first or middle FU-A
    // fragment is no error: it passes here with empty bytes.
    if (!out) return {};
    return {std::move(*out), marker};
  }

  void Reset() override {
    if (reset) reset();
  }

 private:
  std::unique_ptr<rtpDepacketizer> d;
  std::function<bool(ByteView)> keyFunc;
  std::function<void()> reset;
};

// A parsed VP9 payload and the access unit it belongs to: keyAU is taken
// from the P bit of the access unit's first packet.
struct vp9Packet {
  vp9Descriptor p;
  // Views the caller's packet, so it is good only during the Push that set it; Push copies the
  // bytes out before returning.
  ByteView payload;
  bool inAU = false;
  bool keyAU = false;

  base::Result<ByteView> Unmarshal(ByteView data) {
    auto d = parseVP9Descriptor(data);
    if (!d) return base::Fail(d.error());
    p = *d;
    payload = data.subspan(p.headerLen);
    // Only the first packet that parses sets keyAU. If P is clear there and set in a later packet
    // of the same unit, keyAU stays true; a packet that fails to parse leaves both flags alone.
    if (!inAU) {
      inAU = true;
      keyAU = !p.P;
    }
    return payload;
  }
};

class vp9DepacketizerAdapter final : public videoDepacketizer {
 public:
  // Ignores the bytes and answers for the unit pushed last, so ask after its final Push and before
  // the next unit's first packet.
  bool Keyframe(ByteView) override { return v.keyAU; }

  pushResult Push(ByteView payload, bool marker) override {
    auto out = v.Unmarshal(payload);
    if (!out) return {};
    // Lets the next packet set keyAU afresh; keyAU itself is kept for the Keyframe call that
    // follows.
    if (marker) v.inAU = false;
    return {Bytes(out->begin(), out->end()), marker};
  }

  void Reset() override { v = vp9Packet{}; }

 private:
  vp9Packet v;
};

// RFC 4629 payload header: |RR (5)|P|V|PLEN (6)|PEBIT (3)|.
constexpr std::uint16_t kH263P = 0x0400;
constexpr std::uint16_t kH263V = 0x0200;

class h263Packetizer final : public videoPacketizer {
 public:
  std::vector<Bytes> Payloads(ByteView frame, int maxPayload) override {
    std::vector<Bytes> out;
    // Two header bytes and at least one data byte must fit; with a chunk of 0 the loop below would
    // never advance.
    if (frame.empty() || maxPayload < 3) return out;
    bool pictureStart = false;
    if (frame.size() >= 2 && frame[0] == 0 && frame[1] == 0) {
      // The picture start code's two zero bytes are implied by P = 1.
      frame = frame.subspan(2);
      pictureStart = true;
    }
    const std::size_t chunk = static_cast<std::size_t>(maxPayload) - 2;
    std::size_t off = 0;
    // The body runs at least once, so a frame of just 00 00, empty by now, still yields the
    // payload 04 00. With maxPayload 1200, a 3000-byte frame that starts with 00 00 has 2998 bytes
    // left and gives payloads of 1200, 1200 and 604 bytes.
    do {
      const std::size_t n = std::min(chunk, frame.size() - off);
      Bytes p;
      p.reserve(n + 2);
      p.push_back(off == 0 && pictureStart ? 0x04 : 0x00);
      p.push_back(0x00);
      p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off),
               frame.begin() + static_cast<std::ptrdiff_t>(off + n));
      out.push_back(std::move(p));
      off += n;
    } while (off < frame.size());
    return out;
  }
};

class h263Depacketizer final : public videoDepacketizer {
 public:
  // Does not look at the bytes, so a true result cannot tell an intra picture from a predicted
  // one.
  bool Keyframe(ByteView) override { return true; }

  pushResult Push(ByteView payload, bool marker) override {
    if (payload.size() < 2) return {};
    const std::uint16_t header = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    const bool P = header & kH263P;
    const bool V = header & kH263V;
    // Bits 3 to 8 give a length of 0 to 63. Header 0x0428 has P set and PLEN 5, so five bytes are
    // skipped below.
    const std::size_t plen = (header & 0x01F8) >> 3;
    ByteView rest = payload.subspan(2);
    if (V) {
      if (rest.empty()) return {};
      rest = rest.subspan(1);  // VRC
    }
    if (plen > 0) {
      // subspan does not check its bounds, so the length from the wire is compared with what is
      // left first.
      if (rest.size() < plen) return {};
      rest = rest.subspan(plen);  // extra picture header
    }
    pushResult r;
    r.bytes.reserve(rest.size() + (P ? 2 : 0));
    // Puts back the two zero bytes that P stands for; they must precede the payload data.
    if (P) r.bytes.assign(2, 0);
    r.bytes.insert(r.bytes.end(), rest.begin(), rest.end());
    r.complete = marker;
    return r;
  }

  // Push keeps nothing between payloads, so there is nothing to forget.
  void Reset() override {}
};

}  // namespace

std::unique_ptr<videoPacketizer> newVideoPacketizer(std::string_view codec) {
  if (codec == "H264") return std::make_unique<payloaderAdapter>(std::make_unique<h264Payloader>());
  if (codec == "VP8") return std::make_unique<payloaderAdapter>(std::make_unique<vp8Payloader>());
  if (codec == "VP9") return std::make_unique<payloaderAdapter>(std::make_unique<vp9Payloader>());
  if (codec == "H263-1998") return std::make_unique<h263Packetizer>();
  return nullptr;
}

std::unique_ptr<videoDepacketizer> newVideoDepacketizer(std::string_view codec) {
  if (codec == "H264") {
    auto d = std::make_unique<h264Depacketizer>();
    // Taken before the move, which hands over ownership but leaves the object where it is. The
    // adapter owns both the object and the reset function that uses this pointer, so the pointer
    // stays valid as long as the adapter lives.
    h264Depacketizer* raw = d.get();
    return std::make_unique<depacketizerAdapter>(std::move(d), h264IsKeyframe, [raw] { raw->Reset(); });
  }
  if (codec == "VP8")
    return std::make_unique<depacketizerAdapter>(std::make_unique<vp8Depacketizer>(), vp8IsKeyframe, nullptr);
  if (codec == "VP9") return std::make_unique<vp9DepacketizerAdapter>();
  if (codec == "H263-1998") return std::make_unique<h263Depacketizer>();
  return nullptr;
}

std::vector<ByteView> splitAnnexB(ByteView stream) {
  std::vector<ByteView> units;
  bool open = false;
  std::size_t start = 0;
  std::size_t i = 0;
  // Written as a sum because stream.size() - 3 would wrap around for streams shorter than three
  // bytes.
  while (i + 3 <= stream.size()) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // In 00 00 00 01 67 AA 00 00 00 01 65 the codes match at offsets 1 and 7, giving the units
      // 67 AA 00 and 65.
      if (open) units.push_back(stream.subspan(start, i - start));
      open = true;
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it to close it. A stream that ends right on a start code
  // adds no empty unit here, unlike two start codes in a row.
  if (open && start < stream.size()) units.push_back(stream.subspan(start));
  return units;
}

bool h264IsKeyframe(ByteView au) {
  for (ByteView nal : splitAnnexB(au)) {
    // The low five bits hold the type: 0x65 gives 5 and counts, 0x61 gives 1 and does not. The
    // empty test is needed because splitAnnexB can return empty units.
    if (!nal.empty() && (nal[0] & 0x1F) == 5) return true;
  }
  return false;
}

bool vp8IsKeyframe(ByteView au) { return !au.empty() && (au[0] & 0x01) == 0; }

}  // namespace video
