// The native window functions over a recorded desktop: lookup by title and
// stacking order, the saved-position test, corner and saved placements with
// their retries, the video window's placement, raise and lock, the
// foreground, ring attention and the call-panel drag.

#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qt_env.h"
#include "support/fake_native_window.h"
#include "support/wait.h"
#include "ui/native/native_windows.h"
#include "ui/kit/window_border.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeNativeWindow;
using Lines = std::vector<std::string>;
using Delays = std::vector<std::chrono::milliseconds>;

// Runs the placement tasks' steps by hand, keeping the delays they asked for.
struct ManualLater {
  Delays delays;
  std::deque<std::function<void()>> queue;
  void RunAll() {
    while (!queue.empty()) {
      auto fn = std::move(queue.front());
      queue.pop_front();
      fn();
    }
  }
};

bool borderShown(QWidget* w) {
  auto* b = ui::WindowBorder::Of(w);
  return b && b->isVisible();
}

class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    anchorW = std::make_unique<QWidget>();
    anchor = anchorW.get();
    fake = std::make_shared<FakeNativeWindow>();
    fake->SetScreen(platform::WinRect{0, 0, 1280, 800});
    fake->SetWorkArea(platform::WinRect{0, 0, 1280, 770});
    windows = std::make_unique<ui::NativeWindows>();
    windows->setLayer(fake);
    steps = std::make_shared<ManualLater>();
    windows->setLater([s = steps](std::chrono::milliseconds d, std::function<void()> fn) {
      s->delays.push_back(d);
      s->queue.push_back(std::move(fn));
    });
  }
  void TearDown() override {
    windows->cancelCallPanelDrag(nullptr);
    windows.reset();
    anchorW.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
  }
  static std::int64_t self() { return ::getpid(); }

  std::shared_ptr<FakeNativeWindow> fake;
  std::unique_ptr<ui::NativeWindows> windows;
  std::shared_ptr<ManualLater> steps;
  std::unique_ptr<QWidget> anchorW;  // a toolkit window for the functions that test one exists
  QWidget* anchor = nullptr;
};

TEST(NativeGeometry, SavedPositionUsable) {
  struct Case {
    int x, y, w, h;
    bool usable;
    const char* what;
  } cases[] = {
      {1280 - 63, 100, 260, 144, false, "63 px wide on the screen"},
      {1280 - 64, 100, 260, 144, true, "64 px wide"},
      {100, 800 - 24, 260, 144, true, "24 px tall"},
      {100, 800 - 23, 260, 144, false, "23 px tall"},
      {-260 + 64, -144 + 24, 260, 144, true, "top-left corner, just enough"},
      {-5000, -5000, 260, 144, false, "off every screen"},
      {100000, 100000, 260, 144, false, "far off"},
      {10, 10, 0, 0, true, "no size: the corner on the screen"},
      {1280, 10, 0, 144, false, "no size: the corner just off"},
      {-1, 10, 260, 0, false, "no height: the corner left of the screen"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::windowPosUsable(c.x, c.y, c.w, c.h, 0, 0, 1280, 800), c.usable) << c.what;
  }
  // A screen left of the primary one.
  EXPECT_TRUE(ui::windowPosUsable(-1500, 100, 260, 144, -1920, 0, 3200, 1080));
}

TEST(NativeGeometry, InstanceShiftAndTitles) {
  EXPECT_EQ(ui::instanceColumnShiftPx(1.5, 2), 828);
  EXPECT_EQ(ui::instanceColumnShiftPx(1.0, 1), 276);
  EXPECT_EQ(ui::instanceColumnShiftPx(2.0, 0), 0);
  EXPECT_EQ(ui::callWindowTitle(""), "通话面板");
  EXPECT_EQ(ui::callWindowTitle("1001"), "通话面板 - 1001");
  EXPECT_EQ(ui::videoWindowTitle("小王"), "视频通话 - 小王");
  // The windows' own shift is their slot's.
  EXPECT_EQ(ui::NativeWindows(2).instanceColumnShiftPx(1.0), ui::instanceColumnShiftPx(1.0, 2));
  for (int slot : {0, -3})
    EXPECT_EQ(ui::NativeWindows(slot).instanceColumnShiftPx(1.0), 0) << "only a slot above 0 is stored";
}

TEST(NativeGeometry, DragTarget) {
  auto p = ui::dragTarget(500, 400, 100, 100, 130, 88);
  EXPECT_EQ(p.x, 530);
  EXPECT_EQ(p.y, 388);
  p = ui::dragTarget(10, 10, 100, 100, -900, 100);
  EXPECT_EQ(p.x, -990) << "no clamping to the screen";
}

// The first window of this process whose title begins with the prefix, top
// of the stacking order first; other programs' windows and empty titles do
// not count, hidden ones do.
TEST_F(NativeTest, LookupByTitlePrefix) {
  fake->Add(1, self(), "通话面板", {});
  fake->Add(2, self() + 1, "通话面板 - 别人的", {});
  fake->Add(3, self(), "", {});
  EXPECT_EQ(windows->findWindowByTitlePrefix("通话面板"), 1u);
  fake->Add(4, self(), "通话面板 - 1001", {});
  EXPECT_EQ(windows->findWindowByTitlePrefix("通话面板"), 4u) << "the higher one in the stacking order";
  fake->Raise(1);
  EXPECT_EQ(windows->findWindowByTitlePrefix("通话面板"), 1u);
  EXPECT_EQ(windows->findWindowByTitlePrefix("视频通话"), 0u);
  EXPECT_EQ(windows->findWindowByTitlePrefix("通话面"), 1u) << "a byte prefix of the UTF-8 title";
  // Titles are read up to 255 UTF-16 units.
  fake->Add(5, self(), "更新提示" + std::string(300, 'x'), {});
  EXPECT_EQ(QString::fromStdString(windows->windowTitleOf(5)).size(), 255);
  EXPECT_EQ(windows->windowTitleOf(0), "");
}

TEST_F(NativeTest, ScreenMeasuresFallBack) {
  EXPECT_EQ(windows->screenWorkArea().height, 770);
  fake->SetWorkArea(std::nullopt);
  EXPECT_EQ(windows->screenWorkArea().height, 800) << "the screen without a work area";
  fake->SetScreen(std::nullopt);
  EXPECT_EQ(windows->screenWorkArea().width, 1280);
  auto b = windows->screenBounds();
  EXPECT_EQ(b.width, 1280);
  EXPECT_EQ(b.height, 800);
  fake->SetScreen(platform::WinRect{-1920, 0, 1280, 1080});
  b = windows->screenBounds();
  EXPECT_EQ(b.x, -1920);
  EXPECT_EQ(b.width, 3200);
  EXPECT_FALSE(windows->winRectAt(0).ok);
  EXPECT_FALSE(windows->visibleRect(99).ok);
}

// Corner placement: the window is looked for up to 40 times 100 ms apart,
// placed at once and again 150, 350 and 800 ms later, off the taskbar, on
// top, 16 px inside the work area's corner, with its own size once it has one.
TEST_F(NativeTest, CornerPlacementWaitsAndRetries) {
  windows->moveCallWindowToCorner(anchor, 260, 144);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(steps->queue.empty());
    auto fn = std::move(steps->queue.front());
    steps->queue.pop_front();
    fn();
  }
  fake->Add(7, self(), "通话面板 - 1001", {0, 0, 300, 150});
  steps->RunAll();
  EXPECT_EQ(steps->delays, (Delays{0ms, 100ms, 100ms, 100ms, 100ms, 100ms, 150ms, 350ms, 800ms}));
  EXPECT_EQ(fake->CallsOf("move"), (Lines(4, "move 7 964,604"))) << "1280-300-16, 770-150-16";
  auto w = fake->Get(7);
  EXPECT_TRUE(w->above);
  EXPECT_TRUE(w->skipTaskbar);

  // Never found: 40 looks, no placement.
  steps->delays.clear();
  fake->ClearCalls();
  windows->moveUpdateWindowToCorner(anchor);
  steps->RunAll();
  EXPECT_EQ(steps->delays.size(), 40u);
  EXPECT_TRUE(fake->CallsOf("move").empty());

  // Without a toolkit window nothing starts.
  steps->delays.clear();
  windows->moveCallWindowToCorner(nullptr, 260, 144);
  EXPECT_TRUE(steps->delays.empty());
}

TEST_F(NativeTest, CornerPlacementShiftsForTheInstanceSlot) {
  fake->Add(7, self(), "更新提示", {0, 0, 260, 144});
  windows->positionUpdateWindow(7, 260, 144, ui::instanceColumnShiftPx(1.5, 2));
  EXPECT_EQ(fake->CallsOf("move"), (Lines{"move 7 176,610"})) << "1280-260-828-16";
}

// A saved call-panel position is applied once found and again three times;
// a panel that disappears skips a retry only.
TEST_F(NativeTest, SavedCallPanelPosition) {
  fake->Add(7, self(), "通话面板", {0, 0, 260, 144});
  windows->moveCallPanelToSaved(anchor, 40, 50);
  steps->queue.front()();  // found at once: moved, first retry queued
  steps->queue.pop_front();
  fake->Remove(7);
  steps->RunAll();
  EXPECT_EQ(steps->delays, (Delays{0ms, 150ms, 350ms, 800ms}));
  EXPECT_EQ(fake->CallsOf("move"), (Lines{"move 7 40,50"}));
}

// Without a call panel the video window's visible frame stands 16 px inside
// the work area's right edge and 16 + 144·s + 8·s above its bottom; with a
// panel it is right-aligned with the panel, 8·s above the panel's top.
TEST_F(NativeTest, VideoWindowDefaultPlacement) {
  fake->Add(9, self(), "视频通话 - 小王", {100, 100, 760, 620});
  fake->SetVisible(9, {104, 100, 756, 616});  // a shadow of 4 px on three sides
  windows->placeVideoWindow(anchor);
  steps->RunAll();
  auto v = windows->visibleRect(9);
  EXPECT_EQ(v.right, 1280 - 16);
  EXPECT_EQ(v.bottom, 770 - 144 - 8 - 16);
  EXPECT_EQ(fake->CallsOf("move").size(), 4u);

  fake->Add(7, self(), "通话面板", {1004, 610, 1264, 754});
  fake->ClearCalls();
  windows->placeVideoWindow(anchor);
  steps->RunAll();
  v = windows->visibleRect(9);
  EXPECT_EQ(v.right, 1264);
  EXPECT_EQ(v.bottom, 610 - 8);

  // A panel near the top: no room above it, the window goes below it; a
  // panel on a screen too short for either stays wholly on the screen.
  fake->Remove(7);
  fake->Add(7, self(), "通话面板", {1004, 20, 1264, 164});
  windows->placeVideoWindow(anchor);
  steps->RunAll();
  v = windows->visibleRect(9);
  EXPECT_EQ(v.right, 1264);
  EXPECT_EQ(v.top, 164 + 8);
  fake->Remove(7);
  fake->Add(7, self(), "通话面板", {1004, 200, 1264, 344});
  fake->SetWorkArea(platform::WinRect{0, 0, 1280, 600});
  windows->placeVideoWindow(anchor);
  steps->RunAll();
  v = windows->visibleRect(9);
  EXPECT_GE(v.top, 0);
  EXPECT_LE(v.bottom, 600);
  EXPECT_LE(v.right, 1280);
  // Neither above nor below has room: beside the panel, not over it.
  EXPECT_TRUE(v.right + 8 <= 1004 || v.left >= 1264 + 8 || v.bottom + 8 <= 200 || v.top >= 344 + 8)
      << v.left << "," << v.top << " " << v.right << "," << v.bottom;
  EXPECT_EQ(v.right, 1004 - 8);
}

// A window placed off others: where it wanted to go when that covers none,
// else the nearest spot beside them inside the work area, else the one that
// covers the least.
TEST(ClearPlace, NearestSpotThatCoversNone) {
  const ui::ScreenArea work{0, 0, 1280, 800};
  using R = platform::WinRect;
  struct Case {
    const char* what;
    ui::ScreenPos preferred;
    std::vector<R> avoid;
    int wantX, wantY;
  } cases[] = {
      {"nothing in the way", {1004, 640, true}, {}, 1004, 640},
      {"a window elsewhere", {1004, 640, true}, {{480, 90, 800, 710}}, 1004, 640},
      {"main window in the corner: left of it", {1004, 640, true}, {{880, 150, 1200, 790}}, 880 - 8 - 260, 640},
      {"main window low on the left: above the corner stays", {1004, 640, true}, {{0, 400, 1100, 800}}, 1004, 400 - 8 - 144},
      {"outside the area: fitted first", {1200, 780, true}, {}, 1280 - 260, 800 - 144},
      {"no room anywhere: least covered", {1004, 640, true}, {{0, 0, 1280, 700}}, 1004, 656},
  };
  for (const auto& c : cases) {
    auto at = ui::clearPlace(260, 144, c.preferred, work, c.avoid, 8);
    EXPECT_TRUE(at.ok) << c.what;
    EXPECT_EQ(std::pair(at.x, at.y), std::pair(c.wantX, c.wantY)) << c.what;
  }
  // Two windows side by side at the bottom right: above them both.
  auto at = ui::clearPlace(260, 144, {1004, 640, true}, work, {{900, 300, 1280, 800}, {600, 500, 900, 800}}, 8);
  EXPECT_TRUE(at.x + 260 <= 600 - 8 || at.y + 144 <= 300 - 8 || (at.x + 260 <= 900 && at.y + 144 <= 500 - 8))
      << at.x << "," << at.y;
}

// Whole windows inside an area: moved as little as it takes, a window
// larger than the area keeps its top-left corner inside.
TEST(FitInside, MovesTheLeastThatKeepsTheWindowInside) {
  ui::ScreenArea area{0, 0, 1024, 600};
  struct Case {
    int x, y, w, h, wantX, wantY;
  } cases[] = {
      {100, 100, 260, 144, 100, 100},  {900, 500, 260, 144, 764, 456}, {-50, -140, 640, 480, 0, 0},
      {2000, 2000, 260, 144, 764, 456}, {10, 10, 1200, 700, 0, 0},      {-10, 300, 1200, 100, 0, 300},
  };
  for (const auto& c : cases) {
    auto at = ui::fitInside(c.x, c.y, c.w, c.h, area);
    EXPECT_EQ(std::pair(at.x, at.y), std::pair(c.wantX, c.wantY)) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  auto offset = ui::fitInside(-100, 5, 100, 100, ui::ScreenArea{1280, 0, 1024, 768});
  EXPECT_EQ(std::pair(offset.x, offset.y), std::pair(1280, 5));
}

// Raising: on top, then off the topmost layer again unless asked to stay.
TEST_F(NativeTest, RaiseVideoWindow) {
  fake->Add(9, self(), "视频通话", {0, 0, 640, 480});
  fake->Add(3, self() + 1, "别的程序", {0, 0, 100, 100});
  fake->SetActive(3);
  fake->SetActivationWorks(true);
  windows->raiseVideoWindow(nullptr, false);
  steps->RunAll();
  EXPECT_EQ(fake->Calls(), (Lines{"activate 9 app", "activate 9 user", "above 9 on", "raise 9", "above 9 off"}));
  EXPECT_FALSE(fake->Get(9)->above);
  fake->ClearCalls();
  windows->raiseVideoWindow(nullptr, true);
  steps->RunAll();
  EXPECT_TRUE(fake->Get(9)->above);
  EXPECT_TRUE(fake->CallsOf("above 9 off").empty());
  // Missing: 20 looks 50 ms apart, nothing done.
  fake->Remove(9);
  steps->delays.clear();
  fake->ClearCalls();
  windows->raiseVideoWindow(nullptr, true);
  steps->RunAll();
  EXPECT_EQ(steps->delays.size(), 20u);
  EXPECT_EQ(steps->delays.back(), 50ms);
  EXPECT_TRUE(fake->Calls().empty());
}

// Forcing the foreground asks again as for the user's own action only when
// another program's window keeps the focus.
TEST_F(NativeTest, ForceForeground) {
  fake->Add(1, self(), "RAVI 软电话", {});
  fake->Add(2, self(), "通话面板", {});
  fake->Add(3, self() + 1, "浏览器", {});
  fake->SetActivationWorks(true);  // the window manager lets only user actions through
  fake->SetActive(2);
  windows->forceForegroundWindow(1);
  EXPECT_EQ(fake->Calls(), (Lines{"activate 1 app"})) << "our own window had the focus";
  fake->ClearCalls();
  fake->SetActive(3);
  windows->forceForegroundWindow(1);
  EXPECT_EQ(fake->Calls(), (Lines{"activate 1 app", "activate 1 user"}));
  EXPECT_EQ(fake->ActiveWindow(), 1u);
}

// A tool window is shown once and stays; one that is not loses its taskbar
// button through a hide and show, its state set once the window manager has
// taken the shown window and let the hidden one go.
TEST_F(NativeTest, ShowWindowAsTool) {
  auto* w = new QWidget();
  w->setWindowTitle("通话面板");
  w->resize(260, 144);
  w->show();
  fake->Add(w->winId(), self(), "通话面板", {0, 0, 260, 144});
  fake->ClearCalls();
  windows->showCallWindow(w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(fake->Get(w->winId())->skipTaskbar);
  const auto id = w->winId();
  EXPECT_EQ(fake->Calls(), (Lines{fmt::format("await-managed {}", id), fmt::format("await-withdrawn {}", id),
                                  fmt::format("skip-taskbar {} on", id)}));
  fake->ClearCalls();
  windows->showCallWindow(w);
  EXPECT_TRUE(fake->Calls().empty()) << "already a tool window";
  EXPECT_TRUE(windows->isToolWindow(0));
}

// A window manager that answers late: the show returns at once, the UI
// thread goes on with its work while the steps wait, each step follows the
// manager's answer in order, and a hide meanwhile is final.
TEST_F(NativeTest, ShowWindowAsToolFollowsALateWindowManagerWithoutWaiting) {
  fake->SetLateManager(true);
  auto* w = new QWidget();
  w->setWindowTitle("通话面板");
  w->resize(260, 144);
  w->show();
  const auto id = w->winId();
  fake->Add(id, self(), "通话面板", {0, 0, 260, 144});
  fake->ClearCalls();
  windows->showCallWindow(w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(fake->Calls().empty()) << "the show waited for the manager";
  bool handled = false;
  QTimer::singleShot(0, [&] { handled = true; });
  ASSERT_TRUE(uitest::PumpUntil([&] { return handled; }));
  EXPECT_FALSE(fake->Get(id)->skipTaskbar);
  fake->AnswerLate();  // the manager has framed the shown window
  ASSERT_TRUE(uitest::PumpUntil([&] { return !w->isVisible(); }));
  EXPECT_FALSE(fake->Get(id)->skipTaskbar);
  fake->AnswerLate();  // and let the hidden one go
  ASSERT_TRUE(uitest::PumpUntil([&] { return fake->Get(id)->skipTaskbar && w->isVisible(); }));
  EXPECT_EQ(fake->Calls(), (Lines{fmt::format("await-managed {}", id), fmt::format("await-withdrawn {}", id),
                                  fmt::format("skip-taskbar {} on", id)}));

  // Hidden while the show waits for the manager: it stays hidden.
  auto* u = new QWidget();
  u->setWindowTitle("更新提示");
  u->resize(260, 144);
  u->show();
  fake->Add(u->winId(), self(), "更新提示", {0, 0, 260, 144});
  windows->showUpdateWindow(u);
  fake->AnswerLate();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !u->isVisible(); }));
  ui::hideToolWindow(u);
  fake->AnswerLate();
  uitest::PumpFor(100ms);
  EXPECT_FALSE(u->isVisible());
  EXPECT_FALSE(fake->Get(u->winId())->skipTaskbar);
}

TEST_F(NativeTest, DragFollowsTheCursor) {
  fake->Add(7, self(), "通话面板", {500, 400, 760, 544});
  fake->SetCursor(platform::ScreenPoint{100, 100});
  windows->beginCallPanelDrag(anchor);
  fake->SetCursor(platform::ScreenPoint{130, 88});
  ASSERT_TRUE(testsupport::WaitFor([&] { return fake->Get(7)->rect.left == 530; }, 5s));
  EXPECT_EQ(fake->Get(7)->rect.top, 388);
  // A drag started while one runs ends the older one: one task moves. The
  // older one may take the cursor's new place once before the new drag
  // reads where the window is (it then starts from 400,300).
  fake->SetCursor(platform::ScreenPoint{0, 0});
  windows->beginCallPanelDrag(anchor);
  fake->SetCursor(platform::ScreenPoint{-2000, 10});
  std::string at;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        auto r = fake->Get(7)->rect;
        at = fmt::format("{},{}", r.left, r.top);
        return at == "-1470,398" || at == "-1600,310";
      },
      5s))
      << at;
  fake->ClearCalls();
  std::this_thread::sleep_for(100ms);
  for (const auto& c : fake->CallsOf("move")) EXPECT_EQ(c, "move 7 " + at) << "a second drag task moved it";
  auto end = windows->endCallPanelDrag(anchor);
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(fmt::format("{},{}", end.x, end.y), at);
  fake->ClearCalls();
  auto again = windows->endCallPanelDrag(anchor);
  EXPECT_FALSE(again.ok);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fake->CallsOf("move").empty()) << "a stopped drag moves nothing";
  // Nothing starts without the cursor or the panel.
  fake->SetCursor(std::nullopt);
  windows->beginCallPanelDrag(anchor);
  EXPECT_FALSE(windows->stopCallPanelDrag());
}

// The border cycles red, orange, green, cyan, blue, magenta every 300 ms and
// ends with the default; the window draws it itself.
TEST_F(NativeTest, RingBorderCycle) {
  auto* w = new QWidget();
  w->setWindowTitle("通话面板");
  w->setFixedSize(260, 144);
  w->setStyleSheet("background: white");
  (new QVBoxLayout(w))->addWidget(new QLabel("来电 6001", w));
  w->show();
  platform::WindowHandle h = w->winId();
  fake->Add(h, self(), "通话面板", {0, 0, 260, 144});

  {
    std::stop_source stop;
    stop.request_stop();  // a ring that ends before the first tick
    windows->ringBorderFlash(h, stop.get_token());
    EXPECT_EQ(fake->CallsOf("border"), (Lines{fmt::format("border {} default", h)}));
  }
  fake->ClearCalls();
  std::stop_source stop;
  std::thread ring([&] { windows->ringBorderFlash(h, stop.get_token()); });
  ASSERT_TRUE(uitest::PumpUntil([&] { return borderShown(w); }, 5s));
  // The frame along the edges in the colour shown; the inside untouched.
  QImage shot = w->grab().toImage();
  uitest::Shot(w, "panel-ring-border");
  QColor edge = shot.pixelColor(0, shot.height() / 2), inner = shot.pixelColor(5, shot.height() / 2);
  EXPECT_EQ(edge, ui::WindowBorder::Of(w)->color());
  EXPECT_NE(edge, inner);
  ASSERT_TRUE(uitest::PumpUntil([&] { return fake->CallsOf("border").size() >= 7; }, 10s));
  stop.request_stop();
  ring.join();
  auto lines = fake->CallsOf("border");
  Lines want;
  for (const char* c : {"#FF0000", "#FFA500", "#00FF00", "#00FFFF", "#0000FF", "#FF00FF", "#FF0000"})
    want.push_back(fmt::format("border {} {}", h, c));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 7), want);
  EXPECT_EQ(lines.back(), fmt::format("border {} default", h));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !borderShown(w); }, 5s)) << "the default border hides the frame";
}

// The video window's procedure: while unlocked the user's move is reported
// once, when it has ended; while locked the user's move is undone and the
// program's own moves pass.
TEST_F(NativeTest, VideoWindowMovesAndLock) {
  std::vector<std::pair<int, int>> reports;
  windows->SetVideoWindowMoveHook([&](int x, int y) { reports.emplace_back(x, y); });
  auto* w = new QWidget();
  w->setWindowTitle("视频通话");
  w->resize(640, 480);
  w->move(100, 100);
  w->show();
  platform::WindowHandle h = w->winId();
  fake->Add(h, self(), "视频通话", {100, 100, 740, 580});
  windows->setVideoWindowLock(w, false);
  EXPECT_TRUE(fake->Get(h)->moveResize);

  uitest::PumpFor(600ms);  // the window manager's first placement is over
  // The user drags: moves while the button is held, then lets go.
  fake->SetButtonDown(true);
  for (int x : {120, 140, 160}) {
    fake->Move(h, x, 130);
    w->move(x, 130);
    uitest::PumpFor(20ms);
  }
  fake->SetButtonDown(false);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !reports.empty(); }, 5s));
  uitest::PumpFor(400ms);
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{160, 130}})) << "one report, when the drag ended";

  // A resize by the user reports the position too; the program's own moves do not.
  reports.clear();
  fake->SetButtonDown(true);
  w->resize(600, 400);
  uitest::PumpFor(20ms);
  fake->SetButtonDown(false);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !reports.empty(); }, 5s));
  reports.clear();
  windows->moveVideoWindowToSaved(w, 200, 200);
  steps->RunAll();
  w->move(200, 200);  // the toolkit hears of it afterwards
  uitest::PumpFor(400ms);
  EXPECT_TRUE(reports.empty());

  // Locked: the window manager is told to offer no move or resize, and a
  // move by the user anyway is undone.
  fake->Move(h, 200, 200);
  windows->setVideoWindowLock(w, true);
  EXPECT_TRUE(windows->videoWindowLocked());
  EXPECT_FALSE(fake->Get(h)->moveResize);
  fake->ClearCalls();
  fake->SetButtonDown(true);
  fake->Move(h, 260, 240);
  w->move(260, 240);
  uitest::PumpFor(20ms);
  fake->SetButtonDown(false);
  EXPECT_EQ(fake->CallsOf("move").back(), fmt::format("move {} 200,200", h)) << "moved back";
  uitest::PumpFor(400ms);
  EXPECT_TRUE(reports.empty());

  // The program's restore passes the lock, and the window stays there.
  windows->moveVideoWindowToSaved(w, 300, 310);
  steps->RunAll();
  EXPECT_EQ(fake->Get(h)->rect.left, 300);
  EXPECT_FALSE(windows->videoWindowLockClampSuspended());
  fake->ClearCalls();
  fake->SetButtonDown(true);
  fake->Move(h, 330, 330);
  w->move(330, 330);
  uitest::PumpFor(20ms);
  fake->SetButtonDown(false);
  EXPECT_EQ(fake->CallsOf("move").back(), fmt::format("move {} 300,310", h));
  windows->setVideoWindowLock(w, false);
  windows->SetVideoWindowMoveHook({});
}

}  // namespace
