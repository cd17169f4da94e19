// The GUI's call-centre actions against a real App and Bus with a recording
// user agent: one action at a time, the spinner and its 500 ms minimum,
// the dial mode and how results end it, and a call ending mid-action.

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/errors.h"
#include "cti_probe.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/panel/cti_controls.h"
#include "ui/panel/call_panel.h"
#include "ui/kit/buttons.h"
#include "ui/main/dial_suggest.h"
#include "ui/kit/icons.h"
#include "ui/panel/party_rows.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The user agent as far as call-centre commands go: records each action with
// its parameters; `failNext` makes the next send fail.
class CTITelephony : public coretest::FakeTelephony {
 public:
  struct Sent {
    std::string action;
    json params;
  };
  base::Result<std::string> SendCTICommand(const std::string& a, const json& p) override {
    std::lock_guard l(m_);
    if (failNext) {
      failNext = false;
      return base::Fail(core::ErrCTIBusy());
    }
    sent_.push_back({a, p});
    return std::to_string(sent_.size());
  }
  std::vector<Sent> sent() {
    std::lock_guard l(m_);
    return sent_;
  }
  bool failNext = false;

 private:
  std::mutex m_;
  std::vector<Sent> sent_;
};

json callWith(const std::string& id, const core::CTIState& st) {
  core::Call c;
  c.ID = id;
  c.Remote = "13800000000";
  c.Direction = core::kDirIncoming;
  c.CTI = st;
  return json{{"callId", id}, {"call", c}};
}

class CTITest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account.Account_ = "1001";
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    tel = std::make_shared<CTITelephony>();
    core->SetTel(tel);
    core->OnRegisterState(core::kRegRegistered, "");
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->Start();
  }
  void TearDown() override {
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
  }
  void send(const std::string& name, json payload) {
    bus->Publish(name, std::move(payload));
    settle();
  }
  void settle() {
    bool want = !gui->state().autoAnswer();
    bus->Publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == want; }));
  }
  void talking(const core::CTIState& st = {}) {
    send("call.incoming", callWith("c1", st));
    send("call.established", callWith("c1", st));
    ASSERT_EQ(gui->state().call().state, ui::kTalking);
  }
  void result(const std::string& action, bool ok, const std::string& message = "") {
    send("cti.result", json{{"action", action}, {"success", ok}, {"message", message}, {"code", ok ? "" : "E"}});
  }
  std::string lastToast() { return gui->toasts().empty() ? "" : gui->toasts().back(); }
  int visibleDialogs() {
    int n = 0;
    for (auto* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w) && w->isVisible()) ++n;
    return n;
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<CTITelephony> tel;
  std::shared_ptr<ui::App> gui;
  // The spinner's clock where a test sets it.
  std::chrono::steady_clock::time_point spinClock = std::chrono::steady_clock::now();
};

// Two taps on two buttons: the first sends and spins, the second is
// refused with a toast; a second tap on the spinning button says nothing.
// The result 100 ms after the send (on the spinner's clock) keeps the
// spinner frame and the refusal for the rest of the 500 ms, then the
// button's own icon returns.
TEST_F(CTITest, OneActionAtATimeWithTheSpinnerMinimum) {
  talking();
  const auto b = uitest::CTIButtons(*gui);
  ASSERT_TRUE(b.threeWay && b.finishConsult);
  ui::Icon own = b.threeWay->iconSource();
  ASSERT_TRUE(own);
  gui->cti().setCTIClock([this] { return spinClock; });
  ASSERT_TRUE(gui->cti().runCTI(b.threeWay, "consultThreeWay"));
  EXPECT_TRUE(gui->cti().ctiInFlight());
  EXPECT_EQ(gui->cti().ctiPending(), b.threeWay);
  EXPECT_EQ(b.threeWay->iconSource()->name, "cti-spin-0.png");
  // The ticker turns the frames.
  EXPECT_TRUE(uitest::PumpUntil([&] { return b.threeWay->iconSource()->name != "cti-spin-0.png"; }, 2s));
  EXPECT_EQ(b.threeWay->iconSource()->name.rfind("cti-spin-", 0), 0u);

  auto toasts = gui->toasts().size();
  auto refused = gui->cti().runCTI(b.finishConsult, "finishConsult");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), core::ErrCTIBusy().Message());
  EXPECT_EQ(lastToast(), "上一个操作尚未完成");
  EXPECT_EQ(gui->toasts().size(), toasts + 1);
  EXPECT_FALSE(gui->cti().runCTI(b.threeWay, "consultThreeWay"));
  EXPECT_EQ(gui->toasts().size(), toasts + 1) << "the spinning button itself shows no toast";
  ASSERT_EQ(tel->sent().size(), 1u);
  EXPECT_EQ(tel->sent()[0].action, "consultThreeWay");

  spinClock += 100ms;
  result("consultThreeWay", true);
  auto resultAt = std::chrono::steady_clock::now();
  // Restoring: still in flight, the spinner frame stays, other sends are
  // refused, for the 400 ms left.
  EXPECT_TRUE(gui->cti().ctiInFlight());
  std::string frozen = b.threeWay->iconSource()->name;
  EXPECT_EQ(frozen.rfind("cti-spin-", 0), 0u);
  uitest::PumpFor(100ms);
  EXPECT_EQ(b.threeWay->iconSource()->name, frozen) << "the ticker stopped with the result";
  EXPECT_FALSE(gui->cti().runCTI(nullptr, "intervene"));
  EXPECT_EQ(gui->cti().ctiPending(), b.threeWay);
  EXPECT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 5s));
  // Not before the rest of the minimum (a toolkit timer may fire 5% early).
  EXPECT_GE(std::chrono::steady_clock::now() - resultAt, 350ms);
  EXPECT_EQ(b.threeWay->iconSource(), own);
  EXPECT_EQ(gui->cti().ctiPending(), nullptr);
  EXPECT_TRUE(gui->cti().runCTI(nullptr, "intervene"));
  EXPECT_EQ(tel->sent().size(), 2u);
  gui->cti().setCTIClock({});
}

// The dial page's button spins for a dial-mode send; a fast success ends
// the mode while it spins: once the spinner ends, the button shows what it
// is now (hang up the call), not the dial mode's icon it spun from.
TEST_F(CTITest, DialButtonAfterAFastResultShowsWhatItIsNow) {
  talking();
  gui->cti().setCTIClock([this] { return spinClock; });
  const auto& ic = ui::icons();
  struct Case {
    const char* mode;
    bool second;
    const char* action;
    bool ok;
  } cases[] = {{"consult", false, "consult", true},
               {"transfer", false, "transfer", true},
               {"conference", false, "addConferenceMembers", true},
               {"consult", true, "consultThreeWay", true},
               {"transfer", false, "transfer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.ok ? " ok" : " refused"));
    gui->cti().enterCTIDialMode(c.mode);
    uitest::DialInput(*gui)->setText("2002");
    ui::CompactButton* spun = c.second ? uitest::SecondCallButton(*gui) : uitest::CallButton(*gui);
    if (c.second)
      gui->main().onCTICallButton2();
    else
      gui->main().onCTICallButton();
    ASSERT_EQ(gui->cti().ctiPending(), spun);
    spinClock += 50ms;
    result(c.action, c.ok, c.ok ? "" : "目标忙");
    EXPECT_TRUE(gui->state().dialMode().empty());
    EXPECT_TRUE(gui->cti().ctiInFlight()) << "the spinner's minimum is still running";
    EXPECT_EQ(uitest::CallButton(*gui)->label().toStdString(), "挂断");
    ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 5s));
    EXPECT_EQ(uitest::CallButton(*gui)->iconSource(), ic.stopWhite);
    EXPECT_EQ(uitest::CallButton(*gui)->label().toStdString(), "挂断");
    if (c.second) {
      EXPECT_TRUE(uitest::SecondCallButton(*gui)->isHidden());
    }
  }
  gui->cti().setCTIClock({});
}

// A result long after the send restores the icon at once; an action sent
// without a button blocks others but spins nothing; a failed send leaves
// nothing in flight and toasts the error.
TEST_F(CTITest, LateResultsButtonlessSendsAndSendFailures) {
  talking();
  const auto b = uitest::CTIButtons(*gui);
  ui::Icon own = b.intercept->iconSource();
  ASSERT_TRUE(gui->cti().runCTI(b.intercept, "intercept"));
  uitest::PumpFor(600ms);
  result("intercept", true);
  EXPECT_FALSE(gui->cti().ctiInFlight());
  EXPECT_EQ(b.intercept->iconSource(), own);

  ASSERT_TRUE(gui->cti().runCTI(nullptr, "listAgents"));
  EXPECT_TRUE(gui->cti().ctiInFlight());
  EXPECT_EQ(gui->cti().ctiPending(), nullptr);
  EXPECT_FALSE(gui->cti().runCTI(b.intercept, "intercept"));
  EXPECT_EQ(b.intercept->iconSource(), own);
  result("listAgents", true);
  EXPECT_FALSE(gui->cti().ctiInFlight());

  tel->failNext = true;
  auto st = gui->cti().runCTI(b.intercept, "intercept");
  ASSERT_FALSE(st);
  EXPECT_FALSE(gui->cti().ctiInFlight());
  EXPECT_EQ(b.intercept->iconSource(), own);
  EXPECT_EQ(lastToast(), "指令发送失败：" + core::ErrCTIBusy().Message());
}

// The conference button sends an empty members list, not a missing key.
TEST_F(CTITest, ButtonsSendTheirActions) {
  talking();
  const auto b = uitest::CTIButtons(*gui);
  struct Case {
    ui::CompactButton* button;
    std::string action;
    json params;
  } cases[] = {
      {b.conference, "addConferenceMembers", json{{"members", json::array()}}},
      {b.threeWay, "consultThreeWay", nullptr},
      {b.consultTransfer, "consultTransfer", nullptr},
      {b.finishConsult, "finishConsult", nullptr},
      {b.whisper, "whisper", nullptr},
      {b.intervene, "intervene", nullptr},
      {b.intercept, "intercept", nullptr},
      {b.finishConference, "finishConference", nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.button);
    c.button->show();
    uitest::Tap(c.button);
    ASSERT_FALSE(tel->sent().empty()) << c.action;
    EXPECT_EQ(tel->sent().back().action, c.action);
    EXPECT_EQ(tel->sent().back().params, c.params) << c.action;
    uitest::PumpFor(10ms);
    result(c.action, true);
    ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 2s));
  }
  EXPECT_EQ(tel->sent().size(), std::size(cases));
}

// Dial mode: entering shows the main window with an empty, enabled entry;
// an empty number asks for one and sends nothing; a typed number is sent
// per mode and added to the recent dials; the result ends the mode (success
// hides the main window, failure toasts and hides it too).
TEST_F(CTITest, DialModeTransitions) {
  talking();
  ASSERT_FALSE(gui->main().shown());
  gui->cti().enterCTIDialMode("consult");
  EXPECT_EQ(gui->state().dialMode(), "consult");
  EXPECT_TRUE(gui->main().shown());
  EXPECT_TRUE(gui->main().mainWindow()->isVisible());
  auto* entry = gui->main().mainWindow()->findChild<QLineEdit*>();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->text().isEmpty());
  EXPECT_FALSE(entry->isReadOnly());

  gui->main().onCTICallButton();
  EXPECT_TRUE(tel->sent().empty());
  EXPECT_EQ(visibleDialogs(), 1);
  EXPECT_EQ(gui->state().dialMode(), "consult") << "an empty number keeps the mode";
  for (auto* w : QApplication::topLevelWidgets())
    if (qobject_cast<QDialog*>(w)) w->close();

  struct Case {
    std::string mode;
    bool second;
    std::string action;
    json params;
    bool ok;
  } cases[] = {
      {"consult", false, "consult", json{{"target", "2002"}}, true},
      {"consult", true, "consultThreeWay", json{{"target", "2002"}}, false},
      {"transfer", false, "transfer", json{{"target", "2002"}}, true},
      {"transfer", true, "consultTransfer", json{{"target", "2002"}}, true},
      {"conference", false, "addConferenceMembers", json{{"members", json::array({"2002"})}}, false},
  };
  for (const auto& c : cases) {
    gui->cti().enterCTIDialMode(c.mode);
    entry->setText("  2002 ");
    auto before = tel->sent().size();
    if (c.second)
      gui->main().onCTICallButton2();
    else
      gui->main().onCTICallButton();
    ASSERT_EQ(tel->sent().size(), before + 1) << c.action;
    EXPECT_EQ(tel->sent().back().action, c.action);
    EXPECT_EQ(tel->sent().back().params, c.params);
    EXPECT_EQ(core->RecentDials().front(), "2002");
    EXPECT_EQ(gui->state().dialMode(), c.mode) << "the mode stays until the result";
    result(c.action, c.ok, c.ok ? "" : "目标忙");
    EXPECT_TRUE(gui->state().dialMode().empty()) << c.action;
    EXPECT_FALSE(gui->main().shown());
    if (!c.ok) {
      EXPECT_EQ(lastToast(), "目标忙");
    }
    ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 2s));
  }
  // A conference has no second button.
  gui->cti().enterCTIDialMode("conference");
  entry->setText("3003");
  gui->main().onCTICallButton2();
  EXPECT_EQ(tel->sent().size(), std::size(cases));
  // A result of another action leaves the mode on.
  result("intervene", true);
  EXPECT_EQ(gui->state().dialMode(), "conference");
  // A refused send adds no recent dial.
  ASSERT_TRUE(gui->cti().runCTI(nullptr, "intervene"));
  entry->setText("4004");
  gui->main().onCTICallButton();
  EXPECT_NE(core->RecentDials().front(), "4004");
  result("intervene", true);
  // The agent going offline ends the mode.
  send("cti.agent", json{{"agentMode", "none"}});
  EXPECT_TRUE(gui->state().dialMode().empty());
  EXPECT_FALSE(gui->main().shown());
}

// A call that ends while an action is in flight ends it, and the button's
// icon comes back; the late result changes nothing; the dial mode is gone.
TEST_F(CTITest, CallEndingWhileAnActionIsInFlight) {
  talking();
  const auto b = uitest::CTIButtons(*gui);
  ui::Icon own = b.whisper->iconSource();
  gui->cti().enterCTIDialMode("transfer");
  ASSERT_TRUE(gui->cti().runCTI(b.whisper, "whisper"));
  send("call.terminated", json{{"callId", "c1"}, {"reason", "remote_hangup"}});
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  EXPECT_FALSE(gui->cti().ctiInFlight());
  EXPECT_TRUE(gui->state().dialMode().empty());
  EXPECT_EQ(b.whisper->iconSource(), own);
  result("whisper", false, "通话已结束");
  uitest::PumpFor(600ms);
  EXPECT_FALSE(gui->cti().ctiInFlight());
  EXPECT_EQ(b.whisper->iconSource(), own);
  // An idle toast goes to the main window even though the panel exists.
  EXPECT_TRUE(gui->main().mainTip()->isBar());
}

}  // namespace

namespace {

core::CTIState conference(const std::string& owner, std::vector<core::ConferenceMember> members) {
  core::CTIState st;
  st.TalkState = "conference";
  st.Owner = owner;
  st.Members = std::move(members);
  return st;
}

}  // namespace

// A consultation: the phase sets the state text and the finish tip; only
// "talking" brings three-way and transfer; the panel is four rows high.
TEST_F(CTITest, ConsultationRowsFollowThePhase) {
  talking();
  const auto b = uitest::CTIButtons(*gui);
  struct Case {
    std::string phase, state, tip;
    bool talkingButtons;
  } cases[] = {
      {"", "咨询呼叫中", "取消咨询", false},
      {"ringing", "咨询振铃中", "取消咨询", false},
      {"talking", "咨询通话中", "结束咨询", true},
  };
  for (const auto& c : cases) {
    core::CTIState st;
    st.TalkState = "consult";
    st.ConsultPhase = c.phase;
    st.Consultee = "2002";
    st.ConsulteeName = "王五";
    send("cti.state", callWith("c1", st));
    EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), c.state);
    EXPECT_EQ(b.finishConsult->accessibleDescription().toStdString(), c.tip);
    EXPECT_TRUE(uitest::InRows(*gui, b.finishConsult));
    EXPECT_EQ(uitest::InRows(*gui, b.threeWay), c.talkingButtons) << c.phase;
    EXPECT_EQ(uitest::InRows(*gui, b.consultTransfer), c.talkingButtons) << c.phase;
    EXPECT_FALSE(uitest::InRows(*gui, uitest::HangupButton(*gui))) << "a consultation ends with its own button";
    EXPECT_EQ(uitest::PanelRows(*gui), 4);
    EXPECT_EQ(gui->panel().callWindow()->height(), 182);
    uitest::Shot(gui->panel().callWindow(), "cti-consult-" + (c.phase.empty() ? std::string("dialing") : c.phase));
  }
  // Back to a plain call: the two-party rows and three rows.
  core::CTIState two;
  two.TalkState = "twoParty";
  send("cti.state", callWith("c1", two));
  EXPECT_EQ(uitest::PanelRows(*gui), 3);
  EXPECT_FALSE(uitest::InRows(*gui, b.finishConsult));
  EXPECT_TRUE(uitest::InRows(*gui, uitest::HangupButton(*gui)));
}

// A three-way call: one row per remote party; only the owner gets the
// force hang-up buttons, which send exitThreeWay for their party.
TEST_F(CTITest, ThreeWayRowsAndTheOwnerRule) {
  talking();
  core::CTIState st;
  st.TalkState = "threeWay";
  st.FirstParty = "1001";
  st.SecondParty = "2002";
  st.ThirdParty = "2002";
  st.SecondPartyName = "王五";
  st.Owner = "1009";
  send("cti.state", callWith("c1", st));
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "三方通话中");
  EXPECT_EQ(uitest::HangupButton(*gui)->accessibleDescription().toStdString(), "退出三方");
  EXPECT_TRUE(uitest::RowButtons(*gui, "强制挂断").empty());
  EXPECT_EQ(uitest::PanelRows(*gui), 4);
  uitest::Shot(gui->panel().callWindow(), "cti-threeway-viewer");

  st.Owner = "1001";
  st.ThirdParty = "3003";
  send("cti.state", callWith("c1", st));
  auto force = uitest::RowButtons(*gui, "强制挂断");
  ASSERT_EQ(force.size(), 2u);
  uitest::Shot(gui->panel().callWindow(), "cti-threeway-owner");
  uitest::Tap(force[1]);
  ASSERT_EQ(tel->sent().size(), 1u);
  EXPECT_EQ(tel->sent()[0].action, "exitThreeWay");
  EXPECT_EQ(tel->sent()[0].params, (json{{"target", "3003"}}));

  // No parties at all: the state row and the bottom row, still four rows high.
  core::CTIState empty;
  empty.TalkState = "threeWay";
  send("cti.state", callWith("c1", empty));
  EXPECT_TRUE(uitest::RowButtons(*gui, "强制挂断").empty());
  EXPECT_EQ(uitest::PanelRows(*gui), 4);
  EXPECT_TRUE(uitest::InRows(*gui, uitest::HangupButton(*gui)));
}

// A monitored call: whisper phase swaps the whisper button; a state that
// arrives while it spins leaves it on the new icon once the spinner ends.
TEST_F(CTITest, MonitorRowsAndTheWhisperSpinner) {
  talking();
  const auto b = uitest::CTIButtons(*gui);
  core::CTIState st;
  st.TalkState = "monitor";
  st.CallerNo = "13800000000";
  st.CallerName = "客户";
  st.Target = "13800000000";
  st.CalledNo = "4000";
  st.CalledName = "热线";
  send("cti.state", callWith("c1", st));
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "监听中");
  EXPECT_EQ(b.whisper->iconSource()->name, "whisper.png");
  EXPECT_TRUE(uitest::InRows(*gui, b.intervene));
  EXPECT_TRUE(uitest::InRows(*gui, b.intercept));
  EXPECT_EQ(uitest::HangupButton(*gui)->accessibleDescription().toStdString(), "结束监听");
  EXPECT_EQ(uitest::PanelRows(*gui), 3);
  uitest::Shot(gui->panel().callWindow(), "cti-monitor");

  uitest::Tap(b.whisper);
  ASSERT_EQ(tel->sent().back().action, "whisper");
  ASSERT_EQ(gui->cti().ctiPending(), b.whisper);
  st.MonitorPhase = "whisper";
  send("cti.state", callWith("c1", st));
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "监听耳语中");
  EXPECT_EQ(b.whisper->iconSource()->name.rfind("cti-spin-", 0), 0u) << "still spinning";
  result("whisper", true);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 2s));
  EXPECT_EQ(b.whisper->iconSource()->name, "monitor.png");
  EXPECT_EQ(b.whisper->accessibleDescription().toStdString(), "监听");
  uitest::Tap(b.whisper);
  EXPECT_EQ(tel->sent().back().action, "stopWhisper");
  uitest::Shot(gui->panel().callWindow(), "cti-monitor-whisper");
}

// Conference rows: the host first for every viewer; the owner's controls,
// the viewer's plain state marks; the panel grows to six rows and scrolls.
TEST_F(CTITest, ConferenceRowsHostFirstAndOwnerControls) {
  talking();
  const auto b = uitest::CTIButtons(*gui);
  auto st = conference("1001", {{"2002", "王五", "muted+deafened", ""},
                                {"1001", "我", "", ""},
                                {"3003", "", "dialing", ""}});
  send("cti.state", callWith("c1", st));
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "会议中");
  EXPECT_EQ(uitest::MemberNumbers(*gui), (std::vector<std::string>{"1001", "2002", "3003"}));
  EXPECT_TRUE(uitest::InRows(*gui, b.addMember));
  EXPECT_TRUE(uitest::InRows(*gui, b.finishConference));
  EXPECT_EQ(uitest::HangupButton(*gui)->accessibleDescription().toStdString(), "退出会议");
  EXPECT_EQ(uitest::RowButtons(*gui, "移除成员").size(), 1u) << "not on the own line, not while dialing";
  EXPECT_EQ(uitest::RowButtons(*gui, "取消呼叫").size(), 1u);
  EXPECT_EQ(uitest::RowButtons(*gui, "恢复声音").size(), 1u);
  EXPECT_EQ(uitest::RowButtons(*gui, "恢复收听").size(), 1u);
  EXPECT_EQ(uitest::RowButtons(*gui, "禁音").size(), 1u);  // the host's line
  EXPECT_TRUE(uitest::RowButtons(*gui, "禁视频").empty()) << "audio only";
  EXPECT_EQ(uitest::PanelRows(*gui), 5);
  EXPECT_EQ(gui->panel().callWindow()->height(), 220);
  uitest::Shot(gui->panel().callWindow(), "cti-conference-owner");

  auto muted = uitest::RowButtons(*gui, "恢复声音");
  uitest::Tap(muted[0]);
  EXPECT_EQ(tel->sent().back().action, "unmuteConferenceMember");
  EXPECT_EQ(tel->sent().back().params, (json{{"member", "2002"}}));
  result("unmuteConferenceMember", true);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 2s));
  uitest::Tap(uitest::RowButtons(*gui, "移除成员")[0]);
  EXPECT_EQ(tel->sent().back().action, "removeConferenceMembers");
  EXPECT_EQ(tel->sent().back().params, (json{{"members", json::array({"2002"})}}));
  result("removeConferenceMembers", true);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 2s));

  // Another agent owns it: no owner controls, the host still first.
  st.Owner = "2002";
  send("cti.state", callWith("c1", st));
  EXPECT_EQ(uitest::MemberNumbers(*gui), (std::vector<std::string>{"2002", "1001", "3003"}));
  EXPECT_FALSE(uitest::InRows(*gui, b.addMember));
  EXPECT_FALSE(uitest::InRows(*gui, b.finishConference));
  auto buttons = uitest::RowButtons(*gui);
  ASSERT_EQ(buttons.size(), 3u);  // the header's hang-up, the bottom row's microphone and speaker
  for (auto* x : buttons) EXPECT_TRUE(x == uitest::HangupButton(*gui) || x == uitest::MicButton(*gui) || x == uitest::SpeakerButton(*gui));
  uitest::Shot(gui->panel().callWindow(), "cti-conference-viewer");

  // Seven members: six rows and a scrolling list.
  std::vector<core::ConferenceMember> many;
  for (int i = 0; i < 7; ++i) many.push_back({std::to_string(5000 + i), "", "", ""});
  send("cti.state", callWith("c1", conference("1001", many)));
  EXPECT_EQ(uitest::PanelRows(*gui), 6);
  EXPECT_EQ(gui->panel().callWindow()->height(), 258);
  auto* scroll = gui->panel().callWindow()->findChild<QScrollArea*>("conferenceScroll");
  ASSERT_TRUE(scroll);
  QApplication::processEvents();
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  uitest::Shot(gui->panel().callWindow(), "cti-conference-seven");
  send("cti.state", callWith("c1", conference("1001", {{"2002", "", "", ""}})));
  EXPECT_EQ(uitest::PanelRows(*gui), 3);
}

// Bad panels: 50 members, members without names, repeated and empty
// numbers, a panel every 10 ms: the rows follow the last panel, one row per
// number, no stale row.
TEST_F(CTITest, BadConferencePanelsKeepTheRowsConsistent) {
  talking();
  std::vector<core::ConferenceMember> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back({std::to_string(6000 + i % 40), i % 3 ? "" : "名字", "", ""});
  fifty.push_back({"", "", "", ""});
  send("cti.state", callWith("c1", conference("1001", fifty)));
  EXPECT_EQ(uitest::MemberNumbers(*gui).size(), 40u);
  EXPECT_EQ(uitest::PanelRows(*gui), 6);
  uitest::Shot(gui->panel().callWindow(), "cti-conference-fifty");

  for (int i = 0; i < 60; ++i) {
    std::vector<core::ConferenceMember> m;
    for (int k = 0; k <= i % 5; ++k) m.push_back({std::to_string(7000 + k + i), "", k % 2 ? "muted" : "", ""});
    bus->Publish("cti.state", callWith("c1", conference(i % 2 ? "1001" : "", m)));
    std::this_thread::sleep_for(10ms);
    if (i % 7 == 0) QApplication::processEvents();
  }
  // The last panel (i = 59): owner 1001, members 7059 .. 7063.
  settle();
  EXPECT_EQ(uitest::MemberNumbers(*gui), (std::vector<std::string>{"7059", "7060", "7061", "7062", "7063"}));
  EXPECT_EQ(uitest::RowButtons(*gui, "移除成员").size(), 5u);
  EXPECT_EQ(uitest::PanelRows(*gui), 6);
  // A row button spinning when the next panel throws its row away: the
  // result still ends the action.
  uitest::Tap(uitest::RowButtons(*gui, "移除成员")[0]);
  ASSERT_TRUE(gui->cti().ctiInFlight());
  bus->Publish("cti.state", callWith("c1", conference("1001", {{"7059", "", "", ""}})));
  result("removeConferenceMembers", true);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 2s));
  EXPECT_EQ(gui->cti().ctiPending(), nullptr);
  EXPECT_EQ(uitest::MemberNumbers(*gui), (std::vector<std::string>{"7059"}));
  bus->Publish("cti.state", callWith("c1", conference("1001", {{"7059", "", "", ""}, {"7060", "", "", ""},
                                                               {"7061", "", "", ""}, {"7062", "", "", ""},
                                                               {"7063", "", "", ""}})));
  settle();
  // A panel for another call changes nothing.
  send("cti.state", callWith("other", conference("1001", {{"1", "", "", ""}})));
  EXPECT_EQ(uitest::MemberNumbers(*gui).size(), 5u);
  // The call ends: no rows of it stay.
  send("call.terminated", json{{"callId", "c1"}, {"reason", "remote_hangup"}});
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  send("call.incoming", callWith("c2", {}));
  EXPECT_TRUE(uitest::MemberNumbers(*gui).empty());
  EXPECT_EQ(uitest::PanelRows(*gui), 3);
}
