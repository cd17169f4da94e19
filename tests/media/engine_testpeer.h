#pragma once
// Test access to an engine's internals: feeding datagrams into the receive
// path without a socket, and reading the playout tracker.

#include <chrono>
#include <functional>
#include <thread>

#include "media/engine.h"
#include "support/udp_peer.h"
#include "support/wait.h"

namespace media {

struct engineTestPeer {
  Engine& e;

  void datagram(std::span<const std::uint8_t> d) {
    e.handleDatagram(d, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 4000));
  }
  void setRemote(const boost::asio::ip::udp::endpoint& ep) { e.setRemote(ep, 0); }
  void applyCodec(const std::shared_ptr<Codec>& c) {
    {
      std::unique_lock lk(e.codecMu);
      e.codec = c;
    }
    e.activePT = c->PayloadType();
    e.applyNegotiatedCodec(c);
  }
  // The telephone-event payload types received events are read under.
  void setDTMFPT(std::uint32_t pt) {
    std::vector<std::uint8_t> rx;
    if (pt != 0) rx.push_back(static_cast<std::uint8_t>(pt));
    e.dtmfRx.store(std::make_shared<const std::vector<std::uint8_t>>(std::move(rx)));
  }
  std::vector<std::uint8_t> dtmfRx() {
    auto rx = e.dtmfRx.load();
    return rx ? *rx : std::vector<std::uint8_t>{};
  }
  std::uint32_t dtmfPT() {
    auto rx = dtmfRx();
    return rx.empty() ? 0 : rx.front();
  }
  // The telephone-event payload type and clock rate digits are sent with.
  std::pair<std::uint32_t, int> dtmfTx() { return {e.dtmfTxPT.load(), e.dtmfTxRate.load()}; }
  int depth() {
    std::lock_guard lk(e.playMu);
    return e.ring.Depth();
  }
  int capacity() {
    std::lock_guard lk(e.playMu);
    return e.ring.Capacity();
  }
  std::int64_t trimmed() {
    std::lock_guard lk(e.playMu);
    return e.ring.Trimmed();
  }
  int longestSoundCut() {
    std::lock_guard lk(e.playMu);
    return e.ring.LongestSoundCut();
  }
  std::uint32_t extSeq() {
    std::lock_guard lk(e.playMu);
    return e.extSeq;
  }
  std::uint16_t seq() {
    std::lock_guard lk(e.sndMu);
    return e.seq;
  }
  std::uint32_t ts() {
    std::lock_guard lk(e.sndMu);
    return e.ts;
  }
  std::optional<boost::asio::ip::udp::endpoint> remote() {
    std::shared_lock lk(e.remoteMu);
    return e.remote;
  }
  std::uint64_t anyPkts() { return e.anyPkts.load(); }
  // The pacer: how long it waits between looks while the device feeds
  // (before Start), whether its 20 ms chain runs, and its ticks so far.
  void setPacerWatch(std::chrono::milliseconds d) { e.pacerWatch = d; }
  bool pacerFast() { return e.pacerFast.load(); }
  std::uint64_t pacerTicks() { return e.pacerTicks.load(); }
};

using testsupport::WaitFor;

}  // namespace media

#include <poll.h>

namespace media {

// A UDP socket on 127.0.0.1 that collects what an engine sends.
using udpSink = testsupport::UdpPeer;

}  // namespace media
