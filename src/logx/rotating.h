#pragma once
// The log file that rotates at a size limit, and the archive worker that
// compresses rotated files into numbered gzip archives.
//
//   sip-phone.log                      current log
//   sip-phone.log.<unix-ns>.rotating   set aside by a rotation, waiting
//   sip-phone.log.1.gz .. .9.gz        archives, 1 the newest
//
// A rotation costs one close, one rename and one open under the file's
// lock; the compression runs on the archive strand of the executor, one job
// at a time in rotation order. 8 jobs wait besides the one in hand; a
// rotation that finds them full deletes its file instead of waiting. Jobs
// still waiting when the process ends are dropped (their files stay).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace logx {

// Something that takes whole log lines or trace entries.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

inline constexpr std::int64_t kMaxLogSize = 10 * 1024 * 1024;  // 10 485 760

class RotatingFile : public Writer {
 public:
  // `limit` is the rotation size; tests pass a small one.
  explicit RotatingFile(std::string path, std::int64_t limit = kMaxLogSize);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file for appending and takes its current size; only a
  // regular file of the user's own, never through a link in its place.
  base::Status Open();
  // Writes `bytes` whole, rotating first when they would pass the limit.
  base::Status Write(std::string_view bytes) override;
  // Closes the file; a later Write opens it again.
  base::Status Close();

  const std::string& Path() const { return path_; }
  std::int64_t Size() const;

 private:
  base::Status openLocked(bool truncate);
  base::Status rotateLocked();

  const std::string path_;
  const std::int64_t limit_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  // Why the file was last refused, as reported once on standard error;
  // cleared by the next open that succeeds.
  std::string refusalTold_;
};

// "<base>.<n>.gz"
std::string archiveName(std::string_view base, int n);

// Compresses `src` into a new gzip file `dst` (mode 0600) and deletes `src`.
// On failure the partial `dst` is removed and `src` kept; a link or another
// user's file at either name is not used and left as it is.
base::Status gzipFile(const std::string& src, const std::string& dst);

// Hands one rotated file to the archive strand.
void enqueueArchive(std::string tmp, std::string base);

// Writes "logx: <text>\n" to standard error: problems of the logging itself.
void warnf(std::string_view text);

namespace testing {
// Waits until every archive job handed over so far has been handled.
bool WaitArchiveIdle(std::chrono::milliseconds timeout);
// Holds the archive jobs before their work (true) or lets them go on.
void HoldArchiver(bool hold);
}  // namespace testing

}  // namespace logx
