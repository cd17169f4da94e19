// The account section of the settings page: registrars, transport, media
// encryption, NAT and display rows. Nothing of it reaches the App or the
// settings file before "保存并注册", which hands the whole section over in
// one call; only the transport (TLS rows shown or hidden), the rport switch
// (passed to the SIP stack) and the STUN switch act at once.


#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "base/executor.h"
#include "config/config.h"
#include "config/normalize.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "platform/net.h"
#include "ui/kit/common.h"
#include "ui/settings/settings_form.h"
#include "ui/settings/settings_page.h"

namespace ui {

using namespace detail;

namespace {

// Both helpers convert as UTF-8, which is what fromStdString and toStdString use, so Chinese text
// survives the trip between the widgets and the std::string fields of AccountForm.
QString s2q(const std::string& s) { return QString::fromStdString(s); }
std::string q2s(const QString& s) { return s.toStdString(); }

}  // namespace

// Builds the rows in the order they are shown and leaves them blank; loadAccountIntoForm fills
// them from the stored account. The widgets are children of the section widget, which is also the
// context of the connections below, so the handlers go when the section is destroyed.
void SettingsPage::buildAccountSection() {
  QVBoxLayout* box = settingsSection(SettingsSection::Account);
  QWidget* sec = box->parentWidget();
  // The hint is placeholder text, not a value: an expiry row that shows "300" but was not typed in
  // is read back by readAccountForm as an empty string.
  auto entry = [sec](const std::string& hint) {
    QLineEdit* e = newFormEntry(sec);
    e->setPlaceholderText(s2q(hint));
    return e;
  };
  // S1
  accEnabled_ = new QCheckBox("启用账户", sec);
  box->addWidget(accEnabled_);
  // S2-S6
  accServerAddr_ = entry(fmt::format("SIP 服务器，如 {}:15060（端口可省略，默认 5060）", kExampleServer));
  box->addWidget(formItem("SIP服务器", accServerAddr_, sec));
  accProxy_ = entry(fmt::format("出站代理（可选），如 {}:5060", kExampleProxy));
  box->addWidget(formItem("代理服务器", accProxy_, sec));
  accDomain_ = entry("可选，留空用 SIP 服务器地址");
  box->addWidget(formItem("域名", accDomain_, sec));
  accSlaves_ = new QPlainTextEdit(sec);
  accSlaves_->setLineWrapMode(QPlainTextEdit::NoWrap);
  accSlaves_->setTabChangesFocus(true);  // Tab moves on, as in every other field
  accSlaves_->setPlaceholderText(s2q(fmt::format("每行一个：服务器[:端口][;域名]\n如 192.168.1.11\n192.168.1.12:5061\n"
                                                 "192.168.1.13;{}",
                                                 kExampleDomain)));
  // Room for four lines of the current font plus 16 pixels; at a line spacing of 17 that is 84
  // pixels. Further lines scroll.
  accSlaves_->setFixedHeight(accSlaves_->fontMetrics().lineSpacing() * 4 + 16);
  // A border of its own, drawn inside the box: the style's frame loses its
  // right and bottom lines at a fractional scale (1.5).
  accSlaves_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid palette(mid); border-radius: 3px;"
                                           " background: palette(base); }"));
  box->addWidget(formItem("备用服务器（多注册）", accSlaves_, sec));
  accPreferPrimary_ = new QCheckBox("优先使用主节点", sec);
  box->addWidget(accPreferPrimary_);
  // S7-S9
  accTransport_ = new QComboBox(sec);
  accTransport_->setPlaceholderText("(Select one)");
  for (const char* t : kTransportOptions) accTransport_->addItem(t);
  // Index -1 leaves the select on its placeholder whatever adding the options did to the
  // selection. readAccountForm turns that state into an empty string.
  accTransport_->setCurrentIndex(-1);
  box->addWidget(formItem("传输", accTransport_, sec));
  tlsVerifyCheck_ = new QCheckBox("校验服务器证书（自签证书请勿勾选）", sec);
  box->addWidget(tlsVerifyCheck_);
  tlsNote_ = settingsNote("SIPS 只加密信令", true, sec);
  box->addWidget(tlsNote_);
  // S10, S11
  accSRTP_ = new QComboBox(sec);
  accSRTP_->setPlaceholderText("(Select one)");
  // The select and AccountForm both work with the label, so the option's value is not needed here.
  for (const auto& [label, value] : kSRTPOptions) accSRTP_->addItem(label);
  accSRTP_->setCurrentIndex(-1);
  box->addWidget(formItem("媒体加密", accSRTP_, sec));
  srtpNote_ = settingsNote(
      "媒体加密（SRTP）：\n关闭 = 不加密\n支持 = 对端要求才配合（默认）\n建议 = 主动建议，不强制\n"
      "必要 = 对端不支持则拒接\n覆盖声音/视频/按键音\n密钥随信令传，建议配 TLS",
      true, sec);
  box->addWidget(srtpNote_);
  // S12-S17
  accAccount_ = entry("账号");
  box->addWidget(formItem("账号", accAccount_, sec));
  accAuthUser_ = entry("认证 ID（留空同账号）");
  box->addWidget(formItem("认证 ID", accAuthUser_, sec));
  accPassword_ = entry("密码");
  accPassword_->setEchoMode(QLineEdit::Password);
  box->addWidget(formItem("密码", accPassword_, sec));
  accDisplay_ = entry("显示名（可选）");
  box->addWidget(formItem("显示名", accDisplay_, sec));
  accExpires_ = entry("300");
  box->addWidget(formItem("注册到期时间（秒）", accExpires_, sec));
  accCTIHeartbeat_ = entry("20");
  box->addWidget(formItem("CTI 心跳间隔（秒）", accCTIHeartbeat_, sec));
  // S18-S21
  rportCheck_ = new QCheckBox("启用 rport（NAT 穿透）", sec);
  box->addWidget(rportCheck_);
  accIPSelect_ = new QComboBox(sec);
  accIPSelect_->setEditable(true);
  // A typed address stays in the edit line as the current text and is not added to the list of the
  // machine's own addresses.
  accIPSelect_->setInsertPolicy(QComboBox::NoInsert);
  // The machine's addresses, read once.
  for (const auto& ip : platform::LocalIPv4s()) accIPSelect_->addItem(s2q(ip));
  // Both the index and the edit text are cleared, or the first local address could stand there as
  // if the user had chosen it; an empty row is what the placeholder describes as automatic.
  accIPSelect_->setCurrentIndex(-1);
  accIPSelect_->setEditText("");
  accIPSelect_->lineEdit()->setPlaceholderText("不填时自动（STUN/本机出口 IP）");
  box->addWidget(formItem("声明 IP（Via/Contact/SDP）", accIPSelect_, sec));
  accStunCheck_ = new QCheckBox("启用 STUN（NAT 公网地址探测）", sec);
  box->addWidget(accStunCheck_);
  accStunServer_ = entry(std::string(config::kDefaultSTUNServer));
  box->addWidget(formItem("STUN 服务器", accStunServer_, sec));
  // S22
  accSaveBtn_ = settingsButton("保存并注册", "confirm", sec);
  accSaveBtn_->setObjectName("accSaveBtn");
  box->addWidget(accSaveBtn_);

  // The immediate handlers; none acts while a form is being filled.
  QObject::connect(accTransport_, &QComboBox::currentTextChanged, sec, [this](const QString& t) {
    if (loadingForm_) return;
    updateTLSRow(q2s(t));
  });
  // toggled also fires when code sets the box. Without the loadingForm_ test, filling the form
  // would pass the stored value to the SIP stack again. A failure is logged and the box stays as
  // the user set it.
  QObject::connect(rportCheck_, &QCheckBox::toggled, sec, [this](bool on) {
    if (loadingForm_ || !svc_.app()) return;
    if (auto st = svc_.app()->SetRPort(on); !st) logx::Warn("切换 rport 失败", {{"err", st.error()}});
  });
  QObject::connect(accStunCheck_, &QCheckBox::toggled, sec, [this](bool on) {
    if (loadingForm_) return;
    accStunServer_->setEnabled(on);
  });
  QObject::connect(accSaveBtn_, &QPushButton::clicked, sec, [this] { saveAccount(); });
}

// Takes the widgets' contents as they stand, without trimming or checking; accountFromForm does
// the conversion and reports what it cannot accept. Needs the section to be built, since the
// pointers are used untested.
AccountForm SettingsPage::readAccountForm() const {
  AccountForm f;
  f.enabled = accEnabled_->isChecked();
  f.server = q2s(accServerAddr_->text());
  f.proxy = q2s(accProxy_->text());
  f.domain = q2s(accDomain_->text());
  f.slaves = q2s(accSlaves_->toPlainText());
  f.preferPrimary = accPreferPrimary_->isChecked();
  f.transport = accTransport_->currentIndex() < 0 ? "" : q2s(accTransport_->currentText());
  f.tlsVerify = tlsVerifyCheck_->isChecked();
  f.srtp = accSRTP_->currentIndex() < 0 ? "" : q2s(accSRTP_->currentText());
  f.account = q2s(accAccount_->text());
  f.authUser = q2s(accAuthUser_->text());
  f.password = q2s(accPassword_->text());
  f.displayName = q2s(accDisplay_->text());
  f.expires = q2s(accExpires_->text());
  f.heartbeat = q2s(accCTIHeartbeat_->text());
  f.rport = rportCheck_->isChecked();
  // The select is editable, so its current text is the edit line: a typed address is read as well
  // as one picked from the list, and the index plays no part.
  f.publicIP = q2s(accIPSelect_->currentText());
  f.stun = accStunCheck_->isChecked();
  f.stunServer = q2s(accStunServer_->text());
  return f;
}

// Expects the caller to have set loadingForm_: setting the rport box or the transport would
// otherwise run their handlers as if the user had acted.
void SettingsPage::writeAccountForm(const AccountForm& f) {
  accEnabled_->setChecked(f.enabled);
  rportCheck_->setChecked(f.rport);
  accServerAddr_->setText(s2q(f.server));
  accExpires_->setText(s2q(f.expires));
  accCTIHeartbeat_->setText(s2q(f.heartbeat));
  accProxy_->setText(s2q(f.proxy));
  accStunCheck_->setChecked(f.stun);
  accStunServer_->setText(s2q(f.stunServer));
  // Set here directly because the box's own handler does nothing during a fill, and emits nothing
  // anyway when the stored value equals the one already shown.
  accStunServer_->setEnabled(f.stun);
  selectOption(accTransport_, s2q(f.transport));
  tlsVerifyCheck_->setChecked(f.tlsVerify);
  selectOption(accSRTP_, s2q(f.srtp));
  accDomain_->setText(s2q(f.domain));
  accSlaves_->setPlainText(s2q(f.slaves));
  accPreferPrimary_->setChecked(f.preferPrimary);
  accIPSelect_->setEditText(s2q(f.publicIP));
  accAccount_->setText(s2q(f.account));
  accAuthUser_->setText(s2q(f.authUser));
  accPassword_->setText(s2q(f.password));
  accDisplay_->setText(s2q(f.displayName));
}

// Replaces whatever the form holds, unsaved edits included, with the stored account. accEnabled_
// is the first widget buildAccountSection makes, so a null pointer there means that there is no
// form to fill yet.
void SettingsPage::loadAccountIntoForm() {
  if (!accEnabled_ || !svc_.app()) return;
  loadingForm_ = true;
  // A copy taken under the App's lock: web requests change the same record.
  config::Account acc = svc_.app()->AccountSettings();
  writeAccountForm(accountToForm(acc));
  // The transport handler was muted while the form was filled, so the TLS rows have to be brought
  // into line by hand.
  updateTLSRow(acc.Transport);
  loadingForm_ = false;
}

// Changes the one box and leaves the other rows alone, so edits in progress survive.
// buildAccountSection connects no handler to this box, so no loadingForm_ guard is needed.
void SettingsPage::syncAccountEnabled() {
  if (accEnabled_ && svc_.app()) accEnabled_->setChecked(svc_.app()->AccountEnabled());
}

// Compares the normalised name, so callers may pass the select's text or the stored value. A
// hidden certificate box keeps its tick, and readAccountForm still reads it.
void SettingsPage::updateTLSRow(const std::string& transport) {
  bool tls = config::NormalizeTransport(transport) == "tls";
  if (tlsVerifyCheck_) tlsVerifyCheck_->setVisible(tls);
  if (tlsNote_) tlsNote_->setVisible(tls);
}

// Runs on the UI thread. The current account goes into accountFromForm beside the form's text; if
// the form is refused, the reason is shown and nothing is saved.
void SettingsPage::saveAccount() {
  if (!accEnabled_ || !svc_.app()) return;
  auto acc = accountFromForm(readAccountForm(), svc_.app()->AccountSettings());
  if (!acc) {
    notices_.showInfo("提示", acc.error());
    return;
  }
  // UpdateAccount saves, publishes "system.config" (which fills this form
  // again) and registers, or unregisters a disabled account, which waits for
  // the registrars: a task does it, and the button waits for the outcome.
  if (!settingsTasks_) settingsTasks_ = std::make_unique<base::TaskGroup>("gui-settings");
  // Disabled before the task starts, so a second click cannot begin another save while this one is
  // waiting. accountSaved enables it again.
  accSaveBtn_->setEnabled(false);
  auto core = svc_.core;
  // The task gets its own copies of the core handle and the account and leaves the widgets alone;
  // the outcome goes back through posts_. The account is copied, not moved, because the fallback
  // below still needs *acc.
  bool spawned = settingsTasks_->Spawn([this, core, account = *acc](std::stop_token) {
    auto st = core->UpdateAccount(account);
    posts_.post([this, st] { accountSaved(st); });
  });
  // If the group takes no more tasks, the save runs on this thread instead. It may block for a
  // while, but the outcome still reaches accountSaved and the button does not stay disabled.
  if (!spawned) accountSaved(svc_.app()->UpdateAccount(*acc));
}

// Common end of both paths of saveAccount. The button is enabled before the status is looked at,
// so a failed save can be tried again.
void SettingsPage::accountSaved(const base::Status& st) {
  if (accSaveBtn_) accSaveBtn_->setEnabled(true);
  if (!st) {
    notices_.showError(st.error());
    return;
  }
  notices_.showInfo("已保存", "账户配置已保存，正在注册...");
}

SettingsPage::AccountWidgets SettingsPage::accountWidgets() const {
  // The pointers are matched to the members of AccountWidgets by position, so a new row has to be
  // added at the same place in both. They point to widgets the section owns.
  return {accEnabled_,     accServerAddr_, accProxy_,     accDomain_,      accSlaves_,    accPreferPrimary_,
          accTransport_,   tlsVerifyCheck_, tlsNote_,     accSRTP_,        srtpNote_,     accAccount_,
          accAuthUser_,    accPassword_,   accDisplay_,   accExpires_,     accCTIHeartbeat_, rportCheck_,
          accIPSelect_,    accStunCheck_,  accStunServer_, accSaveBtn_};
}

}  // namespace ui
