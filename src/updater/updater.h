#pragma once
// The self-updater: learns of new releases from the update site (on a
// schedule, on request, or announced by a front end), downloads the one on
// offer beside the running executable, verifies it (SHA-256, executable
// format), swaps it in once no call is active and asks for a restart.
// Every status change is published as "system.update".
//
// Files beside the executable E, named for the instance slot S so that the
// slots sharing E never touch each other's (".S" is left out for slot 0):
// E.new.S.tmp.<random> while the body arrives (created new, 0700), E.new.S
// once verified, E.old.S the previous executable after a swap (a hard link
// or a copy made before the new build is renamed over E, so E is always
// one whole build). The staged file's SHA-256 is taken again, from the
// disk, right before the swap. Cleanup at the slot's next start removes
// that slot's files only.
//
// Tasks: the check loop (long-lived, from Start until the process context
// ends or Close), one download task per Download, and the poll timer while
// an installation waits for the end of a call. `mu_` guards the status,
// `checkMu_` the site settings; neither is held during a request, a file
// operation, a callback or a publication, nor the two together.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/executor.h"
#include "base/task.h"
#include "core/bus.h"
#include "core/interfaces.h"
#include "updater/http.h"

namespace updater {

struct Options {
  std::shared_ptr<core::Bus> Bus;  // none: nothing is published
  std::string ExePath;             // empty: this process's executable
  std::function<base::Status()> Restart;
  std::function<void(const core::UpdateInfo&)> OnInstalled;
  std::function<bool()> IsBusy;  // none: never busy
  std::shared_ptr<updater::HTTPClient> HTTPClient;  // none: NewHTTPClient()
  std::chrono::milliseconds Timeout{0};              // one whole download; ≤ 0: 10 minutes
  std::chrono::milliseconds WaitInterval{0};         // poll while a call is active; ≤ 0: 2 s
  int Slot = 0;                                      // the instance slot whose files these are
  // Called by the swap after each of its steps ("backed-up", "replaced");
  // tests stop there to look at what a crash would leave.
  std::function<void(const std::string& step)> SwapStep;
};

class Updater final : public core::Updater {
 public:
  static std::shared_ptr<Updater> New(Options opts);
  ~Updater() override;

  base::Status Apply() override;
  void Cancel() override;
  std::pair<core::CheckResult, base::Error> CheckNow(const base::ContextPtr& ctx) override;
  base::Status Download() override;
  base::Status Notify(const core::UpdateInfo& info) override;
  void SetUpdateConfig(const core::SiteConfigSnapshot& site) override;
  core::UpdateStatus Status() override;

  // Starts the check loop once, until `ctx` ends.
  void Start(const base::ContextPtr& ctx);
  // Removes this slot's E.old.S, E.new.S and E.new.S.tmp.* (for slot 0
  // also an E.new.tmp of an earlier build).
  void Cleanup();
  // Ends the check loop, a running download and a pending wait, and waits
  // for their tasks (bounded).
  void Close();

  const std::string& ExePath() const { return exePath_; }

 private:
  explicit Updater(Options opts);

  // Release check.
  void checkLoop(const base::ContextPtr& ctx);
  std::pair<core::CheckResult, base::Error> querySite(const base::ContextPtr& ctx, const core::SiteConfigSnapshot& site);

  // Download and installation.
  void runDownload(const base::ContextPtr& ctx, const core::UpdateInfo& info);
  base::Status download(const base::ContextPtr& ctx, const core::UpdateInfo& info);
  void setProgress(std::int64_t downloaded);
  void pollIdle(const base::ContextPtr& stop);
  base::Status applyNow();
  base::Status replaceExe(const core::UpdateInfo& info);
  void fail(const std::string& userText);

  core::UpdateStatus snapshotLocked() const;
  void publish(const core::UpdateStatus& st);
  void publishStatus() { publish(Status()); }

  Options opts_;
  std::string exePath_;
  std::string staged_, backup_, tmpPrefix_;  // E.new.S, E.old.S, E.new.S.tmp.
  std::chrono::milliseconds waitInterval_;

  mutable std::mutex mu_;
  std::string phase_ = "idle";
  core::UpdateInfo info_;
  std::string host_;
  std::int64_t downloaded_ = 0, total_ = 0;
  double progress_ = 0;
  bool waitingCall_ = false, applying_ = false;
  std::string errMsg_;
  base::CancelFunc cancel_;
  base::CancelFunc stopWait_;
  std::chrono::steady_clock::time_point lastPublish_{};
  double lastProgress_ = 0;

  std::mutex checkMu_;
  core::SiteConfigSnapshot site_;
  std::string lastNotified_;
  bool started_ = false;
  bool kicked_ = false;
  std::condition_variable kickCv_;
  base::ContextPtr loopCtx_;
  base::CancelFunc stopLoop_;

  base::Task loop_;
  base::TaskGroup tasks_{"updater"};
};

// The user's text for a failure of a check, a download or an installation.
std::string FriendlyError(const base::Error& err);
// The check request's address for `site` and the current version.
std::string CheckURL(const core::SiteConfigSnapshot& site, const std::string& version);
// The file's SHA-256 as 64 lower-case hexadecimal digits, read in chunks.
base::Result<std::string> FileSHA256(const std::string& path);

}  // namespace updater
