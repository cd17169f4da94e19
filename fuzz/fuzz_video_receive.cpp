// Datagrams from the network into a video engine's receive path: RTP
// filtering, sequence rules, reassembly, key-frame gating and decoding.
// The first byte picks the agreed codec (the table row, under payload type
// 96 + row); the rest is a series of datagrams, each prefixed by its
// length (one byte). The engine has no remote address, so nothing is sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "logx/log.h"
#include "media/video_offer.h"
#include "../tests/video/engine_testpeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace video;
  if (size == 0) return 0;
  static bool quiet = [] {
    logx::SetLevel("error");
    return true;
  }();
  (void)quiet;
  auto made = NewVideoEngine("127.0.0.1");
  if (!made) std::abort();
  auto eng = *made;
  videoEngineTestPeer peer(*eng);
  const auto& table = media::VideoCodecTable();
  const std::size_t row = data[0] % table.size();
  peer.agree(table[row], static_cast<std::uint8_t>(96 + row));
  std::size_t pos = 1;
  while (pos < size) {
    const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
    peer.datagram(std::span<const std::uint8_t>(data + pos + 1, n));
    peer.decodeQueued();
    pos += 1 + n;
  }
  eng->Close();
  return 0;
}
