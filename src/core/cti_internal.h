#pragma once
// Pure helpers shared by the call-centre parts of the App.

#include <string>

#include <nlohmann/json.hpp>

#include "core/records.h"

namespace core {

// "none", "monitor" and "dial_out" as they are (trimmed, lower case); every
// other text, the empty one included, is "normal".
std::string normalizeAgentMode(const std::string& mode);
// The "cti.agent" payload.
nlohmann::json agentEventData(bool online, const std::string& displayName, const std::string& mode, bool busy,
                              bool isWork, bool leave, const std::string& phoneStatus);

// Texts of a call-centre message body: only JSON strings count, anything
// else (missing, null, numbers, ...) reads as empty.
std::string strOf(const nlohmann::json& body, const char* key);
bool boolOf(const nlohmann::json& body, const char* key);

// Both non-empty and the same after NormalizeNumber.
bool sameNumber(const std::string& a, const std::string& b);

std::string callFailedText(const std::string& reason);
std::string consultFailedText(const std::string& reason);

// The pure transition of one call-centre state for a server event word.
void applyRAVUEvent(CTIState& st, const std::string& event, const nlohmann::json& body, const std::string& own);
// The receiving side of a consultative transfer; a three-way call falling
// back to two parties. Both also change the call's peer.
void applyConsultTransfer(Call& c, const std::string& own, const nlohmann::json& body);
void applyThreeWayFinished(Call& c, const std::string& own, const nlohmann::json& body);
// The peer's name for the call lifecycle words.
void applyCallPeer(Call& c, const std::string& own, const nlohmann::json& body);
// First-seen times the panels show.
void stampPanelTimes(CTIState& st, const std::string& event, TimePoint now);

// Surrounding white space (config::TrimSpace) removed, then lower-cased.
std::string lowerTrimmed(const std::string& s);

}  // namespace core
