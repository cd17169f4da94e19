// Call-control operations of the front ends and of the server's commands.
//
// Each operation checks the call table, calls the telephony engine without
// holding mu_, records the outcome and publishes it.

#include <algorithm>
#include <cmath>

#include "config/normalize.h"
#include "core/app.h"
#include "logx/log.h"

namespace core {

using nlohmann::json;

namespace {

// The least time between two call.audio events caused by level changes; MuteMic and MuteSpeaker
// publish without it.
constexpr auto kAudioThrottle = std::chrono::milliseconds(150);
constexpr std::size_t kMaxRecentDials = 5;

// value × 100 + 0.5 in single precision, truncated toward zero, clamped.
int percentOf(double value, int max) {
  // 0.856 gives 86.1 and so 86; 0.004 gives 0.9 and so 0, which setLevel treats as a mute. The
  // range is tested on the float, because converting a float that does not fit into an int is
  // undefined.
  float f = static_cast<float>(value) * 100.0f + 0.5f;
  if (!(f > 0.0f)) return 0;  // negative, zero and NaN
  if (f >= static_cast<float>(max)) return max;
  return std::clamp(static_cast<int>(f), 0, max);
}

}  // namespace

base::Result<std::string> App::Dial(const base::ContextPtr& ctx, const std::string& target) {
  return dial(ctx, target, "", false);
}
base::Result<std::string> App::DialNamed(const base::ContextPtr& ctx, const std::string& target,
                                         const std::string& displayName) {
  return dial(ctx, target, displayName, false);
}
base::Result<std::string> App::DialVideo(const base::ContextPtr& ctx, const std::string& target) {
  return dial(ctx, target, "", true);
}
base::Result<std::string> App::DialVideoNamed(const base::ContextPtr& ctx, const std::string& target,
                                              const std::string& displayName) {
  return dial(ctx, target, displayName, true);
}

// Takes an outgoing call from the checks to its announcement. The engine can report on the call
// before its dial returns, when the ID is not yet known here; the raised dialsInFlight_ lets
// holdUntilAnnounced keep such reports. The order afterwards matters: store the record, start the
// call log, publish call.dialing, and only then let announced() replay the held reports, so that
// log and subscribers see the start before any ringing, answer or end. A failed dial lowers the
// counter through dialEnded, a successful one through announced, once each.
base::Result<std::string> App::dial(const base::ContextPtr& ctx, const std::string& rawTarget,
                                    const std::string& rawName, bool video) {
  const std::string target = config::TrimSpace(rawTarget);
  const std::string displayName = config::TrimSpace(rawName);
  if (target.empty()) return base::Fail(base::Error::New("号码不能为空"));
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  if (HasActiveCall()) return base::Fail(base::Error::New("已有通话进行中，无法发起新的呼叫"));

  auto dctx = ctx ? ctx : base::Context::Background();
  {
    std::unique_lock lk(mu_);
    ++dialsInFlight_;
  }
  // mu_ is free here, since callbacks arriving during the dial lock it themselves.
  auto id = video ? tel->DialVideo(dctx, target) : tel->Dial(dctx, target);
  if (!id) {
    dialEnded();
    return base::Fail(id.error());
  }

  Call c;
  c.ID = *id;
  c.Direction = kDirOutgoing;
  c.Remote = target;
  c.PeerName = displayName;
  c.State = kCallRinging;
  c.HasVideo = video;
  // The flag puts the ID on announcing_ in the same locked step that stores the record, so a
  // report finds the call either unknown or waiting, with no gap between.
  upsertCall(std::move(c), true);

  CallRecord rec;
  rec.CallID = *id;
  rec.Direction = kDirOutgoing;
  rec.Remote = target;
  rec.DisplayName = displayName;
  rec.StartedAt = Clock::now();
  rec.HasVideo = video;
  logStart(rec);

  addRecentDial(target);
  publishCall("call.dialing", *id);
  notifyCallStatus();
  logx::Info("发起呼叫", {{"callId", *id}, {"target", target}, {"video", video}, {"displayName", displayName}});

  announced(*id);
  if (video) {
    // A video state that came before the record was merged by upsertCall without an event, so it
    // is announced here if it carries anything.
    auto stored = getCall(*id);
    if (stored && (stored->Video.Enabled || stored->Video.Sending || stored->Video.Negotiated)) {
      publishCall("call.video", *id);
    }
  }
  return *id;
}

void App::AddRecentDial(const std::string& number) { addRecentDial(number); }

// Puts the number first and drops its older entry. With A, B, C, D, E stored, dialing C gives C,
// A, B, D, E, while dialing a new F gives F, A, B, C, D and E falls off. The lock ends before
// saveConfig is called.
void App::addRecentDial(const std::string& number) {
  {
    std::unique_lock lk(mu_);
    std::vector<std::string> list{number};
    for (const auto& n : cfg_->RecentDial) {
      if (list.size() >= kMaxRecentDials) break;
      if (n != number) list.push_back(n);
    }
    cfg_->RecentDial = std::move(list);
  }
  saveConfig();
}

std::vector<std::string> App::RecentDials() const {
  std::shared_lock lk(mu_);
  return cfg_->RecentDial;
}

// Does not touch the call's State; that changes when the engine reports OnEstablished, which also
// publishes the event.
base::Status App::Answer(const std::string& callId) {
  if (!getCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  auto st = tel->Answer(callId);
  if (!st) return st;
  logx::Info("接听呼叫", {{"callId", callId}});
  return base::Ok();
}

base::Status App::AnswerVideo(const std::string& callId) {
  if (!getCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  return tel->AnswerVideo(callId);
}

base::Status App::AnswerOrVideo(const std::string& callId, bool video) {
  return video ? AnswerVideo(callId) : Answer(callId);
}

base::Status App::Hangup(const std::string& callId) {
  if (!getCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  // The engine reports OnTerminated("local_hangup") on this thread before
  // returning, so mu_ must not be held here.
  auto st = tel->Hangup(callId);
  if (!st) return st;
  logx::Info("挂断呼叫", {{"callId", callId}});
  return base::Ok();
}

base::Status App::Reject(const std::string& callId, int code) {
  if (!getCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  // 0 means that the caller chose no code; 486 is the SIP status for busy.
  if (code == 0) code = 486;
  auto st = tel->Reject(callId, code);
  if (!st) return st;
  logx::Info("拒接呼叫", {{"callId", callId}, {"code", code}});
  return base::Ok();
}

base::Status App::HangupOrReject(const std::string& callId) {
  auto c = getCall(callId);
  if (!c) return base::Fail(ErrCallNotFound());
  // Only an incoming call that still rings can be rejected; an outgoing call is hung up even while
  // it rings.
  if (c->Direction == kDirIncoming && c->State == kCallRinging) return Reject(callId, 486);
  return Hangup(callId);
}

// Muted is the hold state of the call, apart from MicMuted and SpeakerMuted. The new value is
// recorded as soon as the engine accepts the request, and OnHoldFailed takes it back if the hold
// fails later. holdMu_ spans the engine call, the record and the event, so a failure reported on
// another thread waits until there is a value to take back.
base::Status App::Mute(const std::string& callId, bool on) {
  auto c = getCall(callId);
  if (!c) return base::Fail(ErrCallNotFound());
  if (c->State != kCallEstablished) return base::Fail(base::Error::New("通话未接通，无法静音"));
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  {
    std::lock_guard hl(holdMu_);
    auto st = tel->Mute(callId, on);
    if (!st) return st;
    updateCall(callId, [on](Call& rec) { rec.Muted = on; });
    bus_->Publish("call.muted", json{{"callId", callId}, {"muted", on}});
  }
  notifyCallStatus();
  return base::Ok();
}

void App::OnHoldFailed(const std::string& callId, bool on, const std::string& reason) {
  {
    std::lock_guard hl(holdMu_);
    bool changed = false;
    if (!updateCall(callId, [&](Call& rec) {
          // Reverts only if the record still shows the value that failed. When a hold (on = true)
          // fails and Muted is true, it returns to false and call.muted reports false with the
          // error. If Muted is already false or the call is no longer established, the failure is
          // logged and nothing is published.
          changed = rec.Muted == on && rec.State == kCallEstablished;
          if (changed) rec.Muted = !on;
        }))
      return;
    logx::Warn(on ? "保持失败" : "取消保持失败", {{"callId", callId}, {"reason", reason}});
    if (!changed) return;
    bus_->Publish("call.muted", json{{"callId", callId}, {"muted", !on}, {"error", reason}});
  }
  notifyCallStatus();
}

bool App::IsCallMuted(const std::string& callId) const {
  auto c = getCall(callId);
  return c && c->Muted;
}

base::Status App::MuteMic(const std::string& callId, bool on) {
  if (!getCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  // The engine goes first: if it refuses, the record keeps its old value and no event is sent.
  auto st = tel->MuteMic(callId, on);
  if (!st) return st;
  logx::Info("麦克风静音", {{"callId", callId}, {"muted", on}});
  updateCall(callId, [on](Call& rec) { rec.MicMuted = on; });
  publishCall("call.audio", callId);
  return base::Ok();
}

base::Status App::MuteSpeaker(const std::string& callId, bool on) {
  if (!getCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  auto st = tel->MuteSpeaker(callId, on);
  if (!st) return st;
  logx::Info("扬声器静音", {{"callId", callId}, {"muted", on}});
  updateCall(callId, [on](Call& rec) { rec.SpeakerMuted = on; });
  publishCall("call.audio", callId);
  return base::Ok();
}

base::Status App::SetMicGain(const std::string& callId, double gain) { return setLevel(callId, gain, true); }
base::Status App::SetSpeakerVolume(const std::string& callId, double volume) {
  return setLevel(callId, volume, false);
}

// Sets the microphone gain (up to 200 percent) or the speaker volume (up to 100). A level that
// rounds to 0 becomes a mute and leaves the stored percentage alone, so the record still holds the
// last audible level. Any other level also lifts an existing mute.
base::Status App::setLevel(const std::string& callId, double value, bool mic) {
  if (!getCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  const int percent = percentOf(value, mic ? 200 : 100);
  if (percent == 0) return mic ? MuteMic(callId, true) : MuteSpeaker(callId, true);

  // The engine gets the rounded level, so it matches the record: 1.234 is stored as 123 and sent
  // as 1.23.
  const double factor = percent / 100.0;
  auto st = mic ? tel->SetMicGain(callId, factor) : tel->SetSpeakerVolume(callId, factor);
  if (!st) return st;
  bool wasMuted = false;
  updateCall(callId, [&](Call& rec) {
    if (mic) {
      rec.MicGain = percent;
      wasMuted = rec.MicMuted;
      rec.MicMuted = false;
    } else {
      rec.SpeakerVolume = percent;
      wasMuted = rec.SpeakerMuted;
      rec.SpeakerMuted = false;
    }
  });
  // The old mute flag was read and cleared in one locked step; the engine is called only now, with
  // mu_ released.
  if (wasMuted) {
    auto un = mic ? tel->MuteMic(callId, false) : tel->MuteSpeaker(callId, false);
    if (!un) return un;
  }
  logx::Debug(mic ? "麦克风增益" : "扬声器音量", {{"callId", callId}, {"percent", percent}});
  publishAudioThrottled(callId);
  return base::Ok();
}

// Limits call.audio while a level is being dragged. A change at 0 ms is published at once; one at
// 50 ms is parked and arms the timer, and one at 100 ms only replaces the parked ID. The timer
// fires at about 200 ms and publishes once, with the levels the record holds by then. A change at
// 160 ms would go out directly and empty the parked ID, leaving the timer nothing to send.
void App::publishAudioThrottled(const std::string& callId) {
  bool now = false;
  bool arm = false;
  {
    std::lock_guard lk(audioPub_.mu);
    auto t = std::chrono::steady_clock::now();
    if (audioPub_.last == std::chrono::steady_clock::time_point{} || t - audioPub_.last >= kAudioThrottle) {
      audioPub_.last = t;
      audioPub_.pending.clear();
      now = true;
    } else {
      audioPub_.pending = callId;
      // exchange returns the previous value, so only the change that finds no timer armed starts
      // one.
      arm = !std::exchange(audioPub_.armed, true);
    }
  }
  if (now) publishCall("call.audio", callId);
  // The one-shot timer fires 150 ms after it was armed. Refused (the App is
  // closing, or the executor is full), the pending levels go out at once.
  if (arm && !tasks_.After(kAudioThrottle, [this](std::stop_token) { publishAudioPending(); })) {
    publishAudioPending();
  }
}

void App::publishAudioPending() {
  std::string id;
  {
    std::lock_guard lk(audioPub_.mu);
    id = std::move(audioPub_.pending);
    // A moved-from string has an unspecified value, so it is emptied explicitly; a leftover ID
    // would be published again.
    audioPub_.pending.clear();
    // Restarts the interval even when nothing was parked, and clearing armed lets the next parked
    // change start a new timer.
    audioPub_.last = std::chrono::steady_clock::now();
    audioPub_.armed = false;
  }
  if (!id.empty()) publishCall("call.audio", id);
}

base::Status App::SendDTMF(const std::string& callId, const std::string& digits) {
  auto c = getCall(callId);
  if (!c) return base::Fail(ErrCallNotFound());
  if (c->State != kCallEstablished) return base::Fail(base::Error::New("通话未接通，无法发送 DTMF"));
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  return tel->SendDTMF(callId, digits);
}

base::Status App::SetAutoAnswer(bool on) {
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  auto st = tel->SetAutoAnswer(on);
  if (!st) return st;
  {
    // The flag follows the engine's consent, and the lock ends before the event is published.
    std::unique_lock lk(mu_);
    autoAnswer_ = on;
  }
  bus_->PublishRecord("system.autoAnswer", AutoAnswerState{on});
  return base::Ok();
}

bool App::AutoAnswer() const {
  std::shared_lock lk(mu_);
  return autoAnswer_;
}

base::Status App::SetRPort(bool on) {
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  return tel->SetRPort(on);
}

}  // namespace core
