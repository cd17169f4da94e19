#pragma once
// ITU-T G.722 sub-band ADPCM at 64 kbit/s (mode 1: 6 bits for the lower
// sub-band, 2 bits for the upper) over 16-bit mono PCM at 16000 Hz.
//
// Each byte carries one pair of input samples: the 2-bit upper-band code in
// bits 7..6 and the 6-bit lower-band code in bits 5..0 (RFC 3551 order).
// A 20 ms frame is 320 samples and 160 bytes.
//
// The inverse-quantiser tables are kept in units of 1/8 of the standard's
// values and the scale factors in units of 1/4 of its DET, so products are
// shifted right by 10 where the standard shifts by 15; the results equal
// the standard's integer arithmetic exactly.
//
// Encoder and Decoder are not thread-safe; the codec wrapper guards each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace media::g722 {

// State of one sub-band's adaptive quantiser and predictor.
struct band {
  std::int16_t sPredictor = 0;                  // predicted signal s
  std::int32_t sZero = 0;                       // six-tap zero section output sz
  std::array<std::int8_t, 2> partReconstMem{};  // last two p were negative, newest first
  std::int16_t prevQtzdReconst = 0;             // previous reconstructed signal, doubled
  std::array<std::int16_t, 2> poleMem{};        // a1, a2
  std::array<std::int32_t, 6> diffMem{};        // last six quantised differences, doubled, newest first
  std::array<std::int16_t, 6> zeroMem{};        // b1..b6
  std::int16_t logFactor = 0;                   // nabla
  std::int16_t scaleFactor = 0;                 // DET / 4
};

inline constexpr std::size_t kHistory = 1024;
inline constexpr std::size_t kTaps = 24;

class Encoder {
 public:
  Encoder() { Reset(); }
  // Encodes sample pairs into bytes until the input has no complete pair
  // left or the output is full; a trailing odd sample is ignored. Returns
  // the number of bytes written.
  std::size_t Encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out);
  void Reset();

  std::array<::media::g722::band, 2> band{};  // [0] lower, [1] upper
  std::array<std::int16_t, kHistory> prev{};
  std::size_t pos = 0;
};

class Decoder {
 public:
  Decoder() { Reset(); }
  // Decodes every input byte into two samples. The output should have room
  // for twice the input length; bytes that do not fit are left undecoded.
  // Returns the number of samples written.
  std::size_t Decode(std::span<const std::uint8_t> in, std::span<std::int16_t> out);
  void Reset();

  std::array<::media::g722::band, 2> band{};  // [0] lower, [1] upper
  std::array<std::int16_t, kHistory> prev{};
  std::size_t pos = 0;
};

// Band operations, exposed for tests.
void adaptivePrediction(band& b, int d);
void updateZero(band& b, int d);
void updateLow(band& b, int code4);
void updateHigh(band& b, int d, int code2);
int encodeLow(const band& b, int xlow);

}  // namespace media::g722
