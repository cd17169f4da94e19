#pragma once
// The application controller: one per process.
//
// The App holds the configuration, the registration state, the table of
// calls in creation order and the address-book cache, and owns the
// references to every outside service (telephony, stores, updater, audio
// control). Front ends call its operations from any thread and follow its
// events on the Bus; the SIP user agent reports to it through EventSink on
// its own threads, concurrently and out of order.
//
// Locking: `mu_` (read-write) guards the call table, the registration state
// and the configuration sections the App writes. It is held only for the
// change itself: the App never holds it while calling a Telephony, CallLog,
// ContactStore, Updater or AudioControl operation, while publishing on the
// Bus, or while saving the configuration (Telephony::Hangup and Reject call
// back into the App before they return; Bus subscribers call back too).
// `contactMu_` may be taken shared while `mu_` is held, never the reverse.
// The agent record's lock `agent_.mu` may likewise be taken while `mu_` is
// held shared (State reads the agent mode), never the reverse; the
// heartbeat's lock `heartbeat_.mu` is never held with another lock.
//
// Call-centre events, panel updates, command results and server commands
// arrive on a task each, concurrently and out of order. Every change of a
// call's call-centre state is made under `mu_`. Work the App starts for
// itself (registrations, the heartbeat's beats, extra beats, hang-ups after
// server events, the "call.audio" throttle) runs in its task group on the
// executor: beats follow one another on the group's timers, and the group
// is closed on destruction, which cancels the timers not yet due and waits
// for the tasks in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "config/config.h"
#include "core/bus.h"
#include "core/contact_formats.h"
#include "core/errors.h"
#include "core/interfaces.h"
#include "core/number.h"
#include "core/panels.h"
#include "core/records.h"
#include "core/settings_patch.h"

namespace core {

// The snapshot front ends fetch when they attach.
struct State {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string BuildTime;  // omitted when empty
  RegisterInfo Register;
  std::vector<Call> Calls;  // oldest first; an empty list, never null
  std::optional<UpdateStatus> Update;  // omitted when absent
  bool AutoAnswer = false;
  VideoTransforms Video;
  // The configuration's update section {url, appId, intervalMinutes, prerelease}.
  std::string UpdateURL;
  std::string UpdateAppID;
  int UpdateIntervalMins = 0;
  bool UpdatePrerelease = false;
  std::string UpdatePrimarySite;  // omitted when empty
  std::vector<std::string> RecentDial;  // null when empty
  int Instance = 0;
  std::string AgentMode;  // omitted when empty
};
void to_json(nlohmann::json& j, const State& v);

// The answer of a contact search over the address-book cache.
struct ContactSearchResult {
  std::vector<Contact> Contacts;  // the matches, in search order
  int Total = 0;                  // all contacts of the cache
};

// The program's build identity (fixed at build time; may be empty in a
// development build).
const char* ProgramVersion();
const char* ProgramOS();
const char* ProgramArch();
const char* BuildTimeStamp();
const char* UpdatePrimarySite();
// When the program was built, for display: the build stamp with its "T" as
// a blank, else the executable's modification time ("2006-01-02 15:04:05",
// local time), else "未知".
std::string BuildTimeText();
// The same from its two sources (empty stamp: none; no time: unreadable).
std::string BuildTimeText(const std::string& stamp, std::optional<TimePoint> exeModified);

// The App's frame fan-out: the receiver the telephony engine feeds for
// every video call. It hands each frame to the primary receiver (the
// desktop video window), then to every extra receiver (the web video hub)
// in the order added. Its lock is held only to copy the receivers, never
// while one runs, so receivers may add or remove receivers; one removed
// while a frame is being delivered may still get that frame.
class videoDemux final : public VideoSink {
 public:
  void SetPrimary(std::shared_ptr<VideoSink> sink);
  void Add(std::shared_ptr<VideoSink> sink);
  // Removes the first entry that is this very receiver.
  void Remove(const std::shared_ptr<VideoSink>& sink);
  bool HasPrimary() const;
  void OnVideoFrame(const std::string& callId, bool local, const RGBAImagePtr& frame) override;

 private:
  mutable std::shared_mutex mu_;  // guards primary_, extra_
  std::shared_ptr<VideoSink> primary_;
  std::vector<std::shared_ptr<VideoSink>> extra_;
};

// The picture turned clockwise by the transform's rotation, then mirrored
// left to right when asked (what a window shows for that channel). The
// input is not changed; an absent, empty or short picture comes back as it
// is.
RGBAImagePtr TransformImage(const RGBAImagePtr& img, const VideoTransform& tx);

class App final : public EventSink, public VideoSinkSource, public HoldSink, public DialAnnouncements {
 public:
  // How many ended calls the table keeps beside the live ones (and State
  // lists), the most recently ended last.
  static constexpr std::size_t kEndedCallsKept = 5;

  App(std::shared_ptr<config::Config> cfg, std::shared_ptr<core::Bus> bus);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- wiring (start-up code, in this order, before front ends exist) ----
  void SetConfigPath(std::string path);
  void SetInstanceSlot(int slot);
  void SetRestartFunc(std::function<base::Status()> fn);
  void SetAutoStartController(std::function<base::Status(bool)> fn);
  void SetSIPTraceController(std::function<void(bool)> fn);
  void SetCallLog(std::shared_ptr<core::CallLog> log);
  // Attaches the address-book store and loads the cache at once.
  void SetContacts(std::shared_ptr<ContactStore> store);
  // Why there is no address-book store this run (it could not be opened).
  void SetContactsUnavailable(const base::Error& why);
  void SetUpdater(std::shared_ptr<core::Updater> upd);
  void SetAudioControl(std::shared_ptr<AudioControl> audio);
  // Installs the telephony engine and PeerDisplayName as its peer-name
  // lookup. The user agent must not outlive the App.
  void SetTel(std::shared_ptr<Telephony> tel);
  // Publishes "system.ready" and, when the account is enabled and complete,
  // starts its registration bound to ctx.
  void Start(const base::ContextPtr& ctx);

  // ---- accessors ----
  std::shared_ptr<core::Bus> Bus() const { return bus_; }
  std::shared_ptr<Telephony> Tel() const { return tel_.load(); }
  // The live configuration (not a copy).
  std::shared_ptr<config::Config> Config() const { return cfg_; }
  std::shared_ptr<core::CallLog> CallLog() const { return callLog_.load(); }
  std::shared_ptr<core::Updater> Updater() const { return upd_.load(); }
  std::shared_ptr<AudioControl> Audio() const { return audioCtl_.load(); }
  const std::string& ConfigPath() const { return cfgPath_; }
  int InstanceSlot() const { return instance_; }

  core::State State() const;
  RegisterInfo Registration() const;
  // A copy of the call's record (without contact information), if known.
  std::optional<Call> GetCall(const std::string& callId) const;
  // Name of the address-book contact for that number, or empty.
  std::string PeerDisplayName(const std::string& number) const;

  // ---- call control ----
  base::Result<std::string> Dial(const base::ContextPtr& ctx, const std::string& target);
  base::Result<std::string> DialNamed(const base::ContextPtr& ctx, const std::string& target,
                                      const std::string& displayName);
  base::Result<std::string> DialVideo(const base::ContextPtr& ctx, const std::string& target);
  base::Result<std::string> DialVideoNamed(const base::ContextPtr& ctx, const std::string& target,
                                           const std::string& displayName);
  base::Status Answer(const std::string& callId);
  base::Status AnswerVideo(const std::string& callId);
  base::Status AnswerOrVideo(const std::string& callId, bool video);
  base::Status Hangup(const std::string& callId);
  // code 0 means 486
  base::Status Reject(const std::string& callId, int code);
  base::Status HangupOrReject(const std::string& callId);
  // Hold (on) or resume (off) an established call.
  base::Status Mute(const std::string& callId, bool on);
  bool IsCallMuted(const std::string& callId) const;
  base::Status MuteMic(const std::string& callId, bool on);
  base::Status MuteSpeaker(const std::string& callId, bool on);
  // gain 1.0 = 100 %, 0-200 %
  base::Status SetMicGain(const std::string& callId, double gain);
  // volume 1.0 = 100 %, 0-100 %
  base::Status SetSpeakerVolume(const std::string& callId, double volume);
  base::Status SendDTMF(const std::string& callId, const std::string& digits);
  base::Status SetAutoAnswer(bool on);
  bool AutoAnswer() const;
  base::Status SetRPort(bool on);
  void AddRecentDial(const std::string& number);
  std::vector<std::string> RecentDials() const;
  bool HasActiveCall() const;
  std::string ActiveCallID() const;

  // ---- address book ----
  std::vector<Contact> Contacts() const;
  int ContactCount() const;
  std::optional<Contact> LookupContact(const std::string& number) const;
  base::Status ReloadContacts();
  // Why the address book cannot be read: the store's open or its last load
  // failed; none while it reads (or no store was ever tried).
  std::optional<base::Error> ContactsLoadError() const;
  base::Status SaveContact(const std::string& previousNumber, const Contact& c);
  base::Result<int> DeleteContacts(const std::vector<std::string>& numbers);
  base::Result<int> SetContactsStarred(const std::vector<std::string>& numbers, bool on);
  base::Result<int> ClearContacts();
  // The cached contacts that match `query` by name (characters, pinyin
  // readings and initials), number, digits or note, ordered by the reading
  // form of the name, then by key; a blank query gives every contact. Without
  // a store: no contacts, total 0.
  ContactSearchResult SearchContacts(std::string_view query) const;
  // The cached address book as CSV text and as the JSON document
  // (contact_formats.h); ErrContactsUnavailable without a store.
  base::Result<std::string> ExportContactsCSV() const;
  base::Result<std::string> ExportContactsJSON() const;
  // Parse, then merge into the store in one transaction and reload
  // ("contact.changed" with action "import", even for nothing to import).
  // The result holds what was filled before an error: a JSON text that does
  // not parse gives zero counts and its parse error; without a store the
  // error is ErrContactsUnavailable and only Skipped is counted. A text
  // whose every row was skipped (a picture renamed .csv) imports nothing
  // and fails with ErrNoContactsToImport.
  std::pair<ContactImportResult, base::Status> ImportContactsCSV(std::string_view text);
  std::pair<ContactImportResult, base::Status> ImportContactsJSON(std::string_view data);

  // ---- call-centre agent ----
  bool AgentOnline() const;
  std::string AgentDisplayName() const;  // empty while offline
  std::string AgentMode() const;         // "none" while offline
  bool AgentBusy() const;
  bool AgentIsWork() const;
  bool AgentLeave() const;
  // "", "leave", "work", "busy" or "free"; its Chinese label.
  std::string AgentStatus() const;
  std::string AgentStatusText() const;
  // The "cti.agent" payload.
  nlohmann::json AgentState() const;
  // Sends a call-centre command; its result arrives later as "cti.result".
  base::Result<std::string> SendCTICommand(const std::string& action, const nlohmann::json& params);

  // Calls `next` (the next beat) once `interval` has passed; never once
  // `stop` has ended (the App ends it before it goes). The default is a
  // timer of the App's task group on the real clock; tests install their own.
  using HeartbeatTimer =
      std::function<void(std::chrono::nanoseconds interval, const base::ContextPtr& stop, std::function<void()> next)>;
  void SetHeartbeatTimer(HeartbeatTimer timer);

  // ---- panels ----
  // The current call and conference panels (server-pushed once the server
  // sent one during this call, else derived from the active call).
  CallPanelState PanelState() const;

  // ---- self-updater (relayed; a missing updater answers
  // ErrUpdaterUnavailable, its own errors come back unchanged) ----
  base::Status NotifyUpdate(const UpdateInfo& info);
  base::Status StartUpdate();
  void CancelUpdate();
  base::Status ApplyUpdate();
  // Phase "idle" and nothing else without an updater.
  core::UpdateStatus UpdateStatus() const;
  // A manual check; without an updater an empty result and
  // ErrUpdaterUnavailable (the error is empty on success).
  std::pair<CheckResult, base::Error> CheckUpdateNow(const base::ContextPtr& ctx);

  // ---- audio devices (relayed; false and empty lists without a control) ----
  bool AudioReady() const;
  bool AudioPreprocessSupported() const;
  // microphones, speakers
  std::pair<std::vector<AudioDevice>, std::vector<AudioDevice>> AudioDevices() const;
  // Publishes "audio.ready" {ready}: the device manager's ready callback.
  void NotifyAudioReady();

  // ---- call history (relayed; ErrCallLogUnavailable without a store) ----
  // A filter text also finds the calls of the address-book entries the
  // contact search finds with it (by name, pinyin, note or number): their
  // numbers join the filter's Keys.
  base::Result<CallLogPage> QueryCallLog(const CallLogFilter& filter);
  base::Result<int> DeleteCallLogRecords(const std::vector<std::string>& callIds);
  base::Result<int> ClearCallLog();
  // "calllog.changed" {action, deleted}; the deletions publish nothing
  // themselves, the front end that asked for them calls this.
  void PublishCallLogChanged(const std::string& action, int deleted);

  // ---- EventSink ----
  void OnCTIResult(const CTIResult& result) override;
  void OnEstablished(const std::string& callId) override;
  void OnFailed(const std::string& callId, const std::string& reason) override;
  void OnIncoming(const std::string& callId, const IncomingCall& in) override;
  void OnRAVUEvent(const std::string& event, const nlohmann::json& data) override;
  void OnRegisterState(const RegisterState& state, const std::string& reason) override;
  void OnRemoteCommand(const RemoteCommand& cmd) override;
  void OnRinging(const std::string& callId, bool earlyMedia) override;
  void OnTerminated(const std::string& callId, const std::string& reason) override;
  void OnVideoState(const std::string& callId, const VideoState& state) override;
  // HoldSink: the call's hold state back as it was, "call.muted" with it
  // and the reason as `error`.
  void OnHoldFailed(const std::string& callId, bool on, const std::string& reason) override;
  // DialAnnouncements: `then` held behind the call's "call.dialing" like
  // the user agent's reports.
  void AfterAnnounced(const std::string& callId, std::function<void()> then) override;

  // ---- video routing (video.cpp) ----
  // The frame fan-out's receivers: the desktop window (set or cleared) and
  // further receivers; an absent sink is not added.
  void SetVideoSink(std::shared_ptr<VideoSink> sink);
  void AddVideoSink(std::shared_ptr<VideoSink> sink);
  void RemoveVideoSink(const std::shared_ptr<VideoSink>& sink);
  // VideoSinkSource: what the user agent binds to each video call.
  bool HasDesktopVideoSink() override;
  std::shared_ptr<VideoSink> VideoFrameSink() override;
  // Some web viewer wants the local picture.
  bool LocalVideoWanted() override;
  // The desktop window or some web viewer shows the remote picture.
  bool RemoteVideoWanted() override;

  // Web pages watching video, by a viewer number the web server chooses;
  // "video.web" when the combined state changes.
  void SetWebVideoViewer(std::uint64_t viewer, bool local, bool remote, bool keepWindow);
  void RemoveWebVideoViewer(std::uint64_t viewer);
  core::WebVideoState WebVideoState() const;

  // Rotation and mirror of the "remote" (also "") and "local" pictures;
  // "video.transform" after a change. Not saved: every process starts at 0
  // without mirror.
  core::VideoTransforms VideoTransforms() const;
  // A quarter turn further.
  base::Result<core::VideoTransforms> RotateVideo(const std::string& channel);
  // Degrees brought into 0-359, rounded down to a multiple of 90.
  base::Result<core::VideoTransforms> SetVideoRotation(const std::string& channel, int degrees);
  base::Result<core::VideoTransforms> SetVideoMirror(const std::string& channel, bool on);

  // Relayed to the telephony engine (false, empty or ErrNoTelephony
  // without one).
  bool VideoSupported() const;
  bool VideoCallEnabled() const;
  bool VideoUsable() const;
  bool CameraSupported() const;
  bool IncomingHasVideo(const std::string& callId) const;
  bool VideoActive(const std::string& callId) const;
  std::vector<VideoDevice> VideoDevices() const;
  base::Status SetVideoCallEnabled(bool on);
  base::Status SetCamera(const std::string& cameraId);
  // The call's video and local-preview switches: ErrCallNotFound for an
  // unknown call, then ErrNoTelephony, then the engine's answer; the engine
  // reports the new state through OnVideoState.
  base::Status SetVideoEnabled(const std::string& callId, bool on);
  base::Status SetVideoPreview(const std::string& callId, bool on);

  // ---- settings patching and the account (settings_patch.cpp) ----
  // Every operation validates what is present first (errors wrap
  // ErrInvalidConfig), changes the document under mu_, saves it at once
  // ("保存配置失败: ..."), applies what takes effect now with no lock held and
  // publishes "system.config" {section, values}. With an empty settings path
  // nothing is saved. On an error the record results are empty.
  core::ConfigSnapshot ConfigSnapshot() const;
  // A copy of the account section, password included (for launch links).
  config::Account AccountSettings() const;
  // Replaces the whole account section (validates nothing), saves, publishes
  // and then registers the account, or takes the agent offline, reports
  // "unregistered" and unregisters (returning that error).
  base::Status UpdateAccount(const config::Account& account);
  // UpdateAccount with the account's enabled flag changed; nothing when equal.
  base::Status SetRegistered(bool enabled);
  bool AccountEnabled() const;
  // A front end's direct change of settings fields: `change` runs under the
  // App's write lock (nothing runs for an empty one), then the document is
  // saved when a settings path is set and `save` holds ("保存配置失败: ...").
  // Publishes nothing.
  base::Status ChangeConfig(const std::function<void(config::Config&)>& change, bool save = true);
  // Starts or stops the SIP message trace at once through the controller of
  // the start-up code; nothing without one. Changes no setting.
  void SetTraceEnabled(bool on) const;
  base::Result<AccountSnapshot> PatchAccount(const AccountPatch& patch);
  base::Result<AudioSnapshot> PatchAudio(const AudioPatch& patch);
  base::Result<VideoSnapshot> PatchVideo(const VideoPatch& patch);
  base::Result<config::LogConfig> PatchLog(const LogPatch& patch);
  // → restart required (the running web server is not touched), error.
  std::pair<bool, base::Status> PatchWS(const WSPatch& patch);
  // → the new state, error; ErrConfigUnavailable without a controller.
  std::pair<bool, base::Status> SetAutoStart(bool enabled);
  // ErrConfigUnavailable without a restart function.
  base::Status Restart();
  // The update section, and its validated replacement (ErrInvalidUpdate for
  // a site that is not an http/https address); pushed to the updater and
  // published as "system.updateConfig".
  config::UpdateConfig UpdateConfig() const;
  base::Status SetUpdateConfig(const std::string& url, const std::string& appId, int intervalMinutes,
                               bool prerelease);

 private:
  // Saves a copy of the document; settingsSaveMu_ keeps the copy and the
  // write in one order across concurrent patches (taken before mu_).
  base::Status saveSettings();
  void publishConfig(const std::string& section, nlohmann::json values);
  // The first incoming call still ringing, in creation order.
  std::optional<Call> ringingIncomingCall() const;
  std::mutex settingsSaveMu_;
  // ---- end of settings patching ----

 private:
  using Extras = std::vector<std::pair<std::string, nlohmann::json>>;

  // ---- video routing ----
  core::WebVideoState webVideoStateLocked() const;
  base::Result<core::VideoTransforms> changeTransform(const std::string& channel,
                                                      const std::function<void(VideoTransform&)>& change);
  base::Status setVideoSwitch(const std::string& callId, bool on, bool preview);

  // ---- call table primitives (mu_) ----
  // `announcing`: a dial's record, whose "call.dialing" is still to come;
  // the user agent's reports on it are held until then.
  void upsertCall(Call c, bool announcing = false);
  bool updateCall(const std::string& callId, const std::function<void(Call&)>& change);
  // Notes that the call has ended; the oldest ended calls beyond the last
  // kEndedCallsKept leave the table. The call just ended stays.
  void noteEnded(const std::string& callId);
  std::optional<Call> getCall(const std::string& callId) const;
  void attachContact(Call& c) const;
  // Publishes a call event with the call's copy, then re-derives the panel.
  void publishCall(const std::string& name, const std::string& callId, const Extras& extras = {});
  bool selfCaller(const std::string& number) const;
  std::optional<Call> activeCallLocked() const;
  // A call's events go out in the order things happened. A report on a
  // call a dial has not announced yet (or, while a dial is in flight, on
  // a call not recorded yet) is held and replayed after "call.dialing";
  // returns whether `replay` was held.
  bool holdUntilAnnounced(const std::string& callId, std::function<void()> replay, bool unknownToo = true);
  // After "call.dialing": replays what was held for the call, in order.
  void announced(const std::string& callId);
  // A dial that got no call from the engine.
  void dialEnded();
  void onRinging(const std::string& callId, bool earlyMedia);
  void onEstablished(const std::string& callId);
  void onTerminated(const std::string& callId, const std::string& reason);
  void onFailed(const std::string& callId, const std::string& reason);
  void onVideoState(const std::string& callId, const VideoState& state);

  // ---- call history ----
  void logStart(const CallRecord& rec);
  void logAnswered(const std::string& callId, TimePoint at);
  void logFinish(const std::string& callId, const std::string& reason, bool missed);

  // ---- registration ----
  void recordRegisterState(const RegisterState& state, const std::string& reason,
                           std::vector<RegistrarStatus> registrars);

  // ---- call control helpers ----
  base::Result<std::string> dial(const base::ContextPtr& ctx, const std::string& target,
                                 const std::string& displayName, bool video);
  void addRecentDial(const std::string& number);
  base::Status setLevel(const std::string& callId, double value, bool mic);
  void saveConfig();

  // ---- address book ----
  base::Status mutateContacts(const std::string& action, const std::function<base::Status()>& op);
  static std::vector<std::string> contactKeys(const std::vector<std::string>& numbers);
  // Merges parsed contacts ("import"), logging logLine on success.
  std::pair<ContactImportResult, base::Status> importContacts(const std::vector<Contact>& list, int skipped,
                                                              std::string_view logLine);

  // ---- throttle of "call.audio" caused by level changes ----
  void publishAudioThrottled(const std::string& callId);
  // The throttle's timer: publishes the pending call's levels.
  void publishAudioPending();

  // ---- seams filled by the call-centre, panel and video work ----
  // Heartbeat start/stop on registration changes and the phone-status check
  // after call changes (agent state and heartbeat).
  void startHeartbeat();
  void stopHeartbeat();
  void notifyCallStatus();
  // Local panel re-derivation after every call event; "call.panel" when its
  // JSON text changed.
  void publishCallPanel();
  // Server-pushed panels are cleared when a call ends.
  // With mu_ held, so a call ends and its server panels go in one step.
  void clearServerPanelsLocked();
  // The agent mode shown in State (read under the agent state's own lock).
  std::string agentModeForState() const;

  // ---- call-centre agent state and heartbeat (cti_agent.cpp) ----
  void setAgentOnline(bool online, const std::string& displayName, const std::string& mode, bool busy,
                      bool isWork, bool leave);
  void goOffline();
  void handleCTIUnsupported(const std::string& reason);
  void publishAgentState();
  std::chrono::nanoseconds heartbeatInterval() const;
  // One beat, then the next one an interval later, until `stop` ends.
  void heartbeatBeat(const base::ContextPtr& stop);
  void sendHeartbeatOnce();
  std::string callStatus() const;
  std::string ownNumber() const;
  // Runs fn on a task of the App's group (joined on destruction); dropped
  // once the App is being destroyed.
  void spawn(std::function<void()> fn);

  // ---- call-centre events (cti_events.cpp) ----
  void publishCTIFailed(const std::string& callId, const std::string& kind, const std::string& reason,
                        const std::string& message);
  std::optional<Call> callByCTICallID(const std::string& ravuCallId) const;
  void hangupLater(const std::string& callId, const char* failureLog);

  // ---- panels (panels.cpp, server_panels.cpp) ----
  struct Party {
    std::string Number, Name, Note;
  };
  Party party(const std::string& number, const std::string& name) const;
  PanelParty panelParty(const std::string& number, const std::string& name) const;
  PanelParty customerParty(const Call& c) const;
  void applyServerCallPanel(const nlohmann::json& body);
  void applyServerConferencePanel(const nlohmann::json& body);
  bool serverPanelsActive() const;
  void noticePanelFailure(const std::string& serverCallId, const std::string& cause);

  struct AgentRecord {
    mutable std::mutex mu;
    bool online = false;
    std::string mode = "none";
    bool busy = false;
    bool isWork = false;
    bool leave = false;
    std::string displayName;
  } agent_;

  struct HeartbeatRecord {
    std::mutex mu;
    base::ContextPtr stop;  // exists exactly while the heartbeat runs
    base::CancelFunc close;
    HeartbeatTimer timer;
    bool closing = false;  // set by ~App: no heartbeat starts after it
  } heartbeat_;

  // Server-pushed panels, under mu_.
  bool srvPanelSeen_ = false;
  std::optional<CallPanel> srvCallPanel_;
  std::optional<ConferencePanel> srvConfPanel_;
  std::string lastPanelFail_;
  std::string lastPanelJSON_;

  std::shared_ptr<config::Config> cfg_;
  std::string cfgPath_;
  // Installed at start-up while the user agent's threads may already call
  // in, hence atomic.
  std::atomic<std::shared_ptr<Telephony>> tel_;
  std::atomic<std::shared_ptr<core::Updater>> upd_;
  std::atomic<std::shared_ptr<core::CallLog>> callLog_;
  std::atomic<std::shared_ptr<ContactStore>> contacts_;
  std::shared_ptr<core::Bus> bus_;

  mutable std::shared_mutex contactMu_;  // guards contactMap_, contactList_
  std::mutex contactWriteMu_;            // serialises address-book changes
  std::unordered_map<std::string, Contact> contactMap_;
  std::vector<Contact> contactList_;
  std::uint64_t contactGen_ = 0;  // counts reloads, under contactMu_
  std::optional<base::Error> contactsErr_;  // under contactMu_
  // The cache's search index in search order, built by the first search
  // after a reload (one build at a time under searchBuildMu_).
  struct ContactSearchTable;
  mutable std::atomic<std::shared_ptr<const ContactSearchTable>> searchTable_;
  mutable std::mutex searchBuildMu_;

  // Orders a hold's record and "call.muted" against the report of its
  // failure; held while Mute calls the user agent, which only queues the
  // re-INVITE, never while mu_ is.
  std::mutex holdMu_;
  mutable std::shared_mutex mu_;
  RegisterInfo reg_;
  // The live calls and the last kEndedCallsKept ended ones.
  std::unordered_map<std::string, Call> calls_;
  std::vector<std::string> callOrder_;
  std::deque<std::string> endedOrder_;  // ids of the ended calls still kept, oldest end first
  std::unordered_map<std::string, VideoState> pendingVideo_;
  int dialsInFlight_ = 0;
  std::unordered_map<std::string, std::vector<std::function<void()>>> heldReports_;
  std::vector<std::string> announcing_;  // dials recorded, "call.dialing" not yet out
  std::string lastCallStatus_;
  core::VideoTransforms videoTx_;
  struct webViewer {
    bool local = false;
    bool remote = false;
    bool keepWindow = false;
  };
  std::map<std::uint64_t, webViewer> webViewers_;
  bool autoAnswer_ = false;
  int instance_ = 0;

  std::atomic<std::shared_ptr<AudioControl>> audioCtl_;
  std::function<void(bool)> sipTraceCtl_;
  std::function<base::Status(bool)> autoStartCtl_;
  std::function<base::Status()> restartFn_;

  // Created with the App; the user agent's video engines hold it too.
  const std::shared_ptr<videoDemux> videoDemux_ = std::make_shared<videoDemux>();

  // audioPublisher
  struct AudioPublisher {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
    std::string pending;
    bool armed = false;  // the throttle's timer is pending
  } audioPub_;

  // Tasks and timers the App starts for itself. Last member: closed in the
  // destructor's body, and its destructor waits for any task that outlived
  // the bound before another member goes.
  base::TaskGroup tasks_{"app"};
};

// An App with that configuration and bus: no telephony, registration
// "unregistered", an empty call table.
std::unique_ptr<App> New(std::shared_ptr<config::Config> cfg, std::shared_ptr<core::Bus> bus);

}  // namespace core
