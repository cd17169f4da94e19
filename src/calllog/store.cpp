/*
 * Keeps call records as SQLite rows, which are added, marked answered and finished by separate
 * operations handed to one worker. Open prepares the table, closes leftover open rows and only
 * then starts the worker, so the sweep cannot touch a call of this run. Zero in answered_at or
 * ended_at means "not yet", and the updates test for it, so a repeated report changes nothing.
 * Posted operations carry copies of their arguments, while queries and deletions fill the waiting
 * caller's variables. Close stops the worker before it closes the database handle.
 */
#include "calllog/store.h"

#include <chrono>

#include "core/number.h"
#include "logx/log.h"

namespace calllog {

using sqlitedb::ApplyPragmas;
using sqlitedb::chunks;
using sqlitedb::ExecScript;
using sqlitedb::fromMillis;
using sqlitedb::OpenDatabase;
using sqlitedb::placeholders;
using sqlitedb::SqlError;
using sqlitedb::Stmt;
using sqlitedb::toMillis;

const base::Error& ErrCallLogClosed() {
  static const base::Error e = base::Error::New("通话记录已关闭");
  return e;
}

namespace {

constexpr std::size_t kMaxText = 256;
// SQLite limits the `?` parameters of one statement, so a long id list is deleted in slices: 1000
// ids run as 400, 400 and 200.
constexpr std::size_t kDeleteSlice = 400;

// IF NOT EXISTS leaves an existing table as it is, so a column added here must also be added to
// old tables, as ensureCallLogColumns does. The index serves the newest-first order of Query.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS call_log ("
    " call_id TEXT PRIMARY KEY,"
    " direction TEXT NOT NULL,"
    " remote TEXT NOT NULL,"
    " remote_name TEXT NOT NULL DEFAULT '',"
    " display_name TEXT NOT NULL DEFAULT '',"
    " started_at INTEGER NOT NULL,"
    " answered_at INTEGER NOT NULL DEFAULT 0,"
    " ended_at INTEGER NOT NULL DEFAULT 0,"
    " has_video INTEGER NOT NULL DEFAULT 0,"
    " missed INTEGER NOT NULL DEFAULT 0,"
    " reason TEXT NOT NULL DEFAULT '',"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_call_log_started ON call_log(started_at DESC);";
constexpr int kUserVersion = 2;

std::int64_t nowMillis() { return toMillis(core::Clock::now()); }

// Adds display_name to a table written before outgoing names were kept.
base::Status ensureCallLogColumns(sqlite3* db) {
  bool found = false;
  {
    Stmt st(db, "PRAGMA table_info(call_log)");
    for (;;) {
      auto r = st.Step();
      if (!r) return base::Fail(r.error());
      if (!*r) break;
      if (st.Text(1) == "display_name") found = true;
    }
  }
  if (found) return base::Ok();
  // SQLite accepts a NOT NULL column in ALTER TABLE only with a non-null default, which the old
  // rows then show.
  return ExecScript(db, "ALTER TABLE call_log ADD COLUMN display_name TEXT NOT NULL DEFAULT ''");
}

// Closes the rows an earlier run left open (crash, kill).
void sweepInterrupted(sqlite3* db) {
  // With two arguments MAX picks the larger value within the row: started 1000 and answered 4000
  // ends at 4000. An unanswered call ends at its start, with length zero, and counts as missed if
  // it was incoming.
  Stmt st(db,
          "UPDATE call_log SET ended_at = MAX(started_at, answered_at), reason = 'interrupted',"
          " missed = CASE WHEN direction = 'incoming' AND answered_at = 0 THEN 1 ELSE 0 END"
          " WHERE ended_at = 0");
  if (auto r = st.Exec(); !r) {
    logx::Warn("清扫上次未结束的通话记录失败", {{"err", r.error()}});
    return;
  }
  if (int n = sqlite3_changes(db); n > 0) logx::Info("已把上次运行遗留的通话记录标记为中断", {{"count", n}});
}

// number_key(text): the NormalizeNumber form of a stored number, the form
// the filter's keys have.
void numberKey(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // The text pointer is fetched before the byte count, since a conversion to text can change the
  // length. SQL NULL is treated as an empty string.
  const std::string key = core::NormalizeNumber(text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))
                                                     : std::string_view());
  // SQLITE_TRANSIENT makes SQLite copy the bytes, because `key` dies on return.
  sqlite3_result_text(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// " WHERE instr(remote, ?) > 0" for a non-empty filter: a case-sensitive
// substring test whose value is bound first; with keys, or a number whose
// key is among them, bound second as a JSON array.
std::string filterSQL(const core::CallLogFilter& f) {
  // Keys count only beside a non-empty Remote. bindFilter tests the same two conditions in the
  // same order; if one of them changes alone, values land on the wrong placeholders.
  if (f.Remote.empty()) return {};
  if (f.Keys.empty()) return " WHERE instr(remote, ?) > 0";
  return " WHERE (instr(remote, ?) > 0 OR number_key(remote) IN (SELECT value FROM json_each(?)))";
}

// Binds the filter's values from `first` on; the next free index.
int bindFilter(Stmt& st, const core::CallLogFilter& f, int first) {
  if (f.Remote.empty()) return first;
  st.Bind(first++, f.Remote);
  if (f.Keys.empty()) return first;
  // A key of bytes that are not UTF-8 matches nothing.
  st.Bind(first++, nlohmann::json(f.Keys).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // With Remote and Keys set and `first` 1, this returns 3, so Query binds LIMIT at 3 and OFFSET
  // at 4; without a filter they are 1 and 2.
  return first;
}

}  // namespace

std::string truncate(std::string_view text) { return core::TruncateRunes(text, kMaxText); }

base::Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  auto db = OpenDatabase(path, "打开通话记录数据库失败", "连接通话记录数据库失败");
  if (!db) return base::Fail(db.error());
  ApplyPragmas(*db, "通话记录数据库 PRAGMA 未生效（已忽略）");
  auto schema = ExecScript(*db, kSchema);
  if (schema) schema = sqlitedb::SetUserVersion(*db, kUserVersion);
  // Until a Store owns the handle, each failure has to close it here.
  if (!schema) {
    sqlite3_close(*db);
    return base::Fail(base::Error::Step("初始化通话记录表失败", schema.error()));
  }
  if (auto st = ensureCallLogColumns(*db); !st) {
    sqlite3_close(*db);
    return base::Fail(base::Error::Step("升级通话记录表失败", st.error()));
  }
  // The SQL from filterSQL calls number_key, so it is registered on this connection before a query
  // can run. SQLITE_DETERMINISTIC promises the same key for the same text.
  if (sqlite3_create_function_v2(*db, "number_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, numberKey, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    auto err = SqlError(*db);
    sqlite3_close(*db);
    return base::Fail(base::Error::Step("初始化通话记录表失败", err));
  }
  auto store = std::make_shared<Store>(*db);
  sweepInterrupted(*db);
  store->ops_.Start(*db);
  return store;
}

Store::Store(sqlite3* db)
    : db_(db),
      ops_("calllog", kQueueCapacity, {"通话记录数据库操作失败", "通话记录写入队列已满，本次写入被丢弃"},
           ErrCallLogClosed()) {}

Store::~Store() { (void)Close(); }

base::Status Store::Close() {
  // After an explicit Close, the destructor's call does no work and just gets the stored result; a
  // concurrent caller waits for the first one to finish.
  std::call_once(closeOnce_, [this] {
    ops_.Close();
    if (sqlite3_close(db_) != SQLITE_OK) closeErr_ = base::Fail(SqlError(db_));
  });
  return closeErr_;
}

void Store::Start(const core::CallRecord& rec) {
  post([r = rec](sqlite3* db) -> base::Status {
    // OR IGNORE keeps the first row when a call_id is reported twice, so a repeated start cannot
    // wipe an answer or end time already stored.
    Stmt st(db,
            "INSERT OR IGNORE INTO call_log (call_id, direction, remote, remote_name, display_name, started_at,"
            " answered_at, ended_at, has_video, missed, reason, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    st.Bind(1, truncate(r.CallID))
        .Bind(2, truncate(r.Direction))
        .Bind(3, truncate(r.Remote))
        .Bind(4, truncate(core::CleanDisplayName(r.RemoteName)))
        .Bind(5, truncate(r.DisplayName))
        .Bind(6, toMillis(r.StartedAt))
        .Bind(7, toMillis(r.AnsweredAt))
        .Bind(8, toMillis(r.EndedAt))
        .Bind(9, std::int64_t{r.HasVideo ? 1 : 0})
        .Bind(10, std::int64_t{r.Missed ? 1 : 0})
        .Bind(11, truncate(r.Reason))
        .Bind(12, nowMillis());
    return st.Exec();
  });
}

void Store::MarkAnswered(const std::string& callId, core::TimePoint at) {
  post([id = callId, ms = toMillis(at)](sqlite3* db) -> base::Status {
    // The first answer time stands: once answered_at is set, the row no longer matches.
    Stmt st(db, "UPDATE call_log SET answered_at = ? WHERE call_id = ? AND answered_at = 0");
    st.Bind(1, ms).Bind(2, id);
    return st.Exec();
  });
}

void Store::Finish(const std::string& callId, core::TimePoint endedAt, const std::string& reason, bool missed) {
  // An unset end time becomes the moment of this call, not the moment the worker gets to it.
  if (endedAt == core::TimePoint{}) endedAt = core::Clock::now();
  post([id = callId, ms = toMillis(endedAt), why = truncate(reason), missed](sqlite3* db) -> base::Status {
    Stmt st(db, "UPDATE call_log SET ended_at = ?, reason = ?, missed = ? WHERE call_id = ? AND ended_at = 0");
    st.Bind(1, ms).Bind(2, why).Bind(3, std::int64_t{missed ? 1 : 0}).Bind(4, id);
    if (auto r = st.Exec(); !r) return r;
    if (sqlite3_changes(db) == 0) logx::Debug("通话记录结束更新未命中（重复上报或开始记录缺失）", {{"callId", id}});
    return base::Ok();
  });
}

base::Result<core::CallLogPage> Store::Query(const core::CallLogFilter& filter) {
  const std::int64_t pageSize = filter.Limit <= 0 ? 50 : filter.Limit;
  core::CallLogPage page;
  // Count and page run in one worker operation, so no queued write comes between them and Total
  // fits the rows.
  auto st = submit([&](sqlite3* db) -> base::Status {
    const std::string where = filterSQL(filter);
    {
      Stmt count(db, "SELECT COUNT(*) FROM call_log" + where);
      bindFilter(count, filter, 1);
      auto r = count.Step();
      if (!r) return base::Fail(r.error());
      page.Total = *r ? static_cast<int>(count.Int(0)) : 0;
    }
    // rowid settles the order of calls with equal started_at; without it a row could show up on
    // two pages or on none.
    Stmt sel(db,
             "SELECT call_id, direction, remote, remote_name, display_name, started_at, answered_at, ended_at,"
             " has_video, missed, reason FROM call_log" +
                 where + " ORDER BY started_at DESC, rowid DESC LIMIT ? OFFSET ?");
    const int i = bindFilter(sel, filter, 1);
    // One row more than the page is asked for, to learn whether others follow: with 50, a 51st row
    // sets HasMore and is cut off below.
    sel.Bind(i, pageSize + 1);
    sel.Bind(i + 1, std::int64_t{filter.Offset});
    for (;;) {
      auto r = sel.Step();
      if (!r) return base::Fail(r.error());
      if (!*r) break;
      core::CallRecord rec;
      rec.CallID = sel.Text(0);
      rec.Direction = sel.Text(1);
      rec.Remote = sel.Text(2);
      rec.RemoteName = core::CleanDisplayName(sel.Text(3));
      rec.DisplayName = sel.Text(4);
      rec.StartedAt = fromMillis(sel.Int(5));
      rec.AnsweredAt = fromMillis(sel.Int(6));
      rec.EndedAt = fromMillis(sel.Int(7));
      rec.HasVideo = sel.Int(8) != 0;
      rec.Missed = sel.Int(9) != 0;
      rec.Reason = sel.Text(10);
      page.Records.push_back(std::move(rec));
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (static_cast<std::int64_t>(page.Records.size()) > pageSize) {
    page.HasMore = true;
    page.Records.resize(static_cast<std::size_t>(pageSize));
  }
  return page;
}

std::pair<int, base::Error> Store::DeleteCounted(const std::vector<std::string>& callIds) {
  if (callIds.empty()) return {0, {}};
  int total = 0;
  auto st = submit([&](sqlite3* db) -> base::Status {
    for (const auto& slice : chunks(callIds, kDeleteSlice)) {
      Stmt del(db, "DELETE FROM call_log WHERE call_id IN (" + placeholders(slice.size()) + ")");
      for (std::size_t k = 0; k < slice.size(); ++k) del.Bind(static_cast<int>(k + 1), slice[k]);
      if (auto r = del.Exec(); !r) return r;
      // Added up per slice, so after a failure `total` still holds what the earlier slices
      // removed. An id listed twice counts once, as its row is already gone.
      total += sqlite3_changes(db);
    }
    return base::Ok();
  });
  return {total, st ? base::Error() : st.error()};
}

base::Result<int> Store::Delete(const std::vector<std::string>& callIds) {
  auto [n, err] = DeleteCounted(callIds);
  if (err) {
    if (n > 0) logx::Warn("删除通话记录中途失败", {{"deleted", n}, {"err", err}});
    return base::Fail(err);
  }
  return n;
}

base::Result<int> Store::Clear() {
  int n = 0;
  auto st = submit([&](sqlite3* db) -> base::Status {
    if (auto r = ExecScript(db, "DELETE FROM call_log"); !r) return r;
    n = sqlite3_changes(db);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return n;
}

}  // namespace calllog
