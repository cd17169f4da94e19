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

CallEvents::CallEvents(const Services& svc, GuiState& state, EventRoutes& routes)
    : svc_(svc), state_(state), routes_(routes) {
  if (svc_.audio) tones_.emplace(*svc_.audio);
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
    if (tones_) tones_->OnEvent("call.dialing", d);
    if (state_.call().state != kOutgoing) state_.switchCall(kOutgoing);
  });
  routes_.route("call.incoming", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    state_.switchCall(kIncoming);
    if (tones_) tones_->OnEvent("call.incoming", d);
  });
  routes_.route("call.ringing", [this](const json& d) { onRinging(d); });
  routes_.route("call.established", [this](const json& d) {
    auto call = callOf(d);
    if (!call) return;
    adopt(d, *call);
    state_.switchCall(kTalking);
    if (tones_) tones_->OnEvent("call.established", d);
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
  if (tones_) tones_->OnEvent("call.ringing", d);
}

// The pages' share of a call's end (the history and contacts refreshed, the
// missed-call notice) has run on their routes.
void CallEvents::endOfCall(const json& d, bool failed) {
  std::string reason = str(d, "reason").value_or("");
  bool ctiManaged = failed && flag(d, "ctiManaged");
  if (tones_) tones_->OnEvent(failed ? "call.failed" : "call.terminated", d);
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
