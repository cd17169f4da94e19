#pragma once
// Restart requests and the steps of the shutdown sequence that the entry
// function runs on the main thread once the process context has ended.
//
// A restart may be requested from any task (a web request, the GUI thread,
// the updater or the multi-instance watcher): it lets the web control server
// close its pages with the reason, sets a flag that is never cleared and
// cancels the process context. The entry function then unregisters, closes
// the stores and, with the flag set, releases the single-instance lock and
// starts the executable again before it closes the rest.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/interfaces.h"

namespace app {

class Restarter {
 public:
  using Hook = std::function<void(const std::string& reason)>;

  // `cancel` ends the process context.
  explicit Restarter(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  Restarter(const Restarter&) = delete;
  Restarter& operator=(const Restarter&) = delete;

  // requestRestart: the beforeRestart hook (when set) with the reason, then
  // the flag, then the cancellation. Always succeeds; overlapping requests
  // each run the hook, and the first cancellation ends the process.
  base::Status Request(const std::string& reason);
  // The bindings appRestart ("restart") and updaterRestart ("update").
  std::function<base::Status()> Bind(std::string reason);
  // Installs the beforeRestart hook; a concurrent request sees either no
  // hook or this one.
  void SetBeforeRestart(Hook hook);
  bool Requested() const { return requested_.load(); }

 private:
  base::CancelFunc cancel_;
  std::atomic<std::shared_ptr<const Hook>> hook_;
  std::atomic<bool> requested_{false};
};

// The calls ended as a hang-up ends them (BYE, CANCEL, or 480 to a caller
// still ringing), waiting at most `limit` for the far ends; their ends
// reach the App and its pages at once. A restart runs it before the pages
// are closed, so that they hear how each call ended.
void EndCallsAtExit(core::Telephony* tel, std::chrono::milliseconds limit);

// shutdown: on the installed telephony (none: nothing happens), within
// `limit` in all: EndCallsAtExit, which hangs up every call and waits for
// the far ends for at most two thirds of it, then Unregister; a failure or
// a timeout of the latter is logged as "退出注销失败".
void UnregisterAtExit(core::Telephony* tel, std::chrono::milliseconds limit = std::chrono::seconds(3));

// spawnNewProcessIfRequested: with `requested` set, logs, runs `release`
// (the single-instance lock) and starts `exe` with `args`, each passed
// through protocol::StripPassword: a launch link's password is in the
// settings by now and must not show in the successor's command line.
// Returns the successor's process id when one was started.
std::optional<pid_t> SpawnNewProcessIfRequested(bool requested, const std::filesystem::path& exe,
                                                const std::function<void()>& release,
                                                const std::vector<std::string>& args);

}  // namespace app
