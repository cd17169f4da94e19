// Incoming calls: the INVITE that opens a call (refused while a call exists
// or when media cannot be set up), the call-centre server's Call-Info
// (display name, consultation, automatic answer and its delay), ringing,
// answering on request or by itself, and the wait until the call ends.

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "config/normalize.h"
#include "core/errors.h"
#include "logx/log.h"
#include "media/offer.h"
#include "media/srtp.h"
#include "sip/phone.h"
#include "sipstack/text.h"
#include "video/engine.h"

namespace sip {

namespace {


const char* modeText(int mode) { return mode == 1 ? "双向视频" : "不接受视频"; }

void respondRinging(const std::shared_ptr<sipstack::DialogServerSession>& ds) {
  if (auto st = ds->Respond(180, "Ringing"); !st) logx::Debug("发送 180 失败", {{"err", st.error()}});
}

bool resolvesTo(const std::string& name, const std::string& host, bool& failed) {
  auto ip = sipstack::ResolveHost(name);
  if (!ip) {
    failed = true;
    logx::Warn("无法解析注册服务器地址，来电来源未校验", {{"server", name}, {"err", ip.error()}});
    return false;
  }
  return ip->to_string() == host;
}

}  // namespace

// Whether an INVITE came from the call-centre side: a registrar that
// answered our REGISTER (before any answered, a configured registrar
// server), or the configured outbound proxy. Only such a caller may ask the
// phone to answer by itself.
bool Phone::callerIsServer(const std::string& source) {
  std::string host = detail::sourceHost(source);
  if (host.empty()) return false;
  auto [peers, registrars, proxy] = reg_->Senders();
  bool failed = false;
  std::string proxyHost = config::NormalizeDomain(proxy);
  if (!proxyHost.empty() && (proxyHost == host || resolvesTo(proxyHost, host, failed))) return true;
  if (!peers.empty()) return peers.count(host) > 0;
  std::vector<std::string> seen;
  for (const auto& r : registrars) {
    std::string server = config::TrimSpace(r.Server);
    if (server.empty() || std::find(seen.begin(), seen.end(), server) != seen.end()) continue;
    seen.push_back(server);
    if (resolvesTo(server, host, failed)) return true;
    if (failed) return false;
  }
  return false;
}

void Phone::handleIncoming(const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
  std::size_t n = 0;
  config::Account acc;
  {
    std::lock_guard l(mu_);
    n = calls_.size();
  }
  acc = reg_->Account();
  auto busy = [&] {
    logx::Info("已有通话进行中，拒绝来电（486 User Busy）", {{"callId", req.CallID()}});
    if (tx) (void)tx->Respond(sipstack::NewResponse(req, 486, "Busy Here"));
  };
  if (n > 0) return busy();
  ensureDialogCaches(acc);

  std::string fromUser, fromName;
  if (auto from = req.From()) {
    fromUser = from->uri.user;
    fromName = from->displayName;
  }
  auto [peerName, callType] = parseCallInfo(req);

  auto call = std::make_shared<callSession>();
  call->id = newCallID();
  auto [cctx, cancel] = base::Context::WithCancel(base::Context::Background());
  call->ctx = cctx;
  call->cancel = cancel;
  call->dir = "incoming";
  call->remote = fromUser;
  call->remoteName = fromName;
  {
    // Checked again where the call enters the table: a dial or a second
    // INVITE may have come in since the first look.
    std::lock_guard l(mu_);
    n = calls_.size();
    if (n == 0) calls_[call->id] = call;
  }
  if (n > 0) {
    cancel();
    return busy();
  }
  const std::string id = call->id;

  auto dsc = dialogServer();
  if (!dsc) {
    logx::Error("处理呼入 INVITE 失败：dialog 缓存未初始化");
    cleanupCall(id, "failed");
    return;
  }
  auto ds = dsc->ReadInvite(req, tx);
  if (!ds) {
    logx::Error("处理呼入 INVITE 失败", {{"err", ds.error()}});
    cleanupCall(id, "failed");
    return;
  }
  {
    std::lock_guard l(mu_);
    call->dialogS = *ds;
  }

  auto engine = media::NewEngine(localIP());
  if (!engine) {
    logx::Error("创建媒体引擎失败", {{"err", engine.error()}});
    (void)(*ds)->Respond(500, "Server Internal Error");
    cleanupCall(id, "failed");
    return;
  }
  (*engine)->SetSDPIP(localHost());
  (*engine)->SetSRTPPolicy(srtpPolicyOf(acc));
  bool present = false;
  {
    std::lock_guard l(mu_);
    present = calls_.count(id) > 0;
    if (present) call->engine = *engine;
  }
  if (!present) {
    // Ended (cancelled, hung up) while the engine was being made.
    (*engine)->Close();
    return;
  }

  const std::string& body = req.Body();
  if (!body.empty()) {
    auto a = (*engine)->SDPAnswerWithDirection(body, "sendrecv");
    if (!a && base::Is(a.error(), media::ErrSRTPRequired())) {
      logx::Warn("对端未提供 SRTP 参数而本机要求媒体加密，拒接来电（488）", {{"callId", id}, {"err", a.error()}});
      (*engine)->Close();
      (void)(*ds)->Respond(488, "Not Acceptable Here");
      cleanupCall(id, "failed");
      return;
    }
    if (!a) {
      // No answer may name a codec the offer did not (RFC 3264 §6): an offer
      // with nothing the phone can take is refused before anyone rings.
      logx::Warn("来电的 SDP 无本机可用的音频，拒接来电（488）", {{"callId", id}, {"err", a.error()}});
      (*engine)->Close();
      (void)(*ds)->Respond(488, "Not Acceptable Here", {}, {{"Warning", mediaWarning(a.error(), localHost())}});
      cleanupCall(id, "failed");
      return;
    }
  }
  // The offer is kept for the answer even while video calls are off: an
  // answer carries every section of the offer, in its order, a refused
  // video section with port 0 (RFC 3264 §6), or the caller sees a broken
  // answer. With video calls on, a video section that is not refused gets
  // an engine of its own when that engine accepts it.
  if (!body.empty()) {
    auto offer = media::ParseSDP(body);
    if (!offer)
      logx::Debug("呼入 SDP 二次解析失败", {{"err", offer.error()}});
    else
      call->offer = std::move(*offer);
  }
  if (call->offer && call->offer->Has("video") && VideoCallEnabled()) {
    auto v = newVideoEngine();
    if (!v) {
      logx::Warn("创建视频引擎失败，按纯音频接听", {{"err", v.error()}});
    } else {
      (*v)->SetSDPIP(localHost());
      (*v)->SetSRTPPolicy(srtpPolicyOf(acc));
      auto mi = call->offer->Media("video");
      if (mi && (*v)->ApplyOffer(&*mi)) {
        {
          std::lock_guard l(call->videoMu);
          call->video = *v;
        }
        // Ended meanwhile: the end of the call may have looked for the
        // engine before it was stored.
        if (!getCall(id)) closeVideo(call);
      } else {
        (*v)->Close();
      }
    }
  }

  int answerAfter = parseAnswerAfter(req);
  bool auto_ = autoAnswer_.load();
  if ((answerAfter >= 0 || auto_) && !callerIsServer(req.source)) {
    logx::Info("来电不是来自注册服务器，不自动接听", {{"callId", id}});
    answerAfter = -1;
    auto_ = false;
  }
  bool atOnce = answerAfter == 0 || (answerAfter < 0 && auto_);

  core::IncomingCall in;
  in.Remote = fromUser;
  in.RemoteName = fromName;
  in.PeerName = peerName;
  in.Consult = base::AsciiIEquals(callType, "consult");
  in.HasVideo = videoOf(call) != nullptr;
  in.AutoAnswer = atOnce;
  sink_->OnIncoming(id, in);

  if (answerAfter > 0) {
    respondRinging(*ds);
    logx::Info("延迟自动接听", {{"callId", id}, {"delay", answerAfter}});
    // A timer of the Phone's: a call that ends first is not answered.
    startTimer(callSeconds(answerAfter), [this, weak = std::weak_ptr<callSession>(call)] {
      auto call = weak.lock();
      if (!call || call->ctx->Done()) return;
      logx::Info("延迟时间到，执行自动接听", {{"callId", call->id}});
      if (!call->answered.load()) (void)answerIncoming(call->id, 1, true);
    });
  } else if (atOnce) {
    logx::Info("自动接听来电", {{"callId", id}, {"answerAfter", answerAfter}});
    (void)answerIncoming(id, 1, true);
  } else {
    respondRinging(*ds);
  }

  if (!atOnce) {
    startTimer(tuning_.ringLimit, [this, weak = std::weak_ptr<callSession>(call)] {
      if (auto call = weak.lock(); call && !call->ctx->Done()) ringLimitReached(call);
    });
  }
  auto state = (*ds)->WaitStateChange(call->ctx, sipstack::DialogState::Init);
  if (call->ctx->Done()) return;
  if (state == sipstack::DialogState::Ended && tx && tx->Canceled()) {
    logx::Info("对端取消呼叫（CANCEL）", {{"callId", id}, {"state", sipstack::DialogStateName(state)}});
    cleanupCall(id, "remote_cancel");
    return;
  }
  // Answered, or ended by the phone's own final response (Reject, Hangup),
  // whose path ends the call: hold the request until then.
  call->ctx->Wait();
}

// Still ringing at the limit: 480 to the caller, and the call ends as one
// whose caller gave up (a missed call). An answer under way keeps the call.
void Phone::ringLimitReached(const callPtr& call) {
  std::shared_ptr<sipstack::DialogServerSession> ds;
  {
    std::lock_guard l(mu_);
    if (!calls_.count(call->id)) return;
    ds = call->dialogS;
  }
  if (!ds || call->answered.exchange(true)) return;
  logx::Info("来电振铃超时无人接听，结束呼叫（480 Temporarily Unavailable）",
             {{"callId", call->id}, {"limitMs", static_cast<std::int64_t>(tuning_.ringLimit.count())}});
  if (auto st = ds->Respond(480, "Temporarily Unavailable"); !st)
    logx::Debug("发送 480 失败", {{"callId", call->id}, {"err", st.error()}});
  cleanupCall(call->id, core::kReasonRemoteCancel);
}

base::Status Phone::Answer(const std::string& callId) { return answerIncoming(callId, 0, false); }

base::Status Phone::AnswerVideo(const std::string& callId) {
  if (!VideoCallEnabled()) return base::Fail(core::ErrVideoCallsOff());
  return answerIncoming(callId, 1, false);
}

base::Status Phone::answerIncoming(const std::string& callId, int mode, bool beep) {
  auto call = getCall(callId);
  std::shared_ptr<sipstack::DialogServerSession> ds;
  if (call) {
    std::lock_guard l(mu_);
    ds = call->dialogS;
  }
  if (!call || !ds) return base::Fail(core::ErrCallNotFound());
  // A call is answered once: a second request (two front ends, or the user
  // racing the delayed automatic answer) finds the answer under way.
  if (call->answered.exchange(true)) return base::Ok();
  logx::Info("已接听来电（后台发送 200 OK）", {{"callId", callId}, {"视频", modeText(mode)}});
  startTask([this, call, mode, beep] { answerTask(call, mode, beep); });
  return base::Ok();
}

void Phone::answerTask(callPtr call, int mode, bool beep) {
  std::shared_ptr<sipstack::DialogServerSession> ds;
  std::shared_ptr<media::Engine> engine;
  {
    std::lock_guard l(mu_);
    ds = call->dialogS;
    engine = call->engine;
  }
  if (!ds || !engine) return;
  std::string answer = engine->StampSDP(buildAnswer(call, mode));
  if (mode != 1) closeVideo(call);
  call->videoSend = mode == 1 && cameraUsable();
  if (auto st = ds->Respond(200, "OK", answer, {{"Content-Type", "application/sdp"}}); !st) {
    logx::Error("发送 200 OK 失败", {{"callId", call->id}, {"err", st.error()}});
    cleanupCall(call->id, "failed");
    return;
  }
  if (call->ctx->Done()) {
    logx::Info("接听完成前通话已结束，跳过接通流程", {{"callId", call->id}});
    return;
  }
  call->established.store(true);
  if (beep && audio_) audio_->PlayBeep();
  attachMedia(call);
  engine->Start();
  startVideo(call, mode == 1);
  logMediaEncryption(call);
  sink_->OnEstablished(call->id);
}

std::string Phone::buildAnswer(const callPtr& call, int mode) {
  std::shared_ptr<media::Engine> engine;
  {
    std::lock_guard l(mu_);
    engine = call->engine;
  }
  if (!engine) return "";
  const auto& offer = call->offer;
  // An INVITE without an offer gets the audio the engine would take. An
  // answer to an offer keeps every section of it in its place (RFC 3264
  // §6): what the phone does not take goes back refused.
  if (!offer) return engine->SDPNegotiatedAnswer();
  if (!offer->HasSection("video")) return media::SDPAnswerFor(*engine, nullptr, &*offer, engine->PayloadType(), "");
  // Audio mode, or no engine took the video section: the video section
  // goes back refused (port 0) in the offer's place.
  auto v = mode == 1 ? videoOf(call) : nullptr;
  if (!v) return media::SDPAnswerFor(*engine, nullptr, &*offer, engine->PayloadType(), "");
  std::string offerDir = "sendrecv";
  if (auto mi = offer->Media("video")) offerDir = mi->Dir;
  return media::SDPAnswerFor(*engine, v.get(), &*offer, engine->PayloadType(),
                             videoAnswerDirection(offerDir, cameraUsable()));
}

}  // namespace sip
