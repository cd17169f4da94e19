#pragma once
// Reaches into a VideoEngine for tests and fuzzers: datagrams handed to the
// receive path without a socket, the decode step run on the caller's
// thread, and counters the engine keeps to itself.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "video/engine.h"

namespace video {

struct videoEngineTestPeer {
  explicit videoEngineTestPeer(VideoEngine& eng) : e(eng) {}
  VideoEngine& e;

  // As if read from the RTP socket.
  void datagram(std::span<const std::uint8_t> d) {
    static const boost::asio::ip::udp::endpoint from(boost::asio::ip::address_v4::loopback(), 5004);
    e.handleDatagram(d, from, plain);
  }
  // Decodes what reception queued (the decode task's step; for an engine
  // that was not started).
  void decodeQueued() {
    while (auto unit = e.auCh.TryPop()) e.decodeOne(std::move(*unit));
  }
  // Agrees on a codec row of the table under the wire payload type pt.
  void agree(const media::VideoCodec& row, std::uint8_t pt) {
    e.agreement.setNegotiated(row, pt, row.FMTP);
    e.resetReceive();
  }
  std::uint64_t datagrams() const { return e.anyPkts.load(); }
  // The sequence number of the next RTP packet sent.
  std::uint16_t sendSeq() {
    std::lock_guard lk(e.sndMu);
    return e.seq;
  }
  void setSendSeq(std::uint16_t s) {
    std::lock_guard lk(e.sndMu);
    e.seq = s;
  }

  std::vector<std::uint8_t> plain;
};

}  // namespace video
