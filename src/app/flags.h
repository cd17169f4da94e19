#pragma once
// Command-line flags of the program: -headless, -instance N, -version.
// Each flag takes one leading dash (two are accepted too); parsing stops at
// the first argument that is not a flag.

#include <string>
#include <vector>

namespace app {

struct Flags {
  bool headless = false;
  int instance = 0;
  bool version = false;
  bool help = false;
  std::vector<std::string> rest;  // arguments after the flags
};

struct FlagResult {
  Flags flags;
  std::string error;  // non-empty: undefined flag or malformed value
};

FlagResult ParseFlags(const std::vector<std::string>& args);
// Each flag with its help text.
std::string Usage(const std::string& program);

}  // namespace app
