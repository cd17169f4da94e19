#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "logx/log.h"

namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string want;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskSecretsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretsTest, Masks) {
  const auto& c = GetParam();
  EXPECT_EQ(logx::MaskSecrets(c.in), c.want) << c.name;
}

const std::string M = "***脱敏***";

INSTANTIATE_TEST_SUITE_P(
    Table, MaskSecretsTest,
    ::testing::Values(
        // Authorization header lines: the name stays, the whole value goes;
        // the rule runs to the end of the line, taking the carriage return.
        MaskCase{"register",
                 "REGISTER sip:reg.example.com SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060\r\n"
                 "Authorization: Digest username=\"1001\", realm=\"asterisk\", nonce=\"n\", response=\"abc\"\r\n"
                 "Content-Length: 0\r\n\r\n",
                 "REGISTER sip:reg.example.com SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060\r\n"
                 "Authorization: " + M + "\nContent-Length: 0\r\n\r\n"},
        MaskCase{"proxy lower case with indent", "X: 1\n  proxy-authorization  : Digest a=b\nY: 2",
                 "X: 1\n  proxy-Authorization: " + M + "\nY: 2"},
        MaskCase{"header at end of text", "AUTHORIZATION:Basic Zm9vOmJhcg==", "Authorization: " + M},
        MaskCase{"not at line start", "X-Note: Authorization: token", "X-Note: Authorization: token"},
        // A folded value: its continuation lines (a space or a tab first)
        // belong to the header and go with it; the next header stays.
        MaskCase{"folded with tab",
                 "Authorization: Digest username=\"1001\", realm=\"r\",\r\n\tnonce=\"n\", response=\"abc\"\r\n"
                 "Content-Length: 0\r\n",
                 "Authorization: " + M + "\nContent-Length: 0\r\n"},
        MaskCase{"folded proxy over three lines",
                 "Proxy-Authorization: Digest username=\"1001\",\r\n   uri=\"sip:h\",\r\n response=\"0123\"\r\nCSeq: 2 INVITE",
                 "Proxy-Authorization: " + M + "\nCSeq: 2 INVITE"},
        MaskCase{"value starts on the next line", "Authorization:\r\n Digest response=\"ff\"\r\n\r\nv=0",
                 "Authorization: " + M + "\n\r\nv=0"},
        MaskCase{"folded at end of text", "X: 1\nauthorization: Basic\n\tZm9vOmJhcg==", "X: 1\nAuthorization: " + M},
        MaskCase{"other header folded", "Subject: a\r\n response=\"x\"\r\nAuthorization: y",
                 "Subject: a\r\n response=\"x\"\r\nAuthorization: " + M},
        // password = value
        MaskCase{"password param", "user=1001;password=s3cr3t;x=1", "user=1001;password=" + M + ";x=1"},
        MaskCase{"password blanks and case", "PassWord = abc def, next", "PassWord = " + M + " def, next"},
        MaskCase{"password empty", "password=;x", "password=;x"},
        // sip URI user:password@host: only the text between the second colon and "@"
        MaskCase{"sip uri", "From: <sip:1001:secret@reg.example.com>;tag=9",
                 "From: <sip:1001:" + M + "@reg.example.com>;tag=9"},
        MaskCase{"sips uri upper case", "SIPS:alice:pw@host", "SIPS:alice:" + M + "@host"},
        MaskCase{"sip uri without password", "To: <sip:1002@10.0.0.2:5060>", "To: <sip:1002@10.0.0.2:5060>"},
        MaskCase{"sip uri host and port", "Contact: <sip:10.0.0.2:5060;transport=udp>",
                 "Contact: <sip:10.0.0.2:5060;transport=udp>"},
        // SDP crypto: only the key after inline:
        MaskCase{"crypto", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\nm=video",
                 "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + M + "|2^20|1:4\r\nm=video"},
        MaskCase{"crypto blank after colon", "a=crypto:2 AES_256_CM_HMAC_SHA1_80 INLINE : abc+/=",
                 "a=crypto:2 AES_256_CM_HMAC_SHA1_80 INLINE :" + M},
        MaskCase{"crypto inline on next line", "a=crypto:1 AES\r\ninline:abc", "a=crypto:1 AES\r\ninline:abc"},
        MaskCase{"crypto second inline", "a=crypto:1 inline-x inline:KEY", "a=crypto:1 inline-x inline:" + M},
        // Launch links are split like a URI, so passwords with ; @ > and quotes go whole.
        MaskCase{"link semicolon", "sip://1001:pa;ss@reg.example.com:5060?transport=tcp",
                 "sip://1001:" + M + "@reg.example.com:5060?transport=tcp"},
        MaskCase{"link at and quotes", "sips://1001:p@ss>w\"d'x@reg.example.com",
                 "sips://1001:" + M + "@reg.example.com"},
        MaskCase{"link query password", "sip://reg.example.com?account=1001&password=a;b\"c>d@e&transport=udp",
                 // the pattern rule then takes the value to the next blank, as it always does
                 "sip://reg.example.com?account=1001&password=" + M},
        MaskCase{"link inside text", "启动参数: [-headless SIP://1001:x;y@h?password=q>r]",
                 "启动参数: [-headless SIP://1001:" + M + "@h?password=" + M},
        MaskCase{"link two links", "sip://a:1;2@h sips://b:3>4@k", "sip://a:" + M + "@h sips://b:" + M + "@k"},
        // Query keys count as the link reader decodes them.
        MaskCase{"link escaped key", "sip://h?pass%77ord=sec;ret&x=1", "sip://h?pass%77ord=" + M + "&x=1"},
        MaskCase{"link escaped key upper", "sip://h?%50ASSWORD=s3&x=1", "sip://h?%50ASSWORD=" + M + "&x=1"},
        MaskCase{"link longer key", "sip://h?passwords=x&password%=y", "sip://h?passwords=x&password%=y"},
        MaskCase{"link without password", "sip://1001@reg.example.com:5060?instance=2",
                 "sip://1001@reg.example.com:5060?instance=2"},
        // Nothing secret: unchanged.
        MaskCase{"plain sip", "INVITE sip:1002@10.0.0.2 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n",
                 "INVITE sip:1002@10.0.0.2 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"},
        MaskCase{"chinese", "注册成功 账号=1001", "注册成功 账号=1001"},
        MaskCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<MaskCase>& info) {
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(MaskSecrets, IsIdempotent) {
  std::string once = logx::MaskSecrets("sip://u:p;w@h?password=x\nAuthorization: y\na=crypto:1 inline:K");
  EXPECT_EQ(logx::MaskSecrets(once), once);
}

}  // namespace

// The hand-written matchers against std::regex spellings of the same four
// rules (the first with its folded continuation lines), on random texts built from the tokens the rules care about. "\s" is
// spelled as the RE2 class and "." as [^\n]; a lone carriage return is left
// out because ECMAScript anchors also match after it. "/" is left out so no
// launch link is formed (those are masked before the rules).
#include <random>
#include <regex>

namespace {

std::string RegexMask(const std::string& in) {
  using std::regex;
  static const regex r1("^([\\t\\n\\f\\r ]*)(Proxy-)?Authorization[\\t\\n\\f\\r ]*:[^\\n]*(?:\\n[\\t ][^\\n]*)*",
                        regex::ECMAScript | regex::icase | regex::multiline);
  static const regex r2("(password[\\t\\n\\f\\r ]*=[\\t\\n\\f\\r ]*)[^\\t\\n\\f\\r ,;>\"]+", regex::icase);
  static const regex r3("(sips?:[^@\\t\\n\\f\\r ;>\"]*:)[^@\\t\\n\\f\\r ;>\"]+(@)", regex::icase);
  static const regex r4("(crypto:[^\\r\\n]*?inline[\\t\\n\\f\\r ]*:)[\\t\\n\\f\\r ]*[A-Za-z0-9+/=]+", regex::icase);
  std::string s = std::regex_replace(in, r1, "$1$2Authorization: ***脱敏***");
  s = std::regex_replace(s, r2, "$1***脱敏***");
  s = std::regex_replace(s, r3, "$1***脱敏***$2");
  s = std::regex_replace(s, r4, "$1***脱敏***");
  return s;
}

TEST(MaskSecrets, AgreesWithRegexSpelling) {
  const char* tokens[] = {"password", "PASSWORD", "=",      " ",   "\t",    ";",    ",",       ">",
                          "\"",       "sip",      "sips",   ":",   "@",     "a",    "B9",      "+/=",
                          "\r\n",     "\n",       "crypto", "inline", "Authorization", "proxy-", "Proxy-",
                          "中文",     "|",        "-"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(tokens)) - 1);
  std::uniform_int_distribution<int> len(0, 48);
  int changed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    for (int n = len(rng); n > 0; --n) in += tokens[pick(rng)];
    std::string got = logx::MaskSecrets(in);
    ASSERT_EQ(got, RegexMask(in)) << "input [" << in << "]";
    if (got != in) ++changed;
  }
  // The texts must hit the rules often enough to mean something.
  EXPECT_GT(changed, 1000);
  RecordProperty("changed", changed);
}

}  // namespace
