/*
 * Exercises the path, folder, file-opening and machine-id calls of the platform layer against real
 * files, with real modes, links and owners. The fixture gives a test its own scratch folder and an
 * environment in which HOME points into that folder and the XDG variables and TMPDIR are unset;
 * teardown puts the old environment back and resets the process-wide overrides. Expected paths are
 * therefore built from the scratch folder. Steps inside a test often build on the folders and
 * variables left by earlier ones, so their order matters. Cases about another user's files hand
 * them to uid 65534, which takes root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/dirs.h"
#include "platform/machine_id.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder plus saved copies of the environment variables a test changes.
class PlatformTest : public ::testing::Test {
 protected:
  // The scratch path is worked out before TMPDIR is unset, so the folder lands wherever the
  // caller's environment puts temporary files. mkdtemp writes the final name over the X
  // characters, hence the mutable string. HOME names a folder that is not created here; tests that
  // need it make it through the calls they check or through write().
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "platform-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so teardown
      // can unset it again instead of leaving it empty.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
    // Both settings live outside the fixture and would otherwise carry over into the next test in
    // the same process.
    platform::OverrideUserConfigDir(std::nullopt);
    platform::SetMachineIDFiles({});
    std::error_code ec;
    // A folder without owner write or search permission could not be emptied. The error_code
    // overloads keep a failed cleanup from throwing out of teardown.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // The stream is a temporary, destroyed at the end of its statement, so the text is on disk
  // before the caller's next step reads it. An existing file is replaced.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The mask 07777 drops the file type but keeps setuid, setgid and sticky beside the nine
  // permission bits, so a leftover 02000 shows up in a comparison. stat follows links, so for a
  // link this is the mode of its target.
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(PlatformTest, MachineIDReadsFirstUsableFileTrimmed) {
  fs::path a = dir_ / "a", b = dir_ / "b";
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
    std::string want;
  } cases[] = {
      {"first file wins", "  0123abcd\n", "ffff\n", "0123abcd"},
      {"missing first", std::nullopt, "\tbeef \n", "beef"},
      {"blank first", " \n", "beef", "beef"},
      {"early-boot placeholder", "uninitialized\n", "beef", "beef"},
      {"nothing readable", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Both files go first, so a nullopt in this row means a missing file and not the previous
    // row's text.
    fs::remove(a);
    fs::remove(b);
    if (c.first) write(a, *c.first);
    if (c.second) write(b, *c.second);
    platform::SetMachineIDFiles({a, b});
    EXPECT_EQ(platform::MachineID(), c.want) << c.name;
  }
}

TEST_F(PlatformTest, SessionIdentity) {
  // The values depend on the machine and the account, so being non-empty is all that can be
  // expected of them.
  EXPECT_FALSE(platform::CurrentUserName().empty());
  EXPECT_FALSE(platform::HostName().empty());
}

TEST_F(PlatformTest, ConfigDirFromEnvironmentOrOverride) {
  EXPECT_EQ(*platform::UserConfigDir(), dir_ / "home" / ".config");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // relative values are ignored
  EXPECT_EQ(*platform::UserConfigDir(), dir_ / "home" / ".config");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(*platform::UserConfigDir(), dir_ / "xdg");
  EXPECT_EQ(*platform::AutostartDir(), dir_ / "xdg" / "autostart");
  // The override wins even over an absolute XDG_CONFIG_HOME, and clearing it brings the
  // environment's value back, which shows that the variable is consulted again.
  platform::OverrideUserConfigDir(dir_ / "over");
  EXPECT_EQ(*platform::UserConfigDir(), dir_ / "over");
  platform::OverrideUserConfigDir(std::nullopt);
  EXPECT_EQ(*platform::UserConfigDir(), dir_ / "xdg");

  EXPECT_EQ(*platform::UserDataDir(), dir_ / "home" / ".local" / "share");
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  EXPECT_EQ(*platform::UserDataDir(), dir_ / "data");
}

TEST_F(PlatformTest, DesktopDirFromUserDirs) {
  fs::path home = dir_ / "home";
  // No user-dirs.dirs exists yet, so this is the fallback, and it is returned although the folder
  // itself does not exist.
  EXPECT_EQ(*platform::DesktopDir(), home / "Desktop");
  struct Case {
    std::string line;
    fs::path want;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/桌面\"", home / "桌面"},
      {"  XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/My\\ Desk\"", home / "My Desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", home},
      {"# XDG_DESKTOP_DIR=\"/x\"", home / "Desktop"},
      {"XDG_DESKTOP_DIR=\"relative\"", home / "Desktop"},
  };
  for (const auto& c : cases) {
    // XDG_CONFIG_HOME is unset, so the file is looked for under HOME/.config. The music line in
    // front makes sure that other keys are passed over. In the "$HOME/" row the result must have
    // no trailing slash, since path comparison tells "home/" from "home".
    write(home / ".config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n" + c.line + "\n");
    EXPECT_EQ(*platform::DesktopDir(), c.want) << c.line;
  }
}

TEST_F(PlatformTest, MkdirAllCreatesMissingParentsOwnerOnly) {
  // A fixed mask keeps the inherited one from affecting the modes compared below; 022 takes
  // nothing from 0700.
  mode_t oldMask = ::umask(022);
  fs::create_directories(dir_ / "exists");
  fs::permissions(dir_ / "exists", fs::perms(0755));
  fs::path deep = dir_ / "exists" / "a" / "b" / "c";
  ASSERT_TRUE(platform::MkdirAll(deep, 0700));
  EXPECT_EQ(mode(dir_ / "exists"), 0755u);  // existing folders keep their mode
  for (auto p : {dir_ / "exists" / "a", dir_ / "exists" / "a" / "b", deep}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_TRUE(platform::MkdirAll(deep, 0700));  // again: no error
  ::umask(oldMask);

  // A regular file stands where a parent folder is needed, so the failure comes from the system
  // call and the message has to name it.
  write(dir_ / "file", "x");
  auto s = platform::MkdirAll(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("mkdir"), std::string::npos) << s.error().Message();
}

// An existing folder loses what the group and others had, and only that;
// a private one is left as it is; what is not a folder is an error.
TEST_F(PlatformTest, TightenDirTakesOthersRights) {
  struct Case {
    unsigned before, after;
    bool changed;
  };
  // The result is the old mode with 0700 as a mask: 02770 & 0700 gives 0700, so setgid goes too,
  // while 0500 & 0700 stays 0500, so the owner's missing write bit is not added.
  const Case cases[] = {{0755, 0700, true}, {0777, 0700, true}, {02770, 0700, true},
                        {0711, 0700, true}, {0700, 0700, false}, {0500, 0500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // The name holds the mode in decimal, so 0755 becomes d493, and so does the trace in a failure
    // message.
    fs::path d = dir_ / ("d" + std::to_string(c.before));
    fs::create_directories(d);
    ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
    auto r = platform::TightenDir(d, 0700);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(mode(d), c.after);
    ::chmod(d.c_str(), 0700);
  }
  write(dir_ / "file", "x");
  EXPECT_FALSE(platform::TightenDir(dir_ / "file", 0700));
  EXPECT_FALSE(platform::TightenDir(dir_ / "missing", 0700));
}

// Only a folder of the user's own that no one else may write to passes.
TEST_F(PlatformTest, CheckOwnDirRefusesOthersFoldersAndWritableOnes) {
  struct Case {
    unsigned mode;
    bool other;  // owned by another user (needs root)
    bool ok;
  };
  // Write permission for the group or others is what fails a folder, not read or search: 0755
  // passes, 0775 and 0733 do not. The sticky bit in 01777 makes no difference.
  const Case cases[] = {{0700, false, true},  {0755, false, true},  {0775, false, false}, {0777, false, false},
                        {01777, false, false}, {0733, false, false}, {0700, true, false},  {0755, true, false}};
  for (const auto& c : cases) {
    if (c.other && ::geteuid() != 0) continue;
    SCOPED_TRACE(fmt::format("{:o} other={}", c.mode, c.other));
    // The suffix keeps the two 0700 rows, and the two 0755 rows, on separate folders, as one of
    // each pair is given away by chown.
    fs::path d = dir_ / fmt::format("d{:o}{}", c.mode, c.other ? "o" : "");
    fs::create_directories(d);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.other) {
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    }
    auto st = platform::CheckOwnDir(d);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(st.error(), platform::ErrNotOwn()));
      EXPECT_EQ(st.error().Message(), d.string() + " 不属于当前用户或他人可写");
    }
    EXPECT_EQ(mode(d), c.mode);  // looked at, never changed
  }
  // A missing folder is an error of another kind, so a caller can tell "not there" from "not
  // yours".
  auto missing = platform::CheckOwnDir(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), platform::ErrNotOwn()));
}

// A file is opened only when it is a regular file of the user's own: a link
// (even to such a file), another user's file, a FIFO are left exactly as
// they are, also when the caller asked for emptying.
TEST_F(PlatformTest, OpenOwnFileUsesOnlyTheUsersOwnRegularFiles) {
  const fs::path target = dir_ / "secret";
  write(target, "机密\n");
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  write(dir_ / "theirs", "他人的\n");
  const bool root = ::geteuid() == 0;
  // Without root the file stays the user's own, so its row then expects success instead of
  // ErrNotOwn.
  if (root) {
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  write(dir_ / "mine", "旧内容\n");

  struct Case {
    const char* name;
    bool truncate;
    bool ok;
    bool notOwn;
  };
  // The two "mine" rows must stay in this order, as the second empties what the first wrote. A
  // blocking write-only open of a FIFO with no reader would wait forever, so that row also shows
  // that the call returns.
  const Case cases[] = {
      {"link", true, false, true},      {"link", false, false, true},  {"dangling", false, false, true},
      {"theirs", true, !root, root},   {"fifo", false, false, false}, {"new", false, true, false},
      {"mine", false, true, false},     {"mine", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} truncate={}", c.name, c.truncate));
    const fs::path p = dir_ / c.name;
    auto fd = platform::OpenOwnFile(p, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600, c.truncate);
    ASSERT_EQ(fd.has_value(), c.ok) << (fd ? "" : fd.error().Message());
    if (!c.ok) {
      EXPECT_EQ(base::Is(fd.error(), platform::ErrNotOwn()), c.notOwn) << fd.error().Message();
      continue;
    }
    // The flags passed in held neither O_CLOEXEC nor O_NONBLOCK; the descriptor must come back
    // with the first set and the second clear, so that later reads and writes block as usual.
    EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::write(*fd, "x\n", 2), 2);
    ::close(*fd);
  }
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(target), "机密\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  // Following the dangling link with O_CREAT would have created its target.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  if (root) {
    EXPECT_EQ(text(dir_ / "theirs"), "他人的\n");
  }
  EXPECT_EQ(text(dir_ / "new"), "x\n");
  EXPECT_EQ(mode(dir_ / "new"), 0600u);
  EXPECT_EQ(text(dir_ / "mine"), "x\n");  // appended, then emptied and written again
  auto link = platform::OpenOwnFile(dir_ / "link", O_RDONLY, 0);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), (dir_ / "link").string() + " 是符号链接");
}

TEST_F(PlatformTest, RuntimeDirPrivateOrFallback) {
  fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  fs::path rt = dir_ / "run";
  fs::create_directories(rt);
  fs::permissions(rt, fs::perms(0700));
  ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  EXPECT_EQ(*platform::RuntimeDir(), rt);

  // A runtime folder others can enter is not used; the private folder in the
  // user's own cache is, and nothing is made in the shared temporary folder.
  fs::permissions(rt, fs::perms(0755));
  fs::path fallback = dir_ / "home" / ".cache" / "zuro-dad-eroza" / "run";
  EXPECT_EQ(*platform::RuntimeDir(), fallback);
  EXPECT_EQ(mode(fallback), 0700u);
  // The parent folder is made by the same call and has to be private as well, not just the last
  // level.
  EXPECT_EQ(mode(fallback.parent_path()), 0700u);
  EXPECT_TRUE(fs::is_empty(tmp));

  // Without XDG_RUNTIME_DIR: the same, under XDG_CACHE_HOME when it is an
  // absolute path.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  EXPECT_EQ(*platform::RuntimeDir(), fallback);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  fallback = dir_ / "cache" / "zuro-dad-eroza" / "run";
  EXPECT_EQ(*platform::UserCacheDir(), dir_ / "cache");
  EXPECT_EQ(*platform::RuntimeDir(), fallback);
  EXPECT_EQ(mode(fallback), 0700u);

  // The user's own folder that others could enter is made private first.
  fs::permissions(fallback, fs::perms(0777));
  EXPECT_EQ(*platform::RuntimeDir(), fallback);
  EXPECT_EQ(mode(fallback), 0700u);

  // A link in its place, even to a private folder of the user, is refused.
  fs::remove(fallback);
  fs::create_directory_symlink(rt, fallback);
  // The link's target is made 0700 again, so its mode cannot be the cause of the refusal; the link
  // itself is.
  fs::permissions(rt, fs::perms(0700));
  auto linked = platform::RuntimeDir();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Message().find("不属于当前用户或权限过宽"), std::string::npos) << linked.error().Message();
  fs::remove(fallback);

  // Another user's folder of that name is refused and left as it is.
  if (::geteuid() == 0) {
    fs::create_directory(fallback);
    fs::permissions(fallback, fs::perms(0755));
    ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform::RuntimeDir());
    // Unlike the user's own 0777 folder above, which was tightened, this one keeps its 0755, even
    // though root could have changed it.
    EXPECT_EQ(mode(fallback), 0755u);
  }
}

TEST_F(PlatformTest, TempDirResolvesLinks) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  ::setenv("TMPDIR", (dir_ / "link").c_str(), 1);
  // The expected path is made canonical too, because the scratch folder may itself lie below a
  // link.
  EXPECT_EQ(*platform::TempDir(), fs::canonical(dir_ / "real"));
}

}  // namespace
