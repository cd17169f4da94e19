#pragma once
// What the video engine tests share: a recording frame sink, cameras that
// stall, SDP sections turned into the records a peer's SDP parses into,
// negotiation between two engines, and a UDP socket of the test's own.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "media/rtp.h"
#include "media/sdp.h"
#include "support/udp_peer.h"
#include "support/wait.h"
#include "video/camera.h"
#include "video/engine.h"

namespace videotest {

// Keeps counts and the last picture of each kind.
class recordingSink : public video::FrameSink {
 public:
  void OnFrame(bool local, video::Frame frame) override {
    std::lock_guard lk(mu);
    if (local) {
      ++localCount;
      lastLocal = std::move(frame);
    } else {
      ++remoteCount;
      lastRemote = std::move(frame);
    }
  }
  int remote() {
    std::lock_guard lk(mu);
    return remoteCount;
  }
  int local() {
    std::lock_guard lk(mu);
    return localCount;
  }
  video::Frame lastRemoteFrame() {
    std::lock_guard lk(mu);
    return lastRemote;
  }
  video::Frame lastLocalFrame() {
    std::lock_guard lk(mu);
    return lastLocal;
  }

 private:
  std::mutex mu;
  int remoteCount = 0, localCount = 0;
  video::Frame lastRemote, lastLocal;
};

// The test pattern for `frames` frames, then no frame until the read is
// cancelled: a camera that stalls.
class stallingCamera : public video::Camera {
 public:
  stallingCamera(int w, int h, int fps, int frames) : inner(video::newTestPatternCamera(w, h, fps)), left(frames) {}
  base::Status Close() override { return inner->Close(); }
  video::CameraFormat Format() const override { return inner->Format(); }
  base::Result<video::YUV420P> ReadFrame(const base::ContextPtr& ctx) override {
    if (left > 0) {
      --left;
      return inner->ReadFrame(ctx);
    }
    ctx->Wait();
    return base::Fail(ctx->Err());
  }

 private:
  std::unique_ptr<video::Camera> inner;
  int left;
};

inline video::VideoEngineOptions stallingCameraAfter(int frames) {
  video::VideoEngineOptions o;
  o.openCamera = [frames](const std::string&, int w, int h, int fps)
      -> base::Result<std::unique_ptr<video::Camera>> { return std::make_unique<stallingCamera>(w, h, fps, frames); };
  return o;
}

// Cameras that stop delivering the way a device does: a read waits for a
// frame that never comes and only the camera's Close ends it (or the
// test's release, its own way out should the close not come). Shared by
// the cameras it makes; counts opens, closes and reads in progress.
class stuckCameras : public std::enable_shared_from_this<stuckCameras> {
 public:
  struct counts {
    int opens = 0, closes = 0, reading = 0;
  };
  // Engine options whose cameras are these (no camera is listed).
  video::VideoEngineOptions options() {
    video::VideoEngineOptions o;
    o.listCameras = [] { return std::vector<video::CameraInfo>{}; };
    o.openCamera = [self = shared_from_this()](const std::string&, int, int,
                                               int) -> base::Result<std::unique_ptr<video::Camera>> {
      std::lock_guard lk(self->mu);
      ++self->n.opens;
      return std::unique_ptr<video::Camera>(std::make_unique<camera>(self));
    };
    return o;
  }
  // Waits up to 5 s until pred holds of the counts.
  bool waitFor(const std::function<bool(const counts&)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return pred(n); });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // Releases the cameras when it goes (declare it after what must not
  // outlive a stuck read).
  struct releaser {
    std::shared_ptr<stuckCameras> cams;
    ~releaser() { cams->release(); }
  };

 private:
  struct camera : video::Camera {
    explicit camera(std::shared_ptr<stuckCameras> c) : cams(std::move(c)) {}
    base::Status Close() override {
      std::lock_guard lk(cams->mu);
      if (!closed) ++cams->n.closes;
      closed = true;
      cams->cv.notify_all();
      return base::Ok();
    }
    video::CameraFormat Format() const override { return {320, 240, 15}; }
    base::Result<video::YUV420P> ReadFrame(const base::ContextPtr&) override {
      std::unique_lock lk(cams->mu);
      ++cams->n.reading;
      cams->cv.notify_all();
      cams->cv.wait(lk, [&] { return closed || cams->released; });
      --cams->n.reading;
      cams->cv.notify_all();
      return base::Fail(base::Error::New("视频流已结束"));
    }
    std::shared_ptr<stuckCameras> cams;
    bool closed = false;  // under cams->mu
  };
  std::mutex mu;
  std::condition_variable cv;
  counts n;
  bool released = false;
};

// A section as the peer's SDP parser gives it back.
inline media::MediaInfo parsedSection(const media::sdpSection& s) {
  auto mi = media::parseMediaInfo(media::buildSDP(1, "127.0.0.1", {s}), "video");
  EXPECT_TRUE(mi.has_value());
  return mi ? *mi : media::MediaInfo{};
}

// A's offer with `codec` alone goes to B, B's answer back to A. toB and
// toA may change where each side sends (a relay between them).
using sectionEdit = std::function<void(media::MediaInfo&)>;
inline void negotiate(video::VideoEngine& a, video::VideoEngine& b, const std::string& codec,
                      const sectionEdit& toB = {}, const sectionEdit& toA = {}) {
  auto off = a.offerSection("sendrecv");
  ASSERT_TRUE(off);
  std::erase_if(off->Codecs, [&](const media::sdpCodec& c) { return c.Encoding != codec; });
  ASSERT_EQ(off->Codecs.size(), 1u) << codec;
  media::MediaInfo offer = parsedSection(*off);
  if (toB) toB(offer);
  ASSERT_TRUE(b.ApplyOffer(&offer));
  auto ans = b.answerSection("sendrecv");
  ASSERT_TRUE(ans);
  media::MediaInfo answer = parsedSection(*ans);
  if (toA) toA(answer);
  ASSERT_TRUE(a.ApplyAnswer(&answer));
}

// Points a section at 127.0.0.1:rtp with RTCP on rtcp.
inline sectionEdit sendTo(int rtp, int rtcp) {
  return [rtp, rtcp](media::MediaInfo& mi) {
    mi.Addr = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(rtp));
    mi.RTCPPort = rtcp;
  };
}

inline constexpr int kCamW = 320, kCamH = 240, kCamFPS = 15;

// The wiring order of a call's video: sink, preview, camera, switches,
// start.
inline void startVideo(video::VideoEngine& e, const std::shared_ptr<recordingSink>& sink, bool camera) {
  e.SetFrameSink(sink);
  e.SetVideoPreview(true);
  if (camera) {
    e.StartCamera(std::string(video::kTestPatternID), std::string(video::kTestPatternName), kCamW, kCamH, kCamFPS,
                  300000);
  }
  e.SetSendEnabled(camera);
  e.SetEnabled(true);
  e.Start();
}

using udpPeer = testsupport::UdpPeer;

}  // namespace videotest
