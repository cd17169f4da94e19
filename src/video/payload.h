#pragma once
// Video RTP payload formats: how one encoded frame becomes RTP payloads and
// how received payloads become access units again.
//
// The video engine holds one videoPacketizer and one videoDepacketizer for
// the agreed codec, both made new at every agreement (newVideoPacketizer,
// newVideoDepacketizer); nothing carries over from an earlier codec.
//
//   "H264"       RFC 6184 non-interleaved mode: single NAL unit packets and
//                FU-A fragments out; single NAL units, STAP-A and FU-A in.
//                Access units come out in Annex B form (00 00 00 01 before
//                every NAL unit).
//   "VP8"        RFC 7741 with a 15-bit picture identifier.
//   "VP9"        the VP9 payload format (RFC 9628), non-flexible mode with a
//                15-bit picture identifier; the P bit of an access unit's
//                first packet tells key frames.
//   "H263-1998"  RFC 4629 (H.263+).
//
// The access unit is complete exactly when a packet carries the marker bit;
// the receive path also closes an open access unit when the timestamp
// changes. Malformed payloads are refused with an error inside and give
// (nothing, not complete) to the caller; no payload makes a depacketizer
// hold more than kMaxNALUnit bytes.
//
// Threads: a packetizer or a depacketizer is used by one task at a time
// (the engine holds its send or receive lock around it); they lock nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace video {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The largest RTP payload the send path asks for.
inline constexpr int kMaxRTPPayload = 1200;

// The largest NAL unit an H.264 depacketizer reassembles from FU-A
// fragments; a longer one is dropped (a 4K intra picture stays well below).
inline constexpr std::size_t kMaxNALUnit = 4u << 20;

// Splits encoded frames into RTP payloads.
class videoPacketizer {
 public:
  virtual ~videoPacketizer() = default;
  // One payload per RTP packet, in sending order, none larger than
  // maxPayload bytes. An empty frame or a maxPayload of 0 or less gives no
  // payloads. The send path sets the marker on the last packet.
  virtual std::vector<Bytes> Payloads(ByteView frame, int maxPayload) = 0;
};

// What one RTP payload contributes to the access unit.
struct pushResult {
  Bytes bytes;            // to append to the access unit
  bool complete = false;  // the access unit ends with this packet
};

// Reassembles access units from RTP payloads.
class videoDepacketizer {
 public:
  virtual ~videoDepacketizer() = default;
  // Whether a complete access unit holds a key frame.
  virtual bool Keyframe(ByteView au) = 0;
  // One RTP payload with its marker bit. A payload that cannot be read
  // gives (nothing, not complete).
  virtual pushResult Push(ByteView payload, bool marker) = 0;
  // Forgets any partial state after a loss or a new stream.
  virtual void Reset() = 0;
};

// The packetizer and depacketizer of a codec named "H264", "VP8", "VP9" or
// "H263-1998" (compared exactly); nullptr for any other name.
std::unique_ptr<videoPacketizer> newVideoPacketizer(std::string_view codec);
std::unique_ptr<videoDepacketizer> newVideoDepacketizer(std::string_view codec);

// The NAL units of an Annex B stream, each a view into `stream`: every
// three-byte start code 00 00 01 ends the previous unit and opens the next;
// bytes before the first start code belong to none; a four-byte start code
// leaves one trailing zero on the unit before it. Empty units are kept.
std::vector<ByteView> splitAnnexB(ByteView stream);

// True when any non-empty NAL unit of the Annex B access unit is a coded
// slice of an IDR picture (type 5).
bool h264IsKeyframe(ByteView au);

// True when the access unit is not empty and its frame tag marks a key
// frame (bit 0 of the first byte clear).
bool vp8IsKeyframe(ByteView au);

}  // namespace video
