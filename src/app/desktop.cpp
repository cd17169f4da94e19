/*
 * Writes a desktop entry so that links open the given executable, and separately asks the platform
 * layer to claim the link schemes. Both functions work out the same applications folder under the
 * user's data directory. The start-up code claims the schemes only after registration has
 * succeeded, so the entry is on disk by then.
 */
#include "app/desktop.h"

#include <fstream>
#include <iterator>
#include <string>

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
  const fs::path entry = apps / platform::kDesktopID;
  const std::string text = platform::LinkHandlerEntry(exe);
  // Written (and said so) only when it changes, not at every start.
  std::string had;
  // A missing or unreadable entry leaves `had` empty, so it differs from any non-empty text and
  // gets written.
  if (std::ifstream in(entry, std::ios::binary); in) had.assign(std::istreambuf_iterator<char>(in), {});
  const bool changed = had != text;
  if (changed) {
    if (auto st = platform::WriteFileReplacing(entry, text, 0644); !st) return base::Fail(wrap("写注册表失败", st.error()));
  }
  // Runs even when the entry is unchanged, and a failure here is only logged, so registration
  // still succeeds.
  if (auto st = platform::InstallProgramIcon(); !st) logx::Warn("安装程序图标失败", {{"err", st.error()}});
  if (changed) logx::Info("已注册 sip:// 与 sips:// 链接的处理程序", {{"entry", entry.string()}});
  return base::Ok();
}

void ClaimLinkSchemes() {
  auto data = platform::UserDataDir();
  if (!data) return;
  platform::ClaimSchemesWhenUnclaimed({"sip", "sips"}, *data / "applications");
}

}  // namespace app
