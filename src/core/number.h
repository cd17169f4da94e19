#pragma once
// The canonical form of a telephone number, the one rule by which the
// system decides that two numbers are the same.

#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

// Takes the text inside angle brackets, drops a "sip:"/"sips:" scheme, the
// parameters after ";", the host part after "@", blanks and the punctuation
// ( ) - . / [ ] _, and lowers the case. Empty when nothing is left.
std::string NormalizeNumber(std::string_view number);

// A typed number in the form it is dialled and saved in, the one rule of
// the dial entry, the address book, the history's call-back and the
// call-centre dial mode. The full-width forms (U+FF01-U+FF5E, the
// ideographic space) count as their ASCII ones and the surrounding blanks go.
// A "sip:"/"sips:" address (any case) is kept as written, without blanks,
// '<', '>', '"' or control characters. Anything else is a telephone number:
// an optional leading '+', then digits, '*' and '#', written with blanks and
// the marks ( ) - . / [ ] _ between them, which are dropped:
// "+86 (010) 6552-1234#8*1" is "+8601065521234#8*1". Errors: ErrEmptyNumber
// for nothing typed, ErrBadNumber for text that is neither.
base::Result<std::string> DialNumber(std::string_view typed);

// The address-book key of a contact's number.
inline std::string ContactKey(std::string_view number) { return NormalizeNumber(number); }

// The display name trimmed, or empty when it is empty or a placeholder name
// such as "anonymous" or "outbound call".
std::string CleanDisplayName(std::string_view name);

// The first n Unicode code points of a UTF-8 text.
std::string TruncateRunes(std::string_view text, std::size_t n);

}  // namespace core
