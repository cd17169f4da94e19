#pragma once
// Records of settings patching: the settings view front ends read
// (ConfigSnapshot, never carrying the password) and the partial records they
// change a section with. In a patch every field is optional and an absent
// field leaves the setting as it is; App::Patch* validate what is present,
// save the document at once, apply what can take effect now and publish
// "system.config".

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace core {

// The account section without its password (keys "enabled" to
// "displayName" as in the file, then "slaves" when not empty,
// "preferPrimary" and "passwordSet").
struct AccountSnapshot {
  bool Enabled = false;
  std::string Server;
  int Port = 0;
  int Expires = 0;
  int CTIHeartbeat = 0;
  bool RPort = false;
  bool STUNEnabled = false;
  std::string STUNServer;
  std::string Proxy;
  std::string Transport;
  bool TLSVerify = false;
  std::string SRTP;
  std::string Domain;
  std::string PublicIP;
  std::string Account;
  std::string AuthUser;
  std::string DisplayName;
  std::vector<config::Slave> Slaves;
  bool PreferPrimary = false;
  // A plain password is held or a protected one is stored.
  bool PasswordSet = false;
};
void to_json(nlohmann::json& j, const AccountSnapshot& v);

// The audio section plus the device layer's state (both false without one).
struct AudioSnapshot {
  std::string MicID;
  std::string SpeakerID;
  std::string RingSpeakerID;
  bool AEC = false;
  bool NS = false;
  bool AGC = false;
  bool Ready = false;
  bool PreprocessSupported = false;
};
void to_json(nlohmann::json& j, const AudioSnapshot& v);

// The video section plus the telephony engine's capabilities (false
// without one).
struct VideoSnapshot {
  bool Enabled = false;
  bool Disabled = false;
  std::string CameraID;
  std::string CameraName;
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  int BitrateKbps = 0;
  bool Supported = false;
  bool CameraSupported = false;
  std::string CameraDisabled;  // always config::kCameraDisabledID
};
void to_json(nlohmann::json& j, const VideoSnapshot& v);

struct ConfigSnapshot {
  AccountSnapshot Account;
  AudioSnapshot Audio;
  VideoSnapshot Video;
  config::LogConfig Log;
  // The whole section for native front ends; its JSON form carries only
  // "port" and "allowRemote" (the access token and the origin list never
  // reach a web page through the snapshot).
  config::WSConfig WS;
  config::UpdateConfig Update;
  bool AutoStart = false;
  std::vector<std::string> Recent;  // "recentDial"
};
void to_json(nlohmann::json& j, const ConfigSnapshot& v);

// The label of the password key ("passwordLabel") is deliberately not
// patchable: a page that could change it would make the stored password
// unreadable. It changes only by editing the settings file.
struct AccountPatch {
  std::optional<bool> Enabled;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<int> Expires;
  std::optional<int> CTIHeartbeat;
  std::optional<bool> RPort;
  std::optional<bool> STUNEnabled;
  std::optional<std::string> STUNServer;
  std::optional<std::string> Proxy;
  std::optional<std::string> Transport;
  std::optional<bool> TLSVerify;
  std::optional<std::string> SRTP;
  std::optional<std::string> Domain;
  std::optional<std::string> PublicIP;
  std::optional<std::string> Account;
  std::optional<std::string> AuthUser;
  std::optional<std::string> DisplayName;
  std::optional<std::vector<config::Slave>> Slaves;
  std::optional<bool> PreferPrimary;
  std::optional<std::string> Password;
  bool ClearPassword = false;  // true: remove the stored password
  // From a page on an allowed origin (or a remote client), not the phone's
  // own console, a program of this user, the GUI or the settings file: a
  // change that moves the account's requests, the address it advertises or
  // lowers the calls' protection is refused unless the same patch gives
  // the password (or clears it), so the stored one never follows it.
  bool FromPage = false;
};

struct AudioPatch {
  std::optional<std::string> MicID;
  std::optional<std::string> SpeakerID;
  std::optional<std::string> RingSpeakerID;
  std::optional<bool> AEC;
  std::optional<bool> NS;
  std::optional<bool> AGC;
};

struct VideoPatch {
  std::optional<bool> Disabled;
  std::optional<std::string> CameraID;
  std::optional<std::string> CameraName;
  std::optional<int> Width;
  std::optional<int> Height;
  std::optional<int> FPS;
  std::optional<int> BitrateKbps;
};

struct LogPatch {
  std::optional<std::string> Level;
  std::optional<std::string> Dir;
  std::optional<bool> File;
  std::optional<bool> Console;
  std::optional<bool> SIPTrace;
};

// The port and remote switch the web control server listens with now.
struct WSListening {
  int Port = 0;
  bool AllowRemote = false;
};

struct WSPatch {
  std::optional<int> Port;
  std::optional<bool> AllowRemote;
  // Given by a caller that knows it: settings that end up as the server
  // listens need no restart, whatever was stored before.
  std::optional<WSListening> Listening{};
};

// The "system.config" values of the stored sections.
nlohmann::json AudioSectionJSON(const config::AudioConfig& a);
nlohmann::json VideoSectionJSON(const config::VideoConfig& v);
nlohmann::json LogSectionJSON(const config::LogConfig& l);
// {url, appId, intervalMinutes, prerelease}
nlohmann::json UpdateSectionJSON(const config::UpdateConfig& u);

}  // namespace core
