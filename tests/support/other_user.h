#pragma once
// Another user of this machine, as a local attacker is one: uid and gid
// 65534 with no supplementary groups, through util-linux's setpriv. Tests
// run as root, so "the user" is root and this one can reach only what
// others may reach: the test offers it a folder it can enter.
//
//   if (!testsupport::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
//   testsupport::OtherUserFolder shared("log-folder");    // /tmp/..., shared like /tmp
//   ASSERT_EQ(testsupport::RunAsOtherUser({"/bin/mkdir", "-m", "0777", shared / "logs"}), 0);

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

inline constexpr uid_t kOtherUid = 65534;

inline bool CanRunAsOtherUser() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// Runs `argv` as the other user and waits (at most 30 s) for its exit code;
// its output goes to `log` (written by this process, before the switch).
inline int RunAsOtherUser(const std::vector<std::string>& argv,
                          const std::filesystem::path& log = "/dev/null") {
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  Child child;
  if (!child.Start(full, log)) return -1;
  return child.Wait(std::chrono::seconds(30));
}

// A folder of this user under /tmp that is shared like /tmp itself (01777):
// the other user may make its own files and folders in it, through
// RunAsOtherUser. Removed with everything in it.
class OtherUserFolder {
 public:
  explicit OtherUserFolder(const std::string& name) {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
      ::chmod(path_.c_str(), 01777);
    }
  }
  ~OtherUserFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  OtherUserFolder(const OtherUserFolder&) = delete;
  OtherUserFolder& operator=(const OtherUserFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
