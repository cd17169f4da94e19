#pragma once
// Three plain functions around the WebRTC audio-processing module, so the
// library can be replaced without touching the framer or the device code.

#include <cstdint>

namespace audio {

struct apmState;

// A processor for `rate` Hz mono with the three switches (non-zero = on);
// null when the library refuses.
apmState* apm_create(std::int32_t rate, std::int32_t aec, std::int32_t ns, std::int32_t agc);
// Processes one 10 ms frame: `mic` in place, `ref` (what the speaker just
// played) as the echo reference. 0 on success, -1 for a null state or a
// count other than rate/100, else the library's error code; on failure the
// caller's `mic` is left untouched.
std::int32_t apm_process(apmState* st, std::int16_t* mic, const std::int16_t* ref, std::int32_t n);
void apm_destroy(apmState* st);

}  // namespace audio
