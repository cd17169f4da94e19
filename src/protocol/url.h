#pragma once
// Launch links: "sip://" and "sips://" URIs that carry a complete account.
//
//   sip[s]://[account[:password]@]server[:port][/path][?query][#fragment]
//
// The user part and the query are percent-decoded; query values are decoded
// as in HTML forms ("+" is a space). Query keys, compared exactly: account,
// password, transport, instance, listen, updatesite, slave (repeatable),
// preferprimary.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace protocol {

// One parsed launch link. Separate from the settings' account section, into
// which HandleLaunchArgs copies it.
struct Account {
  std::string Server;     // registrar host, IPv6 literals without brackets
  int Port = 5060;        // 5061 for "sips://"
  std::string Account_;   // SIP account name (a member cannot share the type's name)
  std::string Password;   // may be empty
  std::string Transport;  // "udp", "tcp" or "tls" ("tls" for "sips://")
  int Instance = 0;       // requested slot 1..99, else 0
  std::string UpdateSite;
  int Listen = 0;         // requested web-control port 1..65535, else 0
  std::vector<config::Slave> Slaves;  // link order; port 0 when absent or invalid
  bool PreferPrimary = false;
};

// Error texts of ParseSipURL (compared by identity). A URI the parser refuses
// gives "链接解析失败: <reason>" wrapping ErrURLParse.
const base::Error& ErrNotSipLink();   // "不是合法的 sip:// / sips:// 链接"
const base::Error& ErrURLParse();     // "链接解析失败"
const base::Error& ErrNoServer();     // "缺少服务器地址"
const base::Error& ErrNoAccount();    // "缺少账号（格式应为 ...）"

// The link inside one command-line argument: the argument from "sips://"
// (preferred wherever it occurs) or else "sip://" on, compared without case.
std::optional<std::string> SplitURL(std::string_view arg);

base::Result<Account> ParseSipURL(std::string_view link);

// One "slave" value "host[:port]" (IPv6 in brackets) → host and port (0 when
// absent or outside 1..65535).
std::pair<std::string, int> splitServerPort(std::string_view value);

// True when `site` is an absolute "https://" address with a host. Update sites
// from launch links must be https.
bool IsHTTPSURL(std::string_view site);

// The argument with the link's password removed (the user part's ":password"
// and every query pair whose key decodes to "password", also one whose value
// does not decode); other arguments unchanged. The other pairs stay as
// written, in order; a query left without pairs loses its '?'. Successors
// (restart, relocation) are started with these forms: the password is saved
// by then.
std::string StripPassword(std::string_view arg);

// Overwrites, in the process's own argument memory, every link password (user
// part and "password" query values) with '*', so that other local users
// cannot read it from the process table. Call after the arguments are copied
// and parsed. Returns how many passwords were overwritten.
int ScrubArgv(int argc, char** argv);

}  // namespace protocol
