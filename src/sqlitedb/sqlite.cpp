#include "sqlitedb/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "logx/log.h"

namespace sqlitedb {

base::Error SqlError(sqlite3* db) {
  if (db == nullptr) return base::Error::New("out of memory");
  return base::Error::New(sqlite3_errmsg(db));
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
    err_ = SqlError(db);
    sqlite3_finalize(st_);
    st_ = nullptr;
  }
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

Stmt& Stmt::Bind(int idx, std::string_view text) {
  if (st_ && !bindErr_ &&
      sqlite3_bind_text64(st_, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    bindErr_ = SqlError(db_);
  }
  return *this;
}

Stmt& Stmt::Bind(int idx, std::int64_t v) {
  if (st_ && !bindErr_ && sqlite3_bind_int64(st_, idx, v) != SQLITE_OK) bindErr_ = SqlError(db_);
  return *this;
}

base::Result<bool> Stmt::Step() {
  if (!st_) return base::Fail(err_);
  if (bindErr_) return base::Fail(bindErr_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(SqlError(db_));
}

base::Status Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Ok();
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

base::Status ExecScript(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return base::Fail(base::Error::New(std::move(text)));
  }
  return base::Ok();
}

base::Status SetUserVersion(sqlite3* db, int version) {
  {
    Stmt read(db, "PRAGMA user_version");
    auto row = read.Step();
    if (!row) return base::Fail(row.error());
    if (*row && read.Int(0) == version) return base::Ok();
  }
  // A pragma takes no bound value; the number is ours.
  return ExecScript(db, fmt::format("PRAGMA user_version = {}", version).c_str());
}

std::string placeholders(std::size_t n) {
  std::string s;
  if (n == 0) return s;
  s.reserve(2 * n);
  s.push_back('?');
  for (std::size_t i = 1; i < n; ++i) s += ",?";
  return s;
}

std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& items, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < items.size(); i += size) {
    std::size_t end = std::min(items.size(), i + size);
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

namespace {

// The database and its companions hold the user's address book and calls:
// owner only. SQLite makes a new database with 0644 less the umask and its
// -wal, -shm and -journal files with the database's own mode, so the
// database is made 0600 before SQLite opens it, and files an older version
// left wider are narrowed. A failure is logged; the open goes on.
void keepPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (const std::string& p : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) == 0) continue;
    if (::chmod(p.c_str(), st.st_mode & 0600) != 0)
      logx::Warn("收紧数据库文件权限失败", {{"file", p}, {"err", std::string(std::strerror(errno))}});
  }
}

}  // namespace

base::Result<sqlite3*> OpenDatabase(const std::string& path, std::string_view openStep,
                                    std::string_view connectStep) {
  keepPrivate(path);
  sqlite3* db = nullptr;
  // A plain file name, not a URI: a data folder whose name holds '?', '#'
  // or '%' must still open the file it names.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Error cause = db ? SqlError(db) : base::Error::New(sqlite3_errstr(rc));
    sqlite3_close(db);
    return base::Fail(base::Error::Step(openStep, cause));
  }
  if (auto st = ExecScript(db, "PRAGMA busy_timeout = 5000"); !st) {
    sqlite3_close(db);
    return base::Fail(base::Error::Step(openStep, st.error()));
  }
  base::Error pingErr;
  {
    Stmt ping(db, "SELECT 1");
    if (auto r = ping.Step(); !r) pingErr = r.error();
  }
  if (pingErr) {
    sqlite3_close(db);
    return base::Fail(base::Error::Step(connectStep, pingErr));
  }
  return db;
}

std::int64_t toMillis(TimePoint t) {
  if (t == TimePoint{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromMillis(std::int64_t ms) {
  // A clock tick is finer than a millisecond, so the clock reaches only
  // about 292 years either side of 1970. A stored time beyond that (a
  // corrupt or edited row) cannot be an instant of a call: it reads as the
  // zero time, like an event that did not happen, and the row stays readable.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::max()).count();
  if (ms == 0 || ms > kLimit || ms < -kLimit) return TimePoint{};
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

void ApplyPragmas(sqlite3* db, std::string_view warnText) {
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (auto st = ExecScript(db, p); !st) logx::Warn(warnText, {{"pragma", p}, {"err", st.error()}});
  }
}

Worker::Worker(std::string name, std::size_t capacity, Texts texts, const base::Error& closedErr)
    : capacity_(capacity), texts_(std::move(texts)), closedErr_(closedErr), ops_(std::move(name)) {}

Worker::~Worker() { Close(); }

void Worker::Start(sqlite3* db) {
  std::lock_guard lk(mu_);
  db_ = db;
}

bool Worker::queueLocked(Op op) {
  ++waiting_;
  bool sent = ops_.Post([this, op = std::move(op)] {
    sqlite3* db;
    {
      std::lock_guard lk(mu_);
      --waiting_;
      db = db_;
    }
    room_.notify_one();
    if (auto st = op(db); !st) logx::Warn(texts_.opFailed, {{"err", st.error()}});
  });
  if (!sent) --waiting_;
  return sent;
}

void Worker::Post(Op op) {
  std::lock_guard lk(mu_);
  if (closing_) return;
  if (waiting_ >= capacity_ || !queueLocked(std::move(op))) logx::Warn(texts_.queueFull);
}

base::Status Worker::Submit(Op op) {
  auto reply = std::make_shared<std::promise<base::Status>>();
  auto fut = reply->get_future();
  {
    std::unique_lock lk(mu_);
    room_.wait(lk, [this] { return closing_ || waiting_ < capacity_; });
    if (closing_) return base::Fail(closedErr_);
    bool sent = queueLocked([op = std::move(op), reply](sqlite3* db) {
      reply->set_value(op(db));
      return base::Ok();
    });
    if (!sent) return base::Fail(closedErr_);
  }
  return fut.get();
}

void Worker::Close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
  }
  room_.notify_all();
  // No time bound: a write queued before the close is never lost.
  ops_.Close(std::chrono::milliseconds::max());
}

}  // namespace sqlitedb
