/*
 * Carries a restart from the request to the new process. Request raises requested_ and cancels the
 * context; the free functions serve the shutdown that follows, ending calls, unregistering and
 * starting the successor. They share no state with Restarter, so the caller hands the flag to
 * SpawnNewProcessIfRequested.
 */
#include "app/restart.h"

#include "logx/log.h"
#include "platform/process.h"
#include "protocol/url.h"

namespace app {

base::Status Restarter::Request(const std::string& reason) {
  if (auto hook = hook_.load()) (*hook)(reason);
  // Set before the cancellation, so that whoever wakes on the ended context already finds the flag
  // raised.
  requested_.store(true);
  cancel_();
  return base::Ok();
}

std::function<base::Status()> Restarter::Bind(std::string reason) {
  // Captures this: the Restarter must outlive the returned function.
  return [this, reason = std::move(reason)] { return Request(reason); };
}

void Restarter::SetBeforeRestart(Hook hook) {
  // An empty function is stored as null, because calling it in Request would throw.
  hook_.store(hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr);
}

void EndCallsAtExit(core::Telephony* tel, std::chrono::milliseconds limit) {
  if (!tel) return;
  auto [calls, stop] = base::Context::WithTimeout(base::Context::Background(), limit);
  tel->EndCallsAtExit(calls);
  stop();
}

void UnregisterAtExit(core::Telephony* tel, std::chrono::milliseconds limit) {
  if (!tel) return;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  {
    // The calls end first, so that no far end is left on the line; a far
    // end that does not answer keeps a third of the time for the registrar.
    auto [calls, stop] = base::Context::WithTimeout(ctx, limit * 2 / 3);
    // With the default limit of 3 s this context ends after 2 s, while ctx goes on to 3 s for
    // Unregister.
    tel->EndCallsAtExit(calls);
    stop();
  }
  auto st = tel->Unregister(ctx);
  cancel();
  if (!st) logx::Warn("退出注销失败", {{"err", st.error()}});
}

std::optional<pid_t> SpawnNewProcessIfRequested(bool requested, const std::filesystem::path& exe,
                                                const std::function<void()>& release,
                                                const std::vector<std::string>& args) {
  if (!requested) return std::nullopt;
  logx::Info("重启收尾：释放单实例锁", {{"exe", exe.string()}});
  // Comes before the start, so that the successor finds the lock free; it runs even when exe is
  // empty and nothing is started.
  if (release) release();
  if (exe.empty()) {
    logx::Error("无法确定可执行文件路径，重启失败，请手动启动程序");
    return std::nullopt;
  }
  std::vector<std::string> stripped;
  stripped.reserve(args.size());
  for (const auto& a : args) stripped.push_back(protocol::StripPassword(a));
  auto pid = platform::StartProcess(exe, stripped);
  if (!pid) {
    logx::Error("拉起新进程失败，请手动启动程序", {{"exe", exe.string()}, {"err", pid.error()}});
    return std::nullopt;
  }
  logx::Info("已拉起新进程，当前进程退出", {{"pid", static_cast<int>(*pid)}});
  return *pid;
}

}  // namespace app
