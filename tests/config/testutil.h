/*
 * Gives each derived test its own temporary folder and a made-up machine identifier, so that key
 * derivation does not depend on the real computer. SetUp creates both, and TearDown resets the
 * platform overrides before it deletes the folder.
 */
#pragma once
// Scratch folder and simulated machine identity for the config tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirs.h"
#include "platform/machine_id.h"

namespace configtest {

namespace fs = std::filesystem;

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    UseMachine("machine-A");
  }
  void TearDown() override {
    platform::SetMachineIDFiles({});
    platform::OverrideUserConfigDir(std::nullopt);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Makes the password key derive from `id`, as on another computer.
  void UseMachine(const std::string& id) {
    fs::path f = dir_ / ("machine-id-" + id);
    std::ofstream(f) << id << "\n";
    platform::SetMachineIDFiles({f});
  }
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    // stat follows symbolic links, so this gives the mode of a link's target.
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

}  // namespace configtest
