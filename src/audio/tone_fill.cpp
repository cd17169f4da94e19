/*
 * Repeats each tone sample across the channels of one frame, while the caller's `pos` carries the
 * place in the tone over to the next period.
 */
#include "audio/tone_fill.h"

namespace audio {

bool toneFill(std::span<std::int16_t> out, int channels, const std::vector<std::int16_t>& pcm, std::size_t& pos,
              bool loop) {
  if (channels <= 0) channels = 1;
  std::size_t frames = out.size() / std::size_t(channels);
  for (std::size_t f = 0; f < frames; f++) {
    // An empty tone reads as silence.
    std::int16_t s = pos < pcm.size() ? pcm[pos] : 0;
    for (int c = 0; c < channels; c++) out[f * channels + c] = s;
    pos++;
    if (pos >= pcm.size()) {
      if (!loop) return true;
      pos = 0;
    }
  }
  return false;
}

}  // namespace audio
