#include "app/desktop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logx/log.h"
#include "platform/desktop.h"
#include "platform/dirs.h"

namespace app {

namespace fs = std::filesystem;

namespace {

base::Error wrap(const char* step, const base::Error& cause) {
  return base::Wrapf(cause, "{}: {}", step, cause.Message());
}

}  // namespace

base::Status RegisterLinkHandler(const fs::path& exe) {
  auto data = platform::UserDataDir();
  if (!data) return base::Fail(wrap("写 ProgID 注册表失败", data.error()));
  const fs::path apps = *data / "applications";
  if (auto st = platform::MkdirAll(apps, 0755); !st) return base::Fail(wrap("写 ProgID 注册表失败", st.error()));
  if (auto st = platform::WriteFileReplacing(apps / platform::kDesktopID, platform::LinkHandlerEntry(exe), 0644); !st)
    return base::Fail(wrap("写注册表失败", st.error()));
  logx::Info("已注册 sip:// 与 sips:// 协议（HKCU）", {{"progID", "zuro-dad-eroza.sip"}});
  return base::Ok();
}

void ClaimLinkSchemes() {
  auto data = platform::UserDataDir();
  if (!data) return;
  platform::ClaimSchemesWhenUnclaimed({"sip", "sips"}, *data / "applications");
}

base::Status EnableAutostart(const fs::path& exe) {
  auto dir = platform::AutostartDir();
  if (!dir) return base::Fail(wrap("打开注册表 Run 键失败", dir.error()));
  if (auto st = platform::MkdirAll(*dir, 0755); !st) return base::Fail(wrap("打开注册表 Run 键失败", st.error()));
  return platform::WriteFileReplacing(*dir / platform::kDesktopID, platform::AutostartEntry(exe), 0644);
}

base::Status DisableAutostart() {
  auto dir = platform::AutostartDir();
  if (!dir) return base::Ok();  // no folder: nothing to remove
  const fs::path entry = *dir / platform::kDesktopID;
  if (::unlink(entry.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(wrap("删除注册表项失败", base::Error::New(std::strerror(errno))));
}

}  // namespace app
