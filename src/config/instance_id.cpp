/*
 * Gives an instance folder its lasting identifier: the stored one when the file holds a valid
 * text, otherwise a new random one that is saved before it is returned. An absent file and a file
 * of ours without an identifier both lead to a new one. A file that cannot be opened, checked or
 * read ends the call with an error instead of being replaced.
 */
#include "config/instance_id.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIDBytes = 16;

base::Error sysErr(std::string_view what, const fs::path& p, int e) {
  return base::Errorf("{} {}: {}", what, p.string(), std::strerror(e));
}

bool isID(const std::string& s) {
  if (s.size() != 2 * kIDBytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<std::string> newID() {
  unsigned char b[kIDBytes];
  if (RAND_bytes(b, sizeof b) != 1) return base::Fail(base::Error::New("生成实例标识失败：随机数不可用"));
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

// Reads the identifier through an open descriptor of a regular file of
// ours; an empty text when it holds none.
base::Result<std::string> readOwn(int fd, const fs::path& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(sysErr("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("实例标识文件 {} 不是普通文件", path.string()));
  if (st.st_uid != ::geteuid())
    return base::Fail(base::Errorf("实例标识文件 {} 不属于当前用户（uid {}）", path.string(), st.st_uid));
  // Mode 0644 has bits in 077 and is narrowed to 0600 before the content is used; 0600 has none
  // and skips the call.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return base::Fail(sysErr("chmod", path, errno));
  char buf[128];
  std::string text;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysErr("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Bounds the memory for an oversized file: with the 128-byte buffer, at most 1152 bytes are
    // ever held.
    if (text.size() > 1024) break;
  }
  std::string id = base::AsciiLower(std::string(base::Trim(text)));
  return isID(id) ? id : std::string();
}

// Writes `id` to `path` whole: a file beside it, flushed, renamed over it.
base::Status writeID(const fs::path& path, const std::string& id) {
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL after the unlink makes the open fail if the name has been taken again, so the
  // descriptor belongs to a newly created file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(sysErr("open", tmp, errno));
  const std::string text = id + "\n";
  std::size_t off = 0;
  int err = 0;
  while (off < text.size() && err == 0) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else off += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for text that
  // never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(sysErr("write", path, err));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> InstanceID(const fs::path& dir) {
  const fs::path path = dir / kInstanceIDFile;
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO lies at this path; readOwn
  // then refuses it by its type.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) {
    if (errno == ELOOP) return base::Fail(base::Errorf("实例标识文件 {} 是符号链接，已忽略", path.string()));
    return base::Fail(sysErr("open", path, errno));
  }
  if (fd >= 0) {
    auto got = readOwn(fd, path);
    ::close(fd);
    if (!got) return base::Fail(got.error());
    if (!got->empty()) return *got;
  }
  auto id = newID();
  if (!id) return id;
  if (auto st = writeID(path, *id); !st) return base::Fail(st.error());
  return *id;
}

}  // namespace config
