#include "app/desktop.h"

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
  if (auto st = platform::InstallProgramIcon(); !st) logx::Warn("安装程序图标失败", {{"err", st.error()}});
  logx::Info("已注册 sip:// 与 sips:// 协议（HKCU）", {{"progID", "zuro-dad-eroza.sip"}});
  return base::Ok();
}

void ClaimLinkSchemes() {
  auto data = platform::UserDataDir();
  if (!data) return;
  platform::ClaimSchemesWhenUnclaimed({"sip", "sips"}, *data / "applications");
}

}  // namespace app
