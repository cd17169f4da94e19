#pragma once
// One process per instance slot, and hand-over of a second process's
// arguments to the first.
//
// The first process of a slot takes an exclusive lock derived from the
// slot's lock path (the instance directory + "instance.lock"; no file of that
// name is created). A second process finds it taken, forwards its arguments
// and exits. The channel is a Unix domain socket in the per-user runtime
// folder (mode 0700); its path and a random token are published in lock path
// + ".info" ({"port", "token", "socket"}, mode 0600). When it cannot be
// used, the second process leaves its arguments in lock path + ".fwd", a JSON
// array of strings, which the next holder of the lock removes.
//
// Wire format, client to server only: the token and "\n", then the argument
// list as a one-line JSON array of strings and "\n".

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "platform/lock.h"

namespace single {

// "已有实例在运行": another process serves the slot.
const base::Error& ErrAlreadyRunning();

// Receives one forwarded argument list (on a task of its own).
using Handler = std::function<void(std::vector<std::string>)>;

struct RunResult {
  // Held on success, and also when only the ".fwd" file could not be read.
  // Release() frees the slot (before starting a successor); otherwise keep
  // it for the life of the process.
  platform::FileLock lock;
  // Empty on success; ErrAlreadyRunning; "创建互斥体失败: ..."; or the read
  // error of a pending ".fwd" file.
  base::Status status;
};

// Takes the slot's lock. When another process holds it, forwards `args` to
// it first, an empty list too (a failure is only logged at debug level). A
// pending ".fwd" file is read, removed and dropped.
RunResult Run(const std::filesystem::path& lockPath, const std::vector<std::string>& args);

// The second process's side: through the socket named in ".info", else into
// the ".fwd" file. The result is that of the fallback write.
base::Status Forward(const std::filesystem::path& lockPath, const std::vector<std::string>& args);

struct ServeOptions {
  // Time allowed for one connection's whole exchange.
  std::chrono::milliseconds connTimeout{5000};
  // Longest argument line accepted (the token line is bounded by the token).
  std::size_t maxLine = 1 << 20;
};

// An eventfd that, once signalled, stays readable: every poller wakes.
struct WakeFd {
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  void Signal() const;
  int fd;
};

// The first process's forwarding server. It accepts until Close, the end of
// the context given to ServeForward, or destruction; every connection and
// every handler call runs on a task of its own in the server's task group,
// unordered.
class ForwardServer {
 public:
  ~ForwardServer();
  ForwardServer(const ForwardServer&) = delete;
  ForwardServer& operator=(const ForwardServer&) = delete;

  const std::string& SocketPath() const { return sockPath_; }
  // Connections finished so far, whatever their outcome.
  std::size_t Served() const { return served_.load(); }
  // Stops accepting, removes the socket file and waits for the connection
  // and handler tasks. Idempotent.
  void Close();

 private:
  friend base::Result<std::unique_ptr<ForwardServer>> ServeForward(const base::ContextPtr&,
                                                                   const std::filesystem::path&, Handler,
                                                                   ServeOptions);
  ForwardServer() = default;
  void acceptLoop(std::stop_token st);
  void serveConn(int fd, std::stop_token st);
  // False (and `fn` dropped) once closing or when the executor is full.
  bool spawn(std::function<void(std::stop_token)> fn);

  int listenFd_ = -1;
  std::shared_ptr<WakeFd> wake_;  // signalled on Close and at the context's end
  int wakeFd_ = -1;               // wake_->fd while open
  std::string sockPath_;
  std::string token_;
  Handler handler_;
  ServeOptions opts_;
  base::ContextPtr ctx_;
  std::uint64_t onDone_ = 0;
  std::atomic<std::size_t> served_{0};

  std::mutex tasksMu_;
  bool closing_ = false;
  base::TaskGroup tasks_{"forward"};
  // Dedicated: it blocks in poll() for accept on the socket for the life of
  // the server. Declared last: joined first when the server goes.
  std::jthread acceptThread_;
};

// Listens on a fresh socket, draws the token, starts accepting, writes
// ".info" (a failure is ignored) and hands a ".fwd" list left since Run to
// the handler. The error is that of setting up the socket.
base::Result<std::unique_ptr<ForwardServer>> ServeForward(const base::ContextPtr& ctx,
                                                          const std::filesystem::path& lockPath,
                                                          Handler handler, ServeOptions opts = {});

// ---- internals, exposed for tests ----
// First 8 bytes of SHA-1 over the lower-cased absolute lock path, as hex.
std::string lockID(const std::filesystem::path& lockPath);
// The lock file in the runtime folder.
base::Result<std::filesystem::path> lockFilePath(const std::filesystem::path& lockPath);
// 32 lowercase hex digits from 16 random bytes.
std::string randomToken();
// Reads, removes and parses a ".fwd" file; a missing file is success, a
// list, an empty one too, goes to `deliver` when given.
base::Status handleForwardFile(const std::filesystem::path& path,
                               const std::function<void(std::vector<std::string>)>& deliver);
// Connects to `socket` (at most `timeout`) and writes the two lines. Nothing
// is read back, so a refused token still counts as delivered.
bool tryForwardUnix(const std::string& socket, const std::string& token, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace single
