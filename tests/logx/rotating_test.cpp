#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <fmt/format.h>
#include <cstdio>
#include <string>
#include <vector>

#include "logx/rotating.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

using logxtest::Exists;
using logxtest::ReadAll;
using logxtest::TempDir;

std::string Gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::gzclose(gz);
  return out;
}

std::vector<std::string> Rotating(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().string().ends_with(".rotating")) out.push_back(e.path().string());
  }
  return out;
}

TEST(RotatingFile, TenMebibyteBoundary) {
  TempDir dir;
  std::string path = dir / "sip-phone.log";
  logx::RotatingFile f(path);  // the real limit
  ASSERT_EQ(logx::kMaxLogSize, 10485760);
  ASSERT_TRUE(f.Open());
  std::string chunk(logx::kMaxLogSize - 100, 'a');
  ASSERT_TRUE(f.Write(chunk));
  ASSERT_TRUE(f.Write(std::string(100, 'b')));  // exactly 10 485 760: no rotation
  EXPECT_EQ(f.Size(), logx::kMaxLogSize);
  EXPECT_TRUE(Rotating(dir.path()).empty());
  EXPECT_FALSE(Exists(logx::archiveName(path, 1)));

  ASSERT_TRUE(f.Write("c"));  // one byte more: rotate first
  EXPECT_EQ(f.Size(), 1);
  EXPECT_EQ(ReadAll(path), "c");
  ASSERT_TRUE(logx::testing::WaitArchiveIdle(30s));
  std::string archived = Gunzip(logx::archiveName(path, 1));
  EXPECT_EQ(archived.size(), static_cast<std::size_t>(logx::kMaxLogSize));
  EXPECT_EQ(archived, chunk + std::string(100, 'b'));
  EXPECT_TRUE(Rotating(dir.path()).empty());
  EXPECT_EQ(logxtest::Mode(logx::archiveName(path, 1)), 0600u);
}

TEST(RotatingFile, OpenCountsExistingSize) {
  TempDir dir;
  std::string path = dir / "sip-phone.log";
  logxtest::WriteAll(path, std::string(90, 'x'));
  logx::RotatingFile f(path, 100);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.Size(), 90);
  ASSERT_TRUE(f.Write(std::string(11, 'y')));  // 101 > 100
  EXPECT_EQ(ReadAll(path), std::string(11, 'y'));
  ASSERT_TRUE(logx::testing::WaitArchiveIdle(10s));
  EXPECT_EQ(Gunzip(logx::archiveName(path, 1)), std::string(90, 'x'));
}

TEST(RotatingFile, LineLongerThanLimitOnEmptyFile) {
  TempDir dir;
  std::string path = dir / "sip-phone.log";
  logx::RotatingFile f(path, 1000);
  std::string line(2500, 'L');
  ASSERT_TRUE(f.Write(line));  // opens the missing file, rotates the empty one, writes whole
  EXPECT_EQ(ReadAll(path), line);
  EXPECT_EQ(f.Size(), 2500);
  ASSERT_TRUE(logx::testing::WaitArchiveIdle(10s));
  EXPECT_TRUE(Exists(logx::archiveName(path, 1)));
  EXPECT_EQ(Gunzip(logx::archiveName(path, 1)), "");
}

TEST(RotatingFile, TenRotationsKeepNineNewestFirst) {
  TempDir dir;
  std::string path = dir / "sip-phone.log";
  logx::RotatingFile f(path, 100);
  auto line = [](int i) { return "rotation-" + std::to_string(i) + std::string(60, '.') + "\n"; };
  ASSERT_TRUE(f.Write(line(0)));
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(f.Write(line(i)));  // each write passes 100 bytes: one rotation
    ASSERT_TRUE(logx::testing::WaitArchiveIdle(10s));
  }
  EXPECT_EQ(ReadAll(path), line(10));
  for (int n = 1; n <= 9; ++n) {
    EXPECT_EQ(Gunzip(logx::archiveName(path, n)), line(10 - n)) << "archive " << n;
  }
  EXPECT_FALSE(Exists(logx::archiveName(path, 10)));
  EXPECT_TRUE(Rotating(dir.path()).empty());
}

TEST(RotatingFile, FullArchiveQueueDropsRotatedFileNotTheLog) {
  TempDir dir;
  std::string path = dir / "sip-phone.log";
  logxtest::StderrCapture cap(dir / "stderr.txt");
  logx::testing::HoldArchiver(true);
  logx::RotatingFile f(path, 10);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.Write("line-" + std::to_string(i) + "-xxx\n"));
  // Every line passes the limit: 12 rotations. The held worker has at most
  // one job in hand and 8 wait; the later rotations are dropped.
  auto waiting = Rotating(dir.path());
  EXPECT_GE(waiting.size(), 8u);
  EXPECT_LE(waiting.size(), 9u);
  logx::testing::HoldArchiver(false);
  ASSERT_TRUE(logx::testing::WaitArchiveIdle(10s));
  cap.Restore();
  EXPECT_NE(cap.Text().find("logx: 日志归档队列已满，丢弃一次归档: " + path + "."), std::string::npos) << cap.Text();
  EXPECT_EQ(ReadAll(path), "line-11-xxx\n");
  EXPECT_TRUE(Rotating(dir.path()).empty());
  // Which rotation was accepted last depends on when the worker took its
  // job in hand (and, under load, on a job it finished before the hold):
  // the newest archive is one whole rotated file from the queue's depth on.
  std::string newest = Gunzip(logx::archiveName(path, 1));
  int n = -1;
  ASSERT_EQ(std::sscanf(newest.c_str(), "line-%d-xxx\n", &n), 1) << newest;
  EXPECT_EQ(newest, "line-" + std::to_string(n) + "-xxx\n");
  EXPECT_GE(n, 6);
  EXPECT_LE(n, 10);
}

TEST(RotatingFile, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  std::string path = dir / "sip-phone.log";
  logx::RotatingFile f(path, 64 * 1024);
  constexpr int kThreads = 4, kLines = 2000;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&f, t] {
        for (int i = 0; i < kLines; ++i) (void)f.Write(fmt::format("t={} i={:05} {}\n", t, i, std::string(20, 'z')));
      });
    }
  }
  ASSERT_TRUE(logx::testing::WaitArchiveIdle(10s));
  std::string all;
  for (int n = 9; n >= 1; --n) {
    if (Exists(logx::archiveName(path, n))) all += Gunzip(logx::archiveName(path, n));
  }
  all += ReadAll(path);
  std::set<std::string> seen;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(std::regex_match(line, std::regex("t=\\d i=\\d{5} z{20}"))) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_TRUE(Exists(logx::archiveName(path, 4)));  // about five rotations happened
}

TEST(RotatingFile, FailedRenameTruncatesInstead) {
  TempDir dir;
  // A name so long that the ".<ns>.rotating" name passes NAME_MAX: the
  // rename fails while the log itself opens fine.
  std::string path = dir / std::string(230, 'n');
  logx::RotatingFile f(path, 100);
  ASSERT_TRUE(f.Write(std::string(90, 'a')));
  ASSERT_TRUE(f.Write(std::string(20, 'b')));
  EXPECT_EQ(ReadAll(path), std::string(20, 'b'));
  EXPECT_EQ(f.Size(), 20);
  ASSERT_TRUE(logx::testing::WaitArchiveIdle(10s));
  EXPECT_FALSE(Exists(logx::archiveName(path, 1)));
}

TEST(GzipFile, FailureKeepsSource) {
  TempDir dir;
  logxtest::WriteAll(dir / "src", "data");
  auto st = logx::gzipFile(dir / "src", dir / "missing/dst.gz");
  EXPECT_FALSE(st);
  EXPECT_EQ(ReadAll(dir / "src"), "data");
  ASSERT_TRUE(logx::gzipFile(dir / "src", dir / "dst.gz"));
  EXPECT_FALSE(Exists(dir / "src"));
  EXPECT_EQ(Gunzip(dir / "dst.gz"), "data");
}

}  // namespace
