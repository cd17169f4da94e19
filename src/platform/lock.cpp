/*
 * Ties an flock lock to the lifetime of a FileLock object. TryAcquire opens and locks the file,
 * moves hand the descriptor on, and Release or the destructor closes it.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

const base::Error& ErrLockBusy() {
  static const base::Error e = base::Error::New("锁已被占用");
  return e;
}

FileLock::~FileLock() { Release(); }

// The source is left with -1, so its destructor does not close the descriptor now held here.
FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // A lock already held here is freed before the other one is taken over.
    Release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<FileLock> FileLock::TryAcquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may change errno before it is examined.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail(ErrLockBusy());
    return base::Fail(base::Errorf("flock {}: {}", path.string(), std::strerror(e)));
  }
  return FileLock(fd);
}

void FileLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace platform
