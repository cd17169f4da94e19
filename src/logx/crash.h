#pragma once
// The crash log and the capture of standard error.
//
// The program normally runs without a console, so a fatal-error report and
// anything written to standard error would vanish. "crash.log" in the log
// folder receives the report of a process that dies of a fatal error; each
// start writes one header line "=== <local time> <description> ===" and
// first archives the previous crash log as "crash-YYYYMMDD-HHMMSS.log"
// (its modification time) when it holds more than headers, keeping nine.
// "stderr.log" becomes descriptor 2 when the process has no usable one.
// Both are used only as regular files of the user's own in a folder no one
// else may write to: a link or another user's file in their place is
// reported and left as it is.
//
// All of this runs on the start-up thread before other tasks write to
// standard error.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace logx {

struct CrashHandlerResult {
  std::string crashLog;  // path of "crash.log" (empty if the folder failed)
  std::string archived;  // path of the archived previous crash log, or empty
  base::Error err;       // empty on success
};

// Prepares the crash log in `folder`, registers it as the destination of
// the fatal-error report and captures standard error when there is none.
// Errors: "创建日志目录失败: ...", "打开崩溃记录文件失败: ...",
// "安装崩溃输出失败: ...", "写入崩溃记录标题失败: ..."; the paths are still
// filled as far as they were known.
CrashHandlerResult InstallCrashHandler(std::string_view folder, std::string_view description);

// Archives the previous crash log when it holds a report. Returns the
// archive's path (empty when none) and whether the new header must be
// appended (the old content could not be read or moved and is kept).
std::pair<std::string, bool> archivePreviousCrash(const std::string& crashPath, const std::string& folder);

// True when some line, trimmed, is neither empty nor begins with "=== ".
bool hasCrashContent(std::string_view bytes);

// Keeps the nine newest "crash-*.log" in `folder` (name order is time order).
void pruneCrashArchives(const std::string& folder);

// Makes "stderr.log" in `folder` the process's standard error when there is
// no usable one; emptied first when larger than 1 MiB. Silent on failure,
// except that a link or another user's file in its place is logged.
void redirectStderr(const std::string& folder);

// The process has a standard-error handle that is open and not /dev/null.
bool stderrUsable();

}  // namespace logx
