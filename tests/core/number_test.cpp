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
  EXPECT_EQ(core::ContactKey("sip:8001@x"), "8001");
}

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
  EXPECT_EQ(cut.size(), 256u * 3);
  EXPECT_EQ(core::TruncateRunes("abc", 256), "abc");
  EXPECT_EQ(core::TruncateRunes("a张b", 2), "a张");
}

}  // namespace
