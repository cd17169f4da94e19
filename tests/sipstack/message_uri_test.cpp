// URIs and name-addr values.
#include <gtest/gtest.h>

#include "sipstack/uri.h"

namespace sipstack {
namespace {

// Each row holds the text, the fields Parse should give, and the text String() should write. A
// port of 0 means the text named no port, an empty user or host means that part is absent, and an
// IPv6 host is stored without its brackets.
struct UriCase {
  const char* text;
  const char* scheme;
  const char* user;
  const char* host;
  int port;
  const char* written;  // String() of the parsed URI
};

TEST(Uri, ParsesAndWritesBack) {
  const UriCase cases[] = {
      {"sip:alice@example.com", "sip", "alice", "example.com", 0, "sip:alice@example.com"},
      {"SIPS:bob@10.0.0.5:5061;transport=tls", "sips", "bob", "10.0.0.5", 5061, "sips:bob@10.0.0.5:5061;transport=tls"},
      {"sip:1001", "sip", "1001", "", 0, "sip:1001"},
      {"sip:alice", "sip", "alice", "", 0, "sip:alice"},
      {"sip:proxy.example.com;lr", "sip", "", "proxy.example.com", 0, "sip:proxy.example.com;lr"},
      {"sip:10.0.0.5:5080", "sip", "", "10.0.0.5", 5080, "sip:10.0.0.5:5080"},
      {"sip:localhost", "sip", "", "localhost", 0, "sip:localhost"},
      {"sip:[2001:db8::5]:5060;transport=tcp", "sip", "", "2001:db8::5", 5060, "sip:[2001:db8::5]:5060;transport=tcp"},
      {"sip:1001@[2001:db8::5]", "sip", "1001", "2001:db8::5", 0, "sip:1001@[2001:db8::5]"},
      {"sip:alice%20smith@example.com", "sip", "alice smith", "example.com", 0, "sip:alice%20smith@example.com"},
      {"sip:%61lice@example.com", "sip", "alice", "example.com", 0, "sip:alice@example.com"},
      {"sip:+8613800138000;phone-context=x@gw.example.com", "sip", "+8613800138000;phone-context=x", "gw.example.com", 0,
       "sip:+8613800138000;phone-context=x@gw.example.com"},
      {"sip:1001@192.168.1.10:40000;transport=tcp;ravu=support", "sip", "1001", "192.168.1.10", 40000,
       "sip:1001@192.168.1.10:40000;transport=tcp;ravu=support"},
      {"sip:kam@10.0.0.1;r2=on;lr=on", "sip", "kam", "10.0.0.1", 0, "sip:kam@10.0.0.1;r2=on;lr=on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Uri::Parse(c.text);
    // ASSERT leaves the test at the first refused row, so the field checks below never dereference
    // a failed result.
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->String(), c.written);
    // What we write reads back as the same URI.
    auto again = Uri::Parse(u->String());
    ASSERT_TRUE(again);
    // Comparing the whole value catches a difference in parameters or headers, which the field
    // checks above don't look at.
    EXPECT_EQ(*again, *u);
  }
}

TEST(Uri, UserOnlyFormStaysUserOnly) {
  // A user part that would read back as a host is escaped when written.
  for (const char* user : {"a.b", "localhost", "x:y", "sips?user@exam\xa3" "et", "a;b=c", "?", "1001;x?y=z"}) {
    // The scheme stays empty here and String() supplies sip, so the text can be parsed again.
    Uri u;
    u.user = user;
    auto back = Uri::Parse(u.String());
    ASSERT_TRUE(back) << u.String();
    EXPECT_EQ(back->user, user) << u.String();
    EXPECT_EQ(back->host, "") << u.String();
  }
  // A header without an equals sign is written back as it came, with none added.
  auto flag = Uri::Parse("sip:a@b.example?flag");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->String(), "sip:a@b.example?flag");
}

TEST(Uri, ParamsHeadersPassword) {
  // The colon inside the password has to stay escaped, because a bare one separates user from
  // password. It is decoded to s:cret in the field and becomes %3A again when written.
  auto u = Uri::Parse("sip:alice:s%3Acret@example.com;transport=TCP;lr;maddr=1.2.3.4?Subject=hi%20there&Priority=urgent");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->password, "s:cret");
  EXPECT_EQ(u->Transport(), "tcp");
  EXPECT_TRUE(u->params.Has("LR"));
  // A parameter without a value is present with an empty value, while the absent ttl gives an
  // empty result. Callers can tell ;lr from no lr at all.
  EXPECT_EQ(u->params.Get("lr"), "");
  EXPECT_EQ(u->params.Get("maddr"), "1.2.3.4");
  EXPECT_FALSE(u->params.Get("ttl"));
  ASSERT_EQ(u->headers.Size(), 2u);
  EXPECT_EQ(u->headers.Get("subject"), "hi there");
  // Set replaces the value where the parameter already stands, so transport still comes before lr
  // in the written text, and Remove takes out maddr without disturbing the others.
  u->params.Set("transport", "udp");
  u->params.Remove("maddr");
  EXPECT_EQ(u->String(), "sip:alice:s%3Acret@example.com;transport=udp;lr?Subject=hi%20there&Priority=urgent");
}

TEST(Uri, EmptySchemeWritesSip) {
  Uri u;
  u.user = "1001";
  u.host = "example.com";
  EXPECT_EQ(u.String(), "sip:1001@example.com");
  // The host is assigned without brackets. String() and HostPort() must add them, or the port 5070
  // could not be told from the last group of the address.
  u.host = "2001:db8::1";
  u.port = 5070;
  EXPECT_EQ(u.String(), "sip:1001@[2001:db8::1]:5070");
  EXPECT_EQ(u.HostPort(), "[2001:db8::1]:5070");
}

TEST(Uri, RefusesBadText) {
  // Port 0 is refused because 0 already stands for no port in the parsed value, and 99999 is above
  // 65535. An empty parameter name, a doubled semicolon and a line break after the host are errors
  // too, not text to be skipped.
  const char* bad[] = {
      "",           "example.com",          "tel:+123",        "http://x",     "sip:",
      "sip:@host",  "sip:a@",               "sip:a@host:0",    "sip:a@host:99999",
      "sip:a@host:x", "sip:a@[::1",         "sip:a@[zz::1]",   "sip:a b@host", "sip:a@ho st",
      "sip:%zz@host", "sip:a@host;=x",      "sip:a@host;;lr",  "<sip:a@host>", "sip:a@host\r\nX: y",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto u = Uri::Parse(s);
    ASSERT_FALSE(u);
    EXPECT_TRUE(base::Is(u.error(), ErrBadUri()));
  }
}

TEST(NameAddr, Forms) {
  struct Case {
    const char* text;
    const char* display;
    const char* uri;
    const char* tag;
    const char* written;
  };
  // Writing normalises the form: the bare name Bob comes back in quotes, and a URI without angle
  // brackets gets them, so that ;tag=x1 stays a header parameter. Quotes and backslashes inside a
  // name are unescaped in the field and escaped again on output.
  const Case cases[] = {
      {"\"Alice Liu\" <sip:alice@example.com>;tag=abc", "Alice Liu", "sip:alice@example.com", "abc",
       "\"Alice Liu\" <sip:alice@example.com>;tag=abc"},
      {"Bob <sip:bob@example.com:5070;transport=tcp>", "Bob", "sip:bob@example.com:5070;transport=tcp", "",
       "\"Bob\" <sip:bob@example.com:5070;transport=tcp>"},
      {"<sip:1001@10.0.0.5>", "", "sip:1001@10.0.0.5", "", "<sip:1001@10.0.0.5>"},
      // addr-spec: parameters belong to the header.
      {"sip:carol@example.com;tag=x1", "", "sip:carol@example.com", "x1", "<sip:carol@example.com>;tag=x1"},
      {"\"张三\" <sip:8001@pbx.local>;tag=7f", "张三", "sip:8001@pbx.local", "7f", "\"张三\" <sip:8001@pbx.local>;tag=7f"},
      {"\"say \\\"hi\\\" \\\\o/\" <sip:a@b.c>", "say \"hi\" \\o/", "sip:a@b.c", "",
       "\"say \\\"hi\\\" \\\\o/\" <sip:a@b.c>"},
      {"\"a,b;c\"<sip:a@b.c>", "a,b;c", "sip:a@b.c", "", "\"a,b;c\" <sip:a@b.c>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto na = NameAddr::Parse(c.text);
    ASSERT_TRUE(na) << na.error().Message();
    EXPECT_EQ(na->displayName, c.display);
    EXPECT_EQ(na->uri.String(), c.uri);
    EXPECT_EQ(na->Tag(), c.tag);
    EXPECT_EQ(na->String(), c.written);
    auto again = NameAddr::Parse(na->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *na);
  }
}

TEST(NameAddr, ContactParamsAndWildcard) {
  // The closing bracket decides ownership: ravu belongs to the URI, expires to the header. The
  // quoted instance value contains a semicolon and angle brackets that must not split it, and it
  // keeps its quotes when read.
  auto na = NameAddr::Parse(
      "<sip:1001@192.168.1.10:40000;ravu=support>;expires=120;+sip.instance=\"<urn:uuid:1;2>\";q=0.5");
  ASSERT_TRUE(na) << na.error().Message();
  EXPECT_EQ(na->params.Get("expires"), "120");
  EXPECT_EQ(na->params.Get("+sip.instance"), "\"<urn:uuid:1;2>\"");
  EXPECT_EQ(na->uri.params.Get("ravu"), "support");
  auto star = NameAddr::Parse(" * ");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->wildcard);
  EXPECT_EQ(star->String(), "*");
}

TEST(NameAddr, DisplayNameCannotInjectLines) {
  NameAddr na;
  // The name is set directly and never passes through Parse, so String() itself has to keep CR and
  // LF out. A raw line break would end the header and turn the rest of the name into a header line
  // of its own.
  na.displayName = "evil\r\nVia: x";
  na.uri.user = "1";
  na.uri.host = "h.example";
  EXPECT_EQ(na.String().find('\r'), std::string::npos);
  EXPECT_EQ(na.String().find('\n'), std::string::npos);
}

TEST(NameAddr, RefusesBadText) {
  // A quoted name needs a URI in angle brackets after it, and only parameters may follow the
  // closing bracket.
  const char* bad[] = {"\"unterminated <sip:a@b.c>", "<sip:a@b.c", "Name sip:a@b.c>", "<sip:a@b.c> junk",
                       "<tel:123>", "\"x\" sip:a@b.c", "<sip:a@b.c>;=1", ""};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(NameAddr::Parse(s));
  }
}

TEST(UriEscape, RoundTrip) {
  // Escaping works on UTF-8 bytes, so the one Chinese character becomes three escapes, %E5%BC%A0.
  EXPECT_EQ(EscapeUriComponent("a b/张", ""), "a%20b%2F%E5%BC%A0");
  EXPECT_EQ(UnescapeUriComponent("a%20b%2F%E5%BC%A0"), "a b/张");
  // A cut-off or non-hex escape fails the whole call instead of being passed through as literal
  // text.
  EXPECT_FALSE(UnescapeUriComponent("%2"));
  EXPECT_FALSE(UnescapeUriComponent("%"));
  EXPECT_FALSE(UnescapeUriComponent("%g0"));
}

}  // namespace
}  // namespace sipstack
