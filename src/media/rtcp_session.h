#pragma once
// The RTCP session of one call engine, on the odd port of its RTP/RTCP
// pair: a sender report every interval (5 s) while the engine sends media,
// the remote side's RTCP read and handed on, picture-loss requests at most
// every 500 ms, and a goodbye when the engine closes.
//
// Threads: a receive thread of its own and a report timer on the
// executor; sendPLI from the video receive path, sendBye and stop from the
// closing task, setRemote from the SIP user agent's tasks. remote is
// guarded by mu, lastPLI by pliMu, peerSSRC is atomic. The endpoint's
// hooks take the engine's own locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/executor.h"
#include "media/rtcp.h"

namespace media {

// What the RTCP session reads of the receive side.
struct rtcpRecvStateT {
  std::uint16_t lastSeq = 0;
  std::uint32_t extSeq = 0;  // wrap count
  std::uint64_t lost = 0;
  bool hasSeq = false;
};

// The engine as the session sees it.
class rtcpEndpoint {
 public:
  virtual ~rtcpEndpoint() = default;
  // A picture-loss or full-intra request arrived.
  virtual void rtcpOnFeedback(const rtcpPacket& pkt) = 0;
  // The protected packet, or nothing to drop it.
  virtual std::optional<std::vector<std::uint8_t>> rtcpProtect(std::span<const std::uint8_t> pkt) = 0;
  virtual std::uint32_t rtcpRTPTime() = 0;
  virtual rtcpRecvStateT rtcpRecvState() = 0;
  virtual std::uint32_t rtcpSSRC() const = 0;
  // RTP packets and payload octets sent so far.
  virtual std::pair<std::uint64_t, std::uint64_t> rtcpTxStats() const = 0;
  // The plain packet, or nothing to drop it.
  virtual std::optional<std::vector<std::uint8_t>> rtcpUnprotect(std::span<const std::uint8_t> pkt) = 0;
};

// The current wall-clock time as a 64-bit NTP timestamp.
std::uint64_t ntpNow();

class rtcpSession {
 public:
  using clock = std::chrono::steady_clock;

  // conn must outlive the session; the session closes it in stop.
  rtcpSession(boost::asio::ip::udp::socket& conn, rtcpEndpoint& ep);
  ~rtcpSession();
  rtcpSession(const rtcpSession&) = delete;
  rtcpSession& operator=(const rtcpSession&) = delete;

  // Before start: the report interval (5 s) and the clock of the
  // picture-loss limit, so tests need not wait for them.
  void setInterval(std::chrono::milliseconds d) { interval = d; }
  void setClock(std::function<clock::time_point()> fn) { now = std::move(fn); }

  // The peer's RTP address; RTCP goes to rtcpPort, or to its port + 1 when
  // rtcpPort is 0. No address leaves remote as it was.
  void setRemote(const std::optional<boost::asio::ip::udp::endpoint>& addr, int rtcpPort);
  std::optional<boost::asio::ip::udp::endpoint> remoteAddr() const;
  // Starts the receive thread and the report timer; nothing after stop or
  // a first start.
  void start();
  // Stops the receive thread and the report timer, waits for both and
  // closes the socket; when it returns nothing of the session runs.
  void stop();
  void sendBye();
  void sendPLI(std::uint32_t mediaSSRC);
  // One report tick (the report timer calls it every interval).
  void sendReport();
  std::uint32_t peerSSRC() const { return peer.load(); }
  // Datagrams dropped before handling (not unprotected, not parseable).
  std::uint64_t dropped() const { return drops.load(); }

  void handlePacket(const rtcpPacket& p, const boost::asio::ip::udp::endpoint& src);

 private:
  // Schedules the next report one interval from now; false when refused.
  bool armReport();
  void reportTick(std::stop_token st);
  void recvLoop(std::stop_token st);
  bool sendTo(std::span<const std::uint8_t> pkt, boost::system::error_code& ec);

  boost::asio::ip::udp::socket& conn;
  mutable std::shared_mutex mu;
  std::optional<boost::asio::ip::udp::endpoint> remote;
  std::mutex stopMu;
  bool stopped = false;
  bool started = false;
  rtcpEndpoint& ep;
  std::atomic<std::uint32_t> peer{0};
  std::mutex pliMu;
  std::optional<clock::time_point> lastPLI;
  std::atomic<std::uint64_t> drops{0};
  std::chrono::milliseconds interval{5000};
  std::function<clock::time_point()> now = [] { return clock::now(); };
  std::mutex sockMu;  // one send at a time; close waits for a send in hand
  // A thread of its own rather than a pool task: it blocks in recvfrom on
  // the RTCP socket for the whole call; stop shuts the socket's reading
  // side to end it.
  std::jthread recvTask;
  // The report timer. Last member: its task uses the others.
  base::TaskGroup reports{"rtcp-report"};
};

}  // namespace media
