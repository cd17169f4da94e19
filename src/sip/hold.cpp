// Hold and resume by re-INVITE, the answer to the peer's re-INVITE, and the
// in-call controls that act on the call's audio engine.

#include <algorithm>

#include <fmt/format.h>

#include "core/errors.h"
#include "logx/log.h"
#include "media/offer.h"
#include "media/srtp.h"
#include "sip/phone.h"

namespace sip {

namespace {

base::ContextPtr never() { return base::Context::Background(); }

sipstack::Request buildReInvite(const sipstack::Uri& target, const std::string& sdp) {
  sipstack::Request req("INVITE", target);
  req.Add("Content-Type", "application/sdp");
  req.SetBody(sdp);
  return req;
}

}  // namespace

base::Status Phone::Mute(const std::string& callId, bool on) {
  auto ce = callEngine(callId);
  if (!ce) return base::Fail(ce.error());
  auto& [call, engine] = *ce;
  if (!call->established.load()) return base::Fail(base::Error::New("通话未接通，无法保持"));
  engine->SetMuted(on);
  // The exchanges go out on the call's lane in the order Mute was called,
  // so a quick hold-resume never goes out reversed.
  std::lock_guard l(lanesMu_);
  if (lanesClosed_) return base::Ok();
  // Lanes of calls that ended have nothing left to send once drained.
  std::erase_if(holdLanes_, [&callId](const auto& lane) {
    return lane.first != callId && lane.second->Pending() == 0;
  });
  auto& lane = holdLanes_[callId];
  if (!lane) lane = std::make_unique<base::Strand>("sip hold " + callId);
  if (!lane->Post([this, call, on] { sendHoldReInvite(call, on); }))
    logx::Warn("保持 re-INVITE 排队失败", {{"callId", callId}});
  return base::Ok();
}

base::Status Phone::MuteMic(const std::string& callId, bool on) {
  auto ce = callEngine(callId);
  if (!ce) return base::Fail(ce.error());
  ce->second->SetMicMuted(on);
  return base::Ok();
}

base::Status Phone::MuteSpeaker(const std::string& callId, bool on) {
  auto ce = callEngine(callId);
  if (!ce) return base::Fail(ce.error());
  ce->second->SetPlayMuted(on);
  return base::Ok();
}

base::Status Phone::SetMicGain(const std::string& callId, double factor) {
  auto ce = callEngine(callId);
  if (!ce) return base::Fail(ce.error());
  ce->second->SetMicGain(static_cast<float>(factor));
  return base::Ok();
}

base::Status Phone::SetSpeakerVolume(const std::string& callId, double factor) {
  auto ce = callEngine(callId);
  if (!ce) return base::Fail(ce.error());
  ce->second->SetSpeakerVolume(static_cast<float>(factor));
  return base::Ok();
}

base::Status Phone::SendDTMF(const std::string& callId, const std::string& digits) {
  auto ce = callEngine(callId);
  if (!ce) return base::Fail(ce.error());
  ce->second->SendDTMF(digits);
  return base::Ok();
}

void Phone::sendHoldReInvite(callPtr call, bool on) {
  std::shared_ptr<media::Engine> engine;
  std::shared_ptr<sipstack::DialogClientSession> dc;
  std::shared_ptr<sipstack::DialogServerSession> ds;
  {
    std::lock_guard l(mu_);
    if (!calls_.count(call->id)) return;
    engine = call->engine;
    dc = call->dialogC;
    ds = call->dialogS;
  }
  if (!engine) return;
  const std::string dir = on ? "sendonly" : "sendrecv";
  std::string offer = media::SDPOfferFor(*engine, nullptr, dir, "");
  // A caller's video section was answered refused; a new offer keeps it,
  // refused, in its place (RFC 3264 §8.1: no section may disappear).
  if (call->offer && call->offer->HasSection("video")) {
    std::string refused = media::RejectedSection(*call->offer);
    const auto& order = call->offer->Order();
    auto v = std::find(order.begin(), order.end(), "video");
    auto a = std::find(order.begin(), order.end(), "audio");
    auto at = offer.find("m=audio");
    if (v < a && at != std::string::npos)
      offer.insert(at, refused);
    else
      offer += refused;
  }

  sipstack::Uri target;
  if (dc) {
    auto resp = dc->InviteResponse();
    if (!resp) {
      logx::Warn("保持 re-INVITE 失败：缺少远端地址", {{"callId", call->id}});
      return;
    }
    if (auto c = resp->FirstContact())
      target = c->uri;
    else
      target = dc->InviteRequest().uri;
  } else if (ds) {
    auto c = ds->InviteRequest().FirstContact();
    if (!c) {
      logx::Warn("保持 re-INVITE 失败：缺少远端地址", {{"callId", call->id}});
      return;
    }
    target = c->uri;
  } else {
    return;
  }

  auto req = buildReInvite(target, offer);
  auto tx = dc ? dc->TransactionRequest(never(), req) : ds->TransactionRequest(never(), req);
  if (!tx) {
    logx::Warn("保持 re-INVITE 失败", {{"callId", call->id}, {"err", tx.error()}});
    return;
  }
  auto t = *tx;
  // A peer that never answers must not hold the next hold request for
  // long: the transaction is ended after 5 s whatever happened.
  // (Terminating a transaction that has ended changes nothing.)
  startTimer(callSeconds(5), [t] { t->Terminate(); });

  auto deadline = std::chrono::steady_clock::now() + callSeconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      logx::Warn("保持 re-INVITE 响应超时", {{"callId", call->id}});
      return;
    }
    auto ev = t->Wait(never(), left);
    switch (ev.kind) {
      case sipstack::TxEvent::Timeout:
      case sipstack::TxEvent::Canceled:
        logx::Warn("保持 re-INVITE 响应超时", {{"callId", call->id}});
        return;
      case sipstack::TxEvent::Ended:
        logx::Warn("保持 re-INVITE 事务异常结束", {{"callId", call->id}, {"err", ev.err}});
        return;
      case sipstack::TxEvent::Closed:
        logx::Warn("保持 re-INVITE 事务结束", {{"callId", call->id}});
        return;
      case sipstack::TxEvent::Response:
        break;
    }
    const auto& resp = *ev.response;
    if (resp.statusCode < 200) continue;
    if (resp.statusCode >= 300) {
      logx::Warn("保持 re-INVITE 被拒绝", {{"callId", call->id}, {"code", resp.statusCode}});
      return;
    }
    if (!resp.Body().empty())
      if (auto st = engine->SDPApplyAnswer(resp.Body()); !st)
        logx::Debug("re-INVITE answer 解析失败", {{"err", st.error()}});

    // The ACK of the 2xx: From and Call-ID of the re-INVITE, To of the 2xx,
    // the re-INVITE's CSeq number.
    const sipstack::Request& sent = t->Req();
    sipstack::Request ack("ACK", target);
    if (auto* f = sent.Get("From")) ack.Add("From", *f);
    if (auto* to = resp.Get("To")) ack.Add("To", *to);
    ack.Add("Call-ID", sent.CallID());
    auto cs = sent.GetCSeq();
    ack.Add("CSeq", fmt::format("{} ACK", cs ? cs->seq : 0));
    std::string callId = call->id;
    auto writeAck = [dc, ds, ack, callId] {
      auto st = dc ? dc->WriteRequest(never(), ack) : ds->WriteRequest(never(), ack);
      if (!st) logx::Debug("re-INVITE ACK 发送失败", {{"callId", callId}, {"err", st.error()}});
    };
    writeAck();
    // Every retransmitted 2xx gets the same ACK again; the stack calls back
    // on its I/O thread, so the send runs on a task of its own.
    t->OnRetransmission([this, writeAck](const sipstack::Response&) { startTask(writeAck); });
    logx::Info("保持 re-INVITE 完成", {{"callId", call->id}, {"direction", dir}});
    return;
  }
}

void Phone::handleReInvite(const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
  auto call = matchByCallID(req.CallID());
  std::shared_ptr<media::Engine> engine;
  std::string contact;
  if (call) {
    std::lock_guard l(mu_);
    engine = call->engine;
    contact = dialogKey_;
  }
  if (!call || !engine || !call->established.load()) {
    logx::Warn("re-INVITE 无匹配通话", {{"callId", req.CallID()}});
    if (tx) (void)tx->Respond(sipstack::NewResponse(req, 481, "Call/Transaction Does Not Exist"));
    return;
  }
  const std::string& offer = req.Body();
  std::string peerDir = media::SDPDirectionFor(offer, "audio");
  auto answer = engine->SDPAnswerWithDirection(offer, mirrorDirection(peerDir));
  if (!answer) {
    if (base::Is(answer.error(), media::ErrSRTPRequired())) {
      logx::Warn("对端 re-INVITE 去掉了 SRTP 而本机要求媒体加密，拒绝（488）",
                 {{"callId", call->id}, {"err", answer.error()}});
      if (tx) (void)tx->Respond(sipstack::NewResponse(req, 488, "Not Acceptable Here"));
    } else {
      logx::Warn("re-INVITE SDP 协商失败", {{"callId", call->id}, {"err", answer.error()}});
      if (tx) (void)tx->Respond(sipstack::NewResponse(req, 500, "Server Internal Error"));
    }
    return;
  }
  // An offer that carries a video section gets it back refused (port 0) in
  // its place: an answer keeps every section of the offer (RFC 3264 §8).
  // The audio section keeps the mirrored direction.
  std::string body = *answer;
  if (auto parsed = media::ParseSDP(offer); parsed && parsed->HasSection("video"))
    body = withAudioDirection(media::SDPAnswerFor(*engine, nullptr, &*parsed, engine->PayloadType(), ""),
                              mirrorDirection(peerDir));
  if (tx) {
    auto resp = sipstack::NewResponse(req, 200, "OK");
    if (!contact.empty()) resp.Add("Contact", contact);
    resp.SetBody("application/sdp", body);
    std::string callId = call->id;
    auto wait = callSeconds(10);
    startTask([tx, resp, callId, wait]() mutable {
      if (auto st = tx->Respond(std::move(resp)); !st) {
        logx::Debug("re-INVITE 200 发送失败", {{"callId", callId}, {"err", st.error()}});
        return;
      }
      (void)tx->WaitAck(nullptr, wait);
    });
  }
  engine->SetRemoteHold(peerDir == "sendonly" || peerDir == "inactive");
  logx::Info("对端 re-INVITE 已处理", {{"callId", call->id}, {"remoteDir", peerDir}});
}

}  // namespace sip
