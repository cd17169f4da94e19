#include "updater/marker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "logx/log.h"
#include "platform/dirs.h"
#include "updater/updater.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

const base::Error& errNotFound() {
  static const base::Error e = base::Error::New("文件不存在");
  return e;
}

std::int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool IsNotFound(const base::Error& err) { return base::Is(err, errNotFound()); }

base::Result<fs::path> MarkerPath() {
  auto dir = config::ConfigDir();
  if (!dir) return base::Fail(dir.error());
  return *dir / "restart-all.json";
}

base::Status WriteMarker(const Marker& m) {
  auto path = MarkerPath();
  if (!path) return base::Fail(path.error());
  if (auto st = platform::MkdirAll(path->parent_path(), 0700); !st) return st;
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  if (!m.SHA256.empty()) j["sha256"] = m.SHA256;
  j["sourceSlot"] = m.SourceSlot;
  j["updatedAt"] = m.UpdatedAt;
  const std::string text = j.dump();
  const fs::path tmp = path->string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("写入重启标记失败: {}", std::strerror(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int werr = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("写入重启标记失败: {}", std::strerror(written ? errno : werr)));
  }
  if (::rename(tmp.c_str(), path->c_str()) == 0) return base::Ok();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("删除旧重启标记失败: {}", std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("替换重启标记失败: {}", std::strerror(e)));
  }
  return base::Ok();
}

base::Result<Marker> ReadMarker() {
  auto path = MarkerPath();
  if (!path) return base::Fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return base::Fail(base::Wrapf(errNotFound(), "{}: 文件不存在", path->string()));
    return base::Fail(base::Errorf("读取重启标记失败: {}", std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  auto bad = [](const std::string& why) {
    auto cause = base::Error::New(why);
    return base::Fail(base::Wrapf(cause, "解析重启标记失败: {}", why));
  };
  if (j.is_discarded() || !j.is_object()) return bad("不是 JSON 对象");
  Marker m;
  try {
    if (j.contains("version")) m.Version = j.at("version").get<std::string>();
    if (j.contains("sha256")) m.SHA256 = j.at("sha256").get<std::string>();
    if (j.contains("sourceSlot")) m.SourceSlot = j.at("sourceSlot").get<int>();
    if (j.contains("updatedAt")) m.UpdatedAt = j.at("updatedAt").get<std::int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  return m;
}

base::Status RequestRestart(const std::string& exe, int slot, const std::string& version) {
  std::string hash;
  if (auto h = FileSHA256(exe)) {
    hash = *h;
  } else {
    logx::Warn("计算新可执行文件指纹失败，其它实例将按版本号判断", {{"err", h.error()}});
  }
  return WriteMarker(Marker{version, hash, slot, millis(std::chrono::system_clock::now())});
}

bool StaleFor(const Marker& m, int slot, const std::string& ownHash, const std::string& ownVersion,
              std::chrono::system_clock::time_point started) {
  if (m.SourceSlot == slot) return false;
  if (m.UpdatedAt > 0 && m.UpdatedAt < millis(started)) return false;
  if (!m.SHA256.empty()) return ownHash.empty() || ownHash != m.SHA256;
  return m.Version.empty() || ownVersion.empty() || m.Version != ownVersion;
}

namespace {

// What a pass of the watcher knows of the marker file from one stat: a file
// replaced (WriteMarker renames a new one into place) or written again has
// another inode, size or change time.
struct fileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const fileStamp&) const = default;
};

fileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// A descriptor closed with its last holder (the context's end hook may run
// on another thread after the watch has gone).
struct ownedFd {
  int fd = -1;
  explicit ownedFd(int f) : fd(f) {}
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
};

// The marker's folder watched with inotify, so that the watcher sleeps
// until the marker is written, replaced or removed, or the context ends,
// instead of waking every interval. Not usable (ok() false) when inotify
// cannot watch the folder; the watcher then looks every interval.
class markerFolderWatch {
 public:
  markerFolderWatch(const base::ContextPtr& ctx, const fs::path& marker)
      : ctx_(ctx), name_(marker.filename().string()) {
    notify_ = std::make_shared<ownedFd>(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    wake_ = std::make_shared<ownedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (notify_->fd < 0 || wake_->fd < 0) return;
    if (::inotify_add_watch(notify_->fd, marker.parent_path().c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF) < 0)
      return;
    hook_ = ctx_->OnDone([wake = wake_] {
      const std::uint64_t one = 1;
      (void)!::write(wake->fd, &one, sizeof one);
    });
    ok_ = true;
  }
  ~markerFolderWatch() {
    if (hook_) ctx_->RemoveOnDone(hook_);
  }
  markerFolderWatch(const markerFolderWatch&) = delete;
  markerFolderWatch& operator=(const markerFolderWatch&) = delete;

  bool ok() const { return ok_; }

  // Waits until the marker may have changed; false when the context ended
  // first. A folder that goes away ends the watch (ok() false), which
  // counts as a change.
  bool waitForChange() {
    for (;;) {
      pollfd p[2] = {{notify_->fd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
      const int n = ::poll(p, 2, -1);
      if (ctx_->Done()) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok_ = false;
        return true;
      }
      if ((p[0].revents & POLLIN) == 0) continue;
      if (readEvents()) return true;
    }
  }

 private:
  // True when an event names the marker or the watch ended.
  bool readEvents() {
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
      const ssize_t got = ::read(notify_->fd, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
          // Events lost (overflow) or the folder gone (the watch ends).
          if (!(ev->mask & IN_Q_OVERFLOW)) ok_ = false;
          changed = true;
        } else if (ev->len > 0 && name_ == ev->name) {
          changed = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return changed;
  }

  base::ContextPtr ctx_;
  std::string name_;
  std::shared_ptr<ownedFd> notify_;
  std::shared_ptr<ownedFd> wake_;
  std::uint64_t hook_ = 0;
  bool ok_ = false;
};

}  // namespace

// Long-lived, on the process context. The first pass comes after one
// interval; later ones when inotify reports a change of the marker (or,
// where the folder cannot be watched, and while a restart waits for the
// call to end, every interval). A pass costs one stat while the marker is
// absent or unchanged; it is read and parsed again only when the file has
// changed.
void Watch(const base::ContextPtr& ctx, const WatchOptions& o) {
  const auto interval = o.Interval > std::chrono::milliseconds(0) ? o.Interval : std::chrono::milliseconds(2000);
  bool noticed = false;
  bool waiting = false;  // a restart noticed, waiting for the call to end
  std::optional<fs::path> path;
  std::optional<fileStamp> seen;  // the file the cached marker was read from
  std::optional<Marker> cached;
  std::unique_ptr<markerFolderWatch> folder;
  if (auto p = MarkerPath()) {
    path = *p;
    folder = std::make_unique<markerFolderWatch>(ctx, *path);
  }
  std::string ownHash = o.OwnHash;
  bool hashed = !ownHash.empty() || !o.HashOwn;
  bool first = true;
  for (;;) {
    if (first || waiting || !folder || !folder->ok()) {
      if (ctx->WaitFor(interval)) return;
    } else if (!folder->waitForChange()) {
      return;
    }
    first = false;
    waiting = false;
    if (!path) {
      if (auto p = MarkerPath()) path = *p;
    }
    struct stat st {};
    const bool found = path && ::stat(path->c_str(), &st) == 0;
    if (path && !found && errno == ENOENT) {
      seen.reset();
      cached.reset();
      noticed = false;
      continue;
    }
    if (!found || !seen || *seen != stampOf(st)) {
      seen.reset();
      cached.reset();
      auto m = ReadMarker();
      if (!m) {
        if (!IsNotFound(m.error())) logx::Debug("读取实例重启标记失败", {{"err", m.error()}});
        noticed = false;
        continue;
      }
      cached = std::move(*m);
      if (found) seen = stampOf(st);  // the stat before the read: a file replaced meanwhile is read again
    }
    const Marker* m = &*cached;
    if (!hashed && !m->SHA256.empty()) {
      hashed = true;
      if (auto h = o.HashOwn()) {
        ownHash = *h;
      } else {
        logx::Warn("计算本实例可执行文件指纹失败，改按版本号判断升级标记", {{"err", h.error()}});
      }
    }
    if (!StaleFor(*m, o.Slot, ownHash, o.OwnVersion, o.Started)) {
      noticed = false;
      continue;
    }
    const bool busy = o.Busy && o.Busy();
    if (!noticed) {
      logx::Info("检测到其它实例已安装新版本，本实例空闲后一并重启",
                 {{"version", m->Version}, {"sourceSlot", m->SourceSlot}, {"busy", busy}});
      noticed = true;
    }
    if (busy) {
      waiting = true;
      continue;
    }
    if (o.Restart) o.Restart(*m);
    return;
  }
}

}  // namespace updater
