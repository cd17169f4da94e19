#pragma once
// The registration of the account with its primary and every backup
// registrar at once (register.cpp), and what keeps it alive (nat.cpp): the
// connection keepalives to TCP/TLS registrars, the UDP listener's mapping
// keepalive, the network watcher and STUN.
//
// The Phone owns one Registration. It holds the current account, its
// registrar list, the answering registrar addresses, the STUN address and
// each registrar's last result, and chooses the registrar for calls and
// control messages. What it needs of the Phone (the stack, the Contact, the
// settings of an account taking effect) it reaches through the hooks of
// RegistrationEnv, so it takes none of the Phone's locks itself.
//
// Threads and locks: mu_ guards the account, the registration's cancel and
// re-register queue and the UDP keepalive's kick; resultsMu_ guards the
// results and the Contacts the registrars hold. Both are leaf locks, held
// only for a few reads and writes and never together (the registrar choice
// takes mu_ and then, after releasing it, resultsMu_; recording a result the
// other way round), never while a hook, the sink or the stack runs. The
// registration loops, keepalives and watchers are long-lived tasks of the
// Registration's own group, waiting on their context.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "config/config.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "sipstack/digest.h"
#include "sipstack/ua.h"

namespace sip {

struct Tuning;

struct RegistrationEnv {
  std::shared_ptr<core::EventSink> sink;
  // "zuro-dad-eroza v..." for the User-Agent header.
  std::string userAgent;
  // The stack: its transport for the keepalives, its client for the
  // REGISTERs, its server's Allow list.
  std::shared_ptr<sipstack::UserAgent> ua;
  std::shared_ptr<sipstack::Client> client;
  std::shared_ptr<sipstack::Server> server;
  // The registration's timing and the watcher's clock and probe.
  const Tuning* tuning = nullptr;
  // The Contact a REGISTER to the registrar carries now.
  std::function<sipstack::Uri(const config::Account& registrar)> contact;
  // A new account's settings for the stack and the listeners, once it is
  // stored and before its loops start.
  std::function<void(const config::Account& account)> apply;
};

class Registration {
 public:
  explicit Registration(RegistrationEnv env);
  // Closes without a time bound.
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Reasons for an immediate REGISTER, capacity 1: a reason offered while
  // one waits is dropped; each reason is taken by exactly one loop.
  class reregQueue {
   public:
    bool TryPush(std::string reason);
    // Waits for a reason, the end of `ctx` or `timeout`; a reason when one came.
    std::optional<std::string> Wait(const base::ContextPtr& ctx, std::chrono::milliseconds timeout);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> reason_;  // guarded by mu_
  };

  // Telephony's Register and Unregister.
  base::Status Register(const base::ContextPtr& ctx, const config::Account& account);
  base::Status Unregister(const base::ContextPtr& ctx);
  // One entry per configured registrar, primary first.
  std::vector<core::RegistrarStatus> RegistrarStates();
  // A registered registrar (primary first when the account prefers it,
  // else in turn); none while no registrar is registered.
  std::optional<config::Account> Choose();
  // Every registrar whose last REGISTER succeeded, in list order.
  std::vector<config::Account> Registered();
  // Offers a reason to the running registration's loops without waiting;
  // false when one already waits or no registration runs.
  bool Reregister(std::string reason);

  // The current account, and what the sender checks need of it.
  config::Account Account();
  struct senders {
    std::map<std::string, std::string> peers;  // host that answered 200 -> registrar key
    std::vector<config::Account> registrars;
    std::string proxy;
  };
  senders Senders();
  // The public address STUN found for the account ("" when none).
  std::string PublicIP();
  // The account's digest credentials for requests outside registration:
  // they answer only a challenge to a request whose first hop is one of the
  // account's registrars or its outbound proxy (AccountHop), in a realm the
  // registrars challenged a successful REGISTER in, with an algorithm no
  // weaker than the weakest they used there. Anything else is refused with
  // a warning naming the realm.
  sipstack::Credentials Credentials(const config::Account& acc);
  bool AccountHop(std::string_view hop);

  // The NAT keepalive of a UDP listener serving `fd`: runs until `ctx`
  // ends; EndUDPKeepalive with the turn it gave once the listener stopped
  // serving (a later listener's keepalive, on the same descriptor number
  // too, is left alone).
  std::uint64_t StartUDPKeepalive(const base::ContextPtr& ctx, int fd);
  void EndUDPKeepalive(std::uint64_t turn);

  // Ends the running registration's loops without removals and refuses new
  // tasks (the ones running go on until their contexts end).
  void Stop();
  // Waits up to `timeout` for the tasks; true when none is left.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  friend struct PhoneTestPeer;

  struct regResult {
    bool ok = false;
    std::string reason;
  };

  void registerLoop(base::ContextPtr ctx, std::shared_ptr<reregQueue> queue, config::Account registrar);
  // What a REGISTER's 200 gave: the granted expiry, and the Contact the
  // REGISTER carried (the address may have changed since).
  struct registered {
    int expires = 0;
    sipstack::Uri contact;
  };
  // A REGISTER (N > 0) or removal (N = 0) of the registrar's Contact, with
  // every older Contact it may still hold for us removed in the same request.
  base::Result<registered> sendRegisterOpts(const base::ContextPtr& ctx, int n, bool removal,
                                            const config::Account& registrar);
  // One REGISTER exchange (digest, one 423 retry unless a removal): `contact`
  // (may be null) with expires N and each of `dropped` with expires 0; the
  // 200 and the N it answered.
  struct registerReply {
    sipstack::Response response;
    int expires = 0;
  };
  base::Result<registerReply> exchangeRegister(const base::ContextPtr& ctx, int n, bool removal,
                                               const config::Account& registrar, const sipstack::Uri* contact,
                                               const std::vector<sipstack::Uri>& dropped);
  // The Contacts a registrar may hold for the account (held_): keyed by
  // registrar and account; those other than `contact`; replaced (empty: none).
  static std::string bindingKey(const config::Account& registrar);
  std::vector<sipstack::Uri> staleContacts(const std::string& key, const sipstack::Uri& contact);
  void noteHeldContacts(const std::string& key, std::vector<sipstack::Uri> contacts);
  base::Result<sipstack::Response> readResponse(const base::ContextPtr& ctx,
                                                const std::shared_ptr<sipstack::ClientTransaction>& tx,
                                                const std::string& method);
  void noteRegResult(const std::string& key, bool ok, const std::string& reason);
  void noteRegisterPeer(const std::string& source, const config::Account& registrar);
  // The challenge a registrar of the current list answered a REGISTER's
  // 200 after: its realm (and algorithm) become the account's.
  void noteRegisterRealm(const config::Account& registrar, const sipstack::Challenge& challenge);
  // Whether the account's credentials answer `ch` (AccountHop, realm and
  // algorithm), with a warning when not.
  bool answersChallenge(std::string_view hop, const sipstack::Challenge& ch);
  // A task of the Registration's group; dropped once Stop has begun.
  bool startTask(std::function<void()> fn);
  std::chrono::milliseconds seconds(std::int64_t n) const;
  // The registrars of the current registration (the account itself when
  // it lists none).
  std::vector<config::Account> registrarsOrAccount();

  // ---- NAT keepalives and the network watcher (nat.cpp) ----
  void kickUDPMapping();
  void keepaliveLoop(base::ContextPtr ctx, config::Account registrar);
  base::Status sendConnKeepalive(const base::ContextPtr& ctx, const std::string& transport,
                                 const config::Account& registrar);
  void udpMappingKeepalive(base::ContextPtr ctx, int localPort, std::shared_ptr<reregQueue> kick);
  bool udpMappingWanted();
  std::vector<std::string> registrationUDPAddrs();
  void watchRegistration(base::ContextPtr ctx, std::shared_ptr<reregQueue> queue, config::Account acc);
  void refreshPublicIP(const base::ContextPtr& ctx, const config::Account& acc);
  void applyPublicIP(const base::ContextPtr& ctx, const std::string& ip, const config::Account& acc);
  void resetClientConnections(const base::ContextPtr& ctx);
  std::optional<std::string> serverConnKey(const base::ContextPtr& ctx, const config::Account& registrar);

  const RegistrationEnv env_;

  std::mutex mu_;
  config::Account acc_;                          // guarded by mu_
  std::vector<config::Account> registrars_;      // guarded by mu_
  std::map<std::string, std::string> regPeers_;  // guarded by mu_
  // Realm a registrar of the list challenged a successful REGISTER in ->
  // the weakest algorithm strength used there (sipstack::DigestStrength);
  // emptied when the registrar set changes.
  std::map<std::string, int> realms_;            // guarded by mu_
  std::string publicIP_;                         // guarded by mu_ (STUN)
  base::CancelFunc regCancel_;                   // guarded by mu_
  bool regRunning_ = false;                      // guarded by mu_
  // One more at every Register as it arrives: a call that finds a newer one
  // has come in meanwhile (while the TLS listener started, or during its
  // removals) starts nothing, so the newest account wins.
  std::atomic<std::uint64_t> regTurn_{0};
  // The re-register queue of the running registration, for the network
  // watcher and the STUN code to cut a loop's wait short.
  std::shared_ptr<reregQueue> rereg_;  // guarded by mu_
  // Asks the UDP keepalive to send at once (capacity 1), and the turn of
  // the listener it belongs to; made by StartUDPKeepalive.
  std::shared_ptr<reregQueue> udpKick_;  // guarded by mu_
  std::uint64_t udpTurn_ = 0;            // guarded by mu_

  std::mutex resultsMu_;
  std::map<std::string, regResult> regs_;  // guarded by resultsMu_
  // Per registrar and account: the Contact last registered there first,
  // then older ones of ours it still listed (removed with the next REGISTER).
  std::map<std::string, std::vector<sipstack::Uri>> held_;  // guarded by resultsMu_
  std::atomic<std::uint64_t> rr_{0};

  // The loops, keepalives and watchers. Last: gone (their tasks waited
  // for) before anything they use.
  base::TaskGroup tasks_{"sip registration"};
};

}  // namespace sip
