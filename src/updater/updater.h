#pragma once
// The self-updater: learns of new releases from the update site (on a
// schedule, on request, or announced by a front end), downloads the one on
// offer beside the running executable, verifies it (SHA-256, executable
// format), swaps it in once no call is active and asks for a restart.
// Every status change is published as "system.update".
//
// Files beside the executable E: E.new.tmp while the body arrives, E.new
// once verified, E.old the previous executable after a swap; Cleanup at
// the next start removes all three.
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
  // Removes E.old, E.new and E.new.tmp.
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
  base::Status replaceExe();
  void fail(const std::string& userText);

  core::UpdateStatus snapshotLocked() const;
  void publish(const core::UpdateStatus& st);
  void publishStatus() { publish(Status()); }

  Options opts_;
  std::string exePath_;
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
