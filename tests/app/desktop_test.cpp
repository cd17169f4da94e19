// The desktop integration and the self-install in a scratch HOME.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/desktop.h"
#include "app/selfinstall.h"
#include "platform/desktop.h"
#include "support/read_file.h"

namespace fs = std::filesystem;

namespace {

// desktop-file-validate's verdict on the entry; a missing tool fails the
// test (scripts/install-deps.sh installs it).
bool validates(const fs::path& entry) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "desktop-file-validate is missing (package desktop-file-utils)";
    return false;
  }
  const fs::path out = entry.parent_path() / ".validate-out";
  ::setenv("DESKTOP_ENTRY", entry.c_str(), 1);
  const int rc = std::system(("desktop-file-validate \"$DESKTOP_ENTRY\" >'" + out.string() + "' 2>&1").c_str());
  ::unsetenv("DESKTOP_ENTRY");
  const std::string said = testsupport::ReadFileText(out);
  fs::remove(out);
  EXPECT_EQ(rc, 0) << entry << ":\n" << said;
  return rc == 0;
}

// The value of `key` in an entry, still escaped.
std::string entryValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

// A string value read back: \s \n \t \r \\ undone.
std::string unescapeString(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// An Exec value read back as a launcher does: the string escapes, then the
// arguments (blanks outside double quotes; \" \` \$ \\ inside), then %%.
std::vector<std::string> execArgs(const std::string& value) {
  const std::string v = unescapeString(value);
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted) {
      if (c == '\\' && i + 1 < v.size() && std::string_view("\"`$\\").find(v[i + 1]) != std::string_view::npos) {
        cur += v[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == ' ') {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      inArg = true;
      if (c == '"') quoted = true;
      else cur += c;
    }
  }
  if (inArg) args.push_back(cur);
  for (auto& a : args) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-desktop-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "SIP_PHONE_NO_RELOCATE"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::unsetenv("SIP_PHONE_NO_RELOCATE");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    fs::remove_all(home_);
  }
  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DesktopExec, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(platform::DesktopExecArg("/opt/phone/sip-phone"), "/opt/phone/sip-phone");
  EXPECT_EQ(platform::DesktopExecArg("/home/a b/sip-phone"), "\"/home/a b/sip-phone\"");
  EXPECT_EQ(platform::DesktopExecArg("/x/$y\"z\\w%"), "\"/x/\\\\$y\\\\\"z\\\\\\\\w%%\"");
}

// Every entry the program writes, for an executable whose folder holds a
// space, quotes, a percent sign, a line feed and a carriage return: valid,
// its Exec naming that very path, its Path that folder, its icon installed.
TEST_F(DesktopTest, EntriesForAPathWithReservedCharacters) {
  const fs::path folder = home_ / "a b \"q\" 'x' 100% $HOME\nline\rcr\\end";
  const fs::path exe = folder / "sip-phone";
  ASSERT_TRUE(app::RegisterLinkHandler(exe).has_value());
  ASSERT_TRUE(platform::EnableAutostart(exe).has_value());
  ASSERT_TRUE(app::CreateDesktopShortcut(exe).has_value());
  struct Entry {
    fs::path file;
    std::vector<std::string> tail;  // after the executable
  } entries[] = {
      {home_ / "data" / "applications" / platform::kDesktopID, {"%u"}},
      {home_ / "cfg" / "autostart" / platform::kDesktopID, {}},
      {home_ / "Desktop" / "RAVI 软电话.desktop", {}},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.file.string());
    const std::string text = testsupport::ReadFileText(e.file);
    EXPECT_TRUE(validates(e.file)) << text;
    // One line per key: nothing of the path broke a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 0);
    std::vector<std::string> want = {exe.string()};
    want.insert(want.end(), e.tail.begin(), e.tail.end());
    EXPECT_EQ(execArgs(entryValue(text, "Exec")), want) << text;
    EXPECT_EQ(entryValue(text, "Icon"), platform::kIconName);
  }
  EXPECT_EQ(unescapeString(entryValue(testsupport::ReadFileText(entries[2].file), "Path")), folder.string());
  const fs::path icon = home_ / "data" / "icons" / "hicolor" / "scalable" / "apps" /
                        (std::string(platform::kIconName) + ".svg");
  EXPECT_EQ(testsupport::ReadFileText(icon), platform::ProgramIconSVG());
  EXPECT_TRUE(testsupport::ReadFileText(icon).starts_with("<svg "));
}

TEST_F(DesktopTest, LinkHandlerAndAutostartEntries) {
  const fs::path exe = home_ / "my apps" / "sip-phone";
  ASSERT_TRUE(app::RegisterLinkHandler(exe).has_value());
  const fs::path entry = home_ / "data" / "applications" / platform::kDesktopID;
  const std::string text = testsupport::ReadFileText(entry);
  EXPECT_NE(text.find("Exec=\"" + exe.string() + "\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/sip;x-scheme-handler/sips;\n"), std::string::npos);
  EXPECT_TRUE(validates(entry));
  // Rewritten with a moved executable.
  ASSERT_TRUE(app::RegisterLinkHandler("/opt/phone/sip-phone").has_value());
  EXPECT_NE(testsupport::ReadFileText(entry).find("Exec=/opt/phone/sip-phone %u\n"), std::string::npos);

  const fs::path autostart = home_ / "cfg" / "autostart" / platform::kDesktopID;
  EXPECT_TRUE(platform::DisableAutostart().has_value());  // nothing there: success
  ASSERT_TRUE(platform::EnableAutostart(exe).has_value());
  ASSERT_TRUE(platform::EnableAutostart("/opt/phone/sip-phone").has_value());
  EXPECT_NE(testsupport::ReadFileText(autostart).find("Exec=/opt/phone/sip-phone\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(validates(autostart));
  ASSERT_TRUE(platform::DisableAutostart().has_value());
  EXPECT_FALSE(fs::exists(autostart));
}

TEST_F(DesktopTest, SelfInstallCopiesStartsAndStops) {
  const fs::path downloads = home_ / "Downloads";
  fs::create_directories(downloads);
  const fs::path exe = downloads / "sip-phone";
  std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
  fs::permissions(exe, fs::perms::owner_all);
  std::vector<std::pair<fs::path, std::vector<std::string>>> started;
  int shortcuts = 0;
  app::RelocateOps ops;
  ops.tempDir = [] { return base::Result<fs::path>(fs::path("/nonexistent-temp")); };
  ops.createShortcut = [&](const fs::path& p) {
    ++shortcuts;
    return app::CreateDesktopShortcut(p);
  };
  ops.start = [&](const fs::path& p, const std::vector<std::string>& args) -> base::Status {
    started.emplace_back(p, args);
    return base::Ok();
  };

  auto r = app::Relocate(exe, {"-headless", "sip://1001:secret@pbx.example"}, ops);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->relocated);
  const fs::path installed = home_ / "cfg" / "zuro-dad-eroza" / "sip-phone";
  EXPECT_EQ(r->installed, installed);
  EXPECT_EQ(testsupport::ReadFileText(installed), testsupport::ReadFileText(exe));
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(installed.string() + ".tmp"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, installed);
  ASSERT_EQ(started[0].second.size(), 2u);
  EXPECT_EQ(started[0].second[0], "-headless");
  EXPECT_EQ(started[0].second[1].find("secret"), std::string::npos) << started[0].second[1];
  const fs::path shortcut = home_ / "Desktop" / "RAVI 软电话.desktop";
  EXPECT_EQ(shortcuts, 1);
  EXPECT_NE(testsupport::ReadFileText(shortcut).find("Path=" + installed.parent_path().string() + "\n"), std::string::npos);
  EXPECT_TRUE(validates(shortcut));

  // The installed copy itself, and a start from the temporary folder, stay.
  auto again = app::Relocate(installed, {}, ops);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->relocated);
  ops.tempDir = [&] { return base::Result<fs::path>(downloads.parent_path()); };
  EXPECT_FALSE(app::Relocate(exe, {}, ops)->relocated);
  ops.tempDir = [] { return base::Result<fs::path>(fs::path("/nonexistent-temp")); };
  ::setenv("SIP_PHONE_NO_RELOCATE", "1", 1);
  EXPECT_FALSE(app::Relocate(exe, {}, ops)->relocated);
  EXPECT_EQ(started.size(), 1u);
  ::unsetenv("SIP_PHONE_NO_RELOCATE");

  // A second relocation from elsewhere replaces the copy.
  std::ofstream(exe) << "#!/bin/sh\nexit 1\n";
  ASSERT_TRUE(app::Relocate(exe, {}, ops)->relocated);
  EXPECT_EQ(testsupport::ReadFileText(installed), "#!/bin/sh\nexit 1\n");
  // A start that fails is reported.
  ops.start = [](const fs::path&, const std::vector<std::string>&) -> base::Status {
    return base::Fail(base::Error::New("no exec"));
  };
  auto failed = app::Relocate(exe, {}, ops);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "启动固定目录副本失败: no exec");
}

}  // namespace
