#pragma once
// ITU-T G.711 companding of 16-bit linear PCM: A-law (PCMA) and µ-law
// (PCMU). Pure functions, safe from any thread.

#include <cstdint>

namespace media::g711 {

std::uint8_t LinearToALaw(std::int16_t pcm);
std::int16_t ALawToLinear(std::uint8_t code);
std::uint8_t LinearToULaw(std::int16_t pcm);
std::int16_t ULawToLinear(std::uint8_t code);

}  // namespace media::g711
