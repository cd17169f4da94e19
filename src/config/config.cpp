/*
 * Turns the settings document into a Config and back. Load reads the file and hands the text to
 * Unmarshal, which decodes it over the defaults, decrypts the password and replaces unusable
 * values; if the file does not exist, Load saves the defaults instead. Decoding is driven by
 * tables that pair a key with a setter bound by reference to its field, and a wrong type throws
 * and discards the whole result. Save encrypts the password, writes a temporary file and renames
 * it over the old one, one save at a time within the process.
 */
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "config/normalize.h"
#include "config/password.h"
#include "platform/dirs.h"

namespace config {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Writing: keys in file order; optional keys left out when false or zero.

void to_json(J& j, const Slave& s) {
  j = J::object();
  j["server"] = s.Server;
  j["port"] = s.Port;
  j["domain"] = s.Domain;
}

// The plain Password has no key here: only PasswordEnc, which Save refreshes, reaches the file. A
// field added to Account needs a line here and one in decodeConfig, or its value is lost between
// save and load.
void to_json(J& j, const config::Account& a) {
  j = J::object();
  j["enabled"] = a.Enabled;
  j["server"] = a.Server;
  j["port"] = a.Port;
  j["expires"] = a.Expires;
  j["ctiHeartbeat"] = a.CTIHeartbeat;
  j["rport"] = a.RPort;
  j["stunEnabled"] = a.STUNEnabled;
  j["stunServer"] = a.STUNServer;
  j["proxy"] = a.Proxy;
  j["transport"] = a.Transport;
  j["tlsVerify"] = a.TLSVerify;
  j["srtp"] = a.SRTP;
  j["domain"] = a.Domain;
  j["publicIP"] = a.PublicIP;
  j["account"] = a.Account_;
  j["authUser"] = a.AuthUser;
  j["displayName"] = a.DisplayName;
  j["passwordEnc"] = a.PasswordEnc;
  j["passwordLabel"] = a.PasswordLabel;
  if (!a.Slaves.empty()) j["slaves"] = a.Slaves;
  if (a.PreferPrimary) j["preferPrimary"] = true;
}

void to_json(J& j, const WSConfig& w) {
  j = J::object();
  j["port"] = w.Port;
  j["allowRemote"] = w.AllowRemote;
  j["allowedOrigins"] = w.AllowedOrigins;
  j["token"] = w.Token;
}

void to_json(J& j, const LogConfig& l) {
  j = J::object();
  j["level"] = l.Level;
  j["dir"] = l.Dir;
  j["file"] = l.File;
  j["console"] = l.Console;
  j["sipTrace"] = l.SIPTrace;
}

void to_json(J& j, const AudioConfig& a) {
  j = J::object();
  // ForEachAudioSetting also feeds the reader in decodeConfig, so a setting added to that list is
  // both written and read.
  ForEachAudioSetting(a, [&](const char* name, const auto& field) { j[name] = field; });
}

void to_json(J& j, const VideoConfig& v) {
  j = J::object();
  ForEachVideoSetting(v, [&](const char* name, const auto& field) { j[name] = field; });
}

void to_json(J& j, const WindowPlacement& w) {
  j = J::object();
  if (w.Moved) j["moved"] = true;
  if (w.X != 0) j["x"] = w.X;
  if (w.Y != 0) j["y"] = w.Y;
}

void to_json(J& j, const UIConfig& u) {
  j = J::object();
  j["incomingAlwaysOnTop"] = u.IncomingAlwaysOnTop;
  j["callAlwaysOnTop"] = u.CallAlwaysOnTop;
  j["callPanel"] = u.CallPanel;
  j["videoWindow"] = u.VideoWindow;
  if (u.VideoTopmost) j["videoTopmost"] = true;
  if (u.LocalPreviewRotation != 0) j["localPreviewRotation"] = u.LocalPreviewRotation;
  if (u.LocalPreviewMirror) j["localPreviewMirror"] = true;
}

void to_json(J& j, const UpdateConfig& u) {
  j = J::object();
  j["url"] = u.URL;
  j["appId"] = u.AppID;
  j["intervalMinutes"] = u.IntervalMins;
  j["prerelease"] = u.Prerelease;
}

void to_json(J& j, const Config& c) {
  j = J::object();
  // Every document this program writes is of version 1, whatever was read.
  j["version"] = kDocumentVersion;
  j["account"] = c.Account;
  j["ws"] = c.WS;
  j["log"] = c.Log;
  j["audio"] = c.Audio;
  j["video"] = c.Video;
  j["ui"] = c.UI;
  j["update"] = c.Update;
  j["autoStart"] = c.AutoStart;
  // An empty list is written as null, which stringsField reads back as an empty list.
  if (c.RecentDial.empty()) {
    j["recentDial"] = nullptr;
  } else {
    j["recentDial"] = c.RecentDial;
  }
}

std::string Marshal(const Config& cfg) {
  J j = cfg;
  // Invalid UTF-8 (e.g. from a decoded link) becomes U+FFFD instead of failing the save.
  return j.dump(2, ' ', false, J::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Reading: a present key replaces the default, an absent or null one keeps
// it, unknown keys are ignored and key names match without regard to
// letter case. A value of the wrong JSON type, or a number outside the
// field's range, fails the whole document.

namespace {

// Thrown out of the nested setters and caught in Unmarshal by a clause of its own, as it does not
// derive from std::exception.
struct TypeError {
  std::string message;
};

const char* typeName(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::object: return "对象";
    case J::value_t::array: return "数组";
    case J::value_t::string: return "文本";
    case J::value_t::boolean: return "布尔值";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "整数";
    case J::value_t::number_float: return "小数";
    default: return "其他值";
  }
}

[[noreturn]] void typeError(const std::string& where, const char* want, const J& v) {
  throw TypeError{fmt::format("字段 {} 类型错误：应为{}，实际为{}", where.empty() ? "(顶层)" : where, want,
                              typeName(v))};
}

[[noreturn]] void rangeError(const std::string& where, const J& v) {
  throw TypeError{fmt::format("字段 {} 数值超出范围（{} 到 {}）：{}", where, INT_MIN, INT_MAX, v.dump())};
}

// Builds the path shown in errors: "account" and "port" give "account.port", while a top-level key
// stands alone.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

using Setter = std::function<void(const J&, const std::string&)>;
struct FieldDef {
  std::string_view key;
  Setter set;
};

// The loop follows document order, so of two keys that differ only in letter case the later one
// wins. A null object leaves the fields as they are, and the error path uses the table's spelling
// of the key, not the file's.
void decodeObject(const J& j, const std::string& path, const std::vector<FieldDef>& fields) {
  if (j.is_null()) return;
  if (!j.is_object()) typeError(path, "对象", j);
  for (const auto& [k, v] : j.items()) {
    for (const auto& f : fields) {
      if (base::AsciiIEquals(k, f.key)) {
        f.set(v, join(path, f.key));
        break;
      }
    }
  }
}

// The setter holds a reference to `dst` and must not outlive the field; the tables here are built
// and used up within one decode.
Setter boolField(bool& dst) {
  return [&dst](const J& v, const std::string& where) {
    if (v.is_null()) return;
    if (!v.is_boolean()) typeError(where, "布尔值", v);
    dst = v.get<bool>();
  };
}

// A whole number that fits the field; a larger one fails the document
// instead of being cut to another value.
Setter intField(int& dst) {
  return [&dst](const J& v, const std::string& where) {
    if (v.is_null()) return;
    // The JSON library parses a non-negative number as unsigned and a negative one as signed.
    // is_number_integer is true for both, so the unsigned case comes first; otherwise a value
    // above the int64 range would wrap before the check. 2147483647 passes, 2147483648 is out of
    // range, and 5060.0 is a float and so a type error.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT_MAX)) rangeError(where, v);
      dst = static_cast<int>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < INT_MIN || i > INT_MAX) rangeError(where, v);
      dst = static_cast<int>(i);
    } else {
      typeError(where, "整数", v);
    }
  };
}

Setter stringField(std::string& dst) {
  return [&dst](const J& v, const std::string& where) {
    if (v.is_null()) return;
    if (!v.is_string()) typeError(where, "文本", v);
    dst = v.get<std::string>();
  };
}

// The setter of a field by its type, for the sections read from a table.
Setter setterOf(bool& dst) { return boolField(dst); }
Setter setterOf(int& dst) { return intField(dst); }
Setter setterOf(std::string& dst) { return stringField(dst); }

Setter stringsField(std::vector<std::string>& dst) {
  return [&dst](const J& v, const std::string& where) {
    // Unlike in the scalar setters, null empties the list instead of keeping what was there.
    if (v.is_null()) {
      dst.clear();
      return;
    }
    if (!v.is_array()) typeError(where, "文本列表", v);
    // Built aside, so `dst` is replaced only when every element is good. A null element is kept as
    // an empty text: ["a", null] gives "a" and "".
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::string s;
      stringField(s)(v[i], fmt::format("{}[{}]", where, i));
      out.push_back(std::move(s));
    }
    dst = std::move(out);
  };
}

Setter slavesField(std::vector<Slave>& dst) {
  return [&dst](const J& v, const std::string& where) {
    if (v.is_null()) {
      dst.clear();
      return;
    }
    if (!v.is_array()) typeError(where, "列表", v);
    std::vector<Slave> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The setters point into `s`, so it is decoded in full before the move. A null element
      // leaves a Slave with its defaults.
      Slave s;
      decodeObject(v[i], fmt::format("{}[{}]", where, i),
                   {{"server", stringField(s.Server)}, {"port", intField(s.Port)}, {"domain", stringField(s.Domain)}});
      out.push_back(std::move(s));
    }
    dst = std::move(out);
  };
}

Setter placementField(WindowPlacement& w) {
  return [&w](const J& v, const std::string& where) {
    decodeObject(v, where, {{"moved", boolField(w.Moved)}, {"x", intField(w.X)}, {"y", intField(w.Y)}});
  };
}

// This table is the full list of accepted keys. Sections get lambdas that decode one level deeper
// under their own path. The setters write straight into `c`, so a throw half-way leaves it partly
// filled, and Unmarshal then returns an error in its place.
void decodeConfig(const J& root, Config& c) {
  auto& a = c.Account;
  auto& ws = c.WS;
  auto& l = c.Log;
  auto& au = c.Audio;
  auto& v = c.Video;
  auto& u = c.UI;
  auto& up = c.Update;
  decodeObject(
      root, "",
      {
          {"version", intField(c.Version)},
          {"account",
           [&](const J& j, const std::string& p) {
             decodeObject(j, p,
                          {{"enabled", boolField(a.Enabled)},
                           {"server", stringField(a.Server)},
                           {"port", intField(a.Port)},
                           {"expires", intField(a.Expires)},
                           {"ctiHeartbeat", intField(a.CTIHeartbeat)},
                           {"rport", boolField(a.RPort)},
                           {"stunEnabled", boolField(a.STUNEnabled)},
                           {"stunServer", stringField(a.STUNServer)},
                           {"proxy", stringField(a.Proxy)},
                           {"transport", stringField(a.Transport)},
                           {"tlsVerify", boolField(a.TLSVerify)},
                           {"srtp", stringField(a.SRTP)},
                           {"domain", stringField(a.Domain)},
                           {"publicIP", stringField(a.PublicIP)},
                           {"account", stringField(a.Account_)},
                           {"authUser", stringField(a.AuthUser)},
                           {"displayName", stringField(a.DisplayName)},
                           {"passwordEnc", stringField(a.PasswordEnc)},
                           {"passwordLabel", stringField(a.PasswordLabel)},
                           {"slaves", slavesField(a.Slaves)},
                           {"preferPrimary", boolField(a.PreferPrimary)}});
           }},
          {"ws",
           [&](const J& j, const std::string& p) {
             decodeObject(j, p,
                          {{"port", intField(ws.Port)},
                           {"allowRemote", boolField(ws.AllowRemote)},
                           {"allowedOrigins", stringsField(ws.AllowedOrigins)},
                           {"token", stringField(ws.Token)}});
           }},
          {"log",
           [&](const J& j, const std::string& p) {
             decodeObject(j, p,
                          {{"level", stringField(l.Level)},
                           {"dir", stringField(l.Dir)},
                           {"file", boolField(l.File)},
                           {"console", boolField(l.Console)},
                           {"sipTrace", boolField(l.SIPTrace)}});
           }},
          {"audio",
           [&](const J& j, const std::string& p) {
             std::vector<FieldDef> fields;
             ForEachAudioSetting(au, [&](const char* name, auto& field) { fields.push_back({name, setterOf(field)}); });
             decodeObject(j, p, fields);
           }},
          {"video",
           [&](const J& j, const std::string& p) {
             std::vector<FieldDef> fields;
             ForEachVideoSetting(v, [&](const char* name, auto& field) { fields.push_back({name, setterOf(field)}); });
             decodeObject(j, p, fields);
           }},
          {"ui",
           [&](const J& j, const std::string& p) {
             decodeObject(j, p,
                          {{"incomingAlwaysOnTop", boolField(u.IncomingAlwaysOnTop)},
                           {"callAlwaysOnTop", boolField(u.CallAlwaysOnTop)},
                           {"callPanel", placementField(u.CallPanel)},
                           {"videoWindow", placementField(u.VideoWindow)},
                           {"videoTopmost", boolField(u.VideoTopmost)},
                           {"localPreviewRotation", intField(u.LocalPreviewRotation)},
                           {"localPreviewMirror", boolField(u.LocalPreviewMirror)}});
           }},
          {"update",
           [&](const J& j, const std::string& p) {
             decodeObject(j, p,
                          {{"url", stringField(up.URL)},
                           {"appId", stringField(up.AppID)},
                           {"intervalMinutes", intField(up.IntervalMins)},
                           {"prerelease", boolField(up.Prerelease)}});
           }},
          {"autoStart", boolField(c.AutoStart)},
          {"recentDial", stringsField(c.RecentDial)},
      });
}

base::Error sysErr(std::string_view op, const fs::path& p, int err) {
  return base::Errorf("{} {}: {}", op, p.string(), std::strerror(err));
}

// Reads the whole file; errno-style failure in `err`.
base::Result<std::string> readAll(const fs::path& path, int& err) {
  // Kept apart from the error text, so that Load can tell an absent file (ENOENT) from one it
  // cannot read.
  err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return base::Fail(sysErr("open", path, err));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return base::Fail(sysErr("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Save uses one fixed temporary name per target, so two saves at once would write into the same
// file.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

// Encryption and decryption both take their label from here, so an empty one means the same
// default on each side. The result may refer into `a` and is valid only while `a` lives and stays
// unchanged.
const std::string& passwordLabel(const config::Account& a) {
  static const std::string def{kDefaultPasswordLabel};
  return a.PasswordLabel.empty() ? def : a.PasswordLabel;
}

}  // namespace

// ---------------------------------------------------------------------------

Config Default() { return Config{}; }

base::Result<Config> Load(const fs::path& path) {
  Config cfg = Default();

  int err = 0;
  auto data = readAll(path, err);
  if (!data) {
    // Only an absent file is replaced by defaults. An unreadable or malformed one gives an error
    // and stays as it is on disk, so the user's settings are not overwritten.
    if (err == ENOENT) {
      if (auto s = cfg.Save(path); !s) {
        return base::Fail(base::Wrapf(s.error(), "创建默认配置失败: {}", s.error().Message()));
      }
      return cfg;
    }
    return base::Fail(base::Wrapf(data.error(), "读取配置失败: {}", data.error().Message()));
  }

  return Unmarshal(*data);
}

base::Result<Config> Unmarshal(std::string_view text) {
  Config cfg = Default();
  J root;
  try {
    root = J::parse(text);
    // A document of just `null` passes and keeps the defaults; an array or a number at the top
    // level throws.
    decodeConfig(root, cfg);
  } catch (const J::exception& e) {
    auto cause = base::Error::New(e.what());
    return base::Fail(base::Wrapf(cause, "配置解析失败（JSON 格式错误）: {}", cause.Message()));
  } catch (const TypeError& e) {
    auto cause = base::Error::New(e.message);
    return base::Fail(base::Wrapf(cause, "配置解析失败（JSON 格式错误）: {}", cause.Message()));
  }

  // Keys matched above without regard to case; these two defaults apply
  // unless the exact key is present (older files lacked both sections).
  if (root.is_object() || root.is_null()) {
    if (!root.is_object() || !root.contains("autoStart")) cfg.AutoStart = true;
    if (!root.is_object() || !root.contains("update")) cfg.Update = UpdateConfig{};
  }

  auto& a = cfg.Account;
  if (a.PasswordLabel.empty()) a.PasswordLabel = std::string(kDefaultPasswordLabel);
  if (!a.PasswordEnc.empty()) {
    // A failed decryption does not fail the load. It leaves Password empty and PasswordEnc as
    // read, and since Save encrypts only a non-empty Password, the old ciphertext goes back to the
    // file until a new password is set.
    auto plain = decryptPassword(a.PasswordEnc, passwordLabel(a));
    if (plain) {
      a.Password = std::move(*plain);
    } else {
      // Logging is not up yet: the warning goes straight to standard error.
      std::string line = fmt::format("警告: 账户密码解密失败({})，请在设置中重新输入\n", plain.error().Message());
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }

  if (a.Port == 0) a.Port = 5060;
  if (a.Expires == 0) a.Expires = 300;
  if (a.STUNServer.empty()) a.STUNServer = std::string(kDefaultSTUNServer);
  a.Transport = NormalizeTransport(a.Transport);
  a.Slaves = a.NormalizeSlaves();
  // The allowed web origins in the form the console saves; anything else
  // ("null" of file pages, a path, another scheme) is never admitted.
  std::vector<std::string> origins;
  for (const auto& o : cfg.WS.AllowedOrigins) {
    auto n = NormalizeOrigin(o);
    if (!n) {
      std::string line = fmt::format("警告: 配置中的网页来源 {} 无效，已忽略（应写成 http(s)://主机[:端口]）\n", o);
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      continue;
    }
    // Compared in normalized form, so two spellings of one origin are kept once, at the place of
    // the first.
    if (std::find(origins.begin(), origins.end(), *n) == origins.end()) origins.push_back(std::move(*n));
  }
  cfg.WS.AllowedOrigins = std::move(origins);
  if (cfg.WS.Port == 0) cfg.WS.Port = kDefaultWSPort;
  if (cfg.Update.AppID.empty() || cfg.Update.AppID == "zuro-dad-eroza-no-ui") cfg.Update.AppID = std::string(kAppID);
  cfg.Update.IntervalMins = ClampUpdateIntervalMins(cfg.Update.IntervalMins);
  if (cfg.Log.Level.empty()) cfg.Log.Level = "info";
  // At least one output stays on: a document that turns both off gets the log file back.
  if (!cfg.Log.File && !cfg.Log.Console) cfg.Log.File = true;
  auto& v = cfg.Video;
  if (v.Width <= 0) v.Width = 640;
  if (v.Height <= 0) v.Height = 480;
  if (v.FPS <= 0) v.FPS = 25;
  // 512 is treated like an unset value, so a document that asks for 512 gets 1024, while 513 is
  // kept.
  if (v.BitrateKbps <= 0 || v.BitrateKbps == 512) v.BitrateKbps = 1024;
  cfg.UI.LocalPreviewRotation = NormalizeVideoRotation(cfg.UI.LocalPreviewRotation);
  return cfg;
}

base::Status Config::Save(const fs::path& path) {
  std::lock_guard lk(saveMutex());

  // An empty Password keeps the stored ciphertext. The new ciphertext goes into this object before
  // the file is written, so it stays there even if a later step fails.
  if (!Account.Password.empty()) {
    auto enc = encryptPassword(Account.Password, passwordLabel(Account));
    if (!enc) return base::Fail(base::Wrapf(enc.error(), "密码加密失败: {}", enc.error().Message()));
    Account.PasswordEnc = std::move(*enc);
  }

  fs::path dir = path.parent_path();
  if (auto s = platform::MkdirAll(dir, 0700); !s) {
    return base::Fail(base::Wrapf(s.error(), "创建配置目录失败: {}", s.error().Message()));
  }

  // Must follow the encryption, or the document would carry the old PasswordEnc.
  std::string text = Marshal(*this);

  fs::path tmp = path;
  // The temporary file lies in the target's directory, because rename can replace a file only
  // within one file system.
  tmp += ".tmp";
  // The mode counts only when the file is created here, and O_NOFOLLOW refuses a symbolic link
  // under this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(sysErr("open", tmp, errno));
  // errno is read first, since close and unlink may change it. The test on `fd` skips the close
  // for the steps that come after the descriptor was given up.
  auto fail = [&](std::string_view op, const fs::path& p) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(sysErr(op, p, e));
  };
  // A ".tmp" left from another writer may carry a wider mode.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", tmp);
  std::size_t off = 0;
  // write may take only part of the data, so the loop goes on from `off`: of 5000 bytes, 4096
  // accepted leave 904 for the next turn.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp);
    }
    off += static_cast<std::size_t>(n);
  }
  // Flush before the rename, so a crash never leaves an empty document.
  if (::fsync(fd) != 0) return fail("sync", tmp);
  int cfd = fd;
  // Cleared before close, because the descriptor must not be closed again even when close reports
  // an error.
  fd = -1;
  if (::close(cfd) != 0) return fail("close", tmp);
  // Replaces the target in one step, so a reader sees either the old document or the complete new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path);
  // Syncing the directory makes the rename itself last through a crash. This is a best effort: the
  // new document is already in place, so a failure here does not fail the save. A bare file name
  // has an empty parent, hence ".".
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------

bool UpdateConfig::Enabled() const { return !TrimSpace(URL).empty(); }

std::chrono::minutes UpdateConfig::Interval() const {
  // Clamped again, because IntervalMins can be set after Unmarshal has run.
  return std::chrono::minutes(ClampUpdateIntervalMins(IntervalMins));
}

int ClampUpdateIntervalMins(int minutes) {
  // 0 and negative values give 5, 1 to 1440 stay as they are, and 5000 gives 1440, which is one
  // day.
  if (minutes <= 0) return 5;
  if (minutes > 1440) return 1440;
  return minutes;
}

int NormalizeVideoRotation(int degrees) {
  // In C++ the sign of % follows the dividend, so 360 is added before the second %: -90 gives 270
  // and 450 gives 90. Angles that are not quarter turns, such as 45, give 0.
  int r = ((degrees % 360) + 360) % 360;
  return r % 90 == 0 ? r : 0;
}

base::Result<fs::path> ConfigDir() {
  auto base = platform::UserConfigDir();
  if (!base) return base::Fail(base.error());
  return *base / std::string(kAppID);
}

base::Result<fs::path> InstanceDir(int slot) {
  auto root = ConfigDir();
  if (!root) return base::Fail(root.error());
  // Slot 0 and below share the main directory, which is not created here; slot 3 gets instances/3
  // under it, created with mode 0700.
  if (slot <= 0) return *root;
  fs::path dir = *root / "instances" / std::to_string(slot);
  if (auto s = platform::MkdirAll(dir, 0700); !s) {
    return base::Fail(base::Wrapf(s.error(), "创建实例目录失败: {}", s.error().Message()));
  }
  return dir;
}

// Slots lie 10 ports apart: slot 2 gives kDefaultWSPort + 20, while 0 and negative slots give the
// default itself.
int SandboxWSPort(int slot) { return slot > 0 ? kDefaultWSPort + 10 * slot : kDefaultWSPort; }

}  // namespace config
