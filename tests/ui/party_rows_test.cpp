// The decisions behind the call-centre rows: owner rule, rows and height per
// talk state, the consultation texts, three-way remotes, the monitored pair,
// the conference member order and each member row's controls, the spinner
// frames and the row layouts.

#include <QImage>
#include <QWidget>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"
#include "qt_env.h"
#include "ui/kit/icons.h"
#include "ui/panel/party_rows.h"

namespace {

using core::ConferenceMember;
using core::CTIState;

// The match is byte for byte: nothing is trimmed and no SIP address is taken apart, so " 1001" and
// "sip:1001" do not own for the account 1001. Two empty texts are equal yet give false, which is
// why the rule must also ask for a set owner; otherwise an unset account would own a talk that has
// no owner.
TEST(PartyRows, OwnerRuleIsAPlainTextMatchOfASetOwner) {
  struct Case {
    std::string owner, account;
    bool owns;
  } cases[] = {
      {"1001", "1001", true},   {"", "", false},          {"", "1001", false},
      {"1001", "", false},      {"1001", "1002", false},  {"sip:1001", "1001", false},
      {" 1001", "1001", false},
  };
  for (const auto& c : cases) {
    CTIState st;
    st.Owner = c.owner;
    EXPECT_EQ(ui::isCTIOwner(st, c.account), c.owns) << c.owner << " / " << c.account;
  }
}

// The expected heights are 38 for each row plus 30: 3 rows give 114 + 30 = 144, and 6 rows give
// 228 + 30 = 258. A conference takes its member count plus 2, held between 3 and 6: no members
// give 2, raised to 3; three give 5; seven give 9, cut to 6.
TEST(PartyRows, RowsAndHeightPerTalkState) {
  auto conf = [](int members) {
    CTIState st;
    st.TalkState = "conference";
    // Each member gets a different number, so the count is the same whether or not repeats are
    // dropped.
    for (int i = 0; i < members; ++i) st.Members.push_back({std::to_string(2000 + i), "", "", ""});
    return st;
  };
  struct Case {
    CTIState st;
    ui::TalkRows rows;
    int panelRows;
    int height;
  };
  auto talk = [](const char* t) {
    CTIState st;
    st.TalkState = t;
    return st;
  };
  // An empty or unknown talk state falls back to the two-party rows, so a new state word still
  // gets a usable panel of 3 rows.
  std::vector<Case> cases = {
      {talk(""), ui::TalkRows::TwoParty, 3, 144},          {talk("twoParty"), ui::TalkRows::TwoParty, 3, 144},
      {talk("whatever"), ui::TalkRows::TwoParty, 3, 144},  {talk("consult"), ui::TalkRows::Consult, 4, 182},
      {talk("threeWay"), ui::TalkRows::ThreeWay, 4, 182},  {talk("monitor"), ui::TalkRows::Monitor, 3, 144},
      {conf(0), ui::TalkRows::Conference, 3, 144},         {conf(1), ui::TalkRows::Conference, 3, 144},
      {conf(3), ui::TalkRows::Conference, 5, 220},         {conf(4), ui::TalkRows::Conference, 6, 258},
      {conf(7), ui::TalkRows::Conference, 6, 258},         {conf(50), ui::TalkRows::Conference, 6, 258},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::talkRowsFor(c.st.TalkState), c.rows) << c.st.TalkState;
    EXPECT_EQ(ui::panelRowsFor(c.st), c.panelRows) << c.st.TalkState << " " << c.st.Members.size();
    EXPECT_EQ(ui::panelHeightFor(ui::panelRowsFor(c.st)), c.height);
  }
  // The height function holds the row count in range by itself: 2 rows would come to 106 by the
  // same sum, but it gives the 144 of 3 rows.
  EXPECT_EQ(ui::panelHeightFor(2), 144);
  EXPECT_EQ(ui::clampPanelRows(9), 6);
  EXPECT_EQ(ui::clampPanelRows(1), 3);
}

// An empty phase reads the same as dialing. Only the talking phase sets the flag and turns the tip
// from cancelling the consultation into ending it.
TEST(PartyRows, ConsultationPhaseTexts) {
  struct Case {
    const char* phase;
    std::string state, tip;
    bool talking;
  } cases[] = {
      {"", "咨询呼叫中", "取消咨询", false},
      {"dialing", "咨询呼叫中", "取消咨询", false},
      {"ringing", "咨询振铃中", "取消咨询", false},
      {"talking", "咨询通话中", "结束咨询", true},
  };
  for (const auto& c : cases) {
    auto t = ui::consultTexts(c.phase);
    EXPECT_EQ(t.state, c.state) << c.phase;
    EXPECT_EQ(t.finishTip, c.tip) << c.phase;
    EXPECT_EQ(t.talking, c.talking) << c.phase;
  }
}

// The parties are taken in the order first, second, third, and the result stops at two numbers:
// with 1001 as the own number, 2002, 3003 and 4004 give 2002 and 3003. Fewer than two may remain,
// down to an empty list.
TEST(PartyRows, ThreeWayRemotesSkipEmptyOwnAndRepeatedNumbers) {
  struct Case {
    std::string a, b, c;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", {}},
      {"1001", "2002", "2002", {"2002"}},
      {"2002", "3003", "4004", {"2002", "3003"}},
      {"", "1001", "3003", {"3003"}},
      {"3003", "", "3003", {"3003"}},
  };
  for (const auto& c : cases) {
    CTIState st;
    st.FirstParty = c.a;
    st.SecondParty = c.b;
    st.ThirdParty = c.c;
    EXPECT_EQ(ui::threeWayRemotes(st, "1001"), c.want) << c.a << "," << c.b << "," << c.c;
  }
}

// One state is filled in step by step, so each later check also relies on the fields set before
// it. With no caller known, the pair is the monitor and the target.
TEST(PartyRows, MonitoredPairPicksTheCalledPartyWhenCallerIsTheTarget) {
  CTIState st;
  st.Monitor = "1005";
  st.MonitorName = "班长";
  st.Target = "sip:1003@pbx";
  st.TargetName = "座席三";
  auto p = ui::monitorPair(st);
  EXPECT_EQ(p.leftNo, "1005");
  EXPECT_EQ(p.rightNo, "sip:1003@pbx");
  // A known caller takes the monitor's place on the left; the target stays on the right while it
  // is someone else.
  st.CallerNo = "13800000000";
  st.CallerName = "客户";
  p = ui::monitorPair(st);
  EXPECT_EQ(p.leftNo, "13800000000");
  EXPECT_EQ(p.rightName, "座席三");
  // The caller 1003 counts as the target "sip:1003@pbx", so this comparison looks at the user part
  // of the address, unlike the plain text match of the owner rule. Without the switch to the
  // called party, the same person would stand on both sides.
  st.CallerNo = "1003";
  st.CalledNo = "4000";
  st.CalledName = "热线";
  p = ui::monitorPair(st);
  EXPECT_EQ(p.leftNo, "1003");
  EXPECT_EQ(p.rightNo, "4000");
  EXPECT_EQ(p.rightName, "热线");
}

// The given name wins over the contact's name, which fills in only when the name is empty. With no
// number the name stands alone, without a leading space.
TEST(PartyRows, PeerTextNeverShowsANameEqualToItsNumber) {
  struct Case {
    std::string number, name, contact, want;
  } cases[] = {
      {"", "张三", "", "张三"},        {"1002", "张三", "李四", "1002 张三"}, {"1002", "1002", "", "1002"},
      {"1002", "", "李四", "1002 李四"}, {"1002", "", "1002", "1002"},         {"1002", "", "", "1002"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::peerTextOf(c.number, c.name, c.contact), c.want);
}

TEST(PartyRows, ConferenceOrderPutsTheHostFirstAndDropsRepeats) {
  CTIState st;
  st.Owner = "1001";
  // Five entries become three: the one without a number and the second 3003 go, and 1001 moves
  // from third place to the front. The others keep the order of the list.
  st.Members = {{"3003", "", "", ""}, {"", "无号码", "", ""}, {"1001", "主持", "", ""},
                {"2002", "", "", ""}, {"3003", "重复", "muted", ""}};
  auto order = ui::conferenceOrder(st);
  // This must stop the test on failure, since the lines below index the list up to 2.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].TelNo, "1001");
  EXPECT_EQ(order[1].TelNo, "3003");
  EXPECT_EQ(order[1].State, "");  // the first entry of a repeated number
  EXPECT_EQ(order[2].TelNo, "2002");
  // With no owner set nobody is moved forward, so the list's own first entry leads.
  st.Owner.clear();
  order = ui::conferenceOrder(st);
  EXPECT_EQ(order[0].TelNo, "3003");
}

TEST(PartyRows, MemberRowControlsFollowTheOwnerRule) {
  using Lead = ui::MemberRowPlan::Lead;
  // The lists kinds and active run in parallel: active[i] tells whether the control kinds[i] is
  // switched on. Both are empty while a member is being dialled.
  struct Case {
    const char* what;
    ConferenceMember m;
    bool iAmOwner, video;
    Lead lead;
    bool cancel;
    std::vector<std::string> kinds;
    std::vector<bool> active;
  } cases[] = {
      {"owner sees remove on another member", {"2002", "", "", ""}, true, false, Lead::Remove, false,
       {"muted", "deafened"}, {false, false}},
      {"owner's own line carries the host mark", {"1001", "", "", ""}, true, false, Lead::Host, false,
       {"muted", "deafened"}, {false, false}},
      {"viewer sees the host mark", {"1001", "", "", ""}, false, false, Lead::Host, false, {"muted", "deafened"},
       {false, false}},
      {"viewer sees no remove", {"2002", "", "muted+deafened", ""}, false, true, Lead::Blank, false,
       {"vmuted", "muted", "deafened"}, {false, true, true}},
      {"dialing: cancel for the owner", {"2002", "", "dialing", ""}, true, true, Lead::Blank, true, {}, {}},
      {"dialing: nothing for a viewer", {"2002", "", "dialing+muted", ""}, false, true, Lead::Blank, false, {}, {}},
      {"audio-only hides vmuted", {"2002", "", "vmuted++muted", ""}, true, false, Lead::Remove, false,
       {"muted", "deafened"}, {true, false}},
      {"unknown words are ignored", {"2002", "", "talking+x", ""}, true, true, Lead::Remove, false,
       {"vmuted", "muted", "deafened"}, {false, false, false}},
  };
  for (const auto& c : cases) {
    // The member's state is a list of words joined by "+", where empty pieces are skipped:
    // "vmuted++muted" without video shows only muted as on. The word dialing removes the controls
    // even next to other words. The numbers passed are the same in each case, so owner and viewer
    // differ only by the flag.
    auto p = ui::planMemberRow(c.m, "1001", "1001", c.iAmOwner, c.video);
    EXPECT_EQ(p.lead, c.lead) << c.what;
    EXPECT_EQ(p.cancelButton, c.cancel) << c.what;
    EXPECT_EQ(p.kinds, c.kinds) << c.what;
    EXPECT_EQ(p.active, c.active) << c.what;
  }
  // Without an owner nobody gets a host mark.
  auto p = ui::planMemberRow({"1001", "", "", ""}, "", "1001", false, false);
  EXPECT_EQ(p.lead, Lead::Blank);
}

// The icon shows the present state while the tip and the action name the change a click makes: an
// active "muted" has the crossed-out microphone and the unmute action.
TEST(PartyRows, MemberControlTable) {
  struct Case {
    const char* kind;
    bool active;
    std::string icon, tip, action;
  } cases[] = {
      {"vmuted", true, "cti-video-off.svg", "恢复视频", "unvmuteConferenceMember"},
      {"vmuted", false, "cti-video.svg", "禁视频", "vmuteConferenceMember"},
      {"muted", true, "cti-mic-off.svg", "恢复声音", "unmuteConferenceMember"},
      {"muted", false, "cti-mic.svg", "禁音", "muteConferenceMember"},
      {"deafened", true, "cti-speaker-off.svg", "恢复收听", "undeafConferenceMember"},
      {"deafened", false, "cti-speaker.svg", "禁听", "deafConferenceMember"},
  };
  for (const auto& c : cases) {
    auto m = ui::memberControlFor(c.kind, c.active);
    EXPECT_EQ(m.icon, c.icon);
    EXPECT_EQ(m.tip, c.tip);
    EXPECT_EQ(m.action, c.action);
    // The colour depends on the active flag alone, red when on and grey when off, whatever the
    // kind.
    EXPECT_EQ(m.colour, c.active ? QColor(0xE5, 0x39, 0x35) : QColor(0xBD, 0xBD, 0xBD));
  }
}

// An action belongs to a mode only through this pairing, not by its name: "consultTransfer" goes
// with transfer, not with consult. An empty mode accepts none of the actions tried.
TEST(PartyRows, DialModeActions) {
  struct Case {
    const char *mode, *action;
    bool belongs;
  } cases[] = {
      {"consult", "consult", true},          {"consult", "consultThreeWay", true},
      {"consult", "transfer", false},        {"transfer", "transfer", true},
      {"transfer", "consultTransfer", true}, {"transfer", "consult", false},
      {"conference", "addConferenceMembers", true}, {"conference", "consult", false},
      {"", "consult", false},                {"", "addConferenceMembers", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::ctiDialAction(c.mode, c.action), c.belongs) << c.mode << " " << c.action;
}

// Eight frames, named in order; the arc starts at the top and turns 45
// degrees clockwise per frame; the centre and the corners stay clear.
TEST(PartyRows, SpinnerFramesAreATurningArc) {
  uitest::EnsureApp();
  const auto& frames = ui::ctiSpinFrames();
  ASSERT_EQ(frames.size(), 8u);
  auto alphaAt = [](const ui::Icon& f, int x, int y) {
    QImage img = QImage::fromData(f->content, "PNG");
    return qAlpha(img.pixel(x, y));
  };
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(frames[std::size_t(i)]->name, "cti-spin-" + std::to_string(i) + ".png");
    QImage img = QImage::fromData(frames[std::size_t(i)]->content, "PNG");
    // The size is checked first because the pixel positions probed here and below only make sense
    // on a 48 x 48 picture.
    ASSERT_EQ(img.size(), QSize(48, 48));
    EXPECT_EQ(qAlpha(img.pixel(24, 24)), 0);
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  }
  // Frame 0 starts at the top: just clockwise of the top is covered, just
  // anticlockwise of it (the gap of 2π − 4.2 rad) is not.
  EXPECT_EQ(alphaAt(frames[0], 27, 5), 252);
  EXPECT_EQ(alphaAt(frames[0], 20, 5), 0);
  // Frame 2 (90 degrees on) starts at the right.
  EXPECT_EQ(alphaAt(frames[2], 42, 27), 252);
  EXPECT_EQ(alphaAt(frames[2], 42, 20), 0);
}

TEST(PartyRows, LayoutsPlaceTheirObjects) {
  uitest::EnsureApp();
  // A plain widget has no size hint of its own, so the minimum size is what the layouts can
  // measure. The parent owns the box and deletes it at the end of the block.
  auto box = [](QWidget* parent, int w, int h) {
    auto* b = new QWidget(parent);
    b->setMinimumSize(w, h);
    return b;
  };
  {
    QWidget host;
    auto* l = new ui::ShiftedLayout(-2, &host);
    auto* a = box(&host, 18, 18);
    l->addWidget(a);
    EXPECT_EQ(l->minimumSize(), QSize(18, 18));
    l->setGeometry(QRect(0, 0, 36, 36));
    // Centred, the box would sit at (36 - 18) / 2 = 9; the shift of -2 moves it up to 7. It keeps
    // its own size and stays at the left edge.
    EXPECT_EQ(a->geometry(), QRect(0, 7, 18, 18));
  }
  {
    QWidget host;
    auto* l = new ui::ConferenceLeadLayout(36, 4, &host);
    auto* lead = box(&host, 16, 16);
    auto* label = box(&host, 50, 20);
    l->addWidget(lead);
    l->addWidget(label);
    // The lead's slot counts with its full 36, not the 16 of the widget: 36 + 4 + 50 = 90.
    EXPECT_EQ(l->minimumSize(), QSize(90, 36));
    l->setGeometry(QRect(0, 0, 200, 36));
    // The lead is centred in its slot, (36 - 16) / 2 = 10 both ways, and the label takes all that
    // is left after 36 + 4, so labels line up whatever the lead's size.
    EXPECT_EQ(lead->geometry(), QRect(10, 10, 16, 16));
    EXPECT_EQ(label->geometry(), QRect(40, 0, 160, 36));
  }
  {
    // Numbers and arrow keep their widths; names share the rest 1:3.
    QWidget host;
    auto* l = new ui::MonitorPeerLayout(4, &host);
    // Names can be cut: a small minimum, their full width as natural width.
    auto name = [&](int natural) {
      // The minimum of 1 lets a name shrink; the layout reads the width it would like from the
      // property.
      auto* n = box(&host, 1, 10);
      n->setProperty("naturalWidth", natural);
      return n;
    };
    std::vector<QWidget*> w = {box(&host, 30, 10), name(40), box(&host, 14, 14), box(&host, 30, 10), name(120)};
    for (auto* x : w) l->addWidget(x);
    // The minimum size counts the names at their natural width, plus four gaps of 4. The layout
    // still has to cope with less, as the next step shows.
    EXPECT_EQ(l->minimumSize(), QSize(30 + 40 + 14 + 30 + 120 + 16, 14));
    // This leaves 80 for the names, which wish for 40 and 120, so they get 20 and 60.
    l->setGeometry(QRect(0, 0, 30 + 14 + 30 + 16 + 80, 20));
    EXPECT_EQ(w[0]->width(), 30);
    EXPECT_EQ(w[1]->width(), 20);
    EXPECT_EQ(w[2]->width(), 14);
    EXPECT_EQ(w[3]->width(), 30);
    EXPECT_EQ(w[4]->width(), 60);
    EXPECT_EQ(w[4]->x(), 30 + 20 + 14 + 30 + 16);
    // A hidden name takes no room and no gap.
    w[1]->hide();
    // The host is never shown, so no child is visible here; the layout has to go by the explicit
    // hiding. The arrow then follows the first number after one gap, 30 + 4 = 34.
    l->setGeometry(QRect(0, 0, 200, 20));
    EXPECT_EQ(w[2]->x(), 34);
  }
}

}  // namespace
