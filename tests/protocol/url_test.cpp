#include "protocol/url.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using protocol::Account;

struct ParseCase {
  const char* name;
  const char* link;
  Account want;
};

Account acct(std::string server, int port, std::string account, std::string password, std::string transport) {
  Account a;
  a.Server = std::move(server);
  a.Port = port;
  a.Account_ = std::move(account);
  a.Password = std::move(password);
  a.Transport = std::move(transport);
  return a;
}

void expectSame(const Account& got, const Account& want) {
  EXPECT_EQ(got.Server, want.Server);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.Account_, want.Account_);
  EXPECT_EQ(got.Password, want.Password);
  EXPECT_EQ(got.Transport, want.Transport);
  EXPECT_EQ(got.Instance, want.Instance);
  EXPECT_EQ(got.Listen, want.Listen);
  EXPECT_EQ(got.UpdateSite, want.UpdateSite);
  EXPECT_EQ(got.Slaves, want.Slaves);
  EXPECT_EQ(got.PreferPrimary, want.PreferPrimary);
}

TEST(ParseSipURL, Table) {
  auto with = [](Account a, auto f) {
    f(a);
    return a;
  };
  const ParseCase cases[] = {
      {"plain", "sip://1001:secret@10.0.0.1", acct("10.0.0.1", 5060, "1001", "secret", "udp")},
      {"port", "sip://1001:pw@pbx.example.com:5070", acct("pbx.example.com", 5070, "1001", "pw", "udp")},
      {"scheme case", "SIP://1001@PBX.example.com", acct("PBX.example.com", 5060, "1001", "", "udp")},
      {"sips defaults", "sips://1001:pw@h", acct("h", 5061, "1001", "pw", "tls")},
      {"sips ignores transport", "SIPS://1001:pw@h:6000?transport=udp", acct("h", 6000, "1001", "pw", "tls")},
      {"transport tcp", "sip://1001@h?transport=%20TCP%20", acct("h", 5060, "1001", "", "tcp")},
      {"transport tls", "sip://1001@h?transport=tls", acct("h", 5060, "1001", "", "tls")},
      {"transport other", "sip://1001@h?transport=sctp", acct("h", 5060, "1001", "", "udp")},
      {"port zero keeps default", "sip://1001@h:0", acct("h", 5060, "1001", "", "udp")},
      {"port too big keeps default", "sips://1001@h:70000", acct("h", 5061, "1001", "", "tls")},
      {"empty port", "sip://1001@h:", acct("h", 5060, "1001", "", "udp")},
      {"ipv6", "sip://1001:pw@[2001:db8::1]:5080", acct("2001:db8::1", 5080, "1001", "pw", "udp")},
      {"escapes in user part", "sip://a%40b:p%3Aw%2B1@h", acct("h", 5060, "a@b", "p:w+1", "udp")},
      {"password holding @", "sip://1001:p@ss@h", acct("h", 5060, "1001", "p@ss", "udp")},
      {"query account trimmed, password as is",
       "sip://h?account=+1002+&password=+a+b%2B", acct("h", 5060, "1002", " a b+", "udp")},
      {"user part wins", "sip://1001:pw@h?account=2002&password=other", acct("h", 5060, "1001", "pw", "udp")},
      {"empty user password takes query", "sip://1001:@h?password=q", acct("h", 5060, "1001", "q", "udp")},
      {"path and fragment ignored", "sip://1001@h:5062/some/path?x=1#frag", acct("h", 5062, "1001", "", "udp")},
      {"keys are case-sensitive", "sip://1001@h?Transport=tcp&INSTANCE=3", acct("h", 5060, "1001", "", "udp")},
      {"malformed escape skips only that pair", "sip://1001@h?password=%zz&transport=tcp",
       acct("h", 5060, "1001", "", "tcp")},
      {"start-up keys", "sip://1001@h?instance=3&listen=9000&updatesite=%20https://u.example.com/%20",
       with(acct("h", 5060, "1001", "", "udp"),
            [](Account& a) {
              a.Instance = 3;
              a.Listen = 9000;
              a.UpdateSite = "https://u.example.com/";
            })},
      {"start-up keys out of range", "sip://1001@h?instance=100&listen=70000",
       acct("h", 5060, "1001", "", "udp")},
      {"start-up keys not decimal", "sip://1001@h?instance=-3&listen=9x", acct("h", 5060, "1001", "", "udp")},
      {"leading zeros", "sip://1001@h:00000005070?instance=00000003&listen=0000000009000&slave=b:0000000005071",
       with(acct("h", 5070, "1001", "", "udp"),
            [](Account& a) {
              a.Instance = 3;
              a.Listen = 9000;
              a.Slaves = {{"b", 5071, ""}};
            })},
      {"numbers far too large", "sip://1001@h:99999999999999999999?instance=00000000000000000000100",
       acct("h", 5060, "1001", "", "udp")},
      {"zeros only", "sip://1001@h:0000000?listen=000000000", acct("h", 5060, "1001", "", "udp")},
      {"slaves", "sip://1001@h?slave=b1.example.com:5070&slave=[2001:db8::2]&slave=:5080&slave=b3",
       with(acct("h", 5060, "1001", "", "udp"),
            [](Account& a) {
              a.Slaves = {{"b1.example.com", 5070, ""}, {"2001:db8::2", 0, ""}, {"b3", 0, ""}};
            })},
      {"preferprimary true", "sip://1001@h?preferprimary=True",
       with(acct("h", 5060, "1001", "", "udp"), [](Account& a) { a.PreferPrimary = true; })},
      {"preferprimary yes stays off", "sip://1001@h?preferprimary=yes", acct("h", 5060, "1001", "", "udp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = protocol::ParseSipURL(c.link);
    ASSERT_TRUE(got) << got.error().Message();
    expectSame(*got, c.want);
  }
}

TEST(ParseSipURL, PreferPrimaryValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(protocol::ParseSipURL(std::string("sip://a@h?preferprimary=") + v)->PreferPrimary) << v;
  }
  for (const char* v : {"0", "f", "FALSE", "yes", "on", "tRUE", ""}) {
    EXPECT_FALSE(protocol::ParseSipURL(std::string("sip://a@h?preferprimary=") + v)->PreferPrimary) << v;
  }
}

TEST(ParseSipURL, Errors) {
  struct Case {
    const char* link;
    const base::Error* sentinel;
    const char* text;  // exact message, or nullptr
  } cases[] = {
      {"http://1001@h", &protocol::ErrNotSipLink(), "不是合法的 sip:// / sips:// 链接"},
      {"sip:1001@h", &protocol::ErrNotSipLink(), nullptr},
      {"", &protocol::ErrNotSipLink(), nullptr},
      {"sip://1001@h:abc", nullptr, "链接解析失败: 端口不是数字: \"abc\""},
      {"sip://1001@[::1", nullptr, nullptr},
      {"sip://1001@[::1]x", nullptr, nullptr},
      {"sip://10 01@h", nullptr, nullptr},
      {"sip://1001@h\x01", nullptr, nullptr},
      {"sip://10%zz01@h", nullptr, nullptr},
      {"sip://1001:pw@", &protocol::ErrNoServer(), "缺少服务器地址"},
      {"sip://", &protocol::ErrNoServer(), nullptr},
      {"sip://@:5060?x=1", &protocol::ErrNoServer(), nullptr},
      {"sip://h", &protocol::ErrNoAccount(),
       "缺少账号（格式应为 sip://账号:密码@服务器:端口，或用 ?account=&password= 传）"},
      {"sip://:pw@h?account=%20", &protocol::ErrNoAccount(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = protocol::ParseSipURL(c.link);
    ASSERT_FALSE(got);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << got.error().Message();
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("链接解析失败: ")) << got.error().Message();
    }
    if (c.text) {
      EXPECT_EQ(got.error().Message(), c.text);
    }
  }
}

TEST(SplitURL, FindsTheLinkInsideAnArgument) {
  struct Case {
    const char* arg;
    std::optional<std::string> want;
  } cases[] = {
      {"sip://1001@h", "sip://1001@h"},
      {"--url=SIP://1001@H", "SIP://1001@H"},
      {"x sip://a@h then sips://b@h", "sips://b@h"},
      {"sips://b@h sip://a@h", "sips://b@h sip://a@h"},
      {"İsip://a@h", "sip://a@h"},  // non-ASCII before the scheme keeps offsets
      {"-headless", std::nullopt},
      {"sip:1001@h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::SplitURL(c.arg), c.want) << c.arg;
}

TEST(SplitServerPort, Table) {
  struct Case {
    const char* in;
    std::string host;
    int port;
  } cases[] = {
      {" b1.example.com:5070 ", "b1.example.com", 5070},
      {"b1", "b1", 0},
      {"[2001:db8::2]", "2001:db8::2", 0},
      {"[2001:db8::2]:5090", "2001:db8::2", 5090},
      {"2001:db8::2", "2001:db8::2", 0},  // unbracketed IPv6: no port
      {":5080", "", 5080},
      {"h:", "h", 0},
      {"h:0", "h", 0},
      {"h:65536", "h", 0},
      {"h:abc", "h", 0},
      {"h:0000000000443", "h", 443},
      {"h:00000000065536", "h", 0},
      {"h:+443", "h", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto [h, p] = protocol::splitServerPort(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

TEST(IsHTTPSURL, OnlyHTTPSWithHost) {
  EXPECT_TRUE(protocol::IsHTTPSURL("https://updates.example.com/phone"));
  EXPECT_TRUE(protocol::IsHTTPSURL("HTTPS://updates.example.com:8443"));
  EXPECT_FALSE(protocol::IsHTTPSURL("http://updates.example.com/"));
  EXPECT_FALSE(protocol::IsHTTPSURL("http://127.0.0.1:8080/"));
  EXPECT_FALSE(protocol::IsHTTPSURL("https:///path"));
  EXPECT_FALSE(protocol::IsHTTPSURL("ftp://h/"));
  EXPECT_FALSE(protocol::IsHTTPSURL("updates.example.com"));
}

TEST(StripPassword, RemovesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"sip://1001:s%3Bcret@h:5070?transport=tcp", "sip://1001@h:5070?transport=tcp"},
      {"sip://1001@h?password=x&transport=tcp", "sip://1001@h?transport=tcp"},
      {"sip://1001@h?transport=tcp&password=x", "sip://1001@h?transport=tcp"},
      {"sip://1001@h?password=x", "sip://1001@h"},
      {"sip://1001:a@h?password=b&slave=s&password=c#f", "sip://1001@h?slave=s#f"},
      {"sip://1001:@h", "sip://1001@h"},
      {"open sip://1001:p@ss@h", "open sip://1001@h"},
      {"-headless", "-headless"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::StripPassword(c.in), c.want) << c.in;
  // What remains still parses to the same account, without its password.
  auto a = protocol::ParseSipURL(protocol::StripPassword("sip://1001:pw@h:5070?slave=b:1&password=q"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Account_, "1001");
  EXPECT_EQ(a->Password, "");
  EXPECT_EQ(a->Slaves.size(), 1u);
}

// Repeated, encoded and malformed password pairs and fragments: nothing of a
// password survives, and the removals never eat a neighbour's text.
TEST(StripPassword, RepeatedEncodedAndFragmentPairs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"sip://1001:pw@reg.example?password=a&password=b#password=x", "sip://1001@reg.example#password=x"},
      {"sip://1001@h?password=a&password=b", "sip://1001@h"},
      {"sip://1001@h?x=1&password=a&password=b&password=c&y=2", "sip://1001@h?x=1&y=2"},
      {"sip://1001@h?password=a&password=b&transport=tcp", "sip://1001@h?transport=tcp"},
      {"sip://1001@h?transport=tcp&password=a&password=b#f", "sip://1001@h?transport=tcp#f"},
      {"sip://1001@h?pass%77ord=a&transport=tcp", "sip://1001@h?transport=tcp"},
      {"sip://1001@h?%70%61ssword=a#password=b", "sip://1001@h#password=b"},
      {"sip://1001@h?password=%zz&transport=tcp", "sip://1001@h?transport=tcp"},
      {"sip://1001@h?password&transport=tcp", "sip://1001@h?transport=tcp"},
      {"sip://1001@h?&&password=&&transport=tcp&", "sip://1001@h?transport=tcp"},
      {"sip://1001@h?Password=a&password+=b", "sip://1001@h?Password=a&password+=b"},  // other keys
      {"sip://1001:pw@h/path?password=a#f?password=b", "sip://1001@h/path#f?password=b"},
      {"sip://1001@h#f?password=a", "sip://1001@h#f?password=a"},  // all fragment
      {"sip://1001:pw@h?#", "sip://1001@h#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string stripped = protocol::StripPassword(c.in);
    EXPECT_EQ(stripped, c.want);
    auto before = protocol::ParseSipURL(c.in);
    auto after = protocol::ParseSipURL(stripped);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->Password, "");
    EXPECT_EQ(after->Account_, before->Account_);
    EXPECT_EQ(after->Server, before->Server);

    // The in-place overwrite of the same argument hides the same values.
    std::string prog = "phone", arg = c.in;
    std::vector<char*> argv = {prog.data(), arg.data()};
    protocol::ScrubArgv(2, argv.data());
    EXPECT_EQ(arg.size(), std::strlen(c.in));
    auto scrubbed = protocol::ParseSipURL(arg);
    ASSERT_TRUE(scrubbed) << arg;
    EXPECT_EQ(scrubbed->Password.find_first_not_of('*'), std::string::npos) << arg;
    EXPECT_EQ(arg.find("pw"), std::string::npos) << arg;
  }
}

TEST(ScrubArgv, OverwritesPasswordsInPlace) {
  std::string prog = "phone", flag = "-headless", link = "x=sip://1001:top%40secret@h?password=two&account=a",
              other = "sip://1001@h?transport=tcp";
  std::vector<char*> argv = {prog.data(), flag.data(), link.data(), other.data()};
  const std::string before = link;
  EXPECT_EQ(protocol::ScrubArgv(static_cast<int>(argv.size()), argv.data()), 2);
  EXPECT_EQ(std::string(argv[2]), "x=sip://1001:************@h?password=***&account=a");
  EXPECT_EQ(std::strlen(argv[2]), before.size()) << "the argument memory keeps its length";
  EXPECT_EQ(std::string(argv[1]), "-headless");
  EXPECT_EQ(std::string(argv[3]), "sip://1001@h?transport=tcp");
  EXPECT_EQ(protocol::ScrubArgv(static_cast<int>(argv.size()), argv.data()), 2) << "idempotent form";
  EXPECT_EQ(std::string(argv[2]), "x=sip://1001:************@h?password=***&account=a");
}

}  // namespace
