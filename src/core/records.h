#pragma once
// Records that cross the core's interfaces, with their JSON forms.
//
// JSON keys are the camel-case keys the web API and the GUI rely on; members
// documented "omitted when empty/false" are left out of the object then.
// from_json accepts what to_json writes (missing members read as empty), so
// the GUI can read typed values back out of an event payload.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace core {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;  // the zero time is TimePoint{}

// Fixed words of call and registration state.
using CallState = std::string;      // "ringing", "established", "terminated"
using RegisterState = std::string;  // "registering", "registered", "failed", "unregistered"

inline constexpr const char* kCallRinging = "ringing";
inline constexpr const char* kCallEstablished = "established";
inline constexpr const char* kCallTerminated = "terminated";
inline constexpr const char* kRegRegistering = "registering";
inline constexpr const char* kRegRegistered = "registered";
inline constexpr const char* kRegFailed = "failed";
inline constexpr const char* kRegUnregistered = "unregistered";
inline constexpr const char* kDirIncoming = "incoming";
inline constexpr const char* kDirOutgoing = "outgoing";
inline constexpr const char* kReasonLocalHangup = "local_hangup";
inline constexpr const char* kReasonRejected = "rejected";
inline constexpr const char* kReasonRemoteCancel = "remote_cancel";
inline constexpr const char* kReasonRemoteHangup = "remote_hangup";
inline constexpr const char* kReasonFailed = "failed";

// Time stamps in JSON: RFC 3339 in UTC ("2026-01-02T03:04:05.123Z"); the zero
// time is written as "0001-01-01T00:00:00Z".
std::string FormatTime(TimePoint t);
TimePoint ParseTime(const std::string& text);  // zero time when unparsable
std::int64_t UnixMillis(TimePoint t);

// ---- records the SIP user agent passes through EventSink ----

struct IncomingCall {
  std::string Remote;      // user part of the caller's address
  std::string RemoteName;  // display name as sent
  std::string PeerName;    // Call-Info "display-name" from the call-centre server
  bool Consult = false;    // consultation call from another agent
  bool HasVideo = false;   // a video offer was accepted
  bool AutoAnswer = false; // the user agent answers it by itself
};

struct RemoteCommand {
  std::string Kind;  // "dial", "answer", "hangup", "autoanswer", "unregister" or other
  std::string DestNo;
  bool WithVideo = false;
  std::optional<bool> AutoAnswer;
  std::string Reason;
  std::string Agent;
};

struct CTIResult {
  std::string Seq;
  bool Success = false;
  std::string Code;
  std::string Message;
  std::string Action;       // omitted when empty
  nlohmann::json Data;      // omitted when null (absent)
};

struct VideoState {
  bool Negotiated = false;
  bool Enabled = false;
  bool PreviewOn = false;
  bool Sending = false;
  int Width = 0;
  int Height = 0;
  bool operator==(const VideoState&) const = default;
};

struct RegistrarStatus {
  std::string Server;
  std::string Domain;  // omitted when empty
  bool OK = false;
  std::string Reason;  // omitted when empty
  bool operator==(const RegistrarStatus&) const = default;
};

struct RegisterInfo {
  RegisterState State = kRegUnregistered;
  std::string Account;
  std::string Reason;
  std::vector<RegistrarStatus> Registrars;  // omitted when empty
};

// ---- call-centre state of one call ----

struct ConferenceMember {
  std::string TelNo;
  std::string DisplayName;  // omitted when empty
  std::string State;
  std::string SkillGroup;   // omitted when empty
  bool operator==(const ConferenceMember&) const = default;
};

struct CTIState {
  std::string TalkState;  // always written
  bool ConsultInProgress = false;
  std::string Consulter, ConsulterName;
  std::string Consultee, ConsulteeName;
  std::string ConsultPhase;
  std::string Owner, OwnerName;
  std::string FirstParty, FirstPartyName;
  std::string SecondParty, SecondPartyName;
  std::string ThirdParty, ThirdPartyName;
  std::string Monitor, MonitorName;
  std::string Target, TargetName;
  std::string MonitorPhase;
  std::string CallerNo, CallerName;
  std::string CalledNo, CalledName;
  std::string RavuCallID;
  std::string CallPhase;
  std::string Agent, AgentName;
  std::string SkillGroup;
  // Not serialised: kept by the call-centre state machine.
  bool failNoticed = false;
  TimePoint consultAt{};
  TimePoint threeWayAt{};
  TimePoint monitorAt{};
  TimePoint conferenceAt{};
  std::map<std::string, TimePoint> memberAt;
  std::string ConfID;
  std::vector<ConferenceMember> Members;

  // The display name paired with `number` among the parties this state knows
  // (exact text comparison); empty when none matches.
  std::string NameOf(const std::string& number) const;
};

// ---- address book ----

struct Contact {
  std::string Number;
  std::string Name;
  std::string Note;
  bool Starred = false;
  TimePoint UpdatedAt{};  // always written, the zero time included
  bool operator==(const Contact&) const = default;
};

struct ContactInfo {
  std::string Name;
  std::string Note;
  bool Starred = false;
  bool operator==(const ContactInfo&) const = default;
};

// ---- the call record held by the App ----

struct Call {
  std::string ID;
  std::string Direction;
  std::string Remote;
  std::string RemoteName;
  std::string PeerName;      // omitted when empty
  bool Consult = false;      // omitted when false
  CallState State = kCallRinging;
  bool Muted = false;        // on hold
  bool AutoAnswer = false;   // omitted when false
  bool MicMuted = false;
  bool SpeakerMuted = false;
  int MicGain = 0;           // percent 0-200; stored as 100 when 0
  int SpeakerVolume = 0;     // percent 0-100; stored as 100 when 0
  bool HasVideo = false;
  VideoState Video;
  std::optional<ContactInfo> Contact;  // only in copies handed out
  CTIState CTI;
  TimePoint AnsweredAt{};    // "answeredAt": milliseconds since 1970, 0 until answered
  TimePoint startedAt{};     // not serialised
};

// ---- call history ----

struct CallRecord {
  std::string CallID;
  std::string Direction;
  std::string Remote;
  std::string RemoteName;
  std::string DisplayName;
  TimePoint StartedAt{};
  TimePoint AnsweredAt{};
  TimePoint EndedAt{};
  bool HasVideo = false;
  bool Missed = false;
  std::string Reason;
};

// Records whose number contains `Remote` (case-sensitive; every record when
// it is empty), or whose number's NormalizeNumber form is one of `Keys`.
struct CallLogFilter {
  std::string Remote;
  int Limit = 0;
  int Offset = 0;
  std::vector<std::string> Keys{};
};

struct CallLogPage {
  std::vector<CallRecord> Records;
  int Total = 0;
  bool HasMore = false;
};

// ---- devices ----

struct AudioDevice {
  std::string ID;
  std::string Name;
  bool operator==(const AudioDevice&) const = default;
};
struct VideoDevice {
  std::string ID;
  std::string Name;
  bool operator==(const VideoDevice&) const = default;
};
struct AudioPreprocess {
  bool AEC = false;
  bool NS = false;
  bool AGC = false;
};

// ---- updater ----

struct UpdateInfo {
  std::string Version;
  std::string URL;
  std::string SHA256;  // omitted when empty
  std::string Notes;   // omitted when empty
  std::string OS;      // omitted when empty
  std::string Arch;    // omitted when empty
  bool Force = false;  // omitted when false
};

struct UpdateStatus {
  std::string Phase = "idle";  // "idle", "available", "downloading", "ready", "failed"
  UpdateInfo Info;
  std::string Host;              // omitted when empty
  std::int64_t Downloaded = 0;   // omitted when 0
  std::int64_t Total = 0;        // omitted when 0
  double Progress = 0;           // omitted when 0
  bool WaitingCall = false;      // omitted when false
  std::string Error;             // omitted when empty
};

struct CheckResult {
  bool Skipped = false;
  bool UpToDate = false;
  std::string LatestVersion;
  bool Notified = false;
  std::string Reason;  // "up_to_date", "no_download", "already_notified", "not_newer", "notify_failed"
  base::Error Err;

  // The user's message for a manual check.
  std::string Text() const;
};

struct SiteConfigSnapshot {
  std::string URL;
  std::string AppID;
  std::chrono::nanoseconds Interval{0};
  bool Prerelease = false;
};

// ---- video transforms, auto answer ----

struct VideoTransform {
  int Rotation = 0;  // 0, 90, 180, 270
  bool Mirror = false;
  bool operator==(const VideoTransform&) const = default;
};
struct VideoTransforms {
  VideoTransform Remote;
  VideoTransform Local;
  bool operator==(const VideoTransforms&) const = default;
};

// What the web pages watching video ask for together ("video.web").
struct WebVideoState {
  bool Active = false;      // some viewer wants the local or the remote picture
  bool Local = false;       // some viewer wants the local picture
  bool Remote = false;      // some viewer wants the remote picture
  int Viewers = 0;          // registered viewers
  bool HideWindow = false;  // active, and some viewer does not keep the desktop window
  bool operator==(const WebVideoState&) const = default;
};

struct AutoAnswerState {
  bool Enabled = false;
};

// JSON forms.
void to_json(nlohmann::json& j, const CTIResult& v);
void from_json(const nlohmann::json& j, CTIResult& v);
void to_json(nlohmann::json& j, const VideoState& v);
void from_json(const nlohmann::json& j, VideoState& v);
void to_json(nlohmann::json& j, const RegistrarStatus& v);
void from_json(const nlohmann::json& j, RegistrarStatus& v);
void to_json(nlohmann::json& j, const RegisterInfo& v);
void from_json(const nlohmann::json& j, RegisterInfo& v);
void to_json(nlohmann::json& j, const ConferenceMember& v);
void from_json(const nlohmann::json& j, ConferenceMember& v);
void to_json(nlohmann::json& j, const CTIState& v);
void from_json(const nlohmann::json& j, CTIState& v);
void to_json(nlohmann::json& j, const Contact& v);
void from_json(const nlohmann::json& j, Contact& v);
void to_json(nlohmann::json& j, const ContactInfo& v);
void from_json(const nlohmann::json& j, ContactInfo& v);
void to_json(nlohmann::json& j, const Call& v);
void from_json(const nlohmann::json& j, Call& v);
void to_json(nlohmann::json& j, const AudioDevice& v);
void from_json(const nlohmann::json& j, AudioDevice& v);
void to_json(nlohmann::json& j, const VideoDevice& v);
void from_json(const nlohmann::json& j, VideoDevice& v);
void to_json(nlohmann::json& j, const UpdateInfo& v);
void from_json(const nlohmann::json& j, UpdateInfo& v);
void to_json(nlohmann::json& j, const UpdateStatus& v);
void from_json(const nlohmann::json& j, UpdateStatus& v);
void to_json(nlohmann::json& j, const VideoTransform& v);
void from_json(const nlohmann::json& j, VideoTransform& v);
void to_json(nlohmann::json& j, const VideoTransforms& v);
void from_json(const nlohmann::json& j, VideoTransforms& v);
void to_json(nlohmann::json& j, const WebVideoState& v);
void from_json(const nlohmann::json& j, WebVideoState& v);
void to_json(nlohmann::json& j, const AutoAnswerState& v);
void from_json(const nlohmann::json& j, AutoAnswerState& v);

}  // namespace core
