// The call and conference panels derived locally from the active call and
// its call-centre state, and their publication as "call.panel".
//
// PanelState reads the panel members under mu_ shared and the call table
// through State(); the contact lookups and the agent name take their own
// locks afterwards, never nested in mu_.

#include <algorithm>

#include "core/app.h"
#include "core/cti_internal.h"
#include "core/json_read.h"
#include "logx/log.h"

namespace core {

using nlohmann::json;

namespace {

using jsonread::rd;

}  // namespace

// An empty name or note is left out, and from_json leaves a missing member at its default, so a
// party reads back equal to what was written.
void to_json(json& j, const PanelParty& v) {
  j = json{{"number", v.Number}};
  if (!v.Name.empty()) j["name"] = v.Name;
  if (!v.Note.empty()) j["note"] = v.Note;
}
void from_json(const json& j, PanelParty& v) {
  rd(j, "number", v.Number);
  rd(j, "name", v.Name);
  rd(j, "note", v.Note);
}

void to_json(json& j, const CallPanelLeg& v) {
  j = json{{"callerNo", v.CallerNo},     {"calledNo", v.CalledNo},       {"peer", v.Peer},
           {"intercom", v.Intercom},     {"skillGroup", v.SkillGroup},   {"callType", v.CallType},
           {"callStatus", v.CallStatus}, {"startTime", v.StartTime},     {"ringingTime", v.RingingTime},
           {"offhookTime", v.OffhookTime}};
  if (v.Target) j["target"] = *v.Target;
}
void from_json(const json& j, CallPanelLeg& v) {
  rd(j, "callerNo", v.CallerNo);
  rd(j, "calledNo", v.CalledNo);
  if (auto it = j.find("peer"); it != j.end() && it->is_object()) v.Peer = it->get<PanelParty>();
  rd(j, "intercom", v.Intercom);
  rd(j, "skillGroup", v.SkillGroup);
  rd(j, "callType", v.CallType);
  rd(j, "callStatus", v.CallStatus);
  rd(j, "startTime", v.StartTime);
  rd(j, "ringingTime", v.RingingTime);
  rd(j, "offhookTime", v.OffhookTime);
  if (auto it = j.find("target"); it != j.end() && it->is_object()) v.Target = it->get<PanelParty>();
}

void to_json(json& j, const CallPanel& v) {
  j = json{{"callId", v.CallID}, {"agent", v.Agent},         {"callType", v.CallType}, {"callMode", v.CallMode},
           {"state", v.State},   {"startTime", v.StartTime}, {"title", v.Title}};
  if (!v.Owner.empty()) j["owner"] = v.Owner;
  if (!v.FailCause.empty()) j["failCause"] = v.FailCause;
  // Both arms are wrapped in json because the conditional needs one common type. from_json takes
  // only an array, so the null reads back as an empty list.
  j["callList"] = v.CallList.empty() ? json(nullptr) : json(v.CallList);
}
void from_json(const json& j, CallPanel& v) {
  rd(j, "callId", v.CallID);
  rd(j, "agent", v.Agent);
  rd(j, "callType", v.CallType);
  rd(j, "callMode", v.CallMode);
  rd(j, "owner", v.Owner);
  rd(j, "state", v.State);
  rd(j, "startTime", v.StartTime);
  rd(j, "failCause", v.FailCause);
  rd(j, "title", v.Title);
  // Entries are added to whatever v already holds, so v should start out empty, as it does when
  // get<CallPanel>() makes it. Elements that are not objects are skipped.
  if (auto it = j.find("callList"); it != j.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_object()) v.CallList.push_back(e.get<CallPanelLeg>());
  }
}

void to_json(json& j, const ConferenceMemberPanel& v) {
  j = json{{"member", v.Member}, {"intercom", v.Intercom}, {"owner", v.Owner}, {"state", v.State},
           {"timestamp", v.Timestamp}};
}
void from_json(const json& j, ConferenceMemberPanel& v) {
  if (auto it = j.find("member"); it != j.end() && it->is_object()) v.Member = it->get<PanelParty>();
  rd(j, "intercom", v.Intercom);
  rd(j, "owner", v.Owner);
  rd(j, "state", v.State);
  rd(j, "timestamp", v.Timestamp);
}

void to_json(json& j, const ConferencePanel& v) {
  // Seeding the array keeps a conference without members at [] instead of null.
  j = json{{"confId", v.ConfID}, {"owner", v.Owner}, {"memberList", json::array()}};
  for (const auto& m : v.MemberList) j["memberList"].push_back(m);
}
void from_json(const json& j, ConferencePanel& v) {
  rd(j, "confId", v.ConfID);
  rd(j, "owner", v.Owner);
  if (auto it = j.find("memberList"); it != j.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_object()) v.MemberList.push_back(e.get<ConferenceMemberPanel>());
  }
}

void to_json(json& j, const CallPanelState& v) {
  // Both keys are written even when a panel is absent; the null is not an object, so from_json
  // leaves that optional unset.
  j = json{{"callPanel", v.CallPanel ? json(*v.CallPanel) : json(nullptr)},
           {"conferencePanel", v.ConferencePanel ? json(*v.ConferencePanel) : json(nullptr)}};
}
void from_json(const json& j, CallPanelState& v) {
  if (auto it = j.find("callPanel"); it != j.end() && it->is_object()) v.CallPanel = it->get<CallPanel>();
  if (auto it = j.find("conferencePanel"); it != j.end() && it->is_object())
    v.ConferencePanel = it->get<ConferencePanel>();
}

namespace {

// Both pointers refer to string literals, so a StateTitle can be returned and copied freely.
struct StateTitle {
  const char* id;
  const char* title;
};

// The first match wins: the call-centre talk state, then an established call, then an incoming
// one, and last the phase of an outgoing call. An unanswered incoming call therefore reads as
// "incoming" whatever its CallPhase says.
StateTitle panelStateTitle(const Call& c) {
  const CTIState& st = c.CTI;
  const bool established = c.State == kCallEstablished;
  // A conference not yet established reads as no call-centre state at all.
  const bool ignoreCTI = st.TalkState == "conference" && !established;
  const std::string talk = ignoreCTI ? "" : st.TalkState;
  if (talk == "conference") return {"talking", "会议中"};
  if (talk == "consult") {
    if (st.ConsultPhase == "ringing") return {"consult-ringing", "咨询振铃中"};
    if (st.ConsultPhase == "talking") return {"consult-talking", "咨询通话中"};
    return {"consult-dialing", "咨询呼叫中"};
  }
  if (talk == "monitor") {
    if (st.MonitorPhase == "whisper") return {"whispering", "监听耳语中"};
    return {"monitoring", "监听中"};
  }
  if (talk == "threeWay") return {"three-way", "三方通话中"};
  // Muting changes only the title; the id stays "talking", while the leg's own status becomes
  // "holding" through holdOrTalking.
  if (established) return c.Muted ? StateTitle{"talking", "通话保持中"} : StateTitle{"talking", "通话中"};
  if (c.Direction == kDirIncoming) return {"incoming", "来电"};
  const std::string phase = ignoreCTI ? "" : st.CallPhase;
  if (phase == "ringing") return {"ringing", "振铃中"};
  if (phase == "talking") return {"talking", "通话中"};
  return {"dialing", "拨号中"};
}

std::string peerDisplayName(const Call& c) { return c.PeerName.empty() ? c.RemoteName : c.PeerName; }

std::string holdOrTalking(const Call& c) { return c.Muted ? "holding" : "talking"; }

// An empty or unknown phase counts as dialing, the same fallback panelStateTitle uses for a
// consultation.
std::string legStateFromPhase(const std::string& phase) {
  if (phase == "ringing" || phase == "talking") return phase;
  return "dialing";
}

}  // namespace

// A given name ends the search at once, so the book's note comes along only when the name is taken
// from the book too.
App::Party App::party(const std::string& number, const std::string& name) const {
  if (!name.empty()) return {number, name, ""};
  if (auto ct = LookupContact(number)) return {number, ct->Name, ct->Note};
  return {number, "", ""};
}

PanelParty App::panelParty(const std::string& number, const std::string& name) const {
  auto p = party(number, name);
  return {p.Number, p.Name, p.Note};
}

// The other party of the call as every front end shows it: the name the
// call-centre server or the dial gave, else the address book's, with the
// book's note; the caller's SIP display name only for a number the book
// does not hold (any caller can put any name there).
PanelParty App::customerParty(const Call& c) const {
  // Looked up even when the call has a PeerName, unlike in party, because the book's note is shown
  // whichever name wins.
  auto ct = LookupContact(c.Remote);
  if (!ct) return {c.Remote, peerDisplayName(c), ""};
  return {c.Remote, c.PeerName.empty() ? ct->Name : c.PeerName, ct->Note};
}

// Copies what it needs under the lock, then builds from the copy: a conference panel for an
// established conference, otherwise a call panel, never both. Without server panels and without an
// active call the result is empty.
CallPanelState App::PanelState() const {
  std::string own;
  std::optional<Call> active;
  {
    std::shared_lock lk(mu_);
    own = cfg_->Account.Account_;
    // Tested before the active call: once server panels have been seen they are returned as they
    // are, even if both are absent or no call is active.
    if (srvPanelSeen_) return CallPanelState{srvCallPanel_, srvConfPanel_};
    active = activeCallLocked();
  }
  if (!active) return {};
  const Call& c = *active;
  const bool established = c.State == kCallEstablished;
  // A conference that is not established yet reads as no call-centre state.
  static const CTIState kNone;
  // kNone is a named static so that both arms are lvalues and st refers to one of them without a
  // copy. panelStateTitle applies the same conference rule itself, which keeps title and legs in
  // agreement.
  const CTIState& st = (c.CTI.TalkState == "conference" && !established) ? kNone : c.CTI;
  // Read once, so that every missing time in this panel falls back to the same moment.
  const auto now = Clock::now();
  const TimePoint startTp = c.startedAt == TimePoint{} ? now : c.startedAt;
  const std::int64_t start = UnixMillis(startTp);
  const bool incoming = c.Direction == kDirIncoming;

  if (st.TalkState == "conference") {
    std::string owner = st.Owner.empty() ? own : st.Owner;
    std::string ownerName = st.OwnerName;
    // The owner's name comes from the server, else from the owner's entry among the members, else
    // from this agent's own name if the agent is the owner. If it is still empty, panelParty tries
    // the address book below.
    if (ownerName.empty()) {
      for (const auto& m : st.Members) {
        if (sameNumber(m.TelNo, owner)) {
          ownerName = m.DisplayName;
          break;
        }
      }
    }
    if (ownerName.empty() && sameNumber(owner, own)) ownerName = AgentDisplayName();
    const std::int64_t confStart = st.conferenceAt == TimePoint{} ? start : UnixMillis(st.conferenceAt);
    std::vector<ConferenceMember> members = st.Members;
    auto ownerIt = std::find_if(members.begin(), members.end(),
                                [&](const ConferenceMember& m) { return sameNumber(m.TelNo, owner); });
    // Moves the owner to the front and keeps the others in order: A, B, owner, C becomes owner, A,
    // B, C. It works on a copy because st is const.
    if (ownerIt != members.end()) std::rotate(members.begin(), ownerIt, ownerIt + 1);
    ConferencePanel cp{st.ConfID, owner, {}};
    for (const auto& m : members) {
      ConferenceMemberPanel row;
      row.Owner = sameNumber(m.TelNo, owner);
      std::string name = m.DisplayName;
      if (name.empty() && row.Owner) name = ownerName;
      row.Member = panelParty(m.TelNo, name);
      row.State = m.State;
      // Join times are found by the exact TelNo text, not through sameNumber; a member without one
      // gets the start of the conference.
      auto at = st.memberAt.find(m.TelNo);
      row.Timestamp = at != st.memberAt.end() ? UnixMillis(at->second) : confStart;
      cp.MemberList.push_back(std::move(row));
    }
    return CallPanelState{std::nullopt, std::move(cp)};
  }

  CallPanel p;
  p.CallID = c.ID;
  p.StartTime = start;
  auto [id, title] = panelStateTitle(c);
  p.State = id;
  p.Title = title;
  // The leg between this account and the customer. Direction decides the ends: with account 2001
  // and remote 1001, an incoming call has caller 1001 and called 2001, an outgoing one the
  // reverse.
  auto customerLeg = [&](std::string status) {
    CallPanelLeg leg;
    leg.Peer = customerParty(c);
    leg.CallStatus = std::move(status);
    leg.StartTime = start;
    if (incoming) {
      leg.CallerNo = c.Remote;
      leg.CalledNo = own;
    } else {
      leg.CallerNo = own;
      leg.CalledNo = c.Remote;
    }
    return leg;
  };
  const std::string& talk = st.TalkState;
  if (talk == "consult") {
    p.Owner = own;
    // The customer leg goes in first, so the skill group set at the end lands on it and not on the
    // consultation.
    p.CallList.push_back(customerLeg(holdOrTalking(c)));
    if (!st.Consultee.empty()) {
      CallPanelLeg leg;
      leg.CallerNo = own;
      leg.CalledNo = st.Consultee;
      leg.Peer = panelParty(st.Consultee, st.ConsulteeName);
      leg.CallType = "consult";
      leg.CallStatus = legStateFromPhase(st.ConsultPhase);
      leg.StartTime = UnixMillis(st.consultAt == TimePoint{} ? now : st.consultAt);
      p.CallList.push_back(std::move(leg));
    }
  } else if (talk == "monitor") {
    p.Owner = own;
    const bool callStandsIn = st.CallerNo.empty();
    const std::string monNo = callStandsIn ? c.Remote : st.CallerNo;
    std::string tgtNo = st.CalledNo, tgtName = st.CalledName;
    // Target fills in for a missing called number unless it is the party already shown as caller.
    // With caller 1001, a Target of 1002 becomes the called number, but a Target of 1001 leaves it
    // empty and the leg gets no target.
    if (tgtNo.empty() && !st.Target.empty() && !sameNumber(st.Target, monNo)) {
      tgtNo = st.Target;
      tgtName = st.TargetName;
    }
    CallPanelLeg leg;
    leg.CallerNo = monNo;
    leg.CalledNo = tgtNo;
    // When the call's remote number stands in for the caller, it is named by the customer's rule,
    // including the SIP display name for a number not in the book.
    leg.Peer = callStandsIn ? customerParty(c) : panelParty(monNo, st.CallerName);
    if (!tgtNo.empty()) leg.Target = panelParty(tgtNo, tgtName);
    leg.CallStatus = "talking";
    leg.StartTime = st.monitorAt != TimePoint{} ? UnixMillis(st.monitorAt) : start;
    p.CallList.push_back(std::move(leg));
  } else if (talk == "threeWay") {
    p.Owner = st.Owner.empty() ? own : st.Owner;
    std::vector<std::string> listed;
    // The pairs point into st, which refers to the local copy of the call or to kNone, so they
    // stay valid throughout the loop.
    const std::pair<const std::string*, const std::string*> parties[] = {
        {&st.FirstParty, &st.FirstPartyName},
        {&st.SecondParty, &st.SecondPartyName},
        {&st.ThirdParty, &st.ThirdPartyName}};
    for (const auto& [num, name] : parties) {
      if (num->empty() || sameNumber(*num, own)) continue;
      auto key = NormalizeNumber(*num);
      // Parties are compared by normalized key, so "10-01" and "1001" make one row, and the first
      // one listed supplies the number and name.
      if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
      listed.push_back(key);
      CallPanelLeg leg;
      leg.Peer = panelParty(*num, *name);
      leg.CallStatus = "talking";
      // Only the third party is timed from the start of the three-way call; the others keep the
      // call's start.
      leg.StartTime = (*num == st.ThirdParty && st.threeWayAt != TimePoint{}) ? UnixMillis(st.threeWayAt) : start;
      p.CallList.push_back(std::move(leg));
    }
  } else {
    std::string status;
    if (established) {
      status = holdOrTalking(c);
    } else if (incoming) {
      status = "incoming";
    } else if (st.CallPhase == "ringing") {
      status = "ringing";
    } else {
      status = "dialing";
    }
    p.CallList.push_back(customerLeg(status));
  }
  // The list can be empty here, when a three-way state names nobody but this account, so front()
  // needs the check.
  if (!p.CallList.empty() && p.CallList.front().SkillGroup.empty()) p.CallList.front().SkillGroup = st.SkillGroup;
  return CallPanelState{std::move(p), std::nullopt};
}

void App::publishCallPanel() {
  // Runs before mu_ is taken below, because PanelState locks mu_ itself and a thread must not lock
  // it twice.
  auto s = PanelState();
  std::string text;
  bool encoded = true;
  try {
    text = json(s).dump();
  } catch (const std::exception&) {
    encoded = false;  // invalid UTF-8 from the server: publish without comparing
  }
  if (encoded) {
    // Comparing and storing under one exclusive lock lets only one of two threads with the same
    // text go on to publish. A panel that could not be encoded skips this and leaves
    // lastPanelJSON_ as it was.
    std::unique_lock lk(mu_);
    if (text == lastPanelJSON_) return;
    lastPanelJSON_ = text;
  }
  // The lock has been released by now, so whatever the bus runs in response can take mu_ without
  // blocking on this thread.
  bus_->PublishRecord("call.panel", std::move(s));
}

}  // namespace core
