#include "media/engine.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "logx/log.h"
#include "media/rtp_socket.h"
#include "media/srtp.h"

namespace media {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Frames of every codec last 20 ms. The device is taken for absent once it
// has fed nothing for three of them.
constexpr auto kFrameTime = std::chrono::milliseconds(20);
// While the device pulls, the receive task looks this often whether it
// still does: a device that stopped pulling (stalled, restarting) leaves
// the socket to it again within this and kDeviceGone.
constexpr auto kRxPark = std::chrono::milliseconds(250);
// Datagrams one pull takes at most; a backlog beyond waits for the next.
constexpr int kMaxPull = 64;
constexpr auto kDeviceGone = std::chrono::milliseconds(60);

// Whether the device did something (fed, read) at `at` (steady clock) less
// than kDeviceGone ago.
bool deviceSeen(const std::atomic<std::int64_t>& at) {
  return steadyNanos() - at.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kDeviceGone).count();
}

std::uint64_t nowNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Percent offset of a gain: g × 100 + 0.5 in 32-bit float, truncated, clamped
// to 0..200, minus 100.
std::int32_t gainOffset(float g) {
  float prod = g * 100.0f;
  float p = prod + 0.5f;
  if (!(p >= 0.0f)) return -100;  // also NaN
  if (p >= 200.0f) return 100;
  return static_cast<std::int32_t>(p) - 100;
}

std::int16_t scaleSample(std::int16_t s, float g) {
  float v = static_cast<float>(s) * g;
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

// One silent frame of any codec (the longest is 20 ms at 48 kHz).
std::span<const std::int16_t> silentFrame(int frame) {
  static const std::vector<std::int16_t> zeros(960, 0);
  return std::span<const std::int16_t>(zeros).first(static_cast<std::size_t>(std::clamp(frame, 0, 960)));
}

// Audio of another format than the negotiated one at the playout rate
// (G.722 decodes at 16000 Hz, the others at 8000 Hz): linear interpolation
// into out, which keeps its capacity between packets.
void resampleLinear(std::span<const std::int16_t> in, int from, int to, std::vector<std::int16_t>& out) {
  out.clear();
  if (in.empty()) return;
  const std::size_t n = in.size() * static_cast<std::size_t>(to) / static_cast<std::size_t>(from);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = static_cast<double>(i) * from / to;
    const auto j = static_cast<std::size_t>(pos);
    const double frac = pos - static_cast<double>(j);
    const double a = in[std::min(j, in.size() - 1)];
    const double b = in[std::min(j + 1, in.size() - 1)];
    out[i] = static_cast<std::int16_t>(std::lround(a + (b - a) * frac));
  }
}



}  // namespace

Engine::Engine(std::string ip, std::vector<std::shared_ptr<media::Codec>> t)
    : table(std::move(t)), conn(io), rtcpConn(io), localIP(std::move(ip)), ring(8000, 8) {}

Engine::~Engine() { Close(); }

base::Status Engine::bindRTPRTCP() { return bindRTPRTCPPair(io, conn, rtcpConn, localPort); }

base::Result<std::shared_ptr<Engine>> newEngine(std::string localIP, std::vector<std::shared_ptr<Codec>> table,
                                                base::Error opusErr) {
  if (table.empty()) return base::Fail(base::Error::New("编解码器表为空"));
  std::shared_ptr<Engine> e(new Engine(std::move(localIP), std::move(table)));
  if (auto st = e->bindRTPRTCP(); !st) {
    e->closed = true;
    return base::Fail(st.error());
  }
  e->ssrc = static_cast<std::uint32_t>(nowNanos());
  e->seq = static_cast<std::uint16_t>(nowNanos() >> 4);
  e->ts = 0;
  e->codec = e->table.front();
  e->activePT = e->codec->PayloadType();
  e->sampleRate = e->codec->SampleRate();
  e->micBuf.reserve(4096);
  // Every buffer of the send and receive paths is made here, once.
  e->sendBuf.reserve(kRTPHeaderLen + Codec::kMaxPayload);
  e->sendProt.reserve(2048);
  e->rxBuf.resize(2048);
  e->rxPlain.reserve(2048);
  e->rxPcm.resize(Codec::kMaxDecoded);
  e->rxResampled.reserve(2 * Codec::kMaxDecoded);
  e->rxFill.resize(Codec::kMaxDecoded);
  e->crypto = std::make_shared<cryptoState>();
  e->rtcp = std::make_unique<rtcpSession>(e->rtcpConn, *e);
  e->probe = mediaProbe::newMediaProbe(e->localPort);
  logx::Debug("媒体引擎已创建", {{"codec", e->codec->Name()},
                                 {"支持", codecSummary(e->table)},
                                 {"localPort", e->localPort},
                                 {"rtcpPort", e->localPort + 1}});
  if (opusErr) logx::Warn("Opus 编解码器不可用", {{"err", opusErr}});
  return e;
}

base::Result<std::shared_ptr<Engine>> NewEngine(std::string localIP) {
  return newEngine(std::move(localIP), CodecTable(), OpusInitError());
}

void Engine::Start() {
  Codec()->Reset();
  {
    // Close waits for this block, so nothing it stops starts after it.
    std::lock_guard lk(lifeMu);
    if (closed) return;
    {
      std::lock_guard rl(rxMu);
      rxFd = conn.native_handle();
    }
    recvTask = std::jthread([this](std::stop_token st) { recvLoop(st); });
    // Until the device feeds, the pacer's first tick finds it absent.
    {
      std::lock_guard pl(pacerMu);
      pacerOn = true;
      pacerFast = true;
      if (!armPacer(std::chrono::steady_clock::now() + kFrameTime)) logx::Warn("静音补帧定时器无法启动");
    }
    if (rtcp) rtcp->start();
    if (probe) {
      probe->start(ProbeView{
          [this] {
            std::lock_guard lk(playMu);
            return static_cast<std::int64_t>(ring.Depth());
          },
          [this] {
            std::lock_guard lk(playMu);
            return ring.Trimmed();
          },
          [this] { return static_cast<double>(micGainOff.load() + 100) / 100.0; }});
    }
  }
  punchHole();
}

void Engine::Close() {
  std::jthread task;
  {
    std::lock_guard lk(lifeMu);
    if (closed) return;
    closed = true;
    task = std::move(recvTask);
  }
  if (probe) probe->close();
  if (rtcp) rtcp->sendBye();
  dtmfSend.StopAll();
  // A tick is one encode and one non-blocking send; past the bound the
  // group's destructor still waits before the engine goes.
  if (!pacer.Close(std::chrono::seconds(2))) logx::Warn("等待静音补帧任务结束超时");
  if (task.joinable()) {
    task.request_stop();
    // Ends the task's blocking read (it returns 0 from then on); sending
    // is not affected.
    ::shutdown(conn.native_handle(), SHUT_RD);
    task.join();
  }
  {
    // No pull of the device reads the socket once it is closed.
    std::lock_guard rl(rxMu);
    rxFd = -1;
  }
  boost::system::error_code ec;
  if (rtcp) rtcp->stop();
  rtcpConn.close(ec);
  {
    std::lock_guard lk(sndMu);
    conn.close(ec);
  }
  logx::Debug("媒体引擎已关闭", {{"rx", rxPackets.load()}, {"lost", rxLost.load()}, {"tx", txPackets.load()}});
}

// ---- switches -------------------------------------------------------------

void Engine::SetMuted(bool on) { muted = on; }
void Engine::SetRemoteHold(bool on) { holdTx = on; }
void Engine::SetMicMuted(bool on) { micMuted = on; }
void Engine::SetPlayMuted(bool on) { playMuted = on; }
bool Engine::PlayMuted() const { return playMuted; }

void Engine::SetMicGain(float g) { micGainOff = gainOffset(g); }
float Engine::MicGain() const { return static_cast<float>(micGainOff.load() + 100) / 100.0f; }
void Engine::SetSpeakerVolume(float v) { playVolOff = std::min<std::int32_t>(gainOffset(v), 0); }
float Engine::SpeakerVolume() const { return static_cast<float>(playVolOff.load() + 100) / 100.0f; }

void Engine::SetKeepalive(bool on) {
  keepalive = on;
  if (on) logx::Info("早期媒体保活已开启（持续发送静音）");
}

void Engine::SetSDPIP(std::string ip) {
  {
    std::lock_guard lk(sdpIPMu);
    sdpIP = ip;
  }
  logx::Debug("SDP 宣告地址已设置", {{"ip", ip}});
}

std::string Engine::sdpIPForSDP() const {
  std::lock_guard lk(sdpIPMu);
  return sdpIP.empty() ? localIP : sdpIP;
}

bool Engine::SRTPActive() const { return crypto && crypto->active(); }
std::string Engine::SRTPSuite() const { return crypto ? crypto->suiteName() : std::string(); }
void Engine::setCrypto(std::shared_ptr<mediaCrypto> c) { crypto = std::move(c); }
void Engine::SetSRTPPolicy(SRTPPolicy p) {
  srtpPolicy = static_cast<std::int32_t>(p);
  if (crypto) crypto->setPolicy(p);
}

void Engine::SetSampleRateListener(std::function<void(int)> fn) {
  rateChange.store(fn ? std::make_shared<std::function<void(int)>>(std::move(fn)) : nullptr);
}
void Engine::SetDTMFListener(std::function<void(std::string)> fn) {
  dtmfIn.store(fn ? std::make_shared<std::function<void(std::string)>>(std::move(fn)) : nullptr);
}

std::shared_ptr<Codec> Engine::Codec() const {
  std::shared_lock lk(codecMu);
  return codec;
}
std::uint8_t Engine::PayloadType() const { return static_cast<std::uint8_t>(activePT.load()); }
int Engine::SampleRate() const { return sampleRate.load(); }
engineStats Engine::Stats() const { return {rxPackets.load(), rxLost.load(), txPackets.load()}; }

std::uint32_t Engine::rtcpRTPTime() {
  std::lock_guard lk(sndMu);
  return ts;
}
rtcpRecvStateT Engine::rtcpRecvState() {
  std::lock_guard lk(playMu);
  return {lastSeq, extSeq, rxLost.load(), hasSeq};
}
std::pair<std::uint64_t, std::uint64_t> Engine::rtcpTxStats() const { return {txPackets.load(), txBytes.load()}; }
std::optional<std::vector<std::uint8_t>> Engine::rtcpProtect(std::span<const std::uint8_t> pkt) {
  if (crypto) return crypto->protectRTCPPkt(pkt);
  if (!parseRTCPCommonHeader(pkt)) return std::nullopt;
  return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
}
std::optional<std::vector<std::uint8_t>> Engine::rtcpUnprotect(std::span<const std::uint8_t> pkt) {
  if (crypto) return crypto->unprotectRTCPPkt(pkt);
  if (!parseRTCPCommonHeader(pkt)) return std::nullopt;
  return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
}

// ---- send path ------------------------------------------------------------

bool Engine::hasRemote() const {
  std::shared_lock lk(remoteMu);
  return remote.has_value();
}

void Engine::setRemote(const udp::endpoint& addr, int rtcpPort) {
  {
    std::unique_lock lk(remoteMu);
    remote = addr;
  }
  remoteRTCP = rtcpPort;
  if (rtcp) rtcp->setRemote(addr, rtcpPort);
}

void Engine::punchHole() {
  auto c = Codec();
  std::array<std::uint8_t, Codec::kMaxPayload> payload;
  if (auto n = c->EncodeTo(silentFrame(c->FrameSize()), payload)) sendPacket(*c, std::span(payload).first(*n));
  logx::Debug("NAT 打洞已发送");
}

boost::system::error_code Engine::sendWire(std::span<const std::uint8_t> wire, const udp::endpoint& to) {
  const ssize_t n = ::sendto(conn.native_handle(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                             static_cast<socklen_t>(to.size()));
  if (n < 0) return {errno, boost::system::system_category()};
  return {};
}

void Engine::sendPacket(const media::Codec& c, std::span<const std::uint8_t> payload) {
  std::lock_guard lk(sndMu);
  std::optional<udp::endpoint> to;
  {
    std::shared_lock rl(remoteMu);
    to = remote;
  }
  if (!to) return;
  rtpHeader h;
  h.payloadType = static_cast<std::uint8_t>(activePT.load());
  h.seq = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  marshalRTP(h, payload, sendBuf);
  std::span<const std::uint8_t> wire(sendBuf);
  if (crypto) {
    auto prot = crypto->protectRTPTo(wire, h, sendProt);
    if (!prot) return;
    if (*prot) wire = sendProt;
  }
  const auto ec = sendWire(wire, *to);
  if (ec) {
    logx::Debug("RTP 发送失败", {{"err", ec.message()}});
    // An encrypted packet has used up its sequence number: the SRTP
    // context never encrypts under one index twice, so keeping the number
    // would make every later packet fail protection.
    if (crypto && crypto->active()) seq = static_cast<std::uint16_t>(seq + 1);
    return;
  }
  seq = static_cast<std::uint16_t>(seq + 1);
  ts = ts + static_cast<std::uint32_t>(c.TimestampStep());
  txPackets.fetch_add(1);
  txBytes.fetch_add(payload.size());
}

bool Engine::armPacer(std::chrono::steady_clock::time_point at) {
  const auto wait = std::max<std::chrono::steady_clock::duration>(at - std::chrono::steady_clock::now(), {});
  return pacer.After(wait, [this, gen = pacerGen, at](std::stop_token st) { paceTick(st, gen, at); });
}

void Engine::paceTick(std::stop_token st, std::uint64_t gen, std::chrono::steady_clock::time_point due) {
  if (st.stop_requested()) return;
  std::lock_guard lk(pacerMu);
  if (gen != pacerGen) return;  // wakePacer started a chain of its own
  pacerTicks.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  const bool absent = !deviceSeen(lastFeedNs);
  std::chrono::steady_clock::time_point next;
  if (absent) {
    paceSilence();
    // One frame per tick; ticks missed under load are not made up in a burst.
    next = due + kFrameTime;
    if (next < now) next = now + kFrameTime;
  } else {
    // The device feeds: only look again later, or when wakePacer finds
    // the microphone quiet.
    next = now + pacerWatch;
  }
  pacerFast = absent;
  if (st.stop_requested()) return;
  // Refused only once Close has begun (or the executor is shutting down).
  if (!armPacer(next) && !pacer.Closed()) logx::Warn("静音补帧定时器无法续期");
}

void Engine::wakePacer() {
  if (pacerFast.load(std::memory_order_relaxed)) return;
  if (deviceSeen(lastFeedNs)) return;
  std::lock_guard lk(pacerMu);
  if (!pacerOn || pacerFast) return;
  ++pacerGen;  // the watching tick still due ends without work
  pacerFast = true;
  if (!armPacer(std::chrono::steady_clock::now()) && !pacer.Closed()) logx::Warn("静音补帧定时器无法续期");
}

// One silent frame where the microphone path would send one: the same
// switches hold it back.
void Engine::paceSilence() {
  std::lock_guard lk(micMu);
  if (!hasRemote()) return;
  if (!keepalive && (muted || micMuted || holdTx)) return;
  auto c = Codec();
  if (auto n = c->EncodeTo(silentFrame(c->FrameSize()), micPayload)) sendPacket(*c, std::span(micPayload).first(*n));
}

void Engine::FeedMic(std::span<const std::int16_t> samples) {
  lastFeedNs = steadyNanos();
  std::lock_guard lk(micMu);
  if (!hasRemote()) return;
  auto c = Codec();
  const int frame = c->FrameSize();
  if (keepalive) {
    micBuf.clear();
    if (auto n = c->EncodeTo(silentFrame(frame), micPayload)) sendPacket(*c, std::span(micPayload).first(*n));
    return;
  }
  if (muted || micMuted || holdTx) {
    micBuf.clear();
    return;
  }
  const std::size_t start = micBuf.size();
  micBuf.insert(micBuf.end(), samples.begin(), samples.end());
  const float g = static_cast<float>(micGainOff.load() + 100) / 100.0f;
  if (g != 1.0f) {
    for (std::size_t i = start; i < micBuf.size(); ++i) micBuf[i] = scaleSample(micBuf[i], g);
  }
  if (probe) probe->writeMic(std::span<const std::int16_t>(micBuf.data() + start, micBuf.size() - start));
  if (frame < 1) return;
  std::size_t used = 0;
  while (micBuf.size() - used >= static_cast<std::size_t>(frame)) {
    auto n = c->EncodeTo(std::span<const std::int16_t>(micBuf.data() + used, static_cast<std::size_t>(frame)),
                         micPayload);
    if (!n) {
      logx::Error("音频编码失败", {{"err", n.error()}});
      micBuf.clear();
      return;
    }
    sendPacket(*c, std::span(micPayload).first(*n));
    used += static_cast<std::size_t>(frame);
  }
  micBuf.erase(micBuf.begin(), micBuf.begin() + static_cast<std::ptrdiff_t>(used));
}

// ---- receive path ---------------------------------------------------------

bool Engine::devicePulls() const { return deviceSeen(lastPullNs); }

ssize_t Engine::readDatagram(int fd, udp::endpoint& from) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  const ssize_t n =
      ::recvfrom(fd, rxBuf.data(), rxBuf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
  if (n >= 0 && sl <= from.capacity()) {
    std::memcpy(from.data(), &ss, sl);
    from.resize(sl);
  }
  return n;
}

void Engine::recvLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "rtp-recv");
  const int fd = conn.native_handle();
  while (!st.stop_requested()) {
    // While the device pulls it takes what came each period itself, and a
    // datagram costs this thread no wake-up: it only looks now and then
    // whether the device still does.
    if (devicePulls()) {
      std::unique_lock lk(rxParkMu);
      rxPark.wait_for(lk, st, kRxPark, [] { return false; });
      continue;
    }
    // One wait per datagram; Close shuts the reading side, after which the
    // wait ends at once and the read returns 0.
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, -1) < 0) {
      if (errno == EINTR) continue;
      logx::Debug("RTP 读取错误", {{"err", std::string(std::strerror(errno))}});
      return;
    }
    if (st.stop_requested()) return;
    if (devicePulls()) continue;  // the device's next pull takes it
    std::lock_guard lk(rxMu);
    udp::endpoint from;
    const ssize_t n = readDatagram(fd, from);
    if (st.stop_requested()) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // a pull took it
      logx::Debug("RTP 读取错误", {{"err", std::string(std::strerror(errno))}});
      return;
    }
    handleDatagram(std::span<const std::uint8_t>(rxBuf.data(), static_cast<std::size_t>(n)), from);
  }
}

int Engine::ReceiveFd() {
  std::lock_guard lk(rxMu);
  return rxFd;
}

void Engine::pullReceived() {
  lastPullNs.store(steadyNanos(), std::memory_order_relaxed);
  // A datagram the receive task has in hand (it took the socket while the
  // device was away) is handled before the rest, in the order they came.
  std::lock_guard lk(rxMu);
  if (rxFd < 0) return;
  for (int i = 0; i < kMaxPull; ++i) {
    udp::endpoint from;
    const ssize_t n = readDatagram(rxFd, from);
    if (n <= 0) return;  // nothing more now, or the reading side shut
    handleDatagram(std::span<const std::uint8_t>(rxBuf.data(), static_cast<std::size_t>(n)), from);
  }
}

void Engine::handleDatagram(std::span<const std::uint8_t> data, const udp::endpoint& from) {
  std::uint64_t nth = anyPkts.fetch_add(1);
  if (nth < 3) {
    logx::Info("引擎收到 UDP 包", {{"src", endpointText(from)}, {"len", data.size()}, {"preview", hexPreview(data)}});
  }
  auto parsed = parseRTP(data);
  if (!parsed) {
    logx::Debug("RTP 包解析失败", {{"err", parsed.error()}});
    return;
  }
  rtpPacket pkt = *parsed;
  if (crypto) {
    auto plain = crypto->unprotectRTPTo(data, pkt.header, rxPlain);
    if (!plain) return;
    if (*plain) {
      auto again = parseRTP(rxPlain);
      if (!again) {
        logx::Debug("SRTP 解密后解析失败", {{"err", again.error()}});
        return;
      }
      pkt = *again;
    }
  }
  if (probe) probe->addPkt();
  if (rxPackets.fetch_add(1) == 0) {
    logx::Info("收到首个 RTP 包", {{"remote", endpointText(from)},
                                   {"len", data.size()},
                                   {"pt", pkt.header.payloadType},
                                   {"ssrc", pkt.header.ssrc}});
  }
  // Sequence numbers belong to one source: the first packet of a new SSRC
  // starts counting afresh, its distance from the old stream is no loss.
  if (rxHasPrev && pkt.header.ssrc == rxPrevSSRC) {
    std::uint16_t d = static_cast<std::uint16_t>(pkt.header.seq - rxPrevSeq);
    if (d >= 2 && d <= 32768) rxLost.fetch_add(d - 1u);
  }
  rxHasPrev = true;
  rxPrevSeq = pkt.header.seq;
  rxPrevSSRC = pkt.header.ssrc;

  const std::uint32_t pt = pkt.header.payloadType;
  if (listensForDTMF(pt)) {
    handleDTMFEvent(pkt);
    return;
  }
  wakePacer();
  auto c = rxCodecFor(pt);
  if (!c) return;
  auto n = c->DecodeTo(pkt.payload, rxPcm);
  if (!n) {
    logx::Debug("音频解码失败", {{"err", n.error()}});
    return;
  }
  const std::span<const std::int16_t> samples(rxPcm.data(), *n);
  const int rate = sampleRate.load();
  if (c->SampleRate() != rate && c->SampleRate() > 0 && rate > 0) {
    resampleLinear(samples, c->SampleRate(), rate, rxResampled);
    playPush(pkt.header.ssrc, pkt.header.seq, rxResampled);
    return;
  }
  playPush(pkt.header.ssrc, pkt.header.seq, samples);
}

std::shared_ptr<Codec> Engine::rxCodecFor(std::uint32_t pt) const {
  if (pt == activePT.load()) return Codec();
  if (auto rx = rxCodecs.load()) {
    for (const auto& it : *rx) {
      if (it.pt == pt) return it.c;
    }
  }
  return nullptr;
}

void Engine::playPush(std::uint32_t pssrc, std::uint16_t pseq, std::span<const std::int16_t> samples) {
  std::lock_guard lk(playMu);
  if (!hasSeq) {
    recvSSRC = pssrc;
    lastSeq = pseq;
    hasSeq = true;
    ring.Write(samples);
    return;
  }
  // A new SSRC is a new stream whatever its numbers (they belong to its
  // source alone); only the current stream's packets can be late or repeated.
  const bool sameStream = pssrc == recvSSRC;
  const std::uint16_t gap = static_cast<std::uint16_t>(pseq - lastSeq - 1);
  if (sameStream && gap >= 32768) return;  // late or duplicate
  if (probe) probe->writeRx(samples);
  if (pseq < lastSeq) extSeq++;
  if (sameStream && gap <= 100) {
    if (gap > 0) fillLoss(gap, static_cast<int>(samples.size()));
    lastSeq = pseq;
    int dropped = ring.Write(samples);
    auto now = std::chrono::steady_clock::now();
    if (dropped > 0 && (lastTrimLog == std::chrono::steady_clock::time_point{} ||
                        now - lastTrimLog > std::chrono::seconds(10))) {
      lastTrimLog = now;
      const int rate = std::max(1, sampleRate.load());
      logx::Warn("播放缓冲超深已截断（声音延迟被压回目标值）",
                 {{"丢弃样本", dropped},
                  {"当前深度ms", static_cast<std::int64_t>(ring.Depth()) * 1000 / rate},
                  {"累计丢弃", ring.Trimmed()},
                  {"切点能量比", fmt::format("{:.2f}", ring.CutRatio())}});
    }
    return;
  }
  if (!sameStream) {
    logx::Info("媒体流 SSRC 变化，重置播放缓冲", {{"oldSSRC", recvSSRC}, {"newSSRC", pssrc}, {"seq", pseq}});
  }
  recvSSRC = pssrc;
  lastSeq = pseq;
  extSeq = 0;
  ring.Reset();
  Codec()->Reset();
  if (crypto) crypto->resetRx();
  ring.Write(samples);
}

void Engine::fillLoss(int count, int frameLen) {
  if (count < 1 || frameLen < 1) return;
  int covered = 0;
  auto c = Codec();
  while (covered < count && covered < 5) {
    const std::size_t got = c->DecodePLCTo(frameLen, rxFill);
    if (got == 0) break;
    if (probe) probe->writeFill(static_cast<int>(got));
    ring.Write(std::span<const std::int16_t>(rxFill.data(), got));
    ++covered;
  }
  if (covered < count) {
    const int silence = frameLen * (count - covered);
    if (probe) probe->writeFill(silence);
    ring.WriteSilence(silence);
  }
}

int Engine::ReadPlayback(std::span<std::int16_t> out) {
  pullReceived();
  int count;
  int drained = 0, depthMs = 0;
  {
    std::lock_guard lk(playMu);
    // The ring brings a backlog the device does not need (a burst, a slow
    // start of the device, a stall of its reads) back a little at each
    // read; a run of such reads is logged once it ends.
    count = ring.Play(out);
    const int took = ring.LastShortened();
    if (took > 0) {
      shortenRun += took;
    } else if (shortenRun > 0) {
      drained = shortenRun;
      shortenRun = 0;
    }
    if (drained > 0) depthMs = ring.Depth() * 1000 / std::max(1, ring.Rate());
  }
  if (drained > 0) logx::Debug("播放积压已排空", {{"丢弃样本", drained}, {"当前深度ms", depthMs}});
  wakePacer();
  if (playMuted) count = 0;
  const float v = static_cast<float>(playVolOff.load() + 100) / 100.0f;
  if (v != 1.0f) {
    for (int i = 0; i < count; ++i) out[i] = scaleSample(out[i], v);
  }
  std::fill(out.begin() + count, out.end(), std::int16_t{0});
  if (probe) {
    probe->addRead(static_cast<int>(out.size()), count);
    probe->writePlay(out);
  }
  return static_cast<int>(out.size());
}

void Engine::applyNegotiatedCodec(const std::shared_ptr<media::Codec>& c) {
  c->Reset();
  const int rate = c->SampleRate();
  if (rate < 1 || rate == sampleRate.load()) return;
  sampleRate = rate;
  {
    std::lock_guard lk(playMu);
    ring.SetRate(rate);
    ring.Reset();
    shortenRun = 0;
  }
  {
    std::lock_guard lk(micMu);
    micBuf.clear();
  }
  if (probe) probe->setRate(rate);
  logx::Info("媒体采样率已切换", {{"rate", rate}, {"codec", c->Name()}});
  if (auto fn = rateChange.load()) (*fn)(rate);
}

}  // namespace media
