// Keeping the signalling paths alive through NAT and network changes: a
// CR LF CR LF on every TCP/TLS registrar connection, a CR LF from the UDP
// listening port to every UDP registrar, and the watcher that notices sleep
// and wake, loss and return of the network and a new outbound address, and
// then re-runs STUN, drops the pooled connections and asks for a REGISTER.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/executor.h"
#include "config/normalize.h"
#include "logx/log.h"
#include "sip/nat.h"
#include "sip/phone.h"
#include "sip/registration.h"
#include "sip/stun.h"
#include "sipstack/transport.h"

namespace sip {

namespace {

constexpr std::chrono::seconds kDefaultWatchTick{5};
constexpr std::chrono::seconds kDefaultWatchGap{20};
constexpr std::chrono::seconds kResolveLimit{3};

// host:port, the host in brackets when it holds a colon.
std::string joinHostPort(std::string host, int port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

// The port a registrar is reached on: its own, else the transport's default.
int registrarPort(const config::Account& r) {
  return r.Port > 0 ? r.Port : config::DefaultPortForTransport(config::NormalizeTransport(r.Transport));
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Resolves `host` with the system resolver. The first IPv4 address (an
// IPv4-mapped IPv6 one counts as IPv4), else the first address; nothing on
// failure or an empty answer, or when the answer took longer than `limit`.
std::optional<std::string> resolvePreferV4(const std::string& host, int socktype, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    return std::nullopt;
  }
  std::optional<std::string> first, v4;
  char text[INET6_ADDRSTRLEN] = {};
  for (addrinfo* ai = res; ai && !v4; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      if (::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) v4 = text;
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
        if (::inet_ntop(AF_INET, sa->sin6_addr.s6_addr + 12, text, sizeof text)) v4 = text;
      } else if (!first && ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text)) {
        first = text;
      }
    }
  }
  ::freeaddrinfo(res);
  if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
  return v4 ? v4 : first;
}

// Waits until `next` on the steady clock or the end of `ctx`; false when
// the context ended. `next` then moves on by whole periods past now, as a
// ticker drops the ticks it could not deliver.
bool waitTick(const base::ContextPtr& ctx, std::chrono::steady_clock::time_point& next,
              std::chrono::milliseconds period) {
  if (ctx->WaitUntil(next)) return false;
  const auto now = std::chrono::steady_clock::now();
  do next += period;
  while (next <= now);
  return true;
}

}  // namespace

namespace detail {

std::string roundedDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  std::int64_t ns = negative ? -d.count() : d.count();
  std::int64_t s = (ns + 500'000'000) / 1'000'000'000;  // half away from zero
  std::string out;
  if (s >= 3600) out = fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  else if (s >= 60) out = fmt::format("{}m{}s", s / 60, s % 60);
  else out = fmt::format("{}s", s);
  return negative && s ? "-" + out : out;
}

std::vector<std::string> watchStep(WatchState& st, std::chrono::system_clock::time_point now,
                                   std::chrono::nanoseconds gap, const std::optional<ProbeResult>& probe,
                                   bool& warnUnreachable) {
  std::vector<std::string> reasons;
  warnUnreachable = false;
  // The wall clock on purpose: time spent in system sleep counts.
  const auto elapsed = now - st.prev;
  if (elapsed > gap) reasons.push_back("系统休眠唤醒（墙钟跳变 " + roundedDuration(elapsed) + "）");
  if (probe) {
    if (!probe->ok) {
      if (st.reachable) warnUnreachable = true;
      st.reachable = false;
    } else if (!st.reachable) {
      reasons.push_back("网络恢复（出口地址 " + probe->ip + "）");
      st.reachable = true;
      st.lastIP = probe->ip;
    } else if (probe->ip != st.lastIP) {
      reasons.push_back("网络出口地址变化 " + st.lastIP + " → " + probe->ip);
      st.lastIP = probe->ip;
    }
  }
  st.prev = now;
  return reasons;
}

}  // namespace detail

base::Result<std::string> probeOutboundIP(const base::ContextPtr& ctx, const std::string& target) {
  std::string host;
  std::uint16_t port = 0;
  if (!sipstack::SplitHostPort(target, host, port) || host.empty() || port == 0)
    return base::Fail(base::Errorf("地址格式错误: {}", target));
  if (ctx->Done()) return base::Fail(ctx->Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const auto start = std::chrono::steady_clock::now();
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    return base::Fail(base::Errorf("解析 {} 失败: {}", host, rc ? ::gai_strerror(rc) : "无地址"));
  }
  if (std::chrono::steady_clock::now() - start > kResolveLimit) {
    ::freeaddrinfo(res);
    return base::Fail(base::Errorf("解析 {} 超时", host));
  }
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return base::Fail(base::Errorf("创建 UDP socket 失败: {}", std::strerror(errno)));
  }
  // Connecting a datagram socket sends nothing: the kernel only picks the
  // route and the source address.
  const int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  const int err = errno;
  ::freeaddrinfo(res);
  if (rc != 0) {
    ::close(fd);
    return base::Fail(base::Errorf("连接 {} 失败: {}", target, std::strerror(err)));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const int gn = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  char text[INET6_ADDRSTRLEN] = {};
  if (gn == 0 && local.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&local);
    if (sa->sin_addr.s_addr != htonl(INADDR_ANY) && ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text))
      return std::string(text);
  } else if (gn == 0 && local.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&local);
    if (!IN6_IS_ADDR_UNSPECIFIED(&sa->sin6_addr) && ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text))
      return std::string(text);
  }
  return base::Fail(base::Error::New("出向地址不可用"));
}

// ---------------------------------------------------------------------------
// Connection keepalive

std::optional<std::string> Registration::serverConnKey(const base::ContextPtr& ctx, const config::Account& r) {
  const std::string server = config::TrimSpace(r.Server);
  if (server.empty() || ctx->Done()) return std::nullopt;
  std::string host = server;
  if (!isIPLiteral(host)) {
    auto ip = resolvePreferV4(host, SOCK_STREAM, kResolveLimit);
    if (!ip) return std::nullopt;
    host = *ip;
  }
  return joinHostPort(host, registrarPort(r));
}

base::Status Registration::sendConnKeepalive(const base::ContextPtr& ctx, const std::string& transport,
                                      const config::Account& r) {
  auto key = serverConnKey(ctx, r);
  if (!key) return base::Fail(base::Error::New("解析服务器地址失败"));
  auto conn = env_.ua->transport().PoolGet(transport, *key);
  if (!conn) return base::Fail(base::Errorf("连接池中没有到 {} 的连接", *key));
  const std::string kind = conn->TransportName();
  if (kind != "TCP" && kind != "TLS") return base::Fail(base::Errorf("连接类型不支持裸写（{}）", kind));
  if (auto st = conn->Write("\r\n\r\n"); !st) {
    logx::Debug("信令保活失败（连接可能已被服务端关闭，下次注册会重连）",
                {{"remote", conn->RemoteAddr()}, {"err", st.error()}});
    return st;
  }
  logx::Debug("已发送信令保活（CRLF）", {{"transport", transport}, {"remote", conn->RemoteAddr()}});
  return base::Ok();
}

void Registration::keepaliveLoop(base::ContextPtr ctx, config::Account r) {
  const std::string transport = config::NormalizeTransport(r.Transport);
  if (transport == "udp") return;
  // Runs for the registration's life: not counted as pool work in flight.
  base::Executor::LongLived longLived;
  const auto period = env_.tuning->connKeepalive;
  auto next = std::chrono::steady_clock::now() + period;
  bool started = false;
  while (waitTick(ctx, next, period)) {
    // A failure is not logged here: the next tick tries again, and the next
    // REGISTER opens a new connection.
    if (!sendConnKeepalive(ctx, transport, r) || started) continue;
    started = true;
    logx::Info("信令连接保活已启动（每 30 秒一个 CRLF，防止服务端空闲超时断连）",
               {{"transport", transport}, {"server", r.Server}});
  }
}

// ---------------------------------------------------------------------------
// UDP mapping keepalive

std::uint64_t Registration::StartUDPKeepalive(const base::ContextPtr& ctx, int fd) {
  auto kick = std::make_shared<reregQueue>();
  std::uint64_t turn = 0;
  {
    std::lock_guard l(mu_);
    turn = ++udpTurn_;
    udpKick_ = kick;
  }
  startTask([this, ctx, port = sipstack::LocalPortOf(fd), kick] { udpMappingKeepalive(ctx, port, kick); });
  return turn;
}

void Registration::EndUDPKeepalive(std::uint64_t turn) {
  std::lock_guard l(mu_);
  if (udpTurn_ == turn) udpKick_.reset();
}

void Registration::kickUDPMapping() {
  // Asks the UDP keepalive to send its CR LF at once; a full queue already
  // holds a pending kick.
  std::shared_ptr<reregQueue> kick;
  {
    std::lock_guard l(mu_);
    kick = udpKick_;
  }
  if (kick) (void)kick->TryPush("");
}

bool Registration::udpMappingWanted() {
  std::lock_guard l(mu_);
  return config::NormalizeTransport(acc_.Transport) == "udp";
}

std::vector<std::string> Registration::registrationUDPAddrs() {
  std::vector<config::Account> list = registrarsOrAccount();
  std::vector<std::pair<std::string, int>> dests;
  std::set<std::string> seen;
  for (const auto& r : list) {
    const std::string server = config::TrimSpace(r.Server);
    if (config::NormalizeTransport(r.Transport) != "udp" || server.empty() || r.Port <= 0) continue;
    if (seen.insert(joinHostPort(server, r.Port)).second) dests.emplace_back(server, r.Port);
  }
  std::vector<std::string> out;
  for (const auto& [host, port] : dests) {
    // Resolved afresh each time: a registrar's name may move.
    auto ip = isIPLiteral(host) ? std::optional<std::string>(host) : resolvePreferV4(host, SOCK_DGRAM, kResolveLimit);
    if (ip) out.push_back(joinHostPort(*ip, port));
  }
  return out;
}

void Registration::udpMappingKeepalive(base::ContextPtr ctx, int localPort, std::shared_ptr<reregQueue> kick) {
  // Runs for the listener's life: not counted as pool work in flight.
  base::Executor::LongLived longLived;
  const auto period = env_.tuning->udpKeepalive;
  auto next = std::chrono::steady_clock::now() + period;
  bool started = false;
  for (;;) {
    // Whether to send is decided anew from the current account every pass.
    if (udpMappingWanted() && localPort > 0) {
      for (const auto& dest : registrationUDPAddrs()) {
        // A failed write is skipped; the next pass tries again.
        if (!env_.ua->transport().WriteUDPFrom(static_cast<std::uint16_t>(localPort), dest, "\r\n")) continue;
        if (started) continue;
        started = true;
        logx::Info("UDP 监听端口映射保活已启动（防止 NAT 丢弃对端的 BYE/INFO）",
                   {{"server", dest},
                    {"interval", detail::roundedDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(period))}});
      }
    }
    // A kick or a tick sends again; only the end of the context stops.
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        do next += period;
        while (next <= now);
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (kick->Wait(ctx, left)) break;
      if (ctx->Done()) return;
    }
    if (ctx->Done()) return;
  }
}

// ---------------------------------------------------------------------------
// Network watcher

void Registration::watchRegistration(base::ContextPtr ctx, std::shared_ptr<reregQueue> queue, config::Account acc) {
  // Runs for the registration's life: not counted as pool work in flight.
  base::Executor::LongLived longLived;
  const auto period = env_.tuning->watchTick > std::chrono::milliseconds(0)
                          ? env_.tuning->watchTick
                          : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultWatchTick);
  const std::chrono::nanoseconds gap = env_.tuning->watchGap > std::chrono::milliseconds(0)
                                           ? std::chrono::nanoseconds(env_.tuning->watchGap)
                                           : std::chrono::nanoseconds(kDefaultWatchGap);
  auto now = [this] { return env_.tuning->watchNow ? env_.tuning->watchNow() : std::chrono::system_clock::now(); };
  auto probe = [this](const base::ContextPtr& c, const std::string& target) {
    return env_.tuning->watchProbe ? env_.tuning->watchProbe(c, target) : probeOutboundIP(c, target);
  };

  const std::string stunServer = config::TrimSpace(acc.STUNServer);
  if (acc.STUNEnabled && !stunServer.empty()) {
    // The first REGISTERs do not wait for this: the loops start at the same
    // time, and the result triggers a prompt second REGISTER.
    auto ip = stunDiscoverCtx(ctx, stunServer);
    if (!ip) {
      logx::Warn("STUN 探测失败", {{"err", ip.error()}});
    } else {
      applyPublicIP(ctx, *ip, acc);
      (void)queue->TryPush("STUN 公网地址就绪");
    }
  }
  if (ctx->Done()) return;

  const std::string server = config::TrimSpace(acc.Server);
  const std::string target = joinHostPort(server, registrarPort(acc));
  detail::WatchState st;
  if (!server.empty()) {
    auto ip = probe(ctx, target);
    st.reachable = ip.has_value();
    if (ip) st.lastIP = *ip;
  }
  st.prev = now();
  auto next = std::chrono::steady_clock::now() + period;
  while (waitTick(ctx, next, period)) {
    const auto t = now();
    std::optional<detail::ProbeResult> probed;
    base::Error probeErr;
    if (!server.empty()) {
      auto ip = probe(ctx, target);
      if (!ip && ctx->Done()) return;
      probed = ip ? detail::ProbeResult{true, *ip} : detail::ProbeResult{false, ""};
      if (!ip) probeErr = ip.error();
    }
    bool warn = false;
    auto reasons = detail::watchStep(st, t, gap, probed, warn);
    if (warn) logx::Warn("网络不可达，等待恢复", {{"err", probeErr}});
    if (reasons.empty()) continue;
    std::string joined;
    for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? "；" : "") + reasons[i];
    logx::Info("检测到需要立即重新注册", {{"reason", joined}});
    refreshPublicIP(ctx, acc);
    resetClientConnections(ctx);
    (void)queue->TryPush(joined);
  }
}

void Registration::refreshPublicIP(const base::ContextPtr& ctx, const config::Account& acc) {
  const std::string stunServer = config::TrimSpace(acc.STUNServer);
  if (!acc.STUNEnabled || stunServer.empty()) return;
  auto ip = stunDiscoverCtx(ctx, stunServer);
  if (ip) {
    applyPublicIP(ctx, *ip, acc);
    return;
  }
  logx::Warn("网络变化后 STUN 重探失败，改用本机地址注册", {{"err", ip.error()}});
  applyPublicIP(ctx, "", acc);
}

void Registration::applyPublicIP(const base::ContextPtr& ctx, const std::string& ip, const config::Account& acc) {
  if (ctx->Done()) return;
  std::lock_guard l(mu_);
  // A watcher of a replaced registration must not overwrite the address.
  if (acc_.Server != acc.Server || acc_.Account_ != acc.Account_ || acc_.STUNEnabled != acc.STUNEnabled ||
      acc_.STUNServer != acc.STUNServer)
    return;
  publicIP_ = ip;
}

void Registration::resetClientConnections(const base::ContextPtr& ctx) {
  std::vector<config::Account> list = registrarsOrAccount();
  for (const auto& r : list) {
    const std::string transport = config::NormalizeTransport(r.Transport);
    if ((transport != "tcp" && transport != "tls") || config::TrimSpace(r.Server).empty()) continue;
    auto key = serverConnKey(ctx, r);
    if (!key) continue;
    auto conn = env_.ua->transport().PoolGet(transport, *key);
    if (!conn) continue;
    const std::string remote = conn->RemoteAddr();
    conn->Close();
    logx::Info("网络变化：已丢弃旧信令连接，下次注册重新建连", {{"transport", transport}, {"remote", remote}});
  }
}

}  // namespace sip
