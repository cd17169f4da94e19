// Settings patching: validation of every field with its exact message, the
// save to the settings file, what is applied at once, and "system.config".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "config/normalize.h"
#include "logx/log.h"
#include "settings_fakes.h"

namespace coretest {
namespace {

using core::AccountPatch;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

// Gives each test a settings path in a scratch folder of its own. The file is not created here, so
// its mere existence tells a test whether anything was saved.
class SettingsTest : public TelFixture {
 protected:
  void SetUp() override {
    TelFixture::SetUp();
    path = dir / "config.json";
    app->SetConfigPath(path.string());
  }
  // What the settings file holds now.
  config::Config Stored() {
    // Loads from disk again, so a change held only in memory does not show up. A failed load is
    // recorded as a test failure, and the default Config lets the caller's own checks go on.
    auto c = config::Load(path);
    EXPECT_TRUE(c.has_value());
    return c.value_or(config::Config{});
  }
  // A path under a regular file: every save fails.
  void BreakSaving() {
    // The temporary stream closes at the end of the statement and leaves "blocker" as a regular
    // file. No file can be created below it, whatever rights the test runs with.
    std::ofstream(dir / "blocker") << "x";
    app->SetConfigPath((dir / "blocker" / "config.json").string());
  }

  // Its destructor deletes the folder. The fixture object is destroyed after TearDown, so the
  // files are still there while the App is being shut down.
  ScratchDir dir;
  std::filesystem::path path;
};

// ---- PatchAccount validation ----

// A patch record with the fields the lambda sets.
template <class P, class F>
P With(F set) {
  // P is named by the caller and F is deduced from the lambda. Fields the lambda leaves alone keep
  // their default, which the App treats as not part of the patch.
  P p;
  set(p);
  return p;
}

// One patch that must be refused, with the full text of the refusal, prefix included.
struct RefusedCase {
  const char* name;
  std::function<void(AccountPatch&)> patch;
  const char* message;
};

// All cases run against one App, so a value that slipped through would carry over into the cases
// after it. Comparing the whole account after each case catches this at the case that caused it.
TEST_F(SettingsTest, PatchAccountRefusesEachBadFieldWithItsMessageAndChangesNothing) {
  const RefusedCase cases[] = {
      {"port above", [](AccountPatch& p) { p.Port = 65536; }, "配置项非法: 端口必须在 0–65535"},
      {"port negative", [](AccountPatch& p) { p.Port = -1; }, "配置项非法: 端口必须在 0–65535"},
      {"expires", [](AccountPatch& p) { p.Expires = 86401; }, "配置项非法: 注册有效期必须在 0–86400 秒"},
      {"expires negative", [](AccountPatch& p) { p.Expires = -1; }, "配置项非法: 注册有效期必须在 0–86400 秒"},
      {"heartbeat", [](AccountPatch& p) { p.CTIHeartbeat = 3601; }, "配置项非法: CTI 心跳间隔必须在 0–3600 秒"},
      {"transport", [](AccountPatch& p) { p.Transport = "ws"; }, "配置项非法: 传输方式只能是 udp/tcp/tls"},
      {"srtp", [](AccountPatch& p) { p.SRTP = "sdes"; }, "配置项非法: 媒体加密只能是 off/supported/preferred/required"},
      {"bracketed v6", [](AccountPatch& p) { p.PublicIP = "[2001:db8::1]"; },
       "配置项非法: 声明 IP 必须是 IP 地址（留空 = 自动）"},
      {"host name", [](AccountPatch& p) { p.PublicIP = "gw.example"; },
       "配置项非法: 声明 IP 必须是 IP 地址（留空 = 自动）"},
      {"enabled without server",
       [](AccountPatch& p) {
         p.Enabled = true;
         // Blanks alone count as no server: the text is trimmed before the completeness check.
         p.Server = "  ";
       },
       "配置项非法: 启用账户时必须填写服务器与账号"},
      {"enabled without account", [](AccountPatch& p) { p.Account = ""; },
       "配置项非法: 启用账户时必须填写服务器与账号"},
      {"stun without server",
       [](AccountPatch& p) {
         p.STUNEnabled = true;
         p.STUNServer = " ";
       },
       "配置项非法: 启用 STUN 时必须填写 STUN 服务器"},
      // The checks run in field order: the port is reported before the transport,
      // the account completeness before STUN.
      {"first failing check wins",
       [](AccountPatch& p) {
         // The transport is assigned first but the port is reported, which shows that the order of
         // the checks counts and not the order of assignment.
         p.Transport = "ws";
         p.Port = 70000;
       },
       "配置项非法: 端口必须在 0–65535"},
      {"completeness before stun",
       [](AccountPatch& p) {
         p.Server = "";
         p.STUNEnabled = true;
         p.STUNServer = "";
       },
       "配置项非法: 启用账户时必须填写服务器与账号"},
  };
  // The fixture's account is enabled, which is why the case that only empties the account name is
  // refused as incomplete.
  const auto before = app->AccountSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountPatch p;
    c.patch(p);
    auto r = app->PatchAccount(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), core::ErrInvalidConfig()));
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(app->AccountSettings(), before);
  }
  // A refusal must come before every side effect: no file written, no event published and no call
  // to the engine.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(ConfigEvents().empty());
  EXPECT_TRUE(tel->Ops().empty());
}

// One patch that must be taken, with a check that runs on the account as the App holds it
// afterwards.
struct AcceptedCase {
  const char* name;
  std::function<void(AccountPatch&)> patch;
  std::function<void(const config::Account&)> check;
};

// The cases follow each other on one App and their values add up: after "port 0 tls" the transport
// stays tls. Each check therefore looks at fields its own patch sets, and moving a case can change
// what the later ones start from.
TEST_F(SettingsTest, PatchAccountStoresAcceptedValuesInTheirCanonicalForm) {
  const AcceptedCase cases[] = {
      {"port 0 udp", [](AccountPatch& p) { p.Port = 0; }, [](const config::Account& a) { EXPECT_EQ(a.Port, 5060); }},
      {"port 0 tls",
       [](AccountPatch& p) {
         // Port 0 asks for the default of the transport. The transport is trimmed and lowered to
         // "tls" first, so the stored port is 5061 and not the 5060 that udp gets.
         p.Port = 0;
         p.Transport = " TLS ";
       },
       [](const config::Account& a) {
         EXPECT_EQ(a.Transport, "tls");
         EXPECT_EQ(a.Port, 5061);
       }},
      {"range ends",
       [](AccountPatch& p) {
         // The highest port and expiry and the lowest heartbeat, each one step inside the values
         // refused in the test above.
         p.Port = 65535;
         p.Expires = 86400;
         p.CTIHeartbeat = 0;
       },
       [](const config::Account& a) {
         EXPECT_EQ(a.Port, 65535);
         EXPECT_EQ(a.Expires, 86400);
         EXPECT_EQ(a.CTIHeartbeat, 0);
       }},
      {"srtp", [](AccountPatch& p) { p.SRTP = " Required "; },
       [](const config::Account& a) { EXPECT_EQ(a.SRTP, "required"); }},
      {"public v4 trimmed", [](AccountPatch& p) { p.PublicIP = "  192.0.2.7 "; },
       [](const config::Account& a) { EXPECT_EQ(a.PublicIP, "192.0.2.7"); }},
      // Stored as typed, not in canonical form.
      {"public v6 as typed", [](AccountPatch& p) { p.PublicIP = "2001:DB8:0::1"; },
       [](const config::Account& a) { EXPECT_EQ(a.PublicIP, "2001:DB8:0::1"); }},
      {"public empty", [](AccountPatch& p) { p.PublicIP = " "; },
       [](const config::Account& a) { EXPECT_EQ(a.PublicIP, ""); }},
      {"texts trimmed",
       [](AccountPatch& p) {
         // Ordinary texts lose blanks and tabs at both ends, but a password does not, as its own
         // case below shows.
         p.Server = " pbx2.example ";
         p.Account = " 8002\t";
         p.AuthUser = " au ";
         p.DisplayName = " 坐席 ";
         p.Proxy = " proxy.example ";
         p.STUNServer = " stun.example:3478 ";
       },
       [](const config::Account& a) {
         EXPECT_EQ(a.Server, "pbx2.example");
         EXPECT_EQ(a.Account_, "8002");
         EXPECT_EQ(a.AuthUser, "au");
         EXPECT_EQ(a.DisplayName, "坐席");
         EXPECT_EQ(a.Proxy, "proxy.example");
         EXPECT_EQ(a.STUNServer, "stun.example:3478");
       }},
      {"domain normalised", [](AccountPatch& p) { p.Domain = "sip:corp.example:5060"; },
       [](const config::Account& a) { EXPECT_EQ(a.Domain, config::NormalizeDomain("sip:corp.example:5060")); }},
      {"password exactly as given", [](AccountPatch& p) { p.Password = " s3cret "; },
       [](const config::Account& a) {
         // Blanks may belong to a password, so it is not trimmed. The protected form stays empty
         // in the account held in memory.
         EXPECT_EQ(a.Password, " s3cret ");
         EXPECT_EQ(a.PasswordEnc, "");
       }},
      {"clear wins over password",
       [](AccountPatch& p) {
         // Both fields are present and contradict each other; clearing has priority, so "new" is
         // never kept.
         p.Password = "new";
         p.ClearPassword = true;
       },
       [](const config::Account& a) {
         EXPECT_EQ(a.Password, "");
         EXPECT_EQ(a.PasswordEnc, "");
       }},
      {"slaves normalised",
       [](AccountPatch& p) {
         // Three entries shrink to one: the first two name the same host once trimmed, and the
         // last has a port but no host.
         p.Slaves = std::vector<config::Slave>{{" b1.example ", 0, ""}, {"b1.example", 0, ""}, {"", 5070, ""}};
         p.PreferPrimary = true;
       },
       [](const config::Account& a) {
         // The expected list comes from running NormalizeSlaves on the raw entries in a copy of
         // the stored account, so it is normalised next to the same other fields. The size check
         // then pins the result to a number that does not come from that method.
         config::Account expect = a;
         expect.Slaves = {{" b1.example ", 0, ""}, {"b1.example", 0, ""}, {"", 5070, ""}};
         EXPECT_EQ(a.Slaves, expect.NormalizeSlaves());
         EXPECT_EQ(a.Slaves.size(), 1u);
         EXPECT_TRUE(a.PreferPrimary);
       }},
      {"stun with server",
       [](AccountPatch& p) {
         // This patch names no STUN server. It is accepted because the "texts trimmed" case has
         // already stored one, so it must stay behind that case.
         p.STUNEnabled = true;
         // A present false has to be stored as false and not be taken for a missing field.
         p.RPort = false;
         p.TLSVerify = true;
       },
       [](const config::Account& a) {
         EXPECT_TRUE(a.STUNEnabled);
         EXPECT_FALSE(a.RPort);
         EXPECT_TRUE(a.TLSVerify);
       }},
  };
  // A disabled account: no registration runs while the cases follow each other.
  cfg->Account.Enabled = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight into the configuration so that each case starts with a password to replace,
    // clear or leave alone, whatever the case before it did.
    cfg->Account.Password = "old";
    AccountPatch p;
    c.patch(p);
    auto r = app->PatchAccount(p);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    c.check(app->AccountSettings());
    // The returned snapshot must show the value that was stored: for a typed port 0 that is 5060
    // or 5061, not 0.
    EXPECT_EQ(r->Port, app->AccountSettings().Port);
  }
}

// The stored password goes only to the registrar (transport, server,
// port) and account it was given for: a patch that moves either without a
// password of its own saves the account without one, switched off, so that
// no registration answers another server's challenge with it.
TEST_F(SettingsTest, PatchAccountKeepsTheStoredPasswordOnlyForTheSameRegistrarAndAccount) {
  struct Case {
    const char* name;
    std::function<void(AccountPatch&)> patch;
    const char* password;  // what the account holds afterwards
    // Every patch in this test also asks for Enabled, so false here means that the App switched
    // the account off by itself.
    bool enabled;
  };
  const Case cases[] = {
      {"display name only", [](AccountPatch& p) { p.DisplayName = "坐席"; }, "old", true},
      {"same server written otherwise", [](AccountPatch& p) { p.Server = " PBX.Example "; }, "old", true},
      {"default port named", [](AccountPatch& p) { p.Port = 5060; }, "old", true},
      {"port 0 is the default", [](AccountPatch& p) { p.Port = 0; }, "old", true},
      {"backup registrars", [](AccountPatch& p) { p.Slaves = std::vector<config::Slave>{{"b.example", 0, ""}}; },
       "old", true},
      {"another port", [](AccountPatch& p) { p.Port = 5999; }, "", false},
      {"another server", [](AccountPatch& p) { p.Server = "127.0.0.1"; }, "", false},
      {"another transport", [](AccountPatch& p) { p.Transport = "tcp"; }, "", false},
      {"another account", [](AccountPatch& p) { p.Account = "8002"; }, "", false},
      {"another server with its password",
       [](AccountPatch& p) {
         p.Server = "127.0.0.1";
         p.Password = "new";
       },
       "new", true},
      {"another server, password cleared",
       [](AccountPatch& p) {
         // Clearing the password is an explicit wish, so the account stays enabled without one.
         // When only the server changes, the password is also lost, but then the account is
         // switched off.
         p.Server = "127.0.0.1";
         p.ClearPassword = true;
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Brings the account back to the same registrar and login before each case. It is disabled
      // meanwhile, so the reset itself asks for no registration; the patch under test is what
      // enables it.
      config::Account a = app->AccountSettings();
      a.Enabled = false;
      a.Server = "pbx.example";
      a.Port = 5060;
      a.Transport = "udp";
      a.Account_ = "8001";
      a.Password = "old";
      a.Slaves.clear();
      ASSERT_TRUE(app->UpdateAccount(a));
      // Makes sure the starting point holds: without a stored password the cases that expect an
      // empty one would pass for the wrong reason.
      ASSERT_EQ(app->AccountSettings().Password, "old");
    }
    AccountPatch p;
    // Set before the case's own patch, so a case could still override it.
    p.Enabled = true;
    c.patch(p);
    auto r = app->PatchAccount(p);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(app->AccountSettings().Password, c.password);
    // Memory and file are checked separately, since a password dropped only in memory would come
    // back with the next load.
    EXPECT_EQ(Stored().Account.Password, c.password);
    EXPECT_EQ(r->PasswordSet, *c.password != '\0');
    EXPECT_EQ(r->Enabled, c.enabled);
    EXPECT_EQ(Stored().Account.Enabled, c.enabled);
  }
}

// A page on an allowed origin moves nothing the stored password or the
// agent's calls depend on unless the same request gives the password (or
// clears it): the places the account's requests go, the address the phone
// advertises, and the calls' protection. It gets a clear error and nothing
// changes. The console, a program of this user and the GUI (FromPage off)
// change them as before.
TEST_F(SettingsTest, PageMovesTheAccountOnlyWithThePasswordInTheSameRequest) {
  // Three refusal texts, one for each group of fields: where requests go, which address is
  // advertised, and how calls are protected. A case names the group it belongs to by its text.
  const std::string places = "配置项非法: 网页更换注册服务器、备用服务器、出站代理、账号或认证用户时须在同一请求中提供密码";
  const std::string address = "配置项非法: 网页更改声明 IP 或 STUN 服务器时须在同一请求中提供密码";
  const std::string protection =
      "配置项非法: 网页关闭 TLS 证书校验、降低媒体加密或改用非 TLS 传输时须在同一请求中提供密码";
  struct Case {
    const char* name;
    std::function<void(AccountPatch&)> patch;
    std::string refusal;  // for a page without the password; empty: taken
  };
  const Case cases[] = {
      {"display name", [](AccountPatch& p) { p.DisplayName = "坐席"; }, ""},
      {"switched off and on", [](AccountPatch& p) { p.Enabled = false; }, ""},
      {"the same registrars written otherwise",
       [](AccountPatch& p) {
         // Sameness is judged on normalised values: letter case and outer blanks do not count, and
         // a backup with port 5060 equals the stored one, whose port 0 stands for the default.
         p.Server = " PBX.Example ";
         p.Slaves = std::vector<config::Slave>{{"B1.example", 5060, ""}};
         p.Proxy = "EDGE.example:5060";
       },
       ""},
      {"SRTP raised, verification on",
       [](AccountPatch& p) {
         // From "preferred" to "required" is a step up and needs no password. Going down to
         // "supported" or "off" does, as the last two cases show.
         p.SRTP = "required";
         p.TLSVerify = true;
       },
       ""},
      {"another server", [](AccountPatch& p) { p.Server = "127.0.0.1"; }, places},
      {"a backup of the page's", [](AccountPatch& p) { p.Slaves = std::vector<config::Slave>{{"127.0.0.1", 5999, ""}}; },
       places},
      {"the backups removed", [](AccountPatch& p) { p.Slaves = std::vector<config::Slave>{}; }, places},
      {"another proxy", [](AccountPatch& p) { p.Proxy = "127.0.0.1:5999"; }, places},
      {"another account", [](AccountPatch& p) { p.Account = "8002"; }, places},
      {"another auth user", [](AccountPatch& p) { p.AuthUser = "admin"; }, places},
      {"a declared address", [](AccountPatch& p) { p.PublicIP = "127.0.0.9"; }, address},
      {"another STUN server", [](AccountPatch& p) { p.STUNServer = "127.0.0.9:3478"; }, address},
      {"verification off", [](AccountPatch& p) { p.TLSVerify = false; }, protection},
      {"SRTP lowered", [](AccountPatch& p) { p.SRTP = "supported"; }, protection},
      {"SRTP off", [](AccountPatch& p) { p.SRTP = "off"; }, protection},
  };
  // Builds the account that all three rounds of a case start from. It holds a backup, a proxy, a
  // STUN server, verification switched on and SRTP in the middle of its scale, so the patches have
  // something to move, remove, lower or raise.
  auto reset = [&] {
    config::Account a = app->AccountSettings();
    a.Enabled = false;
    a.Server = "pbx.example";
    a.Port = 5060;
    a.Transport = "udp";
    a.Account_ = "8001";
    a.AuthUser = "";
    a.Password = "old";
    a.Slaves = {{"b1.example", 0, ""}};
    a.Proxy = "edge.example:5060";
    a.PublicIP = "";
    a.STUNServer = "stun.example:3478";
    a.TLSVerify = true;
    a.SRTP = "preferred";
    ASSERT_TRUE(app->UpdateAccount(a));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From a page without the password.
    reset();
    const config::Account before = app->AccountSettings();
    // The raw bytes are kept and not the loaded values, so any rewrite of the file that changes
    // its content counts as a change.
    const std::string fileBefore = ReadFile(path);
    AccountPatch p;
    c.patch(p);
    // The mark is set after the case's patch and is what makes the stricter rule apply; the third
    // round sends the same patch without it.
    p.FromPage = true;
    auto r = app->PatchAccount(p);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // An accepted patch from a page must also leave the stored password in place, which shows
      // that none was needed or replaced.
      EXPECT_EQ(app->AccountSettings().Password, "old");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), core::ErrInvalidConfig()));
      EXPECT_EQ(r.error().Message(), c.refusal);
      EXPECT_EQ(app->AccountSettings(), before);
      EXPECT_EQ(ReadFile(path), fileBefore);
    }
    // From a page with its own password: taken.
    reset();
    AccountPatch given;
    c.patch(given);
    given.FromPage = true;
    // The same patch that may have been refused above now has to pass, so the refusal hangs on the
    // missing password and not on the values themselves.
    given.Password = "page-pw";
    auto g = app->PatchAccount(given);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(app->AccountSettings().Password, "page-pw");
    // From the console: taken as before, the address and protection with
    // the stored password.
    reset();
    AccountPatch own;
    c.patch(own);
    auto o = app->PatchAccount(own);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    // For the first group the password is not checked here: some of its patches, such as another
    // server or account, drop it under the rule tested above.
    if (c.refusal != places) {
      EXPECT_EQ(app->AccountSettings().Password, "old");
    }
  }
}

// ---- UpdateAccount / SetRegistered ----

TEST_F(SettingsTest, PatchAccountSavesAtOnceWithTheProtectedPasswordAndPublishesTheSnapshot) {
  AccountPatch p;
  // The patch changes the server and gives a password with it, so the account stays enabled and
  // registers again at the end of the test.
  p.Server = "pbx9.example";
  p.Password = "pw-9";
  auto r = app->PatchAccount(p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->PasswordSet);

  std::string text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("pbx9.example"));
  // Read together with the load below: the clear text is not in the file, yet loading gives "pw-9"
  // back, so it was stored in a protected form and not just left out.
  EXPECT_EQ(text.find("pw-9"), std::string::npos);
  auto stored = Stored();
  EXPECT_EQ(stored.Account.Server, "pbx9.example");
  EXPECT_EQ(stored.Account.Password, "pw-9");

  // ConfigEvents empties the whole queue and drops events of other kinds. Registration events may
  // be lost here, so the registration is followed through the App's state further down.
  auto evs = ConfigEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["section"], "account");
  const auto& v = evs[0]["values"];
  EXPECT_EQ(v["server"], "pbx9.example");
  EXPECT_EQ(v["passwordSet"], true);
  // A value the patch did not touch is in the event as well: it carries the section's snapshot and
  // not just the changes. The password in any form and the backup list are left out of it.
  EXPECT_EQ(v["preferPrimary"], false);
  EXPECT_FALSE(v.contains("password"));
  EXPECT_FALSE(v.contains("passwordEnc"));
  EXPECT_FALSE(v.contains("passwordLabel"));
  EXPECT_FALSE(v.contains("slaves"));

  // An enabled, complete account registers again on its own task.
  ASSERT_TRUE(WaitFor([&] { return app->Registration().State == core::kRegRegistered; }));
  // Exactly one request must have gone out for the save, made for the account that was already
  // stored.
  auto regs = tel->OpsNamed("Register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].arg, "8001");
}

// Switching off goes through in a fixed order: save, publish the configuration, publish the state,
// and hand back whatever the engine answered. The engine is made to fail here to show that the
// earlier steps stand regardless.
TEST_F(SettingsTest, DisablingTheAccountPublishesConfigThenUnregisteredAndReturnsTheEngineResult) {
  tel->Fail("Unregister", base::Error::New("注销失败: 网络不可达"));
  AccountPatch p;
  p.Enabled = false;
  // An empty server is allowed because the same patch disables the account; completeness is
  // demanded of enabled accounts only.
  p.Server = "";
  auto r = app->PatchAccount(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "注销失败: 网络不可达");
  EXPECT_FALSE(app->AccountEnabled());
  EXPECT_FALSE(Stored().Account.Enabled);  // saved before the engine was asked

  // Drained once into a list, because both the order and the payload are checked and a second
  // drain would no longer find these events.
  auto evs = events->Drain();
  std::vector<std::string> names;
  for (auto& e : evs)
    if (e.Name == "system.config" || e.Name == "register.state") names.push_back(e.Name);
  // Listeners must learn of the new settings before the state that follows from them.
  ASSERT_THAT(names, ElementsAre("system.config", "register.state"));
  for (auto& e : evs) {
    if (e.Name != "register.state") continue;
    // The reason is empty although the engine failed: its error goes to the caller and does not
    // become part of the state.
    EXPECT_EQ(*e.Data, (json{{"state", "unregistered"}, {"account", "8001"}, {"reason", ""}}));
  }
  EXPECT_EQ(app->Registration().State, core::kRegUnregistered);
  EXPECT_TRUE(tel->OpsNamed("Register").empty());
  EXPECT_EQ(tel->OpsNamed("Unregister").size(), 1u);
}

TEST_F(SettingsTest, SetRegisteredChangesOnlyWhenTheValueDiffers) {
  ASSERT_TRUE(app->AccountEnabled());
  // The account is already enabled, so this succeeds without an engine call, an event or a save.
  ASSERT_TRUE(app->SetRegistered(true).has_value());
  EXPECT_TRUE(tel->Ops().empty());
  EXPECT_TRUE(events->Drain().empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(app->SetRegistered(false).has_value());
  EXPECT_FALSE(app->AccountEnabled());
  // The engine has been asked by the time SetRegistered returns, so no waiting is needed.
  // Registering runs on its own task and is waited for below.
  EXPECT_EQ(tel->OpsNamed("Unregister").size(), 1u);
  EXPECT_FALSE(Stored().Account.Enabled);

  ASSERT_TRUE(app->SetRegistered(true).has_value());
  ASSERT_TRUE(WaitFor([&] { return app->Registration().State == core::kRegRegistered; }));
  // One request in total confirms that the first call, which changed nothing, did not send one of
  // its own.
  EXPECT_EQ(tel->OpsNamed("Register").size(), 1u);
}

TEST_F(SettingsTest, RefusedRegistrationRequestMarksTheStateFailed) {
  tel->Fail("Register", base::Error::New("账号未配置"));
  // Saving the account succeeds even though the engine will refuse: the registration runs later,
  // so its refusal can show up only in the state, with the engine's message as the reason.
  ASSERT_TRUE(app->UpdateAccount(app->AccountSettings()).has_value());
  ASSERT_TRUE(WaitFor([&] { return app->Registration().State == core::kRegFailed; }));
  EXPECT_EQ(app->Registration().Reason, "账号未配置");
}

// The change is made in memory before the save and is not rolled back when the save fails. What
// follows a successful save, the event and the registration, must not happen.
TEST_F(SettingsTest, FailedSaveKeepsTheChangeInMemoryButNeitherAnnouncesNorRegisters) {
  BreakSaving();
  AccountPatch p;
  p.Server = "pbx3.example";
  auto r = app->PatchAccount(p);
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, since the rest of the message comes from the failed write and may
  // differ between systems.
  EXPECT_THAT(r.error().Message(), testing::StartsWith("保存配置失败: "));
  EXPECT_EQ(app->AccountSettings().Server, "pbx3.example");
  EXPECT_TRUE(events->Drain().empty());
  EXPECT_TRUE(tel->Ops().empty());

  core::LogPatch lp;
  lp.Dir = "/var/tmp/x";
  auto l = app->PatchLog(lp);
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l.error().Message(), testing::StartsWith("保存配置失败: "));
  // The two answers are independent: a port other than the stored 8765 needs a restart and is
  // reported as such, while the status tells that it could not be saved.
  auto [restart, st] = app->PatchWS(core::WSPatch{9000, std::nullopt});
  EXPECT_TRUE(restart);
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(events->Drain().empty());
}

// AccountSettings is for callers that need the password itself; the snapshot reduces it to a flag.
// Searching the whole dumped JSON also finds a leak in a field nobody thought to check.
TEST_F(SettingsTest, AccountSettingsCarriesThePasswordTheSnapshotNever) {
  cfg->Account.Password = "hidden";
  EXPECT_EQ(app->AccountSettings().Password, "hidden");
  json snap = app->ConfigSnapshot();
  EXPECT_EQ(snap["account"]["passwordSet"], true);
  EXPECT_EQ(snap.dump().find("hidden"), std::string::npos);
  cfg->Account.Password.clear();
  // A password held only in its protected form counts as set too, so the flag has to look at both
  // fields.
  cfg->Account.PasswordEnc = "enc";
  EXPECT_TRUE(app->ConfigSnapshot().Account.PasswordSet);
  cfg->Account.PasswordEnc.clear();
  EXPECT_FALSE(app->ConfigSnapshot().Account.PasswordSet);
}

// ---- audio ----

TEST_F(SettingsTest, PatchAudioHandsTheWholeSectionToTheAudioLayerInOrder) {
  auto audio = std::make_shared<RecordingAudio>();
  // The control says it cannot preprocess, but it must still be handed the switches. The answer is
  // only passed on in the returned settings.
  audio->preprocess = false;
  app->SetAudioControl(audio);
  // Set in the configuration and not in the patch, so its arrival at the control shows that the
  // full section is sent.
  cfg->Audio.SpeakerID = "spk-1";
  core::AudioPatch p;
  p.MicID = "  mic-2 ";
  p.AGC = true;
  auto r = app->PatchAudio(p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The microphone id arrives trimmed and the unset ring speaker as an empty id. "pre:111" stands
  // for AEC and NS, on by default, and AGC, switched on by the patch.
  EXPECT_THAT(audio->calls, ElementsAre("mic:mic-2", "speaker:spk-1", "ring:", "pre:111"));
  EXPECT_EQ(r->MicID, "mic-2");
  EXPECT_TRUE(r->Ready);
  EXPECT_FALSE(r->PreprocessSupported);
  EXPECT_EQ(Stored().Audio.MicID, "mic-2");
  auto evs = ConfigEvents();
  ASSERT_EQ(evs.size(), 1u);
  // The event holds stored settings only. Ready and PreprocessSupported, which the returned value
  // has, are not part of it, and the exact comparison would show them.
  EXPECT_EQ(evs[0], (json{{"section", "audio"},
                          {"values",
                           {{"micId", "mic-2"},
                            {"speakerId", "spk-1"},
                            {"ringSpeakerId", ""},
                            {"aec", true},
                            {"ns", true},
                            {"agc", true}}}}));
}

// ---- video ----

TEST_F(SettingsTest, PatchVideoRefusesOutOfRangeValuesWithTheirMessages) {
  // Most values lie one step outside their range, such as 63 and 1921 for a width of 64 to 1920.
  // The height of -64 shows that the sign is not dropped.
  struct Case {
    core::VideoPatch patch;
    const char* message;
  };
  const Case cases[] = {
      {With<core::VideoPatch>([](auto& p) { p.Width = 63; }), "配置项非法: 采集宽度必须在 64–1920"},
      {With<core::VideoPatch>([](auto& p) { p.Width = 1921; }), "配置项非法: 采集宽度必须在 64–1920"},
      {With<core::VideoPatch>([](auto& p) { p.Height = -64; }), "配置项非法: 采集高度必须在 64–1920"},
      {With<core::VideoPatch>([](auto& p) { p.FPS = 0; }), "配置项非法: 帧率必须在 1–30"},
      {With<core::VideoPatch>([](auto& p) { p.FPS = 31; }), "配置项非法: 帧率必须在 1–30"},
      {With<core::VideoPatch>([](auto& p) { p.BitrateKbps = 63; }), "配置项非法: 码率必须在 64–20480 kbps"},
      {With<core::VideoPatch>([](auto& p) { p.BitrateKbps = 20481; }), "配置项非法: 码率必须在 64–20480 kbps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = app->PatchVideo(c.patch);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), core::ErrInvalidConfig()));
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Checked once after the loop: a single field written by any of the refused patches would still
  // differ from the defaults here.
  EXPECT_EQ(cfg->Video, config::Default().Video);
  EXPECT_TRUE(tel->Ops().empty());
  EXPECT_TRUE(ConfigEvents().empty());

  // Both ends of every range are accepted.
  auto ok = app->PatchVideo(With<core::VideoPatch>([](auto& p) {
    // Takes the lowest width and the highest height, rate and bitrate in one patch, so both kinds
    // of end are covered.
    p.Width = 64;
    p.Height = 1920;
    p.FPS = 30;
    p.BitrateKbps = 20480;
  }));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Width, 64);
  EXPECT_EQ(ok->BitrateKbps, 20480);
}

// A refused patch changes nothing, not even the fields before the refused
// one, so the next save of another section cannot store them either.
TEST_F(SettingsTest, PatchVideoRefusedLeavesEveryFieldAsItWas) {
  auto r = app->PatchVideo(With<core::VideoPatch>([](auto& p) {
    p.Disabled = true;
    p.CameraID = "cam-9";
    p.Width = 640;
    // One above the limit, and the last of the four fields set. The three before it are valid, so
    // a patch applied field by field would leave them behind.
    p.BitrateKbps = 20481;
  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "配置项非法: 码率必须在 64–20480 kbps");
  EXPECT_EQ(cfg->Video, config::Default().Video);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(tel->Ops().empty());

  // A save writes the complete configuration. Changing the log section therefore would also store
  // video fields that a refused patch had left in memory.
  ASSERT_TRUE(app->PatchLog(With<core::LogPatch>([](auto& p) { p.Dir = "logs2"; })).has_value());
  EXPECT_EQ(Stored().Video, config::Default().Video);
}

TEST_F(SettingsTest, PatchVideoAppliesToTheEngineAndGoesOnAfterItsErrors) {
  // Only the camera call fails. The patch as a whole must still succeed, with the error going to
  // the log and not to the caller.
  tel->Fail("SetCamera", base::Error::New("摄像头不存在"));
  testing::internal::CaptureStderr();
  auto r = app->PatchVideo(With<core::VideoPatch>([](auto& p) {
    p.Disabled = true;
    p.CameraID = " cam-7 ";
    p.CameraName = " USB Cam ";
    p.FPS = 15;
  }));
  // Ends the capture before the first ASSERT, so a failing check cannot leave stderr redirected
  // for the tests that follow.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(log, HasSubstr("下发摄像头选择失败"));
  EXPECT_THAT(log, HasSubstr("摄像头不存在"));

  auto vc = tel->OpsNamed("SetVideoCallEnabled");
  ASSERT_EQ(vc.size(), 1u);
  // The stored switch says disabled and the engine's says enabled, so Disabled = true has to
  // arrive as false.
  EXPECT_FALSE(vc[0].flag);
  auto cam = tel->OpsNamed("SetCamera");
  ASSERT_EQ(cam.size(), 1u);
  EXPECT_EQ(cam[0].arg, "cam-7");
  // The section reaches the engine in spite of the failed camera call, with the trimmed name and
  // the new rate.
  auto sections = vtel->VideoConfigs();
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].FPS, 15);
  EXPECT_EQ(sections[0].CameraName, "USB Cam");

  // The switch and the capability are separate answers: video is turned off here, yet the engine
  // still supports it.
  EXPECT_FALSE(r->Enabled);
  EXPECT_TRUE(r->Disabled);
  EXPECT_TRUE(r->Supported);
  EXPECT_TRUE(r->CameraSupported);
  EXPECT_EQ(r->CameraDisabled, "disabled");
  EXPECT_EQ(Stored().Video.CameraID, "cam-7");
  auto evs = ConfigEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["section"], "video");
  // Size and bitrate were not in the patch and appear with their default values, since the event
  // carries the full section.
  EXPECT_EQ(evs[0]["values"], (json{{"disabled", true},
                                    {"cameraId", "cam-7"},
                                    {"cameraName", "USB Cam"},
                                    {"width", 640},
                                    {"height", 480},
                                    {"fps", 15},
                                    {"bitrateKbps", 1024}}));
}

// ---- log ----

class LogLevelGuard {
 public:
  // The log level belongs to the process and not to the App, so without restoring it a test would
  // change what later tests log. It is kept as a name because SetLevel takes one.
  LogLevelGuard() : saved_(logx::LevelName(logx::CurrentLevel())) {}
  ~LogLevelGuard() { logx::SetLevel(saved_); }

 private:
  std::string saved_;
};

TEST_F(SettingsTest, PatchLogValidatesTheLevelAndAppliesTheStoredOne) {
  // Declared first, so the level is restored on every way out, an ASSERT that returns early
  // included.
  LogLevelGuard guard;
  std::vector<bool> traces;
  app->SetSIPTraceController([&](bool on) { traces.push_back(on); });

  auto bad = app->PatchLog(With<core::LogPatch>([](auto& p) {
    // Only the exact names are known: "warning" is refused and not read as "warn". The folder in
    // the same patch must be dropped with it.
    p.Level = "warning";
    p.Dir = "ignored";
  }));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "配置项非法: 日志级别只能是 debug/info/warn/error");
  EXPECT_TRUE(base::Is(bad.error(), core::ErrInvalidConfig()));
  EXPECT_EQ(cfg->Log, config::Default().Log);

  // Trimmed and lowered like the transport of an account, then stored, returned and put into force
  // under its canonical name.
  auto r = app->PatchLog(With<core::LogPatch>([](auto& p) { p.Level = " WARN "; }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Level, "warn");
  EXPECT_EQ(logx::CurrentLevel(), logx::Level::Warn);
  EXPECT_TRUE(traces.empty());  // not in the patch

  // A patch without a level still resets the logger to the stored level.
  logx::SetLevel("debug");
  // Names no level. The logger was moved to debug behind the App's back just before, so finding it
  // at warn afterwards shows that the stored level was applied again.
  r = app->PatchLog(With<core::LogPatch>([](auto& p) {
    p.Dir = " /var/log/phone ";
    p.File = false;
    p.Console = true;
    p.SIPTrace = true;
  }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(logx::CurrentLevel(), logx::Level::Warn);
  // The controller was called once in the whole test, by the patch that contains the trace switch.
  EXPECT_THAT(traces, ElementsAre(true));
  auto stored = Stored().Log;
  EXPECT_EQ(stored.Dir, "/var/log/phone");
  EXPECT_FALSE(stored.File);
  EXPECT_TRUE(stored.Console);
  EXPECT_TRUE(stored.SIPTrace);
  auto evs = ConfigEvents();
  // One event for each accepted patch; the refused one adds none. The second still reports the
  // level set by the first.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(
      evs[1],
      (json{{"section", "log"},
            {"values",
             {{"level", "warn"}, {"dir", "/var/log/phone"}, {"file", false}, {"console", true}, {"sipTrace", true}}}}));
}

// ---- web control ----

TEST_F(SettingsTest, PatchWSReportsWhetherARestartIsNeeded) {
  // Port 0 is refused here, whereas for an account it means the default port.
  for (int port : {0, 65536, -1}) {
    auto [restart, st] = app->PatchWS({port, std::nullopt});
    EXPECT_FALSE(restart);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "配置项非法: 端口必须在 1–65535");
  }
  // Nothing present: nothing saved, nothing published.
  auto [r0, s0] = app->PatchWS({});
  // An empty patch is no error, but neither does it count as a save, which sets it apart from the
  // next case.
  EXPECT_FALSE(r0);
  EXPECT_TRUE(s0.has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(ConfigEvents().empty());

  // The current values: no restart, but saved and published.
  auto [r1, s1] = app->PatchWS({8765, false});
  // Two separate rules meet here: a field being present is enough to save and publish, but only a
  // value that differs from the current one asks for a restart. 8765 and false are the defaults.
  EXPECT_FALSE(r1);
  EXPECT_TRUE(s1.has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  auto evs = ConfigEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0], (json{{"section", "ws"},
                          {"values", {{"port", 8765}, {"allowRemote", false}, {"restartRequired", false}}}}));

  auto [r2, s2] = app->PatchWS({std::nullopt, true});
  EXPECT_TRUE(r2);
  EXPECT_TRUE(s2.has_value());
  auto [r3, s3] = app->PatchWS({65535, std::nullopt});
  EXPECT_TRUE(r3);
  // The last patch had only a port and the one before only the remote switch. Finding both in the
  // file shows that a field missing from a patch keeps its value.
  EXPECT_EQ(Stored().WS.Port, 65535);
  EXPECT_TRUE(Stored().WS.AllowRemote);
}

// ---- hooks ----

TEST_F(SettingsTest, AutoStartAndRestartNeedTheirHooks) {
  // Without a controller the request is refused with an error and cannot change the system
  // setting. Restart behaves the same way without its function.
  auto [on, st] = app->SetAutoStart(true);
  EXPECT_FALSE(on);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), core::ErrConfigUnavailable()));
  auto rs = app->Restart();
  ASSERT_FALSE(rs.has_value());
  EXPECT_TRUE(base::Is(rs.error(), core::ErrConfigUnavailable()));

  std::vector<bool> asked;
  // Captured by reference, so flipping it later changes the answer of the controller that is
  // already installed.
  bool failIt = true;
  app->SetAutoStartController([&](bool v) -> base::Status {
    asked.push_back(v);
    if (failIt) return base::Fail(base::Error::New("注册表不可写"));
    return base::Ok();
  });
  auto [a1, e1] = app->SetAutoStart(false);
  EXPECT_FALSE(a1);
  ASSERT_FALSE(e1.has_value());
  // The App puts its own prefix before the controller's message. Restart, further down, returns
  // the message of its function as it is.
  EXPECT_EQ(e1.error().Message(), "设置开机自启失败: 注册表不可写");
  // The controller is asked before the setting is stored, so after its failure the configuration
  // still matches the system.
  EXPECT_TRUE(cfg->AutoStart);

  failIt = false;
  auto [a2, e2] = app->SetAutoStart(false);
  EXPECT_FALSE(a2);
  EXPECT_TRUE(e2.has_value());
  // Both attempts reached the controller, but only the successful one was saved and, as checked
  // next, published.
  EXPECT_THAT(asked, ElementsAre(false, false));
  EXPECT_FALSE(Stored().AutoStart);
  auto evs = ConfigEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0], (json{{"section", "autoStart"}, {"values", {{"enabled", false}}}}));

  int restarts = 0;
  app->SetRestartFunc([&]() -> base::Status {
    ++restarts;
    return base::Fail(base::Error::New("重启失败"));
  });
  auto r = app->Restart();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "重启失败");
  EXPECT_EQ(restarts, 1);
}

// ---- the settings view ----

TEST(ConfigSnapshot, WithoutServicesReportsNoCapabilitiesAndNoSecrets) {
  auto cfg = std::make_shared<config::Config>(config::Default());
  // Token and origins are filled in so that their absence from the snapshot means something; with
  // empty values the checks below would prove nothing.
  cfg->WS.Token = "tok-123";
  cfg->WS.AllowedOrigins = {"https://crm.example"};
  cfg->RecentDial = {"100", "200"};
  auto app = core::New(cfg, core::NewBus());
  auto s = app->ConfigSnapshot();
  // With neither an audio control nor a telephony engine installed, the capabilities must read as
  // false and must not fail the call.
  EXPECT_FALSE(s.Audio.Ready);
  EXPECT_FALSE(s.Audio.PreprocessSupported);
  EXPECT_FALSE(s.Video.Supported);
  EXPECT_FALSE(s.Video.CameraSupported);
  // Enabled reflects the stored switch and stays true by default, although nothing here can carry
  // video.
  EXPECT_TRUE(s.Video.Enabled);
  json j = s;
  // Compared as a complete object, so a token or origin list added to this section under any name
  // would fail the test.
  EXPECT_EQ(j["ws"], (json{{"port", 8765}, {"allowRemote", false}}));
  EXPECT_EQ(j["recentDial"], (json{"100", "200"}));
  EXPECT_EQ(j["update"]["appId"], "zuro-dad-eroza");
  EXPECT_EQ(j["log"]["level"], "info");
  EXPECT_EQ(j["autoStart"], true);
  EXPECT_EQ(j["video"]["cameraDisabled"], "disabled");
  EXPECT_EQ(j["audio"]["aec"], true);
  // Looks for the token text in the full output, not only in the section it belongs to.
  EXPECT_EQ(j.dump().find("tok-123"), std::string::npos);
}

// ---- update site ----

TEST_F(SettingsTest, SetUpdateConfigValidatesTheSiteAndClampsTheInterval) {
  auto upd = std::make_shared<RecordingUpdater>();
  app->SetUpdater(upd);
  // There are two stages of refusal: this text is for addresses without a proper http or https
  // form, the one below for well-formed http addresses that do not point to this machine.
  const std::string notHTTP = "更新参数无效：更新站点必须是 http/https 地址";
  // Plain http only to this machine, as the updater's client reaches it;
  // said when the site is saved, not at the first check.
  const std::string notHTTPS = "更新参数无效：更新站点必须使用 https（仅本机地址可用 http）";
  const std::pair<const char*, const std::string&> bads[] = {
      {"ftp://mirror.example/x", notHTTP},         {"https://", notHTTP},
      {"mirror.example/updates", notHTTP},         {"http:mirror.example", notHTTP},
      {"https://:443/", notHTTP},                  {"https://mirror.example:abc/", notHTTP},
      {"https://mir ror.example/", notHTTP},       {"http://updates.example/x", notHTTPS},
      {"HTTP://mirror.example:8080/", notHTTPS},   {"http://127.evil.example/", notHTTPS},
      {"http://localhost.evil.example/", notHTTPS}, {"http://[::2]/", notHTTPS},
      {"http://10.0.0.1/", notHTTPS},
  };
  for (const auto& [bad, message] : bads) {
    SCOPED_TRACE(bad);
    auto st = app->SetUpdateConfig(bad, "app", 10, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), core::ErrInvalidUpdate()));
    EXPECT_EQ(st.error().Message(), message);
  }
  // Checked after all refusals: the section is unchanged, the updater was told nothing and no file
  // exists.
  EXPECT_EQ(app->UpdateConfig(), config::Default().Update);
  EXPECT_TRUE(upd->sites.empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  // Outer blanks go, but the scheme keeps its capitals as typed. A blank app id falls back to the
  // default one, and the interval 0 is raised to the minimum of 5 minutes.
  ASSERT_TRUE(app->SetUpdateConfig(" HTTPS://updates.example:8443/phone ", " ", 0, true).has_value());
  auto u = app->UpdateConfig();
  EXPECT_EQ(u.URL, "HTTPS://updates.example:8443/phone");
  EXPECT_EQ(u.AppID, "zuro-dad-eroza");
  EXPECT_EQ(u.IntervalMins, 5);
  EXPECT_TRUE(u.Prerelease);
  EXPECT_EQ(Stored().Update, u);
  ASSERT_EQ(upd->sites.size(), 1u);
  // The updater gets the interval after clamping and as a duration, so it never sees the 0 that
  // was passed in.
  EXPECT_EQ(upd->sites[0].Interval, std::chrono::minutes(5));
  EXPECT_EQ(upd->sites[0].URL, u.URL);
  auto ev = events->WaitFor("system.updateConfig");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (json{{"url", "HTTPS://updates.example:8443/phone"},
                             {"appId", "zuro-dad-eroza"},
                             {"intervalMinutes", 5},
                             {"prerelease", true}}));

  ASSERT_TRUE(app->SetUpdateConfig("   ", "my-app", 100000, false).has_value());
  EXPECT_EQ(app->UpdateConfig().URL, "");
  EXPECT_EQ(app->UpdateConfig().AppID, "my-app");
  EXPECT_EQ(app->UpdateConfig().IntervalMins, 1440);
  for (const char* local : {"http://[::1]:8080/", "http://127.0.0.1:18080/upd", "http://127.1.2.3/", "HTTP://LocalHost/"})
    EXPECT_TRUE(app->SetUpdateConfig(local, "a", 60, false).has_value()) << local;
}

}  // namespace
}  // namespace coretest
