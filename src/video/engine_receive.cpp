// The receive path of a VideoEngine: the receive thread filters, decrypts
// and reassembles the peer's RTP into access units (one per timestamp),
// holding them back until a key frame; the decode task decodes them and
// hands RGBA pictures to the sink.
//
//   no stream --first packet: adopt SSRC, request a key frame--> waiting
//   waiting   --a key-frame access unit--> streaming
//   streaming --loss: request a key frame--> waiting
//             --new SSRC or a jump over 3000--> no stream
//
// Only the receive thread calls handleRTP, so packets are handled in
// arrival order; recvMu guards the stream and assembly state against
// resetReceive (a switch on a caller's task) and the RTCP session's
// readers. The decode task alone writes decW/decH.

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logx/log.h"
#include "media/rtp.h"
#include "media/rtp_socket.h"
#include "video/engine.h"

namespace video {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// An access unit the peer never closes (no marker, no new timestamp) is
// dropped at this size rather than growing without end.
constexpr std::size_t kMaxAccessUnit = 8u << 20;



}  // namespace

void VideoEngine::recvLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "vrtp-recv");
  std::vector<std::uint8_t> buf(2048);
  std::vector<std::uint8_t> plain;
  plain.reserve(2048);
  const int fd = conn.native_handle();
  while (!st.stop_requested() && !stopped()) {
    // One blocking read per datagram; Close shuts the reading side, after
    // which the read returns at once.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (st.stop_requested() || stopped()) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logx::Debug("视频 RTP 读取错误", {{"err", std::string(std::strerror(errno))}});
      return;
    }
    udp::endpoint from;
    if (sl <= from.capacity()) {
      std::memcpy(from.data(), &ss, sl);
      from.resize(sl);
    }
    handleDatagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), from, plain);
  }
}

void VideoEngine::handleDatagram(std::span<const std::uint8_t> data, const udp::endpoint& from,
                                 std::vector<std::uint8_t>& plain) {
  if (anyPkts.fetch_add(1) < 3) {
    logx::Info("视频端口收到 UDP 包",
               {{"src", media::endpointText(from)}, {"len", data.size()}, {"preview", media::hexPreview(data)}});
  }
  if (!enabled.load()) return;
  auto pkt = media::parseRTP(data);
  if (!pkt) return;
  const std::uint8_t want = payloadType();
  if (pkt->header.payloadType != want) {
    if (rxOtherPT.fetch_add(1) == 0) {
      logx::Info("视频端口收到非协商负载类型，已忽略",
                 {{"pt", pkt->header.payloadType}, {"期望", want}, {"ssrc", pkt->header.ssrc}});
    }
    return;
  }
  auto un = crypto.unprotectRTPTo(data, pkt->header, plain);
  if (!un) return;
  if (*un) {
    pkt = media::parseRTP(plain);
    if (!pkt) return;
  }
  // Packets without payload (padding only, hole punches, keepalives) take
  // part in the sequence but carry no video; they do not count as video
  // received.
  if (!pkt->payload.empty() && rxPackets.fetch_add(1) == 0) {
    logx::Info("收到首个视频 RTP 包",
               {{"pt", pkt->header.payloadType}, {"ssrc", pkt->header.ssrc}, {"len", data.size()}});
  }
  handleRTP(*pkt);
}

void VideoEngine::handleRTP(const media::rtpPacket& pkt) {
  const auto& h = pkt.header;
  agreement.withPayload([&](const agreedPayload& a) {
    videoDepacketizer* dep = a.dep;
    if (!dep) return;
    bool wantKey = false;
    const bool empty = pkt.payload.empty();
    {
      std::lock_guard lk(recvMu);
      if (rxCodec != a.codec.Name) {
        // A new codec (a re-INVITE chose another): what was assembled
        // belongs to the old one, and the new decoder starts at a key frame.
        if (!rxCodec.empty()) {
          au.clear();
          inFrame = false;
          waitKey = true;
          wantKey = true;
        }
        rxCodec = a.codec.Name;
      }
      if (hasSeq) {
        // Sequence numbers belong to one source: a new SSRC is a new stream
        // whatever its numbers, and only the current stream's packets can
        // be late or repeated.
        const bool sameStream = h.ssrc == recvSSRC;
        const std::uint16_t gap = static_cast<std::uint16_t>(h.seq - lastSeq - 1);
        if (sameStream && gap >= 32768) return;  // late, repeated, or from before a wrap
        // A packet without payload from outside the stream (a peer's hole
        // punch numbered 0) neither starts a stream nor counts as loss.
        if (empty && (!sameStream || gap > 3000)) return;
        if (!sameStream || gap > 3000) {
          au.clear();
          inFrame = false;
          hasSeq = false;
          waitKey = true;
          dep->Reset();
          crypto.resetRx();
        } else if (gap >= 1) {
          rxLost.fetch_add(gap);
          au.clear();
          inFrame = false;
          waitKey = true;
          dep->Reset();
          wantKey = true;
        }
      }
      if (!hasSeq) {
        // Nor does one without payload begin the stream: its number may
        // lie anywhere.
        if (empty) return;
        recvSSRC = h.ssrc;
        hasSeq = true;
        waitKey = true;
        wantKey = true;
      }
      lastSeq = h.seq;
      if (empty) {
        // Numbered and checked for loss above; nothing to assemble.
      } else if (inFrame && h.timestamp != frameTS) wantKey = !flushAU(*dep) || wantKey;
      if (!inFrame && !empty) {
        inFrame = true;
        frameTS = h.timestamp;
      }
    }
    if (wantKey) RequestKeyframe();
    if (empty) return;
    wantKey = false;
    {
      std::lock_guard lk(recvMu);
      // A reset may have come in between; the packet still opens a unit.
      if (!inFrame) {
        inFrame = true;
        frameTS = h.timestamp;
      }
      pushResult r = dep->Push(pkt.payload, h.marker);
      if (au.size() + r.bytes.size() > kMaxAccessUnit) {
        logx::Debug("视频帧过大，已丢弃", {{"len", au.size() + r.bytes.size()}});
        au.clear();
        inFrame = false;
        waitKey = true;
        dep->Reset();
        return;
      }
      au.insert(au.end(), r.bytes.begin(), r.bytes.end());
      if (r.complete) wantKey = !flushAU(*dep);
    }
    if (wantKey) RequestKeyframe();
  });
}

bool VideoEngine::flushAU(videoDepacketizer& dep) {
  if (au.empty()) {
    inFrame = false;
    return true;
  }
  Bytes unit(au.begin(), au.end());
  const bool key = dep.Keyframe(unit);
  au.clear();
  inFrame = false;
  // Held back while waiting for a key frame. The request made when the
  // wait began may have fallen within the RTCP session's 500 ms limit, so
  // every unit held back asks again (the limit still holds).
  if (waitKey && !key) return false;
  waitKey = false;
  // A full queue drops the unit; waiting ends all the same.
  auCh.TryPush(std::move(unit));
  return true;
}

void VideoEngine::resetReceive() {
  agreement.withPayload([&](const agreedPayload& a) {
    std::lock_guard lk(recvMu);
    au.clear();
    inFrame = false;
    hasSeq = false;
    waitKey = true;
    if (a.dep) a.dep->Reset();
  });
  std::lock_guard lk(decMu);
  if (dec) dec->Reset();
}

// ---- decoding ---------------------------------------------------------------------

void VideoEngine::decodeLoop(std::stop_token st) {
  while (!stopped()) {
    auto unit = auCh.Pop(st);
    if (!unit || stopped()) return;
    decodeOne(std::move(*unit));
  }
}

void VideoEngine::decodeOne(Bytes unit) {
  if (!enabled.load()) return;
  std::optional<Frame> frame;
  bool failed = false;
  const bool seen = remoteFramesWanted();
  {
    std::lock_guard lk(decMu);
    if (stopped()) return;
    auto codec = NegotiatedCodec();
    if (!codec) return;
    if (dec && decCodec != codec->Name) {
      // The agreed codec changed (a re-INVITE): the decoder follows it.
      logx::Info("视频编解码器已变更，改用新的解码器", {{"from", decCodec}, {"to", codec->Name}});
      dec->Close();
      dec.reset();
    }
    if (!dec) {
      // Every unit tries again; the failure is logged as an error once
      // per codec (FFmpeg missing would say so for every unit).
      auto made = NewDecoder(codec->Name);
      if (!made) {
        if (decFailedFor != codec->Name) {
          logx::Error("创建视频解码器失败", {{"codec", codec->Name}, {"err", made.error()}});
        } else {
          logx::Debug("创建视频解码器失败", {{"codec", codec->Name}, {"err", made.error()}});
        }
        decFailedFor = codec->Name;
        return;
      }
      dec = std::move(*made);
      decCodec = codec->Name;
      decFailedFor.clear();
    }
    // Nobody looking: the unit is decoded all the same (the next ones
    // refer to it) but no picture is made of it.
    auto out = seen ? dec->Decode(unit) : dec->DecodeUnseen(unit);
    if (!out) {
      logx::Debug("视频解码失败", {{"err", out.error()}});
      failed = true;
    } else if (*out) {
      frame = std::move(**out);
    }
  }
  // A unit that would not decode leaves the picture broken until a key
  // frame: ask for one (the RTCP session sends at most one per 500 ms).
  if (failed) RequestKeyframe();
  if (!frame) return;
  if (frame->W != decW || frame->H != decH) {
    decW = frame->W;
    decH = frame->H;
    remoteW = decW;
    remoteH = decH;
    logx::Info("对端视频尺寸", {{"w", decW}, {"h", decH}});
    notifyStateAsync();
  }
  if (seen) emit(false, std::move(*frame));
}

// ---- the 8-second diagnosis -----------------------------------------------------------

void VideoEngine::diagNoRemoteVideo() {
  if (stopped() || rxPackets.load() > 0) return;
  std::string_view hint;
  if (txPackets.load() == 0) {
    hint = "本端一个视频包也没发出（摄像头打开失败？）——对端可能因此在等本端画面";
  } else if (anyPkts.load() > 0) {
    hint = "有 UDP 包到达本端口但不是能用的视频 RTP（负载类型不符或不是 RTP）";
  } else {
    hint = "对端可能没有视频源（摄像头未开/被禁用），或仍在等本端画面";
  }
  logx::Warn("视频已启动 8 秒仍未收到对端视频 RTP", {{"端口收包", anyPkts.load()},
                                                     {"有效", rxPackets.load()},
                                                     {"负载类型不符", rxOtherPT.load()},
                                                     {"已发", txPackets.load()},
                                                     {"提示", hint}});
}

}  // namespace video
