#pragma once
// The media-encryption policy of one call engine. Kept apart from the
// crypto state so that the engine header can name it without pulling in
// the SRTP library.

#include <string>
#include <string_view>

namespace media {

// 0 off, 1 supported, 2 preferred, 3 required; other values are unknown.
enum class SRTPPolicy : int { Off = 0, Supported = 1, Preferred = 2, Required = 3 };

// "关闭", "支持", "建议", "必要", else "未知".
std::string String(SRTPPolicy p);
// Offers crypto lines (preferred, required).
bool offersSRTP(SRTPPolicy p);
// Accepts remote crypto lines (all but off).
bool acceptsSRTP(SRTPPolicy p);
// Plain media refused (required).
bool requiresSRTP(SRTPPolicy p);
// The account's srtp setting: "off", "preferred", "required"; "supported"
// and every other word are supported.
SRTPPolicy SRTPPolicyFromConfig(std::string_view word);

}  // namespace media
