/*
 * Turns each record into a closure that runs against the store once there is one. Until Opened
 * sets settled_, write queues the closures in pending_; afterwards it passes them straight to
 * store_. Opened replays the queue and publishes the store under one mutex, then wakes the readers
 * blocked in Store. Query, Delete, Clear and Close therefore return only after Opened was called,
 * even if with null.
 */
#include "app/pending_calllog.h"

#include <utility>

#include "core/errors.h"
#include "logx/log.h"

namespace app {

PendingCallLog::PendingCallLog(std::size_t maxPending) : maxPending_(maxPending) {}

void PendingCallLog::Opened(std::shared_ptr<core::CallLog> store) {
  std::lock_guard lk(mu_);
  if (settled_) return;
  // Replayed under the lock: a record arriving now waits for these, and the
  // store only queues each one.
  if (store) {
    for (auto& w : pending_) w(*store);
  }
  pending_.clear();
  store_ = std::move(store);
  settled_ = true;
  cv_.notify_all();
}

std::shared_ptr<core::CallLog> PendingCallLog::Store() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return settled_; });
  return store_;
}

void PendingCallLog::write(Write w) {
  std::shared_ptr<core::CallLog> store;
  {
    std::lock_guard lk(mu_);
    if (!settled_) {
      // A full queue keeps its oldest records: with maxPending_ 2 and two waiting, the third write
      // is the one lost.
      if (pending_.size() >= maxPending_) {
        logx::Warn("通话记录写入队列已满，本次写入被丢弃");
        return;
      }
      pending_.push_back(std::move(w));
      return;
    }
    store = store_;
  }
  // Runs outside mu_, so a slow store does not hold up other callers.
  if (store) w(*store);
}

void PendingCallLog::Start(const core::CallRecord& rec) {
  // Captured by value, since the closure may run after the caller's argument is gone.
  write([rec](core::CallLog& s) { s.Start(rec); });
}

void PendingCallLog::MarkAnswered(const std::string& callId, core::TimePoint at) {
  write([callId, at](core::CallLog& s) { s.MarkAnswered(callId, at); });
}

void PendingCallLog::Finish(const std::string& callId, core::TimePoint endedAt, const std::string& reason,
                            bool missed) {
  write([callId, endedAt, reason, missed](core::CallLog& s) { s.Finish(callId, endedAt, reason, missed); });
}

base::Result<core::CallLogPage> PendingCallLog::Query(const core::CallLogFilter& filter) {
  if (auto s = Store()) return s->Query(filter);
  return base::Fail(core::ErrCallLogUnavailable());
}

base::Result<int> PendingCallLog::Delete(const std::vector<std::string>& callIds) {
  if (auto s = Store()) return s->Delete(callIds);
  return base::Fail(core::ErrCallLogUnavailable());
}

base::Result<int> PendingCallLog::Clear() {
  if (auto s = Store()) return s->Clear();
  return base::Fail(core::ErrCallLogUnavailable());
}

base::Status PendingCallLog::Close() {
  if (auto s = Store()) return s->Close();
  return base::Ok();
}

}  // namespace app
