/*
 * Splits 16-bit PCM into two half-rate bands, codes each as its difference from a prediction, and
 * reverses this when decoding. Encode filters a sample pair through qmfPush, quantises both bands
 * and then updates them; Decode dequantises, updates the bands the same way and recombines them
 * through the same filter. Both sides adapt from the transmitted codes alone, so their band states
 * stay equal when they start from Reset and see the same codes. State carries over between calls,
 * so one object serves one continuous stream.
 */
#include "media/g722/g722.h"

#include <algorithm>
#include <cstring>

namespace media::g722 {
namespace {

// QMF coefficients h0..h23.
constexpr std::array<int, kTaps> kQMF = {3,   -11, -11,  53,   12,   -156, 32,  362,
                                          -210, -805, 951, 3876, 3876, 951,  -805, -210,
                                          362, 32,   -156, 12,  53,   -11,  -11, 3};

// Lower-band decision levels L0..L28.
constexpr std::array<int, 29> kDecision = {35,   72,   110,  150,  190,  233,  276,  323,
                                           370,  422,  473,  530,  587,  650,  714,  786,
                                           858,  940,  1023, 1121, 1219, 1339, 1458, 1612,
                                           1765, 1980, 2195, 2557, 2919};

// 6-bit inverse quantiser by code (1/8 of the standard's units). Codes 0..3
// never come out of an encoder; they decode like code 63.
constexpr std::array<int, 64> kInv6 = {
    -17,   -17,   -17,   -17,   -3101, -2738, -2376, -2088, -1873, -1689, -1535, -1399, -1279,
    -1170, -1072, -982,  -899,  -822,  -750,  -682,  -618,  -558,  -501,  -447,  -396,  -347,
    -300,  -254,  -211,  -170,  -130,  -91,   3101,  2738,  2376,  2088,  1873,  1689,  1535,
    1399,  1279,  1170,  1072,  982,   899,   822,   750,   682,   618,   558,   501,   447,
    396,   347,   300,   254,   211,   170,   130,   91,    54,    17,    -54,   -17};

// 4-bit inverse quantiser by the top four bits of the 6-bit code.
constexpr std::array<int, 16> kInv4 = {0,     -2557, -1612, -1121, -786, -530, -323, -150,
                                       2557,  1612,  1121,  786,   530,  323,  150,  0};

// 2-bit inverse quantiser of the upper band.
constexpr std::array<int, 4> kInv2 = {-926, -202, 926, 202};

// Lower-band log scale-factor multipliers by 4-bit code.
constexpr std::array<int, 16> kLowLogMul = {-60,  3042, 1198, 538, 334, 172, 58,  -30,
                                            3042, 1198, 538,  334, 172, 58,  -30, -60};

// Upper-band log scale-factor multipliers by 2-bit code.
constexpr std::array<int, 4> kHighLogMul = {798, -214, 798, -214};

// Inverse logarithm: round(2048 * 2^(i/32)).
constexpr std::array<int, 32> kInvLog = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383,
                                         2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
                                         2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371,
                                         3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

constexpr int clip16(int v) { return std::clamp(v, -32768, 32767); }

// Scale factor from the log factor; `bias` is 8 for the lower band, 10 for
// the upper.
std::int16_t invLog(int logFactor, int bias) {
  // The low 11 bits hold the fraction, of which the top five pick the table entry; the bits above
  // are the power of two. For the lower band, 3042 gives entry 15 and shift 1 - 8 = -7, so 2834 >>
  // 7 = 22.
  const int v = kInvLog[(logFactor >> 6) & 31];
  const int shift = (logFactor >> 11) - bias;
  return static_cast<std::int16_t>(shift > 0 ? v << shift : v >> -shift);
}

void resetBands(std::array<band, 2>& bands) {
  bands[0] = band{};
  bands[1] = band{};
  // These equal invLog at log factor 0: 2048 >> 8 = 8 and 2048 >> 10 = 2.
  bands[0].scaleFactor = 8;  // DET 32
  bands[1].scaleFactor = 2;  // DET 8
}

// Appends two samples to the QMF delay line and returns the even-tap (A)
// and odd-tap (B) sums over the 24 newest samples, oldest first.
void qmfPush(std::array<std::int16_t, kHistory>& prev, std::size_t& pos, int first, int second,
             int& a, int& b) {
  prev[pos++] = static_cast<std::int16_t>(first);
  prev[pos++] = static_cast<std::int16_t>(second);
  const std::int16_t* w = prev.data() + pos - kTaps;
  a = 0;
  b = 0;
  for (std::size_t i = 0; i < kTaps; i += 2) {
    a += w[i] * kQMF[i];
    b += w[i + 1] * kQMF[i + 1];
  }
  // pos starts at 22 and grows by two, so it meets 1024 exactly; an odd start would write past the
  // array before this test held.
  if (pos == kHistory) {
    // Keep the newest 22 samples; the next pair lands right behind them.
    std::memmove(prev.data(), prev.data() + kHistory - (kTaps - 2), (kTaps - 2) * sizeof(prev[0]));
    pos = kTaps - 2;
  }
}

}  // namespace

// Each coefficient leaks by 1/256, then moves up 128 if d has the sign of its stored difference,
// else down 128; a zero d only leaks. The leak keeps values within -32768..32640, so the narrowing
// loses nothing.
void updateZero(band& b, int d) {
  for (std::size_t i = 6; i-- > 0;) {
    int c = (b.zeroMem[i] * 255) >> 8;
    if (d != 0) c += ((b.diffMem[i] < 0) == (d < 0)) ? 128 : -128;
    b.zeroMem[i] = static_cast<std::int16_t>(c);
  }
  // Shifting waits until the coefficients have been adapted against the older differences. With d
  // doubled, 16384 weighs as 1.0 after the >> 15: d = 100 is stored as 200, and a coefficient of
  // 8192 contributes 50.
  for (std::size_t i = 5; i > 0; --i) b.diffMem[i] = b.diffMem[i - 1];
  b.diffMem[0] = 2 * d;
  std::int32_t sz = 0;
  for (std::size_t i = 0; i < 6; ++i) sz += (b.diffMem[i] * b.zeroMem[i]) >> 15;
  b.sZero = sz;
}

// Leaves the next prediction in sPredictor. The sign test needs sZero from before updateZero, and
// r needs the old sPredictor, so neither step can move down.
void adaptivePrediction(band& b, int d) {
  const bool s = b.sZero + d < 0;
  const int g0 = (s != static_cast<bool>(b.partReconstMem[0])) ? 1 : -1;
  const int g1 = (s == static_cast<bool>(b.partReconstMem[1])) ? 1 : -1;
  b.partReconstMem[1] = b.partReconstMem[0];
  b.partReconstMem[0] = s ? 1 : 0;

  const int a1 = b.poleMem[0];
  const int a2 = b.poleMem[1];
  const int newA2 =
      std::clamp(((g0 * std::clamp(a1, -8191, 8191)) >> 5) + g1 * 128 + ((a2 * 127) >> 7), -12288, 12288);
  // The first pole's bound depends on the second's new value. At its widest it is 15360 + 12288 =
  // 27648, which still fits 16 bits.
  const int limit = 15360 - newA2;
  const int newA1 = std::clamp(((a1 * 255) >> 8) - 192 * g0, -limit, limit);
  b.poleMem[1] = static_cast<std::int16_t>(newA2);
  b.poleMem[0] = static_cast<std::int16_t>(newA1);

  updateZero(b, d);

  const int r = clip16((b.sPredictor + d) * 2);
  b.sPredictor = static_cast<std::int16_t>(
      clip16(b.sZero + ((b.poleMem[0] * r) >> 15) + ((b.poleMem[1] * b.prevQtzdReconst) >> 15)));
  b.prevQtzdReconst = static_cast<std::int16_t>(r);
}

// Encoder and decoder both adapt on the top four bits of the lower code; the two low bits only
// refine the decoder's output. The difference uses the old scale factor, which is replaced last.
void updateLow(band& b, int code4) {
  adaptivePrediction(b, (kInv4[code4 & 15] * b.scaleFactor) >> 10);
  const int lf = std::clamp(((b.logFactor * 127) >> 7) + kLowLogMul[code4 & 15], 0, 18432);
  b.logFactor = static_cast<std::int16_t>(lf);
  b.scaleFactor = invLog(lf, 8);
}

void updateHigh(band& b, int d, int code2) {
  adaptivePrediction(b, d);
  const int lf = std::clamp(((b.logFactor * 127) >> 7) + kHighLogMul[code2 & 3], 0, 22528);
  b.logFactor = static_cast<std::int16_t>(lf);
  b.scaleFactor = invLog(lf, 10);
}

// The index counts the decision levels below the scaled magnitude. After a reset, e = 0 gives m =
// 1024, above 110 * 8 but not 150 * 8, so index 3 and code 58; e = -1 has the same m and gives
// code 30.
int encodeLow(const band& b, int xlow) {
  const int e = clip16(xlow - b.sPredictor);
  // m is at most 32768 * 1024 and L * sf at most 2919 * 8016: both fit 32 bits.
  const std::int32_t m = e >= 0 ? (e + 1) * 1024 : -e * 1024;
  const std::int32_t sf = b.scaleFactor;
  std::size_t i = m > kDecision[8] * sf ? 9 : 0;
  while (i < kDecision.size() && m > kDecision[i] * sf) ++i;
  const int idx = static_cast<int>(i);
  if (e >= 0) return 61 - idx;
  return idx < 2 ? 63 - idx : 33 - idx;
}

void Encoder::Reset() {
  resetBands(band);
  prev.fill(0);
  pos = kTaps - 2;
}

std::size_t Encoder::Encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  for (std::size_t j = 0; j + 1 < pcm.size() && n < out.size(); j += 2) {
    // filter: QMF analysis of the pair.
    int a = 0, bsum = 0;
    qmfPush(prev, pos, pcm[j], pcm[j + 1], a, bsum);
    // A constant input of 1000 makes both sums 4096000, so xlow is 8192000 >> 14 = 500 and xhigh
    // is 0.
    const int xlow = (a + bsum) >> 14;
    const int xhigh = (bsum - a) >> 14;

    // Upper band: 2-bit quantiser.
    const int dh = clip16(xhigh - band[1].sPredictor);
    const int mag = dh >= 0 ? dh : -(dh + 1);
    // After a reset this is (2 * 141) >> 8 = 1, so dh of 0, 1, -1 and -2 gives codes 3, 2, 1 and
    // 0.
    const int limit = (band[1].scaleFactor * 141) >> 8;
    int ih;
    if (dh >= 0)
      ih = mag < limit ? 3 : 2;
    else
      ih = mag < limit ? 1 : 0;

    // Lower band: 6-bit quantiser.
    const int il = encodeLow(band[0], xlow);

    updateHigh(band[1], (kInv2[ih] * band[1].scaleFactor) >> 10, ih);
    updateLow(band[0], il >> 2);

    out[n++] = static_cast<std::uint8_t>((ih << 6) | il);
  }
  return n;
}

void Decoder::Reset() {
  resetBands(band);
  prev.fill(0);
  pos = kTaps - 2;
}

std::size_t Decoder::Decode(std::span<const std::uint8_t> in, std::span<std::int16_t> out) {
  std::size_t n = 0;
  // Room for two samples is checked before the state is touched, so a byte left over has not moved
  // the bands.
  for (std::size_t j = 0; j < in.size() && n + 1 < out.size(); ++j) {
    const int code = in[j];
    const int il = code & 63;
    const int ih = code >> 6;

    const int dl = (kInv6[il] * band[0].scaleFactor) >> 10;
    // Clamping each band to half range keeps rlow + rhigh and rlow - rhigh within 16 bits for the
    // casts in qmfPush.
    const int rlow = std::clamp(band[0].sPredictor + dl, -16384, 16383);
    updateLow(band[0], il >> 2);

    const int dh = (kInv2[ih] * band[1].scaleFactor) >> 10;
    const int rhigh = std::clamp(band[1].sPredictor + dh, -16384, 16383);
    updateHigh(band[1], dh, ih);

    int a = 0, bsum = 0;
    qmfPush(prev, pos, rlow + rhigh, rlow - rhigh, a, bsum);
    // The odd-tap sum is the earlier sample of the pair, so the order of these two writes matters.
    out[n++] = static_cast<std::int16_t>(clip16(bsum >> 11));
    out[n++] = static_cast<std::int16_t>(clip16(a >> 11));
  }
  return n;
}

}  // namespace media::g722
