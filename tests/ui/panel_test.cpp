// The floating call panel: its layouts as pure functions, the level state,
// the ring pulse, the name box, and the panel in a GUI controller over a
// real App with a scripted user agent (rows per phase, answer, hold, the
// level buttons and their tip, keys, close, grip position, bad input).

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <QKeyEvent>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "support/fake_native_window.h"
#include "core/app.h"
#include "core/bus.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/panel/call_panel.h"
#include "ui/kit/buttons.h"
#include "ui/panel/call_widgets.h"
#include "ui/kit/layouts.h"
#include "ui/native/native_windows.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

core::IncomingCall from(std::string remote, std::string remoteName = "", std::string peerName = "",
                        bool video = false) {
  core::IncomingCall in;
  in.Remote = std::move(remote);
  in.RemoteName = std::move(remoteName);
  in.PeerName = std::move(peerName);
  in.HasVideo = video;
  return in;
}

ui::Items items(std::initializer_list<QSize> sizes) {
  ui::Items out;
  for (auto s : sizes) out.push_back(ui::LayoutItem{s});
  return out;
}

// ---- layouts ----

TEST(PanelLayouts, RowsStackCentredWithTheWiderFirstGap) {
  // The two-party rows in the 250 x 136 px the border leaves: 116 px of rows
  // centred, so (with the 4 px top spacer) at y = 14, 56 and 94 in the window.
  ui::panelRowsLayout rows{36, 4};
  auto three = items({{100, 20}, {190, 24}, {120, 36}});
  EXPECT_EQ(ui::minSize(rows, three), QSize(190, 116));
  auto placed = ui::place(rows, 250, 136, three);
  EXPECT_EQ(placed[0], QRect(0, 10, 250, 36));
  EXPECT_EQ(placed[1], QRect(0, 52, 250, 36));
  EXPECT_EQ(placed[2], QRect(0, 90, 250, 36));
  // A taller row keeps its height; a hidden one takes no room.
  auto tall = items({{10, 50}, {10, 10}, {10, 10}});
  tall[1].visible = false;
  placed = ui::place(rows, 250, 136, tall);
  EXPECT_EQ(placed[0], QRect(0, 22, 250, 50));
  EXPECT_EQ(placed[1], QRect());
  EXPECT_EQ(placed[2], QRect(0, 78, 250, 36));
  // Two text lines {0, 0}: each at its own height, 2 px apart, centred; a
  // block taller than the box starts at the top.
  auto lines = items({{80, 16}, {60, 12}});
  EXPECT_EQ(ui::minSize(ui::panelRowsLayout{0, 0}, lines), QSize(80, 30));
  placed = ui::place(ui::panelRowsLayout{0, 0}, 200, 46, lines);
  EXPECT_EQ(placed[0], QRect(0, 8, 200, 16));
  EXPECT_EQ(placed[1], QRect(0, 26, 200, 12));
  EXPECT_EQ(ui::place(ui::panelRowsLayout{0, 0}, 200, 10, lines)[0].top(), 0);
}

TEST(PanelLayouts, RowPutsTheFirstLeftAndTheRestFlushRight) {
  ui::panelRowLayout row;
  // A long state text and four 36 px buttons: the text gets 250 - 4 x 40.
  auto full = items({{300, 20}, {36, 36}, {36, 36}, {36, 36}, {36, 36}});
  auto placed = ui::place(row, 250, 36, full);
  EXPECT_EQ(placed[0], QRect(0, 8, 90, 20));
  EXPECT_EQ(placed[1], QRect(94, 0, 36, 36));
  EXPECT_EQ(placed[4], QRect(214, 0, 36, 36));
  EXPECT_EQ(ui::minSize(row, full), QSize(300 + 4 * 40, 36));
  // A short text keeps its own width; hidden items leave no gap.
  auto some = items({{40, 20}, {36, 36}, {36, 36}});
  some[2].visible = false;
  placed = ui::place(row, 250, 36, some);
  EXPECT_EQ(placed[0], QRect(0, 8, 40, 20));
  EXPECT_EQ(placed[1], QRect(214, 0, 36, 36));
  EXPECT_EQ(placed[2], QRect());
  EXPECT_EQ(ui::minSize(row, some), QSize(80, 36));
  // No room left at all: the first item keeps its minimum width.
  EXPECT_EQ(ui::place(row, 30, 36, items({{50, 20}, {36, 36}}))[0].width(), 50);
}

TEST(PanelLayouts, TagGripAndStack) {
  auto tag = items({{0, 0}, {30, 12}});
  EXPECT_EQ(ui::minSize(ui::tagLayout{5, 1}, tag), QSize(40, 14));
  auto placed = ui::place(ui::tagLayout{5, 1}, 40, 20, tag);
  EXPECT_EQ(placed[0], QRect(0, 0, 40, 20));
  EXPECT_EQ(placed[1], QRect(5, 4, 30, 12));
  // The grip lies over the rows, 130 x 12 at x = 65 in the panel.
  auto grip = items({{130, 12}});
  EXPECT_EQ(ui::minSize(ui::callGripLayer{}, grip), QSize(0, 0));
  EXPECT_EQ(ui::place(ui::callGripLayer{}, 260, 144, grip)[0], QRect(65, 0, 130, 12));
  EXPECT_EQ(ui::minSize(ui::callGripLineLayout{}, grip), QSize(0, 6));
  EXPECT_EQ(ui::place(ui::callGripLineLayout{}, 130, 12, grip)[0], QRect(0, 4, 130, 2));
  auto layers = items({{10, 40}, {30, 5}});
  EXPECT_EQ(ui::minSize(ui::stackLayout{}, layers), QSize(30, 40));
  EXPECT_EQ(ui::place(ui::stackLayout{}, 260, 144, layers)[1], QRect(0, 0, 260, 144));
}

// ---- levels, pulse, timer text, cursor ----

TEST(LevelState, WheelToggleAndSync) {
  struct Case {
    const char* what;
    ui::levelState start;
    std::function<bool(ui::levelState&)> step;
    bool changed;
    int pct, saved;
  };
  const std::vector<Case> cases = {
      {"wheel up at the bound", {100, 100, 100}, [](auto& l) { return l.byWheel(1); }, false, 100, 100},
      {"no steps", {50, 100, 100}, [](auto& l) { return l.byWheel(0); }, false, 50, 100},
      {"wheel down to off keeps the last level", {5, 100, 5}, [](auto& l) { return l.byWheel(-1); }, true, 0, 5},
      {"four steps up", {100, 200, 100}, [](auto& l) { return l.byWheel(4); }, true, 120, 120},
      {"far below zero clamps", {30, 100, 30}, [](auto& l) { return l.byWheel(-40); }, true, 0, 30},
      {"tap off", {80, 100, 100}, [](auto& l) { return l.toggle(), true; }, true, 0, 80},
      {"tap on restores", {0, 200, 150}, [](auto& l) { return l.toggle(), true; }, true, 150, 150},
      {"tap on without a saved level", {0, 100, 0}, [](auto& l) { return l.toggle(), true; }, true, 100, 0},
      {"muted keeps the GUI level", {120, 200, 100}, [](auto& l) { return l.syncFrom(150, true), true; }, true, 0,
       120},
      {"gain 0 counts as off", {70, 200, 70}, [](auto& l) { return l.syncFrom(0, false), true; }, true, 0, 70},
      {"above the bound shows the bound", {100, 200, 100}, [](auto& l) { return l.syncFrom(260, false), true; },
       true, 200, 200},
      {"negative clamps to off", {100, 100, 100}, [](auto& l) { return l.syncFrom(-5, false), true; }, true, 0,
       100},
  };
  for (const auto& c : cases) {
    ui::levelState l = c.start;
    EXPECT_EQ(c.step(l), c.changed) << c.what;
    EXPECT_EQ(l.pct, c.pct) << c.what;
    EXPECT_EQ(l.savedPct, c.saved) << c.what;
  }
  ui::levelState boost{150, 200, 150};
  EXPECT_DOUBLE_EQ(boost.blueLevel(), 1.0);
  EXPECT_DOUBLE_EQ(boost.boostLevel(), 0.5);
  EXPECT_FLOAT_EQ(boost.value(), 1.5f);
  ui::levelState low{40, 100, 40};
  EXPECT_DOUBLE_EQ(low.blueLevel(), 0.4);
  EXPECT_DOUBLE_EQ(low.boostLevel(), 0.0);
}

TEST(RingPulse, GreysAndFrames) {
  auto light = ui::ringFlashGraysFrom(QColor("#FFFFFF"));
  EXPECT_EQ(light[0], QColor("#FFFFFF"));
  EXPECT_EQ(light[1], QColor("#FBFBFB"));
  EXPECT_EQ(light[15], QColor("#C3C3C3"));
  auto dark = ui::ringFlashGraysFrom(QColor(0x20, 0x22, 0xF0));  // sum 306: lightened, clamped
  EXPECT_EQ(dark[15], QColor(0x5C, 0x5E, 0xFF));
  std::vector<int> frames;
  for (int k = 0; k < 31; ++k) frames.push_back(ui::ringFrameColor(k));
  EXPECT_EQ(frames[15], 15);
  EXPECT_EQ(frames[16], 14);
  EXPECT_EQ(frames[29], 1);
  EXPECT_EQ(frames[30], 0);  // the cycle repeats after 30 frames
}

TEST(CallTimer, Text) {
  for (auto [secs, text] : std::vector<std::pair<long long, const char*>>{
           {0, "00:00"}, {59, "00:59"}, {125, "02:05"}, {3599, "59:59"}, {6000, "100:00"}, {-3, "00:00"}})
    EXPECT_EQ(ui::callTimerText(secs).toStdString(), text) << secs;
}

TEST(MoveCursor, CrossWithOutline) {
  uitest::EnsureApp();
  QImage img = ui::moveCursorImage();
  ASSERT_EQ(img.size(), QSize(21, 21));
  EXPECT_EQ(img.pixelColor(10, 10), QColor(0, 0, 0, 255));  // the hot spot is on the cross
  EXPECT_EQ(img.pixelColor(10, 1), QColor(0, 0, 0, 255));   // top wedge tip row
  EXPECT_EQ(img.pixelColor(10, 0), QColor(255, 255, 255, 255));
  EXPECT_EQ(img.pixelColor(8, 6), QColor(255, 255, 255, 255));  // beside the bar
  EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(img.pixelColor(3, 3).alpha(), 0);
  EXPECT_EQ(ui::moveCursor().hotSpot(), QPoint(10, 10));
}

// ---- the name box ----

TEST(NameBox, MarksWidthAndClipping) {
  uitest::EnsureApp();
  auto* box = ui::newCallNameBox(nullptr);
  box->Set("1001", false, "", "");
  int plain = box->minimumSizeHint().width();
  EXPECT_FALSE(uitest::NameStar(box)->isVisibleTo(box));
  EXPECT_FALSE(uitest::NameTag(box)->isVisibleTo(box));
  box->Set("1001", true, "VIP", "售后组");
  EXPECT_TRUE(uitest::NameStar(box)->isVisibleTo(box));
  EXPECT_TRUE(uitest::NameTag(box)->isVisibleTo(box));
  int marked = box->minimumSizeHint().width();
  EXPECT_EQ(marked, plain + 4 + 14 + 4 + uitest::NameTag(box)->minimumSizeHint().width());
  // An empty skill group hides the tag and the box shrinks by its width + 4.
  box->Set("1001", true, "VIP", "");
  EXPECT_EQ(box->minimumSizeHint().width(), plain + 4 + 14);
  // A very long text with markup: at most 190 px, cut with "…", shown as
  // typed, the star still inside the box.
  QString longName = "1001 <b>" + QString(60, QChar(0x540D)) + "</b>";
  box->Set(longName, true, "", "组");
  EXPECT_EQ(box->minimumSizeHint().width(), 190);
  box->show();
  box->resize(box->minimumSizeHint());
  box->layout()->setGeometry(box->rect());
  QString shown = uitest::NameText(box)->text()->Shown();
  EXPECT_TRUE(shown.startsWith("1001 <b>")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("…")) << shown.toStdString();
  EXPECT_LE(uitest::NameTag(box)->geometry().right(), 190);
  EXPECT_LE(uitest::NameStar(box)->geometry().right(), uitest::NameTag(box)->geometry().left());
  uitest::Shot(box, "name-box-long");
  delete box;
}

// ---- the panel in a controller ----

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    // The panel's native window as the window manager would show it.
    native = std::make_shared<testsupport::FakeNativeWindow>();
    native->SetScreen(platform::WinRect{0, 0, 1280, 800});
    native->SetWorkArea(platform::WinRect{0, 0, 1280, 770});
    native->Add(kPanelHandle, ::getpid(), "通话面板", {1000, 600, 1260, 744});
    native->SetCursor(platform::ScreenPoint{1100, 605});
    dir = std::filesystem::temp_directory_path() / ("panel-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cfgPath = (dir / "config.json").string();
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    tel = std::make_shared<coretest::FakeTelephony>();
    tel->sink = core.get();
    core->SetTel(tel);
    core->SetConfigPath(cfgPath);
    contacts = std::make_shared<coretest::FakeContactStore>();
    contacts->Put({"1003", "王经理", "只在上午接听", true});
    contacts->Put({"1004", "李四", "", false});
    core->SetContacts(contacts);
    ASSERT_TRUE(core->ReloadContacts());
    tones = std::make_shared<ToneRecorder>();
    gui = ui::App::New(core, tones, cfg, cfgPath, nullptr);
    gui->native().setLayer(native);
    // Placement steps run at once, so nothing moves the panel behind a test.
    gui->native().setLater([](std::chrono::milliseconds, std::function<void()> fn) { fn(); });
    gui->Start();
  }
  void TearDown() override {
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    tel->JoinAll();
    std::filesystem::remove_all(dir);
  }

  class ToneRecorder : public ui::AudioDevices {
   public:
    void PlayRing() override { lines.push_back("ring"); }
    void PlayRingback() override { lines.push_back("ringback"); }
    void PlayBusy() override { lines.push_back("busy"); }
    void PlayHangup() override { lines.push_back("hangup"); }
    void StopRing() override { lines.push_back("stop"); }
    void PlayDTMF(std::string_view d) override { lines.push_back("dtmf " + std::string(d)); }
    void OnReady(std::function<void()> fn) override { fn(); }
    bool Ready() override { return true; }
    std::vector<std::string> lines;  // UI thread only
  };

  void incoming(const std::string& id, core::IncomingCall in) {
    core->OnIncoming(id, in);
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIncoming && gui->state().call().id == id; }));
  }
  void established(const std::string& id) {
    core->OnEstablished(id);
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }));
  }
  // The widgets of the panel's rows, top to bottom and left to right.
  std::vector<std::vector<QWidget*>> rows() {
    std::vector<std::vector<QWidget*>> out;
    std::vector<QWidget*> all;
    for (QWidget* w : {static_cast<QWidget*>(uitest::CallState(*gui)), static_cast<QWidget*>(uitest::CallTime(*gui)),
                       static_cast<QWidget*>(uitest::CallName(*gui)), static_cast<QWidget*>(uitest::HangupButton(*gui)),
                       static_cast<QWidget*>(uitest::AnswerButton(*gui)), static_cast<QWidget*>(uitest::HoldButton(*gui)),
                       static_cast<QWidget*>(uitest::VideoAnswerButton(*gui)), static_cast<QWidget*>(uitest::VideoButton(*gui)),
                       static_cast<QWidget*>(uitest::SpeakerButton(*gui)), static_cast<QWidget*>(uitest::MicButton(*gui))})
      if (w->isVisibleTo(gui->panel().callWindow())) all.push_back(w);
    auto top = [&](QWidget* w) { return w->mapTo(gui->panel().callWindow(), QPoint(0, 0)); };
    std::sort(all.begin(), all.end(), [&](QWidget* a, QWidget* b) {
      int ra = top(a).y() + a->height() / 2, rb = top(b).y() + b->height() / 2;
      if (ra / 38 != rb / 38) return ra < rb;
      return top(a).x() < top(b).x();
    });
    int last = -1;
    for (QWidget* w : all) {
      int r = (top(w).y() + w->height() / 2 - 14) / 38;
      if (r != last) out.emplace_back();
      out.back().push_back(w);
      last = r;
    }
    return out;
  }
  void tap(QWidget* w) {
    QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent up(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &up);
  }
  void layoutNow() {
    gui->panel().callWindow()->layout()->activate();
    for (auto* l : gui->panel().callWindow()->findChildren<QLayout*>()) l->activate();
  }

  static constexpr platform::WindowHandle kPanelHandle = 0x4201;
  std::shared_ptr<testsupport::FakeNativeWindow> native;
  std::filesystem::path dir;
  std::string cfgPath;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<coretest::FakeTelephony> tel;
  std::shared_ptr<coretest::FakeContactStore> contacts;
  std::shared_ptr<ToneRecorder> tones;
  std::shared_ptr<ui::App> gui;
};

TEST_F(PanelTest, CallDisplayNamesTheParty) {
  struct Case {
    const char* what;
    core::Call call;
    std::string text;
    bool starred;
    std::string note;
  };
  auto call = [](std::string remote, std::string remoteName, std::string peerName) {
    core::Call c;
    c.Remote = std::move(remote);
    c.RemoteName = std::move(remoteName);
    c.PeerName = std::move(peerName);
    return c;
  };
  const std::vector<Case> cases = {
      {"peer name equal to the number", call("1001", "", "1001"), "1001", false, ""},
      {"SIP display name", call("1001", "前台", ""), "1001 前台", false, ""},
      {"no number", call("", "前台", ""), "前台", false, ""},
      {"contact before the display name, starred with a note", call("1003", "sip name", ""), "1003 王经理", true,
       "只在上午接听"},
      {"peer name before the contact", call("1003", "", "客户张三"), "1003 客户张三", true, "只在上午接听"},
      {"contact not starred", call("1004", "", ""), "1004 李四", false, ""},
      {"nothing but the number", call("1009", "", ""), "1009", false, ""},
      {"markup shown as text", call("1005", "<i>x</i>", ""), "1005 <i>x</i>", false, ""},
  };
  for (const auto& c : cases) {
    auto d = gui->services().callDisplay(c.call);
    EXPECT_EQ(d.text, c.text) << c.what;
    EXPECT_EQ(d.starred, c.starred) << c.what;
    EXPECT_EQ(d.note, c.note) << c.what;
  }
  EXPECT_EQ(gui->services().callDisplay(std::nullopt).text, "");
  EXPECT_FALSE(gui->services().contactFor("").has_value());
}

TEST_F(PanelTest, IncomingRingsThenAnswerTurnsToTalkingRows) {
  incoming("c1", from("1003", "", "", true));
  auto* w = gui->panel().callWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), QSize(260, 144));
  EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w->windowTitle().toStdString(), "通话面板");
  layoutNow();
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  // Row 1: state text, video answer left of answer; row 2: name, 拒接.
  ASSERT_EQ(r[0].size(), 3u);
  EXPECT_EQ(r[0][0], uitest::CallState(*gui));
  EXPECT_EQ(r[0][1], uitest::VideoAnswerButton(*gui));
  EXPECT_EQ(r[0][2], uitest::AnswerButton(*gui));
  EXPECT_EQ(r[1], (std::vector<QWidget*>{uitest::CallName(*gui), uitest::HangupButton(*gui)}));
  EXPECT_EQ(uitest::HangupButton(*gui)->accessibleDescription().toStdString(), "拒接");
  EXPECT_EQ(r[2].front(), uitest::CallTime(*gui));
  EXPECT_EQ(r[2].back(), uitest::SpeakerButton(*gui));
  // Row tops at 14, 56, 94; buttons at the right edge (260 - 4 - 36).
  EXPECT_EQ(uitest::AnswerButton(*gui)->mapTo(w, QPoint(0, 0)), QPoint(220, 14));
  EXPECT_EQ(uitest::HangupButton(*gui)->mapTo(w, QPoint(0, 0)), QPoint(220, 56));
  EXPECT_EQ(uitest::SpeakerButton(*gui)->mapTo(w, QPoint(0, 0)), QPoint(220, 94));
  EXPECT_EQ(uitest::NameText(uitest::CallName(*gui))->text()->Full().toStdString(), "1003 王经理");
  EXPECT_TRUE(uitest::NameStar(uitest::CallName(*gui))->isVisibleTo(w));
  EXPECT_EQ(uitest::CallGrip(*gui)->mapTo(w, QPoint(0, 0)), QPoint(65, 0));
  // The pulse runs behind the rows.
  ASSERT_TRUE(gui->panel().ringing());
  ASSERT_TRUE(gui->panel().ringFlashRect());
  QColor first = gui->panel().ringFlashRect()->Fill();
  EXPECT_TRUE(uitest::PumpUntil([&] { return gui->panel().ringFlashRect() && gui->panel().ringFlashRect()->Fill() != first; }));
  EXPECT_EQ(gui->panel().ringFlashRect()->geometry(), QRect(0, 0, 260, 144));
  uitest::Shot(w, "panel-incoming-video");

  tap(uitest::AnswerButton(*gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }));
  EXPECT_FALSE(gui->panel().ringing());
  EXPECT_FALSE(gui->panel().ringFlashRect());
  EXPECT_EQ(tel->OpsNamed("Answer").size(), 1u);
  EXPECT_EQ(uitest::CallTime(*gui)->Full().toStdString(), "00:00");
  layoutNow();
  r = rows();
  EXPECT_EQ(r[0], (std::vector<QWidget*>{uitest::CallState(*gui), uitest::HoldButton(*gui)}));
  EXPECT_EQ(uitest::HoldButton(*gui)->mapTo(w, QPoint(0, 0)), QPoint(220, 14));
  EXPECT_EQ(uitest::HangupButton(*gui)->accessibleDescription().toStdString(), "挂断");
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "通话中");
  // The established rows send both levels, speaker first.
  auto ops = tel->Ops();
  auto sp = std::find_if(ops.begin(), ops.end(), [](auto& o) { return o.name == "SetSpeakerVolume"; });
  auto mi = std::find_if(ops.begin(), ops.end(), [](auto& o) { return o.name == "SetMicGain"; });
  ASSERT_NE(sp, ops.end());
  ASSERT_NE(mi, ops.end());
  EXPECT_LT(sp - ops.begin(), mi - ops.begin());
  EXPECT_TRUE(uitest::PumpUntil([&] { return uitest::CallTime(*gui)->Full() == "00:01"; }, 5s));
  uitest::Shot(w, "panel-talking");

  // Hold, confirmed by the App's event.
  tap(uitest::HoldButton(*gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::CallState(*gui)->Full() == "通话保持中"; }));
  EXPECT_EQ(tel->OpsNamed("Mute").size(), 1u);
  EXPECT_EQ(uitest::HoldButton(*gui)->accessibleDescription().toStdString(), "取消保持");
  EXPECT_EQ(uitest::HoldButton(*gui)->shownIcon()->name, ui::tintIcon(ui::icons().replayWhite, QColor("#FBC02D"))->name);
  uitest::Shot(w, "panel-held");

  // The peer hangs up: idle, timer and tip stopped, the panel hidden.
  core->OnTerminated("c1", "remote_hangup");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }));
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(uitest::HoldButton(*gui)->accessibleDescription().toStdString(), "保持");
}

TEST_F(PanelTest, LevelButtonsWheelTapAndTip) {
  incoming("c2", from("1004"));
  established("c2");
  auto sends = [&](const char* op) { return tel->OpsNamed(op); };
  size_t speakerSent = sends("SetSpeakerVolume").size();
  auto* tip = gui->panel().callTip();
  // Wheel up on the speaker at 100 %: no change, nothing sent, the tip shows.
  gui->panel().onCallWheel(false, 1, 100, 100);
  EXPECT_EQ(gui->panel().speakerLevel().pct, 100);
  EXPECT_EQ(sends("SetSpeakerVolume").size(), speakerSent);
  EXPECT_TRUE(tip->shown());
  EXPECT_EQ(tip->shownText().toStdString(), "扬声器音量 100%");
  // Down to 5 %, then, once the tip is gone, one more step: off, red,
  // slashed, 0.0 sent, 5 kept (the turn to 0 started at 5).
  gui->panel().onCallWheel(false, -19, 100, 100);
  EXPECT_EQ(gui->panel().speakerLevel().pct, 5);
  gui->panel().hideLevelTip();
  gui->panel().onCallWheel(false, -1, 100, 100);
  EXPECT_EQ(gui->panel().speakerLevel().pct, 0);
  EXPECT_EQ(gui->panel().speakerLevel().savedPct, 5);
  EXPECT_EQ(tip->shownText().toStdString(), "扬声器音量 0%（已关闭）");
  // 0.0 reaches the App, which mutes the speaker.
  ASSERT_FALSE(sends("MuteSpeaker").empty());
  EXPECT_TRUE(sends("MuteSpeaker").back().flag);
  auto* sb = uitest::SpeakerButton(*gui);
  EXPECT_EQ(sb->shownIcon()->name, ui::tintIcon(ui::withSlash(ui::icons().speakerOn), QColor("#E53935"))->name);
  EXPECT_EQ(sb->bar()->track(), QColor("#BDBDBD"));
  uitest::Shot(gui->panel().callWindow(), "panel-speaker-off-tip");
  // A tap restores 5 % and hides the tip.
  tap(sb);
  EXPECT_EQ(gui->panel().speakerLevel().pct, 5);
  EXPECT_FALSE(tip->shown());
  EXPECT_NEAR(sends("SetSpeakerVolume").back().value, 0.05, 1e-6);
  EXPECT_NEAR(sb->bar()->level(), 0.05, 1e-9);
  // The microphone to 150 %, off and on again: the boost shows half.
  gui->panel().onCallWheel(true, 4, 10, 10);
  gui->panel().onCallWheel(true, 4, 10, 10);
  gui->panel().onCallWheel(true, 2, 10, 10);
  EXPECT_EQ(gui->panel().micLevel().pct, 150);
  tap(uitest::MicButton(*gui));
  EXPECT_EQ(gui->panel().micLevel().pct, 0);
  tap(uitest::MicButton(*gui));
  EXPECT_EQ(gui->panel().micLevel().pct, 150);
  EXPECT_DOUBLE_EQ(uitest::MicButton(*gui)->bar()->level(), 1.0);
  EXPECT_DOUBLE_EQ(uitest::MicButton(*gui)->bar()->boost(), 0.5);
  EXPECT_NEAR(sends("SetMicGain").back().value, 1.5, 1e-6);
  // Real wheel notches through the button's relay: one notch, one step.
  QPointF at(18, 18);
  for (int i = 0; i < 3; ++i) {
    QWheelEvent wheel(at, uitest::MicButton(*gui)->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(uitest::MicButton(*gui), &wheel);
  }
  EXPECT_EQ(gui->panel().micLevel().pct, 135);
  // Once the tip is gone, one turn from 135 % down to 0 %: a tap brings back
  // 135 %, not 5 %.
  gui->panel().hideLevelTip();
  gui->panel().onCallWheel(true, -4, 10, 10);
  for (int i = 0; i < 23; ++i) gui->panel().onCallWheel(true, -1, 10, 10);
  EXPECT_EQ(gui->panel().micLevel().pct, 0);
  tap(uitest::MicButton(*gui));
  EXPECT_EQ(gui->panel().micLevel().pct, 135);
  EXPECT_NEAR(sends("SetMicGain").back().value, 1.35, 1e-6);
  // The tip hides by itself after a while; a second notch restarts it.
  gui->panel().onCallWheel(true, 0, 10, 10);
  EXPECT_TRUE(tip->shown());
  EXPECT_TRUE(uitest::PumpUntil([&] { return !tip->shown(); }, 5s));
  uitest::Shot(gui->panel().callWindow(), "panel-mic-boost");
}

TEST_F(PanelTest, LevelsCarryToTheNextCallAndFollowAudioEvents) {
  // A first call builds the panel; without a call the buttons change their
  // look and nothing is sent.
  incoming("c0", from("1004"));
  core->OnTerminated("c0", "remote_hangup");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }));
  auto before = tel->Ops().size();
  gui->panel().onCallWheel(true, 4, 0, 0);
  gui->panel().onCallWheel(true, 4, 0, 0);
  gui->panel().onCallWheel(true, 2, 0, 0);
  gui->panel().onCallWheel(false, -4, 0, 0);
  EXPECT_EQ(gui->panel().micLevel().pct, 150);
  EXPECT_EQ(gui->panel().speakerLevel().pct, 80);
  EXPECT_DOUBLE_EQ(uitest::MicButton(*gui)->bar()->boost(), 0.5);
  EXPECT_EQ(tel->Ops().size(), before);
  // The next call gets them when it is established: speaker, then microphone.
  incoming("c3", from("1004"));
  established("c3");
  std::vector<std::string> sent;
  for (const auto& o : tel->Ops())
    if (o.name == "SetSpeakerVolume" || o.name == "SetMicGain") sent.push_back(fmt::format("{} {:.2f}", o.name, o.value));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "SetSpeakerVolume 0.80");
  EXPECT_EQ(sent[1], "SetMicGain 1.50");
  // The App's echoes settle on the levels sent. The first echo (of the
  // speaker) still carries the old gain; the throttled one after it the new.
  uitest::PumpFor(std::chrono::milliseconds(400));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->panel().micLevel().pct == 150 && gui->panel().speakerLevel().pct == 80; }));
  // Another front end mutes the microphone: off, the GUI's level kept.
  ASSERT_TRUE(core->MuteMic("c3", true));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->panel().micLevel().on(); }));
  EXPECT_EQ(gui->panel().micLevel().savedPct, 150);
  EXPECT_EQ(uitest::MicButton(*gui)->bar()->level(), 0.0);
  ASSERT_TRUE(core->SetSpeakerVolume("c3", 0.4));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->panel().speakerLevel().pct == 40; }));
  EXPECT_NEAR(uitest::SpeakerButton(*gui)->bar()->level(), 0.4, 1e-9);
}

// The talk time counts from the answer the App recorded: a panel that learns
// of the answer late does not start again from 00:00.
TEST_F(PanelTest, TheTalkTimeCountsFromTheAnswer) {
  incoming("c5", from("1004"));
  core->OnEstablished("c5");
  std::this_thread::sleep_for(2100ms);  // the UI thread busy: the panel hears of it 2 s late
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }));
  const auto shown = uitest::CallTime(*gui)->Full().toStdString();
  ASSERT_EQ(shown.size(), 5u) << shown;
  EXPECT_EQ(shown.substr(0, 3), "00:");
  EXPECT_GE(std::stoi(shown.substr(3)), 2) << shown;
}

TEST_F(PanelTest, KeysCloseAndTitle) {
  incoming("c4", from("1004"));
  // Keys while ringing: the tone only.
  auto* w = gui->panel().callWindow();
  auto key = [&](Qt::Key k, const QString& text) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(w, &e);
  };
  key(Qt::Key_5, "5");
  EXPECT_TRUE(tel->OpsNamed("SendDTMF").empty());
  established("c4");
  tones->lines.clear();
  key(Qt::Key_5, "5");
  key(Qt::Key_A, "a");
  key(Qt::Key_NumberSign, "#");
  auto dtmf = tel->OpsNamed("SendDTMF");
  ASSERT_EQ(dtmf.size(), 2u);
  EXPECT_EQ(dtmf[0].arg, "5");
  EXPECT_EQ(dtmf[1].arg, "#");
  EXPECT_EQ(tones->lines, (std::vector<std::string>{"dtmf 5", "dtmf #"}));
  // Closing the panel hangs up; the panel stays until the events hide it.
  w->close();
  EXPECT_EQ(tel->OpsNamed("Hangup").size(), 1u);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }));
  EXPECT_FALSE(w->isVisible());
  // The next call reuses the same panel.
  incoming("c5", from("1004"));
  EXPECT_EQ(gui->panel().callWindow(), w);
}

TEST_F(PanelTest, GripDragMovesThePanelAndSavesThePositionOnce) {
  incoming("c6", from("1004"));
  platform::WinRect start = native->Get(kPanelHandle)->rect;
  // Press and move on the grip: the native drag follows the cursor.
  auto* grip = uitest::CallGrip(*gui);
  QPointF at(60, 6);
  QMouseEvent press(QEvent::MouseButtonPress, at, grip->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(grip, &press);
  QMouseEvent move(QEvent::MouseMove, at + QPointF(3, 0), grip->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(grip, &move);
  QApplication::sendEvent(grip, &move);  // later moves of the same drag change nothing
  EXPECT_TRUE(gui->panel().callDragging());
  // The cursor moves by (+30, -12): so does the panel.
  native->SetCursor(platform::ScreenPoint{1130, 593});
  const int x = start.left + 30, y = start.top - 12;
  ASSERT_TRUE(uitest::PumpUntil([&] { return native->Get(kPanelHandle)->rect.left == x; }, 5s))
      << fmt::format("{}", fmt::join(native->Calls(), "\n"));
  QMouseEvent release(QEvent::MouseButtonRelease, at, grip->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(grip, &release);
  EXPECT_FALSE(gui->panel().callDragging());
  EXPECT_TRUE(cfg->UI.CallPanel.Moved);
  EXPECT_EQ(cfg->UI.CallPanel.X, x);
  EXPECT_EQ(cfg->UI.CallPanel.Y, y);
  ASSERT_TRUE(std::filesystem::exists(cfgPath));
  auto saved = nlohmann::json::parse(std::ifstream(cfgPath));
  EXPECT_EQ(saved["ui"]["callPanel"]["x"], x);
  EXPECT_EQ(saved["ui"]["callPanel"]["y"], y);
  // A drag that ends where the panel was saved writes nothing.
  std::filesystem::remove(cfgPath);
  gui->panel().onCallPanelDragStart();
  gui->panel().onCallPanelDragEnd();
  EXPECT_FALSE(std::filesystem::exists(cfgPath));
  // An end without a drag (no position) saves nothing either.
  gui->panel().onCallPanelDragEnd();
  EXPECT_FALSE(std::filesystem::exists(cfgPath));
}

TEST_F(PanelTest, RingAsksForAttentionUntilAnswered) {
  incoming("c8", from("1004"));
  ASSERT_TRUE(uitest::PumpUntil([&] { return native->Get(kPanelHandle)->attention; }));
  established("c8");
  EXPECT_TRUE(uitest::PumpUntil([&] { return !native->Get(kPanelHandle)->attention; }));
}

TEST_F(PanelTest, EndingWhileTheRingAnimatesAndLongNames) {
  // A long name with markup, from the SIP display name.
  std::string longName = "<b>" + std::string(200, 'W') + "</b>";
  incoming("c7", from("1004", "", longName));
  EXPECT_LE(uitest::CallName(*gui)->minimumSizeHint().width(), 190);
  EXPECT_TRUE(uitest::NameText(uitest::CallName(*gui))->text()->Full().toStdString().find("<b>") != std::string::npos);
  uitest::Shot(gui->panel().callWindow(), "panel-long-name");
  // Calls ending mid-pulse, again and again: no step touches a dead flash.
  for (int i = 0; i < 20; ++i) {
    std::string id = "r" + std::to_string(i);
    core->OnIncoming(id, from("1004"));
    uitest::PumpFor(std::chrono::milliseconds(i % 4 * 40));
    core->OnTerminated(id, "remote_hangup");
  }
  core->OnTerminated("c7", "remote_hangup");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }));
  uitest::PumpFor(200ms);
  EXPECT_FALSE(gui->panel().ringing());
  EXPECT_FALSE(gui->panel().callWindow()->isVisible());
}

}  // namespace
