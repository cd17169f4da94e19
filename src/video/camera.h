#pragma once
// Cameras: the capture devices and the built-in test pattern behind one
// Camera interface.
//
// ListCameras gives the selectable cameras (the V4L2 devices in driver
// order, then the test pattern), PickCamera chooses the ID to open from the
// configured ID and name, OpenCamera opens one at a requested size and
// rate, and ReadFrame returns each picture as a new I420 frame.
//
// Threads: one task reads a camera at a time; Close may come from another
// task (for a device it ends a pending read with the driver's end of
// stream, for the test pattern it changes nothing). Opening and closing
// devices take one process-wide lock, so they never overlap; ListCameras
// does not take it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "video/frame.h"

namespace video {

inline constexpr std::string_view kTestPatternID = "builtin:test-pattern";
inline constexpr std::string_view kTestPatternName = "内置测试画面（彩条）";

// One selectable camera: the ID that opens it and the name shown.
struct CameraInfo {
  std::string ID;
  std::string Name;
  bool operator==(const CameraInfo&) const = default;
};

// The size a camera delivers and its frame rate.
struct CameraFormat {
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  bool operator==(const CameraFormat&) const = default;
};

class Camera {
 public:
  virtual ~Camera() = default;
  virtual base::Status Close() = 0;
  virtual CameraFormat Format() const = 0;
  // Waits for and returns the next frame; `ctx` cancels the wait where the
  // source allows it (the test pattern's pacing, not a device's read).
  virtual base::Result<YUV420P> ReadFrame(const base::ContextPtr& ctx) = 0;
  // Takes back, unchanged, a frame this camera gave out that nobody needs
  // any more: a source may draw the next frame into it instead of making
  // a new one. The capture task's thread, like ReadFrame.
  virtual void Recycle(YUV420P&& frame) { (void)frame; }
};

// The devices, then always the test pattern. A failed enumeration logs the
// warning "枚举摄像头失败，仅提供内置测试画面" and gives the test pattern
// alone.
std::vector<CameraInfo> ListCameras();

// The ID to open: `id` when listed, else the ID of the first entry named
// `name`, else the empty text (which opens the first device).
std::string PickCamera(const std::vector<CameraInfo>& list, const std::string& id, const std::string& name);

// The test pattern for its ID or its display name, otherwise the device
// with that ID or name (the first device when none matches). Errors:
// "枚举摄像头失败: %w", "未找到可用摄像头", "打开设备失败（可能被其他程序占用）: %w",
// "启动摄像头采集失败: %w".
base::Result<std::unique_ptr<Camera>> OpenCamera(const std::string& id, int w, int h, int fps);

// The colour-bar test pattern. The size is rounded down to even (at least
// 2 x 2, at most kMaxFrameSide), a rate below 1 becomes 25; frames are
// paced at the rate and the first is due at once.
std::unique_ptr<Camera> newTestPatternCamera(int w, int h, int fps);

}  // namespace video
