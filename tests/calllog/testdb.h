/*
 * Gives tests a scratch folder that disappears with its owner and a direct SQLite connection that
 * reports failed opens and bad SQL as exceptions. Single-value queries return marker values when
 * there is no row, so they fit straight into an assertion. The reopen check uses such a connection
 * as an outside observer, reading a counter before and after a callback runs.
 */
#pragma once
// Test helpers: a private temporary folder and a second, raw connection for
// setting up and inspecting database files behind the store's back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testdb {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "stores-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the name is only final, and worth copying, after
    // this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(m + " in " + sql);
    }
  }
  std::int64_t Int(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    // No row leaves -1, whereas a row holding SQL NULL reads as 0.
    std::int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    std::string v = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto p = sqlite3_column_text(st, 0);
      v = p ? reinterpret_cast<const char*>(p) : "<null>";
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Opening (and closing) a store on an up-to-date database commits nothing:
// no write, so no wait for the disk. reopen opens and closes the store.
template <class Reopen>
void ExpectReopenCommitsNothing(const std::string& path, Reopen reopen) {
  // data_version moves only for commits by other connections and is comparable only within one
  // connection, so the same watcher must make both readings.
  Raw watcher(path);
  const auto before = watcher.Int("PRAGMA data_version");
  reopen();
  EXPECT_EQ(watcher.Int("PRAGMA data_version"), before) << "the open of an up-to-date database committed a change";
}

}  // namespace testdb
