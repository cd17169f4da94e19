/*
 * Turns call records, calls and agent data into the texts, colours, icons and row buttons that the
 * interface shows. The functions keep no changing state, and the current time is passed in, so one
 * row can use the same moment throughout. For a call record, the meta line joins a status and a
 * duration, both derived from which of its times are set. Agent data is parsed from JSON into
 * sorted entries, which can then be filtered, while an agent's status word selects its text, its
 * colour and the actions offered.
 */
#include "ui/lists/list_text.h"

#include <QApplication>
#include <QString>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "core/number.h"
#include "ui/kit/theme.h"

namespace ui {

namespace {

// A default time point stands for an event that has not happened, such as a call not yet answered
// or ended.
bool zero(core::TimePoint t) { return t == core::TimePoint{}; }

}  // namespace

// Gives one line of text: tabs become spaces and other control characters, line breaks included,
// are removed, so "A\tB\nC" becomes "A BC". It works on whole code points, so the cut cannot split
// a surrogate pair. A limit of 0 or less means no cut.
std::string sanitizeNotifyText(std::string_view text, int limit) {
  QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  std::u32string kept;
  kept.reserve(static_cast<std::size_t>(in.size()));
  for (char32_t cp : in.toUcs4()) {
    if (cp == U'\t') cp = U' ';
    else if (cp < 32 || cp == 127) continue;
    kept.push_back(cp);
  }
  // The cut comes before the trimming, so outer spaces count towards the limit: "  abc" with a
  // limit of 3 ends up as "a".
  if (limit > 0 && kept.size() > static_cast<std::size_t>(limit)) kept.resize(static_cast<std::size_t>(limit));
  return QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size())).trimmed().toStdString();
}

std::string formatDurationCN(std::chrono::duration<double> d) {
  long long s = static_cast<long long>(d.count());
  if (s < 1) s = 1;
  if (s < 60) return fmt::format("{} 秒", s);
  if (s >= 3600) return fmt::format("{} 小时 {} 分", s / 3600, (s % 3600) / 60);
  return fmt::format("{} 分 {} 秒", s / 60, s % 60);
}

// Uses the local time zone and puts the year in front only when it differs from that of `now`. A
// record without a time gives an empty text.
std::string historyTimeText(core::TimePoint t, core::TimePoint now) {
  if (zero(t)) return "";
  std::time_t tt = core::Clock::to_time_t(t), nn = core::Clock::to_time_t(now);
  std::tm lt{}, ln{};
  localtime_r(&tt, &lt);
  localtime_r(&nn, &ln);
  std::string hm = fmt::format("{:02}-{:02} {:02}:{:02}", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
  if (lt.tm_year == ln.tm_year) return hm;
  return fmt::format("{}-{}", lt.tm_year + 1900, hm);
}

// A call that has not ended is measured up to `now`.
core::TimePoint historyEnd(const core::CallRecord& r, core::TimePoint now) { return zero(r.EndedAt) ? now : r.EndedAt; }

std::string historyStatusText(const core::CallRecord& r) {
  bool answered = !zero(r.AnsweredAt), ended = !zero(r.EndedAt), in = r.Direction == core::kDirIncoming;
  // The answer is tested first, so an answered call counts as connected even if it ended as
  // "interrupted". The reason matters only for calls that ended unanswered.
  if (answered) return ended ? "已接通" : "通话中";
  if (ended) {
    if (r.Reason == "interrupted") return "已中断";
    if (in) return r.Reason == core::kReasonRejected ? "拒接" : "未接听";
    return r.Reason == core::kReasonLocalHangup ? "取消" : "未接通";
  }
  return in ? "振铃中" : "呼叫中";
}

// Started at 0 s, answered at 5 s and ended at 70 s, an incoming call gives "振铃 5 秒 · 通话 1 分 5 秒".
// Unanswered, the ringing lasts until the end, or until `now` while it goes on. Without a start
// time the text is empty.
std::string historyDurationText(const core::CallRecord& r, core::TimePoint now) {
  if (zero(r.StartedAt)) return "";
  auto end = historyEnd(r, now);
  bool answered = !zero(r.AnsweredAt);
  std::string kind = r.Direction == core::kDirIncoming ? "振铃" : "拨号";
  // A call the phone was stopped in was closed at its last known event (the
  // answer, else the start): what followed is unknown, not a second.
  bool interrupted = r.Reason == "interrupted";
  if (interrupted && !answered) return kind + "时长未知";
  auto ringEnd = answered ? r.AnsweredAt : end;
  std::string out = kind + " " + formatDurationCN(ringEnd - r.StartedAt);
  if (answered) out += interrupted ? " · 通话时长未知" : " · 通话 " + formatDurationCN(end - r.AnsweredAt);
  return out;
}

std::string historyMetaText(const core::CallRecord& r, core::TimePoint now) {
  std::string out = historyStatusText(r);
  std::string d = historyDurationText(r, now);
  // The separator is added only when there is a duration, so a record without a start time shows
  // its status alone.
  if (!d.empty()) out += " · " + d;
  return out;
}

std::string historyWhoTextName(const std::string& name, const core::CallRecord& r) {
  std::string text = r.Remote;
  // The number appears in brackets only beside a different name. A missing number leaves the name
  // alone, and a missing name leaves the number.
  if (!name.empty() && name != r.Remote) text = r.Remote.empty() ? name : name + "（" + r.Remote + "）";
  return sanitizeNotifyText(text, 60);
}

DirectionIcon historyDirectionResource(const core::CallRecord& r) {
  bool in = r.Direction == core::kDirIncoming;
  const char* name = r.HasVideo ? (in ? "video-in.png" : "video-out.png") : (in ? "phone-in.png" : "phone-out.png");
  // The second value asks for the red icon. It depends on the answer time alone, so a call that is
  // still ringing is red as well.
  return {name, zero(r.AnsweredAt)};
}

QColor historySeparatorColor() {
  // Without an application object the light colour is returned before the theme is consulted.
  if (!QApplication::instance()) return QColor(0xD0, 0xD4, 0xDA);
  return themeVariant() == Variant::Dark ? QColor(0x44, 0x48, 0x4F) : QColor(0xD0, 0xD4, 0xDA);
}

// Picks the name from PeerName, then the contact, then RemoteName. Number 8001, name Desk and 12 s
// of ringing give "Desk（8001） - 振铃 12 秒". A ring time of zero or less is left out, and the limit
// of 64 covers the whole text.
std::pair<std::string, std::string> missedNotificationText(const std::optional<core::Call>& call,
                                                           std::chrono::duration<double> ring) {
  if (!call) return {"未接来电", ""};
  std::string name = call->PeerName;
  if (name.empty() && call->Contact) name = call->Contact->Name;
  if (name.empty()) name = call->RemoteName;
  const std::string& remote = call->Remote;
  std::string text = remote;
  if (!name.empty() && name != remote) text = remote.empty() ? name : name + "（" + remote + "）";
  if (text.empty()) text = "未知号码";
  if (ring.count() > 0) text += " - 振铃 " + formatDurationCN(ring);
  return {"未接来电", sanitizeNotifyText(text, 64)};
}

// ---- agents ----

std::vector<agentEntry> parseAgentEntries(const nlohmann::json& data) {
  std::vector<agentEntry> out;
  if (!data.is_array()) return out;
  // A missing key and a value that is not a string both give an empty text, so one odd field does
  // not throw. `m` has to be an object, which the loop checks first.
  auto get = [](const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& m : data) {
    if (!m.is_object()) continue;
    agentEntry e{get(m, "agent"), get(m, "displayName"), get(m, "acd"), get(m, "agentMode"), get(m, "agentStatus")};
    if (e.No.empty()) continue;
    out.push_back(std::move(e));
  }
  // Numbers are compared as text, so "10" sorts before "9". Entries with the same number keep the
  // order in which they arrived.
  std::stable_sort(out.begin(), out.end(), [](const agentEntry& a, const agentEntry& b) { return a.No < b.No; });
  return out;
}

// Keeps agents whose number, name or ACD contains the trimmed query, ignoring ASCII case; a blank
// query keeps them all. `own` must already be normalized, since only the agent's side is
// normalized here, and an empty `own` excludes nobody.
std::vector<agentEntry> filterAgents(const std::vector<agentEntry>& all, const std::string& query,
                                     const std::string& own) {
  std::string q = base::AsciiLower(QString::fromStdString(query).trimmed().toStdString());
  std::vector<agentEntry> out;
  for (const auto& e : all) {
    if (!own.empty() && core::NormalizeNumber(e.No) == own) continue;
    if (!q.empty() && base::AsciiLower(e.No).find(q) == std::string::npos &&
        base::AsciiLower(e.DisplayName).find(q) == std::string::npos &&
        base::AsciiLower(e.ACD).find(q) == std::string::npos)
      continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> skillGroups(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last part has no comma, so its end is the text's size and the next start lies one past it,
  // which ends the loop: for "a,b" the starts are 0, 2 and 4. Blank parts are skipped, so "a, ,b"
  // gives two groups.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part = QString::fromUtf8(text.data() + start, static_cast<qsizetype>(end - start)).trimmed().toStdString();
    if (!part.empty()) out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

std::string agentStatusText(const std::string& status) {
  static const std::pair<const char*, const char*> table[] = {
      {"free", "空闲"},    {"busy", "置忙"},      {"work", "整理中"},         {"leave", "离席"},
      {"dialing", "呼叫中"}, {"ringing", "振铃中"}, {"talking", "通话中"},      {"offline", "离线"},
      {"not_ready", "示忙"}, {"miss_phone", "话机未连接"}, {"free_offhook", "摘机"}};
  std::string l = base::AsciiLower(status);
  for (const auto& [word, text] : table)
    if (l == word) return text;
  // An unknown status is shown as it came, in its original case.
  return status;
}

QColor agentStatusColor(const std::string& status) {
  std::string l = base::AsciiLower(status);
  if (l == "free") return QColor(0x43, 0xA0, 0x47);
  if (l == "dialing" || l == "ringing" || l == "talking") return QColor(0xFB, 0xC0, 0x2D);
  // Every other status is red, including unknown and empty ones.
  return QColor(0xE5, 0x39, 0x35);
}

// ---- row actions ----

std::vector<RowAction> rowActionsFor(const RowContext& c) {
  using K = RowAction;
  // A row that is not an agent is always eligible for the dial modes. An agent must be free, so a
  // busy one offers nothing in transfer mode.
  bool ok = !c.isAgent || base::AsciiLower(c.agentStatus) == "free";
  auto cti = [](const char* tip, const char* icon, int size, const char* action, bool members = false) {
    return RowAction{K::CTI, tip, icon, size, action, members};
  };
  // The dial modes are tested before `inCall`, because their actions have to be offered while a
  // call is in progress. Outside these modes a running call leaves the row without actions.
  if (c.dialMode == "consult") {
    if (!ok) return {};
    return {cti("咨询", "consult.png", 14, "consult"), cti("三方通话", "threeway.png", 16, "consultThreeWay")};
  }
  if (c.dialMode == "transfer") {
    if (!ok) return {};
    return {cti("直接转移", "transfer.png", 14, "transfer"),
            cti("咨询转移", "consult-transfer.png", 14, "consultTransfer")};
  }
  if (c.dialMode == "conference") {
    if (!ok) return {};
    return {cti("加入会议", "add-member.png", 14, "addConferenceMembers", true)};
  }
  if (c.inCall) return {};
  if (c.isAgent) {
    std::string s = base::AsciiLower(c.agentStatus);
    if (s == "ringing") return {cti("代接", "takeover.png", 16, "takeover")};
    if (s == "talking") {
      if (c.ownAgentMode == "monitor") return {cti("监听", "monitor.png", 16, "monitor")};
      return {};
    }
    // Ringing and talking agents were handled above. Of the rest, only a free one goes on to the
    // plain call buttons, which `canCall` and `canVideo` switch separately.
    if (s != "free") return {};
  }
  std::vector<RowAction> out;
  if (c.canCall) out.push_back(RowAction{K::Call, "", "phone-out.png", 0, "", false});
  if (c.canVideo) out.push_back(RowAction{K::VideoCall, "", "video-out.png", 16, "", false});
  return out;
}

}  // namespace ui
