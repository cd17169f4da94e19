// The floating call panel of the real program on an X display of its own
// (Xvfb) with a window manager (openbox) and a tray host (trayer): a SIPp
// caller rings 1001 through kamailio, the panel shows, a pointer click
// (xdotool) on its answer button takes the call, its timer runs, and audio
// flows both ways (SIPp echoes our RTP). Screenshots of the panel in each
// state are kept under build/tests/e2e/shots.

#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call_peers.h"
#include "child_env.h"
#include "port_block.h"
#include "sipstack_peers.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "x_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitFor;

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class GuiPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-panel-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(slotDir());
    std::ofstream(slotDir() / "config.json")
        << nlohmann::json{{"ws", {{"port", testports::Port()}}}, {"log", {{"level", "debug"}}}}.dump(2);
    fs::create_directories(PANEL_SHOTS_DIR);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home_, ec);
  }
  fs::path slotDir() const { return home_ / "cfg" / "zuro-dad-eroza"; }
  std::string log() const { return peers::ReadFile(slotDir() / "logs" / "sip-phone.log"); }
  bool logHas(const std::string& s) const { return log().find(s) != std::string::npos; }

  void start(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> env = childenv::With(
        {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
         "XDG_RUNTIME_DIR=" + (home_ / "run").string(), "PATH=/usr/bin:/bin", "DISPLAY=" + display});
    std::vector<std::string> argv{PHONE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = childenv::Spawn(argv, env, home_ / "p.out", home_ / "p.err");
    ASSERT_GT(pid_, 0);
  }
  int term() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    if (!WaitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 15s)) return -2;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The panel's rectangle on the screen as the window manager lists it
  // (wmctrl); w = 0 while it is not mapped.
  Rect panel() {
    std::string out = peers::Capture("wmctrl -l -G 2>/dev/null");
    static const std::regex row(R"(0x[0-9a-f]+\s+-?\d+\s+(-?\d+)\s+(-?\d+)\s+(\d+)\s+(\d+)\s+\S+\s+通话面板)");
    std::smatch m;
    if (!std::regex_search(out, m, row)) return {};
    return Rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  }
  // The panel's pixels, and the same kept as a PNG shot.
  std::string grab(xtest::XView& view, const Rect& r) { return view.Grab(r.x, r.y, r.w, r.h); }
  void shot(const std::string& pixels, const Rect& r, const std::string& name) {
    ASSERT_EQ(pixels.size(), std::size_t(r.w) * std::size_t(r.h) * 4) << name;
    QImage img(reinterpret_cast<const uchar*>(pixels.data()), r.w, r.h, r.w * 4, QImage::Format_RGB32);
    EXPECT_TRUE(img.save(QString::fromStdString((fs::path(PANEL_SHOTS_DIR) / (name + ".png")).string())))
        << "screenshot " << name;
  }

  fs::path home_;
  pid_t pid_ = -1;
};

TEST_F(GuiPanel, SippCallRingsThePanelIsAnsweredByAClickAndTalks) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  xtest::XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  xtest::XView view(x.Display());
  ASSERT_TRUE(view.Ok());
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("HOME", home_.c_str(), 1);
  testsupport::Child wm, tray;
  ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, home_ / "openbox.log"));
  ASSERT_TRUE(WaitFor([] { return std::system("wmctrl -m >/dev/null 2>&1") == 0; }, 10s))
      << peers::ReadFile(home_ / "openbox.log");
  ASSERT_TRUE(tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                         home_ / "trayer.log"));
  ASSERT_TRUE(WaitFor([&] { return view.TrayHost(); }, 10s)) << peers::ReadFile(home_ / "trayer.log");

  start(x.Display(), {fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)});
  ASSERT_TRUE(WaitFor([&] { return logHas("系统托盘已就绪（单击图标唤出主界面）"); }, 20s)) << log();
  ASSERT_TRUE(WaitFor([&] { return peers::Locations(kam).find("AoR: 1001") != std::string::npos; }, 20s)) << log();

  // SIPp calls 1001, echoes our RTP and hangs up 8 s after the answer.
  peers::Sipp uac("uac_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                   std::to_string(testports::Port()), "-s", "1001", "-au", "1002", "-ap", "pass1002",
                                   "-key", "caller", "1002", "-mi", "127.0.0.1", "-mp",
                                   std::to_string(testports::Ports(4, true)), "-rtp_echo", "-m", "1", "-d", "8000"});
  Rect r;
  ASSERT_TRUE(WaitFor([&] { return (r = panel()).w == 260; }, 20s))
      << peers::Capture("wmctrl -l -G 2>&1") << log();
  EXPECT_EQ(r.h, 144);
  // The panel is placed again 150, 350 and 800 ms after it shows: where it
  // settles, 16 px inside the work area's bottom-right corner, as the
  // window manager reports the frame there, once its tool-window steps
  // (it is hidden between them) have left it mapped and off the taskbar.
  auto cornered = [&] {
    auto wa = view.WorkArea();
    r = panel();
    const xcb_window_t p = view.Find("通话面板 - 1001");
    return wa.size() == 4 && r.w == 260 && r.x == wa[0] + wa[2] - 16 - 260 && r.y == wa[1] + wa[3] - 16 - 144 &&
           p != XCB_NONE && view.HasState(p, "_NET_WM_STATE_SKIP_TASKBAR");
  };
  ASSERT_TRUE(view.Until(cornered, 20s)) << fmt::format("panel at {},{} {}x{}; ", r.x, r.y, r.w, r.h)
                                         << peers::Capture("wmctrl -l -G 2>&1") << log();
  EXPECT_EQ(view.Viewable("通话面板 - 1001"), 1);
  EXPECT_EQ(view.Viewable("RAVI 软电话"), 0) << "the main window stays hidden during the call";
  // The ring pulse changes the panel's background between two grabs.
  // (Compared as a flag: a failing comparison of two grabs would print them.)
  std::string ring1 = grab(view, r);
  ASSERT_EQ(ring1.size(), std::size_t(260 * 144 * 4));
  std::string ring2;
  EXPECT_TRUE(WaitFor([&] { return (ring2 = grab(view, r)) != ring1; }, 5s)) << "the ringing panel does not pulse";
  shot(ring2, r, "e2e-panel-ringing");

  // A click on the answer button: row 1, at the right edge.
  ASSERT_EQ(std::system(fmt::format("xdotool mousemove {} {} click 1", r.x + 238, r.y + 32).c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return logHas("通话建立"); }, 10s))
      << fmt::format("panel at {},{}; now ", r.x, r.y) << peers::Capture("wmctrl -l -G") << uac.Logs() << log();
  // Talking: the panel stays where it was and its timer runs (a later grab
  // differs, by the timer). The pointer leaves the new hold button. On a
  // loaded machine the talking panel may take a while to paint: a grab of
  // one colour is a panel not drawn yet.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(std::system("xdotool mousemove 10 400"), 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(panel().x, r.x);
  auto oneColour = [](const std::string& px) {
    for (std::size_t i = 4; i + 4 <= px.size(); i += 4) {
      if (px.compare(i, 4, px, 0, 4) != 0) return false;
    }
    return true;
  };
  std::string talk1;
  ASSERT_TRUE(WaitFor([&] { return !oneColour(talk1 = grab(view, r)); }, 10s)) << "the talking panel is not drawn";
  shot(talk1, r, "e2e-panel-talking");
  std::string talk2;
  EXPECT_TRUE(WaitFor([&] { return (talk2 = grab(view, r)) != talk1; }, 5s)) << "the call timer does not run";
  ASSERT_EQ(panel().w, 260) << "the call ended early: " << uac.Logs();
  shot(talk2, r, "e2e-panel-talking-later");

  // SIPp hangs up; the panel goes and the media counters show both ways.
  EXPECT_EQ(uac.Wait(20s), 0) << uac.Logs();
  ASSERT_TRUE(WaitFor([&] { return panel().w == 0; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return logHas("通话媒体统计"); }, 10s)) << log();
  std::smatch m;
  std::string l = log();
  ASSERT_TRUE(std::regex_search(l, m, std::regex(R"(通话媒体统计.*rx=(\d+).*tx=(\d+))"))) << l;
  EXPECT_GT(std::stoi(m[1]), 50) << "no audio came back";
  EXPECT_GT(std::stoi(m[2]), 50) << "no audio went out";
  EXPECT_EQ(term(), 0) << log();
}

}  // namespace
