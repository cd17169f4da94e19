#pragma once
// Desktop integration of the primary instance: the handler of sip: and
// sips: links. It lives in the user's own folders (a desktop entry), so no
// administrator is needed; slot 0 rewrites it at every start, so a moved
// executable is picked up. The start with the user's session is
// platform::EnableAutostart.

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

}  // namespace app
