#pragma once
// The video window's controller: the remote picture with the local preview,
// rotation and mirror of either picture, fullscreen, pinning on top, the
// position lock and the saved position. It is the App's primary video sink:
// frames reach it on media tasks (OnVideoFrame through its sink gate), are
// transformed there and handed to the UI thread through one slot per
// stream, so that at most one render per stream waits.
//
// Threads: the UI thread, except the sink gate's frames. The gate closes
// and the queued renders are dropped in the destructor, before the window
// goes.

#include <QPoint>
#include <QSize>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/app/post.h"

class QWidget;

namespace ui {

class NativeWindows;
class videoSurface;
struct frameRef;

class VideoWindow final : public CallVideo {
 public:
  VideoWindow(const Services& svc, GuiState& state, EventRoutes& events, NativeWindows& native);
  ~VideoWindow();
  VideoWindow(const VideoWindow&) = delete;
  VideoWindow& operator=(const VideoWindow&) = delete;

  // After the windows are built: follows the user's moves of the window.
  void start();

  // ---- the call and the events it follows ----
  // A call rings in: video on, preview on, nothing negotiated yet.
  void onIncomingCall();
  // A video call is dialled: video and preview on.
  void onVideoDial() override;
  // "call.video" of the active call.
  void onCallVideo(const core::Call& call);
  // "video.web": a web page subscribes to the pictures (the window hides).
  void onWebVideo(const nlohmann::json& d);
  // The web pages' state at start.
  void setWebVideo(bool hide) { webVideoOn_ = hide; }
  void applyVideoTransforms(int remoteRot, bool remoteMirror, int localRot, bool localMirror);
  // The call's end: every flag back, the window hidden.
  void resetVideoUI();
  void applyLocalVideoVisibility();
  // The call panel's video button.
  void setVideoEnabled(bool on) override;

  // ---- what it shows (tests, benchmarks) ----
  QWidget* videoWindow() const override { return videoW_; }
  bool videoOn() const override { return videoOn_; }
  bool callHasVideo() const override { return callHasVideo_; }
  bool videoLocked() const;
  // Frames drawn since start, per stream.
  long long videoRenders(bool local) const { return local ? localRenders_ : remoteRenders_; }

 private:
  class sinkGate;
  void callSwitched();
  void OnVideoFrame(const std::string& callId, bool local, const core::RGBAImagePtr& frame);
  void renderVideoFrame(bool local);
  void ensureVideoWindow();
  bool wantVideoWindow() const;
  void syncVideoWindow();
  void showVideoWindow();
  void hideVideoWindow();
  void toggleLocalPreview();
  void toggleVideoFullscreen();
  void setVideoFullscreen(bool on);
  void applyVideoSize(int w, int h);
  void resizeVideoWindowForRotation(int oldRot, int newRot);
  void rotateVideoRemote();
  void mirrorVideoRemote();
  void rotateVideoLocal();
  void mirrorVideoLocal();
  void videoTransformCall(const base::Result<core::VideoTransforms>& r);
  void applyVideoTransformButtons();
  void toggleVideoTopmost();
  void applyVideoTopmost();
  void toggleVideoLock();
  void applyVideoLock();
  void applyVideoLock(bool locked);
  void placeVideoWindowAtSaved();
  void placeVideoWindowIfNeeded();
  void onVideoWindowUserMoved(int x, int y);

  const Services& svc_;
  GuiState& state_;
  NativeWindows& native_;
  PostTarget posts_;  // this window's renders and moves
  std::shared_ptr<sinkGate> gate_;  // the App's primary video sink

  // the window, created once and kept until the controller goes
  QWidget* videoW_ = nullptr;
  videoSurface* videoSurface_ = nullptr;

  // the call's video, as the events tell it
  bool videoOn_ = true;
  bool previewOn_ = true;
  bool callHasVideo_ = false;
  bool callSending_ = false;
  bool remoteHasVideo_ = false;
  bool localVideoEver_ = false;
  bool webVideoOn_ = false;

  bool videoSized_ = false;
  int videoSizedW_ = 0, videoSizedH_ = 0;
  bool videoFullscreen_ = false;
  QSize normalSize_;  // the window before full screen
  QPoint normalAt_;
  bool videoTopmost_ = false;
  bool videoShown_ = false;
  // Written by the media tasks (OnVideoFrame) and the UI thread.
  std::atomic<std::shared_ptr<const frameRef>> remoteFrame_, localFrame_;
  std::atomic<bool> remotePending_{false}, localPending_{false};
  std::atomic<int> remoteSrcW_{0}, remoteSrcH_{0};
  std::atomic<int> remoteRot_{0}, localRot_{0};
  std::atomic<bool> remoteMirror_{false}, localMirror_{false};
  long long remoteRenders_ = 0, localRenders_ = 0;
};

}  // namespace ui
