// Commands from the call-centre server (RAVU_DIAL, RAVU_ANSWER, RAVU_HANGUP,
// RAVU_SET_AUTOANSWER, RAVU_UNREGISTER), handed over by the user agent on a
// task of their own. Nothing is answered to the server: each command runs
// through the App's ordinary operations (which publish as usual) and every
// refusal or failure ends in one warning in the log.
//
// Finding the target call and acting on it is not atomic: a call found
// ringing may have ended by the time it is answered; the operation then
// fails with the engine's error, which is logged.

#include "config/normalize.h"
#include "core/app.h"
#include "logx/log.h"

namespace core {

namespace {

// Video can be used for a call right now.
bool videoUsable(const std::shared_ptr<Telephony>& tel) {
  return tel && tel->VideoSupported() && tel->VideoCallEnabled();
}

}  // namespace

std::optional<Call> App::ringingIncomingCall() const {
  std::shared_lock lk(mu_);
  for (const auto& id : callOrder_) {
    auto it = calls_.find(id);
    if (it == calls_.end()) continue;
    if (it->second.Direction == kDirIncoming && it->second.State == kCallRinging) return it->second;
  }
  return std::nullopt;
}

void App::OnRemoteCommand(const RemoteCommand& cmd) {
  logx::Info("收到服务端控制指令",
             {{"kind", cmd.Kind}, {"dest", cmd.DestNo}, {"withVideo", cmd.WithVideo}, {"reason", cmd.Reason}});

  if (cmd.Kind == "dial") {
    if (config::TrimSpace(cmd.DestNo).empty()) {
      logx::Warn("服务端拨号指令缺少 destNo，忽略");
      return;
    }
    bool video = cmd.WithVideo && videoUsable(Tel());
    if (cmd.WithVideo && !video) {
      logx::Info("服务端要求视频呼叫，但视频功能不可用，降级为纯音频呼叫", {{"dest", cmd.DestNo}});
    }
    // A context that never ends: the call belongs to no front end.
    auto ctx = base::Context::Background();
    auto id = video ? DialVideo(ctx, cmd.DestNo) : Dial(ctx, cmd.DestNo);
    if (!id) {
      logx::Warn("服务端拨号失败", {{"dest", cmd.DestNo}, {"video", video}, {"err", id.error()}});
      return;
    }
    logx::Info("服务端拨号已发起", {{"dest", cmd.DestNo}, {"video", video}, {"callId", *id}});
    return;
  }

  if (cmd.Kind == "answer") {
    auto call = ringingIncomingCall();
    if (!call) {
      logx::Warn("服务端接听指令：当前没有等待接听的来电，忽略");
      return;
    }
    bool video = cmd.WithVideo && videoUsable(Tel()) && call->HasVideo;
    if (cmd.WithVideo && !video) {
      logx::Info("服务端要求视频接听，但视频功能或本呼入视频不可用，降级为纯音频接听", {{"callId", call->ID}});
    }
    if (auto st = AnswerOrVideo(call->ID, video); !st) {
      logx::Warn("服务端接听失败", {{"callId", call->ID}, {"video", video}, {"err", st.error()}});
    }
    return;
  }

  if (cmd.Kind == "hangup") {
    auto callId = ActiveCallID();
    if (callId.empty()) {
      logx::Warn("服务端挂断指令：当前没有进行中的通话，忽略");
      return;
    }
    // A ringing incoming call is declined by the engine and ends as
    // "local_hangup", so it is not counted as missed.
    if (auto st = Hangup(callId); !st) {
      logx::Warn("服务端挂断失败", {{"callId", callId}, {"err", st.error()}});
    }
    return;
  }

  if (cmd.Kind == "autoanswer") {
    if (!cmd.AutoAnswer) {
      logx::Warn("服务端自动接听指令缺少 autoAnswer，忽略");
      return;
    }
    if (auto st = SetAutoAnswer(*cmd.AutoAnswer); !st) {
      logx::Warn("服务端设置自动接听失败", {{"enabled", *cmd.AutoAnswer}, {"err", st.error()}});
    }
    return;
  }

  if (cmd.Kind == "unregister") {
    logx::Warn("服务端要求注销（RAVU_UNREGISTER），退出账号并停止注册周期",
               {{"reason", cmd.Reason}, {"agent", cmd.Agent}});
    // Disables the account in the saved settings too, so the phone stays
    // unregistered after a restart until the account is enabled again.
    if (auto st = SetRegistered(false); !st) {
      logx::Warn("按服务端通知注销失败", {{"reason", cmd.Reason}, {"err", st.error()}});
    }
    return;
  }

  logx::Warn("未知的服务端控制指令，忽略", {{"kind", cmd.Kind}});
}

}  // namespace core
