#pragma once
// FFmpeg's libavutil, libavcodec and libswscale, loaded by the first codec
// that needs them rather than by the program loader: libavcodec alone maps
// about a hundred shared libraries (its own codecs' libraries), so a
// program that never opens such a codec (-version, start-up, an audio-only
// phone) pays nothing for them. The coding glue (codec_native.cpp) calls
// FFmpeg only through the tables below; the headers give the types and
// inline helpers.
//
// A library that cannot be loaded leaves the codecs that need it unable to
// open; the first failure of each kind is logged. OpenH264 and libvpx (the
// H.264, VP8 and VP9 encoders) and libyuv do not depend on it.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <string>

#include "base/error.h"

namespace video {

// Every libavutil and libavcodec function the coding glue calls, by its
// own name: what each FFmpeg encoder and decoder needs.
#define PHONE_AVUTIL_FUNCTIONS(X) \
  X(av_log_set_level)             \
  X(av_frame_alloc)               \
  X(av_frame_free)                \
  X(av_frame_get_buffer)          \
  X(av_frame_make_writable)       \
  X(av_frame_unref)

#define PHONE_AVCODEC_FUNCTIONS(X) \
  X(avcodec_find_encoder)          \
  X(avcodec_find_decoder)          \
  X(avcodec_alloc_context3)        \
  X(avcodec_open2)                 \
  X(avcodec_free_context)          \
  X(avcodec_send_frame)            \
  X(avcodec_receive_packet)        \
  X(avcodec_send_packet)           \
  X(avcodec_receive_frame)         \
  X(avcodec_flush_buffers)         \
  X(av_packet_alloc)               \
  X(av_packet_free)                \
  X(av_packet_unref)

// libswscale: RGBA from decoded pictures in unusual formats only.
#define PHONE_SWSCALE_FUNCTIONS(X) \
  X(sws_getContext)                \
  X(sws_scale)                     \
  X(sws_freeContext)

#define PHONE_FFMPEG_MEMBER(f) decltype(&::f) f = nullptr;
struct avApi {
  PHONE_AVUTIL_FUNCTIONS(PHONE_FFMPEG_MEMBER)
  PHONE_AVCODEC_FUNCTIONS(PHONE_FFMPEG_MEMBER)
};
struct swsApi {
  PHONE_SWSCALE_FUNCTIONS(PHONE_FFMPEG_MEMBER)
};
#undef PHONE_FFMPEG_MEMBER

// The shared objects loaded, by the major versions of the headers built
// against ("libavcodec.so.59", ...).
struct ffmpegLibraries {
  std::string avutil;
  std::string avcodec;
  std::string swscale;
};
ffmpegLibraries DefaultFFmpegLibraries();

// Loads libavutil and libavcodec and resolves every function; sets
// FFmpeg's log level to errors only. Once it has succeeded the table stays
// for the life of the process; a failure is tried again at the next call.
// Fails with "加载 <library> 失败: <cause>" when a library cannot be loaded,
// or names the first function it lacks.
base::Result<const avApi*> loadAV();
// The same for libswscale.
base::Result<const swsApi*> loadSwscale();

// The libraries the loads above use from now on (tests name missing ones);
// returns the names it replaces. A table already loaded stays.
ffmpegLibraries SetFFmpegLibraries(ffmpegLibraries names);

}  // namespace video
