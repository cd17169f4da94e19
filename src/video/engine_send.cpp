// The send path of a VideoEngine: the camera supervisor, the capture task,
// the placeholder ticks and sendFrame.
//
// Capture runs while a camera is configured, the video switch is on and
// sending is allowed; the supervisor starts and stops it at each wake-up.
// Remote hold keeps the camera and the preview but sends nothing. Two
// seconds after the last camera frame (or after Start when none came),
// or at once when the camera is switched off for the call, the
// placeholder ticks send the last frame (or a dark grey picture) at
// 5 frames per second with a key frame every second, so that peers that
// only send while they receive keep sending.
//
// Both the capture task and the placeholder ticks call sendFrame, which
// holds sndMu from packetizing to the last packet: their packets never
// interleave and the sequence numbers stay contiguous.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "logx/log.h"
#include "media/rtp.h"
#include "video/engine.h"

namespace video {

namespace {

using namespace std::chrono_literals;

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kStallNanos = 2'000'000'000;
constexpr auto kPlaceholderTick = 200ms;
constexpr auto kCameraStopBound = 1500ms;
constexpr auto kReadRetry = 20ms;
constexpr int kPlaceholderFPS = 5;
constexpr int kPlaceholderBitrate = 256000;
constexpr int kPlaceholderW = 320, kPlaceholderH = 240;
constexpr std::string_view kH263 = "H263-1998";

std::string sizeText(int w, int h) { return fmt::format("{}x{}", w, h); }

void copyPlane(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to) {
  const std::size_t n = std::min(from.size(), to.size());
  if (n > 0) std::memcpy(to.data(), from.data(), n);
}

}  // namespace

VideoSize standardH263Size(int w, int h) {
  static constexpr std::array<VideoSize, 5> kSizes{
      {{1408, 1152}, {704, 576}, {352, 288}, {176, 144}, {128, 96}}};
  for (const auto& s : kSizes) {
    if (s.W <= w && s.H <= h) return s;
  }
  return {128, 96};
}

YUV420P newGrayFrame(int w, int h) {
  YUV420P f = NewYUV420P(w, h);
  std::fill(f.Y.begin(), f.Y.end(), std::uint8_t{64});
  std::fill(f.U.begin(), f.U.end(), std::uint8_t{128});
  std::fill(f.V.begin(), f.V.end(), std::uint8_t{128});
  return f;
}

// ---- camera settings and the supervisor --------------------------------------

void VideoEngine::StartCamera(std::string id, std::string name, int width, int height, int fps, int bitsPerSecond) {
  {
    std::lock_guard lk(camMu);
    cameraID = std::move(id);
    cameraName = std::move(name);
    camW = width;
    camH = height;
    camFPS = fps;
    camBitrate = bitsPerSecond;
    camConfigured = true;
  }
  syncCamera();
}

void VideoEngine::cameraSupervisor(std::stop_token st) {
  while (true) {
    auto wake = camReq.Pop(st);
    if (!wake || st.stop_requested() || stopped()) break;
    superviseOnce();
  }
  stopCapture();
}

void VideoEngine::superviseOnce() {
  bool running, configured;
  {
    std::lock_guard lk(camMu);
    running = static_cast<bool>(camCancel);
    configured = camConfigured;
  }
  const bool wanted = configured && enabled.load() && sendEnabled.load();
  if (wanted && !running) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto [done, finish] = base::Context::WithCancel(base::Context::Background());
    auto slot = std::make_shared<cameraSlot>();
    {
      std::lock_guard lk(camMu);
      camCancel = cancel;
      camDone = done;
      camSlot = slot;
    }
    // Long-lived: it blocks in camera reads until its context ends or its
    // camera is closed. It holds the engine only while it works on a frame.
    const bool ok = capture.Spawn([weak = weak_from_this(), ctx = ctx, finish = finish, slot](std::stop_token) {
      base::Executor::LongLived ll;
      runCapture(weak, ctx, slot);
      finish();
    });
    if (!ok) {
      std::lock_guard lk(camMu);
      camCancel = nullptr;
      camDone = nullptr;
      camSlot = nullptr;
      if (!stopped()) logx::Warn("摄像头采集任务无法启动");
    }
  } else if (!wanted && running) {
    stopCapture();
  }
}

void VideoEngine::stopCapture() {
  base::CancelFunc cancel;
  base::ContextPtr done;
  std::shared_ptr<cameraSlot> slot;
  {
    std::lock_guard lk(camMu);
    cancel = std::move(camCancel);
    done = std::move(camDone);
    slot = std::move(camSlot);
    camCancel = nullptr;
    camDone = nullptr;
    camSlot = nullptr;
  }
  if (!cancel) return;
  cancel();
  // A device's read does not watch the context: closing the camera ends it.
  if (slot) slot->close();
  if (done && !done->WaitFor(kCameraStopBound)) logx::Warn("摄像头关闭超时，继续");
}

bool VideoEngine::cameraSlot::hold(std::shared_ptr<Camera> c) {
  std::unique_lock lk(mu);
  if (!closed) {
    cam = std::move(c);
    return true;
  }
  lk.unlock();
  (void)c->Close();
  return false;
}

void VideoEngine::cameraSlot::close() {
  std::shared_ptr<Camera> c;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    c = cam;
  }
  // The capture task may be in a read of it; the close ends that read.
  if (c) (void)c->Close();
}

// ---- the capture task ---------------------------------------------------------

// What one capture keeps from frame to frame. Its encoder is closed when
// the capture ends, whether or not the engine is still there; its camera
// is closed through the slot, once.
struct VideoEngine::captureState {
  bool opened = false;
  std::shared_ptr<Camera> cam;
  int fps = 0, bitrate = 0;
  std::unique_ptr<Encoder> enc;
  std::string encCodec, failedKey;
  int inW = 0, inH = 0, encW = 0, encH = 0;
  std::uint64_t frames = 0, readErrors = 0;
  ~captureState() {
    if (enc) enc->Close();
  }
};

void VideoEngine::runCapture(const std::weak_ptr<VideoEngine>& weak, const base::ContextPtr& ctx,
                             const std::shared_ptr<cameraSlot>& slot) {
  captureState cs;
  while (!ctx->Done()) {
    auto self = weak.lock();
    if (!self || !self->captureStep(cs, ctx, *slot)) break;
  }
  slot->close();
}

bool VideoEngine::captureStep(captureState& cs, const base::ContextPtr& ctx, cameraSlot& slot) {
  if (stopped()) return false;
  if (!cs.opened) {
    cs.opened = true;
    std::string id, name;
    int w, h;
    {
      std::lock_guard lk(camMu);
      id = cameraID;
      name = cameraName;
      w = camW;
      h = camH;
      cs.fps = camFPS;
      cs.bitrate = camBitrate;
    }
    const std::string configured = id;
    if (auto list = opts.listCameras(); !list.empty()) id = PickCamera(list, configured, name);
    if (id != configured) logx::Info("摄像头按名称匹配", {{"配置ID", configured}, {"名称", name}, {"实际ID", id}});

    auto opened = opts.openCamera(id, w, h, cs.fps);
    if (!opened) {
      logx::Warn("打开摄像头失败", {{"id", id}, {"err", opened.error()}});
      return false;
    }
    cs.cam = std::move(*opened);
    // Stopped while opening: the slot closes the camera at once.
    return slot.hold(cs.cam) && !ctx->Done() && !stopped();
  }

  auto got = cs.cam->ReadFrame(ctx);
  if (!got) {
    if (ctx->Done() || stopped()) return false;
    ++cs.readErrors;
    if (cs.readErrors <= 3) {
      logx::Warn("读取摄像头帧失败", {{"次数", cs.readErrors}, {"err", got.error()}});
    } else {
      logx::Debug("读取摄像头帧失败", {{"err", got.error()}});
    }
    ctx->WaitFor(kReadRetry);
    return true;
  }
  YUV420P& f = *got;
  if (f.Y.empty()) return true;
  if (cs.frames++ == 0) logx::Info("摄像头首帧已到达", {{"尺寸", sizeText(f.W, f.H)}});
  captureFrameAt = steadyNanos();
  encodeCaptured(cs, f);
  if (localFramesWanted()) {
    if (auto rgba = ToRGBA(f)) emit(true, std::move(*rgba));
  }
  // The frame itself becomes the frozen copy: nothing is copied. The one
  // it replaces, this capture's previous frame, goes back to the camera.
  auto previous = keepFreezeFrame(std::move(f));
  if (previous && cs.frames > 1) cs.cam->Recycle(std::move(*previous));
  return true;
}

void VideoEngine::encodeCaptured(captureState& cs, const YUV420P& f) {
  auto codec = NegotiatedCodec();
  if (enabled.load() && sendEnabled.load() && !holdTx.load() && codec) {
    if (!cs.enc || cs.encCodec != codec->Name || f.W != cs.inW || f.H != cs.inH) {
      const std::string key = fmt::format("{}/{}x{}", codec->Name, f.W, f.H);
      if (key != cs.failedKey) {
        if (cs.enc) cs.enc->Close();
        cs.enc.reset();
        VideoSize es{f.W, f.H};
        if (codec->Name == kH263) es = standardH263Size(f.W, f.H);
        auto made = NewEncoder(codec->Name, es.W, es.H, cs.fps, cs.bitrate);
        if (!made) {
          logx::Warn("创建视频编码器失败", {{"codec", codec->Name}, {"w", es.W}, {"h", es.H}, {"err", made.error()}});
          cs.failedKey = key;
        } else {
          cs.enc = std::move(*made);
          cs.encCodec = codec->Name;
          cs.inW = f.W;
          cs.inH = f.H;
          cs.encW = es.W;
          cs.encH = es.H;
          logx::Info("视频编码器已就绪", {{"codec", cs.encCodec},
                                          {"输入", sizeText(cs.inW, cs.inH)},
                                          {"编码", sizeText(cs.encW, cs.encH)},
                                          {"fps", cs.fps}});
          notifyStateAsync();
        }
      }
    }
    if (cs.enc) {
      const YUV420P* in = &f;
      std::optional<YUV420P> scaled;
      if (f.W != cs.encW || f.H != cs.encH) {
        auto sc = ScaleYUV(f, cs.encW, cs.encH);
        if (!sc) {
          logx::Debug("视频缩放失败", {{"err", sc.error()}});
          return;
        }
        scaled = std::move(*sc);
        in = &*scaled;
      }
      auto coded = cs.enc->Encode(*in, forceKey.exchange(false));
      if (!coded) {
        logx::Debug("视频编码失败", {{"err", coded.error()}});
      } else {
        sendFrame(coded->bytes);
      }
    }
  }
}

// ---- frozen copy --------------------------------------------------------------

std::optional<YUV420P> VideoEngine::keepFreezeFrame(YUV420P&& f) {
  if (f.Y.empty()) return std::nullopt;
  std::lock_guard lk(freezeMu);
  std::optional<YUV420P> previous = std::move(freeze);
  freeze = std::move(f);
  return previous;
}

const YUV420P* VideoEngine::freezeFrame(std::optional<YUV420P>& into) {
  std::lock_guard lk(freezeMu);
  if (!freeze) return nullptr;
  if (!into || into->W != freeze->W || into->H != freeze->H) into = NewYUV420P(freeze->W, freeze->H);
  copyPlane(freeze->Y, into->Y);
  copyPlane(freeze->U, into->U);
  copyPlane(freeze->V, into->V);
  return &*into;
}

// ---- placeholders ---------------------------------------------------------------

bool VideoEngine::placeholderNeeded() const {
  if (!sendEnabled.load()) return true;
  const std::int64_t now = steadyNanos();
  const std::int64_t at = captureFrameAt.load();
  if (at == 0) return now - startAt.load() > kStallNanos;
  return now - at > kStallNanos;
}

bool VideoEngine::armPlaceholder() {
  // A steady 200 ms beat; a tick that ran late by more than a beat starts
  // the beat anew instead of catching up.
  const auto now = std::chrono::steady_clock::now();
  phDue += kPlaceholderTick;
  if (phDue < now) phDue = now + kPlaceholderTick;
  return tasks.After(phDue - now, [this](std::stop_token st) { placeholderTick(st); });
}

void VideoEngine::placeholderTick(std::stop_token st) {
  if (st.stop_requested() || stopped()) return;
  placeholderOnce();
  if (st.stop_requested() || stopped()) return;
  if (!armPlaceholder() && !tasks.Closed()) logx::Warn("占位画面定时器无法续期");
}

void VideoEngine::placeholderOnce() {
  if (!enabled.load() || holdTx.load() || !placeholderNeeded()) return;
  auto codec = NegotiatedCodec();
  if (!codec || !hasRemote()) return;
  // A camera switched off for the call is never shown, not even frozen.
  const YUV420P* frozen = sendEnabled.load() ? freezeFrame(phFrozen) : nullptr;
  VideoSize size = frozen ? VideoSize{frozen->W, frozen->H} : VideoSize{kPlaceholderW, kPlaceholderH};
  if (codec->Name == kH263) size = standardH263Size(size.W, size.H);

  if (!phEnc || phCodec != codec->Name || phW != size.W || phH != size.H) {
    if (phEnc) phEnc->Close();
    phEnc.reset();
    auto made = NewEncoder(codec->Name, size.W, size.H, kPlaceholderFPS, kPlaceholderBitrate);
    if (!made) {
      logx::Warn("占位画面编码器创建失败", {{"codec", codec->Name}, {"err", made.error()}});
      return;
    }
    phEnc = std::move(*made);
    phCodec = codec->Name;
    phW = size.W;
    phH = size.H;
    if (frozen) {
      logx::Info("摄像头已停帧，继续发送最后一帧静态画面",
                 {{"codec", phCodec}, {"size", sizeText(frozen->W, frozen->H)}, {"fps", kPlaceholderFPS}});
    } else {
      logx::Info("摄像头不可用，改为发送占位画面（静止深灰，让对端正常回送画面）",
                 {{"codec", phCodec}, {"size", sizeText(phW, phH)}, {"fps", kPlaceholderFPS}});
    }
  }

  const YUV420P* pic = nullptr;
  std::optional<YUV420P> scaled;
  if (frozen) {
    pic = frozen;
    if (frozen->W != phW || frozen->H != phH) {
      auto s = ScaleYUV(*frozen, phW, phH);
      if (!s) {
        logx::Debug("视频缩放失败", {{"err", s.error()}});
        return;
      }
      scaled = std::move(*s);
      pic = &*scaled;
    }
  } else {
    if (!phGray || phGray->W != phW || phGray->H != phH) phGray = newGrayFrame(phW, phH);
    pic = &*phGray;
  }

  // The count advances on every frame, forced key frames too, so the key
  // frame of each second stays where it was.
  const bool forced = forceKey.exchange(false);
  const bool periodic = placeholderCount.fetch_add(1) % 5 == 0;
  const bool key = forced || periodic;
  auto coded = phEnc->Encode(*pic, key);
  if (!coded) {
    logx::Debug("占位画面编码失败", {{"err", coded.error()}});
    return;
  }
  sendFrame(coded->bytes);
}

// ---- sending one frame -------------------------------------------------------------

void VideoEngine::sendFrame(ByteView frame) {
  if (frame.empty() || stopped()) return;
  auto to = remoteAddr();
  if (!to) return;
  std::lock_guard lk(sndMu);
  std::vector<Bytes> payloads;
  std::uint8_t pt = 0;
  bool havePay = false;
  agreement.withPayload([&](const agreedPayload& a) {
    if (!a.pay) return;
    havePay = true;
    pt = a.peerPT;
    payloads = a.pay->Payloads(frame, kMaxRTPPayload);
  });
  if (!havePay || payloads.empty()) return;

  // The step is measured on the monotonic clock, so frames of the capture
  // task and of the placeholder ticks share one timeline.
  const auto now = std::chrono::steady_clock::now();
  std::uint32_t step = 3000;
  if (lastTS) {
    const double secs = std::chrono::duration<double>(now - *lastTS).count();
    step = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs * 90000.0));
    if (step == 0) step = 1;
  }
  lastTS = now;
  ts += step;

  for (std::size_t i = 0; i < payloads.size(); ++i) {
    media::rtpHeader h;
    h.marker = i + 1 == payloads.size();
    h.payloadType = pt;
    h.seq = seq;
    h.timestamp = ts;
    h.ssrc = ssrc;
    media::marshalRTP(h, payloads[i], sendBuf);
    auto prot = crypto.protectRTPTo(sendBuf, h, sendProt);
    noteProtect(prot.has_value());
    if (!prot) continue;
    if (auto ec = sendWire(*prot ? sendProt : sendBuf, *to)) {
      // The rest of the frame is dropped, but its numbers are spent: the
      // receiver sees the gap as loss and asks for a key frame, instead
      // of taking the next frame for the continuation of a whole one.
      logx::Debug("视频 RTP 发送失败", {{"err", ec.message()}});
      seq = static_cast<std::uint16_t>(seq + (payloads.size() - i));
      return;
    }
    ++seq;
    if (txPackets.fetch_add(1) == 0) {
      logx::Info("已发出首个视频 RTP 包", {{"pt", pt}, {"ssrc", ssrc}, {"分片数", payloads.size()}});
    }
    txBytes.fetch_add(payloads[i].size());
  }
}

void VideoEngine::noteProtect(bool ok) {
  constexpr std::uint32_t kRefusedRun = 10;
  if (ok) {
    txRefusedRun = 0;
    if (txRefused.exchange(false)) {
      logx::Info("视频 RTP 加密恢复正常，本端视频继续发送");
      notifyStateAsync();
    }
    return;
  }
  if (++txRefusedRun == kRefusedRun && !txRefused.exchange(true)) {
    logx::Warn("视频 RTP 连续加密失败，本端视频发不出去", {{"连续失败", txRefusedRun}});
    notifyStateAsync();
  }
}

}  // namespace video
