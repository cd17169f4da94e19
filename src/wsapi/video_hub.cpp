/*
 * Turns decoded call pictures into JPEG messages and hands them to the subscribed connections. A
 * frame passes from OnVideoFrame through a one-place queue to loop, and sendFrame then groups the
 * subscriptions by effective parameters, applies the frame rate limit and calls encodeFrame once
 * for each group that is due. Subscriptions are kept under a shared lock that sendFrame holds only
 * while it gathers its groups, so coding and writing never hold up a page that subscribes or
 * leaves. A hub must be owned by a shared_ptr, as newVideoHub makes it, for Close to be able to
 * take it out of the App's fan-out.
 */
#include "wsapi/video_hub.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "logx/log.h"

namespace wsapi {

using nlohmann::json;

namespace {

// Zero and negative sizes mean "not given" and take the default, while small positive ones are
// raised: 0 gives 640, 10 gives 64, 4000 gives 1920.
int clampSize(int v) {
  if (v <= 0) return 640;
  return std::clamp(v, 64, 1920);
}

// The sending thread's JPEG compressor, made on first use.
struct Compressor {
  tjhandle h = nullptr;
  Compressor() : h(tjInitCompress()) {}
  ~Compressor() {
    if (h) tjDestroy(h);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

// The last row needs no padding after its pixels, so a 2x2 picture with a stride of 12 needs 12 +
// 8 = 20 bytes, not 24. The scaler and the compressor read the pixels without further bounds
// checks and rely on this test.
bool validImage(const core::RGBAImage& img) {
  if (img.Width <= 0 || img.Height <= 0 || img.Stride < img.Width * 4) return false;
  const auto need = static_cast<std::size_t>(img.Stride) * static_cast<std::size_t>(img.Height - 1) +
                    static_cast<std::size_t>(img.Width) * 4;
  return img.Pix.size() >= need;
}

}  // namespace

// sendFrame divides by FPS, so a stored subscription must hold clamped values. Clamping before
// grouping also lets requests that differ only in form, such as fps 0 and fps 30, share one
// stream.
videoParams videoParams::clamp() const {
  videoParams p;
  p.MaxW = clampSize(MaxW);
  p.MaxH = clampSize(MaxH);
  p.FPS = (FPS <= 0 || FPS > 30) ? 30 : FPS;
  p.Quality = Quality <= 0 ? 75 : std::clamp(Quality, 30, 95);
  return p;
}

std::string videoParams::text() const { return fmt::format("{}x{}@{}fps q{}", MaxW, MaxH, FPS, Quality); }

void to_json(json& j, const videoParams& v) {
  j = json{{"maxWidth", v.MaxW}, {"maxHeight", v.MaxH}, {"fps", v.FPS}, {"quality", v.Quality}};
}

// Expects a valid source and a positive width and height; encodeFrame ensures both before calling.
core::RGBAImage scaleRGBA(const core::RGBAImage& img, int width, int height) {
  core::RGBAImage out;
  out.Width = width;
  out.Height = height;
  out.Stride = width * 4;
  out.Pix.resize(static_cast<std::size_t>(out.Stride) * static_cast<std::size_t>(height));
  // Bilinear with 8-bit weights: each output pixel's centre mapped into the
  // source, between its two nearest columns and rows.
  const double sx = static_cast<double>(img.Width) / width;
  const double sy = static_cast<double>(img.Height) / height;
  std::vector<int> x0(static_cast<std::size_t>(width)), wx(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    // From 4 columns to 2, sx is 2: x = 0 gives 0.5 (column 0, weight 128) and x = 1 gives 2.5
    // (column 2, weight 128). The lower bound matters when enlarging, where the first centre falls
    // left of column 0.
    double f = std::max(0.0, (x + 0.5) * sx - 0.5);
    int i = std::min(static_cast<int>(f), img.Width - 1);
    x0[static_cast<std::size_t>(x)] = i;
    // The last column gets weight 0, which makes i1 equal i below, so no pixel beyond the row is
    // read. The row weight protects the last row likewise.
    wx[static_cast<std::size_t>(x)] = i + 1 < img.Width ? static_cast<int>((f - i) * 256) : 0;
  }
  for (int y = 0; y < height; ++y) {
    double f = std::max(0.0, (y + 0.5) * sy - 0.5);
    int j = std::min(static_cast<int>(f), img.Height - 1);
    int wy = j + 1 < img.Height ? static_cast<int>((f - j) * 256) : 0;
    const std::uint8_t* r0 = img.Pix.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(img.Stride);
    const std::uint8_t* r1 = wy ? r0 + img.Stride : r0;
    std::uint8_t* d = out.Pix.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out.Stride);
    for (int x = 0; x < width; ++x) {
      const int i = x0[static_cast<std::size_t>(x)] * 4;
      const int w = wx[static_cast<std::size_t>(x)];
      const int i1 = w ? i + 4 : i;
      for (int c = 0; c < 4; ++c) {
        int top = r0[i + c] * (256 - w) + r0[i1 + c] * w;
        int bottom = r1[i + c] * (256 - w) + r1[i1 + c] * w;
        // The two weight pairs multiply to a total of 65536, hence the shift by 16, with 1 << 15
        // added to round to nearest. The largest sum, 255 * 65536 + 32768, fits an int.
        d[x * 4 + c] = static_cast<std::uint8_t>((top * (256 - wy) + bottom * wy + (1 << 15)) >> 16);
      }
    }
  }
  return out;
}

base::Result<encodedFrame> encodeFrame(const core::RGBAImage& img, const videoParams& p) {
  if (!validImage(img)) return base::Fail(base::Errorf("图像尺寸无效: {}x{}", img.Width, img.Height));
  int w = img.Width, h = img.Height;
  const core::RGBAImage* src = &img;
  core::RGBAImage scaled;
  if (w > p.MaxW || h > p.MaxH) {
    // The tighter side decides: 1280x720 into 640x640 gives min(0.5, 0.89) = 0.5, so 640x360. The
    // floor of 1 keeps a very flat picture from losing its height altogether.
    const double scale = std::min(static_cast<double>(p.MaxW) / w, static_cast<double>(p.MaxH) / h);
    w = std::max(1, static_cast<int>(w * scale));
    h = std::max(1, static_cast<int>(h * scale));
    scaled = scaleRGBA(img, w, h);
    src = &scaled;
  }
  thread_local Compressor tj;
  if (!tj.h) return base::Fail(base::Errorf("JPEG 编码器不可用"));
  // tjBufSize gives the worst-case length, which TJFLAG_NOREALLOC requires: the library must write
  // into this string and not replace the buffer.
  auto out = std::make_shared<std::string>(tjBufSize(w, h, TJSAMP_420), '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out->data());
  unsigned long size = out->size();
  if (tjCompress2(tj.h, src->Pix.data(), w, src->Stride, h, TJPF_RGBA, &buf, &size, TJSAMP_420, p.Quality,
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
    return base::Fail(base::Errorf("JPEG 编码失败: {}", tjGetErrorStr2(tj.h)));
  out->resize(size);
  return encodedFrame{std::move(out), w, h};
}

videoHub::videoHub(core::App& app, base::Executor& ex) : app_(app), tasks_("wsvideo", 0, ex) {}

videoHub::~videoHub() { Close(); }

std::shared_ptr<videoHub> newVideoHub(core::App& app, base::Executor& ex) {
  auto hub = std::make_shared<videoHub>(app, ex);
  app.AddVideoSink(hub);
  return hub;
}

void videoHub::Close() {
  // Only the first call does the work, so the destructor may follow an explicit Close.
  if (closed_.exchange(true)) return;
  // A frame still being delivered may reach the hub after this; it only
  // finds the queue closed. (From the destructor the fan-out no longer
  // holds the hub.)
  if (auto self = weak_from_this().lock()) app_.RemoveVideoSink(self);
  // The queue closes before the wait, so that a sending task blocked in Pop wakes and can end.
  frameCh_.Close();
  tasks_.Close(std::chrono::seconds(2));
}

// Media threads may race between the pop and the second push; the loser's frame is then dropped.
void videoHub::OnVideoFrame(const std::string&, bool local, const core::RGBAImagePtr& frame) {
  if (!frame || !hasSubscriber(local)) return;
  // The newest frame of either channel waits; an older one makes room.
  if (frameCh_.TryPush(frameMsg{local, frame})) return;
  (void)frameCh_.TryPop();
  (void)frameCh_.TryPush(frameMsg{local, frame});
}

bool videoHub::hasSubscriber(bool local) const {
  std::shared_lock lk(mu_);
  return std::any_of(subs_.begin(), subs_.end(),
                     [local](const auto& e) { return local ? e.second.wantLocal : e.second.wantRemote; });
}

std::size_t videoHub::subscriptions() const {
  std::shared_lock lk(mu_);
  return subs_.size();
}

std::pair<videoParams, videoParams> videoHub::Subscribe(const std::shared_ptr<VideoConn>& c, bool wantLocal,
                                                       videoParams localReq, videoParams remoteReq, bool keepWindow) {
  const videoParams lp = localReq.clamp();
  const videoParams rp = remoteReq.clamp();
  const std::uint64_t id = c->id();
  {
    std::unique_lock lk(mu_);
    videoSub sub;
    sub.c = c;
    sub.wantLocal = wantLocal;
    sub.localParams = lp;
    sub.remoteParams = rp;
    subs_[id] = std::move(sub);
  }
  app_.SetWebVideoViewer(id, wantLocal, true, keepWindow);
  std::call_once(startOnce_, [this] {
    if (!tasks_.Spawn([this](std::stop_token st) { loop(st); }))
      logx::Error("启动任务失败", {{"err", "网页视频发送任务未能启动"}});
  });
  logx::Info("网页订阅视频", {{"id", id}, {"local", wantLocal}, {"remote", rp.text()}, {"localParams", lp.text()}});
  return {lp, rp};
}

void videoHub::Unsubscribe(std::uint64_t connId) {
  {
    std::unique_lock lk(mu_);
    // The App is told only when an entry was really removed, so a repeated call has no effect.
    if (subs_.erase(connId) == 0) return;
  }
  app_.RemoveWebVideoViewer(connId);
  logx::Info("网页取消订阅视频", {{"id", connId}});
}

void videoHub::loop(std::stop_token st) {
  // Lives until the hub closes: not counted as pool work in flight.
  base::Executor::LongLived longLived;
  while (auto m = frameCh_.Pop(st)) sendFrame(m->local, m->img);
}

void videoHub::sendFrame(bool local, const core::RGBAImagePtr& img) {
  const auto now = std::chrono::steady_clock::now();
  struct member {
    std::uint64_t id;
    std::weak_ptr<VideoConn> c;
    std::shared_ptr<std::atomic<std::uint32_t>> seq;
  };
  // Holding weak pointers and shared counters, the groups stay usable after the lock is released,
  // even if a subscription is replaced or removed meanwhile.
  std::map<videoParams, std::vector<member>> groups;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, sub] : subs_) {
      if (local ? !sub.wantLocal : !sub.wantRemote) continue;
      groups[local ? sub.localParams : sub.remoteParams].push_back(member{id, sub.c, sub.seq});
    }
  }
  for (const auto& [params, members] : groups) {
    const streamKey key{local, params};
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / params.FPS);
    // At 10 fps the interval is 100 ms, so frames arriving every 40 ms go out at 0, 120 and 240
    // ms. Frames skipped here use up no sequence numbers.
    if (auto it = lastSent_.find(key); it != lastSent_.end() && now - it->second < interval) continue;
    auto enc = encodeFrame(*img, params);
    if (!enc) {
      logx::Warn("网页视频帧编码失败", {{"err", enc.error()}});
      continue;
    }
    // Set only after a successful encoding, so a failure does not delay the next attempt.
    lastSent_[key] = now;
    for (const auto& m : members) {
      // The counter holds the last number used, so the first message carries 1; number 258 is sent
      // as bytes 0, 0, 1, 2.
      const std::uint32_t seq = m.seq->fetch_add(1, std::memory_order_relaxed) + 1;
      std::array<std::uint8_t, 5> head{static_cast<std::uint8_t>(local ? 2 : 1), static_cast<std::uint8_t>(seq >> 24),
                                       static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 8),
                                       static_cast<std::uint8_t>(seq)};
      if (auto c = m.c.lock()) c->TrySendBinary(head, enc->jpeg);
    }
    if (logx::Enabled(logx::Level::Debug))
      logx::Debug("网页视频帧已推送", {{"local", local},
                                       {"size", enc->width},
                                       {"x", enc->height},
                                       {"bytes", enc->jpeg->size()},
                                       {"conns", members.size()}});
  }
}

}  // namespace wsapi
