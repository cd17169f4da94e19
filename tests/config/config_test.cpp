/*
 * Exercises the config module from its default JSON text through loading, correcting, saving and
 * password sealing to the per-instance folders. Most tests write a file through the fixture, call
 * Load and compare the resulting struct, or call Save and inspect the bytes, file modes and
 * leftover temporary. Loading repairs odd values in memory, refuses malformed documents outright,
 * and treats an unreadable password as a warning. Saving goes through a ".tmp" neighbour that must
 * be gone afterwards, whether or not the save worked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/password.h"
#include "testutil.h"

namespace {

using configtest::ConfigFixture;
namespace fs = std::filesystem;

// The exact bytes expected for a default document: key order, two-space indent and no final
// newline all count. Keys that are written only when set, such as slaves or videoTopmost, are
// absent, while an empty recentDial appears as null. Freshly created and newly saved default files
// are compared with it too, so a new default or key has to be entered here.
constexpr const char* kDefaultText = R"({
  "version": 1,
  "account": {
    "enabled": true,
    "server": "",
    "port": 5060,
    "expires": 300,
    "ctiHeartbeat": 20,
    "rport": true,
    "stunEnabled": false,
    "stunServer": "stun.l.google.com:19302",
    "proxy": "",
    "transport": "udp",
    "tlsVerify": false,
    "srtp": "",
    "domain": "",
    "publicIP": "",
    "account": "",
    "authUser": "",
    "displayName": "",
    "passwordEnc": "",
    "passwordLabel": "zuro-dad-eroza-pw-key-v1"
  },
  "ws": {
    "port": 8765,
    "allowRemote": false,
    "allowedOrigins": [],
    "token": ""
  },
  "log": {
    "level": "info",
    "dir": "",
    "file": true,
    "console": false,
    "sipTrace": false
  },
  "audio": {
    "micId": "",
    "speakerId": "",
    "ringSpeakerId": "",
    "aec": true,
    "ns": true,
    "agc": false
  },
  "video": {
    "disabled": false,
    "cameraId": "",
    "cameraName": "",
    "width": 640,
    "height": 480,
    "fps": 25,
    "bitrateKbps": 1024
  },
  "ui": {
    "incomingAlwaysOnTop": true,
    "callAlwaysOnTop": true,
    "callPanel": {},
    "videoWindow": {}
  },
  "update": {
    "url": "",
    "appId": "zuro-dad-eroza",
    "intervalMinutes": 5,
    "prerelease": false
  },
  "autoStart": true,
  "recentDial": null
})";

TEST(ConfigDefaults, DocumentLayout) {
  EXPECT_EQ(config::Marshal(config::Default()), kDefaultText);
  EXPECT_EQ(std::string(config::kDefaultPasswordLabel).size(), 24u);
}

// A document with every optional key present, in file order.
TEST(ConfigDefaults, OptionalKeysWrittenInOrder) {
  config::Config c;
  c.Account.Slaves = {{"b.example", 0, "d"}};
  c.Account.PreferPrimary = true;
  c.UI.CallPanel = {true, -5, 7};
  // False and zero members are left out of a placement, so this one must come out as {"y":3}, and
  // an untouched one as {}.
  c.UI.VideoWindow = {false, 0, 3};
  c.UI.VideoTopmost = true;
  c.UI.LocalPreviewRotation = 90;
  c.UI.LocalPreviewMirror = true;
  c.RecentDial = {"1001", "1002"};
  c.WS.AllowedOrigins = {"https://crm.example"};
  // ordered_json keeps the keys in file order; plain json would sort them and hide a change of
  // order.
  auto j = nlohmann::ordered_json::parse(config::Marshal(c));
  std::vector<std::string> acc;
  for (auto& [k, v] : j["account"].items()) acc.push_back(k);
  // Stops the test before size() - 2 could wrap around on a short list.
  ASSERT_GE(acc.size(), 2u);
  EXPECT_EQ(acc[acc.size() - 2], "slaves");
  EXPECT_EQ(acc.back(), "preferPrimary");
  // Unlike a window placement, a slave writes its port even when it is 0.
  EXPECT_EQ(j["account"]["slaves"].dump(), R"([{"server":"b.example","port":0,"domain":"d"}])");
  EXPECT_EQ(j["ui"].dump(),
            R"({"incomingAlwaysOnTop":true,"callAlwaysOnTop":true,"callPanel":{"moved":true,"x":-5,"y":7},)"
            R"("videoWindow":{"y":3},"videoTopmost":true,"localPreviewRotation":90,"localPreviewMirror":true})");
  EXPECT_EQ(j["recentDial"].dump(), R"(["1001","1002"])");
  EXPECT_EQ(j["ws"]["allowedOrigins"].dump(), R"(["https://crm.example"])");
}

TEST(ConfigHelpers, Tables) {
  // Zero and negative values mean "not set" and give the default 5, not the lower bound 1;
  // anything above a day's 1440 minutes is cut to 1440.
  struct { int in, want; } clamp[] = {{-3, 5}, {0, 5}, {1, 1}, {30, 30}, {1440, 1440}, {1441, 1440}, {100000, 1440}};
  for (auto c : clamp) EXPECT_EQ(config::ClampUpdateIntervalMins(c.in), c.want) << c.in;
  // Angles are reduced to 0..359 and kept only if they are quarter turns: -450 leaves -90, which
  // becomes 270, while 45 falls back to 0.
  struct { int in, want; } rot[] = {{0, 0}, {90, 90}, {-90, 270}, {450, 90}, {45, 0}, {360, 0}, {-450, 270}, {180, 180}};
  for (auto c : rot) EXPECT_EQ(config::NormalizeVideoRotation(c.in), c.want) << c.in;
  // Each slot moves the port up by 10 from 8765, so slot 99 gives 8765 + 990 = 9755; slot 0 and
  // negative slots stay on the base port.
  struct { int slot, want; } ports[] = {{-1, 8765}, {0, 8765}, {1, 8775}, {99, 9755}};
  for (auto c : ports) EXPECT_EQ(config::SandboxWSPort(c.slot), c.want) << c.slot;

  config::UpdateConfig u;
  EXPECT_FALSE(u.Enabled());
  // A URL of blanks alone counts as empty, so it does not turn updates on.
  u.URL = " \t ";
  EXPECT_FALSE(u.Enabled());
  u.URL = " https://u.example ";
  EXPECT_TRUE(u.Enabled());
  // Interval applies the same limits when called, so values set directly on the struct, without
  // Load, are covered as well.
  struct { int mins; long want; } iv[] = {{0, 5}, {-1, 5}, {7, 7}, {5000, 1440}};
  for (auto c : iv) {
    u.IntervalMins = c.mins;
    EXPECT_EQ(u.Interval().count(), c.want);
  }

  config::VideoConfig v;
  EXPECT_TRUE(v.Enabled());
  EXPECT_TRUE(v.CameraUsable());
  // This id takes away the camera but leaves video itself enabled; the Disabled flag further down
  // switches off both.
  v.CameraID = "disabled";
  EXPECT_TRUE(v.Enabled());
  EXPECT_FALSE(v.CameraUsable());
  v.CameraID = "Disabled";  // only the exact id switches the camera off
  EXPECT_TRUE(v.CameraUsable());
  v.Disabled = true;
  EXPECT_FALSE(v.Enabled());
  EXPECT_FALSE(v.CameraUsable());
}

// Adds a config path inside the fixture's folder and a helper that loads a given text from it.
class ConfigLoad : public ConfigFixture {
 protected:
  fs::path path() const { return dir_ / "cfg" / "config.json"; }
  // Returns a default Config after a failed load so that the caller's checks can still run. It
  // uses EXPECT because gtest's ASSERT macros need a function returning void.
  config::Config load(const std::string& text) {
    Write(path(), text);
    auto c = config::Load(path());
    EXPECT_TRUE(c) << text << " -> " << (c ? "" : c.error().Message());
    return c ? *c : config::Config{};
  }
};

TEST_F(ConfigLoad, MissingFileCreatesDefaults) {
  // Two missing levels, so that the mode of each newly created folder can be checked, not just the
  // innermost one.
  fs::path p = dir_ / "new" / "sub" / "config.json";
  auto c = config::Load(p);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, config::Default());
  EXPECT_TRUE(c->Account.Enabled);
  EXPECT_TRUE(c->Account.Server.empty());
  EXPECT_EQ(Read(p), kDefaultText);
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Mode(dir_ / "new"), 0700u);
  EXPECT_EQ(Mode(dir_ / "new" / "sub"), 0700u);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(ConfigLoad, MissingFileThatCannotBeCreated) {
  // The temporary name is taken by a folder, so the defaults cannot be written.
  fs::create_directories(path().string() + ".tmp/x");
  auto c = config::Load(path());
  ASSERT_FALSE(c);
  // The "open" in the message shows that the failure came from opening the temporary file, before
  // anything could be renamed to the real name.
  EXPECT_TRUE(c.error().Message().starts_with("创建默认配置失败: open ")) << c.error().Message();
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(fs::is_directory(path().string() + ".tmp/x"));

  // A path under a plain file cannot even be read.
  Write(dir_ / "blocker", "x");
  c = config::Load(dir_ / "blocker" / "config.json");
  ASSERT_FALSE(c);
  // The system reports "not a directory" here rather than "no such file", so Load must give a read
  // error and not try to create defaults.
  EXPECT_TRUE(c.error().Message().starts_with("读取配置失败: ")) << c.error().Message();
  EXPECT_EQ(Read(dir_ / "blocker"), "x");
}

TEST_F(ConfigLoad, Migrations) {
  using C = config::Config;
  // One row per rule: the JSON goes through a complete Load and check looks at the result. Keys a
  // row leaves out keep their defaults, so rows can stay small.
  struct Case {
    const char* json;
    std::function<void(const C&)> check;
  } cases[] = {
      {"{}", [](const C& c) { EXPECT_EQ(c, config::Default()); }},
      {"null", [](const C& c) { EXPECT_EQ(c, config::Default()); }},
      {R"({"autoStart": false})", [](const C& c) { EXPECT_FALSE(c.AutoStart); }},
      // decoded case-blind, but only the exact key keeps autostart off
      {R"({"AutoStart": false})", [](const C& c) { EXPECT_TRUE(c.AutoStart); }},
      {R"({"UPDATE": {"url": "https://x"}})", [](const C& c) { EXPECT_EQ(c.Update, config::UpdateConfig{}); }},
      {R"({"update": {"URL": "https://x", "Prerelease": true}})",
       [](const C& c) {
         // With the section spelled exactly "update", the keys inside it match in any letter case.
         // The row above spells it "UPDATE" and ends up with the default section.
         EXPECT_EQ(c.Update.URL, "https://x");
         EXPECT_TRUE(c.Update.Prerelease);
         EXPECT_EQ(c.Update.AppID, "zuro-dad-eroza");  // absent key keeps the default
       }},
      {R"({"ACCOUNT": {"Server": "pbx.example", "DisplayName": "坐席"}})",
       [](const C& c) {
         // The account section is accepted under a differently cased name, unlike update.
         EXPECT_EQ(c.Account.Server, "pbx.example");
         EXPECT_EQ(c.Account.DisplayName, "坐席");
       }},
      {R"({"video": {"bitrateKbps": 512}})", [](const C& c) { EXPECT_EQ(c.Video.BitrateKbps, 1024); }},
      {R"({"video": {"bitrateKbps": 513}})", [](const C& c) { EXPECT_EQ(c.Video.BitrateKbps, 513); }},
      {R"({"video": {"bitrateKbps": 0, "width": -1, "height": 0, "fps": -25}})",
       [](const C& c) {
         // Zero and negative sizes, rates and bitrates fall back to their defaults. The two rows
         // above fix another edge: a bitrate of 512 is raised to 1024, but 513 is kept.
         EXPECT_EQ(c.Video.BitrateKbps, 1024);
         EXPECT_EQ(c.Video.Width, 640);
         EXPECT_EQ(c.Video.Height, 480);
         EXPECT_EQ(c.Video.FPS, 25);
       }},
      {R"({"video": {"bitrateKbps": -7, "width": 320}})",
       [](const C& c) {
         // Correction works per field, so the valid width next to a bad bitrate survives.
         EXPECT_EQ(c.Video.BitrateKbps, 1024);
         EXPECT_EQ(c.Video.Width, 320);
       }},
      {R"({"update": {"appId": "zuro-dad-eroza-no-ui"}})", [](const C& c) { EXPECT_EQ(c.Update.AppID, "zuro-dad-eroza"); }},
      {R"({"update": {"appId": ""}})", [](const C& c) { EXPECT_EQ(c.Update.AppID, "zuro-dad-eroza"); }},
      {R"({"update": {"appId": "other-app"}})", [](const C& c) { EXPECT_EQ(c.Update.AppID, "other-app"); }},
      {R"({"update": {"intervalMinutes": 0}})", [](const C& c) { EXPECT_EQ(c.Update.IntervalMins, 5); }},
      {R"({"update": {"intervalMinutes": 100000}})", [](const C& c) { EXPECT_EQ(c.Update.IntervalMins, 1440); }},
      {R"({"update": {"intervalMinutes": 2147483647}})", [](const C& c) { EXPECT_EQ(c.Update.IntervalMins, 1440); }},
      // the widest whole numbers a field holds are taken as written
      {R"({"account": {"expires": 2147483647, "ctiHeartbeat": -2147483648},
           "ui": {"callPanel": {"x": -2147483648, "y": 2147483647}}})",
       [](const C& c) {
         EXPECT_EQ(c.Account.Expires, 2147483647);
         EXPECT_EQ(c.Account.CTIHeartbeat, -2147483648);
         // Window coordinates are not clamped, even at the limits of int, and moved stays false
         // because the JSON does not name it.
         EXPECT_EQ(c.UI.CallPanel, (config::WindowPlacement{false, -2147483648, 2147483647}));
       }},
      {R"({"version": 7})", [](const C& c) { EXPECT_EQ(c.Version, 7); }},  // read, not interpreted
      {R"({"update": {"intervalMinutes": 30}})", [](const C& c) { EXPECT_EQ(c.Update.IntervalMins, 30); }},
      {R"({"ui": {"localPreviewRotation": -90}})", [](const C& c) { EXPECT_EQ(c.UI.LocalPreviewRotation, 270); }},
      {R"({"ui": {"localPreviewRotation": 450}})", [](const C& c) { EXPECT_EQ(c.UI.LocalPreviewRotation, 90); }},
      {R"({"ui": {"localPreviewRotation": 45}})", [](const C& c) { EXPECT_EQ(c.UI.LocalPreviewRotation, 0); }},
      {R"({"ui": {"localPreviewRotation": 360}})", [](const C& c) { EXPECT_EQ(c.UI.LocalPreviewRotation, 0); }},
      {R"({"log": {"file": false, "console": false}})", [](const C& c) { EXPECT_TRUE(c.Log.File); }},
      {R"({"log": {"file": false, "console": true, "level": ""}})",
       [](const C& c) {
         // File logging may stay off because the console is on. The row above turns both off and
         // gets File switched back on, so that at least one output remains.
         EXPECT_FALSE(c.Log.File);
         EXPECT_EQ(c.Log.Level, "info");
       }},
      {R"({"account": {"transport": "  TLS "}})", [](const C& c) { EXPECT_EQ(c.Account.Transport, "tls"); }},
      {R"({"account": {"transport": "sctp"}})", [](const C& c) { EXPECT_EQ(c.Account.Transport, "udp"); }},
      {R"({"account": {"port": 0, "transport": "tls"}})", [](const C& c) { EXPECT_EQ(c.Account.Port, 5060); }},
      {R"({"account": {"expires": 0, "stunServer": "", "ctiHeartbeat": 0, "port": -1, "srtp": " X "}})",
       [](const C& c) {
         // Zero expiry and an empty STUN server take the defaults. A port of 0 does so too, giving
         // 5060 even for tls as the row above shows, but -1 passes through.
         EXPECT_EQ(c.Account.Expires, 300);
         EXPECT_EQ(c.Account.STUNServer, "stun.l.google.com:19302");
         EXPECT_EQ(c.Account.CTIHeartbeat, 0);  // left for the heartbeat to interpret
         EXPECT_EQ(c.Account.Port, -1);          // not corrected here
         EXPECT_EQ(c.Account.SRTP, " X ");       // not normalised here
       }},
      {R"({"ws": {"port": 0}})", [](const C& c) { EXPECT_EQ(c.WS.Port, 8765); }},
      {R"({"ws": {"allowedOrigins": ["https://a"], "token": "t0k"}})",
       [](const C& c) {
         EXPECT_EQ(c.WS.AllowedOrigins, std::vector<std::string>{"https://a"});
         EXPECT_EQ(c.WS.Token, "t0k");
       }},
      // in the form the console saves; "null" (file pages) and other forms are dropped
      {R"({"ws": {"allowedOrigins": ["null", " HTTP://CRM.Example:8080/ ", "http://crm.example:8080", "file://",
           "https://a/path", "https://[::1]:9000", "chrome-extension://abc", "https://b.example:0"]}})",
       [](const C& c) {
         // The second entry is trimmed, lower-cased and loses its slash, which makes the third a
         // duplicate. Entries with a path, another scheme or port 0 are dropped, so two of the
         // eight remain, in their original order.
         EXPECT_EQ(c.WS.AllowedOrigins, (std::vector<std::string>{"http://crm.example:8080", "https://[::1]:9000"}));
       }},
      {R"({"account": {"server": "pbx", "slaves": [{"server": " PBX "}, {"server": "  "},
           {"server": "b", "domain": "sip:x@Dom.example:5060"}, {"server": "b", "domain": "other"}, null]}})",
       [](const C& c) {
         // " PBX " matches the primary server once trimmed and compared without case, and the
         // blank and null entries are dropped. The second "b" goes as a duplicate although its
         // domain differs: the first entry for a server wins.
         ASSERT_EQ(c.Account.Slaves.size(), 1u);
         // The domain is reduced from a SIP address to its host, dropping scheme, user and port
         // but keeping the letter case. The slave's own port was not given and stays 0.
         EXPECT_EQ(c.Account.Slaves[0], (config::Slave{"b", 0, "Dom.example"}));
       }},
      {R"({"account": {"password": "plain", "passwordLabel": ""}})",
       [](const C& c) {
         EXPECT_TRUE(c.Account.Password.empty());  // a plain password key is ignored
         EXPECT_EQ(c.Account.PasswordLabel, "zuro-dad-eroza-pw-key-v1");
       }},
      {R"({"account": null, "ws": null, "recentDial": null, "unknown": {"deep": [1, 2]}})",
       [](const C& c) { EXPECT_EQ(c, config::Default()); }},
      {R"({"recentDial": ["2", "1"]})", [](const C& c) { EXPECT_EQ(c.RecentDial, (std::vector<std::string>{"2", "1"})); }},
  };
  for (const auto& c : cases) {
    // Names the JSON in a failure message, since all rows share the same check lines.
    SCOPED_TRACE(c.json);
    c.check(load(c.json));
  }
}

TEST_F(ConfigLoad, LoadNeverWritesBack) {
  // 512 is a value Load corrects in memory, so writing the correction back would change the file
  // and be noticed.
  std::string text = R"({"video": {"bitrateKbps": 512}})";
  load(text);
  EXPECT_EQ(Read(path()), text);
}

TEST_F(ConfigLoad, BadFilesFailAndStayUntouched) {
  // Covers broken syntax, valid JSON of the wrong shape or type, out-of-range numbers and invalid
  // UTF-8. Silent truncation would be easy to miss: 4294967296 cut to 32 bits is port 0, and
  // 4294967297 is version 1, both of which look normal.
  const char* cases[] = {
      "",
      "{",
      R"({"account": {"server": "pbx", "port": 50)",  // truncated
      "not json",
      "[1, 2]",
      "\"text\"",
      R"({"account": {"port": "5060"}})",
      R"({"account": {"port": 5060.5}})",
      R"({"account": {"enabled": 1}})",
      R"({"account": "pbx"})",
      R"({"account": {"slaves": {"server": "b"}}})",
      R"({"account": {"slaves": [{"server": 7}]}})",
      R"({"recentDial": [1001]})",
      R"({"ui": {"callPanel": []}})",
      R"({"autoStart": "yes"})",
      "{} trailing",
      // numbers outside the field's range are refused, not cut
      R"({"update": {"intervalMinutes": 99999999999}})",
      R"({"account": {"expires": 2147483648}})",
      R"({"account": {"port": -2147483649}})",
      R"({"ws": {"port": 18446744073709551615}})",
      R"({"account": {"slaves": [{"server": "b", "port": 4294967296}]}})",
      R"({"ui": {"videoWindow": {"x": -9223372036854775808}}})",
      R"({"version": 4294967297})",
      "{\"a\": \"\xff\xfe\"}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Write(path(), text);
    auto c = config::Load(path());
    ASSERT_FALSE(c);
    const std::string prefix = "配置解析失败（JSON 格式错误）: ";
    EXPECT_TRUE(c.error().Message().starts_with(prefix)) << c.error().Message();
    // Requires some detail from the parser after the fixed prefix.
    EXPECT_GT(c.error().Message().size(), prefix.size());
    // A damaged file is not replaced by defaults the way a missing one is, so the user's settings
    // can still be repaired by hand.
    EXPECT_EQ(Read(path()), text);
    EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
  }
}

TEST_F(ConfigLoad, VersionIsWrittenAsOne) {
  for (const char* version : {"1", "0", "-3", "2", "2147483647"}) {
    SCOPED_TRACE(version);
    // The doubled braces are fmt's escape for literal ones, so "2" yields {"version": 2}. Load
    // keeps that number; it is the written document that says 1.
    auto c = load(fmt::format(R"({{"version": {}}})", version));
    ASSERT_TRUE(c.Save(path()));
    EXPECT_EQ(nlohmann::ordered_json::parse(Read(path()))["version"], 1);
    EXPECT_NE(config::Marshal(c).find("\"version\": 1,"), std::string::npos);
  }
}

TEST_F(ConfigLoad, UnreadableFile) {
  fs::create_directories(path());  // a folder where the file should be
  auto c = config::Load(path());
  // Something exists under the name, so this must not be taken for a missing file and answered
  // with defaults.
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("读取配置失败: ")) << c.error().Message();
  EXPECT_TRUE(fs::is_directory(path()));
}

// Moves nearly every field away from its default, so that one lost in saving or loading shows up
// in a comparison. The values must also pass Load's corrections unchanged: a rotation of 270 is a
// quarter turn, 60 minutes is within limits, and the slaves differ from each other and from the
// primary. A new field should be set here as well.
config::Config fullConfig() {
  config::Config c;
  auto& a = c.Account;
  a.Enabled = false;
  a.Server = "pbx.example";
  a.Port = 5080;
  a.Expires = 120;
  a.CTIHeartbeat = 0;
  a.RPort = false;
  a.STUNEnabled = true;
  a.STUNServer = "stun.example:3478";
  a.Proxy = "proxy.example";
  a.Transport = "tcp";
  a.TLSVerify = true;
  a.SRTP = "required";
  a.Domain = "corp.example";
  a.PublicIP = "203.0.113.5";
  a.Account_ = "8001";
  a.AuthUser = "auth8001";
  // Quotes, angle brackets, an ampersand and non-ASCII text check that JSON escaping is undone
  // exactly.
  a.DisplayName = "坐席 \"一号\" <a&b>";
  a.Password = "p@ss;wörd\"1";
  a.Slaves = {{"b1.example", 0, "corp.example"}, {"b2.example", 5090, ""}};
  a.PreferPrimary = true;
  c.WS = {9000, true, {"https://crm.example"}, "tok"};
  // File is off, which survives loading only because Console is on.
  c.Log = {"debug", "/var/tmp/logs", false, true, true};
  c.Audio = {"mic", "spk", "ring", false, false, true};
  c.Video = {true, "cam0", "USB 摄像头", 1280, 720, 30, 2048};
  c.UI = {false, false, {true, 10, -20}, {true, -1, 2}, true, 270, true};
  c.Update = {"https://upd.example", "app", 60, true};
  c.AutoStart = false;
  c.RecentDial = {"1001", "1002"};
  return c;
}

TEST_F(ConfigLoad, SaveLoadRoundTrip) {
  config::Config c = fullConfig();
  // Save also stores the sealed password in c itself, which is why PasswordEnc is filled below and
  // the whole struct can equal the loaded one.
  ASSERT_TRUE(c.Save(path()));
  EXPECT_EQ(Mode(path()), 0600u);
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
  std::string text = Read(path());
  EXPECT_EQ(text.find("p@ss"), std::string::npos);  // never in plain text
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(c.Account.PasswordEnc.empty());

  auto back = config::Load(path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->Account.Password, "p@ss;wörd\"1");

  // A second save differs only in the freshly sealed password.
  config::Config again = *back;
  ASSERT_TRUE(again.Save(path()));
  auto j1 = nlohmann::ordered_json::parse(text);
  auto j2 = nlohmann::ordered_json::parse(Read(path()));
  // Sealing the same password twice gives different text, so this key has to be erased from both
  // documents before they are compared.
  EXPECT_NE(j1["account"]["passwordEnc"], j2["account"]["passwordEnc"]);
  j1["account"].erase("passwordEnc");
  j2["account"].erase("passwordEnc");
  EXPECT_EQ(j1, j2);
}

TEST_F(ConfigLoad, EmptyPasswordKeepsStoredForm) {
  config::Config c;
  // Password stays empty, so Save has nothing to seal and must carry this text over; otherwise a
  // password that could not be opened would be lost on the next save.
  c.Account.PasswordEnc = "kept-as-is";
  ASSERT_TRUE(c.Save(path()));
  EXPECT_EQ(c.Account.PasswordEnc, "kept-as-is");
  EXPECT_NE(Read(path()).find("\"passwordEnc\": \"kept-as-is\""), std::string::npos);
}

TEST_F(ConfigLoad, PasswordFromAnotherMachineOrTampered) {
  config::Config c;
  c.Account.Password = "secret";
  ASSERT_TRUE(c.Save(path()));
  const std::string sealed = c.Account.PasswordEnc;

  std::string flipped = sealed;
  // Swapping one base64 letter for another keeps the text decodable, so the failure has to come
  // from decryption. The choice of B or A guarantees that the character really changes.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // cause is only the start of the reason, as the base64 error goes on with a detail. A foreign
  // machine and a changed byte give the same message, while "AAAA" decodes to three bytes and is
  // refused for its length.
  struct Case {
    const char* name;
    std::string machine, enc, cause;
  } cases[] = {
      {"other machine", "machine-B", sealed, "解密失败（可能配置文件来自其他机器）"},
      {"changed byte", "machine-A", flipped, "解密失败（可能配置文件来自其他机器）"},
      {"too short", "machine-A", "AAAA", "密文长度非法"},
      {"not base64", "machine-A", "@@@@", "密文格式错误: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The key depends on the machine identity, so it has to be switched before Load tries to open
    // the text.
    UseMachine(k.machine);
    config::Config d;
    d.Account.PasswordEnc = k.enc;
    // With no plain password set, Save writes k.enc unchanged, which is how the bad text gets into
    // the file.
    ASSERT_TRUE(d.Save(path()));
    ::testing::internal::CaptureStderr();
    auto back = config::Load(path());
    // Capturing ends before the first ASSERT, as an early return would otherwise leave stderr
    // redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    // An unreadable password does not fail the load: the other settings stay usable and only the
    // password comes back empty.
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->Account.Password.empty());
    EXPECT_EQ(back->Account.PasswordEnc, k.enc);
    EXPECT_TRUE(err.starts_with("警告: 账户密码解密失败(" + k.cause)) << err;
    EXPECT_TRUE(err.ends_with(")，请在设置中重新输入\n")) << err;
    // The next save keeps the unreadable form for the user to fix.
    ASSERT_TRUE(back->Save(path()));
    EXPECT_NE(Read(path()).find(k.enc), std::string::npos);
  }

  // Back on the first machine the original form opens again.
  UseMachine("machine-A");
  config::Config e;
  e.Account.PasswordEnc = sealed;
  ASSERT_TRUE(e.Save(path()));
  auto ok = config::Load(path());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Account.Password, "secret");
}

TEST_F(ConfigLoad, PasswordLabelSelectsKey) {
  config::Config c;
  c.Account.Password = "secret";
  // The label takes part in the key and is stored next to the sealed text, so Load can find the
  // right key again without help.
  c.Account.PasswordLabel = "site-specific-label-0001";
  ASSERT_TRUE(c.Save(path()));
  auto back = config::Load(path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Account.Password, "secret");
  EXPECT_FALSE(config::decryptPassword(c.Account.PasswordEnc));  // the default label does not open it

  auto j = nlohmann::ordered_json::parse(Read(path()));
  // Only the label changes; the sealed text stays as it was and therefore no longer opens.
  j["account"]["passwordLabel"] = "another-label";
  Write(path(), j.dump(2));
  ::testing::internal::CaptureStderr();
  auto other = config::Load(path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Account.Password.empty());
}

TEST_F(ConfigLoad, SaveReplacesModesAndStaleTemp) {
  Write(path(), "{}");
  fs::permissions(path(), fs::perms(0644));
  Write(path().string() + ".tmp", "stale");
  // The temporary file's mode moves to the final name with the rename, so reusing this stale file
  // without resetting its mode would leave the config readable by everyone.
  fs::permissions(path().string() + ".tmp", fs::perms(0666));
  config::Config c;
  ASSERT_TRUE(c.Save(path()));
  EXPECT_EQ(Mode(path()), 0600u);
  EXPECT_EQ(Read(path()), kDefaultText);
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
}

TEST_F(ConfigLoad, FailedSaveKeepsPreviousFile) {
  // Parent is a file: nothing is written.
  Write(dir_ / "plain", "keep");
  config::Config c;
  c.Account.Password = "x";
  // Creating the folder is the first step that can fail here, and the error names that step.
  auto s = c.Save(dir_ / "plain" / "config.json");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("创建配置目录失败: ")) << s.error().Message();
  EXPECT_EQ(Read(dir_ / "plain"), "keep");

  // The rename fails (a non-empty folder holds the name): the temporary is removed.
  fs::create_directories(path() / "occupied");
  // The temporary can be written this time and only the final rename fails, so this run reaches
  // the cleanup of a finished temporary.
  s = c.Save(path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("rename"), std::string::npos) << s.error().Message();
  EXPECT_TRUE(fs::is_directory(path() / "occupied"));
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
}

TEST_F(ConfigLoad, ConcurrentSavesLeaveAWholeDocument) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // Each thread owns its Config because Save modifies the object; what they share is the path
      // and its temporary name. The loop variable is captured by value since it changes while
      // threads start.
      config::Config c = fullConfig();
      c.Account.DisplayName = "writer " + std::to_string(t);
      for (int i = 0; i < 15; ++i) EXPECT_TRUE(c.Save(path()));
    });
  }
  for (auto& th : threads) th.join();
  // Whichever of the 60 saves came last may win, so the checks accept any writer but require a
  // complete document whose password still opens.
  auto back = config::Load(path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Account.DisplayName.starts_with("writer "));
  EXPECT_EQ(back->Account.Password, "p@ss;wörd\"1");
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
}

TEST_F(ConfigLoad, Directories) {
  platform::OverrideUserConfigDir(dir_ / "xdg");
  auto root = config::ConfigDir();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, dir_ / "xdg" / "zuro-dad-eroza");
  // Has to come before InstanceDir(7), which creates the root along with the instance folder.
  EXPECT_FALSE(fs::exists(*root));  // only named, not created
  EXPECT_EQ(*config::InstanceDir(0), *root);
  // Zero and negative slots mean the main instance, which uses the root folder directly.
  EXPECT_EQ(*config::InstanceDir(-2), *root);
  auto inst = config::InstanceDir(7);
  ASSERT_TRUE(inst);
  EXPECT_EQ(*inst, *root / "instances" / "7");
  // Every level on the way to the instance folder must be private, not just the last.
  for (auto p : {*root, *root / "instances", *inst}) EXPECT_EQ(Mode(p), 0700u) << p;

  Write(dir_ / "file-root", "x");
  // With a plain file as the base, no folder can be created below it, which forces the error.
  platform::OverrideUserConfigDir(dir_ / "file-root");
  auto bad = config::InstanceDir(1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("创建实例目录失败: ")) << bad.error().Message();
}

}  // namespace
