// The settings and device methods over a page's connection: decoding,
// the App's answers, refusals that change nothing, the restart and the
// device-list cache.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logx/log.h"
#include "wsapi/unreg_guard.h"
#include "wsfixture.h"

namespace wstest {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cameras counted per enumeration.
class CamTel : public coretest::FakeTelephony {
 public:
  std::atomic<int> enumerations{0};
  bool VideoSupported() override { return true; }
  std::vector<core::VideoDevice> VideoDevices() override {
    ++enumerations;
    return {{"cam-1", "前置摄像头"}};
  }
};

// Sound devices counted per enumeration; an enumeration can be held until
// the test lets it go.
class SlowAudio : public core::AudioControl {
 public:
  std::atomic<int> enumerations{0};
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Devices() override {
    ++enumerations;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !hold; });
    return {{{"mic-1", "麦克风"}}, {{"spk-1", "扬声器"}, {"spk-2", "耳机"}}};
  }
  void Hold(bool on) {
    {
      std::lock_guard lk(mu);
      hold = on;
    }
    cv.notify_all();
  }
  bool PreprocessSupported() override { return true; }
  bool Ready() override { return true; }
  void SetMic(const std::string&) override {}
  void SetPreprocess(const core::AudioPreprocess&) override {}
  void SetRingSpeaker(const std::string&) override {}
  void SetSpeaker(const std::string&) override {}

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
};

class SettingsMethods : public ServerFixture {
 protected:
  void SetUp() override {
    cam = std::make_shared<CamTel>();
    tel = cam;
    ServerFixture::SetUp();
    char tmpl[] = "/tmp/wsapi-settings-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir / "config.json";
    app->SetConfigPath(path.string());
    cfg->Account.Password = "secret-pw";
  }
  void TearDown() override {
    audio->Hold(false);
    ServerFixture::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<CamTel> cam;
  std::shared_ptr<SlowAudio> audio = std::make_shared<SlowAudio>();
  fs::path dir, path;
};

TEST_F(SettingsMethods, GetConfigHasTheTenSectionsAndNoSecrets) {
  // The access token is for this machine's settings pages to show; pages on
  // other machines never get it (the remote page of the end-to-end tests).
  cfg->WS.Token = "tok-0123456789abcdef";
  Start();
  auto page = Page();
  auto r = page->Call(1, "system.getConfig", std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["ok"], true) << r->dump();
  const json& d = (*r)["data"];
  std::set<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"version", "os", "arch", "account", "audio", "video", "log", "ws", "update",
                                         "autoStart"}));
  EXPECT_EQ(d["account"]["passwordSet"], true);
  EXPECT_FALSE(d["account"].contains("password"));
  EXPECT_EQ(r->dump().find("secret-pw"), std::string::npos);
  EXPECT_EQ(d["ws"], (json{{"port", cfg->WS.Port}, {"actualPort", port}, {"allowRemote", false},
                           {"token", "tok-0123456789abcdef"}, {"allowedOrigins", json::array()}}));
  EXPECT_EQ(d["version"], core::ProgramVersion());
  EXPECT_EQ(d["os"], core::ProgramOS());
  EXPECT_EQ(d["video"]["supported"], true);
}

// The list of admitted origins: only a client on this machine that is the
// phone's own console or sends no Origin sees and changes it; a change is
// stored normalised, saved and admits the page at once; a bad entry
// changes nothing.
TEST_F(SettingsMethods, AllowedOriginsChangeAtOnceOnlyFromTheOwnConsole) {
  cfg->WS.AllowedOrigins = {"http://127.0.0.1:8600"};
  Start({}, wsapi::AccessFromConfig(cfg->WS));
  auto save = [&](wstest::WSClient& page, const json& params) {
    auto r = page.Call(1, "system.setAllowedOrigins", params);
    EXPECT_TRUE(r);
    return r.value_or(json());
  };
  {
    auto listed = Page({{"Origin", "http://127.0.0.1:8600"}});
    auto cfgSeen = listed->Call(1, "system.getConfig", std::nullopt);
    ASSERT_TRUE(cfgSeen);
    EXPECT_FALSE((*cfgSeen)["data"]["ws"].contains("allowedOrigins"));
    auto r = save(*listed, json{{"origins", json::array()}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"]["code"], "forbidden") << r.dump();
  }
  EXPECT_EQ(app->ConfigSnapshot().WS.AllowedOrigins, (std::vector<std::string>{"http://127.0.0.1:8600"}));
  EXPECT_FALSE(fs::exists(path));

  auto own = Page({{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(Request(port, http::verb::get, "/api/status", {{"Origin", "http://crm.example:8080"}}).status, 403);
  auto r = save(*own, json{{"origins", {" HTTP://Crm.Example:8080/ ", "http://127.0.0.1:8600", "http://127.0.0.1:8600/"}}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::vector<std::string> want = {"http://crm.example:8080", "http://127.0.0.1:8600"};
  EXPECT_EQ(r["data"]["allowedOrigins"], json(want));
  EXPECT_EQ(app->ConfigSnapshot().WS.AllowedOrigins, want);
  EXPECT_NE(slurp(path).find("http://crm.example:8080"), std::string::npos);
  EXPECT_EQ(Request(port, http::verb::get, "/api/status", {{"Origin", "http://crm.example:8080"}}).status, 200);

  const std::string stored = slurp(path);
  for (const json& bad : {json{{"origins", {"http://a.example/path"}}}, json{{"origins", {"ftp://a.example"}}},
                          json{{"origins", {"http://a.example:0"}}}, json{{"origins", {"http://a.example:"}}},
                          json{{"origins", {"http://u@a.example"}}}, json{{"origins", {""}}},
                          json{{"origins", {"http://[zz]:80"}}}, json{{"origins", {"http://a.example?x=1"}}},
                          json{{"origins", "http://a.example"}}, json::object()}) {
    auto res = save(*own, bad);
    EXPECT_EQ(res["ok"], false) << bad.dump();
    EXPECT_EQ(res["error"]["code"], "invalid_params") << bad.dump();
  }
  EXPECT_EQ(app->ConfigSnapshot().WS.AllowedOrigins, want);
  EXPECT_EQ(slurp(path), stored);
  EXPECT_EQ(srv->CurrentAccess().allowedOrigins, want);
}

// A page on an allowed origin may use the phone, but not open it to the
// network, move its port or log folder, restart it, choose its releases'
// application id or the admitted origins, nor read the access token: each
// gets its error and nothing changes. The phone's own console may.
TEST_F(SettingsMethods, AllowedPageCannotOpenThePhoneOrReadTheToken) {
  cfg->WS.Token = "tok-0123456789abcdef";
  cfg->WS.AllowedOrigins = {"https://crm.example.com"};
  Start({}, wsapi::AccessFromConfig(cfg->WS));
  auto page = Page({{"Origin", "https://crm.example.com"}});
  const std::string console =
      "该操作仅限软电话自己的控制台或本机程序，外部网页不可使用";
  struct Case {
    const char* method;
    json params;
    std::string message;
  };
  const Case cases[] = {
      {"system.setWSPort", json{{"allowRemote", true}}, console},
      {"system.setWSPort", json{{"port", port + 1}}, console},
      {"system.restart", json::object(), console},
      {"system.setLogConfig", json{{"dir", (dir / "logs").string()}}, console},
      {"system.setUpdateConfig", json{{"appId", "other-app"}}, "应用标识只能在本机设置中修改"},
      {"system.setUpdateConfig", json{{"url", "https://updates.example.com/"}}, "更新站点只能在本机设置中修改"},
      {"system.setAllowedOrigins", json{{"origins", {"https://crm.example.com", "https://other.example"}}},
       "允许的网页来源只能在本机软电话控制台或桌面程序中修改"},
  };
  int id = 0;
  for (const auto& c : cases) {
    auto r = page->Call(++id, c.method, c.params);
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ((*r)["ok"], false) << c.method << " " << c.params.dump() << " " << r->dump();
    EXPECT_EQ((*r)["error"], (json{{"code", "forbidden"}, {"message", c.message}})) << c.method;
  }
  EXPECT_FALSE(fs::exists(path)) << slurp(path);
  const auto ws = app->ConfigSnapshot().WS;
  EXPECT_FALSE(ws.AllowRemote);
  EXPECT_EQ(app->ConfigSnapshot().Update.AppID, config::Default().Update.AppID);
  auto seen = page->Call(++id, "system.getConfig", std::nullopt);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["data"]["ws"], (json{{"port", cfg->WS.Port}, {"actualPort", port}, {"allowRemote", false}}));
  EXPECT_EQ(seen->dump().find("tok-0123456789abcdef"), std::string::npos);
  // What the page may still change, the id sent back as it is included.
  auto same = page->Call(++id, "system.setUpdateConfig",
                         json{{"appId", config::Default().Update.AppID}, {"intervalMinutes", 120}});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["ok"], true) << same->dump();

  auto own = Page({{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  auto mine = own->Call(1, "system.getConfig", std::nullopt);
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["data"]["ws"]["token"], "tok-0123456789abcdef");
  auto opened = own->Call(2, "system.setWSPort", json{{"allowRemote", true}});
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["ok"], true) << opened->dump();
  auto renamed = own->Call(3, "system.setUpdateConfig", json{{"appId", "other-app"}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["ok"], true) << renamed->dump();
  EXPECT_EQ(app->ConfigSnapshot().Update.AppID, "other-app");
}

// A page on an allowed origin that moves where the account's requests go,
// what the phone advertises as its address, or lowers the calls'
// protection without giving the password in the same request gets a clear
// error and nothing changes; with the password it is taken. The phone's
// own console changes them with the stored password.
TEST_F(SettingsMethods, AllowedPageMovesTheAccountOnlyWithThePassword) {
  cfg->WS.AllowedOrigins = {"https://crm.example.com"};
  cfg->Account.Server = "127.0.0.1";
  cfg->Account.Port = 5060;
  cfg->Account.Account_ = "1001";
  cfg->Account.TLSVerify = true;
  cfg->Account.SRTP = "preferred";
  cfg->Account.STUNServer = "stun.example:3478";
  Start({}, wsapi::AccessFromConfig(cfg->WS));
  auto page = Page({{"Origin", "https://crm.example.com"}});
  auto own = Page({{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  const std::string places = "配置项非法: 网页更换注册服务器、备用服务器、出站代理、账号或认证用户时须在同一请求中提供密码";
  const std::string address = "配置项非法: 网页更改声明 IP 或 STUN 服务器时须在同一请求中提供密码";
  const std::string protection =
      "配置项非法: 网页关闭 TLS 证书校验、降低媒体加密或改用非 TLS 传输时须在同一请求中提供密码";
  struct Case {
    json params;
    std::string message;
  };
  const Case cases[] = {
      {json{{"slaves", json::array({json{{"server", "127.0.0.1"}, {"port", 5999}}})}}, places},
      {json{{"proxy", "127.0.0.1:5999"}}, places},
      {json{{"server", "127.0.0.2"}}, places},
      {json{{"publicIP", "127.0.0.9"}}, address},
      {json{{"stunServer", "127.0.0.9:3478"}, {"stunEnabled", true}}, address},
      {json{{"tlsVerify", false}}, protection},
      {json{{"srtp", "off"}}, protection},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const config::Account before = app->AccountSettings();
    auto r = page->Call(++id, "system.setAccount", c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], false) << r->dump();
    EXPECT_EQ((*r)["error"], (json{{"code", "invalid_params"}, {"message", c.message}}));
    EXPECT_EQ(app->AccountSettings(), before);
    EXPECT_FALSE(fs::exists(path)) << slurp(path);
  }
  // The page that knows the password may move the account.
  json given = cases[0].params;
  given["password"] = "page-pw";
  auto taken = page->Call(++id, "system.setAccount", given);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["ok"], true) << taken->dump();
  EXPECT_EQ(app->AccountSettings().Password, "page-pw");
  EXPECT_EQ(app->AccountSettings().Slaves, (std::vector<config::Slave>{{"127.0.0.1", 5999, ""}}));
  // The console declares an address and lowers the protection with the
  // stored password.
  auto mine = own->Call(1, "system.setAccount",
                        json{{"publicIP", "127.0.0.9"}, {"tlsVerify", false}, {"srtp", "off"}});
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["ok"], true) << mine->dump();
  EXPECT_EQ(app->AccountSettings().PublicIP, "127.0.0.9");
  EXPECT_EQ(app->AccountSettings().Password, "page-pw");
}

// Every refused request answers its code and text, and leaves the settings
// in memory and on disk exactly as they were.
TEST_F(SettingsMethods, RefusedPatchesAnswerTheirCodeAndChangeNothing) {
  Start();
  auto page = Page();
  // A first good save, so the file exists to compare against.
  auto first = page->Call(0, "system.setAudioConfig", json{{"aec", true}});
  ASSERT_TRUE(first && (*first)["ok"] == true) << first->dump();
  const std::string stored = slurp(path);
  const json before = json(app->ConfigSnapshot());

  struct Case {
    const char* name;
    const char* method;
    std::optional<json> params;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"ws without params", "system.setWSPort", std::nullopt, "invalid_params", "缺少参数 port 或 allowRemote"},
      {"ws empty", "system.setWSPort", json::object(), "invalid_params", "缺少参数 port 或 allowRemote"},
      {"ws port null", "system.setWSPort", json{{"port", nullptr}}, "invalid_params", "缺少参数 port 或 allowRemote"},
      {"ws port text", "system.setWSPort", json{{"port", "8080"}}, "invalid_params", "参数格式错误：port 的类型不对"},
      {"ws port 0", "system.setWSPort", json{{"port", 0}}, "invalid_params", "配置项非法: 端口必须在 1–65535"},
      {"ws port beyond 32 bits", "system.setWSPort", json{{"port", 4294967297LL}}, "invalid_params",
       "配置项非法: 端口必须在 1–65535"},
      {"account without params", "system.setAccount", std::nullopt, "invalid_params", "参数格式错误"},
      {"account port text", "system.setAccount", json{{"port", "5060"}}, "invalid_params",
       "参数格式错误：port 的类型不对"},
      {"account enabled as 1", "system.setAccount", json{{"enabled", 1}, {"server", "x"}}, "invalid_params",
       "参数格式错误：enabled 的类型不对"},
      {"account slaves an object", "system.setAccount", json{{"slaves", {{"server", "b"}}}}, "invalid_params",
       "参数格式错误"},
      {"account slave port text", "system.setAccount",
       json{{"displayName", "新"}, {"slaves", {{{"server", "b"}, {"port", "5060"}}}}}, "invalid_params",
       "参数格式错误"},
      {"account expires out of range", "system.setAccount", json{{"displayName", "新"}, {"expires", 86401}},
       "invalid_params", "配置项非法: 注册有效期必须在 0–86400 秒"},
      {"account port beyond 32 bits", "system.setAccount", json{{"port", 4294972356LL}}, "invalid_params",
       "配置项非法: 端口必须在 0–65535"},
      {"account bad transport after good fields", "system.setAccount",
       json{{"server", "other.example"}, {"transport", "sctp"}}, "invalid_params",
       "配置项非法: 传输方式只能是 udp/tcp/tls"},
      {"audio without params", "system.setAudioConfig", std::nullopt, "invalid_params", "参数格式错误"},
      {"audio aec text", "system.setAudioConfig", json{{"micId", "m2"}, {"aec", "yes"}}, "invalid_params",
       "参数格式错误：aec 的类型不对"},
      {"video width text", "system.setVideoConfig", json{{"width", "640"}}, "invalid_params",
       "参数格式错误：width 的类型不对"},
      {"video fps with fraction", "system.setVideoConfig", json{{"fps", 15.5}}, "invalid_params",
       "参数格式错误：fps 的类型不对"},
      {"video bitrate out of range after good fields", "system.setVideoConfig",
       json{{"disabled", true}, {"cameraId", "cam-9"}, {"width", 800}, {"bitrateKbps", 20481}}, "invalid_params",
       "配置项非法: 码率必须在 64–20480 kbps"},
      {"video width beyond 32 bits", "system.setVideoConfig", json{{"width", 4294967936LL}}, "invalid_params",
       "配置项非法: 采集宽度必须在 64–1920"},
      {"log level unknown", "system.setLogConfig", json{{"level", "loud"}, {"file", false}}, "invalid_params",
       "配置项非法: 日志级别只能是 debug/info/warn/error"},
      {"log params a list", "system.setLogConfig", json::array({1}), "invalid_params", "参数格式错误"},
      {"autostart null", "system.setAutoStart", json{{"enabled", nullptr}}, "invalid_params", "缺少参数 enabled"},
      {"autostart without params", "system.setAutoStart", std::nullopt, "invalid_params", "缺少参数 enabled"},
      {"autostart without switch", "system.setAutoStart", json{{"enabled", true}}, "config_unavailable",
       "该配置能力未接入"},
      {"unregister switch text", "system.setUnregisterOnDisconnect", json{{"enabled", "true"}}, "invalid_params",
       "参数格式错误：enabled 的类型不对"},
      {"autostart switch text", "system.setAutoStart", json{{"enabled", "no"}}, "invalid_params",
       "参数格式错误：enabled 的类型不对"},
      // A misspelt key would change nothing while the answer says saved.
      {"account unknown key", "system.setAccount", json{{"displayName", "新"}, {"foo", 1}}, "invalid_params",
       "参数格式错误：未知参数 foo"},
      {"audio unknown key", "system.setAudioConfig", json{{"micID", "m2"}}, "invalid_params",
       "参数格式错误：未知参数 micID"},
      {"video unknown key", "system.setVideoConfig", json{{"frameRate", 15}}, "invalid_params",
       "参数格式错误：未知参数 frameRate"},
      {"log unknown key", "system.setLogConfig", json{{"lvl", "debug"}}, "invalid_params", "参数格式错误：未知参数 lvl"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = page->Call(++id, c.method, c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], id);
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_EQ((*r)["error"], (json{{"code", c.code}, {"message", c.message}}));
    EXPECT_EQ(json(app->ConfigSnapshot()), before);
    EXPECT_EQ(slurp(path), stored);
  }
  EXPECT_FALSE(srv->unregGuard().On());
}

TEST_F(SettingsMethods, PatchesAnswerTheNewSectionsAndAnnounceThem) {
  Start();
  auto page = Page();
  auto watcher = Page();  // hears the announcements; the page's calls skip events
  const int oldPort = cfg->WS.Port;

  auto ws = page->Call(1, "system.setWSPort", json{{"allowRemote", false}});
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)["data"], (json{{"actualPort", port}, {"allowRemote", false}, {"port", oldPort},
                                 {"restartRequired", false}}));
  auto moved = page->Call(2, "system.setWSPort", json{{"port", oldPort + 1}});
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["data"], (json{{"actualPort", port}, {"allowRemote", false}, {"port", oldPort + 1},
                                    {"restartRequired", true}}));

  // The password is taken and never shown; the snapshot's read-only mark
  // may come back with it (a page that edits what it read).
  auto acc = page->Call(3, "system.setAccount",
                        json{{"displayName", " 新名字 "}, {"password", "p2"}, {"passwordSet", false},
                             {"slaves", {{{"server", "backup.example"}, {"port", 5062}, {"domain", ""}}}}});
  ASSERT_TRUE(acc);
  ASSERT_EQ((*acc)["ok"], true) << acc->dump();
  EXPECT_EQ((*acc)["data"]["displayName"], "新名字");
  EXPECT_EQ((*acc)["data"]["passwordSet"], true);
  EXPECT_FALSE((*acc)["data"].contains("password"));
  EXPECT_EQ((*acc)["data"]["slaves"][0]["server"], "backup.example");
  EXPECT_EQ(app->AccountSettings().Password, "p2");
  for (const char* section : {"ws", "ws", "account"}) {
    auto announced = watcher->NextEvent("system.config");
    ASSERT_TRUE(announced) << section;
    EXPECT_EQ((*announced)["data"]["section"], section);
  }

  // "enabled" wins over "disabled" in the same request.
  auto video = page->Call(4, "system.setVideoConfig", json{{"enabled", true}, {"disabled", true}, {"fps", 30}});
  ASSERT_TRUE(video);
  EXPECT_EQ((*video)["data"]["enabled"], true);
  EXPECT_EQ((*video)["data"]["disabled"], false);
  EXPECT_EQ((*video)["data"]["fps"], 30);
  auto off = page->Call(5, "system.setVideoConfig", json{{"disabled", true}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["data"]["enabled"], false);

  auto log = page->Call(6, "system.setLogConfig", json{{"level", " WARN "}, {"sipTrace", true}});
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["data"]["level"], "warn");
  EXPECT_EQ((*log)["data"]["sipTrace"], true);
  logx::SetLevel("info");

  // A null params member changes nothing and answers the section.
  auto same = page->Call(7, "system.setAudioConfig", json(nullptr));
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["data"], json(app->ConfigSnapshot().Audio));

  // A string of 1 MiB is taken whole and the saved file reads back.
  const std::string huge(1 << 20, 'x');
  auto big = page->Call(8, "system.setAccount", json{{"displayName", huge}});
  ASSERT_TRUE(big);
  ASSERT_EQ((*big)["ok"], true);
  auto reread = config::Load(path);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->Account.DisplayName, huge);

  app->SetAutoStartController([](bool) { return base::Ok(); });
  auto autostart = page->Call(9, "system.setAutoStart", json{{"enabled", true}});
  ASSERT_TRUE(autostart);
  EXPECT_EQ((*autostart)["data"], (json{{"enabled", true}}));

  auto guard = page->Call(10, "system.setUnregisterOnDisconnect", json{{"enabled", true}});
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)["data"], (json{{"enabled", true}}));
  EXPECT_TRUE(srv->unregGuard().On());
}

// What the server runs with decides: the port and switch it listens with
// need no restart, whatever the settings held before (they were changed
// since the start); the announcement says the same as the answer.
TEST_F(SettingsMethods, TheRunningWebPortAndSwitchNeedNoRestart) {
  Start();
  auto page = Page();
  auto watcher = Page();
  ASSERT_NE(cfg->WS.Port, port);  // the settings name another port than the one served
  struct Case {
    const char* name;
    json params;
    int wantPort;
    bool wantRemote;
    bool wantRestart;
  } cases[] = {
      {"the running values", json{{"port", port}, {"allowRemote", false}}, port, false, false},
      {"the running values again", json{{"port", port}, {"allowRemote", false}}, port, false, false},
      {"another port", json{{"port", port + 1}}, port + 1, false, true},
      {"back to the running port", json{{"port", port}}, port, false, false},
      {"remote access on", json{{"allowRemote", true}}, port, true, true},
      {"remote access off again", json{{"allowRemote", false}}, port, false, false},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = page->Call(++id, "system.setWSPort", c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["data"], (json{{"actualPort", port}, {"allowRemote", c.wantRemote}, {"port", c.wantPort},
                                  {"restartRequired", c.wantRestart}}));
    auto announced = watcher->NextEvent("system.config");
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["data"],
              (json{{"section", "ws"},
                    {"values", {{"port", c.wantPort}, {"allowRemote", c.wantRemote}, {"restartRequired", c.wantRestart}}}}));
  }
  EXPECT_EQ(config::Load(path)->WS.Port, port);
}

// The answer goes out first; then the restart closes the pages with 4409.
TEST_F(SettingsMethods, RestartAnswersThenClosesThePagesWith4409) {
  Start();
  std::atomic<int> restarts{0};
  app->SetRestartFunc([&]() -> base::Status {
    ++restarts;
    srv->CloseAllWithReason("restart");
    return base::Ok();
  });
  auto page = Page();
  auto other = Page();
  auto r = page->Call(1, "system.restart", json{{"anything", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["data"], (json{{"restarting", true}}));
  ASSERT_TRUE(page->WaitClosed(3s));
  ASSERT_TRUE(other->WaitClosed(3s));
  EXPECT_EQ(page->CloseCode(), 4409);
  EXPECT_EQ(page->CloseReason(), "restart");
  EXPECT_EQ(other->CloseCode(), 4409);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(SettingsMethods, RestartWithoutARestartFunctionIsStillAnsweredAndLogged) {
  Start();
  auto page = Page();
  auto r = page->Call(1, "system.restart", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["data"], (json{{"restarting", true}}));
  EXPECT_FALSE(page->WaitClosed(500ms));
}

TEST_F(SettingsMethods, DeviceListsWithoutTheDeviceLayers) {
  app->SetTel(nullptr);
  Start();
  auto page = Page();
  auto a = page->Call(1, "audio.devices", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["data"], (json{{"mics", json::array()}, {"preprocessSupported", false}, {"ready", false},
                               {"speakers", json::array()}}));
  auto v = page->Call(2, "video.devices", std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["data"], (json{{"cameraSupported", false}, {"cameras", json::array()}, {"supported", false}}));
}

// A finished audio enumeration answers for 2 s, cameras included once they
// were listed; requests meanwhile enumerate nothing.
TEST_F(SettingsMethods, DeviceListsComeFromTheCacheWhileFresh) {
  app->SetAudioControl(audio);
  Start();
  auto page = Page();
  auto v1 = page->Call(1, "video.devices", std::nullopt);
  ASSERT_TRUE(v1);
  EXPECT_EQ((*v1)["data"], (json{{"cameraSupported", true},
                                {"cameras", {{{"id", "cam-1"}, {"name", "前置摄像头"}}}},
                                {"supported", true}}));
  auto v2 = page->Call(2, "video.devices", std::nullopt);
  ASSERT_TRUE(v2);
  EXPECT_EQ(cam->enumerations.load(), 2) << "no audio enumeration yet: cameras are asked each time";

  auto a1 = page->Call(3, "audio.devices", std::nullopt);
  ASSERT_TRUE(a1);
  EXPECT_EQ((*a1)["data"], (json{{"mics", {{{"id", "mic-1"}, {"name", "麦克风"}}}},
                                {"preprocessSupported", true},
                                {"ready", true},
                                {"speakers", {{{"id", "spk-1"}, {"name", "扬声器"}}, {{"id", "spk-2"}, {"name", "耳机"}}}}}));
  auto a2 = page->Call(4, "audio.devices", std::nullopt);
  ASSERT_TRUE(a2);
  EXPECT_EQ((*a2)["data"], (*a1)["data"]);
  auto v3 = page->Call(5, "video.devices", std::nullopt);
  ASSERT_TRUE(v3);
  EXPECT_EQ((*v3)["data"], (*v1)["data"]);
  EXPECT_EQ(audio->enumerations.load(), 1);
  EXPECT_EQ(cam->enumerations.load(), 2);
}

// A device id the device layer does not list is refused naming the
// parameter, and nothing is saved; listed ids and the default device ("")
// are taken.
TEST_F(SettingsMethods, AudioDeviceIdsTheDeviceLayerDoesNotListAreRefused) {
  app->SetAudioControl(audio);
  Start();
  auto page = Page();
  struct Case {
    const char* name;
    json params;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {"unknown microphone", json{{"micId", "no-such-device"}}, "参数 micId：设备列表中没有 no-such-device"},
      {"a microphone as the speaker", json{{"speakerId", "mic-1"}}, "参数 speakerId：设备列表中没有 mic-1"},
      {"unknown ring device beside a good one", json{{"micId", "mic-1"}, {"ringSpeakerId", "bell"}},
       "参数 ringSpeakerId：设备列表中没有 bell"},
      {"listed devices", json{{"micId", "mic-1"}, {"speakerId", "spk-2"}, {"ringSpeakerId", "spk-1"}}, nullptr},
      {"the default microphone", json{{"micId", ""}}, nullptr},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = json(app->ConfigSnapshot().Audio);
    auto r = page->Call(++id, "system.setAudioConfig", c.params);
    ASSERT_TRUE(r);
    if (c.refusal) {
      EXPECT_EQ((*r)["error"], (json{{"code", "invalid_params"}, {"message", c.refusal}}));
      EXPECT_EQ(json(app->ConfigSnapshot().Audio), before);
    } else {
      EXPECT_EQ((*r)["ok"], true) << r->dump();
    }
  }
  EXPECT_EQ(app->ConfigSnapshot().Audio.MicID, "");
  EXPECT_EQ(app->ConfigSnapshot().Audio.SpeakerID, "spk-2");
}

// An enumeration that hangs is answered with empty lists after 3 s; the
// requests meanwhile share it, and once it ends its lists answer.
TEST_F(SettingsMethods, SlowAudioEnumerationIsAnsweredEmptyAfterThreeSeconds) {
  app->SetAudioControl(audio);
  audio->Hold(true);
  Start();
  auto page = Page();
  auto second = Page();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(page->Send(json{{"id", 1}, {"method", "audio.devices"}}));
  ASSERT_TRUE(second->Send(json{{"id", 2}, {"method", "audio.devices"}}));
  // The page's other requests are not held up.
  auto st = page->Call("s", "system.getConfig", std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["id"], "s");
  for (auto* p : {page.get(), second.get()}) {
    auto r = p->NextResponse(6s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["data"]["mics"], json::array());
    EXPECT_EQ((*r)["data"]["speakers"], json::array());
    EXPECT_EQ((*r)["data"]["ready"], true);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms);
  EXPECT_EQ(audio->enumerations.load(), 1);

  audio->Hold(false);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        auto r = page->Call("after", "audio.devices", std::nullopt);
        return r && (*r)["data"]["mics"].size() == 1;
      },
      5s));
  EXPECT_EQ(audio->enumerations.load(), 1);
}

}  // namespace
}  // namespace wstest
