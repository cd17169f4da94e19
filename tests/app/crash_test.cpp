// kill -9 in the middle of a burst of call-history writes: the database
// opens cleanly afterwards and holds every call whose writes were seen
// committed before the kill.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "calllog/store.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// Runs the writer until it has reported at least `atLeast` committed calls,
// kills it with SIGKILL and gives every id it reported before dying.
std::vector<std::string> burstThenKill(const std::string& db, const std::string& prefix, std::size_t atLeast) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> args = {CALLLOG_BURST, db, prefix};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, CALLLOG_BURST, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }
  std::vector<std::string> ids;
  std::string buf;
  bool killed = false;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> killDelay(0, 4000);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (!killed && (ids.size() >= atLeast || std::chrono::steady_clock::now() > deadline)) {
      // A burst takes a few milliseconds; the kill lands somewhere inside
      // the next one, with writes queued, in progress and committed.
      std::this_thread::sleep_for(std::chrono::microseconds(killDelay(rng)));
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;  // the writer is gone and the pipe is drained
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
      ids.push_back(buf.substr(0, nl));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return ids;
}

struct Contents {
  std::string integrity;
  std::set<std::string> finished;  // calls with all three writes
  std::int64_t rows = 0;
};

// Reads the file behind the store's back.
Contents inspect(const std::string& db) {
  Contents c;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    c.integrity = sqlite3_errmsg(h);
    sqlite3_close(h);
    return c;
  }
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) {
      c.integrity += std::string(" ") + sqlite3_errmsg(h);
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  each("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
    c.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  });
  each("SELECT call_id, answered_at, ended_at FROM call_log", [&](sqlite3_stmt* st) {
    c.rows++;
    if (sqlite3_column_int64(st, 1) > 0 && sqlite3_column_int64(st, 2) > 0)
      c.finished.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  });
  sqlite3_close(h);
  return c;
}

TEST(CallLogCrash, KillDuringWriteBurstsLosesNoCommittedCall) {
  char tmpl[] = "/tmp/phone-crash-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string db = (dir / "call-log.db").string();

  // Three runs on the same file, each killed at another point; the later
  // runs start on what the earlier kills left behind.
  std::vector<std::string> committed;
  int round = 0;
  for (std::size_t atLeast : {40u, 200u, 600u}) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto ids = burstThenKill(db, fmt::format("r{}", round++), atLeast);
    ASSERT_GE(ids.size(), atLeast) << "the writer stopped reporting";
    committed.insert(committed.end(), ids.begin(), ids.end());

    auto c = inspect(db);
    EXPECT_EQ(c.integrity, "ok");
    std::size_t missing = 0;
    for (const auto& id : committed) missing += c.finished.count(id) == 0;
    EXPECT_EQ(missing, 0u) << "of " << committed.size() << " committed calls";
    // Writes in flight at the kill may or may not have landed.
    EXPECT_GE(c.rows, static_cast<std::int64_t>(committed.size()));
  }

  // The store itself opens the file and reads every committed call.
  auto store = calllog::Store::Open(db);
  ASSERT_TRUE(store) << store.error().Message();
  core::CallLogFilter f;
  f.Limit = 1;
  auto page = (*store)->Query(f);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_GE(page->Total, static_cast<int>(committed.size()));
  EXPECT_TRUE((*store)->Close());
  fs::remove_all(dir);
}

}  // namespace
