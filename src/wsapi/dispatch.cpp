#include "wsapi/dispatch.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/host_port.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "core/app.h"
#include "core/errors.h"
#include "core/number.h"
#include "logx/log.h"
#include "wsapi/contacts.h"
#include "wsapi/methods_cti.h"
#include "wsapi/methods_settings.h"
#include "wsapi/methods_update.h"
#include "wsapi/params.h"
#include "wsapi/server.h"
#include "wsapi/session.h"
#include "wsapi/video_hub.h"

namespace wsapi {

using nlohmann::json;

namespace {

// scheme://host[:port] lower-cased with the default port made explicit;
// empty when the text is not an http(s) URL with a host.
std::string originOf(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  std::string scheme = url.substr(0, p);
  scheme = base::AsciiLower(scheme);
  if (scheme != "http" && scheme != "https") return "";
  std::string rest = url.substr(p + 3);
  auto end = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, end);
  if (auth.find('@') != std::string::npos) return "";  // no user info in update addresses
  const auto split = base::SplitHostPort(auth);
  if (!split || !split->stray.empty()) return "";
  std::string host = split->bracketed ? "[" + std::string(split->host) + "]" : std::string(split->host);
  std::string port(split->port);
  if (host.empty()) return "";
  host = base::AsciiLower(host);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return "";
  return scheme + "://" + host + ":" + port;
}

using Id = std::optional<json>;

// The longest number or address a page may dial, as the console's dial field.
constexpr std::size_t kMaxDialNumber = 64;

Message fail(const Id& id, const base::Error& err) { return errMessage(id, codeOf(err), err); }

json callIdData(const std::string& callId) { return json{{"callId", callId}}; }

Message callDial(core::App& app, const base::ContextPtr& ctx, const Message& req) {
  Params p(req.params);
  std::string target, name;
  bool video = false;
  p.str("target", target);
  p.boolean("video", video);
  p.str("name", name);
  if (!p.ok() || target.empty()) return errText(req.id, "invalid_params", p.wrongType() ? p.why() : "缺少参数 target");
  name = std::string(base::Trim(name));
  // What a page dials is what the desktop's dial entry would: a number of
  // keys (its marks and blanks dropped) or a sip: address; and no longer
  // than the console's dial field takes. Nothing else is dialled or kept
  // among the recent dials.
  auto number = core::DialNumber(target);
  if (!number) return fail(req.id, number.error());
  if (number->size() > kMaxDialNumber) return fail(req.id, core::ErrNumberTooLong());
  target = *number;
  base::Result<std::string> r = video ? (name.empty() ? app.DialVideo(ctx, target) : app.DialVideoNamed(ctx, target, name))
                                      : (name.empty() ? app.Dial(ctx, target) : app.DialNamed(ctx, target, name));
  if (!r) return fail(req.id, r.error());
  return okMessage(req.id, callIdData(*r));
}

Message callMethod(core::App& app, const Message& req) {
  Params p(req.params);
  std::string callId, digit;
  bool muted = false, video = false, enabled = false;
  std::optional<long long> gain, volume;
  p.str("callId", callId);
  p.boolean("muted", muted);
  p.boolean("video", video);
  p.boolean("enabled", enabled);
  p.str("digit", digit);
  p.optInt("gain", gain);
  p.optInt("speakerVolume", volume);
  if (!p.ok()) return errText(req.id, "invalid_params", p.why());
  if (callId.empty()) callId = app.ActiveCallID();
  if (callId.empty()) return fail(req.id, core::ErrCallNotFound());
  const std::string& m = req.method;
  // The digits that have a telephone event; any other text would be
  // answered as sent while nothing goes out.
  if (m == "call.dtmf" &&
      (digit.size() != 1 || std::string_view("0123456789*#ABCD").find(digit[0]) == std::string_view::npos))
    return errText(req.id, "invalid_params", "digit 必须是单个字符（0-9 * # A-D）");
  if (m == "call.setMicGain" && (!gain || *gain < 0 || *gain > 200))
    return errText(req.id, "invalid_params", "gain 必须是 0–200 的百分比整数");
  if (m == "call.setSpeakerVolume" && (!volume || *volume < 0 || *volume > 100))
    return errText(req.id, "invalid_params", "speakerVolume 必须是 0–100 的百分比整数");

  base::Status st;
  if (m == "call.answer") st = video ? app.AnswerVideo(callId) : app.Answer(callId);
  else if (m == "call.hangup") st = app.HangupOrReject(callId);
  else if (m == "call.mute") st = app.Mute(callId, muted);
  else if (m == "call.muteMic") st = app.MuteMic(callId, muted);
  else if (m == "call.muteSpeaker") st = app.MuteSpeaker(callId, muted);
  else if (m == "call.setVideo") st = app.SetVideoEnabled(callId, enabled);
  else if (m == "call.setVideoPreview") st = app.SetVideoPreview(callId, enabled);
  else if (m == "call.dtmf") st = app.SendDTMF(callId, digit);
  // The fraction as a 32-bit float, as the engine takes it.
  else if (m == "call.setMicGain") st = app.SetMicGain(callId, static_cast<float>(*gain) / 100.0f);
  else st = app.SetSpeakerVolume(callId, static_cast<float>(*volume) / 100.0f);
  if (!st) return fail(req.id, st.error());
  return okMessage(req.id, callIdData(callId));
}

Message setRegistered(core::App& app, const Message& req, bool on) {
  if (auto st = app.SetRegistered(on); !st) return fail(req.id, st.error());
  return okMessage(req.id, json{{"enabled", on}, {"state", app.Registration().State}});
}

// Only an address on the configured update site's origin is taken from a
// page, and a page can never force an update.
Message notifyUpdate(core::App& app, const Message& req) {
  Params p(req.params);
  core::UpdateInfo info;
  bool force = false;
  p.str("version", info.Version);
  p.str("url", info.URL);
  p.str("sha256", info.SHA256);
  p.str("notes", info.Notes);
  p.str("os", info.OS);
  p.str("arch", info.Arch);
  p.boolean("force", force);
  if (!p.ok()) return errText(req.id, "invalid_params", p.why());
  info.Force = false;
  if (!info.URL.empty()) {
    std::string site = app.UpdateConfig().URL;
    if (site.empty()) site = core::UpdatePrimarySite();
    std::string want = originOf(site);
    if (want.empty() || originOf(info.URL) != want) {
      auto err = base::Wrapf(core::ErrInvalidUpdate(), "{}: 下载地址必须位于已配置的更新站点",
                             core::ErrInvalidUpdate().Message());
      return fail(req.id, err);
    }
  }
  // The App has no update operations of its own: the offer goes to its
  // updater, and without one the capability is missing.
  auto upd = app.Updater();
  if (!upd) return fail(req.id, core::ErrUpdaterUnavailable());
  if (auto st = upd->Notify(info); !st) return fail(req.id, st.error());
  auto status = upd->Status();
  return okMessage(req.id, json{{"phase", status.Phase},
                                {"version", status.Info.Version},
                                {"currentVersion", core::ProgramVersion()}});
}

json updateSectionJSON(const config::UpdateConfig& u) {
  return json{{"url", u.URL}, {"appId", u.AppID}, {"intervalMinutes", u.IntervalMins}, {"prerelease", u.Prerelease}};
}

// The update site's address and the application id decide where the
// phone's code comes from: a page admitted through `allowedOrigins` may set
// the interval and the pre-release switch, but only the phone's own console
// or a native program (no Origin) moves the site or changes the id. The
// settings file, the desktop settings page and https launch links change
// them without this method.
Message setUpdateConfig(core::App& app, const Session& conn, const Message& req) {
  Params p(req.params);
  std::optional<std::string> url, appId;
  std::optional<long long> interval;
  std::optional<bool> pre;
  p.optStr("url", url);
  p.optStr("appId", appId);
  p.optInt("intervalMinutes", interval);
  p.optBool("prerelease", pre);
  if (!p.ok()) return errText(req.id, "invalid_params", p.why());
  // No interval of 0 or less: it would be saved as the default of 5 while
  // the page thinks it set what it sent. A long one is cut to a day.
  if (interval && *interval < 1) return errText(req.id, "invalid_params", "intervalMinutes 必须是至少 1 分钟的整数");
  config::UpdateConfig cur = app.UpdateConfig();
  if (url && !ownConsole(conn) && config::TrimSpace(*url) != cur.URL)
    return errText(req.id, "forbidden", "更新站点只能在本机设置中修改");
  if (appId && !ownConsole(conn) && config::TrimSpace(*appId) != cur.AppID)
    return errText(req.id, "forbidden", "应用标识只能在本机设置中修改");
  if (url) cur.URL = *url;
  if (appId) cur.AppID = *appId;
  if (interval) cur.IntervalMins = static_cast<int>(std::clamp<long long>(*interval, -1, 1 << 30));
  if (pre) cur.Prerelease = *pre;
  if (auto st = app.SetUpdateConfig(cur.URL, cur.AppID, cur.IntervalMins, cur.Prerelease); !st)
    return fail(req.id, st.error());
  return okMessage(req.id, updateSectionJSON(app.UpdateConfig()));
}

// A videoParamReq member {maxWidth, maxHeight, fps, quality}, all
// integers, absent = 0; `given` tells whether the object was there.
bool videoParamReq(Params& p, const char* key, videoParams& out, bool& given) {
  auto o = p.object(key);
  given = o.has_value();
  if (!o) return p.ok();
  Params sub(o);
  long long w = 0, h = 0, fps = 0, q = 0;
  sub.integer("maxWidth", w);
  sub.integer("maxHeight", h);
  sub.integer("fps", fps);
  sub.integer("quality", q);
  if (!sub.ok()) return false;
  // Far outside every range either way; the hub clamps what is left.
  auto narrow = [](long long v) { return static_cast<int>(std::clamp<long long>(v, -1, 1 << 20)); };
  out = videoParams{narrow(w), narrow(h), narrow(fps), narrow(q)};
  return true;
}

// The first call of the state that has not ended, or null.
json activeCall(core::App& app) {
  for (const auto& c : app.State().Calls)
    if (c.State != core::kCallTerminated) return json(c);
  return nullptr;
}

Message videoSubscribe(Server& srv, Session& conn, const Message& req) {
  core::App& app = srv.app();
  if (!app.VideoUsable()) {
    const auto& err = app.VideoSupported() ? core::ErrVideoCallsOff() : core::ErrVideoUnsupported();
    return errMessage(req.id, "video_unsupported", err);
  }
  Params p(req.params);
  bool keep = false, wantLocal = false, remoteGiven = false;
  videoParams localReq, remoteReq;
  p.boolean("keepWindow", keep);
  if (!p.ok() || !videoParamReq(p, "remote", remoteReq, remoteGiven) || !videoParamReq(p, "local", localReq, wantLocal))
    return errText(req.id, "invalid_params", p.why());
  auto [lp, rp] = srv.videos().Subscribe(conn.shared_from_this(), wantLocal, localReq, remoteReq, keep);
  json data{{"remote", rp}, {"keepWindow", keep}, {"call", activeCall(app)}, {"transforms", app.VideoTransforms()}};
  if (wantLocal) data["local"] = lp;
  return okMessage(req.id, std::move(data));
}

Message videoSetTransform(core::App& app, const Message& req) {
  Params p(req.params);
  std::string channel;
  bool rotate = false;
  std::optional<long long> rotation;
  std::optional<bool> mirror;
  p.str("channel", channel);
  p.boolean("rotate", rotate);
  p.optInt("rotation", rotation);
  p.optBool("mirror", mirror);
  if (!p.ok()) return errText(req.id, "invalid_params", p.why());
  base::Result<core::VideoTransforms> r;
  if (rotate) r = app.RotateVideo(channel);
  // Degrees only matter modulo 360: the remainder keeps every integer exact.
  else if (rotation) r = app.SetVideoRotation(channel, static_cast<int>(*rotation % 360));
  else if (mirror) r = app.SetVideoMirror(channel, *mirror);
  else return errText(req.id, "invalid_params", "需要 rotate / rotation / mirror 之一");
  if (!r) return errMessage(req.id, "invalid_params", r.error());
  return okMessage(req.id, json(*r));
}

bool isCallMethod(const std::string& m) {
  static const char* names[] = {"call.answer",   "call.hangup",          "call.mute", "call.muteMic",
                                "call.muteSpeaker", "call.setVideo",    "call.setVideoPreview",
                                "call.dtmf",     "call.setMicGain",      "call.setSpeakerVolume"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return m == n; });
}

// A family handler claims a method by returning its envelope.
using Family = std::optional<Message> (*)(Server&, const base::ContextPtr&, Session&, const Message&);

// The method families of the call centre, call history, contacts, settings
// and updates, offered in this order; each joins here as it is built.
constexpr Family kFamilies[] = {dispatchCTI, dispatchCallLog, dispatchContacts, dispatchConfig, dispatchUpdate};

}  // namespace

bool answersAtOnce(const std::string& method) {
  return method == "system.getState" || method == "system.getCallPanel" || method == "system.getAgentState";
}

Message dispatch(Server& srv, const base::ContextPtr& connCtx, Session& conn, const Message& req) {
  core::App& app = srv.app();
  const std::string& m = req.method;
  if (m == "call.dial") return callDial(app, connCtx, req);
  if (isCallMethod(m)) return callMethod(app, req);
  if (m == "system.getState") return okMessage(req.id, json(app.State()));
  if (m == "system.register") return setRegistered(app, req, true);
  if (m == "system.unregister") return setRegistered(app, req, false);
  if (m == "system.getCallPanel") return okMessage(req.id, json(app.PanelState()));
  if (m == "system.getAgentState") return okMessage(req.id, app.AgentState());
  if (m == "system.setAutoAnswer") {
    Params p(req.params);
    bool enabled = false;
    p.boolean("enabled", enabled);
    if (!p.ok()) return errText(req.id, "invalid_params", p.why());
    if (auto st = app.SetAutoAnswer(enabled); !st) return fail(req.id, st.error());
    return okMessage(req.id, json{{"enabled", enabled}});
  }
  if (m == "system.notifyUpdate" || m == "system.setUpdateConfig") {
    if (auto refused = localOnly(conn, req.id)) return *refused;
    return m == "system.notifyUpdate" ? notifyUpdate(app, req) : setUpdateConfig(app, conn, req);
  }
  if (m == "video.subscribe") return videoSubscribe(srv, conn, req);
  if (m == "video.unsubscribe") {
    srv.videos().Unsubscribe(conn.id());
    return okMessage(req.id, json{{"local", false}, {"remote", false}});
  }
  if (m == "video.setTransform") return videoSetTransform(app, req);
  if (m == "contact.export") return contactExport(app, req);
  if (m == "contact.import") return contactImport(app, req);

  for (Family f : kFamilies) {
    if (!f) continue;
    if (auto r = f(srv, connCtx, conn, req)) return *r;
  }
  return errText(req.id, "unknown_method", "未知方法: " + m);
}

}  // namespace wsapi
