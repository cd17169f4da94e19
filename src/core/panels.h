#pragma once
// The call and conference panels front ends show for the active call, either
// derived by the App from the call and its call-centre state or pushed ready
// made by the call-centre server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {

// A party shown in a panel row.
struct PanelParty {
  std::string Number;
  std::string Name;  // omitted when empty
  std::string Note;  // omitted when empty
  bool operator==(const PanelParty&) const = default;
};

struct CallPanelLeg {
  std::string CallerNo;
  std::string CalledNo;
  PanelParty Peer;
  bool Intercom = false;
  std::string SkillGroup;
  std::string CallType;
  std::string CallStatus;
  std::int64_t StartTime = 0;    // Unix milliseconds
  std::int64_t RingingTime = 0;  // Unix milliseconds
  std::int64_t OffhookTime = 0;  // Unix milliseconds
  std::optional<PanelParty> Target;  // omitted when absent
  bool operator==(const CallPanelLeg&) const = default;
};

struct CallPanel {
  std::string CallID;
  std::string Agent;
  std::string CallType;
  std::string CallMode;
  std::string Owner;  // omitted when empty
  std::string State;
  std::int64_t StartTime = 0;
  std::string FailCause;  // omitted when empty
  std::string Title;
  std::vector<CallPanelLeg> CallList;  // null when empty
  bool operator==(const CallPanel&) const = default;
};

struct ConferenceMemberPanel {
  PanelParty Member;
  bool Intercom = false;
  bool Owner = false;
  std::string State;
  std::int64_t Timestamp = 0;
  bool operator==(const ConferenceMemberPanel&) const = default;
};

struct ConferencePanel {
  std::string ConfID;
  std::string Owner;
  std::vector<ConferenceMemberPanel> MemberList;  // always an array
  bool operator==(const ConferencePanel&) const = default;
};

// Payload of "call.panel"; either panel may be absent (null).
struct CallPanelState {
  std::optional<core::CallPanel> CallPanel;
  std::optional<core::ConferencePanel> ConferencePanel;
  bool operator==(const CallPanelState&) const = default;
};

void to_json(nlohmann::json& j, const PanelParty& v);
void from_json(const nlohmann::json& j, PanelParty& v);
void to_json(nlohmann::json& j, const CallPanelLeg& v);
void from_json(const nlohmann::json& j, CallPanelLeg& v);
void to_json(nlohmann::json& j, const CallPanel& v);
void from_json(const nlohmann::json& j, CallPanel& v);
void to_json(nlohmann::json& j, const ConferenceMemberPanel& v);
void from_json(const nlohmann::json& j, ConferenceMemberPanel& v);
void to_json(nlohmann::json& j, const ConferencePanel& v);
void from_json(const nlohmann::json& j, ConferencePanel& v);
void to_json(nlohmann::json& j, const CallPanelState& v);
void from_json(const nlohmann::json& j, CallPanelState& v);

}  // namespace core
