#include "ui/app/call_events.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/app.h"
#include "logx/log.h"
#include "ui/app/audio.h"
#include "ui/kit/common.h"

namespace ui {

using nlohmann::json;
using namespace detail;

std::string callFailureText(const std::string& reason) {
  std::size_t i = 0;
  int code = 0;
  while (i < reason.size() && i < 3 && std::isdigit(static_cast<unsigned char>(reason[i]))) {
    code = code * 10 + (reason[i] - '0');
    ++i;
  }
  // A SIP status line: its code, and the Chinese for it in place of the
  // peer's reason phrase. Any other text is ours already.
  if (i != 3 || code < 300 || (i < reason.size() && reason[i] != ' ')) return reason;
  static const std::pair<int, const char*> kTexts[] = {
      {400, "请求错误"},       {401, "认证失败"},       {403, "对方拒绝了呼叫"}, {404, "号码不存在"},
      {407, "代理认证失败"},   {408, "无应答"},         {410, "号码已停用"},     {480, "暂时无法接通"},
      {484, "号码不完整"},     {486, "对方忙"},         {487, "已取消"},         {488, "媒体协商失败"},
      {500, "服务器内部错误"}, {502, "网关错误"},       {503, "服务不可用"},     {504, "服务器超时"},
      {600, "对方忙"},         {603, "对方拒接"},       {604, "号码不存在"},     {606, "对方不接受此呼叫"},
  };
  for (const auto& [c, text] : kTexts)
    if (c == code) return fmt::format("{} {}", code, text);
  const char* cls = code < 400 ? "呼叫被转向" : code < 500 ? "呼叫被拒绝" : code < 600 ? "服务器错误" : "对方拒绝";
  return fmt::format("{} {}", code, cls);
}

std::vector<core::RegistrarStatus> registrarsOf(const json& list) {
  std::vector<core::RegistrarStatus> out;
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    if (!r.is_object()) continue;
    auto server = str(r, "server");
    if (!server || server->empty()) continue;
    out.push_back({*server, str(r, "domain").value_or(""), flag(r, "ok"), str(r, "reason").value_or("")});
  }
  return out;
}

bool isBusyReason(const std::string& reason) {
  std::size_t i = 0;
  int code = 0;
  while (i < reason.size() && i < 9 && std::isdigit(static_cast<unsigned char>(reason[i]))) {
    code = code * 10 + (reason[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  return code == 486 || code == 600;
}

CallEvents::CallEvents(const Services& svc, GuiState& state, EventRoutes& routes)
    : svc_(svc), state_(state), routes_(routes) {
  // The agent fields from the App.
  if (core::App* app = svc_.app()) {
    GuiState::Agent agent;
    agent.online = app->AgentOnline();
    agent.displayName = app->AgentDisplayName();
    state_.setAgent(agent);
  }

  routes_.route("call.dialing", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    if (state_.call().state != kOutgoing) state_.switchCall(kOutgoing);
  });
  routes_.route("call.incoming", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    state_.switchCall(kIncoming);
    if (svc_.audio && !call->AutoAnswer) svc_.audio->PlayRing();
  });
  routes_.route("call.ringing", [this](const json& d) { onRinging(d); });
  routes_.route("call.established", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    state_.switchCall(kTalking);
    ringbackOn_ = false;
    if (svc_.audio && !call->AutoAnswer) svc_.audio->StopRing();
  });
  // The active call's record: the windows follow it (callUpdated).
  for (const char* name : {"call.audio", "call.video", "cti.state"}) {
    routes_.route(name, [this, name = std::string(name)](const json& d) {
      auto call = callOf(d);
      if (!call || !forActive(d)) return;
      state_.updateCall(*call, name);
    });
  }
  routes_.route("cti.agent", [this](const json& d) { onAgent(d); });
  routes_.route("register.state", [this](const json& d) { onRegister(d); });
  routes_.route("system.autoAnswer", [this](const json& d) {
    if (auto v = optFlag(d, "enabled")) {
      logx::Info("自动接听开关", {{"enabled", *v}});
      state_.setAutoAnswer(*v);
    }
  });
}

void CallEvents::routeEnds(Notices& notices) {
  // A hold or resume the far end did not take: the call as it is, and why.
  routes_.route("call.muted", [&notices](const json& d) {
    if (auto err = str(d, "error"); err && !err->empty()) notices.toastError(*err);
  });
  routes_.route("cti.failed", [&notices](const json& d) {
    if (auto m = str(d, "message"); m && !m->empty()) notices.toastError(*m);
  });
  routes_.route("call.failed", [this](const json& d) { endOfCall(d, true); });
  routes_.route("call.terminated", [this](const json& d) { endOfCall(d, false); });
}

bool CallEvents::admit(const core::Event& ev) {
  const json& d = *ev.Data;
  const std::string& name = ev.Name;

  // A call that has ended stays ended: any other event of it that comes
  // late changes nothing on screen (its ends go on to endOfCall).
  if (name.starts_with("call.") || name == "cti.state") {
    const std::string id = str(d, "callId").value_or("");
    const bool ended = !id.empty() && std::find(endedCalls_.begin(), endedCalls_.end(), id) != endedCalls_.end();
    const bool end = name == "call.failed" || name == "call.terminated";
    if (ended && !end) {
      logx::Info("忽略已结束通话的事件", {{"event", name}, {"callId", id}});
      return false;
    }
    if (end && !ended && !id.empty()) {
      if (endedCalls_.size() >= 16) endedCalls_.erase(endedCalls_.begin());
      endedCalls_.push_back(id);
    }
  }

  // The call shown at start-up: its events from before the snapshot come
  // after it and show nothing new.
  if (!startupCallID_.empty() && str(d, "callId").value_or("") == startupCallID_) {
    const int shows = name == "call.dialing"    ? kOutgoing
                      : name == "call.incoming" ? kIncoming
                      : name == "call.established" ? kTalking
                                                   : kIdle;
    const int now = state_.call().state;
    if (shows != kIdle && (shows == now || now == kTalking)) return false;
    if (shows != kIdle || name == "call.failed" || name == "call.terminated") startupCallID_.clear();
  }
  return true;
}

void CallEvents::syncInitialState() {
  core::App* app = svc_.app();
  if (!app) return;
  auto st = app->State();
  setRegState(st.Register.State, state_.registration().servers);
  GuiState::Agent agent = state_.agent();
  agent.mode = app->AgentMode();
  agent.online = agent.mode != "none";
  agent.busy = app->AgentBusy();
  agent.work = app->AgentIsWork();
  agent.leave = app->AgentLeave();
  agent.displayName = app->AgentDisplayName();
  state_.setAgent(agent);
  state_.setAutoAnswer(st.AutoAnswer);
  logx::Info("自动接听开关", {{"enabled", st.AutoAnswer}});
}

// A call that came while the windows were being built, before the
// subscription, has had its events already: shown as its event would show
// it, or it would ring with nothing on screen to answer it. Its events that
// came between the subscription and the snapshot follow in the queue, and
// those of a state already shown are dropped (onEvent).
void CallEvents::syncCallInProgress(const std::function<void(const core::Event&)>& onEvent) {
  if (!svc_.app() || state_.call().state != kIdle) return;
  for (const auto& c : svc_.app()->State().Calls) {
    const char* name = nullptr;
    if (c.State == core::kCallEstablished) {
      name = "call.established";
    } else if (c.State == core::kCallRinging) {
      name = c.Direction == core::kDirIncoming ? "call.incoming" : "call.dialing";
    }
    if (!name) continue;
    logx::Info("启动时已有通话，按其状态显示", {{"callId", c.ID}, {"state", c.State}});
    core::Event ev;
    ev.Name = name;
    ev.Data = std::make_shared<const json>(json{{"callId", c.ID}, {"call", c}});
    onEvent(ev);
    startupCallID_ = c.ID;
    return;
  }
}

bool CallEvents::forActive(const json& d) const {
  const std::string& id = state_.call().id;
  return !id.empty() && str(d, "callId").value_or("") == id;
}

void CallEvents::adopt(const json& d, const core::Call& call) { state_.adopt(str(d, "callId").value_or(""), call); }

void CallEvents::onRinging(const json& d) {
  auto call = callOf(d);
  if (!call || !forActive(d)) return;
  state_.updateCall(*call, "call.ringing");
  if (!svc_.audio) return;
  bool early = flag(d, "earlyMedia");
  if (!early && !ringbackOn_) {
    ringbackOn_ = true;
    logx::Info("无早期媒体，播放本地回铃音");
    svc_.audio->PlayRingback();
  } else if (early && ringbackOn_) {
    ringbackOn_ = false;
    logx::Info("对端已下发早期媒体，停止本地回铃音");
    svc_.audio->StopRing();
  }
}

// The pages' share of a call's end (the history and contacts refreshed, the
// missed-call notice) has run on their routes.
void CallEvents::endOfCall(const json& d, bool failed) {
  std::string reason = str(d, "reason").value_or("");
  bool ctiManaged = failed && flag(d, "ctiManaged");
  // Tones.
  if (svc_.audio) {
    ringbackOn_ = false;
    svc_.audio->StopRing();
    if (isBusyReason(reason)) {
      logx::Info("对端忙，播放遇忙音", {{"reason", reason}});
      svc_.audio->PlayBusy();
    } else {
      svc_.audio->PlayHangup();
    }
  }
  // A failed call shows its reason, unless the call centre reports it itself.
  if (failed) {
    if (!ctiManaged) {
      state_.endCall();
      state_.callFailed.publish(reason.empty() ? "未知原因" : reason);
      return;
    }
    logx::Info("呼叫失败（CTI 接管，失败消息由 cti.failed 提示）", {{"reason", reason}});
  }
  state_.endCall();
}

void CallEvents::setRegState(const std::string& state, std::vector<core::RegistrarStatus> servers) {
  GuiState::Registration reg = state_.registration();
  reg.state = state;
  reg.servers = std::move(servers);
  if (state == core::kRegRegistered) reg.trayRegistered = true;
  if (state == core::kRegFailed || state == core::kRegUnregistered) reg.trayRegistered = false;
  state_.setRegistration(std::move(reg));
}

void CallEvents::onAgent(const json& d) {
  GuiState::Agent a = state_.agent();
  if (auto v = str(d, "displayName")) a.displayName = *v;
  if (auto v = str(d, "agentMode")) a.mode = *v;
  bool online = a.mode != "none";
  if (auto v = optFlag(d, "isBusy")) a.busy = *v && online;
  if (auto v = optFlag(d, "isWork")) a.work = *v && online;
  if (auto v = optFlag(d, "isLeave")) a.leave = *v && online;
  if (!online) a.busy = a.work = a.leave = false;
  a.online = online;
  state_.setAgent(std::move(a));
}

void CallEvents::onRegister(const json& d) {
  auto st = str(d, "state");
  if (!st) return;
  setRegState(*st, registrarsOf(d.contains("registrars") ? d["registrars"] : json()));
}

}  // namespace ui
