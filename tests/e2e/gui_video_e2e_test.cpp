// The video window in a whole phone under an X server of the test's own
// (a small screen, 1024x600, with a window manager): our GUI phone 1001
// (test pattern as camera) video-calls a headless phone 1002 through
// kamailio; the window shows 1002's moving picture with 1001's preview,
// where the always-on-top call panel covers none of it. Two screenshots a
// second apart differ; the frames drawn per second are logged, not asserted.

#include <gtest/gtest.h>

// The video engine's header names a member `emit`: it comes before the toolkit's.
#include "calls_rig.h"
#include "video/camera.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/fakes.h"
#include "audio/manager.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "sip/phone.h"
#include "support/child_process.h"
#include "ui/app/app.h"
#include "ui/panel/call_panel.h"
#include "ui/native/native_windows.h"
#include "ui/video/video_window.h"
#include "ui/qt_env.h"
#include "ui/seen.h"
#include "ui/video/video_surface.h"
#include "xserver.h"

using namespace std::chrono_literals;
using namespace callrig;

namespace {

config::VideoConfig testPattern() {
  config::VideoConfig v;
  v.CameraID = std::string(video::kTestPatternID);
  v.Width = 352;
  v.Height = 288;
  v.FPS = 15;
  v.BitrateKbps = 400;
  return v;
}

QImage shot(QWidget* w, const std::string& name) {
  QImage img = w->grab().toImage();
  std::string dir = E2E_SHOTS_DIR;
  std::system(("mkdir -p '" + dir + "'").c_str());
  img.save(QString::fromStdString(dir + "/" + name + ".png"));
  return img;
}

// The window's frame as the X server has it.
std::optional<platform::WinRect> frameOf(QWidget* w) {
  return platform::OpenNativeWindow()->WindowRect(platform::WindowHandle(w->window()->winId()));
}

bool meet(const platform::WinRect& a, const platform::WinRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

std::string text(const platform::WinRect& r) { return fmt::format("{},{} {}x{}", r.left, r.top, r.Width(), r.Height()); }

TEST(GuiVideo, VideoCallShowsMovingFramesInTheWindow) {
  XServer x("1024x600x24");
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  uitest::EnsureApp();
  const auto wmDir = std::filesystem::temp_directory_path() / fmt::format("gui-video-wm-{}", ::getpid());
  std::filesystem::create_directories(wmDir);
  testsupport::Child wm;
  ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, wmDir / "openbox.log"));
  ASSERT_TRUE(uitest::PumpUntil([desk = platform::OpenNativeWindow()] { return desk->HasWindowManager(); }, 10s));

  peers::Kamailio kam({"WITH_VIDEO"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  // The headless peer 1002 with its own test pattern.
  PhoneRig peer(kam, [](config::Account& a) {
    a.Account_ = "1002";
    a.Password = "pass1002";
  });
  ASSERT_TRUE(peer.ready) << peer.error;
  peer.phone->SetVideoConfig(testPattern());

  // Our GUI phone 1001.
  auto script = std::make_shared<audio::testing::FakeBackend::Shared>();
  auto mgr = audio::Manager::NewManager([script] {
    return base::Result<std::unique_ptr<audio::Backend>>(std::make_unique<audio::testing::FakeBackend>(script));
  });
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->Account.Enabled = true;
  cfg->Account.Server = "127.0.0.1";
  cfg->Account.Port = kam.port;
  cfg->Account.Account_ = "1001";
  cfg->Account.Password = "pass1001";
  cfg->Video = testPattern();
  auto core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
  auto phone = sip::NewPhone(core, mgr.get(), true);
  ASSERT_TRUE(phone) << phone.error().Message();
  (*phone)->SetVideoConfig(testPattern());
  auto pair = sip::BindSIPListenerPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  std::jthread udp([&, fd = pair->udp] { (*phone)->ServeUDP(ctx, fd); });
  std::jthread tcp([&, fd = pair->tcp] { (*phone)->ServeTCP(ctx, fd); });
  core->SetTel(*phone);
  auto gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  gui->Start();
  core->Start(ctx);
  ASSERT_TRUE(core->HasDesktopVideoSink());
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().registration().state == "registered"; }, 20s)) << kam.Log();

  const std::size_t seen = peer.sink->Of("incoming").size();
  auto id = core->DialVideo(base::Context::Background(), fmt::format("sip:1002@127.0.0.1:{}", kam.port));
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(peer.sink->WaitFor([&] {
    return std::size_t(std::count_if(peer.sink->calls.begin(), peer.sink->calls.end(),
                                     [](const Ev& e) { return e.kind == "incoming"; })) > seen;
  }, 10s)) << peer.sink->Dump();
  auto in = peer.sink->Of("incoming")[seen];
  ASSERT_TRUE(peer.phone->AnswerVideo(in.id).has_value());
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }, 10s));
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::RemotePictureShown(*gui) && uitest::VideoShown(*gui); }, 15s))
      << "remote frames drawn: " << gui->video().videoRenders(false);
  auto* win = gui->video().videoWindow();
  ASSERT_TRUE(win && win->isVisible());
  EXPECT_EQ(win->windowTitle().toStdString().rfind("视频通话", 0), 0u);

  // The panel in its corner, the video window beside it: on this screen
  // there is no room above or below the panel for the picture.
  uitest::PumpFor(1500ms);
  auto panel = frameOf(gui->panel().callWindow());
  auto video = frameOf(win);
  ASSERT_TRUE(panel && video);
  EXPECT_FALSE(meet(*panel, *video)) << "panel " << text(*panel) << " over the video window " << text(*video);
  auto work = gui->native().layer()->WorkArea();
  ASSERT_TRUE(work);
  EXPECT_TRUE(video->left >= work->left && video->top >= work->top && video->right <= work->right &&
              video->bottom <= work->bottom)
      << text(*video);
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(E2E_SHOTS_DIR "/gui-video-beside-panel.png"));

  // Frames keep coming: two screenshots a second apart differ.
  uitest::PumpFor(500ms);
  QImage a = shot(win, "gui-video-1");
  long long r0 = gui->video().videoRenders(false), l0 = gui->video().videoRenders(true);
  auto t0 = std::chrono::steady_clock::now();
  uitest::PumpFor(1000ms);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  QImage b = shot(win, "gui-video-2");
  long long r1 = gui->video().videoRenders(false), l1 = gui->video().videoRenders(true);
  std::fprintf(stderr, "video window: remote %.1f frames/s, preview %.1f frames/s, window %dx%d\n",
               double(r1 - r0) / secs, double(l1 - l0) / secs, win->width(), win->height());
  EXPECT_GT(r1, r0);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  EXPECT_TRUE(uitest::VideoSurface(*gui)->local->isVisible());

  // A double click on the picture: full screen; another: the window is back
  // at the size and place it had, beside the panel.
  {
    auto normal = frameOf(win);
    ASSERT_TRUE(normal);
    auto doubleClick = [&] {
      testsupport::Child xdo;
      ASSERT_TRUE(xdo.Start({"xdotool", "mousemove", "--window", std::to_string(win->winId()),
                             std::to_string(win->width() / 2), std::to_string(win->height() / 2), "click", "--repeat",
                             "2", "--delay", "80", "1"},
                            wmDir / "xdotool.out"));
      xdo.Wait(10s);
    };
    doubleClick();
    const platform::WinRect screen{0, 0, 1024, 600};
    EXPECT_TRUE(uitest::PumpUntil([&] { return frameOf(win) == screen; }, 10s)) << text(*frameOf(win));
    EXPECT_TRUE(uitest::VideoFullScreen(*gui));
    QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(E2E_SHOTS_DIR "/gui-video-full-screen.png"));
    uitest::PumpFor(500ms);  // a double click of its own, not the second half of one
    doubleClick();
    EXPECT_TRUE(uitest::PumpUntil([&] { return frameOf(win) == normal; }, 10s))
        << "left full screen at " << text(*frameOf(win)) << ", was " << text(*normal);
    EXPECT_FALSE(uitest::VideoFullScreen(*gui));
    uitest::PumpFor(1000ms);  // the window manager's late moves
    auto back = frameOf(win);
    ASSERT_TRUE(back);
    EXPECT_EQ(text(*back), text(*normal));
    EXPECT_FALSE(meet(*frameOf(gui->panel().callWindow()), *back));
    QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(E2E_SHOTS_DIR "/gui-video-left-full-screen.png"));
  }

  // The close button stops sending video; the call goes on.
  win->close();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !win->isVisible(); }, 5s));
  EXPECT_FALSE(gui->video().videoOn());
  EXPECT_EQ(gui->state().call().state, ui::kTalking);
  uitest::PumpFor(300ms);
  EXPECT_FALSE(win->isVisible());

  ASSERT_TRUE(core->Hangup(*id));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }, 10s));
  EXPECT_FALSE(win->isVisible());
  gui.reset();
  (*phone)->Close();
  stop();
  mgr->Close();
  wm.Stop();
  std::filesystem::remove_all(wmDir);
}

}  // namespace
