// The call-centre agent: what the server told us about the agent, the
// phone's own status derived from the call table, the periodic heartbeat
// that reports both, and the agent's commands to the server.
//
// Locks: agent_.mu guards the agent record and may be taken while mu_ is
// held shared (State), never the reverse. heartbeat_.mu guards the stop
// context and is never held together with another lock.
//
// The heartbeat is a chain of beats on the App's task group: each beat
// sends one RAVU_HEARTBEAT and sets a timer for the next, until the
// heartbeat's stop context ends. No lock is held
// while calling the Telephony or publishing.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/app.h"
#include "core/cti_internal.h"
#include "logx/log.h"

namespace core {

using nlohmann::json;

namespace {

// A duration as people read it: "50s", "12.5s", "1m15s", "1h0m0s".
std::string readableDuration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The sign is kept apart, so the divisions below work on a positive count.
  if (ns < 0) ns = -ns;
  // Hours and minutes are taken off in turn: 75 seconds leaves h = 0, m = 1 and 15 seconds, which
  // prints as "1m15s".
  auto h = ns / 3'600'000'000'000LL;
  ns -= h * 3'600'000'000'000LL;
  auto m = ns / 60'000'000'000LL;
  ns -= m * 60'000'000'000LL;
  auto secs = ns / 1'000'000'000LL;
  auto frac = ns % 1'000'000'000LL;
  std::string s = std::to_string(secs);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros of the fraction: 50 ms gives "050000000",
    // trimmed to "05", hence "0.05s". Without it the result would read "0.5s".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  s += "s";
  // Minutes are printed even when zero once there are hours, as in "1h0m0s".
  if (h > 0) return sign + fmt::format("{}h{}m", h, m) + s;
  if (m > 0) return sign + fmt::format("{}m", m) + s;
  return sign + s;
}

// The order of the tests is the precedence. Offline and leave hide whatever the phone is doing,
// while busy and work show only when the phone is free. isWork without busy counts as free, and a
// held call is reported as talking.
std::string deriveAgentStatus(bool online, bool busy, bool isWork, bool leave, const std::string& phone) {
  if (!online) return "offline";
  if (leave) return "leave";
  if (phone == "free") {
    if (busy && isWork) return "work";
    if (busy) return "busy";
    return "free";
  }
  if (phone == "dialing") return "dialing";
  if (phone == "ringing") return "ringing";
  if (phone == "talking" || phone == "holding") return "talking";
  return "unknown";
}

}  // namespace

// Empty or unrecognised text falls back to "normal", so the result is always one of four modes.
std::string normalizeAgentMode(const std::string& mode) {
  auto m = lowerTrimmed(mode);
  if (m == "none" || m == "monitor" || m == "dial_out") return m;
  return "normal";
}

json agentEventData(bool online, const std::string& displayName, const std::string& mode, bool busy, bool isWork,
                    bool leave, const std::string& phoneStatus) {
  // The flags are masked by online here, so an offline agent is reported with mode "none" and all
  // three flags false whatever the caller passed. The name and the phone status go through
  // unchanged.
  return json{{"displayName", displayName},
              {"agentMode", online && !mode.empty() ? mode : "none"},
              {"isBusy", online && busy},
              {"isWork", online && isWork},
              {"isLeave", online && leave},
              {"phoneStatus", phoneStatus},
              {"agentStatus", deriveAgentStatus(online, busy, isWork, leave, phoneStatus)}};
}

// ---- the App's own tasks ----

void App::spawn(std::function<void()> fn) {
  // A refused task is dropped, not run on the caller's thread. The refusal is logged unless the
  // group is closed, when it is expected.
  if (tasks_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); })) return;
  if (!tasks_.Closed()) logx::Warn("后台任务排队已满，本次任务未执行");
}

// ---- agent accessors ----

bool App::AgentOnline() const {
  std::lock_guard lk(agent_.mu);
  return agent_.online;
}
std::string App::AgentDisplayName() const {
  std::lock_guard lk(agent_.mu);
  return agent_.online ? agent_.displayName : std::string();
}
std::string App::AgentMode() const {
  std::lock_guard lk(agent_.mu);
  return agent_.online ? agent_.mode : std::string("none");
}
std::string App::agentModeForState() const { return AgentMode(); }
bool App::AgentBusy() const {
  std::lock_guard lk(agent_.mu);
  return agent_.online && agent_.busy;
}
bool App::AgentIsWork() const {
  std::lock_guard lk(agent_.mu);
  return agent_.online && agent_.isWork;
}
bool App::AgentLeave() const {
  std::lock_guard lk(agent_.mu);
  return agent_.online && agent_.leave;
}

// Looks at the agent record alone and ignores calls, unlike the agentStatus in the event data.
// Offline gives an empty string here, not "offline".
std::string App::AgentStatus() const {
  std::lock_guard lk(agent_.mu);
  if (!agent_.online) return "";
  if (agent_.leave) return "leave";
  if (agent_.busy && agent_.isWork) return "work";
  if (agent_.busy) return "busy";
  return "free";
}

std::string App::AgentStatusText() const {
  auto s = AgentStatus();
  if (s == "busy") return "置忙";
  if (s == "free") return "空闲";
  if (s == "work") return "整理中";
  if (s == "leave") return "离席";
  return "";
}

json App::AgentState() const {
  bool online, busy, isWork, leave;
  std::string mode, name;
  {
    // All fields are copied under one lock, so they belong to the same update. The lock is
    // released before callStatus takes mu_, as the lock order demands.
    std::lock_guard lk(agent_.mu);
    online = agent_.online;
    busy = agent_.busy;
    isWork = agent_.isWork;
    leave = agent_.leave;
    mode = agent_.mode;
    name = agent_.displayName;
  }
  return agentEventData(online, name, mode, busy, isWork, leave, callStatus());
}

void App::publishAgentState() { bus_->Publish("cti.agent", AgentState()); }

void App::setAgentOnline(bool online, const std::string& displayName, const std::string& mode, bool busy,
                         bool isWork, bool leave) {
  std::string effMode = !online ? "none" : (mode.empty() ? "normal" : mode);
  // With the flags cleared, repeated offline reports that carry different leftovers compare equal
  // and cause no further events.
  if (!online) busy = isWork = leave = false;
  bool changed = false;
  {
    std::lock_guard lk(agent_.mu);
    changed = agent_.online != online || agent_.displayName != displayName || agent_.mode != effMode ||
              agent_.busy != busy || agent_.isWork != isWork || agent_.leave != leave;
    agent_.online = online;
    agent_.displayName = displayName;
    agent_.mode = effMode;
    agent_.busy = busy;
    agent_.isWork = isWork;
    agent_.leave = leave;
  }
  if (!changed) return;
  logx::Info("坐席模式变化", {{"online", online},
                              {"mode", effMode},
                              {"busy", busy},
                              {"isWork", isWork},
                              {"leave", leave},
                              {"displayName", displayName}});
  publishAgentState();
  publishCallPanel();  // panels show the agent's name
}

void App::goOffline() { setAgentOnline(false, "", "none", false, false, false); }

// Can run inside a beat, through sendHeartbeatOnce; heartbeatBeat then finds its context ended and
// sets no further timer.
void App::handleCTIUnsupported(const std::string& reason) {
  logx::Warn("服务端不支持 CTI NOTIFY，停止心跳并退出坐席模式", {{"reason", reason}});
  stopHeartbeat();
  goOffline();
}

// ---- phone status ----

std::string App::callStatus() const {
  // activeCallLocked relies on mu_ being held. Since the lock is taken here, callers must not hold
  // mu_ exclusively.
  std::shared_lock lk(mu_);
  auto c = activeCallLocked();
  // No active call means "free". A ringing call is told apart by its direction, and in other
  // states Muted decides between "holding" and "talking".
  if (!c) return "free";
  if (c->State == kCallRinging) return c->Direction == kDirOutgoing ? "dialing" : "ringing";
  return c->Muted ? "holding" : "talking";
}

std::string App::ownNumber() const {
  std::shared_lock lk(mu_);
  return cfg_->Account.Account_;
}

// Called to report a phone change at once instead of at the next timed beat. Without a running
// heartbeat it returns before recording the status.
void App::notifyCallStatus() {
  if (!Tel()) return;
  {
    std::lock_guard lk(heartbeat_.mu);
    if (!heartbeat_.stop) return;
  }
  auto status = callStatus();
  bool changed = false;
  {
    // Test and update share one exclusive lock, so callers arriving together with the same new
    // status cause one report. The status is worked out before this, as callStatus locks mu_
    // itself.
    std::unique_lock lk(mu_);
    changed = status != lastCallStatus_;
    lastCallStatus_ = status;
  }
  if (!changed) return;
  logx::Debug("话务状态变化，立即上报心跳", {{"status", status}});
  publishAgentState();
  // An extra beat outside the chain: it runs on the task group, so the caller does not wait for
  // the send, and the timer already set stays as it is.
  spawn([this] { sendHeartbeatOnce(); });
}

// ---- heartbeat ----

void App::SetHeartbeatTimer(HeartbeatTimer timer) {
  std::lock_guard lk(heartbeat_.mu);
  heartbeat_.timer = std::move(timer);
}

std::chrono::nanoseconds App::heartbeatInterval() const {
  int secs = 0;
  {
    std::shared_lock lk(mu_);
    secs = cfg_->Account.CTIHeartbeat;
  }
  // Zero or a negative setting means 20 seconds, and the line below raises small values to 5: 0
  // becomes 20, 3 becomes 5, 60 stays 60.
  std::chrono::nanoseconds d = std::chrono::seconds(secs <= 0 ? 20 : secs);
  if (d < std::chrono::seconds(5)) d = std::chrono::seconds(5);
  return d;
}

void App::startHeartbeat() {
  if (!Tel()) return;
  base::ContextPtr stop;
  {
    std::lock_guard lk(heartbeat_.mu);
    // A set stop context marks a running heartbeat, so a second start does nothing instead of
    // creating a second chain. closing bars new starts.
    if (heartbeat_.stop || heartbeat_.closing) return;
    auto [ctx, close] = base::Context::WithCancel(base::Context::Background());
    heartbeat_.stop = ctx;
    heartbeat_.close = close;
    stop = ctx;
  }
  // A stop that comes in between ends it before its first beat.
  spawn([this, stop] { heartbeatBeat(stop); });
}

// Clearing stop lets startHeartbeat begin again with a new context. The cancel function is moved
// out and called after the lock is released, and a second stop finds it empty.
void App::stopHeartbeat() {
  base::CancelFunc close;
  {
    std::lock_guard lk(heartbeat_.mu);
    close = std::move(heartbeat_.close);
    heartbeat_.close = nullptr;
    heartbeat_.stop.reset();
  }
  if (close) close();
}

// Each chain carries its own stop context instead of reading heartbeat_.stop. After a stop and a
// quick restart, beats left over from the old chain therefore see their own ended context and do
// not join the new one.
void App::heartbeatBeat(const base::ContextPtr& stop) {
  if (stop->Done()) return;
  sendHeartbeatOnce();
  if (stop->Done()) return;  // the beat itself may have stopped it
  HeartbeatTimer timer;
  {
    std::lock_guard lk(heartbeat_.mu);
    // Copied out so that the timer is called without the lock. A timer set later takes effect from
    // the next beat.
    timer = heartbeat_.timer;
  }
  auto interval = heartbeatInterval();  // read afresh every cycle
  if (timer) {
    // The callback only queues the beat, so the sending happens on the task group and not on
    // whatever thread the timer uses.
    timer(interval, stop, [this, stop] { spawn([this, stop] { heartbeatBeat(stop); }); });
    return;
  }
  // A stop leaves this timer pending until it is due (or the App closes
  // the group); the beat then finds the stop and does nothing.
  if (!tasks_.After(interval, [this, stop](std::stop_token) { heartbeatBeat(stop); }) && !tasks_.Closed())
    logx::Warn("CTI 心跳定时失败，心跳停止");
}

void App::sendHeartbeatOnce() {
  auto tel = Tel();
  if (!tel) return;
  auto interval = heartbeatInterval();
  auto mode = AgentMode();
  bool busy = AgentBusy();
  bool isWork = AgentIsWork();
  bool leave = AgentLeave();
  auto status = callStatus();
  {
    // Recorded before sending, so notifyCallStatus does not report the same status again.
    std::unique_lock lk(mu_);
    lastCallStatus_ = status;
  }
  auto name = AgentDisplayName();
  // Two and a half intervals, so a late or lost beat does not at once let the report expire: 20
  // seconds gives 50, and the minimum of 5 gives 12.5.
  auto expires = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(interval.count()) * 2.5));
  auto st = tel->SendHeartbeat(mode, busy, name, status, isWork, leave, expires);
  if (st) {
    logx::Debug("已发送 CTI 心跳", {{"expires", readableDuration(expires)},
                                    {"agentMode", mode},
                                    {"isBusy", busy},
                                    {"isWork", isWork},
                                    {"isLeave", leave},
                                    {"status", status}});
    return;
  }
  // This error ends the heartbeat and takes the agent offline. Other errors are just logged, and
  // the chain tries again at its next beat.
  if (base::Is(st.error(), ErrCTIUnsupported())) {
    handleCTIUnsupported("RAVU_HEARTBEAT 返回非 200");
    return;
  }
  logx::Debug("发送 CTI 心跳失败", {{"err", st.error()}});
}

// ---- commands ----

base::Result<std::string> App::SendCTICommand(const std::string& action, const json& params) {
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  return tel->SendCTICommand(action, params);
}

void App::OnCTIResult(const CTIResult& r) {
  logx::Info("CTI 指令结果", {{"seq", r.Seq}, {"success", r.Success}, {"code", r.Code}, {"message", r.Message}});
  json payload{{"seq", r.Seq}, {"success", r.Success}, {"code", r.Code}, {"message", r.Message}, {"action", r.Action}};
  // Null and discarded values are left out, so subscribers find no "data" key at all. A discarded
  // value is what the JSON library yields for text it could not parse when exceptions are off.
  if (!r.Data.is_null() && !r.Data.is_discarded()) payload["data"] = r.Data;
  bus_->Publish("cti.result", std::move(payload));
}

}  // namespace core
