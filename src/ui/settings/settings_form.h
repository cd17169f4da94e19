#pragma once
// The settings page's kit: the form building blocks every settings row and
// the contact edit dialog use (`formItem`, `newFormEntry`, titles, notes,
// icon buttons, exact option selection), and the account section's texts as
// pure functions: the host and port of an entry, the backup-registrar lines,
// the SRTP labels, and the whole account form read into a settings section
// (with the message that refuses it) or filled from one. UI thread only for
// the widgets; the conversions run anywhere.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>

#include "config/config.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ui {

// ---- conversions ----

struct HostPort {
  std::string host;
  int port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// "host", "host:port" or "[v6]:port", trimmed; a port outside 1-65535 or not
// a number, or none, gives defaultPort.
HostPort parseHostPort(std::string_view text, int defaultPort);
// One registrar per line: server[:port][;domain]; blank lines and lines
// without a server are dropped, the order kept. Port 0: none given.
std::vector<config::Slave> parseSlaves(std::string_view text);
std::string formatSlaves(const std::vector<config::Slave>& slaves);

// The media-encryption select: labels shown, values stored, in option order.
inline constexpr std::array<std::pair<const char*, const char*>, 4> kSRTPOptions{{
    {"关闭", "off"}, {"支持（默认）", "supported"}, {"建议", "preferred"}, {"必要", "required"}}};
inline constexpr std::array<const char*, 3> kTransportOptions{"udp", "tcp", "tls"};
// The label of a stored value (any letter case); "支持（默认）" for others.
std::string srtpLabelOfValue(std::string_view value);
// The value of an exact label; "supported" for anything else.
std::string srtpValueOfLabel(std::string_view label);

// Example addresses of the hints and messages (private ones).
inline constexpr const char* kExampleServer = "192.168.1.10";
inline constexpr const char* kExampleProxy = "192.168.1.20";
inline constexpr const char* kExampleDomain = "sip.example.com";

// What the account section's widgets hold, as text and switches.
struct AccountForm {
  bool enabled = false;    // S1
  std::string server;      // S2 "host:port"
  std::string proxy;       // S3
  std::string domain;      // S4
  std::string slaves;      // S5, one registrar per line
  bool preferPrimary = false;  // S6
  std::string transport;   // S7 selection (empty: none)
  bool tlsVerify = false;  // S8
  std::string srtp;        // S10 selection, a label (empty: none)
  std::string account;     // S12
  std::string authUser;    // S13
  std::string password;    // S14
  std::string displayName; // S15
  std::string expires;     // S16
  std::string heartbeat;   // S17
  bool rport = false;      // S18
  std::string publicIP;    // S19
  bool stun = false;       // S20
  std::string stunServer;  // S21

  friend bool operator==(const AccountForm&, const AccountForm&) = default;
};

// The form as the settings show it (a copy of the account section).
AccountForm accountToForm(const config::Account& acc);
// The complete account section of the form, or the text of the dialog that
// refuses it (nothing is saved then). The stored encrypted password is left
// empty: the settings save derives it from the password; the password key's
// label, which the form does not show, is kept from `stored`.
std::expected<config::Account, std::string> accountFromForm(const AccountForm& form, const config::Account& stored);
// The declared address of S19: canonical, or empty when it is none.
std::string declaredIPValue(std::string_view text);

// ---- widgets ----

// A form row: the label, and under it `content` inside a scroller that
// scrolls horizontally only (an entry's cursor is kept in view).
QWidget* formItem(const QString& label, QWidget* content, QWidget* parent = nullptr);
// A single-line entry that does not scroll its own text: its minimum width
// follows the text, so the scroller of formItem scrolls instead.
QLineEdit* newFormEntry(QWidget* parent = nullptr);
// A section title: a bold label.
QLabel* settingsTitle(const QString& text, QWidget* parent = nullptr);
// A word-wrapped label, italic when asked.
QLabel* settingsNote(const QString& text, bool italic, QWidget* parent = nullptr);
// A toolkit button with one of the kit's icons: "confirm", "refresh",
// "folderOpen", "folder" (anything else: no icon), in the theme's
// foreground colour.
QPushButton* settingsButton(const QString& text, std::string_view icon, QWidget* parent = nullptr);
// Selects the option whose text is exactly `text`; otherwise the selection
// stays as it was. True when the option exists.
bool selectOption(QComboBox* select, const QString& text);

}  // namespace ui
