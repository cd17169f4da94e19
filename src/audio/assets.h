#pragma once
// The program's built-in sound files, compiled in from src/audio/assets.

#include <optional>
#include <string_view>

namespace audio {

// The bytes of an embedded file ("assets/ringtone.wav", ...), or nullopt.
std::optional<std::string_view> embeddedAsset(std::string_view path);

}  // namespace audio
