// Receive-path cost per RTP packet, the way the engine's receive task and
// the device thread share it: one datagram in, one 20 ms device read out.
#include <benchmark/benchmark.h>

#include <cmath>

#include "../tests/media/engine_testpeer.h"
#include "logx/log.h"
#include "media/offer.h"

namespace {

using namespace media;

// Builds an engine on loopback and puts the named codec on it through the test peer, with no offer
// or answer exchanged. A failed engine and an unknown codec both come back as null, so the caller
// needs a single check.
std::shared_ptr<Engine> engineFor(const std::string& name) {
  logx::SetLevel("error");
  auto e = NewEngine("127.0.0.1");
  if (!e) return nullptr;
  auto c = FindCodecByName(name);
  if (!c) return nullptr;
  engineTestPeer{**e}.applyCodec(c);
  return *e;
}

void BM_ReceivePacket(benchmark::State& state, const std::string& name) {
  auto eng = engineFor(name);
  if (!eng) {
    state.SkipWithError("codec not available");
    // SkipWithError only marks the run as failed, so the return is what keeps the null engine from
    // being used below.
    return;
  }
  auto c = eng->Codec();
  std::vector<std::int16_t> pcm(c->FrameSize());
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.3));
  auto payload = c->Encode(pcm);
  engineTestPeer peer{*eng};
  rtpHeader h;
  h.payloadType = eng->PayloadType();
  h.ssrc = 1;
  std::vector<std::uint8_t> pkt;
  std::vector<std::int16_t> out(c->FrameSize());
  for (auto _ : state) {
    // The header moves on for each packet while the payload stays the one encoded before the loop,
    // so encoding is left out of the timing.
    h.seq++;
    // The step is asked of the codec because the RTP clock can differ from the sample rate: G.722
    // audio is sampled at 16000 Hz but its RTP clock runs at 8000 Hz.
    h.timestamp += c->TimestampStep();
    marshalRTP(h, *payload, pkt);
    peer.datagram(pkt);
    eng->ReadPlayback(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ReceivePacket, PCMA, std::string("PCMA"));
BENCHMARK_CAPTURE(BM_ReceivePacket, G722, std::string("G722"));
BENCHMARK_CAPTURE(BM_ReceivePacket, opus, std::string("opus"));

void BM_ParseRemoteAnswer(benchmark::State& state) {
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=rtcp:4001\r\na=sendrecv\r\n";
  std::vector<codecPT> local;
  for (const auto& c : CodecTable()) local.push_back({c, c->PayloadType()});
  for (auto _ : state) {
    auto o = ParseSDP(sdp);
    auto n = negotiateMedia(o->Desc(), local);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ParseRemoteAnswer);

}  // namespace
