#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logx/crash.h"
#include "logx/log.h"
#include "testutil.h"

namespace {

using logxtest::Exists;
using logxtest::ReadAll;
using logxtest::RunChild;
using logxtest::TempDir;
using logxtest::WriteAll;

void NullStderr() {
  int fd = ::open("/dev/null", O_WRONLY);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

std::vector<std::string> CrashArchives(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("crash-")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void SetMtime(const std::string& path, std::time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

const std::regex kHeader("=== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d sip-phone 1\\.0 linux/amd64 pid=1 ===\n");

TEST(HasCrashContent, Table) {
  EXPECT_FALSE(logx::hasCrashContent(""));
  EXPECT_FALSE(logx::hasCrashContent("=== 2024-01-01 10:00:00 x ===\n\n  \r\n=== 2024-01-02 y ===\n"));
  EXPECT_FALSE(logx::hasCrashContent("  === indented header ===\t\n"));
  EXPECT_TRUE(logx::hasCrashContent("=== h ===\nfatal signal 11 (SIGSEGV)\n"));
  EXPECT_TRUE(logx::hasCrashContent("===\n"));  // not the header prefix "=== "
  EXPECT_TRUE(logx::hasCrashContent("no newline at end"));
}

TEST(ArchivePreviousCrash, Cases) {
  TempDir dir;
  std::string crash = dir / "crash.log";
  // Missing: nothing to keep.
  EXPECT_EQ(logx::archivePreviousCrash(crash, dir.path()), std::make_pair(std::string(), false));
  // Headers only: not archived, overwritten.
  WriteAll(crash, "=== 2024-01-01 10:00:00 a ===\n\n");
  EXPECT_EQ(logx::archivePreviousCrash(crash, dir.path()), std::make_pair(std::string(), false));
  EXPECT_TRUE(CrashArchives(dir.path()).empty());
  // A report: archived under its modification time.
  WriteAll(crash, "=== 2024-01-01 10:00:00 a ===\nfatal signal 11\n");
  std::time_t t = 1700000000;
  SetMtime(crash, t);
  std::string want = dir / ("crash-" + Stamp(t) + ".log");
  EXPECT_EQ(logx::archivePreviousCrash(crash, dir.path()), std::make_pair(want, false));
  EXPECT_FALSE(Exists(crash));
  EXPECT_EQ(ReadAll(want), "=== 2024-01-01 10:00:00 a ===\nfatal signal 11\n");
  // Cannot be moved (the archive name is taken by a folder that is not
  // empty): stays in place, append.
  WriteAll(crash, "panic\n");
  SetMtime(crash, t + 60);
  std::string blocked = dir / ("crash-" + Stamp(t + 60) + ".log");
  std::filesystem::create_directories(blocked + "/inner");
  EXPECT_EQ(logx::archivePreviousCrash(crash, dir.path()), std::make_pair(std::string(), true));
  EXPECT_EQ(ReadAll(crash), "panic\n");
  // Unreadable (a folder): append, nothing archived.
  TempDir dir2;
  std::filesystem::create_directories(dir2 / "crash.log");
  EXPECT_EQ(logx::archivePreviousCrash(dir2 / "crash.log", dir2.path()), std::make_pair(std::string(), true));
}

TEST(PruneCrashArchives, KeepsNineGreatestNames) {
  TempDir dir;
  for (int i = 10; i < 22; ++i) WriteAll(dir / ("crash-20240101-0000" + std::to_string(i) + ".log"), "x");
  WriteAll(dir / "crash.log", "h");
  WriteAll(dir / "crash-notes.txt", "n");
  logx::pruneCrashArchives(dir.path());
  auto left = CrashArchives(dir.path());
  ASSERT_EQ(left.size(), 10u);  // nine archives and the .txt
  EXPECT_EQ(left.front(), "crash-20240101-000013.log");
  EXPECT_EQ(left[8], "crash-20240101-000021.log");
  EXPECT_TRUE(Exists(dir / "crash.log"));

  TempDir few;
  for (int i = 0; i < 9; ++i) WriteAll(few / ("crash-2024010" + std::to_string(i) + "-000000.log"), "x");
  logx::pruneCrashArchives(few.path());
  EXPECT_EQ(CrashArchives(few.path()).size(), 9u);
}

TEST(InstallCrashHandler, CrashReportArchivedAtNextStart) {
  TempDir dir;
  std::string folder = dir / "logs/deep";
  int st = RunChild([&] {
    auto r = logx::InstallCrashHandler(folder, "sip-phone 1.0 linux/amd64 pid=1");
    if (r.err || r.crashLog != folder + "/crash.log" || !r.archived.empty()) return 10;
    ::raise(SIGSEGV);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  std::string report = ReadAll(folder + "/crash.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, kHeader)) << report;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_NE(report.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
  EXPECT_EQ(logxtest::Mode(folder), 0700u);
  EXPECT_EQ(logxtest::Mode(folder + "/crash.log"), 0600u);

  // Next start: the report is archived and a fresh log holds one header.
  std::string archivedName;
  st = RunChild([&] {
    auto r = logx::InstallCrashHandler(folder, "sip-phone 1.0 linux/amd64 pid=1");
    if (r.err || r.archived.empty()) return 11;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  auto archives = CrashArchives(folder);
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(ReadAll(folder + "/" + archives[0]), report);
  std::string fresh = ReadAll(folder + "/crash.log");
  EXPECT_TRUE(std::regex_match(fresh, kHeader)) << fresh;

  // A clean run left only its header: the next start overwrites it.
  st = RunChild([&] { return logx::InstallCrashHandler(folder, "sip-phone 1.0 linux/amd64 pid=1").err ? 12 : 0; });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(CrashArchives(folder).size(), 1u);
  EXPECT_TRUE(std::regex_match(ReadAll(folder + "/crash.log"), kHeader));
}

TEST(InstallCrashHandler, UncaughtExceptionIsReported) {
  TempDir dir;
  int st = RunChild([&] {
    if (logx::InstallCrashHandler(dir.path(), "sip-phone 1.0 linux/amd64 pid=1").err) return 10;
    // Thrown on a thread of its own: nothing catches it there.
    std::thread([] { throw std::runtime_error("致命问题"); }).join();
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGABRT);
  std::string report = ReadAll(dir / "crash.log");
  EXPECT_NE(report.find("terminate called after throwing"), std::string::npos) << report;
  EXPECT_NE(report.find(": 致命问题"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
}

TEST(InstallCrashHandler, UnmovableCrashLogGetsHeaderAppended) {
  TempDir dir;
  WriteAll(dir / "crash.log", "=== old ===\npanic: x\n");
  std::time_t t = 1700000000;
  SetMtime(dir / "crash.log", t);
  std::filesystem::create_directories(dir / ("crash-" + Stamp(t) + ".log/inner"));
  int st = RunChild([&] {
    auto r = logx::InstallCrashHandler(dir.path(), "sip-phone 1.0 linux/amd64 pid=1");
    return (r.err || !r.archived.empty()) ? 10 : 0;
  });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string text = ReadAll(dir / "crash.log");
  ASSERT_TRUE(text.starts_with("=== old ===\npanic: x\n=== ")) << text;
  EXPECT_TRUE(std::regex_match(text.substr(21), kHeader)) << text;
}

TEST(InstallCrashHandler, HeaderMasksLaunchLinkPassword) {
  TempDir dir;
  int st = RunChild([&] {
    return logx::InstallCrashHandler(dir.path(), "sip-phone 1.0 args=[sip://1001:p;w\"x@reg.example.com]").err ? 10 : 0;
  });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string text = ReadAll(dir / "crash.log");
  EXPECT_NE(text.find(" sip-phone 1.0 args=[sip://1001:***脱敏***@reg.example.com] ===\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("p;w"), std::string::npos);
}

TEST(InstallCrashHandler, FolderErrors) {
  TempDir dir;
  WriteAll(dir / "file", "x");
  auto r = logx::InstallCrashHandler(dir / "file/logs", "d");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("创建日志目录失败: ")) << r.err.Message();
  EXPECT_TRUE(r.crashLog.empty());
  // crash.log is a folder with a report inside: cannot be read, cannot be opened.
  std::filesystem::create_directories(dir / "logs/crash.log");
  r = logx::InstallCrashHandler(dir / "logs", "d");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("打开崩溃记录文件失败: ")) << r.err.Message();
  EXPECT_EQ(r.crashLog, dir / "logs/crash.log");
}

TEST(RedirectStderr, WithConsoleNothingChanges) {
  TempDir dir;
  int st = RunChild([&] {
    if (!logx::stderrUsable()) return 10;
    logx::redirectStderr(dir.path());
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(Exists(dir / "stderr.log"));
}

TEST(RedirectStderr, WithoutConsoleCapturesAndTrims) {
  struct {
    std::size_t before;
    std::size_t after;
  } cases[] = {{2 * 1024 * 1024, 6}, {1024 * 1024, 1024 * 1024 + 6}, {0, 6}};
  for (const auto& c : cases) {
    TempDir dir;
    if (c.before > 0) WriteAll(dir / "stderr.log", std::string(c.before, 'o'));
    int st = RunChild([&] {
      NullStderr();
      if (logx::stderrUsable()) return 10;
      logx::redirectStderr(dir.path());
      std::fputs("new\n", stderr);
      ::write(STDERR_FILENO, "x\n", 2);
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string text = ReadAll(dir / "stderr.log");
    EXPECT_EQ(text.size(), c.after) << "before " << c.before;
    EXPECT_TRUE(text.ends_with("new\nx\n"));
    if (c.before == 0) {
      EXPECT_EQ(logxtest::Mode(dir / "stderr.log"), 0600u);
    }
  }
}

TEST(RedirectStderr, ClosedDescriptorTwoIsCaptured) {
  TempDir dir;
  int st = RunChild([&] {
    ::close(STDERR_FILENO);
    if (logx::stderrUsable()) return 10;
    logx::redirectStderr(dir.path());
    std::fputs("captured\n", stderr);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(ReadAll(dir / "stderr.log"), "captured\n");
}

TEST(RedirectStderr, LoggerConsoleKeepsStderrOfInit) {
  TempDir dir;
  std::string console = dir / "console.txt";
  int st = RunChild([&] {
    int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    if (!logx::Init("info", "", false, true)) return 10;
    NullStderr();
    logx::redirectStderr(dir.path());
    logx::Info("控制台行");
    std::fputs("程序自己的输出\n", stderr);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(ReadAll(console).find("msg=控制台行"), std::string::npos);
  EXPECT_EQ(ReadAll(dir / "stderr.log"), "程序自己的输出\n");
}

}  // namespace
