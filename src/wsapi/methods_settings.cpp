/*
 * Answers requests that read or change settings, list devices or restart the phone. dispatchConfig
 * picks a handler by exact method name. A typical setter reads members through Params, narrows
 * integers, hands a patch to the App, and answers with the section the App returns or an error
 * coded by codeOf. The Session decides, through ownConsole and consoleOnly, who may use the
 * restricted parts. Device lists come from EnumCache, where requests for the same list share one
 * Flight: join finds or starts it on a server task, await blocks for its result. The cache's mutex
 * guards the lists, each Flight's own mutex its result.
 */
#include "wsapi/methods_settings.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "wsapi/params.h"
#include "wsapi/server.h"
#include "wsapi/session.h"
#include "wsapi/unreg_guard.h"

namespace wsapi {

using nlohmann::json;

namespace {

using Id = std::optional<json>;

// The pause between the restart's answer and the closing of the pages, so
// that the answer leaves first.
constexpr std::chrono::milliseconds kRestartDelay{150};

Message fail(const Id& id, const base::Error& err) { return errMessage(id, codeOf(err), err); }
Message badParams(const Id& id, const Params& p) { return errText(id, "invalid_params", p.why()); }

// A JSON integer narrowed for the App's range checks: a value beyond int
// stays beyond every range they allow.
std::optional<int> narrow(const std::optional<long long>& v) {
  // An absent member stays absent, so the patch can tell "not given" from a number. Clamping comes
  // before the cast because a bare cast could wrap into a valid range: 4294967376 would become 80,
  // whereas here it becomes 2147483647.
  if (!v) return std::nullopt;
  return static_cast<int>(
      std::clamp<long long>(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The access token goes to the phone's own console and this user's native
// programs only: the settings pages show it so that it can be given to
// pages on other machines, which must already hold it. A page on an
// allowed origin never reads it.
json configData(Server& srv, const Session& conn, const core::ConfigSnapshot& s) {
  json ws{{"port", s.WS.Port}, {"actualPort", srv.Port()}, {"allowRemote", s.WS.AllowRemote}};
  // An empty token is left out even for the console, so a missing "token" means either that none
  // is set or that this client may not see it.
  if (ownConsole(conn) && !s.WS.Token.empty()) ws["token"] = s.WS.Token;
  if (ownConsole(conn)) ws["allowedOrigins"] = s.WS.AllowedOrigins;
  return json{{"version", core::ProgramVersion()},
              {"os", core::ProgramOS()},
              {"arch", core::ProgramArch()},
              {"account", s.Account},
              {"audio", s.Audio},
              {"video", s.Video},
              {"log", core::LogSectionJSON(s.Log)},
              {"ws", std::move(ws)},
              {"update", core::UpdateSectionJSON(s.Update)},
              {"autoStart", s.AutoStart}};
}

Message setWSPort(Server& srv, Session& conn, const Message& req) {
  Params p(req.params);
  std::optional<long long> port;
  std::optional<bool> allowRemote;
  p.optInt("port", port);
  p.optBool("allowRemote", allowRemote);
  // One of the two members is enough. A member of the wrong type gets the reader's text naming it;
  // absent params, or a record with neither member, get the text about missing parameters.
  if (!p.ok() || (!port && !allowRemote))
    return errText(req.id, "invalid_params", p.wrongType() ? p.why() : "缺少参数 port 或 allowRemote");
  if (auto refused = consoleOnly(conn, req.id)) return *refused;
  // Besides the wanted values, the patch carries what the server is doing now, its listening port
  // and whether it admits remote clients, since the saved settings can differ from both.
  core::WSPatch patch{narrow(port), allowRemote, core::WSListening{srv.Port(), srv.remoteAllowed()}};
  auto [restart, st] = srv.app().PatchWS(patch);
  if (!st) return fail(req.id, st.error());
  // Read again after the patch, because a request may name only one of the two members and the
  // answer gives both. "port" is the saved value and "actualPort" the one in use, so the two can
  // differ until a restart.
  auto ws = srv.app().ConfigSnapshot().WS;
  return okMessage(req.id, json{{"port", ws.Port},
                                {"allowRemote", ws.AllowRemote},
                                {"actualPort", srv.Port()},
                                {"restartRequired", restart}});
}

// Takes effect at once: the next request of a page on a listed origin is
// admitted, one on a removed origin refused (open pages stay connected).
Message setAllowedOrigins(Server& srv, const Session& conn, const Message& req) {
  Params p(req.params);
  std::vector<std::string> origins;
  p.strList("origins", origins);
  // strList leaves the list empty when the key is absent, so the presence of the key is tested
  // separately; otherwise a request without "origins" would empty the saved list. An explicit []
  // passes and does empty it, and so does a null member.
  if (!p.ok() || !req.params || !req.params->is_object() || !req.params->contains("origins"))
    return errText(req.id, "invalid_params", "缺少参数 origins（网页来源列表）");
  if (!ownConsole(conn)) return errText(req.id, "forbidden", "允许的网页来源只能在本机软电话控制台或桌面程序中修改");
  auto r = srv.SaveAllowedOrigins(origins);
  if (!r) return fail(req.id, r.error());
  // The answer holds the list SaveAllowedOrigins returned, not the one the page sent.
  return okMessage(req.id, json{{"allowedOrigins", *r}});
}

// slaves: a list of {server, port, domain}; absent or null is none.
bool readSlaves(const Id& params, std::optional<std::vector<config::Slave>>& out) {
  // True with `out` untouched means that no list was given, which differs from an empty array:
  // that sets `out` to an empty list.
  if (!params || !params->is_object()) return true;
  auto it = params->find("slaves");
  if (it == params->end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Built aside and moved to `out` only at the end, so one bad entry fails the whole list and
  // leaves no partial one behind.
  std::vector<config::Slave> list;
  for (const auto& e : *it) {
    if (!e.is_object()) return false;
    const std::optional<json> entry = e;  // the reader keeps a pointer into it
    Params sp(entry);
    config::Slave s;
    std::optional<long long> port;
    sp.str("server", s.Server);
    sp.optInt("port", port);
    sp.str("domain", s.Domain);
    if (!sp.ok()) return false;
    // Out of range is the normaliser's to refuse or drop, as for a file.
    if (port) s.Port = narrow(port).value_or(0);
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

Message setAccount(core::App& app, const Session& conn, const Message& req) {
  Params p(req.params);
  core::AccountPatch a;
  std::optional<long long> port, expires, hb;
  p.optBool("enabled", a.Enabled);
  p.optStr("server", a.Server);
  p.optInt("port", port);
  p.optInt("expires", expires);
  p.optInt("ctiHeartbeat", hb);
  p.optBool("rport", a.RPort);
  p.optBool("stunEnabled", a.STUNEnabled);
  p.optStr("stunServer", a.STUNServer);
  p.optStr("proxy", a.Proxy);
  p.optStr("transport", a.Transport);
  p.optBool("tlsVerify", a.TLSVerify);
  p.optStr("srtp", a.SRTP);
  p.optStr("domain", a.Domain);
  p.optStr("publicIP", a.PublicIP);
  p.optStr("account", a.Account);
  p.optStr("authUser", a.AuthUser);
  p.optStr("displayName", a.DisplayName);
  p.optBool("preferPrimary", a.PreferPrimary);
  p.optStr("password", a.Password);
  p.boolean("clearPassword", a.ClearPassword);
  // Must follow the reads above: noOthers accepts only keys already asked for, plus those listed
  // here. "slaves" is listed because readSlaves takes it straight from the params, past this
  // reader. A new member needs its read above this line, or requests that carry it are refused.
  p.noOthers({"slaves", "passwordSet"});  // and the snapshot's read-only mark
  // When only readSlaves fails, the reader has no bad member to name, so the refusal carries the
  // general text about the format.
  if (!p.ok() || !readSlaves(req.params, a.Slaves)) return badParams(req.id, p);
  a.Port = narrow(port);
  a.Expires = narrow(expires);
  a.CTIHeartbeat = narrow(hb);
  // True for a page on another origin and also for a client that is not local; only the console
  // and local native programs count as not from a page.
  a.FromPage = !ownConsole(conn);
  auto r = app.PatchAccount(a);
  if (!r) return fail(req.id, r.error());
  return okMessage(req.id, json(*r));
}

// An id the device layer does not list (a mistyped or unplugged device)
// would be saved and the default device used in silence. Without a device
// layer, or with an empty list (an enumeration that did not answer), there
// is nothing to hold it to.
std::optional<Message> unlistedDevice(Server& srv, const base::ContextPtr& ctx, const Message& req,
                                      const core::AudioPatch& a) {
  // nullopt means that nothing speaks against the patch. The test for ids comes before the
  // enumeration, so a change of only aec, ns or agc does not wait for the sound devices.
  if (!srv.app().Audio() || (!a.MicID && !a.SpeakerID && !a.RingSpeakerID)) return std::nullopt;
  const EnumCache::AudioLists lists = srv.enumCache().Audio(srv, ctx);
  struct Asked {
    const char* key;
    const std::optional<std::string>& id;
    const std::vector<core::AudioDevice>& list;
  };
  // The ring speaker is looked up among the speakers, the same list as speakerId. The entries hold
  // references into `a` and `lists`, which both outlive the loop.
  const Asked asked[] = {{"micId", a.MicID, lists.first},
                         {"speakerId", a.SpeakerID, lists.second},
                         {"ringSpeakerId", a.RingSpeakerID, lists.second}};
  for (const auto& q : asked) {
    // An empty id is let through unchecked. Each list is judged by itself: with no microphones
    // listed but two speakers, any micId passes while an unknown speakerId is refused.
    if (!q.id || q.id->empty() || q.list.empty()) continue;
    const bool listed =
        std::any_of(q.list.begin(), q.list.end(), [&](const core::AudioDevice& d) { return d.ID == *q.id; });
    if (!listed) return errText(req.id, "invalid_params", fmt::format("参数 {}：设备列表中没有 {}", q.key, *q.id));
  }
  return std::nullopt;
}

Message setAudioConfig(Server& srv, const base::ContextPtr& ctx, const Message& req) {
  core::App& app = srv.app();
  Params p(req.params);
  core::AudioPatch a;
  p.optStr("micId", a.MicID);
  p.optStr("speakerId", a.SpeakerID);
  p.optStr("ringSpeakerId", a.RingSpeakerID);
  p.optBool("aec", a.AEC);
  p.optBool("ns", a.NS);
  p.optBool("agc", a.AGC);
  p.noOthers({"ready", "preprocessSupported"});  // the snapshot's read-only members
  if (!p.ok()) return badParams(req.id, p);
  // Runs before the patch, so an unknown device in one member keeps the whole request from being
  // saved, valid members included. It may block for as long as EnumCache::Audio waits.
  if (auto refused = unlistedDevice(srv, ctx, req, a)) return *refused;
  auto r = app.PatchAudio(a);
  if (!r) return fail(req.id, r.error());
  return okMessage(req.id, json(*r));
}

Message setVideoConfig(core::App& app, const Message& req) {
  Params p(req.params);
  core::VideoPatch v;
  std::optional<bool> enabled;
  std::optional<long long> width, height, fps, bitrate;
  p.optBool("enabled", enabled);
  p.optBool("disabled", v.Disabled);
  p.optStr("cameraId", v.CameraID);
  p.optStr("cameraName", v.CameraName);
  p.optInt("width", width);
  p.optInt("height", height);
  p.optInt("fps", fps);
  p.optInt("bitrateKbps", bitrate);
  p.noOthers({"supported", "cameraSupported", "cameraDisabled"});  // the snapshot's read-only members
  if (!p.ok()) return badParams(req.id, p);
  // The section takes the switch in both senses, and "enabled" wins when both are sent: enabled
  // true with disabled true leaves Disabled false. Without "enabled", the value read from
  // "disabled" stands, or stays absent.
  if (enabled) v.Disabled = !*enabled;
  v.Width = narrow(width);
  v.Height = narrow(height);
  v.FPS = narrow(fps);
  v.BitrateKbps = narrow(bitrate);
  auto r = app.PatchVideo(v);
  if (!r) return fail(req.id, r.error());
  return okMessage(req.id, json(*r));
}

Message setLogConfig(core::App& app, Session& conn, const Message& req) {
  Params p(req.params);
  core::LogPatch l;
  p.optStr("level", l.Level);
  p.optStr("dir", l.Dir);
  p.optBool("file", l.File);
  p.optBool("console", l.Console);
  p.optBool("sipTrace", l.SIPTrace);
  p.noOthers();
  if (!p.ok()) return badParams(req.id, p);
  // Only a request that names a folder needs the console; level, file, console and sipTrace alone
  // skip this check. A null "dir" counts as absent.
  if (l.Dir) {
    if (auto refused = consoleOnly(conn, req.id)) return *refused;
  }
  auto r = app.PatchLog(l);
  if (!r) return fail(req.id, r.error());
  return okMessage(req.id, core::LogSectionJSON(*r));
}

// The required switch of setAutoStart and setUnregisterOnDisconnect; when
// there is none, `why` says what is wrong with it.
std::optional<bool> requiredEnabled(const Message& req, std::string& why) {
  Params p(req.params);
  std::optional<bool> enabled;
  p.optBool("enabled", enabled);
  // `!enabled` tests for absence, not for the value: {"enabled": false} is a valid request and
  // returns an optional holding false. Callers must therefore test the optional first and then
  // dereference it.
  if (!p.ok() || !enabled) {
    why = p.wrongType() ? p.why() : "缺少参数 enabled";
    return std::nullopt;
  }
  return enabled;
}

Message restart(Server& srv, Session& conn, const Message& req) {
  if (auto refused = consoleOnly(conn, req.id)) return *refused;
  core::App& app = srv.app();
  // Runs on a server task after this handler has returned, so it captures the App, which outlives
  // the call, and nothing from this stack frame. A failure inside it can only be logged, as the
  // answer is already made.
  bool queued = srv.spawnAfter(kRestartDelay, [&app](std::stop_token) {
    if (auto st = app.Restart(); !st) logx::Warn("网页触发的重启失败", {{"err", st.error()}});
  });
  if (!queued) logx::Warn("网页触发的重启失败", {{"err", "任务已满或服务正在关闭"}});
  return okMessage(req.id, json{{"restarting", true}});
}

Message audioDevices(Server& srv, const base::ContextPtr& ctx, const Message& req) {
  auto [mics, speakers] = srv.enumCache().Audio(srv, ctx);
  // Asked at the time of the answer; both false without the device layer.
  auto audio = srv.app().Audio();
  return okMessage(req.id, json{{"mics", mics},
                                {"speakers", speakers},
                                {"ready", audio && audio->Ready()},
                                {"preprocessSupported", audio && audio->PreprocessSupported()}});
}

Message videoDevices(Server& srv, const base::ContextPtr& ctx, const Message& req) {
  // Has no time limit of its own: with a slow camera layer this blocks until the enumeration ends
  // or the connection's context does.
  auto cams = srv.enumCache().Cameras(srv, ctx);
  auto tel = srv.app().Tel();
  return okMessage(req.id, json{{"cameras", cams},
                                {"supported", tel && tel->VideoSupported()},
                                {"cameraSupported", tel && tel->CameraSupported()}});
}

// Waits until the flight has its result, the deadline passes or ctx ends.
template <typename T, typename F>
std::optional<T> await(const std::shared_ptr<F>& f, const base::ContextPtr& ctx,
                       std::optional<EnumCache::Clock::time_point> deadline) {
  // The hook takes the mutex before notifying. Without it, the context could end between a
  // waiter's check of `ready` and its going to sleep, and that wake-up would be lost. It is
  // registered before this function locks the mutex, since it needs the same one.
  auto hook = ctx->OnDone([f] {
    std::lock_guard lk(f->mu);
    f->cv.notify_all();
  });
  std::unique_lock lk(f->mu);
  auto ready = [&] { return f->result.has_value() || ctx->Done(); };
  if (deadline) f->cv.wait_until(lk, *deadline, ready);
  else f->cv.wait(lk, ready);
  // Copied, not moved, because other requests may be waiting for the same flight. Still empty when
  // the deadline passed or the context ended first.
  std::optional<T> out = f->result;
  // Released before the hook is removed, so that a hook running at that moment can get the mutex
  // and finish.
  lk.unlock();
  ctx->RemoveOnDone(hook);
  return out;
}

}  // namespace

// A page on an allowed foreign origin is local when its browser runs on this machine, so being
// local is not enough by itself.
bool ownConsole(const Session& conn) { return conn.local() && !conn.foreignOrigin(); }

std::optional<Message> localOnly(const Session& conn, const Id& id) {
  if (conn.local()) return std::nullopt;
  return errText(id, "forbidden", "该操作仅限本机网页");
}

// The order picks the text: a client that is not local gets localOnly's refusal, and what remains
// to refuse after that is a local page of a foreign origin.
std::optional<Message> consoleOnly(const Session& conn, const Id& id) {
  if (auto refused = localOnly(conn, id)) return refused;
  if (ownConsole(conn)) return std::nullopt;
  return errText(id, "forbidden", "该操作仅限软电话自己的控制台或本机程序，外部网页不可使用");
}

template <typename T, typename Enumerate, typename Store>
std::shared_ptr<EnumCache::Flight<T>> EnumCache::join(Server& srv, std::shared_ptr<Flight<T>>& slot,
                                                      Enumerate enumerate, Store store) {
  // The caller holds mu_, so two requests cannot both find the slot empty and start two
  // enumerations.
  if (slot) return slot;
  auto f = slot = std::make_shared<Flight<T>>();
  // The task locks mu_ itself, so it has to run on another thread than the caller, who still holds
  // it. It uses `this` and a reference to the slot, a member of the cache, so the cache must
  // outlive the task. `f` keeps the flight alive even when all its waiters have given up.
  bool started = srv.spawn([this, f, &slot, enumerate, store](std::stop_token) {
    T found = enumerate();
    {
      // The lists are stored and the slot cleared under one lock: a request arriving later sees
      // either the running flight or its stored result, with no gap between. The lock ends before
      // the flight's own is taken, so the task holds one mutex at a time.
      std::lock_guard lk(mu_);
      store(found);
      if (slot == f) slot.reset();
    }
    std::lock_guard lk(f->mu);
    f->result = std::move(found);
    f->cv.notify_all();
  });
  if (started) return f;
  // No task will ever complete this flight, so it must leave the slot; later requests would
  // otherwise join it and wait for a result that cannot come.
  slot.reset();
  logx::Warn("枚举设备失败", {{"err", "任务已满或服务正在关闭"}});
  return nullptr;
}

EnumCache::AudioLists EnumCache::Audio(Server& srv, const base::ContextPtr& ctx) {
  // Taken before the lock, so time spent waiting for mu_ counts too. The limit is per request: one
  // that joins an enumeration already running for 2 s still waits up to 3 s of its own.
  const auto deadline = Clock::now() + kAudioWait;
  std::shared_ptr<Flight<AudioLists>> f;
  {
    std::lock_guard lk(mu_);
    // A zero at_ means that no audio enumeration has finished yet. Age counts from the end of the
    // enumeration: lists stored at 10.0 s still answer at 11.9 s, but not at 12.0 s.
    if (at_ != Clock::time_point{} && Clock::now() - at_ < kFresh) return {mics_, speaks_};
    auto ctl = srv.app().Audio();
    f = join(
        srv, audioFlight_, [ctl] { return ctl ? ctl->Devices() : AudioLists{}; },
        [this](const AudioLists& found) {
          mics_ = found.first;
          speaks_ = found.second;
          at_ = Clock::now();
        });
  }
  // No task could be started; the caller gets empty lists at once instead of waiting.
  if (!f) return {};
  return await<AudioLists>(f, ctx, deadline).value_or(AudioLists{});
}

std::vector<core::VideoDevice> EnumCache::Cameras(Server& srv, const base::ContextPtr& ctx) {
  using Cams = std::vector<core::VideoDevice>;
  std::shared_ptr<Flight<Cams>> f;
  {
    std::lock_guard lk(mu_);
    // at_ is set by audio enumerations only. Without a recent one, cameras are enumerated anew
    // even if cams_ was filled a moment ago. The optional tells "not enumerated yet" from "no
    // cameras found", which is a valid held answer.
    if (cams_ && at_ != Clock::time_point{} && Clock::now() - at_ < kFresh) return *cams_;
    auto tel = srv.app().Tel();
    f = join(
        srv, camFlight_, [tel] { return tel ? tel->VideoDevices() : Cams{}; },
        [this](const Cams& found) { cams_ = found; });
  }
  if (!f) return {};
  return await<Cams>(f, ctx, std::nullopt).value_or(Cams{});
}

// nullopt means that the method is not one of these. A refused or failed request still returns a
// message, so the caller can tell the two apart. Handlers that wait for devices also get the
// connection's context, so its end releases them.
std::optional<Message> dispatchConfig(Server& srv, const base::ContextPtr& connCtx, Session& conn,
                                      const Message& req) {
  core::App& app = srv.app();
  const std::string& m = req.method;
  if (m == "system.getConfig") return okMessage(req.id, configData(srv, conn, app.ConfigSnapshot()));
  if (m == "system.setWSPort") return setWSPort(srv, conn, req);
  if (m == "system.setAllowedOrigins") return setAllowedOrigins(srv, conn, req);
  if (m == "system.setAccount") return setAccount(app, conn, req);
  if (m == "system.setAudioConfig") return setAudioConfig(srv, connCtx, req);
  if (m == "system.setVideoConfig") return setVideoConfig(app, req);
  if (m == "system.setLogConfig") return setLogConfig(app, conn, req);
  if (m == "system.setAutoStart") {
    std::string why;
    auto enabled = requiredEnabled(req, why);
    if (!enabled) return errText(req.id, "invalid_params", why);
    // The answer carries the state SetAutoStart reports back, not the one asked for.
    auto [now, st] = app.SetAutoStart(*enabled);
    if (!st) return fail(req.id, st.error());
    return okMessage(req.id, json{{"enabled", now}});
  }
  if (m == "system.setUnregisterOnDisconnect") {
    std::string why;
    auto enabled = requiredEnabled(req, why);
    if (!enabled) return errText(req.id, "invalid_params", why);
    srv.unregGuard().SetOn(*enabled);
    return okMessage(req.id, json{{"enabled", *enabled}});
  }
  if (m == "system.restart") return restart(srv, conn, req);
  if (m == "audio.devices") return audioDevices(srv, connCtx, req);
  if (m == "video.devices") return videoDevices(srv, connCtx, req);
  return std::nullopt;
}

}  // namespace wsapi
