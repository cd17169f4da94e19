// The call table and the telephony callbacks that drive it.
//
// Callbacks arrive on the user agent's threads, concurrently with each other
// and with front-end operations. Each step holds mu_ only for its change;
// events are built from a copy and published after the lock is released.

#include <algorithm>

#include "core/app.h"
#include "core/call_tones.h"
#include "logx/log.h"

namespace core {

using nlohmann::json;

namespace {

bool isHandledLocally(const std::string& reason) {
  return reason == kReasonRejected || reason == kReasonLocalHangup;
}

// An ending call is missed when it was an incoming call still ringing and
// this phone neither rejected nor hung it up.
bool missedOnEnd(const Call& c, const std::string& reason) {
  // An incoming call that the caller gives up while it rings is missed; the same call ended with
  // kReasonLocalHangup is not, nor is one already established.
  return c.Direction == kDirIncoming && c.State == kCallRinging && !isHandledLocally(reason);
}

}  // namespace

// Stores or replaces a call's record. Only a first insertion adds the ID to callOrder_ and fills
// in the start time and the 100 percent levels; a replacement is stored with the values it brings.
void App::upsertCall(Call c, bool announcing) {
  std::unique_lock lk(mu_);
  if (announcing) announcing_.push_back(c.ID);
  if (!calls_.contains(c.ID)) {
    callOrder_.push_back(c.ID);
    if (c.startedAt == TimePoint{}) c.startedAt = Clock::now();
    if (c.MicGain == 0) c.MicGain = 100;
    if (c.SpeakerVolume == 0) c.SpeakerVolume = 100;
  }
  // Takes over a video state that onVideoState parked before this record existed, and removes it
  // so that it is merged once.
  if (auto it = pendingVideo_.find(c.ID); it != pendingVideo_.end()) {
    c.Video = it->second;
    if (it->second.Negotiated) c.HasVideo = true;
    pendingVideo_.erase(it);
  }
  c.Contact.reset();  // contact information lives only in copies handed out
  calls_[c.ID] = std::move(c);
}

// The change runs under mu_, so it must not call anything that locks mu_ again, such as getCall or
// publishCall. False means the call is not in the table; the callbacks below then stop without log
// entry or event.
bool App::updateCall(const std::string& callId, const std::function<void(Call&)>& change) {
  std::unique_lock lk(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) return false;
  change(it->second);
  return true;
}

// Keeps ended calls readable for a while, so that the closing event can still carry the record.
// Once more than kEndedCallsKept have ended, the one that ended first leaves the table, the order
// list and the parked video states together. An ID already listed is ignored, since a second entry
// would use up a place.
void App::noteEnded(const std::string& callId) {
  std::unique_lock lk(mu_);
  if (!calls_.contains(callId) || std::find(endedOrder_.begin(), endedOrder_.end(), callId) != endedOrder_.end())
    return;
  endedOrder_.push_back(callId);
  while (endedOrder_.size() > kEndedCallsKept) {
    // The ID is moved out first, because pop_front destroys the element and the erasures below
    // still need it.
    const std::string gone = std::move(endedOrder_.front());
    endedOrder_.pop_front();
    calls_.erase(gone);
    std::erase(callOrder_, gone);
    pendingVideo_.erase(gone);
  }
}

std::optional<Call> App::getCall(const std::string& callId) const {
  std::shared_lock lk(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) return std::nullopt;
  return it->second;
}

std::optional<Call> App::GetCall(const std::string& callId) const { return getCall(callId); }

void App::attachContact(Call& c) const {
  if (auto ct = LookupContact(c.Remote)) {
    c.Contact = ContactInfo{ct->Name, ct->Note, ct->Starred};
  } else {
    c.Contact.reset();
  }
}

// Builds the payload from the table as it is now, so a change must be recorded before its event is
// published. If the call is no longer in the table, "call" is absent. The contact is attached to
// the copy only, with mu_ released.
void App::publishCall(const std::string& name, const std::string& callId, const Extras& extras) {
  json payload{{"callId", callId}};
  if (auto c = getCall(callId)) {
    attachContact(*c);
    payload["call"] = *c;
  }
  for (const auto& [k, v] : extras) payload[k] = v;
  bus_->Publish(name, std::move(payload));
  publishCallPanel();
}

bool App::selfCaller(const std::string& number) const {
  std::string account;
  {
    std::shared_lock lk(mu_);
    account = cfg_->Account.Account_;
  }
  if (account.empty() || number.empty()) return false;
  auto a = NormalizeNumber(account);
  // Two numbers that both normalize to nothing would compare equal, hence the test for an empty
  // result.
  return !a.empty() && a == NormalizeNumber(number);
}

void App::logStart(const CallRecord& rec) {
  if (auto log = CallLog()) log->Start(rec);
}
void App::logAnswered(const std::string& callId, TimePoint at) {
  if (auto log = CallLog()) log->MarkAnswered(callId, at);
}
void App::logFinish(const std::string& callId, const std::string& reason, bool missed) {
  if (auto log = CallLog()) log->Finish(callId, Clock::now(), reason, missed);
}

void App::OnIncoming(const std::string& callId, const IncomingCall& in) {
  const std::string remoteName = CleanDisplayName(in.RemoteName);
  Call c;
  c.ID = callId;
  c.Direction = kDirIncoming;
  c.Remote = in.Remote;
  c.RemoteName = remoteName;
  c.PeerName = in.PeerName;
  c.Consult = in.Consult;
  c.State = kCallRinging;
  c.HasVideo = in.HasVideo;
  c.AutoAnswer = in.AutoAnswer;
  upsertCall(std::move(c));

  // A call from the phone's own account still rings and is published; only the call history leaves
  // it out.
  if (selfCaller(in.Remote)) {
    logx::Info("主叫为本机的通话不记入通话记录", {{"callId", callId}, {"remote", in.Remote}});
  } else {
    CallRecord rec;
    rec.CallID = callId;
    rec.Direction = kDirIncoming;
    rec.Remote = in.Remote;
    rec.RemoteName = remoteName;
    rec.StartedAt = Clock::now();
    rec.HasVideo = in.HasVideo;
    logStart(rec);
  }
  logx::Info("收到来电", {{"callId", callId},
                          {"remote", in.Remote},
                          {"peerName", in.PeerName},
                          {"consult", in.Consult},
                          {"hasVideo", in.HasVideo}});
  publishCall("call.incoming", callId);
  notifyCallStatus();
}

// Decides whether a report must wait, and returns true when it has taken it over. A report waits
// while its call is being announced or, with unknownToo, while some dial is in flight and the ID
// is not in the table. Say ringing for c1 arrives before the dial returns: c1 is unknown, so it is
// held. An answer arriving after upsertCall finds c1 in announcing_ and is queued behind it. Test
// and queueing share one lock, so announced cannot finish in between.
bool App::holdUntilAnnounced(const std::string& callId, std::function<void()> replay, bool unknownToo) {
  std::unique_lock lk(mu_);
  const bool waiting = std::find(announcing_.begin(), announcing_.end(), callId) != announcing_.end();
  if (!waiting && !(unknownToo && dialsInFlight_ > 0 && !calls_.contains(callId))) return false;
  heldReports_[callId].push_back(std::move(replay));
  return true;
}

// Replays the held reports in order of arrival and ends the waiting. Dial calls it once for each
// successful dial, since it also lowers dialsInFlight_.
void App::announced(const std::string& callId) {
  // Reports arriving while the held ones replay are held behind them.
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::unique_lock lk(mu_);
      auto it = heldReports_.find(callId);
      if (it == heldReports_.end()) {
        // Finding the queue empty and taking the ID off announcing_ happen under one lock; a
        // report arriving later is handled directly and cannot overtake a held one.
        std::erase(announcing_, callId);
        if (--dialsInFlight_ == 0) heldReports_.clear();  // reports on calls never recorded
        return;
      }
      batch = std::move(it->second);
      heldReports_.erase(it);
    }
    // Runs without mu_, which the handlers lock themselves. They are the inner on... functions,
    // which do not ask holdUntilAnnounced again.
    for (auto& f : batch) f();
  }
}

void App::dialEnded() {
  std::unique_lock lk(mu_);
  // Held reports are dropped only with the last dial, because an unknown ID may belong to another
  // dial still in flight.
  if (--dialsInFlight_ == 0) heldReports_.clear();
}

// Runs the function at once on this thread, or later on the dialing thread in turn with the held
// reports.
void App::AfterAnnounced(const std::string& callId, std::function<void()> then) {
  if (!holdUntilAnnounced(callId, then)) then();
}

void App::OnRinging(const std::string& callId, bool earlyMedia) {
  if (!holdUntilAnnounced(callId, [=, this] { onRinging(callId, earlyMedia); })) onRinging(callId, earlyMedia);
}
void App::OnEstablished(const std::string& callId) {
  if (!holdUntilAnnounced(callId, [=, this] { onEstablished(callId); })) onEstablished(callId);
}
void App::OnTerminated(const std::string& callId, const std::string& reason) {
  if (!holdUntilAnnounced(callId, [=, this] { onTerminated(callId, reason); })) onTerminated(callId, reason);
}
void App::OnFailed(const std::string& callId, const std::string& reason) {
  if (!holdUntilAnnounced(callId, [=, this] { onFailed(callId, reason); })) onFailed(callId, reason);
}
void App::OnVideoState(const std::string& callId, const VideoState& state) {
  // A state reported before the call was recorded is merged into the record
  // (below); one reported after is held like the others.
  if (!holdUntilAnnounced(callId, [=, this] { onVideoState(callId, state); }, false)) onVideoState(callId, state);
}

void App::onRinging(const std::string& callId, bool earlyMedia) {
  if (!updateCall(callId, [](Call& c) { c.State = kCallRinging; })) return;
  // earlyMedia tells CallTones whether to play the local ringback or stop it.
  publishCall("call.ringing", callId, {{"earlyMedia", earlyMedia}});
}

void App::onEstablished(const std::string& callId) {
  // The answer time the record and the call history share.
  TimePoint answered = Clock::now();
  if (!updateCall(callId, [&](Call& c) {
        c.State = kCallEstablished;
        // The first answer time stays: if the call is reported established again, the history
        // receives the stored time and not the new one.
        if (c.AnsweredAt == TimePoint{})
          c.AnsweredAt = answered;
        else
          answered = c.AnsweredAt;
      }))
    return;
  logx::Info("通话建立", {{"callId", callId}});
  logAnswered(callId, answered);
  publishCall("call.established", callId);
  notifyCallStatus();
}

void App::onTerminated(const std::string& callId, const std::string& reason) {
  bool missed = false;
  if (!updateCall(callId, [&](Call& c) {
        // Must be read before State changes, since a missed call is recognized by still ringing.
        missed = missedOnEnd(c, reason);
        c.State = kCallTerminated;
        clearServerPanelsLocked();
      })) {
    return;
  }
  noteEnded(callId);
  logx::Info("通话结束", {{"callId", callId}, {"reason", reason}, {"missed", missed}});
  logFinish(callId, reason, missed);
  publishCall("call.terminated", callId, {{"reason", reason}, {"missed", missed}});
  notifyCallStatus();
}

// Ends a call as onTerminated does, with the same final State, and adds the readable reason and
// whether its CTI phase was "ringing" or "talking".
void App::onFailed(const std::string& callId, const std::string& reason) {
  bool missed = false;
  bool ctiManaged = false;
  if (!updateCall(callId, [&](Call& c) {
        missed = missedOnEnd(c, reason);
        ctiManaged = c.CTI.CallPhase == "ringing" || c.CTI.CallPhase == "talking";
        c.State = kCallTerminated;
        clearServerPanelsLocked();
      })) {
    return;
  }
  noteEnded(callId);
  logx::Info("呼叫失败", {{"callId", callId}, {"reason", reason}, {"missed", missed}, {"ctiManaged", ctiManaged}});
  logFinish(callId, reason, missed);
  // reasonText: what the desktop's notice says ("404 号码不存在"), for pages.
  publishCall("call.failed", callId,
              {{"reason", reason}, {"reasonText", CallFailureText(reason)}, {"missed", missed}, {"ctiManaged", ctiManaged}});
  notifyCallStatus();
}

void App::onVideoState(const std::string& callId, const VideoState& state) {
  {
    std::unique_lock lk(mu_);
    auto it = calls_.find(callId);
    if (it == calls_.end()) {
      // Reported before the call was recorded (a dial still returning):
      // parked and merged when the record is stored.
      pendingVideo_[callId] = state;
      return;
    }
    it->second.Video = state;
    // Only ever set here: a later state without negotiated video leaves HasVideo true.
    if (state.Negotiated) it->second.HasVideo = true;
  }
  publishCall("call.video", callId);
}

bool App::HasActiveCall() const {
  std::shared_lock lk(mu_);
  return activeCallLocked().has_value();
}

std::string App::ActiveCallID() const {
  std::shared_lock lk(mu_);
  auto c = activeCallLocked();
  return c ? c->ID : std::string();
}

// Returns a copy of the earliest recorded call that rings or talks. The caller holds mu_; a shared
// lock is enough. Ended calls remain in callOrder_ for a while and are passed over by their State.
std::optional<Call> App::activeCallLocked() const {
  for (const auto& id : callOrder_) {
    auto it = calls_.find(id);
    if (it == calls_.end()) continue;
    if (it->second.State == kCallRinging || it->second.State == kCallEstablished) return it->second;
  }
  return std::nullopt;
}

}  // namespace core
