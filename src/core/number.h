#pragma once
// The canonical form of a telephone number, the one rule by which the
// system decides that two numbers are the same.

#include <string>
#include <string_view>

namespace core {

// Takes the text inside angle brackets, drops a "sip:"/"sips:" scheme, the
// parameters after ";", the host part after "@", blanks and the punctuation
// ( ) - . / [ ] _, and lowers the case. Empty when nothing is left.
std::string NormalizeNumber(std::string_view number);

// The address-book key of a contact's number.
inline std::string ContactKey(std::string_view number) { return NormalizeNumber(number); }

// The display name trimmed, or empty when it is empty or a placeholder name
// such as "anonymous" or "outbound call".
std::string CleanDisplayName(std::string_view name);

// The first n Unicode code points of a UTF-8 text.
std::string TruncateRunes(std::string_view text, std::size_t n);

}  // namespace core
