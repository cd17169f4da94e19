// Panels pushed by the call-centre server. From the first one on, they are
// what PanelState answers and they drive the active call's call-centre
// state, until a call terminates or fails (clearServerPanelsLocked).
//
// Each panel message arrives on a task of its own. mu_ is held only to
// store panels or change the call's state; conversions (address-book
// lookups, the agent's name) run without it; events are published and the
// hang-up started with no lock held.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "config/normalize.h"
#include "core/app.h"
#include "core/cti_internal.h"
#include "logx/log.h"

namespace core {

using nlohmann::json;

namespace {

// ---- lenient decoding of panel bodies ----
// A key matches exactly or, failing that, without regard to case. A member
// of the wrong JSON type reads as empty or zero; the others are still read.

const json* member(const json& obj, const char* key) {
  // The loop below calls it.key(), which throws on anything but an object. The pointer returned
  // points into obj, so it must not outlive obj or be used after obj changes.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const std::string want = base::AsciiLower(key);
  // Reached only without an exact match. nlohmann::json keeps its keys sorted, so among several
  // spellings the first in that order is taken: "CALLID" before "CallId".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::AsciiLower(it.key()) == want) return &*it;
  }
  return nullptr;
}
// Numbers are not turned into text: a callId sent as 1001 without quotes reads as empty.
std::string text(const json& obj, const char* key) {
  auto* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// Only a JSON true counts; 1 and "true" read as false.
bool flag(const json& obj, const char* key) {
  auto* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}
std::int64_t integer(const json& obj, const char* key) {
  auto* v = member(obj, key);
  if (!v) return 0;
  // is_number_integer also holds for unsigned values, so they are kept out here and go through the
  // range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // Above 9223372036854775807 the cast would come out negative, so such a value reads as 0.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                      : 0;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole numbers within range only; a fraction is the wrong type.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return 0;
    // 1.7e12 arrives as a float and gives 1700000000000, while 1.5 has already been turned away.
    // The 9.2e18 bound stays below 2^63, which keeps this cast defined.
    return static_cast<std::int64_t>(d);
  }
  return 0;
}
// Keeps the array's length and order, because the panel code takes the first or last leg and
// counts them. The elements are copies, independent of obj.
std::vector<json> objects(const json& obj, const char* key) {
  std::vector<json> out;
  auto* v = member(obj, key);
  if (!v || !v->is_array()) return out;
  // An element of another type reads as an empty record.
  for (const auto& e : *v) out.push_back(e.is_object() ? e : json::object());
  return out;
}

struct SrvCallLeg {
  std::string callerNo, calledNo, peer, peerName, skillGroup, callType, callStatus;
  bool intercom = false;
  std::int64_t startTime = 0, ringingTime = 0, offhookTime = 0;
};
struct SrvCallPanelBody {
  std::string callId, agent, callType, callMode, owner, state, failCause;
  std::int64_t startTime = 0;
  std::vector<SrvCallLeg> callList;
};
struct SrvConfMember {
  std::string member, memberName, state;
  bool intercom = false, owner = false;
  std::int64_t timestamp = 0;
};
struct SrvConfPanelBody {
  std::string confId, owner;
  std::vector<SrvConfMember> memberList;
};

// A body that is not an object, or lacks callId, decodes to an empty callId, which
// applyServerCallPanel takes to mean that there is no call.
SrvCallPanelBody decodeCallPanel(const json& b) {
  SrvCallPanelBody out;
  out.callId = text(b, "callId");
  out.agent = text(b, "agent");
  out.callType = text(b, "callType");
  out.callMode = text(b, "callMode");
  out.owner = text(b, "owner");
  out.state = text(b, "state");
  out.startTime = integer(b, "startTime");
  out.failCause = text(b, "failCause");
  for (const auto& l : objects(b, "callList")) {
    SrvCallLeg leg;
    leg.callerNo = text(l, "callerNo");
    leg.calledNo = text(l, "calledNo");
    leg.peer = text(l, "peer");
    leg.peerName = text(l, "peerName");
    leg.intercom = flag(l, "intercom");
    leg.skillGroup = text(l, "skillGroup");
    leg.callType = text(l, "callType");
    leg.callStatus = text(l, "callStatus");
    leg.startTime = integer(l, "startTime");
    leg.ringingTime = integer(l, "ringingTime");
    leg.offhookTime = integer(l, "offhookTime");
    out.callList.push_back(std::move(leg));
  }
  return out;
}

// A missing or malformed memberList decodes to an empty one, which applyServerConferencePanel
// treats as the end of the conference, hanging up the active call.
SrvConfPanelBody decodeConfPanel(const json& b) {
  SrvConfPanelBody out;
  out.confId = text(b, "confId");
  out.owner = text(b, "owner");
  for (const auto& m : objects(b, "memberList")) {
    SrvConfMember mem;
    mem.member = text(m, "member");
    mem.memberName = text(m, "memberName");
    mem.intercom = flag(m, "intercom");
    mem.owner = flag(m, "owner");
    mem.state = text(m, "state");
    mem.timestamp = integer(m, "timestamp");
    out.memberList.push_back(std::move(mem));
  }
  return out;
}

// Gives the state id that code compares and the title that people read. The server's synonyms,
// such as "monitor" and "listening", fold into one id.
std::pair<std::string, std::string> panelStateFromServer(const std::string& word) {
  auto w = lowerTrimmed(word);
  if (w == "dialing") return {"dialing", "拨号中"};
  if (w == "ringing") return {"ringing", "振铃中"};
  if (w == "incoming") return {"incoming", "来电"};
  if (w == "talking") return {"talking", "通话中"};
  // Holding differs only in its title: by id, a held call is a talking one.
  if (w == "holding") return {"talking", "通话保持中"};
  if (w == "monitor" || w == "listening") return {"monitoring", "监听中"};
  if (w == "whisper" || w == "whispering") return {"whispering", "监听耳语中"};
  if (w == "three-way") return {"three-way", "三方通话中"};
  if (w == "consult-dialing") return {"consult-dialing", "咨询呼叫中"};
  if (w == "consult-ringing") return {"consult-ringing", "咨询振铃中"};
  if (w == "consult-talking") return {"consult-talking", "咨询通话中"};
  // An unknown or empty word counts as talking, so a panel is never left without a state.
  return {"talking", "通话中"};
}

// Finds the other side of a leg: the stated peer, else whichever number is not our own. With own
// 1001, a leg from 1001 to 1002 gives 1002, and one from 1003 to 1001 gives 1003. The result is
// empty when that number was not sent.
std::string legPeer(const SrvCallLeg& l, const std::string& own) {
  if (!l.peer.empty()) return l.peer;
  if (sameNumber(l.callerNo, own)) return l.calledNo;
  return l.callerNo;
}

bool isConsultMode(const std::string& mode) { return lowerTrimmed(mode) == "consult"; }

bool hasConsultLeg(const SrvCallPanelBody& b) {
  return std::any_of(b.callList.begin(), b.callList.end(),
                     [](const SrvCallLeg& l) { return lowerTrimmed(l.callType) == "consult"; });
}

// Tells whether this agent started the consultation or is the one consulted. A stated owner
// decides alone, whatever the legs say; only without one does a leg of type consult count as
// proof.
bool consultInitiator(const SrvCallPanelBody& b, const std::string& own) {
  if (!isConsultMode(b.callMode)) return false;
  auto owner = config::TrimSpace(b.owner);
  if (!owner.empty()) return sameNumber(owner, own);
  return hasConsultLeg(b);
}

// Rebuilds the call's call-centre state from one panel, keeping nothing of the previous one. c is
// the entry in calls_, so the caller holds mu_ exclusively. Returning early leaves a valid, partly
// filled state.
void applyServerCallState(Call& c, const std::string& own, const SrvCallPanelBody& b) {
  // This also resets the members that are not serialised: failNoticed and the time stamps.
  c.CTI = CTIState{};
  c.Consult = false;
  CTIState& st = c.CTI;
  if (!b.callList.empty()) {
    const auto& first = b.callList.front();
    // The name is taken only if the first leg concerns this call's remote party, an unknown number
    // on either side counting as a match. With Remote 1002 and peer 1003, PeerName stays as it
    // was.
    if (!first.peerName.empty() && (first.peer.empty() || c.Remote.empty() || sameNumber(first.peer, c.Remote))) {
      c.PeerName = first.peerName;
    }
    if (!first.skillGroup.empty()) st.SkillGroup = first.skillGroup;
  }
  const auto mode = lowerTrimmed(b.callMode);
  if (mode == "consult") {
    // The consulted agent sees an ordinary two-party call, marked only by ConsultInProgress;
    // Consulter and Consultee stay empty.
    if (!consultInitiator(b, own)) {
      st.TalkState = "twoParty";
      st.ConsultInProgress = true;
      return;
    }
    st.TalkState = "consult";
    st.Consulter = b.owner.empty() ? own : b.owner;
    auto phase = base::AsciiLower(b.state);
    // "consult-" is 8 characters long, so "consult-ringing" becomes "ringing"; a word without the
    // prefix is kept whole.
    if (phase.rfind("consult-", 0) == 0) phase = phase.substr(8);
    st.ConsultPhase = phase;
    const SrvCallLeg* leg = nullptr;
    for (const auto& l : b.callList) {
      if (base::AsciiLower(l.callType) == "consult") {
        leg = &l;
        break;
      }
    }
    // Without a marked leg, the last of two or more is taken as the consultation. A single
    // unmarked leg is not, and Consultee then stays empty.
    if (!leg && b.callList.size() >= 2) leg = &b.callList.back();
    if (!leg) return;
    st.Consultee = legPeer(*leg, own);
    st.ConsulteeName = leg->peerName;
  } else if (mode == "monitor") {
    st.TalkState = "monitor";
    st.Monitor = b.owner.empty() ? own : b.owner;
    auto s = base::AsciiLower(b.state);
    // Every state other than the two whisper words counts as listening.
    st.MonitorPhase = (s == "whisper" || s == "whispering") ? "whisper" : "listening";
    if (!b.callList.empty()) {
      const auto& l = b.callList.front();
      st.CallerNo = l.callerNo;
      st.CalledNo = l.calledNo;
      st.Target = l.calledNo;
      // A leg carries one name, which goes to the side its peer number matches, or to neither.
      // TargetName is not set, but NameOf still finds a called party's name, since it tries
      // CalledNo before Target.
      if (sameNumber(l.peer, l.callerNo)) {
        st.CallerName = l.peerName;
      } else if (sameNumber(l.peer, l.calledNo)) {
        st.CalledName = l.peerName;
      }
    }
  } else if (mode == "three-way") {
    st.TalkState = "threeWay";
    st.Owner = b.owner.empty() ? own : b.owner;
    std::pair<std::string*, std::string*> slots[] = {{&st.FirstParty, &st.FirstPartyName},
                                                     {&st.SecondParty, &st.SecondPartyName},
                                                     {&st.ThirdParty, &st.ThirdPartyName}};
    // Counts filled slots, not legs, so skipped legs leave no gap. With own 1001 and peers 1001,
    // 1002 and 1003, FirstParty is 1002, SecondParty 1003 and ThirdParty empty.
    std::size_t n = 0;
    for (const auto& l : b.callList) {
      // There are three slots; a further leg would write past the array.
      if (n >= 3) break;
      auto peer = legPeer(l, own);
      if (peer.empty() || sameNumber(peer, own)) continue;
      *slots[n].first = peer;
      *slots[n].second = l.peerName;
      ++n;
    }
  } else {
    st.TalkState = "twoParty";
    auto s = base::AsciiLower(b.state);
    // Modes not handled above, an empty one included, end up here as two-party. CallPhase stays
    // empty for a state outside these four words.
    if (s == "ringing" || s == "dialing") {
      st.CallPhase = s;
    } else if (s == "talking" || s == "holding") {
      st.CallPhase = "talking";
    }
  }
}

void applyServerConferenceState(Call& c, const SrvConfPanelBody& b) {
  c.CTI = CTIState{};
  c.CTI.TalkState = "conference";
  c.CTI.ConfID = b.confId;
  c.CTI.Owner = b.owner;
  for (const auto& m : b.memberList) {
    c.CTI.Members.push_back({m.member, m.memberName, m.state, ""});
    // A member flagged as owner overrides the panel's own owner field and supplies the name, which
    // that field lacks. If several are flagged, the last one stays.
    if (m.owner) {
      c.CTI.Owner = m.member;
      c.CTI.OwnerName = m.memberName;
    }
  }
}

}  // namespace

bool App::serverPanelsActive() const {
  std::shared_lock lk(mu_);
  return srvPanelSeen_;
}

// The caller holds mu_ exclusively. lastPanelFail_ is left alone, so a failure already reported
// stays silent if it is sent again.
void App::clearServerPanelsLocked() {
  srvPanelSeen_ = false;
  srvCallPanel_.reset();
  srvConfPanel_.reset();
}

// Reports a failure once while the server repeats it. Only the latest id and cause are remembered,
// so the sequence A, B, A publishes three times.
void App::noticePanelFailure(const std::string& serverCallId, const std::string& cause) {
  const std::string key = serverCallId + "|" + cause;
  {
    // Comparing and storing under one lock keeps two tasks with the same failure from both
    // publishing. The block closes before Publish, so mu_ is free by then.
    std::unique_lock lk(mu_);
    if (key == lastPanelFail_) return;
    lastPanelFail_ = key;
  }
  bus_->Publish("cti.failed",
                json{{"callId", serverCallId}, {"kind", "call"}, {"reason", cause}, {"message", callFailedText(cause)}});
}

// Decodes and converts first, then stores the panel and updates the active call in one locked
// step, and publishes last. Must be called without mu_, which is taken here.
void App::applyServerCallPanel(const json& raw) {
  const auto b = decodeCallPanel(raw);
  const auto own = ownNumber();

  // No call id means the agent has no call: both panels are dropped and the active call's state is
  // cleared. srvPanelSeen_ is still set, so server panels stay in charge.
  if (config::TrimSpace(b.callId).empty()) {
    std::optional<Call> active;
    {
      std::unique_lock lk(mu_);
      srvPanelSeen_ = true;
      srvCallPanel_.reset();
      srvConfPanel_.reset();
      active = activeCallLocked();
      // active is a copy, so the change has to go to the entry in calls_.
      if (active) calls_[active->ID].CTI = CTIState{};
    }
    if (active) {
      publishCall("cti.state", active->ID);
    } else {
      publishCallPanel();
    }
    return;
  }

  // The conversion: its address-book lookups run without mu_.
  CallPanel p;
  auto [stateId, title] = panelStateFromServer(b.state);
  // The consulted side sees an ordinary call; here the mode is compared
  // as sent, without trimming.
  if (base::AsciiLower(b.callMode) == "consult" && !consultInitiator(b, own) && stateId.rfind("consult-", 0) == 0) {
    // With owner 1002 and state "consult-ringing", agent 1001 gets "talking", in line with the
    // twoParty state that applyServerCallState sets.
    stateId = "talking";
    title = "通话中";
  }
  p.CallID = b.callId;
  p.Agent = b.agent;
  p.CallType = b.callType;
  p.CallMode = b.callMode;
  p.Owner = b.owner;
  p.StartTime = b.startTime;
  p.FailCause = b.failCause;
  p.State = stateId;
  p.Title = title;
  const bool monitor = base::AsciiLower(b.callMode) == "monitor";
  for (const auto& l : b.callList) {
    auto peer = legPeer(l, own);
    if (peer.empty()) continue;
    CallPanelLeg row;
    row.CallerNo = l.callerNo;
    row.CalledNo = l.calledNo;
    row.Intercom = l.intercom;
    row.SkillGroup = l.skillGroup;
    row.CallType = l.callType;
    row.CallStatus = l.callStatus.empty() ? "talking" : l.callStatus;
    row.StartTime = l.startTime;
    row.RingingTime = l.ringingTime;
    row.OffhookTime = l.offhookTime;
    row.Peer = panelParty(peer, l.peerName);
    if (monitor) {
      // The row shows one side as Peer, so Target takes the other. For 1002 calling 1003 with peer
      // 1003, other starts as 1003, equals the peer and becomes 1002. With no second number,
      // Target stays unset.
      std::string other = l.calledNo;
      if (sameNumber(l.calledNo, peer)) other = l.callerNo;
      if (!other.empty() && !sameNumber(other, peer)) row.Target = panelParty(other, "");
    }
    p.CallList.push_back(std::move(row));
  }

  std::optional<Call> active;
  {
    // One lock covers both changes, so a reader cannot see the new panel beside the old call
    // state. p is moved away here, so the code below uses b.
    std::unique_lock lk(mu_);
    srvPanelSeen_ = true;
    srvCallPanel_ = std::move(p);
    active = activeCallLocked();
    if (active) applyServerCallState(calls_[active->ID], own, b);
  }
  if (active) {
    logx::Info("应用服务端通话面板", {{"callId", b.callId},
                                      {"mode", b.callMode},
                                      {"state", b.state},
                                      {"legs", static_cast<int>(b.callList.size())}});
    publishCall("cti.state", active->ID);
  } else {
    publishCallPanel();
  }
  // Comes after the state event, so listeners already have the new panel state when the failure
  // arrives.
  if (!b.failCause.empty()) noticePanelFailure(b.callId, b.failCause);
}

// Same course as applyServerCallPanel: convert without mu_, store and apply under it, publish
// afterwards. An empty member list also ends the active call.
void App::applyServerConferencePanel(const json& raw) {
  const auto b = decodeConfPanel(raw);

  if (b.memberList.empty()) {
    // The conference is over for this agent.
    std::optional<Call> active;
    {
      std::unique_lock lk(mu_);
      srvPanelSeen_ = true;
      srvCallPanel_.reset();
      srvConfPanel_.reset();
      active = activeCallLocked();
      if (active) calls_[active->ID].CTI = CTIState{};
    }
    if (!active) {
      publishCallPanel();
      return;
    }
    publishCall("cti.state", active->ID);
    // Started after the cleared state has been published. The server may have ended the call
    // already, so a failure here is expected and the message says so.
    hangupLater(active->ID, "会议结束后挂断通话失败（可能已被服务端挂断）");
    return;
  }

  ConferencePanel cp;
  cp.ConfID = b.confId;
  cp.Owner = b.owner;
  std::string agentName;  // read once, without mu_
  bool agentNameRead = false;
  for (const auto& m : b.memberList) {
    // Without a stated owner, the first flagged member becomes it; the partition below relies on
    // this.
    if (cp.Owner.empty() && m.owner) cp.Owner = m.member;
    ConferenceMemberPanel row;
    auto pp = party(m.member, m.memberName);
    if (pp.Name.empty() && m.owner) {
      // A separate flag, because the name read may itself be empty and would otherwise be read
      // again for another nameless owner.
      if (!agentNameRead) {
        agentName = AgentDisplayName();
        agentNameRead = true;
      }
      pp.Name = agentName;
    }
    row.Member = {pp.Number, pp.Name, pp.Note};
    row.Intercom = m.intercom;
    row.Owner = m.owner;
    row.State = m.state;
    row.Timestamp = m.timestamp;
    cp.MemberList.push_back(std::move(row));
  }
  // Puts the owner first and keeps the server's order for the rest: with owner 1002, members 1001,
  // 1002, 1003 become 1002, 1001, 1003. It has to run before cp is moved into srvConfPanel_.
  std::stable_partition(cp.MemberList.begin(), cp.MemberList.end(),
                        [&](const ConferenceMemberPanel& r) { return sameNumber(r.Member.Number, cp.Owner); });

  std::optional<Call> active;
  {
    std::unique_lock lk(mu_);
    srvPanelSeen_ = true;
    srvConfPanel_ = std::move(cp);
    // The conference takes the place of the call panel, so the two are not both kept after this.
    srvCallPanel_.reset();
    active = activeCallLocked();
    if (active) applyServerConferenceState(calls_[active->ID], b);
  }
  if (active) {
    logx::Info("应用服务端会议面板",
               {{"confId", b.confId}, {"owner", b.owner}, {"members", static_cast<int>(b.memberList.size())}});
    publishCall("cti.state", active->ID);
  } else {
    publishCallPanel();
  }
}

}  // namespace core
