// The program's entry: one launch of the executable becomes a running phone.
//
// Everything here runs on the main thread, in a fixed order: flags, launch
// link and instance slot; settings and logging; the single-instance lock;
// crash log and the signal-bound process context; then the Bus and the App
// with the stores, the audio devices, the argument-forwarding server and the
// local web control server, with the desktop integration, the self-install
// and the updater on the way. It then runs the desktop GUI on this thread, or
// waits for the process context to end, and runs the shutdown sequence
// (restart.h). The objects it creates start their
// own tasks; the two databases open on tasks beside the later steps, so the
// registration never waits for the disk, and are in place before requests
// from outside can reach them.
//
// `main` lists the start-up steps in the order they run; each is a method of
// `Launch`, which holds what the entry function keeps for the life of the
// process. A step that may end the process returns its exit code.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/desktop.h"
#include "app/flags.h"
#include "app/pending_calllog.h"
#include "app/restart.h"
#include "app/selfinstall.h"
#include "base/task.h"
#include "base/version.h"
#include "calllog/store.h"
#include "config/config.h"
#include "config/instance_id.h"
#include "config/normalize.h"
#include "contacts/store.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/call_tones.h"
#include "logx/crash.h"
#include "logx/log.h"
#include "media/call_audio.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "protocol/launch.h"
#include "protocol/url.h"
#include "single/single.h"
#include "sip/phone.h"
#include "sip/trace.h"
#include "wsapi/assets.h"
#include "updater/marker.h"
#include "updater/updater.h"
#include "wsapi/server.h"
#ifdef PHONE_HAVE_AUDIO
#include "audio/manager.h"
#endif
#ifdef PHONE_HAVE_GUI
#include "ui/app/app.h"
#if defined(PHONE_HAVE_AUDIO)
#include "app/gui_audio.h"
#endif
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

// One launch of the executable: what the entry function holds for the life
// of the process, and one method per start-up step. The members are declared
// so that they go in this order when `main` returns: the clean-ups first
// (they close what they name), then the web server and the forwarding server
// before the App they call, the SIP listener tasks before the user agent
// they serve, the audio devices, the process context, the single-instance
// lock, and the log last of all.
class Launch {
 public:
  using Exit = std::optional<int>;  // set: end the process with this code

  Launch(std::vector<std::string> args, std::string program)
      : args_(std::move(args)), program_(std::move(program)) {}
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // Flags.
  Exit ParseFlags() {
    auto parsed = app::ParseFlags(args_);
    if (parsed.flags.help) {
      std::fputs(app::Usage(program_).c_str(), stderr);
      return 0;
    }
    if (!parsed.error.empty()) {
      std::fputs((parsed.error + "\n" + app::Usage(program_)).c_str(), stderr);
      return 2;
    }
    flags_ = std::move(parsed.flags);
    if (flags_.version) {
      std::fputs(fmt::format("zuro-dad-eroza {} ({})\n", base::kVersion, base::kPlatform).c_str(), stdout);
      return 0;
    }
    return std::nullopt;
  }

  // Launch link.
  void FindLaunchLink() {
    for (const auto& a : args_) {
      if (auto link = protocol::SplitURL(a)) {
        launchLink_ = *link;
        break;
      }
    }
    if (!launchLink_.empty()) {
      if (auto acc = protocol::ParseSipURL(launchLink_)) linkAccount_ = std::move(*acc);
    }
  }

  // Slot: a link's instance key counts only when the flag names none.
  Exit ChooseSlot() {
    slot_ = flags_.instance;
    if (slot_ <= 0 && linkAccount_) slot_ = linkAccount_->Instance;
    if (slot_ < 0 || slot_ > 99) return fatal(fmt::format("实例槽位非法: {}（应为 0–99）", slot_));
    return std::nullopt;
  }

  // Instance directory and settings.
  Exit LoadSettings() {
    auto dir = config::InstanceDir(slot_);
    if (!dir) return fatal(fmt::format("获取配置目录失败: {}", dir.error().Message()));
    dir_ = *dir;
    // A folder made before the 0700 rule, or by hand, is made private before
    // anything is read from it; the outcome is logged once logging runs.
    if (std::filesystem::is_directory(dir_)) dirTightened_ = platform::TightenDir(dir_, 0700);
    cfgPath_ = dir_ / "config.json";
    std::error_code existsErr;
    firstRun_ = !std::filesystem::exists(cfgPath_, existsErr);
    auto loaded = config::Load(cfgPath_);
    if (!loaded) return fatal(fmt::format("加载配置失败: {}", loaded.error().Message()));
    cfg_ = std::make_shared<config::Config>(std::move(*loaded));
    return std::nullopt;
  }

  // Logging; closed last of all when main returns.
  Exit StartLogging() {
    const std::string own = (dir_ / "logs").string();
    logDir_ = cfg_->Log.Dir.empty() ? own : cfg_->Log.Dir;
    // A chosen folder that another user owns or may write to is not used:
    // the instance's own folder is, and the refusal is the first warning.
    base::Error refused;
    if (logDir_ != own) {
      if (auto st = logx::PrepareLogFolder(logDir_); !st && base::Is(st.error(), platform::ErrNotOwn())) {
        refused = st.error();
        logDir_ = own;
      }
    }
    if (auto st = logx::Init(cfg_->Log.Level, logDir_, cfg_->Log.File, cfg_->Log.Console); !st) {
      return fatal(fmt::format("初始化日志失败: {}", st.error().Message()));
    }
    logCloser_.open = true;
    if (refused) {
      logx::Warn("日志目录不属于当前用户或他人可写，改用默认日志目录",
                 {{"dir", cfg_->Log.Dir}, {"default", logDir_}, {"err", refused}});
    }
    if (!dirTightened_) {
      logx::Warn("收紧实例目录权限失败", {{"dir", dir_.string()}, {"err", dirTightened_.error()}});
    } else if (*dirTightened_) {
      logx::Info("实例目录权限已收紧为 0700", {{"dir", dir_.string()}});
    }
    return std::nullopt;
  }

  // Executable path (self-install and the restart need it).
  void FindExecutable() {
    if (auto p = platform::ExecutablePath()) {
      exe_ = *p;
    } else {
      logx::Warn("无法获取可执行文件路径，跳过自安装检查", {{"err", p.error()}});
    }
  }

  // Self-install: a start from anywhere but the fixed folder hands over
  // to the installed copy.
  Exit SelfInstall() {
    if (exe_.empty()) return std::nullopt;
    auto moved = app::Relocate(exe_, args_);
    if (!moved) {
      logx::Warn("自安装失败，继续从当前位置运行", {{"err", moved.error()}});
      return std::nullopt;
    }
    if (!moved->relocated) return std::nullopt;
    logx::Info("已复制到固定数据目录并重启", {{"src", exe_.string()}, {"dst", moved->installed.string()}});
    return 0;
  }

  // A sandbox slot's first run moves its web_-control port off the others'.
  void PrepareSandboxSlot() {
    if (slot_ <= 0 || !firstRun_) return;
    cfg_->WS.Port = config::SandboxWSPort(slot_);
    cfg_->AutoStart = false;
    if (auto st = cfg_->Save(cfgPath_); !st) {
      logx::Warn("沙箱实例：改写 WS 端口起点失败", {{"err", st.error()}});
    } else {
      logx::Info("沙箱实例：首次启动，WS 端口起点已设为 8765+10×槽位",
                 {{"instance", slot_}, {"config", cfgPath_.string()}, {"wsPort", cfg_->WS.Port}});
    }
  }

  // Single instance per slot.
  Exit TakeInstanceLock() {
    lockPath_ = dir_ / "instance.lock";
    inst_ = single::Run(lockPath_, args_);
    if (!inst_.status) {
      if (base::Is(inst_.status.error(), single::ErrAlreadyRunning())) {
        logx::Warn("检测到已有实例在运行，本进程转发参数后退出",
                   {{"lock", lockPath_.string()}, {"args", quoteArgs(args_)}});
        std::fputs("zuro-dad-eroza 已在运行，参数已转发给现有实例。\n", stdout);
        return 0;
      }
      return fatal(fmt::format("单实例检查失败: {}", inst_.status.error().Message()));
    }
    return std::nullopt;
  }

  // Crash log.
  void InstallCrashLog() {
    auto crash = logx::InstallCrashHandler(
        logDir_, fmt::format("zuro-dad-eroza {} ({}) pid={} 实例={} 参数={}", base::kVersion, base::kPlatform,
                             static_cast<int>(getpid()), slot_, quoteArgs(args_)));
    if (!crash.err.Empty()) {
      logx::Warn("崩溃记录未启用（崩溃时可能没有现场可查）", {{"err", crash.err}});
    } else {
      logx::Info("崩溃记录已启用", {{"file", crash.crashLog}});
      if (!crash.archived.empty()) logx::Warn("上次运行的崩溃现场已归档（上次是异常退出）", {{"file", crash.archived}});
    }
  }

  // Process context and restart request.
  void CreateProcessContext() {
    process_.emplace();
    restarter_.emplace([p = &*process_] { p->Cancel(); });
    appRestart_ = restarter_->Bind("restart");
    updaterRestart_ = restarter_->Bind("update");
    logx::Info("zuro-dad-eroza 启动",
               {{"version", base::kVersion}, {"config", cfgPath_.string()}, {"instance", slot_}});
  }

  // Slot 0: the sip:/sips: link handler and the start with the session.
  void IntegrateDesktop() {
    if (slot_ != 0) return;
    if (exe_.empty()) {
      logx::Warn("无法获取可执行文件路径，跳过协议注册");
      return;
    }
    if (auto st = app::RegisterLinkHandler(exe_); !st) {
      logx::Warn("注册 sip:// 协议失败（可稍后重试）", {{"err", st.error()}});
    } else {
      // The scheme defaults wait for helper programs: beside the next steps.
      desktopTask_.Start([](std::stop_token) { app::ClaimLinkSchemes(); });
    }
    if (cfg_->AutoStart) {
      if (auto st = platform::EnableAutostart(exe_); !st) {
        logx::Warn("注册开机自启失败", {{"err", st.error()}});
      } else {
        logx::Debug("开机自启已注册", {{"exe", exe_.string()}});
      }
    } else if (auto st = platform::DisableAutostart(); !st) {
      logx::Warn("移除开机自启失败", {{"err", st.error()}});
    }
  }

  // Bus and App. The web server's access token exists before any page
  // can reach the server from another machine.
  void CreateApp() {
    if (cfg_->WS.AllowRemote && cfg_->WS.Token.empty()) {
      cfg_->WS.Token = wsapi::NewToken();
      if (auto st = cfg_->Save(cfgPath_); !st) logx::Warn("保存配置失败", {{"err", st.error()}});
    }
    auto bus = core::NewBus();
    theApp_ = std::shared_ptr<core::App>(core::New(cfg_, bus));
    theApp_->SetConfigPath(cfgPath_.string());
    theApp_->SetInstanceSlot(slot_);
    theApp_->SetRestartFunc(appRestart_);
    if (slot_ == 0) {
      theApp_->SetAutoStartController([exe = exe_](bool on) -> base::Status {
        return on ? platform::EnableAutostart(exe) : platform::DisableAutostart();
      });
    }
    theApp_->SetSIPTraceController([](bool on) { sip::SetTraceEnabled(on); });
  }

  // The watcher of the other slots' updates: once one of them installed
  // a new build, this process restarts into it when it has no call.
  void StartInstanceWatcher() {
    if (exe_.empty()) return;
    watcherTask_.Start([this, ctx = process_->Context(), app = theApp_](std::stop_token) {
      updater::WatchOptions o;
      // The running build's file even after an update has put another one
      // at its path; hashed only once a marker asks (tens of megabytes).
      o.HashOwn = [] { return updater::FileSHA256("/proc/self/exe"); };
      o.Slot = slot_;
      o.OwnVersion = base::kVersion;
      o.Started = started_;
      o.Busy = [app] { return app->HasActiveCall(); };
      o.Restart = [this](const updater::Marker& m) {
        logx::Info("其它实例已升级，本实例空闲后重启",
                   {{"version", m.Version}, {"sourceSlot", m.SourceSlot}, {"instance", slot_}});
        (void)updaterRestart_();
      };
      updater::Watch(ctx, o);
    });
  }

  // Stores: each one that cannot open is left out for this run. They
  // open on tasks of their own, side by side and beside the next steps:
  // creating or upgrading a database waits for the disk, and the
  // registration does not need them. The App holds the call history's
  // stand-in from now on, which keeps a call's records until the store is
  // open; the address book is in place before the first request from
  // outside can reach it (JoinContacts), the call history before the program
  // reports itself started (JoinCallLog).
  void OpenStores() {
    auto pending = std::make_shared<app::PendingCallLog>();
    callLog_ = pending;
    theApp_->SetCallLog(pending);
    callLogOpen_.Start([pending, path = (dir_ / "call-log.db").string()](std::stop_token) {
      if (auto st = calllog::Store::Open(path)) {
        pending->Opened(*st);
      } else {
        logx::Warn("打开通话记录数据库失败，本次运行不记录通话记录", {{"err", st.error()}});
        pending->Opened(nullptr);
      }
    });
    closeCallLog_.Set([this] { (void)callLog_->Close(); });
    cleanups_.Add([this] { closeCallLog_(); });
    contactsOpen_.Start([this, path = (dir_ / "contacts.db").string()](std::stop_token) {
      if (auto st = contacts::Store::Open(path)) {
        contacts_ = *st;
      } else {
        logx::Warn("打开通信录数据库失败，本次运行没有通信录", {{"err", st.error()}});
        contactsOpenErr_ = st.error();
      }
    });
    closeContacts_.Set([this] {
      (void)contactsOpen_.Stop(std::chrono::milliseconds::max());  // an open under way ends first
      if (contacts_) (void)contacts_->Close();
    });
    cleanups_.Add([this] { closeContacts_(); });
  }

  // The address book's open has ended: the App gets the store (and loads
  // its entries) when there is one.
  void JoinContacts() {
    if (contactsJoined_) return;
    contactsJoined_ = true;
    (void)contactsOpen_.Stop(std::chrono::milliseconds::max());
    if (contacts_)
      theApp_->SetContacts(contacts_);
    else if (contactsOpenErr_)
      theApp_->SetContactsUnavailable(*contactsOpenErr_);  // the pages say why
  }

  // The call history's open has ended (its outcome is in the stand-in).
  void JoinCallLog() { (void)callLog_->Store(); }

  // The updater: leftovers of an earlier update removed, the site's
  // settings, then the check loop.
  void StartUpdater() {
    updater::Options o;
    o.Bus = theApp_->Bus();
    o.ExePath = exe_.string();
    o.Restart = updaterRestart_;
    o.OnInstalled = [this](const core::UpdateInfo& info) {
      if (exe_.empty()) return;
      if (auto st = updater::RequestRestart(exe_.string(), slot_, info.Version); !st) {
        logx::Warn("写入多实例重启标记失败，其它实例不会自动重启", {{"err", st.error()}});
      } else {
        logx::Info("已通知其它实例：升级后空闲时一并重启", {{"version", info.Version}, {"instance", slot_}});
      }
    };
    o.IsBusy = [app = theApp_.get()] { return app->HasActiveCall(); };
    o.Slot = slot_;
    updater_ = updater::Updater::New(std::move(o));
    updater_->Cleanup();
    theApp_->SetUpdater(updater_);
    const auto& u = cfg_->Update;
    // A site the updater could not reach safely is said so now, not at
    // each check; the settings file keeps it until the user changes it.
    std::string site = u.URL;
    if (auto problem = config::UpdateSiteProblem(site); !problem.empty()) {
      logx::Warn("配置中的更新站点无效，不检查更新", {{"站点", site}, {"err", problem}});
      site.clear();
    }
    updater_->SetUpdateConfig(core::SiteConfigSnapshot{
        site, u.AppID, std::chrono::minutes(config::ClampUpdateIntervalMins(u.IntervalMins)), u.Prerelease});
    updater_->Start(process_->Context());
    cleanups_.Add([this] { updater_->Close(); });
  }

  // Audio devices.
  void StartAudioDevices() {
#ifdef PHONE_HAVE_AUDIO
    audioMgr_ = audio::Manager::NewManager();
    cleanups_.Add([this] { audioMgr_->Close(); });
    theApp_->SetAudioControl(std::make_shared<audio::Control>(audioMgr_.get()));
    // Once the devices are set up, well or not: "audio.ready" for the pages
    // and the GUI (at once when that already happened).
    audioMgr_->OnReady([app = theApp_] { app->NotifyAudioReady(); });
#endif
  }

  // The SIP message trace, as the settings have it.
  void StartSIPTrace() { sip::SetTraceEnabled(cfg_->Log.SIPTrace); }

  // The SIP user agent, with its TLS certificate in the instance's
  // folder; without it there is no phone.
  Exit CreatePhone() {
#ifdef PHONE_HAVE_AUDIO
    // The user agent attaches each call's engine to the devices through this.
    media::CallAudio* const audioDevices = audioMgr_.get();
#else
    media::CallAudio* const audioDevices = nullptr;
#endif
    auto newPhone = sip::NewPhone(theApp_, audioDevices, cfg_->Account.RPort);
    if (!newPhone) {
      logx::Error("初始化 SIP 软电话失败", {{"err", newPhone.error()}});
      return 1;
    }
    phone_ = *newPhone;
    phone_->SetTLSDir((dir_ / "tls").string());
    return std::nullopt;
  }

  // The listener pair for incoming requests; calls out work without it.
  // The listeners serve until the shutdown has unregistered, not only until
  // the process context ends: outgoing UDP requests leave from the UDP
  // listener, so the un-REGISTER and its answers (the challenge, the 200)
  // travel through that socket. Closing it with the context would leave the
  // binding at the registrar while the log says "unregistered".
  void StartSIPListeners() {
    auto [sipCtx, stop] = base::Context::WithCancel(base::Context::Background());
    stopSIP_ = stop;
    if (auto pair = sip::BindSIPListenerPair(); !pair) {
      logx::Error("本地 SIP 监听端口不可用，呼入不可用（呼出不受影响）", {{"err", pair.error()}});
    } else {
      // The user agent knows the listeners' port before anything registers:
      // a REGISTER sent without it carries a Contact without the port and
      // leaves from a temporary socket, so calls never reach that binding
      // and the shutdown's removal, which names the port, leaves it behind.
      phone_->SetListenerPort(pair->port);
      udpTask_.Start([p = phone_, sipCtx, fd = pair->udp](std::stop_token) {
        if (auto st = p->ServeUDP(sipCtx, fd); !st && !sipCtx->Done())
          logx::Error("UDP SIP 监听失败", {{"err", st.error()}});
      });
      tcpTask_.Start([p = phone_, sipCtx, fd = pair->tcp](std::stop_token) {
        if (auto st = p->ServeTCP(sipCtx, fd); !st && !sipCtx->Done())
          logx::Error("TCP SIP 监听失败", {{"err", st.error()}});
      });
    }
    // After the user agent is closed the App lets go of it, which ends their
    // mutual ownership.
    cleanups_.Add([this] { theApp_->SetTel(nullptr); });
    cleanups_.Add([this] { (void)phone_->Close(); });
    cleanups_.Add([stop = stopSIP_] { stop(); });
  }

  // Device settings.
  void ApplyAudioSettings() {
#ifdef PHONE_HAVE_AUDIO
    if (!cfg_->Audio.MicID.empty()) audioMgr_->SetMic(cfg_->Audio.MicID);
    if (!cfg_->Audio.SpeakerID.empty()) audioMgr_->SetSpeaker(cfg_->Audio.SpeakerID);
    if (!cfg_->Audio.RingSpeakerID.empty()) audioMgr_->SetRingSpeaker(cfg_->Audio.RingSpeakerID);
    audioMgr_->SetPreprocess(audio::Preprocess{cfg_->Audio.AEC, cfg_->Audio.NS, cfg_->Audio.AGC});
#endif
  }

  // The user agent's video settings, then the App's telephony.
  void WirePhone() {
    phone_->SetVideoConfig(cfg_->Video);
    theApp_->SetTel(phone_);
  }

  // "system.ready" and the account's registration.
  void StartApp() { theApp_->Start(process_->Context()); }

  // Web-control port: a link's listen value, else the setting, or the
  // next free one after it. Chosen before argument forwarding starts: from
  // then on forwarded links change the settings through the App, and this is
  // the last direct write.
  void ChooseWebPort() {
    int startPort = cfg_->WS.Port;
    if (linkAccount_ && linkAccount_->Listen > 0) startPort = linkAccount_->Listen;
    wsPort_ = wsapi::FindFreeWSPort(startPort, cfg_->WS.AllowRemote);
    if (wsPort_ != cfg_->WS.Port) {
      logx::Info("WS 端口被占用，自动选择空闲端口", {{"port", wsPort_}, {"起始", startPort}});
      cfg_->WS.Port = wsPort_;
      (void)cfg_->Save(cfgPath_);
    }
  }

  // Argument forwarding from later launches in this slot. A link's
  // update site is the GUI's to ask about; headless nobody can, and the
  // link handler leaves it with a warning.
  void StartForwarding() {
    JoinContacts();  // forwarded links and pages find the address book
    launchOps_ = protocol::OpsFor(*theApp_);
#ifdef PHONE_HAVE_GUI
    if (!flags_.headless && HasDisplay()) {
      launchOps_.offerUpdateSite = [this](const std::string& site) {
        std::lock_guard lk(guiMu_);
        if (auto g = gui_.lock()) return g->AskUpdateSite(site);
        pendingSite_ = site;  // asked once the GUI runs
      };
    }
#endif
    if (auto fwd = single::ServeForward(process_->Context(), lockPath_,
                                        [this, ops = launchOps_](std::vector<std::string> forwarded) {
                                          protocol::HandleLaunchArgs(ops, forwarded);
                                          launchForwarded();
                                        })) {
      forwarder_ = std::move(*fwd);
      logx::Debug("参数转发服务已启动", {{"socket", forwarder_->SocketPath()}});
      cleanups_.Add([this] { forwarder_->Close(); });
    } else {
      logx::Warn("启动参数转发服务失败", {{"err", fwd.error()}});
    }
  }

  // A later launch reached this one: the GUI shows itself when the agent
  // could not reach it otherwise.
  void launchForwarded() {
#ifdef PHONE_HAVE_GUI
    std::lock_guard lk(guiMu_);
    if (auto g = gui_.lock()) g->LaunchForwarded();
#endif
  }

  // Web control server; its failure ends the process in order.
  void StartWebServer() {
    wsapi::Options opts;
    opts.assets = wsapi::ServedAssets();  // the SDK, its loader and the console, built in
    // Pages that found this instance know it again by this name.
    if (auto id = config::InstanceID(dir_)) {
      opts.instanceID = *id;
    } else {
      logx::Warn("实例标识不可用，网页无法据此认出本实例", {{"dir", dir_.string()}, {"err", id.error()}});
    }
    // A refused page is offered to the desktop GUI while one runs.
    opts.onRefusedOrigin = [this](const std::string& origin) {
      std::lock_guard lk(refusedMu_);
      return onRefusedOrigin_ && onRefusedOrigin_(origin);
    };
    web_ = wsapi::New(*theApp_, wsapi::AccessFromConfig(cfg_->WS), std::move(opts));
    // The calls end before the pages are closed, so that each page hears
    // how its call ended (as at SIGTERM), not that it was lost.
    restarter_->SetBeforeRestart([core = theApp_, w = std::weak_ptr<wsapi::Server>(web_)](const std::string& reason) {
      app::EndCallsAtExit(core->Tel().get(), std::chrono::seconds(2));
      if (auto s = w.lock()) s->CloseAllWithReason(reason);
    });
    const bool allowRemote = cfg_->WS.AllowRemote;
    webTask_.Start([this, ctx = process_->Context(), wsPort = wsPort_, allowRemote](std::stop_token) {
      if (auto st = web_->ListenAndServe(ctx, wsPort, allowRemote); !st) {
        logx::Error("WS 服务异常退出", {{"err", st.error()}});
        process_->Cancel();
      }
    });
  }

  // The program's own launch link.
  void ApplyLaunchLink() {
    if (!launchLink_.empty()) protocol::HandleLaunchArgs(launchOps_, {launchLink_});
  }

  // With a display, and unless started headless, the desktop GUI runs
  // on this (the main) thread until it quits; otherwise the start waits for
  // the process context to end.
  void Run() {
    JoinCallLog();
    logx::Info("zuro-dad-eroza 已启动", {{"测试页面", fmt::format("http://127.0.0.1:{}/", wsPort_)},
                                      {"WS地址", fmt::format("ws://127.0.0.1:{}/ws", wsPort_)},
                                      {"配置目录", dir_.string()}});
#ifdef PHONE_HAVE_GUI
    if (!flags_.headless && HasDisplay()) return RunGUI();
    if (!flags_.headless) logx::Info("未检测到图形显示，以无界面模式运行");
#else
    if (!flags_.headless) logx::Info("本版本不含桌面界面，以无界面模式运行");
#endif
    // Without a window the phone plays the call tones itself: an incoming
    // call rings on the ring device as it does under the GUI.
    base::Task tones;
#ifdef PHONE_HAVE_AUDIO
    auto sub = theApp_->Bus()->Subscribe();
    tones.Start([sub, player = audioMgr_.get()](std::stop_token st) { core::FollowCallTones(sub, *player, st); });
#endif
    std::fputs(fmt::format("zuro-dad-eroza 已启动（headless）\n测试页面: http://127.0.0.1:{}/\n", wsPort_).c_str(),
               stdout);
    std::fflush(stdout);
    process_->Context()->Wait();
    logx::Info("收到退出信号，正在关闭");
#ifdef PHONE_HAVE_AUDIO
    theApp_->Bus()->Unsubscribe(sub);
#endif
    tones.Stop(std::chrono::seconds(2));
  }

#ifdef PHONE_HAVE_GUI
  // An X11 or Wayland display, or a toolkit platform chosen explicitly.
  static bool HasDisplay() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      if (const char* e = std::getenv(v); e && *e) return true;
    }
    return false;
  }

  // The GUI controller on the main thread. A watcher task waits for the
  // process context to end and quits the GUI; when the GUI quits by itself
  // (tray menu), the context is ended so that the shutdown runs.
  void RunGUI() {
    std::shared_ptr<ui::AudioDevices> devices;
#ifdef PHONE_HAVE_AUDIO
    devices = std::make_shared<app::GuiAudio>(audioMgr_.get());
#endif
    auto gui = ui::App::New(theApp_, devices, cfg_, cfgPath_.string(), [this] {
      logx::Info("用户确认重启，正在重启程序");
      if (auto st = restarter_->Request("restart"); !st) logx::Error("重启失败", {{"err", st.error()}});
    });
    gui->setOriginAllower([w = std::weak_ptr<wsapi::Server>(web_)](const std::string& origin) -> base::Status {
      auto srv = w.lock();
      if (!srv) return base::Fail(base::Error::New("网页服务未运行"));
      return srv->AllowOrigin(origin);
    });
    gui->setOriginRefuser([w = std::weak_ptr<wsapi::Server>(web_)](const std::string& origin) {
      if (auto srv = w.lock()) srv->RefuseOrigin(origin);
    });
    {
      std::lock_guard lk(refusedMu_);
      onRefusedOrigin_ = [g = std::weak_ptr<ui::App>(gui)](const std::string& origin) {
        auto app = g.lock();
        return app && app->OnRefusedOrigin(origin);
      };
    }
    base::Task watcher;
    watcher.Start([ctx = process_->Context(), gui](std::stop_token) {
      ctx->Wait();
      logx::Info("收到退出信号，正在关闭");
      gui->Quit();
    });
    std::fputs(fmt::format("zuro-dad-eroza 已启动（GUI）\n测试页面: http://127.0.0.1:{}/\n", wsPort_).c_str(), stdout);
    std::fflush(stdout);
    {
      std::lock_guard lk(guiMu_);
      gui_ = gui;
      // A link's update site that came before the GUI: asked once it runs.
      if (pendingSite_) gui->AskUpdateSite(*std::exchange(pendingSite_, std::nullopt));
    }
    gui->Run();
    {
      std::lock_guard lk(guiMu_);
      gui_.reset();
    }
    {
      std::lock_guard lk(refusedMu_);
      onRefusedOrigin_ = nullptr;
    }
    process_->Cancel();
    watcher.Stop(std::chrono::seconds(5));
  }
#endif

  // Shutdown. The serving tasks end with the context, the SIP listeners
  // only after unregistering; the web server's listener is gone before a
  // successor looks for a free port. The scoped clean-ups run when `main`
  // returns.
  void ShutDown() {
    webTask_.Stop(std::chrono::seconds(5));
    // 1. Unregister, bounded; then the SIP listeners may close.
    app::UnregisterAtExit(theApp_->Tel().get());
    stopSIP_();
    // 2. Both databases closed before a successor can open them.
    closeCallLog_();
    closeContacts_();
    // 3. The successor, when a restart was requested.
    app::SpawnNewProcessIfRequested(restarter_->Requested(), exe_, [this] { inst_.lock.Release(); }, args_);
  }

 private:
  struct LogCloser {
    bool open = false;
    ~LogCloser() {
      if (open) logx::Close();
    }
  };

#ifdef PHONE_HAVE_GUI
  std::mutex guiMu_;
  std::weak_ptr<ui::App> gui_;  // while the GUI runs, for forwarded launches
  std::optional<std::string> pendingSite_;  // a link's update site that came before the GUI
#endif
  // Held for the life of the process.
  const std::vector<std::string> args_;
  const std::string program_;
  app::Flags flags_;
  std::string launchLink_;
  std::optional<protocol::Account> linkAccount_;
  int slot_ = 0;
  std::filesystem::path dir_, cfgPath_, lockPath_, exe_;
  bool firstRun_ = false;
  base::Result<bool> dirTightened_ = false;  // the instance folder made private at start
  std::shared_ptr<config::Config> cfg_;
  std::string logDir_;
  LogCloser logCloser_;
  single::RunResult inst_;
  std::optional<platform::SignalContext> process_;
  std::optional<app::Restarter> restarter_;
  std::function<base::Status()> appRestart_, updaterRestart_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  protocol::LaunchOps launchOps_;
  int wsPort_ = 0;
  // Where the web server's refused origins go (the GUI while it runs).
  std::mutex refusedMu_;
  std::function<bool(const std::string&)> onRefusedOrigin_;

  // The long-lived objects, closed by the clean-ups and the shutdown.
#ifdef PHONE_HAVE_AUDIO
  std::unique_ptr<audio::Manager> audioMgr_;
#endif
  std::shared_ptr<sip::Phone> phone_;
  // The serve loops are long-lived tasks on the executor: each waits for its
  // listener to end while the Asio threads do the socket work.
  base::Task udpTask_, tcpTask_;
  base::CancelFunc stopSIP_ = [] {};
  std::shared_ptr<core::App> theApp_;
  std::shared_ptr<updater::Updater> updater_;
  base::Task watcherTask_, desktopTask_;
  std::unique_ptr<single::ForwardServer> forwarder_;
  std::shared_ptr<wsapi::Server> web_;
  base::Task webTask_;
  // The stores' opening tasks and what they opened.
  std::shared_ptr<app::PendingCallLog> callLog_;
  base::Task callLogOpen_, contactsOpen_;
  std::shared_ptr<contacts::Store> contacts_;  // set by its task, read after JoinContacts
  bool contactsJoined_ = false;
  std::optional<base::Error> contactsOpenErr_;  // written by the open task, read after its end
  Closer closeCallLog_, closeContacts_;
  Cleanups cleanups_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: every later one inherits the blocked signals
  // and shares the allocator's arenas.
  platform::LimitAllocatorArenas();
  platform::BlockStopSignals();
  Launch launch(std::vector<std::string>(argv + 1, argv + argc), argc > 0 ? argv[0] : "sip-phone");
  // The copy above keeps the passwords; the process table must not show them.
  protocol::ScrubArgv(argc, argv);

  if (auto exit = launch.ParseFlags()) return *exit;
  launch.FindLaunchLink();
  if (auto exit = launch.ChooseSlot()) return *exit;
  if (auto exit = launch.LoadSettings()) return *exit;
  if (auto exit = launch.StartLogging()) return *exit;
  launch.FindExecutable();
  if (auto exit = launch.SelfInstall()) return *exit;
  launch.PrepareSandboxSlot();
  if (auto exit = launch.TakeInstanceLock()) return *exit;
#ifdef PHONE_HAVE_AUDIO
  audio::PreloadBackend();  // the sound library loads while the steps up to the devices run
#endif
  launch.InstallCrashLog();
  launch.CreateProcessContext();
  launch.IntegrateDesktop();
  launch.CreateApp();
  launch.StartInstanceWatcher();
  launch.OpenStores();
  launch.StartUpdater();
  launch.StartAudioDevices();
  launch.StartSIPTrace();
  if (auto exit = launch.CreatePhone()) return *exit;
  launch.StartSIPListeners();
  launch.ApplyAudioSettings();
  launch.WirePhone();
  launch.StartApp();
  launch.ChooseWebPort();
  launch.StartForwarding();
  launch.StartWebServer();
  launch.ApplyLaunchLink();
  launch.Run();
  launch.ShutDown();
  return 0;
}
