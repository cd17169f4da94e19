// Video in calls: the phone's video settings, the Telephony operations about
// video, and the video engine of a call once it exists (start with its
// frame sink, camera and switches, state reports to the App, close).
//
// The engines themselves are made by the outgoing call and by the handling
// of an incoming offer; the media (RTP, codecs, camera, decoding) are the
// engine's.

#include <fmt/format.h>

#include "core/errors.h"
#include "logx/log.h"
#include "sip/phone.h"
#include "video/camera.h"
#include "video/engine.h"

namespace sip {

namespace {

// The engine's pictures as the App's receivers take them: each frame
// becomes an RGBA image of its own (the pixels are moved, not copied),
// tagged with the call's id.
class callFrameSink final : public video::FrameSink {
 public:
  explicit callFrameSink(Phone::videoFrameFn fn) : fn_(std::move(fn)) {}
  void OnFrame(bool local, video::Frame frame) override {
    auto img = std::make_shared<core::RGBAImage>();
    img->Width = frame.W;
    img->Height = frame.H;
    img->Stride = frame.Stride;
    img->Pix = std::move(frame.Pix);
    fn_(local, img);
  }

 private:
  Phone::videoFrameFn fn_;
};

}  // namespace

void setVideoFrameSink(video::VideoEngine& engine, Phone::videoFrameFn fn) {
  engine.SetFrameSink(fn ? std::make_shared<callFrameSink>(std::move(fn)) : nullptr);
}

// ---- settings ----

void Phone::SetVideoConfig(const config::VideoConfig& video) {
  std::unique_lock l(videoMu_);
  videoCfg_ = video;
}

config::VideoConfig Phone::videoConfig() {
  std::shared_lock l(videoMu_);
  return videoCfg_;
}

bool Phone::VideoCallEnabled() { return videoConfig().Enabled(); }

bool Phone::cameraUsable() { return videoConfig().CameraUsable(); }

base::Status Phone::SetVideoCallEnabled(bool on) {
  {
    std::unique_lock l(videoMu_);
    videoCfg_.Disabled = !on;
  }
  logx::Info("视频通话总开关已切换", {{"enabled", on}});
  return base::Ok();
}

base::Status Phone::SetCamera(const std::string& cameraId) {
  {
    std::unique_lock l(videoMu_);
    videoCfg_.CameraID = cameraId;
  }
  logx::Info("摄像头已切换", {{"id", cameraId}});
  return base::Ok();
}

bool Phone::VideoSupported() { return true; }
bool Phone::CameraSupported() { return true; }

std::vector<core::VideoDevice> Phone::VideoDevices() {
  // The camera list ends with the built-in test pattern; a failed device
  // scan is logged by the camera code and leaves the pattern alone.
  std::vector<core::VideoDevice> out;
  for (auto& c : video::ListCameras()) out.push_back({c.ID, c.Name});
  return out;
}

// ---- per call ----

std::shared_ptr<video::VideoEngine> Phone::videoOf(const callPtr& call) {
  std::lock_guard l(call->videoMu);
  return call->video;
}

bool Phone::IncomingHasVideo(const std::string& callId) {
  auto call = getCall(callId);
  if (!call || !call->offer || !call->offer->Has("video")) return false;
  return videoOf(call) != nullptr;
}

bool Phone::VideoActive(const std::string& callId) {
  auto call = getCall(callId);
  if (!call) return false;
  auto v = videoOf(call);
  return v && v->Available() && v->IsEnabled();
}

base::Status Phone::SetVideoEnabled(const std::string& callId, bool on) {
  auto call = getCall(callId);
  if (!call) return base::Fail(core::ErrCallNotFound());
  auto v = videoOf(call);
  if (!v) return base::Fail(VideoSupported() ? core::ErrCallWithoutVideo() : core::ErrVideoUnsupported());
  v->SetEnabled(on);
  notifyVideoState(call);
  return base::Ok();
}

base::Status Phone::SetVideoPreview(const std::string& callId, bool on) {
  auto call = getCall(callId);
  if (!call) return base::Fail(core::ErrCallNotFound());
  auto v = videoOf(call);
  if (!v) return base::Fail(VideoSupported() ? core::ErrCallWithoutVideo() : core::ErrVideoUnsupported());
  v->SetVideoPreview(on);
  notifyVideoState(call);
  return base::Ok();
}

// ---- the engine of a call ----

Phone::videoFrameFn Phone::videoSinkFor(const std::string& callId) {
  auto* source = dynamic_cast<core::VideoSinkSource*>(sink_.get());
  if (!source) return nullptr;
  auto out = source->VideoFrameSink();
  if (!out) return nullptr;
  return [out, callId](bool local, const core::RGBAImagePtr& frame) { out->OnVideoFrame(callId, local, frame); };
}

base::Result<std::shared_ptr<video::VideoEngine>> Phone::newVideoEngine() {
  if (tuning_.newVideoEngine) return tuning_.newVideoEngine(localIP());
  return video::NewVideoEngine(localIP());
}

void Phone::startVideo(const callPtr& call, bool sendLocal) {
  std::shared_ptr<video::VideoEngine> v;
  {
    std::lock_guard l(call->videoMu);
    if (!call->video || call->videoReady) return;
    call->videoReady = true;
    v = call->video;
  }
  const auto cfg = videoConfig();
  const bool camera = sendLocal && cfg.CameraUsable();
  auto frames = videoSinkFor(call->id);
  if (!frames)
    logx::Warn("取不到视频帧出口，画面不会显示（p.sink 不是 core.App）", {{"callId", call->id}});
  setVideoFrameSink(*v, std::move(frames));
  auto* source = dynamic_cast<core::VideoSinkSource*>(sink_.get());
  if (source) {
    // The App outlives the Phone and so every engine of it.
    v->SetLocalWantedFunc([source] { return source->LocalVideoWanted(); });
    v->SetRemoteWantedFunc([source] { return source->RemoteVideoWanted(); });
  } else {
    v->SetLocalWantedFunc(nullptr);
    v->SetRemoteWantedFunc(nullptr);
  }
  v->SetVideoPreview(source ? source->HasDesktopVideoSink() : true);
  if (camera)
    v->StartCamera(cfg.CameraID, cfg.CameraName, cfg.Width, cfg.Height, cfg.FPS, cfg.BitrateKbps * 1000);
  v->SetSendEnabled(camera);
  v->SetEnabled(true);
  // The engine reports on its own tasks; a weak reference keeps the call
  // record from living on inside its engine.
  v->SetStateCallback([this, weak = std::weak_ptr<callSession>(call)] {
    if (auto c = weak.lock()) notifyVideoState(c);
  });
  v->Start();
  auto codec = v->NegotiatedCodec();
  logx::Info("视频引擎已启动",
             {{"callId", call->id}, {"sendLocal", camera}, {"codec", codec ? codec->Name : std::string("无")}});
  notifyVideoState(call);
}

void Phone::closeVideo(const callPtr& call) {
  std::shared_ptr<video::VideoEngine> v;
  {
    std::lock_guard l(call->videoMu);
    v = std::move(call->video);
    call->video = nullptr;
    call->videoReady = false;
  }
  if (v) v->Close();
}

void Phone::notifyVideoState(const callPtr& call) {
  core::VideoState st;
  if (auto v = videoOf(call)) {
    st.Negotiated = v->Available();
    st.Enabled = v->IsEnabled();
    st.PreviewOn = v->IsPreviewOn();
    st.Sending = v->IsSending();
    if (auto size = v->RemoteSize()) {
      st.Width = size->W;
      st.Height = size->H;
    }
  }
  sink_->OnVideoState(call->id, st);
}

std::string Phone::videoOfferDirection() { return cameraUsable() ? "sendrecv" : "recvonly"; }

}  // namespace sip
