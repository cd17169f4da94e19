#pragma once
// The phone's built-in tones: five recorded WAV files and sixteen DTMF key
// tones synthesised at start-up. All are decoded once and shared read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace audio {

// One decoded tone.
struct wavPCM {
  int sampleRate = 0;
  int channels = 0;
  std::vector<std::int16_t> pcm;
};

struct DecodedWAV {
  int sampleRate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;
};

// Decodes a RIFF/WAVE file with 16-bit samples.
base::Result<DecodedWAV> decodeWAV(std::span<const std::uint8_t> bytes);
inline base::Result<DecodedWAV> decodeWAV(std::string_view bytes) {
  return decodeWAV(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Reads an embedded file and decodes it; a missing or broken built-in file
// ends the program (it can only happen with a broken build).
wavPCM mustLoadWAV(std::string_view path);

struct DTMFFreq {
  const char* key;
  int low;
  int high;
};
// The 16 rows of the key-frequency table, in keypad order.
std::span<const DTMFFreq> dtmfFrequencies();

// Key text ("1".."9", "0", "*", "#", "A".."D") to its 120 ms key tone.
using DTMFTones = std::map<std::string, std::shared_ptr<const wavPCM>, std::less<>>;
DTMFTones buildDTMFTones();

// The process's tone set, built on first use.
struct ToneSet {
  std::shared_ptr<const wavPCM> ringtone;
  std::shared_ptr<const wavPCM> hangup;
  std::shared_ptr<const wavPCM> ringback;
  std::shared_ptr<const wavPCM> busy;
  DTMFTones dtmf;
  std::shared_ptr<const wavPCM> beep;

  // The key tone of a digit, or null for a digit outside the table.
  std::shared_ptr<const wavPCM> Key(std::string_view digit) const;
};
const ToneSet& Tones();

}  // namespace audio
