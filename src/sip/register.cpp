// Registration with the primary and every backup registrar at once: one
// loop per registrar with its own retry and refresh timing, one overall
// state reported to the App, and the registrar choice for requests.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/executor.h"
#include "base/text.h"
#include "config/normalize.h"
#include "logx/log.h"
#include "sip/phone.h"
#include "sip/registration.h"
#include "sipstack/text.h"
#include "sipstack/digest.h"
#include "sipstack/transaction.h"

namespace sip {

namespace {

// The registrar as the agent knows it: its server, and its port unless
// that is the transport's default ("10.0.0.6:5070", "[2001:db8::7]:5080").
std::string registrarLabel(const config::Account& r) {
  std::string server = config::TrimSpace(r.Server);
  if (server.empty()) return server;
  int def = config::DefaultPortForTransport(config::NormalizeTransport(r.Transport));
  if (r.Port != 0 && r.Port != def) {
    if (server.find(':') != std::string::npos) server = "[" + server + "]";
    server += fmt::format(":{}", r.Port);
  }
  return server;
}




std::string authUserOf(const config::Account& a) { return a.AuthUser.empty() ? a.Account_ : a.AuthUser; }

// "1s", "32s", "1m4s".
std::string durationText(std::int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  std::int64_t m = seconds / 60, s = seconds % 60;
  return s ? fmt::format("{}m{}s", m, s) : fmt::format("{}m0s", m);
}

// A whole number above 0 (decimal digits with an optional "+", any number
// of leading zeros), or nothing. A number that does not fit in 64 bits is
// no number; one beyond the int range counts as the largest int.
std::optional<int> positiveInt(std::string_view text) {
  std::string t = config::TrimSpace(text);
  std::string_view d = t;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (v == 0) return std::nullopt;
  return static_cast<int>(std::min<std::uint64_t>(v, INT_MAX));
}

}  // namespace

std::string serverDest(const config::Account& r) {
  std::string server = r.Server;
  if (server.find(':') != std::string::npos) server = "[" + server + "]";
  return fmt::format("{}:{}", server, r.Port);
}

registrarAddress addressAt(const config::Account& r) {
  registrarAddress a;
  a.transport = config::NormalizeTransport(r.Transport);
  const bool hasDomain = !config::TrimSpace(r.Domain).empty();
  const std::string host = hasDomain ? config::NormalizeDomain(r.Domain) : config::TrimSpace(r.Server);

  a.ruri.scheme = a.transport == "tls" ? "sips" : "sip";
  a.ruri.user = r.Account_;
  a.ruri.host = host;
  if (!hasDomain && r.Port > 0) a.ruri.port = static_cast<std::uint16_t>(r.Port);

  a.aor.displayName = r.DisplayName;
  a.aor.uri.scheme = "sip";
  a.aor.uri.user = r.Account_;
  a.aor.uri.host = host;

  if (!config::TrimSpace(r.Proxy).empty())
    a.dest = r.Proxy;
  else if (hasDomain)
    a.dest = serverDest(r);
  else
    a.dest = a.ruri.HostPort();
  return a;
}

sipstack::Credentials Registration::Credentials(const config::Account& acc) {
  sipstack::Credentials cred{authUserOf(acc), acc.Password, nullptr};
  cred.answers = [this](std::string_view hop, const sipstack::Challenge& ch) { return answersChallenge(hop, ch); };
  return cred;
}

// A far end behind the registrar (its 407 to a re-INVITE relayed by the
// proxy) comes from the first hop too: only the registrars' own realm, at
// their strength, tells their challenge from one a far end chose.
bool Registration::answersChallenge(std::string_view hop, const sipstack::Challenge& ch) {
  const std::string algorithm(sipstack::DigestAlgorithmName(ch.algorithm));
  if (!AccountHop(hop)) {
    logx::Warn("认证质询不是来自本账号的注册服务器或出站代理，不发送账号凭据",
               {{"realm", ch.realm}, {"hop", std::string(hop)}});
    return false;
  }
  std::optional<int> least;
  std::string known;
  {
    std::lock_guard l(mu_);
    if (auto it = realms_.find(ch.realm); it != realms_.end()) least = it->second;
    for (const auto& [realm, strength] : realms_) known += (known.empty() ? "" : ",") + realm;
  }
  if (!least) {
    logx::Warn("认证质询的 realm 不是本账号注册服务器的 realm，不发送账号凭据",
               {{"realm", ch.realm}, {"hop", std::string(hop)}, {"registrarRealm", known}});
    return false;
  }
  if (sipstack::DigestStrength(ch.algorithm) < *least) {
    logx::Warn("认证质询的算法弱于注册服务器所用的算法，不发送账号凭据",
               {{"realm", ch.realm}, {"hop", std::string(hop)}, {"algorithm", algorithm}});
    return false;
  }
  return true;
}

void Registration::noteRegisterRealm(const config::Account& registrar, const sipstack::Challenge& challenge) {
  const std::string key = config::RegistrarKey(registrar);
  const int strength = sipstack::DigestStrength(challenge.algorithm);
  std::lock_guard l(mu_);
  // A loop of a registration that has just been replaced speaks for
  // registrars that are no longer the account's.
  if (std::none_of(registrars_.begin(), registrars_.end(),
                   [&](const config::Account& r) { return config::RegistrarKey(r) == key; }))
    return;
  auto [it, added] = realms_.emplace(challenge.realm, strength);
  if (!added) it->second = std::min(it->second, strength);
}

// Whether `hop` ("ip:port" a request was sent to) is where the account's
// REGISTERs go (a registrar, or the outbound proxy in front of them).
bool Registration::AccountHop(std::string_view hop) {
  std::string host;
  std::uint16_t port = 0;
  if (!sipstack::SplitHostPort(std::string(hop), host, port) || port == 0) return false;
  std::vector<std::string> dests;
  {
    std::lock_guard l(mu_);
    for (const auto& r : registrars_) {
      const std::string tls = config::NormalizeTransport(r.Transport) == "tls" ? "tls" : "";
      dests.push_back(tls + " " + addressAt(r).dest);
    }
    if (auto proxy = config::TrimSpace(acc_.Proxy); !proxy.empty()) {
      const std::string tls = config::NormalizeTransport(acc_.Transport) == "tls" ? "tls" : "";
      dests.push_back(tls + " " + proxy);
    }
  }
  boost::system::error_code ec;
  const auto hopAddr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  for (const auto& d : dests) {
    const auto space = d.find(' ');
    std::string dHost;
    std::uint16_t dPort = 0;
    if (!sipstack::SplitHostPort(d.substr(space + 1), dHost, dPort)) continue;
    if (dPort == 0) dPort = space > 0 ? 5061 : 5060;
    if (dPort != port) continue;
    auto addr = sipstack::ResolveHost(dHost);
    if (addr && *addr == hopAddr) return true;
  }
  return false;
}

bool sameRegistrarSet(const config::Account& a, const config::Account& b) {
  if (a.Account_ != b.Account_) return false;
  if (authUserOf(a) != authUserOf(b)) return false;
  auto ra = a.Registrars(), rb = b.Registrars();
  if (ra.size() != rb.size()) return false;
  for (std::size_t i = 0; i < ra.size(); ++i)
    if (config::RegistrarKey(ra[i]) != config::RegistrarKey(rb[i])) return false;
  return true;
}

namespace {

// The same binding: user, host (letter case aside) and port.
bool sameBinding(const sipstack::Uri& a, const sipstack::Uri& b) {
  return a.user == b.user && a.port == b.port && base::AsciiIEquals(a.host, b.host);
}

// Of `ours`, those a registrar's 200 still lists as bindings (its Contact
// list; a Contact with expires=0 is one it dropped).
std::vector<sipstack::Uri> stillListed(const sipstack::Response& resp, const std::vector<sipstack::Uri>& ours) {
  std::vector<sipstack::Uri> out;
  const auto values = resp.Values("Contact");
  for (const auto& u : ours) {
    for (const auto& c : values) {
      auto na = sipstack::NameAddr::Parse(c);
      if (!na || na->wildcard || !sameBinding(na->uri, u)) continue;
      if (auto ex = na->params.Get("expires"); ex && config::TrimSpace(*ex) == "0") continue;
      out.push_back(u);
      break;
    }
  }
  return out;
}

std::string joinContacts(const std::vector<sipstack::Uri>& list) {
  std::string out;
  for (const auto& u : list) out += (out.empty() ? "" : ", ") + u.String();
  return out;
}

}  // namespace

int parseRegisterExpires(const sipstack::Response& resp, int requested, const sipstack::Uri* own) {
  int g = requested;
  if (const auto* e = resp.Get("Expires"))
    if (auto v = positiveInt(*e)) g = *v;
  // A registrar lists every binding of the account (other devices, an
  // earlier run's that has not expired yet) with its own remaining time: the
  // phone's own binding is the one that counts. The first is taken when
  // none is ours.
  std::optional<sipstack::NameAddr> chosen;
  for (const auto& c : resp.Values("Contact")) {
    auto na = sipstack::NameAddr::Parse(c);
    if (!na) continue;
    if (!chosen) chosen = *na;
    if (!own || !sameBinding(na->uri, *own)) continue;
    chosen = *na;
    break;
  }
  if (chosen)
    if (auto ex = chosen->params.Get("expires"))
      if (auto v = positiveInt(*ex)) g = *v;
  return g;
}

// ---------------------------------------------------------------------------

Registration::Registration(RegistrationEnv env) : env_(std::move(env)) {}

Registration::~Registration() { Stop(); }

config::Account Registration::Account() {
  std::lock_guard l(mu_);
  return acc_;
}

Registration::senders Registration::Senders() {
  std::lock_guard l(mu_);
  return senders{regPeers_, registrars_, acc_.Proxy};
}

std::string Registration::PublicIP() {
  std::lock_guard l(mu_);
  return publicIP_;
}

std::vector<config::Account> Registration::registrarsOrAccount() {
  std::lock_guard l(mu_);
  std::vector<config::Account> list = registrars_;
  if (list.empty()) list.push_back(acc_);
  return list;
}

std::chrono::milliseconds Registration::seconds(std::int64_t n) const { return env_.tuning->second * n; }

bool Registration::startTask(std::function<void()> fn) {
  if (tasks_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); })) return true;
  if (!tasks_.Closed()) logx::Warn("SIP 后台任务排队失败");
  return false;
}

void Registration::Stop() {
  {
    std::lock_guard l(mu_);
    if (regCancel_) {
      regCancel_();
      regCancel_ = nullptr;
    }
    regRunning_ = false;
  }
  (void)tasks_.Close(std::chrono::milliseconds(0));
}

bool Registration::Wait(std::chrono::milliseconds timeout) { return tasks_.WaitIdle(timeout); }

// ---------------------------------------------------------------------------

bool Registration::reregQueue::TryPush(std::string reason) {
  {
    std::lock_guard l(mu_);
    if (reason_) return false;
    reason_ = std::move(reason);
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> Registration::reregQueue::Wait(const base::ContextPtr& ctx, std::chrono::milliseconds timeout) {
  auto id = ctx->OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::optional<std::string> out;
  {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return reason_.has_value() || ctx->Done(); });
    if (reason_ && !ctx->Done()) {
      out = std::move(reason_);
      reason_.reset();
    }
  }
  ctx->RemoveOnDone(id);
  return out;
}

// ---------------------------------------------------------------------------

base::Status Registration::Register(const base::ContextPtr& ctx, const config::Account& account) {
  auto list = account.Registrars();
  const std::uint64_t turn = ++regTurn_;
  auto superseded = [&] { return regTurn_.load() != turn; };

  config::Account oldAcc;
  std::vector<config::Account> oldList;
  bool changed = false;
  {
    std::lock_guard l(mu_);
    oldAcc = acc_;
    oldList = registrars_;
    changed = regRunning_ && !sameRegistrarSet(oldAcc, account);
  }
  if (changed) {
    {
      std::lock_guard l(mu_);
      if (regCancel_) regCancel_();
      regCancel_ = nullptr;
      regRunning_ = false;
    }
    for (const auto& r : oldList) {
      auto [rctx, cancel] = base::Context::WithTimeout(ctx, seconds(2));
      auto res = sendRegisterOpts(rctx, 0, true, r);
      cancel();
      if (res)
        logx::Info("旧账号已注销（expires=0）", {{"account", r.Account_}, {"server", registrarLabel(r)}});
      else
        logx::Warn("旧账号注销失败（旧绑定将等待自然过期）",
                   {{"account", r.Account_}, {"server", registrarLabel(r)}, {"err", res.error()}});
    }
  }

  {
    std::lock_guard l(mu_);
    if (superseded()) return base::Ok();
    if (!sameRegistrarSet(acc_, account)) realms_.clear();
    acc_ = account;
    registrars_ = list;
    regPeers_.clear();
    if (!account.STUNEnabled || config::TrimSpace(account.STUNServer).empty()) publicIP_.clear();
  }
  // Starting a TLS listener takes a while; an account that came in
  // meanwhile is the one that registers.
  env_.apply(account);
  {
    std::lock_guard l(resultsMu_);
    if (superseded()) return base::Ok();
    regs_.clear();
  }
  base::ContextPtr regCtx;
  {
    std::lock_guard l(mu_);
    if (superseded()) return base::Ok();
    if (regCancel_) regCancel_();
    auto [c, cancel] = base::Context::WithCancel(ctx);
    regCtx = c;
    regCancel_ = cancel;
    regRunning_ = true;
  }
  env_.sink->OnRegisterState(core::kRegRegistering, "");

  auto queue = std::make_shared<reregQueue>();
  {
    std::lock_guard l(mu_);
    rereg_ = queue;
  }
  // The network watcher feeds `queue`; per registrar a registration loop
  // and a connection keepalive (TCP/TLS only) run under regCtx.
  startTask([this, regCtx, queue, account] { watchRegistration(regCtx, queue, account); });
  for (const auto& r : list) {
    startTask([this, regCtx, queue, r] { registerLoop(regCtx, queue, r); });
    if (config::NormalizeTransport(r.Transport) != "udp") startTask([this, regCtx, r] { keepaliveLoop(regCtx, r); });
  }
  return base::Ok();
}

bool Registration::Reregister(std::string reason) {
  std::shared_ptr<reregQueue> q;
  {
    std::lock_guard l(mu_);
    if (!regRunning_) return false;
    q = rereg_;
  }
  return q && q->TryPush(std::move(reason));
}

void Registration::registerLoop(base::ContextPtr ctx, std::shared_ptr<reregQueue> queue, config::Account registrar) {
  // Runs for the registration's life: not counted as pool work in flight.
  base::Executor::LongLived longLived;
  const std::string key = config::RegistrarKey(registrar);
  // Only 0 stands for the default lifetime; other values go out as set.
  const int n = registrar.Expires == 0 ? 300 : registrar.Expires;
  for (;;) {
    std::int64_t backoff = 1;
    for (;;) {
      if (ctx->Done()) return;
      auto res = sendRegisterOpts(ctx, n, false, registrar);
      if (res) {
        int g = res->expires;
        // The result of an attempt cut short by the end of its
        // registration belongs to no current registration.
        if (ctx->Done()) return;
        noteRegResult(key, true, "");
        logx::Info("注册成功", {{"server", registrarLabel(registrar)}, {"expires", g}, {"contact", res->contact.String()}});
        kickUDPMapping();
        // At least a second: a lifetime granted as nothing (a negative
        // request echoed back, or 1 s) must not turn into a REGISTER storm.
        std::int64_t refresh = std::max<std::int64_t>(static_cast<std::int64_t>(g) * 7 / 10, 1);
        if (env_.tuning->onWait) env_.tuning->onWait(key, "refresh", refresh);
        auto reason = queue->Wait(ctx, seconds(refresh));
        if (ctx->Done()) return;
        if (reason) logx::Info("收到重新注册信号，立即重新注册", {{"server", registrarLabel(registrar)}, {"reason", *reason}});
        break;  // back to a fresh retry wait
      }
      if (ctx->Done()) return;
      noteRegResult(key, false, res.error().Message());
      logx::Warn("注册失败，将重试",
                 {{"server", registrarLabel(registrar)}, {"err", res.error()}, {"backoff", durationText(backoff)}});
      if (env_.tuning->onWait) env_.tuning->onWait(key, "retry", backoff);
      auto reason = queue->Wait(ctx, seconds(backoff));
      if (ctx->Done()) return;
      if (reason)
        logx::Info("收到重新注册信号，跳过退避立即重试", {{"server", registrarLabel(registrar)}, {"reason", *reason}});
      if (backoff < 60) backoff *= 2;
    }
  }
}

std::string Registration::bindingKey(const config::Account& r) {
  return config::RegistrarKey(r) + " " + addressAt(r).aor.uri.String();
}

std::vector<sipstack::Uri> Registration::staleContacts(const std::string& key, const sipstack::Uri& contact) {
  std::vector<sipstack::Uri> out;
  std::lock_guard l(resultsMu_);
  if (auto it = held_.find(key); it != held_.end())
    for (const auto& u : it->second)
      if (u.String() != contact.String()) out.push_back(u);
  return out;
}

void Registration::noteHeldContacts(const std::string& key, std::vector<sipstack::Uri> contacts) {
  std::lock_guard l(resultsMu_);
  if (contacts.empty())
    held_.erase(key);
  else
    held_[key] = std::move(contacts);
}

base::Result<Registration::registered> Registration::sendRegisterOpts(const base::ContextPtr& ctx, int n, bool removal,
                                                        const config::Account& r) {
  const sipstack::Uri contact = env_.contact(r);
  const std::string key = bindingKey(r);
  // A Contact registered before under another address (a new STUN mapping,
  // a new local or declared address) goes in the same request with
  // expires=0: the registrar must not keep it beside the new one and fork
  // every call to both.
  const std::vector<sipstack::Uri> old = staleContacts(key, contact);
  if (!old.empty() && !removal)
    logx::Info("联系地址已变化，同时注销旧绑定",
               {{"server", registrarLabel(r)}, {"old", joinContacts(old)}, {"contact", contact.String()}});
  auto reply = exchangeRegister(ctx, n, removal, r, &contact, old);
  if (!reply) return base::Fail(reply.error());
  const int granted = parseRegisterExpires(reply->response, reply->expires, &contact);
  if (removal) {
    noteHeldContacts(key, {});
    return registered{granted, contact};
  }
  // The 200 lists the registrar's bindings: an old Contact of ours still
  // among them (a registrar that heeds only the Expires header) is removed
  // on its own, and tried again at the next REGISTER while it stays.
  std::vector<sipstack::Uri> held = stillListed(reply->response, old);
  auto note = [&] {
    std::vector<sipstack::Uri> all{contact};
    all.insert(all.end(), held.begin(), held.end());
    noteHeldContacts(key, std::move(all));
  };
  note();
  if (!held.empty()) {
    logx::Warn("注册服务器仍保留旧联系地址，单独注销", {{"server", registrarLabel(r)}, {"old", joinContacts(held)}});
    auto gone = exchangeRegister(ctx, 0, true, r, nullptr, held);
    if (gone) held = stillListed(gone->response, held);
    if (!held.empty() && !ctx->Done())
      logx::Warn("旧联系地址仍未注销，下次注册时再试",
                 {{"server", registrarLabel(r)}, {"old", joinContacts(held)}, {"err", gone ? base::Error() : gone.error()}});
    note();
  }
  return registered{granted, contact};
}

base::Result<Registration::registerReply> Registration::exchangeRegister(const base::ContextPtr& ctx, int n, bool removal,
                                                           const config::Account& r, const sipstack::Uri* contact,
                                                           const std::vector<sipstack::Uri>& dropped) {
  const registrarAddress at = addressAt(r);

  // A registrar that finds the expiry too short answers 423 with the
  // shortest one it accepts (RFC 3261 10.2.8). The request goes out once
  // more at once with that value; without that retry such a registrar would
  // never see the phone registered.
  for (bool retried = false;; retried = true) {
    sipstack::NameAddr from = at.aor;
    sipstack::NameAddr to = from;
    from.SetTag(sipstack::NewTag(10));

    sipstack::Request req("REGISTER", at.ruri);
    req.transport = base::AsciiUpper(at.transport);
    req.Add("From", from.String());
    req.Add("To", to.String());
    if (contact) req.Add("Contact", fmt::format("<{}>;expires={}", contact->String(), n));
    for (const auto& d : dropped) req.Add("Contact", fmt::format("<{}>;expires=0", d.String()));
    req.Add("Expires", std::to_string(n));
    // The methods the phone serves, as its 405 to any other says.
    req.Add("Allow", env_.server->allowList());
    req.Add("User-Agent", env_.userAgent);

    const std::string user = r.Account_;
    std::vector<sipstack::RequestOption> opts = {[user](sipstack::Request& q) { q.uri.user = user; },
                                                 sipstack::WithDestination(at.dest)};
    auto tx = env_.client->TransactionRequest(ctx, std::move(req), std::move(opts));
    if (!tx) return base::Fail(base::Wrapf(tx.error(), "发送 REGISTER 失败: {}", tx.error().Message()));
    struct terminator {
      std::shared_ptr<sipstack::ClientTransaction> tx;
      ~terminator() { tx->Terminate(); }
    } term{*tx};

    auto resp = readResponse(ctx, *tx, "REGISTER");
    if (!resp) return base::Fail(resp.error());
    std::optional<sipstack::Challenge> answered;
    if (resp->statusCode == 401 || resp->statusCode == 407) {
      // The REGISTER went to this registrar (or the account's proxy in front
      // of it): the registrar's challenge is the one the password is for.
      sipstack::Credentials cred{authUserOf(r), r.Password,
                                 [&answered](std::string_view, const sipstack::Challenge& ch) {
                                   answered = ch;
                                   return true;
                                 }};
      auto authed = env_.client->DoDigestAuth(ctx, **tx, *resp, cred);
      if (!authed) return base::Fail(base::Wrapf(authed.error(), "认证请求失败: {}", authed.error().Message()));
      resp = std::move(authed);
    }
    if (resp->statusCode == 200) {
      if (!removal) noteRegisterPeer(resp->source, r);
      if (!removal && answered) noteRegisterRealm(r, *answered);
      return registerReply{std::move(*resp), n};
    }
    if (resp->statusCode == 423 && !removal && !retried) {
      const auto* h = resp->Get("Min-Expires");
      if (auto least = h ? positiveInt(*h) : std::nullopt; least && *least > n) {
        logx::Info("注册间隔过短，按服务器要求的最短间隔重新注册",
                   {{"server", registrarLabel(r)}, {"expires", n}, {"minExpires", *least}});
        n = *least;
        continue;
      }
    }
    return base::Fail(base::Errorf("注册被拒绝: {} {}", resp->statusCode, resp->reason));
  }
}

base::Result<sipstack::Response> Registration::readResponse(const base::ContextPtr& ctx,
                                                     const std::shared_ptr<sipstack::ClientTransaction>& tx,
                                                     const std::string& method) {
  auto ev = tx->WaitFinal(ctx, seconds(30));
  switch (ev.kind) {
    case sipstack::TxEvent::Response:
      return std::move(*ev.response);
    case sipstack::TxEvent::Closed:
      return base::Fail(base::Errorf("{} 事务已结束", method));
    case sipstack::TxEvent::Ended:
      return base::Fail(base::Wrapf(ev.err, "{} 事务异常结束: {}", method, ev.err.Message()));
    case sipstack::TxEvent::Canceled:
      return base::Fail(ev.err ? ev.err : (ctx->Err() ? ctx->Err() : base::ErrCanceled()));
    case sipstack::TxEvent::Timeout:
      break;
  }
  return base::Fail(base::Errorf("{} 响应超时", method));
}

void Registration::noteRegisterPeer(const std::string& source, const config::Account& registrar) {
  std::string host;
  std::uint16_t port = 0;
  if (!sipstack::SplitHostPort(source, host, port)) host = source;
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) return;
  std::lock_guard l(mu_);
  regPeers_[host] = config::RegistrarKey(registrar);
}

void Registration::noteRegResult(const std::string& key, bool ok, const std::string& reason) {
  bool anyOK = false;
  std::vector<std::string> reasons;
  std::size_t entries = 0;
  {
    std::lock_guard l(resultsMu_);
    regs_[key] = regResult{ok, reason};
    for (auto& [k, v] : regs_) {
      if (v.ok) anyOK = true;
    }
    if (!anyOK)
      for (auto& [k, v] : regs_) reasons.push_back(v.reason);
    entries = regs_.size();
  }
  std::size_t registrars = 0;
  {
    std::lock_guard l(mu_);
    registrars = registrars_.size();
  }
  if (anyOK) {
    env_.sink->OnRegisterState(core::kRegRegistered, "");
  } else if (registrars > 0 && entries >= registrars) {
    std::string joined;
    for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? "; " : "") + reasons[i];
    env_.sink->OnRegisterState(core::kRegFailed, joined);
  }
}

std::optional<config::Account> Registration::Choose() {
  std::vector<config::Account> cands;
  bool preferPrimary = false;
  {
    std::lock_guard l(mu_);
    cands = registrars_;
    if (cands.empty()) cands.push_back(acc_);
    preferPrimary = acc_.PreferPrimary;
  }
  std::map<std::string, regResult> regs;
  {
    std::lock_guard l(resultsMu_);
    regs = regs_;
  }
  auto ok = [&](const config::Account& a) {
    auto it = regs.find(config::RegistrarKey(a));
    return it != regs.end() && it->second.ok;
  };
  if (preferPrimary) {
    if (ok(cands.front())) return cands.front();
    cands.erase(cands.begin());
  }
  std::vector<config::Account> kept;
  for (auto& c : cands)
    if (ok(c)) kept.push_back(c);
  if (kept.empty()) return std::nullopt;
  std::uint64_t c = rr_.fetch_add(1);
  return kept[c % kept.size()];
}

std::vector<config::Account> Registration::Registered() {
  std::vector<config::Account> cands;
  {
    std::lock_guard l(mu_);
    cands = registrars_;
    if (cands.empty()) cands.push_back(acc_);
  }
  std::vector<config::Account> out;
  std::lock_guard l(resultsMu_);
  for (auto& c : cands) {
    auto it = regs_.find(config::RegistrarKey(c));
    if (it != regs_.end() && it->second.ok) out.push_back(std::move(c));
  }
  return out;
}

std::vector<core::RegistrarStatus> Registration::RegistrarStates() {
  std::vector<config::Account> list = registrarsOrAccount();
  std::map<std::string, regResult> regs;
  {
    std::lock_guard l(resultsMu_);
    regs = regs_;
  }
  std::vector<core::RegistrarStatus> out;
  for (const auto& r : list) {
    std::string server = registrarLabel(r);
    if (server.empty()) continue;
    core::RegistrarStatus st;
    st.Server = server;
    st.Domain = r.Domain;
    if (auto it = regs.find(config::RegistrarKey(r)); it != regs.end()) {
      st.OK = it->second.ok;
      st.Reason = it->second.reason;
    }
    out.push_back(std::move(st));
  }
  return out;
}

base::Status Registration::Unregister(const base::ContextPtr& ctx) {
  std::vector<config::Account> list;
  {
    std::lock_guard l(mu_);
    if (regCancel_) regCancel_();
    regCancel_ = nullptr;
    regRunning_ = false;
    list = registrars_;
    if (list.empty()) list.push_back(acc_);
  }
  // The removals run side by side, each bounded by `ctx`: a registrar that
  // does not answer must not use up the time of the others, or their
  // bindings would outlive the phone (shutdown allows 3 s in all).
  auto removal = [this, &ctx](const config::Account& r) {
    auto res = sendRegisterOpts(ctx, 0, true, r);
    if (!res) logx::Debug("注销 REGISTER 发送失败", {{"server", registrarLabel(r)}, {"err", res.error()}});
  };
  {
    base::TaskGroup others("sip unregister");
    for (std::size_t i = 1; i < list.size(); ++i)
      if (!others.Spawn([&removal, &r = list[i]](std::stop_token) { removal(r); })) removal(list[i]);
    removal(list.front());
  }  // the group's end waits for the other removals
  // Nothing is registered any more: the registrar states and the choice of
  // a registrar for calls and control messages must not show the results
  // of the registration that just ended. (The loops record nothing once
  // their context has ended.)
  {
    std::lock_guard l(resultsMu_);
    regs_.clear();
  }
  env_.sink->OnRegisterState(core::kRegUnregistered, "");
  return base::Ok();
}

}  // namespace sip
