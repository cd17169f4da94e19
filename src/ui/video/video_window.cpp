// The video window's controller (video_window.h).

#include "ui/video/video_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "core/app.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/kit/buttons.h"
#include "ui/kit/icons.h"
#include "ui/native/native_windows.h"
#include "ui/app/post.h"
#include "ui/video/video_surface.h"

namespace ui {

using namespace detail;

namespace {

constexpr const char* kVideoTitle = "视频通话";

// The toolkit window of the video call; closing it means "stop sending video".
class videoToplevel : public QWidget {
 public:
  explicit videoToplevel(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
};

const char* boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

// What the App's media tasks call: the controller while it lives, nothing
// once it is gone. The lock keeps the controller alive for one frame's hand-over.
class VideoWindow::sinkGate final : public core::VideoSink {
 public:
  explicit sinkGate(VideoWindow* owner) : app_(owner) {}
  void OnVideoFrame(const std::string& callId, bool local, const core::RGBAImagePtr& frame) override {
    std::lock_guard l(mu_);
    if (app_) app_->OnVideoFrame(callId, local, frame);
  }
  void close() {
    std::lock_guard l(mu_);
    app_ = nullptr;
  }

 private:
  std::mutex mu_;
  VideoWindow* app_;
};

VideoWindow::VideoWindow(const Services& svc, GuiState& state, EventRoutes& events, NativeWindows& native)
    : svc_(svc), state_(state), native_(native) {
  if (auto* cfg = svc_.cfg.get()) videoTopmost_ = cfg->UI.VideoTopmost;
  if (auto* core = svc_.app()) {
    gate_ = std::make_shared<sinkGate>(this);
    core->SetVideoSink(gate_);
  }
  state_.callSwitched.subscribe([this](int) { callSwitched(); });
  state_.callUpdated.subscribe([this](const std::string& event) {
    if (event == "call.video" && state_.call().call) onCallVideo(*state_.call().call);
  });
  events.route("video.web", [this](const nlohmann::json& d) { onWebVideo(d); });
  events.route("video.transform", [this](const nlohmann::json& d) {
    if (!d.is_object()) return;
    try {
      auto t = d.get<core::VideoTransforms>();
      applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
    } catch (const nlohmann::json::exception&) {
    }
  });
}

// A call rings in with video and preview on; at its end every flag goes
// back; the local preview follows each state.
void VideoWindow::callSwitched() {
  const int state = state_.call().state;
  if (state == kIncoming) onIncomingCall();
  if (state == kIdle) resetVideoUI();
  applyLocalVideoVisibility();
}

VideoWindow::~VideoWindow() {
  // No frame reaches the controller from now, and the renders and moves
  // still queued for it are dropped with its receiver.
  if (gate_) gate_->close();
  native_.SetVideoWindowMoveHook({});
  posts_.close();
  delete videoW_;
}

void VideoWindow::start() {
  native_.SetVideoWindowMoveHook([this](int x, int y) { posts_.post([this, x, y] { onVideoWindowUserMoved(x, y); }); });
}

// ---- the call and the events it follows ----

void VideoWindow::onIncomingCall() {
  videoOn_ = previewOn_ = true;
  callHasVideo_ = callSending_ = remoteHasVideo_ = localVideoEver_ = videoSized_ = false;
}

void VideoWindow::onVideoDial() { videoOn_ = previewOn_ = true; }

void VideoWindow::onCallVideo(const core::Call& call) {
  videoOn_ = call.Video.Enabled;
  previewOn_ = call.Video.PreviewOn;
  callHasVideo_ = call.Video.Negotiated;
  callSending_ = call.Video.Sending;
  state_.videoSwitched.publish();
  applyLocalVideoVisibility();
  if (callHasVideo_ || callSending_) ensureVideoWindow();
  syncVideoWindow();
}

void VideoWindow::onWebVideo(const nlohmann::json& d) {
  auto hide = optFlag(d, "hideWindow");
  if (!hide || *hide == webVideoOn_) return;
  webVideoOn_ = *hide;
  logx::Info("网页视频订阅状态变化", {{"active", flag(d, "active")},
                                     {"hideWindow", *hide},
                                     {"local", flag(d, "local")},
                                     {"remote", flag(d, "remote")},
                                     {"viewers", d.is_object() && d.contains("viewers") && d["viewers"].is_number_integer()
                                                     ? d["viewers"].get<int>()
                                                     : 0}});
  syncVideoWindow();
}

// ---- frames ----

void VideoWindow::OnVideoFrame(const std::string& callId, bool local, const core::RGBAImagePtr& frame) {
  if (!frame) return;
  core::RGBAImagePtr img;
  if (local) {
    img = transformFrame(frame, localRot_.load(), localMirror_.load());
  } else {
    remoteSrcW_.store(frame->Width);
    remoteSrcH_.store(frame->Height);
    img = transformFrame(frame, remoteRot_.load(), remoteMirror_.load());
  }
  if (!img || !imageUsable(img.get())) return;  // a broken frame is dropped, the last picture stays
  auto ref = std::make_shared<const frameRef>(frameRef{callId, std::move(img)});
  (local ? localFrame_ : remoteFrame_).store(std::move(ref));
  auto& pending = local ? localPending_ : remotePending_;
  bool expected = false;
  if (!pending.compare_exchange_strong(expected, true)) return;  // the queued render takes the newest
  posts_.post([this, local] {
    (local ? localPending_ : remotePending_).store(false);
    renderVideoFrame(local);
  });
}

void VideoWindow::renderVideoFrame(bool local) {
  // The window is made with the first frame.
  if (!videoSurface_ || !videoW_) ensureVideoWindow();
  if (!videoSurface_ || !videoW_) return;
  // Only the active call's newest frame, while no web page shows the video.
  FrameRefPtr f = (local ? localFrame_ : remoteFrame_).load();
  if (!f || !f->img || f->callID != state_.call().id || webVideoOn_) return;
  const int w = f->img->Width, h = f->img->Height;
  auto* s = videoSurface_;
  if (local) {
    // The local preview: its first frame is logged; drawn only while the preview is on.
    if (!localVideoEver_) {
      localVideoEver_ = true;
      logx::Info("本地视频首帧已到达界面", {{"callId", f->callID}, {"size", imgSize(f)}});
    }
    if (!(videoOn_ && callSending_ && previewOn_)) return;
    bool resized = w != s->localW || h != s->localH;
    if (resized) {
      s->localW = w;
      s->localH = h;
    }
    if (s->ringFull) applyVideoSize(w, h);
    s->local->setImage(f->img);
    s->local->show();
    s->border->setVisible(!s->ringFull);
    s->local->update();
    s->border->update();
    if (resized) s->refresh();
    ++localRenders_;
    return;
  }
  // The remote picture, only while talking.
  if (!videoOn_) return;
  if (state_.call().state != kTalking) {
    s->remote->hide();
    return;
  }
  s->remote->setImage(f->img);
  s->remote->show();
  s->remote->update();
  applyVideoSize(w, h);
  ++remoteRenders_;
  if (!remoteHasVideo_) {
    remoteHasVideo_ = true;
    logx::Info("远端视频首帧已到达界面", {{"callId", f->callID}, {"size", imgSize(f)}});
    applyLocalVideoVisibility();
    syncVideoWindow();
  }
}

// ---- the window ----

void VideoWindow::ensureVideoWindow() {
  if (videoW_) return;
  auto* win = new videoToplevel([this] { setVideoEnabled(false); });  // closing it turns video off
  win->setWindowTitle(q(kVideoTitle));
  win->setWindowIcon(toQIcon(icons().videoGreen));
  // The picture surface and its buttons.
  auto* s = newVideoSurface([this] { toggleVideoFullscreen(); });
  s->toggleBtn->SetOnTap([this] { toggleLocalPreview(); });
  s->rotateRemoteBtn->SetOnTap([this] { rotateVideoRemote(); });
  s->mirrorRemoteBtn->SetOnTap([this] { mirrorVideoRemote(); });
  s->rotateLocalBtn->SetOnTap([this] { rotateVideoLocal(); });
  s->mirrorLocalBtn->SetOnTap([this] { mirrorVideoLocal(); });
  s->pinBtn->SetOnTap([this] { toggleVideoTopmost(); });
  s->lockBtn->SetOnTap([this] { toggleVideoLock(); });
  videoW_ = win;
  videoSurface_ = s;
  // The stored rotation and mirror.
  if (auto* core = svc_.app()) {
    auto t = core->VideoTransforms();
    applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
  }
  auto* lay = new QVBoxLayout(win);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  lay->addWidget(s);
  win->resize(640, 480);
  // Stay on top, lock and preview as they were set.
  applyVideoTopmost();
  applyVideoLock();
  applyLocalVideoVisibility();
}

bool VideoWindow::wantVideoWindow() const {
  if (webVideoOn_ || !videoOn_ || state_.call().id.empty()) return false;
  return (callSending_ && previewOn_) || (state_.call().state == kTalking && callHasVideo_ && remoteHasVideo_);
}

void VideoWindow::syncVideoWindow() {
  if (wantVideoWindow()) {
    showVideoWindow();
    return;
  }
  if (webVideoOn_ && videoOn_ && !state_.call().id.empty() && (callSending_ || callHasVideo_)) {
    logx::Info("视频窗口不显示：有网页正在订阅画面（在网页上取消订阅或关掉该页面即可恢复）",
               {{"callSending", callSending_}, {"callHasVideo", callHasVideo_}, {"remoteHasVideo", remoteHasVideo_}});
  }
  hideVideoWindow();
}

void VideoWindow::showVideoWindow() {
  if (!wantVideoWindow()) return;
  ensureVideoWindow();
  if (!videoW_) return;
  // The caller display of the panel (number and name as the panel shows them).
  const auto& call = state_.call().call;
  std::string text = call ? svc_.callDisplay(call).text : state_.call().id;
  videoW_->setWindowTitle(q(videoWindowTitle(text)));
  // Raised only when it was hidden before.
  bool was = videoShown_;
  videoW_->show();
  if (!was) native_.raiseVideoWindow(videoW_, videoTopmost_);
  videoShown_ = true;
  // The saved place, stay on top and lock.
  placeVideoWindowAtSaved();
  if (videoTopmost_) native_.setVideoWindowTopmost(videoW_, true);
  native_.setVideoWindowLock(videoW_, native_.videoWindowLocked());
}

void VideoWindow::hideVideoWindow() {
  if (!videoW_) return;
  if (videoFullscreen_) setVideoFullscreen(false);
  videoW_->hide();
  videoShown_ = false;
  if (auto* s = videoSurface_) {
    s->remote->hide();
    s->local->hide();
    s->border->hide();
    s->remote->setImage(nullptr);
    s->local->setImage(nullptr);
    s->remote->update();
    s->local->update();
    s->border->update();
  }
  videoSized_ = false;
}

// ---- video on/off and the preview ----

void VideoWindow::setVideoEnabled(bool on) {
  if (state_.call().id.empty()) return;
  if (auto* core = svc_.app()) {
    if (auto st = core->SetVideoEnabled(state_.call().id, on); !st) {
      logx::Warn("切换视频开关失败", {{"err", st.error()}});
      return;
    }
  }
  videoOn_ = on;
  state_.videoSwitched.publish();
  applyLocalVideoVisibility();
  syncVideoWindow();
}

void VideoWindow::toggleLocalPreview() {
  if (state_.call().id.empty()) return;
  if (auto* core = svc_.app()) {
    if (auto st = core->SetVideoPreview(state_.call().id, !previewOn_); !st) {
      logx::Warn("切换本地回显失败", {{"err", st.error()}});
      return;
    }
  }
  previewOn_ = !previewOn_;
  applyLocalVideoVisibility();
  syncVideoWindow();
}

void VideoWindow::applyLocalVideoVisibility() {
  auto* s = videoSurface_;
  if (!s) return;
  // The preview and its buttons only while the call sends video.
  bool preview = videoOn_ && callSending_ && previewOn_;
  bool controls = videoOn_ && callSending_;
  s->local->setVisible(preview);
  s->toggleBtn->setVisible(controls);
  s->rotateLocalBtn->setVisible(controls);
  s->mirrorLocalBtn->setVisible(controls);
  s->toggleBtn->SetIcon(previewOn_ ? icons().videoOn : icons().videoOff);
  // Before talking the preview fills the window (the ringing screen).
  bool full = previewOn_ && state_.call().state != kTalking && videoOn_ && callSending_;
  s->border->setVisible(preview && !full);
  if (full != s->ringFull) {
    s->ringFull = full;
    s->refresh();
  }
  s->refresh();
  s->local->update();
  s->border->update();
  s->toggleBtn->update();
}

// ---- fullscreen and size ----

void VideoWindow::toggleVideoFullscreen() { setVideoFullscreen(!videoFullscreen_); }

void VideoWindow::setVideoFullscreen(bool on) {
  if (!videoW_) return;
  const bool was = videoFullscreen_;
  if (on && !was) {
    // The size and place to come back to (the frame's corner, native pixels).
    const double s = videoW_->devicePixelRatioF();
    const QPoint at = videoW_->frameGeometry().topLeft();
    normalSize_ = videoW_->size();
    normalAt_ = QPoint(int(at.x() * s), int(at.y() * s));
  }
  native_.suspendVideoWindowLockClamp();
  if (on)
    videoW_->setWindowState(videoW_->windowState() | Qt::WindowFullScreen);
  else
    videoW_->setWindowState(videoW_->windowState() & ~Qt::WindowFullScreen);
  native_.resumeVideoWindowLockClamp();
  videoFullscreen_ = on;
  if (!on && was && normalSize_.isValid()) {
    // The window manager may leave a window that cannot be moved or resized
    // by the user (locked) at the screen's size: back to what it was.
    videoW_->resize(normalSize_);
    native_.moveVideoWindowToSaved(videoW_, normalAt_.x(), normalAt_.y());
  }
  logx::Info("视频窗口全屏切换", {{"fullscreen", on}});
}

void VideoWindow::applyVideoSize(int w, int h) {
  if (!videoW_ || w <= 0 || h <= 0) return;
  if (videoSized_ && videoSizedW_ == w && videoSizedH_ == h) return;
  QSize fit = videoFitSize(w, h);
  if (!videoFullscreen_) videoW_->resize(fit);
  placeVideoWindowIfNeeded();
  videoSized_ = true;
  videoSizedW_ = w;
  videoSizedH_ = h;
  logx::Info("视频窗口尺寸已按原视频设置", {{"remote", w},
                                             {"x", h},
                                             {"window", fit.width()},
                                             {"x", fit.height()},
                                             {"max", 640},
                                             {"x", 640}});
}

void VideoWindow::resizeVideoWindowForRotation(int oldRot, int newRot) {
  if (!videoW_) return;
  int srcW = remoteSrcW_.load(), srcH = remoteSrcH_.load();
  int nw, nh;
  if (srcW > 0 && srcH > 0) {
    float s = std::min(640.0f / float(srcW), 640.0f / float(srcH));
    bool turned = newRot % 180 != 0;
    nw = int(float(turned ? srcH : srcW) * s);
    nh = int(float(turned ? srcW : srcH) * s);
  } else {
    int W = videoW_->width(), H = videoW_->height();
    bool same = (oldRot / 90) % 2 == (newRot / 90) % 2;
    nw = same ? W : H;
    nh = same ? H : W;
  }
  if (nw <= 0 || nh <= 0) return;
  logx::Info("旋转后调整视频窗口形状", {{"rot", newRot}, {"window", nw}, {"x", nh}});
  if (!videoFullscreen_) videoW_->resize(nw, nh);
  placeVideoWindowIfNeeded();
}

// ---- placement ----

void VideoWindow::placeVideoWindowIfNeeded() {
  if (!videoW_) return;
  if (auto* cfg = svc_.cfg.get(); cfg && cfg->UI.VideoWindow.Moved) return;
  native_.placeVideoWindow(videoW_);
}

void VideoWindow::placeVideoWindowAtSaved() {
  if (!videoW_) return;
  const auto saved = svc_.cfg.get() ? svc_.cfg.get()->UI.VideoWindow : config::WindowPlacement{};
  if (!saved.Moved) {
    placeVideoWindowIfNeeded();
    return;
  }
  double s = videoW_->devicePixelRatioF();
  ScreenArea screen = native_.screenBounds();
  if (screen.width > 0 && screen.height > 0 &&
      !windowPosUsable(saved.X, saved.Y, int(videoW_->width() * s), int(videoW_->height() * s), screen.x, screen.y,
                       screen.width, screen.height)) {
    logx::Info("视频窗口保存的位置已不在屏幕上，回退默认摆放", {{"x", saved.X}, {"y", saved.Y}});
    native_.placeVideoWindow(videoW_);
    return;
  }
  // Partly outside (another scale, a smaller screen): wholly inside again.
  QSize outer = videoW_->frameGeometry().size();
  ScreenPos at = fitInside(saved.X, saved.Y, int(outer.width() * s), int(outer.height() * s), native_.workArea());
  native_.moveVideoWindowToSaved(videoW_, at.x, at.y);
}

void VideoWindow::onVideoWindowUserMoved(int x, int y) {
  if (auto* cfg = svc_.cfg.get(); cfg && cfg->UI.VideoWindow.Moved && cfg->UI.VideoWindow.X == x && cfg->UI.VideoWindow.Y == y)
    return;
  svc_.persistConfig([x, y](config::Config& c) { c.UI.VideoWindow = config::WindowPlacement{true, x, y}; });
  logx::Info("视频窗口位置已保存", {{"x", x}, {"y", y}});
}

// ---- transforms ----

void VideoWindow::videoTransformCall(const base::Result<core::VideoTransforms>& r) {
  if (!r) logx::Warn("切换画面旋转/镜像失败", {{"err", r.error()}});
}

void VideoWindow::rotateVideoRemote() {
  if (auto* core = svc_.app()) videoTransformCall(core->RotateVideo("remote"));
}
void VideoWindow::mirrorVideoRemote() {
  if (auto* core = svc_.app()) videoTransformCall(core->SetVideoMirror("remote", !remoteMirror_.load()));
}
void VideoWindow::rotateVideoLocal() {
  if (auto* core = svc_.app()) videoTransformCall(core->RotateVideo("local"));
}
void VideoWindow::mirrorVideoLocal() {
  if (auto* core = svc_.app()) videoTransformCall(core->SetVideoMirror("local", !localMirror_.load()));
}

void VideoWindow::applyVideoTransforms(int remoteRot, bool remoteMirror, int localRot, bool localMirror) {
  int oldRR = remoteRot_.exchange(remoteRot), oldLR = localRot_.exchange(localRot);
  bool oldRM = remoteMirror_.exchange(remoteMirror), oldLM = localMirror_.exchange(localMirror);
  // Logged only on a change.
  if (oldRR != remoteRot || oldRM != remoteMirror || oldLR != localRot || oldLM != localMirror) {
    logx::Info("画面旋转/镜像已更新", {{"远端", fmt::format("旋转{}° 镜像{}", remoteRot, boolText(remoteMirror))},
                                       {"本地", fmt::format("旋转{}° 镜像{}", localRot, boolText(localMirror))}});
  }
  applyVideoTransformButtons();
  // The local transforms are kept in the settings.
  if (auto* cfg = svc_.cfg.get();
      cfg && (cfg->UI.LocalPreviewRotation != localRot || cfg->UI.LocalPreviewMirror != localMirror)) {
    svc_.persistConfig([localRot, localMirror](config::Config& c) {
      c.UI.LocalPreviewRotation = localRot;
      c.UI.LocalPreviewMirror = localMirror;
    });
    logx::Info("本地回显旋转/镜像已保存", {{"rotation", localRot}, {"mirror", localMirror}});
  }
  // A new remote rotation resizes the window to the turned picture.
  if (oldRR != remoteRot) resizeVideoWindowForRotation(oldRR, remoteRot);
  if (videoSurface_) videoSurface_->refresh();
}

void VideoWindow::applyVideoTransformButtons() {
  auto* s = videoSurface_;
  if (!s) return;
  auto colour = [](CompactButton* b, bool on) {
    b->SetBg(on ? kVideoBtnOn : kVideoBtnBg);
    b->update();
  };
  colour(s->rotateRemoteBtn, remoteRot_.load() != 0);
  colour(s->mirrorRemoteBtn, remoteMirror_.load());
  colour(s->rotateLocalBtn, localRot_.load() != 0);
  colour(s->mirrorLocalBtn, localMirror_.load());
}

// ---- pin and lock ----

void VideoWindow::toggleVideoTopmost() {
  videoTopmost_ = !videoTopmost_;
  applyVideoTopmost();
  if (auto* cfg = svc_.cfg.get(); cfg && cfg->UI.VideoTopmost != videoTopmost_) {
    bool on = videoTopmost_;
    svc_.persistConfig([on](config::Config& c) { c.UI.VideoTopmost = on; });
  }
  logx::Info("视频窗口置顶切换", {{"topmost", videoTopmost_}});
}

void VideoWindow::applyVideoTopmost() {
  if (!videoW_) return;
  native_.setVideoWindowTopmost(videoW_, videoTopmost_);
  if (videoSurface_) {
    videoSurface_->pinBtn->SetBg(videoTopmost_ ? kVideoBtnOn : kVideoBtnBg);
    videoSurface_->pinBtn->update();
  }
}

bool VideoWindow::videoLocked() const { return native_.videoWindowLocked(); }

void VideoWindow::toggleVideoLock() {
  applyVideoLock(!videoLocked());
  logx::Info("视频窗口锁定切换", {{"locked", videoLocked()}});
}

void VideoWindow::applyVideoLock() { applyVideoLock(videoLocked()); }

void VideoWindow::applyVideoLock(bool locked) {
  // Without a window the lock is only kept, for the window to come.
  native_.setVideoWindowLock(videoW_, locked);
  if (!videoW_) return;
  if (videoSurface_) {
    videoSurface_->lockBtn->SetIcon(locked ? icons().lock : icons().unlock);
    videoSurface_->lockBtn->SetBg(locked ? kVideoBtnOn : kVideoBtnBg);
    videoSurface_->lockBtn->update();
  }
}

// ---- the call's end ----

void VideoWindow::resetVideoUI() {
  // The video flags as for a new call.
  videoOn_ = callHasVideo_ = callSending_ = remoteHasVideo_ = localVideoEver_ = videoSized_ = false;
  previewOn_ = true;
  // No frame of the old call is drawn again.
  remoteFrame_.store(nullptr);
  localFrame_.store(nullptr);
  hideVideoWindow();
  // The call panel's video button shows video off.
  state_.videoSwitched.publish();
}

}  // namespace ui
