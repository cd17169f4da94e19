#pragma once
// The environment of a program under test that a test starts with a cleaned
// environment (a HOME, settings and runtime folder of its own): the given
// variables, and the sanitizers' options the test itself runs with, so that
// a sanitizer build's child reports where and how the test's own process
// does (a suppressions file, a log path, halting on the first finding).

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace childenv {

// The program under test runs from the build tree: its self-install, which
// would copy it into the test's HOME and start the copy, stays off.
inline std::vector<std::string> With(std::vector<std::string> env) {
  env.push_back("SIP_PHONE_NO_RELOCATE=1");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Starts `args` (args[0] the program's path) with exactly the environment
// `env`, stdin from /dev/null and stdout/stderr into the two files; its pid,
// -1 when it could not start.
inline pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace childenv
