// Placeholder until the rotating logger lands: the default logger only.
#include "logx/log.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace logx {

namespace {
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
}

std::string Field::formatFloat(double v) { return fmt::format("{}", v); }

Level ParseLevel(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "debug") return Level::Debug;
  if (t == "warn") return Level::Warn;
  if (t == "error") return Level::Error;
  return Level::Info;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

base::Status Init(std::string_view level, std::string_view, bool, bool) {
  gLevel = static_cast<int>(ParseLevel(level));
  return {};
}
void SetLevel(std::string_view level) { gLevel = static_cast<int>(ParseLevel(level)); }
Level CurrentLevel() { return static_cast<Level>(gLevel.load()); }
bool Enabled(Level l) { return static_cast<int>(l) >= gLevel.load(); }
void Close() {}

void Write(Level l, std::string_view msg, Fields fields) {
  if (!Enabled(l)) return;
  std::string line = fmt::format("level={} msg={}", LevelName(l), msg);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string MaskSecrets(std::string_view text) { return std::string(text); }
void TraceSIP(std::string_view, std::string_view) {}

}  // namespace logx
