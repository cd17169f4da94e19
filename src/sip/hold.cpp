// Hold and resume by re-INVITE, the answer to the peer's re-INVITE, and the
// in-call controls that act on the call's audio engine.

#include <algorithm>

#include <fmt/format.h>

#include "core/errors.h"
#include "logx/log.h"
#include "media/offer.h"
#include "media/srtp.h"
#include "sip/phone.h"
#include "video/engine.h"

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
  if (auto v = videoOf(call)) v->SetRemoteHold(on);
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
  return ce->second->SendDTMF(digits);
}

void Phone::sendHoldReInvite(callPtr call, bool on) {
  std::shared_ptr<media::Engine> engine;
  std::shared_ptr<sipstack::Dialog> dialog;
  sipstack::ReInviteOptions opts;
  {
    std::lock_guard l(mu_);
    if (!calls_.count(call->id)) return;
    engine = call->engine;
    if (call->dialogC)
      dialog = call->dialogC;
    else
      dialog = call->dialogS;
  }
  opts.cred = reg_->Credentials(reg_->Account());
  if (!engine) return;
  const std::string dir = on ? "sendonly" : "sendrecv";
  auto video = videoOf(call);
  std::string vdir;
  if (video) vdir = on ? "sendonly" : (call->videoSend && cameraUsable() ? "sendrecv" : "recvonly");
  // A new offer keeps the sections of the call in their places (RFC 3264
  // §8.1: none may disappear or move): each section of a caller's offer
  // where it was, those refused or dropped going again refused; our own
  // video section of an outgoing call likewise.
  std::string offer;
  if (call->offer && !call->offer->Order().empty()) {
    offer = media::SDPReofferFor(*engine, video.get(), *call->offer, dir, vdir);
  } else {
    offer = media::SDPOfferFor(*engine, video.get(), dir, vdir);
    if (call->dir == "outgoing" && call->videoOffered && !video) offer = placeVideoSection(offer, refusedOwnVideo(), false);
  }

  if (!dialog) return;
  auto remote = dialog->RemoteTarget();
  if (!remote) {
    logx::Warn("保持 re-INVITE 失败：缺少远端地址", {{"callId", call->id}});
    holdFailed(call, on, "缺少远端地址");
    return;
  }
  const sipstack::Uri target = *remote;

  // A peer that never answers must not hold the next hold request for
  // long: each transaction is ended after 5 s whatever happened.
  opts.lifetime = callSeconds(5);
  opts.wait = callSeconds(30);
  auto outcome = dialog->ReInvite(never(), buildReInvite(target, engine->StampSDP(std::move(offer))), opts);
  if (!outcome) {
    logx::Warn("保持 re-INVITE 失败", {{"callId", call->id}, {"err", outcome.error()}});
    holdFailed(call, on, "re-INVITE 未能发出：" + outcome.error().Message());
    return;
  }
  auto t = outcome->tx;
  const auto& ev = outcome->ev;
  switch (ev.kind) {
    case sipstack::TxEvent::Timeout:
    case sipstack::TxEvent::Canceled:
      logx::Warn("保持 re-INVITE 响应超时", {{"callId", call->id}});
      holdFailed(call, on, "对端未响应");
      return;
    case sipstack::TxEvent::Ended:
      logx::Warn("保持 re-INVITE 事务异常结束", {{"callId", call->id}, {"err", ev.err}});
      holdFailed(call, on, "对端未响应");
      return;
    case sipstack::TxEvent::Closed:
      logx::Warn("保持 re-INVITE 事务结束", {{"callId", call->id}});
      holdFailed(call, on, "对端未响应");
      return;
    case sipstack::TxEvent::Response:
      break;
  }
  const auto& resp = *ev.response;
  if (resp.statusCode >= 300) {
    logx::Warn("保持 re-INVITE 被拒绝", {{"callId", call->id}, {"code", resp.statusCode}});
    holdFailed(call, on, fmt::format("对端拒绝（{} {}）", resp.statusCode, resp.reason));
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
  auto writeAck = [dialog, ack, callId] {
    auto st = dialog->WriteRequest(never(), ack);
    if (!st) logx::Debug("re-INVITE ACK 发送失败", {{"callId", callId}, {"err", st.error()}});
  };
  writeAck();
  // Every retransmitted 2xx gets the same ACK again; the stack calls back
  // on its I/O thread, so the send runs on a task of its own.
  t->OnRetransmission([this, writeAck](const sipstack::Response&) { startTask(writeAck); });
  logx::Info("保持 re-INVITE 完成", {{"callId", call->id}, {"direction", dir}});
}

void Phone::holdFailed(const callPtr& call, bool on, const std::string& why) {
  // The call keeps the state the peer knows: a refused hold goes on
  // talking (its audio sent again), a refused resume stays held.
  std::shared_ptr<media::Engine> engine;
  {
    std::lock_guard l(mu_);
    if (!calls_.count(call->id)) return;
    engine = call->engine;
  }
  if (engine) engine->SetMuted(!on);
  if (auto v = videoOf(call)) v->SetRemoteHold(!on);
  const std::string reason = fmt::format("{}：{}{}", on ? "保持失败" : "取消保持失败", why,
                                         on ? "，通话仍在进行" : "，通话仍在保持中");
  if (auto* hs = dynamic_cast<core::HoldSink*>(sink_.get())) hs->OnHoldFailed(call->id, on, reason);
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
    } else if (!offer.empty()) {
      // A new offer the phone cannot meet leaves the call as it was: 488,
      // never an answer with a codec the offer did not name.
      logx::Warn("re-INVITE SDP 协商失败，拒绝（488）", {{"callId", call->id}, {"err", answer.error()}});
      if (tx) {
        auto resp = sipstack::NewResponse(req, 488, "Not Acceptable Here");
        resp.Add("Warning", mediaWarning(answer.error(), localHost()));
        (void)tx->Respond(std::move(resp));
      }
    } else {
      logx::Warn("re-INVITE SDP 协商失败", {{"callId", call->id}, {"err", answer.error()}});
      if (tx) (void)tx->Respond(sipstack::NewResponse(req, 500, "Server Internal Error"));
    }
    return;
  }
  // Video: an answer keeps every section of the offer in its place (RFC
  // 3264 §8), so a video section is answered by the call's engine with the
  // mirrored direction, or refused (port 0). The audio section keeps the
  // mirrored audio direction.
  std::string body = *answer;
  if (auto parsed = media::ParseSDP(offer); parsed && parsed->HasSection("video")) {
    auto video = videoOf(call);
    std::string vdir;
    if (video) vdir = reInviteVideo(call, video, *parsed);
    if (!vdir.empty())
      body = withAudioDirection(media::SDPAnswerFor(*engine, video.get(), &*parsed, engine->PayloadType(), vdir),
                                mirrorDirection(peerDir));
    else
      body = withAudioDirection(media::SDPAnswerFor(*engine, nullptr, &*parsed, engine->PayloadType(), ""),
                                mirrorDirection(peerDir));
  } else if (parsed) {
    if (videoOf(call)) {
      // The peer left video out altogether: the stream is gone.
      logx::Info("对端 re-INVITE 去掉了视频，本次通话改为纯音频", {{"callId", call->id}});
      closeVideo(call);
      notifyVideoState(call);
    }
    // Every section of the offer is answered in its place.
    body = withAudioDirection(media::SDPAnswerFor(*engine, nullptr, &*parsed, engine->PayloadType(), ""),
                              mirrorDirection(peerDir));
  }
  // The media follows the new direction before the peer can see our 200:
  // once it has the answer, no more of our audio may reach it on hold.
  engine->SetRemoteHold(peerDir == "sendonly" || peerDir == "inactive");
  if (tx) {
    auto resp = sipstack::NewResponse(req, 200, "OK");
    if (!contact.empty()) resp.Add("Contact", contact);
    resp.SetBody("application/sdp", engine->StampSDP(std::move(body)));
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
  logx::Info("对端 re-INVITE 已处理", {{"callId", call->id}, {"remoteDir", peerDir}});
}

std::string Phone::reInviteVideo(const callPtr& call, const std::shared_ptr<video::VideoEngine>& video,
                                 const media::Offer& offer) {
  auto mi = offer.Media("video");
  if (!mi || mi->Rejected) {
    // Port 0: the peer ends the video stream (RFC 3264 §8.2).
    logx::Info("对端 re-INVITE 关闭了视频，本次通话改为纯音频", {{"callId", call->id}});
    closeVideo(call);
    notifyVideoState(call);
    return "";
  }
  // A new address or port, new keys or a new codec list take effect as in
  // the first offer; an offer the engine cannot take ends the video.
  if (!video->ApplyOffer(&*mi)) {
    logx::Warn("对端 re-INVITE 的视频无法协商，本次通话改为纯音频", {{"callId", call->id}});
    closeVideo(call);
    notifyVideoState(call);
    return "";
  }
  video->SetRemoteHold(mi->Dir == "sendonly" || mi->Dir == "inactive");
  return mirrorDirection(mi->Dir);
}

}  // namespace sip
