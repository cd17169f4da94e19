// Settings patching: front ends change the settings section by section
// through these operations. Each one validates first, changes the document
// under mu_, saves a copy of it, then (with no lock held) hands what can take
// effect now to the services and publishes "system.config".

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "config/normalize.h"
#include "core/app.h"
#include "logx/log.h"

namespace core {

using nlohmann::json;

// ---- JSON forms ----

void to_json(json& j, const AccountSnapshot& v) {
  // Starting from a fresh object drops whatever j held before, so optional keys cannot linger from
  // an earlier value.
  j = json::object();
  j["enabled"] = v.Enabled;
  j["server"] = v.Server;
  j["port"] = v.Port;
  j["expires"] = v.Expires;
  j["ctiHeartbeat"] = v.CTIHeartbeat;
  j["rport"] = v.RPort;
  j["stunEnabled"] = v.STUNEnabled;
  j["stunServer"] = v.STUNServer;
  j["proxy"] = v.Proxy;
  j["transport"] = v.Transport;
  j["tlsVerify"] = v.TLSVerify;
  j["srtp"] = v.SRTP;
  j["domain"] = v.Domain;
  j["publicIP"] = v.PublicIP;
  j["account"] = v.Account;
  j["authUser"] = v.AuthUser;
  j["displayName"] = v.DisplayName;
  // The key is left out when there are no slaves, so a reader must take a missing "slaves" as an
  // empty list.
  if (!v.Slaves.empty()) {
    json list = json::array();
    for (const auto& s : v.Slaves) list.push_back(json{{"server", s.Server}, {"port", s.Port}, {"domain", s.Domain}});
    j["slaves"] = std::move(list);
  }
  j["preferPrimary"] = v.PreferPrimary;
  // A flag stands in for the password; neither of its stored forms is written to the JSON.
  j["passwordSet"] = v.PasswordSet;
}

// The stored settings come from the shared field visitor, so their JSON names match those of
// AudioSectionJSON. The two values after it describe the device layer at the moment of the
// snapshot and are not part of the document.
void to_json(json& j, const AudioSnapshot& v) {
  j = json::object();
  config::ForEachAudioSetting(v, [&](const char* name, const auto& field) { j[name] = field; });
  j["ready"] = v.Ready;
  j["preprocessSupported"] = v.PreprocessSupported;
}

// "enabled" is written by hand because the snapshot holds it beside the visited settings. The last
// three keys tell a front end what the telephony layer can do and which camera ID means "no
// camera".
void to_json(json& j, const VideoSnapshot& v) {
  j = json::object();
  j["enabled"] = v.Enabled;
  config::ForEachVideoSetting(v, [&](const char* name, const auto& field) { j[name] = field; });
  j["supported"] = v.Supported;
  j["cameraSupported"] = v.CameraSupported;
  j["cameraDisabled"] = v.CameraDisabled;
}

// Used as the event payload after a patch: stored settings without the live device state that the
// AudioSnapshot form adds.
json AudioSectionJSON(const config::AudioConfig& a) {
  json j = json::object();
  config::ForEachAudioSetting(a, [&](const char* name, const auto& field) { j[name] = field; });
  return j;
}

json VideoSectionJSON(const config::VideoConfig& v) {
  json j = json::object();
  config::ForEachVideoSetting(v, [&](const char* name, const auto& field) { j[name] = field; });
  return j;
}

json LogSectionJSON(const config::LogConfig& l) {
  return json{{"level", l.Level}, {"dir", l.Dir}, {"file", l.File}, {"console", l.Console}, {"sipTrace", l.SIPTrace}};
}

json UpdateSectionJSON(const config::UpdateConfig& u) {
  return json{{"url", u.URL}, {"appId", u.AppID}, {"intervalMinutes", u.IntervalMins}, {"prerelease", u.Prerelease}};
}

// Account, audio and video go through the to_json overloads above. The log and update sections
// share their builders with the change events, so a front end can read both with the same code.
void to_json(json& j, const ConfigSnapshot& v) {
  j = json::object();
  j["account"] = v.Account;
  j["audio"] = v.Audio;
  j["video"] = v.Video;
  j["log"] = LogSectionJSON(v.Log);
  j["ws"] = json{{"port", v.WS.Port}, {"allowRemote", v.WS.AllowRemote}};
  j["update"] = UpdateSectionJSON(v.Update);
  j["autoStart"] = v.AutoStart;
  j["recentDial"] = v.Recent;
}

namespace {

// "配置项非法: <detail>", recognisable as ErrInvalidConfig.
base::Error invalid(std::string_view detail) {
  return base::Wrapf(ErrInvalidConfig(), "{}: {}", ErrInvalidConfig().Message(), detail);
}

// Both ends are allowed: inRange(65535, 0, 65535) is true.
bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

std::string lowerTrim(std::string_view s) { return base::AsciiLower(config::TrimSpace(s)); }

// The comparison is exact, so callers pass the text through lowerTrim first; " TLS " then matches
// "tls".
bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

// An IPv4 or IPv6 address as written (no brackets, no zone, no port).
bool isIPAddress(const std::string& s) {
  // Sixteen bytes hold the larger, IPv6 form; an IPv4 address fills the first four. The bytes are
  // thrown away, since only the success of the parse matters.
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

// Copies the account field by field for front ends. The password is reduced to PasswordSet, which
// is true when either the plain or the encrypted form is present.
AccountSnapshot accountSnapshot(const config::Account& a) {
  AccountSnapshot s;
  s.Enabled = a.Enabled;
  s.Server = a.Server;
  s.Port = a.Port;
  s.Expires = a.Expires;
  s.CTIHeartbeat = a.CTIHeartbeat;
  s.RPort = a.RPort;
  s.STUNEnabled = a.STUNEnabled;
  s.STUNServer = a.STUNServer;
  s.Proxy = a.Proxy;
  s.Transport = a.Transport;
  s.TLSVerify = a.TLSVerify;
  s.SRTP = a.SRTP;
  s.Domain = a.Domain;
  s.PublicIP = a.PublicIP;
  s.Account = a.Account_;
  s.AuthUser = a.AuthUser;
  s.DisplayName = a.DisplayName;
  s.Slaves = a.Slaves;
  s.PreferPrimary = a.PreferPrimary;
  s.PasswordSet = !a.Password.empty() || !a.PasswordEnc.empty();
  return s;
}

}  // namespace

// ---- saving and announcing ----

base::Status App::saveSettings() {
  // Without a path the settings live in memory alone, and that counts as success.
  if (cfgPath_.empty()) return base::Ok();
  // Taken before the copy is made, so copy and write form one step. Otherwise a save with an older
  // copy could finish last and overwrite newer settings on disk.
  std::lock_guard save(settingsSaveMu_);
  config::Config copy;
  {
    // Held just for the copy, so readers and writers of the document do not wait for the disk. The
    // caller must already have released mu_, because this takes it again.
    std::shared_lock lk(mu_);
    copy = *cfg_;
  }
  auto st = copy.Save(cfgPath_);
  if (!st) return base::Fail(base::Error::Step("保存配置失败", st.error()));
  return base::Ok();
}

// The callback runs with mu_ held exclusively, so it must not call App methods that lock mu_, such
// as ConfigSnapshot. Nothing is validated or published here; an empty callback with save set just
// writes the current document.
base::Status App::ChangeConfig(const std::function<void(config::Config&)>& change, bool save) {
  if (change) {
    std::unique_lock lk(mu_);
    change(*cfg_);
  }
  return save ? saveSettings() : base::Ok();
}

void App::SetTraceEnabled(bool on) const {
  if (sipTraceCtl_) sipTraceCtl_(on);
}

void App::publishConfig(const std::string& section, json values) {
  bus_->Publish("system.config", json{{"section", section}, {"values", std::move(values)}});
}

// ---- the settings view ----

core::ConfigSnapshot App::ConfigSnapshot() const {
  core::ConfigSnapshot snap;
  // Sections that need live device state are copied out first and finished after the lock is
  // released, so no service is called under mu_.
  config::AudioConfig audio;
  config::VideoConfig video;
  {
    std::shared_lock lk(mu_);
    snap.Account = accountSnapshot(cfg_->Account);
    audio = cfg_->Audio;
    video = cfg_->Video;
    snap.Log = cfg_->Log;
    snap.WS = cfg_->WS;
    snap.Update = cfg_->Update;
    snap.AutoStart = cfg_->AutoStart;
    snap.Recent = cfg_->RecentDial;
  }
  auto audioCtl = Audio();
  auto tel = Tel();
  // Filled by position: the order must follow the fields of AudioSnapshot. The neighbouring
  // strings and flags would still compile if two of them were swapped.
  snap.Audio = AudioSnapshot{audio.MicID, audio.SpeakerID, audio.RingSpeakerID, audio.AEC, audio.NS, audio.AGC,
                             audioCtl && audioCtl->Ready(), audioCtl && audioCtl->PreprocessSupported()};
  // Enabled and Disabled are opposites of one stored flag; set both together.
  snap.Video.Enabled = !video.Disabled;
  snap.Video.Disabled = video.Disabled;
  snap.Video.CameraID = video.CameraID;
  snap.Video.CameraName = video.CameraName;
  snap.Video.Width = video.Width;
  snap.Video.Height = video.Height;
  snap.Video.FPS = video.FPS;
  snap.Video.BitrateKbps = video.BitrateKbps;
  // Without a telephony service both capabilities read as false.
  snap.Video.Supported = tel && tel->VideoSupported();
  snap.Video.CameraSupported = tel && tel->CameraSupported();
  snap.Video.CameraDisabled = std::string(config::kCameraDisabledID);
  return snap;
}

// Returned by value, so the copy is complete before the lock goes. It includes the password
// fields, unlike AccountSnapshot.
config::Account App::AccountSettings() const {
  std::shared_lock lk(mu_);
  return cfg_->Account;
}

bool App::AccountEnabled() const {
  std::shared_lock lk(mu_);
  return cfg_->Account.Enabled;
}

// ---- the account ----

base::Status App::UpdateAccount(const config::Account& account) {
  {
    // The account is replaced whole, not merged, so callers pass a complete one, usually built
    // from AccountSettings.
    std::unique_lock lk(mu_);
    cfg_->Account = account;
  }
  // A failed save ends the call before the event and before any registration, while the document
  // in memory already holds the new account.
  if (auto st = saveSettings(); !st) return st;
  logx::Info("账户配置已更新", {{"account", account.Account_}, {"server", account.Server}});
  // Built from the snapshot rather than from the argument, which keeps the password out of the
  // event.
  publishConfig("account", json(ConfigSnapshot().Account));

  auto tel = Tel();
  if (!tel) return base::Ok();
  // Registration needs the switch, a server and an account together. When one is missing the
  // account is taken offline below instead.
  if (account.Enabled && !account.Server.empty() && !account.Account_.empty()) {
    // Registration progress comes back through OnRegisterState; only a
    // refused request is recorded here.
    spawn([this, tel, account] {
      // tel and account are captured by value, so the task keeps its own copies after this call
      // has returned. The caller therefore gets success before the outcome of the registration is
      // known.
      auto st = tel->Register(base::Context::Background(), account);
      if (!st) recordRegisterState(kRegFailed, st.error().Message(), {});
    });
    return base::Ok();
  }
  // The offline state is recorded and announced before the server is asked, so front ends see it
  // even if the request fails; that failure is still returned.
  goOffline();
  recordRegisterState(kRegUnregistered, "", {});
  bus_->Publish("register.state", json{{"state", kRegUnregistered}, {"account", account.Account_}, {"reason", ""}});
  return tel->Unregister(base::Context::Background());
}

base::Status App::SetRegistered(bool enabled) {
  auto account = AccountSettings();
  // No change means no save, no event and no new registration: passing true for an account already
  // enabled does not register it again.
  if (account.Enabled == enabled) return base::Ok();
  account.Enabled = enabled;
  return UpdateAccount(account);
}

base::Result<AccountSnapshot> App::PatchAccount(const AccountPatch& p) {
  // Work on a copy: a refused patch changes nothing.
  const config::Account stored = AccountSettings();
  // stored stays untouched so that the finished account can be compared with it further down.
  config::Account a = stored;
  if (p.Enabled) a.Enabled = *p.Enabled;
  if (p.Server) a.Server = config::TrimSpace(*p.Server);
  if (p.Port) {
    // Zero is accepted here and replaced by the transport's default port once all fields are in.
    if (!inRange(*p.Port, 0, 65535)) return base::Fail(invalid("端口必须在 0–65535"));
    a.Port = *p.Port;
  }
  if (p.Expires) {
    if (!inRange(*p.Expires, 0, 86400)) return base::Fail(invalid("注册有效期必须在 0–86400 秒"));
    a.Expires = *p.Expires;
  }
  if (p.CTIHeartbeat) {
    if (!inRange(*p.CTIHeartbeat, 0, 3600)) return base::Fail(invalid("CTI 心跳间隔必须在 0–3600 秒"));
    a.CTIHeartbeat = *p.CTIHeartbeat;
  }
  if (p.RPort) a.RPort = *p.RPort;
  if (p.STUNEnabled) a.STUNEnabled = *p.STUNEnabled;
  if (p.STUNServer) a.STUNServer = config::TrimSpace(*p.STUNServer);
  if (p.Proxy) a.Proxy = config::TrimSpace(*p.Proxy);
  if (p.Transport) {
    // The normalised text is what gets stored, so "TCP " is saved as "tcp".
    auto t = lowerTrim(*p.Transport);
    if (!oneOf(t, {"udp", "tcp", "tls"})) return base::Fail(invalid("传输方式只能是 udp/tcp/tls"));
    a.Transport = t;
  }
  if (p.TLSVerify) a.TLSVerify = *p.TLSVerify;
  if (p.SRTP) {
    auto s = lowerTrim(*p.SRTP);
    if (!oneOf(s, {"off", "supported", "preferred", "required"}))
      return base::Fail(invalid("媒体加密只能是 off/supported/preferred/required"));
    a.SRTP = s;
  }
  if (p.Domain) a.Domain = config::NormalizeDomain(*p.Domain);
  if (p.PublicIP) {
    auto ip = config::TrimSpace(*p.PublicIP);
    // An empty value passes and clears the setting.
    if (!ip.empty() && !isIPAddress(ip)) return base::Fail(invalid("声明 IP 必须是 IP 地址（留空 = 自动）"));
    a.PublicIP = ip;
  }
  if (p.Account) a.Account_ = config::TrimSpace(*p.Account);
  if (p.AuthUser) a.AuthUser = config::TrimSpace(*p.AuthUser);
  if (p.DisplayName) a.DisplayName = config::TrimSpace(*p.DisplayName);
  if (p.Slaves) {
    a.Slaves = *p.Slaves;
    a.Slaves = a.NormalizeSlaves();
  }
  if (p.PreferPrimary) a.PreferPrimary = *p.PreferPrimary;
  // Clearing wins when a patch carries both a clear request and a password.
  if (p.ClearPassword) {
    a.Password.clear();
    a.PasswordEnc.clear();
  } else if (p.Password) {
    // Taken exactly as typed; the next save protects it anew.
    a.Password = *p.Password;
    a.PasswordEnc.clear();
  }
  // Must follow the transport field: a patch with port 0 and transport "tls" gets the default for
  // tls, not for the former transport. It also precedes the comparisons, which then see the final
  // port.
  if (a.Port == 0) a.Port = config::DefaultPortForTransport(a.Transport);
  // Judged on the finished account against the stored one, and before anything is saved. A patch
  // that clears the password is exempt, since no stored password is left to use.
  if (p.FromPage && !p.Password && !p.ClearPassword) {
    const config::AccountMoves moved = config::MovesOf(stored, a);
    if (moved.places) return base::Fail(invalid("网页更换注册服务器、备用服务器、出站代理、账号或认证用户时须在同一请求中提供密码"));
    if (moved.address) return base::Fail(invalid("网页更改声明 IP 或 STUN 服务器时须在同一请求中提供密码"));
    if (moved.protection)
      return base::Fail(invalid("网页关闭 TLS 证书校验、降低媒体加密或改用非 TLS 传输时须在同一请求中提供密码"));
  }
  // The stored password answers only the registrar and account it was
  // given for: a change of either that does not carry a password saves the
  // account without one and does not register it, so that no digest of the
  // stored password reaches another server.
  if (!p.Password && !p.ClearPassword && (!a.Password.empty() || !a.PasswordEnc.empty()) &&
      !config::SameRegistrarAndAccount(stored, a)) {
    a.Password.clear();
    a.PasswordEnc.clear();
    if (a.Enabled)
      logx::Warn("更换了服务器或账号而未提供密码：已清除保存的密码，账户未注册",
                 {{"server", a.Server}, {"account", a.Account_}});
    // Besides stopping registration, this sends UpdateAccount down its unregister path. Example:
    // an enabled account with a saved password gets a patch holding just a new server; the call
    // succeeds and returns enabled false and passwordSet false.
    a.Enabled = false;
  }
  if (a.Enabled && (a.Server.empty() || a.Account_.empty()))
    return base::Fail(invalid("启用账户时必须填写服务器与账号"));
  // Checked even for a disabled account, so an incomplete STUN setup is not saved for later.
  if (a.STUNEnabled && a.STUNServer.empty()) return base::Fail(invalid("启用 STUN 时必须填写 STUN 服务器"));

  if (auto st = UpdateAccount(a); !st) return base::Fail(st.error());
  return ConfigSnapshot().Account;
}

// ---- audio, video, log, web control ----

base::Result<AudioSnapshot> App::PatchAudio(const AudioPatch& p) {
  config::AudioConfig audio;
  {
    // The patch is merged and copied in one locked step; the device calls, the save and the event
    // then work from that copy. Absent fields keep their stored value.
    std::unique_lock lk(mu_);
    auto& a = cfg_->Audio;
    if (p.MicID) a.MicID = config::TrimSpace(*p.MicID);
    if (p.SpeakerID) a.SpeakerID = config::TrimSpace(*p.SpeakerID);
    if (p.RingSpeakerID) a.RingSpeakerID = config::TrimSpace(*p.RingSpeakerID);
    if (p.AEC) a.AEC = *p.AEC;
    if (p.NS) a.NS = *p.NS;
    if (p.AGC) a.AGC = *p.AGC;
    audio = a;
  }
  // The whole section every time, so the device layer never lags behind
  // the document.
  if (auto ctl = Audio()) {
    ctl->SetMic(audio.MicID);
    ctl->SetSpeaker(audio.SpeakerID);
    ctl->SetRingSpeaker(audio.RingSpeakerID);
    ctl->SetPreprocess(AudioPreprocess{audio.AEC, audio.NS, audio.AGC});
  }
  // The devices have already switched by now, so an error here reports the failed save, not a
  // refused choice.
  if (auto st = saveSettings(); !st) return base::Fail(st.error());
  publishConfig("audio", AudioSectionJSON(audio));
  return ConfigSnapshot().Audio;
}

base::Result<VideoSnapshot> App::PatchVideo(const VideoPatch& p) {
  // Every value is checked before any is applied: a refused patch leaves
  // nothing behind for the next save to pick up.
  if (p.Width && !inRange(*p.Width, 64, 1920)) return base::Fail(invalid("采集宽度必须在 64–1920"));
  if (p.Height && !inRange(*p.Height, 64, 1920)) return base::Fail(invalid("采集高度必须在 64–1920"));
  if (p.FPS && !inRange(*p.FPS, 1, 30)) return base::Fail(invalid("帧率必须在 1–30"));
  if (p.BitrateKbps && !inRange(*p.BitrateKbps, 64, 20480)) return base::Fail(invalid("码率必须在 64–20480 kbps"));
  config::VideoConfig video;
  {
    std::unique_lock lk(mu_);
    auto& v = cfg_->Video;
    if (p.Disabled) v.Disabled = *p.Disabled;
    if (p.CameraID) v.CameraID = config::TrimSpace(*p.CameraID);
    if (p.CameraName) v.CameraName = config::TrimSpace(*p.CameraName);
    if (p.Width) v.Width = *p.Width;
    if (p.Height) v.Height = *p.Height;
    if (p.FPS) v.FPS = *p.FPS;
    if (p.BitrateKbps) v.BitrateKbps = *p.BitrateKbps;
    video = v;
  }
  if (auto tel = Tel()) {
    // A refusal by the telephony layer is logged and the patch goes on: the choice is still saved
    // and published.
    if (auto st = tel->SetVideoCallEnabled(!video.Disabled); !st)
      logx::Warn("下发视频总开关失败", {{"err", st.error()}});
    if (auto st = tel->SetCamera(video.CameraID); !st) logx::Warn("下发摄像头选择失败", {{"err", st.error()}});
    tel->SetVideoConfig(video);
  }
  if (auto st = saveSettings(); !st) return base::Fail(st.error());
  publishConfig("video", VideoSectionJSON(video));
  return ConfigSnapshot().Video;
}

base::Result<config::LogConfig> App::PatchLog(const LogPatch& p) {
  std::optional<std::string> level;
  if (p.Level) {
    // Checked before the lock is taken, so a bad level leaves the other log fields unchanged too.
    level = lowerTrim(*p.Level);
    if (!oneOf(*level, {"debug", "info", "warn", "error"}))
      return base::Fail(invalid("日志级别只能是 debug/info/warn/error"));
  }
  config::LogConfig log;
  {
    std::unique_lock lk(mu_);
    auto& l = cfg_->Log;
    if (level) l.Level = *level;
    if (p.Dir) l.Dir = config::TrimSpace(*p.Dir);
    if (p.File) l.File = *p.File;
    if (p.Console) l.Console = *p.Console;
    if (p.SIPTrace) l.SIPTrace = *p.SIPTrace;
    log = l;
  }
  // The folder and the destinations wait for the next start; the level and
  // the trace apply now.
  logx::SetLevel(log.Level);
  // The trace hook is called just when the patch names the trace, whereas the level is set again
  // on each patch. Without a hook the value is still saved.
  if (p.SIPTrace && sipTraceCtl_) sipTraceCtl_(log.SIPTrace);
  if (auto st = saveSettings(); !st) return base::Fail(st.error());
  publishConfig("log", LogSectionJSON(log));
  return log;
}

std::pair<bool, base::Status> App::PatchWS(const WSPatch& p) {
  if (!p.Port && !p.AllowRemote) return {false, base::Ok()};
  // Unlike the account port, zero is refused here, as no default replaces it.
  if (p.Port && !inRange(*p.Port, 1, 65535)) return {false, base::Fail(invalid("端口必须在 1–65535"))};
  bool restart = false;
  int port = 0;
  bool allowRemote = false;
  {
    std::unique_lock lk(mu_);
    auto& w = cfg_->WS;
    // Compared before the assignments below, after which old and new would be equal. With 8080
    // stored, a patch to 9090 gives true and a patch to 8080 gives false.
    restart = (p.Port && *p.Port != w.Port) || (p.AllowRemote && *p.AllowRemote != w.AllowRemote);
    if (p.Port) w.Port = *p.Port;
    if (p.AllowRemote) w.AllowRemote = *p.AllowRemote;
    port = w.Port;
    allowRemote = w.AllowRemote;
  }
  // What the server really listens on overrides the comparison. Example: it listens on 8080, the
  // document already says 9090, and a patch returns to 8080 with the same remote setting; the
  // stored value changes, yet no restart is needed.
  if (p.Listening && p.Listening->Port == port && p.Listening->AllowRemote == allowRemote) restart = false;
  if (auto st = saveSettings(); !st) return {restart, st};
  publishConfig("ws", json{{"port", port}, {"allowRemote", allowRemote}, {"restartRequired", restart}});
  return {restart, base::Ok()};
}

// ---- hooks ----

std::pair<bool, base::Status> App::SetAutoStart(bool enabled) {
  if (!autoStartCtl_) return {false, base::Fail(ErrConfigUnavailable())};
  // The hook goes first, so a refusal leaves the document as it was.
  if (auto st = autoStartCtl_(enabled); !st)
    return {false, base::Fail(base::Error::Step("设置开机自启失败", st.error()))};
  {
    std::unique_lock lk(mu_);
    cfg_->AutoStart = enabled;
  }
  // The hook has already taken effect, so the new state is returned even with a save error.
  if (auto st = saveSettings(); !st) return {enabled, st};
  publishConfig("autoStart", json{{"enabled", enabled}});
  return {enabled, base::Ok()};
}

base::Status App::Restart() {
  if (!restartFn_) return base::Fail(ErrConfigUnavailable());
  logx::Info("收到重启请求（网页控制台）");
  return restartFn_();
}

// ---- update site ----

config::UpdateConfig App::UpdateConfig() const {
  std::shared_lock lk(mu_);
  return cfg_->Update;
}

base::Status App::SetUpdateConfig(const std::string& rawURL, const std::string& rawAppID, int intervalMinutes,
                                  bool prerelease) {
  config::UpdateConfig u;
  u.URL = config::TrimSpace(rawURL);
  u.AppID = config::TrimSpace(rawAppID);
  if (auto problem = config::UpdateSiteProblem(u.URL); !problem.empty())
    return base::Fail(base::Wrapf(ErrInvalidUpdate(), "{}：{}", ErrInvalidUpdate().Message(), problem));
  // An empty ID falls back to the built-in one, so the stored value is the one in use.
  if (u.AppID.empty()) u.AppID = std::string(config::kAppID);
  // An interval out of range is adjusted rather than refused, so the saved number can differ from
  // the one passed in.
  u.IntervalMins = config::ClampUpdateIntervalMins(intervalMinutes);
  u.Prerelease = prerelease;
  {
    std::unique_lock lk(mu_);
    cfg_->Update = u;
  }
  if (auto st = saveSettings(); !st) return st;
  // Reached after a successful save; if saving fails, the updater keeps its former site. Without
  // an updater the settings are still stored and announced.
  if (auto upd = Updater()) {
    upd->SetUpdateConfig(SiteConfigSnapshot{u.URL, u.AppID, std::chrono::minutes(u.IntervalMins), u.Prerelease});
  }
  // Published under its own topic, with the trimmed and adjusted values instead of the raw
  // arguments.
  bus_->Publish("system.updateConfig", UpdateSectionJSON(u));
  return base::Ok();
}

}  // namespace core
