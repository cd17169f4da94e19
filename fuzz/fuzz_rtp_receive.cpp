// Datagrams from the network into an audio engine's receive path. The
// first byte picks the negotiated codec and the telephone-event payload
// type; the rest is a series of datagrams, each prefixed by its length.
// The engine has no remote address, so nothing is ever sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/media/engine_testpeer.h"
#include "logx/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace media;
  static std::shared_ptr<Engine> eng = [] {
    logx::SetLevel("error");
    auto e = NewEngine("127.0.0.1");
    if (!e) std::abort();
    return *e;
  }();
  engineTestPeer peer{*eng};
  if (size == 0) return 0;
  const auto& table = CodecTable();
  auto want = table[data[0] % table.size()];
  if (eng->Codec() != want) peer.applyCodec(want);
  peer.setDTMFPT((data[0] & 0x80) ? 101 : 0);
  std::size_t pos = 1;
  while (pos < size) {
    std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
    peer.datagram(std::span<const std::uint8_t>(data + pos + 1, n));
    pos += 1 + n;
  }
  std::vector<std::int16_t> out(480);
  eng->ReadPlayback(out);
  return 0;
}
