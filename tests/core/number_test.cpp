/*
 * Tables of inputs and expected results pin down how numbers and display names are cleaned.
 * Normalizing yields a key for comparing contacts, so it reduces an address to its user part,
 * while the dialling rule keeps addresses whole and can refuse input. Name cleaning and truncation
 * are checked with Chinese text as well, where bytes and characters differ.
 */
#include <gtest/gtest.h>

#include "core/number.h"

namespace {

TEST(NormalizeNumber, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\"Zhang San\" <sip:8001@pbx.example.com;transport=udp>", "8001"},
      {"<sips:8001@pbx.example.com>", "8001"},
      {"SIP:8001@host", "8001"},
      {"SiPs:8001", "8001"},
      {"+86 (10) 1234-5678", "+861012345678"},
      {"010.1234/5678_[9]", "010123456789"},
      {"\t 1\n2\r3 ", "123"},
      {"\u3000 8001\u00a0", "8001"},  // surrounding Unicode blanks
      {"\u2003<sip:8001@h>\u3000", "8001"},
      {"EXT-A1", "exta1"},
      {"exta1", "exta1"},
      {"*72#", "*72#"},
      {"tel:+123", "tel:+123"},
      {"   ", ""},
      {"", ""},
      {"sip:@host.example", ""},
      {"8001;user=phone", "8001"},
      {"Ünïcode", "ünïcode"},
      {"ПРИВЕТ", "привет"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::NormalizeNumber(c.in), c.want) << c.in;
  // An address and the bare number share one key, so they refer to the same contact.
  EXPECT_EQ(core::ContactKey("sip:8001@x"), "8001");
}

// What is dialled and saved: telephone numbers written for people lose
// their marks, addresses stay as written, and anything else is refused with
// the text the user agent gives for a number it cannot send.
TEST(DialNumber, OneRuleForWhatANumberIs) {
  // A plus counts only in front once the marks are gone: "(+86) 10" becomes "+8610", but "8+6" is
  // refused. Blanks are dropped from a number but refused inside an address.
  struct Case {
    const char* typed;
    const char* want;  // "": refused
    const char* why;
  };
  const Case cases[] = {
      {"+86 (010) 6552-1234#8*1", "+8601065521234#8*1", ""},
      {"138 0013 8000", "13800138000", ""},
      {"  010-6552-9988 ", "01065529988", ""},
      {"\u3000138\u00a00013\u30008000", "13800138000", ""},              // Unicode blanks
      {"\uff11\uff13\uff18\uff0a\uff03", "138*#", ""},                  // full-width keys
      {"\uff0b\uff18\uff16\uff08\uff11\uff10\uff09", "+8610", ""},  // full-width + ( )
      {"010.1234/5678_[9]", "010123456789", ""},
      {"*86#", "*86#", ""},
      {"(+86) 10", "+8610", ""},
      {"sip:2002@127.0.0.1:5090", "sip:2002@127.0.0.1:5090", ""},
      {" SIPS:alice@pbx;transport=tls ", "SIPS:alice@pbx;transport=tls", ""},
      {"sip:1002%3E;answer-after=0@h", "sip:1002%3E;answer-after=0@h", ""},
      {"", "", "号码不能为空"},
      {" \u3000\t", "", "号码不能为空"},
      {"xyz", "", "号码包含非法字符"},
      {"张三", "", "号码包含非法字符"},
      {"1002;answer-after=0", "", "号码包含非法字符"},
      {"1002>", "", "号码包含非法字符"},
      {"8+6", "", "号码包含非法字符"},
      {"+", "", "号码包含非法字符"},
      {"()-", "", "号码包含非法字符"},
      {"sip:10 02@h", "", "号码包含非法字符"},
      {"sip:<1002>", "", "号码包含非法字符"},
      {"sip:1002\"@h", "", "号码包含非法字符"},
      {"sip:@host", "", "号码包含非法字符"},
      {"sip:1002\x01", "", "号码包含非法字符"},
      {"tel:+123", "", "号码包含非法字符"},
  };
  for (const auto& c : cases) {
    auto got = core::DialNumber(c.typed);
    // An empty want marks a row that must be refused, and its message is compared in full, so
    // rewording an error breaks this table.
    if (*c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // ends the test and skips the remaining rows.
      ASSERT_TRUE(got) << c.typed << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.typed;
      // The dialled form is its own: saving it and dialling it agree.
      auto again = core::DialNumber(*got);
      ASSERT_TRUE(again) << *got;
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.why) << c.typed;
    }
  }
}

// A placeholder is dropped only when it is the whole name, whatever its case or inner blanks:
// "UNKNOWN" gives "", but "Unknown Caller Li" stays. Inner blanks of a real name are kept.
TEST(CleanDisplayName, PlaceholdersAndTrimming) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  Anonymous   CALL ", ""},
      {"outbound call", ""},
      {"OutboundCall", ""},
      {"outbound", ""},
      {"Inbound  Call", ""},
      {"inboundcall", ""},
      {"UNKNOWN", ""},
      {"anonymous", ""},
      {"", ""},
      {"   ", ""},
      {"  张三  ", "张三"},
      {"Unknown Caller Li", "Unknown Caller Li"},
      {" Mr  Wang ", "Mr  Wang"},
      {"\u3000张三\u00a0", "张三"},
      {"anonymous\u3000call", ""},
      {"\u2002Unknown\u2002", ""},
      {"Mr\u3000Wang", "Mr\u3000Wang"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::CleanDisplayName(c.in), c.want) << c.in;
}

TEST(TruncateRunes, CutsAtCodePoints) {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "张";
  auto cut = core::TruncateRunes(s, 256);
  // The limit counts code points, not bytes: this character takes 3 bytes in UTF-8, so 256 of them
  // make 768.
  EXPECT_EQ(cut.size(), 256u * 3);
  EXPECT_EQ(core::TruncateRunes("abc", 256), "abc");
  // Two code points here are 1 + 3 = 4 bytes; a cut at 2 bytes would split the second character.
  EXPECT_EQ(core::TruncateRunes("a张b", 2), "a张");
}

}  // namespace
