#include "protocol/launch.h"

#include "config/normalize.h"
#include "logx/log.h"
#include "protocol/url.h"

namespace protocol {

namespace {

const base::Error& errLinkSiteNotHTTPS() {
  static const base::Error e = base::Error::New("链接里的更新站点必须是 https 地址");
  return e;
}

}  // namespace

config::Account AccountFromLink(const config::Account& current, const Account& link) {
  config::Account acc = current;
  acc.Enabled = true;
  acc.Server = link.Server;
  acc.Port = link.Port;
  acc.Transport = link.Transport;
  acc.Account_ = link.Account_;
  acc.AuthUser = link.Account_;
  acc.Slaves = link.Slaves;
  acc.PreferPrimary = link.PreferPrimary;
  if (!link.Password.empty()) {
    acc.Password = link.Password;
  } else if ((!current.Password.empty() || !current.PasswordEnc.empty()) && config::MovesOf(current, acc).places) {
    // Any web page can open a link: one that moves where the account's
    // requests go (a registrar, a backup, the account, the authentication
    // user) without a password of its own gets the account without the
    // stored one, switched off, so no digest of it reaches the new places.
    acc.Password.clear();
    acc.PasswordEnc.clear();
    acc.Enabled = false;
    logx::Warn("sip:// 链接更换了注册服务器、备用服务器、账号或认证用户而未提供密码：已清除保存的密码，账户未启用",
               {{"server", acc.Server}, {"account", acc.Account_}});
  }
  return acc;
}

void HandleLaunchArgs(const LaunchOps& ops, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    const auto link = SplitURL(arg);
    if (!link) continue;
    auto parsed = ParseSipURL(*link);
    if (!parsed) {
      logx::Warn("sip:// / sips:// 链接解析失败", {{"url", logx::MaskSecrets(*link)}, {"err", parsed.error()}});
      continue;
    }
    const Account& l = *parsed;
    logx::Info("协议拉起", {{"url", logx::MaskSecrets(*link)},
                            {"server", l.Server},
                            {"account", l.Account_},
                            {"transport", l.Transport}});
    if (auto st = ops.updateAccount(AccountFromLink(ops.account(), l)); !st) {
      logx::Error("应用 sip:// 配置失败", {{"err", st.error()}});
      continue;
    }
    if (l.UpdateSite.empty()) continue;
    if (!IsHTTPSURL(l.UpdateSite)) {
      logx::Warn("应用 sip:// 链接里的更新站点失败",
                 {{"url", logx::MaskSecrets(l.UpdateSite)}, {"err", errLinkSiteNotHTTPS()}});
    } else if (!ops.offerUpdateSite) {
      logx::Warn("无界面运行，忽略 sip:// 链接里的更新站点（须在桌面界面确认）",
                 {{"url", logx::MaskSecrets(l.UpdateSite)}});
    } else {
      logx::Info("sip:// 链接要求更改更新站点，等待用户确认", {{"url", logx::MaskSecrets(l.UpdateSite)}});
      ops.offerUpdateSite(l.UpdateSite);
    }
  }
}

}  // namespace protocol
