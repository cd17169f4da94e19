/*
 * Reads the first 64 bytes of a file as an ELF header and compares them with what a program for
 * the compiled-in machine must show. Failing system calls become an error, while content that does
 * not fit gives a plain false.
 */
#include "platform/exe_format.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr Elf64_Half kMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
    EM_RISCV;
#else
#error "unknown machine for the executable check"
#endif

}  // namespace

base::Result<bool> IsNativeExecutable(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::New(std::strerror(errno)));
  // Declared only after open succeeded, so each return below closes a valid descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::New(std::strerror(errno)));
  Elf64_Ehdr h{};
  static_assert(sizeof h == 64);
  std::size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::pread(fd, reinterpret_cast<char*>(&h) + got, sizeof h - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::New(std::strerror(errno)));
    // The file ended before 64 bytes: too short for a header, which is an answer and not a
    // failure.
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB) return false;
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return false;
  if (h.e_machine != kMachine) return false;
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(Elf64_Phdr)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t phEnd = static_cast<std::uint64_t>(h.e_phnum) * h.e_phentsize;
  // The offset is compared with size first, so size - e_phoff cannot wrap around. With size 1000,
  // offset 64 and 13 headers of 56 bytes, 728 <= 936 passes.
  if (h.e_phoff < sizeof h || h.e_phoff > size || phEnd > size - h.e_phoff) return false;
  return true;
}

}  // namespace platform
