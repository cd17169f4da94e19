// The native window functions on a real X server (Xvfb) with a real window
// manager (openbox, EWMH) and a tray host (trayer), and without a window
// manager: the call panel of a GUI controller driven by call events keeps
// off the taskbar, stays on top, stands in the work area's corner (or at a
// usable saved position), asks for attention while ringing, follows a drag;
// the video window reports the user's move and honours its lock. What the
// windows carry is read back with xprop, xwininfo and wmctrl; the pointer
// is driven with xdotool. Screenshots go to <build>/tests/e2e/shots.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/panel/call_panel.h"
#include "ui/native/native_windows.h"
#include "x_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

int gArgc = 1;
char gArg0[] = "gui_native_e2e_test";
char* gArgv[] = {gArg0, nullptr};

// One X server and one toolkit application for the whole test program; the
// window manager and the tray host come and go per test.
struct Display {
  XServer x;
  QApplication* app = nullptr;
  fs::path dir;
};

Display& display() {
  static Display* d = [] {
    auto* d = new Display();
    d->dir = fs::temp_directory_path() / fmt::format("gui-native-{}", ::getpid());
    fs::create_directories(d->dir);
    if (!d->x.Display().empty()) {
      ::setenv("DISPLAY", d->x.Display().c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      d->app = new QApplication(gArgc, gArgv);
    }
    return d;
  }();
  return *d;
}

// The toolkit application and then the X server end with the test program:
// a server left behind would outlive every run.
class DisplayTeardown : public ::testing::Environment {
 public:
  void TearDown() override {
    Display& d = display();
    delete d.app;
    d.app = nullptr;
    d.x.Stop();
  }
};
const auto* const kDisplayTeardown = ::testing::AddGlobalTestEnvironment(new DisplayTeardown);

void pump(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
}

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump(20ms);
  }
  return true;
}

// Waits for what the window manager does in its own time (framing,
// placement, states, the active window, the work area): `pred` is checked
// again after each notice of the X server and the toolkit's loop runs
// meanwhile. The limit only bounds a failing test.
bool wmUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  static xtest::XView notices(display().x.Display());
  return notices.Until(pred, limit, [] { pump(10ms); });
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a tool of the X desktop and gives its output.
std::string run(const std::vector<std::string>& argv) {
  fs::path out = display().dir / "tool.out";
  testsupport::Child c;
  if (!c.Start(argv, out)) return "";
  c.Wait(10s);
  return readFile(out);
}

std::string hex(platform::WindowHandle w) { return fmt::format("0x{:x}", w); }

std::string netState(platform::WindowHandle w) { return run({"xprop", "-id", hex(w), "_NET_WM_STATE"}); }

// The window's outer top-left corner as the X server places its frame.
std::optional<std::pair<int, int>> framePos(platform::WindowHandle w) {
  std::string info = run({"xwininfo", "-id", hex(w)});
  std::smatch mx, my;
  static const std::regex rx("Absolute upper-left X:\\s+(-?\\d+)"), ry("Absolute upper-left Y:\\s+(-?\\d+)");
  if (!std::regex_search(info, mx, rx) || !std::regex_search(info, my, ry)) return std::nullopt;
  // Frame extents: left, right, top, bottom.
  std::string ext = run({"xprop", "-id", hex(w), "_NET_FRAME_EXTENTS"});
  int l = 0, r = 0, t = 0, b = 0;
  std::sscanf(ext.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &l, &r, &t, &b);
  return std::make_pair(std::stoi(mx[1]) - l, std::stoi(my[1]) - t);
}

// The work area of desktop 0: x, y, width, height.
std::vector<int> workArea() {
  std::string s = run({"xprop", "-root", "_NET_WORKAREA"});
  int x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(s.c_str(), "_NET_WORKAREA(CARDINAL) = %d, %d, %d, %d", &x, &y, &w, &h) != 4) return {};
  return {x, y, w, h};
}

void shot(const std::string& name) {
  QDir().mkpath(QStringLiteral(E2E_SHOTS_DIR));
  if (QScreen* s = QGuiApplication::primaryScreen())
    s->grabWindow(0).save(QStringLiteral(E2E_SHOTS_DIR "/%1.png").arg(QString::fromStdString(name)));
}

json incoming(const std::string& id) {
  core::Call c;
  c.ID = id;
  c.Remote = "6001";
  c.Direction = core::kDirIncoming;
  return json{{"callId", id}, {"call", c}};
}

class NativeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display().app) << "Xvfb did not start";
  }
  void TearDown() override {
    native().cancelCallPanelDrag(nullptr);
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    pump(100ms);
    tray.Stop();
    wm.Stop();
    pump(300ms);
  }
  // openbox, and trayer at the bottom edge (a strut: the work area ends above it).
  void StartDesktop(bool withTray) {
    ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, display().dir / "openbox.log"));
    ASSERT_TRUE(pumpUntil([this] { return native().layer()->HasWindowManager(); }, 10s))
        << readFile(display().dir / "openbox.log");
    // openbox names itself before it handles map requests: show a probe
    // window until openbox frames it.
    bool framed = false;
    for (int i = 0; i < 10 && !framed; ++i) {
      QWidget probe;
      probe.setWindowTitle("probe");
      probe.resize(40, 40);
      probe.show();
      framed = wmUntil([&] { return Framed(probe.internalWinId()); }, 2s);
    }
    ASSERT_TRUE(framed) << readFile(display().dir / "openbox.log");
    pump(100ms);
    if (!withTray) return;
    ASSERT_TRUE(tray.Start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120",
                            "--heighttype", "pixel", "--height", "30", "--SetDockType", "true", "--SetPartialStrut",
                            "true"},
                           display().dir / "trayer.log"));
    ASSERT_TRUE(wmUntil([] { return workArea().size() == 4 && workArea()[3] == 770; }))
        << "work area: " << run({"xprop", "-root", "_NET_WORKAREA"});
  }
  void StartGui() {
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->Start();
  }
  void Ring(const std::string& id) {
    bus->Publish("call.incoming", incoming(id));
    ASSERT_TRUE(pumpUntil([&] { return gui->state().call().state == ui::kIncoming && gui->state().call().id == id; }, 5s));
  }
  void EndCall(const std::string& id) {
    bus->Publish("call.terminated", json{{"callId", id}, {"reason", "remote_cancel"}});
    ASSERT_TRUE(pumpUntil([&] { return gui->state().call().state == ui::kIdle; }, 5s));
  }
  static bool Framed(platform::WindowHandle w) {
    return w && run({"xprop", "-id", hex(w), "_NET_FRAME_EXTENTS"}).find("=") != std::string::npos;
  }
  platform::WindowHandle Panel() { return native().findWindowByTitlePrefix("通话面板"); }
  // Shows a 400 x 300 video window, never placed by the toolkit, until the
  // window manager frames it; v: its native window.
  void ShowVideoWindow(QWidget* w, const char* title, platform::WindowHandle& v) {
    w->setWindowTitle(title);
    w->resize(400, 300);
    w->show();
    ASSERT_TRUE(wmUntil([&] { return native().findWindowByTitlePrefix("视频通话") != 0; }));
    v = native().findWindowByTitlePrefix("视频通话");
    ASSERT_TRUE(wmUntil([&] { return Framed(v); })) << run({"xwininfo", "-id", hex(v)});
  }
  // Waits for the placement tasks (about 1.3 s) to put the window there.
  bool SettlesAt(platform::WindowHandle w, int x, int y) {
    bool at = wmUntil([&] { return framePos(w) == std::make_pair(x, y); });
    pump(1500ms);  // the last retry lands where the first did
    return at && framePos(w) == std::make_pair(x, y);
  }

  // The GUI's native windows while it runs, else the test's own (the X11
  // layer).
  ui::NativeWindows& native() { return gui ? gui->native() : desk; }

  testsupport::Child wm, tray;
  ui::NativeWindows desk;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
};

// The ringing panel under openbox with a tray at the bottom: off the taskbar,
// above the others, 16 px inside the work area's corner, demanding attention;
// a saved position off every screen falls back to the corner, a usable one is
// taken; a drag moves it with the pointer.
TEST_F(NativeDesktop, CallPanelUnderAWindowManager) {
  StartDesktop(true);
  StartGui();
  ASSERT_TRUE(gui->main().tray()) << "trayer is the tray host";
  Ring("n1");
  platform::WindowHandle p = Panel();
  ASSERT_NE(p, 0u);
  EXPECT_EQ(gui->panel().callWindow()->internalWinId(), p) << "found by its title";
  ASSERT_TRUE(SettlesAt(p, 1280 - 260 - 16, 770 - 144 - 16)) << run({"xwininfo", "-id", hex(p)});
  std::string st;
  EXPECT_TRUE(wmUntil([&] {
    st = netState(p);
    return st.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos && st.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << st;
  // wmctrl lists the panel among the managed windows.
  EXPECT_NE(run({"wmctrl", "-l"}).find("通话面板"), std::string::npos);

  // Ringing while another window has the focus (the window manager does not
  // flag the focused window): attention, border colours inside the panel,
  // then the default.
  auto* other = new QWidget();
  other->setWindowTitle("别的窗口");
  other->setGeometry(100, 100, 300, 200);
  other->show();
  ASSERT_TRUE(pumpUntil(
      [&] { return other->internalWinId() && native().layer()->Activate(other->internalWinId(), true); }, 5s));
  ASSERT_TRUE(wmUntil([&] { return native().layer()->ActiveWindow() == other->internalWinId(); }));
  native().flashWindowEx(p);
  ASSERT_TRUE(wmUntil([&] { return netState(p).find("DEMANDS_ATTENTION") != std::string::npos; }));
  std::stop_source ring;
  std::thread border([&] { native().ringBorderFlash(p, ring.get_token()); });
  pump(700ms);
  shot("native-panel-ringing");
  ring.request_stop();
  border.join();
  native().stopFlashWindowEx(p);
  EXPECT_TRUE(wmUntil([&] { return netState(p).find("DEMANDS_ATTENTION") == std::string::npos; }));

  // Dragged by 50 px left and 40 px up.
  run({"xdotool", "mousemove", "1100", "650"});
  native().beginCallPanelDrag(gui->panel().callWindow());
  run({"xdotool", "mousemove", "1050", "610"});
  ASSERT_TRUE(wmUntil([&] { return framePos(p) == std::make_pair(1004 - 50, 610 - 40); }))
      << run({"xwininfo", "-id", hex(p)});
  auto end = native().endCallPanelDrag(gui->panel().callWindow());
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.x, 954);
  EXPECT_EQ(end.y, 570);
  EndCall("n1");

  // A saved position off every screen: the corner.
  cfg->UI.CallPanel = {true, -5000, -5000};
  Ring("n2");
  EXPECT_TRUE(SettlesAt(Panel(), 1004, 610));
  EndCall("n2");
  // A usable one (64 px of the width on the screen) keeps its height and
  // comes back wholly inside the work area: at least as far right as the
  // corner's place, short of where it was saved.
  cfg->UI.CallPanel = {true, 1280 - 64, 300};
  Ring("n3");
  auto inside = [&] {
    auto at = framePos(Panel());
    return at && at->second == 300 && at->first >= 1004 && at->first < 1280 - 64;
  };
  EXPECT_TRUE(wmUntil(inside)) << "at " << framePos(Panel()).value_or(std::make_pair(-1, -1)).first;
  pump(1500ms);  // the last retry lands where the first did
  EXPECT_TRUE(inside());
  shot("native-panel-saved-edge");
  EndCall("n3");
}

// Without a window manager the functions fail softly: the panel still shows,
// carries its states as properties, and stands in the screen's corner; the
// activation requests go nowhere.
TEST_F(NativeDesktop, WithoutAWindowManager) {
  StartGui();
  ASSERT_FALSE(native().layer()->HasWindowManager());
  EXPECT_TRUE(gui->main().shown()) << "no tray host: the main window shows";
  Ring("w1");
  platform::WindowHandle p = Panel();
  ASSERT_NE(p, 0u);
  EXPECT_TRUE(gui->panel().callWindow()->isVisible());
  EXPECT_TRUE(SettlesAt(p, 1280 - 260 - 16, 800 - 144 - 16));
  EXPECT_FALSE(native().layer()->Activate(p, true));
  native().flashWindowEx(p);
  gui->main().bringMainToFront();  // nothing to ask: no window manager
  shot("native-no-wm");
  EndCall("w1");
  EXPECT_FALSE(gui->panel().callWindow()->isVisible());
}

// The video window under openbox: the user's drag of its title bar is
// reported once, where it ended; locked, openbox offers no move and the
// window stays.
TEST_F(NativeDesktop, VideoWindowMoveAndLock) {
  StartDesktop(false);
  std::vector<std::pair<int, int>> reports;
  native().SetVideoWindowMoveHook([&](int x, int y) { reports.emplace_back(x, y); });
  auto* w = new QWidget();
  platform::WindowHandle v = 0;
  ASSERT_NO_FATAL_FAILURE(ShowVideoWindow(w, "视频通话 - 6001", v));
  native().moveVideoWindowToSaved(w, 200, 150);
  ASSERT_TRUE(SettlesAt(v, 200, 150));
  native().setVideoWindowLock(w, false);
  // The window manager's placement pass after the procedure is hooked is not
  // the user's: the drag starts after it.
  pump(700ms);
  auto start = framePos(v);
  ASSERT_TRUE(start);
  // Drag the title bar (a few pixels below the frame's top) by (+120, +80).
  int gx = start->first + 150, gy = start->second + 8;
  run({"xdotool", "mousemove", std::to_string(gx), std::to_string(gy), "mousedown", "1"});
  for (int i = 1; i <= 4; ++i) {
    run({"xdotool", "mousemove", std::to_string(gx + 30 * i), std::to_string(gy + 20 * i)});
    pump(50ms);
  }
  run({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }, 5s)) << run({"xwininfo", "-id", hex(v)});
  pump(600ms);
  ASSERT_EQ(reports.size(), 1u);
  auto dropped = framePos(v);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(reports[0], *dropped) << "where the drag ended";
  EXPECT_GT(dropped->first, start->first + 60) << "openbox moved it with the pointer";

  // Locked: no move action offered, a drag leaves it where it is, and the
  // program's own restore still moves it.
  reports.clear();
  native().setVideoWindowLock(w, true);
  ASSERT_TRUE(wmUntil(
      [&] { return run({"xprop", "-id", hex(v), "_NET_WM_ALLOWED_ACTIONS"}).find("_NET_WM_ACTION_MOVE") == std::string::npos; }))
      << run({"xprop", "-id", hex(v), "_NET_WM_ALLOWED_ACTIONS"});
  std::string actions = run({"xprop", "-id", hex(v), "_NET_WM_ALLOWED_ACTIONS"});
  EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE_HORZ"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  gx = dropped->first + 150, gy = dropped->second + 8;
  run({"xdotool", "mousemove", std::to_string(gx), std::to_string(gy), "mousedown", "1"});
  for (int i = 1; i <= 4; ++i) {
    run({"xdotool", "mousemove", std::to_string(gx + 30 * i), std::to_string(gy + 20 * i)});
    pump(50ms);
  }
  run({"xdotool", "mouseup", "1"});
  pump(600ms);
  EXPECT_EQ(framePos(v), dropped) << "locked: it stays";
  EXPECT_TRUE(reports.empty());
  native().moveVideoWindowToSaved(w, 100, 120);
  EXPECT_TRUE(SettlesAt(v, 100, 120));
  shot("native-video-locked");
  native().setVideoWindowLock(w, false);
  native().SetVideoWindowMoveHook({});
}

// A window the toolkit never placed has static gravity: the window manager
// keeps its client area where it was asked to be. The program's move puts
// the frame's corner at the given place, and the frame stays there when the
// window manager places the window again from what it was told (back from
// full screen), not with its client area there and its frame above and left.
TEST_F(NativeDesktop, ProgramMoveHoldsWhenTheWindowManagerPlacesAgain) {
  StartDesktop(false);
  auto w = std::make_unique<QWidget>();
  platform::WindowHandle v = 0;
  ASSERT_NO_FATAL_FAILURE(ShowVideoWindow(w.get(), "视频通话 - 6002", v));
  pump(700ms);  // the window manager's own placement first
  native().moveWindowXY(v, 200, 150);
  ASSERT_TRUE(SettlesAt(v, 200, 150)) << run({"xwininfo", "-id", hex(v)});
  w->showFullScreen();
  ASSERT_TRUE(wmUntil([&] { return framePos(v) == std::make_pair(0, 0); })) << run({"xwininfo", "-id", hex(v)});
  w->showNormal();
  EXPECT_TRUE(SettlesAt(v, 200, 150)) << run({"xwininfo", "-id", hex(v)});
}

}  // namespace

// A window shown as a tool window goes through show, hide and show again:
// each time the window manager ends up managing it, off the taskbar.
TEST_F(NativeDesktop, ToolWindowsAreManagedEveryTime) {
  StartDesktop(false);
  for (int i = 0; i < 40; ++i) {
    const std::string title = fmt::format("工具窗 {}", i);
    QWidget w;
    w.setWindowTitle(QString::fromStdString(title));
    w.resize(200, 100);
    native().showWindowAsTool(&w, title);
    // The steps follow the window manager's answers while the loop runs
    // (the window is hidden between them).
    platform::WindowHandle h = 0;
    EXPECT_TRUE(wmUntil([&] {
      h = native().findWindowByTitlePrefix(title);
      return h != 0 && netState(h).find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
             run({"xprop", "-id", hex(h), "WM_STATE"}).find("Normal") != std::string::npos;
    }))
        << i << ": " << run({"xwininfo", "-id", hex(h)}) << run({"xprop", "-id", hex(h), "WM_STATE"})
        << netState(h);
    ASSERT_NE(h, 0u) << i;
    // And it stays so: nothing of the show is left to undo it.
    pumpUntil([] { return false; }, 100ms);
    EXPECT_NE(netState(h).find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << i << ": " << netState(h);
    EXPECT_NE(run({"xprop", "-id", hex(h), "WM_STATE"}).find("Normal"), std::string::npos) << i;
    if (HasFailure()) break;
  }
}
