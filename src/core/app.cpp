/*
 * Sets up the application core, starts the first registration and builds the state snapshot that
 * to_json turns into JSON. Registration reports enter through OnRegisterState, are stored under
 * mu_, switch the heartbeat and then go out on the bus; State() reads the stored record back.
 * Settings are copied out under mu_, so that registering and saving run without the lock.
 */
#include "core/app.h"

#include "base/version.h"
#include "logx/log.h"

#ifndef PHONE_VERSION
#define PHONE_VERSION ""
#endif
#ifndef PHONE_OS
#define PHONE_OS "linux"
#endif
#ifndef PHONE_ARCH
#define PHONE_ARCH "amd64"
#endif
#ifndef PHONE_BUILD_TIME
#define PHONE_BUILD_TIME ""
#endif
#ifndef PHONE_UPDATE_PRIMARY_SITE
#define PHONE_UPDATE_PRIMARY_SITE ""
#endif

namespace core {

using nlohmann::json;

namespace {
// How long destruction waits for the App's tasks before it says so.
constexpr std::chrono::seconds kTasksCloseBound{3};
}  // namespace

const char* ProgramVersion() { return base::kVersion; }
const char* ProgramOS() { return PHONE_OS; }
const char* ProgramArch() { return PHONE_ARCH; }
const char* BuildTimeStamp() { return PHONE_BUILD_TIME; }
const char* UpdatePrimarySite() { return PHONE_UPDATE_PRIMARY_SITE; }

void to_json(json& j, const State& v) {
  j = json::object();
  j["version"] = v.Version;
  j["os"] = v.OS;
  j["arch"] = v.Arch;
  // An empty text leaves its key out; the same holds for updatePrimarySite and agentMode, and
  // "update" is absent when there is no status. In contrast, "calls" is an empty array when there
  // are none, and "recentDial" stays as null.
  if (!v.BuildTime.empty()) j["buildTime"] = v.BuildTime;
  j["register"] = v.Register;
  j["calls"] = json::array();
  for (const auto& c : v.Calls) j["calls"].push_back(c);
  if (v.Update) j["update"] = *v.Update;
  j["autoAnswer"] = v.AutoAnswer;
  j["video"] = v.Video;
  j["updateConfig"] = json{{"url", v.UpdateURL},
                           {"appId", v.UpdateAppID},
                           {"intervalMinutes", v.UpdateIntervalMins},
                           {"prerelease", v.UpdatePrerelease}};
  if (!v.UpdatePrimarySite.empty()) j["updatePrimarySite"] = v.UpdatePrimarySite;
  j["recentDial"] = v.RecentDial.empty() ? json(nullptr) : json(v.RecentDial);
  j["instance"] = v.Instance;
  if (!v.AgentMode.empty()) j["agentMode"] = v.AgentMode;
}

// Null arguments are accepted: a missing configuration becomes a default one and a missing bus a
// new one, so the methods below use both without a check.
App::App(std::shared_ptr<config::Config> cfg, std::shared_ptr<core::Bus> bus)
    : cfg_(cfg ? std::move(cfg) : std::make_shared<config::Config>()), bus_(std::move(bus)) {
  if (!bus_) bus_ = NewBus();
  reg_.State = kRegUnregistered;
}

std::unique_ptr<App> New(std::shared_ptr<config::Config> cfg, std::shared_ptr<core::Bus> bus) {
  return std::make_unique<App>(std::move(cfg), std::move(bus));
}

App::~App() {
  // The App's own tasks call back into it: stop them before anything goes.
  // A registration report still arriving must not start a new heartbeat.
  {
    std::lock_guard lk(heartbeat_.mu);
    heartbeat_.closing = true;
  }
  stopHeartbeat();
  // Refuses new tasks, drops the timers not yet due (the next beat, the
  // "call.audio" throttle) and waits for the tasks in flight. One that
  // overruns the bound is still waited for by the group's destructor.
  if (!tasks_.Close(kTasksCloseBound)) {
    logx::Warn("应用后台任务未在限时内结束，继续等待", {{"tasks", static_cast<int>(tasks_.InFlight())}});
  }
}

void App::SetConfigPath(std::string path) { cfgPath_ = std::move(path); }
void App::SetInstanceSlot(int slot) { instance_ = slot; }
void App::SetRestartFunc(std::function<base::Status()> fn) { restartFn_ = std::move(fn); }
void App::SetAutoStartController(std::function<base::Status(bool)> fn) { autoStartCtl_ = std::move(fn); }
void App::SetSIPTraceController(std::function<void(bool)> fn) { sipTraceCtl_ = std::move(fn); }
void App::SetCallLog(std::shared_ptr<core::CallLog> log) { callLog_.store(std::move(log)); }
void App::SetUpdater(std::shared_ptr<core::Updater> upd) { upd_.store(std::move(upd)); }
void App::SetAudioControl(std::shared_ptr<AudioControl> audio) { audioCtl_.store(std::move(audio)); }

void App::SetTel(std::shared_ptr<Telephony> tel) {
  // Installed before the object is published through tel_, so whoever fetches it from there finds
  // the lookup in place. The lambda holds a bare this and is valid only while the App lives.
  if (tel) tel->SetPeerNameLookup([this](const std::string& number) { return PeerDisplayName(number); });
  tel_.store(std::move(tel));
}

// The ready event goes out even without telephony. Registering needs a telephony object and an
// enabled account with a server and an account name; otherwise Start returns without an error.
void App::Start(const base::ContextPtr& ctx) {
  bus_->Publish("system.ready", json{{"version", ProgramVersion()}});
  logx::Info("应用核心启动");
  auto tel = Tel();
  if (!tel) return;
  config::Account account;
  {
    std::shared_lock lk(mu_);
    account = cfg_->Account;
  }
  if (!account.Enabled || account.Server.empty() || account.Account_.empty()) return;
  auto regCtx = ctx ? ctx : base::Context::Background();
  spawn([this, tel, regCtx, account] {
    auto st = tel->Register(regCtx, account);
    if (!st) recordRegisterState(kRegFailed, st.error().Message(), {});
  });
}

core::State App::State() const {
  std::optional<core::UpdateStatus> upd;
  // Asked before mu_ is taken, so the updater is not called under that lock. An idle updater
  // counts as having no status, which drops the key from the JSON.
  if (auto u = Updater()) {
    auto s = u->Status();
    if (s.Phase != "idle") upd = std::move(s);
  }
  core::State st;
  st.Version = ProgramVersion();
  st.OS = ProgramOS();
  st.Arch = ProgramArch();
  st.BuildTime = BuildTimeStamp();
  st.UpdatePrimarySite = UpdatePrimarySite();
  st.Update = std::move(upd);
  std::shared_lock lk(mu_);
  st.Register = reg_;
  st.AutoAnswer = autoAnswer_;
  st.Video = videoTx_;
  st.UpdateURL = cfg_->Update.URL;
  st.UpdateAppID = cfg_->Update.AppID;
  st.UpdateIntervalMins = cfg_->Update.IntervalMins;
  st.UpdatePrerelease = cfg_->Update.Prerelease;
  st.RecentDial = cfg_->RecentDial;
  st.Instance = instance_;
  st.AgentMode = agentModeForState();
  st.Calls.reserve(callOrder_.size());
  for (const auto& id : callOrder_) {
    auto it = calls_.find(id);
    // An id in the order list without an entry in the map is passed over, so the result can be
    // shorter than callOrder_.
    if (it == calls_.end()) continue;
    // The contact goes onto a copy, since the lock is only shared and the stored call must not be
    // changed under it.
    Call c = it->second;
    attachContact(c);  // contactMu_ shared inside mu_: the permitted order
    st.Calls.push_back(std::move(c));
  }
  return st;
}

RegisterInfo App::Registration() const {
  std::shared_lock lk(mu_);
  return reg_;
}

void App::recordRegisterState(const RegisterState& state, const std::string& reason,
                              std::vector<RegistrarStatus> registrars) {
  {
    std::unique_lock lk(mu_);
    reg_ = RegisterInfo{state, cfg_->Account.Account_, reason, std::move(registrars)};
  }
  // Runs after mu_ is released. Other states, such as kRegFailed, neither start nor stop the
  // heartbeat.
  if (state == kRegRegistered) {
    startHeartbeat();
  } else if (state == kRegUnregistered) {
    stopHeartbeat();
  }
}

void App::OnRegisterState(const RegisterState& state, const std::string& reason) {
  // Keeps "no list", as without telephony, apart from an empty one: the event carries null for the
  // first and [] for the second, while the stored record is an empty list in both cases.
  std::optional<std::vector<RegistrarStatus>> registrars;
  if (auto tel = Tel()) registrars = tel->Registrars();
  // Recorded before the event is published, so a subscriber that calls State() in response sees
  // this report or a newer one.
  recordRegisterState(state, reason, registrars.value_or(std::vector<RegistrarStatus>{}));
  logx::Info("注册状态变化", {{"state", state}, {"reason", reason}});
  std::string account;
  {
    std::shared_lock lk(mu_);
    account = cfg_->Account.Account_;
  }
  json payload{{"state", state}, {"account", account}, {"reason", reason}};
  payload["registrars"] = registrars ? json(*registrars) : json(nullptr);
  bus_->Publish("register.state", std::move(payload));
}

// Does nothing without a path. The settings are copied under the lock so that writing the file
// does not hold mu_, and a failed save is only logged: the caller gets no result.
void App::saveConfig() {
  if (cfgPath_.empty()) return;
  config::Config copy;
  {
    std::shared_lock lk(mu_);
    copy = *cfg_;
  }
  auto st = copy.Save(cfgPath_);
  if (!st) logx::Warn("保存配置失败", {{"err", st.error()}});
}

// Commands from the call-centre server live in remote_commands.cpp; the
// agent state, heartbeat, call-centre events and panels in cti_agent.cpp,
// cti_events.cpp, panels.cpp and server_panels.cpp.

}  // namespace core
