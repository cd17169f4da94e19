/*
 * Pins down the byte-level text helpers: percent decoding, trimming, and ASCII-only case handling.
 * Tables hold input and expected output side by side, and single calls cover the edges. The common
 * rule is that bytes outside ASCII are neither letters, spaces nor hex digits, so UTF-8 text
 * passes through unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"

namespace {

using base::Plus;

struct DecodeCase {
  std::string in;
  Plus plus;
  // nullopt means the whole input is refused: one malformed escape discards what was already
  // decoded, as in "%20%zz".
  std::optional<std::string> want;
};

TEST(PercentDecode, OneResultPerInput) {
  using namespace std::string_literals;
  // Decoding is a single pass: "%2525" gives "%25" and is not decoded again to "%". The NUL row
  // needs the s suffix, since a plain literal would end at the NUL.
  const DecodeCase cases[] = {
      {"", Plus::kKeep, ""},
      {"plain", Plus::kKeep, "plain"},
      {"a%20b%2F%E5%BC%A0", Plus::kKeep, "a b/张"},
      {"%2f%2F", Plus::kKeep, "//"},
      {"%25", Plus::kKeep, "%"},
      {"%2525", Plus::kKeep, "%25"},
      {"a+b", Plus::kKeep, "a+b"},
      {"a+b", Plus::kSpace, "a b"},
      {"%2B+", Plus::kSpace, "+ "},
      // a NUL and bytes that are not UTF-8 decode like any other byte
      {"a%00b", Plus::kKeep, "a\0b"s},
      {"%C3%28%FF", Plus::kKeep, "\xC3(\xFF"},
      // malformed escapes: a lone '%', one digit, digits that are not hex
      {"%", Plus::kKeep, std::nullopt},
      {"a%", Plus::kSpace, std::nullopt},
      {"%4", Plus::kKeep, std::nullopt},
      {"ab%4", Plus::kKeep, std::nullopt},
      {"%zz", Plus::kKeep, std::nullopt},
      {"%4g", Plus::kKeep, std::nullopt},
      {"%g4", Plus::kKeep, std::nullopt},
      {"%%41", Plus::kKeep, std::nullopt},
      {"%41%", Plus::kKeep, std::nullopt},
      {"%20%zz", Plus::kSpace, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::PercentDecode(c.in, c.plus), c.want) << c.in;
  }
}

TEST(PercentDecode, EscapeStartsOnlyWithPercentAndTwoHexDigits) {
  EXPECT_TRUE(base::IsPercentEscape("%41", 0));
  EXPECT_TRUE(base::IsPercentEscape("x%aF", 1));
  // The index has to point at the '%' itself; position 1 of "%41" is the '4'.
  EXPECT_FALSE(base::IsPercentEscape("%41", 1));
  EXPECT_FALSE(base::IsPercentEscape("%4", 0));
  EXPECT_FALSE(base::IsPercentEscape("%4z", 0));
  EXPECT_FALSE(base::IsPercentEscape("x%", 1));
  EXPECT_FALSE(base::IsPercentEscape("", 0));
  EXPECT_EQ(base::HexDigitValue('0'), 0);
  EXPECT_EQ(base::HexDigitValue('9'), 9);
  EXPECT_EQ(base::HexDigitValue('a'), 10);
  EXPECT_EQ(base::HexDigitValue('F'), 15);
  EXPECT_EQ(base::HexDigitValue('g'), -1);
  // Where char is signed this value is negative, so it must not be used directly as a table index.
  EXPECT_EQ(base::HexDigitValue('\xC3'), -1);
}

TEST(Text, TrimDropsOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string in, chars, want;
  };
  // The second field is a set of characters, not a prefix: "[]" strips either bracket from either
  // end. The UTF-8 ideographic space stays, as none of its bytes is in the ASCII set, and "\v"
  // stays when the given set lacks it.
  const Case cases[] = {
      {"", " ", ""},
      {" \t\r\n\v\f", std::string(base::kAsciiSpace), ""},
      {"\v a b \f", std::string(base::kAsciiSpace), "a b"},
      {"\xE3\x80\x80x\xE3\x80\x80", std::string(base::kAsciiSpace), "\xE3\x80\x80x\xE3\x80\x80"},
      {"\vx\n", " \t\r\n", "\vx"},
      {"[::1]", "[]", "::1"},
      {"..a.b..", ".", "a.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Trim(c.in, c.chars), c.want) << c.in;
  EXPECT_EQ(base::Trim("  x  "), "x");
  EXPECT_TRUE(base::IsAsciiSpace('\v'));
  EXPECT_FALSE(base::IsAsciiSpace('\0'));
  EXPECT_FALSE(base::IsAsciiSpace('\xA0'));
}

TEST(Text, CaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(base::AsciiLower("SIP:Alice@Example.COM"), "sip:alice@example.com");
  EXPECT_EQ(base::AsciiUpper("sha-256"), "SHA-256");
  // UTF-8 bytes stay as they are, so the lowered copy keeps every offset
  EXPECT_EQ(base::AsciiLower("\xC3\x84" "B[]@"), "\xC3\x84" "b[]@");
  EXPECT_EQ(base::AsciiLower('Z'), 'z');
  EXPECT_EQ(base::AsciiLower('\xC4'), '\xC4');

  EXPECT_TRUE(base::AsciiIEquals("Digest", "DIGEST"));
  EXPECT_TRUE(base::AsciiIEquals("", ""));
  EXPECT_FALSE(base::AsciiIEquals("sip", "sips"));
  EXPECT_FALSE(base::AsciiIEquals("a[", "A{"));  // '[' and '{' differ by the case bit but are no letters
  // These are the two cases of one accented letter. They differ by the same bit as ASCII cases do,
  // but are compared as plain bytes.
  EXPECT_FALSE(base::AsciiIEquals("\xC3\xA4", "\xC3\x84"));

  EXPECT_TRUE(base::AsciiIStartsWith("SIPS:1001", "sips:"));
  EXPECT_TRUE(base::AsciiIStartsWith("sip:", "SIP:"));
  // A text shorter than the prefix must give false without reading past its end.
  EXPECT_FALSE(base::AsciiIStartsWith("sip", "sip:"));
  EXPECT_FALSE(base::AsciiIStartsWith("tel:1", "sip:"));
}

}  // namespace
