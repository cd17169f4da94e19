#pragma once
// The environment of a program under test that a test starts with a cleaned
// environment (a HOME, settings and runtime folder of its own): the given
// variables, and the sanitizers' options the test itself runs with, so that
// a sanitizer build's child reports where and how the test's own process
// does (a suppressions file, a log path, halting on the first finding).

#include <cstdlib>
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

}  // namespace childenv
