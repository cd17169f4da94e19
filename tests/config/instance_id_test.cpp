/*
 * Runs config::InstanceID against real folders under the fixture's scratch directory and checks
 * both the returned text and the file left on disk. The first test follows the good path: one call
 * creates the identifier, later calls on the same folder return it again, and a loosened file mode
 * is tightened. The second puts something unsuitable at the file's path beforehand and checks
 * whether it is replaced or refused. Subfolders of dir_ stand for separate instances, so the cases
 * do not disturb each other.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "config/instance_id.h"
#include "testutil.h"

namespace {

using configtest::ConfigFixture;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits, which lets the result be compared directly with 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class InstanceIDTest : public ConfigFixture {};

// Made once per folder, kept 0600, the same at every later start; another
// folder (another slot) gets another.
TEST_F(InstanceIDTest, MadeOnceAndKept) {
  const fs::path a = dir_ / "a", b = dir_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto first = config::InstanceID(a);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
  const fs::path file = a / config::kInstanceIDFile;
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readAll(file), *first + "\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*config::InstanceID(a), *first);
  auto other = config::InstanceID(b);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);

  // A file made wider by hand is narrowed, its identifier kept.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                  fs::perm_options::replace);
  // The file stands at 0604 before this call, and the call itself does the narrowing.
  EXPECT_EQ(*config::InstanceID(a), *first);
  EXPECT_EQ(modeOf(file), 0600u);
}

// A file of ours holding no identifier is written anew; a link or another
// user's file in its place is refused and left as it is.
TEST_F(InstanceIDTest, BadFilesInItsPlace) {
  const fs::path junk = dir_ / "junk";
  fs::create_directories(junk);
  std::ofstream(junk / config::kInstanceIDFile) << "not an id\n";
  auto fresh = config::InstanceID(junk);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(readAll(junk / config::kInstanceIDFile), *fresh + "\n");

  const fs::path linked = dir_ / "linked";
  fs::create_directories(linked);
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "0123456789abcdef0123456789abcdef\n";
  fs::create_symlink(target, linked / config::kInstanceIDFile);
  auto viaLink = config::InstanceID(linked);
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().Message().find("符号链接"), std::string::npos) << viaLink.error().Message();
  // The target holds a well-formed identifier, so the refusal can only be due to the link, and
  // nothing may be written through it.
  EXPECT_EQ(readAll(target), "0123456789abcdef0123456789abcdef\n");
  EXPECT_TRUE(fs::is_symlink(linked / config::kInstanceIDFile));

  // GTEST_SKIP returns from the test body, so a check placed below this line runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  const fs::path file = theirs / config::kInstanceIDFile;
  std::ofstream(file) << "fedcba9876543210fedcba9876543210\n";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto got = config::InstanceID(theirs);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("不属于当前用户"), std::string::npos) << got.error().Message();
  EXPECT_EQ(readAll(file), "fedcba9876543210fedcba9876543210\n");
}

}  // namespace
