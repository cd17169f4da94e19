/*
 * Turns the argument list into a FlagResult, reading from left to right and returning at the first
 * error with the flags set so far. Booleans and integers go through two strict helpers that report
 * failure instead of guessing. Whatever follows the flags is copied into `rest` untouched.
 */
#include "app/flags.h"

#include <charconv>

#include <fmt/format.h>

namespace app {

namespace {

bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

// The whole string must be a number: "12x" fails because parsing stops before the end, though
// `out` already holds 12 by then. A leading minus is accepted and a leading plus is not.
bool parseInt(const std::string& v, int& out) {
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

FlagResult ParseFlags(const std::vector<std::string>& args) {
  FlagResult r;
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      i++;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so "--instance=3" gives the name "instance" and the value "3".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      r.flags.help = true;
      continue;
    }
    if (name == "headless" || name == "version") {
      // A bare flag means true. The next argument is not taken as its value: "-headless false"
      // sets headless and leaves "false" in `rest`.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        r.error = fmt::format("invalid boolean value \"{}\" for -{}", value, name);
        return r;
      }
      (name == "headless" ? r.flags.headless : r.flags.version) = v;
      continue;
    }
    if (name == "instance") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          r.error = "flag needs an argument: -instance";
          return r;
        }
        // Takes the next argument even when it starts with a dash, so "-instance -1" parses as -1;
        // the range is checked by the caller.
        value = args[++i];
      }
      if (!parseInt(value, r.flags.instance)) {
        r.error = fmt::format("invalid value \"{}\" for flag -instance: parse error", value);
        return r;
      }
      continue;
    }
    r.error = fmt::format("flag provided but not defined: -{}", name);
    return r;
  }
  r.flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -headless\n\t无界面模式（不启动 GUI）\n"
      "  -instance int\n\t实例槽位（多实例沙箱，0=主实例）\n"
      "  -version\n\t打印版本号后退出\n",
      program);
}

}  // namespace app
