#include "audio/pulse_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace audio {

base::Result<const pulseApi*> loadPulse(const std::string& library) {
  static std::mutex mu;
  static pulseApi table;
  static bool loaded = false;
  std::lock_guard lk(mu);
  // Opened for the life of the process: libpulse keeps threads and
  // process-wide state that an unload would pull out from under them.
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return base::Fail(base::Errorf("加载 {} 失败: {}", library, why ? why : "未知原因"));
  }
  pulseApi t;
#define PHONE_PULSE_RESOLVE(f)                                                                   \
  t.f = reinterpret_cast<decltype(t.f)>(::dlsym(h, #f));                                         \
  if (!t.f) {                                                                                    \
    ::dlclose(h);                                                                                \
    return base::Fail(base::Errorf("加载 {} 失败: 缺少函数 {}", library, #f));                   \
  }
  PHONE_PULSE_FUNCTIONS(PHONE_PULSE_RESOLVE)
#undef PHONE_PULSE_RESOLVE
  if (!loaded) {
    table = t;
    loaded = true;
  }
  return &table;
}

}  // namespace audio
