#pragma once
// The artwork of the icon set, drawn for this program: glyph outlines in a
// 24 x 24 view box, and the PNG assets, each drawn as SVG from those
// outlines and rasterised at its stored size when first read.

#include <string_view>

#include <QByteArray>

namespace ui::art {

extern const char* const kCamera;
extern const char* const kCameraOff;
extern const char* const kMic;
extern const char* const kMicOff;
extern const char* const kSpeaker;
extern const char* const kSpeakerOff;
extern const char* const kRotate;
extern const char* const kMirror;
extern const char* const kPin;
extern const char* const kLock;
extern const char* const kUnlock;
extern const char* const kStar;

// "play", "stop", "pause", "replay"; empty for any other name.
std::string_view mediaGlyph(std::string_view name);

// The PNG asset of that name (no ".png"): 256 x 256 (agent-roster 278 x 256,
// exit-conference 269 x 256), 8-bit RGBA, a white glyph on transparent
// (host blue, the two phone images green and red); empty for an unknown name.
QByteArray assetPNG(std::string_view name);
// The SVG drawing an asset is rasterised from; empty for an unknown name.
QByteArray assetSVG(std::string_view name);

}  // namespace ui::art
