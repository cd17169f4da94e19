#pragma once
// An EventRecorder that also takes a call's pictures, as the App would: it
// offers the user agent a frame sink (core::VideoSinkSource) and counts the
// frames per call and side with the size of the last one.

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>

#include "core/interfaces.h"
#include "support/event_recorder.h"

namespace testsupport {

class VideoRecorder : public EventRecorder, public core::VideoSinkSource {
 public:
  struct Seen {
    int frames = 0;
    int width = 0;
    int height = 0;
  };

  std::shared_ptr<core::VideoSink> VideoFrameSink() override { return offerSink ? frames_ : nullptr; }
  bool LocalVideoWanted() override { return localWanted; }
  bool HasDesktopVideoSink() override { return desktop; }

  // Frames so far of call `id`, remote (local false) or preview.
  Seen Frames(const std::string& id, bool local) { return frames_->get(id, local); }
  // Waits until call `id` has `n` frames of that side of w x h (any size
  // when w is 0).
  bool WaitFrames(const std::string& id, bool local, int n, int w = 0, int h = 0,
                  std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return testsupport::WaitFor(
        [&] {
          auto s = frames_->get(id, local);
          return s.frames >= n && (w == 0 || (s.width == w && s.height == h));
        },
        t);
  }
  // Restarts the count of call `id`'s side (the size stays).
  void ResetFrames(const std::string& id, bool local) { frames_->reset(id, local); }

  // Off: the recorder offers no frame sink (an App without one).
  std::atomic<bool> offerSink{true};
  std::atomic<bool> localWanted{false};
  std::atomic<bool> desktop{true};

 private:
  class sink : public core::VideoSink {
   public:
    void OnVideoFrame(const std::string& id, bool local, const core::RGBAImagePtr& frame) override {
      std::lock_guard l(mu_);
      auto& s = seen_[{id, local}];
      ++s.frames;
      if (frame) {
        s.width = frame->Width;
        s.height = frame->Height;
      }
    }
    Seen get(const std::string& id, bool local) {
      std::lock_guard l(mu_);
      auto it = seen_.find({id, local});
      return it == seen_.end() ? Seen{} : it->second;
    }
    void reset(const std::string& id, bool local) {
      std::lock_guard l(mu_);
      seen_[{id, local}].frames = 0;
    }

   private:
    std::mutex mu_;
    std::map<std::pair<std::string, bool>, Seen> seen_;  // guarded by mu_
  };
  std::shared_ptr<sink> frames_ = std::make_shared<sink>();
};

}  // namespace testsupport
