#pragma once
// UTF-8 helpers of the search module.

#include <string>
#include <string_view>

namespace search {

// The code point at text[i], advancing i past it; an invalid or truncated
// sequence reads as U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view text, std::size_t& i);
void AppendUTF8(std::string& out, char32_t cp);
// `text` as code points (invalid bytes as U+FFFD).
std::u32string ToRunes(std::string_view text);

}  // namespace search
