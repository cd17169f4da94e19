#pragma once
// The tone player's period: a decoded tone spread over the device's
// channels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// Writes one period of a tone: each tone sample fills one frame on every
// channel, starting at `pos`. Returns true when a one-shot tone reached its
// end (the rest of `out` is left alone); a looping tone wraps around.
bool toneFill(std::span<std::int16_t> out, int channels, const std::vector<std::int16_t>& pcm, std::size_t& pos,
              bool loop);

}  // namespace audio
