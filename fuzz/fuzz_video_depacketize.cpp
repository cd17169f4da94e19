// RTP payloads from the network into the video depacketizers, and frames
// through each packetizer and back.
//
// Input: one byte choosing the codec, then records of
//   [length (2 bytes, big-endian)] [flags: bit 0 marker, bit 1 reset] [payload]
// pushed in order, the access unit collected as the receive path does
// (closed at the marker, or when it grows past 16 MiB). Whatever is left
// after the last whole record is a frame: packetized at a largest payload
// size taken from the codec byte, no payload may be larger, and the
// payloads must reassemble into the frame (H.264: the same NAL units).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "video/payload.h"

namespace {

using video::Bytes;
using video::ByteView;

const char* const kCodecs[] = {"H264", "VP8", "VP9", "H263-1998"};

// The NAL units of an Annex B stream without trailing zeros; empty ones
// and the unspecified types (0, 24 to 31), which are never sent, left out.
std::vector<Bytes> nalList(ByteView s) {
  std::vector<Bytes> out;
  for (ByteView nal : video::splitAnnexB(s)) {
    std::size_t n = nal.size();
    while (n > 0 && nal[n - 1] == 0) --n;
    if (n > 0 && (nal[0] & 0x1F) != 0 && (nal[0] & 0x1F) < 24) out.emplace_back(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view codec = kCodecs[data[0] % 4];
  const int mtu = 3 + data[0] / 4 * 5;  // 3 .. 318
  auto dep = video::newVideoDepacketizer(codec);
  if (!dep) std::abort();

  Bytes au;
  std::size_t i = 1;
  while (size - i >= 3) {
    const std::size_t len = (std::size_t{data[i]} << 8) | data[i + 1];
    const std::uint8_t flags = data[i + 2];
    if (size - i - 3 < len) break;
    ByteView payload(data + i + 3, len);
    i += 3 + len;
    if (flags & 2) {
      dep->Reset();
      au.clear();
    }
    video::pushResult r = dep->Push(payload, flags & 1);
    // One payload never adds more than the largest NAL unit and a start code.
    if (r.bytes.size() > video::kMaxNALUnit + 4) std::abort();
    au.insert(au.end(), r.bytes.begin(), r.bytes.end());
    if (r.complete || au.size() > (16u << 20)) {
      (void)dep->Keyframe(au);
      au.clear();
    }
  }

  ByteView frame(data + i, size - i);
  auto pay = video::newVideoPacketizer(codec);
  auto back = video::newVideoDepacketizer(codec);
  auto payloads = pay->Payloads(frame, mtu);
  if (payloads.empty()) return 0;
  Bytes out;
  for (std::size_t k = 0; k < payloads.size(); ++k) {
    if (payloads[k].size() > static_cast<std::size_t>(mtu)) std::abort();
    video::pushResult r = back->Push(payloads[k], k + 1 == payloads.size());
    if (r.complete != (k + 1 == payloads.size())) std::abort();
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  if (codec == "H264") {
    if (nalList(out) != nalList(frame)) std::abort();
  } else if (out != Bytes(frame.begin(), frame.end())) {
    std::abort();
  }
  return 0;
}
