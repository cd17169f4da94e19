/*
 * Sets up, at start, where a fatal-error report and stray standard-error output end up.
 * InstallCrashHandler drives it in a fixed order: prepare the folder, move an old report aside,
 * open the crash log, register it for the report, write the header, then capture standard error.
 * The old report must be moved before the open, which may otherwise start the file afresh. The
 * capture descriptor is process-wide state without a lock, so these calls belong on one thread.
 */
#include "logx/crash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/log.h"
#include "logx/rotating.h"
#include "platform/dirs.h"
#include "platform/fatal.h"

namespace logx {

namespace {

constexpr off_t kStderrKeep = 1024 * 1024;  // 1 048 576

int gCapture = -1;  // the capture file of the last redirectStderr

// The error number is a parameter because calls made between the failure and this message, such as
// a close, may overwrite errno.
base::Error sysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Reads the whole of an open file and closes it; the errno of a failure,
// 0 on success.
int readAll(int fd, std::string* out) {
  // The descriptor is closed on failure too, so callers must not close it again; the bytes read
  // until then stay in the output.
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

std::string localStamp(std::time_t t, const char* layout) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace

bool hasCrashContent(std::string_view bytes) {
  std::size_t start = 0;
  // The bound includes size() so that text ending in a newline yields one last empty line and then
  // stops. "=== a ===\n" gives false; "=== a ===\nabort" gives true.
  while (start <= bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string t = std::string(base::Trim(line));
    if (!t.empty() && !t.starts_with("=== ")) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

void pruneCrashArchives(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() >= 10 && n.starts_with("crash-") && n.ends_with(".log")) names.emplace_back(n);
  }
  ::closedir(d);
  if (names.size() < 10) return;
  std::sort(names.begin(), names.end());
  // Writing the bound as i + 9 avoids an unsigned subtraction: 12 names delete indexes 0 to 2 and
  // keep the last nine. The fixed-width stamp is what makes the sorted order follow time.
  for (std::size_t i = 0; i + 9 < names.size(); ++i) ::unlink((folder + "/" + names[i]).c_str());
}

std::pair<std::string, bool> archivePreviousCrash(const std::string& crashPath, const std::string& folder) {
  struct stat st {};
  // A missing file is the normal first start and needs no appending; any other failure returns
  // true, so that content nobody could inspect is kept.
  if (::lstat(crashPath.c_str(), &st) != 0) return {"", errno != ENOENT};
  // A link or another user's file in its place is neither read nor moved.
  auto opened = platform::OpenOwnFile(crashPath, O_RDONLY, 0);
  if (!opened) return {"", true};
  // Queried again on the open descriptor, so the time in the archive name belongs to the file
  // actually read.
  if (::fstat(*opened, &st) != 0) {
    ::close(*opened);
    return {"", true};
  }
  std::string content;
  if (readAll(*opened, &content) != 0) return {"", true};
  // Only headers or blank lines: nothing is worth archiving, and false lets the caller start the
  // file afresh instead of collecting headers.
  if (!hasCrashContent(content)) return {"", false};
  std::string archived = folder + "/crash-" + localStamp(st.st_mtim.tv_sec, "%Y%m%d-%H%M%S") + ".log";
  if (::rename(crashPath.c_str(), archived.c_str()) != 0) return {"", true};
  pruneCrashArchives(folder);
  return {archived, false};
}

bool stderrUsable() { return platform::StderrUsable(); }

void redirectStderr(const std::string& folder) {
  if (stderrUsable()) return;
  if (gCapture >= 0) {
    ::close(gCapture);
    gCapture = -1;
  }
  std::string path = folder + "/stderr.log";
  auto opened = platform::OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened) {
    // Standard error is what is missing here: the note goes to the log.
    if (base::Is(opened.error(), platform::ErrNotOwn())) Warn("不捕获标准错误", {{"err", opened.error()}});
    return;
  }
  int fd = *opened;
  struct stat st {};
  // Exactly 1 MiB is still kept; one byte more empties the file. A failed truncation is ignored
  // and capturing goes on.
  if (::fstat(fd, &st) == 0 && st.st_size > kStderrKeep) (void)::ftruncate(fd, 0);
  if (fd <= STDERR_FILENO) {
    // Descriptor 2 was closed and the file took a standard slot; keep the
    // remembered handle apart from it.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Descriptor 0 or 1 is copied onto 2 and its slot freed again. If the file landed on 2 itself,
    // it already is standard error, and only its close-on-exec flag is cleared so that child
    // processes inherit it.
    if (fd != STDERR_FILENO) {
      (void)platform::ReplaceStderr(fd);
      ::close(fd);
    } else {
      ::fcntl(STDERR_FILENO, F_SETFD, 0);
    }
    gCapture = moved;
    return;
  }
  if (!platform::ReplaceStderr(fd)) {
    ::close(fd);
    return;
  }
  gCapture = fd;
}

CrashHandlerResult InstallCrashHandler(std::string_view folderView, std::string_view description) {
  CrashHandlerResult r;
  std::string folder(folderView);
  if (auto st = PrepareLogFolder(folder); !st) {
    r.err = base::Wrapf(st.error(), "创建日志目录失败: {}", st.error().Message());
    return r;
  }
  r.crashLog = folder + "/crash.log";
  // When append is true the old content must survive, so the open below gets it inverted as its
  // last argument.
  auto [archived, append] = archivePreviousCrash(r.crashLog, folder);
  r.archived = archived;

  // Always O_APPEND: the report handler writes through a duplicate of this
  // descriptor after the header.
  auto opened = platform::OpenOwnFile(r.crashLog, O_WRONLY | O_CREAT | O_APPEND, 0600, !append);
  if (!opened) {
    r.err = base::Wrapf(opened.error(), "打开崩溃记录文件失败: {}", opened.error().Message());
    return r;
  }
  int fd = *opened;
  if (auto st = platform::SetCrashOutput(fd); !st) {
    ::close(fd);
    r.err = base::Wrapf(st.error(), "安装崩溃输出失败: {}", st.error().Message());
    return r;
  }
  // The description lists the arguments, which may hold a launch link with
  // its password: masked like every other log text.
  std::string header = fmt::format("{}{} {} ===\n", "=== ", localStamp(std::time(nullptr), "%Y-%m-%d %H:%M:%S"),
                                   MaskSecrets(description));
  std::size_t done = 0;
  int werr = 0;
  // A write may take only part of the header or be interrupted by a signal, so the loop continues
  // from the bytes done.
  while (done < header.size()) {
    ssize_t n = ::write(fd, header.data() + done, header.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close failure counts only if writing succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && werr == 0) werr = errno;
  if (werr != 0) {
    base::Error e = sysError("write", r.crashLog, werr);
    r.err = base::Wrapf(e, "写入崩溃记录标题失败: {}", e.Message());
    return r;
  }
  // Comes last: any earlier error returns without touching standard error.
  redirectStderr(folder);
  return r;
}

}  // namespace logx
