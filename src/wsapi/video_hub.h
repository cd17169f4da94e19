#pragma once
// The video hub: pushes the call's decoded video (the remote picture and the
// local camera preview) to the web pages that subscribed (internal).
//
// The hub is one extra receiver of the App's frame fan-out. A frame handed
// to it on a media thread is only offered to a queue holding one frame
// (the newest replaces a waiting one), never waited for. One sending task
// takes the frames, scales each down to what a page asked for, codes it as
// JPEG once per stream (pages with equal parameters on a channel share a
// stream: one throttle, one JPEG) and writes it to each page as one binary
// message:
//
//   byte 0     channel: 1 remote picture, 2 local preview
//   bytes 1-4  the subscription's sequence number, big-endian, from 1
//   bytes 5-   one JPEG image
//
// A page whose connection is busy writing misses that frame (its sequence
// number is spent), so video never delays responses and events.
//
// Threads: OnVideoFrame on the media threads (hub's read lock, the queue);
// Subscribe and Unsubscribe on request tasks (write lock; the App is told
// after it is released); the sending task, a long-lived task of the hub's
// own group started by the first subscription, alone scales, codes, writes
// and touches the throttle times and sequence counters.

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/executor.h"
#include "base/queue.h"
#include "core/interfaces.h"

namespace core {
class App;
}

namespace wsapi {

// The push parameters of one channel. {maxWidth, maxHeight, fps, quality}.
struct videoParams {
  int MaxW = 0;
  int MaxH = 0;
  int FPS = 0;
  int Quality = 0;
  // The effective values: sizes <= 0 -> 640, else 64-1920; fps <= 0 or
  // above 30 -> 30; quality <= 0 -> 75, else 30-95.
  videoParams clamp() const;
  // "640x480@30fps q75"
  std::string text() const;
  auto operator<=>(const videoParams&) const = default;
};
void to_json(nlohmann::json& j, const videoParams& v);

// Where a subscription's frames go: a page's connection (tests bring their own).
class VideoConn {
 public:
  virtual ~VideoConn() = default;
  virtual std::uint64_t id() const = 0;
  // Writes `head` and `body` as one binary message unless another write is
  // in hand, in which case the message is dropped. Never waits.
  virtual void TrySendBinary(std::array<std::uint8_t, 5> head, std::shared_ptr<const std::string> body) = 0;
};

// One JPEG picture and its size.
struct encodedFrame {
  std::shared_ptr<const std::string> jpeg;
  int width = 0;
  int height = 0;
};

// The picture scaled down (never up) to fit MaxW x MaxH, keeping its aspect
// (approximate bilinear), coded as JPEG at Quality.
base::Result<encodedFrame> encodeFrame(const core::RGBAImage& img, const videoParams& p);
// The scaling step alone: a new RGBA picture of width x height.
core::RGBAImage scaleRGBA(const core::RGBAImage& img, int width, int height);

class videoHub final : public core::VideoSink, public std::enable_shared_from_this<videoHub> {
 public:
  videoHub(core::App& app, base::Executor& ex);
  ~videoHub() override;
  videoHub(const videoHub&) = delete;
  videoHub& operator=(const videoHub&) = delete;

  // core::VideoSink; the call id is not used: whatever call runs is pushed.
  void OnVideoFrame(const std::string& callId, bool local, const core::RGBAImagePtr& frame) override;

  // A connection's subscription (replacing an earlier one of it, whose
  // sequence numbers start again); the remote channel is always wanted.
  // Returns the effective local and remote parameters.
  std::pair<videoParams, videoParams> Subscribe(const std::shared_ptr<VideoConn>& c, bool wantLocal,
                                                videoParams localReq, videoParams remoteReq, bool keepWindow);
  // Nothing when the connection has no subscription.
  void Unsubscribe(std::uint64_t connId);
  bool hasSubscriber(bool local) const;
  std::size_t subscriptions() const;

  // Connection numbers, from 1.
  std::uint64_t nextConnID() { return ++nextID_; }

  // Leaves the App's fan-out and ends the sending task (server teardown).
  void Close();

 private:
  struct frameMsg {
    bool local = false;
    core::RGBAImagePtr img;
  };
  struct videoSub {
    std::weak_ptr<VideoConn> c;
    bool wantLocal = false;
    videoParams localParams;
    bool wantRemote = true;
    videoParams remoteParams;
    // The last sequence number sent; a new counter for every subscription.
    std::shared_ptr<std::atomic<std::uint32_t>> seq = std::make_shared<std::atomic<std::uint32_t>>(0);
  };
  struct streamKey {
    bool local = false;
    videoParams params;
    auto operator<=>(const streamKey&) const = default;
  };

  void loop(std::stop_token st);
  void sendFrame(bool local, const core::RGBAImagePtr& img);

  core::App& app_;
  base::BoundedQueue<frameMsg> frameCh_{1};
  std::once_flag startOnce_;
  std::atomic<std::uint64_t> nextID_{0};
  mutable std::shared_mutex mu_;  // guards subs_
  std::map<std::uint64_t, videoSub> subs_;
  std::map<streamKey, std::chrono::steady_clock::time_point> lastSent_;  // sending task only
  std::atomic<bool> closed_{false};
  base::TaskGroup tasks_;
};

// A hub over the App, added to its frame fan-out; the sending task starts
// with the first subscription.
std::shared_ptr<videoHub> newVideoHub(core::App& app, base::Executor& ex = base::Executor::Shared());

}  // namespace wsapi
