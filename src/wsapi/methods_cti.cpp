/*
 * Turns a page's call-centre request into a command sent through the App and holds the request
 * until the matching "cti.result" event arrives on the Bus. "cti.action" passes through ctiAction,
 * where ctiParams checks the parameters against the action table; "cti.listAgents" goes straight
 * to runCTI. runCTI requires an online agent, waits in awaitCTI and shapes the outcome into the
 * reply. The sequence returned by SendCTICommand is what ties a result to its command.
 */
#include "wsapi/methods_cti.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "config/normalize.h"
#include "core/app.h"
#include "core/bus.h"
#include "logx/log.h"
#include "wsapi/params.h"
#include "wsapi/server.h"
#include "wsapi/session.h"

namespace wsapi {

using nlohmann::json;

namespace {

// What each action sends besides seq, extension and action.
enum class Takes {
  Nothing,        // no parameters; a target is ignored
  Target,         // {target}, required
  MaybeTarget,    // {target} when one is given
  WorkSeconds,    // {workSeconds} when above 0
  Members,        // {members}, possibly empty
  SomeMembers,    // {members}, at least one
  Member,         // {member}, required
};

struct ActionRule {
  const char* name;
  Takes takes;
};

// The names are matched exactly, case included, and ctiParams refuses one without a row.
// "listAgents" has none, so a page reaches it only through "cti.listAgents", which skips
// ctiParams.
constexpr ActionRule kActions[] = {
    {"leave", Takes::Nothing},
    {"resume", Takes::Nothing},
    {"setBusy", Takes::Nothing},
    {"setIdle", Takes::Nothing},
    {"setWork", Takes::WorkSeconds},
    {"consult", Takes::Target},
    {"monitor", Takes::Target},
    {"takeover", Takes::Target},
    {"transfer", Takes::Target},
    {"exitThreeWay", Takes::Target},
    {"consultThreeWay", Takes::MaybeTarget},
    {"consultTransfer", Takes::MaybeTarget},
    {"stopMonitor", Takes::Nothing},
    {"whisper", Takes::Nothing},
    {"stopWhisper", Takes::Nothing},
    {"intervene", Takes::Nothing},
    {"intercept", Takes::Nothing},
    {"finishConsult", Takes::Nothing},
    {"finishConference", Takes::Nothing},
    {"addConferenceMembers", Takes::Members},
    {"removeConferenceMembers", Takes::SomeMembers},
    {"muteConferenceMember", Takes::Member},
    {"unmuteConferenceMember", Takes::Member},
    {"deafConferenceMember", Takes::Member},
    {"undeafConferenceMember", Takes::Member},
    {"vmuteConferenceMember", Takes::Member},
    {"unvmuteConferenceMember", Takes::Member},
};

// A command's result as read from its "cti.result" event.
struct CTIOutcome {
  std::string seq;
  bool success = false;
  std::string code;
  std::string message;
  // Empty only when the event has no "data" member; an explicit null is carried on as a value.
  std::optional<json> data;
};

std::string stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sends the command and waits for the result with its sequence. The Bus is
// subscribed before the command goes out, so an immediate result is not
// missed; results of other commands (the desktop's, another page's) are
// skipped. The end of the page's connection ends the wait.
base::Result<CTIOutcome> awaitCTI(core::App& app, const base::ContextPtr& ctx, const std::string& action,
                                  const std::optional<json>& params, std::chrono::milliseconds wait) {
  auto bus = app.Bus();
  auto sub = bus->Subscribe();
  auto hook = ctx->OnDone([sub] { sub->Close(); });
  // Cleans up on every way out, a failed send included. The hook is removed before the
  // subscription it would close is given up.
  struct Leave {
    std::shared_ptr<core::Bus> bus;
    core::Subscription sub;
    base::ContextPtr ctx;
    std::uint64_t hook;
    ~Leave() {
      ctx->RemoveOnDone(hook);
      bus->Unsubscribe(sub);
    }
  } leave{bus, sub, ctx, hook};

  // An action without parameters is sent with a JSON null, not an empty object.
  auto seq = app.SendCTICommand(action, params ? *params : json());
  if (!seq) return base::Fail(seq.error());
  // One deadline covers the whole loop, so other events on the Bus cannot prolong the wait: with 3
  // s in all and an unrelated event after 1 s, the next PopFor gets at most 2 s. The steady clock
  // keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (ctx->Done()) return base::Fail(ctx->Err());
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return base::Fail(ErrCTITimeout());
    auto ev = sub->PopFor(left);
    if (!ev) {
      // An empty pop may come from the closed subscription or from the time running out; the
      // context tells which.
      if (ctx->Done()) return base::Fail(ctx->Err());
      continue;  // the deadline is checked at the top
    }
    if (ev->Name != "cti.result" || !ev->Data || !ev->Data->is_object()) continue;
    const json& d = *ev->Data;
    auto s = d.find("seq");
    // The sequence is compared as text, so a result whose seq is missing or a number is skipped
    // too.
    if (s == d.end() || !s->is_string() || s->get<std::string>() != *seq) continue;
    CTIOutcome out;
    out.seq = *seq;
    auto ok = d.find("success");
    // Only a boolean true is success; a missing member, 1 or "true" counts as failure.
    out.success = ok != d.end() && ok->is_boolean() && ok->get<bool>();
    out.code = stringMember(d, "code");
    out.message = stringMember(d, "message");
    if (auto data = d.find("data"); data != d.end()) out.data = *data;
    return out;
  }
}

// The agent check, the command and its answer.
Message runCTI(Server& srv, const base::ContextPtr& ctx, const Message& req, const std::string& action,
               const std::optional<json>& params, const char* notAgentText) {
  core::App& app = srv.app();
  // Checked before the send, so without an online agent no command goes out and the page is
  // answered at once.
  if (!app.AgentOnline()) return errText(req.id, "cti_not_agent", notAgentText);
  auto r = awaitCTI(app, ctx, action, params, srv.options().ctiResultWait);
  // No result was obtained: the send failed, the time ran out or the connection ended. A result
  // that reports failure is answered below as "cti_failed".
  if (!r) return errMessage(req.id, codeOf(r.error()), r.error());
  if (!r->success) {
    logx::Info("网页话务动作失败", {{"action", action}, {"seq", r->seq}, {"code", r->code}});
    return errText(req.id, "cti_failed", ctiFailText(r->code, r->message));
  }
  if (action == "listAgents") {
    auto agents = parseCTIAgents(r->data);
    // Counts the entries parseCTIAgents kept, not those received: three entries, one without an
    // agent number, give 2. Taken before the list is moved from.
    const std::size_t count = agents.size();
    return okMessage(req.id, json{{"agents", std::move(agents)}, {"count", count}});
  }
  json data{{"action", action}, {"seq", r->seq}};
  if (r->data) data["data"] = *r->data;
  return okMessage(req.id, std::move(data));
}

// Reads every parameter whatever the action, and leaves it to ctiParams to pick the one that
// matters. A members list holding a number is therefore refused even for "leave".
Message ctiAction(Server& srv, const base::ContextPtr& ctx, const Message& req) {
  Params p(req.params);
  std::string action, target, member;
  std::optional<long long> workSeconds;
  p.str("action", action);
  p.str("target", target);
  p.str("member", member);
  p.optInt("workSeconds", workSeconds);
  // members: a list of strings; absent or null is none.
  std::vector<std::string> members;
  bool membersOk = true;
  if (req.params && req.params->is_object()) {
    auto it = req.params->find("members");
    if (it != req.params->end() && !it->is_null()) {
      if (!it->is_array()) membersOk = false;
      // Anything but an array is replaced by an empty one here, since iterating a plain JSON value
      // would visit the value itself.
      for (const auto& m : it->is_array() ? *it : json::array()) {
        if (!m.is_string()) {
          membersOk = false;
          break;
        }
        members.push_back(m.get<std::string>());
      }
    }
  }
  if (!p.ok() || !membersOk) return errText(req.id, "invalid_params", p.why());
  // ctiParams trims only its own copy; this one goes into the command, the log and the reply.
  action = config::TrimSpace(action);
  auto params = ctiParams(action, target, members, member, workSeconds.value_or(0));
  if (!params) return errMessage(req.id, "invalid_params", params.error());
  return runCTI(srv, ctx, req, action, *params, "当前不在坐席模式，无法执行话务动作");
}

}  // namespace

// The result has two levels: a failure refuses the request, while a success holding nothing is a
// valid action sent without parameters. "setWork" with 30 gives {"workSeconds": 30}, with 0 the
// empty success.
base::Result<std::optional<json>> ctiParams(const std::string& rawAction, const std::string& rawTarget,
                                            const std::vector<std::string>& rawMembers, const std::string& rawMember,
                                            long long workSeconds) {
  const std::string action = config::TrimSpace(rawAction);
  auto rule = std::find_if(std::begin(kActions), std::end(kActions),
                           [&](const ActionRule& r) { return action == r.name; });
  if (rule == std::end(kActions)) return base::Fail(base::Errorf("不支持的动作: {}", action));
  const std::string target = config::TrimSpace(rawTarget);
  const std::string member = config::TrimSpace(rawMember);
  json members = json::array();
  // Blank entries go before the list is checked for being empty: ["", " 1001 "] becomes ["1001"],
  // while [" "] fails "removeConferenceMembers" but sends an empty list for
  // "addConferenceMembers". Duplicates and order are kept.
  for (const auto& m : rawMembers) {
    auto t = config::TrimSpace(m);
    if (!t.empty()) members.push_back(std::move(t));
  }
  switch (rule->takes) {
    case Takes::Nothing:
      return std::optional<json>();
    case Takes::Target:
      if (target.empty()) return base::Fail(base::Errorf("动作 {} 需要参数 target", action));
      return std::optional<json>(json{{"target", target}});
    case Takes::MaybeTarget:
      if (target.empty()) return std::optional<json>();
      return std::optional<json>(json{{"target", target}});
    case Takes::WorkSeconds:
      if (workSeconds <= 0) return std::optional<json>();
      return std::optional<json>(json{{"workSeconds", workSeconds}});
    case Takes::SomeMembers:
      if (members.empty()) return base::Fail(base::Errorf("动作 {} 需要参数 members（至少一个号码）", action));
      [[fallthrough]];
    case Takes::Members:
      return std::optional<json>(json{{"members", std::move(members)}});
    case Takes::Member:
      if (member.empty()) return base::Fail(base::Errorf("动作 {} 需要参数 member", action));
      return std::optional<json>(json{{"member", member}});
  }
  // Every present Takes value returns inside the switch; a new one without a case would end up
  // here and be sent without parameters.
  return std::optional<json>();
}

// The JSON library finds this by argument-dependent lookup, which lets runCTI put the whole vector
// into its reply. All five keys are written, empty ones too.
void to_json(json& j, const CTIAgent& a) {
  j = json{{"agent", a.agent},
           {"displayName", a.displayName},
           {"acd", a.acd},
           {"agentMode", a.agentMode},
           {"agentStatus", a.agentStatus}};
}

std::vector<CTIAgent> parseCTIAgents(const std::optional<json>& data) {
  std::vector<CTIAgent> out;
  if (!data || !data->is_array()) return out;
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    CTIAgent a{stringMember(e, "agent"), stringMember(e, "displayName"), stringMember(e, "acd"),
               stringMember(e, "agentMode"), stringMember(e, "agentStatus")};
    if (a.agent.empty()) continue;
    out.push_back(std::move(a));
  }
  // Numbers are ordered as text, so "1002" comes before "999". Repeated numbers stay, in the order
  // received.
  std::stable_sort(out.begin(), out.end(), [](const CTIAgent& x, const CTIAgent& y) { return x.agent < y.agent; });
  return out;
}

// "Busy" with code "17" gives "Busy（17）".
std::string ctiFailText(const std::string& code, const std::string& message) {
  std::string text = message.empty() ? "CTI 操作失败" : message;
  if (!code.empty()) text = fmt::format("{}（{}）", text, code);
  return text;
}

// nullopt makes dispatch offer the method to the next family. Refusals and timeouts are envelopes
// as well, so they end that search.
std::optional<Message> dispatchCTI(Server& srv, const base::ContextPtr& connCtx, Session&, const Message& req) {
  if (req.method == "cti.action") return ctiAction(srv, connCtx, req);
  if (req.method == "cti.listAgents")
    return runCTI(srv, connCtx, req, "listAgents", std::nullopt, "当前不在坐席模式，无法获取在线座席");
  return std::nullopt;
}

}  // namespace wsapi
