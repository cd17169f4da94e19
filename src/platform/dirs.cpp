/*
 * Finds the user's home, configuration, data, cache, desktop, temporary and runtime folders, and
 * creates or checks folders and files that must belong to the user. Most lookups take an absolute
 * XDG variable first and otherwise build on HomeDir. The only shared state is the configuration
 * override, guarded by its mutex; AutostartDir and the user-dirs.dirs lookup of DesktopDir follow
 * it through UserConfigDir. The ownership checks on opened files and folders examine the
 * descriptor, so the verdict concerns the object that was opened even if its name changes
 * meanwhile.
 */
#include "platform/dirs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_overrideMu;
std::optional<fs::path> g_configOverride;

// An environment value that is set, non-empty and absolute.
std::optional<fs::path> absEnv(const char* name) {
  const char* v = std::getenv(name);
  // A relative value counts as unset: XDG_CONFIG_HOME=conf leads to the default below the home
  // folder, not to a path that depends on the working directory.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

base::Error sysErr(std::string_view op, const fs::path& p, int err) {
  return base::Errorf("{} {}: {}", op, p.string(), std::strerror(err));
}

}  // namespace

base::Result<fs::path> HomeDir() {
  if (auto h = absEnv("HOME")) return *h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, and then 16384 bytes are used. The strings
  // in pw point into this buffer, so the home path is copied into a path object before the
  // function returns.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res);
  if (rc == 0 && res && res->pw_dir && res->pw_dir[0] == '/') return fs::path(res->pw_dir);
  return base::Fail(base::Error::New("无法确定用户主目录: 未设置 $HOME，且没有当前用户的账户信息"));
}

base::Result<fs::path> UserConfigDir() {
  {
    std::lock_guard lk(g_overrideMu);
    // The path is copied while the lock is held, so a simultaneous OverrideUserConfigDir cannot
    // change it halfway.
    if (g_configOverride) return *g_configOverride;
  }
  if (auto x = absEnv("XDG_CONFIG_HOME")) return *x;
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  return *home / ".config";
}

base::Result<fs::path> UserDataDir() {
  if (auto x = absEnv("XDG_DATA_HOME")) return *x;
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  return *home / ".local" / "share";
}

// Reads the desktop folder from user-dirs.dirs and takes the first line with a usable value; a
// relative value is passed over and the search goes on. A missing file or configuration folder
// leads to "Desktop" in the home folder, so only an unknown home is an error.
base::Result<fs::path> DesktopDir() {
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  auto cfg = UserConfigDir();
  if (cfg) {
    // Lines look like: XDG_DESKTOP_DIR="$HOME/Desktop" (or an absolute path).
    std::ifstream in(*cfg / "user-dirs.dirs");
    std::string line;
    while (in && std::getline(in, line)) {
      std::string_view l(line);
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      constexpr std::string_view key = "XDG_DESKTOP_DIR=";
      if (!l.starts_with(key)) continue;
      l.remove_prefix(key.size());
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
      if (l.size() >= 2 && l.front() == '"' && l.back() == '"') l = l.substr(1, l.size() - 2);
      std::string value;
      for (std::size_t i = 0; i < l.size(); ++i) {  // undo shell escapes
        if (l[i] == '\\' && i + 1 < l.size()) ++i;
        value += l[i];
      }
      if (value.starts_with("$HOME")) {
        std::string rest = value.substr(5);
        // Only the whole name counts: "$HOMEX/a" leaves "X/a", which is not taken for a folder in
        // the home.
        if (rest.empty() || rest[0] == '/') {
          // "$HOME/" alone names the home folder itself.
          fs::path p = *home;
          while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
          // The slashes had to go first, because appending an absolute path replaces the left
          // side: the home folder joined with "/Desk" would give just "/Desk".
          if (!rest.empty()) p /= rest;
          return p;
        }
      } else if (!value.empty() && value[0] == '/') {
        return fs::path(value);
      }
    }
  }
  return *home / "Desktop";
}

base::Result<fs::path> AutostartDir() {
  auto cfg = UserConfigDir();
  if (!cfg) return base::Fail(cfg.error());
  return *cfg / "autostart";
}

base::Result<fs::path> TempDir() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  if (ec) return base::Fail(base::Errorf("无法确定临时目录: {}", ec.message()));
  // Resolves links, so callers get the real location; this needs the folder to exist.
  fs::path real = fs::canonical(t, ec);
  if (ec) return base::Fail(base::Errorf("无法解析临时目录 {}: {}", t.string(), ec.message()));
  return real;
}

base::Result<fs::path> UserCacheDir() {
  if (auto x = absEnv("XDG_CACHE_HOME")) return *x;
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  return *home / ".cache";
}

base::Result<fs::path> RuntimeDir() {
  if (auto x = absEnv("XDG_RUNTIME_DIR")) {
    struct stat st{};
    // The variable is used only for a folder of the user's own that is closed to everyone else:
    // mode 0700 is accepted, while 0750 falls through to the cache folder.
    if (stat(x->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 0077) == 0) {
      return *x;
    }
  }
  // Not a fixed name in the shared temporary folder, where another user can
  // take it first, but a folder inside the user's own cache.
  auto cache = UserCacheDir();
  if (!cache) return base::Fail(cache.error());
  const fs::path parent = *cache / "zuro-dad-eroza";
  if (auto st = MkdirAll(parent, 0700); !st) return base::Fail(st.error());
  const fs::path dir = parent / "run";
  // An existing name is no error here, since the folder usually remains from an earlier run; the
  // checks below decide whether it can be used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(sysErr("mkdir", dir, errno));
  // Only the user's own folder, never a link; one that others may enter
  // loses their rights through the open folder.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Fail(base::Errorf("运行目录 {} 不属于当前用户或权限过宽", dir.string()));
    }
    return base::Fail(sysErr("open", dir, errno));
  }
  struct stat st{};
  // Ownership is tested before the mode is changed. A folder of mode 0755 is narrowed to 0700, and
  // a failed fchmod makes the whole check fail.
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
            ((st.st_mode & 0077) == 0 || ::fchmod(fd, st.st_mode & 0700) == 0);
  ::close(fd);
  if (!ok) return base::Fail(base::Errorf("运行目录 {} 不属于当前用户或权限过宽", dir.string()));
  return dir;
}

// Creates missing parents first, by recursion, each with the same mode less the umask. Folders
// that already exist keep their mode, so success says nothing about permissions; TightenDir and
// CheckOwnDir deal with those.
base::Status MkdirAll(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return base::Ok();
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysErr("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // Stop at the root and at a trailing separator (parent of "a/" is "a").
  if (!parent.empty() && parent != dir) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    // The error is saved because the stat below may overwrite errno, and the message should name
    // the reason mkdir failed.
    int err = errno;
    // Lost a race with another creator, or "a/." style names: fine if it is a folder now.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysErr("mkdir", dir, err));
  }
  return base::Ok();
}

// One shared error value that CheckOwnDir and OpenOwnFile wrap, so callers can tell a refused
// owner, type or mode from a system failure with base::Is.
const base::Error& ErrNotOwn() {
  static const base::Error e = base::Error::New("不是当前用户自己的文件或目录");
  return e;
}

base::Status CheckOwnDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysErr("open", dir, errno));
  struct stat st{};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return base::Fail(sysErr("stat", dir, err));
  // Others may read the folder but not write to it: 0755 passes, 0775 is refused for its group
  // write bit.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Fail(base::Wrapf(ErrNotOwn(), "{} 不属于当前用户或他人可写", dir.string()));
  }
  return base::Ok();
}

// O_TRUNC is taken out of flags so that a file is not emptied before its type and owner are
// checked; only the truncate parameter empties it, which needs a descriptor open for writing. The
// mode matters only when flags make open create the file. On success the caller owns the
// descriptor and must close it.
base::Result<int> OpenOwnFile(const fs::path& path, int flags, mode_t mode, bool truncate) {
  // Not blocking in the open: a FIFO in the file's place must not hold the
  // caller until someone reads it.
  int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return base::Fail(base::Wrapf(ErrNotOwn(), "{} 是符号链接", path.string()));
    return base::Fail(sysErr("open", path, err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysErr("stat", path, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::Fail(base::Wrapf(ErrNotOwn(), "{} 不是当前用户自己的普通文件", path.string()));
  }
  int err = 0;
  // O_NONBLOCK was meant for the open alone, so it is removed again and the caller gets ordinary
  // blocking behaviour.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  if (err == 0 && truncate && ::ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return base::Fail(sysErr(truncate ? "truncate" : "fcntl", path, err));
  }
  return fd;
}

// Removes permission bits outside mode and never adds any; the result tells whether something
// changed. With mode 0700, a folder at 0755 becomes 0700 and gives true, while one at 0500 stays
// as it is and gives false. The owner matters only when a change is needed.
base::Result<bool> TightenDir(const fs::path& dir, mode_t mode) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysErr("open", dir, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysErr("stat", dir, err));
  }
  const mode_t now = st.st_mode & 07777;
  if ((now & ~mode) == 0) {
    ::close(fd);
    return false;
  }
  // Through the open folder: the name cannot be swapped for another in between.
  int err = st.st_uid == ::getuid() ? 0 : EPERM;
  if (err == 0 && ::fchmod(fd, now & mode) != 0) err = errno;
  ::close(fd);
  if (err != 0) return base::Fail(sysErr("chmod", dir, err));
  return true;
}

// An empty value brings back the lookup through the environment and the home folder. The path is
// stored unchecked and applies to later calls; paths already handed out do not change.
void OverrideUserConfigDir(std::optional<fs::path> dir) {
  std::lock_guard lk(g_overrideMu);
  g_configOverride = std::move(dir);
}

}  // namespace platform
