#pragma once
// The call history while its database is still opening.
//
// Start-up opens the stores on tasks of their own (creating or upgrading a
// database waits for the disk) and hands the App this stand-in at once, so
// that a call starting meanwhile loses none of its records:
//
//   auto log = std::make_shared<app::PendingCallLog>();
//   theApp->SetCallLog(log);
//   task: log->Opened(calllog::Store::Open(path) or nullptr on failure);
//
// Records (Start, MarkAnswered, Finish) that arrive before the outcome wait
// here in order, at most `maxPending` of them, and go to the store as soon as
// it is open; when the open failed they are dropped, as the App drops them
// without a call history. Queries wait for the outcome and answer
// ErrCallLogUnavailable without a store. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/interfaces.h"

namespace app {

class PendingCallLog final : public core::CallLog {
 public:
  explicit PendingCallLog(std::size_t maxPending = 256);

  // The open's outcome, given once: the store, or null when it failed. The
  // records that waited reach the store before any later one.
  void Opened(std::shared_ptr<core::CallLog> store);
  // Waits for the outcome: the store, or null.
  std::shared_ptr<core::CallLog> Store();

  base::Result<int> Clear() override;
  // Waits for the outcome and closes the store, if any.
  base::Status Close() override;
  base::Result<int> Delete(const std::vector<std::string>& callIds) override;
  void Finish(const std::string& callId, core::TimePoint endedAt, const std::string& reason, bool missed) override;
  void MarkAnswered(const std::string& callId, core::TimePoint at) override;
  base::Result<core::CallLogPage> Query(const core::CallLogFilter& filter) override;
  void Start(const core::CallRecord& rec) override;

 private:
  using Write = std::function<void(core::CallLog&)>;
  void write(Write w);

  const std::size_t maxPending_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;
  std::shared_ptr<core::CallLog> store_;
  std::vector<Write> pending_;
};

}  // namespace app
