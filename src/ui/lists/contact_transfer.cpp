/*
 * Loads a file into memory under a size limit and words the result of an import. The size from
 * fstat refuses a large regular file early, reserves memory and gives the base for the percentage.
 * The read loop still counts the bytes itself, because that size says nothing about a device or a
 * file that grows.
 */
#include "ui/lists/contact_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ui {

namespace {

constexpr std::size_t kPiece = 256 * 1024;

base::Error tooLarge() {
  return base::Error::New(fmt::format("文件过大（{} MB 以上），请确认是通信录 CSV", kContactsFileLimit >> 20));
}

base::Error readFailed(int err) { return base::Error::New(std::string("读取文件失败：") + std::strerror(err)); }

}  // namespace

base::Result<std::string> readContactsFile(const std::string& path, const std::function<void(int)>& progress) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(readFailed(errno));
  struct stat sb {};
  std::uint64_t size = 0;
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
    size = static_cast<std::uint64_t>(sb.st_size);
    if (size > kContactsFileLimit) {
      ::close(fd);
      return base::Fail(tooLarge());
    }
  }
  std::string out;
  out.reserve(size);
  for (;;) {
    std::size_t at = out.size();
    out.resize(at + kPiece);
    ssize_t n = ::read(fd, out.data() + at, kPiece);
    if (n < 0 && errno == EINTR) {
      // A signal came before any byte was read: the piece just added is taken off, so the next
      // turn starts at the same place.
      out.resize(at);
      continue;
    }
    if (n < 0) {
      // Kept before close, which may change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(readFailed(e));
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (out.size() > kContactsFileLimit) {
      ::close(fd);
      return base::Fail(tooLarge());
    }
    // 1 MiB read of 4 MiB gives 25; the cap holds at 100 when the file has grown since fstat. With
    // an unknown size only the final 100 is reported.
    if (progress && size > 0) progress(static_cast<int>(std::min<std::uint64_t>(100, out.size() * 100 / size)));
  }
  ::close(fd);
  if (progress) progress(100);
  return out;
}

std::string importSummary(const core::ContactImportResult& r) {
  std::string text = fmt::format("导入完成：新增 {} 条，覆盖 {} 条。", r.Added, r.Updated);
  if (r.Skipped > 0) text += fmt::format("\n跳过 {} 行（没有号码或格式不对）。", r.Skipped);
  if (r.Added == 0 && r.Updated == 0) text += "\n没有可导入的联系人。";
  return text;
}

}  // namespace ui
