#pragma once
// Desktop integration of the primary instance: the handler of sip: and
// sips: links and the start with the user's session. Both live in the
// user's own folders (desktop entries), so no administrator is needed;
// slot 0 rewrites the link handler at every start, so a moved executable is
// picked up.

#include <filesystem>

#include "base/error.h"

namespace app {

// The link-handler entry for `exe` in the applications folder. Errors: "写 ProgID 注册表失败: ..." (the
// folder), "写注册表失败: ..." (the entry).
base::Status RegisterLinkHandler(const std::filesystem::path& exe);
// Makes that entry the default for sip: and sips: where no default is set,
// and refreshes the applications' cache; runs helper programs (xdg-mime,
// update-desktop-database), so start-up runs it beside its other steps.
// Failures are passed over.
void ClaimLinkSchemes();

// Autostart on: the entry starting `exe` without arguments, replacing an
// earlier one. "打开注册表 Run 键失败: ..." when the folder cannot be made.
base::Status EnableAutostart(const std::filesystem::path& exe);
// Autostart off: the entry removed; a missing one is success. Otherwise
// "删除注册表项失败: ...".
base::Status DisableAutostart();

}  // namespace app
