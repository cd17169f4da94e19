// The log files are written only into the user's own files in a folder no
// one else may write to: another user's folder is refused, and a link or
// another user's file in the place of the log, an archive, "crash.log" or
// "stderr.log" is left exactly as it is.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "logx/crash.h"
#include "logx/log.h"
#include "logx/rotating.h"
#include "platform/dirs.h"
#include "support/other_user.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using logxtest::ReadAll;
using logxtest::RunChild;
using logxtest::TempDir;
using logxtest::WriteAll;

bool ExitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A 0600 file of the user's own outside the log folder: what a link in the
// folder points at.
struct Secret {
  explicit Secret(const TempDir& dir, std::string text = "机密：不得写入\n") : path(dir / "secret"), content(std::move(text)) {
    WriteAll(path, content);
    ::chmod(path.c_str(), 0600);
  }
  bool Untouched() const { return ReadAll(path) == content; }
  std::string path, content;
};

// uid 65534 makes a 0777 folder in a folder it may enter and puts links to
// the user's file there under every name the logger writes: the folder is
// refused, by Init and by the crash log alike, and nothing reaches the file.
TEST(LogFiles, FolderOfAnotherUserIsRefused) {
  if (!testsupport::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  TempDir mine;
  Secret secret(mine);
  testsupport::OtherUserFolder shared("logx-other-user");
  const std::string logs = shared / "logs";
  std::string script = "mkdir -m 0777 " + logs;
  for (const char* name : {"sip-phone.log", "crash.log", "stderr.log", "sip-phone.log.1.gz"}) {
    script += " && ln -s " + secret.path + " " + logs + "/" + name;
  }
  ASSERT_EQ(testsupport::RunAsOtherUser({"/bin/sh", "-c", script}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, testsupport::kOtherUid);

  auto init = logx::Init("info", logs, true, false);
  ASSERT_FALSE(init);
  EXPECT_TRUE(base::Is(init.error(), platform::ErrNotOwn()));
  EXPECT_EQ(init.error().Message(), "初始化日志文件失败: " + logs + " 不属于当前用户或他人可写");
  logx::Info("不应写入他人目录");
  logx::TraceSIP("发送 UDP", "REGISTER sip:x SIP/2.0");

  int child = RunChild([&] {
    auto r = logx::InstallCrashHandler(logs, "sip-phone 1.0 linux/amd64 pid=1");
    if (r.err.Message() != "创建日志目录失败: " + logs + " 不属于当前用户或他人可写") return 10;
    return r.crashLog.empty() ? 0 : 11;
  });
  EXPECT_TRUE(ExitedZero(child)) << child;
  (void)logx::Init("info", "", false, false);

  EXPECT_TRUE(secret.Untouched()) << ReadAll(secret.path);
  for (const auto& e : fs::directory_iterator(logs)) EXPECT_TRUE(e.is_symlink()) << e.path();
}

// In the user's own folder too, the log is never written through a link or
// into another user's file in its place: Init fails naming it, a rotating
// file that finds it there at a reopen drops the lines with one note on
// standard error, and writes again once its own file can be made.
TEST(LogFiles, LinkOrOthersFileInPlaceOfTheLogIsLeftAlone) {
  TempDir mine;
  Secret secret(mine);
  TempDir dir;
  const std::string log = dir / "sip-phone.log";
  ASSERT_EQ(::symlink(secret.path.c_str(), log.c_str()), 0);
  auto init = logx::Init("info", dir.path(), true, false);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message(), "初始化日志文件失败: " + log + " 是符号链接");
  (void)logx::Init("info", "", false, false);
  ASSERT_EQ(::unlink(log.c_str()), 0);

  logx::RotatingFile file(log, 64);
  ASSERT_TRUE(file.Open());
  ASSERT_TRUE(file.Write("第一行\n"));
  ASSERT_TRUE(file.Close());
  ASSERT_EQ(::rename(log.c_str(), (dir / "kept.log").c_str()), 0);
  ASSERT_EQ(::symlink(secret.path.c_str(), log.c_str()), 0);
  {
    logxtest::StderrCapture cap(mine / "stderr.txt");
    EXPECT_FALSE(file.Write("第二行\n"));
    EXPECT_FALSE(file.Write("第三行\n"));
    cap.Restore();
    EXPECT_EQ(cap.Text(), "logx: 不写入日志文件: " + log + " 是符号链接\n");
  }
  EXPECT_TRUE(secret.Untouched()) << ReadAll(secret.path);
  EXPECT_TRUE(fs::is_symlink(log));

  // Another user's file in its place: not written, not emptied.
  if (::geteuid() == 0) {
    ASSERT_EQ(::unlink(log.c_str()), 0);
    WriteAll(log, std::string(100, 'o'));
    ASSERT_EQ(::chown(log.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
    logxtest::StderrCapture cap(mine / "stderr2.txt");
    EXPECT_FALSE(file.Write("第四行\n"));
    cap.Restore();
    EXPECT_EQ(cap.Text(), "logx: 不写入日志文件: " + log + " 不是当前用户自己的普通文件\n");
    EXPECT_EQ(ReadAll(log), std::string(100, 'o'));
  }

  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_TRUE(file.Write("第五行\n"));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadAll(log), "第五行\n");
  EXPECT_EQ(ReadAll(dir / "kept.log"), "第一行\n");
}

// An archive name held by a link is not opened (let alone emptied): the
// compression fails, and the rotated file and the link's target stay.
TEST(LogFiles, ArchiveNameHeldByALinkIsLeftAlone) {
  TempDir mine;
  Secret secret(mine);
  TempDir dir;
  const std::string rotated = dir / "sip-phone.log.1.rotating";
  const std::string archive = logx::archiveName(dir / "sip-phone.log", 1);
  WriteAll(rotated, "轮转出的日志\n");
  ASSERT_EQ(::symlink(secret.path.c_str(), archive.c_str()), 0);
  auto st = logx::gzipFile(rotated, archive);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), archive + " 是符号链接");
  EXPECT_TRUE(secret.Untouched()) << ReadAll(secret.path).size();
  EXPECT_TRUE(fs::is_symlink(archive));
  EXPECT_EQ(ReadAll(rotated), "轮转出的日志\n");
}

// "crash.log" as a link is neither read, moved, emptied nor written: the
// crash log stays off with the reason; "stderr.log" as a link is not
// captured into (the note goes to the log), whatever its target's size.
TEST(CrashLog, LinkInPlaceOfCrashLogOrStderrLogIsLeftAlone) {
  for (const std::string& content :
       {std::string("=== old ===\n"), std::string("=== old ===\npanic: x\n"), std::string(2 * 1024 * 1024, 'o')}) {
    SCOPED_TRACE(content.substr(0, 20));
    TempDir mine;
    Secret secret(mine, content);
    TempDir dir;
    const std::string crash = dir / "crash.log";
    ASSERT_EQ(::symlink(secret.path.c_str(), crash.c_str()), 0);
    int st = RunChild([&] {
      auto r = logx::InstallCrashHandler(dir.path(), "sip-phone 1.0 linux/amd64 pid=1");
      if (r.err.Message() != "打开崩溃记录文件失败: " + crash + " 是符号链接") return 10;
      return r.archived.empty() ? 0 : 11;
    });
    EXPECT_TRUE(ExitedZero(st)) << st;
    EXPECT_TRUE(secret.Untouched());
    EXPECT_TRUE(fs::is_symlink(crash));
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), crash);

    ASSERT_EQ(::unlink(crash.c_str()), 0);
    const std::string capture = dir / "stderr.log";
    ASSERT_EQ(::symlink(secret.path.c_str(), capture.c_str()), 0);
    TempDir logs;
    st = RunChild([&] {
      if (!logx::Init("info", logs.path(), true, false)) return 10;
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::close(null);
      logx::redirectStderr(dir.path());
      std::fputs("程序自己的输出\n", stderr);
      std::fflush(stderr);
      logx::Close();
      return 0;
    });
    EXPECT_TRUE(ExitedZero(st)) << st;
    EXPECT_TRUE(secret.Untouched());
    EXPECT_TRUE(fs::is_symlink(capture));
    const std::string text = ReadAll(logs / "sip-phone.log");
    EXPECT_NE(text.find("msg=不捕获标准错误 err=\"" + capture + " 是符号链接\""), std::string::npos) << text;
  }
}

}  // namespace
