#pragma once
// The call-history store: one row per call in "call-log.db".
//
// All database work runs on the store's one worker (a serial queue on the
// executor) in queue order. Start, MarkAnswered and Finish (the call flow)
// are offered to the queue without waiting and dropped with a warning when
// it is full; Query, Delete and Clear wait for their result.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "sqlitedb/sqlite.h"

namespace calllog {

// "通话记录已关闭"
const base::Error& ErrCallLogClosed();

inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr int kSchemaVersion = 2;

class Store final : public core::CallLog {
 public:
  // Opens (creating when missing) the database at `path`.
  static base::Result<std::shared_ptr<Store>> Open(const std::string& path);
  ~Store() override;

  base::Result<int> Clear() override;
  base::Status Close() override;
  // On a failure part-way, the slices deleted before stay deleted; their
  // count is logged with the error (the interface returns only the error).
  base::Result<int> Delete(const std::vector<std::string>& callIds) override;
  void Finish(const std::string& callId, core::TimePoint endedAt, const std::string& reason, bool missed) override;
  void MarkAnswered(const std::string& callId, core::TimePoint at) override;
  base::Result<core::CallLogPage> Query(const core::CallLogFilter& filter) override;
  void Start(const core::CallRecord& rec) override;

  // Delete with the partial count kept beside the error.
  std::pair<int, base::Error> DeleteCounted(const std::vector<std::string>& callIds);

  Store(sqlite3* db);  // use Open

 private:
  void post(sqlitedb::Worker::Op op) { ops_.Post(std::move(op)); }
  base::Status submit(sqlitedb::Worker::Op op) { return ops_.Submit(std::move(op)); }

  sqlite3* db_;
  sqlitedb::Worker ops_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

// The first 256 code points.
std::string truncate(std::string_view text);

}  // namespace calllog
