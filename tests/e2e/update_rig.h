#pragma once
// The scene of the update tests: a scratch home with a local https update
// site on 127.0.0.1 (update_site.py with the test's own CA, trusted through
// SSL_CERT_FILE), the program installed in its fixed folder as a stripped
// copy of sip-phone, and a "new build" of it whose version text 1.0.0 is
// changed in place to 1.0.1, so no test builds anything of its own and an
// installation replaces the copy, never the build tree's program.
//
// A test fixture derives from it next to ::testing::Test and calls
// makeRig() in SetUp and killPrograms() in TearDown.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../updater/update_site.h"
#include "child_env.h"

namespace updaterig {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string sha256Of(const fs::path& p) {
  std::string out;
  if (FILE* f = ::popen(fmt::format("sha256sum '{}'", p.string()).c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f)) out = std::string(buf).substr(0, 64);
    ::pclose(f);
  }
  return out;
}

class Rig {
 protected:
  // The home under /tmp/<tag>-XXXXXX, the site, the installed copy of
  // `exe` and the new build.
  void makeRig(const std::string& tag, const char* exe) {
    std::string tmpl = "/tmp/" + tag + "-XXXXXX";
    home_ = ::mkdtemp(tmpl.data());
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(home_ / "certs");
    ASSERT_TRUE(testsite::MakeCerts(home_ / "certs"));
    site_ = std::make_unique<testsite::Site>(home_, "site", home_ / "certs");
    ASSERT_GT(site_->Port(), 0);
    fs::create_directories(slotDir(0));
    exe_ = slotDir(0) / "sip-phone";
    ASSERT_EQ(std::system(fmt::format("strip -o '{}' '{}'", exe_.string(), exe).c_str()), 0);
    std::string image = readFile(exe_);
    const std::string from = std::string("\0" "1.0.0" "\0", 7), to = std::string("\0" "1.0.1" "\0", 7);
    auto at = image.find(from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find(from, at + 1), std::string::npos);
    image.replace(at, from.size(), to);
    newBuild_ = home_ / "new-build";
    std::ofstream(newBuild_, std::ios::binary) << image;
    oldHash_ = sha256Of(exe_);
    newHash_ = sha256Of(newBuild_);
  }
  // Ends every copy of the program (a restart's successor is not our
  // child), stops the site and removes the home unless the test failed.
  void killPrograms(bool keepHome) {
    for (int i = 0; i < 50; ++i) {
      auto pids = programs();
      if (pids.empty()) break;
      for (pid_t p : pids) ::kill(p, SIGKILL);
      for (pid_t p : pids) ::waitpid(p, nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    site_.reset();
    std::error_code ec;
    if (!keepHome) fs::remove_all(home_, ec);
  }

  fs::path slotDir(int slot) const {
    auto root = home_ / "cfg" / "zuro-dad-eroza";
    return slot > 0 ? root / "instances" / std::to_string(slot) : root;
  }
  std::string log(int slot) const { return readFile(slotDir(slot) / "logs" / "sip-phone.log"); }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"HOME=" + home_.string(),
                               "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                               "XDG_DATA_HOME=" + (home_ / "data").string(),
                               "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                               "SSL_CERT_FILE=" + (home_ / "certs" / "ca.pem").string(),
                               "PATH=/usr/bin:/bin"};
    e.insert(e.end(), extra.begin(), extra.end());
    return childenv::With(std::move(e));
  }
  pid_t start(const std::vector<std::string>& args, const std::string& name, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> all{exe_.string()};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = childenv::Spawn(std::move(all), env(std::move(extraEnv)), home_ / (name + ".out"),
                                home_ / (name + ".err"));
    EXPECT_GT(pid, 0);
    return pid;
  }
  // Every process of this home running the installed program.
  std::vector<pid_t> programs() const {
    std::vector<pid_t> out;
    const std::string mark = "HOME=" + home_.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::string environ = readFile(e.path() / "environ");
      std::string cmd = readFile(e.path() / "cmdline");
      if (!cmd.starts_with(exe_.string())) continue;
      for (std::size_t at = 0; at < environ.size();) {
        auto end = environ.find('\0', at);
        if (environ.compare(at, end - at, mark) == 0) {
          out.push_back(static_cast<pid_t>(std::stol(name)));
          break;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return out;
  }
  // Lines of the slot's log that contain every one of `parts`.
  std::size_t count(int slot, std::initializer_list<std::string> parts) const {
    std::istringstream in(log(slot));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
        ++n;
    return n;
  }
  // The site offers 1.0.1 with `build` as its download; `download` adds to
  // the download route's behaviour (update_site.py: "stall_after", ...).
  void offer(const fs::path& build, nlohmann::json download = nlohmann::json::object()) {
    download["file"] = build.string();
    site_->Routes(nlohmann::json{
        {"/api/v1/apps/sip-phone/check",
         {{"body", nlohmann::json{{"latestVersion", "1.0.1"},
                                  {"updateAvailable", true},
                                  {"notes", "test build"},
                                  {"download", {{"url", site_->Base() + "/dl/sip-phone"}, {"sha256", newHash_}}}}
                       .dump()}}},
        {"/dl/sip-phone", download}});
  }

  fs::path home_, exe_, newBuild_;
  std::string oldHash_, newHash_;
  std::unique_ptr<testsite::Site> site_;
};

}  // namespace updaterig
