/*
 * Converts the core records to JSON and back and checks which members are written when they are
 * empty. Most checks fill a record, convert it and compare a whole object, so an extra member
 * fails as surely as a missing one. The JSON is a snapshot: after a record is changed it must be
 * converted again. The last test looks up a party's name in the call-centre state and needs no
 * JSON.
 */
#include <gtest/gtest.h>

#include "core/records.h"

namespace {

using nlohmann::json;

TEST(Records, CallJSONOmitsEmptyOptionalMembersAndRoundTrips) {
  core::Call c;
  c.ID = "id1";
  c.Direction = core::kDirIncoming;
  c.Remote = "8001";
  c.MicGain = 100;
  c.SpeakerVolume = 100;
  json j = c;
  EXPECT_FALSE(j.contains("peerName"));
  EXPECT_FALSE(j.contains("consult"));
  EXPECT_FALSE(j.contains("autoAnswer"));
  EXPECT_FALSE(j.contains("contact"));
  EXPECT_FALSE(j.contains("startedAt"));
  ASSERT_TRUE(j.contains("cti"));
  EXPECT_EQ(j["cti"], (json{{"talkState", ""}}));
  EXPECT_EQ(j["video"], (json{{"negotiated", false}, {"enabled", false}, {"previewOn", false},
                              {"sending", false}, {"width", 0}, {"height", 0}}));
  // These are written even when empty, false or zero, so a reader may rely on them.
  for (const char* k : {"id", "direction", "remote", "remoteName", "state", "muted", "micMuted", "speakerMuted",
                        "micGain", "speakerVolume", "hasVideo"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }

  c.PeerName = "客户";
  c.Consult = true;
  c.AutoAnswer = true;
  c.Contact = core::ContactInfo{"张三", "VIP", true};
  c.Video.Negotiated = true;
  c.Video.Width = 640;
  c.CTI.TalkState = "consult";
  c.CTI.Consulter = "8002";
  // The empty second and fourth members are left out of the JSON below.
  c.CTI.Members = {{"8003", "", "talking", ""}};
  j = c;
  EXPECT_EQ(j["peerName"], "客户");
  EXPECT_EQ(j["contact"], (json{{"name", "张三"}, {"note", "VIP"}, {"starred", true}}));
  EXPECT_EQ(j["cti"]["consulter"], "8002");
  EXPECT_EQ(j["cti"]["members"][0], (json{{"telNo", "8003"}, {"state", "talking"}}));
  auto back = j.get<core::Call>();
  EXPECT_EQ(json(back), j);
}

TEST(Records, UpdateStatusAndResultOmissions) {
  core::UpdateStatus s;
  EXPECT_EQ(json(s), (json{{"phase", "idle"}, {"info", {{"version", ""}, {"url", ""}}}}));
  s.Phase = "downloading";
  s.Downloaded = 10;
  s.Total = 100;
  s.Progress = 0.1;
  s.WaitingCall = true;
  json j = s;
  EXPECT_EQ(j["downloaded"], 10);
  EXPECT_EQ(j["waitingCall"], true);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("host"));

  // A null data value, like the empty action, leaves its member out.
  core::CTIResult r{"3", true, "0", "ok", "", nullptr};
  EXPECT_EQ(json(r), (json{{"seq", "3"}, {"success", true}, {"code", "0"}, {"message", "ok"}}));
  r.Data = json{{"x", 1}};
  r.Action = "hold";
  EXPECT_EQ(json(r)["data"]["x"], 1);
  EXPECT_EQ(json(r)["action"], "hold");

  core::RegisterInfo ri;
  EXPECT_FALSE(json(ri).contains("registrars"));
  ri.Registrars = {{"pbx:5070", "", true, ""}};
  EXPECT_EQ(json(ri)["registrars"][0], (json{{"server", "pbx:5070"}, {"ok", true}}));
}

TEST(Records, ContactTimeAlwaysWritten) {
  core::Contact c{"8001", "张三", "", false, {}};
  EXPECT_EQ(json(c)["updatedAt"], "0001-01-01T00:00:00Z");
  // The default time is written as year 1, but arithmetic on it counts from the Unix epoch:
  // 1700000000 seconds give 22:13:20, and the remaining 123 ms the fraction.
  c.UpdatedAt = core::TimePoint{} + std::chrono::milliseconds(1700000000123LL);
  json j = c;
  EXPECT_EQ(j["updatedAt"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(j.get<core::Contact>(), c);
}

TEST(Records, NameOfFollowsPartyOrder) {
  core::CTIState s;
  s.CallerNo = "9000";
  s.CallerName = "来电";
  s.Owner = "9000";
  s.OwnerName = "主持人";
  EXPECT_EQ(s.NameOf("9000"), "主持人");  // Owner precedes CallerNo
  // An empty number finds nobody, although several parties in this state have an empty number.
  EXPECT_EQ(s.NameOf(""), "");
  EXPECT_EQ(s.NameOf("1"), "");
}

}  // namespace
