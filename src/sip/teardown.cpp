// Ending calls: hang-up and rejection asked by the App, the caller's CANCEL,
// the peer's BYE, the lookup of a call by SIP Call-ID, and the one place
// where a call leaves the table and is reported ended.

#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/errors.h"
#include "core/records.h"
#include "logx/log.h"
#include "sip/phone.h"
#include "sipstack/text.h"
#include "video/engine.h"

namespace sip {

namespace {

base::ContextPtr never() { return base::Context::Background(); }


}  // namespace

base::Status Phone::Hangup(const std::string& callId) {
  auto call = getCall(callId);
  if (!call) return base::Fail(core::ErrCallNotFound());
  // The SIP side runs on its own task; the report comes from here, before
  // Hangup returns. A call that was held or resumed ends on its hold lane,
  // behind the exchange still going (its ACK included): a BYE that overtook
  // it would reach a far end still waiting for the ACK.
  bool queued = false;
  {
    std::lock_guard l(lanesMu_);
    if (auto lane = holdLanes_.find(callId); !lanesClosed_ && lane != holdLanes_.end())
      queued = lane->second->Post([this, call] { hangupTask(call); });
  }
  if (!queued) startTask([this, call] { hangupTask(call); });
  endCallImmediate(callId, "local_hangup");
  return base::Ok();
}

void Phone::hangupTask(callPtr call, const base::ContextPtr& leaving) {
  std::shared_ptr<sipstack::DialogServerSession> ds;
  std::shared_ptr<sipstack::DialogClientSession> dc;
  {
    std::lock_guard l(mu_);
    ds = call->dialogS;
    dc = call->dialogC;
  }
  if (ds && ds->State() == sipstack::DialogState::Init) {
    // The agent declines; a phone that stops is away, not declining.
    const int code = leaving ? 480 : 603;
    if (auto st = ds->Respond(code, leaving ? "Temporarily Unavailable" : "Decline"); !st)
      logx::Debug("发送拒接响应失败", {{"err", st.error()}});
    if (leaving)
      logx::Info("退出前结束振铃中的来电（480）", {{"callId", call->id}});
    else
      logx::Info("振铃中拒接来电（603）", {{"callId", call->id}});
    call->cancel();
    ds->Close();
    return;
  }
  const bool unanswered = dc && !call->established.load();
  if (unanswered) {
    auto last = dc->InviteResponse();
    if (last && last->statusCode < 200) {
      dc->WithInviteResponse([](sipstack::Response& r) {
        r.Remove("Record-Route");
        r.Remove("record-route");
      });
    }
  }
  call->cancel();
  const base::ContextPtr byeCtx = leaving ? leaving : never();
  if (!dc && ds) {
    if (!call->byeSent.exchange(true))
      if (auto st = ds->Bye(byeCtx); !st) logx::Warn("发送 BYE 失败", {{"err", st.error()}});
    ds->Close();
    return;
  }
  if (dc && call->established.load()) {
    if (!call->byeSent.exchange(true))
      if (auto st = dc->Bye(byeCtx); !st) logx::Warn("发送 BYE 失败", {{"err", st.error()}});
    dc->Close();
    return;
  }
  // The outgoing flow sends the CANCEL (or ACK and BYE for a 2xx that
  // crossed it) and ends the dialog; a process that stops waits for that.
  if (unanswered && leaving) {
    for (auto st = dc->State(); st != sipstack::DialogState::Ended && !leaving->Done();)
      st = dc->WaitStateChange(leaving, st);
  }
}

void Phone::EndCallsAtExit(const base::ContextPtr& ctx) {
  std::vector<callPtr> calls;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : calls_) calls.push_back(c);
  }
  if (calls.empty()) return;
  // Each call's SIP side on a task of its own, as a hang-up; the wait is
  // for all of them, bounded by the context.
  struct pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto p = std::make_shared<pending>();
  for (auto& call : calls) {
    logx::Info("程序退出，挂断通话", {{"callId", call->id}});
    {
      std::lock_guard l(p->mu);
      p->left++;
    }
    if (!startTask([this, call, ctx, p] {
          hangupTask(call, ctx);
          std::lock_guard l(p->mu);
          if (--p->left == 0) p->cv.notify_all();
        })) {
      std::lock_guard l(p->mu);
      p->left--;
    }
    endCallImmediate(call->id, core::kReasonLocalHangup);
  }
  const auto wake = ctx->OnDone([p] {
    std::lock_guard l(p->mu);
    p->cv.notify_all();
  });
  std::size_t left = 0;
  {
    std::unique_lock l(p->mu);
    p->cv.wait(l, [&] { return p->left == 0 || ctx->Done(); });
    left = p->left;
  }
  ctx->RemoveOnDone(wake);
  if (left > 0) logx::Warn("退出前挂断未在限时内得到对端确认", {{"calls", left}});
}

base::Status Phone::Reject(const std::string& callId, int code) {
  auto call = getCall(callId);
  if (!call) return base::Fail(core::ErrCallNotFound());
  std::shared_ptr<sipstack::DialogServerSession> ds;
  {
    std::lock_guard l(mu_);
    ds = call->dialogS;
  }
  if (!ds) return base::Fail(core::ErrCallNotFound());
  startTask([call, ds, code] {
    if (ds->State() != sipstack::DialogState::Init) {
      if (!call->byeSent.exchange(true))
        if (auto st = ds->Bye(never()); !st) logx::Warn("发送 BYE 失败", {{"err", st.error()}});
    } else if (auto st = ds->Respond(code, statusText(code)); !st) {
      logx::Debug("发送拒接响应失败", {{"err", st.error()}});
    }
    call->cancel();
    ds->Close();
  });
  endCallImmediate(callId, "rejected");
  return base::Ok();
}

void Phone::handleIncomingCancel(const sipstack::Request& req,
                                 const std::shared_ptr<sipstack::ServerTransaction>& tx) {
  if (tx) (void)tx->Respond(sipstack::NewResponse(req, 200, "OK"));
  auto call = matchForTeardown(req.CallID(), "CANCEL");
  if (!call) return;
  std::shared_ptr<sipstack::DialogServerSession> ds;
  {
    std::lock_guard l(mu_);
    ds = call->dialogS;
  }
  // A CANCEL after the 200 OK went out changes nothing (RFC 3261 §9.2).
  bool answered = call->established.load();
  if (ds) {
    auto s = ds->State();
    answered = answered || s == sipstack::DialogState::Established || s == sipstack::DialogState::Confirmed;
  }
  if (answered) return;
  cleanupCall(call->id, "remote_cancel");
}

void Phone::handleRemoteBye(const sipstack::Request& req, const std::shared_ptr<sipstack::ServerTransaction>& tx) {
  if (tx) (void)tx->Respond(sipstack::NewResponse(req, 200, "OK"));
  auto call = matchForTeardown(req.CallID(), "BYE");
  if (!call) return;
  // The peer ended the dialog: nothing more is sent for it.
  call->byeSent.store(true);
  cleanupCall(call->id, "remote_hangup");
}

std::string Phone::callIDOfLocked(const callSession& c) {
  if (c.dialogS) return c.dialogS->CallID();
  if (c.dialogC) return c.dialogC->CallID();
  return "";
}

Phone::callPtr Phone::matchByCallID(const std::string& sipCallId) {
  if (sipCallId.empty()) return nullptr;
  std::lock_guard l(mu_);
  for (auto& [id, c] : calls_) {
    std::string cid = callIDOfLocked(*c);
    if (!cid.empty() && cid == sipCallId) return c;
  }
  return nullptr;
}

Phone::callPtr Phone::matchForTeardown(const std::string& sipCallId, std::string_view kind) {
  if (auto c = matchByCallID(sipCallId)) return c;
  callPtr found, lone;
  std::string noted;
  std::size_t n = 0;
  {
    std::lock_guard l(mu_);
    n = calls_.size();
    for (auto& [id, c] : calls_) {
      std::string cid = callIDOfLocked(*c);
      if (!noted.empty()) noted += " ";
      noted += fmt::format("{}=\"{}\"", id, cid);
      if (!cid.empty() && base::AsciiIEquals(cid, sipCallId)) found = c;
      if (cid.empty()) lone = c;
    }
  }
  if (found) {
    logx::Warn("对端请求的 Call-ID 与本地记录大小写不一致，按同一通话处理",
               {{"kind", kind}, {"peerCallID", sipCallId}, {"calls", noted}});
    return found;
  }
  if (n == 1 && lone) {
    logx::Warn("对端请求无 Call-ID 可匹配，且仅有一条未记录 Call-ID 的会话，按它处理",
               {{"kind", kind}, {"peerCallID", sipCallId}, {"target", lone->id}});
    return lone;
  }
  logx::Warn("对端请求无匹配会话，忽略", {{"kind", kind}, {"peerCallID", sipCallId}, {"calls", noted}});
  return nullptr;
}

Phone::callPtr Phone::endCallImmediate(const std::string& callId, const std::string& reason) {
  callPtr call;
  std::shared_ptr<media::Engine> engine;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(callId);
    if (it == calls_.end()) return nullptr;
    call = it->second;
    calls_.erase(it);
    engine = call->engine;
  }
  {
    std::lock_guard m(call->mediaMu);
    call->mediaEnded = true;
    if (audio_) audio_->DetachEngine();
    call->attached = false;
  }
  if (engine) {
    auto s = engine->Stats();
    logx::Info("通话媒体统计", {{"callId", callId}, {"rx", s.received}, {"lost", s.lost}, {"tx", s.sent}});
    engine->Close();
  }
  if (auto v = videoOf(call)) {
    auto s = v->Stats();
    logx::Info("视频媒体统计", {{"callId", callId}, {"rx", s.rxPackets}, {"lost", s.rxLost}, {"tx", s.txPackets}});
  }
  closeVideo(call);
  sink_->OnTerminated(callId, reason);
  return call;
}

void Phone::cleanupCall(const std::string& callId, const std::string& reason) {
  auto call = endCallImmediate(callId, reason);
  if (!call) return;
  call->cancel();
  std::shared_ptr<sipstack::DialogServerSession> ds;
  std::shared_ptr<sipstack::DialogClientSession> dc;
  {
    std::lock_guard l(mu_);
    ds = call->dialogS;
    dc = call->dialogC;
  }
  if (ds) ds->Close();
  if (dc) dc->Close();
}

}  // namespace sip
