// The update bar and the update popup of the real program on an X display
// of the test's own (Xvfb with openbox, no tray host, so the main window
// shows at start), against a local https update site: the offer opens the
// popup in the screen corner and shows the bar; "稍后" hides the popup; the
// bar starts the download, whose progress the popup shows; closing the
// popup cancels it; the bar starts it again and the program installs the
// new build over its installed copy and restarts into it. Driven with
// xdotool and wmctrl; the buttons are found by their colours in the
// window's pixels. Screenshots go to <build>/tests/e2e/shots.

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call_peers.h"
#include "port_block.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "update_rig.h"
#include "x_display.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::WaitFor;

namespace {

constexpr const char* kMainTitle = "RAVI 软电话";
constexpr const char* kPopupTitle = "更新提示";

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool Found() const { return x1 >= 0; }
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

// The bounding box of the rows that hold at least 20 pixels of exactly
// this colour (a filled button, not the odd pixel of a smoothed glyph).
Box colourBox(const xtest::XView::Image& img, int r, int g, int b) {
  Box box;
  for (int y = 0; y < img.h; ++y) {
    int n = 0, lo = img.w, hi = -1;
    for (int x = 0; x < img.w; ++x) {
      const std::uint8_t* p = &img.bgrx[(std::size_t(y) * img.w + x) * 4];
      if (p[0] != b || p[1] != g || p[2] != r) continue;
      ++n;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    if (n < 20) continue;
    box.x0 = std::min(box.x0, lo);
    box.x1 = std::max(box.x1, hi);
    box.y0 = std::min(box.y0, y);
    box.y1 = std::max(box.y1, y);
  }
  return box;
}

class GuiUpdate : public ::testing::Test, protected updaterig::Rig {
 protected:
  void SetUp() override {
    makeRig("phone-gui-update", PHONE_EXE);
    if (HasFatalFailure()) return;
    std::ofstream(slotDir(0) / "config.json") << json{
        {"ws", {{"port", testports::Port()}}},
        {"log", {{"level", "debug"}}},
        {"update", {{"url", site_->Base() + "/"}, {"appId", "sip-phone"}, {"intervalMinutes", 60}}}}
                                                     .dump(2);
    shots_ = fs::path(E2E_SHOTS_DIR);
    fs::create_directories(shots_);
  }
  void TearDown() override { killPrograms(HasFailure()); }

  void shot(xtest::XView& view, xcb_window_t w, const std::string& name) {
    auto img = view.Grab(w);
    ASSERT_GT(img.w, 0) << name;
    QImage q(img.bgrx.data(), img.w, img.h, img.w * 4, QImage::Format_RGB32);
    q.save(QString::fromStdString((shots_ / (name + ".png")).string()));
  }
  static void click(xcb_window_t w, int x, int y) {
    peers::Capture(fmt::format("xdotool mousemove --window {} {} {} click 1", w, x, y));
  }
  std::string diag() const { return "\n--- log ---\n" + log(0) + "\n--- err ---\n" + updaterig::readFile(home_ / "p.err"); }

  fs::path shots_;
};

TEST_F(GuiUpdate, BarAndPopupDownloadCancelAndInstall) {
  // The first download stops half-way and waits, so its progress shows.
  const auto size = fs::file_size(newBuild_);
  offer(newBuild_, json{{"stall_after", size / 2}});

  xtest::XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  xtest::XView view(x.Display());
  ASSERT_TRUE(view.Ok());
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  testsupport::Child wm;
  ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, home_ / "openbox.log"));
  ASSERT_TRUE(view.Until([&] { return view.Managed(); }, 20s)) << peers::ReadFile(home_ / "openbox.log");
  start({}, "p", {"DISPLAY=" + x.Display()});

  // The offer: the popup opens by itself in the bottom-right corner.
  xcb_window_t popup = XCB_NONE, main = XCB_NONE;
  ASSERT_TRUE(WaitFor([&] { return (popup = view.Find(kPopupTitle)) != XCB_NONE; }, 30s)) << diag();
  ASSERT_TRUE(WaitFor([&] { return (main = view.Find(kMainTitle)) != XCB_NONE; }, 10s)) << diag();
  EXPECT_EQ(count(0, {"弹出更新提示窗", "version=1.0.1"}), 1u) << diag();
  EXPECT_GE(count(0, {"界面收到更新状态", "phase=available", "version=1.0.1"}), 1u) << diag();
  ASSERT_TRUE(WaitFor([&] {
    std::string geo = peers::Capture(fmt::format("xdotool getwindowgeometry {}", popup));
    return geo.find("Position: 924,544") != std::string::npos && geo.find("Geometry: 340x240") != std::string::npos;
  }, 5s)) << peers::Capture(fmt::format("xdotool getwindowgeometry {}", popup));
  std::this_thread::sleep_for(300ms);  // the first frames drawn
  shot(view, popup, "e2e-update-popup-offer");
  shot(view, main, "e2e-update-bar-offer");

  // "稍后" (grey) only hides it.
  Box later = colourBox(view.Grab(popup), 0xBD, 0xBD, 0xBD);
  ASSERT_TRUE(later.Found());
  click(popup, later.cx(), later.cy());
  ASSERT_TRUE(WaitFor([&] { return view.Viewable(kPopupTitle) == 0; }, 5s)) << diag();

  // The bar (above the 32 px call row at the bottom of the 320 x 620
  // window) starts the download and brings the popup back with its progress.
  click(main, 160, 560);
  ASSERT_TRUE(WaitFor([&] { return count(0, {"开始下载更新", "version=1.0.1"}) == 1; }, 10s)) << diag();
  ASSERT_TRUE(WaitFor([&] { return (popup = view.Find(kPopupTitle)) != XCB_NONE; }, 10s)) << diag();
  ASSERT_TRUE(WaitFor([&] { return count(0, {"界面收到更新状态", "phase=downloading"}) >= 1; }, 10s)) << diag();
  // Downloading: the action button is grey, "稍后" is gone; the bar is disabled.
  ASSERT_TRUE(WaitFor([&] {
    auto img = view.Grab(popup);
    return colourBox(img, 0xBD, 0xBD, 0xBD).Found() && !colourBox(img, 0x43, 0xA0, 0x47).Found();
  }, 10s));
  std::this_thread::sleep_for(500ms);  // a progress step drawn
  shot(view, popup, "e2e-update-popup-downloading");
  shot(view, main, "e2e-update-bar-downloading");

  // Closing the popup (the window manager's close) cancels the download.
  const auto offers = count(0, {"界面收到更新状态", "phase=available"});
  peers::Capture(fmt::format("wmctrl -c '{}'", kPopupTitle));
  ASSERT_TRUE(WaitFor([&] { return count(0, {"更新下载已取消", "version=1.0.1"}) == 1; }, 10s)) << diag();
  EXPECT_TRUE(WaitFor([&] { return view.Viewable(kPopupTitle) == 0; }, 5s));
  EXPECT_EQ(updaterig::sha256Of(exe_), oldHash_);

  // Offered in full now: the bar starts the download again, the program
  // installs the new build over its copy and restarts into it.
  offer(newBuild_);
  ASSERT_TRUE(WaitFor([&] { return count(0, {"界面收到更新状态", "phase=available"}) > offers; }, 10s)) << diag();
  click(main, 160, 560);
  ASSERT_TRUE(WaitFor([&] { return count(0, {"更新下载完成", "version=1.0.1"}) == 1; }, 30s)) << diag();
  EXPECT_TRUE(WaitFor([&] { return count(0, {"更新已应用，正在重启", "version=1.0.1"}) == 1; }, 10s)) << diag();
  ASSERT_TRUE(WaitFor([&] { return count(0, {"zuro-dad-eroza 启动", "version=1.0.1"}) == 1; }, 30s)) << diag();
  EXPECT_EQ(updaterig::sha256Of(exe_), newHash_);
  // The successor shows its own main window.
  EXPECT_TRUE(WaitFor([&] { return view.Viewable(kMainTitle) == 1; }, 20s)) << diag();
}

}  // namespace
