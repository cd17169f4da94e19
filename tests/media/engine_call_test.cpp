// Two engines on 127.0.0.1 negotiate through offer and answer and carry a
// tone. A's packets pass a relay that drops and reorders them on the way to
// B; B's packets go straight back to A.
#include <gtest/gtest.h>

#include <cmath>

#include "engine_testpeer.h"
#include "media/offer.h"

namespace media {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Forwards every datagram to dst, dropping every 7th from the 4th on and
// swapping pairs starting at every 5th from the 2nd.
class lossyRelay {
 public:
  explicit lossyRelay(udp::endpoint dst) : dst_(dst) {
    task_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~lossyRelay() { task_.request_stop(); }
  unsigned short port() { return sink_.endpoint().port(); }
  int seen() const { return seen_.load(); }
  int forwarded() const { return forwarded_.load(); }
  int dropped() const { return dropped_.load(); }

 private:
  void run(std::stop_token st) {
    std::optional<std::vector<std::uint8_t>> held;
    for (int i = 0; !st.stop_requested();) {
      auto d = sink_.next(20);
      if (!d) continue;
      if (i % 7 == 3) {
        dropped_++;
      } else if (!held && i % 5 == 1) {
        held = std::move(d);
      } else {
        forward(*d);
        if (held) forward(*held);
        held.reset();
      }
      ++i;
      seen_++;
    }
  }
  void forward(const std::vector<std::uint8_t>& d) {
    sink_.socket().send_to(asio::buffer(d), dst_);
    forwarded_++;
  }
  udpSink sink_;
  udp::endpoint dst_;
  std::atomic<int> seen_{0}, forwarded_{0}, dropped_{0};
  std::jthread task_;
};

std::vector<std::int16_t> tone(int n, int rate, double freq, int& phase) {
  std::vector<std::int16_t> v(n);
  for (int i = 0; i < n; ++i, ++phase) v[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * freq * phase / rate));
  return v;
}

// Share of the signal's energy at freq: 1 for a pure tone of that
// frequency, near 0 for other frequencies or noise.
double toneShare(const std::vector<std::int16_t>& x, int rate, double freq) {
  double re = 0, im = 0, energy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double w = 2 * M_PI * freq * static_cast<double>(i) / rate;
    re += x[i] * std::cos(w);
    im -= x[i] * std::sin(w);
    energy += static_cast<double>(x[i]) * x[i];
  }
  if (energy == 0) return 0;
  return 2 * (re * re + im * im) / (static_cast<double>(x.size()) * energy);
}

double rms(const std::vector<std::int16_t>& x) {
  double e = 0;
  for (auto s : x) e += static_cast<double>(s) * s;
  return x.empty() ? 0 : std::sqrt(e / static_cast<double>(x.size()));
}

std::vector<std::int16_t> playout(Engine& e) {
  std::vector<std::int16_t> out(engineTestPeer{e}.depth());
  e.ReadPlayback(out);
  return out;
}

class CallTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CallTest, ToneCrossesLossyReorderingPath) {
  const std::string name = GetParam();
  if (!FindCodecByName(name)) GTEST_SKIP() << name << " not available";
  // The codec objects of the process table are shared by every engine (the
  // phone runs one call at a time), so B, running beside A in this process,
  // gets codecs of its own.
  auto a = NewEngine("127.0.0.1");
  std::vector<std::shared_ptr<Codec>> own = {NewG711Codec("PCMA", 8, false), NewG711Codec("PCMU", 0, true),
                                             NewG722Codec()};
  if (auto o = newOpusCodec()) own.push_back(*o);
  auto b = newEngine("127.0.0.1", own, {});
  ASSERT_TRUE(a && b);
  Engine& A = **a;
  Engine& B = **b;
  lossyRelay relay(udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(B.LocalPort())));

  // A offers only this codec; B answers; A's answer is steered to the relay.
  std::vector<codecPT> items;
  for (const auto& it : A.allCodecItems())
    if (it.c->Name() == name) items.push_back(it);
  ASSERT_EQ(items.size(), 1u);
  std::string offer = buildSDP(A.SSRC(), A.sdpIPForSDP(), {A.audioSection("sendrecv", items, true)});
  int rates = 0;
  B.SetSampleRateListener([&](int) { rates++; });
  auto answer = B.SDPAnswer(offer);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(B.Codec()->Name(), name);
  EXPECT_EQ(rates, name == "G722" ? 1 : 0);
  std::string mline = fmt::format("m=audio {} ", B.LocalPort());
  auto at = answer->find(mline);
  ASSERT_NE(at, std::string::npos);
  std::string steered = *answer;
  steered.replace(at, mline.size(), fmt::format("m=audio {} ", relay.port()));
  ASSERT_TRUE(A.SDPApplyAnswer(steered));
  EXPECT_EQ(A.Codec()->Name(), name);
  EXPECT_EQ(A.PayloadType(), items[0].pt);
  A.Start();
  B.Start();

  const int rate = A.SampleRate();
  EXPECT_EQ(rate, name == "G722" ? 16000 : 8000);
  const int frame = rate / 50;
  int pa = 0, pb = 0;
  for (int i = 0; i < 40; ++i) {
    A.FeedMic(tone(frame, rate, 1000, pa));
    B.FeedMic(tone(frame, rate, 600, pb));
  }
  ASSERT_TRUE(WaitFor([&] {
    return relay.seen() == static_cast<int>(A.Stats().sent) &&
           B.Stats().received == static_cast<std::uint64_t>(relay.forwarded()) &&
           A.Stats().received == B.Stats().sent;
  })) << "relay " << relay.seen() << "/" << A.Stats().sent << " B got " << B.Stats().received;
  EXPECT_GT(relay.dropped(), 0);
  EXPECT_GT(B.Stats().lost, 0u);

  auto atB = playout(B);
  ASSERT_GE(atB.size(), static_cast<std::size_t>(5 * frame));
  EXPECT_GT(rms(atB), 1500) << name;
  EXPECT_GT(toneShare(atB, rate, 1000), 0.3) << name;
  EXPECT_LT(toneShare(atB, rate, 2500), 0.05) << name;
  // The path lost and reordered packets: some frames are fill.
  int silentFrames = 0;
  for (std::size_t f = 0; f + frame <= atB.size(); f += frame) {
    silentFrames += std::all_of(atB.begin() + f, atB.begin() + f + frame, [](std::int16_t s) { return s == 0; });
  }
  if (name != "opus") {
    EXPECT_GT(silentFrames, 0);
  }

  auto atA = playout(A);
  ASSERT_GE(atA.size(), static_cast<std::size_t>(5 * frame));
  EXPECT_GT(rms(atA), 1500) << name;
  EXPECT_GT(toneShare(atA, rate, 600), 0.6) << name;
  EXPECT_EQ(A.Stats().lost, 0u);

  A.Close();
  B.Close();
}

INSTANTIATE_TEST_SUITE_P(Codecs, CallTest, ::testing::Values("PCMU", "PCMA", "G722", "opus"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace media

namespace media {
namespace {

// The device thread feeds and drains while a SIP task renegotiates between
// 8 and 16 kHz codecs and flips the switches, and the peer's packets keep
// arriving: no deadlock, and every device read is filled completely.
TEST(EngineThreads, SwitchesAndRenegotiationWhileMediaFlows) {
  auto a = NewEngine("127.0.0.1");
  std::vector<std::shared_ptr<Codec>> own = {NewG711Codec("PCMA", 8, false), NewG711Codec("PCMU", 0, true),
                                             NewG722Codec()};
  auto b = newEngine("127.0.0.1", own, {});
  ASSERT_TRUE(a && b);
  Engine& A = **a;
  Engine& B = **b;
  ASSERT_TRUE(B.SDPAnswer(A.SDPOffer()));
  auto answerFor = [&](int pt) {
    return fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio {} RTP/AVP {}\r\n",
                       B.LocalPort(), pt);
  };
  ASSERT_TRUE(A.SDPApplyAnswer(answerFor(8)));
  std::atomic<int> rateCalls{0};
  A.SetSampleRateListener([&](int) { rateCalls++; });
  A.Start();
  B.Start();

  std::atomic<bool> stop{false};
  std::atomic<int> shortReads{0};
  std::jthread device([&] {
    std::vector<std::int16_t> mic(320, 3000), out(320);
    while (!stop) {
      A.FeedMic(std::span(mic).first(A.SampleRate() / 50));
      B.FeedMic(std::span(mic).first(160));
      if (A.ReadPlayback(out) != static_cast<int>(out.size())) shortReads++;
      B.ReadPlayback(out);
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(A.SDPApplyAnswer(answerFor(i % 2 ? 9 : 8)));
    A.SetMuted(i % 3 == 0);
    A.SetPlayMuted(i % 4 == 0);
    A.SetKeepalive(i % 5 == 0);
    A.SetMicGain(static_cast<float>(i % 3));
    A.SetSpeakerVolume(0.5f);
    (void)A.rtcpRecvState();
    (void)A.rtcpRTPTime();
  }
  ASSERT_TRUE(WaitFor([&] { return A.Stats().received > 10 && B.Stats().received > 10; }));
  stop = true;
  device.join();
  EXPECT_EQ(shortReads, 0);
  EXPECT_EQ(rateCalls, 59);  // the first answer keeps PCMA: no change
  EXPECT_EQ(A.SampleRate(), 16000);
  A.Close();
  B.Close();
}

}  // namespace
}  // namespace media
