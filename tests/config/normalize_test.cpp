/*
 * Table-driven checks of the functions that turn hand-typed account settings into comparable
 * values. The first tests cover single strings such as transport, domain and address; the later
 * ones cover whole accounts, where those values decide whether two registrars are the same. The
 * last test compares an account before and after an edit and sorts the difference into places,
 * address and protection. The tests share no state and need no fixture.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/normalize.h"

namespace {

struct Pair {
  const char* in;
  const char* want;
};

TEST(Normalize, TransportSRTPAndDefaultPort) {
  // Blanks are trimmed and letter case folded before matching; an unknown word such as "ws", or no
  // text, falls back to udp.
  Pair transport[] = {{" TCP ", "tcp"}, {"TLS", "tls"}, {"tls", "tls"}, {"udp", "udp"},
                      {"ws", "udp"},    {"", "udp"},    {"\u3000Tcp\t", "tcp"}};
  for (auto c : transport) EXPECT_EQ(config::NormalizeTransport(c.in), c.want) << c.in;
  // Here the fallback is "supported": "on" is not one of the known words, so it ends up the same
  // as an empty setting.
  Pair srtp[] = {{"REQUIRED", "required"}, {" Preferred ", "preferred"}, {"off", "off"},
                 {"supported", "supported"}, {"on", "supported"}, {"", "supported"}};
  for (auto c : srtp) EXPECT_EQ(config::NormalizeSRTP(c.in), c.want) << c.in;
  // The raw setting may be passed in: " TLS" still gives 5061, so callers need not normalise the
  // transport first.
  struct { const char* in; int want; } ports[] = {{"tls", 5061}, {" TLS", 5061}, {"tcp", 5060}, {"udp", 5060}, {"", 5060}};
  for (auto c : ports) EXPECT_EQ(config::DefaultPortForTransport(c.in), c.want) << c.in;
}

TEST(Normalize, TrimSpace) {
  Pair cases[] = {{"  a b  ", "a b"}, {"\t\r\n", ""}, {"\u3000坐席\u00a0", "坐席"}, {"", ""}, {"\u2003x\u2029", "x"}};
  for (auto c : cases) EXPECT_EQ(config::TrimSpace(c.in), c.want) << c.in;
  // The same characters, one at a time; "\u200b" (zero width) is no blank.
  struct {
    const char* s;
    // Counts the bytes of the blank that starts at offset 0, with 0 for no blank there. In UTF-8,
    // U+0085 takes two bytes and U+3000 takes three. The truncated sequences "\xc2" and "\xe3\x80"
    // must give 0, so that a cut-off character is neither trimmed nor read past its end.
    std::size_t len;
  } at[] = {{" x", 1}, {"\v", 1}, {"\u0085", 2}, {"\u00a0", 2}, {"\u1680", 3}, {"\u200a", 3}, {"\u202f", 3},
            {"\u205f", 3}, {"\u3000", 3}, {"\u200b", 0}, {"x ", 0}, {"\xc2", 0}, {"\xe3\x80", 0}};
  for (auto c : at) EXPECT_EQ(config::WhiteSpaceAt(c.s, 0), c.len) << c.s;
}

TEST(Normalize, Domain) {
  Pair cases[] = {
      {"sip:8001@PBX.Example.com:5060", "PBX.Example.com"},
      {"SIPS:pbx.example", "pbx.example"},
      {"https://pbx.example", "pbx.example"},
      {"udp://u@pbx.example:5070;x", "pbx.example"},
      {"[2001:db8::1]:5060", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},  // a bare IPv6 address has no port to cut
      {"2001:db8::1:5060x", "2001:db8::1"},  // not an address: the last part is cut
      {"  corp.example  ", "corp.example"},
      {"a@b@c.example", "c.example"},
      {"", ""},
  };
  for (auto c : cases) EXPECT_EQ(config::NormalizeDomain(c.in), c.want) << c.in;
}

TEST(Normalize, PublicIP) {
  // Accepted addresses come back in one canonical spelling, and anything else gives an empty
  // string, including host names, zone suffixes and octets with a leading zero. IPv4-mapped
  // addresses turn into dotted form: in ::FFFF:c000:0201 the groups c000 and 0201 are the bytes
  // 192, 0, 2 and 1. "::102:304" lacks the ffff group and therefore stays IPv6.
  Pair cases[] = {
      {" [2001:DB8:0:0:0:0:0:1] ", "2001:db8::1"},
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // longest zero run
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},         // first of equal runs is not the longer
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::102:304", "::102:304"},
      {"pbx.example", ""},
      {"192.168.01.1", ""},
      {"fe80::1%eth0", ""},
      {"1.2.3", ""},
      {"", ""},
  };
  for (auto c : cases) EXPECT_EQ(config::NormalizePublicIP(c.in), c.want) << c.in;
}

TEST(Normalize, RegistrarKey) {
  config::Account a;
  a.Server = "  PBX.Example ";
  // Port 0 means the transport's default, so TLS yields 5061 in the key. The host is trimmed and
  // lowercased as well.
  a.Port = 0;
  a.Transport = "TLS";
  EXPECT_EQ(config::RegistrarKey(a), "tls://pbx.example:5061");
  a.Transport = "";
  a.Port = 5080;
  // The domain takes no part in the key: accounts that differ only there share a registrar.
  a.Domain = "ignored.example";
  EXPECT_EQ(config::RegistrarKey(a), "udp://pbx.example:5080");
}

TEST(Normalize, SlavesAndRegistrars) {
  config::Account a;
  a.Server = "pbx.example";
  a.Port = 5060;
  a.Domain = "corp";
  a.Account_ = "8001";
  a.Password = "pw";
  // Entries are compared by trimmed, lowercased host and effective port, and the first of equal
  // ones wins. "PBX.example" with port 0 means 5060 and so equals the primary; the second
  // b1.example with port 0 repeats the one before it. Of six entries three remain, in their
  // original order.
  a.Slaves = {
      {"PBX.example", 0, "x"},          // the primary itself (same effective port)
      {"  ", 5070, "y"},                // blank
      {" b1.example ", 0, "sip:b1.example:5060"},
      {"b1.example", 0, "other"},       // differs only in domain
      {"b1.example", 5070, ""},         // other port: another registrar
      {"b2.example", 0, ""},
  };
  std::vector<config::Slave> want = {{"b1.example", 0, "b1.example"}, {"b1.example", 5070, ""}, {"b2.example", 0, ""}};
  EXPECT_EQ(a.NormalizeSlaves(), want);

  auto regs = a.Registrars();
  // One primary plus the three remaining backups.
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_EQ(regs[0], a);  // primary unchanged, slaves included
  EXPECT_EQ(regs[1].Server, "b1.example");
  // The backup was stored with port 0; Registrars fills in the effective port, while
  // NormalizeSlaves leaves the 0 alone.
  EXPECT_EQ(regs[1].Port, 5060);
  EXPECT_EQ(regs[1].Domain, "b1.example");
  EXPECT_EQ(regs[2].Port, 5070);
  for (std::size_t i = 1; i < regs.size(); ++i) {
    // Each derived account carries the primary's credentials but no backups of its own, so
    // expanding the list cannot nest.
    EXPECT_TRUE(regs[i].Slaves.empty());
    EXPECT_EQ(regs[i].Account_, "8001");
    EXPECT_EQ(regs[i].Password, "pw");
  }

  config::Account t;
  t.Server = "pbx";
  t.Port = 0;
  t.Transport = "tls";
  // Under TLS the primary's port 0 means 5061, so the entry "pbx" with 5061 is the primary again
  // and drops out, leaving one primary and two backups.
  t.Slaves = {{"b", 0, ""}, {"c", 0, ""}, {"pbx", 5061, ""}};
  auto tr = t.Registrars();
  ASSERT_EQ(tr.size(), 3u);
  EXPECT_EQ(tr[1].Port, 5061);
  EXPECT_EQ(tr[2].Server, "c");
  EXPECT_EQ(t.NormalizeSlaves()[0].Port, 0);  // kept as stored
}

// What a change moves, for the stored password's sake: each row changes
// one thing of a registered account and names what that moves.
TEST(Normalize, AccountMoves) {
  config::Account base;
  base.Server = "pbx.example";
  base.Port = 5060;
  base.Transport = "udp";
  base.Account_ = "8001";
  base.Slaves = {{"b1.example", 0, ""}};
  base.Proxy = "edge.example:5060";
  base.PublicIP = "203.0.113.5";
  base.STUNServer = "stun.example:3478";
  base.TLSVerify = true;
  base.SRTP = "preferred";
  struct Case {
    const char* name;
    std::function<void(config::Account&)> edit;
    // Expected flags: places for a changed registrar, proxy, account or auth user, address for the
    // declared address or STUN server, protection for a lowered safeguard only.
    bool places, address, protection;
  };
  // The row "same registrars written otherwise" holds several equalities at once: backup port 5060
  // equals the stored 0, a backup's domain is ignored, and an auth user equal to the account
  // number counts the same as an empty one. For SRTP the order is off, supported, preferred,
  // required, and only a step down from the base's "preferred" sets protection.
  const Case cases[] = {
      {"nothing", [](config::Account&) {}, false, false, false},
      {"display name, expiry, domain, password",
       [](config::Account& a) {
         a.DisplayName = "坐席";
         a.Expires = 60;
         a.Domain = "corp.example";
         a.Password = "other";
       },
       false, false, false},
      {"same registrars written otherwise",
       [](config::Account& a) {
         a.Server = " PBX.Example ";
         a.Slaves = {{"B1.example ", 5060, "b1"}};
         a.Proxy = " EDGE.example:5060";
         a.AuthUser = "8001";
       },
       false, false, false},
      {"another primary port", [](config::Account& a) { a.Port = 5070; }, true, false, false},
      {"another primary", [](config::Account& a) { a.Server = "attacker.example"; }, true, false, false},
      {"a backup added", [](config::Account& a) { a.Slaves.push_back({"attacker.example", 5999, ""}); }, true, false,
       false},
      {"the backup moved", [](config::Account& a) { a.Slaves = {{"b1.example", 5999, ""}}; }, true, false, false},
      {"the backups removed", [](config::Account& a) { a.Slaves.clear(); }, true, false, false},
      {"backups swapped",
       [](config::Account& a) { a.Slaves = {{"b2.example", 0, ""}, {"b1.example", 0, ""}}; },
       true, false, false},
      {"another proxy", [](config::Account& a) { a.Proxy = "attacker.example:5060"; }, true, false, false},
      {"the proxy removed", [](config::Account& a) { a.Proxy.clear(); }, true, false, false},
      {"another account", [](config::Account& a) { a.Account_ = "8002"; }, true, false, false},
      {"another auth user", [](config::Account& a) { a.AuthUser = "admin"; }, true, false, false},
      {"another declared address", [](config::Account& a) { a.PublicIP = "127.0.0.9"; }, false, true, false},
      {"declared address removed", [](config::Account& a) { a.PublicIP.clear(); }, false, true, false},
      {"same declared address written otherwise", [](config::Account& a) { a.PublicIP = " 203.0.113.5 "; }, false,
       false, false},
      {"another STUN server", [](config::Account& a) { a.STUNServer = "127.0.0.9:3478"; }, false, true, false},
      {"STUN switched on", [](config::Account& a) { a.STUNEnabled = true; }, false, false, false},
      {"verification off", [](config::Account& a) { a.TLSVerify = false; }, false, false, true},
      {"SRTP lowered", [](config::Account& a) { a.SRTP = "supported"; }, false, false, true},
      {"SRTP off", [](config::Account& a) { a.SRTP = "off"; }, false, false, true},
      {"SRTP raised", [](config::Account& a) { a.SRTP = "required"; }, false, false, false},
      {"SRTP written otherwise", [](config::Account& a) { a.SRTP = " Preferred"; }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row edits a fresh copy, so no change carries over into the next row.
    config::Account changed = base;
    c.edit(changed);
    const auto m = config::MovesOf(base, changed);
    EXPECT_EQ(m.places, c.places);
    EXPECT_EQ(m.address, c.address);
    EXPECT_EQ(m.protection, c.protection);
    // any() has to be true exactly when at least one of the three flags is.
    EXPECT_EQ(m.any(), c.places || c.address || c.protection);
  }

  // TLS to another transport moves the registrar and lowers the protection;
  // to TLS it moves the registrar only.
  config::Account tls = base;
  tls.Transport = "tls";
  tls.Port = 5061;
  config::Account udp = tls;
  udp.Transport = "udp";
  EXPECT_TRUE(config::MovesOf(tls, udp).places);
  EXPECT_TRUE(config::MovesOf(tls, udp).protection);
  EXPECT_TRUE(config::MovesOf(udp, tls).places);
  EXPECT_FALSE(config::MovesOf(udp, tls).protection);
  // Turning verification on, like raising SRTP, is no lowering.
  config::Account off = base;
  off.TLSVerify = false;
  // The arguments are the old account, then the new one, and their order matters: this goes from
  // verification off to on. Swapped, the same pair is the "verification off" row and sets
  // protection.
  EXPECT_FALSE(config::MovesOf(off, base).any());
}

}  // namespace
