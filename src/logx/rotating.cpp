#include "logx/rotating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/executor.h"
#include "platform/dirs.h"

namespace logx {

namespace {

base::Error sysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Writes all of `bytes` to `fd`; returns the number written and the errno
// of a failure (0 when complete).
std::pair<std::size_t, int> writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ArchiveJob {
  std::string tmp;
  std::string base;
};

// 8 jobs waiting plus the one in hand.
constexpr int kArchiveDepth = 9;

// The archive jobs run on one strand: strictly in order, one at a time, so
// two rotations never shift the archives at once.
struct Archiver {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;  // waiting plus in hand
  bool hold = false;
  bool stopping = false;  // the process is ending: jobs left are dropped

  // Declared last: drained first, after the destructor told the jobs left
  // to return at once.
  base::Strand strand{"log-archive"};

  ~Archiver() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
  }

  void run(const ArchiveJob& job) {
    {
      // Tests hold the jobs here to fill the queue deterministically.
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !hold || stopping; });
      if (stopping) return;
    }
    handle(job);
    {
      std::lock_guard lk(mu);
      --pending;
    }
    cv.notify_all();
  }

  static void handle(const ArchiveJob& job) {
    ::unlink(archiveName(job.base, 9).c_str());
    for (int n = 8; n >= 1; --n) {
      ::rename(archiveName(job.base, n).c_str(), archiveName(job.base, n + 1).c_str());
    }
    if (auto st = gzipFile(job.tmp, archiveName(job.base, 1)); !st) {
      warnf(fmt::format("日志归档失败: {}", st.error().Message()));
      ::unlink(job.tmp.c_str());
    }
  }
};

Archiver& archiver() {
  static Archiver a;
  return a;
}

}  // namespace

void warnf(std::string_view text) {
  std::string line = "logx: ";
  line.append(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

std::string archiveName(std::string_view base, int n) { return fmt::format("{}.{}.gz", base, n); }

base::Status gzipFile(const std::string& src, const std::string& dst) {
  auto opened = platform::OpenOwnFile(src, O_RDONLY, 0);
  if (!opened) return base::Fail(opened.error());
  int in = *opened;
  // An archive name held by a link or another user's file is left alone.
  auto created = platform::OpenOwnFile(dst, O_RDWR | O_CREAT, 0600, true);
  if (!created) {
    ::close(in);
    return base::Fail(created.error());
  }
  int out = *created;
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::Fail(base::Errorf("gzip {}: 无法创建压缩流", dst));
  }
  base::Error failure;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = sysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      const char* msg = ::gzerror(gz, &zerr);
      failure = base::Errorf("gzip {}: {}", dst, zerr == Z_ERRNO ? std::strerror(errno) : msg);
      break;
    }
  }
  // gzclose also closes `out` and reports a failed final write.
  int zc = ::gzclose(gz);
  if (!failure && zc != Z_OK) failure = base::Errorf("close {}: 压缩流关闭失败 ({})", dst, zc);
  if (::close(in) != 0 && !failure) failure = sysError("close", src, errno);
  if (failure) {
    ::unlink(dst.c_str());
    return base::Fail(failure);
  }
  ::unlink(src.c_str());
  return {};
}

void enqueueArchive(std::string tmp, std::string base) {
  Archiver& a = archiver();
  bool taken = false;
  {
    std::lock_guard lk(a.mu);
    if (a.pending < kArchiveDepth) {
      ++a.pending;
      taken = true;
    }
  }
  std::string name = tmp;
  if (taken && a.strand.Post([&a, job = ArchiveJob{std::move(tmp), std::move(base)}] { a.run(job); })) return;
  if (taken) {
    {
      std::lock_guard lk(a.mu);
      --a.pending;
    }
    a.cv.notify_all();
  }
  warnf(fmt::format("日志归档队列已满，丢弃一次归档: {}", name));
  ::unlink(name.c_str());
}

namespace testing {
bool WaitArchiveIdle(std::chrono::milliseconds timeout) {
  Archiver& a = archiver();
  std::unique_lock lk(a.mu);
  return a.cv.wait_for(lk, timeout, [&] { return a.pending == 0; });
}
void HoldArchiver(bool hold) {
  Archiver& a = archiver();
  {
    std::lock_guard lk(a.mu);
    a.hold = hold;
  }
  a.cv.notify_all();
}
}  // namespace testing

RotatingFile::RotatingFile(std::string path, std::int64_t limit) : path_(std::move(path)), limit_(limit) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t RotatingFile::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

base::Status RotatingFile::openLocked(bool truncate) {
  // Log lines carry account names and call partners: owner-only, and only
  // into a file of the user's own, never through a link put in its place.
  auto opened = platform::OpenOwnFile(path_, O_WRONLY | O_CREAT | O_APPEND, 0600, truncate);
  if (!opened) {
    if (base::Is(opened.error(), platform::ErrNotOwn()) && opened.error().Message() != refusalTold_) {
      refusalTold_ = opened.error().Message();
      warnf(fmt::format("不写入日志文件: {}", refusalTold_));
    }
    return base::Fail(opened.error());
  }
  refusalTold_.clear();
  int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(sysError("stat", path_, e));
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Status RotatingFile::Open() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) return {};
  return openLocked(false);
}

base::Status RotatingFile::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(sysError("close", path_, errno));
  return {};
}

base::Status RotatingFile::rotateLocked() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(sysError("close", path_, errno));
  std::string rotated = fmt::format("{}.{}.rotating", path_, nowNanos());
  if (::rename(path_.c_str(), rotated.c_str()) == 0) {
    // Hand the full file over even when the new one cannot be opened, so it
    // still ends up in an archive.
    enqueueArchive(rotated, path_);
    return openLocked(false);
  }
  base::Error renameErr = sysError("rename", path_, errno);
  auto truncated = openLocked(true);
  if (truncated) return {};
  warnf(fmt::format("日志轮转失败，降级为持续追加（不再轮转）: 改名 {} / 清空 {}", renameErr.Message(),
                    truncated.error().Message()));
  auto st = openLocked(false);
  size_ = 0;
  return st;
}

base::Status RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    if (auto st = openLocked(false); !st) return st;
  }
  if (size_ + static_cast<std::int64_t>(bytes.size()) > limit_) {
    if (auto st = rotateLocked(); !st) return st;
  }
  auto [n, err] = writeAll(fd_, bytes);
  size_ += static_cast<std::int64_t>(n);
  if (err != 0) return base::Fail(sysError("write", path_, err));
  return {};
}

}  // namespace logx
