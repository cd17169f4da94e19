// The GUI controller against a real App and Bus: events published on the
// Bus reach onEvent on the UI thread in order and drive the call-state
// switch, the windows and the tones.

#include <QApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/bus.h"
#include "qt_env.h"
#include "seen.h"
#include "support/fake_native_window.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/panel/call_panel.h"
#include "ui/native/native_windows.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The sound devices as a list of the commands queued, in order.
class ToneLog : public ui::AudioDevices {
 public:
  void PlayRing() override { add("ring"); }
  void PlayRingback() override { add("ringback"); }
  void PlayBusy() override { add("busy"); }
  void PlayHangup() override { add("hangup"); }
  void StopRing() override { add("stop"); }
  void PlayDTMF(std::string_view d) override { add("dtmf " + std::string(d)); }
  void OnReady(std::function<void()> fn) override { fn(); }
  bool Ready() override { return true; }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  void add(std::string s) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

json callPayload(const std::string& id, const std::string& remote, bool autoAnswer = false,
                 const std::string& direction = core::kDirIncoming) {
  core::Call c;
  c.ID = id;
  c.Remote = remote;
  c.Direction = direction;
  c.AutoAnswer = autoAnswer;
  return json{{"callId", id}, {"call", c}};
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    tones = std::make_shared<ToneLog>();
    gui = ui::App::New(core, tones, cfg, "", nullptr);
    gui->state().callSwitched.subscribe([this](int) {
    const int s = gui->state().call().state; states.push_back(s); });
    gui->Start();
    // The offscreen platform has no tray: the main window shows at start.
    ASSERT_TRUE(gui->main().shown());
  }
  void TearDown() override {
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;  // dialogs left open
  }

  void publish(const std::string& name, json payload) { bus->Publish(name, std::move(payload)); }
  // Publishes and waits until the UI thread has handled it (a marker event
  // behind it on the same queue).
  void send(const std::string& name, json payload) {
    publish(name, std::move(payload));
    settle();
  }
  // The GUI's auto-answer flag follows "system.autoAnswer": flipping it
  // marks the point the UI thread has reached in the Bus's order.
  void settle() {
    bool want = !gui->state().autoAnswer();
    publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == want; })) << "the marker event never arrived";
  }
  void hideMain() {
    gui->main().mainWindow()->close();
    ASSERT_FALSE(gui->main().shown());
  }
  int dialogs() {
    int n = 0;
    for (auto* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w) && w->isVisible()) ++n;
    return n;
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ToneLog> tones;
  std::shared_ptr<ui::App> gui;
  std::vector<int> states;
};

// An incoming call from ringing to the remote hang-up: the panel shows each
// state, the ring plays and stops, the hang-up tone follows, and the GUI
// returns to idle with the panel hidden and the main window back.
TEST_F(GuiTest, IncomingCallAnsweredAndHungUpByThePeer) {
  send("call.incoming", callPayload("c1", "1002"));
  ASSERT_EQ(gui->state().call().state, ui::kIncoming);
  EXPECT_EQ(gui->state().call().id, "c1");
  EXPECT_FALSE(gui->main().shown());
  EXPECT_FALSE(gui->main().mainWindow()->isVisible());
  ASSERT_TRUE(gui->panel().callWindow());
  EXPECT_TRUE(gui->panel().callWindow()->isVisible());
  EXPECT_EQ(gui->panel().callWindow()->windowTitle().toStdString(), "通话面板");
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "来电");
  EXPECT_EQ(uitest::CallTime(*gui)->Full().toStdString(), "00:00");
  uitest::Shot(gui->panel().callWindow(), "call-panel-incoming");
  EXPECT_EQ(tones->Lines(), (Lines{"ring"}));
  // While a call is shown, toasts go to the call panel's layer.
  send("cti.failed", json{{"message", "转接失败"}});
  ASSERT_TRUE(gui->panel().callTip());
  EXPECT_TRUE(gui->panel().callTip()->isBar());
  EXPECT_FALSE(gui->main().mainTip()->shown());
  uitest::Shot(gui->panel().callWindow(), "call-panel-toast");

  send("call.established", callPayload("c1", "1002"));
  EXPECT_EQ(gui->state().call().state, ui::kTalking);
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "通话中");
  uitest::Shot(gui->panel().callWindow(), "call-panel-talking");
  EXPECT_EQ(tones->Lines(), (Lines{"ring", "stop"}));
  // The call timer ticks on the UI thread.
  EXPECT_TRUE(uitest::PumpUntil([&] { return uitest::CallTime(*gui)->Full() == "00:01"; }, 5s))
      << uitest::CallTime(*gui)->Full().toStdString();

  send("call.terminated", json{{"callId", "c1"}, {"reason", "remote_hangup"}, {"missed", false}});
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  EXPECT_TRUE(gui->state().call().id.empty());
  EXPECT_FALSE(gui->state().call().call);
  EXPECT_FALSE(gui->panel().callWindow()->isVisible());
  EXPECT_TRUE(gui->main().shown());
  EXPECT_EQ(gui->state().call().savedNumber, "1002");
  EXPECT_EQ(tones->Lines(), (Lines{"ring", "stop", "stop", "hangup"}));
  uitest::Shot(gui->main().mainWindow(), "main-idle-after-call");
  EXPECT_EQ(states, (std::vector<int>{2, 3, 0}));
}

// A call answered automatically rings silently and sends no stop when it
// is established.
TEST_F(GuiTest, AutoAnsweredCallPlaysNoRing) {
  send("call.incoming", callPayload("c2", "1003", true));
  send("call.established", callPayload("c2", "1003", true));
  EXPECT_EQ(gui->state().call().state, ui::kTalking);
  EXPECT_TRUE(tones->Lines().empty());
  send("call.terminated", json{{"callId", "c2"}, {"reason", "local_hangup"}});
  EXPECT_EQ(tones->Lines(), (Lines{"stop", "hangup"}));
}

// Ringback starts once for any number of rings without early media, stops
// once when early media begins, and the answer clears it.
TEST_F(GuiTest, RingbackFollowsEarlyMedia) {
  send("call.dialing", callPayload("o1", "2001", false, core::kDirOutgoing));
  ASSERT_EQ(gui->state().call().state, ui::kOutgoing);
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "呼叫中");
  uitest::Shot(gui->panel().callWindow(), "call-panel-outgoing");
  auto ringing = [](bool early) {
    auto p = callPayload("o1", "2001", false, core::kDirOutgoing);
    p["earlyMedia"] = early;
    return p;
  };
  send("call.ringing", ringing(false));
  send("call.ringing", ringing(false));
  EXPECT_TRUE(gui->ringbackOn());
  EXPECT_EQ(tones->Lines(), (Lines{"ringback"}));
  send("call.ringing", ringing(true));
  send("call.ringing", ringing(true));
  EXPECT_FALSE(gui->ringbackOn());
  EXPECT_EQ(tones->Lines(), (Lines{"ringback", "stop"}));
  // Rings of another call change nothing.
  auto other = callPayload("x9", "2002", false, core::kDirOutgoing);
  other["earlyMedia"] = false;
  send("call.ringing", other);
  EXPECT_EQ(tones->Lines(), (Lines{"ringback", "stop"}));
  send("call.ringing", ringing(false));
  send("call.established", callPayload("o1", "2001", false, core::kDirOutgoing));
  EXPECT_FALSE(gui->ringbackOn());
  EXPECT_EQ(tones->Lines(), (Lines{"ringback", "stop", "ringback", "stop"}));
  // A second "call.dialing" while outgoing does not switch again.
  states.clear();
  send("call.dialing", callPayload("o1", "2001", false, core::kDirOutgoing));
  EXPECT_EQ(states, (std::vector<int>{1}));
  send("call.dialing", callPayload("o1", "2001", false, core::kDirOutgoing));
  EXPECT_EQ(states, (std::vector<int>{1}));
}

// A failed call runs the end-of-call sequence twice ("call.failed", then
// "call.terminated" with "failed"): busy tone only for 486 and 600.
TEST_F(GuiTest, FailedCallTonesByReason) {
  struct Case {
    std::string reason;
    const char* tone;
  };
  for (const Case& c : {Case{"486 Busy Here", "busy"}, Case{"600 Busy Everywhere", "busy"},
                        Case{"480 Temporarily Unavailable", "hangup"}, Case{"603 Decline", "hangup"},
                        Case{"remote_hangup", "hangup"}, Case{"", "hangup"}, Case{"4860 odd", "hangup"}}) {
    SCOPED_TRACE(c.reason);
    tones->Clear();
    const std::string id = "f1 " + c.reason;  // a call id is never used again
    send("call.dialing", callPayload(id, "3001", false, core::kDirOutgoing));
    auto failed = callPayload(id, "3001", false, core::kDirOutgoing);
    failed["reason"] = c.reason;
    failed["missed"] = false;
    failed["ctiManaged"] = false;
    publish("call.failed", failed);
    send("call.terminated", json{{"callId", id}, {"reason", "failed"}});
    EXPECT_EQ(tones->Lines(), (Lines{"stop", c.tone, "stop", "hangup"}));
    EXPECT_EQ(gui->state().call().state, ui::kIdle);
  }
}

// Events of a call that has ended (a dial's announcement coming after its
// refusal, a late ring) change nothing: the window stays ready, and the
// next call goes as usual.
TEST_F(GuiTest, LateEventsOfAnEndedCallChangeNothing) {
  auto failed = callPayload("gone", "3001", false, core::kDirOutgoing);
  failed["reason"] = "404 Not Found";
  failed["missed"] = false;
  failed["ctiManaged"] = false;
  publish("call.failed", failed);
  send("call.terminated", json{{"callId", "gone"}, {"reason", "failed"}});
  ASSERT_EQ(gui->state().call().state, ui::kIdle);
  states.clear();
  tones->Clear();
  for (const char* late : {"call.dialing", "call.ringing", "call.established", "call.video"}) {
    SCOPED_TRACE(late);
    send(late, callPayload("gone", "3001", false, core::kDirOutgoing));
    EXPECT_EQ(gui->state().call().state, ui::kIdle);
    EXPECT_TRUE(gui->state().call().id.empty() || gui->state().call().id == "gone");
  }
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(tones->Lines(), Lines{});
  send("call.dialing", callPayload("next", "3002", false, core::kDirOutgoing));
  EXPECT_EQ(gui->state().call().state, ui::kOutgoing);
  EXPECT_EQ(gui->state().call().id, "next");
}

// The failure dialog shows only over a shown main window, and never for a
// call the call-centre server manages.
TEST_F(GuiTest, CallFailedDialogOnlyOverTheShownMainWindow) {
  int calls = 0;
  auto fail = [&](bool cti) {
    const std::string id = "d" + std::to_string(++calls);  // a call id is never used again
    send("call.dialing", callPayload(id, "4001", false, core::kDirOutgoing));
    auto p = callPayload(id, "4001", false, core::kDirOutgoing);
    p["reason"] = "404 Not Found";
    p["ctiManaged"] = cti;
    send("call.failed", p);
  };
  fail(true);
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  EXPECT_EQ(dialogs(), 0);
  fail(false);  // the main window was open before the call: it is back, with the dialog
  EXPECT_TRUE(gui->main().shown());
  EXPECT_EQ(dialogs(), 1);
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) {
      EXPECT_EQ(d->windowTitle().toStdString(), "呼叫失败");
      uitest::Shot(d, "call-failed-dialog");
      d->accept();
    }
  uitest::PumpFor(20ms);
  hideMain();
  fail(false);
  EXPECT_EQ(dialogs(), 0);
  EXPECT_FALSE(gui->main().shown());
}

// A refused web page is asked about once per origin, from any thread and
// without waiting; yes hands the origin to the allower, no does not, and
// an origin asked about already is not asked again.
// A yes/no question answers exactly once however it is closed: its buttons,
// Escape, or the window's close box (which a person reads as "no").
TEST_F(GuiTest, ConfirmAnswersOnceHoweverItIsClosed) {
  struct Case {
    const char* name;
    std::function<void(QDialog*)> close;
    bool yes;
  };
  auto press = [](const char* text) {
    return [text](QDialog* d) {
      for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == text) b->click();
    };
  };
  const std::vector<Case> cases = {
      {"确定", press("确定"), true},
      {"取消", press("取消"), false},
      {"Escape",
       [](QDialog* d) {
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(d, &esc);
       },
       false},
      {"close box", [](QDialog* d) { d->close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> answers;
    QPointer<QDialog> d = gui->main().showConfirmIn(nullptr, "问题", "继续吗？", [&](bool yes) { answers.push_back(yes); });
    ASSERT_NE(d, nullptr);
    c.close(d);
    uitest::PumpFor(20ms);
    EXPECT_EQ(answers, std::vector<bool>{c.yes});
    EXPECT_TRUE(d.isNull() || !d->isVisible());
  }
}

// A refused web page raises one question at a time, from any thread and
// without waiting: the question names the origin and what allowing gives
// it, and the keyboard starts on "拒绝". Yes hands the origin to the
// allower, "拒绝" to the refuser. While a question is open other origins
// are not asked about, and no more than a few are asked in a minute.
TEST_F(GuiTest, RefusedOriginsAreAskedOneAtATimeAndRefusedByDefault) {
  std::vector<std::string> allowed, refused;
  gui->setOriginAllower([&](const std::string& o) {
    allowed.push_back(o);
    return base::Ok();
  });
  gui->setOriginRefuser([&](const std::string& o) { refused.push_back(o); });
  auto refuse = [&](const std::string& origin) {
    bool asked = false;
    std::thread t([&] { asked = gui->OnRefusedOrigin(origin); });  // an I/O thread of the web server
    t.join();
    return asked;
  };
  auto button = [&](const char* text) -> QPushButton* {
    QDialog* d = gui->originPrompt();
    if (!d) return nullptr;
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  };
  auto answer = [&](const char* text) {
    QPushButton* b = button(text);
    ASSERT_NE(b, nullptr) << text;
    b->click();
    uitest::PumpFor(20ms);
  };
  auto promptText = [&] {
    std::string text;
    if (QDialog* d = gui->originPrompt(); d && d->isVisible())
      for (auto* l : d->findChildren<QLabel*>()) text += l->text().toStdString();
    return text;
  };

  EXPECT_TRUE(refuse("http://127.0.0.1:8600"));
  EXPECT_TRUE(refuse("http://127.0.0.1:8600")) << "the page retries before the user answers";
  EXPECT_FALSE(refuse("http://crm.example:8080")) << "another question is open";
  ASSERT_TRUE(uitest::PumpUntil([&] { return dialogs() == 1; }));
  uitest::PumpFor(20ms);
  EXPECT_EQ(dialogs(), 1);
  EXPECT_THAT(promptText(), testing::StartsWith("允许网页 http://127.0.0.1:8600 控制软电话？"));
  EXPECT_THAT(promptText(), testing::HasSubstr("拨打和接听电话"));
  ASSERT_NE(button("拒绝"), nullptr);
  EXPECT_TRUE(button("拒绝")->isDefault());
  EXPECT_TRUE(button("拒绝")->hasFocus());
  EXPECT_FALSE(button("允许")->isDefault());
  uitest::Shot(gui->originPrompt(), "allow-origin-dialog");
  answer("允许");
  EXPECT_EQ(allowed, (std::vector<std::string>{"http://127.0.0.1:8600"}));
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(dialogs(), 0);

  EXPECT_TRUE(refuse("http://crm.example:8080"));
  ASSERT_TRUE(uitest::PumpUntil([&] { return dialogs() == 1; }));
  EXPECT_THAT(promptText(), testing::StartsWith("允许网页 http://crm.example:8080 控制软电话？"));
  answer("拒绝");
  EXPECT_EQ(refused, (std::vector<std::string>{"http://crm.example:8080"}));

  // The third question of the minute, closed with Escape: a refusal.
  EXPECT_TRUE(refuse("http://c.example"));
  ASSERT_TRUE(uitest::PumpUntil([&] { return dialogs() == 1; }));
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(gui->originPrompt(), &esc);
  uitest::PumpFor(20ms);
  EXPECT_EQ(refused, (std::vector<std::string>{"http://crm.example:8080", "http://c.example"}));
  // A fourth origin within the minute is not asked about.
  EXPECT_FALSE(refuse("http://d.example"));
  uitest::PumpFor(50ms);
  EXPECT_EQ(dialogs(), 0);
  EXPECT_EQ(allowed, (std::vector<std::string>{"http://127.0.0.1:8600"}));
}

// A launch link's update site is asked about with "否" as the default; only
// "是" makes it the site, the rest of the update settings kept.
TEST_F(GuiTest, ALinksUpdateSiteIsTakenOnlyOnYes) {
  ASSERT_TRUE(core->SetUpdateConfig("https://old.example/", "zuro-dad-eroza", 30, true));
  auto ask = [&](const std::string& site) {
    std::thread t([&] { gui->AskUpdateSite(site); });  // a forwarded link's task
    t.join();
    EXPECT_TRUE(uitest::PumpUntil([&] { return gui->updateSitePrompt() && gui->updateSitePrompt()->isVisible(); }));
  };
  auto button = [&](const char* text) -> QPushButton* {
    if (QDialog* d = gui->updateSitePrompt())
      for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
  };
  ask("https://new.example/");
  ASSERT_NE(button("否"), nullptr);
  std::string text;
  for (auto* l : gui->updateSitePrompt()->findChildren<QLabel*>()) text += l->text().toStdString();
  EXPECT_THAT(text, testing::StartsWith("是否把更新站点改为 https://new.example/？"));
  EXPECT_TRUE(button("否")->isDefault());
  EXPECT_TRUE(button("否")->hasFocus());
  uitest::Shot(gui->updateSitePrompt(), "link-update-site-dialog");
  // Enter on the focused default answers no.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(button("否"), &enter);
  QKeyEvent enterUp(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(button("否"), &enterUp);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->updateSitePrompt() == nullptr || !gui->updateSitePrompt()->isVisible(); }));
  EXPECT_EQ(core->UpdateConfig().URL, "https://old.example/");

  ask("https://new.example/");
  button("是")->click();
  uitest::PumpFor(20ms);
  auto u = core->UpdateConfig();
  EXPECT_EQ(u.URL, "https://new.example/");
  EXPECT_EQ(u.IntervalMins, 30);
  EXPECT_TRUE(u.Prerelease);
}

// The main window comes back after a call when it was open before it, or
// was opened during it; a hidden one stays hidden.
TEST_F(GuiTest, MainWindowAfterACall) {
  int calls = 0;
  auto call = [&](const std::function<void()>& during) {
    const std::string id = "m" + std::to_string(++calls);
    send("call.incoming", callPayload(id, "5001"));
    EXPECT_FALSE(gui->main().mainWindow()->isVisible());
    if (during) during();
    send("call.terminated", json{{"callId", id}, {"reason", "remote_cancel"}, {"missed", true}});
  };
  call(nullptr);
  EXPECT_TRUE(gui->main().shown());
  EXPECT_TRUE(gui->main().mainWindow()->isVisible());
  hideMain();
  call(nullptr);
  EXPECT_FALSE(gui->main().shown());
  EXPECT_FALSE(gui->main().mainWindow()->isVisible());
  call([&] { gui->main().showMain(); });
  EXPECT_TRUE(gui->main().shown());
  EXPECT_TRUE(gui->main().mainWindow()->isVisible());
}

// A saved panel position with too little of the panel on screen falls back
// to the corner; a usable one is kept.
TEST_F(GuiTest, CallPanelPlacement) {
  // A recorded desktop holding the panel's native window; the placement
  // steps run at once.
  auto desk = std::make_shared<testsupport::FakeNativeWindow>();
  desk->SetScreen(platform::WinRect{0, 0, 1280, 800});
  desk->SetWorkArea(platform::WinRect{0, 0, 1280, 770});
  desk->Add(77, ::getpid(), "通话面板", {0, 0, 260, 144});
  gui->native().setLayer(desk);
  gui->native().setLater([](std::chrono::milliseconds, std::function<void()> fn) { fn(); });
  cfg->UI.CallPanel = {true, 40, 50};
  send("call.incoming", callPayload("p1", "6001"));
  EXPECT_EQ(desk->CallsOf("move"), (Lines(4, "move 77 40,50")));
  EXPECT_TRUE(desk->Get(77)->skipTaskbar);
  send("call.terminated", json{{"callId", "p1"}, {"reason", "remote_cancel"}});
  desk->ClearCalls();
  // Saved partly past the work area's bottom-right (another scale, another
  // screen): the whole panel comes back inside, at its edge.
  cfg->UI.CallPanel = {true, 1100, 700};
  send("call.incoming", callPayload("p1b", "6001"));
  EXPECT_EQ(desk->CallsOf("move"), (Lines(4, "move 77 1020,626")));
  send("call.terminated", json{{"callId", "p1b"}, {"reason", "remote_cancel"}});
  desk->ClearCalls();
  cfg->UI.CallPanel = {true, 1280 - 63, 50};  // 63 px left on screen: the corner instead
  send("call.incoming", callPayload("p2", "6001"));
  EXPECT_EQ(desk->CallsOf("move"), (Lines(4, "move 77 1004,610")));
  EXPECT_TRUE(desk->Get(77)->above);
  send("call.terminated", json{{"callId", "p2"}, {"reason", "remote_cancel"}});
  // Saved near the bottom-right; the screen shrinks while the panel is shown:
  // the next call finds the saved place off the screen and takes the corner.
  cfg->UI.CallPanel = {true, 1100, 600};
  send("call.incoming", callPayload("p3", "6001"));
  send("call.established", callPayload("p3", "6001"));
  desk->SetScreen(platform::WinRect{0, 0, 1024, 768});
  desk->SetWorkArea(platform::WinRect{0, 0, 1024, 738});
  send("call.terminated", json{{"callId", "p3"}, {"reason", "bye"}});
  desk->ClearCalls();
  send("call.incoming", callPayload("p4", "6001"));
  EXPECT_EQ(desk->CallsOf("move"), (Lines(4, "move 77 748,578")));
}

// Agent, call-centre and registration updates; malformed payloads change nothing.
TEST_F(GuiTest, AgentResultsAndRegistration) {
  send("cti.agent", json{{"displayName", "小王"}, {"agentMode", "agent"}, {"isBusy", true}, {"isLeave", true}});
  EXPECT_TRUE(gui->state().agent().online);
  EXPECT_TRUE(gui->state().agent().busy);
  EXPECT_TRUE(gui->state().agent().leave);
  EXPECT_EQ(gui->state().agent().displayName, "小王");
  send("cti.agent", json{{"agentMode", "none"}, {"isBusy", true}, {"isWork", true}, {"isLeave", true}});
  EXPECT_FALSE(gui->state().agent().online);
  EXPECT_FALSE(gui->state().agent().busy);
  EXPECT_FALSE(gui->state().agent().work);
  EXPECT_FALSE(gui->state().agent().leave);
  send("cti.agent", json{{"agentMode", 7}, {"displayName", nullptr}});
  EXPECT_EQ(gui->state().agent().mode, "none");
  EXPECT_EQ(gui->state().agent().displayName, "小王");

  send("cti.result", json{{"action", "listAgents"}, {"success", false}, {"message", ""}});
  send("cti.result", json{{"action", "hold"}, {"success", false}, {"message", "坐席忙"}});
  send("cti.result", json{{"action", "hold"}, {"success", true}});
  send("cti.result", "not a map");  // an action without success: the generic failure text
  send("cti.failed", json{{"message", "转接失败"}});
  send("cti.failed", json{{"message", ""}});
  EXPECT_EQ(gui->toasts(), (Lines{"获取在线座席失败", "坐席忙", "操作失败", "转接失败"}));
  EXPECT_TRUE(gui->main().mainTip()->isBar()) << "idle: toasts go to the main window";
  EXPECT_EQ(gui->main().mainTip()->shownText().toStdString(), "转接失败");

  send("register.state", json{{"state", "registered"},
                              {"registrars", json::array({json{{"server", "a.example"}, {"ok", true}}, "junk"})}});
  EXPECT_EQ(gui->state().registration().state, "registered");
  EXPECT_TRUE(gui->state().registration().trayRegistered);
  ASSERT_EQ(gui->state().registration().servers.size(), 1u);
  EXPECT_EQ(gui->state().registration().servers[0].Server, "a.example");
  EXPECT_EQ(uitest::RegistrationText(*gui)->Full().toStdString(), "已注册");
  EXPECT_EQ(uitest::RegistrationText(*gui)->Color(), QColor("#2ECC40"));
  // Hovering the registration text shows the registrar rows.
  QWidget* note = uitest::RegistrationText(*gui)->parentWidget();
  QEnterEvent in(QPointF(3, 3), note->mapTo(note->window(), QPointF(3, 3)), note->mapToGlobal(QPointF(3, 3)));
  QApplication::sendEvent(note, &in);
  // (the toast shown above may still be up: the rows replace it)
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->main().mainTip()->shown() && !gui->main().mainTip()->isBar(); }));
  ASSERT_EQ(gui->main().mainTip()->rows().size(), 1u);
  EXPECT_EQ(gui->main().mainTip()->rows()[0].server, "a.example");
  uitest::Shot(gui->main().mainWindow(), "main-registrar-tip");
  QEvent out(QEvent::Leave);
  QApplication::sendEvent(note, &out);
  EXPECT_FALSE(gui->main().mainTip()->shown());
  send("register.state", json{{"state", "registering"}});
  EXPECT_TRUE(gui->state().registration().trayRegistered);  // "registering" keeps the tray's state
  send("register.state", json{{"state", 3}});
  EXPECT_EQ(gui->state().registration().state, "registering");
  send("register.state", json{{"state", "failed"}});
  EXPECT_FALSE(gui->state().registration().trayRegistered);

  // Call events without a usable call record change nothing.
  for (json bad : {json{{"callId", "z"}}, json{{"callId", "z"}, {"call", "x"}}, json{{"callId", "z"}, {"call", 5}},
                   json(nullptr), json::array()}) {
    send("call.incoming", bad);
    send("call.established", bad);
  }
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  EXPECT_TRUE(tones->Lines().empty());
}

// A burst of 10,000 events: the UI thread handles them in publication order,
// keeps running its own timers meanwhile, and the last one arrives.
TEST_F(GuiTest, BurstOfEventsStaysInOrderAndResponsive) {
  std::vector<std::string> seen;
  int ticks = 0, ticksAtEnd = -1;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(0);
  constexpr int kBurst = 10000;
  std::atomic<bool> closed{false};
  std::thread publisher([&] {
    for (int i = 0; i < kBurst; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "b%05d", i);
      publish(i % 2 ? "call.established" : "call.incoming", callPayload(id, "7001", true));
    }
    // The Bus drops for a full queue (its own rule, not the GUI's): the
    // closing event is offered until the UI thread has it.
    while (!closed) {
      publish("call.established", callPayload("b10000", "7001", true));
      std::this_thread::sleep_for(20ms);
    }
  });
  gui->state().callSwitched.subscribe([&](int) {
    seen.push_back(gui->state().call().id);
    if (seen.back() == "b10000") closed = true;
  });
  // Waits by behaviour: as long as events keep reaching the UI thread, however
  // slowly this machine handles them; only a UI thread that takes nothing for
  // 30 s (thousands of times one batch's work) fails.
  bool done = false;
  for (;;) {
    const std::size_t before = seen.size();
    if (!uitest::PumpUntil([&] { return closed.load() || seen.size() != before; }, 30s)) break;
    if (closed) {
      done = true;
      break;
    }
  }
  closed = true;
  publisher.join();
  ASSERT_TRUE(done) << "last seen " << (seen.empty() ? "" : seen.back()) << " of " << seen.size();
  ticksAtEnd = ticks;
  uitest::PumpFor(50ms);  // offers still queued arrive as repeats of the closing event
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << i;
  EXPECT_GT(ticksAtEnd, 0) << "the UI loop never ran between batches";
  std::printf("burst: %zu of %d events reached the UI thread, %d timer ticks meanwhile\n", seen.size(), kBurst,
              ticksAtEnd);
  EXPECT_EQ(gui->state().call().state, ui::kTalking);
}

}  // namespace

// The saved preview rotation and mirror reach the App when the GUI is made;
// the remote picture starts upright whatever it was before.
TEST(GuiStart, SavedPreviewTransformsGoToTheApp) {
  uitest::EnsureApp();
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->UI.LocalPreviewRotation = 270;
  cfg->UI.LocalPreviewMirror = true;
  auto core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
  ASSERT_TRUE(core->SetVideoRotation("remote", 90));
  auto gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  auto tx = core->VideoTransforms();
  EXPECT_EQ(tx.Local.Rotation, 270);
  EXPECT_TRUE(tx.Local.Mirror);
  EXPECT_EQ(tx.Remote.Rotation, 0);
  EXPECT_FALSE(tx.Remote.Mirror);
}

// A call that came while the GUI was starting, before it subscribed to the
// Bus, is shown as its event would have shown it: ringing with the ring
// tone, or talking. Its events that reach the queue after all change
// nothing on screen, and the call's next state goes as usual.
TEST(GuiStart, ACallInProgressBeforeTheSubscriptionIsShown) {
  uitest::EnsureApp();
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "ringing");
    auto cfg = std::make_shared<config::Config>(config::Default());
    auto bus = core::NewBus();
    auto core = std::shared_ptr<core::App>(core::New(cfg, bus));
    core::IncomingCall in;
    in.Remote = "1002";
    core->OnIncoming("early", in);
    if (answered) core->OnEstablished("early");
    auto tones = std::make_shared<ToneLog>();
    auto gui = ui::App::New(core, tones, cfg, "", nullptr);
    std::vector<int> states;
    gui->state().callSwitched.subscribe([&](int) {
    const int s = gui->state().call().state; states.push_back(s); });
    gui->Start();
    const int want = answered ? ui::kTalking : ui::kIncoming;
    EXPECT_EQ(gui->state().call().state, want);
    EXPECT_EQ(gui->state().call().id, "early");
    ASSERT_TRUE(gui->panel().callWindow());
    EXPECT_TRUE(gui->panel().callWindow()->isVisible());
    EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), answered ? "通话中" : "来电");
    EXPECT_EQ(tones->Lines(), answered ? Lines{"stop"} : Lines{"ring"});

    // The same events again, as when they came after the subscription.
    auto settle = [&] {
      const bool flip = !gui->state().autoAnswer();
      bus->Publish("system.autoAnswer", json{{"enabled", flip}});
      ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == flip; }));
    };
    bus->Publish("call.incoming", callPayload("early", "1002"));
    if (answered) bus->Publish("call.established", callPayload("early", "1002"));
    settle();
    EXPECT_EQ(states, (std::vector<int>{want}));
    EXPECT_EQ(tones->Lines(), answered ? Lines{"stop"} : Lines{"ring"});

    if (!answered) {
      bus->Publish("call.established", callPayload("early", "1002"));
      settle();
      EXPECT_EQ(gui->state().call().state, ui::kTalking);
      EXPECT_EQ(tones->Lines(), (Lines{"ring", "stop"}));
    }
    bus->Publish("call.terminated", json{{"callId", "early"}, {"reason", "remote_hangup"}, {"missed", false}});
    settle();
    EXPECT_EQ(gui->state().call().state, ui::kIdle);
    EXPECT_FALSE(gui->panel().callWindow()->isVisible());
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
  }
}
