// The program's entry: one launch of the executable becomes a running phone.
//
// Everything here runs on the main thread, in a fixed order: flags, launch
// link and instance slot; settings and logging; the single-instance lock;
// crash log and the signal-bound process context; then the Bus and the App
// with the stores, the audio devices, the argument-forwarding server and the
// local web control server. It then waits for the process context to end and
// runs the shutdown sequence (restart.h). The objects it creates start their
// own tasks.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/flags.h"
#include "app/restart.h"
#include "base/task.h"
#include "base/version.h"
#include "calllog/store.h"
#include "config/config.h"
#include "contacts/store.h"
#include "core/app.h"
#include "core/bus.h"
#include "logx/crash.h"
#include "logx/log.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "protocol/launch.h"
#include "protocol/url.h"
#include "single/single.h"
#include "sip/phone.h"
#include "wsapi/server.h"
#ifdef PHONE_HAVE_AUDIO
#include "audio/manager.h"
#endif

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

// Runs the registered clean-ups in reverse order when the entry function
// returns, a fault unwinding it included.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// A store's Close, run at most once: by the shutdown sequence and again by
// the scoped clean-up.
class Closer {
 public:
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }
  void operator()() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The copy above keeps the passwords; the process table must not show them.
  protocol::ScrubArgv(argc, argv);

  // 1. Flags.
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

  // 2. Launch link.
  std::string launchLink;
  for (const auto& a : args) {
    if (auto link = protocol::SplitURL(a)) {
      launchLink = *link;
      break;
    }
  }
  std::optional<protocol::Account> linkAccount;
  if (!launchLink.empty()) {
    if (auto acc = protocol::ParseSipURL(launchLink)) linkAccount = std::move(*acc);
  }

  // 3. Slot: a link's instance key counts only when the flag names none.
  int slot = flags.instance;
  if (slot <= 0 && linkAccount) slot = linkAccount->Instance;
  if (slot < 0 || slot > 99) return fatal(fmt::format("实例槽位非法: {}（应为 0–99）", slot));

  // 4-5. Instance directory and settings.
  auto dir = config::InstanceDir(slot);
  if (!dir) return fatal(fmt::format("获取配置目录失败: {}", dir.error().Message()));
  const auto cfgPath = *dir / "config.json";
  std::error_code existsErr;
  const bool firstRun = !std::filesystem::exists(cfgPath, existsErr);
  auto loaded = config::Load(cfgPath);
  if (!loaded) return fatal(fmt::format("加载配置失败: {}", loaded.error().Message()));
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));

  // 6. Logging; closed last of all when main returns.
  const std::string logDir = cfg->Log.Dir.empty() ? (*dir / "logs").string() : cfg->Log.Dir;
  if (auto st = logx::Init(cfg->Log.Level, logDir, cfg->Log.File, cfg->Log.Console); !st) {
    return fatal(fmt::format("初始化日志失败: {}", st.error().Message()));
  }
  struct LogCloser {
    ~LogCloser() { logx::Close(); }
  } logCloser;

  // 7. Executable path (self-install and the restart need it).
  std::filesystem::path exe;
  if (auto p = platform::ExecutablePath()) {
    exe = *p;
  } else {
    logx::Warn("无法获取可执行文件路径，跳过自安装检查", {{"err", p.error()}});
  }

  // 9. A sandbox slot's first run moves its web-control port off the others'.
  if (slot > 0 && firstRun) {
    cfg->WS.Port = config::SandboxWSPort(slot);
    cfg->AutoStart = false;
    if (auto st = cfg->Save(cfgPath); !st) {
      logx::Warn("沙箱实例：改写 WS 端口起点失败", {{"err", st.error()}});
    } else {
      logx::Info("沙箱实例：首次启动，WS 端口起点已设为 8765+10×槽位",
                 {{"instance", slot}, {"config", cfgPath.string()}, {"wsPort", cfg->WS.Port}});
    }
  }

  // 10. Single instance per slot.
  const auto lockPath = *dir / "instance.lock";
  auto inst = single::Run(lockPath, args);
  if (!inst.status) {
    if (base::Is(inst.status.error(), single::ErrAlreadyRunning())) {
      logx::Warn("检测到已有实例在运行，本进程转发参数后退出",
                 {{"lock", lockPath.string()}, {"args", quoteArgs(args)}});
      std::fputs("zuro-dad-eroza 已在运行，参数已转发给现有实例。\n", stdout);
      return 0;
    }
    return fatal(fmt::format("单实例检查失败: {}", inst.status.error().Message()));
  }

  // 11. Crash log.
  auto crash = logx::InstallCrashHandler(
      logDir, fmt::format("zuro-dad-eroza {} ({}) pid={} 实例={} 参数={}", base::kVersion, base::kPlatform,
                          static_cast<int>(getpid()), slot, quoteArgs(args)));
  if (!crash.err.Empty()) {
    logx::Warn("崩溃记录未启用（崩溃时可能没有现场可查）", {{"err", crash.err}});
  } else {
    logx::Info("崩溃记录已启用", {{"file", crash.crashLog}});
    if (!crash.archived.empty()) logx::Warn("上次运行的崩溃现场已归档（上次是异常退出）", {{"file", crash.archived}});
  }

  // 12-13. Process context and restart request.
  platform::SignalContext process;
  const base::ContextPtr& ctx = process.Context();
  app::Restarter restarter([&process] { process.Cancel(); });
  auto appRestart = restarter.Bind("restart");

  // 14.
  logx::Info("zuro-dad-eroza 启动",
             {{"version", base::kVersion}, {"config", cfgPath.string()}, {"instance", slot}});

  // Owners of the long-lived objects. Declared here so that they are
  // destroyed after the clean-ups below have closed them, in reverse order:
  // the web server and the forwarding server before the App they call, the
  // SIP listener tasks before the user agent they serve, the audio devices
  // last. The user agent keeps the App (its event sink) alive until it goes.
#ifdef PHONE_HAVE_AUDIO
  std::unique_ptr<audio::Manager> audioMgr;
#endif
  std::shared_ptr<sip::Phone> phone;
  base::Task udpTask, tcpTask;
  std::shared_ptr<core::App> theApp;
  std::unique_ptr<single::ForwardServer> forwarder;
  std::shared_ptr<wsapi::Server> web;
  base::Task webTask;
  Closer closeCallLog, closeContacts;
  Cleanups cleanups;

  // 16. Bus and App. The web server's access token exists before any page
  // can reach the server from another machine.
  if (cfg->WS.AllowRemote && cfg->WS.Token.empty()) {
    cfg->WS.Token = wsapi::NewToken();
    if (auto st = cfg->Save(cfgPath); !st) logx::Warn("保存配置失败", {{"err", st.error()}});
  }
  auto bus = core::NewBus();
  theApp = std::shared_ptr<core::App>(core::New(cfg, bus));
  theApp->SetConfigPath(cfgPath.string());
  theApp->SetInstanceSlot(slot);
  theApp->SetRestartFunc(appRestart);

  // 18-19. Stores: each one that cannot open is left out for this run.
  if (auto st = calllog::Store::Open((*dir / "call-log.db").string())) {
    theApp->SetCallLog(*st);
    closeCallLog.Set([s = *st] { (void)s->Close(); });
  } else {
    logx::Warn("打开通话记录数据库失败，本次运行不记录通话记录", {{"err", st.error()}});
  }
  cleanups.Add([&closeCallLog] { closeCallLog(); });
  if (auto st = contacts::Store::Open((*dir / "contacts.db").string())) {
    theApp->SetContacts(*st);
    closeContacts.Set([s = *st] { (void)s->Close(); });
  } else {
    logx::Warn("打开通信录数据库失败，本次运行没有通信录", {{"err", st.error()}});
  }
  cleanups.Add([&closeContacts] { closeContacts(); });

  // 21. Audio devices.
#ifdef PHONE_HAVE_AUDIO
  audioMgr = audio::Manager::NewManager();
  cleanups.Add([&audioMgr] { audioMgr->Close(); });
  theApp->SetAudioControl(std::make_shared<audio::Control>(audioMgr.get()));

  // The user agent attaches each call's engine to the devices through this.
  media::CallAudio* const audioDevices = audioMgr.get();
#else
  media::CallAudio* const audioDevices = nullptr;
#endif

  // 23. The SIP user agent; without it there is no phone.
  auto newPhone = sip::NewPhone(theApp, audioDevices, cfg->Account.RPort);
  if (!newPhone) {
    logx::Error("初始化 SIP 软电话失败", {{"err", newPhone.error()}});
    return 1;
  }
  phone = *newPhone;

  // 25. The listener pair for incoming requests; calls out work without it.
  // The listeners serve until the shutdown has unregistered, not only until
  // the process context ends: outgoing UDP requests leave from the UDP
  // listener, so the un-REGISTER and its answers (the challenge, the 200)
  // travel through that socket. Closing it with the context would leave the
  // binding at the registrar while the log says "unregistered".
  auto [sipCtx, stopSIP] = base::Context::WithCancel(base::Context::Background());
  if (auto pair = sip::BindSIPListenerPair(); !pair) {
    logx::Error("本地 SIP 监听端口不可用，呼入不可用（呼出不受影响）", {{"err", pair.error()}});
  } else {
    udpTask.Start([p = phone, sipCtx, fd = pair->udp](std::stop_token) {
      if (auto st = p->ServeUDP(sipCtx, fd); !st && !sipCtx->Done())
        logx::Error("UDP SIP 监听失败", {{"err", st.error()}});
    });
    tcpTask.Start([p = phone, sipCtx, fd = pair->tcp](std::stop_token) {
      if (auto st = p->ServeTCP(sipCtx, fd); !st && !sipCtx->Done())
        logx::Error("TCP SIP 监听失败", {{"err", st.error()}});
    });
    // The user agent learns the listeners' port as the first step of serving,
    // on those tasks. Nothing may register before that: a REGISTER sent
    // earlier carries a Contact without the port and leaves from a temporary
    // socket, so calls never reach that binding and the shutdown's removal,
    // which names the port, leaves it behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (phone->LocalPort() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After the user agent is closed the App lets go of it, which ends their
  // mutual ownership.
  cleanups.Add([&theApp] { theApp->SetTel(nullptr); });
  cleanups.Add([&phone] { (void)phone->Close(); });
  cleanups.Add([stop = stopSIP] { stop(); });

#ifdef PHONE_HAVE_AUDIO
  // 26. Device settings.
  if (!cfg->Audio.MicID.empty()) audioMgr->SetMic(cfg->Audio.MicID);
  if (!cfg->Audio.SpeakerID.empty()) audioMgr->SetSpeaker(cfg->Audio.SpeakerID);
  if (!cfg->Audio.RingSpeakerID.empty()) audioMgr->SetRingSpeaker(cfg->Audio.RingSpeakerID);
  audioMgr->SetPreprocess(audio::Preprocess{cfg->Audio.AEC, cfg->Audio.NS, cfg->Audio.AGC});
#endif

  // 27-28.
  phone->SetVideoConfig(cfg->Video);
  theApp->SetTel(phone);

  // 29.
  theApp->Start(ctx);

  // 31. Web-control port: a link's listen value, else the setting, or the
  // next free one after it. Chosen before argument forwarding starts: from
  // then on forwarded links change the settings through the App, and this is
  // the last direct write.
  int startPort = cfg->WS.Port;
  if (linkAccount && linkAccount->Listen > 0) startPort = linkAccount->Listen;
  const int wsPort = wsapi::FindFreeWSPort(startPort, cfg->WS.AllowRemote);
  if (wsPort != cfg->WS.Port) {
    logx::Info("WS 端口被占用，自动选择空闲端口", {{"port", wsPort}, {"起始", startPort}});
    cfg->WS.Port = wsPort;
    (void)cfg->Save(cfgPath);
  }

  // 30. Argument forwarding from later launches in this slot.
  const protocol::LaunchOps launchOps = protocol::OpsFor(*theApp);
  if (auto fwd = single::ServeForward(ctx, lockPath, [ops = launchOps](std::vector<std::string> forwarded) {
        protocol::HandleLaunchArgs(ops, forwarded);
      })) {
    forwarder = std::move(*fwd);
    logx::Debug("参数转发服务已启动", {{"socket", forwarder->SocketPath()}});
    cleanups.Add([&forwarder] { forwarder->Close(); });
  } else {
    logx::Warn("启动参数转发服务失败", {{"err", fwd.error()}});
  }

  // 32. Web control server; its failure ends the process in order.
  web = wsapi::New(*theApp, wsapi::AccessFromConfig(cfg->WS));
  restarter.SetBeforeRestart([w = std::weak_ptr<wsapi::Server>(web)](const std::string& reason) {
    if (auto s = w.lock()) s->CloseAllWithReason(reason);
  });
  const bool allowRemote = cfg->WS.AllowRemote;
  webTask.Start([&web, &process, ctx, wsPort, allowRemote](std::stop_token) {
    if (auto st = web->ListenAndServe(ctx, wsPort, allowRemote); !st) {
      logx::Error("WS 服务异常退出", {{"err", st.error()}});
      process.Cancel();
    }
  });

  // 33. The program's own launch link.
  if (!launchLink.empty()) protocol::HandleLaunchArgs(launchOps, {launchLink});

  // 34-35. Without the desktop GUI in this build every start runs headless.
  logx::Info("zuro-dad-eroza 已启动", {{"测试页面", fmt::format("http://127.0.0.1:{}/", wsPort)},
                                    {"WS地址", fmt::format("ws://127.0.0.1:{}/ws", wsPort)},
                                    {"配置目录", dir->string()}});
  if (!flags.headless) logx::Info("本版本不含桌面界面，以无界面模式运行");
  std::fputs(fmt::format("zuro-dad-eroza 已启动（headless）\n测试页面: http://127.0.0.1:{}/\n", wsPort).c_str(),
             stdout);
  std::fflush(stdout);
  ctx->Wait();
  logx::Info("收到退出信号，正在关闭");

  // Shutdown. The serving tasks end with the context, the SIP listeners
  // only after unregistering; the web server's listener is gone before a
  // successor looks for a free port.
  webTask.Stop(std::chrono::seconds(5));
  // 1. Unregister, bounded; then the SIP listeners may close.
  app::UnregisterAtExit(theApp->Tel().get());
  stopSIP();
  // 2. Both databases closed before a successor can open them.
  closeCallLog();
  closeContacts();
  // 3. The successor, when a restart was requested.
  app::SpawnNewProcessIfRequested(restarter.Requested(), exe, [&inst] { inst.lock.Release(); }, args);
  // 4. The scoped clean-ups run on return.
  return 0;
}
