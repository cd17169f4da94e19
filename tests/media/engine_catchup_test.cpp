// Playout depth after a slow device start and after a burst, with speech:
// the backlog goes within about a second of reads, a little at a time
// (pauses whole, sound by at most 20 ms at once), and every word plays
// whole. Time is simulated: packets and device reads are events on a
// millisecond clock, run in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine_testpeer.h"
#include "media/engine.h"
#include "media/g711.h"

namespace media {
namespace catchup {
namespace {

constexpr int kRate = 8000;
constexpr int kFrame = 160;  // 20 ms

struct word {
  int from, to;  // sample range in the far end's audio
};

// Speech-like audio: words of one to three syllables (a glottal pulse
// train with a gliding pitch through two formant resonators that move from
// syllable to syllable, under a syllable envelope), with pauses of 150 to
// 350 ms of faint noise between them.
struct speech {
  std::vector<std::int16_t> pcm;
  std::vector<word> words;
};

speech makeSpeech(double seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  speech s;
  const auto total = static_cast<std::size_t>(seconds * kRate);
  s.pcm.reserve(total);
  auto resonate = [](double f, double bw) {
    const double r = std::exp(-std::numbers::pi * bw / kRate);
    return std::pair{2 * r * std::cos(2 * std::numbers::pi * f / kRate), -r * r};
  };
  double phase = 0, jitter = 1;
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  while (s.pcm.size() < total) {
    const int pause = static_cast<int>((0.15 + 0.2 * u(rng)) * kRate);
    for (int i = 0; i < pause && s.pcm.size() < total; ++i) s.pcm.push_back(static_cast<std::int16_t>(8 * (u(rng) - 0.5)));
    word w{static_cast<int>(s.pcm.size()), 0};
    const int syllables = 1 + static_cast<int>(u(rng) * 3);
    for (int k = 0; k < syllables; ++k) {
      const int len = static_cast<int>((0.14 + 0.12 * u(rng)) * kRate);
      const double f0a = 100 + 60 * u(rng), f0b = 100 + 60 * u(rng);
      const auto [c1, d1] = resonate(350 + 500 * u(rng), 90);
      const auto [c2, d2] = resonate(1000 + 1200 * u(rng), 140);
      std::vector<double> raw;
      for (int i = 0; i < len; ++i) {
        // Each glottal period a little longer or shorter than the glide
        // (jitter), with breath noise beside the pulses.
        const double f0 = (f0a + (f0b - f0a) * i / len) * jitter;
        phase += f0 / kRate;
        double pulse = 0.08 * (u(rng) - 0.5);
        if (phase >= 1) {
          phase -= 1;
          pulse += 0.8 + 0.4 * u(rng);
          jitter = 0.97 + 0.06 * u(rng);
        }
        const double y1 = pulse + c1 * a1 + d1 * a2;
        a2 = a1;
        a1 = y1;
        const double y2 = y1 + c2 * b1 + d2 * b2;
        b2 = b1;
        b1 = y2;
        raw.push_back(y2 * std::sin(std::numbers::pi * i / len));
      }
      double peak = 1e-9;
      for (double v : raw) peak = std::max(peak, std::abs(v));
      for (std::size_t i = 0; i < raw.size() && s.pcm.size() < total; ++i)
        s.pcm.push_back(static_cast<std::int16_t>(raw[i] * 12000 / peak));
    }
    w.to = static_cast<int>(s.pcm.size());
    if (w.to - w.from >= 4 * kFrame && static_cast<std::size_t>(w.to) < total) s.words.push_back(w);
  }
  return s;
}

// How a run went: the device's output, and its depth after each read.
struct run {
  std::vector<std::int16_t> out;
  std::vector<int> depthAt;  // ring depth after the read of each 20 ms
  int firstRead = 0;         // the read index of the first device read
};

// The far end sends `audio` as 20 ms PCMA packets from t = 0; packet k is
// handed over at arrival(k) ms (in order). The device reads 20 ms at
// 10 + 20 j ms from `readFrom` ms on.
template <class Arrival>
run simulate(Engine& eng, const std::vector<std::int16_t>& audio, int readFrom, Arrival arrival) {
  const int packets = static_cast<int>(audio.size()) / kFrame;
  run r;
  int next = 0;
  const int end = packets * 20 + 1000;
  for (int t = readFrom + 10; t < end; t += 20) {
    while (next < packets && arrival(next) <= t) {
      rtpHeader h;
      h.payloadType = 8;
      h.seq = static_cast<std::uint16_t>(next + 1);
      h.ssrc = 0x5eed;
      h.timestamp = static_cast<std::uint32_t>(next * kFrame);
      std::vector<std::uint8_t> payload(kFrame);
      for (int i = 0; i < kFrame; ++i) payload[i] = g711::LinearToALaw(audio[static_cast<std::size_t>(next * kFrame + i)]);
      std::vector<std::uint8_t> pkt;
      marshalRTP(h, payload, pkt);
      engineTestPeer{eng}.datagram(pkt);
      ++next;
    }
    std::vector<std::int16_t> out(kFrame);
    eng.ReadPlayback(out);
    r.out.insert(r.out.end(), out.begin(), out.end());
    r.depthAt.push_back(engineTestPeer{eng}.depth());
  }
  return r;
}

double correlation(const std::int16_t* a, const std::int16_t* b, int n) {
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Every 10 ms piece of every word is found in the output with a
// normalised correlation of at least `bar`, within two and a half seconds
// after where the word before began: what was taken out of a word is no
// more than repetitions of its own sound. The faint pieces between
// syllables are quiet, not words, and are passed over. The words that fail,
// each with the worst of its pieces.
std::vector<std::pair<int, double>> wordsMissing(const speech& in, const std::vector<std::int16_t>& out, double bar) {
  constexpr int kPiece = 80;
  std::vector<std::pair<int, double>> missing;
  int cursor = 0;
  auto energy = [&](int from, int to) {
    double e = 0;
    for (int i = from; i < to; ++i) e += double(in.pcm[static_cast<std::size_t>(i)]) * in.pcm[static_cast<std::size_t>(i)];
    return e / (to - from);
  };
  for (std::size_t w = 0; w < in.words.size(); ++w) {
    const auto [from, to] = in.words[w];
    if (static_cast<std::size_t>(to) + kRate > in.pcm.size()) break;  // the far end's last second is not all played
    const double loud = energy(from, to) / 10;
    double worst = 1;
    int start = -1;
    const int last = std::min(static_cast<int>(out.size()) - kPiece, cursor + 5 * kRate / 2);
    for (int p = from; p + kPiece <= to; p += kPiece) {
      if (energy(p, p + kPiece) < loud) continue;
      double best = -1;
      int at = cursor;
      for (int q = cursor; q <= last; ++q) {
        const double c = correlation(&in.pcm[static_cast<std::size_t>(p)], &out[static_cast<std::size_t>(q)], kPiece);
        if (c > best) {
          best = c;
          at = q;
        }
      }
      if (start < 0) start = at;
      worst = std::min(worst, best);
    }
    if (worst < bar) missing.emplace_back(static_cast<int>(w), worst);
    if (start >= 0) cursor = start;
  }
  return missing;
}

class PlayoutCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = NewEngine("127.0.0.1");
    ASSERT_TRUE(e) << e.error().Message();
    eng = *e;
  }
  std::shared_ptr<Engine> eng;
};

TEST_F(PlayoutCatchUp, SlowDeviceStartAndBurstComeBackWithWordsWhole) {
  const speech talk = makeSpeech(12, 11);
  ASSERT_GT(talk.words.size(), 10u);
  struct Case {
    const char* name;
    int readFrom;              // ms: the device's first read
    int burstAt, burstLength;  // ms: packets held and then handed over at once
    int settledBy;             // ms: from then on the depth stays near its target
  } cases[] = {
      {"device starting after 1.4 s", 1400, 0, 0, 2600},
      {"device starting after 0.4 s", 400, 0, 0, 1400},
      {"a burst of 300 ms at 3 s", 0, 3000, 300, 4300},
      {"a burst of 600 ms at 5 s", 0, 5000, 600, 6600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto arrival = [&](int k) {
      const int sent = k * 20;
      if (c.burstLength > 0 && sent >= c.burstAt && sent < c.burstAt + c.burstLength) return c.burstAt + c.burstLength;
      return sent;
    };
    const run r = simulate(*eng, talk.pcm, c.readFrom, arrival);
    // After its time to settle, the ring holds at most a frame and a half
    // beyond what the arrivals need (here nothing: they come on time).
    for (std::size_t j = 0; j < r.depthAt.size(); ++j) {
      const int t = c.readFrom + 10 + static_cast<int>(j) * 20;
      if (t >= c.settledBy) {
        ASSERT_LE(r.depthAt[j], kFrame * 3 / 2) << "at " << t << " ms";
      }
    }
    EXPECT_LE(engineTestPeer{*eng}.longestSoundCut(), kFrame);
    auto missing = wordsMissing(talk, r.out, 0.8);
    for (auto [w, worst] : missing) ADD_FAILURE() << "word " << w << " (" << talk.words[w].from * 1000 / kRate
                                                  << " ms) not whole: " << worst;
  }
}

// Steady arrivals with jitter up to 30 ms: the headroom the late packets
// need stays, so reads seldom find the ring short, and no more than
// that headroom and a frame stands.
TEST_F(PlayoutCatchUp, JitterKeepsItsHeadroom) {
  const speech talk = makeSpeech(10, 5);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> late(0, 30);
  std::vector<int> at;
  int last = 0;
  for (std::size_t k = 0; k < talk.pcm.size() / kFrame; ++k) {
    last = std::max(last, static_cast<int>(k) * 20 + late(rng));
    at.push_back(last);
  }
  const run r = simulate(*eng, talk.pcm, 0, [&](int k) { return at[static_cast<std::size_t>(k)]; });
  int worst = 0;
  for (std::size_t j = 100; j < r.depthAt.size(); ++j) worst = std::max(worst, r.depthAt[j]);
  EXPECT_LE(worst, 3 * kFrame);
  EXPECT_LE(engineTestPeer{*eng}.longestSoundCut(), kFrame);
  EXPECT_TRUE(wordsMissing(talk, r.out, 0.8).empty());
}

}  // namespace
}  // namespace catchup
}  // namespace media
