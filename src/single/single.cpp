#include "single/single.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "logx/log.h"
#include "platform/dirs.h"

namespace single {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const base::Error& ErrAlreadyRunning() {
  static const base::Error e = base::Error::New("已有实例在运行");
  return e;
}

namespace {

constexpr std::string_view kPrefix = "zuro-dad-eroza-";

base::Error sysErr(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

std::string withSuffix(const fs::path& p, std::string_view suffix) { return p.string() + std::string(suffix); }

// Written whole: a temporary file beside the target, mode 0600, renamed over
// it, so a reader never sees half a document.
base::Status writeFile600(const std::string& path, std::string_view data) {
  const std::string tmp = fmt::format("{}.tmp-{}", path, static_cast<long>(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(sysErr("open", tmp));
  ::fchmod(fd, 0600);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = sysErr("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(err);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    auto err = sysErr("close", tmp);
    ::unlink(tmp.c_str());
    return base::Fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sysErr("rename", path);
    ::unlink(tmp.c_str());
    return base::Fail(err);
  }
  return base::Ok();
}

// The whole file; ENOENT is reported as std::nullopt in the value.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return base::Fail(sysErr("open", path));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = sysErr("read", path);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(out)};
}

std::optional<std::vector<std::string>> parseStringArray(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& v : j) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string encodeArgs(const std::vector<std::string>& args) {
  // Arguments are not guaranteed to be UTF-8; invalid bytes become U+FFFD
  // rather than failing the hand-over.
  return nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct InfoFile {
  std::string token;
  std::string socket;
};

std::optional<InfoFile> readInfo(const fs::path& lockPath) {
  auto text = readFile(withSuffix(lockPath, ".info"));
  if (!text || !*text) return std::nullopt;
  auto j = nlohmann::json::parse(**text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  InfoFile info;
  if (auto it = j.find("token"); it != j.end() && it->is_string()) info.token = it->get<std::string>();
  if (auto it = j.find("socket"); it != j.end() && it->is_string()) info.socket = it->get<std::string>();
  return info;
}

// Waits until `fd` is ready for `events`, the deadline passes (false, errno
// ETIMEDOUT) or `wakeFd` (when >= 0) signals.
bool waitFd(int fd, short events, Clock::time_point deadline, int wakeFd) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // The whole wait in one poll: the wake-up descriptor ends it early, so
    // an idle accept loop is not woken until a connection or the close.
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
      errno = ECANCELED;
      return false;
    }
    if (p[0].revents) return true;
  }
}

bool fillSockaddr(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

// An earlier run's socket named in ".info": removed only when it is this
// slot's socket in the runtime folder.
void removeStaleSocket(const fs::path& lockPath, const fs::path& runtimeDir, const std::string& id) {
  auto info = readInfo(lockPath);
  if (!info || info->socket.empty()) return;
  const fs::path old(info->socket);
  const std::string name = old.filename().string();
  if (old.parent_path() != runtimeDir || !name.starts_with(fmt::format("{}{}-", kPrefix, id)) ||
      !name.ends_with(".sock")) {
    return;
  }
  struct stat st {};
  if (::lstat(old.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(old.c_str());
}

}  // namespace

std::string lockID(const fs::path& lockPath) {
  std::error_code ec;
  fs::path abs = fs::absolute(lockPath, ec);
  const std::string text = base::AsciiLower(ec ? lockPath.string() : abs.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  for (int i = 0; i < 8; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

base::Result<fs::path> lockFilePath(const fs::path& lockPath) {
  auto rt = platform::RuntimeDir();
  if (!rt) return base::Fail(rt.error());
  return *rt / fmt::format("{}{}.lock", kPrefix, lockID(lockPath));
}

std::string randomToken() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no secure random source: nothing safe to fall back to
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

base::Status handleForwardFile(const fs::path& path, const std::function<void(std::vector<std::string>)>& deliver) {
  auto text = readFile(path.string());
  if (!text) return base::Fail(text.error());
  if (!*text) return base::Ok();
  ::unlink(path.c_str());
  auto list = parseStringArray(**text);
  if (list && deliver) deliver(std::move(*list));
  return base::Ok();
}

bool tryForwardUnix(const std::string& socket, const std::string& token, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
  sockaddr_un sa{};
  if (!fillSockaddr(socket, sa)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + timeout;
  bool ok = false;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ok = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      int soErr = 0;
      socklen_t l = sizeof soErr;
      ok = waitFd(fd, POLLOUT, deadline, -1) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l) == 0 &&
           soErr == 0;
      break;
    }
    // A full backlog answers EAGAIN at once: retry until the deadline.
    if (errno == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    break;
  }
  if (ok) {
    const std::string msg = token + "\n" + encodeArgs(args) + "\n";
    std::size_t off = 0;
    while (ok && off < msg.size()) {
      ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        ok = waitFd(fd, POLLOUT, deadline, -1);
      } else {
        ok = false;
      }
    }
  }
  ::close(fd);
  return ok;
}

base::Status Forward(const fs::path& lockPath, const std::vector<std::string>& args) {
  if (auto info = readInfo(lockPath); info && !info->socket.empty()) {
    if (tryForwardUnix(info->socket, info->token, args)) return base::Ok();
  }
  if (lockPath.has_parent_path()) (void)platform::MkdirAll(lockPath.parent_path(), 0700);
  return writeFile600(withSuffix(lockPath, ".fwd"), encodeArgs(args));
}

RunResult Run(const fs::path& lockPath, const std::vector<std::string>& args) {
  RunResult r;
  auto file = lockFilePath(lockPath);
  if (!file) {
    r.status = base::Fail(base::Error::Step("创建互斥体失败", file.error()));
    return r;
  }
  auto lock = platform::FileLock::TryAcquire(*file);
  if (!lock) {
    if (!base::Is(lock.error(), platform::ErrLockBusy())) {
      r.status = base::Fail(base::Error::Step("创建互斥体失败", lock.error()));
      return r;
    }
    // Forwarded even when empty: a plain second launch asks the running
    // process to show itself, which it cannot tell from nothing otherwise.
    if (auto st = Forward(lockPath, args); !st) logx::Debug("转发参数失败", {{"err", st.error()}});
    r.status = base::Fail(ErrAlreadyRunning());
    return r;
  }
  r.lock = std::move(*lock);
  // A list left while no process held the slot is stale by now: dropped.
  r.status = handleForwardFile(withSuffix(lockPath, ".fwd"), nullptr);
  return r;
}

// ---- the server ----

WakeFd::WakeFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeFd::~WakeFd() {
  if (fd >= 0) ::close(fd);
}
void WakeFd::Signal() const {
  std::uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

base::Result<std::unique_ptr<ForwardServer>> ServeForward(const base::ContextPtr& ctx, const fs::path& lockPath,
                                                          Handler handler, ServeOptions opts) {
  auto rt = platform::RuntimeDir();
  if (!rt) return base::Fail(rt.error());
  const std::string id = lockID(lockPath);
  removeStaleSocket(lockPath, *rt, id);

  std::unique_ptr<ForwardServer> s(new ForwardServer());
  s->token_ = randomToken();
  // A fresh name per run: an earlier run's ".info" then names a socket that
  // no longer exists instead of this run's socket with a stale token.
  s->sockPath_ = (*rt / fmt::format("{}{}-{}.sock", kPrefix, id, s->token_.substr(0, 8))).string();
  s->handler_ = std::move(handler);
  s->opts_ = opts;
  s->ctx_ = ctx;

  sockaddr_un sa{};
  if (!fillSockaddr(s->sockPath_, sa)) return base::Fail(base::Errorf("套接字路径过长: {}", s->sockPath_));
  s->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return base::Fail(sysErr("socket", s->sockPath_));
  ::unlink(s->sockPath_.c_str());
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(sysErr("bind", s->sockPath_));
  }
  ::chmod(s->sockPath_.c_str(), 0600);
  if (::listen(s->listenFd_, 16) != 0) {
    auto err = sysErr("listen", s->sockPath_);
    ::unlink(s->sockPath_.c_str());
    return base::Fail(err);
  }
  s->wake_ = std::make_shared<WakeFd>();
  s->wakeFd_ = s->wake_->fd;
  if (s->wakeFd_ < 0) {
    auto err = sysErr("eventfd", s->sockPath_);
    ::unlink(s->sockPath_.c_str());
    return base::Fail(err);
  }
  ForwardServer* raw = s.get();
  s->acceptThread_ = std::jthread([raw](std::stop_token st) { raw->acceptLoop(st); });
  if (ctx) {
    // The callback may still run while Close removes it: it holds the
    // descriptor's owner, so it never writes to a reused descriptor number.
    s->onDone_ = ctx->OnDone([wake = s->wake_] { wake->Signal(); });
  }

  nlohmann::ordered_json info;
  info["port"] = 0;
  info["token"] = s->token_;
  info["socket"] = s->sockPath_;
  (void)writeFile600(withSuffix(lockPath, ".info"), info.dump());

  // A second process that read an earlier run's ".info" while this one was
  // starting has left its list in ".fwd": hand it over now.
  (void)handleForwardFile(withSuffix(lockPath, ".fwd"), [raw](std::vector<std::string> list) {
    if (!raw->handler_) return;
    raw->spawn([raw, list = std::move(list)](std::stop_token) { raw->handler_(list); });
  });
  return s;
}

ForwardServer::~ForwardServer() { Close(); }

void ForwardServer::Close() {
  {
    std::lock_guard lk(tasksMu_);
    if (closing_) return;
    closing_ = true;
  }
  if (ctx_) ctx_->RemoveOnDone(onDone_);
  if (wake_) wake_->Signal();
  if (acceptThread_.joinable()) {
    acceptThread_.request_stop();
    acceptThread_.join();  // the wake-up ends its poll at once
  }
  // The connections see the wake-up and the stop; a handler still applying
  // a link is waited for beyond the bound, since it uses this server.
  if (!tasks_.Close(std::chrono::seconds(2))) {
    logx::Debug("参数转发任务未在限时内结束，继续等待", {{"tasks", static_cast<int>(tasks_.InFlight())}});
    (void)tasks_.Close(std::chrono::milliseconds::max());
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(sockPath_.c_str());
  }
  wake_.reset();
  wakeFd_ = -1;
}

bool ForwardServer::spawn(std::function<void(std::stop_token)> fn) {
  if (tasks_.Spawn(std::move(fn))) return true;
  if (!tasks_.Closed()) logx::Warn("参数转发任务排队已满，丢弃一次转发");
  return false;
}

void ForwardServer::acceptLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "fwd-accept");
  while (!st.stop_requested()) {
    if (!waitFd(listenFd_, POLLIN, Clock::now() + std::chrono::hours(24), wakeFd_)) {
      if (errno == ETIMEDOUT) continue;
      return;  // closed or cancelled
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      logx::Debug("参数转发服务停止接受连接", {{"err", std::strerror(errno)}});
      return;
    }
    bool started = false;
    {
      std::lock_guard lk(tasksMu_);
      started = !closing_;
    }
    if (!started) {
      ::close(fd);
      return;
    }
    if (!spawn([this, fd](std::stop_token cst) {
          serveConn(fd, cst);
          ::close(fd);
          served_++;
        })) {
      ::close(fd);
    }
  }
}

void ForwardServer::serveConn(int fd, std::stop_token st) {
  const auto deadline = Clock::now() + opts_.connTimeout;
  std::string buf;
  // Reads until `buf` holds a line feed at or after `from`; false on error,
  // end of stream, timeout or when the line outgrows `limit`.
  auto readLine = [&](std::size_t from, std::size_t limit) -> std::optional<std::size_t> {
    for (;;) {
      if (auto nl = buf.find('\n', from); nl != std::string::npos) {
        if (nl - from + 1 > limit) return std::nullopt;
        return nl;
      }
      if (buf.size() - from > limit || st.stop_requested()) return std::nullopt;
      if (!waitFd(fd, POLLIN, deadline, wakeFd_)) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  };
  auto first = readLine(0, token_.size() + 1);
  if (!first) return;
  if (*first != token_.size() || CRYPTO_memcmp(buf.data(), token_.data(), token_.size()) != 0) return;
  const std::size_t start = *first + 1;
  auto second = readLine(start, opts_.maxLine);
  if (!second) return;
  auto list = parseStringArray(std::string_view(buf).substr(start, *second - start));
  if (!list) return;
  logx::Info("收到第二实例转发参数", {{"count", static_cast<int>(list->size())}});
  if (handler_) {
    spawn([this, list = std::move(*list)](std::stop_token) { handler_(list); });
  }
}

}  // namespace single
