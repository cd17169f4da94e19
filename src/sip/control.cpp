// The call-centre control channel over out-of-dialog NOTIFY, and the
// Phone's hooks into it.

#include "sip/control.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/json_nesting.h"
#include "base/text.h"
#include "config/normalize.h"
#include "core/errors.h"
#include "logx/log.h"
#include "sip/phone.h"
#include "sipstack/text.h"
#include "sipstack/transaction.h"
#include "sipstack/transport.h"

namespace sip {

using nlohmann::json;

namespace {

// Built on first use and handed out by reference, so every caller shares one error value and
// nothing depends on the order in which static objects are set up.
const base::Error& errNotRegistered() {
  static const base::Error e = base::Error::New("尚未注册到任何 SIP 服务器");
  return e;
}
// Stands for a cancelled wait as well as an expired one, so a heartbeat cut short by Close also
// reports this error.
const base::Error& errNotifyTimeout() {
  static const base::Error e = base::Error::New("等待 NOTIFY 响应超时");
  return e;
}
// For a transaction that ended or was closed before any final response came.
const base::Error& errNoResponse() {
  static const base::Error e = base::Error::New("NOTIFY 未收到 SIP 响应");
  return e;
}
const base::Error& errNoClient() {
  static const base::Error e = base::Error::New("SIP 客户端不可用");
  return e;
}


// The value cut at the first ";" and trimmed.
std::string cutParams(std::string_view value) {
  // For example, "RAVU_RESULT;id=7" gives "RAVU_RESULT"; a value without ";" is only trimmed.
  auto semi = value.find(';');
  return config::TrimSpace(semi == std::string_view::npos ? value : value.substr(0, semi));
}

// Every address the system resolver gives for `host`.
base::Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type; the port
  // is not used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Failures come as getaddrinfo's own codes, hence gai_strerror. No list was handed out in this
  // case, so there is nothing to free.
  if (rc != 0) return base::Fail(base::Errorf("解析 {} 失败: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    // Stays null for a family other than IPv4 and IPv6, and such an entry is skipped below.
    const void* a = nullptr;
    if (p->ai_family == AF_INET) a = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
    if (p->ai_family == AF_INET6) a = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
    if (a && ::inet_ntop(p->ai_family, a, buf, sizeof buf)) {
      std::string s = buf;
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Two address texts name the same address (written forms of IPv6 differ).
bool sameAddress(const std::string& a, const std::string& b) {
  // Settles equal texts without parsing, and is the only way two texts that are not numeric
  // addresses can match.
  if (a == b) return true;
  boost::system::error_code ea, eb;
  auto x = boost::asio::ip::make_address(a, ea);
  auto y = boost::asio::ip::make_address(b, eb);
  // Both parses must have succeeded: a failed one yields the default address, so two different
  // host names would otherwise compare equal. "2001:db8::1" and "2001:db8:0:0:0:0:0:1" do match
  // here.
  return !ea && !eb && x == y;
}

// ---- reading received bodies ----

// A member by its exact key or, failing that, without regard to case.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact spelling is tried first, so it wins when a body holds both "code" and "Code". The
  // pointer returned leads into `obj` and is good only while that object lives unchanged.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const std::string want = base::AsciiLower(std::string(key));
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::AsciiLower(it.key()) == want) return &*it;
  return nullptr;
}

// A command body: a JSON object, or null for one without fields. Blank
// text, text that is no JSON, text nested deeper than the JSON limit (its
// copies and dumps would overflow the stack) and other JSON values fail.
base::Result<json> decodeObject(std::string_view body) {
  std::string t = config::TrimSpace(body);
  if (t.empty()) return base::Fail(base::Error::New("正文为空"));
  if (!base::JSONNestingWithin(t))
    return base::Fail(base::Errorf("正文嵌套超过 {} 层", base::kMaxJSONNesting));
  json j;
  try {
    // The parser throws on malformed text; the exception is turned into an error result here so
    // that callers deal with one kind of failure.
    j = json::parse(t);
  } catch (const json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  // The body "null" therefore counts as a command whose fields are all absent, while an empty body
  // has already failed above.
  if (j.is_null()) return json::object();
  if (!j.is_object()) return base::Fail(base::Error::New("正文不是 JSON 对象"));
  return j;
}

// Fields of a decoded body. Absent or null members keep the zero value; a
// member of another type does too and is remembered as the decoding error,
// while the other fields are still read.
struct fields {
  // Held by reference: the decoded body must outlive this reader.
  const json& obj;
  // The first type mismatch met, or empty when there was none. Callers look at it after reading
  // all their fields, because the readers themselves just return the zero value.
  std::string err;

  const json* get(std::string_view key) {
    const json* v = member(obj, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void wrongType(std::string_view key, const char* want) {
    if (err.empty()) err = fmt::format("字段 {} 应为{}", key, want);
  }
  std::string text(std::string_view key) {
    const json* v = get(key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    wrongType(key, "字符串");
    return "";
  }
  // Tells an absent flag from a false one. RAVU_SET_AUTOANSWER needs the difference; the other
  // callers turn absent into false.
  std::optional<bool> flag(std::string_view key) {
    const json* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    wrongType(key, "布尔值");
    return std::nullopt;
  }
};

// The literal text of every number that is a member of the top-level
// object (the DOM keeps only the value: 1.5e3 would come back as 1500.0).
struct numberTexts {
  // 0 outside the outermost value, 1 directly inside it, more within nested objects and arrays.
  int depth = 0;
  std::string last;  // the last key of the top-level object
  std::map<std::string, std::string> texts;

  // Runs for each value, with no text for one that is not a number. Erasing matters for repeated
  // keys: in {"seq":1,"seq":"a"} the DOM keeps "a", so the "1" noted earlier must go.
  void scalar(std::optional<std::string> text) {
    if (depth != 1) return;
    if (text)
      texts[last] = std::move(*text);
    else
      texts.erase(last);
  }
  // The handlers return true through the comma operator, which tells the parser to go on.
  bool null() { return scalar(std::nullopt), true; }
  bool boolean(bool) { return scalar(std::nullopt), true; }
  bool number_integer(json::number_integer_t v) { return scalar(std::to_string(v)), true; }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(std::to_string(v)), true; }
  // The second argument is the number as written in the body, which is what gets kept; the
  // converted value is ignored.
  bool number_float(json::number_float_t, const json::string_t& s) { return scalar(s), true; }
  bool string(json::string_t&) { return scalar(std::nullopt), true; }
  bool binary(json::binary_t&) { return scalar(std::nullopt), true; }
  bool start_object(std::size_t) {
    // Called before the depth grows, so a nested object counts as a non-number value of its own
    // key. For the outermost object the depth is still 0 and the call does nothing.
    scalar(std::nullopt);
    ++depth;
    return true;
  }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) {
    scalar(std::nullopt);
    ++depth;
    return true;
  }
  bool end_array() { return --depth, true; }
  bool key(json::string_t& k) {
    // Keys of nested objects are passed over, so `last` still names the enclosing top-level member
    // when the nesting ends.
    if (depth == 1) last = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

// ---------------------------------------------------------------------------

namespace detail {

// Matches without regard to case and returns the rest in lower case: "Ravu_Event_Agent_State;x=1"
// gives "agent_state". The bare prefix with nothing after it gives an empty name, which
// handleNotify takes as no such event.
std::string parseRAVUEventName(std::string_view value) {
  std::string v = base::AsciiUpper(cutParams(value));
  constexpr std::string_view prefix = "RAVU_EVENT_";
  if (v.size() <= prefix.size() || v.compare(0, prefix.size(), prefix) != 0) return "";
  return base::AsciiLower(v.substr(prefix.size()));
}

// Reduces a source to a bare host for comparing: "[2001:db8::1]:5060" becomes "2001:db8::1". If
// the text does not split into host and port, all of it is taken as the host, and brackets are
// still removed.
std::string sourceHost(const std::string& source) {
  std::string host;
  std::uint16_t port = 0;
  if (!sipstack::SplitHostPort(source, host, port)) host = source;
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  return host;
}

// The lenient counterpart of decodeObject for panel and event notices: a blank, malformed, too
// deeply nested or non-object body becomes an empty object, so the event still reaches the sink.
json decodeBodyMap(std::string_view body) {
  std::string t = config::TrimSpace(body);
  if (t.empty() || !base::JSONNestingWithin(t)) return json::object();
  // With exceptions turned off, a parse failure comes back as a discarded value, tested on the
  // next line.
  json j = json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// Reads the body twice: once into a DOM for the fields, once through numberTexts for the numbers
// as they were written. A field of the wrong type rejects the whole result.
base::Result<core::CTIResult> decodeResult(std::string_view body) {
  auto obj = decodeObject(body);
  if (!obj) return base::Fail(obj.error());
  numberTexts nums;
  std::string t = config::TrimSpace(body);
  json::sax_parse(t, &nums);
  // Reads seq and code, which may arrive as a string or a number. Keeping the written form matters
  // for seq, since deliverCTIResult compares it as text. An absent member or one of another type
  // gives an empty string and no error.
  auto flex = [&](const char* key) -> std::string {
    const json* v = member(*obj, key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) {
      // The member found may be spelt otherwise than `key`.
      for (auto it = obj->begin(); it != obj->end(); ++it)
        if (&*it == v)
          if (auto n = nums.texts.find(it.key()); n != nums.texts.end()) return n->second;
      return v->dump();
    }
    return "";
  };
  fields f{*obj, {}};
  core::CTIResult r;
  r.Seq = flex("seq");
  r.Code = flex("code");
  r.Success = f.flag("success").value_or(false);
  r.Message = f.text("message");
  r.Action = f.text("action");
  // Kept as whatever JSON value it is; absent or null leaves the result's default.
  if (const json* d = f.get("data")) r.Data = *d;
  if (!f.err.empty()) return base::Fail(base::Error::New(f.err));
  return r;
}

json heartbeatBody(const std::string& seq, const std::string& extension, std::chrono::nanoseconds expires,
                   const std::string& agentMode, bool busy, bool isWork, bool leave, const std::string& displayName,
                   const std::string& status) {
  json b = json::object();
  b["seq"] = seq;
  b["extension"] = extension;
  // The cast drops fractions: 90.9 seconds go out as 90.
  b["expires"] = std::chrono::duration_cast<std::chrono::seconds>(expires).count();
  b["agentMode"] = agentMode.empty() ? std::string("none") : agentMode;
  b["isBusy"] = busy;
  b["isWork"] = isWork;
  b["isLeave"] = leave;
  if (!displayName.empty()) b["displayName"] = displayName;
  if (!status.empty()) b["status"] = status;
  return b;
}

json actionBody(const std::string& seq, const std::string& extension, const std::string& action,
                const json& params) {
  json b = json::object();
  b["seq"] = seq;
  b["extension"] = extension;
  b["action"] = action;
  // Parameters become top-level members beside seq and action rather than a nested object.
  // Parameters that are not an object, such as null, add nothing.
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) b[it.key()] = it.value();
  return b;
}

sipstack::Request controlRequest(const config::Account& r, const std::string& event, const std::string& body,
                                 const std::string& userAgent) {
  const registrarAddress at = addressAt(r);
  sipstack::NameAddr from = at.aor;
  // Copied before the tag is set, so only From carries one. A To without a tag is what marks the
  // NOTIFY as lying outside any dialog.
  sipstack::NameAddr to = from;
  from.SetTag(sipstack::NewTag(16));

  sipstack::Request req("NOTIFY", at.ruri);
  req.transport = base::AsciiUpper(at.transport);
  req.Add("From", from.String());
  req.Add("To", to.String());
  req.Add("Event", event);
  req.Add("Subscription-State", "terminated;reason=noresource");
  req.Add("Content-Type", "application/json");
  req.Add("User-Agent", userAgent);
  req.SetBody(body);
  return req;
}

std::string controlDestination(const config::Account& r) { return addressAt(r).dest; }

}  // namespace detail

// ---------------------------------------------------------------------------

ControlChannel::ControlChannel(ControlEnv env) : env_(std::move(env)) {
  // Each NOTIFY's context is derived from this one, so cancelling it ends the waits for responses
  // still in progress.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  life_ = ctx;
  endLife_ = cancel;
}

// The task group's own end (the last member) waits for the tasks left.
ControlChannel::~ControlChannel() { endLife_(); }

// Shuts down in order: cancel the waits, refuse and drop queued notices, then join the tasks and
// the lane. Returns true only if both ended within the timeout.
bool ControlChannel::Close(std::chrono::milliseconds timeout) {
  endLife_();
  {
    std::lock_guard l(noticeMu_);
    noticesClosed_ = true;
    notices_.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = tasks_.Close(timeout);
  // Both joins share one deadline: with a timeout of 500 ms, tasks that took 350 ms leave the lane
  // 150 ms. An overrun gives a negative rest, which is raised to 0 below.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The lane's Close stands first in the expression so that it runs even when the tasks did not
  // end in time.
  return noticeLane_.Close(std::max(left, std::chrono::milliseconds(0))) && ended;
}

void ControlChannel::ownTask(std::function<void()> fn) {
  // A refusal by a closed group is expected during shutdown and is not logged.
  if (!tasks_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); }) && !tasks_.Closed())
    logx::Warn("CTI 后台任务排队失败");
}

// With `here` set the report runs on the calling thread, which keeps notices handled on the lane
// in order. Otherwise it goes to the owner's tasks, or to the channel's own when no spawn hook is
// set.
void ControlChannel::report(std::function<void()> fn, bool here) {
  if (here)
    fn();
  else if (env_.spawn)
    env_.spawn(std::move(fn));
  else
    ownTask(std::move(fn));
}

// ---- sending ----

base::Result<ControlChannel::sent> ControlChannel::startCTINotify(const std::string& event, const std::string& body) {
  std::optional<config::Account> reg = env_.registrar ? env_.registrar() : std::nullopt;
  if (!reg) return base::Fail(errNotRegistered());
  std::shared_ptr<sipstack::Client> client = env_.client ? env_.client() : nullptr;
  if (!client) return base::Fail(errNoClient());
  auto req = detail::controlRequest(*reg, event, body, env_.userAgent);
  // Bounded by responseWait and also ended early by Close, through life_.
  auto [ctx, cancel] = base::Context::WithTimeout(life_, env_.responseWait);
  auto tx = client->TransactionRequest(ctx, std::move(req), {sipstack::WithDestination(detail::controlDestination(*reg))});
  if (!tx) {
    // No `sent` reaches the caller on this path, so the context has to be released here.
    cancel();
    return base::Fail(tx.error());
  }
  // From here the caller must terminate the transaction and call cancel, as both senders below do.
  return sent{*tx, ctx, cancel};
}

base::Status ControlChannel::sendCTINotify(const std::string& event, const std::string& body) {
  auto s = startCTINotify(event, body);
  if (!s) return base::Fail(s.error());
  // Sent once: the outcome of an action comes back as RAVU_RESULT, so
  // neither retransmissions nor the response matter.
  s->tx->Terminate();
  s->cancel();
  return base::Ok();
}

// Blocks the calling thread until a final response, the timeout or Close. Any final status counts
// as a value here, 4xx and 5xx included; judging it is left to the caller.
base::Result<int> ControlChannel::sendCTINotifyWait(const std::string& event, const std::string& body) {
  auto s = startCTINotify(event, body);
  if (!s) return base::Fail(s.error());
  // Releases the transaction and its context on every way out of the switch.
  struct finish {
    sent& s;
    ~finish() {
      s.tx->Terminate();
      s.cancel();
    }
  } guard{*s};
  auto ev = s->tx->WaitFinal(s->ctx, env_.responseWait);
  switch (ev.kind) {
    case sipstack::TxEvent::Response:
      return ev.response->statusCode;
    case sipstack::TxEvent::Timeout:
    case sipstack::TxEvent::Canceled:
      return base::Fail(errNotifyTimeout());
    case sipstack::TxEvent::Ended:
    case sipstack::TxEvent::Closed:
      break;
  }
  return base::Fail(errNoResponse());
}

namespace {

// The numbers an action names (target, member, members) are dialled by the
// server: one that cannot be a SIP user part is refused before anything
// is sent.
base::Status checkActionNumbers(const std::string& action, const json& params) {
  if (!params.is_object()) return base::Ok();
  auto bad = [&](const char* key) {
    return base::Fail(base::Error::New(fmt::format("动作 {} 的参数 {} 包含非法字符", action, key)));
  };
  // Values that are not strings are passed over; only text is checked for characters that cannot
  // be dialled.
  for (const char* key : {"target", "member"}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && !dialTextUsable(it->get_ref<const std::string&>())) return bad(key);
  }
  if (auto it = params.find("members"); it != params.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string() && !dialTextUsable(m.get_ref<const std::string&>())) return bad("members");
  return base::Ok();
}

}  // namespace

// Only one action may be outstanding. A bad number or a busy slot fails at once; after that a seq
// is returned even when encoding or sending fails, and the outcome reaches the sink as a result
// carrying that seq. The sink may hear of it before this method returns.
base::Result<std::string> ControlChannel::SendCTICommand(const std::string& action, const json& params) {
  if (auto st = checkActionNumbers(action, params); !st) {
    logx::Warn("CTI 指令的号码含非法字符，未发送", {{"action", action}, {"err", st.error()}});
    return base::Fail(st.error());
  }
  std::string seq;
  {
    std::lock_guard l(ctiMu_);
    // Checked and taken under one lock, so two simultaneous callers cannot both get the slot.
    if (ctiInFlight_) return base::Fail(core::ErrCTIBusy());
    ctiInFlight_ = true;
    seq = std::to_string(++ctiNextSeq_);
    ctiInFlightSeq_ = seq;
  }
  const std::string extension = env_.extension ? env_.extension() : std::string();
  std::string body;
  try {
    // dump throws on text that is not valid UTF-8.
    body = detail::actionBody(seq, extension, action, params).dump();
  } catch (const std::exception& e) {
    // Frees the slot as well as reporting; returning without it would leave later actions refused
    // as busy.
    deliverCTIResult(core::CTIResult{seq, false, "ENCODE", e.what(), action, nullptr});
    return seq;
  }
  if (auto st = sendCTINotify("RAVU_ACTION", body); !st) {
    logx::Warn("CTI 指令发送失败", {{"action", action}, {"seq", seq}, {"err", st.error()}});
    deliverCTIResult(core::CTIResult{seq, false, "SEND", st.error().Message(), action, nullptr});
    return seq;
  }
  // A result that arrives first makes the timer's delivery a no-op.
  bool timed = tasks_.After(env_.resultWait, [this, seq, action](std::stop_token) {
    if (life_->Done()) return;  // the channel is going away
    deliverCTIResult(core::CTIResult{seq, false, "TIMEOUT", "等待 CTI 结果超时", action, nullptr});
  });
  // On a closed group the timer is refused because the channel is shutting down, and no result is
  // made up then.
  if (!timed && !tasks_.Closed()) {
    // Without its timer the action would hold the slot for good.
    logx::Warn("CTI 结果等待计时未能启动", {{"action", action}, {"seq", seq}});
    deliverCTIResult(core::CTIResult{seq, false, "TIMEOUT", "等待 CTI 结果超时", action, nullptr});
  }
  return seq;
}

// Uses its own counter and leaves the action slot alone, so heartbeats and actions do not hold
// each other up. It waits for the SIP response, because that is how a server without NOTIFY
// support is noticed.
base::Status ControlChannel::SendHeartbeat(const std::string& agentMode, bool busy, const std::string& displayName,
                                           const std::string& status, bool isWork, bool leave,
                                           std::chrono::nanoseconds expires) {
  std::string seq;
  {
    std::lock_guard l(ctiMu_);
    seq = std::to_string(++ctiHeartbeatSeq_);
  }
  const std::string extension = env_.extension ? env_.extension() : std::string();
  std::string body;
  try {
    body = detail::heartbeatBody(seq, extension, expires, agentMode, busy, isWork, leave, displayName, status).dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  auto code = sendCTINotifyWait("RAVU_HEARTBEAT", body);
  if (!code) return base::Fail(code.error());
  // Only 200 counts, so even a 202 ends as ErrCTIUnsupported. A missing response was returned
  // above under its own error, which lets the caller tell silence from a refusal.
  if (*code == 200) return base::Ok();
  logx::Warn("RAVU_HEARTBEAT 的 SIP 响应不是 200，服务端不支持 NOTIFY", {{"status", *code}});
  return base::Fail(core::ErrCTIUnsupported());
}

// Server results, timeouts and local failures all end here, and the first one for the current seq
// wins.
void ControlChannel::deliverCTIResult(core::CTIResult result, bool here) {
  {
    std::lock_guard l(ctiMu_);
    // Drops a result for an action already settled, or one whose seq is not the current one: if 7
    // timed out and 8 is waiting, a late 7 changes nothing.
    if (!ctiInFlight_ || ctiInFlightSeq_ != result.Seq) return;
    ctiInFlight_ = false;
    ctiInFlightSeq_.clear();
  }
  // The lock is released by now, so a sink called on this thread can start the next action from
  // its callback without deadlock.
  auto sink = env_.sink;
  report(
      [sink, result = std::move(result)] {
        if (sink) sink->OnCTIResult(result);
      },
      here);
}

// ---- receiving ----

bool ControlChannel::FromServer(const std::string& source) {
  const std::string host = detail::sourceHost(source);
  if (host.empty()) return false;
  ControlSenders s = env_.senders ? env_.senders() : ControlSenders{};
  // Once peers are known they alone decide, by exact text, and no name is resolved.
  if (!s.peers.empty()) return s.peers.count(host) > 0;
  // No REGISTER answered yet: the registrars' own addresses.
  std::vector<std::string> names;
  for (const auto& r : s.registrars) {
    std::string n = config::TrimSpace(r.Server);
    // Registrars that share a server are looked up once.
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  for (const auto& n : names) {
    auto addrs = env_.resolve ? env_.resolve(n) : systemResolve(n);
    if (!addrs) {
      logx::Warn("无法解析注册服务器地址，控制通知来源未校验", {{"server", n}, {"err", addrs.error()}});
      // A name that cannot be resolved ends the check with a refusal; the names after it are not
      // tried.
      return false;
    }
    for (const auto& a : *addrs)
      if (sameAddress(a, host)) return true;
  }
  return false;
}

void ControlChannel::handleCTIResult(const std::string& body, bool here) {
  auto r = detail::decodeResult(body);
  if (!r) {
    logx::Warn("RAVU_RESULT 正文不是合法 JSON，忽略", {{"err", r.error()}, {"body", body}});
    // The waiting action keeps its slot until a readable result or its timer settles it.
    return;
  }
  deliverCTIResult(std::move(*r), here);
}

// For callers outside the notice lane: the notice is examined on this thread, while reports to the
// sink are handed to other tasks.
void ControlChannel::HandleNotify(const sipstack::Request& req) { handleNotify(req, false); }

// Answers the NOTIFY straight away and leaves the work to the lane, so a slow sink or name lookup
// does not delay the SIP response. `answer` is called exactly once, with 200 or 503.
void ControlChannel::Receive(const sipstack::Request& req, const std::function<void(int status)>& answer) {
  bool queued = false;
  {
    std::lock_guard l(noticeMu_);
    // The limit bounds memory when notices arrive faster than the lane handles them.
    if (!noticesClosed_ && notices_.size() < kMaxQueuedNotices) {
      notices_.push_back(req);
      queued = true;
    }
  }
  if (!queued) {
    logx::Warn("控制通知排队已满或通道已关闭，回复 503", {{"callId", req.CallID()}});
    answer(503);
    return;
  }
  // Queued before the answer: the server sends its next NOTIFY only after
  // this one's 200, so the queue holds them in the order they were sent.
  answer(200);
  // A refused post means no job will come to take the entry, so the queue is emptied.
  if (!noticeLane_.Post([this] { nextNotice(); })) {
    std::lock_guard l(noticeMu_);
    notices_.clear();
  }
}

// One job per queued NOTIFY; each takes the oldest.
void ControlChannel::nextNotice() {
  // Taken out under the lock but handled after it, so Receive can go on queuing meanwhile.
  std::optional<sipstack::Request> req;
  {
    std::lock_guard l(noticeMu_);
    // Possible when Close emptied the queue after this job was posted.
    if (notices_.empty()) return;
    req = std::move(notices_.front());
    notices_.pop_front();
  }
  if (life_->Done()) return;
  handleNotify(*req, true);
}

// Checks the sender before looking at the body, then turns the event into a panel or RAVU event, a
// CTI result or a remote command. Events it does not know are logged and dropped.
void ControlChannel::handleNotify(const sipstack::Request& req, bool here) {
  auto header = req.Event();
  if (!header) return;
  const std::string event = cutParams(*header);
  if (event.empty()) return;

  // The address noted on the request is preferred; the top Via, which the sender writes itself, is
  // used only when there is none.
  std::string source = req.source;
  if (source.empty())
    if (auto via = req.TopVia()) source = via->SentBy();
  if (!FromServer(source)) {
    logx::Warn("收到非注册服务器发来的控制通知，已忽略", {{"event", event}, {"source", source}});
    return;
  }

  auto sink = env_.sink;
  const std::string& body = req.Body();
  // The body is decoded while the closure is being built, so a report that runs later does not
  // refer to the request, which may be gone by then.
  auto toSink = [&](std::string name) {
    report(
        [sink, name = std::move(name), data = detail::decodeBodyMap(body)] {
          if (sink) sink->OnRAVUEvent(name, data);
        },
        here);
  };
  // Tried before the fixed names, which lack the "RAVU_EVENT_" prefix and so give an empty name
  // here.
  if (auto name = detail::parseRAVUEventName(event); !name.empty()) return toSink(std::move(name));

  const std::string up = base::AsciiUpper(event);
  if (up == "RAVU_CALL_PANEL_UPDATED") return toSink("call_panel_updated");
  if (up == "RAVU_CONFERENCE_PANEL_UPDATED") return toSink("conference_panel_updated");
  if (up == "RAVU_UNSUPPORTED") return toSink("unsupported");
  if (up == "RAVU_RESULT") return handleCTIResult(body, here);

  core::RemoteCommand cmd;
  if (up == "RAVU_DIAL") {
    auto obj = decodeObject(body);
    std::string err = obj ? std::string() : obj.error().Message();
    core::RemoteCommand c;
    if (obj) {
      fields f{*obj, {}};
      c.DestNo = f.text("destNo");
      c.WithVideo = f.flag("withVideo").value_or(false);
      err = f.err;
    }
    // An unreadable body or a field of the wrong type drops the command. A missing destNo is no
    // error here and is passed on as an empty number.
    if (!err.empty()) {
      logx::Warn("RAVU_DIAL 正文不是合法 JSON，忽略", {{"err", err}});
      return;
    }
    cmd = std::move(c);
    // Set after the move, which replaces every field of cmd.
    cmd.Kind = "dial";
  } else if (up == "RAVU_ANSWER") {
    cmd.Kind = "answer";
    // The body is optional here: a blank one means answer without video.
    if (!config::TrimSpace(body).empty()) {
      auto obj = decodeObject(body);
      std::string err = obj ? std::string() : obj.error().Message();
      if (obj) {
        fields f{*obj, {}};
        cmd.WithVideo = f.flag("withVideo").value_or(false);
        err = f.err;
      }
      if (!err.empty()) {
        logx::Warn("RAVU_ANSWER 正文不是合法 JSON，忽略", {{"err", err}});
        return;
      }
    }
  } else if (up == "RAVU_HANGUP") {
    cmd.Kind = "hangup";
  } else if (up == "RAVU_SET_AUTOANSWER") {
    auto obj = decodeObject(body);
    std::string err = obj ? std::string() : obj.error().Message();
    std::optional<bool> on;
    if (obj) {
      fields f{*obj, {}};
      on = f.flag("autoAnswer");
      err = f.err;
    }
    // Covers an unreadable body, a missing flag and one that is not a boolean; the logged error is
    // empty when the flag was merely absent.
    if (!on) {
      logx::Warn("RAVU_SET_AUTOANSWER 缺少 autoAnswer 参数，忽略", {{"err", err}});
      return;
    }
    cmd.Kind = "autoanswer";
    cmd.AutoAnswer = on;
  } else if (up == "RAVU_UNREGISTER") {
    cmd.Kind = "unregister";
    auto obj = decodeObject(body);
    std::string err = obj ? std::string() : obj.error().Message();
    if (obj) {
      fields f{*obj, {}};
      cmd.Reason = f.text("reason");
      cmd.Agent = f.text("agent");
      err = f.err;
    }
    // Unlike a dial command, this one still goes ahead on a bad body, with whatever fields could
    // be read.
    if (!err.empty())
      logx::Warn("RAVU_UNREGISTER 正文不是合法 JSON，按空原因处理", {{"err", err}, {"body", config::TrimSpace(body)}});
  } else if (event == "RAVU_HEARTBEAT" || event == "RAVU_ACTION") {
    logx::Debug("收到发往 CTI 的反向事件被服务端回环，忽略", {{"event", event}, {"from", source}});
    return;
  } else {
    logx::Debug("入向 NOTIFY 不是已知控制事件，忽略", {{"event", event}});
    return;
  }
  report(
      [sink, cmd = std::move(cmd)] {
        if (sink) sink->OnRemoteCommand(cmd);
      },
      here);
}

// ---------------------------------------------------------------------------
// The Phone's channel: its hooks read the Phone's fields under mu_ (one at a
// time, never with ctiMu_) and hand reports to the Phone's own tasks, which
// Close joins.

std::unique_ptr<ControlChannel> Phone::newControlChannel() {
  // The hooks hold a plain pointer to the Phone, so the channel must not outlive it.
  ControlEnv env;
  // The sink and user agent are copied once here, whereas the hooks below look up the client,
  // registrar and extension each time they are called.
  env.sink = sink_;
  env.userAgent = userAgent_;
  env.client = [this] { return client_; };
  env.registrar = [this] { return reg_->Choose(); };
  env.extension = [this] { return reg_->Account().Account_; };
  env.senders = [this] {
    auto s = reg_->Senders();
    return ControlSenders{std::move(s.peers), std::move(s.registrars)};
  };
  env.spawn = [this](std::function<void()> fn) { startTask(std::move(fn)); };
  return std::make_unique<ControlChannel>(std::move(env));
}

}  // namespace sip
