/*
 * Lists, chooses and opens cameras, and adapts a driver device to the Camera interface. Opening
 * looks the device up again in a fresh enumeration, starts its recording and wraps device and
 * reader in one object, which then delivers frames until it is closed. Requests for the test
 * pattern branch off before any device is touched. One process-wide mutex covers the whole opening
 * sequence and the closing of a device, while reads run without it so that a close can end a
 * pending one.
 */
#include "video/camera.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "logx/log.h"
#include "video/convert.h"
#include "video/driver.h"

namespace video {
namespace {

// Serialises opening and closing devices.
std::mutex& cameraMu() {
  static std::mutex mu;
  return mu;
}

// A V4L2 device through the driver.
class deviceCamera final : public Camera {
 public:
  deviceCamera(std::shared_ptr<driver::Device> drv, std::shared_ptr<driver::Reader> reader, int w, int h, int fps)
      : drv_(std::move(drv)), reader_(std::move(reader)), w_(w), h_(h), fps_(fps) {}
  ~deviceCamera() override { Close(); }

  base::Status Close() override {
    // The exchange lets exactly one caller close the device. Later calls, the destructor's
    // included, return success at once, even if the first is still waiting for the lock.
    if (closed_.exchange(true)) return base::Ok();
    std::lock_guard lock(cameraMu());
    return drv_->Close();
  }

  CameraFormat Format() const override { return CameraFormat{w_, h_, fps_}; }

  // The read itself does not watch `ctx`: it ends with a frame or with the
  // device's close.
  base::Result<YUV420P> ReadFrame(const base::ContextPtr& ctxIn) override {
    // A null context is replaced by one without cancellation, so the calls below need no check.
    const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
    if (ctx->Done()) return base::Fail(ctx->Err());
    auto got = reader_->Read();
    if (!got) {
      // A failing device is not polled in a tight loop by its reader.
      ctx->WaitFor(std::chrono::milliseconds(50));
      return base::Fail(got.error());
    }
    // The picture must be converted before Release, which ends our use of the driver's image; the
    // returned frame holds the converted samples.
    YUV420P f = imageToI420(*got->Img);
    if (got->Release) got->Release();
    return f;
  }

 private:
  std::shared_ptr<driver::Device> drv_;
  std::shared_ptr<driver::Reader> reader_;
  // Fixed at construction, so Format needs no lock. The size is what the driver reported after
  // recording began, the rate is the one requested.
  const int w_, h_, fps_;
  std::atomic<bool> closed_{false};
};

base::Result<std::vector<CameraInfo>> listCameras() {
  auto devs = driver::List();
  if (!devs) return base::Fail(devs.error());
  std::vector<CameraInfo> out;
  for (auto& d : *devs) out.push_back(CameraInfo{std::move(d.ID), std::move(d.Name)});
  return out;
}

base::Result<std::unique_ptr<Camera>> openCamera(const std::string& id, int w, int h, int fps) {
  // Held from enumeration until recording has started, so no other open or close can come between
  // choosing a device and using it.
  std::lock_guard lock(cameraMu());
  auto devs = driver::List();
  if (!devs) return base::Fail(base::Wrapf(devs.error(), "枚举摄像头失败: {}", devs.error().Message()));
  if (devs->empty()) return base::Fail(base::Error::New("未找到可用摄像头"));
  // The first device stays chosen when neither an ID nor a name matches. The pointer refers into
  // `devs`, which must therefore outlive its use.
  const driver::DeviceInfo* chosen = &devs->front();
  for (const auto& d : *devs) {
    if (d.ID == id || d.Name == id) {
      chosen = &d;
      break;
    }
  }
  auto drv = driver::NewDevice(chosen->ID);
  if (auto st = drv->Open(); !st)
    return base::Fail(base::Wrapf(st.error(), "打开设备失败（可能被其他程序占用）: {}", st.error().Message()));
  auto reader = drv->VideoRecord(driver::RecordRequest{w, h, ""});
  if (!reader) {
    // Closed directly on the driver: no deviceCamera exists yet, and its Close would lock the
    // mutex this function already holds.
    drv->Close();
    return base::Fail(base::Wrapf(reader.error(), "启动摄像头采集失败: {}", reader.error().Message()));
  }
  const driver::FormatInfo info = drv->Info();
  logx::Info("摄像头已打开", {{"id", id},
                              {"格式", info.Format},
                              {"实际", fmt::format("{}x{}@{}", info.Width, info.Height, fps)},
                              {"请求", fmt::format("{}x{}@{}", w, h, fps)}});
  return std::unique_ptr<Camera>(
      std::make_unique<deviceCamera>(std::move(drv), std::move(*reader), info.Width, info.Height, fps));
}

}  // namespace

std::vector<CameraInfo> ListCameras() {
  const CameraInfo pattern{std::string(kTestPatternID), std::string(kTestPatternName)};
  auto devs = listCameras();
  if (!devs) {
    logx::Warn("枚举摄像头失败，仅提供内置测试画面", {{"err", devs.error()}});
    return {pattern};
  }
  devs->push_back(pattern);
  // `*devs` is part of a Result, not a plain local, so without the move the list would be copied.
  return std::move(*devs);
}

// The whole list is searched for the ID before names are tried, so a name match early in the list
// cannot win over an ID match further down. A device whose ID has changed is still found by its
// name, and its current ID is returned.
std::string PickCamera(const std::vector<CameraInfo>& list, const std::string& id, const std::string& name) {
  if (!id.empty()) {
    for (const auto& c : list) {
      if (c.ID == id) return id;
    }
  }
  if (!name.empty()) {
    for (const auto& c : list) {
      if (c.Name == name) return c.ID;
    }
  }
  return "";
}

base::Result<std::unique_ptr<Camera>> OpenCamera(const std::string& id, int w, int h, int fps) {
  if (id == kTestPatternID || id == kTestPatternName) return newTestPatternCamera(w, h, fps);
  return openCamera(id, w, h, fps);
}

}  // namespace video
