// The video window: the frame transforms, the window size rule, the preview
// layout, and the controller as the App's primary video sink driven by call
// events and frames from the App's own video fan-out.

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "core/app.h"
#include "core/bus.h"
#include "qt_env.h"
#include "seen.h"
#include "support/fake_native_window.h"
#include "ui/app/app.h"
#include "ui/panel/call_panel.h"
#include "ui/video/video_window.h"
#include "ui/kit/buttons.h"
#include "ui/kit/icons.h"
#include "ui/native/native_windows.h"
#include "ui/video/video_surface.h"

namespace {

using nlohmann::json;
using ui::transformFrame;

// A w x h image whose pixel (x, y) holds {x, y, tag, 255}.
core::RGBAImagePtr pattern(int w, int h, std::uint8_t tag = 0, int stride = 0) {
  auto img = std::make_shared<core::RGBAImage>();
  img->Width = w;
  img->Height = h;
  img->Stride = stride ? stride : w * 4;
  img->Pix.assign(std::size_t(img->Stride) * std::size_t(h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &img->Pix[std::size_t(y) * std::size_t(img->Stride) + std::size_t(x) * 4];
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = tag;
      p[3] = 255;
    }
  return img;
}

// The source pixel (column, row) found at (x, y) of the image.
std::pair<int, int> at(const core::RGBAImagePtr& img, int x, int y) {
  const auto* p = &img->Pix[std::size_t(y) * std::size_t(img->Stride) + std::size_t(x) * 4];
  return {p[0], p[1]};
}

// A left click on the button, as the pointer gives it.
void tap(QWidget* b) {
  QPointF c(b->width() / 2.0, b->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, c, b->mapToGlobal(c), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, c, b->mapToGlobal(c), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(b, &press);
  QApplication::sendEvent(b, &release);
}

TEST(VideoTransform, RotationAndMirrorTable) {
  auto src = pattern(4, 2, 0, 20);  // padded rows too
  struct Case {
    int rot;
    bool mirror;
    int w, h;
    int x, y;  // where the top-left source pixel ends
  } cases[] = {
      {90, false, 2, 4, 1, 0},  {90, true, 2, 4, 1, 3},    {180, false, 4, 2, 3, 1}, {270, false, 2, 4, 0, 3},
      {-90, false, 2, 4, 0, 3}, {450, false, 2, 4, 1, 0},  {0, true, 4, 2, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rot " << c.rot << " mirror " << c.mirror);
    auto out = transformFrame(src, c.rot, c.mirror);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Width, c.w);
    EXPECT_EQ(out->Height, c.h);
    EXPECT_EQ(out->Stride, c.w * 4);
    EXPECT_EQ(at(out, c.x, c.y), (std::pair<int, int>{0, 0}));
  }
  // Every pixel of a 90° turn: (x, y) -> (h-1-y, x).
  auto r90 = transformFrame(src, 90, false);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(r90, 1 - y, x), (std::pair<int, int>{x, y}));
  // Unchanged: the same image, no copy; the source is never changed.
  EXPECT_EQ(transformFrame(src, 360, false).get(), src.get());
  EXPECT_EQ(at(src, 0, 0), (std::pair<int, int>{0, 0}));
  EXPECT_FALSE(transformFrame(nullptr, 90, false));
  // A buffer shorter than its size claims is refused, not read past its end.
  auto bad = std::make_shared<core::RGBAImage>(*pattern(4, 2));
  bad->Pix.resize(20);
  EXPECT_FALSE(transformFrame(bad, 90, false));
  EXPECT_FALSE(ui::imageUsable(bad.get()));
}

TEST(VideoTransform, WindowFitsTheLongerSideTo640) {
  struct Case {
    int w, h, ww, wh;
  } cases[] = {{1280, 720, 640, 360}, {480, 640, 480, 640}, {320, 240, 640, 480}, {0, 10, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(ui::videoFitSize(c.w, c.h), QSize(c.ww, c.wh)) << c.w << "x" << c.h;
  auto f = std::make_shared<const ui::frameRef>(ui::frameRef{"c", pattern(6, 4)});
  EXPECT_EQ(ui::imgSize(f), "6x4");
  EXPECT_EQ(ui::imgSize(nullptr), "");
}

TEST(VideoSurface, PreviewAndButtonLayout) {
  uitest::EnsureApp();
  int taps = 0;
  std::unique_ptr<ui::videoSurface> s(ui::newVideoSurface([&] { ++taps; }));
  s->resize(640, 480);
  s->local->show();
  s->border->show();
  s->refresh();
  // No local frame yet: a third of the width and of the height.
  EXPECT_EQ(s->local->geometry(), QRect(640 - 213 - 2, 2, 213, 160));
  EXPECT_EQ(s->border->geometry(), s->local->geometry());
  // A 320 x 240 camera: the preview keeps its aspect.
  s->localW = 320;
  s->localH = 240;
  s->refresh();
  EXPECT_EQ(s->local->geometry(), QRect(425, 2, 213, 159));
  EXPECT_EQ(s->remote->geometry(), QRect(0, 0, 640, 480));
  struct {
    ui::CompactButton* b;
    int x;
  } buttons[] = {{s->toggleBtn, 608},    {s->mirrorLocalBtn, 576}, {s->rotateLocalBtn, 544}, {s->rotateRemoteBtn, 4},
                 {s->mirrorRemoteBtn, 36}, {s->pinBtn, 68},        {s->lockBtn, 100}};
  for (auto& b : buttons) EXPECT_EQ(b.b->geometry(), QRect(b.x, 4, 28, 28));
  // Ringing: the local picture fills the surface and the border hides.
  s->ringFull = true;
  s->refresh();
  EXPECT_EQ(s->local->geometry(), QRect(0, 0, 640, 480));
  EXPECT_TRUE(s->border->isHidden());
  EXPECT_EQ(s->toggleBtn->bgFill(), ui::kVideoBtnOn);
  EXPECT_EQ(s->pinBtn->bgFill(), ui::kVideoBtnBg);
}

json videoCall(const std::string& id, bool negotiated, bool sending, bool preview = true, bool enabled = true) {
  core::Call c;
  c.ID = id;
  c.Remote = "6001";
  c.RemoteName = "Alice";
  c.Direction = core::kDirIncoming;
  c.HasVideo = true;
  c.Video.Negotiated = negotiated;
  c.Video.Sending = sending;
  c.Video.PreviewOn = preview;
  c.Video.Enabled = enabled;
  return json{{"callId", id}, {"call", c}};
}

class GuiVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    desk = std::make_shared<testsupport::FakeNativeWindow>();
    desk->SetScreen(platform::WinRect{0, 0, 1280, 800});
    desk->SetWorkArea(platform::WinRect{0, 0, 1280, 770});
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->native().setLayer(desk);
    gui->native().setLater([](std::chrono::milliseconds, std::function<void()> fn) { fn(); });
    gui->Start();
  }
  void TearDown() override {
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
  }
  void send(const std::string& name, json payload) {
    bus->Publish(name, std::move(payload));
    bool want = !gui->state().autoAnswer();
    bus->Publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == want; }));
  }
  // A frame through the App's video fan-out, as the media engine delivers it.
  void frame(const std::string& id, bool local, const core::RGBAImagePtr& img) {
    core->VideoFrameSink()->OnVideoFrame(id, local, img);
  }
  // Delivers a frame and waits until it has been drawn.
  void drawn(const std::string& id, bool local, const core::RGBAImagePtr& img) {
    long long before = gui->video().videoRenders(local);
    frame(id, local, img);
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->video().videoRenders(local) > before; }));
  }
  // A talking video call that both sends and receives.
  void talking(const std::string& id) {
    send("call.incoming", videoCall(id, false, false));
    send("call.established", videoCall(id, true, true));
    send("call.video", videoCall(id, true, true));
  }

  std::shared_ptr<testsupport::FakeNativeWindow> desk;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
};

TEST_F(GuiVideoTest, RemotePictureWithPreviewFollowsTheCall) {
  EXPECT_TRUE(core->HasDesktopVideoSink());
  EXPECT_TRUE(gui->video().videoLocked());
  talking("v1");
  ASSERT_TRUE(uitest::VideoShown(*gui));
  auto* win = gui->video().videoWindow();
  auto* s = uitest::VideoSurface(*gui);
  EXPECT_EQ(win->windowTitle().toStdString().rfind("视频通话", 0), 0u);
  drawn("v1", true, pattern(320, 240, 10));
  drawn("v1", false, pattern(1280, 720, 20));
  EXPECT_TRUE(uitest::RemotePictureShown(*gui));
  EXPECT_EQ(win->size(), QSize(640, 360));
  EXPECT_FALSE(s->ringFull);
  EXPECT_TRUE(s->local->isVisible());
  EXPECT_TRUE(s->border->isVisible());
  EXPECT_EQ(s->local->geometry().width(), 640 / 3);
  uitest::Shot(win, "video-talking");
  // The remote size changes mid-call: the window follows.
  drawn("v1", false, pattern(480, 640, 21));
  EXPECT_EQ(win->size(), QSize(480, 640));
  // A broken frame and a frame of another call are dropped; the last picture stays.
  auto broken = std::make_shared<core::RGBAImage>(*pattern(64, 64));
  broken->Pix.resize(16);
  frame("v1", false, broken);
  frame("old", false, pattern(100, 100, 99));
  uitest::PumpFor(std::chrono::milliseconds(100));
  ASSERT_TRUE(s->remote->image());
  EXPECT_EQ(s->remote->image()->Width, 480);
  EXPECT_EQ(s->remote->image()->Pix[2], 21);
  // The decoder stalls: no frames for a while; the picture stays and the
  // window still answers its buttons.
  uitest::PumpFor(std::chrono::milliseconds(1500));
  ASSERT_TRUE(s->remote->image());
  EXPECT_TRUE(s->remote->isVisible());
  tap(s->lockBtn);
  EXPECT_FALSE(gui->video().videoLocked());
  tap(s->lockBtn);
  EXPECT_TRUE(gui->video().videoLocked());
  uitest::Shot(win, "video-stalled");
  // Preview off hides the local picture; on again shows it.
  send("call.video", videoCall("v1", true, true, false));
  EXPECT_FALSE(s->local->isVisible());
  EXPECT_TRUE(uitest::VideoShown(*gui));  // the remote picture still holds the window
  // The call ends while fullscreen: hidden, not fullscreen, nothing kept.
  s->onDoubleTap();
  EXPECT_TRUE(uitest::VideoFullScreen(*gui));
  send("call.terminated", json{{"callId", "v1"}, {"reason", "bye"}});
  EXPECT_FALSE(uitest::VideoShown(*gui));
  EXPECT_FALSE(win->isVisible());
  EXPECT_FALSE(uitest::VideoFullScreen(*gui));
  EXPECT_FALSE(win->windowState() & Qt::WindowFullScreen);
  EXPECT_FALSE(s->remote->image());
  // Frames of the ended call are not drawn for the next one.
  send("call.incoming", videoCall("v2", false, false));
  send("call.established", videoCall("v2", true, false));
  send("call.video", videoCall("v2", true, false));
  frame("v1", false, pattern(64, 48));
  uitest::PumpFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(uitest::VideoShown(*gui));
  // The first remote frame of a receive-only call shows the window.
  drawn("v2", false, pattern(320, 240));
  EXPECT_TRUE(uitest::VideoShown(*gui));
  EXPECT_EQ(win->size(), QSize(640, 480));
  EXPECT_TRUE(s->toggleBtn->isHidden());  // nothing is sent: no local controls
}

// The title names the other party as the call panel does: the dialled or
// reported name first, then the address book, then the SIP display name;
// a call without a number shows the name alone.
TEST_F(GuiVideoTest, TitleUsesTheCallerDisplay) {
  auto book = std::make_shared<coretest::FakeContactStore>();
  book->Put(core::Contact{"6001", "张三", "", false, {}});
  core->SetContacts(book);
  struct Case {
    const char* remote;
    const char* peerName;
    const char* remoteName;
    const char* title;
  } cases[] = {
      {"6001", "", "Alice", "视频通话 - 6001 张三"},
      {"6001", "王经理", "Alice", "视频通话 - 6001 王经理"},
      {"6002", "", "Alice", "视频通话 - 6002 Alice"},
      {"6003", "李四", "Alice", "视频通话 - 6003 李四"},
      {"", "客服", "", "视频通话 - 客服"},
      {"6004", "", "6004", "视频通话 - 6004"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(++n);
    auto with = [&](json j) {
      j["call"]["remote"] = c.remote;
      j["call"]["peerName"] = c.peerName;
      j["call"]["remoteName"] = c.remoteName;
      return j;
    };
    send("call.incoming", with(videoCall(id, false, false)));
    send("call.established", with(videoCall(id, true, true)));
    send("call.video", with(videoCall(id, true, true)));
    ASSERT_TRUE(uitest::VideoShown(*gui)) << c.title;
    EXPECT_EQ(gui->video().videoWindow()->windowTitle().toStdString(), c.title);
    send("call.terminated", json{{"callId", id}, {"reason", "bye"}});
    ASSERT_FALSE(uitest::VideoShown(*gui));
  }
}

// The panel's video button shows the call's own switch once the call is
// answered, in the two-party rows and in the rows of a consultation: the
// last call's "off" does not stay on it.
TEST_F(GuiVideoTest, VideoButtonOfTheAnsweredCallShowsItsSwitch) {
  const auto& ic = ui::icons();
  int n = 0;
  for (const char* talk : {"twoParty", "consult"}) {
    SCOPED_TRACE(talk);
    // A call whose video was switched off ends: the button shows "off".
    std::string first = "off" + std::to_string(++n);
    send("call.incoming", videoCall(first, false, false));
    send("call.established", videoCall(first, true, true, true, false));
    send("call.video", videoCall(first, true, true, true, false));
    ASSERT_EQ(uitest::VideoButton(*gui)->iconSource(), ic.videoOff);
    send("call.terminated", json{{"callId", first}, {"reason", "bye"}});
    // The next call rings with video on and is answered.
    std::string id = "on" + std::to_string(n);
    json answered = videoCall(id, true, true);
    answered["call"]["cti"]["talkState"] = talk;
    send("call.incoming", videoCall(id, false, false));
    send("call.established", answered);
    ASSERT_EQ(gui->state().call().state, ui::kTalking);
    EXPECT_TRUE(gui->video().videoOn());
    EXPECT_EQ(uitest::VideoButton(*gui)->iconSource(), ic.videoOn);
    send("call.terminated", json{{"callId", id}, {"reason", "bye"}});
  }
}

TEST_F(GuiVideoTest, RingingPreviewFillsTheWindow) {
  send("call.incoming", videoCall("r1", false, false));
  send("call.video", videoCall("r1", false, true));
  ASSERT_TRUE(uitest::VideoShown(*gui));
  auto* s = uitest::VideoSurface(*gui);
  drawn("r1", true, pattern(320, 240, 5));
  EXPECT_TRUE(s->ringFull);
  EXPECT_EQ(s->local->geometry(), s->rect());
  EXPECT_TRUE(s->border->isHidden());
  EXPECT_EQ(gui->video().videoWindow()->size(), QSize(640, 480));
  uitest::Shot(gui->video().videoWindow(), "video-ringing");
  // Remote frames before the answer are not shown.
  frame("r1", false, pattern(320, 240));
  uitest::PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(s->remote->isHidden());
  // Answered: the preview moves to the corner.
  send("call.established", videoCall("r1", true, true));
  EXPECT_FALSE(s->ringFull);
  EXPECT_EQ(s->local->geometry().topLeft(), QPoint(s->width() - s->width() / 3 - 2, 2));
}

// A call that sends video while no camera picture reaches the window (no
// camera: the far end gets the placeholder) says so in the preview's place
// instead of letting the far end's picture show through its frame; the
// first local frame takes the place.
TEST_F(GuiVideoTest, APreviewWithoutACameraPictureSaysSo) {
  talking("n1");
  drawn("n1", false, pattern(640, 480, 200));
  auto* s = uitest::VideoSurface(*gui);
  ASSERT_TRUE(uitest::PumpUntil([&] { return s->local->isVisible() && s->border->isVisible(); }));
  auto localPixel = [&] {
    QImage img = gui->video().videoWindow()->grab().toImage();
    const QRect r = s->local->geometry();
    return img.pixelColor(s->mapTo(gui->video().videoWindow(), r.topLeft()) + QPoint(6, 6));
  };
  // The far end's picture has blue 200 everywhere; the preview's place not.
  EXPECT_EQ(localPixel(), QColor(0x30, 0x32, 0x36));
  uitest::Shot(gui->video().videoWindow(), "video-no-camera-picture");
  drawn("n1", true, pattern(320, 240, 9));
  EXPECT_EQ(localPixel().blue(), 9);
}

TEST_F(GuiVideoTest, TransformsReshapeAndPersist) {
  talking("t1");
  auto* win = gui->video().videoWindow();
  auto* s = uitest::VideoSurface(*gui);
  drawn("t1", false, pattern(1280, 720));
  ASSERT_EQ(win->size(), QSize(640, 360));
  // The rotate button: the App turns the remote picture, the event reshapes the window at once.
  tap(s->rotateRemoteBtn);
  ASSERT_TRUE(uitest::PumpUntil([&] { return win->size() == QSize(360, 640); }));
  EXPECT_EQ(s->rotateRemoteBtn->bgFill(), ui::kVideoBtnOn);
  drawn("t1", false, pattern(1280, 720, 7));
  EXPECT_EQ(s->remote->image()->Width, 720);  // turned on the media task
  ASSERT_TRUE(core->RotateVideo("remote"));
  ASSERT_TRUE(uitest::PumpUntil([&] { return win->size() == QSize(640, 360); }));
  // The local transform is saved in the settings; the remote one is not.
  tap(s->mirrorLocalBtn);
  ASSERT_TRUE(uitest::PumpUntil([&] { return cfg->UI.LocalPreviewMirror; }));
  EXPECT_EQ(s->mirrorLocalBtn->bgFill(), ui::kVideoBtnOn);
  drawn("t1", true, pattern(4, 2));
  EXPECT_EQ(at(s->local->image(), 3, 0), (std::pair<int, int>{0, 0}));
}

TEST_F(GuiVideoTest, PinLockAndSavedPosition) {
  desk->Add(91, ::getpid(), "视频通话 6001 Alice", {0, 0, 640, 480});
  talking("p1");
  auto* s = uitest::VideoSurface(*gui);
  // Every start is locked: the user cannot move the window.
  EXPECT_TRUE(gui->video().videoLocked());
  EXPECT_FALSE(desk->Get(91)->moveResize);
  EXPECT_EQ(s->lockBtn->bgFill(), ui::kVideoBtnOn);
  tap(s->lockBtn);
  EXPECT_FALSE(gui->video().videoLocked());
  EXPECT_TRUE(desk->Get(91)->moveResize);
  EXPECT_EQ(s->lockBtn->bgFill(), ui::kVideoBtnBg);
  // The user's move is saved and used by the next video call.
  gui->native().fireVideoMoveHook(300, 200);
  ASSERT_TRUE(uitest::PumpUntil([&] { return cfg->UI.VideoWindow.Moved; }));
  EXPECT_EQ(cfg->UI.VideoWindow.X, 300);
  EXPECT_EQ(cfg->UI.VideoWindow.Y, 200);
  // Pinning persists.
  tap(s->pinBtn);
  EXPECT_TRUE(cfg->UI.VideoTopmost);
  EXPECT_TRUE(desk->Get(91)->above);
  EXPECT_EQ(s->pinBtn->bgFill(), ui::kVideoBtnOn);
  send("call.terminated", json{{"callId", "p1"}, {"reason", "bye"}});
  desk->ClearCalls();
  talking("p2");
  ASSERT_FALSE(desk->CallsOf("move 91").empty());
  EXPECT_EQ(desk->CallsOf("move 91").back(), "move 91 300,200");
  send("call.terminated", json{{"callId", "p2"}, {"reason", "bye"}});
  // A saved place with less than 64 px on the screen: the default placement.
  cfg->UI.VideoWindow = {true, 1280 - 63, 200};
  desk->ClearCalls();
  talking("p3");
  ASSERT_FALSE(desk->CallsOf("move 91").empty());
  EXPECT_NE(desk->CallsOf("move 91").back(), "move 91 1217,200");
}

TEST_F(GuiVideoTest, WebViewerHidesTheWindowUntilItEnds) {
  talking("w1");
  drawn("w1", false, pattern(320, 240));
  ASSERT_TRUE(uitest::VideoShown(*gui));
  send("video.web", json{{"active", true}, {"hideWindow", true}, {"remote", true}, {"viewers", 1}});
  EXPECT_FALSE(uitest::VideoShown(*gui));
  frame("w1", false, pattern(320, 240));
  uitest::PumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(uitest::VideoShown(*gui));
  send("video.web", json{{"active", false}, {"hideWindow", false}, {"viewers", 0}});
  EXPECT_TRUE(uitest::VideoShown(*gui));
}

}  // namespace
