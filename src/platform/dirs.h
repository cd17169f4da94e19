#pragma once
// Per-user folders of the desktop session (XDG base directories).
//
// Every lookup reads the environment at call time, so tests point HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR or TMPDIR
// at a scratch folder; OverrideUserConfigDir replaces the configuration root
// outright without touching the environment. Relative XDG values are
// ignored, as the base-directory rules ask.

#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "base/error.h"

namespace platform {

// $HOME, else the home folder of the user's password entry.
base::Result<std::filesystem::path> HomeDir();
// The override, else $XDG_CONFIG_HOME, else ~/.config (not created).
base::Result<std::filesystem::path> UserConfigDir();
// $XDG_DATA_HOME, else ~/.local/share (not created).
base::Result<std::filesystem::path> UserDataDir();
// XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs, else ~/Desktop (not created).
base::Result<std::filesystem::path> DesktopDir();
// UserConfigDir()/autostart (not created).
base::Result<std::filesystem::path> AutostartDir();
// $XDG_CACHE_HOME, else ~/.cache (not created).
base::Result<std::filesystem::path> UserCacheDir();
// $XDG_RUNTIME_DIR when it is an absolute folder owned by the user with mode
// 0700; otherwise UserCacheDir()/zuro-dad-eroza/run, created 0700 and
// checked to be the user's own folder (not a link), made private when others
// had rights to it.
base::Result<std::filesystem::path> RuntimeDir();
// The temporary folder ($TMPDIR or /tmp) with symbolic links resolved.
base::Result<std::filesystem::path> TempDir();

// Creates `dir` and every missing parent with `mode` (less the umask);
// folders that exist keep their mode. Error "mkdir <path>: <reason>".
base::Status MkdirAll(const std::filesystem::path& dir, mode_t mode);

// Takes every permission outside `mode` from the existing folder `dir`
// (0700: nothing for the group and others) → whether it had any to take.
// Error "chmod <path>: <reason>" (also for a folder of another user).
base::Result<bool> TightenDir(const std::filesystem::path& dir, mode_t mode);

// A folder or file that is not the user's own to write into: another user's,
// a folder others may write to, a link, or no regular file.
const base::Error& ErrNotOwn();

// Whether `dir` is a folder of the user's own that neither the group nor
// others may write to. Error ErrNotOwn ("<path> 不属于当前用户或他人可写"),
// or "open <path>: <reason>" when it cannot be looked at.
base::Status CheckOwnDir(const std::filesystem::path& dir);

// Opens `path` with `flags` (O_CREAT makes a missing file with `mode`),
// never through a symbolic link at its last component, and keeps it only
// when fstat shows a regular file of the user's own; `truncate` empties it
// after that check (O_TRUNC in `flags` is ignored: it would empty another
// user's file before the check). The descriptor is close-on-exec. Error
// ErrNotOwn for a link or a file that is not the user's own, which is left as
// it is ("<path> 是符号链接", "<path> 不是当前用户自己的普通文件"), otherwise
// "open <path>: <reason>".
base::Result<int> OpenOwnFile(const std::filesystem::path& path, int flags, mode_t mode, bool truncate = false);

// Replaces the configuration root returned by UserConfigDir (tests, portable
// setups); std::nullopt restores the environment lookup. Thread-safe.
void OverrideUserConfigDir(std::optional<std::filesystem::path> dir);

}  // namespace platform
