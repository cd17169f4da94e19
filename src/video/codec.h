#pragma once
// Video encoders and decoders, and the two frame operations of the video
// path: scaling an I420 frame and converting one to RGBA.
//
// Codecs are named "H264", "VP8", "VP9" and "H263-1998" (compared exactly).
// H.264 is encoded with OpenH264, VP8 and VP9 with libvpx, H.263+ with
// FFmpeg's h263p encoder (its h263 encoder when h263p is missing); FFmpeg
// decodes all four; libyuv scales and converts to RGBA (libswscale only
// decoded pictures of unusual pixel formats).
//
//   camera YUV420P --ScaleYUV--> Encoder::Encode --> bytes --> packetizer
//   depacketizer --> access unit --> Decoder::Decode --> Frame (RGBA)
//   camera YUV420P --ToRGBA--> local preview Frame
//
// The encoders run in real-time modes (no B-frames, no look-ahead); the
// decoders run with one thread in low-delay mode, so every access unit
// gives its picture at once. A failed Encode or Decode leaves the object
// usable. Corrupt bitstreams are refused with an error; a stream announcing
// a picture larger than 4K UHD is refused by the decoder before it
// allocates anything for it.
//
// Threads: each Encoder and Decoder is used by one task at a time; nothing
// is locked. EncoderAvailable, ScaleYUV and ToRGBA keep no shared state.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "video/frame.h"
#include "video/payload.h"

namespace video {

// Video support is not built in. In this program only Encode of a closed
// encoder returns it.
const base::Error& ErrNoVideoSupport();

// One coded frame; empty bytes mean the encoder produced nothing for it.
struct EncodedFrame {
  Bytes bytes;
  bool isKey = false;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Frees the native encoder; a second Close does nothing.
  virtual void Close() = 0;
  // Encodes the top-left area of the encoder's size. Errors: ErrNoVideoSupport
  // after Close, "I420 尺寸必须为偶数: %dx%d", "无效的帧数据" (planes shorter
  // than the frame's size and strides), "视频帧尺寸 %dx%d 小于编码器要求，已拒绝编码",
  // "视频编码失败".
  virtual base::Result<EncodedFrame> Encode(const YUV420P& frame, bool forceKey) = 0;
  // Accepts any value and changes nothing: a new rate needs a new encoder.
  virtual base::Status SetBitrate(int bitsPerSecond) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Frees the native decoder; a second Close does nothing.
  virtual void Close() = 0;
  // Decodes one access unit. Nothing (and no error) when no picture came
  // out yet, for empty input and after Close. Errors: "视频解码失败",
  // "视频帧色彩转换失败".
  virtual base::Result<std::optional<Frame>> Decode(ByteView au) = 0;
  // Decodes one access unit as Decode does, keeping the decoder's
  // references, but makes no RGBA picture (nobody is looking at it): the
  // frame that comes out carries the picture's size and no pixels.
  // Errors: "视频解码失败".
  virtual base::Result<std::optional<Frame>> DecodeUnseen(ByteView au) = 0;
  // Discards buffered pictures and references.
  virtual void Reset() = 0;
};

// The encoder kind and the decoder code of a codec name, or
// "未知视频编码: %s".
base::Result<int> cEncoderKind(std::string_view codec);
base::Result<int> cCodecID(std::string_view codec);

// Whether an encoder of the codec can be made (a 176x144 probe).
bool EncoderAvailable(std::string_view codec);

// An encoder of width x height (each rounded down to even) at fps frames
// per second and bitsPerSecond. Errors: "未知视频编码: %s",
// "创建 %s 编码器失败（%dx%d）".
base::Result<std::unique_ptr<Encoder>> NewEncoder(std::string_view codec, int width, int height, int fps,
                                                  int bitsPerSecond);

// A decoder of the codec. Errors: "未知视频编码: %s", "创建 %s 解码器失败".
base::Result<std::unique_ptr<Decoder>> NewDecoder(std::string_view codec);

// The frame scaled to width x height (each rounded down to even), bilinear,
// in a new frame of the NewYUV420P layout. Errors: "无效的缩放参数" (an
// empty or inconsistent frame, a target below 2 or above kMaxFrameSide),
// "视频缩放失败".
base::Result<YUV420P> ScaleYUV(const YUV420P& frame, int width, int height);

// The frame as RGBA of the same size (stride 4 x width). Errors:
// "无效的帧数据" (an empty or inconsistent frame), "YUV→RGBA 转换失败".
base::Result<Frame> ToRGBA(const YUV420P& frame);

}  // namespace video
