#pragma once
// Desktop integration through the freedesktop.org conventions: desktop
// entry files (the link handler in ~/.local/share/applications, autostart
// in ~/.config/autostart, the desktop shortcut), the x-scheme-handler
// defaults through xdg-mime, and running such a helper program with a time
// limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// The desktop-file identifier of the program, also the file name of its
// link-handler and autostart entries.
inline constexpr const char* kDesktopID = "com.ravi.sip-phone.desktop";
// The program's icon in the user's icon theme folder (Icon= of the entries).
inline constexpr const char* kIconName = "com.ravi.sip-phone";

// A value of type string by the Desktop Entry rules: `\`, line feed, tab
// and carriage return as \\, \n, \t and \r, a leading space as \s.
std::string DesktopStringValue(const std::string& value);
// One argument of an Exec key by the Desktop Entry rules: as it is when it
// holds no reserved character, else in double quotes with `"`, `` ` ``, `$`
// and `\` escaped and `%` doubled, then escaped once more as a string value
// (DesktopStringValue).
std::string DesktopExecArg(const std::string& arg);

// The program's icon (the green handset of its windows, as SVG).
std::string ProgramIconSVG();
// Writes ProgramIconSVG to <data>/icons/hicolor/scalable/apps/<kIconName>.svg,
// the user's part of the icon theme the entries' Icon= is looked up in; an
// equal file is left as it is. Error: "<path>: <reason>".
base::Status InstallProgramIcon();

// Writes `text` to a ".tmp" sibling with `mode` and renames it onto `path`.
// Error: "<path>: <reason>".
base::Status WriteFileReplacing(const std::filesystem::path& path, const std::string& text, unsigned mode);

// The link handler's entry for `exe`, starting it with the link (%u) and
// declaring the sip and sips schemes.
std::string LinkHandlerEntry(const std::filesystem::path& exe);
// The autostart entry: `exe` without arguments.
std::string AutostartEntry(const std::filesystem::path& exe);
// Autostart on: the autostart entry for `exe` in the user's autostart
// folder, replacing an earlier one. "打开注册表 Run 键失败: ..." when the
// folder cannot be made.
base::Status EnableAutostart(const std::filesystem::path& exe);
// Autostart off: the entry removed; a missing one is success. Otherwise
// "删除注册表项失败: ...".
base::Status DisableAutostart();
// The desktop shortcut: `exe` started in its folder.
std::string ShortcutEntry(const std::filesystem::path& exe, const std::string& name);

struct CommandResult {
  int exitCode = -1;   // -1 when ended by a signal
  std::string output;  // standard output and error together
};

// Runs `program` (looked up in PATH) with `args`, no shell, its standard
// input /dev/null, and waits at most `limit`; after that it is killed and
// the call fails with "<program> 超时". Other failures: "<program>: <reason>".
base::Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

// The default handler of each scheme ("sip", "sips") is set to our entry
// when none is set (xdg-mime); the applications' cache is refreshed
// (update-desktop-database). Both helpers may be missing: nothing happens.
void ClaimSchemesWhenUnclaimed(const std::vector<std::string>& schemes, const std::filesystem::path& applicationsDir);

}  // namespace platform
