#include "protocol/launch.h"

#include <gtest/gtest.h>

namespace {

// An App stand-in with the operations OpsFor binds to.
struct FakeApp {
  config::Account acc;
  std::vector<config::Account> applied;
  base::Error accountErr;

  config::Account AccountSettings() { return acc; }
  base::Status UpdateAccount(const config::Account& a) {
    if (accountErr) return base::Fail(accountErr);
    acc = a;
    applied.push_back(a);
    return base::Ok();
  }
};

// The ops over `app`, with the update sites offered for the user's answer
// kept in `offered`.
protocol::LaunchOps AskingOps(FakeApp& app, std::vector<std::string>& offered) {
  auto ops = protocol::OpsFor(app);
  ops.offerUpdateSite = [&offered](const std::string& site) { offered.push_back(site); };
  return ops;
}

config::Account stored() {
  config::Account a;
  a.Enabled = false;
  a.Server = "pbx.example.com";
  a.Port = 5060;
  a.Transport = "udp";
  a.Account_ = "1001";
  a.AuthUser = "auth-1001";
  a.Password = "stored-pw";
  a.PasswordEnc = "enc";
  a.Expires = 120;
  a.Proxy = "proxy.example.com";
  a.DisplayName = "Agent";
  a.SRTP = "required";
  a.Slaves = {{"old-backup", 5060, "dom"}};
  return a;
}

TEST(AccountFromLink, CopiesTheLinkAndKeepsTheRest) {
  auto link = protocol::ParseSipURL("sip://1002:new-pw@pbx2.example.com:5070?transport=tcp&slave=b:5071&preferprimary=1");
  ASSERT_TRUE(link);
  const auto acc = protocol::AccountFromLink(stored(), *link);
  EXPECT_TRUE(acc.Enabled);
  EXPECT_EQ(acc.Server, "pbx2.example.com");
  EXPECT_EQ(acc.Port, 5070);
  EXPECT_EQ(acc.Transport, "tcp");
  EXPECT_EQ(acc.Account_, "1002");
  EXPECT_EQ(acc.AuthUser, "1002");
  EXPECT_EQ(acc.Password, "new-pw");
  EXPECT_EQ(acc.Slaves, (std::vector<config::Slave>{{"b", 5071, ""}}));
  EXPECT_TRUE(acc.PreferPrimary);
  EXPECT_EQ(acc.Expires, 120);
  EXPECT_EQ(acc.Proxy, "proxy.example.com");
  EXPECT_EQ(acc.DisplayName, "Agent");
  EXPECT_EQ(acc.SRTP, "required");
}

// The stored password stays only while every place the account's requests
// go stays the same: the registrar, each backup, the account and the
// authentication user. A link (any web page can open one) that moves any
// of them without a password of its own gets the account without the
// stored one, switched off, so it is not registered anywhere.
TEST(AccountFromLink, StoredPasswordOnlyWhileEveryPlaceStaysTheSame) {
  auto held = stored();
  held.AuthUser = "";
  held.Slaves = {{"b1.example.com", 0, ""}};
  struct Case {
    const char* link;
    bool keeps;
  } cases[] = {
      {"sip://1001@pbx.example.com?slave=b1.example.com", true},
      // host case, explicit default ports
      {"sip://1001@PBX.Example.com:5060?slave=B1.example.com:5060", true},
      {"sip://1001@pbx.example.com?slave=b1.example.com&preferprimary=1", true},
      {"sip://1001@pbx.example.com?slave=b1.example.com&slave=attacker.example:5999", false},
      {"sip://1001@pbx.example.com?slave=attacker.example:5999", false},
      {"sip://1001@pbx.example.com?slave=b1.example.com:5070", false},
      {"sip://1001@pbx.example.com", false},  // the backup goes
      {"sip://1001@pbx.example.com?slave=b1.example.com&transport=tcp", false},  // another listener may hold tcp
      {"sip://1001@evil.example.com?slave=b1.example.com", false},
      {"sip://1001@pbx.example.com:5070?slave=b1.example.com", false},
      {"sips://1001@pbx.example.com?slave=b1.example.com", false},  // 5061
      {"sip://1002@pbx.example.com?slave=b1.example.com", false},
      {"sip://1001:link-pw@evil.example.com?slave=attacker.example:5999", true},  // its own password
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = protocol::ParseSipURL(c.link);
    ASSERT_TRUE(link);
    const auto acc = protocol::AccountFromLink(held, *link);
    EXPECT_EQ(acc.Enabled, c.keeps);
    if (!c.keeps) {
      EXPECT_EQ(acc.Password, "");
      EXPECT_EQ(acc.PasswordEnc, "") << "the protected copy would bring it back on the next load";
    } else if (link->Password.empty()) {
      EXPECT_EQ(acc.Password, "stored-pw");
      EXPECT_EQ(acc.PasswordEnc, "enc");
    }
  }
  // A stored port of 0 means the transport's default.
  held.Port = 0;
  EXPECT_EQ(
      protocol::AccountFromLink(held, *protocol::ParseSipURL("sip://1001@pbx.example.com?slave=b1.example.com")).Password,
      "stored-pw");
  // An authentication user of its own is a place too: a link names none.
  held.AuthUser = "auth-1001";
  const auto other = protocol::AccountFromLink(held, *protocol::ParseSipURL("sip://1001@pbx.example.com?slave=b1.example.com"));
  EXPECT_EQ(other.Password, "");
  EXPECT_FALSE(other.Enabled);
  // Without a stored password there is nothing to keep away: the link's
  // account is applied as it is.
  held.Password.clear();
  held.PasswordEnc.clear();
  EXPECT_TRUE(protocol::AccountFromLink(held, *protocol::ParseSipURL("sip://1001@evil.example.com")).Enabled);
}

TEST(HandleLaunchArgs, AppliesEveryLinkInOrder) {
  FakeApp app;
  app.acc = stored();
  std::vector<std::string> offered;
  protocol::HandleLaunchArgs(AskingOps(app, offered), {
                                                        "-headless",
                                                        "sip://1001@",  // refused: no server
                                                        "open sip://2001:a@h1?slave=b1",
                                                        "sips://2002:b@h2?updatesite=https://new.example.com/u",
                                                    });
  ASSERT_EQ(app.applied.size(), 2u);
  EXPECT_EQ(app.applied[0].Account_, "2001");
  EXPECT_EQ(app.applied[0].Slaves.size(), 1u);
  EXPECT_EQ(app.acc.Account_, "2002") << "the last link's settings remain";
  EXPECT_EQ(app.acc.Server, "h2");
  EXPECT_EQ(app.acc.Port, 5061);
  EXPECT_EQ(app.acc.Transport, "tls");
  EXPECT_TRUE(app.acc.Slaves.empty()) << "a link without slave clears the backups";
  EXPECT_EQ(offered, std::vector<std::string>{"https://new.example.com/u"}) << "the user is asked about the site";
}

// A link's update site is only ever offered for the user's answer, and only
// when it is https; without anyone to ask (headless) it is left, and the
// account part is applied all the same.
TEST(HandleLaunchArgs, UpdateSiteFromALinkIsOnlyOfferedAndMustBeHTTPS) {
  struct Case {
    const char* link;
    bool asker;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"sip://1001@h?updatesite=https://u.example.com/", true, {"https://u.example.com/"}},
      {"sip://1001@h?updatesite=http://evil.example.com/", true, {}},
      {"sip://1001@h?updatesite=https://u.example.com/", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.link << (c.asker ? " with an asker" : " headless"));
    FakeApp app;
    app.acc = stored();
    std::vector<std::string> offered;
    protocol::HandleLaunchArgs(c.asker ? AskingOps(app, offered) : protocol::OpsFor(app), {c.link});
    EXPECT_EQ(app.applied.size(), 1u) << "the account is still applied";
    EXPECT_EQ(offered, c.offered);
  }
}

TEST(HandleLaunchArgs, AccountFailureSkipsThatLinksUpdateSite) {
  FakeApp app;
  app.accountErr = base::Error::New("保存配置失败: disk full");
  std::vector<std::string> offered;
  protocol::HandleLaunchArgs(AskingOps(app, offered), {"sip://1001@h?updatesite=https://u.example.com",
                                                       "sip://1002@h?updatesite=https://v.example.com"});
  EXPECT_TRUE(app.applied.empty());
  EXPECT_TRUE(offered.empty());
}

}  // namespace
