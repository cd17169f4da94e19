#pragma once
// ASCII text helpers every module shares: trimming, letter case without the
// locale, and percent-decoding. Bytes outside ASCII pass through untouched,
// so byte offsets found in a lowered copy are valid in the original.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The ASCII white space of the C locale: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

inline bool IsAsciiSpace(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

// `s` without the leading and trailing characters of `chars`.
std::string_view Trim(std::string_view s, std::string_view chars = kAsciiSpace);

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Equal but for the case of ASCII letters.
bool AsciiIEquals(std::string_view a, std::string_view b);
// Whether `s` starts with `prefix`, but for the case of ASCII letters.
bool AsciiIStartsWith(std::string_view s, std::string_view prefix);

// The value of a hexadecimal digit of either case; -1 for any other byte.
int HexDigitValue(char c);

// Whether s[i] starts a well-formed escape: '%' and two hex digits.
bool IsPercentEscape(std::string_view s, std::size_t i);

// How a decoder reads '+': as itself (URIs) or as a space (query strings).
enum class Plus { kKeep, kSpace };

// Decodes the "%XX" escapes of `s`. Nothing at all when an escape is
// malformed (a '%' without two hex digits after it: "%", "%4", "%zz");
// callers that accept such text decide themselves what it means. Every
// well-formed escape gives its byte, "%00" included; the result is bytes,
// not necessarily UTF-8.
std::optional<std::string> PercentDecode(std::string_view s, Plus plus = Plus::kKeep);

}  // namespace base
