#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "logx/log.h"
#include "platform/dirs.h"
#include "testutil.h"

namespace {

using logxtest::ReadAll;
using logxtest::StderrCapture;
using logxtest::TempDir;

TEST(ParseLevel, Table) {
  struct {
    const char* text;
    logx::Level want;
  } cases[] = {
      {"debug", logx::Level::Debug}, {"DEBUG", logx::Level::Debug}, {"Warn", logx::Level::Warn},
      {"WARN", logx::Level::Warn},   {"error", logx::Level::Error}, {"info", logx::Level::Info},
      {"", logx::Level::Info},       {"warning", logx::Level::Info}, {" debug", logx::Level::Info},
      {"error ", logx::Level::Info}, {"trace", logx::Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(logx::ParseLevel(c.text), c.want) << "[" << c.text << "]";
}

// Runs `fn` with TZ set, restoring the zone afterwards.
template <typename F>
void withTZ(const char* tz, F fn) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  fn();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(FormatLine, TimeLevelMessageFields) {
  // 2024-01-02 03:04:05.006 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1704164645006LL));
  withTZ("CST-8", [&] {
    EXPECT_EQ(logx::FormatLine(t, logx::Level::Warn, "注册失败", {{"account", "1001"}, {"expires", 300}, {"ok", false}}),
              "time=2024-01-02T11:04:05.006+08:00 level=WARN msg=注册失败 account=1001 expires=300 ok=false\n");
  });
  withTZ("UTC", [&] {
    EXPECT_EQ(logx::FormatLine(t, logx::Level::Debug, "x", {}), "time=2024-01-02T03:04:05.006+00:00 level=DEBUG msg=x\n");
  });
  withTZ("EST+5", [&] {
    auto err = base::Error::New("连接被拒绝");
    EXPECT_EQ(logx::FormatLine(t, logx::Level::Error, "发送失败", {{"err", err}}),
              "time=2024-01-01T22:04:05.006-05:00 level=ERROR msg=发送失败 err=连接被拒绝\n");
  });
}

TEST(FormatLine, Quoting) {
  struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"中文 消息", "\"中文 消息\""},
      {"中文消息", "中文消息"},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"line\nbreak\r\t", "\"line\\nbreak\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"sip:1001@10.0.0.1:5060;lr", "sip:1001@10.0.0.1:5060;lr"},
  };
  auto t = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    std::string line = logx::FormatLine(t, logx::Level::Info, "m", {{"k", c.value}});
    auto pos = line.find(" msg=m k=");
    ASSERT_NE(pos, std::string::npos) << line;
    EXPECT_EQ(line.substr(pos + 9), c.want + "\n") << "value [" << c.value << "]";
  }
  // Keys and the message follow the same rule.
  std::string line = logx::FormatLine(t, logx::Level::Info, "two words", {{"my key", 1}});
  EXPECT_NE(line.find(" msg=\"two words\" \"my key\"=1\n"), std::string::npos) << line;
}

TEST(Logger, FileAndConsoleGetEveryLine) {
  TempDir dir;
  StderrCapture cap(dir / "console.txt");
  ASSERT_TRUE(logx::Init("DEBUG", dir.path(), true, true));
  logx::Debug("调试行", {{"callId", "c1"}});
  logx::Info("来电", {{"from", "1002"}});
  cap.Restore();
  std::string file = ReadAll(dir / "sip-phone.log");
  std::string console = cap.Text();
  EXPECT_EQ(file, console);
  std::regex want(
      "time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d level=INFO msg=日志初始化完成 level=DEBUG "
      "toFile=true toConsole=true file=" + dir.path() + "/sip-phone.log\n"
      "time=\\S+ level=DEBUG msg=调试行 callId=c1\n"
      "time=\\S+ level=INFO msg=来电 from=1002\n");
  EXPECT_TRUE(std::regex_match(file, want)) << file;
  EXPECT_EQ(logxtest::Mode(dir / "sip-phone.log"), 0600u);
  logx::Close();
}

TEST(Logger, NeitherFileNorConsoleDiscardsLinesAndTrace) {
  TempDir dir;
  StderrCapture cap(dir / "console.txt");
  ASSERT_TRUE(logx::Init("debug", dir.path(), false, false));
  logx::Error("不应出现");
  logx::TraceSIP("发送 UDP", "REGISTER sip:x SIP/2.0");
  cap.Restore();
  EXPECT_EQ(cap.Text(), "");
  EXPECT_FALSE(logxtest::Exists(dir / "sip-phone.log"));
}

TEST(Logger, LevelFilterAndSetLevel) {
  TempDir dir;
  ASSERT_TRUE(logx::Init("warn", dir.path(), true, false));
  logx::Info("过滤掉的信息");
  logx::Warn("保留的警告");
  logx::SetLevel("DEBUG");
  logx::Debug("调试");
  logx::SetLevel("error");
  logx::Warn("过滤掉的警告");
  logx::Error("错误");
  logx::Close();
  std::string file = ReadAll(dir / "sip-phone.log");
  EXPECT_EQ(file.find("过滤掉"), std::string::npos) << file;
  EXPECT_EQ(file.find("日志初始化完成"), std::string::npos) << "info line below the warn level";
  auto warnPos = file.find("msg=保留的警告");
  auto setPos = file.find("msg=日志级别已调整 level=debug\n");
  auto dbgPos = file.find("level=DEBUG msg=调试\n");
  auto errPos = file.find("level=ERROR msg=错误\n");
  EXPECT_LT(warnPos, setPos);
  EXPECT_LT(setPos, dbgPos);
  EXPECT_LT(dbgPos, errPos);
  EXPECT_NE(errPos, std::string::npos) << file;
  EXPECT_EQ(logx::CurrentLevel(), logx::Level::Error);
}

TEST(TraceSIP, EntryFormatMaskedAndIndependentOfLevel) {
  TempDir dir;
  ASSERT_TRUE(logx::Init("error", dir.path(), true, false));
  std::string msg = "REGISTER sip:reg.example.com SIP/2.0\r\nAuthorization: Digest response=\"x\"\r\nContent-Length: 0";
  logx::TraceSIP("发送 UDP 10.0.0.1:5060 -> 10.0.0.2:5060", msg);
  logx::Close();
  std::string file = ReadAll(dir / "sip-phone.log");
  std::regex want(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[SIP 发送 UDP 10\\.0\\.0\\.1:5060 -> 10\\.0\\.0\\.2:5060\\]\n"
      "REGISTER sip:reg\\.example\\.com SIP/2\\.0\r\nAuthorization: \\*\\*\\*脱敏\\*\\*\\*\nContent-Length: 0\n\n");
  EXPECT_TRUE(std::regex_match(file, want)) << file;
}

TEST(TraceSIP, ConsoleOnlyGoesToConsole) {
  TempDir dir;
  StderrCapture cap(dir / "console.txt");
  ASSERT_TRUE(logx::Init("error", dir.path(), false, true));
  logx::TraceSIP("接收", "OPTIONS sip:a SIP/2.0");
  cap.Restore();
  EXPECT_NE(cap.Text().find(" [SIP 接收]\nOPTIONS sip:a SIP/2.0\n\n"), std::string::npos) << cap.Text();
}

TEST(Logger, CloseThenLineReopensFile) {
  TempDir dir;
  ASSERT_TRUE(logx::Init("info", dir.path(), true, false));
  logx::Info("第一行");
  logx::Close();
  // The closed file is moved away: a later line must open the path again.
  ASSERT_EQ(::rename((dir / "sip-phone.log").c_str(), (dir / "old.log").c_str()), 0);
  logx::Info("关闭后");
  logx::Close();
  EXPECT_NE(ReadAll(dir / "sip-phone.log").find("msg=关闭后"), std::string::npos);
  EXPECT_EQ(ReadAll(dir / "old.log").find("关闭后"), std::string::npos);
}

TEST(Init, UnwritableFolderFails) {
  TempDir dir;
  logxtest::WriteAll(dir / "plain-file", "x");
  auto st = logx::Init("info", dir / "plain-file/logs", true, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("初始化日志文件失败: mkdir ")) << st.error().Message();
  // The log file itself is a folder: opening it fails.
  ASSERT_EQ(::mkdir((dir / "sip-phone.log").c_str(), 0700), 0);
  st = logx::Init("info", dir.path(), true, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("初始化日志文件失败: open ")) << st.error().Message();
}

TEST(Init, DefaultFolderUnderConfigDir) {
  TempDir dir;
  const char* oldX = std::getenv("XDG_CONFIG_HOME");
  const char* oldH = std::getenv("HOME");
  std::string sx = oldX ? oldX : "", sh = oldH ? oldH : "";

  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  std::string folder = dir.path() + "/zuro-dad-eroza/logs";
  EXPECT_EQ(logx::logPath(""), folder + "/sip-phone.log");
  EXPECT_EQ(logx::logPath("/var/x"), "/var/x/sip-phone.log");
  ASSERT_TRUE(logx::Init("info", "", true, false));
  logx::Close();
  EXPECT_EQ(logxtest::Mode(folder), 0700u);
  EXPECT_EQ(logxtest::Mode(dir.path() + "/zuro-dad-eroza"), 0700u);
  EXPECT_EQ(logxtest::Mode(folder + "/sip-phone.log"), 0600u);

  // Without XDG_CONFIG_HOME and HOME the folder comes from the password
  // entry; when even that is unknown the file cannot be placed.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  if (!platform::UserConfigDir()) {
    EXPECT_EQ(logx::logPath(""), "");
    auto st = logx::Init("info", "", true, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("初始化日志文件失败: ")) << st.error().Message();
  } else {
    EXPECT_EQ(logx::logPath(""), (*platform::UserConfigDir() / "zuro-dad-eroza/logs/sip-phone.log").string());
  }

  if (oldX) ::setenv("XDG_CONFIG_HOME", sx.c_str(), 1);
  if (oldH) ::setenv("HOME", sh.c_str(), 1);
}

}  // namespace
