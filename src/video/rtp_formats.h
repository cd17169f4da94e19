#pragma once
// The codecs' RTP payload formats, below the packetizer and depacketizer
// interfaces of payload.h: payloaders that cut one frame into payloads of at
// most a given size, and depacketizers that read one payload and return the
// bytes it carries or refuse it with an error. payload.cpp puts them behind
// videoPacketizer and videoDepacketizer.
//
// Every reader checks each length against what is left of the payload
// before it reads; a refused payload changes no state except that an
// H.264 fragment being collected is dropped.

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "video/payload.h"

namespace video {

// Cuts one frame into RTP payloads of at most mtu bytes.
class rtpPayloader {
 public:
  virtual ~rtpPayloader() = default;
  virtual std::vector<Bytes> Payload(int mtu, ByteView frame) = 0;
};

// Reads one RTP payload: the bytes it adds to the access unit, or an error.
class rtpDepacketizer {
 public:
  virtual ~rtpDepacketizer() = default;
  virtual base::Result<Bytes> Unmarshal(ByteView payload) = 0;
};

// H.264 (RFC 6184, packetization mode 1). The frame is an Annex B stream;
// each NAL unit (start codes and trailing zero bytes removed) goes out as a
// single NAL unit packet when it fits, else as FU-A fragments. Units of the
// types H.264 leaves unspecified (0, 24 to 31) are not sent. A frame with
// no start code, or a NAL unit that cannot be fragmented into mtu (mtu of 2
// or less), gives no payloads at all.
class h264Payloader final : public rtpPayloader {
 public:
  std::vector<Bytes> Payload(int mtu, ByteView frame) override;
};

// H.264 depacketizer: single NAL unit packets (types 1 to 23), STAP-A (24)
// and FU-A (28); every NAL unit comes out behind 00 00 00 01. First and
// middle fragments give nothing, the last one the whole unit. A fragment
// without its start, any other packet while a unit is being collected, and a
// unit growing past kMaxNALUnit drop the collected bytes.
class h264Depacketizer final : public rtpDepacketizer {
 public:
  base::Result<Bytes> Unmarshal(ByteView payload) override;
  // Back to the initial state: the fragment being collected is dropped.
  void Reset();

 private:
  Bytes fu_;           // the NAL unit being collected, header first
  bool inFU_ = false;  // fu_ holds a started unit
};

// VP8 (RFC 7741): every payload begins with a four-byte descriptor carrying
// the frame's 15-bit picture identifier; S is set on the first payload of a
// frame (partition 0). The identifier starts at a random value and grows by
// one per frame.
class vp8Payloader final : public rtpPayloader {
 public:
  vp8Payloader();
  std::vector<Bytes> Payload(int mtu, ByteView frame) override;

 private:
  std::uint16_t pictureID_;
};

// VP8 depacketizer: strips the payload descriptor. Refused: a descriptor
// running past the payload, L set without T, no VP8 data after it.
class vp8Depacketizer final : public rtpDepacketizer {
 public:
  base::Result<Bytes> Unmarshal(ByteView payload) override;
};

// The fields of a VP9 payload descriptor that the phone uses.
struct vp9Descriptor {
  bool I = false;  // picture identifier present
  bool P = false;  // inter-picture predicted
  bool L = false;  // layer indices present
  bool F = false;  // flexible mode
  bool B = false;  // start of a frame
  bool E = false;  // end of a frame
  bool V = false;  // scalability structure present
  std::uint16_t pictureID = 0;
  std::size_t headerLen = 0;  // bytes of descriptor before the VP9 data
};

// Parses the descriptor at the start of a VP9 payload. Refused: a field
// running past the payload, flexible mode without a picture identifier,
// more than three reference indices, no VP9 data after the descriptor.
base::Result<vp9Descriptor> parseVP9Descriptor(ByteView payload);

// VP9 payloader, non-flexible mode: a three-byte descriptor with the 15-bit
// picture identifier (random start, one more per frame), B on the first and
// E on the last payload, P unless the frame's uncompressed header says key
// frame.
class vp9Payloader final : public rtpPayloader {
 public:
  vp9Payloader();
  std::vector<Bytes> Payload(int mtu, ByteView frame) override;

 private:
  std::uint16_t pictureID_;
};

// True when a VP9 frame's uncompressed header marks a key frame.
bool vp9FrameIsKey(ByteView frame);

}  // namespace video
