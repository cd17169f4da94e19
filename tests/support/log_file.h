#pragma once
// The process logger writing into a folder of the test's own for one scope,
// for tests that check which lines were logged and in what order. Needs the
// logx module (linked through the module under test).
//
//   testsupport::LogFile log("info");
//   ...
//   EXPECT_NE(log.Text().find("注册成功"), std::string::npos);

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logx/log.h"
#include "support/read_file.h"

namespace testsupport {

class LogFile {
 public:
  explicit LogFile(const char* level)
      : dir_(std::filesystem::temp_directory_path() / fmt::format("test-log-{}-{}", ::getpid(), counter()++)) {
    std::filesystem::remove_all(dir_);
    EXPECT_TRUE(logx::Init(level, dir_.string(), true, false).has_value());
  }
  ~LogFile() {
    // Back to standard error before the folder goes.
    (void)logx::Init("info", "", false, true);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string Text() const { return ReadFileText(dir_ / "sip-phone.log"); }
  // The lines whose message is `msg` (msg=<msg> followed by a field or the
  // end of the line), in the order written.
  std::vector<std::string> Lines(std::string_view msg) const {
    std::vector<std::string> out;
    const std::string text = Text();
    // The message as the logger writes it (quoted when it holds a blank).
    const std::string formatted = logx::FormatLine({}, logx::Level::Info, msg, {});
    const std::string key = formatted.substr(formatted.find(" msg="), std::string::npos);
    const std::string_view keyView = std::string_view(key).substr(0, key.size() - 1);  // without the newline
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      std::string_view line(text.data() + at, eol - at);
      if (auto m = line.find(keyView); m != std::string_view::npos) {
        const std::size_t end = m + keyView.size();
        if (end == line.size() || line[end] == ' ') out.emplace_back(line);
      }
      at = eol + 1;
    }
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace testsupport
