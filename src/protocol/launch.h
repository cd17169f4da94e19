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
  // Hands an https update site named by a link to whoever asks the user
  // (the desktop GUI), which changes the site only on the user's yes; must
  // not wait for the answer. Absent: nobody can ask, and the site is
  // ignored with a warning.
  std::function<void(const std::string& site)> offerUpdateSite;
};

// Builds LaunchOps over an App-like object offering AccountSettings() and
// UpdateAccount(account); no offerUpdateSite. The object must outlive the
// ops.
template <class AppT>
LaunchOps OpsFor(AppT& app) {
  LaunchOps ops;
  ops.account = [&app] { return app.AccountSettings(); };
  ops.updateAccount = [&app](const config::Account& a) { return app.UpdateAccount(a); };
  return ops;
}

// The account settings a link turns `current` into: enabled, the link's
// registrar, account (also as digest user), backup registrars (replacing
// the configured ones) and prefer-primary switch; every other setting stays.
// A link without a password keeps the stored one only when it names the
// stored registrar (transport, host and effective port) and account;
// otherwise the password is cleared, so that it is never sent to another
// server.
config::Account AccountFromLink(const config::Account& current, const Account& link);

// Applies every link found in `args`, in order. Failures are logged. A
// link's update site never changes the site by itself (any web page can
// open a link): an https one is offered to offerUpdateSite, any other is
// refused.
void HandleLaunchArgs(const LaunchOps& ops, const std::vector<std::string>& args);

}  // namespace protocol
