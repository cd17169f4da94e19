// The call tones and a failed call's text, as the GUI and a headless phone
// share them.

#include "core/call_tones.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Notes every call in order, stops included, so the tests also catch a superfluous or misplaced
// stop.
struct RecordingPlayer final : core::TonePlayer {
  std::vector<std::string> played;
  void PlayRing() override { played.push_back("ring"); }
  void PlayRingback() override { played.push_back("ringback"); }
  void PlayBusy() override { played.push_back("busy"); }
  void PlayHangup() override { played.push_back("hangup"); }
  void StopRing() override { played.push_back("stop"); }
};

// Builds the payload of a call event. The "autoAnswer" key is left out unless it is set, so the
// default also covers reading a record without it.
json call(const std::string& id, bool autoAnswer = false) {
  json c{{"id", id}, {"state", "ringing"}};
  if (autoAnswer) c["autoAnswer"] = true;
  return json{{"callId", id}, {"call", c}};
}

json with(json d, const char* key, json v) {
  d[key] = std::move(v);
  return d;
}

// The number must stand at the very start and be complete, so "48 6" and " 486" do not count. The
// last case is too long for an integer and must not pass because it ends in 486.
TEST(BusyReason, LeadingStatusCode) {
  EXPECT_TRUE(core::IsBusyReason("486 Busy Here"));
  EXPECT_TRUE(core::IsBusyReason("600"));
  EXPECT_FALSE(core::IsBusyReason("48 6"));
  EXPECT_FALSE(core::IsBusyReason(" 486"));
  EXPECT_FALSE(core::IsBusyReason("failed"));
  EXPECT_FALSE(core::IsBusyReason(""));
  EXPECT_FALSE(core::IsBusyReason("99999999999999999999486"));
}

// The text follows the code, not the phrase sent with it: "486 Rejected" still reads as busy.
// Codes without a text of their own, such as 499, 302 and 599, get one for their class. Anything
// else, like "4040 x", comes back unchanged.
TEST(CallFailureText, StatusLinesInChineseOtherReasonsAsTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"404 Not Found", "404 号码不存在"},
      {"486 Rejected", "486 对方忙"},
      {"603 Decline", "603 对方拒接"},
      {"499 Whatever", "499 呼叫被拒绝"},
      {"302 Moved", "302 呼叫被转向"},
      {"599", "599 服务器错误"},
      {"failed", "failed"},
      {"200 OK", "200 OK"},
      {"4040 x", "4040 x"},
      {"", ""},
  };
  for (const auto& [reason, want] : cases) EXPECT_EQ(core::CallFailureText(reason), want) << reason;
}

TEST(CallTones, IncomingRingsUntilAnsweredAndEndsWithTheHangUpTone) {
  RecordingPlayer p;
  core::CallTones t(p);
  t.OnEvent("call.incoming", call("a"));
  t.OnEvent("call.established", call("a"));
  t.OnEvent("call.terminated", with(call("a"), "reason", "remote_hangup"));
  // The end of the call sends another stop although the ring is already over, so a player must
  // accept a stop with nothing playing.
  EXPECT_EQ(p.played, (std::vector<std::string>{"ring", "stop", "stop", "hangup"}));
}

TEST(CallTones, AnAutoAnsweredCallNeverRings) {
  RecordingPlayer p;
  core::CallTones t(p);
  t.OnEvent("call.incoming", call("a", true));
  t.OnEvent("call.established", call("a", true));
  EXPECT_TRUE(p.played.empty());
}

TEST(CallTones, RingbackOnlyWithoutEarlyMediaAndOnlyForTheActiveCall) {
  RecordingPlayer p;
  core::CallTones t(p);
  t.OnEvent("call.ringing", with(call("x"), "earlyMedia", false));  // no call dialled
  EXPECT_TRUE(p.played.empty());
  t.OnEvent("call.dialing", call("b"));
  t.OnEvent("call.ringing", with(call("b"), "earlyMedia", false));
  EXPECT_TRUE(t.RingbackOn());
  t.OnEvent("call.ringing", with(call("b"), "earlyMedia", false));  // still the one ringback
  t.OnEvent("call.ringing", with(call("b"), "earlyMedia", true));
  EXPECT_FALSE(t.RingbackOn());
  t.OnEvent("call.failed", with(call("b"), "reason", "486 Busy Here"));
  // A late ringing of the ended call plays nothing.
  t.OnEvent("call.ringing", with(call("b"), "earlyMedia", false));
  // The repeated ringing adds nothing. Early media brings the first stop, and the failure brings
  // the second one and the busy tone for 486.
  EXPECT_EQ(p.played, (std::vector<std::string>{"ringback", "stop", "stop", "busy"}));
}

TEST(CallTones, FollowsTheBusUntilTheSubscriptionCloses) {
  auto bus = core::NewBus();
  auto sub = bus->Subscribe();
  RecordingPlayer p;
  bus->Publish("call.incoming", call("a"));
  bus->Publish("register.state", json{{"state", "registered"}});
  bus->Publish("call.failed", with(call("a"), "reason", "480 Temporarily Unavailable"));
  bus->Unsubscribe(sub);  // closes the queue: what was queued is still read
  // Returns only once the queue is closed and read to its end. Called before Unsubscribe on this
  // thread, it would wait forever.
  core::FollowCallTones(sub, p, {});
  // The registration event plays nothing, and 480 is not a busy code, so the failure ends with the
  // hang-up tone.
  EXPECT_EQ(p.played, (std::vector<std::string>{"ring", "stop", "hangup"}));
}

}  // namespace
