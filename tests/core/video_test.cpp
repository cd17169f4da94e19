// Video routing in the App: the frame fan-out as the user agent finds and
// feeds it, the web viewers and their derived state, the transforms, the
// per-call switches and the relays to the telephony engine.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fixture.h"

namespace coretest {
namespace {

using core::RGBAImage;
using core::RGBAImagePtr;

RGBAImagePtr Picture(int w, int h, std::uint8_t fill = 0) {
  auto img = std::make_shared<RGBAImage>();
  img->Width = w;
  img->Height = h;
  img->Stride = w * 4;
  img->Pix.assign(static_cast<std::size_t>(w * h * 4), fill);
  return img;
}

// A receiver that records what it got, in order, under its own name.
class Recorder : public core::VideoSink {
 public:
  Recorder(std::string name, std::shared_ptr<std::vector<std::string>> log) : name_(std::move(name)), log_(std::move(log)) {}
  std::function<void()> during;  // run inside the delivery
  void OnVideoFrame(const std::string& callId, bool local, const RGBAImagePtr& frame) override {
    {
      std::lock_guard lk(mu_);
      log_->push_back(name_ + ":" + callId + (local ? ":local:" : ":remote:") + std::to_string(frame ? frame->Width : 0));
    }
    if (during) during();
  }
  static std::mutex mu_;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};
std::mutex Recorder::mu_;

// What the user agent's video engine does with the App for one video call:
// finds the optional operations by type test, binds the fan-out to the call
// and sends local pictures only while the preview is on or a page wants
// them; the preview starts as HasDesktopVideoSink says.
class FakeVideoCall {
 public:
  FakeVideoCall(core::EventSink* sink, std::string callId) : callId_(std::move(callId)) {
    src_ = dynamic_cast<core::VideoSinkSource*>(sink);
    if (src_) {
      frames_ = src_->VideoFrameSink();
      preview_ = src_->HasDesktopVideoSink();
    }
  }
  bool Bound() const { return frames_ != nullptr; }
  void Remote(const RGBAImagePtr& img) { frames_->OnVideoFrame(callId_, false, img); }
  // A camera picture; delivered as a local frame when wanted.
  bool Camera(const RGBAImagePtr& img) {
    if (!preview_ && !src_->LocalVideoWanted()) return false;
    frames_->OnVideoFrame(callId_, true, img);
    return true;
  }
  bool preview_ = true;

 private:
  std::string callId_;
  core::VideoSinkSource* src_ = nullptr;
  std::shared_ptr<core::VideoSink> frames_;
};

class VideoRoutingTest : public AppFixture {
 protected:
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Recorder> Rec(const std::string& name) { return std::make_shared<Recorder>(name, log); }
  std::vector<std::string> Log() {
    std::lock_guard lk(Recorder::mu_);
    return *log;
  }
  // The "video.web" and "video.transform" events published so far.
  std::vector<core::Event> VideoEvents() {
    std::vector<core::Event> out;
    for (auto& e : events->Drain())
      if (e.Name == "video.web" || e.Name == "video.transform") out.push_back(e);
    return out;
  }
};

TEST_F(VideoRoutingTest, FanOutCallsTheWindowFirstThenExtrasInOrderAddedTwiceIsTwice) {
  FakeVideoCall call(app.get(), "c1");
  ASSERT_TRUE(call.Bound());
  call.Remote(Picture(8, 8));  // no receivers: dropped without harm
  EXPECT_TRUE(Log().empty());

  auto win = Rec("win"), web = Rec("web"), other = Rec("other");
  app->AddVideoSink(nullptr);  // ignored
  app->AddVideoSink(web);
  app->AddVideoSink(other);
  app->AddVideoSink(web);
  app->SetVideoSink(win);
  call.Remote(Picture(16, 8));
  EXPECT_EQ(Log(), (std::vector<std::string>{"win:c1:remote:16", "web:c1:remote:16", "other:c1:remote:16",
                                             "web:c1:remote:16"}));

  log->clear();
  app->RemoveVideoSink(web);   // one of the two entries: the first
  app->RemoveVideoSink(Rec("stranger"));  // not there: nothing
  app->SetVideoSink(nullptr);
  EXPECT_FALSE(app->HasDesktopVideoSink());
  call.Remote(Picture(4, 4));
  EXPECT_EQ(Log(), (std::vector<std::string>{"other:c1:remote:4", "web:c1:remote:4"}));
}

TEST_F(VideoRoutingTest, ReceiversMayChangeTheReceiversWhileAFrameIsDelivered) {
  FakeVideoCall call(app.get(), "c1");
  auto first = Rec("first"), second = Rec("second"), late = Rec("late");
  // The first receiver removes the second and adds a third while the frame
  // is being delivered: no lock is held, so nothing waits; the second still
  // gets this frame (it was in the copy), the third only the next one.
  first->during = [&, once = std::make_shared<bool>(true)] {
    if (!*once) return;
    *once = false;
    app->RemoveVideoSink(second);
    app->AddVideoSink(late);
  };
  app->AddVideoSink(first);
  app->AddVideoSink(second);
  call.Remote(Picture(2, 2));
  call.Remote(Picture(3, 3));
  EXPECT_EQ(Log(), (std::vector<std::string>{"first:c1:remote:2", "second:c1:remote:2", "first:c1:remote:3",
                                             "late:c1:remote:3"}));
}

TEST_F(VideoRoutingTest, FramesFromTheEngineThreadsMeetReceiverChangesSafely) {
  // Decoding and capture threads deliver while a front end keeps adding and
  // removing its receiver; every frame reaches the fixed receiver.
  auto fixed = std::make_shared<Recorder>("fixed", log);
  app->AddVideoSink(fixed);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    auto page = Rec("page");
    while (!stop) {
      app->AddVideoSink(page);
      app->RemoveVideoSink(page);
      app->SetVideoSink(page);
      app->SetVideoSink(nullptr);
    }
  });
  auto img = Picture(2, 2);
  std::thread remote([&] {
    FakeVideoCall call(app.get(), "c1");
    for (int i = 0; i < 2000; ++i) call.Remote(img);
  });
  std::thread local([&] {
    FakeVideoCall call(app.get(), "c1");
    call.preview_ = true;
    for (int i = 0; i < 2000; ++i) call.Camera(img);
  });
  remote.join();
  local.join();
  stop = true;
  churn.join();
  auto got = Log();
  EXPECT_EQ(std::count(got.begin(), got.end(), "fixed:c1:remote:2"), 2000);
  EXPECT_EQ(std::count(got.begin(), got.end(), "fixed:c1:local:2"), 2000);
}

TEST_F(VideoRoutingTest, LocalPicturesFlowWhileThePreviewIsOnOrAPageWantsThem) {
  // Without a desktop window a new call starts with the preview off.
  FakeVideoCall noWindow(app.get(), "c1");
  EXPECT_FALSE(noWindow.preview_);
  app->SetVideoSink(Rec("win"));
  FakeVideoCall withWindow(app.get(), "c2");
  EXPECT_TRUE(withWindow.preview_);

  EXPECT_FALSE(noWindow.Camera(Picture(2, 2)));
  app->SetWebVideoViewer(1, false, true, false);
  EXPECT_FALSE(app->LocalVideoWanted());
  app->SetWebVideoViewer(2, true, true, false);
  EXPECT_TRUE(app->LocalVideoWanted());
  EXPECT_TRUE(noWindow.Camera(Picture(2, 2)));
  app->RemoveWebVideoViewer(2);
  EXPECT_FALSE(noWindow.Camera(Picture(2, 2)));
  EXPECT_EQ(Log(), (std::vector<std::string>{"win:c1:local:2"}));
}

TEST_F(VideoRoutingTest, RemotePicturesAreWantedWhileTheWindowOrAPageShowsThem) {
  // Headless and no page watching: nobody looks at the remote picture.
  EXPECT_FALSE(app->RemoteVideoWanted());
  app->SetWebVideoViewer(1, true, false, false);
  EXPECT_FALSE(app->RemoteVideoWanted());  // a page of the local picture only
  app->SetWebVideoViewer(2, false, true, false);
  EXPECT_TRUE(app->RemoteVideoWanted());
  app->RemoveWebVideoViewer(2);
  EXPECT_FALSE(app->RemoteVideoWanted());
  auto win = Rec("win");
  app->SetVideoSink(win);
  EXPECT_TRUE(app->RemoteVideoWanted());
  app->SetVideoSink(nullptr);
  EXPECT_FALSE(app->RemoteVideoWanted());
  app->RemoveWebVideoViewer(1);
  EXPECT_FALSE(app->RemoteVideoWanted());
}

TEST_F(VideoRoutingTest, ViewerChangesPublishTheDerivedStateOnlyWhenItChanges) {
  events->Drain();
  auto state = [&] { return nlohmann::json(app->WebVideoState()); };
  EXPECT_EQ(state(), (nlohmann::json{{"active", false}, {"local", false}, {"remote", false}, {"viewers", 0},
                                     {"hideWindow", false}}));

  // A viewer that wants nothing still counts.
  app->SetWebVideoViewer(7, false, false, false);
  auto evs = VideoEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ((*evs[0].Data)["viewers"], 1);
  EXPECT_EQ((*evs[0].Data)["active"], false);
  ASSERT_NE(evs[0].As<core::WebVideoState>(), nullptr);

  // The same again changes nothing; replacing it with a real wish does.
  app->SetWebVideoViewer(7, false, false, false);
  EXPECT_TRUE(VideoEvents().empty());
  app->SetWebVideoViewer(7, false, true, true);
  app->SetWebVideoViewer(8, false, true, false);
  EXPECT_TRUE(app->WebVideoState().HideWindow);
  VideoEvents();
  // The viewer without keepWindow goes: the window may stay shown.
  app->RemoveWebVideoViewer(8);
  evs = VideoEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(*evs[0].Data, (nlohmann::json{{"active", true}, {"local", false}, {"remote", true}, {"viewers", 1},
                                          {"hideWindow", false}}));
  // An unknown number publishes nothing.
  app->RemoveWebVideoViewer(99);
  EXPECT_TRUE(VideoEvents().empty());
  app->RemoveWebVideoViewer(7);
  EXPECT_EQ(app->WebVideoState(), core::WebVideoState{});
}

TEST_F(VideoRoutingTest, TransformsNormaliseAndPublishChangesOnly) {
  events->Drain();
  struct Case {
    const char* channel;
    int degrees;
    int remote, local;
  };
  for (const Case& c : {Case{"remote", 450, 90, 0}, Case{"", -90, 270, 0}, Case{"local", 100, 270, 90},
                        Case{"local", 359, 270, 270}, Case{"remote", -720, 0, 270}}) {
    auto r = app->SetVideoRotation(c.channel, c.degrees);
    ASSERT_TRUE(r) << c.channel << " " << c.degrees;
    EXPECT_EQ(r->Remote.Rotation, c.remote) << c.degrees;
    EXPECT_EQ(r->Local.Rotation, c.local) << c.degrees;
  }
  EXPECT_EQ(VideoEvents().size(), 5u);

  // The same value again: no event, the transforms still answered.
  auto same = app->SetVideoRotation("local", 270);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Local.Rotation, 270);
  EXPECT_TRUE(VideoEvents().empty());

  auto turned = app->RotateVideo("local");  // 270 + 90 wraps to 0
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->Local.Rotation, 0);
  auto mirrored = app->SetVideoMirror("", true);
  ASSERT_TRUE(mirrored);
  EXPECT_TRUE(mirrored->Remote.Mirror);
  EXPECT_FALSE(mirrored->Local.Mirror);
  auto evs = VideoEvents();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Name, "video.transform");
  EXPECT_EQ(*evs[1].Data, nlohmann::json(*mirrored));
  EXPECT_EQ(app->VideoTransforms(), *mirrored);
  EXPECT_EQ(nlohmann::json(app->State())["video"], nlohmann::json(*mirrored));

  for (const char* bad : {"both", "Remote", " local"}) {
    auto r = app->RotateVideo(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("未知通道: ") + bad + "（应为 remote/local）");
  }
  EXPECT_FALSE(app->SetVideoMirror("both", false));
  EXPECT_TRUE(VideoEvents().empty());
  EXPECT_EQ(app->VideoTransforms(), *mirrored);
}

TEST_F(VideoRoutingTest, CallSwitchesCheckTheCallThenTheEngine) {
  // Unknown call first, even with an engine installed.
  InstallTel();
  for (bool preview : {false, true}) {
    auto st = preview ? app->SetVideoPreview("nope", true) : app->SetVideoEnabled("nope", true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), core::ErrCallNotFound()));
  }
  Incoming("c1", "9000", true);
  ASSERT_TRUE(app->SetVideoEnabled("c1", false));
  ASSERT_TRUE(app->SetVideoPreview("c1", true));
  std::vector<std::string> switched;
  for (auto& op : tel->Ops())
    if (op.name.starts_with("SetVideo")) switched.push_back(op.name + ":" + op.callId + ":" + (op.flag ? "on" : "off"));
  EXPECT_EQ(switched, (std::vector<std::string>{"SetVideoEnabled:c1:off", "SetVideoPreview:c1:on"}));

  // The engine's refusal comes back unchanged.
  tel->Fail("SetVideoEnabled", core::ErrVideoUnsupported());
  auto st = app->SetVideoEnabled("c1", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), core::ErrVideoUnsupported()));

  // The engine's report of the new state reaches the call and the pages.
  events->Drain();
  core::VideoState vs;
  vs.Negotiated = vs.Enabled = true;
  vs.Width = 640;
  vs.Height = 480;
  app->OnVideoState("c1", vs);
  auto ev = events->WaitFor("call.video");
  ASSERT_TRUE(ev);
  EXPECT_EQ(app->GetCall("c1")->Video, vs);

  // A known call without an engine.
  app->SetTel(nullptr);
  st = app->SetVideoPreview("c1", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), core::ErrNoTelephony()));
}

// An engine whose video answers are set by the test.
class VideoTelephony : public FakeTelephony {
 public:
  bool supported = true, enabled = false, camera = true;
  bool VideoSupported() override { return supported; }
  bool VideoCallEnabled() override { return enabled; }
  bool CameraSupported() override { return camera; }
  bool IncomingHasVideo(const std::string& id) override { return id == "v"; }
  bool VideoActive(const std::string& id) override { return id == "v"; }
  std::vector<core::VideoDevice> VideoDevices() override { return {{"cam0", "Test pattern"}}; }
};

TEST_F(VideoRoutingTest, RelaysAnswerForAMissingEngineAndForwardOtherwise) {
  EXPECT_FALSE(app->VideoSupported());
  EXPECT_FALSE(app->VideoCallEnabled());
  EXPECT_FALSE(app->VideoUsable());
  EXPECT_FALSE(app->CameraSupported());
  EXPECT_FALSE(app->IncomingHasVideo("v"));
  EXPECT_FALSE(app->VideoActive("v"));
  EXPECT_TRUE(app->VideoDevices().empty());
  EXPECT_TRUE(base::Is(app->SetVideoCallEnabled(true).error(), core::ErrNoTelephony()));
  EXPECT_TRUE(base::Is(app->SetCamera("cam0").error(), core::ErrNoTelephony()));

  auto vt = std::make_shared<VideoTelephony>();
  vt->sink = app.get();
  app->SetTel(vt);
  EXPECT_TRUE(app->VideoSupported());
  EXPECT_FALSE(app->VideoUsable());  // video calls switched off
  vt->enabled = true;
  EXPECT_TRUE(app->VideoUsable());
  vt->supported = false;
  EXPECT_FALSE(app->VideoUsable());
  EXPECT_TRUE(app->CameraSupported());
  EXPECT_TRUE(app->IncomingHasVideo("v"));
  EXPECT_FALSE(app->VideoActive("a"));
  EXPECT_EQ(app->VideoDevices(), (std::vector<core::VideoDevice>{{"cam0", "Test pattern"}}));
  ASSERT_TRUE(app->SetCamera("cam0"));
  ASSERT_TRUE(app->SetVideoCallEnabled(false));
  auto ops = vt->Ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].name, "SetCamera");
  EXPECT_EQ(ops[0].arg, "cam0");
  EXPECT_EQ(ops[1].name, "SetVideoCallEnabled");
  EXPECT_FALSE(ops[1].flag);
  app->SetTel(nullptr);
}

// What the desktop window does with a frame (it is built with the GUI): it
// notes the remote picture's size, turns and mirrors the picture on the
// calling thread as its channel's transform says, keeps the newest picture
// of each channel and asks for one draw per channel until that draw ran.
class WindowReceiver : public core::VideoSink {
 public:
  explicit WindowReceiver(core::App& app) : app_(app) {}
  void OnVideoFrame(const std::string& callId, bool local, const RGBAImagePtr& frame) override {
    if (!frame) return;
    std::lock_guard lk(mu_);
    if (!local) remoteSize = {frame->Width, frame->Height};
    auto tx = app_.VideoTransforms();
    latest[local] = {callId, core::TransformImage(frame, local ? tx.Local : tx.Remote)};
    if (!drawPending[local]) {
      drawPending[local] = true;
      ++drawsPosted;
    }
  }
  // The GUI thread's draw of a channel.
  RGBAImagePtr Draw(bool local) {
    std::lock_guard lk(mu_);
    drawPending[local] = false;
    return latest[local].second;
  }
  std::mutex mu_;
  std::pair<int, int> remoteSize{0, 0};
  std::map<bool, std::pair<std::string, RGBAImagePtr>> latest;
  std::map<bool, bool> drawPending;
  int drawsPosted = 0;

 private:
  core::App& app_;
};

// Pixel (x, y) as the four bytes of a picture filled with x + 10 * y.
std::uint8_t At(const RGBAImage& img, int x, int y) { return img.Pix[static_cast<std::size_t>(y * img.Stride + x * 4)]; }

TEST_F(VideoRoutingTest, WindowReceiverTurnsAndMirrorsItsChannelAndKeepsTheNewest) {
  auto win = std::make_shared<WindowReceiver>(*app);
  app->SetVideoSink(win);
  FakeVideoCall call(app.get(), "c1");
  ASSERT_TRUE(call.preview_);
  // A 3 x 2 picture whose pixel value names its place.
  auto pic = Picture(3, 2);
  auto* m = const_cast<RGBAImage*>(pic.get());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) std::fill_n(m->Pix.begin() + y * m->Stride + x * 4, 4, std::uint8_t(x + 10 * y));

  ASSERT_TRUE(app->SetVideoRotation("remote", 90));
  ASSERT_TRUE(app->SetVideoMirror("local", true));
  call.Remote(nullptr);  // ignored
  call.Remote(pic);
  call.Camera(pic);
  call.Remote(Picture(5, 5));  // replaces the remote picture not drawn yet
  EXPECT_EQ(win->drawsPosted, 2);
  EXPECT_EQ(win->remoteSize, (std::pair<int, int>{5, 5}));
  EXPECT_EQ(win->Draw(false)->Width, 5);

  call.Remote(pic);
  EXPECT_EQ(win->drawsPosted, 3);
  auto turned = win->Draw(false);
  ASSERT_EQ(turned->Width, 2);
  ASSERT_EQ(turned->Height, 3);
  // Clockwise: the bottom-left source pixel (0,1) is now top-left.
  EXPECT_EQ(At(*turned, 0, 0), 10);
  EXPECT_EQ(At(*turned, 1, 0), 0);
  EXPECT_EQ(At(*turned, 0, 2), 12);
  auto mirrored = win->Draw(true);
  ASSERT_EQ(mirrored->Width, 3);
  EXPECT_EQ(At(*mirrored, 0, 0), 2);
  EXPECT_EQ(At(*mirrored, 2, 1), 10);
  // The producer's picture is never changed.
  EXPECT_EQ(At(*pic, 0, 0), 0);
  EXPECT_EQ(At(*pic, 2, 1), 12);
}

TEST(TransformImage, EveryQuarterTurnAndMirrorMapsTheCorners) {
  auto pic = std::make_shared<RGBAImage>();
  pic->Width = 3;
  pic->Height = 2;
  pic->Stride = 16;  // padded rows
  pic->Pix.assign(32, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) std::fill_n(pic->Pix.begin() + y * 16 + x * 4, 4, std::uint8_t(x + 10 * y));
  struct Case {
    int rotation;
    bool mirror;
    int w, h;
    std::vector<int> rows;  // the output's values, row by row
  };
  for (const Case& c : {Case{0, false, 3, 2, {0, 1, 2, 10, 11, 12}}, Case{90, false, 2, 3, {10, 0, 11, 1, 12, 2}},
                        Case{180, false, 3, 2, {12, 11, 10, 2, 1, 0}}, Case{270, false, 2, 3, {2, 12, 1, 11, 0, 10}},
                        Case{0, true, 3, 2, {2, 1, 0, 12, 11, 10}}, Case{90, true, 2, 3, {0, 10, 1, 11, 2, 12}}}) {
    auto out = core::TransformImage(pic, core::VideoTransform{c.rotation, c.mirror});
    ASSERT_EQ(out->Width, c.w) << c.rotation;
    ASSERT_EQ(out->Height, c.h) << c.rotation;
    std::vector<int> got;
    for (int y = 0; y < out->Height; ++y)
      for (int x = 0; x < out->Width; ++x) got.push_back(At(*out, x, y));
    EXPECT_EQ(got, c.rows) << c.rotation << " mirror " << c.mirror;
  }
  EXPECT_EQ(core::TransformImage(pic, {}), pic);  // nothing to do: the same picture
  auto shortPic = std::make_shared<RGBAImage>(*pic);
  shortPic->Pix.resize(20);  // rows missing: handed back untouched
  EXPECT_EQ(core::TransformImage(shortPic, {90, false}), shortPic);
  EXPECT_EQ(core::TransformImage(nullptr, {90, false}), nullptr);
}

}  // namespace
}  // namespace coretest
