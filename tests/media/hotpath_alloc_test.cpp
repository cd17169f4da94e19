// Once a call runs, a frame sent and a packet received and played allocate
// nothing: encoding, RTP packet building, SRTP, decoding, concealment and
// the playout read all work in buffers the engine keeps for the call.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <new>

#include "engine_testpeer.h"
#include "media/codec.h"
#include "media/srtp.h"

namespace {
// Allocations of this thread while `counting` is set.
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC takes the free of what the replaced operator new returned for a
// mismatch once both are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace media {
namespace {

struct counted {
  counted() { counting = true; }
  ~counted() { counting = false; }
};

struct hotpathCase {
  const char* codec;
  bool srtp;
  int lossEvery;  // every n-th packet is not delivered (0: none)
};

TEST(HotPath, NoAllocationPerFrameOrPacket) {
  for (hotpathCase hc : {hotpathCase{"PCMA", false, 0}, hotpathCase{"PCMU", true, 0}, hotpathCase{"G722", false, 0},
                         hotpathCase{"G722", true, 7}, hotpathCase{"opus", false, 0}, hotpathCase{"opus", true, 5}}) {
    auto codec = FindCodecByName(hc.codec);
    if (!codec) continue;  // Opus may be absent
    SCOPED_TRACE(std::string(hc.codec) + (hc.srtp ? " SRTP" : "") + (hc.lossEvery ? " lossy" : ""));
    auto a = *newEngine("127.0.0.1", CodecTable(), base::Error());
    auto b = *newEngine("127.0.0.1", CodecTable(), base::Error());
    if (hc.srtp) {
      a->SetSRTPPolicy(SRTPPolicy::Preferred);
      b->SetSRTPPolicy(SRTPPolicy::Supported);
    }
    auto answer = b->SDPAnswer(a->SDPOffer());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(a->SDPApplyAnswer(*answer));
    ASSERT_EQ(a->SRTPActive(), hc.srtp);
    engineTestPeer{*a}.applyCodec(codec);
    engineTestPeer{*b}.applyCodec(codec);
    udpSink sink;
    engineTestPeer{*a}.setRemote(sink.endpoint());

    const auto frame = static_cast<std::size_t>(codec->FrameSize());
    std::vector<std::int16_t> mic(frame), out(frame);
    std::vector<std::uint8_t> wire(2048);
    const int fd = sink.socket().native_handle();
    long allocs = 0;
    for (int i = 0; i < 80; ++i) {
      for (std::size_t k = 0; k < frame; ++k)
        mic[k] = static_cast<std::int16_t>(5000 * static_cast<int>((i * frame + k) % 40) / 40);
      const bool measure = i >= 20;  // past the first packets' logs and set-up
      if (measure) allocations = 0;
      {
        counted c;
        a->FeedMic(mic);
      }
      pollfd pfd{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "frame " << i << " not sent";
      const ssize_t n = ::recv(fd, wire.data(), wire.size(), 0);
      ASSERT_GT(n, 0);
      {
        counted c;
        // A lost packet: the next one conceals it.
        if (hc.lossEvery == 0 || i % hc.lossEvery != 0)
          engineTestPeer{*b}.datagram(std::span<const std::uint8_t>(wire.data(), static_cast<std::size_t>(n)));
        b->ReadPlayback(out);
      }
      if (measure) allocs += allocations;
    }
    EXPECT_EQ(allocs, 0) << "allocations in 60 frames sent, received and played";
    if (hc.lossEvery) {
      EXPECT_GT(b->Stats().lost, 0u);
    }
    EXPECT_GE(b->Stats().received, 60u);
    a->Close();
    b->Close();
  }
}

}  // namespace
}  // namespace media
