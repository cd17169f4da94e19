// OpenH264, libvpx, libavcodec, libyuv and libswscale behind the sp_
// functions. FFmpeg is reached through the tables of ffmpeg_lib.h, loaded
// by the first record that needs it; each record keeps the table it was
// made with.
//
// Conversions of 8-bit planar YUV (scaling, RGBA) use libyuv: the libswscale
// of Debian 12 leaves the last columns of an RGBA picture unconverted when
// the width is not a multiple of 8 (a 1366-wide picture ends in a strip of
// garbage), and reads and writes past the planes when the width is not a
// multiple of 16; libyuv converts every width within the planes and is as
// fast or faster (bench/video_bench.cpp).

#include "video/codec_native.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <wels/codec_api.h>

#include "video/ffmpeg_lib.h"
#include "video/frame.h"

namespace video {

namespace {

constexpr int kKindH264 = 0;
constexpr int kKindVP8 = 1;
constexpr int kKindVP9 = 2;
constexpr int kKindH263 = 3;

// FFmpeg reads up to 64 bytes past the end of its input.
constexpr int kInputPadding = AV_INPUT_BUFFER_PADDING_SIZE;

bool sideOK(int v) { return v > 0 && v <= kMaxFrameSide; }

}  // namespace

struct sp_encoder {
  int kind = 0;
  int w = 0;
  int h = 0;
  int fps = 0;
  int bitrate = 0;
  std::vector<std::uint8_t> out;  // capacity only grows
  int outSize = 0;
  int outKey = 0;
  ISVCEncoder* svc = nullptr;
  vpx_codec_ctx_t vpx{};
  int vpxInit = 0;
  vpx_codec_iface_t* vpxIface = nullptr;
  std::int64_t vpxPts = 0;
  const avApi* av = nullptr;  // H.263+ only
  AVCodecContext* ff = nullptr;
  AVFrame* ffFrame = nullptr;
  AVPacket* ffPkt = nullptr;
  std::int64_t ffPts = 0;
};

struct sp_decoder {
  const avApi* av = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<std::uint8_t> inbuf;
  int haveFrame = 0;
};

namespace {

bool initH264(sp_encoder* e) {
  if (WelsCreateSVCEncoder(&e->svc) != 0 || !e->svc) return false;
  int quiet = WELS_LOG_ERROR;
  e->svc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  e->svc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = e->w;
  p.iPicHeight = e->h;
  p.iTargetBitrate = e->bitrate;
  p.iMaxBitrate = 2 * e->bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(e->fps);
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = e->w;
  l.iVideoHeight = e->h;
  l.fFrameRate = static_cast<float>(e->fps);
  l.iSpatialBitrate = e->bitrate;
  l.iMaxSpatialBitrate = 2 * e->bitrate;
  l.uiProfileIdc = PRO_BASELINE;
  p.uiIntraPeriod = static_cast<unsigned int>(2 * e->fps);
  p.bEnableFrameSkip = true;
  p.uiMaxNalSize = 1200;
  p.iMultipleThreadIdc = 2;
  if (e->svc->InitializeExt(&p) != 0) return false;
  int format = videoFormatI420;
  e->svc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);  // result ignored: I420 is the default
  return true;
}

bool initVPX(sp_encoder* e) {
  e->vpxIface = e->kind == kKindVP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(e->vpxIface, &cfg, 0) != VPX_CODEC_OK) return false;
  // VP8 encodes on one thread: its row threads wait for each other by
  // spinning, which between the paced frames of a call costs several times
  // the encoding itself (and more on a busy machine); one thread keeps a
  // 1280x720 frame well inside its 40 ms at 25 fps. VP9 splits the frame
  // into tiles and waits without spinning.
  cfg.g_threads = e->kind == kKindVP8 ? 1 : 2;
  cfg.g_w = static_cast<unsigned int>(e->w);
  cfg.g_h = static_cast<unsigned int>(e->h);
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = e->fps;
  cfg.g_error_resilient = 1;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = static_cast<unsigned int>(e->bitrate / 1000);
  cfg.rc_min_quantizer = 4;
  cfg.rc_max_quantizer = 56;
  if (vpx_codec_enc_init(&e->vpx, e->vpxIface, &cfg, 0) != VPX_CODEC_OK) return false;
  e->vpxInit = 1;
  vpx_codec_control(&e->vpx, VP8E_SET_CPUUSED, 8);
  // VP8 skips the macroblocks that did not change instead of coding them
  // again and again at the call's rate: a still part of the picture costs
  // nearly nothing and stays as sharp as the last time it was coded.
  if (e->kind == kKindVP8) vpx_codec_control(&e->vpx, VP8E_SET_STATIC_THRESHOLD, 1U);
  return true;
}

bool initH263(sp_encoder* e) {
  auto api = loadAV();
  if (!api) return false;
  const avApi& av = **api;
  e->av = *api;
  const AVCodec* codec = av.avcodec_find_encoder(AV_CODEC_ID_H263P);
  if (!codec) codec = av.avcodec_find_encoder(AV_CODEC_ID_H263);
  if (!codec) return false;
  e->ff = av.avcodec_alloc_context3(codec);
  e->ffFrame = av.av_frame_alloc();
  e->ffPkt = av.av_packet_alloc();
  if (!e->ff || !e->ffFrame || !e->ffPkt) return false;
  e->ff->bit_rate = e->bitrate;
  e->ff->width = e->w;
  e->ff->height = e->h;
  e->ff->time_base = AVRational{1, e->fps};
  e->ff->framerate = AVRational{e->fps, 1};
  e->ff->gop_size = 2 * e->fps;
  e->ff->max_b_frames = 0;
  e->ff->pix_fmt = AV_PIX_FMT_YUV420P;
  e->ffFrame->format = AV_PIX_FMT_YUV420P;
  e->ffFrame->width = e->w;
  e->ffFrame->height = e->h;
  if (av.av_frame_get_buffer(e->ffFrame, 0) < 0) return false;
  return av.avcodec_open2(e->ff, codec, nullptr) >= 0;
}

// Copies n bytes of output into the encoder's buffer.
int keepOutput(sp_encoder* e, const std::uint8_t* data, std::size_t n, bool key) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return -1;
  try {
    if (e->out.size() < n) e->out.resize(n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (n > 0) std::memcpy(e->out.data(), data, n);
  e->outSize = static_cast<int>(n);
  e->outKey = key ? 1 : 0;
  return 0;
}

int encodeH264(sp_encoder* e, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int sy, int su,
               int sv, int forceKey) {
  if (forceKey) e->svc->ForceIntraFrame(true);
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = e->w;
  pic.iPicHeight = e->h;
  pic.iStride[0] = sy;
  pic.iStride[1] = su;
  pic.iStride[2] = sv;
  pic.pData[0] = const_cast<std::uint8_t*>(y);
  pic.pData[1] = const_cast<std::uint8_t*>(u);
  pic.pData[2] = const_cast<std::uint8_t*>(v);
  pic.uiTimeStamp = 0;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (e->svc->EncodeFrame(&pic, &info) != 0) return -1;
  if (info.eFrameType == videoFrameTypeSkip) return 0;
  // The layers' bitstreams lie one after the other, but the copy does not
  // rely on it: each layer is appended from its own buffer.
  std::size_t total = 0;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& l = info.sLayerInfo[i];
    for (int n = 0; n < l.iNalCount; ++n) total += static_cast<std::size_t>(l.pNalLengthInByte[n]);
  }
  if (total == 0) return 0;
  if (total > static_cast<std::size_t>(std::numeric_limits<int>::max())) return -1;
  try {
    if (e->out.size() < total) e->out.resize(total);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::size_t off = 0;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& l = info.sLayerInfo[i];
    std::size_t len = 0;
    for (int n = 0; n < l.iNalCount; ++n) len += static_cast<std::size_t>(l.pNalLengthInByte[n]);
    if (len > 0) std::memcpy(e->out.data() + off, l.pBsBuf, len);
    off += len;
  }
  e->outSize = static_cast<int>(total);
  e->outKey = info.eFrameType == videoFrameTypeIDR ? 1 : 0;
  return 0;
}

int encodeVPX(sp_encoder* e, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int sy, int su,
              int sv, int forceKey) {
  vpx_image_t img;
  std::memset(&img, 0, sizeof img);
  img.fmt = VPX_IMG_FMT_I420;
  img.w = img.d_w = static_cast<unsigned int>(e->w);
  img.h = img.d_h = static_cast<unsigned int>(e->h);
  img.x_chroma_shift = 1;
  img.y_chroma_shift = 1;
  img.bit_depth = 8;
  img.bps = 12;
  img.planes[VPX_PLANE_Y] = const_cast<std::uint8_t*>(y);
  img.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(u);
  img.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(v);
  img.stride[VPX_PLANE_Y] = sy;
  img.stride[VPX_PLANE_U] = su;
  img.stride[VPX_PLANE_V] = sv;
  const vpx_codec_err_t rc =
      vpx_codec_encode(&e->vpx, &img, e->vpxPts, 1, forceKey ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  e->vpxPts++;
  if (rc != VPX_CODEC_OK) return -1;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&e->vpx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    return keepOutput(e, static_cast<const std::uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz,
                      (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0);
  }
  return 0;
}

int encodeH263(sp_encoder* e, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int sy, int su,
               int sv, int forceKey) {
  const avApi& av = *e->av;
  AVFrame* f = e->ffFrame;
  if (av.av_frame_make_writable(f) < 0) return -1;
  const int cw = (e->w + 1) / 2;
  const int ch = (e->h + 1) / 2;
  for (int r = 0; r < e->h; ++r)
    std::memcpy(f->data[0] + static_cast<std::ptrdiff_t>(r) * f->linesize[0], y + static_cast<std::ptrdiff_t>(r) * sy,
                static_cast<std::size_t>(e->w));
  for (int r = 0; r < ch; ++r) {
    std::memcpy(f->data[1] + static_cast<std::ptrdiff_t>(r) * f->linesize[1], u + static_cast<std::ptrdiff_t>(r) * su,
                static_cast<std::size_t>(cw));
    std::memcpy(f->data[2] + static_cast<std::ptrdiff_t>(r) * f->linesize[2], v + static_cast<std::ptrdiff_t>(r) * sv,
                static_cast<std::size_t>(cw));
  }
  f->pts = e->ffPts++;
  f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (av.avcodec_send_frame(e->ff, f) < 0) return -1;
  av.av_packet_unref(e->ffPkt);
  const int rc = av.avcodec_receive_packet(e->ff, e->ffPkt);
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
  if (rc < 0) return -1;
  const int kept = keepOutput(e, e->ffPkt->data, static_cast<std::size_t>(e->ffPkt->size),
                              (e->ffPkt->flags & AV_PKT_FLAG_KEY) != 0);
  av.av_packet_unref(e->ffPkt);
  return kept;
}

}  // namespace

sp_encoder* sp_enc_create(int kind, int w, int h, int fps, int bitrate) {
  if (kind < kKindH264 || kind > kKindH263) return nullptr;
  if (!sideOK(w) || !sideOK(h) || fps <= 0) return nullptr;
  auto* e = new (std::nothrow) sp_encoder;
  if (!e) return nullptr;
  e->kind = kind;
  e->w = w;
  e->h = h;
  e->fps = fps;
  e->bitrate = bitrate;
  bool ok = false;
  switch (kind) {
    case kKindH264: ok = initH264(e); break;
    case kKindVP8:
    case kKindVP9: ok = initVPX(e); break;
    case kKindH263: ok = initH263(e); break;
  }
  if (!ok) {
    sp_enc_destroy(e);
    return nullptr;
  }
  return e;
}

int sp_enc_encode(sp_encoder* e, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int strideY,
                  int strideU, int strideV, int forceKey, int frameW, int frameH) {
  if (!e || !y || !u || !v) return -1;
  if (frameW < e->w || frameH < e->h) return -2;
  e->outSize = 0;
  e->outKey = 0;
  switch (e->kind) {
    case kKindH264: return encodeH264(e, y, u, v, strideY, strideU, strideV, forceKey);
    case kKindVP8:
    case kKindVP9: return encodeVPX(e, y, u, v, strideY, strideU, strideV, forceKey);
    case kKindH263: return encodeH263(e, y, u, v, strideY, strideU, strideV, forceKey);
  }
  return -1;
}

int sp_enc_size(const sp_encoder* e) { return e->outSize; }
const std::uint8_t* sp_enc_data(const sp_encoder* e) { return e->out.data(); }
int sp_enc_is_key(const sp_encoder* e) { return e->outKey; }

void sp_enc_destroy(sp_encoder* e) {
  if (!e) return;
  if (e->svc) {
    e->svc->Uninitialize();
    WelsDestroySVCEncoder(e->svc);
  }
  if (e->vpxInit) vpx_codec_destroy(&e->vpx);
  if (e->av) {
    e->av->av_packet_free(&e->ffPkt);
    e->av->av_frame_free(&e->ffFrame);
    e->av->avcodec_free_context(&e->ff);
  }
  delete e;
}

sp_decoder* sp_dec_create(int code) {
  AVCodecID id;
  switch (code) {
    case 0: id = AV_CODEC_ID_H264; break;
    case 1: id = AV_CODEC_ID_H263; break;
    case 2: id = AV_CODEC_ID_VP8; break;
    case 3: id = AV_CODEC_ID_VP9; break;
    default: return nullptr;
  }
  auto api = loadAV();
  if (!api) return nullptr;
  const avApi& av = **api;
  const AVCodec* codec = av.avcodec_find_decoder(id);
  if (!codec) return nullptr;
  auto* d = new (std::nothrow) sp_decoder;
  if (!d) return nullptr;
  d->av = *api;
  d->ctx = av.avcodec_alloc_context3(codec);
  d->frame = av.av_frame_alloc();
  d->pkt = av.av_packet_alloc();
  if (!d->ctx || !d->frame || !d->pkt) {
    sp_dec_destroy(d);
    return nullptr;
  }
  d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->ctx->thread_count = 1;
  // A stream that announces a larger picture fails to decode instead of
  // making the decoder allocate for it.
  d->ctx->max_pixels = kMaxDecodePixels;
  if (av.avcodec_open2(d->ctx, codec, nullptr) < 0) {
    sp_dec_destroy(d);
    return nullptr;
  }
  return d;
}

int sp_dec_decode(sp_decoder* d, const std::uint8_t* data, int len) {
  if (!d || !data || len <= 0) return 0;
  if (len > std::numeric_limits<int>::max() - kInputPadding) return -1;
  const auto need = static_cast<std::size_t>(len) + kInputPadding;
  if (d->inbuf.size() < need) {
    try {
      d->inbuf.assign(need, 0);
    } catch (const std::bad_alloc&) {
      d->inbuf = {};
      return -1;
    }
  }
  std::memcpy(d->inbuf.data(), data, static_cast<std::size_t>(len));
  std::memset(d->inbuf.data() + len, 0, kInputPadding);
  const avApi& av = *d->av;
  av.av_packet_unref(d->pkt);
  d->pkt->data = d->inbuf.data();
  d->pkt->size = len;
  const int sent = av.avcodec_send_packet(d->ctx, d->pkt);
  d->pkt->data = nullptr;
  d->pkt->size = 0;
  if (sent < 0 && sent != AVERROR(EAGAIN)) return -1;
  av.av_frame_unref(d->frame);
  d->haveFrame = 0;
  const int rc = av.avcodec_receive_frame(d->ctx, d->frame);
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
  if (rc < 0) return -1;
  d->haveFrame = 1;
  return 1;
}

int sp_dec_width(const sp_decoder* d) { return d->frame->width; }
int sp_dec_height(const sp_decoder* d) { return d->frame->height; }

int sp_dec_convert_rgba(sp_decoder* d, std::uint8_t* dst, int dstStride) {
  if (!d || !dst || !d->haveFrame) return -1;
  const AVFrame* f = d->frame;
  d->haveFrame = 0;
  // libyuv's "ABGR" is R, G, B, A in memory order.
  const std::uint8_t* const* p = f->data;
  const int* s = f->linesize;
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
      return libyuv::I420ToABGR(p[0], s[0], p[1], s[1], p[2], s[2], dst, dstStride, f->width, f->height) == 0 ? 0 : -1;
    case AV_PIX_FMT_YUVJ420P:
      return libyuv::J420ToABGR(p[0], s[0], p[1], s[1], p[2], s[2], dst, dstStride, f->width, f->height) == 0 ? 0 : -1;
    case AV_PIX_FMT_YUV422P:
      return libyuv::I422ToABGR(p[0], s[0], p[1], s[1], p[2], s[2], dst, dstStride, f->width, f->height) == 0 ? 0 : -1;
    case AV_PIX_FMT_YUV444P:
      return libyuv::I444ToABGR(p[0], s[0], p[1], s[1], p[2], s[2], dst, dstStride, f->width, f->height) == 0 ? 0 : -1;
    default:
      break;
  }
  // Any other format (high bit depth, semi-planar): libswscale. Its vector
  // code leaves the last columns of a width that is not a multiple of 8
  // unconverted unless rounding is accurate, and writes past the last row
  // (the destination's slack).
  auto api = loadSwscale();
  if (!api) return -1;
  const swsApi& sw = **api;
  SwsContext* sws = sw.sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                      f->height, AV_PIX_FMT_RGBA, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr,
                                      nullptr);
  if (!sws) return -1;
  std::uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
  int dstStrides[4] = {dstStride, 0, 0, 0};
  const int rc = sw.sws_scale(sws, f->data, f->linesize, 0, f->height, dstPlanes, dstStrides);
  sw.sws_freeContext(sws);
  return rc < 0 ? -1 : 0;
}

void sp_dec_reset(sp_decoder* d) {
  if (!d) return;
  d->av->avcodec_flush_buffers(d->ctx);
  d->av->av_frame_unref(d->frame);
  d->haveFrame = 0;
}

void sp_dec_destroy(sp_decoder* d) {
  if (!d) return;
  if (d->av) {
    d->av->av_packet_free(&d->pkt);
    d->av->av_frame_free(&d->frame);
    d->av->avcodec_free_context(&d->ctx);
  }
  delete d;
}

int sp_scale_i420(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int strideY, int strideU,
                  int strideV, int srcW, int srcH, std::uint8_t* dy, std::uint8_t* du, std::uint8_t* dv, int dstW,
                  int dstH) {
  if (!y || !u || !v || !dy || !du || !dv) return -1;
  return libyuv::I420Scale(y, strideY, u, strideU, v, strideV, srcW, srcH, dy, dstW, du, dstW / 2, dv, dstW / 2, dstW,
                           dstH, libyuv::kFilterBilinear) == 0
             ? 0
             : -1;
}

int sp_i420_to_rgba(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int strideY, int strideU,
                    int strideV, int w, int h, std::uint8_t* dst, int dstStride) {
  if (!y || !u || !v || !dst) return -1;
  return libyuv::I420ToABGR(y, strideY, u, strideU, v, strideV, dst, dstStride, w, h) == 0 ? 0 : -1;
}

}  // namespace video
