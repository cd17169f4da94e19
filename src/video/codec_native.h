#pragma once
// The native half of the video coding glue: plain functions over two
// records that return integer codes, the only code that touches OpenH264,
// libvpx, libavcodec, libyuv and libswscale. codec.cpp turns the codes into
// error results with the system's messages.
//
//   encoder kind  0 H.264 (OpenH264)  1 VP8 (libvpx)  2 VP9 (libvpx)
//                 3 H.263+ (FFmpeg h263p, else h263)
//   decoder code  0 H.264  1 H.263 (also H.263+)  2 VP8  3 VP9 (all FFmpeg)
//
// Every function accepts a null record and then does nothing, fails with -1
// or (sp_dec_decode) returns 0; the getters need a record. Sizes beyond
// kMaxFrameSide per side are refused before anything is allocated, and a
// decoder refuses pictures larger than kMaxDecodePixels inside FFmpeg, so
// a peer's bitstream cannot make it allocate for an absurd size.
//
// FFmpeg is loaded by the first record that needs it (ffmpeg_lib.h): a
// decoder or an H.263+ encoder fails to be made while it cannot be loaded.
//
// Threads: a record is used by one thread at a time; the functions keep no
// shared state besides the FFmpeg tables, loaded once.

#include <cstdint>

namespace video {

// The largest picture (in pixels) a decoder accepts: 4K UHD.
inline constexpr std::int64_t kMaxDecodePixels = 3840 * 2160;

struct sp_encoder;
struct sp_decoder;

// A new encoder of `kind` for w x h at fps frames per second, or null when
// a parameter is out of range or the library refuses.
sp_encoder* sp_enc_create(int kind, int w, int h, int fps, int bitrate);
// Encodes the top-left w x h area (the encoder's size) of a picture of
// frameW x frameH. 0 success (output, possibly none, in sp_enc_size /
// sp_enc_data / sp_enc_is_key), -1 failure, -2 picture smaller than the
// encoder's size.
int sp_enc_encode(sp_encoder* e, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int strideY,
                  int strideU, int strideV, int forceKey, int frameW, int frameH);
int sp_enc_size(const sp_encoder* e);
const std::uint8_t* sp_enc_data(const sp_encoder* e);
int sp_enc_is_key(const sp_encoder* e);
void sp_enc_destroy(sp_encoder* e);

// A new decoder for a decoder code, or null.
sp_decoder* sp_dec_create(int code);
// Decodes one access unit: 1 picture ready, 0 no picture (yet), -1 failure.
int sp_dec_decode(sp_decoder* d, const std::uint8_t* data, int len);
int sp_dec_width(const sp_decoder* d);
int sp_dec_height(const sp_decoder* d);
// Converts the waiting picture into RGBA rows of dstStride bytes (with
// kConvertSlack spare bytes behind them): 0 or -1.
int sp_dec_convert_rgba(sp_decoder* d, std::uint8_t* dst, int dstStride);
// Drops the decoder's buffered pictures and references.
void sp_dec_reset(sp_decoder* d);
void sp_dec_destroy(sp_decoder* d);

// The RGBA destination of sp_dec_convert_rgba must have kConvertSlack
// spare bytes after its last row: decoded pictures in formats other than
// 8-bit planar YUV go through libswscale, whose vector code writes up to a
// few dozen bytes past the end of a row whose width is not a multiple of
// 16 (inside the picture onto the next row, which is written again after).
inline constexpr int kConvertSlack = 256;

// I420 (planes with their strides) scaled to dstW x dstH into tightly
// packed destination planes (strides dstW, dstW / 2), bilinear (libyuv):
// 0 or -1.
int sp_scale_i420(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int strideY, int strideU,
                  int strideV, int srcW, int srcH, std::uint8_t* dy, std::uint8_t* du, std::uint8_t* dv, int dstW,
                  int dstH);
// I420 (planes with their strides) to RGBA rows of dstStride bytes
// (libyuv, BT.601 limited range): 0 or -1.
int sp_i420_to_rgba(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int strideY, int strideU,
                    int strideV, int w, int h, std::uint8_t* dst, int dstStride);

}  // namespace video
