#pragma once
// Applying launch links to the running phone.
//
// HandleLaunchArgs runs on the main thread for the process's own link and on
// a task of its own for every forwarded argument list, so two may run at
// once; it changes settings only through the App's operations, which take
// the App's lock.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "protocol/url.h"

namespace protocol {

// The App operations a link needs.
struct LaunchOps {
  // A copy of the current account section, password included.
  std::function<config::Account()> account;
  // Saves the account, publishes the change and registers it.
  std::function<base::Status(const config::Account&)> updateAccount;
  // A copy of the update section.
  std::function<config::UpdateConfig()> updateConfig;
  // Validates, stores, saves and applies the update section.
  std::function<base::Status(const config::UpdateConfig&)> setUpdateConfig;
};

// Builds LaunchOps over an App-like object offering AccountSettings(),
// UpdateAccount(account), UpdateConfig() and SetUpdateConfig(url, appId,
// intervalMinutes, prerelease). The object must outlive the ops.
template <class AppT>
LaunchOps OpsFor(AppT& app) {
  LaunchOps ops;
  ops.account = [&app] { return app.AccountSettings(); };
  ops.updateAccount = [&app](const config::Account& a) { return app.UpdateAccount(a); };
  ops.updateConfig = [&app] { return app.UpdateConfig(); };
  ops.setUpdateConfig = [&app](const config::UpdateConfig& u) {
    return app.SetUpdateConfig(u.URL, u.AppID, u.IntervalMins, u.Prerelease);
  };
  return ops;
}

// The account settings a link turns `current` into: enabled, the link's
// registrar, account (also as digest user), backup registrars (replacing
// the configured ones) and prefer-primary switch; every other setting stays.
// A link without a password keeps the stored one only when it names the
// stored registrar (host and effective port) and account; otherwise the
// password is cleared, so that it is never sent to another server.
config::Account AccountFromLink(const config::Account& current, const Account& link);

// Applies every link found in `args`, in order. Failures are logged; an
// update site from a link is taken only when it is https.
void HandleLaunchArgs(const LaunchOps& ops, const std::vector<std::string>& args);

}  // namespace protocol
