#pragma once
// The settings document "config.json" of one instance.
//
// One Config exists per process: the start-up code loads it once with Load
// (before logging starts), hands the same object to the App and the GUI, and
// every writer stores it back whole with Config::Save. Save only serialises
// writers to disk; callers guard the in-memory document with their own lock.
//
// The account password is held in memory only (Account::Password); the file
// carries its machine-bound protected form "passwordEnc" (see password.h).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace config {

// Application identifier and folder name of the per-user data.
inline constexpr std::string_view kAppID = "zuro-dad-eroza";
// Default public STUN server.
inline constexpr std::string_view kDefaultSTUNServer = "stun.l.google.com:19302";
// Default label mixed into the password key (24 ASCII characters). Documents
// protected under one label cannot be opened under another.
inline constexpr std::string_view kDefaultPasswordLabel = "zuro-dad-eroza-pw-key-v1";
// The camera id meaning "use no camera".
inline constexpr std::string_view kCameraDisabledID = "disabled";
inline constexpr int kDefaultWSPort = 8765;
// The "version" that Save writes; readers do not interpret the key.
inline constexpr int kDocumentVersion = 1;

// One backup registrar. Port 0 means the primary's port, or the transport's
// default port when that is 0 too.
struct Slave {
  std::string Server;
  int Port = 0;
  std::string Domain;

  friend bool operator==(const Slave&, const Slave&) = default;
};

// The SIP account (file keys in this order).
struct Account {
  bool Enabled = true;
  std::string Server;
  int Port = 5060;
  int Expires = 300;
  int CTIHeartbeat = 20;
  bool RPort = true;
  bool STUNEnabled = false;
  std::string STUNServer{kDefaultSTUNServer};
  std::string Proxy;
  std::string Transport = "udp";
  bool TLSVerify = false;
  std::string SRTP;
  std::string Domain;
  std::string PublicIP;
  // The SIP user ("account"). C++ forbids a data member named like its
  // class, hence the trailing underscore.
  std::string Account_;
  std::string AuthUser;
  std::string DisplayName;
  std::string PasswordEnc;
  // Label of the password key ("passwordLabel", written after passwordEnc).
  // Changing it makes the stored password unreadable.
  std::string PasswordLabel{kDefaultPasswordLabel};
  std::string Password;  // plain password, never written
  std::vector<Slave> Slaves;  // key left out when empty
  bool PreferPrimary = false;  // key left out when false

  // The backup registrars cleaned and without duplicates (normalize.h).
  std::vector<Slave> NormalizeSlaves() const;
  // One account per registrar, the primary first (normalize.h).
  std::vector<config::Account> Registrars() const;

  friend bool operator==(const config::Account&, const config::Account&) = default;
};

// The local web control server.
struct WSConfig {
  int Port = kDefaultWSPort;
  bool AllowRemote = false;
  // Web origins allowed besides the server's own ("allowedOrigins").
  std::vector<std::string> AllowedOrigins;
  // Access token for clients not on a loopback address ("token"); created by
  // the web server on first use.
  std::string Token;

  friend bool operator==(const WSConfig&, const WSConfig&) = default;
};

struct LogConfig {
  std::string Level = "info";
  std::string Dir;
  bool File = true;
  bool Console = false;
  bool SIPTrace = false;

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct AudioConfig {
  std::string MicID;
  std::string SpeakerID;
  std::string RingSpeakerID;
  bool AEC = true;
  bool NS = true;
  bool AGC = false;

  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

struct VideoConfig {
  bool Disabled = false;
  std::string CameraID;
  std::string CameraName;
  int Width = 640;
  int Height = 480;
  int FPS = 25;
  int BitrateKbps = 1024;

  bool Enabled() const { return !Disabled; }
  bool CameraUsable() const { return !Disabled && CameraID != kCameraDisabledID; }

  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

// The audio and video settings by their names in config.json, which the
// web API and the "system.config" event use too: one table for every
// reader and writer, in the file's order. `visit(name, field)` is called
// for each; `section` is the AudioConfig or VideoConfig, const or not, or
// a record holding the same fields.
template <class Audio, class Visit>
void ForEachAudioSetting(Audio& section, Visit&& visit) {
  visit("micId", section.MicID);
  visit("speakerId", section.SpeakerID);
  visit("ringSpeakerId", section.RingSpeakerID);
  visit("aec", section.AEC);
  visit("ns", section.NS);
  visit("agc", section.AGC);
}

template <class Video, class Visit>
void ForEachVideoSetting(Video& section, Visit&& visit) {
  visit("disabled", section.Disabled);
  visit("cameraId", section.CameraID);
  visit("cameraName", section.CameraName);
  visit("width", section.Width);
  visit("height", section.Height);
  visit("fps", section.FPS);
  visit("bitrateKbps", section.BitrateKbps);
}

// Saved window position; each key is left out when false or zero.
struct WindowPlacement {
  bool Moved = false;
  int X = 0;
  int Y = 0;

  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

struct UIConfig {
  bool IncomingAlwaysOnTop = true;
  bool CallAlwaysOnTop = true;
  WindowPlacement CallPanel;    // always written
  WindowPlacement VideoWindow;  // always written
  bool VideoTopmost = false;     // left out when false
  int LocalPreviewRotation = 0;  // 0, 90, 180, 270; left out when 0
  bool LocalPreviewMirror = false;  // left out when false

  friend bool operator==(const UIConfig&, const UIConfig&) = default;
};

struct UpdateConfig {
  std::string URL;
  std::string AppID{kAppID};
  int IntervalMins = 5;
  bool Prerelease = false;

  // URL without surrounding white space is not empty.
  bool Enabled() const;
  // IntervalMins clamped to 1..1440 minutes (≤ 0 gives 5).
  std::chrono::minutes Interval() const;

  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

// The whole document.
struct Config {
  int Version = kDocumentVersion;  // as read; always written as kDocumentVersion
  config::Account Account;
  WSConfig WS;
  LogConfig Log;
  AudioConfig Audio;
  VideoConfig Video;
  UIConfig UI;
  UpdateConfig Update;
  bool AutoStart = true;
  std::vector<std::string> RecentDial;  // newest first; written as null when empty

  // Writes the document atomically to `path` (".tmp" then rename, mode 0600),
  // creating the parent folder 0700. Protects a non-empty Password anew into
  // Account.PasswordEnc first (fresh nonce); failure: "密码加密失败: ...".
  // One process-wide lock serialises all saves.
  base::Status Save(const std::filesystem::path& path);

  friend bool operator==(const Config&, const Config&) = default;
};

// The defaults.
Config Default();

// Reads and migrates the document. A missing file is created with the
// defaults ("创建默认配置失败: ..." when that fails). Other errors:
// "读取配置失败: ...", "配置解析失败（JSON 格式错误）: ...". A password that
// cannot be unprotected is not an error: Password stays empty, PasswordEnc
// is kept and a warning goes to standard error. Load never writes migrated
// values back.
base::Result<Config> Load(const std::filesystem::path& path);

// The parse, decryption and migration steps of Load on a document's text
// (no file access). Same errors as Load's parse step.
base::Result<Config> Unmarshal(std::string_view text);

// The JSON text that Save writes (indented by two, keys in file order, no
// trailing newline). Does not protect the password.
std::string Marshal(const Config& cfg);

// The file form of each section (keys in file order), for front ends that
// echo a stored section.
void to_json(nlohmann::ordered_json& j, const Slave& s);
void to_json(nlohmann::ordered_json& j, const config::Account& a);
void to_json(nlohmann::ordered_json& j, const WSConfig& w);
void to_json(nlohmann::ordered_json& j, const LogConfig& l);
void to_json(nlohmann::ordered_json& j, const AudioConfig& a);
void to_json(nlohmann::ordered_json& j, const VideoConfig& v);
void to_json(nlohmann::ordered_json& j, const WindowPlacement& w);
void to_json(nlohmann::ordered_json& j, const UIConfig& u);
void to_json(nlohmann::ordered_json& j, const UpdateConfig& u);
void to_json(nlohmann::ordered_json& j, const Config& c);

// The per-user configuration folder joined with "zuro-dad-eroza" (not
// created). The platform's error is returned unchanged.
base::Result<std::filesystem::path> ConfigDir();
// slot ≤ 0: ConfigDir. slot > 0: ConfigDir/instances/<slot>, created with
// missing parents, mode 0700; failure "创建实例目录失败: ...".
base::Result<std::filesystem::path> InstanceDir(int slot);
// slot > 0: 8765 + 10 × slot; otherwise 8765.
int SandboxWSPort(int slot);

// ≤ 0 gives 5; above 1440 gives 1440; otherwise unchanged.
int ClampUpdateIntervalMins(int minutes);
// Degrees into 0..359; a result that is not a multiple of 90 gives 0.
int NormalizeVideoRotation(int degrees);

}  // namespace config
