#pragma once
// UTF-8 helpers of the search module.

#include <cstdint>
#include <string>
#include <string_view>

#include "search/search.h"

namespace search {

// A code point's entry in the reading cache: its readings and the number
// the cache gave it, 0, 1, 2, ... in the order code points were first met,
// so that a query can keep what it worked out per code point in a table.
struct CachedReadings {
  Readings readings;
  std::uint32_t id = 0;
};

// The cache entry of cp (ReadingsOf is its readings); valid for the life of
// the process.
const CachedReadings& CachedReadingsOf(char32_t cp);

// The code point at text[i], advancing i past it; an invalid or truncated
// sequence reads as U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view text, std::size_t& i);
void AppendUTF8(std::string& out, char32_t cp);
// `text` as code points (invalid bytes as U+FFFD).
std::u32string ToRunes(std::string_view text);

}  // namespace search
