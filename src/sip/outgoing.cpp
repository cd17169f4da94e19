// Outgoing calls: the checks of Dial, the INVITE with its SDP offer, and the
// task that follows the INVITE through ringing, early media, the answer,
// cancellation and failure.

#include <algorithm>

#include <fmt/format.h>

#include "config/normalize.h"
#include "core/errors.h"
#include "logx/log.h"
#include "media/offer.h"
#include "sip/phone.h"
#include "video/engine.h"

namespace sip {

namespace {

const base::Error& errCallExists() {
  static const base::Error e = base::Error::New("已有通话进行中，无法发起新的呼叫");
  return e;
}

// The longest an outgoing call waits for its receiver to announce it.
constexpr std::chrono::seconds kAnnouncementWait{5};

// ACK and BYE of a dialog go out whatever the caller's context does.
base::ContextPtr never() { return base::Context::Background(); }

// How long a new call's INVITE waits for a first response (any: 100
// Trying, a challenge, a refusal) before it goes out through another
// registered registrar: 6 x T1, 3 s by default. By then Timer A has sent it
// three times (0, T1, 3 x T1) and the last copy has had 3 x T1 to be
// answered, while a live proxy sends 100 Trying within one round trip
// (RFC 3261 §16.2: within 200 ms): only a server that is gone, or a path
// that lost every copy, stays silent that long.
constexpr int kFirstResponseT1 = 6;

// Where an INVITE through this registrar goes first: the outbound proxy,
// the registrar itself when a domain names the target, else the target.
std::string inviteHop(const config::Account& acc, const sipstack::Uri& target) {
  std::string proxy = config::TrimSpace(acc.Proxy);
  if (!proxy.empty()) return proxy;
  if (!config::NormalizeDomain(acc.Domain).empty()) return serverDest(acc);
  return target.HostPort();
}

}  // namespace

base::Result<std::string> Phone::Dial(const base::ContextPtr& ctx, const std::string& target) {
  return dial(ctx, target, false);
}

base::Result<std::string> Phone::DialVideo(const base::ContextPtr& ctx, const std::string& target) {
  return dial(ctx, target, true);
}

base::Result<std::string> Phone::dial(const base::ContextPtr& ctx, const std::string& target, bool video) {
  std::size_t n = 0;
  std::function<std::string(const std::string&)> lookup;
  config::Account acc;
  {
    std::lock_guard l(mu_);
    n = calls_.size();
    lookup = peerNameLookup_;
  }
  acc = reg_->Account();
  if (n > 0) {
    logx::Info("已有通话进行中，拒绝发起新呼叫", {{"target", target}});
    return base::Fail(errCallExists());
  }
  if (config::TrimSpace(acc.Server).empty() || acc.Account_.empty())
    return base::Fail(base::Error::New("未配置 SIP 账户"));
  auto chosen = reg_->Choose();
  if (!chosen) return base::Fail(base::Error::New("尚未注册到任何 SIP 服务器"));
  acc = *chosen;
  if (video && !VideoCallEnabled()) return base::Fail(core::ErrVideoCallsOff());
  auto uri = parseTarget(target, acc);
  if (!uri) return base::Fail(uri.error());
  ensureDialogCaches(acc);

  auto engine = media::NewEngine(localIP());
  if (!engine) return base::Fail(engine.error());
  (*engine)->SetSRTPPolicy(srtpPolicyOf(acc));
  (*engine)->SetSDPIP(localHost());

  auto call = std::make_shared<callSession>();
  call->id = newCallID();
  auto [cctx, cancel] = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  call->ctx = cctx;
  call->cancel = cancel;
  call->dir = "outgoing";
  call->remote = uri->user;
  call->engine = *engine;
  std::shared_ptr<video::VideoEngine> vengine;
  if (video) {
    auto v = newVideoEngine();
    if (!v) {
      // No video port pair: the call goes on without video.
      logx::Warn("创建视频引擎失败，按纯音频呼叫", {{"err", v.error()}});
    } else {
      vengine = *v;
      const bool camera = cameraUsable();
      vengine->SetSDPIP(localHost());
      setVideoFrameSink(*vengine, videoSinkFor(call->id));
      vengine->SetSendEnabled(camera);
      vengine->SetSRTPPolicy(srtpPolicyOf(acc));
      call->video = vengine;
      call->videoSend = camera;
      call->videoOffered = true;
    }
  }
  {
    // The one-call rule is checked again where the call enters the table,
    // so two dials (or a dial and an incoming INVITE) cannot both get in.
    std::lock_guard l(mu_);
    if (!calls_.empty()) {
      n = calls_.size();
    } else {
      calls_[call->id] = call;
      n = 0;
    }
  }
  if (n > 0) {
    cancel();
    if (vengine) vengine->Close();
    (*engine)->Close();
    logx::Info("已有通话进行中，拒绝发起新呼叫", {{"target", target}});
    return base::Fail(errCallExists());
  }

  std::string offer = (*engine)->StampSDP(vengine ? media::SDPOfferFor(**engine, vengine.get(), "sendrecv",
                                                                                        videoOfferDirection())
                                                   : media::SDPOfferFor(**engine, nullptr, "sendrecv", ""));
  std::string name = lookup ? lookup(uri->user) : std::string();
  call->dialled = target;
  call->inviteOffer = offer;
  call->inviteName = name;
  std::vector<std::string> tried{inviteHop(acc, *uri)};
  auto dlg = dccInvite(offer, name, *uri, acc);
  if (!dlg) {
    // A transport error (a refused connection): another registrar the
    // phone is registered with takes the call at once.
    if (auto other = inviteElsewhere(call, tried)) {
      logx::Warn("INVITE 发送失败，改经其他已注册服务器发出",
                 {{"callId", call->id}, {"server", acc.Server}, {"next", other->registrar.Server}, {"err", dlg.error()}});
      dlg = other->dialog;
      acc = other->registrar;
    }
  }
  if (!dlg) {
    cancel();
    {
      std::lock_guard l(mu_);
      calls_.erase(call->id);
    }
    closeVideo(call);
    (*engine)->Close();
    return base::Fail(dlg.error());
  }
  {
    std::lock_guard l(mu_);
    call->dialogC = *dlg;
  }
  // Video starts before any answer: its reception is up when the peer's
  // first packets come.
  if (vengine) startVideo(call, call->videoSend);
  startTask([this, call, acc, tried] { outgoingFlow(call, acc, tried); });
  return call->id;
}

std::vector<Phone::inviteRoute> Phone::otherRoutes(const callPtr& call, const std::vector<std::string>& tried) {
  std::vector<inviteRoute> out;
  for (const auto& r : reg_->Registered()) {
    auto uri = parseTarget(call->dialled, r);
    if (!uri) continue;
    std::string hop = inviteHop(r, *uri);
    if (std::find(tried.begin(), tried.end(), hop) != tried.end()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const inviteRoute& o) { return o.hop == hop; })) continue;
    out.push_back({r, std::move(*uri), std::move(hop)});
  }
  return out;
}

std::optional<Phone::inviteSent> Phone::inviteElsewhere(const callPtr& call, std::vector<std::string>& tried) {
  for (auto& route : otherRoutes(call, tried)) {
    tried.push_back(route.hop);
    auto d = dccInvite(call->inviteOffer, call->inviteName, route.target, route.registrar);
    if (d) return inviteSent{*d, route.registrar};
    logx::Warn("INVITE 发送失败", {{"callId", call->id}, {"server", route.registrar.Server}, {"err", d.error()}});
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<sipstack::DialogClientSession>> Phone::dccInvite(const std::string& offer,
                                                                               const std::string& displayName,
                                                                               sipstack::Uri target,
                                                                               const config::Account& acc) {
  ensureDialogCaches(acc);
  auto dcc = dialogClient();
  if (!dcc) return base::Fail(base::Error::New("dialog 缓存未初始化"));

  std::string transport = config::NormalizeTransport(acc.Transport);
  if (transport == "tcp" || transport == "tls") {
    target.params.Clear();
    target.params.Set("transport", transport);
  }
  // TLS to the first hop is asked for by the transport parameter, as in our
  // Contact: a sips Request-URI or Route would require a sips Contact
  // (RFC 3261 §8.1.1.8) and TLS on every hop to the callee.
  std::string domain = config::NormalizeDomain(acc.Domain);
  std::string fromHost = domain.empty() ? config::TrimSpace(acc.Server) : domain;

  sipstack::NameAddr from;
  from.displayName = acc.DisplayName;
  from.uri.user = acc.Account_;
  from.uri.host = fromHost;
  from.SetTag(sipstack::NewTag(8));
  sipstack::NameAddr to;
  to.uri.user = target.user;
  to.uri.host = target.host;
  to.uri.port = target.port;

  std::vector<sipstack::Header> headers;
  headers.push_back({"Content-Type", "application/sdp"});
  headers.push_back({"User-Agent", userAgent_});
  headers.push_back({"From", from.String()});
  headers.push_back({"To", to.String()});
  headers.push_back({"Call-Info", buildCallInfo(target.user, target.host, displayName, "call")});
  std::string proxy = config::TrimSpace(acc.Proxy);
  if (!proxy.empty() || !domain.empty()) {
    std::string hop = !proxy.empty() ? proxy : serverDest(acc);
    headers.push_back({"Route", fmt::format("<sip:{}{};lr>", hop, transport == "tls" ? ";transport=tls" : "")});
  }
  auto d = dcc->Invite(never(), target, offer, std::move(headers));
  if (!d) return base::Fail(base::Wrapf(d.error(), "发送 INVITE 失败: {}", d.error().Message()));
  return *d;
}

void Phone::outgoingFlow(callPtr call, config::Account acc, std::vector<std::string> tried) {
  // Runs last: a call that never got established ends as "failed" unless
  // another path already ended it.
  struct cleanup {
    Phone* p;
    callPtr c;
    ~cleanup() {
      if (!c->established.load()) p->cleanupCall(c->id, "failed");
    }
  } atEnd{this, call};

  try {
    std::shared_ptr<sipstack::DialogClientSession> dlg;
    std::shared_ptr<media::Engine> engine;
    {
      std::lock_guard l(mu_);
      dlg = call->dialogC;
      engine = call->engine;
    }
    const std::string id = call->id;
    awaitAnnouncement(call);

    sipstack::AnswerOptions opts;
    opts.cred = reg_->Credentials(acc);
    opts.onResponse = [&](const sipstack::Response& r) {
      if (r.statusCode == 180) {
        sink_->OnRinging(id, false);
        return;
      }
      if (r.statusCode != 183) return;
      if (r.Body().empty() || call->mediaStarted) {
        sink_->OnRinging(id, false);
        return;
      }
      if (auto st = engine->SDPApplyAnswer(r.Body()); !st) {
        logx::Debug("早期媒体 SDP 解析失败", {{"callId", id}, {"err", st.error()}});
        sink_->OnRinging(id, false);
        return;
      }
      call->mediaStarted = true;
      engine->SetMuted(true);
      engine->SetKeepalive(true);
      attachMedia(call);
      engine->Start();
      if (auto v = videoOf(call)) {
        if (auto sdp = media::ParseSDP(r.Body()); sdp && sdp->Has("video")) {
          if (auto mi = sdp->Media("video"); mi && v->ApplyAnswer(&*mi)) startVideo(call, call->videoSend);
        }
      }
      logx::Info("早期媒体已建立（回铃音）", {{"callId", id}});
      sink_->OnRinging(id, true);
    };

    // A registrar that gives no response at all (gone, or its transport
    // failed) hands the call to another registered one; with none left the
    // INVITE waits for its transaction's end as usual.
    base::Status st;
    for (;;) {
      opts.firstResponse = otherRoutes(call, tried).empty() ? std::chrono::milliseconds(0)
                                                            : kFirstResponseT1 * tuning_.sipTiming.T1;
      st = dlg->WaitAnswer(call->ctx, opts);
      if (st || call->ctx->Done() || dlg->InviteResponse()) break;
      auto next = inviteElsewhere(call, tried);
      if (!next) break;
      logx::Warn("INVITE 未获任何响应，改经其他已注册服务器发出",
                 {{"callId", id}, {"server", acc.Server}, {"next", next->registrar.Server}, {"err", st.error()}});
      dlg->Close();
      dlg = next->dialog;
      acc = next->registrar;
      opts.cred = reg_->Credentials(acc);
      {
        std::lock_guard l(mu_);
        call->dialogC = dlg;
      }
      // Hung up meanwhile: the end of the call closed the dialog before.
      if (call->ctx->Done()) {
        dlg->Close();
        break;
      }
    }
    if (!st) {
      if (call->ctx->Done()) {
        auto last = dlg->InviteResponse();
        if (last && last->statusCode >= 200 && last->statusCode < 300) {
          logx::Info("取消后收到对端 2xx，补发 ACK + BYE", {{"callId", id}});
          if (auto a = dlg->Ack(never()); !a) logx::Warn("发送 ACK 失败", {{"err", a.error()}});
          if (!call->byeSent.exchange(true))
            if (auto b = dlg->Bye(never()); !b) logx::Warn("发送 BYE 失败", {{"err", b.error()}});
          dlg->Close();
        }
        return;
      }
      std::string reason = st.error().Message();
      if (auto last = dlg->InviteResponse(); last && last->statusCode >= 200)
        reason = fmt::format("{} {}", last->statusCode, last->reason);
      logx::Warn("呼叫失败", {{"callId", id}, {"reason", reason}, {"err", st.error()}});
      sink_->OnFailed(id, reason);
      return;
    }

    auto resp = dlg->InviteResponse();
    std::string body = resp ? resp->Body() : std::string();
    if (!body.empty()) {
      if (auto a = engine->SDPApplyAnswer(body); !a) {
        sink_->OnFailed(id, fmt::format("SDP 协商失败: {}", a.error().Message()));
        if (auto ack = dlg->Ack(never()); !ack) logx::Warn("发送 ACK 失败", {{"err", ack.error()}});
        if (!call->byeSent.exchange(true))
          if (auto b = dlg->Bye(never()); !b) logx::Warn("发送 BYE 失败", {{"err", b.error()}});
        return;
      }
      applyVideoAnswer(call, body);
    } else if (videoOf(call)) {
      logx::Info("对端 2xx 未带 SDP，视频按未协商处理", {{"callId", id}});
      closeVideo(call);
      notifyVideoState(call);
    }
    if (call->ctx->Done()) {
      logx::Info("2xx 后检测到本地挂断，补发 ACK + BYE", {{"callId", id}});
      if (auto ack = dlg->Ack(never()); !ack) logx::Warn("发送 ACK 失败", {{"err", ack.error()}});
      if (!call->byeSent.exchange(true))
        if (auto b = dlg->Bye(never()); !b) logx::Warn("发送 BYE 失败", {{"err", b.error()}});
      dlg->Close();
      return;
    }
    if (auto ack = dlg->Ack(never()); !ack) logx::Warn("发送 ACK 失败", {{"err", ack.error()}});
    call->established.store(true);
    // A hang-up that slipped in between the check above and `established`
    // found the call not yet established and sent nothing: end it here.
    if (call->ctx->Done()) {
      if (!call->byeSent.exchange(true))
        if (auto b = dlg->Bye(never()); !b) logx::Warn("发送 BYE 失败", {{"err", b.error()}});
      dlg->Close();
      cleanupCall(id, "failed");
      return;
    }
    if (!call->mediaStarted) {
      attachMedia(call);
      engine->Start();
      call->mediaStarted = true;
    }
    engine->SetKeepalive(false);
    engine->SetMuted(false);
    startVideo(call, call->videoSend);
    logMediaEncryption(call);
    sink_->OnEstablished(id);
  } catch (const std::exception& e) {
    logx::Error("呼出流程异常已拦截（按呼叫失败处理）", {{"callId", call->id}, {"panic", e.what()}});
  }
}

void Phone::awaitAnnouncement(const callPtr& call) {
  auto* announcements = dynamic_cast<core::DialAnnouncements*>(sink_.get());
  if (!announcements) return;
  // The answers wait in the INVITE's transaction meanwhile. A call ended
  // first, or a receiver that never announces, waits no longer.
  auto [announced, open] = base::Context::WithCancel(call->ctx);
  announcements->AfterAnnounced(call->id, open);
  (void)announced->WaitFor(kAnnouncementWait);
  open();
}

void Phone::applyVideoAnswer(const callPtr& call, const std::string& answer) {
  auto v = videoOf(call);
  if (!v) return;
  auto sdp = media::ParseSDP(answer);
  if (!sdp) {
    logx::Debug("视频 answer 解析失败，按纯音频处理", {{"err", sdp.error()}});
  } else if (!sdp->Has("video")) {
    logx::Info("对端未接受视频，本次通话为纯音频（关闭摄像头与视频窗口）", {{"callId", call->id}});
  } else if (auto mi = sdp->Media("video"); !mi || !v->ApplyAnswer(&*mi)) {
    logx::Warn("视频协商失败，本次通话为纯音频（关闭摄像头与视频窗口）", {{"callId", call->id}});
  } else {
    return;
  }
  closeVideo(call);
  notifyVideoState(call);
}

}  // namespace sip
