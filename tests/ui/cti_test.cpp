// The GUI's call-centre actions against a real App and Bus with a recording
// user agent: one action at a time, the spinner and its 500 ms minimum,
// the dial mode and how results end it, and a call ending mid-action.

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWidget>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/errors.h"
#include "qt_env.h"
#include "ui/app.h"
#include "ui/buttons.h"
#include "ui/party_rows.h"
#include "ui/tooltip.h"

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
    bool want = !gui->autoAnswer();
    bus->Publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->autoAnswer() == want; }));
  }
  void talking(const core::CTIState& st = {}) {
    send("call.incoming", callWith("c1", st));
    send("call.established", callWith("c1", st));
    ASSERT_EQ(gui->uiState(), ui::kTalking);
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
};

// Two taps on two buttons: the first sends and spins, the second is
// refused with a toast; a second tap on the spinning button says nothing.
// The result 100 ms after the send keeps the spinner frame and the refusal
// until 500 ms have passed, then the button's own icon returns.
TEST_F(CTITest, OneActionAtATimeWithTheSpinnerMinimum) {
  talking();
  const auto& b = gui->ctiButtons();
  ASSERT_TRUE(b.threeWay && b.finishConsult);
  ui::Icon own = b.threeWay->iconSource();
  ASSERT_TRUE(own);
  ASSERT_TRUE(gui->runCTI(b.threeWay, "consultThreeWay"));
  EXPECT_TRUE(gui->ctiInFlight());
  EXPECT_EQ(gui->ctiPending(), b.threeWay);
  EXPECT_EQ(b.threeWay->iconSource()->name, "cti-spin-0.png");
  // The ticker turns the frames.
  EXPECT_TRUE(uitest::PumpUntil([&] { return b.threeWay->iconSource()->name != "cti-spin-0.png"; }, 2s));
  EXPECT_EQ(b.threeWay->iconSource()->name.rfind("cti-spin-", 0), 0u);

  auto toasts = gui->toasts().size();
  auto refused = gui->runCTI(b.finishConsult, "finishConsult");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), core::ErrCTIBusy().Message());
  EXPECT_EQ(lastToast(), "上一个操作尚未完成");
  EXPECT_EQ(gui->toasts().size(), toasts + 1);
  EXPECT_FALSE(gui->runCTI(b.threeWay, "consultThreeWay"));
  EXPECT_EQ(gui->toasts().size(), toasts + 1) << "the spinning button itself shows no toast";
  ASSERT_EQ(tel->sent().size(), 1u);
  EXPECT_EQ(tel->sent()[0].action, "consultThreeWay");

  result("consultThreeWay", true);
  // Restoring: still in flight, the spinner frame stays, other sends are refused.
  EXPECT_TRUE(gui->ctiInFlight());
  std::string frozen = b.threeWay->iconSource()->name;
  EXPECT_EQ(frozen.rfind("cti-spin-", 0), 0u);
  uitest::PumpFor(150ms);
  EXPECT_EQ(b.threeWay->iconSource()->name, frozen) << "the ticker stopped with the result";
  EXPECT_FALSE(gui->runCTI(nullptr, "intervene"));
  EXPECT_TRUE(uitest::PumpUntil([&] { return !gui->ctiInFlight(); }, 2s));
  EXPECT_EQ(b.threeWay->iconSource(), own);
  EXPECT_EQ(gui->ctiPending(), nullptr);
  EXPECT_TRUE(gui->runCTI(nullptr, "intervene"));
  EXPECT_EQ(tel->sent().size(), 2u);
}

// A result long after the send restores the icon at once; an action sent
// without a button blocks others but spins nothing; a failed send leaves
// nothing in flight and toasts the error.
TEST_F(CTITest, LateResultsButtonlessSendsAndSendFailures) {
  talking();
  const auto& b = gui->ctiButtons();
  ui::Icon own = b.intercept->iconSource();
  ASSERT_TRUE(gui->runCTI(b.intercept, "intercept"));
  uitest::PumpFor(600ms);
  result("intercept", true);
  EXPECT_FALSE(gui->ctiInFlight());
  EXPECT_EQ(b.intercept->iconSource(), own);

  ASSERT_TRUE(gui->runCTI(nullptr, "listAgents"));
  EXPECT_TRUE(gui->ctiInFlight());
  EXPECT_EQ(gui->ctiPending(), nullptr);
  EXPECT_FALSE(gui->runCTI(b.intercept, "intercept"));
  EXPECT_EQ(b.intercept->iconSource(), own);
  result("listAgents", true);
  EXPECT_FALSE(gui->ctiInFlight());

  tel->failNext = true;
  auto st = gui->runCTI(b.intercept, "intercept");
  ASSERT_FALSE(st);
  EXPECT_FALSE(gui->ctiInFlight());
  EXPECT_EQ(b.intercept->iconSource(), own);
  EXPECT_EQ(lastToast(), "指令发送失败：" + core::ErrCTIBusy().Message());
}

// The conference button sends an empty members list, not a missing key.
TEST_F(CTITest, ButtonsSendTheirActions) {
  talking();
  const auto& b = gui->ctiButtons();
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
    QWidget* w = c.button;
    QPoint mid(w->width() / 2, w->height() / 2);
    QMouseEvent press(QEvent::MouseButtonRelease, QPointF(mid), w->mapToGlobal(QPointF(mid)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    ASSERT_FALSE(tel->sent().empty()) << c.action;
    EXPECT_EQ(tel->sent().back().action, c.action);
    EXPECT_EQ(tel->sent().back().params, c.params) << c.action;
    uitest::PumpFor(10ms);
    result(c.action, true);
    ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->ctiInFlight(); }, 2s));
  }
  EXPECT_EQ(tel->sent().size(), std::size(cases));
}

// Dial mode: entering shows the main window with an empty, enabled entry;
// an empty number asks for one and sends nothing; a typed number is sent
// per mode and added to the recent dials; the result ends the mode (success
// hides the main window, failure toasts and hides it too).
TEST_F(CTITest, DialModeTransitions) {
  talking();
  ASSERT_FALSE(gui->mainShown());
  gui->enterCTIDialMode("consult");
  EXPECT_EQ(gui->ctiDialMode(), "consult");
  EXPECT_TRUE(gui->mainShown());
  EXPECT_TRUE(gui->mainWindow()->isVisible());
  auto* entry = gui->mainWindow()->findChild<QLineEdit*>();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->text().isEmpty());
  EXPECT_FALSE(entry->isReadOnly());

  gui->onCTICallButton();
  EXPECT_TRUE(tel->sent().empty());
  EXPECT_EQ(visibleDialogs(), 1);
  EXPECT_EQ(gui->ctiDialMode(), "consult") << "an empty number keeps the mode";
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
    gui->enterCTIDialMode(c.mode);
    entry->setText("  2002 ");
    auto before = tel->sent().size();
    if (c.second)
      gui->onCTICallButton2();
    else
      gui->onCTICallButton();
    ASSERT_EQ(tel->sent().size(), before + 1) << c.action;
    EXPECT_EQ(tel->sent().back().action, c.action);
    EXPECT_EQ(tel->sent().back().params, c.params);
    EXPECT_EQ(core->RecentDials().front(), "2002");
    EXPECT_EQ(gui->ctiDialMode(), c.mode) << "the mode stays until the result";
    result(c.action, c.ok, c.ok ? "" : "目标忙");
    EXPECT_TRUE(gui->ctiDialMode().empty()) << c.action;
    EXPECT_FALSE(gui->mainShown());
    if (!c.ok) {
      EXPECT_EQ(lastToast(), "目标忙");
    }
    ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->ctiInFlight(); }, 2s));
  }
  // A conference has no second button.
  gui->enterCTIDialMode("conference");
  entry->setText("3003");
  gui->onCTICallButton2();
  EXPECT_EQ(tel->sent().size(), std::size(cases));
  // A result of another action leaves the mode on.
  result("intervene", true);
  EXPECT_EQ(gui->ctiDialMode(), "conference");
  // A refused send adds no recent dial.
  ASSERT_TRUE(gui->runCTI(nullptr, "intervene"));
  entry->setText("4004");
  gui->onCTICallButton();
  EXPECT_NE(core->RecentDials().front(), "4004");
  result("intervene", true);
  // The agent going offline ends the mode.
  send("cti.agent", json{{"agentMode", "none"}});
  EXPECT_TRUE(gui->ctiDialMode().empty());
  EXPECT_FALSE(gui->mainShown());
}

// A call that ends while an action is in flight ends it, and the button's
// icon comes back; the late result changes nothing; the dial mode is gone.
TEST_F(CTITest, CallEndingWhileAnActionIsInFlight) {
  talking();
  const auto& b = gui->ctiButtons();
  ui::Icon own = b.whisper->iconSource();
  gui->enterCTIDialMode("transfer");
  ASSERT_TRUE(gui->runCTI(b.whisper, "whisper"));
  send("call.terminated", json{{"callId", "c1"}, {"reason", "remote_hangup"}});
  EXPECT_EQ(gui->uiState(), ui::kIdle);
  EXPECT_FALSE(gui->ctiInFlight());
  EXPECT_TRUE(gui->ctiDialMode().empty());
  EXPECT_EQ(b.whisper->iconSource(), own);
  result("whisper", false, "通话已结束");
  uitest::PumpFor(600ms);
  EXPECT_FALSE(gui->ctiInFlight());
  EXPECT_EQ(b.whisper->iconSource(), own);
  // An idle toast goes to the main window even though the panel exists.
  EXPECT_TRUE(gui->mainTip()->isBar());
}

}  // namespace
