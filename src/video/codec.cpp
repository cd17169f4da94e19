// The video coding glue's checked side over the sp_ functions.

#include "video/codec.h"

#include <cstring>
#include <limits>

#include "logx/log.h"
#include "video/codec_native.h"
#include "video/ffmpeg_lib.h"

namespace video {

namespace {

// The two numbers are separate numberings, matched by the switches in sp_enc_create and
// sp_dec_create: VP8 is 1 as an encoder but 2 as a decoder. Change either side only together with
// its counterpart.
struct codecRow {
  std::string_view name;
  int encoderKind;
  int decoderCode;
};
// The encoder kind made by FFmpeg; the others are OpenH264's and libvpx's.
constexpr int kH263Kind = 3;

constexpr codecRow kCodecs[] = {
    {"H264", 0, 0},
    {"VP8", 1, 2},
    {"VP9", 2, 3},
    {"H263-1998", 3, 1},
};

// The result points into the static table and stays valid; nullptr means an unknown name.
const codecRow* findCodec(std::string_view name) {
  for (const codecRow& r : kCodecs) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Whether every plane holds the frame's W x H samples at its stride (the
// chroma planes (W + 1) / 2 x (H + 1) / 2), so the libraries, which see
// only pointers, never read past a plane.
bool planesCover(const YUV420P& f) {
  // Bounding the sides first keeps the sums below small.
  if (f.W <= 0 || f.H <= 0 || f.W > kMaxFrameSide || f.H > kMaxFrameSide) return false;
  const std::int64_t cw = (f.W + 1) / 2;
  const std::int64_t ch = (f.H + 1) / 2;
  auto covers = [](const Bytes& plane, std::int64_t stride, std::int64_t w, std::int64_t h) {
    // The last row needs only its samples, not a full stride: 640 x 480 at stride 704 needs 704 *
    // 479 + 640 = 337856 bytes. A negative stride fails the first test.
    return stride >= w && static_cast<std::int64_t>(plane.size()) >= stride * (h - 1) + w;
  };
  return covers(f.Y, f.StrideY, f.W, f.H) && covers(f.U, f.StrideU, cw, ch) && covers(f.V, f.StrideV, cw, ch);
}

// Owns one sp_encoder of whichever kind, OpenH264's and libvpx's included. Copying is disabled
// because two owners would destroy the same handle twice.
class ffmpegEncoder final : public Encoder {
 public:
  explicit ffmpegEncoder(sp_encoder* enc) : e(enc) {}
  ~ffmpegEncoder() override { Close(); }
  ffmpegEncoder(const ffmpegEncoder&) = delete;
  ffmpegEncoder& operator=(const ffmpegEncoder&) = delete;

  void Close() override {
    if (e) {
      sp_enc_destroy(e);
      e = nullptr;
    }
  }

  base::Result<EncodedFrame> Encode(const YUV420P& frame, bool forceKey) override {
    if (!e) return base::Fail(ErrNoVideoSupport());
    if (frame.W % 2 != 0 || frame.H % 2 != 0)
      return base::Fail(base::Errorf("I420 尺寸必须为偶数: {}x{}", frame.W, frame.H));
    if (!planesCover(frame)) return base::Fail(base::Error::New("无效的帧数据"));
    const int rc = sp_enc_encode(e, frame.Y.data(), frame.U.data(), frame.V.data(), frame.StrideY, frame.StrideU,
                                 frame.StrideV, forceKey ? 1 : 0, frame.W, frame.H);
    // The native side returns -2 when the frame is smaller than the encoder in either direction,
    // before it reads any sample. A larger frame is accepted.
    if (rc == -2)
      return base::Fail(base::Errorf("视频帧尺寸 {}x{} 小于编码器要求，已拒绝编码", frame.W, frame.H));
    if (rc != 0) return base::Fail(base::Error::New("视频编码失败"));
    EncodedFrame out;
    const int n = sp_enc_size(e);
    // Success without output is normal, for instance when OpenH264 skips a frame to hold its
    // bitrate. The caller gets empty bytes and isKey false.
    if (n <= 0) return out;
    const std::uint8_t* data = sp_enc_data(e);
    // Copied because the native buffer is overwritten by the next Encode and freed by Close.
    out.bytes.assign(data, data + n);
    out.isKey = sp_enc_is_key(e) != 0;
    return out;
  }

  base::Status SetBitrate(int) override { return base::Ok(); }

 private:
  sp_encoder* e;
};

// Owns one sp_decoder. A decoded picture stays inside it until it is converted or the next access
// unit replaces it, which is why Decode can build on DecodeUnseen.
class ffmpegDecoder final : public Decoder {
 public:
  explicit ffmpegDecoder(sp_decoder* dec) : d(dec) {}
  ~ffmpegDecoder() override { Close(); }
  ffmpegDecoder(const ffmpegDecoder&) = delete;
  ffmpegDecoder& operator=(const ffmpegDecoder&) = delete;

  void Close() override {
    if (d) {
      sp_dec_destroy(d);
      d = nullptr;
    }
  }

  base::Result<std::optional<Frame>> Decode(ByteView au) override {
    auto sized = DecodeUnseen(au);
    // An error and "no picture yet" both pass through unchanged; only a real picture is converted.
    if (!sized || !*sized) return sized;
    Frame f = std::move(**sized);
    f.Stride = 4 * f.W;
    // The converter's slack is taken off again afterwards (the capacity
    // stays, nothing is copied).
    const std::size_t n = static_cast<std::size_t>(f.Stride) * static_cast<std::size_t>(f.H);
    // The slack takes the bytes libswscale may write past the last row. A 1280 x 720 picture has
    // stride 5120 and 3686400 bytes of pixels, and the extra room follows them.
    f.Pix.resize(n + kConvertSlack);
    // Uses up the pending picture: the native side clears its flag, so a second conversion without
    // a new decode would fail.
    if (sp_dec_convert_rgba(d, f.Pix.data(), f.Stride) != 0)
      return base::Fail(base::Error::New("视频帧色彩转换失败"));
    f.Pix.resize(n);
    return std::optional<Frame>{std::move(f)};
  }

  base::Result<std::optional<Frame>> DecodeUnseen(ByteView au) override {
    if (!d || au.empty()) return std::optional<Frame>{};
    // The native call takes an int. A longer input would change its value in the cast, and a
    // length of zero or less counts there as "no picture" instead of an error.
    if (au.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return base::Fail(base::Error::New("视频解码失败"));
    // Negative is a failure, 0 means no picture came out, 1 means one is waiting in the decoder.
    const int rc = sp_dec_decode(d, au.data(), static_cast<int>(au.size()));
    if (rc < 0) return base::Fail(base::Error::New("视频解码失败"));
    if (rc == 0) return std::optional<Frame>{};
    const int w = sp_dec_width(d);
    const int h = sp_dec_height(d);
    if (w <= 0 || h <= 0) return std::optional<Frame>{};
    Frame f;
    f.W = w;
    f.H = h;
    return std::optional<Frame>{std::move(f)};
  }

  // Harmless after Close, since sp_dec_reset ignores a null handle.
  void Reset() override { sp_dec_reset(d); }

 private:
  sp_decoder* d;
};

}  // namespace

base::Result<std::unique_ptr<Encoder>> NewEncoder(std::string_view codec, int width, int height, int fps,
                                                  int bitsPerSecond) {
  auto kind = cEncoderKind(codec);
  if (!kind) return base::Fail(kind.error());
  // Clearing the lowest bit rounds down, so 1367 becomes 1366. A side of 1 becomes 0, which
  // sp_enc_create refuses like any size outside its range.
  const int w = width & ~1;
  const int h = height & ~1;
  if (*kind == kH263Kind) {
    // Loaded here for its error text: sp_enc_create loads the same library but reports failure
    // only as a null pointer.
    if (auto av = loadAV(); !av)
      return base::Fail(base::Wrapf(av.error(), "创建 {} 编码器失败: {}", codec, av.error().Message()));
  }
  sp_encoder* e = sp_enc_create(*kind, w, h, fps, bitsPerSecond);
  if (!e) return base::Fail(base::Errorf("创建 {} 编码器失败（{}x{}）", codec, w, h));
  logx::Debug("视频编码器已创建", {{"codec", codec}, {"w", w}, {"h", h}, {"fps", fps}, {"bitrate", bitsPerSecond}});
  return std::unique_ptr<Encoder>(std::make_unique<ffmpegEncoder>(e));
}

// Creates a real encoder and destroys it at once, so a library that is absent or refuses its
// settings shows up here and not at the start of a call. The size is one that plain H.263 allows,
// which keeps the probe valid for the h263 fallback too.
bool EncoderAvailable(std::string_view codec) {
  auto kind = cEncoderKind(codec);
  if (!kind) return false;
  sp_encoder* e = sp_enc_create(*kind, 176, 144, 25, 256000);
  if (!e) return false;
  sp_enc_destroy(e);
  return true;
}

base::Result<std::unique_ptr<Decoder>> NewDecoder(std::string_view codec) {
  auto id = cCodecID(codec);
  if (!id) return base::Fail(id.error());
  // Every decoder is FFmpeg's.
  if (auto av = loadAV(); !av)
    return base::Fail(base::Wrapf(av.error(), "创建 {} 解码器失败: {}", codec, av.error().Message()));
  sp_decoder* d = sp_dec_create(*id);
  // The library is loaded by now, so null means that FFmpeg lacks this decoder or could not set it
  // up.
  if (!d) return base::Fail(base::Errorf("创建 {} 解码器失败", codec));
  return std::unique_ptr<Decoder>(std::make_unique<ffmpegDecoder>(d));
}

base::Result<YUV420P> ScaleYUV(const YUV420P& frame, int width, int height) {
  // A target that rounds down to nothing would leave the planes empty.
  if (!planesCover(frame) || width < 2 || height < 2 || width > kMaxFrameSide || height > kMaxFrameSide)
    return base::Fail(base::Error::New("无效的缩放参数"));
  const int w = width & ~1;
  const int h = height & ~1;
  // sp_scale_i420 takes no destination strides and assumes w for Y and w / 2 for U and V, so the
  // output must have exactly this layout. The even width makes w / 2 exact.
  YUV420P out = NewYUV420P(w, h);
  if (sp_scale_i420(frame.Y.data(), frame.U.data(), frame.V.data(), frame.StrideY, frame.StrideU, frame.StrideV,
                    frame.W, frame.H, out.Y.data(), out.U.data(), out.V.data(), w, h) != 0)
    return base::Fail(base::Error::New("视频缩放失败"));
  return out;
}

base::Result<Frame> ToRGBA(const YUV420P& frame) {
  if (!planesCover(frame)) return base::Fail(base::Error::New("无效的帧数据"));
  Frame f;
  f.W = frame.W;
  f.H = frame.H;
  f.Stride = 4 * frame.W;
  // No slack is needed here, unlike in Decode: this conversion is done by libyuv alone, which
  // stays within the picture.
  f.Pix.resize(static_cast<std::size_t>(f.Stride) * static_cast<std::size_t>(frame.H));
  if (sp_i420_to_rgba(frame.Y.data(), frame.U.data(), frame.V.data(), frame.StrideY, frame.StrideU, frame.StrideV,
                      frame.W, frame.H, f.Pix.data(), f.Stride) != 0)
    return base::Fail(base::Error::New("YUV→RGBA 转换失败"));
  return f;
}

const base::Error& ErrNoVideoSupport() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const base::Error err = base::Error::New(
      "当前构建未启用视频支持（video 模块需与 OpenH264、libvpx 及 FFmpeg 的 libavcodec、libavutil、libswscale "
      "一同构建）");
  return err;
}

// Failure needs a Result because 0 is a valid kind, that of H264; the same holds for the decoder
// code below.
base::Result<int> cEncoderKind(std::string_view codec) {
  const codecRow* r = findCodec(codec);
  if (!r) return base::Fail(base::Errorf("未知视频编码: {}", codec));
  return r->encoderKind;
}

base::Result<int> cCodecID(std::string_view codec) {
  const codecRow* r = findCodec(codec);
  if (!r) return base::Fail(base::Errorf("未知视频编码: {}", codec));
  return r->decoderCode;
}

}  // namespace video
