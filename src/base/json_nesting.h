#pragma once
// A guard for JSON texts from outside: the JSON library parses, copies and
// writes nested values recursively, so a text of a few hundred kilobytes of
// brackets would overflow the stack of whoever handles it. Readers of
// untrusted JSON check the nesting first.

#include <string_view>

namespace base {

// Deepest nesting of arrays and objects a received JSON text may carry.
inline constexpr int kMaxJSONNesting = 64;

// True when no array or object in `text` (brackets inside strings do not
// count) nests deeper than `limit`; the scan stops as soon as it is passed.
bool JSONNestingWithin(std::string_view text, int limit = kMaxJSONNesting);

}  // namespace base
