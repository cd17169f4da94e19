// The program's entry: flags, instance slot, settings, logging, crash log,
// process context; then it serves until interrupted.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/flags.h"
#include "base/version.h"
#include "config/config.h"
#include "logx/crash.h"
#include "logx/log.h"
#include "platform/signals.h"

namespace {

int fatal(const std::string& msg) {
  std::fputs((msg + "\n").c_str(), stderr);
  return 1;
}

// Quotes like the %q verb: a double-quoted, escaped list of the arguments.
std::string quoteArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    out += '"';
    for (char c : logx::MaskSecrets(args[i])) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The first argument holding a launch link, cut from the scheme on.
std::string findLaunchLink(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    for (const char* scheme : {"sips://", "sip://"}) {
      if (auto p = a.find(scheme); p != std::string::npos) return a.substr(p);
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::ParseFlags(args);
  if (parsed.flags.help) {
    std::fputs(app::Usage(argv[0]).c_str(), stderr);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fputs((parsed.error + "\n" + app::Usage(argv[0])).c_str(), stderr);
    return 2;
  }
  const auto& flags = parsed.flags;
  if (flags.version) {
    std::fputs(fmt::format("zuro-dad-eroza {} ({})\n", base::kVersion, base::kPlatform).c_str(), stdout);
    return 0;
  }

  const std::string launchLink = findLaunchLink(args);
  (void)launchLink;  // applied once launch links are handled

  const int slot = flags.instance;
  if (slot < 0 || slot > 99) return fatal(fmt::format("实例槽位非法: {}（应为 0–99）", slot));

  auto dir = config::InstanceDir(slot);
  if (!dir) return fatal(fmt::format("获取配置目录失败: {}", dir.error().Message()));
  const auto cfgPath = *dir / "config.json";
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fatal(fmt::format("加载配置失败: {}", cfg.error().Message()));

  const std::string logDir = cfg->Log.Dir.empty() ? (*dir / "logs").string() : cfg->Log.Dir;
  if (auto st = logx::Init(cfg->Log.Level, logDir, cfg->Log.File, cfg->Log.Console); !st) {
    return fatal(fmt::format("初始化日志失败: {}", st.error().Message()));
  }
  struct LogCloser {
    ~LogCloser() { logx::Close(); }
  } logCloser;

  auto crash = logx::InstallCrashHandler(
      logDir, fmt::format("zuro-dad-eroza {} ({}) pid={} 实例={} 参数={}", base::kVersion, base::kPlatform,
                          static_cast<int>(getpid()), slot, quoteArgs(args)));
  if (!crash.err.Empty()) {
    logx::Warn("崩溃记录未启用（崩溃时可能没有现场可查）", {{"err", crash.err}});
  } else {
    logx::Info("崩溃记录已启用", {{"file", crash.crashLog}});
    if (!crash.archived.empty()) logx::Warn("上次运行的崩溃现场已归档（上次是异常退出）", {{"file", crash.archived}});
  }

  platform::SignalContext process;

  logx::Info("zuro-dad-eroza 启动",
             {{"version", base::kVersion}, {"config", cfgPath.string()}, {"instance", slot}});

  // Until the desktop GUI exists every start runs headless.
  std::fputs("zuro-dad-eroza 已启动（headless）\n", stdout);
  std::fflush(stdout);
  process.Context()->Wait();
  logx::Info("收到退出信号，正在关闭");
  return 0;
}
