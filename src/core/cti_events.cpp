// The call-centre event state machine: RAVU_EVENT_ messages from the server
// change the agent state, the server panels or the call-centre state of the
// active call, and may end the local call.
//
// Every message arrives on a task of its own, concurrently and out of order.
// The active call, the own number and the pre-event copy are read first;
// the transition itself holds mu_ only while the stored call is changed.
// Publishing and hang-ups happen with no lock held.

#include <algorithm>

#include "base/text.h"
#include "core/app.h"
#include "config/normalize.h"
#include "core/cti_internal.h"
#include "logx/log.h"

namespace core {

using nlohmann::json;

std::string lowerTrimmed(const std::string& s) { return base::AsciiLower(config::TrimSpace(s)); }

// A missing key and an empty string look the same to callers, and a numeric id such as {"callId":
// 7} also reads as empty.
std::string strOf(const json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
bool boolOf(const json& body, const char* key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  // The type test must come before get<bool>(), which throws on any other type; the string "true"
  // and the number 1 therefore read as false.
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

bool sameNumber(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  auto na = NormalizeNumber(a);
  // Two texts that both normalize to nothing must not count as the same number, hence the extra
  // test on na.
  return !na.empty() && na == NormalizeNumber(b);
}

std::string callFailedText(const std::string& reason) {
  if (reason.empty()) return "呼叫失败";
  if (reason == "cancel") return "呼叫已取消";
  if (reason == "refuse") return "呼叫未接通";
  if (reason == "takeover") return "呼叫被代接";
  // An unknown reason is shown to the user as received: "busy" gives 呼叫失败（busy）. The result is
  // never empty, so publishCTIFailed does not drop it.
  return "呼叫失败（" + reason + "）";
}
std::string consultFailedText(const std::string& reason) {
  if (reason.empty()) return "咨询失败";
  if (reason == "cancel") return "咨询已取消";
  if (reason == "refuse") return "咨询未接通";
  if (reason == "fail") return "咨询已取消";
  // "takeover" has no wording of its own here, unlike in callFailedText, and ends up in this
  // general form.
  return "咨询失败（" + reason + "）";
}

namespace {

// Assigning this value over a state drops everything else in it: the RavuCallID, parties, phases,
// members, first-seen times and failNoticed.
CTIState twoPartyReset() {
  CTIState st;
  st.TalkState = "twoParty";
  return st;
}

// A state that no event has touched yet has an empty TalkState and counts as two-party.
bool twoPartyOrEmpty(const CTIState& st) { return st.TalkState.empty() || st.TalkState == "twoParty"; }

// Overwrites the parties even with empty values, so nothing of an earlier event survives; only
// SkillGroup stays when the body names none.
void fillCallFields(CTIState& st, const json& body, const char* phase) {
  st.RavuCallID = strOf(body, "callId");
  st.CallerNo = strOf(body, "callerNo");
  st.CallerName = strOf(body, "callerName");
  st.CalledNo = strOf(body, "calledNo");
  st.CalledName = strOf(body, "calledName");
  st.Agent = strOf(body, "agent");
  st.AgentName = strOf(body, "agentName");
  if (auto sg = strOf(body, "skillGroup"); !sg.empty()) st.SkillGroup = sg;
  st.CallPhase = phase;
}

// The field is kept when the new value is empty; a non-empty value replaces whatever was there.
void keepIfEmpty(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

bool callLifecycleEvent(const std::string& w) {
  return w == "call_ringing" || w == "call_started" || w == "call_incoming" || w == "call_connected";
}

}  // namespace

void applyRAVUEvent(CTIState& st, const std::string& w, const json& body, const std::string& own) {
  const std::string callId = strOf(body, "callId");
  if (w == "call_started") {
    // Starts afresh even when the callId is unchanged, unlike the ringing branch below.
    st = twoPartyReset();
    fillCallFields(st, body, "dialing");
  } else if (w == "call_ringing" || w == "call_incoming") {
    // Only another call's ringing wipes the state. With "A" stored in a threeWay state, ringing
    // for "B" resets to twoParty and fills in the new parties, while ringing for "A" leaves the
    // three-way panel standing.
    if (callId != st.RavuCallID) st = twoPartyReset();
    if (twoPartyOrEmpty(st)) {
      st.TalkState = "twoParty";
      fillCallFields(st, body, "ringing");
    } else {
      st.RavuCallID = callId;
    }
  } else if (w == "call_connected") {
    // There is no reset here for a different callId: a consult, monitor, three-way or conference
    // state survives and just takes over the new id, against which later call_finished events are
    // compared.
    if (twoPartyOrEmpty(st)) {
      st.TalkState = "twoParty";
      fillCallFields(st, body, "talking");
    } else {
      st.RavuCallID = callId;
    }
  } else if (w == "consult_started" || w == "consult_ringing" || w == "consult_connected") {
    const std::string consulter = strOf(body, "consulter");
    // A follow-up event may omit the consulter. If consult_started named 8001 and own is 8001, a
    // consult_ringing without a consulter still counts as ours, because the stored state is
    // already "consult" with that consulter.
    bool self = sameNumber(consulter, own) ||
                (consulter.empty() && st.TalkState == "consult" && sameNumber(st.Consulter, own));
    // The agent being consulted, or one who cannot be matched, keeps an ordinary two-party view
    // with a flag. Within this function only a reset clears that flag.
    if (!self) {
      st.TalkState = "twoParty";
      st.ConsultInProgress = true;
      return;
    }
    st.TalkState = "consult";
    // Later consult events may leave out names that an earlier one gave, so empty values must not
    // erase them.
    keepIfEmpty(st.Consulter, consulter);
    keepIfEmpty(st.Consultee, strOf(body, "consultee"));
    keepIfEmpty(st.ConsulterName, strOf(body, "consulterName"));
    keepIfEmpty(st.ConsulteeName, strOf(body, "consulteeName"));
    st.ConsultPhase = w == "consult_started" ? "dialing" : w == "consult_ringing" ? "ringing" : "talking";
  } else if (w == "consult_failed" || w == "consult_finished" || w == "monitor_intercept" ||
             w == "three_way_finished" || w == "conference_finished") {
    // The reset also empties RavuCallID, so callByCTICallID cannot find this call until another
    // event supplies an id.
    st = twoPartyReset();
  } else if (w == "monitor_started") {
    st.TalkState = "monitor";
    st.Monitor = strOf(body, "monitor");
    st.Target = strOf(body, "target");
    st.MonitorName = strOf(body, "monitorName");
    st.TargetName = strOf(body, "targetName");
    st.MonitorPhase = "listening";
    st.CallerNo = strOf(body, "callerNo");
    st.CallerName = strOf(body, "callerName");
    st.CalledNo = strOf(body, "calledNo");
    st.CalledName = strOf(body, "calledName");
  } else if (w == "monitor_whisper") {
    // The parties are left as monitor_started stored them; only the phase moves on.
    st.TalkState = "monitor";
    st.MonitorPhase = "whisper";
  } else if (w == "three_way_started") {
    st.TalkState = "threeWay";
    st.Owner = strOf(body, "owner");
    st.OwnerName = strOf(body, "ownerName");
    st.FirstParty = strOf(body, "firstParty");
    st.FirstPartyName = strOf(body, "firstPartyName");
    st.SecondParty = strOf(body, "secondParty");
    st.SecondPartyName = strOf(body, "secondPartyName");
    st.ThirdParty = strOf(body, "thirdParty");
    st.ThirdPartyName = strOf(body, "thirdPartyName");
    // The consultation has turned into the three-way call. A leftover ConsultPhase of "ringing"
    // would make OnRAVUEvent announce a failed consultation on a later consult_finished.
    st.Consulter.clear();
    st.ConsulterName.clear();
    st.Consultee.clear();
    st.ConsulteeName.clear();
    st.ConsultPhase.clear();
  } else if (w == "conference_started") {
    st.TalkState = "conference";
    st.ConfID = strOf(body, "confId");
    st.Owner = strOf(body, "owner");
    st.OwnerName = strOf(body, "ownerName");
    st.Members.clear();
  } else if (w == "conference_member_changed" || w == "conference_members_changed") {
    st.TalkState = "conference";
    st.ConfID = strOf(body, "confId");
    st.Owner = strOf(body, "owner");
    keepIfEmpty(st.OwnerName, strOf(body, "ownerName"));
    if (body.is_object()) {
      auto it = body.find("members");
      // Without a members array the previous list stays; an empty array empties it. Entries that
      // are not objects are skipped.
      if (it != body.end() && it->is_array()) {
        st.Members.clear();
        for (const auto& m : *it) {
          if (!m.is_object()) continue;
          st.Members.push_back(
              {strOf(m, "telNo"), strOf(m, "displayName"), strOf(m, "state"), strOf(m, "skillGroup")});
        }
      }
    }
  }
  // Any other word (also "conference_member_removed"): no change.
}

namespace {

// (number, name) of the far end the body names, seen from this agent.
std::pair<std::string, std::string> callPeerOf(const json& body, const std::string& own) {
  auto agent = strOf(body, "agent");
  auto callerNo = strOf(body, "callerNo");
  auto calledNo = strOf(body, "calledNo");
  // The agent role is tested first. With own and agent 8001 and caller 9001, the peer is 9001; if
  // 8001 is also the caller, the next test picks the called party instead. An unknown own number
  // matches nothing and gives an empty pair.
  if (sameNumber(agent, own) && !sameNumber(callerNo, own)) return {callerNo, strOf(body, "callerName")};
  if (sameNumber(callerNo, own)) return {calledNo, strOf(body, "calledName")};
  if (sameNumber(calledNo, own)) return {callerNo, strOf(body, "callerName")};
  return {};
}

}  // namespace

void applyCallPeer(Call& c, const std::string& own, const json& body) {
  auto [number, name] = callPeerOf(body, own);
  if (number.empty() || name.empty()) return;
  // The name is taken only if its number is the call's current Remote or Remote is still unknown;
  // Remote itself is never changed here.
  if (c.Remote.empty() || sameNumber(number, c.Remote)) c.PeerName = name;
}

void applyConsultTransfer(Call& c, const std::string& own, const json& body) {
  c.CTI = twoPartyReset();
  c.Consult = false;
  std::string number = strOf(body, "calledNo");
  std::string name = strOf(body, "calledName");
  auto callerNo = strOf(body, "callerNo");
  // The called party is the default, but a caller other than this agent wins. With own 8003,
  // caller 9001 and called 8002, the new Remote is 9001; if the caller is 8003 itself, it is 8002.
  if (!callerNo.empty() && !sameNumber(callerNo, own)) {
    number = callerNo;
    name = strOf(body, "callerName");
  }
  // With no number the old peer stays. Otherwise the name is replaced even by an empty one, since
  // the old name belongs to somebody else.
  if (!number.empty()) {
    c.Remote = number;
    c.RemoteName = name;
    c.PeerName = name;
  }
}

void applyThreeWayFinished(Call& c, const std::string& own, const json& body) {
  auto agent = strOf(body, "agent");
  auto callerNo = strOf(body, "callerNo");
  auto calledNo = strOf(body, "calledNo");
  std::string remaining;
  if (sameNumber(agent, own)) {
    remaining = callerNo;
  } else if (sameNumber(callerNo, own)) {
    remaining = calledNo;
  } else if (sameNumber(calledNo, own)) {
    remaining = callerNo;
  }
  // Reached when own fits no role or the chosen role has no number: take the first of caller and
  // called that is not this agent.
  if (remaining.empty()) {
    if (!callerNo.empty() && !sameNumber(callerNo, own)) {
      remaining = callerNo;
    } else if (!calledNo.empty() && !sameNumber(calledNo, own)) {
      remaining = calledNo;
    }
  }
  // Must run before applyRAVUEvent, whose reset wipes the state this name is looked up in.
  auto name = c.CTI.NameOf(remaining);
  applyRAVUEvent(c.CTI, "three_way_finished", body, own);
  c.Consult = false;
  // If the remaining party is already the Remote, its known names are kept.
  if (!remaining.empty() && !sameNumber(remaining, c.Remote)) {
    c.Remote = remaining;
    c.RemoteName = name;
    c.PeerName = name;
  }
}

void stampPanelTimes(CTIState& st, const std::string& w, TimePoint now) {
  auto stamp = [&](TimePoint& t) {
    // A zero time means not yet stamped, so repeated events keep the first time until a reset
    // clears it.
    if (t == TimePoint{}) t = now;
  };
  if (w == "consult_started") {
    stamp(st.consultAt);
  } else if (w == "monitor_started") {
    stamp(st.monitorAt);
  } else if (w == "three_way_started") {
    stamp(st.threeWayAt);
  } else if (w == "conference_started") {
    stamp(st.conferenceAt);
    // Member times belong to one conference and start anew with the next conference_started.
    st.memberAt.clear();
  } else if (w == "conference_member_changed" || w == "conference_members_changed") {
    stamp(st.conferenceAt);
    // try_emplace keeps the time of a number already listed, so a repeated member list does not
    // restart anyone's time.
    for (const auto& m : st.Members) st.memberAt.try_emplace(m.TelNo, now);
  }
}

// ---- the App's side ----

std::optional<Call> App::callByCTICallID(const std::string& ravuCallId) const {
  // Calls that never received a server id store an empty one, so an empty search text would match
  // the wrong call.
  if (ravuCallId.empty()) return std::nullopt;
  std::shared_lock lk(mu_);
  for (const auto& id : callOrder_) {
    auto it = calls_.find(id);
    if (it != calls_.end() && it->second.CTI.RavuCallID == ravuCallId) return it->second;
  }
  return std::nullopt;
}

void App::publishCTIFailed(const std::string& callId, const std::string& kind, const std::string& reason,
                           const std::string& message) {
  if (message.empty()) return;
  logx::Info("CTI 话务失败", {{"kind", kind}, {"reason", reason}, {"message", message}, {"callId", callId}});
  bus_->Publish("cti.failed", json{{"callId", callId}, {"kind", kind}, {"reason", reason}, {"message", message}});
}

void App::hangupLater(const std::string& callId, const char* failureLog) {
  // The event handler does not wait for the hang-up, which reports OnTerminated on the thread that
  // calls it. failureLog is captured as a bare pointer, so pass string literals only.
  spawn([this, callId, failureLog] {
    auto st = Hangup(callId);
    if (!st) logx::Debug(failureLog, {{"err", st.error()}});
  });
}

void App::OnRAVUEvent(const std::string& event, const json& rawBody) {
  static const json kEmpty = json::object();
  // Everything below may treat body as an object; any other JSON reads as having no fields.
  const json& body = rawBody.is_object() ? rawBody : kEmpty;

  if (event == "unsupported") {
    auto reason = strOf(body, "reason");
    handleCTIUnsupported(reason.empty() ? std::string("服务端下发 RAVU_UNSUPPORTED")
                                        : "RAVU_UNSUPPORTED（" + reason + "）");
    return;
  }
  if (event == "agent_online") {
    auto mode = normalizeAgentMode(strOf(body, "agentMode"));
    // Mode "none" counts as being offline, even though the event says online; a missing mode is
    // normalized to "normal" and goes online.
    if (mode == "none") {
      goOffline();
      return;
    }
    setAgentOnline(true, strOf(body, "displayName"), mode, boolOf(body, "isBusy"), boolOf(body, "isWork"),
                   boolOf(body, "isLeave"));
    auto s = lowerTrimmed(strOf(body, "status"));
    auto local = callStatus();
    if (!s.empty() && s != local) {
      logx::Info("CTI 记录的话机状态与本地不一致，立即补发心跳", {{"ctiStatus", s}, {"localStatus", local}});
      // Runs as its own task because a heartbeat waits for its response.
      spawn([this] { sendHeartbeatOnce(); });
    }
    return;
  }
  if (event == "agent_offline") {
    goOffline();
    return;
  }
  if (event == "call_panel_updated") {
    applyServerCallPanel(body);
    return;
  }
  if (event == "conference_panel_updated") {
    applyServerConferencePanel(body);
    return;
  }
  // Agent and panel events must be handled above this test, which drops everything else once the
  // server supplies the panels.
  if (serverPanelsActive()) {
    logx::Debug("已使用服务端面板，忽略旧话务事件", {{"event", event}});
    return;
  }

  std::optional<Call> active;
  {
    std::shared_lock lk(mu_);
    // A copy, so it can be read after the lock is released; changes to the stored call go through
    // updateCall by id.
    active = activeCallLocked();
  }
  if (!active) {
    if (event == "call_finished") {
      logx::Debug("通话已结束，忽略迟到的结束事件", {{"event", event}});
    } else if (event == "call_failed") {
      auto c = callByCTICallID(strOf(body, "callId"));
      bool first = false;
      if (c) {
        // Claim the notice under the lock so that two late copies of the
        // same event cannot both announce it.
        updateCall(c->ID, [&](Call& stored) {
          first = !stored.CTI.failNoticed;
          stored.CTI.failNoticed = true;
        });
      }
      // Still false when no stored call has this id, so c is only dereferenced below when it holds
      // a call.
      if (!first) {
        logx::Debug("通话已结束，忽略迟到的失败事件", {{"event", event}});
      } else {
        auto reason = strOf(body, "reason");
        logx::Info("通话已结束，补发失败提示", {{"reason", reason}, {"callId", c->ID}});
        publishCTIFailed(c->ID, "call", reason, callFailedText(reason));
      }
    } else {
      logx::Warn("收到 RAVU_EVENT 但当前无活动通话，忽略", {{"event", event}});
    }
    return;
  }

  const std::string own = ownNumber();
  const Call& a = *active;

  if (event == "call_finished" || event == "call_failed") {
    auto callId = strOf(body, "callId");
    // Ids are compared only when both are known: "B" is ignored while "A" is current, but an event
    // without a callId applies to the active call.
    if (!callId.empty() && !a.CTI.RavuCallID.empty() && callId != a.CTI.RavuCallID) {
      logx::Warn("收到其它话务的 CALL_FINISHED/CALL_FAILED，忽略",
                 {{"event", event}, {"callId", callId}, {"current", a.CTI.RavuCallID}});
      return;
    }
    auto reason = strOf(body, "reason");
    logx::Info("收到通话结束事件，挂断本端", {{"event", event}, {"reason", reason}, {"callId", a.ID}});
    if (event == "call_failed") {
      publishCTIFailed(a.ID, "call", reason, callFailedText(reason));
      // A second call_failed arriving after the hang-up takes the no-active-call path above, where
      // this mark keeps it silent.
      updateCall(a.ID, [](Call& stored) { stored.CTI.failNoticed = true; });
    }
    hangupLater(a.ID, "通话结束事件后挂断失败（可能已结束）");
    return;
  }
  // Only the transferring agent leaves; on any other agent the event goes on to
  // applyConsultTransfer.
  if (event == "consult_transfer" && sameNumber(strOf(body, "transferor"), own)) {
    logx::Info("咨询转移完成，转移方挂断本通话", {{"callId", a.ID}, {"self", own}});
    hangupLater(a.ID, "转移完成后挂断通话失败（可能已被服务端挂断）");
    return;
  }
  if (event == "conference_member_removed") {
    auto member = strOf(body, "member");
    if (member.empty()) member = strOf(body, "telNo");
    // An event naming nobody is taken to mean this agent, and so ends the local call further down.
    if (!member.empty() && !sameNumber(member, own)) {
      logx::Warn("收到他人的会议成员退出事件，忽略", {{"member", member}, {"self", own}});
      return;
    }
  }

  // Taken from the copy because consult_finished resets the phase before it is needed below.
  const std::string phaseBefore = a.CTI.ConsultPhase;
  const auto now = Clock::now();
  bool stillThere = updateCall(a.ID, [&](Call& c) {
    if (event == "consult_transfer") {
      applyConsultTransfer(c, own, body);
    } else if (event == "three_way_finished") {
      applyThreeWayFinished(c, own, body);
    } else {
      applyRAVUEvent(c.CTI, event, body, own);
      if (callLifecycleEvent(event)) applyCallPeer(c, own, body);
    }
    // Comes after the transition, which fills the member list read here and whose resets would
    // wipe the new times.
    stampPanelTimes(c.CTI, event, now);
  });
  // The call went away after the copy was taken, so there is nothing to publish or hang up.
  if (!stillThere) return;
  logx::Info("应用 RAVU_EVENT", {{"event", event}, {"callId", a.ID}});
  publishCall("cti.state", a.ID);

  if (event == "consult_failed") {
    auto reason = strOf(body, "reason");
    publishCTIFailed(a.ID, "consult", reason, consultFailedText(reason));
  } else if (event == "consult_finished") {
    // Ending while still dialing or ringing means the consultation was never answered; from
    // "talking" it is a normal end and gives no notice.
    if (phaseBefore == "dialing") {
      publishCTIFailed(a.ID, "consult", "", "咨询失败");
    } else if (phaseBefore == "ringing") {
      publishCTIFailed(a.ID, "consult", "", "咨询未接通");
    }
  }
  if (event == "conference_finished" || event == "conference_member_removed") {
    hangupLater(a.ID, "退出会议后挂断通话失败（可能已被服务端挂断）");
  }
}

}  // namespace core
