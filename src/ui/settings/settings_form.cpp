/*
 * Turns the account settings section into editable text and back, and builds the widgets that
 * settings rows are made of. On the way out, `accountToForm` writes hosts, ports and registrar
 * lines in a shape that the parsers here can read again. On the way in, `accountFromForm` first
 * checks the typed text strictly and only then runs the lenient parsers, which replace a bad port
 * instead of reporting it. For the widgets, `formItem` pairs an entry that grows with its text
 * with a scroller that follows its cursor. The conversions share no state; the widgets rely on Qt
 * parents for ownership.
 */
#include "ui/settings/settings_form.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>

#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "base/host_port.h"
#include "config/normalize.h"
#include "ui/kit/icons.h"
#include "ui/kit/theme.h"

namespace ui {

namespace {

// A port: only decimal digits, 1-65535.
std::optional<int> portOf(std::string_view s) {
  // Five characters hold 65535, so the number always fits an int. Leading zeros count towards the
  // limit: "05060" reads as 5060, while "005060" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `from_chars` stops at the first character it can't use and still reports success, so "50a" is
  // caught only by comparing `end` with the end of the text.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// host and port split at the last colon, brackets allowed around the host;
// nothing when there is no port or an IPv6 address stands without brackets.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  const auto split = base::SplitHostPort(s);
  if (!split || !split->hasPort || split->port.find(':') != std::string_view::npos) return std::nullopt;
  // A colon left in an unbracketed host means a bare IPv6 address, whose last group would
  // otherwise be taken for a port. Callers then treat the whole text as a host.
  if (!split->bracketed && split->host.find(':') != std::string_view::npos) return std::nullopt;
  if (split->host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (split->port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(split->host), std::string(split->port)};
}

// A port typed after the host, when there is one, is a port.
bool portAsTyped(std::string_view text) {
  // Text that does not split passes, since it has no port to judge; "host:70000" splits and fails
  // on the range.
  auto split = splitHostPort(config::TrimSpace(text));
  return !split || portOf(split->second).has_value();
}

// Seconds as typed: nothing (the default) or a whole number above 0.
std::optional<int> secondsAsTyped(std::string_view text, int fallback) {
  const std::string t = config::TrimSpace(text);
  // Blank text means the default, which is why this is not the same result as a refusal: `nullopt`
  // is kept for text that is not a usable number.
  if (t.empty()) return fallback;
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Trailing characters ("12.5" stops at the dot), zero, negative numbers and values too large for
  // an int are all refused.
  if (ec != std::errc() || end != t.data() + t.size() || t.front() == '-' || v <= 0) return std::nullopt;
  return v;
}

// The first line (from 1) of the backup registrars whose port is not one.
int badSlaveLine(std::string_view text) {
  int line = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Moving `start` past the size ends the loop after the last line; `start == size` still counts
    // as one more, empty line, as after a final newline.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Blank lines are counted too, so the number in the message matches the line the user sees in
    // the field.
    ++line;
    // Only the part before the first ';' is checked, the same part `parseSlaves` reads as host and
    // port. Without a ';', `substr` takes the whole line.
    if (!portAsTyped(l.substr(0, l.find(';')))) return line;
  }
  return 0;
}

// A single-line entry whose minimum width follows what it shows.
class FormEntry : public QLineEdit {
 public:
  explicit FormEntry(QWidget* parent) : QLineEdit(parent) {
    // Layouts cache size hints, so each text change has to announce that the minimum width is a
    // new one.
    connect(this, &QLineEdit::textChanged, this, [this] { updateGeometry(); });
    connect(this, &QLineEdit::cursorPositionChanged, this, [this] {
      if (onCursor) onCursor(cursorX());
    });
  }
  QSize minimumSizeHint() const override {
    // The usual minimum is a floor: a short or empty text keeps the normal width, a longer one
    // widens the entry so that its text need not scroll inside it.
    QSize base = QLineEdit::minimumSizeHint();
    const QFontMetrics fm(font());
    // Measures the displayed text, not the stored one, so a masked password is as wide as its mask
    // characters.
    int w = fm.horizontalAdvance(displayText());
    // Frame, inner margins and the cursor.
    QMargins m = textMargins();
    w += m.left() + m.right() + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this) + 8;
    return {std::max(base.width(), w), QLineEdit::sizeHint().height()};
  }
  QSize sizeHint() const override { return minimumSizeHint(); }
  int cursorX() const {
    // The x of the cursor in the entry's own coordinates, measured from the text before it; the 4
    // pixels roughly allow for the left frame and margin.
    return QFontMetrics(font()).horizontalAdvance(displayText().left(cursorPosition())) + 4;
  }
  // Empty until `formItem` sets it, so an entry used outside a form row simply reports nothing.
  std::function<void(int)> onCursor;

 protected:
  void changeEvent(QEvent* e) override {
    QLineEdit::changeEvent(e);
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) updateGeometry();
  }
};

// The horizontal scroller of a form row: as high as its content, plus the
// scroll bar while one is shown.
class FormScroller : public QScrollArea {
 public:
  explicit FormScroller(QWidget* parent) : QScrollArea(parent) {
    // The content fills the row's width but is never made narrower than its minimum, so an entry
    // with long text overflows and brings up the horizontal bar.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);  // the row's control takes Tab, not its scroller
    // The bar's show and hide events change the row's height, and this object sees them only
    // through the filter.
    horizontalScrollBar()->installEventFilter(this);
  }
  QSize sizeHint() const override {
    const QWidget* c = widget();
    // The clamp respects a minimum, maximum or fixed height set on the content; a scroller without
    // content asks for no height.
    int h = c ? std::clamp(c->sizeHint().height(), c->minimumHeight(), c->maximumHeight()) : 0;
    if (horizontalScrollBar()->isVisible()) h += horizontalScrollBar()->sizeHint().height();
    return {40, h};
  }
  // The minimum equals the hint, so a crowded layout can't squeeze the row below its content and
  // bar. The small width of 40 lets the row shrink sideways and scroll instead.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == horizontalScrollBar() && (e->type() == QEvent::Show || e->type() == QEvent::Hide)) updateGeometry();
    // The base class must still get the event: `QScrollArea` uses this same filter to follow its
    // content's size.
    return QScrollArea::eventFilter(o, e);
  }
};

// The kit's icons, drawn for this program in a 24 x 24 box.
constexpr const char* kConfirmGlyph = "M9 16.2 L4.8 12 L3.4 13.4 L9 19 L21 7 L19.6 5.6 Z";
constexpr const char* kRefreshGlyph =
    "M12 4 A8 8 0 1 0 20 12 L18 12 A6 6 0 1 1 12 6 L12 8.5 L16.5 5 L12 1.5 Z";
constexpr const char* kFolderGlyph = "M3 5 L10 5 L12 7 L21 7 L21 19 L3 19 Z";
constexpr const char* kFolderOpenGlyph = "M3 5 L10 5 L12 7 L19 7 L19 10 L7 10 L3 18 Z M7.5 11.5 L22 11.5 L18 19 L3.5 19 Z";

}  // namespace

// ---- conversions ----

HostPort parseHostPort(std::string_view text, int defaultPort) {
  std::string t = config::TrimSpace(text);
  if (t.empty()) return {"", defaultPort};
  auto split = splitHostPort(t);
  // No usable port part: the whole trimmed text becomes the host, including any brackets or colons
  // in it.
  if (!split) return {t, defaultPort};
  // With default 5060, "host:5070" gives 5070 and "host:99999" gives 5060. The replacement is
  // silent, so callers that must report a bad port test the text with `portAsTyped` beforehand.
  return {split->first, portOf(split->second).value_or(defaultPort)};
}

std::vector<config::Slave> parseSlaves(std::string_view text) {
  std::vector<config::Slave> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string l = config::TrimSpace(line);
    if (l.empty()) continue;
    config::Slave s;
    std::string hostPart = l;
    // The first ';' ends the server part: "backup:5070;example.com" gives server "backup", port
    // 5070 and the domain from "example.com".
    if (auto semi = l.find(';'); semi != std::string::npos) {
      s.Domain = config::NormalizeDomain(l.substr(semi + 1));
      hostPart = config::TrimSpace(l.substr(0, semi));
    }
    // Zero is outside the valid range, so it can mark "no port" and `formatSlaves` knows to write
    // none.
    auto hp = parseHostPort(hostPart, 0);
    // A line such as ";example.com" names a domain but no server, so it is dropped.
    if (hp.host.empty()) continue;
    s.Server = hp.host;
    s.Port = hp.port;
    out.push_back(std::move(s));
  }
  return out;
}

std::string formatSlaves(const std::vector<config::Slave>& slaves) {
  std::string out;
  for (const auto& s : slaves) {
    if (!out.empty()) out += '\n';
    // An IPv6 server keeps its brackets when a port follows, so the line
    // reads back the same.
    bool v6 = s.Server.find(':') != std::string::npos;
    // Without a port an IPv6 server is written bare, and `parseHostPort` takes it back whole as
    // the host.
    if (s.Port > 0) out += v6 ? fmt::format("[{}]:{}", s.Server, s.Port) : fmt::format("{}:{}", s.Server, s.Port);
    else out += s.Server;
    if (!s.Domain.empty()) out += ";" + s.Domain;
  }
  return out;
}

std::string srtpLabelOfValue(std::string_view value) {
  std::string v = config::NormalizeSRTP(value);
  for (const auto& [label, stored] : kSRTPOptions)
    if (v == stored) return label;
  // Entry 1 is the "supported" option, the same fallback `srtpValueOfLabel` uses, so an unknown
  // value stays consistent in both directions.
  return kSRTPOptions[1].first;
}

std::string srtpValueOfLabel(std::string_view label) {
  for (const auto& [shown, stored] : kSRTPOptions)
    if (label == shown) return stored;
  return "supported";
}

std::string declaredIPValue(std::string_view text) { return config::NormalizePublicIP(text); }

AccountForm accountToForm(const config::Account& a) {
  AccountForm f;
  f.enabled = a.Enabled;
  f.rport = a.RPort;
  // An IPv6 server is written in brackets, so that saving the form again
  // splits it at its port; no server shows an empty field.
  if (a.Server.empty())
    f.server.clear();
  else if (a.Server.find(':') != std::string::npos)
    f.server = fmt::format("[{}]:{}", a.Server, a.Port);
  else
    f.server = fmt::format("{}:{}", a.Server, a.Port);
  f.expires = std::to_string(a.Expires);
  // Zero or less is shown as 20, the value `accountFromForm` also uses for a blank field.
  f.heartbeat = a.CTIHeartbeat <= 0 ? "20" : std::to_string(a.CTIHeartbeat);
  f.proxy = a.Proxy;
  f.stun = a.STUNEnabled;
  f.stunServer = a.STUNServer.empty() ? std::string(config::kDefaultSTUNServer) : a.STUNServer;
  f.transport = config::NormalizeTransport(a.Transport);
  f.tlsVerify = a.TLSVerify;
  f.srtp = srtpLabelOfValue(a.SRTP);
  f.domain = a.Domain;
  f.slaves = formatSlaves(a.Slaves);
  f.preferPrimary = a.PreferPrimary;
  f.publicIP = config::NormalizePublicIP(a.PublicIP);
  f.account = a.Account_;
  f.authUser = a.AuthUser;
  f.password = a.Password;
  f.displayName = a.DisplayName;
  return f;
}

// The checks run in sequence and the first failure returns its message, so one problem is reported
// at a time and the caller never gets a half-filled account.
std::expected<config::Account, std::string> accountFromForm(const AccountForm& f, const config::Account& stored) {
  // Nothing is saved other than typed: a port or a number of seconds that
  // is not one is refused, naming its field.
  const int defaultPort = config::DefaultPortForTransport(config::NormalizeTransport(f.transport));
  // Has to come before `parseHostPort`, which would turn a mistyped port into the transport's
  // default without a word.
  if (!portAsTyped(f.server))
    return std::unexpected(
        fmt::format("「SIP服务器」的端口须是 1–65535 的整数，或省略端口（默认 {}）", defaultPort));
  HostPort hp = parseHostPort(f.server, defaultPort);
  auto expires = secondsAsTyped(f.expires, 300);
  if (!expires) return std::unexpected(std::string("「注册到期时间（秒）」须是大于 0 的整数，或留空（默认 300）"));
  // The declared IP: an address, or empty for automatic.
  std::string declared = declaredIPValue(f.publicIP);
  // An empty result is ambiguous: nothing typed, or no valid IP. Looking at the typed text again
  // separates the two.
  if (!config::TrimSpace(f.publicIP).empty() && declared.empty())
    return std::unexpected(fmt::format("「声明 IP」请填合法 IP（如 {}），或留空表示自动", kExampleServer));
  auto heartbeat = secondsAsTyped(f.heartbeat, 20);
  if (!heartbeat) return std::unexpected(std::string("「CTI 心跳间隔（秒）」须是大于 0 的整数，或留空（默认 20）"));
  // Zero means no bad line. After this check, a port of 0 from `parseSlaves` can only mean that
  // none was typed.
  if (int line = badSlaveLine(f.slaves))
    return std::unexpected(
        fmt::format("「备用服务器（多注册）」第 {} 行的端口须是 1–65535 的整数，或省略端口", line));
  // The account as typed.
  config::Account a;
  a.PasswordLabel = stored.PasswordLabel;  // the form does not show it; the stored key stays readable
  a.Enabled = f.enabled;
  a.Server = hp.host;
  a.Port = hp.port;
  a.Expires = *expires;
  a.CTIHeartbeat = *heartbeat;
  a.RPort = f.rport;
  a.STUNEnabled = f.stun;
  a.STUNServer = f.stunServer;
  a.Proxy = f.proxy;
  a.Transport = config::NormalizeTransport(f.transport);
  a.TLSVerify = f.tlsVerify;
  a.SRTP = config::NormalizeSRTP(srtpValueOfLabel(f.srtp));
  a.Domain = config::NormalizeDomain(f.domain);
  a.PublicIP = declared;
  a.Account_ = f.account;
  a.AuthUser = f.authUser;
  a.DisplayName = f.displayName;
  a.Password = f.password;
  a.PasswordEnc.clear();
  a.Slaves = parseSlaves(f.slaves);
  a.PreferPrimary = f.preferPrimary;
  // Server and account name are required only when enabling, so an unfinished account can be
  // stored while it is switched off.
  if (a.Enabled && (a.Server.empty() || f.account.empty())) return std::unexpected(std::string("启用账户需填写服务器与账号"));
  return a;
}

// ---- widgets ----

QWidget* formItem(const QString& label, QWidget* content, QWidget* parent) {
  auto* item = new QWidget(parent);
  auto* box = new QVBoxLayout(item);
  int pad = themeSize("padding");
  box->setContentsMargins(pad, pad, pad, pad);
  box->setSpacing(pad);
  auto* text = new QLabel(label, item);
  box->addWidget(text);
  auto* scroller = new FormScroller(item);
  // The scroller takes ownership of `content`, whatever parent it had before, so deleting the
  // returned item deletes the whole row.
  scroller->setWidget(content);
  // `FormEntry` declares no Qt meta-object, so `qobject_cast` couldn't tell it from a plain
  // `QLineEdit`. Other content gets no cursor tracking.
  if (auto* entry = dynamic_cast<FormEntry*>(content))
    entry->onCursor = [scroller](int x) { scroller->ensureVisible(x, 0, 16, 0); };
  box->addWidget(scroller);
  return item;
}

// Callers see a plain `QLineEdit`; `formItem` recovers the real type to attach the cursor
// callback.
QLineEdit* newFormEntry(QWidget* parent) { return new FormEntry(parent); }

QLabel* settingsTitle(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

QLabel* settingsNote(const QString& text, bool italic, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (italic) {
    QFont f = l->font();
    f.setItalic(true);
    l->setFont(f);
  }
  return l;
}

QPushButton* settingsButton(const QString& text, std::string_view icon, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  const char* glyph = icon == "confirm"      ? kConfirmGlyph
                      : icon == "refresh"    ? kRefreshGlyph
                      : icon == "folder"     ? kFolderGlyph
                      : icon == "folderOpen" ? kFolderOpenGlyph
                                             : nullptr;
  // An unknown name leaves `glyph` null and the button shows text only. The colour is read here,
  // when the button is made.
  if (glyph) {
    b->setIcon(toQIcon(svgGlyph(std::string(icon), glyph, themeColor("foreground"))));
    b->setIconSize(QSize(16, 16));
  }
  return b;
}

bool selectOption(QComboBox* select, const QString& text) {
  int i = select->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  // `findText` gives -1 when nothing matches; passing that on to `setCurrentIndex` would clear the
  // selection.
  if (i < 0) return false;
  // Moving to a different index emits the combo box's change signals, so connected handlers run as
  // they would for a user's choice.
  select->setCurrentIndex(i);
  return true;
}

}  // namespace ui
