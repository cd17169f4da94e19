#pragma once
// The running executable and the start of a successor process.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Lets the threads of the process share two allocator arenas (glibc's main
// heap and one more) rather than one arena per thread up to eight per core.
// A call's buffers (the playout ring, the audio processing's state, its
// media engine) are made on whichever pool thread runs its set-up; with an
// arena per thread each thread's arena keeps the room of the last call it
// set up after the call ended (freed, but between chunks still in use, so
// never handed back), and the process grew by about a megabyte for every
// pool thread that ever ran a call. Two arenas reuse that room call after
// call. Call it first of all, before any thread exists; a limit the user
// set (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES) is left alone.
void LimitAllocatorArenas();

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
