#pragma once
// The SQLite plumbing shared by the call-history and address-book stores:
// a prepared-statement wrapper that only ever binds values, the open and
// pragma steps, the time conversion of stored columns, and the single worker
// that owns the connection.
//
// Threads: after Open, only the worker's jobs touch the connection, one at a
// time. Post and Submit may be called from any thread.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "base/error.h"
#include "base/executor.h"

namespace sqlitedb {

// The connection's current error as a base::Error (SQLite's own text).
base::Error SqlError(sqlite3* db);

// A prepared statement. Values are bound by position (1-based); no caller
// text is ever spliced into the SQL.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The prepare error, if any (every other call is then a no-op failure).
  const base::Error& PrepareError() const { return err_; }

  Stmt& Bind(int idx, std::string_view text);
  Stmt& Bind(int idx, std::int64_t v);

  // One step: true for a row, false when done; the error on failure.
  base::Result<bool> Step();
  // Runs to completion, ignoring rows.
  base::Status Exec();

  std::string Text(int col) const;
  std::int64_t Int(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  base::Error err_;
  base::Error bindErr_;
};

// Executes a script of one or more statements without bound values (fixed
// SQL of this module only).
base::Status ExecScript(sqlite3* db, const char* sql);

// Leaves the database's user_version at `version`, writing it only when it
// holds another value: an open that changes nothing writes nothing, so it
// waits for no disk sync.
base::Status SetUserVersion(sqlite3* db, int version);

// "?" and one ",?" for each further value.
std::string placeholders(std::size_t n);

// Consecutive slices of at most `size` items.
std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& items, std::size_t size);

// Opens the file with one connection, the busy timeout of 5000 ms and a
// check that the connection answers. Errors are the texts of `openStep` and
// `connectStep` followed by ": " and SQLite's reason; the handle is closed
// on every failure after it was created. A new database file is made 0600
// (its -wal, -shm and -journal files follow its mode), and an existing one
// or a companion with rights for others is narrowed to the owner's.
base::Result<sqlite3*> OpenDatabase(const std::string& path, std::string_view openStep,
                                    std::string_view connectStep);

// Stored times are Unix milliseconds of the system clock.
using TimePoint = std::chrono::system_clock::time_point;
// The zero time gives 0.
std::int64_t toMillis(TimePoint t);
// 0, and a time the clock cannot hold (beyond about 292 years from 1970),
// give the zero time.
TimePoint fromMillis(std::int64_t ms);

// journal_mode=WAL then synchronous=NORMAL; each failure is logged with
// `warnText` and the fields pragma and err.
void ApplyPragmas(sqlite3* db, std::string_view warnText);

// The single worker of a store: a serial queue on the executor (jobs run one
// at a time, in the order queued) with a bound of its own and the closing
// protocol of both stores: `mu` guards `closing` and every send, so nothing
// is ever queued once closing and everything queued before is still run.
class Worker {
 public:
  using Op = std::function<base::Status(sqlite3*)>;

  struct Texts {
    std::string opFailed;   // worker: a posted write failed
    std::string queueFull;  // post: queue full, write dropped
  };

  // At most `capacity` operations wait behind the one running.
  Worker(std::string name, std::size_t capacity, Texts texts, const base::Error& closedErr);
  ~Worker();

  // Hands over the connection; before the first Post or Submit.
  void Start(sqlite3* db);
  // Queues without waiting; dropped silently when closing, with the
  // queue-full warning when there is no room.
  void Post(Op op);
  // Queues (waiting for room) and waits for the result; the closed error
  // once closing.
  base::Status Submit(Op op);
  // Sets closing and waits until everything queued before has run.
  void Close();

 private:
  // Under mu_: hands `op` to the strand and counts it as waiting.
  bool queueLocked(Op op);

  sqlite3* db_ = nullptr;
  const std::size_t capacity_;
  Texts texts_;
  base::Error closedErr_;
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t waiting_ = 0;  // queued, not yet started
  bool closing_ = false;
  base::Strand ops_;  // last: drained before the rest goes
};

}  // namespace sqlitedb
