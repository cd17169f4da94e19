#pragma once
// Exclusive per-user process lock: flock(LOCK_EX | LOCK_NB) on a file.
//
// The lock belongs to the open file description, so a second open of the
// same file (in this process or another) is refused, and the exit of the
// holder frees it. The descriptor is opened O_CLOEXEC: a successor started
// with exec does not inherit the lock. The file itself stays; removing a
// lock file would let two holders lock two different inodes.

#include <filesystem>

#include "base/error.h"

namespace platform {

// "锁已被占用": another open file description holds the lock.
const base::Error& ErrLockBusy();

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates `path` (mode 0600) when missing and locks it without waiting.
  // ErrLockBusy when held elsewhere; other failures name the system call.
  static base::Result<FileLock> TryAcquire(const std::filesystem::path& path);

  bool Held() const { return fd_ >= 0; }
  // Closes the descriptor, which frees the lock. Idempotent.
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
