#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace platform {

void LimitAllocatorArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "arena_max"))) return;
  mallopt(M_ARENA_MAX, 2);
}

base::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::New("获取可执行文件路径失败: " + ec.message()));
  // The kernel marks an unlinked executable with this suffix; starting that
  // path would fail or start another file.
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string s = p.string();
  if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) {
    return base::Fail(base::Error::New("获取可执行文件路径失败: 可执行文件已被删除"));
  }
  return p;
}

namespace {

// posix_spawn with a clean start: an empty signal mask, the default
// dispositions (the process context blocks SIGINT and SIGTERM and ignores
// SIGPIPE; a child must not inherit either, or a plain kill would not end
// it) and no descriptor beyond the standard ones. `outFd` ≥ 0 replaces the
// child's standard output and error, with its input from /dev/null.
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, bool searchPath,
                          int outFd) {
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(program);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  pid_t pid = -1;
  int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                      : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error::New("posix_spawn " + program + ": " + std::strerror(rc)));
  return pid;
}

}  // namespace

base::Result<pid_t> StartProcess(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  return spawn(exe.string(), args, false, -1);
}

base::Result<pid_t> StartHelper(const std::string& program, const std::vector<std::string>& args, int outFd) {
  return spawn(program, args, true, outFd);
}

}  // namespace platform
