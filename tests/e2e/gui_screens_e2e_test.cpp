// The windows on small screens: an X server of the test's own of 1024 x 600,
// and one of 1366 x 768 shown at scale 1.5 (QT_SCALE_FACTOR), each with
// openbox. The main window with its call button, the call panel at a place
// saved at another scale, and the video window above a panel near the top
// of the screen must each lie wholly inside the screen's available area.
// The toolkit's scale is fixed when its application is made, so each screen
// runs in a child process of this test program. Screenshots of the whole
// screen go to <build>/tests/e2e/shots.

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "support/child_process.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/native/native_windows.h"
#include "ui/panel/call_panel.h"
#include "ui/video/video_window.h"
#include "ui/kit/buttons.h"
#include "ui/qt_env.h"
#include "ui/seen.h"
#include "xserver.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCaseVar = "GUI_SCREENS_CASE";

std::string rectText(const QRect& r) { return fmt::format("{}x{}@{},{}", r.width(), r.height(), r.x(), r.y()); }

// Whether `r` (logical units) lies wholly inside the screen's available area.
bool inside(const QRect& r) {
  QScreen* s = QGuiApplication::primaryScreen();
  return s && s->availableGeometry().contains(r);
}

// Pumps until the frame of `w` lies inside the screen and has held still for
// longer than the main window's fit check (each second) and the panel's last
// placement (800 ms after it shows), at most `limit`; whether it did. The
// window manager frames, places and resizes a window after it shows, and the
// window meets each change on its next check or placement: a frame read in
// between is one the window is about to leave.
bool settledInside(QWidget* w, std::chrono::milliseconds limit, const std::function<bool()>& also = {}) {
  QRect last = w->frameGeometry();
  auto since = std::chrono::steady_clock::now();
  return uitest::PumpUntil(
      [&] {
        const QRect now = w->frameGeometry();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return (!also || also()) && inside(now) && std::chrono::steady_clock::now() - since > 2s;
      },
      limit);
}

void shot(const std::string& name) {
  fs::create_directories(E2E_SHOTS_DIR);
  if (QScreen* s = QGuiApplication::primaryScreen())
    s->grabWindow(0).save(QString::fromStdString(std::string(E2E_SHOTS_DIR) + "/" + name + ".png"));
}

json callPayload(const std::string& id, bool video) {
  core::Call c;
  c.ID = id;
  c.Remote = "6001";
  c.Direction = core::kDirIncoming;
  c.HasVideo = video;
  c.Video.Negotiated = video;
  c.Video.Sending = video;
  c.Video.PreviewOn = video;
  c.Video.Enabled = video;
  return json{{"callId", id}, {"call", c}};
}

// One screen, in this process (the child): "<W>x<H>@<scale>".
TEST(GuiScreensOne, WindowsInsideTheScreen) {
  const char* spec = std::getenv(kCaseVar);
  if (!spec) GTEST_SKIP() << "run by GuiScreens.WindowsFitSmallScreens in a process of its own";
  int w = 0, h = 0;
  double scale = 1;
  ASSERT_EQ(std::sscanf(spec, "%dx%d@%lf", &w, &h, &scale), 3) << spec;
  const std::string name = fmt::format("e2e-screen-{}x{}", w, h);
  XServer x(fmt::format("{}x{}x24", w, h).c_str());
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("QT_SCALE_FACTOR", fmt::format("{}", scale).c_str(), 1);
  auto dir = fs::temp_directory_path() / fmt::format("gui-screens-e2e-{}", ::getpid());
  fs::create_directories(dir);
  testsupport::Child wm;
  ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, dir / "openbox.log"));
  uitest::EnsureApp();
  ASSERT_TRUE(uitest::PumpUntil([desk = platform::OpenNativeWindow()] { return desk->HasWindowManager(); }, 10s))
      << "openbox did not take the screen";
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->Account.Enabled = false;
  // The panel was moved to the bottom-right corner of a larger screen at
  // scale 1: most of it lies outside this one now.
  cfg->UI.CallPanel = config::WindowPlacement{true, int(w * scale) - 120, int(h * scale) - 60};
  auto bus = core::NewBus();
  auto core = std::shared_ptr<core::App>(core::New(cfg, bus));
  auto gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  gui->Start();

  // Without a tray host the main window shows; it fits, its call button too.
  QWidget* main = gui->main().mainWindow();
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible(); }, 10s));
  auto callButton = [&] { return QRect(uitest::CallButton(*gui)->mapToGlobal(QPoint(0, 0)), uitest::CallButton(*gui)->size()); };
  bool fits = settledInside(main, 20s, [&] { return main->frameGeometry().height() > main->height(); });
  shot(name + "-main");
  EXPECT_TRUE(fits && inside(main->frameGeometry()))
      << "main window " << rectText(main->frameGeometry()) << " on "
      << rectText(QGuiApplication::primaryScreen()->availableGeometry());
  EXPECT_TRUE(inside(callButton())) << "call button " << rectText(callButton());
  EXPECT_EQ(main->width(), 320);
  // The settings page on this screen: the box of the backup registrars has
  // its border all round, at this scale too (its last device pixels on the
  // right and at the bottom hold the border's line).
  uitest::PageButton(*gui, "设置")->click();
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->main().currentPage() == uitest::SettingsPage(*gui); }, 5s));
  auto* slaves = uitest::First<QPlainTextEdit>(uitest::SettingsPage(*gui));
  ASSERT_TRUE(slaves);
  uitest::SettingsScroll(*gui)->ensureWidgetVisible(slaves);
  uitest::PumpFor(500ms);
  shot(name + "-settings");
  {
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const double s = slaves->devicePixelRatioF();
    const QPoint at = slaves->mapToGlobal(QPoint(0, 0));
    const QRect box(int(at.x() * s), int(at.y() * s), int(slaves->width() * s), int(slaves->height() * s));
    // Of the lines across the edge (every row for the right edge, every
    // column for the bottom one), how many meet a line darker than the
    // box's ground within its last three device pixels.
    auto edgeShare = [&](bool right) {
      int lines = 0, met = 0;
      const int from = right ? box.top() + 6 : box.left() + 6, to = right ? box.bottom() - 6 : box.right() - 6;
      for (int i = from; i <= to; ++i, ++lines)
        for (int k = 0; k < 3; ++k) {
          const QPoint p = right ? QPoint(box.right() - k, i) : QPoint(i, box.bottom() - k);
          if (screen.rect().contains(p) && qGray(screen.pixel(p)) < 200) {
            ++met;
            break;
          }
        }
      return lines ? double(met) / lines : 0.0;
    };
    EXPECT_GT(edgeShare(true), 0.9) << "the box has no right border at scale " << scale;
    EXPECT_GT(edgeShare(false), 0.9) << "the box has no bottom border at scale " << scale;
  }
  gui->main().showDialPage();

  // A call: the panel comes back at its saved place, wholly on the screen.
  bus->Publish("call.incoming", callPayload("s1", false));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->panel().callWindow() && gui->panel().callWindow()->isVisible(); }, 10s));
  fits = settledInside(gui->panel().callWindow(), 20s);  // placed again 150, 350 and 800 ms later
  shot(name + "-panel");
  EXPECT_TRUE(fits && inside(gui->panel().callWindow()->frameGeometry()))
      << "call panel " << rectText(gui->panel().callWindow()->frameGeometry());
  bus->Publish("call.terminated", json{{"callId", "s1"}, {"reason", "bye"}});
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }, 5s));

  // The panel near the top of the screen: the video window cannot stand
  // above it, and stays on the screen instead.
  cfg->UI.CallPanel = config::WindowPlacement{true, int(w * scale) - 300, 10};
  bus->Publish("call.incoming", callPayload("v1", true));
  bus->Publish("call.established", callPayload("v1", true));
  bus->Publish("call.video", callPayload("v1", true));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->video().videoWindow() && uitest::VideoShown(*gui); }, 10s));
  QWidget* video = gui->video().videoWindow();
  fits = settledInside(video, 20s);
  shot(name + "-video");
  EXPECT_TRUE(fits && inside(video->frameGeometry())) << "video window " << rectText(video->frameGeometry());
  bus->Publish("call.terminated", json{{"callId", "v1"}, {"reason", "bye"}});
  uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }, 5s);

  gui.reset();
  fs::remove_all(dir);
}

// Each screen in a child process of this program, which runs the test above.
TEST(GuiScreens, WindowsFitSmallScreens) {
  for (const char* c : {"1024x600@1", "1366x768@1.5"}) {
    SCOPED_TRACE(c);
    std::string filter = "--gtest_filter=GuiScreensOne.WindowsInsideTheScreen";
    std::string var = std::string(kCaseVar) + "=" + c;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(var.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's output above says why";
  }
}

}  // namespace
