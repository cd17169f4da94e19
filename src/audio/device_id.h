#pragma once
// Sound-device identifiers: how a sink or source name travels through the
// settings, the device lists and the call's device choice.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace audio {

// A device identifier: the sink/source name zero-padded to 256 bytes,
// written as 512 lower-case hex digits. Longer names are cut to 256 bytes.
std::string encodeDeviceID(std::string_view name);
base::Result<std::array<std::uint8_t, 256>> parseDeviceID(std::string_view id);
// The device name inside a parsed identifier (up to its first zero byte).
std::string deviceName(const std::array<std::uint8_t, 256>& raw);

}  // namespace audio
