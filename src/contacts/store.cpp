/*
 * Keeps contacts in one SQLite table, with the SQL of each operation wrapped in a lambda and
 * handed to the worker. Because the caller blocks until the lambda has run, it may fill the
 * caller's locals by reference. Save and Merge run inside a transaction, while starring and
 * deleting go slice by slice without one and report how far they came. Open has to come first, and
 * Close ends the store for good.
 */
#include "contacts/store.h"

#include <set>

#include "core/errors.h"
#include "core/number.h"
#include "logx/log.h"

namespace contacts {

using sqlitedb::ExecScript;
using sqlitedb::Stmt;

const base::Error& ErrContactsClosed() {
  static const base::Error e = base::Error::New("通信录已关闭");
  return e;
}

namespace {

// Keys per statement, to stay below SQLite's limit on bound parameters: 1000 keys go as 400, 400
// and 200.
constexpr std::size_t kSlice = 400;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS contact ("
    " key TEXT PRIMARY KEY,"
    " number TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " note TEXT NOT NULL DEFAULT '',"
    " starred INTEGER NOT NULL DEFAULT 0,"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL);";
constexpr int kUserVersion = 1;

// created_at is absent from the update part, so a contact that is saved over keeps its first
// creation time.
constexpr const char* kUpsert =
    "INSERT INTO contact (key, number, name, note, starred, created_at, updated_at) VALUES (?,?,?,?,?,?,?)"
    " ON CONFLICT(key) DO UPDATE SET number = excluded.number, name = excluded.name, note = excluded.note,"
    " starred = excluded.starred, updated_at = excluded.updated_at";

// As kUpsert, but an import never clears a star.
constexpr const char* kMergeUpsert =
    "INSERT INTO contact (key, number, name, note, starred, created_at, updated_at) VALUES (?,?,?,?,?,?,?)"
    " ON CONFLICT(key) DO UPDATE SET number = excluded.number, name = excluded.name, note = excluded.note,"
    " starred = MAX(contact.starred, excluded.starred), updated_at = excluded.updated_at";

std::int64_t nowMillis() { return sqlitedb::toMillis(core::Clock::now()); }

base::Result<bool> existsTx(sqlite3* db, const std::string& key) {
  Stmt st(db, "SELECT 1 FROM contact WHERE key = ?");
  st.Bind(1, key);
  return st.Step();
}

base::Status upsert(sqlite3* db, const char* sql, const std::string& key, const core::Contact& c, std::int64_t now) {
  Stmt st(db, sql);
  st.Bind(1, key)
      .Bind(2, c.Number)
      .Bind(3, c.Name)
      .Bind(4, c.Note)
      .Bind(5, std::int64_t{c.Starred ? 1 : 0})
      .Bind(6, now)
      .Bind(7, now);
  return st.Exec();
}

// Runs `body` in one transaction: committed when it succeeds, rolled back
// on any error.
base::Status inTransaction(sqlite3* db, const std::function<base::Status()>& body) {
  if (auto st = ExecScript(db, "BEGIN"); !st) return st;
  auto st = body();
  // A failed COMMIT is rolled back too, so the connection is not left inside a transaction for the
  // next operation. The error that led here is returned; the result of ROLLBACK is dropped.
  if (st) st = ExecScript(db, "COMMIT");
  if (!st) (void)ExecScript(db, "ROLLBACK");
  return st;
}

}  // namespace

base::Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  auto db = sqlitedb::OpenDatabase(path, "打开通信录数据库失败", "连接通信录数据库失败");
  if (!db) return base::Fail(db.error());
  sqlitedb::ApplyPragmas(*db, "通信录数据库 PRAGMA 未生效（已忽略）");
  auto schema = ExecScript(*db, kSchema);
  if (schema) schema = sqlitedb::SetUserVersion(*db, kUserVersion);
  if (!schema) {
    // No Store owns the handle yet, so it is closed here; once the Store is constructed, Close
    // does it.
    sqlite3_close(*db);
    return base::Fail(base::Error::Step("初始化通信录表失败", schema.error()));
  }
  auto store = std::make_shared<Store>(*db);
  store->ops_.Start(*db);
  return store;
}

Store::Store(sqlite3* db)
    : db_(db),
      ops_("contacts", kQueueCapacity, {"通信录数据库操作失败", "通信录写入队列已满，本次写入被丢弃"},
           ErrContactsClosed()) {}

Store::~Store() { (void)Close(); }

// The work runs once: later callers, the destructor among them, get the remembered result, and one
// arriving during the first close waits for it. The worker is closed before the handle because its
// operations use that handle.
base::Status Store::Close() {
  std::call_once(closeOnce_, [this] {
    ops_.Close();
    if (sqlite3_close(db_) != SQLITE_OK) closeErr_ = base::Fail(sqlitedb::SqlError(db_));
  });
  return closeErr_;
}

base::Result<std::vector<core::Contact>> Store::List() {
  std::vector<core::Contact> out;
  auto st = submit([&](sqlite3* db) -> base::Status {
    Stmt sel(db, "SELECT number, name, note, starred, updated_at FROM contact ORDER BY key");
    for (;;) {
      // Three outcomes: an error ends the listing and discards the rows read so far, false means
      // no more rows, true gives one row.
      auto r = sel.Step();
      if (!r) return base::Fail(r.error());
      if (!*r) return base::Ok();
      core::Contact c;
      c.Number = sel.Text(0);
      c.Name = sel.Text(1);
      c.Note = sel.Text(2);
      c.Starred = sel.Int(3) != 0;
      c.UpdatedAt = sqlitedb::fromMillis(sel.Int(4));
      out.push_back(std::move(c));
    }
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// An empty old key means a new contact. With equal keys the row is written in place, or inserted
// if absent, without a clash check. With different keys the new one must be free; then the old row
// is deleted and another inserted, which gets a fresh created_at.
base::Status Store::Save(const std::string& previousNumber, const core::Contact& c) {
  const std::string newKey = core::ContactKey(c.Number);
  if (newKey.empty()) return base::Fail(core::ErrEmptyNumber());
  const std::string oldKey = core::ContactKey(previousNumber);
  return submit([&](sqlite3* db) {
    return inTransaction(db, [&]() -> base::Status {
      if (oldKey != newKey) {
        auto exists = existsTx(db, newKey);
        if (!exists) return base::Fail(exists.error());
        if (*exists) return base::Fail(core::ErrContactExists());
        if (!oldKey.empty()) {
          Stmt del(db, "DELETE FROM contact WHERE key = ?");
          del.Bind(1, oldKey);
          if (auto r = del.Exec(); !r) return r;
        }
      }
      return upsert(db, kUpsert, newKey, c, nowMillis());
    });
  });
}

std::pair<int, base::Error> Store::SetStarredCounted(const std::vector<std::string>& keys, bool on) {
  if (keys.empty()) return {0, {}};
  int total = 0;
  auto st = submit([&](sqlite3* db) -> base::Status {
    for (const auto& slice : sqlitedb::chunks(keys, kSlice)) {
      Stmt up(db, "UPDATE contact SET starred = ?, updated_at = ? WHERE key IN (" +
                      sqlitedb::placeholders(slice.size()) + ")");
      up.Bind(1, std::int64_t{on ? 1 : 0}).Bind(2, nowMillis());
      for (std::size_t k = 0; k < slice.size(); ++k) up.Bind(static_cast<int>(k + 3), slice[k]);
      if (auto r = up.Exec(); !r) return r;
      // Covers only the statement just run, so it is read before the next slice. Keys without a
      // row add nothing; rows already in the wanted state do count.
      total += sqlite3_changes(db);
    }
    return base::Ok();
  });
  // With 1000 keys and a failure in the third slice, total holds the rows changed for the first
  // 800 keys, beside the error.
  return {total, st ? base::Error() : st.error()};
}

base::Result<int> Store::SetStarred(const std::vector<std::string>& keys, bool on) {
  auto [n, err] = SetStarredCounted(keys, on);
  if (err) return base::Fail(err);
  return n;
}

std::pair<int, base::Error> Store::DeleteCounted(const std::vector<std::string>& keys) {
  if (keys.empty()) return {0, {}};
  int total = 0;
  auto st = submit([&](sqlite3* db) -> base::Status {
    for (const auto& slice : sqlitedb::chunks(keys, kSlice)) {
      Stmt del(db, "DELETE FROM contact WHERE key IN (" + sqlitedb::placeholders(slice.size()) + ")");
      for (std::size_t k = 0; k < slice.size(); ++k) del.Bind(static_cast<int>(k + 1), slice[k]);
      if (auto r = del.Exec(); !r) return r;
      total += sqlite3_changes(db);
    }
    return base::Ok();
  });
  return {total, st ? base::Error() : st.error()};
}

base::Result<int> Store::Delete(const std::vector<std::string>& keys) {
  auto [n, err] = DeleteCounted(keys);
  if (err) return base::Fail(err);
  return n;
}

base::Result<int> Store::Clear() {
  int n = 0;
  auto st = submit([&](sqlite3* db) -> base::Status {
    if (auto r = ExecScript(db, "DELETE FROM contact"); !r) return r;
    // Read on the worker, before another operation can change the connection's count.
    n = sqlite3_changes(db);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return n;
}

// Contacts whose number gives an empty key are skipped and counted nowhere. A key met again in the
// list counts as updated, and the later entry overwrites the earlier one except for a star already
// set. With B stored, the list A, B, A gives (1, 2).
base::Result<std::pair<int, int>> Store::Merge(const std::vector<core::Contact>& list) {
  if (list.empty()) return std::pair<int, int>{0, 0};
  int added = 0, updated = 0;
  auto st = submit([&](sqlite3* db) {
    return inTransaction(db, [&]() -> base::Status {
      // One time for the whole import, so the rows it writes carry the same updated_at.
      const std::int64_t now = nowMillis();
      std::set<std::string> seen;
      for (const auto& c : list) {
        const std::string key = core::ContactKey(c.Number);
        if (key.empty()) continue;
        if (seen.contains(key)) {
          ++updated;
        } else {
          auto exists = existsTx(db, key);
          if (!exists) return base::Fail(exists.error());
          ++(*exists ? updated : added);
          seen.insert(key);
        }
        if (auto r = upsert(db, kMergeUpsert, key, c, now); !r) return r;
      }
      return base::Ok();
    });
  });
  if (!st) return base::Fail(st.error());
  return std::pair<int, int>{added, updated};
}

}  // namespace contacts
