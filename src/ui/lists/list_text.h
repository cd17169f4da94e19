#pragma once
// The texts and choices the list pages (agents, contacts, history) and the
// missed-call notice share, as pure functions: text clean-up, durations and
// times in Chinese, the history row's status and meta line, the direction
// icon, the agents' status words, skill groups and the parsing of the
// "listAgents" result, and which action buttons a row gets.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QColor>
#include <nlohmann/json.hpp>

#include "core/records.h"

namespace ui {

// Tabs become spaces, other control characters (below 32) and DEL are
// dropped, the text is cut to `limit` code points (limit > 0) and trimmed.
std::string sanitizeNotifyText(std::string_view text, int limit);

// "%d 秒" under a minute, "%d 分 %d 秒" under an hour, else "%d 小时 %d 分";
// at least one second, the fraction cut off.
std::string formatDurationCN(std::chrono::duration<double> d);

// "MM-DD hh:mm" in the year of `now`, "YYYY-MM-DD hh:mm" otherwise, in local
// time; "" for the zero time.
std::string historyTimeText(core::TimePoint t, core::TimePoint now);

// EndedAt, or now while the call has not ended.
core::TimePoint historyEnd(const core::CallRecord& r, core::TimePoint now);
std::string historyStatusText(const core::CallRecord& r);
// "振铃 …" or "拨号 …", then "通话 …" once answered, joined by " · ".
std::string historyDurationText(const core::CallRecord& r, core::TimePoint now);
// The status text, then " · " and the durations when there are any.
std::string historyMetaText(const core::CallRecord& r, core::TimePoint now);
// name（Remote）, name alone, or Remote; cleaned and cut to 60.
std::string historyWhoTextName(const std::string& name, const core::CallRecord& r);
// The resource name of the direction icon and whether it is tinted red
// (never answered).
struct DirectionIcon {
  const char* name;
  bool red;
};
DirectionIcon historyDirectionResource(const core::CallRecord& r);
// #44484F on a dark theme, #D0D4DA on a light one or before the toolkit
// application exists.
QColor historySeparatorColor();

// The missed-call notice: title "未接来电" and the body (empty without a
// call, which sends nothing).
std::pair<std::string, std::string> missedNotificationText(const std::optional<core::Call>& call,
                                                           std::chrono::duration<double> ring);

// ---- agents ----
struct agentEntry {
  std::string No, DisplayName, ACD, Mode, Status;
};
// The entries of a "listAgents" result's data: maps with a string "agent",
// sorted stably by number (bytes). Anything else gives fewer or no entries.
std::vector<agentEntry> parseAgentEntries(const nlohmann::json& data);
// The entries shown for a search text: all but the own agent (`own` is the
// normalised own number; empty hides nobody), those whose number, name or
// skill groups contain the trimmed query, ignoring case.
std::vector<agentEntry> filterAgents(const std::vector<agentEntry>& all, const std::string& query,
                                     const std::string& own);
// Split at ",", trimmed, empty parts dropped.
std::vector<std::string> skillGroups(std::string_view text);
// The status in Chinese; an unknown word as received.
std::string agentStatusText(const std::string& status);
// #43A047 free; #FBC02D dialing, ringing, talking; #E53935 otherwise.
QColor agentStatusColor(const std::string& status);

// ---- row actions ----
struct RowAction {
  enum Kind { Call, VideoCall, CTI } kind = Call;
  const char* tip = "";      // CTI buttons only
  const char* icon = "";     // resource name
  int iconSize = 0;          // 0: the button's default (half its size)
  const char* action = "";   // the call-centre action
  bool membersList = false;  // parameters {members: [number]} instead of {target: number}
};
// The buttons of one row, in order: call-centre actions in a dial mode, take
// over or monitor for agents while idle, else call and video call.
struct RowContext {
  std::string dialMode;  // "consult", "transfer", "conference" or empty
  bool inCall = false;   // a call id is set or the call display is not idle
  std::string ownAgentMode;
  bool isAgent = false;
  std::string agentStatus;
  bool canCall = false;
  bool canVideo = false;
};
std::vector<RowAction> rowActionsFor(const RowContext& c);

}  // namespace ui
