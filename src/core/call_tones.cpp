/*
 * Turns the events of a call into tones and a failure reason into display text. FollowCallTones
 * pops events from a subscription and hands them to one CallTones, whose OnEvent picks the tone by
 * event name and remembers the active call and the ringback between events. An incoming, dialing
 * or established event makes its call the active one, and a ringing event counts only for that
 * call. At the end of a call the number leading the reason decides between the busy and the
 * hang-up tone.
 */
#include "core/call_tones.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "logx/log.h"

namespace core {

using nlohmann::json;

namespace {

std::string text(const json& d, const char* key) {
  if (!d.is_object()) return "";
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const json& d, const char* key) {
  if (!d.is_object()) return false;
  auto it = d.find(key);
  return it != d.end() && it->is_boolean() && it->get<bool>();
}

// The call snapshot's auto-answer mark: an answered-at-once call never rings.
bool autoAnswered(const json& d) {
  if (!d.is_object()) return false;
  auto it = d.find("call");
  return it != d.end() && flag(*it, "autoAnswer");
}

}  // namespace

// "486 Busy Here" yields three digits followed by a space and becomes "486 对方忙". "4040" has a
// fourth digit and "200 OK" is below 300, so both come back unchanged.
std::string CallFailureText(const std::string& reason) {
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
  for (const auto& [c, t] : kTexts)
    if (c == code) return fmt::format("{} {}", code, t);
  // A code without a text of its own gets that of its range: 499 becomes "499 呼叫被拒绝".
  const char* cls = code < 400 ? "呼叫被转向" : code < 500 ? "呼叫被拒绝" : code < 600 ? "服务器错误" : "对方拒绝";
  return fmt::format("{} {}", code, cls);
}

bool IsBusyReason(const std::string& reason) {
  std::size_t i = 0;
  int code = 0;
  // Nine digits at most keep the number within a 32-bit int. "4860" reads as 4860 and is not busy.
  while (i < reason.size() && i < 9 && std::isdigit(static_cast<unsigned char>(reason[i]))) {
    code = code * 10 + (reason[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  return code == 486 || code == 600;
}

void CallTones::OnEvent(const std::string& name, const json& d) {
  const std::string id = text(d, "callId");
  const bool known = d.is_object() && d.contains("call") && d["call"].is_object();
  if (name == "call.incoming") {
    if (!known) return;
    active_ = id;
    if (!autoAnswered(d)) player_.PlayRing();
  } else if (name == "call.dialing") {
    if (known) active_ = id;
  } else if (name == "call.ringing") {
    // With no active call active_ is empty, so an event without an ID would match it if not turned
    // away first.
    if (id.empty() || id != active_) return;
    const bool early = flag(d, "earlyMedia");
    // ringbackOn_ keeps a repeated ringing report from starting the loop again.
    if (!early && !ringbackOn_) {
      ringbackOn_ = true;
      logx::Info("无早期媒体，播放本地回铃音");
      player_.PlayRingback();
    } else if (early && ringbackOn_) {
      ringbackOn_ = false;
      logx::Info("对端已下发早期媒体，停止本地回铃音");
      player_.StopRing();
    }
  } else if (name == "call.established") {
    if (!known) return;
    active_ = id;
    ringbackOn_ = false;
    if (!autoAnswered(d)) player_.StopRing();
  } else if (name == "call.failed" || name == "call.terminated") {
    if (id == active_) active_.clear();
    ringbackOn_ = false;
    player_.StopRing();
    const std::string reason = text(d, "reason");
    if (IsBusyReason(reason)) {
      logx::Info("对端忙，播放遇忙音", {{"reason", reason}});
      player_.PlayBusy();
    } else {
      player_.PlayHangup();
    }
  }
}

void FollowCallTones(const Subscription& sub, TonePlayer& player, std::stop_token st) {
  CallTones tones(player);
  while (auto ev = sub->Pop(st)) {
    if (ev->Data) tones.OnEvent(ev->Name, *ev->Data);
  }
}

}  // namespace core
