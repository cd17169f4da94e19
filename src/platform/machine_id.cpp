/*
 * Looks up the machine identifier, user name and host name, answering with an empty string when a
 * source gives nothing. MachineID tries its files in order and takes the first usable text;
 * SetMachineIDFiles swaps that list under a mutex.
 */
#include "platform/machine_id.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include "base/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_filesMu;
std::vector<fs::path> g_files;  // empty: the system files

}  // namespace

std::string MachineID() {
  std::vector<fs::path> files;
  {
    std::lock_guard lk(g_filesMu);
    // Copied so that the mutex is not held during file reads.
    files = g_files;
  }
  if (files.empty()) files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    // The file holds 32 hex digits and a newline; never read more than a page.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the stream's fail state, yet gcount still tells what
    // arrived: 33 bytes for 32 digits and a newline.
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view id = base::Trim(text);
    if (id.empty() || id == "uninitialized") continue;
    return std::string(id);
  }
  return {};
}

std::string CurrentUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  // getpwuid_r returns 0 with a null res when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name &&
      res->pw_name[0]) {
    return res->pw_name;
  }
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return {};
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so the name is terminated even if it was cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void SetMachineIDFiles(std::vector<fs::path> files) {
  std::lock_guard lk(g_filesMu);
  g_files = std::move(files);
}

}  // namespace platform
