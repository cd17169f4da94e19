// Video routing: the frame fan-out the telephony engine feeds, the web
// pages watching video, the rotation and mirror of the two pictures, and
// the video operations relayed to the telephony engine.

#include <algorithm>

#include "core/app.h"
#include "logx/log.h"

namespace core {

// ---- frame fan-out ----

void videoDemux::SetPrimary(std::shared_ptr<VideoSink> sink) {
  // A null sink is accepted here and clears the primary: HasPrimary then turns false, and
  // OnVideoFrame feeds only the extra sinks.
  std::unique_lock lk(mu_);
  primary_ = std::move(sink);
}

// Null is dropped, so OnVideoFrame can call the extra sinks without a check. Duplicates are not
// filtered: a sink added twice gets each frame twice, and needs two calls of Remove, which erases
// one match at a time.
void videoDemux::Add(std::shared_ptr<VideoSink> sink) {
  if (!sink) return;
  std::unique_lock lk(mu_);
  extra_.push_back(std::move(sink));
}

void videoDemux::Remove(const std::shared_ptr<VideoSink>& sink) {
  std::unique_lock lk(mu_);
  auto it = std::find(extra_.begin(), extra_.end(), sink);
  if (it != extra_.end()) extra_.erase(it);
}

bool videoDemux::HasPrimary() const {
  std::shared_lock lk(mu_);
  return primary_ != nullptr;
}

// Both sink references are copied under the shared lock and called after it is released, so a sink
// may call Add or Remove from its own callback without deadlock. The copies keep the sinks alive
// for the delivery; a sink removed meanwhile can therefore still receive the frame in progress.
void videoDemux::OnVideoFrame(const std::string& callId, bool local, const RGBAImagePtr& frame) {
  std::shared_ptr<VideoSink> primary;
  std::vector<std::shared_ptr<VideoSink>> extra;
  {
    std::shared_lock lk(mu_);
    primary = primary_;
    extra = extra_;
  }
  if (primary) primary->OnVideoFrame(callId, local, frame);
  for (const auto& s : extra) s->OnVideoFrame(callId, local, frame);
}

// Returns the input pointer itself, not a copy, when nothing has to change or the image is
// malformed. The result may thus be shared with other holders of the frame and must not be written
// to.
RGBAImagePtr TransformImage(const RGBAImagePtr& img, const VideoTransform& tx) {
  if (!img || img->Width <= 0 || img->Height <= 0 || img->Stride < img->Width * 4) return img;
  // The last row needs only its pixels, not the padding up to the stride: width 2, height 2 and
  // stride 12 require 12 * 1 + 8 = 20 bytes, not 24. A shorter buffer would make the copy loop
  // read past its end.
  if (img->Pix.size() < static_cast<std::size_t>(img->Stride) * static_cast<std::size_t>(img->Height - 1) +
                            static_cast<std::size_t>(img->Width) * 4)
    return img;
  // Brings any angle into 0 to 359 and rounds down to a quarter turn: -90 becomes 270, and 135
  // becomes 90. The second % 360 is needed because adding 360 to a non-negative remainder leaves
  // the range.
  const int rot = ((tx.Rotation % 360) + 360) % 360 / 90 * 90;
  if (rot == 0 && !tx.Mirror) return img;
  const int w = img->Width, h = img->Height;
  auto out = std::make_shared<RGBAImage>();
  out->Width = (rot == 90 || rot == 270) ? h : w;
  out->Height = (rot == 90 || rot == 270) ? w : h;
  out->Stride = out->Width * 4;
  out->Pix.resize(static_cast<std::size_t>(out->Stride) * static_cast<std::size_t>(out->Height));
  for (int y = 0; y < out->Height; ++y) {
    for (int x = 0; x < out->Width; ++x) {
      // The output pixel (x, y) before mirroring, then its source.
      const int ox = tx.Mirror ? out->Width - 1 - x : x;
      int sx = ox, sy = y;
      // The rotation is clockwise and the mirror applies to the rotated picture. For a 640x480
      // source at 90 degrees the output is 480x640, and its pixel (0, 0) comes from source (0,
      // 479), the bottom left corner. With the mirror on, ox is 479 instead, so the same pixel
      // comes from source (0, 0).
      if (rot == 90) sx = y, sy = h - 1 - ox;
      else if (rot == 180) sx = w - 1 - ox, sy = h - 1 - y;
      else if (rot == 270) sx = w - 1 - y, sy = ox;
      const auto* src = img->Pix.data() + static_cast<std::size_t>(sy) * static_cast<std::size_t>(img->Stride) +
                        static_cast<std::size_t>(sx) * 4;
      std::copy(src, src + 4, out->Pix.data() + static_cast<std::size_t>(y) * out->Stride + x * 4);
    }
  }
  return out;
}

void App::SetVideoSink(std::shared_ptr<VideoSink> sink) { videoDemux_->SetPrimary(std::move(sink)); }
void App::AddVideoSink(std::shared_ptr<VideoSink> sink) { videoDemux_->Add(std::move(sink)); }
void App::RemoveVideoSink(const std::shared_ptr<VideoSink>& sink) { videoDemux_->Remove(sink); }
bool App::HasDesktopVideoSink() { return videoDemux_->HasPrimary(); }
// The fan-out itself is handed out, so a frame given to this sink reaches the primary and the
// extra sinks registered at that moment.
std::shared_ptr<VideoSink> App::VideoFrameSink() { return videoDemux_; }

// ---- web viewers ----

core::WebVideoState App::webVideoStateLocked() const {
  // The caller must hold mu_, shared or exclusive; the method does not lock, so that the setters
  // can take the state before and after a change under one lock.
  core::WebVideoState s;
  bool anyHides = false;
  for (const auto& [id, v] : webViewers_) {
    s.Local = s.Local || v.local;
    s.Remote = s.Remote || v.remote;
    anyHides = anyHides || !v.keepWindow;
  }
  s.Active = s.Local || s.Remote;
  s.Viewers = static_cast<int>(webViewers_.size());
  // One viewer with keepWindow off is enough to hide the window, even if it watches neither
  // picture itself, but only while somebody watches something. Viewers likewise counts entries
  // that watch nothing.
  s.HideWindow = s.Active && anyHides;
  return s;
}

// Adds the viewer or replaces its earlier wishes. Passing false for both pictures keeps the entry
// and its place in the count; only RemoveWebVideoViewer drops it.
void App::SetWebVideoViewer(std::uint64_t viewer, bool local, bool remote, bool keepWindow) {
  core::WebVideoState before, after;
  {
    std::unique_lock lk(mu_);
    before = webVideoStateLocked();
    webViewers_[viewer] = webViewer{local, remote, keepWindow};
    after = webVideoStateLocked();
  }
  // Published after mu_ is released, so nothing the publication runs meets the lock held by this
  // thread, and only on a real difference, so a page repeating its wishes causes no event.
  if (after != before) bus_->PublishRecord("video.web", after);
}

void App::RemoveWebVideoViewer(std::uint64_t viewer) {
  core::WebVideoState before, after;
  {
    std::unique_lock lk(mu_);
    auto it = webViewers_.find(viewer);
    if (it == webViewers_.end()) return;
    before = webVideoStateLocked();
    webViewers_.erase(it);
    after = webVideoStateLocked();
  }
  if (after != before) bus_->PublishRecord("video.web", after);
}

core::WebVideoState App::WebVideoState() const {
  std::shared_lock lk(mu_);
  return webVideoStateLocked();
}

// Only web viewers count here; a primary sink makes just the remote picture wanted, see
// RemoteVideoWanted.
bool App::LocalVideoWanted() {
  std::shared_lock lk(mu_);
  return std::any_of(webViewers_.begin(), webViewers_.end(), [](const auto& e) { return e.second.local; });
}

bool App::RemoteVideoWanted() {
  // Asked before mu_ is taken, so the fan-out's own lock and mu_ are not held together. Sinks
  // added with AddVideoSink do not count.
  if (videoDemux_->HasPrimary()) return true;
  std::shared_lock lk(mu_);
  return std::any_of(webViewers_.begin(), webViewers_.end(), [](const auto& e) { return e.second.remote; });
}

// ---- transforms ----

core::VideoTransforms App::VideoTransforms() const {
  std::shared_lock lk(mu_);
  return videoTx_;
}

// The one path by which the rotate and mirror methods change a transform. An empty channel means
// "remote"; an unknown one fails before anything is touched. The result carries both transforms,
// changed or not.
base::Result<core::VideoTransforms> App::changeTransform(const std::string& channel,
                                                         const std::function<void(VideoTransform&)>& change) {
  bool local = false;
  if (channel == "local") local = true;
  else if (!channel.empty() && channel != "remote")
    return base::Fail(base::Errorf("未知通道: {}（应为 remote/local）", channel));
  core::VideoTransforms copy;
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    VideoTransform& tx = local ? videoTx_.Local : videoTx_.Remote;
    VideoTransform before = tx;
    // The callback runs with mu_ held exclusively, which makes read-and-modify steps such as
    // RotateVideo atomic. It must not call App methods that lock mu_.
    change(tx);
    changed = tx != before;
    copy = videoTx_;
  }
  if (changed) bus_->PublishRecord("video.transform", copy);
  return copy;
}

base::Result<core::VideoTransforms> App::RotateVideo(const std::string& channel) {
  // Four steps lead back to the start: 270 + 90 = 360 becomes 0.
  return changeTransform(channel, [](VideoTransform& tx) { tx.Rotation = (tx.Rotation + 90) % 360; });
}

base::Result<core::VideoTransforms> App::SetVideoRotation(const std::string& channel, int degrees) {
  // Normalised before the division, so negative angles land on the right quarter: -90 is stored as
  // 270, and 100 as 90.
  const int d = ((degrees % 360) + 360) % 360;
  return changeTransform(channel, [d](VideoTransform& tx) { tx.Rotation = d / 90 * 90; });
}

base::Result<core::VideoTransforms> App::SetVideoMirror(const std::string& channel, bool on) {
  return changeTransform(channel, [on](VideoTransform& tx) { tx.Mirror = on; });
}

// ---- relayed to the telephony engine ----

bool App::VideoSupported() const {
  // Tel() is fetched once and kept, so the null test and the call concern the same engine. Without
  // an engine the queries below answer false or an empty list, while the setters fail with
  // ErrNoTelephony.
  auto tel = Tel();
  return tel && tel->VideoSupported();
}

bool App::VideoCallEnabled() const {
  auto tel = Tel();
  return tel && tel->VideoCallEnabled();
}

bool App::VideoUsable() const { return VideoSupported() && VideoCallEnabled(); }

bool App::CameraSupported() const {
  auto tel = Tel();
  return tel && tel->CameraSupported();
}

bool App::IncomingHasVideo(const std::string& callId) const {
  auto tel = Tel();
  return tel && tel->IncomingHasVideo(callId);
}

bool App::VideoActive(const std::string& callId) const {
  auto tel = Tel();
  return tel && tel->VideoActive(callId);
}

std::vector<VideoDevice> App::VideoDevices() const {
  auto tel = Tel();
  if (!tel) return {};
  return tel->VideoDevices();
}

base::Status App::SetVideoCallEnabled(bool on) {
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  return tel->SetVideoCallEnabled(on);
}

base::Status App::SetCamera(const std::string& cameraId) {
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  return tel->SetCamera(cameraId);
}

base::Status App::setVideoSwitch(const std::string& callId, bool on, bool preview) {
  // The call is checked first, so an unknown call ID gives ErrCallNotFound even when there is no
  // engine either.
  if (!GetCall(callId)) return base::Fail(ErrCallNotFound());
  auto tel = Tel();
  if (!tel) return base::Fail(ErrNoTelephony());
  auto st = preview ? tel->SetVideoPreview(callId, on) : tel->SetVideoEnabled(callId, on);
  // Logged only when the engine accepted the switch; its error otherwise goes back to the caller
  // unchanged.
  if (st) logx::Info(preview ? "本地视频开关" : "视频开关", {{"callId", callId}, {"on", on}});
  return st;
}

base::Status App::SetVideoEnabled(const std::string& callId, bool on) { return setVideoSwitch(callId, on, false); }
base::Status App::SetVideoPreview(const std::string& callId, bool on) { return setVideoSwitch(callId, on, true); }

}  // namespace core
