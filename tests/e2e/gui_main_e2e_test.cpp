// The main window of the real program on an X display of the test's own,
// with a window manager (openbox) and a tray host (trayer): the tray icon
// shows the window, the keypad dials through kamailio to a SIPp callee, the
// window comes back after the call with the keyboard in the dial entry,
// closing it only hides it, and the tray menu logs the account out and
// quits; a web page of another origin is refused and the program asks
// whether to allow it. Driven with xdotool, read over X; screenshots of
// each state go to <build>/tests/e2e/shots.

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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
// Places in the fixed 320 x 620 main window: the history page's button and,
// on that page, the first row's line of text.
const QPoint kHistoryButton(219, 25);
constexpr int kFirstRowY = 84;
constexpr int kRowTextX = 45;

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

// The program's mapped pop-up menus (of one item or more): top-level
// windows of its class, wider than an icon, not its main window or panel.
std::vector<QRect> mappedMenus() {
  std::string tree = peers::Capture("xwininfo -root -tree");
  static const std::regex line(
      R"rx((0x[0-9a-f]+) "([^"]*)": \("sip-phone" "sip-phone"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))rx");
  std::vector<QRect> out;
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    std::string name = (*it)[2];
    int w = std::stoi((*it)[3]), h = std::stoi((*it)[4]);
    if (name.rfind(kTitle, 0) == 0 || name.rfind("通话面板", 0) == 0 || w <= 64 || h < 16 || h >= 200) continue;
    if (peers::Capture("xwininfo -id " + std::string((*it)[1])).find("IsViewable") != std::string::npos)
      out.push_back(QRect(std::stoi((*it)[5]), std::stoi((*it)[6]), w, h));
  }
  return out;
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
    wsPort_ = testports::Port();
    std::ofstream(slotDir() / "config.json")
        << nlohmann::json{{"ws", {{"port", wsPort_}}}, {"log", {{"level", "debug"}}}}.dump(2);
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

  // Xvfb with openbox and trayer, and the program logged in to `kam`, in the
  // tray; false when any of them did not come up.
  // With `withTray` false the tray host is left for startTray.
  bool startDesktop(xtest::XServer& x, xtest::XView& view, testsupport::Child& wm, testsupport::Child& tray,
                    testsupport::Child& phone, const peers::Kamailio& kam, bool withTray = true) {
    if (x.Display().empty() || !view.Ok()) return false;
    ::setenv("DISPLAY", x.Display().c_str(), 1);
    if (!wm.Start({"openbox", "--sm-disable"}, home_ / "openbox.log")) return false;
    if (withTray && !startTray(view, tray)) return false;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::setenv("SIP_PHONE_NO_RELOCATE", "1", 1);
    if (!phone.Start({PHONE_EXE, fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)}, home_ / "p.out"))
      return false;
    return (!withTray || WaitFor([&] { return logHas("系统托盘已就绪（单击图标唤出主界面）"); }, 20s)) &&
           WaitFor([&] { return !binding(kam).empty(); }, 20s);
  }
  // Kamailio and the desktop of startDesktop, kept together.
  struct Desktop {
    peers::Kamailio kam{{}};
    xtest::XServer x;
    xtest::XView view{x.Display()};
    testsupport::Child wm, tray, phone;
  };
  bool startDesktop(Desktop& d, bool withTray = true) {
    if (!d.kam.ready) {
      ADD_FAILURE() << d.kam.Log();
      return false;
    }
    if (startDesktop(d.x, d.view, d.wm, d.tray, d.phone, d.kam, withTray)) return true;
    ADD_FAILURE() << peers::ReadFile(home_ / "p.out") << log();
    return false;
  }
  // A click on the tray icon shows the main window: that window, XCB_NONE
  // (with the failure recorded) when it did not show.
  xcb_window_t mainFromTray(xtest::XView& view) {
    std::optional<QRect> icon;
    if (!WaitFor([&] { return (icon = trayIcon()).has_value(); }, 10s)) {
      ADD_FAILURE() << "no tray icon: " << peers::Capture("xwininfo -root -tree");
      return XCB_NONE;
    }
    click(icon->center().x(), icon->center().y());
    xcb_window_t main = XCB_NONE;
    if (!WaitFor([&] { return (main = view.Find(kTitle)) != XCB_NONE; }, 10s)) ADD_FAILURE() << log();
    std::this_thread::sleep_for(300ms);  // the first frame drawn
    return main;
  }
  // Keys to the focused window, as a person types them.
  static void key(const std::string& keys) { peers::Capture("xdotool key --delay 60 " + keys); }
  bool startTray(xtest::XView& view, testsupport::Child& tray) {
    return tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                      home_ / "trayer.log") &&
           WaitFor([&] { return view.TrayHost(); }, 10s);
  }
  // How many times the log holds `text`.
  int logCount(const std::string& text) const {
    std::string l = log();
    int n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
    return n;
  }

  // A WebSocket page of `origin` on the program's web control server, by a
  // client that is not ours (Python websockets): the connect answer
  // ({"ok":true,...} or {"ok":false,"status":403}), and on success the
  // first message the page gets ("first").
  nlohmann::json pageConnects(const std::string& origin) {
    nlohmann::json connect{{"op", "connect"}, {"name", "p"}, {"url", fmt::format("ws://127.0.0.1:{}/ws", wsPort_)},
                           {"origin", origin}};
    nlohmann::json next{{"op", "next"}, {"name", "p"}, {"timeout", 5}};
    std::string out = peers::Capture(fmt::format("printf '%s\\n' '{}' '{}' '{{\"op\":\"quit\"}}' | /usr/bin/python3 {}",
                                                 connect.dump(), next.dump(), WS_CLIENT_PY));
    std::istringstream lines(out);
    std::string first, second;
    std::getline(lines, first);
    auto answer = nlohmann::json::parse(first, nullptr, false);
    if (answer.is_discarded()) return nlohmann::json{{"ok", false}, {"error", out}};
    if (answer.value("ok", false) && std::getline(lines, second)) {
      auto msg = nlohmann::json::parse(second, nullptr, false);
      if (!msg.is_discarded()) answer["first"] = msg.value("msg", nlohmann::json{});
    }
    return answer;
  }

  // "/api/status" asked with curl as a page of `origin` would: the status
  // code and what the program says of the desktop's question
  // ("X-Origin-Question").
  std::pair<int, std::string> statusAs(const std::string& origin) {
    std::string out = peers::Capture(fmt::format(
        "/usr/bin/curl -s --noproxy '*' --max-time 20 -o /dev/null -D - -H 'Origin: {}' http://127.0.0.1:{}/api/status",
        origin, wsPort_));
    int code = 0;
    if (out.rfind("HTTP/", 0) == 0) code = std::atoi(out.c_str() + out.find(' ') + 1);
    static const std::regex header(R"(\r\nx-origin-question: *([a-z]*))", std::regex::icase);
    std::smatch m;
    return {code, std::regex_search(out, m, header) ? std::string(m[1]) : std::string()};
  }
  // The allowed origins set as the console sets them (a native client: no Origin).
  nlohmann::json setAllowedOrigins(const nlohmann::json& origins) {
    nlohmann::json connect{{"op", "connect"}, {"name", "c"}, {"url", fmt::format("ws://127.0.0.1:{}/ws", wsPort_)}};
    nlohmann::json send{{"op", "send"}, {"name", "c"},
                        {"text", nlohmann::json{{"id", 1}, {"method", "system.setAllowedOrigins"},
                                                {"params", {{"origins", origins}}}}.dump()}};
    nlohmann::json next{{"op", "next"}, {"name", "c"}, {"id", 1}, {"timeout", 5}};
    std::string out = peers::Capture(fmt::format("printf '%s\\n' '{}' '{}' '{}' '{{\"op\":\"quit\"}}' | /usr/bin/python3 {}",
                                                 connect.dump(), send.dump(), next.dump(), WS_CLIENT_PY));
    std::istringstream lines(out);
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    auto j = nlohmann::json::parse(last, nullptr, false);
    return j.is_discarded() ? nlohmann::json{{"error", out}} : j;
  }

  // The tray icon's menu opened with a right click, as a user opens it
  // (pressing again, at most three times, when a press opened none), and
  // the item at `at` (a fraction of the menu's height) clicked.
  bool trayMenuItem(const QRect& icon, double at) {
    std::optional<QRect> menu;
    for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
      peers::Capture(fmt::format("xdotool mousemove {} {}", icon.center().x(), icon.center().y()));
      std::this_thread::sleep_for(150ms);
      peers::Capture("xdotool click 3");
      if (!WaitFor([&] { return (menu = popupMenu()).has_value(); }, 4s)) peers::Capture("xdotool key Escape");
    }
    if (!menu) return false;
    std::this_thread::sleep_for(200ms);
    click(menu->x() + menu->width() / 2, menu->y() + int(menu->height() * at));
    return true;
  }

  fs::path home_, shots_;
  int wsPort_ = 0;
};

// Quit from the tray during a call: the phone ends the call before it goes.
// A caller still ringing is told 480 (the scenario fails on anything else,
// or on nothing), and the log says the call was ended on the way out.
TEST_F(GuiMain, QuitFromTheTrayDuringACallEndsItForTheCaller) {
  Desktop d;
  ASSERT_TRUE(startDesktop(d));
  peers::Sipp uac("uac_auth_unavailable.xml",
                  {fmt::format("127.0.0.1:{}", d.kam.port), "-i", "127.0.0.1", "-p", std::to_string(testports::Port()),
                   "-s", "1001", "-au", "1002", "-ap", "pass1002", "-key", "caller", "1002", "-mi", "127.0.0.1", "-mp",
                   std::to_string(testports::Ports(4, true)), "-m", "1"});
  ASSERT_TRUE(WaitFor([&] { return d.view.Viewable("通话面板") == 1; }, 20s)) << log() << uac.Logs();
  std::optional<QRect> icon;
  ASSERT_TRUE(WaitFor([&] { return (icon = trayIcon()).has_value(); }, 10s)) << peers::Capture("xwininfo -root -tree");
  ASSERT_TRUE(trayMenuItem(*icon, 0.88)) << peers::Capture("xwininfo -root -tree");  // "退出"
  EXPECT_EQ(d.phone.Wait(15s), 0) << log();
  EXPECT_EQ(uac.Wait(15s), 0) << uac.Logs() << log();
  EXPECT_TRUE(logHas("退出前结束振铃中的来电（480）")) << log();
  EXPECT_TRUE(logHas("reason=local_hangup")) << log();
}

TEST_F(GuiMain, TrayShowsTheWindowKeypadDialsAndTheMenuLogsOutAndQuits) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  // The callee: SIPp registered as 1002, answering and hanging up after 3 s,
  // long enough for the panel to be seen on a loaded machine.
  std::uint16_t calleePort = testports::Port();
  {
    peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                     std::to_string(calleePort), "-s", "1002", "-au", "1002", "-ap", "pass1002",
                                     "-key", "expires", "300", "-m", "1"});
    ASSERT_EQ(reg.Wait(10s), 0) << reg.Logs();
  }
  peers::Sipp callee("uas_bye.xml", {"-i", "127.0.0.1", "-p", std::to_string(calleePort), "-s", "1002", "-mi",
                                     "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)), "-rtp_echo", "-m",
                                     "1", "-d", "3000"});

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
  // The keypad's taps wait for the window to be drawn (the program has then
  // handled its first show) and to stand still where the window manager put
  // it: a tap sent before that lands beside its key, and a digit is lost.
  std::string lastGeo;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto img = view.Grab(main);
        bool drawn = false;
        for (std::size_t i = 4; i + 4 <= img.bgrx.size() && !drawn; i += 4)
          drawn = std::memcmp(&img.bgrx[i], &img.bgrx[0], 3) != 0;
        std::string now = peers::Capture(fmt::format("xdotool getwindowgeometry {}", main));
        bool still = drawn && now == lastGeo;
        lastGeo = now;
        if (!still) std::this_thread::sleep_for(200ms);
        return still;
      },
      10s))
      << lastGeo;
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

// A dial the proxy refuses at once (kamailio's 404 for a number nobody
// registered), typed and sent with Enter as an agent does: one key, one
// dial, the failure is shown over the main window, no call panel is left
// behind, and the next dial goes out. Down and Up then pick a suggested
// recent dial and Enter dials that one.
TEST_F(GuiMain, RefusedDialLeavesTheWindowReadyEnterDialsOnceAndTheKeyboardPicksASuggestion) {
  Desktop d;
  ASSERT_TRUE(startDesktop(d));
  auto& view = d.view;
  xcb_window_t main = mainFromTray(view);
  ASSERT_NE(main, XCB_NONE);
  // The pointer puts the focus into the dial entry and the keys follow it.
  auto focusEntry = [&] {
    peers::Capture(fmt::format("xdotool mousemove --window {} 160 67 click 1", main));
    std::this_thread::sleep_for(200ms);
  };
  auto dialogGone = [&](const std::string& title) {
    key("Escape");
    return WaitFor([&] { return view.Viewable(title) == 0; }, 5s);
  };

  // Enter in the empty entry: one notice.
  focusEntry();
  key("Return");
  ASSERT_TRUE(WaitFor([&] { return view.Viewable("提示") >= 1; }, 5s)) << log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(view.Viewable("提示"), 1);
  ASSERT_TRUE(dialogGone("提示"));

  struct Dial {
    std::string keys;  // what the agent types after focusing the entry
    std::string target;
  } dials[] = {
      {"1 0 9 9 Return", "1099"},
      {"ctrl+a 1 0 9 8 Return", "1098"},
      // Two recent dials offered for "109", newest first: the second is 1099.
      {"ctrl+a BackSpace 1 0 9 Down Down Return", "1099"},
  };
  int n = 0;
  for (const auto& d : dials) {
    SCOPED_TRACE(d.keys);
    ++n;
    focusEntry();
    key(d.keys);
    ASSERT_TRUE(WaitFor([&] { return view.Viewable("呼叫失败") == 1; }, 10s)) << log();
    std::this_thread::sleep_for(500ms);  // a second attempt would be on screen by now
    shot(view, view.Find("呼叫失败"), fmt::format("e2e-main-refused-{}", n));
    EXPECT_EQ(logCount("msg=发起呼叫 callId="), n) << log();
    EXPECT_EQ(view.Viewable("呼叫失败"), 1);
    EXPECT_EQ(view.Viewable("通话面板"), 0) << "the panel of an ended call";
    EXPECT_EQ(view.Viewable(kTitle), 1);
    std::string l = log();
    auto last = l.rfind("msg=发起呼叫 callId=");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(l.substr(last, 200).find(fmt::format("target={} ", d.target)), std::string::npos) << l.substr(last, 200);
    ASSERT_TRUE(dialogGone("呼叫失败"));
  }
  shot(view, main, "e2e-main-ready-after-refusals");

  // The history page holds the three calls. A right click with the real
  // pointer on a row, over the row's texts: one menu, of two items.
  auto inMain = [&](const std::string& what) { peers::Capture(fmt::format("xdotool mousemove --window {} {}", main, what)); };
  inMain(fmt::format("{} {} click 1", kHistoryButton.x(), kHistoryButton.y()));
  std::this_thread::sleep_for(800ms);
  shot(view, main, "e2e-main-history");
  auto rowY = [](int i) { return kFirstRowY + 46 * i; };
  auto rightClick = [&](int row) {
    inMain(fmt::format("{} {} click 3", kRowTextX, rowY(row)));
    EXPECT_TRUE(WaitFor([&] { return !mappedMenus().empty(); }, 5s)) << "no row menu";
    std::this_thread::sleep_for(600ms);  // any further menu would be up by now
    auto menus = mappedMenus();
    return std::pair{static_cast<int>(menus.size()), menus.empty() ? 0 : menus.front().height()};
  };
  auto closeMenus = [&] {
    for (int i = 0; i < 8 && !mappedMenus().empty(); ++i) {
      key("Escape");
      std::this_thread::sleep_for(150ms);
    }
    return mappedMenus().empty();
  };
  auto [single, singleHeight] = rightClick(0);
  EXPECT_EQ(single, 1) << "menus opened by one right click";
  ASSERT_TRUE(closeMenus());
  // A drag from the first row to the third, released over the third row's
  // texts, keeps the three selected: the menu then has the one item for
  // the selection and is lower.
  inMain(fmt::format("{} {}", kRowTextX, rowY(0)));
  peers::Capture("xdotool mousedown 1");
  for (int y = rowY(0); y <= rowY(2); y += 12) inMain(fmt::format("{} {}", kRowTextX, y));
  inMain(fmt::format("{} {}", kRowTextX, rowY(2)));
  peers::Capture("xdotool mouseup 1");
  std::this_thread::sleep_for(300ms);
  shot(view, main, "e2e-main-history-dragged");
  auto [many, manyHeight] = rightClick(1);
  EXPECT_EQ(many, 1);
  EXPECT_GT(manyHeight, 0);
  EXPECT_LT(manyHeight, singleHeight) << "the drag's selection was lost";
  ASSERT_TRUE(closeMenus());
  EXPECT_FALSE(d.phone.Exited());
}

// A login start before the panel: no tray host when the program starts.
// The main window shows; closed, it comes back with the next launch (of a
// link); the tray host starting 3 s later gets the icon, and its menu works.
TEST_F(GuiMain, TrayHostStartingLaterGetsTheIconAndASecondLaunchShowsTheWindowMeanwhile) {
  Desktop d;
  ASSERT_TRUE(startDesktop(d, false));
  auto& kam = d.kam;
  auto& view = d.view;
  ASSERT_TRUE(WaitFor([&] { return view.Viewable(kTitle) == 1; }, 10s)) << "no tray: the window shows";
  // Closed, the window only hides; a second launch brings it back, a plain
  // one (the desktop entry, a second autostart) as well as a launch link.
  const std::vector<std::string> launches[] = {
      {PHONE_EXE},
      {PHONE_EXE, fmt::format("sip://1001:pass1001@127.0.0.1:{}", kam.port)},
  };
  for (const auto& argv : launches) {
    SCOPED_TRACE(argv.size());
    peers::Capture(fmt::format("wmctrl -c '{}'", kTitle));
    ASSERT_TRUE(WaitFor([&] { return view.Viewable(kTitle) == 0; }, 5s));
    testsupport::Child second;
    ASSERT_TRUE(second.Start(argv, home_ / "second.out"));
    EXPECT_EQ(second.Wait(15s), 0) << peers::ReadFile(home_ / "second.out");
    EXPECT_TRUE(WaitFor([&] { return view.Viewable(kTitle) == 1; }, 10s)) << log();
  }

  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(startTray(view, d.tray)) << peers::ReadFile(home_ / "trayer.log");
  ASSERT_TRUE(WaitFor([&] { return logHas("系统托盘已就绪（单击图标唤出主界面）"); }, 10s)) << log();
  std::optional<QRect> icon;
  ASSERT_TRUE(WaitFor([&] { return (icon = trayIcon()).has_value(); }, 10s)) << peers::Capture("xwininfo -root -tree");
  // The icon's menu: "退出" (the last item) ends the program.
  std::optional<QRect> menu;
  for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
    peers::Capture(fmt::format("xdotool mousemove {} {}", icon->center().x(), icon->center().y()));
    std::this_thread::sleep_for(150ms);
    peers::Capture("xdotool click 3");
    if (!WaitFor([&] { return (menu = popupMenu()).has_value(); }, 4s)) peers::Capture("xdotool key Escape");
  }
  ASSERT_TRUE(menu) << peers::Capture("xwininfo -root -tree");
  std::this_thread::sleep_for(200ms);
  click(menu->x() + menu->width() / 2, menu->y() + int(menu->height() * 0.88));
  EXPECT_EQ(d.phone.Wait(15s), 0) << log();
}

// After a call the main window comes back with the keyboard in the dial
// entry: the agent types the next number straight away, touching nothing
// else. Calls dialled from the entry with the keys alone and calls that
// ring in and are answered with a click on the panel; each ends both ways:
// the other side hangs up, or the agent with the panel's button (a click
// that gives the panel the focus). A call rings in while the keyboard is
// in a settings field; the agent opens the main window from the tray
// during a call (its keypad sends the call's DTMF), so that the window
// stays up and active, with the disabled entry, until the call ends.
TEST_F(GuiMain, AfterACallTheNextNumberIsTypedIntoTheDialEntryWithoutAClick) {
  Desktop d;
  ASSERT_TRUE(startDesktop(d));
  auto& kam = d.kam;
  auto& view = d.view;
  xcb_window_t main = mainFromTray(view);
  ASSERT_NE(main, XCB_NONE);
  // A click at (x, y) of the call panel.
  auto tapPanel = [&](int px, int py) {
    xcb_window_t panel = XCB_NONE;
    ASSERT_TRUE(WaitFor([&] { return (panel = view.Find("通话面板")) != XCB_NONE; }, 10s)) << log();
    // Where it settles, 16 px inside the work area's bottom-right corner,
    // once its tool-window steps (it is hidden between them) have left it
    // mapped and off the taskbar.
    ASSERT_TRUE(view.Until(
        [&] {
          auto wa = view.WorkArea();
          auto at = view.Origin(panel);
          return wa.size() == 4 && at && *at == std::make_pair(wa[0] + wa[2] - 16 - 260, wa[1] + wa[3] - 16 - 144) &&
                 view.Find("通话面板") == panel && view.HasState(panel, "_NET_WM_STATE_SKIP_TASKBAR");
        },
        20s))
        << view.Origin(panel).value_or(std::make_pair(-1, -1)).first << "," << view.Origin(panel).value_or(std::make_pair(-1, -1)).second;
    peers::Capture(fmt::format("xdotool mousemove --window {} {} {} click 1", panel, px, py));
  };

  struct Case {
    const char* name;
    bool incoming = false;      // SIPp (1002) calls 1001; else 1001 dials 1002
    bool agentHangsUp = false;  // with the panel's button; else the other side after holdMs
    bool onSettings = false;    // the call rings in while the keyboard is in a settings field
    bool trayInCall = false;    // the agent opens the main window from the tray during the call
    int holdMs = 3000;
  } cases[] = {
      {.name = "dialled-callee-hangs-up"},
      {.name = "dialled-agent-hangs-up", .agentHangsUp = true},
      {.name = "incoming-caller-hangs-up", .incoming = true},
      {.name = "incoming-agent-hangs-up", .incoming = true, .agentHangsUp = true},
      {.name = "incoming-on-the-settings-page", .incoming = true, .onSettings = true},
      {.name = "main-window-opened-in-the-call", .trayInCall = true, .holdMs = 6000},
  };
  int dials = 0, calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t sippPort = testports::Port();
    std::vector<std::string> media{"-mi", "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)),
                                   "-rtp_echo", "-m", "1"};
    if (!c.agentHangsUp) media.insert(media.end(), {"-d", std::to_string(c.holdMs)});
    std::optional<peers::Sipp> sipp;
    if (c.onSettings) {
      // The gear, then the domain field of the account section.
      peers::Capture(fmt::format("xdotool mousemove --window {} 293 25 click 1", main));
      std::this_thread::sleep_for(800ms);
      peers::Capture(fmt::format("xdotool mousemove --window {} 147 283 click 1", main));
      std::this_thread::sleep_for(300ms);
      shot(view, main, "e2e-main-settings-before-call");
    }
    if (c.incoming) {
      std::vector<std::string> args{fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                    std::to_string(sippPort), "-s", "1001", "-au", "1002", "-ap", "pass1002",
                                    "-key", "caller", "1002"};
      args.insert(args.end(), media.begin(), media.end());
      sipp.emplace(c.agentHangsUp ? "uac_auth_until_bye.xml" : "uac_auth.xml", args);
      tapPanel(238, 32);  // the answer button: row 1, at the right edge
    } else {
      {
        peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                         std::to_string(sippPort), "-s", "1002", "-au", "1002", "-ap", "pass1002",
                                         "-key", "expires", "300", "-m", "1"});
        ASSERT_EQ(reg.Wait(10s), 0) << reg.Logs();
      }
      std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(sippPort), "-s", "1002"};
      args.insert(args.end(), media.begin(), media.end());
      sipp.emplace(c.agentHangsUp ? "uas_answer.xml" : "uas_bye.xml", args);
      // The number typed into the entry and sent with Enter (a click puts
      // the keyboard there first, before the first call only).
      if (calls == 0) {
        peers::Capture(fmt::format("xdotool mousemove --window {} 160 67 click 1", main));
        std::this_thread::sleep_for(200ms);
      }
      key("ctrl+a 1 0 0 2 Return");
      ++dials;
    }
    ++calls;
    ASSERT_TRUE(WaitFor([&] { return logCount("通话建立") == calls; }, 10s)) << sipp->Logs() << log();
    if (c.agentHangsUp) tapPanel(238, 62);  // the hang-up button: row 2, at the right edge
    if (c.trayInCall) {
      // The keypad of the main window, for the call's DTMF, while the call
      // is still up.
      int ended = logCount("msg=通话结束");
      std::optional<QRect> icon = trayIcon();
      ASSERT_TRUE(icon);
      click(icon->center().x(), icon->center().y());
      ASSERT_TRUE(WaitFor([&] { return view.Viewable(kTitle) == 1; }, 5s)) << log();
      ASSERT_EQ(logCount("msg=通话结束"), ended) << "the call ended before the window showed";
    }
    EXPECT_EQ(sipp->Wait(20s), 0) << sipp->Logs() << log();
    ASSERT_TRUE(WaitFor([&] { return view.Viewable("通话面板") == 0 && view.Viewable(kTitle) == 1; }, 10s)) << log();
    std::this_thread::sleep_for(500ms);
    shot(view, view.Find(kTitle), fmt::format("e2e-main-after-call-{}", c.name));

    // The next target, typed without a click, is dialled as typed (kamailio
    // refuses it: nobody registered it). Its "+" and the select-all reach
    // only the entry itself: keys the window gets without a focused widget
    // dial the digits alone.
    key("ctrl+a plus 1 0 9 8 Return");
    ++dials;
    ASSERT_TRUE(WaitFor([&] { return view.Viewable("呼叫失败") == 1; }, 10s))
        << "the typed number was not dialled" << log();
    EXPECT_EQ(logCount("msg=发起呼叫 callId="), dials) << log();
    std::string l = log();
    auto last = l.rfind("msg=发起呼叫 callId=");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(l.substr(last, 200).find("target=+1098 "), std::string::npos) << l.substr(last, 200);
    // The notice is closed with Escape once it holds the keyboard, as a
    // person presses it on the notice they see (a loaded window manager may
    // focus it a moment after it is mapped), and again if it is still there.
    for (int tries = 0; tries < 3 && view.Viewable("呼叫失败") != 0; ++tries) {
      if (!view.UntilFocusNamed("呼叫失败", 10s)) break;
      key("Escape");
      WaitFor([&] { return view.Viewable("呼叫失败") == 0; }, 3s);
    }
    ASSERT_EQ(view.Viewable("呼叫失败"), 0) << "the failure notice stayed";
  }
  EXPECT_FALSE(d.phone.Exited());
}

// A page of another origin is refused; the program, in the tray, asks
// "允许网页 %s 控制软电话？" with the keyboard on "拒绝". Yes ("允许", one
// Tab away) lets the same origin connect at once and keeps it in the
// settings; Enter refuses and leaves it refused; a refused origin is not
// asked about again. Each
// check of "no question" is ordered, not timed: the questions come in the
// order of the refusals, so a question that should not be there would be
// up before the next origin's.
TEST_F(GuiMain, ARefusedPageIsAskedAboutOnceAndAllowedWithoutARestart) {
  Desktop d;
  ASSERT_TRUE(startDesktop(d));
  auto& view = d.view;
  ASSERT_EQ(view.Viewable(kTitle), 0) << "the program starts in the tray";
  const std::string pageA = fmt::format("http://127.0.0.1:{}", testports::Port());
  const std::string pageB = fmt::format("http://127.0.0.1:{}", testports::Port());
  const std::string pageC = fmt::format("http://localhost:{}", testports::Port());
  constexpr const char* kPrompt = "网页访问";
  auto refused = [](const nlohmann::json& r) { return !r.value("ok", true) && r.value("status", 0) == 403; };
  auto connects = [](const nlohmann::json& r) {
    return r.value("ok", false) && r.contains("first") && r["first"].value("event", "") == "system.state";
  };
  // The one question on the screen, answered with keys sent to the
  // focused window.
  auto answer = [&](const std::string& keys, const std::string& shotName) {
    xcb_window_t q = XCB_NONE;
    EXPECT_TRUE(WaitFor([&] { return (q = view.Find(kPrompt)) != XCB_NONE; }, 10s)) << log();
    if (q == XCB_NONE) return false;
    std::this_thread::sleep_for(300ms);  // the first frame drawn
    EXPECT_EQ(view.Viewable(kPrompt), 1) << "questions on the screen";
    if (!shotName.empty()) {
      shot(view, q, shotName);
      // The whole screen: where the question stands, with its frame.
      std::string px = view.Grab(0, 0, 1280, 800);
      EXPECT_EQ(px.size(), std::size_t(1280 * 800 * 4));
      if (px.size() == std::size_t(1280 * 800 * 4))
        QImage(reinterpret_cast<const uchar*>(px.data()), 1280, 800, 1280 * 4, QImage::Format_RGB32)
            .save(QString::fromStdString((shots_ / (shotName + "-screen.png")).string()));
    }
    // The keys go to the question once the window manager has given it the
    // keyboard.
    EXPECT_TRUE(view.UntilFocusNamed(kPrompt, 10s)) << "the question did not get the keyboard";
    peers::Capture("xdotool key --delay 60 " + keys);
    return WaitFor([&] { return view.Viewable(kPrompt) == 0; }, 5s);
  };

  // A refused; refused again while its question is open.
  auto first = pageConnects(pageA);
  ASSERT_TRUE(refused(first)) << first.dump() << log();
  ASSERT_TRUE(WaitFor([&] { return view.Viewable(kPrompt) == 1; }, 10s)) << log();
  ASSERT_TRUE(refused(pageConnects(pageA)));
  // Yes: A connects, without a restart, and stays allowed in the settings.
  ASSERT_TRUE(answer("Tab Return", "e2e-main-allow-origin")) << "the question is not answered by its keys";
  auto allowed = pageConnects(pageA);
  EXPECT_TRUE(connects(allowed)) << allowed.dump() << log();
  EXPECT_TRUE(logHas("用户已允许网页来源")) << log();

  // B: one question (none for A's second refusal before it); no.
  ASSERT_TRUE(refused(pageConnects(pageB)));
  ASSERT_TRUE(answer("Return", "")) << "no: the default button";
  EXPECT_TRUE(logHas("用户未允许网页来源")) << log();
  EXPECT_TRUE(refused(pageConnects(pageB))) << "no leaves the page refused";
  // C: again one question (none for B's second refusal before it); yes.
  ASSERT_TRUE(refused(pageConnects(pageC)));
  ASSERT_TRUE(answer("Tab Return", ""));
  EXPECT_TRUE(connects(pageConnects(pageC)));
  EXPECT_TRUE(refused(pageConnects(pageB)));
  EXPECT_TRUE(connects(pageConnects(pageA)));
  auto saved = nlohmann::json::parse(peers::ReadFile(slotDir() / "config.json"), nullptr, false);
  ASSERT_FALSE(saved.is_discarded());
  EXPECT_EQ(saved["ws"]["allowedOrigins"], (nlohmann::json{pageA, pageC})) << saved["ws"].dump();
  EXPECT_FALSE(d.phone.Exited());
}

// 25 pages of 25 origins in a row (curl, as a flood would) raise one
// question, the first; the others are refused without one and told so.
// Return, on the question as it opens, refuses: nothing is saved, and the
// refused origin is told "refused" and never asked about again, until the
// console's settings allow it.
TEST_F(GuiMain, AFloodOfOriginsRaisesOneQuestionAndReturnRefuses) {
  Desktop d;
  ASSERT_TRUE(startDesktop(d));
  auto& view = d.view;
  constexpr const char* kPrompt = "网页访问";
  auto origin = [](int n) { return fmt::format("https://a{}.example", n); };
  std::vector<std::string> said;
  for (int n = 1; n <= 25; ++n) {
    auto [code, question] = statusAs(origin(n));
    EXPECT_EQ(code, 403) << origin(n);
    said.push_back(question);
  }
  EXPECT_EQ(said[0], "asking");
  for (int n = 2; n <= 25; ++n) EXPECT_EQ(said[n - 1], "none") << origin(n);
  xcb_window_t q = XCB_NONE;
  ASSERT_TRUE(WaitFor([&] { return (q = view.Find(kPrompt)) != XCB_NONE; }, 10s)) << log();
  std::this_thread::sleep_for(300ms);  // the first frame drawn
  EXPECT_EQ(view.Viewable(kPrompt), 1) << "questions on the screen";
  shot(view, q, "e2e-main-origin-flood");
  EXPECT_EQ(statusAs(origin(1)).second, "asking") << "the page retries while its question is open";

  // The keyboard as a person finds it on the question: Return.
  ASSERT_TRUE(view.UntilFocusNamed(kPrompt, 10s));
  key("Return");
  ASSERT_TRUE(WaitFor([&] { return view.Viewable(kPrompt) == 0; }, 5s)) << "Return did not answer";
  ASSERT_TRUE(WaitFor([&] { return logHas("用户未允许网页来源"); }, 5s)) << log();
  EXPECT_FALSE(logHas("用户已允许网页来源")) << log();
  auto saved = nlohmann::json::parse(peers::ReadFile(slotDir() / "config.json"), nullptr, false);
  ASSERT_FALSE(saved.is_discarded());
  EXPECT_EQ(saved["ws"].value("allowedOrigins", nlohmann::json::array()), nlohmann::json::array()) << saved["ws"].dump();

  // Refused: told so, no question; the next origin's question comes (the
  // order shows that none came for the refused one before it).
  EXPECT_EQ(statusAs(origin(1)), (std::pair<int, std::string>{403, "refused"}));
  EXPECT_EQ(statusAs(origin(2)).second, "asking");
  ASSERT_TRUE(WaitFor([&] { return view.Viewable(kPrompt) == 1; }, 10s)) << log();
  ASSERT_TRUE(view.UntilFocusNamed(kPrompt, 10s));
  key("Escape");
  ASSERT_TRUE(WaitFor([&] { return view.Viewable(kPrompt) == 0; }, 5s));
  EXPECT_EQ(statusAs(origin(2)).second, "refused");

  // The console's settings allow the first: it is admitted at once.
  auto set = setAllowedOrigins({origin(1)});
  EXPECT_EQ(set.value("msg", nlohmann::json{}).value("ok", false), true) << set.dump();
  EXPECT_EQ(statusAs(origin(1)).first, 200);
  EXPECT_FALSE(d.phone.Exited());
}

}  // namespace
