/*
 * Converts the core's records to and from JSON and time points to and from text, and picks two
 * display strings. The to_json and from_json overloads are found by nlohmann/json through
 * argument-dependent lookup, so a nested record or a vector of records converts by plain
 * assignment or get<T>(). Writers replace the whole of j before adding members, and leave out some
 * empty ones. Readers fill an existing record key by key, so they are best given a freshly built
 * one, as get<T>() does. Nothing here keeps state between calls.
 */
#include "core/records.h"

#include "core/json_read.h"

#include <ctime>

#include <fmt/format.h>

namespace core {

using nlohmann::json;

namespace {

using jsonread::rd;

// Replaces out as a whole, since get<T>() builds a new T first: members missing from the nested
// object get T's defaults, not the former values of out. A missing key, null or another type
// leaves out as it was.
template <typename T>
void rdObj(const json& j, const char* k, T& out) {
  // find returns end() when j is not an object, so such input needs no check of its own.
  auto it = j.find(k);
  if (it != j.end() && it->is_object()) out = it->get<T>();
}
// A missing key or a non-array leaves out untouched, whereas an array that is present replaces it,
// even an empty one. Elements that are not objects are dropped: [{...}, 5, {...}] gives two
// entries.
template <typename T>
void rdList(const json& j, const char* k, std::vector<T>& out) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return;
  out.clear();
  for (const auto& e : *it) {
    if (e.is_object()) out.push_back(e.get<T>());
  }
}
// Leaves the key out instead of writing "". Since operator[] with a string key throws on arrays
// and scalars, j has to be an object already, which is why the writers that call this set j first.
void putNonEmpty(json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
void putTrue(json& j, const char* k, bool v) {
  if (v) j[k] = true;
}

}  // namespace

// Writes UTC, with a fraction only when the milliseconds are not 0: 123 ms ends in ".123Z", a
// whole second in plain "Z". Anything finer than a millisecond is lost. TimePoint{} is the 1970
// epoch itself, so that one instant means "no time" and is written as year 1.
std::string FormatTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1500 ms,
  // secs is -1 and frac -500; borrowing a second gives -2 and 500, the same instant with a
  // printable fraction.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  // The reentrant form fills the local tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&secs, &tm);
  if (frac == 0) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Counterpart of FormatTime. The fields are taken as UTC, and nothing after the fraction is looked
// at, so callers have to pass UTC text.
TimePoint ParseTime(const std::string& text) {
  int Y = 0, M = 0, D = 0, h = 0, m = 0, s = 0;
  // All six numbers must be present: a bare "2026-01-02" yields three and so gives the zero time.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &s) != 6) return {};
  // Year 1 is how FormatTime writes the zero time, so it has to come back as TimePoint{} for the
  // round trip to hold.
  if (Y <= 1) return {};
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0.
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, matching gmtime_r in FormatTime; mktime would shift the result
  // by the machine's time zone.
  std::time_t secs = timegm(&tm);
  int millis = 0;
  // "2026-01-02T03:04:05" is 19 characters long, so a fraction has its dot at index 19 and its
  // digits from 20 on.
  if (text.size() > 19 && text[19] == '.') {
    int scale = 100;
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The digits are worth 100, 10 and 1 ms, and then scale is 0: ".5" gives 500 and ".123456"
      // gives 123, the later digits adding nothing.
      millis += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  return TimePoint{} + std::chrono::seconds(secs) + std::chrono::milliseconds(millis);
}

std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The pairs are tried in the order listed and the first equal number decides, even if its name is
// empty. A number held as both FirstParty and Agent therefore gives FirstPartyName. Conference
// Members are not searched.
std::string CTIState::NameOf(const std::string& number) const {
  // Unset party numbers are empty too, so without this an empty number would match the first
  // unused pair.
  if (number.empty()) return "";
  const std::pair<const std::string*, const std::string*> pairs[] = {
      {&FirstParty, &FirstPartyName}, {&SecondParty, &SecondPartyName}, {&ThirdParty, &ThirdPartyName},
      {&Owner, &OwnerName},           {&Consulter, &ConsulterName},     {&Consultee, &ConsulteeName},
      {&Monitor, &MonitorName},       {&CallerNo, &CallerName},         {&CalledNo, &CalledName},
      {&Target, &TargetName},         {&Agent, &AgentName},
  };
  for (const auto& [num, name] : pairs) {
    if (*num == number) return *name;
  }
  return "";
}

void to_json(json& j, const CTIResult& v) {
  j = json::object();
  j["seq"] = v.Seq;
  j["success"] = v.Success;
  j["code"] = v.Code;
  j["message"] = v.Message;
  putNonEmpty(j, "action", v.Action);
  // Only null is left out; an empty object, array or string is still written.
  if (!v.Data.is_null()) j["data"] = v.Data;
}
void from_json(const json& j, CTIResult& v) {
  rd(j, "seq", v.Seq);
  rd(j, "success", v.Success);
  rd(j, "code", v.Code);
  rd(j, "message", v.Message);
  rd(j, "action", v.Action);
  // The value is copied whatever its JSON type, as Data has no fixed shape.
  if (auto it = j.find("data"); it != j.end()) v.Data = *it;
}

void to_json(json& j, const VideoState& v) {
  // The library turns a braced list into an object when every element is a pair that starts with a
  // string, as here.
  j = json{{"negotiated", v.Negotiated}, {"enabled", v.Enabled}, {"previewOn", v.PreviewOn},
           {"sending", v.Sending},       {"width", v.Width},     {"height", v.Height}};
}
void from_json(const json& j, VideoState& v) {
  rd(j, "negotiated", v.Negotiated);
  rd(j, "enabled", v.Enabled);
  rd(j, "previewOn", v.PreviewOn);
  rd(j, "sending", v.Sending);
  rd(j, "width", v.Width);
  rd(j, "height", v.Height);
}

void to_json(json& j, const RegistrarStatus& v) {
  j = json::object();
  j["server"] = v.Server;
  putNonEmpty(j, "domain", v.Domain);
  j["ok"] = v.OK;
  putNonEmpty(j, "reason", v.Reason);
}
void from_json(const json& j, RegistrarStatus& v) {
  rd(j, "server", v.Server);
  rd(j, "domain", v.Domain);
  rd(j, "ok", v.OK);
  rd(j, "reason", v.Reason);
}

void to_json(json& j, const RegisterInfo& v) {
  j = json{{"state", v.State}, {"account", v.Account}, {"reason", v.Reason}};
  // The vector converts element by element through RegistrarStatus's to_json.
  if (!v.Registrars.empty()) j["registrars"] = v.Registrars;
}
void from_json(const json& j, RegisterInfo& v) {
  rd(j, "state", v.State);
  rd(j, "account", v.Account);
  rd(j, "reason", v.Reason);
  // The writer omits an empty list and rdList ignores a missing key, so reading into a used record
  // would keep its old registrars.
  rdList(j, "registrars", v.Registrars);
}

void to_json(json& j, const ConferenceMember& v) {
  j = json::object();
  j["telNo"] = v.TelNo;
  putNonEmpty(j, "displayName", v.DisplayName);
  j["state"] = v.State;
  putNonEmpty(j, "skillGroup", v.SkillGroup);
}
void from_json(const json& j, ConferenceMember& v) {
  rd(j, "telNo", v.TelNo);
  rd(j, "displayName", v.DisplayName);
  rd(j, "state", v.State);
  rd(j, "skillGroup", v.SkillGroup);
}

// Only talkState is sure to appear. failNoticed and the time stamps, memberAt included, are not
// written, so a state read back from JSON has them at their defaults.
void to_json(json& j, const CTIState& v) {
  j = json::object();
  j["talkState"] = v.TalkState;
  putTrue(j, "consultInProgress", v.ConsultInProgress);
  putNonEmpty(j, "consulter", v.Consulter);
  putNonEmpty(j, "consulterName", v.ConsulterName);
  putNonEmpty(j, "consultee", v.Consultee);
  putNonEmpty(j, "consulteeName", v.ConsulteeName);
  putNonEmpty(j, "consultPhase", v.ConsultPhase);
  putNonEmpty(j, "owner", v.Owner);
  putNonEmpty(j, "ownerName", v.OwnerName);
  putNonEmpty(j, "firstParty", v.FirstParty);
  putNonEmpty(j, "firstPartyName", v.FirstPartyName);
  putNonEmpty(j, "secondParty", v.SecondParty);
  putNonEmpty(j, "secondPartyName", v.SecondPartyName);
  putNonEmpty(j, "thirdParty", v.ThirdParty);
  putNonEmpty(j, "thirdPartyName", v.ThirdPartyName);
  putNonEmpty(j, "monitor", v.Monitor);
  putNonEmpty(j, "monitorName", v.MonitorName);
  putNonEmpty(j, "target", v.Target);
  putNonEmpty(j, "targetName", v.TargetName);
  putNonEmpty(j, "monitorPhase", v.MonitorPhase);
  putNonEmpty(j, "callerNo", v.CallerNo);
  putNonEmpty(j, "callerName", v.CallerName);
  putNonEmpty(j, "calledNo", v.CalledNo);
  putNonEmpty(j, "calledName", v.CalledName);
  putNonEmpty(j, "ravuCallId", v.RavuCallID);
  putNonEmpty(j, "callPhase", v.CallPhase);
  putNonEmpty(j, "agent", v.Agent);
  putNonEmpty(j, "agentName", v.AgentName);
  putNonEmpty(j, "skillGroup", v.SkillGroup);
  putNonEmpty(j, "confId", v.ConfID);
  if (!v.Members.empty()) j["members"] = v.Members;
}
void from_json(const json& j, CTIState& v) {
  rd(j, "talkState", v.TalkState);
  rd(j, "consultInProgress", v.ConsultInProgress);
  rd(j, "consulter", v.Consulter);
  rd(j, "consulterName", v.ConsulterName);
  rd(j, "consultee", v.Consultee);
  rd(j, "consulteeName", v.ConsulteeName);
  rd(j, "consultPhase", v.ConsultPhase);
  rd(j, "owner", v.Owner);
  rd(j, "ownerName", v.OwnerName);
  rd(j, "firstParty", v.FirstParty);
  rd(j, "firstPartyName", v.FirstPartyName);
  rd(j, "secondParty", v.SecondParty);
  rd(j, "secondPartyName", v.SecondPartyName);
  rd(j, "thirdParty", v.ThirdParty);
  rd(j, "thirdPartyName", v.ThirdPartyName);
  rd(j, "monitor", v.Monitor);
  rd(j, "monitorName", v.MonitorName);
  rd(j, "target", v.Target);
  rd(j, "targetName", v.TargetName);
  rd(j, "monitorPhase", v.MonitorPhase);
  rd(j, "callerNo", v.CallerNo);
  rd(j, "callerName", v.CallerName);
  rd(j, "calledNo", v.CalledNo);
  rd(j, "calledName", v.CalledName);
  rd(j, "ravuCallId", v.RavuCallID);
  rd(j, "callPhase", v.CallPhase);
  rd(j, "agent", v.Agent);
  rd(j, "agentName", v.AgentName);
  rd(j, "skillGroup", v.SkillGroup);
  rd(j, "confId", v.ConfID);
  rdList(j, "members", v.Members);
}

void to_json(json& j, const Contact& v) {
  j = json{{"number", v.Number}, {"name", v.Name}, {"note", v.Note}, {"starred", v.Starred},
           {"updatedAt", FormatTime(v.UpdatedAt)}};
}
void from_json(const json& j, Contact& v) {
  rd(j, "number", v.Number);
  rd(j, "name", v.Name);
  rd(j, "note", v.Note);
  rd(j, "starred", v.Starred);
  std::string t;
  rd(j, "updatedAt", t);
  // Assigned even when the key is missing: t then stays empty and ParseTime returns the zero time.
  v.UpdatedAt = ParseTime(t);
}

void to_json(json& j, const ContactInfo& v) {
  j = json{{"name", v.Name}, {"note", v.Note}, {"starred", v.Starred}};
}
void from_json(const json& j, ContactInfo& v) {
  rd(j, "name", v.Name);
  rd(j, "note", v.Note);
  rd(j, "starred", v.Starred);
}

// startedAt is not written, and contact appears only when the optional is set. The nested video
// and cti objects are always present, even for a call that has neither.
void to_json(json& j, const Call& v) {
  j = json::object();
  j["id"] = v.ID;
  j["direction"] = v.Direction;
  j["remote"] = v.Remote;
  j["remoteName"] = v.RemoteName;
  putNonEmpty(j, "peerName", v.PeerName);
  putTrue(j, "consult", v.Consult);
  j["state"] = v.State;
  j["muted"] = v.Muted;
  putTrue(j, "autoAnswer", v.AutoAnswer);
  j["micMuted"] = v.MicMuted;
  j["speakerMuted"] = v.SpeakerMuted;
  j["micGain"] = v.MicGain;
  j["speakerVolume"] = v.SpeakerVolume;
  j["hasVideo"] = v.HasVideo;
  j["video"] = v.Video;
  if (v.Contact) j["contact"] = *v.Contact;
  j["cti"] = v.CTI;
  // Unlike Contact's updatedAt, this is a number of milliseconds, with 0 standing for a call not
  // answered yet.
  j["answeredAt"] = v.AnsweredAt == TimePoint{} ? 0 : UnixMillis(v.AnsweredAt);
}
void from_json(const json& j, Call& v) {
  rd(j, "id", v.ID);
  rd(j, "direction", v.Direction);
  rd(j, "remote", v.Remote);
  rd(j, "remoteName", v.RemoteName);
  rd(j, "peerName", v.PeerName);
  rd(j, "consult", v.Consult);
  rd(j, "state", v.State);
  rd(j, "muted", v.Muted);
  rd(j, "autoAnswer", v.AutoAnswer);
  rd(j, "micMuted", v.MicMuted);
  rd(j, "speakerMuted", v.SpeakerMuted);
  rd(j, "micGain", v.MicGain);
  rd(j, "speakerVolume", v.SpeakerVolume);
  rd(j, "hasVideo", v.HasVideo);
  rdObj(j, "video", v.Video);
  if (auto it = j.find("contact"); it != j.end() && it->is_object()) v.Contact = it->get<ContactInfo>();
  rdObj(j, "cti", v.CTI);
  // The type is tested before get, so text or a fraction is skipped instead of throwing or being
  // rounded. 0 means unanswered and leaves AnsweredAt alone; 1767323045123 becomes
  // 2026-01-02T03:04:05.123Z.
  if (auto it = j.find("answeredAt"); it != j.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
    v.AnsweredAt = TimePoint{std::chrono::milliseconds(it->get<std::int64_t>())};
}

void to_json(json& j, const AudioDevice& v) { j = json{{"id", v.ID}, {"name", v.Name}}; }
void from_json(const json& j, AudioDevice& v) {
  rd(j, "id", v.ID);
  rd(j, "name", v.Name);
}
void to_json(json& j, const VideoDevice& v) { j = json{{"id", v.ID}, {"name", v.Name}}; }
void from_json(const json& j, VideoDevice& v) {
  rd(j, "id", v.ID);
  rd(j, "name", v.Name);
}

void to_json(json& j, const UpdateInfo& v) {
  j = json::object();
  j["version"] = v.Version;
  j["url"] = v.URL;
  putNonEmpty(j, "sha256", v.SHA256);
  putNonEmpty(j, "notes", v.Notes);
  putNonEmpty(j, "os", v.OS);
  putNonEmpty(j, "arch", v.Arch);
  putTrue(j, "force", v.Force);
}
void from_json(const json& j, UpdateInfo& v) {
  rd(j, "version", v.Version);
  rd(j, "url", v.URL);
  rd(j, "sha256", v.SHA256);
  rd(j, "notes", v.Notes);
  rd(j, "os", v.OS);
  rd(j, "arch", v.Arch);
  rd(j, "force", v.Force);
}

void to_json(json& j, const UpdateStatus& v) {
  j = json::object();
  j["phase"] = v.Phase;
  j["info"] = v.Info;
  putNonEmpty(j, "host", v.Host);
  // The counters follow the same rule as the empty strings: a missing key stands for 0.
  if (v.Downloaded != 0) j["downloaded"] = v.Downloaded;
  if (v.Total != 0) j["total"] = v.Total;
  if (v.Progress != 0) j["progress"] = v.Progress;
  putTrue(j, "waitingCall", v.WaitingCall);
  putNonEmpty(j, "error", v.Error);
}
void from_json(const json& j, UpdateStatus& v) {
  rd(j, "phase", v.Phase);
  rdObj(j, "info", v.Info);
  rd(j, "host", v.Host);
  rd(j, "downloaded", v.Downloaded);
  rd(j, "total", v.Total);
  rd(j, "progress", v.Progress);
  rd(j, "waitingCall", v.WaitingCall);
  rd(j, "error", v.Error);
}

// The first matching outcome wins, so the order ranks them: an error hides Notified and Reason,
// and Notified hides Reason. UpToDate is not consulted; a result that matches no case gets the
// last line.
std::string CheckResult::Text() const {
  if (Skipped) return "未配置更新站点，未检查";
  if (!Err.Empty()) return "检查失败：" + Err.Message();
  // The "v" is added here, so LatestVersion is expected without one: "1.2.3" is shown as "v1.2.3".
  if (Notified) return "发现新版本 v" + LatestVersion + "，请在提示窗中确认更新";
  if (Reason == "already_notified") return "已是最新版本（v" + LatestVersion + " 已提示过）";
  if (Reason == "no_download") return "站点没有本平台的安装包";
  return "已是最新版本";
}

void to_json(json& j, const VideoTransform& v) { j = json{{"rotation", v.Rotation}, {"mirror", v.Mirror}}; }
void from_json(const json& j, VideoTransform& v) {
  rd(j, "rotation", v.Rotation);
  rd(j, "mirror", v.Mirror);
}
void to_json(json& j, const VideoTransforms& v) { j = json{{"remote", v.Remote}, {"local", v.Local}}; }
// Each side is read on its own, so an object with only "local" leaves Remote as it was.
void from_json(const json& j, VideoTransforms& v) {
  rdObj(j, "remote", v.Remote);
  rdObj(j, "local", v.Local);
}

void to_json(json& j, const WebVideoState& v) {
  j = json{{"active", v.Active},
           {"local", v.Local},
           {"remote", v.Remote},
           {"viewers", v.Viewers},
           {"hideWindow", v.HideWindow}};
}
void from_json(const json& j, WebVideoState& v) {
  rd(j, "active", v.Active);
  rd(j, "local", v.Local);
  rd(j, "remote", v.Remote);
  rd(j, "viewers", v.Viewers);
  rd(j, "hideWindow", v.HideWindow);
}

void to_json(json& j, const AutoAnswerState& v) { j = json{{"enabled", v.Enabled}}; }
void from_json(const json& j, AutoAnswerState& v) { rd(j, "enabled", v.Enabled); }

}  // namespace core
