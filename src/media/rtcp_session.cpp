/*
 * Sends and receives RTCP on one UDP socket for a call engine. Outgoing packets pass from
 * marshalRTCP through the endpoint's rtcpProtect to sendTo; incoming datagrams pass from recvLoop
 * through rtcpUnprotect and parseRTCPCompound to handlePacket. The two directions meet in peer: a
 * received sender report stores its SSRC there and the next sendReport names it in a report block.
 * start works once and stop is final, so a goodbye has to be sent before stop closes the socket.
 */
#include "media/rtcp_session.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logx/log.h"
#include "media/rtp_socket.h"

namespace media {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::uint64_t ntpNow() {
  // Seconds from 1900-01-01 to 1970-01-01.
  constexpr std::uint64_t kEpochDelta = 2208988800ull;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  const std::uint64_t secs = static_cast<std::uint64_t>(ns / 1000000000) + kEpochDelta;
  // The remainder is below 10^9, so shifting it by 32 bits still fits in 64. Half a second,
  // 500000000 ns, becomes 0x80000000, half of the 32-bit fraction range.
  const std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1000000000) << 32) / 1000000000ull;
  return (secs << 32) | (frac & 0xffffffffull);
}

rtcpSession::rtcpSession(udp::socket& c, rtcpEndpoint& e) : conn(c), ep(e) {}

rtcpSession::~rtcpSession() { stop(); }

void rtcpSession::setRemote(const std::optional<udp::endpoint>& addr, int rtcpPort) {
  if (!addr) return;
  std::unique_lock lk(mu);
  // RTP port 5004 with rtcpPort 0 gives 5005; an explicit rtcpPort is used as it is.
  const int port = rtcpPort != 0 ? rtcpPort : addr->port() + 1;
  remote = udp::endpoint(addr->address(), static_cast<unsigned short>(port));
}

std::optional<udp::endpoint> rtcpSession::remoteAddr() const {
  std::shared_lock lk(mu);
  return remote;
}

void rtcpSession::start() {
  // The receive thread and the first timer are made under stopMu, so a
  // stop that comes at the same time either finds them to end or keeps
  // them from being made at all.
  std::lock_guard lk(stopMu);
  if (stopped || started) return;
  started = true;
  recvTask = std::jthread([this](std::stop_token st) { recvLoop(st); });
  // A refused timer is only logged; the receive thread keeps running without periodic reports.
  if (!armReport()) logx::Warn("RTCP 报告定时器无法启动");
}

void rtcpSession::stop() {
  std::jthread recv;
  {
    std::lock_guard lk(stopMu);
    // A later call, such as the destructor's after an explicit stop, ends here.
    if (stopped) return;
    stopped = true;
    // Moved out so that the join below runs without stopMu held. If start never ran, recv is empty
    // and the steps on it do nothing.
    recv = std::move(recvTask);
  }
  // A report is a few non-blocking sends; past the bound the group's
  // destructor still waits before the session goes.
  if (!reports.Close(std::chrono::seconds(2))) logx::Warn("等待 RTCP 报告任务结束超时");
  // The stop request comes before the shutdown, so the read that the shutdown wakes finds it set
  // and its 0 is not handled as an empty datagram.
  recv.request_stop();
  // Ends the thread's blocking read (it returns 0 from then on); the
  // socket still sends until it is closed below.
  if (recv.joinable()) {
    ::shutdown(conn.native_handle(), SHUT_RD);
    recv.join();
  }
  // From here on sendTo finds the socket closed and returns false.
  std::lock_guard lk(sockMu);
  boost::system::error_code ec;
  conn.close(ec);
}

// False means that nothing was tried, for want of a remote address or an open socket. True means
// that the send ran and ec holds its outcome, so callers look at both.
bool rtcpSession::sendTo(std::span<const std::uint8_t> pkt, boost::system::error_code& ec) {
  auto to = remoteAddr();
  if (!to) return false;
  std::lock_guard lk(sockMu);
  if (!conn.is_open()) return false;
  conn.send_to(asio::buffer(pkt.data(), pkt.size()), *to, 0, ec);
  return true;
}

bool rtcpSession::armReport() {
  return reports.After(interval, [this](std::stop_token st) { reportTick(st); });
}

// Each tick arms the next one after its report is sent, so ticks do not overlap and the interval
// counts from the end of a report.
void rtcpSession::reportTick(std::stop_token st) {
  if (st.stop_requested()) return;
  sendReport();
  if (st.stop_requested()) return;
  // Refused only once stop has begun (or the executor is shutting down).
  if (!armReport() && !reports.Closed()) logx::Warn("RTCP 报告定时器无法续期");
}

// Sends nothing until the engine has sent a packet and a remote address is known.
void rtcpSession::sendReport() {
  const auto [packets, octets] = ep.rtcpTxStats();
  if (packets == 0) return;
  if (!remoteAddr()) return;
  rtcpSenderReport sr;
  sr.ssrc = ep.rtcpSSRC();
  // Read right next to the RTP time below, since receivers take the pair as one instant to map
  // media time to wall-clock time.
  sr.ntpTime = ntpNow();
  sr.rtpTime = ep.rtcpRTPTime();
  // The 64-bit counts are cut to the 32-bit fields, so they wrap at 2^32.
  sr.packetCount = static_cast<std::uint32_t>(packets);
  sr.octetCount = static_cast<std::uint32_t>(octets);
  // 0 stands for no sender report received yet, and the report then goes out without a block.
  const std::uint32_t ps = peer.load();
  if (ps != 0) {
    auto rs = ep.rtcpRecvState();
    if (rs.hasSeq) {
      rtcpReportBlock b;
      b.ssrc = ps;
      b.totalLost = static_cast<std::uint32_t>(std::min<std::uint64_t>(rs.lost, 0x7fffff));
      // With 2 wraps and last sequence number 5 this is 0x20005, or 131077.
      b.lastSeq = (rs.extSeq << 16) | rs.lastSeq;
      sr.reports.push_back(b);
    }
  }
  auto raw = marshalRTCP(sr);
  if (!raw) {
    logx::Debug("RTCP 报告构造失败", {{"err", raw.error()}});
    return;
  }
  auto prot = ep.rtcpProtect(*raw);
  if (!prot) return;
  boost::system::error_code ec;
  if (!sendTo(*prot, ec)) return;
  if (ec) {
    logx::Debug("RTCP 发送失败", {{"err", ec.message()}});
    return;
  }
  logx::Debug("已发送 RTCP SR", {{"packets", packets}, {"octets", octets}});
}

void rtcpSession::recvLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "rtcp-recv");
  std::vector<std::uint8_t> buf(2048);
  // The descriptor stays valid for the whole loop, because stop joins this thread before it closes
  // the socket.
  const int fd = conn.native_handle();
  while (!st.stop_requested()) {
    // One blocking read per datagram; stop shuts the reading side, after
    // which the read returns at once.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (st.stop_requested()) return;
    if (n < 0) {
      // An interrupted read is retried; other errors end the thread, while sending goes on.
      if (errno == EINTR) continue;
      logx::Debug("RTCP 读取错误", {{"err", std::string(std::strerror(errno))}});
      return;
    }
    udp::endpoint from;
    if (sl <= from.capacity()) {
      std::memcpy(from.data(), &ss, sl);
      // Records the length the kernel returned, which differs between IPv4 and IPv6.
      from.resize(sl);
    }
    auto plain = ep.rtcpUnprotect(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!plain) {
      drops.fetch_add(1);
      continue;
    }
    auto pkts = parseRTCPCompound(*plain);
    if (!pkts) {
      drops.fetch_add(1);
      logx::Debug("RTCP 解析失败", {{"err", pkts.error()}});
      continue;
    }
    for (const auto& p : *pkts) handlePacket(p, from);
  }
}

// Only feedback reaches the engine. A goodbye is logged and leaves the session running; source
// descriptions and other types are passed over.
void rtcpSession::handlePacket(const rtcpPacket& p, const udp::endpoint& src) {
  if (std::holds_alternative<rtcpPictureLoss>(p) || std::holds_alternative<rtcpFullIntra>(p)) {
    ep.rtcpOnFeedback(p);
  } else if (std::holds_alternative<rtcpGoodbye>(p)) {
    logx::Info("收到 RTCP Goodbye（对端媒体结束）", {{"src", endpointText(src)}});
  } else if (const auto* rr = std::get_if<rtcpReceiverReport>(&p)) {
    logx::Debug("收到 RTCP RR", {{"src", endpointText(src)}, {"ssrc", rr->ssrc}});
  } else if (const auto* sr = std::get_if<rtcpSenderReport>(&p)) {
    peer.store(sr->ssrc);
    logx::Debug("收到 RTCP SR", {{"src", endpointText(src)},
                                 {"ssrc", sr->ssrc},
                                 {"packets", sr->packetCount},
                                 {"octets", sr->octetCount}});
  }
}

void rtcpSession::sendPLI(std::uint32_t mediaSSRC) {
  {
    std::lock_guard lk(pliMu);
    const auto t = now();
    // One limit covers all media SSRCs. Requests at 0, 300 and 600 ms send the first and the
    // third.
    if (lastPLI && t - *lastPLI < std::chrono::milliseconds(500)) return;
    // Set before the send is tried, so a request that fails further down also uses up its 500 ms.
    lastPLI = t;
  }
  if (!remoteAddr()) return;
  auto raw = marshalRTCP(rtcpPictureLoss{ep.rtcpSSRC(), mediaSSRC});
  if (!raw) return;
  auto prot = ep.rtcpProtect(*raw);
  if (!prot) return;
  boost::system::error_code ec;
  if (!sendTo(*prot, ec)) return;
  if (ec) {
    logx::Debug("RTCP PLI 发送失败", {{"err", ec.message()}});
    return;
  }
  logx::Debug("已请求关键帧（RTCP PLI）");
}

// Best effort: failures are dropped without a log line.
void rtcpSession::sendBye() {
  auto raw = marshalRTCP(rtcpGoodbye{{ep.rtcpSSRC()}, {}});
  if (!raw) return;
  auto prot = ep.rtcpProtect(*raw);
  if (!prot) return;
  boost::system::error_code ec;
  sendTo(*prot, ec);
}

}  // namespace media
