#pragma once
// The running executable and the start of a successor process.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// The executable of this process as the kernel reports it (/proc/self/exe).
// "获取可执行文件路径失败: <reason>" when it cannot be read, for example when
// the file was deleted after the start.
base::Result<std::filesystem::path> ExecutablePath();

// Starts `exe` with `args` as its arguments after the program name (argv[0]
// is `exe`), without a shell, and does not wait for it. The child starts
// with the standard streams of this process, an empty signal mask and the
// default dispositions, and with every other descriptor closed, so that
// nothing held here (locks, listening sockets) lives on in it even when a
// descriptor lacked O_CLOEXEC. Returns the child's process id; the failure
// names posix_spawn and the reason.
base::Result<pid_t> StartProcess(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The same for a helper program looked up in PATH, with its standard input
// from /dev/null and its standard output and error on `outFd`.
base::Result<pid_t> StartHelper(const std::string& program, const std::vector<std::string>& args, int outFd);

}  // namespace platform
