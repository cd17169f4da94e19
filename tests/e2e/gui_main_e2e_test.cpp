// The main window of the real program on an X display of the test's own,
// with a window manager (openbox) and a tray host (trayer): the tray icon
// shows the window, the keypad dials through kamailio to a SIPp callee, the
// window comes back after the call, closing it only hides it, and the tray
// menu logs the account out and quits. Driven with xdotool, read over X;
// screenshots of each state go to <build>/tests/e2e/shots.

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call_peers.h"
#include "port_block.h"
#include "sipstack_peers.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "x_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitFor;

namespace {

constexpr const char* kTitle = "RAVI 软电话";

// Where an icon embedded in the tray host lies on the screen: the program's
// small window drawn at (0, 0) of its socket ("22x24+0+0  +1257+1").
std::optional<QRect> trayIcon() {
  std::string tree = peers::Capture("xwininfo -root -tree");
  static const std::regex line(R"rx("sip-phone" "sip-phone"\)\s+(\d+)x(\d+)\+0\+0\s+\+(\d+)\+(\d+))rx");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    int w = std::stoi((*it)[1]), h = std::stoi((*it)[2]);
    if (w > 1 && w <= 64 && h <= 64) return QRect(std::stoi((*it)[3]), std::stoi((*it)[4]), w, h);
  }
  return std::nullopt;
}

// The program's pop-up menu: its top-level window of the program's class,
// as wide as a menu and not the main window.
std::optional<QRect> popupMenu() {
  std::string tree = peers::Capture("xwininfo -root -tree");
  static const std::regex line(
      R"rx(0x[0-9a-f]+ "([^"]*)": \("sip-phone" "sip-phone"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))rx");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    std::string name = (*it)[1];
    int w = std::stoi((*it)[2]), h = std::stoi((*it)[3]);
    if (name.rfind(kTitle, 0) == 0 || name.rfind("通话面板", 0) == 0 || w <= 64) continue;
    if (h >= 40 && h < 200) return QRect(std::stoi((*it)[4]), std::stoi((*it)[5]), w, h);
  }
  return std::nullopt;
}

void click(int x, int y, int button = 1) {
  peers::Capture(fmt::format("xdotool mousemove {} {} click {}", x, y, button));
}

class GuiMain : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-gui-main-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(slotDir());
    std::ofstream(slotDir() / "config.json")
        << nlohmann::json{{"ws", {{"port", testports::Port()}}}, {"log", {{"level", "debug"}}}}.dump(2);
    shots_ = fs::path(E2E_SHOTS_DIR);
    fs::create_directories(shots_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home_, ec);
  }
  fs::path slotDir() const { return home_ / "cfg" / "zuro-dad-eroza"; }
  std::string log() const { return peers::ReadFile(slotDir() / "logs" / "sip-phone.log"); }
  bool logHas(const std::string& s) const { return log().find(s) != std::string::npos; }
  std::string binding(const peers::Kamailio& k) {
    std::string l = peers::Locations(k);
    auto at = l.find("AoR: 1001");
    return at == std::string::npos ? "" : l.substr(at, 200);
  }
  void shot(xtest::XView& view, xcb_window_t w, const std::string& name) {
    auto img = view.Grab(w);
    ASSERT_GT(img.w, 0) << name;
    QImage q(img.bgrx.data(), img.w, img.h, img.w * 4, QImage::Format_RGB32);
    q.save(QString::fromStdString((shots_ / (name + ".png")).string()));
  }

  fs::path home_, shots_;
};

TEST_F(GuiMain, TrayShowsTheWindowKeypadDialsAndTheMenuLogsOutAndQuits) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  // The callee: SIPp registered as 1002, answering and hanging up after 1 s.
  std::uint16_t calleePort = testports::Port();
  {
    peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                     std::to_string(calleePort), "-s", "1002", "-au", "1002", "-ap", "pass1002",
                                     "-key", "expires", "300", "-m", "1"});
    ASSERT_EQ(reg.Wait(10s), 0) << reg.Logs();
  }
  peers::Sipp callee("uas_bye.xml", {"-i", "127.0.0.1", "-p", std::to_string(calleePort), "-s", "1002", "-mi",
                                     "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)), "-rtp_echo", "-m",
                                     "1", "-d", "1000"});

  xtest::XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  xtest::XView view(x.Display());
  ASSERT_TRUE(view.Ok());
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  testsupport::Child wm, tray, phone;
  ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, home_ / "openbox.log"));
  ASSERT_TRUE(tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                         home_ / "trayer.log"));
  ASSERT_TRUE(WaitFor([&] { return view.TrayHost(); }, 10s)) << peers::ReadFile(home_ / "trayer.log");

  // The program, in the test's scratch home.
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  ::setenv("SIP_PHONE_NO_RELOCATE", "1", 1);
  ASSERT_TRUE(phone.Start({PHONE_EXE, fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)}, home_ / "p.out"));
  ASSERT_TRUE(WaitFor([&] { return logHas("系统托盘已就绪（单击图标唤出主界面）"); }, 20s))
      << peers::ReadFile(home_ / "p.out") << log();
  ASSERT_TRUE(WaitFor([&] { return !binding(kam).empty(); }, 20s)) << log();
  EXPECT_EQ(view.Viewable(kTitle), 0) << "the program starts in the tray";

  // A left click on the tray icon shows the main window, titled with the account.
  std::optional<QRect> icon;
  ASSERT_TRUE(WaitFor([&] { return (icon = trayIcon()).has_value(); }, 10s)) << peers::Capture("xwininfo -root -tree");
  click(icon->center().x(), icon->center().y());
  xcb_window_t main = XCB_NONE;
  ASSERT_TRUE(WaitFor([&] { return (main = view.Find(kTitle)) != XCB_NONE; }, 10s)) << log();
  EXPECT_TRUE(WaitFor([&] { return view.Name(main) == "RAVI 软电话 - 1001"; }, 5s)) << view.Name(main);
  std::string geo = peers::Capture(fmt::format("xdotool getwindowgeometry {}", main));
  EXPECT_NE(geo.find("Geometry: 320x620"), std::string::npos) << geo;
  std::this_thread::sleep_for(300ms);  // the first frame drawn
  shot(view, main, "e2e-main-registered");

  // The keypad: 1 0 0 2, then the call button (positions in the fixed 320 x 620 window).
  auto tap = [&](int x, int y) { peers::Capture(fmt::format("xdotool mousemove --window {} {} {} click 1", main, x, y)); };
  for (auto [kx, ky] : {std::pair{57, 147}, {160, 516}, {160, 516}, {160, 147}}) tap(kx, ky);
  std::this_thread::sleep_for(200ms);
  shot(view, main, "e2e-main-dialling");
  tap(140, 595);
  // Dialling hides the main window and shows the call panel; the callee
  // answers, hangs up, and the window is back.
  EXPECT_TRUE(WaitFor([&] { return view.Viewable("通话面板") == 1; }, 10s)) << log();
  EXPECT_EQ(callee.Wait(20s), 0) << callee.Logs() << log();
  EXPECT_TRUE(logHas("1002")) << log();
  EXPECT_TRUE(WaitFor([&] { return view.Viewable("通话面板") == 0 && view.Viewable(kTitle) == 1; }, 10s)) << log();

  // Closing the window hides it; the program keeps running.
  peers::Capture(fmt::format("wmctrl -c '{}'", kTitle));
  EXPECT_TRUE(WaitFor([&] { return view.Viewable(kTitle) == 0; }, 5s));
  EXPECT_FALSE(phone.Exited());

  // The tray menu: "退出账号" (the second item) removes the binding.
  // The pointer rests on the icon before the press. On a loaded machine a
  // press now and then opens no menu at all (no menu window is ever made);
  // a user would press again, and so does the test, at most three times.
  auto menuItem = [&](double at) {
    std::optional<QRect> menu;
    for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
      peers::Capture(fmt::format("xdotool mousemove {} {}", icon->center().x(), icon->center().y()));
      std::this_thread::sleep_for(150ms);
      peers::Capture("xdotool click 3");
      if (!WaitFor([&] { return (menu = popupMenu()).has_value(); }, 4s)) {
        std::fprintf(stderr, "no tray menu after press %d; pressing again\n", attempt + 1);
        peers::Capture("xdotool key Escape");
      }
    }
    if (!menu) return false;
    std::this_thread::sleep_for(200ms);
    click(menu->x() + menu->width() / 2, menu->y() + int(menu->height() * at));
    return true;
  };
  ASSERT_TRUE(menuItem(0.45)) << peers::Capture("xwininfo -root -tree");
  EXPECT_TRUE(WaitFor([&] { return binding(kam).empty(); }, 10s)) << log();
  EXPECT_TRUE(WaitFor([&] { return logHas("state=unregistered"); }, 10s)) << log();
  // "退出" (the last item) ends the program.
  ASSERT_TRUE(menuItem(0.88));
  EXPECT_EQ(phone.Wait(15s), 0) << log();
}

}  // namespace
