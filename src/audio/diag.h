#pragma once
// Audio diagnostics, switched on by a non-empty SIP_PHONE_AUDIODUMP:
// once-per-second summaries of the call stream's device callbacks.

#include <cstdint>

namespace audio {

// Read once at start-up.
bool diagEnabled();
// Called at the start of every call-stream period with its frame count.
void diagStat(std::uint64_t frames);

}  // namespace audio
