/*
 * Opens the FFmpeg shared objects on demand and fills tables of function pointers for callers to
 * call through. Each load resolves into a local table and copies it to the shared one only when
 * nothing is missing, so a half-filled table is never handed out. One mutex covers both loads and
 * the name swap, so a second caller waits while the first opens the libraries. libavutil and
 * libavcodec succeed or fail together; libswscale is independent of them.
 */
#include "video/ffmpeg_lib.h"

#include <dlfcn.h>

#include <mutex>

#include "logx/log.h"

namespace video {

namespace {

std::mutex mu;  // the names, the tables and what has been logged
ffmpegLibraries names = DefaultFFmpegLibraries();
avApi avTable;
bool avLoaded = false;
std::string avLogged;  // the last load failure logged, so a retry that fails alike stays quiet
swsApi swsTable;
bool swsLoaded = false;
std::string swsLogged;

// Opened for the life of the process: codecs keep pointers into them.
base::Result<void*> open(const std::string& library) {
  // RTLD_NOW makes an unresolvable symbol fail here rather than at a later call; RTLD_LOCAL keeps
  // these symbols from satisfying libraries loaded afterwards.
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // Read at once, since a later dl call can replace the text.
    const char* why = ::dlerror();
    return base::Fail(base::Errorf("加载 {} 失败: {}", library, why ? why : "未知原因"));
  }
  return h;
}

base::Error missing(const std::string& library, const char* function) {
  return base::Errorf("加载 {} 失败: 缺少函数 {}", library, function);
}

// Logs a load failure unless the same one was logged last.
void logFailure(std::string& logged, std::string_view what, const base::Error& err) {
  // The message includes the library name, so the same fault under a replaced name is logged
  // again.
  if (logged == err.Message()) return;
  logged = err.Message();
  logx::Error(what, {{"err", err}});
}

base::Status resolveAV(avApi& t) {
  auto util = open(names.avutil);
  if (!util) return base::Fail(util.error());
// One token gives both the table field and the symbol looked up, so the two cannot drift apart.
// The return leaves resolveAV itself at the first missing function.
#define PHONE_AV_RESOLVE(f)                                              \
  t.f = reinterpret_cast<decltype(t.f)>(::dlsym(*util, #f));             \
  if (!t.f) {                                                            \
    ::dlclose(*util);                                                    \
    return base::Fail(missing(names.avutil, #f));                        \
  }
  PHONE_AVUTIL_FUNCTIONS(PHONE_AV_RESOLVE)
#undef PHONE_AV_RESOLVE
  auto codec = open(names.avcodec);
  if (!codec) {
    ::dlclose(*util);
    return base::Fail(codec.error());
  }
// From here a failure has two handles to give back, libavcodec first because it depends on
// libavutil.
#define PHONE_AV_RESOLVE(f)                                              \
  t.f = reinterpret_cast<decltype(t.f)>(::dlsym(*codec, #f));            \
  if (!t.f) {                                                            \
    ::dlclose(*codec);                                                   \
    ::dlclose(*util);                                                    \
    return base::Fail(missing(names.avcodec, #f));                       \
  }
  PHONE_AVCODEC_FUNCTIONS(PHONE_AV_RESOLVE)
#undef PHONE_AV_RESOLVE
  return base::Ok();
}

base::Status resolveSws(swsApi& t) {
  auto h = open(names.swscale);
  if (!h) return base::Fail(h.error());
#define PHONE_SWS_RESOLVE(f)                                             \
  t.f = reinterpret_cast<decltype(t.f)>(::dlsym(*h, #f));                \
  if (!t.f) {                                                            \
    ::dlclose(*h);                                                       \
    return base::Fail(missing(names.swscale, #f));                       \
  }
  PHONE_SWSCALE_FUNCTIONS(PHONE_SWS_RESOLVE)
#undef PHONE_SWS_RESOLVE
  return base::Ok();
}

}  // namespace

ffmpegLibraries DefaultFFmpegLibraries() {
  // Adjacent literals join at compile time; their order must match the fields avutil, avcodec,
  // swscale.
  return {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
          "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR)};
}

base::Result<const avApi*> loadAV() {
  std::lock_guard lk(mu);
  // The table is static and not written again once loaded, so callers may keep this pointer and
  // use it without the mutex.
  if (avLoaded) return &avTable;
  avApi t;
  if (auto ok = resolveAV(t); !ok) {
    logFailure(avLogged, "加载 FFmpeg 失败，H.263+ 编码和视频解码不可用", ok.error());
    return base::Fail(ok.error());
  }
  // Errors only, before the first codec is made.
  t.av_log_set_level(AV_LOG_ERROR);
  avTable = t;
  avLoaded = true;
  return &avTable;
}

base::Result<const swsApi*> loadSwscale() {
  std::lock_guard lk(mu);
  if (swsLoaded) return &swsTable;
  swsApi t;
  if (auto ok = resolveSws(t); !ok) {
    logFailure(swsLogged, "加载 libswscale 失败，特殊像素格式的解码画面无法转换", ok.error());
    return base::Fail(ok.error());
  }
  swsTable = t;
  swsLoaded = true;
  return &swsTable;
}

ffmpegLibraries SetFFmpegLibraries(ffmpegLibraries replacement) {
  std::lock_guard lk(mu);
  // After the swap the parameter holds the old names, which a caller can pass back to restore
  // them.
  std::swap(names, replacement);
  return replacement;
}

}  // namespace video
