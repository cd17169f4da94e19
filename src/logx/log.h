#pragma once
// The process-wide structured logger.
//
//   logx::Info("注册成功", {{"account", acc}, {"expires", 300}});
//   logx::Error("发送失败", {{"err", err}});
//
// Lines are "time=... level=... msg=... key=value ..." (see FormatLine).
// Before Init the default logger writes the same lines to standard error.
// Init picks the destinations: "sip-phone.log" in the log folder, which
// rotates at 10 MiB into gzip archives ".1.gz" (newest) to ".9.gz", the
// standard error of that moment, both, or nothing. The SIP trace goes to the
// file, else the console, else nowhere, whatever the level. Problems of the
// logging itself are written to standard error as "logx: ..." lines.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace logx {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// One key/value field of a record; the value is kept as its text form.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, const base::Error& e) : key(k), value(e.Message()) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Field(std::string_view k, T v) : key(k), value(formatFloat(static_cast<double>(v))) {}

  std::string key;
  std::string value;

 private:
  static std::string formatFloat(double v);
};

using Fields = std::initializer_list<Field>;

// Parses a level name: "debug", "warn", "error" (any case, untrimmed);
// everything else is info.
Level ParseLevel(std::string_view text);
const char* LevelName(Level l);

// Creates the log folder with its missing parents (0700) and accepts it only
// when it is the user's own and neither the group nor others may write to it
// (platform::ErrNotOwn otherwise; "mkdir ..." when it cannot be made).
base::Status PrepareLogFolder(std::string_view folder);

// Sets up the process logger (see log.cpp). Returns "初始化日志文件失败: ..."
// when the file or its folder cannot be created, when the folder is refused
// by PrepareLogFolder, or when a link or another user's file holds the log's
// name.
base::Status Init(std::string_view level, std::string_view folder, bool toFile, bool toConsole);
void SetLevel(std::string_view level);
Level CurrentLevel();
bool Enabled(Level l);
// Closes the rotating file; a later line reopens it.
void Close();

void Write(Level l, std::string_view msg, Fields fields = {});
inline void Debug(std::string_view msg, Fields f = {}) { Write(Level::Debug, msg, f); }
inline void Info(std::string_view msg, Fields f = {}) { Write(Level::Info, msg, f); }
inline void Warn(std::string_view msg, Fields f = {}) { Write(Level::Warn, msg, f); }
inline void Error(std::string_view msg, Fields f = {}) { Write(Level::Error, msg, f); }

// "sip-phone.log" in `folder`; for an empty folder, in the "logs" folder of
// "zuro-dad-eroza" in the per-user configuration directory; empty when that
// directory is unknown.
std::string logPath(std::string_view folder);

// One logger line (with its newline): time=<RFC 3339 local, ms, offset>
// level=<name> msg=<message> then the fields; values are quoted when empty
// or holding a blank, "=", a double quote or a non-printable character.
std::string FormatLine(std::chrono::system_clock::time_point t, Level l, std::string_view msg, Fields fields);

// Replaces passwords, authorisation headers and media keys.
std::string MaskSecrets(std::string_view text);
// Appends one masked SIP trace entry to the trace writer.
void TraceSIP(std::string_view label, std::string_view message);

}  // namespace logx
