#include "audio/backend.h"

#include <link.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "audio/pulse_lib.h"
#include "fakes.h"

namespace audio {
namespace {

bool pulseMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, std::size_t, void*) {
               return info->dlpi_name && std::strstr(info->dlpi_name, "libpulse") ? 1 : 0;
             },
             nullptr) != 0;
}
// Before main and any test: what the program loader brought in.
const bool pulseAtStart = pulseMapped();

TEST(Backend, LoadsLibpulseOnlyWhenAskedTo) {
  // Nothing of ours links libpulse: the program loader did not bring it in.
  EXPECT_FALSE(pulseAtStart);
  // The first test here to touch the backend: the preload brings it in.
  PreloadBackend();
  EXPECT_TRUE(testing::WaitFor(pulseMapped, std::chrono::seconds(10)));
  // Mapped is not yet loaded: the preload task may still run the library's
  // constructors. Loading here waits for it under the loader's lock, so
  // nothing of the task is still running when the process exits.
  EXPECT_TRUE(loadPulse().has_value());
}

TEST(Backend, FailsCleanlyWhenLibpulseCannotBeLoaded) {
  struct Case {
    std::string library;
    std::string says;  // part of the message after the prefix
  } cases[] = {
      {"libzuro-no-such-pulse.so.0", "加载 libzuro-no-such-pulse.so.0 失败: "},
      {"/nonexistent/libpulse.so.0", "加载 /nonexistent/libpulse.so.0 失败: "},
      // Loads, but is no libpulse.
      {"libm.so.6", "加载 libm.so.6 失败: 缺少函数 pa_mainloop_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto b = newBackendFrom(c.library);
    ASSERT_FALSE(b.has_value());
    const std::string msg = b.error().Message();
    EXPECT_EQ(msg.rfind("初始化音频上下文失败: " + c.says, 0), 0u) << msg;
  }
}

TEST(Backend, FailsAtOnceWithoutASoundServer) {
  // Point the client at a socket nobody serves; autospawn is off.
  std::string dir = ::testing::TempDir() + "/nopulse";
  ::setenv("PULSE_SERVER", ("unix:" + dir + "/none").c_str(), 1);
  auto b = newBackend();
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message().rfind("初始化音频上下文失败: ", 0), 0u) << b.error().Message();
}

}  // namespace
}  // namespace audio
