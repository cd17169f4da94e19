#include "protocol/launch.h"

#include "config/normalize.h"
#include "logx/log.h"
#include "protocol/url.h"

namespace protocol {

namespace {

std::string hostKey(std::string_view host) {
  std::string h = config::TrimSpace(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return h;
}

int effectivePort(int port, std::string_view transport) {
  return port > 0 ? port : config::DefaultPortForTransport(config::NormalizeTransport(transport));
}

bool sameRegistrar(const config::Account& stored, const Account& link) {
  return hostKey(stored.Server) == hostKey(link.Server) &&
         effectivePort(stored.Port, stored.Transport) == effectivePort(link.Port, link.Transport) &&
         config::TrimSpace(stored.Account_) == config::TrimSpace(link.Account_);
}

const base::Error& errLinkSiteNotHTTPS() {
  static const base::Error e = base::Error::New("链接里的更新站点必须是 https 地址");
  return e;
}

}  // namespace

config::Account AccountFromLink(const config::Account& current, const Account& link) {
  config::Account acc = current;
  const bool keepPassword = sameRegistrar(current, link);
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
  } else if (!keepPassword) {
    acc.Password.clear();
    acc.PasswordEnc.clear();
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
    base::Status st;
    if (!IsHTTPSURL(l.UpdateSite)) {
      st = base::Fail(errLinkSiteNotHTTPS());
    } else {
      config::UpdateConfig u = ops.updateConfig();
      u.URL = l.UpdateSite;
      st = ops.setUpdateConfig(u);
    }
    if (!st) {
      logx::Warn("应用 sip:// 链接里的更新站点失败", {{"url", logx::MaskSecrets(l.UpdateSite)}, {"err", st.error()}});
    }
  }
}

}  // namespace protocol
