#include "video/engine.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "logx/log.h"
#include "media/rtp.h"
#include "media/rtp_socket.h"

// The engine's record, wiring, switches, negotiation, lifecycle and its
// side of the RTCP session. The send path is in engine_send.cpp, the
// receive path in engine_receive.cpp.
//
// The state callback fires (with no data; the receiver reads the queries)
// after a successful ApplyOffer or ApplyAnswer and a switch that changed
// (on the caller's task), and on a new task when a decoded remote picture
// changed size or the capture loop made an encoder.

namespace video {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

std::uint64_t unixNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr auto kCloseBound = std::chrono::seconds(2);
constexpr auto kDiagAfter = std::chrono::seconds(8);

}  // namespace

VideoEngine::VideoEngine(std::string ip, VideoEngineOptions o)
    : opts(std::move(o)), conn(io), rtcpConn(io), localIP(std::move(ip)) {
  if (!opts.listCameras) opts.listCameras = [] { return ListCameras(); };
  if (!opts.openCamera) {
    opts.openCamera = [](const std::string& id, int w, int h, int fps) { return OpenCamera(id, w, h, fps); };
  }
}

VideoEngine::~VideoEngine() { Close(); }

base::Result<std::shared_ptr<VideoEngine>> newVideoEngine(std::string localIP, VideoEngineOptions opts) {
  std::shared_ptr<VideoEngine> e(new VideoEngine(std::move(localIP), std::move(opts)));
  if (auto st = media::bindRTPRTCPPair(e->io, e->conn, e->rtcpConn, e->localPort); !st) {
    {
      std::lock_guard lk(e->lifeMu);
      e->closed = true;
    }
    return base::Fail(st.error());
  }
  e->ssrc = static_cast<std::uint32_t>(unixNanos());
  e->seq = static_cast<std::uint16_t>(unixNanos() >> 7);
  e->ts = 0;
  e->sendBuf.reserve(media::kRTPHeaderLen + kMaxRTPPayload);
  e->sendProt.reserve(2048);
  e->rtcp = std::make_unique<media::rtcpSession>(e->rtcpConn, *e);
  VideoEngine* raw = e.get();
  // Long-lived: it waits for wake-ups from construction to Close.
  if (!e->tasks.Spawn([raw](std::stop_token st) {
        base::Executor::LongLived ll;
        raw->cameraSupervisor(st);
      })) {
    logx::Warn("视频摄像头监督任务无法启动");
  }
  logx::Debug("视频引擎已创建", {{"localPort", e->localPort}, {"rtcpPort", e->localPort + 1}});
  return e;
}

base::Result<std::shared_ptr<VideoEngine>> NewVideoEngine(std::string localIP) {
  return newVideoEngine(std::move(localIP), {});
}

// ---- wiring ---------------------------------------------------------------

void VideoEngine::SetSRTPPolicy(media::SRTPPolicy p) { crypto.setPolicy(p); }

void VideoEngine::SetSDPIP(std::string ip) {
  std::lock_guard lk(sdpIPMu);
  sdpIP = std::move(ip);
}

void VideoEngine::SetFrameSink(std::shared_ptr<FrameSink> s) {
  std::unique_lock lk(sinkMu);
  sink = std::move(s);
}

void VideoEngine::SetLocalWantedFunc(std::function<bool()> fn) {
  localWantedFn.store(fn ? std::make_shared<const std::function<bool()>>(std::move(fn)) : nullptr);
}

void VideoEngine::SetRemoteWantedFunc(std::function<bool()> fn) {
  remoteWantedFn.store(fn ? std::make_shared<const std::function<bool()>>(std::move(fn)) : nullptr);
}

void VideoEngine::SetStateCallback(std::function<void()> fn) {
  std::unique_lock lk(stateMu);
  stateCb = std::move(fn);
}

// ---- switches -------------------------------------------------------------

void VideoEngine::SetEnabled(bool on) {
  if (enabled.exchange(on) == on) return;
  if (on) {
    resetReceive();
    RequestKeyframe();
  }
  syncCamera();
  notifyState();
}

void VideoEngine::SetVideoPreview(bool on) {
  if (previewOn.exchange(on) != on) notifyState();
}

void VideoEngine::SetSendEnabled(bool on) {
  if (sendEnabled.exchange(on) == on) return;
  syncCamera();
  notifyState();
}

void VideoEngine::SetRemoteHold(bool on) { holdTx = on; }

void VideoEngine::syncCamera() { camReq.TryPush(1); }

// ---- queries --------------------------------------------------------------

bool VideoEngine::IsSending() const {
  bool configured;
  {
    std::lock_guard lk(camMu);
    configured = camConfigured;
  }
  return configured && enabled.load() && sendEnabled.load() && !txRefused.load();
}

std::optional<VideoSize> VideoEngine::RemoteSize() const {
  const int w = remoteW.load(), h = remoteH.load();
  if (w <= 0 || h <= 0) return std::nullopt;
  return VideoSize{w, h};
}

VideoStats VideoEngine::Stats() const { return {rxPackets.load(), txPackets.load(), rxLost.load()}; }

bool VideoEngine::SRTPActive() const { return crypto.active(); }
std::string VideoEngine::SRTPSuite() const { return crypto.suiteName(); }

// ---- negotiation ----------------------------------------------------------

// The transport profile follows the audio section's rule: only a phone
// that refuses plain media offers RTP/SAVP (peers without SRTP refuse such
// an offer, while they ignore crypto lines on RTP/AVP), and an offer of
// RTP/SAVP is answered in kind, or refused when no SRTP stream came of it.
std::optional<media::sdpSection> VideoEngine::offerSection(std::string_view dir) {
  auto s = media::videoOfferSection(usableVideoCodecs(), localPort, dir, crypto.offerLines());
  if (s && media::requiresSRTP(crypto.policy())) s->Proto = "RTP/SAVP";
  return s;
}

std::optional<media::sdpSection> VideoEngine::answerSection(std::string_view dir) {
  if (!agreement.Available()) return std::nullopt;
  auto s = agreement.answerSection(dir, localPort, crypto.answerLines());
  if (s && answerSecure.load()) s->Proto = "RTP/SAVP";
  return s;
}

bool VideoEngine::ApplyOffer(const media::MediaInfo* offer) {
  if (!agreement.acceptOffer(offer)) return false;
  if (auto st = crypto.applyRemoteOffer(offer->Crypto); !st) {
    logx::Warn("本机要求媒体加密，对端视频段未提供 SRTP 参数，拒绝本段视频", {{"err", st.error()}});
    return false;
  }
  const bool secure = offer->SecureProfile();
  if (secure && !crypto.active()) {
    logx::Warn("对端视频段要求媒体加密，本机未能建立 SRTP，拒绝本段视频",
               {{"proto", offer->Proto}, {"策略", media::String(crypto.policy())}});
    return false;
  }
  answerSecure = secure;
  if (!finishApply(*offer)) return false;
  agreement.logOfferDone(*offer);
  return true;
}

bool VideoEngine::ApplyAnswer(const media::MediaInfo* answer) {
  if (!agreement.acceptAnswer(answer)) return false;
  if (auto st = crypto.applyRemoteAnswer(answer->Crypto); !st) {
    logx::Warn("本机要求媒体加密，对端 answer 未接受视频 SRTP", {{"err", st.error()}});
    return false;
  }
  if (!finishApply(*answer)) return false;
  agreement.logAnswerDone(*answer);
  return true;
}

bool VideoEngine::finishApply(const media::MediaInfo& mi) {
  // acceptOffer and acceptAnswer refuse a section without an address.
  if (!mi.Addr) return false;
  setRemote(*mi.Addr, mi.RTCPPort);
  punchHole();
  notifyState();
  return true;
}

// ---- remote end and hole punch ---------------------------------------------

void VideoEngine::setRemote(const udp::endpoint& addr, int rtcpPort) {
  {
    std::unique_lock lk(remoteMu);
    remote = addr;
  }
  rtcp->setRemote(addr, rtcpPort);
}

bool VideoEngine::hasRemote() const {
  std::shared_lock lk(remoteMu);
  return remote.has_value();
}

std::optional<udp::endpoint> VideoEngine::remoteAddr() const {
  std::shared_lock lk(remoteMu);
  return remote;
}

boost::system::error_code VideoEngine::sendWire(std::span<const std::uint8_t> wire, const udp::endpoint& to) {
  if (!conn.is_open()) return asio::error::bad_descriptor;
  if (opts.writeRTP) return opts.writeRTP(wire);
  const ssize_t n = ::sendto(conn.native_handle(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                             static_cast<socklen_t>(to.size()));
  if (n < 0) return {errno, boost::system::system_category()};
  return {};
}

void VideoEngine::punchHole() {
  auto to = remoteAddr();
  if (!to) return;
  const bool hasPay = agreement.withPayload([](const agreedPayload& a) { return a.pay != nullptr; });
  if (!hasPay) return;
  media::rtpHeader h;
  h.payloadType = payloadType();
  h.ssrc = ssrc;
  // The punch is a packet of the stream: it takes the stream's next number
  // and the last frame's timestamp. A number outside the stream's order
  // (a fixed 0) would count as a rollover of the SRTP index once the
  // stream is past 32768, and every later packet would be a replay.
  std::lock_guard lk(sndMu);
  h.seq = seq;
  h.timestamp = ts;
  media::marshalRTP(h, {}, sendBuf);
  auto prot = crypto.protectRTPTo(sendBuf, h, sendProt);
  noteProtect(prot.has_value());
  if (!prot) return;
  ++seq;
  (void)sendWire(*prot ? sendProt : sendBuf, *to);
}

void VideoEngine::RequestKeyframe() {
  std::uint32_t s;
  {
    std::lock_guard lk(recvMu);
    s = recvSSRC;
  }
  rtcp->sendPLI(s);
}

// ---- frame output and state ------------------------------------------------

void VideoEngine::emit(bool local, Frame frame) {
  if (stopped()) return;
  std::shared_ptr<FrameSink> s;
  {
    std::shared_lock lk(sinkMu);
    s = sink;
  }
  if (s) s->OnFrame(local, std::move(frame));
}

bool VideoEngine::localWanted() const {
  auto fn = localWantedFn.load();
  return fn && *fn && (*fn)();
}

bool VideoEngine::localFramesWanted() const { return enabled.load() && (previewOn.load() || localWanted()); }

bool VideoEngine::remoteFramesWanted() const {
  auto fn = remoteWantedFn.load();
  return !fn || !*fn || (*fn)();
}

void VideoEngine::notifyState() {
  std::function<void()> cb;
  {
    std::shared_lock lk(stateMu);
    cb = stateCb;
  }
  if (cb) cb();
}

void VideoEngine::notifyStateAsync() {
  tasks.Spawn([this](std::stop_token) { notifyState(); });
}

// ---- lifecycle --------------------------------------------------------------

void VideoEngine::Start() {
  std::lock_guard lk(lifeMu);
  // Close waits for this block, so nothing it stops starts after it.
  if (closed || started) return;
  started = true;
  startAt = steadyNanos();
  recvTask = std::jthread([this](std::stop_token st) { recvLoop(st); });
  // Long-lived: it waits for access units from Start to Close.
  if (!tasks.Spawn([this](std::stop_token st) {
        base::Executor::LongLived ll;
        decodeLoop(st);
      })) {
    logx::Warn("视频解码任务无法启动");
  }
  phDue = std::chrono::steady_clock::now();
  if (!armPlaceholder()) logx::Warn("占位画面定时器无法启动");
  rtcp->start();
  punchHole();
  tasks.After(kDiagAfter, [this](std::stop_token st) {
    if (!st.stop_requested()) diagNoRemoteVideo();
  });
}

void VideoEngine::Close() {
  std::jthread recv;
  {
    std::lock_guard lk(lifeMu);
    if (closed) return;
    closed = true;
    stopFlag = true;
    recv = std::move(recvTask);
  }
  // 1. Every task watches the stop flag or the group's token; the
  // supervisor and the decode task wait on queues that the token wakes.
  tasks.RequestStop();
  capture.RequestStop();
  auCh.Close();
  // 2. The running capture ends on its cancelled context, and its camera
  // is closed, which ends a read that only the device's close ends; the
  // supervisor then finds no capture to wait for.
  std::shared_ptr<cameraSlot> slot;
  {
    std::lock_guard lk(camMu);
    if (camCancel) {
      camCancel();
      camCancel = nullptr;
    }
    slot = std::move(camSlot);
    camSlot = nullptr;
  }
  if (slot) slot->close();
  // 3. The tasks, bounded together by 2 s. The receive thread's read is
  // ended by shutting the socket's reading side; sending still works.
  const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  if (recv.joinable()) {
    recv.request_stop();
    ::shutdown(conn.native_handle(), SHUT_RD);
    recv.join();
  }
  bool done = tasks.Close(left());
  done = capture.Close(left()) && done;
  if (!done) logx::Warn("视频引擎收尾超时，强制关闭端口");
  // 4. Goodbye, then the RTCP session closes its socket and waits for its tasks.
  rtcp->sendBye();
  rtcp->stop();
  // 5. The decoder.
  {
    std::lock_guard lk(decMu);
    if (dec) {
      dec->Close();
      dec.reset();
    }
  }
  // 6. The RTP socket; a send in hand finishes first.
  {
    std::lock_guard lk(sndMu);
    boost::system::error_code ec;
    conn.close(ec);
  }
  logx::Debug("视频引擎已关闭", {{"rx", rxPackets.load()}, {"lost", rxLost.load()}, {"tx", txPackets.load()}});
}

// ---- the engine as the RTCP session's endpoint -------------------------------

void VideoEngine::rtcpOnFeedback(const media::rtcpPacket& pkt) {
  if (std::holds_alternative<media::rtcpPictureLoss>(pkt) || std::holds_alternative<media::rtcpFullIntra>(pkt)) {
    forceKey = true;
    logx::Debug("对端请求关键帧（RTCP 反馈）");
  }
}

std::optional<std::vector<std::uint8_t>> VideoEngine::rtcpProtect(std::span<const std::uint8_t> pkt) {
  return crypto.protectRTCPPkt(pkt);
}

std::optional<std::vector<std::uint8_t>> VideoEngine::rtcpUnprotect(std::span<const std::uint8_t> pkt) {
  return crypto.unprotectRTCPPkt(pkt);
}

std::uint32_t VideoEngine::rtcpRTPTime() {
  std::lock_guard lk(sndMu);
  return ts;
}

media::rtcpRecvStateT VideoEngine::rtcpRecvState() {
  std::lock_guard lk(recvMu);
  return {lastSeq, 0, rxLost.load(), hasSeq};
}

std::pair<std::uint64_t, std::uint64_t> VideoEngine::rtcpTxStats() const { return {txPackets.load(), txBytes.load()}; }

}  // namespace video
