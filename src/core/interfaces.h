#pragma once
// The interfaces through which the App reaches everything outside the core,
// and through which the SIP user agent reports back to it.
//
//   Telephony     the SIP user agent (sipstack's Phone)
//   EventSink     implemented by the App; the user agent's callbacks
//   CallLog       the call-history store
//   ContactStore  the address-book store
//   Updater       the self-updater
//   AudioControl  the audio device manager's adapter
//   VideoSink     receivers of decoded video frames
//
// Every operation may be called from any thread; implementations guard their
// own state. The App never holds its own lock while calling any of them:
// Telephony::Hangup and Telephony::Reject call EventSink::OnTerminated on the
// caller's thread before they return, and other callbacks may arrive from the
// user agent's threads at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "core/records.h"

namespace core {

// The SIP user agent as the App uses it. Failures carry the user agent's own
// Chinese texts; ErrCallNotFound for an id it does not hold.
class Telephony {
 public:
  virtual ~Telephony() = default;

  // Answers a ringing incoming call with audio only and returns at once;
  // reports OnEstablished, or OnTerminated("failed") when the answer cannot
  // be sent.
  virtual base::Status Answer(const std::string& callId) = 0;
  // As Answer, accepting the offered video; ErrVideoCallsOff while video calls are off.
  virtual base::Status AnswerVideo(const std::string& callId) = 0;
  // Microphones and speakers (not used by the App).
  virtual std::pair<std::vector<AudioDevice>, std::vector<AudioDevice>> AudioDevices() = 0;
  virtual bool CameraSupported() = 0;
  // Releases the user agent (start-up code only).
  virtual base::Status Close() = 0;
  // Places an audio call; returns the new call id once the INVITE is sent.
  // The context bounds the attempt until it is answered. Reports OnRinging,
  // OnVideoState, OnEstablished, or OnFailed followed by OnTerminated("failed").
  virtual base::Result<std::string> Dial(const base::ContextPtr& ctx, const std::string& target) = 0;
  // As Dial, offering video.
  virtual base::Result<std::string> DialVideo(const base::ContextPtr& ctx, const std::string& target) = 0;
  // Ends the call in any state; calls OnTerminated("local_hangup") on the
  // caller's thread before it returns.
  virtual base::Status Hangup(const std::string& callId) = 0;
  virtual bool IncomingHasVideo(const std::string& callId) = 0;
  // Hold (on) or resume (off) an established call.
  virtual base::Status Mute(const std::string& callId, bool on) = 0;
  virtual base::Status MuteMic(const std::string& callId, bool on) = 0;
  virtual base::Status MuteSpeaker(const std::string& callId, bool on) = 0;
  // Starts or restarts registration; reports "registering" before it returns,
  // then "registered" or "failed" from its own threads.
  virtual base::Status Register(const base::ContextPtr& ctx, const config::Account& account) = 0;
  // Rejects an incoming call with a SIP status code; calls
  // OnTerminated("rejected") on the caller's thread before it returns.
  virtual base::Status Reject(const std::string& callId, int code) = 0;
  // Sends a RAVU_ACTION; returns its sequence text. Exactly one OnCTIResult
  // follows per returned sequence. ErrCTIBusy while one is in flight.
  virtual base::Result<std::string> SendCTICommand(const std::string& action, const nlohmann::json& params) = 0;
  // Sends a RAVU_HEARTBEAT and waits for its final response (at most 5 s).
  virtual base::Status SendHeartbeat(const std::string& agentMode, bool busy, const std::string& displayName,
                                     const std::string& status, bool isWork, bool leave,
                                     std::chrono::nanoseconds expires) = 0;
  virtual base::Status SendDTMF(const std::string& callId, const std::string& digits) = 0;
  virtual base::Status SetAutoAnswer(bool on) = 0;
  virtual base::Status SetCamera(const std::string& cameraId) = 0;
  // factor 1.0 = 100 %
  virtual base::Status SetMicGain(const std::string& callId, double factor) = 0;
  virtual base::Status SetMicrophone(const std::string& deviceId) = 0;
  virtual base::Status SetRPort(bool on) = 0;
  virtual base::Status SetSpeaker(const std::string& deviceId) = 0;
  // factor 1.0 = 100 %
  virtual base::Status SetSpeakerVolume(const std::string& callId, double factor) = 0;
  virtual base::Status SetVideoCallEnabled(bool on) = 0;
  // Reports OnVideoState on the caller's thread.
  virtual base::Status SetVideoEnabled(const std::string& callId, bool on) = 0;
  virtual base::Status SetVideoPreview(const std::string& callId, bool on) = 0;
  // Removes the registration everywhere and calls
  // OnRegisterState("unregistered", "") before it returns.
  virtual base::Status Unregister(const base::ContextPtr& ctx) = 0;
  virtual bool VideoActive(const std::string& callId) = 0;
  virtual bool VideoCallEnabled() = 0;
  virtual std::vector<VideoDevice> VideoDevices() = 0;
  virtual bool VideoSupported() = 0;

  // ---- optional: an engine without them keeps these defaults ----
  // Installs the lookup of a peer's display name by its number; ignored by
  // default.
  virtual void SetPeerNameLookup(std::function<std::string(const std::string&)> lookup) { (void)lookup; }
  // One entry per configured registrar, primary first; nullopt (the
  // default) from an engine that does not report registrars one by one.
  virtual std::optional<std::vector<RegistrarStatus>> Registrars() { return std::nullopt; }
  // The video section of the settings; ignored by default.
  virtual void SetVideoConfig(const config::VideoConfig& video) { (void)video; }
  // For a process about to stop: ends every call as a hang-up would (BYE
  // for an answered call, CANCEL for an outgoing call not yet answered, a
  // final response for an incoming call still ringing), each reported
  // OnTerminated("local_hangup") before it returns, once the requests are
  // sent; then waits until the far ends have answered them or `ctx` ends.
  // Does nothing by default.
  virtual void EndCallsAtExit(const base::ContextPtr& ctx) { (void)ctx; }
};

// The callbacks through which the user agent reports. It holds none of its
// own locks during a callback. Ids may be unknown to the receiver.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void OnCTIResult(const CTIResult& result) = 0;
  virtual void OnEstablished(const std::string& callId) = 0;
  virtual void OnFailed(const std::string& callId, const std::string& reason) = 0;
  virtual void OnIncoming(const std::string& callId, const IncomingCall& in) = 0;
  // data: the decoded JSON body (an object, empty when blank or not an object)
  virtual void OnRAVUEvent(const std::string& event, const nlohmann::json& data) = 0;
  virtual void OnRegisterState(const RegisterState& state, const std::string& reason) = 0;
  virtual void OnRemoteCommand(const RemoteCommand& cmd) = 0;
  virtual void OnRinging(const std::string& callId, bool earlyMedia) = 0;
  virtual void OnTerminated(const std::string& callId, const std::string& reason) = 0;
  virtual void OnVideoState(const std::string& callId, const VideoState& state) = 0;
};

// An RGBA picture handed to video receivers. The producer never changes it
// after handing it over, so receivers may keep it.
struct RGBAImage {
  int Width = 0;
  int Height = 0;
  int Stride = 0;  // bytes per row
  std::vector<std::uint8_t> Pix;
};
using RGBAImagePtr = std::shared_ptr<const RGBAImage>;

// A receiver of decoded video frames. Called on the video engine's decoding
// thread (remote) or capture thread (local); must return quickly.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void OnVideoFrame(const std::string& callId, bool local, const RGBAImagePtr& frame) = 0;
};

// Optional operations of an EventSink that the user agent looks for with
// dynamic_cast for each video call.
class VideoSinkSource {
 public:
  virtual ~VideoSinkSource() = default;
  virtual std::shared_ptr<VideoSink> VideoFrameSink() = 0;
  virtual bool LocalVideoWanted() = 0;
  virtual bool HasDesktopVideoSink() = 0;
  // Whether anybody looks at the remote pictures now; a sink that cannot
  // tell takes them all.
  virtual bool RemoteVideoWanted() { return true; }
};

// Optional operation of an EventSink that the user agent looks for with
// dynamic_cast when a hold or resume fails after Telephony::Mute returned.
class HoldSink {
 public:
  virtual ~HoldSink() = default;
  // The re-INVITE of Mute(callId, on) failed: the call keeps the state it
  // had (`on`: still talking, its audio still sent; off: still held);
  // `reason` tells the user why.
  virtual void OnHoldFailed(const std::string& callId, bool on, const std::string& reason) = 0;
};

// Optional operation of an EventSink that the user agent looks for with
// dynamic_cast when it follows an outgoing call. A receiver that announces
// a dialled call only once Dial has returned to it offers this, so that the
// call's progress (its reports and the user agent's log lines about it)
// never comes before the call's start.
class DialAnnouncements {
 public:
  virtual ~DialAnnouncements() = default;
  // Runs `then` once the call is announced: at once when it already is, or
  // when no dial is returning that could announce it; otherwise on the
  // announcing thread right after the announcement. `then` must return at
  // once.
  virtual void AfterAnnounced(const std::string& callId, std::function<void()> then) = 0;
};

// The call-history store. Start, MarkAnswered and Finish queue their write
// and return at once; they report no error.
class CallLog {
 public:
  virtual ~CallLog() = default;
  virtual base::Result<int> Clear() = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<int> Delete(const std::vector<std::string>& callIds) = 0;
  // Records the end once (zero time = now); a second Finish changes nothing.
  virtual void Finish(const std::string& callId, TimePoint endedAt, const std::string& reason, bool missed) = 0;
  // Records the answer time once.
  virtual void MarkAnswered(const std::string& callId, TimePoint at) = 0;
  // Newest start time first.
  virtual base::Result<CallLogPage> Query(const CallLogFilter& filter) = 0;
  // A second Start for the same id is ignored.
  virtual void Start(const CallRecord& rec) = 0;
};

// The address-book store, keyed by ContactKey of each number. Every
// operation waits for its result.
class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual base::Result<int> Clear() = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<int> Delete(const std::vector<std::string>& keys) = 0;
  virtual base::Result<std::vector<Contact>> List() = 0;
  // → added, updated
  virtual base::Result<std::pair<int, int>> Merge(const std::vector<Contact>& contacts) = 0;
  // ErrEmptyNumber for an empty key, ErrContactExists when the new key
  // belongs to another entry.
  virtual base::Status Save(const std::string& previousNumber, const Contact& c) = 0;
  virtual base::Result<int> SetStarred(const std::vector<std::string>& keys, bool on) = 0;
};

// The self-updater.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Status Apply() = 0;
  virtual void Cancel() = 0;
  // The result, and the query error (also placed in the result's Err);
  // the error is empty on success.
  virtual std::pair<CheckResult, base::Error> CheckNow(const base::ContextPtr& ctx) = 0;
  virtual base::Status Download() = 0;
  virtual base::Status Notify(const UpdateInfo& info) = 0;
  virtual void SetUpdateConfig(const SiteConfigSnapshot& site) = 0;
  virtual UpdateStatus Status() = 0;
};

// The audio device layer. It reports no errors: failures are logged and
// Ready() is the only failure signal.
class AudioControl {
 public:
  virtual ~AudioControl() = default;
  // microphones, speakers
  virtual std::pair<std::vector<AudioDevice>, std::vector<AudioDevice>> Devices() = 0;
  virtual bool PreprocessSupported() = 0;
  virtual bool Ready() = 0;
  virtual void SetMic(const std::string& deviceId) = 0;
  // Takes effect with the next call's audio stream.
  virtual void SetPreprocess(const AudioPreprocess& p) = 0;
  virtual void SetRingSpeaker(const std::string& deviceId) = 0;
  virtual void SetSpeaker(const std::string& deviceId) = 0;
};

}  // namespace core
