#include "sip/phone.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/version.h"
#include "core/errors.h"
#include "config/normalize.h"
#include "logx/log.h"
#include "sip/tls.h"
#include "sipstack/transaction.h"
#include "sipstack/transport.h"
#include "video/engine.h"

namespace sip {

namespace {

constexpr int kPortLo = 40000;
constexpr int kPortHi = 49999;

int randomStart() {
  std::random_device rd;
  std::uniform_int_distribution<int> d(0, kPortHi - kPortLo);
  return kPortLo + d(rd);
}

}  // namespace

namespace detail {

std::vector<int> scanOrder(int start, int lo, int hi) {
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(hi - lo + 1));
  for (int p = start; p <= hi; ++p) out.push_back(p);
  for (int p = lo; p < start; ++p) out.push_back(p);
  return out;
}

base::Result<ListenerPair> bindPair(int start, const Binder& udp, const Binder& tcp) {
  for (int p : scanOrder(start, kPortLo, kPortHi)) {
    std::string addr = fmt::format("0.0.0.0:{}", p);
    auto u = udp(addr);
    if (!u) continue;
    auto t = tcp(addr);
    if (!t) {
      ::close(*u);
      continue;
    }
    logx::Info("本地 SIP 监听端口已选择", {{"port", p}});
    return ListenerPair{*u, *t, p};
  }
  return base::Fail(base::Errorf("{}~{} 端口区间没有可用的 UDP+TCP 端口对", kPortLo, kPortHi + 1));
}

}  // namespace detail

base::Result<ListenerPair> BindSIPListenerPair() {
  return detail::bindPair(randomStart(), sipstack::BindUDP, sipstack::BindTCP);
}

base::Result<TCPListener> BindFreeTCPPort() {
  for (int p : detail::scanOrder(randomStart(), kPortLo, kPortHi)) {
    auto t = sipstack::BindTCP(fmt::format("0.0.0.0:{}", p));
    if (t) return TCPListener{*t, p};
  }
  return base::Fail(base::Errorf("{}~{} 端口区间没有空闲 TCP 端口", kPortLo, kPortHi + 1));
}

// ---------------------------------------------------------------------------

base::Result<std::shared_ptr<Phone>> NewPhone(std::shared_ptr<core::EventSink> sink, media::CallAudio* audio,
                                              bool rport, Tuning tuning) {
  std::shared_ptr<Phone> p(new Phone(std::move(sink), audio, std::move(tuning)));
  sipstack::UAOptions o;
  o.name = p->userAgent_;
  o.timing = p->tuning_.sipTiming;
  // OpenSSL's own chain and host-name check is off in the stack; this check
  // runs in its place at every client handshake.
  std::weak_ptr<Phone> weak = p;
  o.tls.verify = [weak](const std::vector<std::string>& chain, const std::string& host,
                        std::uint16_t port) -> base::Status {
    auto self = weak.lock();
    if (!self) return base::Ok();
    return self->tls_->CheckServerCert(chain, host, port);
  };
  auto ua = sipstack::UserAgent::New(std::move(o));
  if (!ua) return base::Fail(base::Wrapf(ua.error(), "创建 UA 失败: {}", ua.error().Message()));
  p->ua_ = *ua;
  try {
    p->client_ = std::make_shared<sipstack::Client>(*p->ua_, sipstack::ClientOptions{.host = "", .rport = rport});
  } catch (const std::exception& e) {
    auto cause = base::Error::New(e.what());
    return base::Fail(base::Wrapf(cause, "创建 SIP 客户端失败: {}", cause.Message()));
  }
  p->server_ = sipstack::Server::New(*p->ua_);
  if (!p->server_) {
    auto cause = base::Error::New("服务端为空");
    return base::Fail(base::Wrapf(cause, "创建 SIP 服务端失败: {}", cause.Message()));
  }
  p->reg_ = p->newRegistration();
  p->setupHandlers();
  logx::Info("SIP 软电话已创建", {{"hostname", p->client_->Host()}});
  return p;
}

Phone::Phone(std::shared_ptr<core::EventSink> sink, media::CallAudio* audio, Tuning tuning)
    : sink_(std::move(sink)),
      audio_(audio),
      tuning_(std::move(tuning)),
      userAgent_(std::string("zuro-dad-eroza v") + base::kVersion) {}

Phone::~Phone() { Close(); }

void Phone::setupHandlers() {
  // Handlers hold a raw pointer: the server belongs to this Phone's user
  // agent, whose Close (run by Phone::Close before the Phone goes) joins
  // every handler thread.
  Phone* self = this;

  server_->OnRequest("INVITE", [self](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    // A To tag marks a re-INVITE of a dialog (answered 481 when no call
    // matches); otherwise a new call, whose handler holds this thread until
    // the call ends.
    if (!req.ToTag().empty())
      self->handleReInvite(req, tx);
    else
      self->handleIncoming(req, tx);
  });

  server_->OnRequest("CANCEL", [self](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    self->startTask([self, req, tx] { self->handleIncomingCancel(req, tx); });
  });

  server_->OnRequest("BYE", [self](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    self->startTask([self, req, tx] { self->handleRemoteBye(req, tx); });
  });

  server_->OnRequest("ACK", [self](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    self->handleAck(req, tx);
  });

  server_->OnRequest("NOTIFY", [self](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
    // Every NOTIFY is answered before its content or sender is looked at;
    // the call-centre control channel then checks the sender and reads the
    // body on its notice strand, in the order the NOTIFYs came.
    self->cti_->Receive(req, [&](int status) {
      if (tx) (void)tx->Respond(sipstack::NewResponse(req, status));
    });
  });
}

// ---------------------------------------------------------------------------
// Listeners

base::Status Phone::ServeUDP(const base::ContextPtr& ctx, int fd) {
  if (int port = sipstack::LocalPortOf(fd); port > 0) noteLocalPort("udp", port);
  // The NAT keepalive of this listener lives as long as it serves.
  auto [kaCtx, kaStop] = base::Context::WithCancel(ctx);
  const auto keepalive = reg_->StartUDPKeepalive(kaCtx, fd);
  // The stack closes the socket when `ctx` ends and returns the error that
  // ended serving.
  auto st = ua_->ServeUDP(ctx, fd);
  kaStop();
  reg_->EndUDPKeepalive(keepalive);
  return st;
}

base::Status Phone::ServeTCP(const base::ContextPtr& ctx, int fd) {
  if (int port = sipstack::LocalPortOf(fd); port > 0) noteLocalPort("tcp", port);
  return ua_->ServeTCP(ctx, fd);
}

base::Status Phone::ListenAndServe(const base::ContextPtr& ctx, const std::string& network, const std::string& addr) {
  std::string host;
  std::uint16_t port = 0;
  if (sipstack::SplitHostPort(addr, host, port) && port > 0) noteLocalPort(network, port);
  return ua_->ListenAndServe(ctx, network, addr);
}

void Phone::noteLocalPort(const std::string& network, int port) {
  {
    std::lock_guard l(mu_);
    if (localPort_ != 0) return;
    localPort_ = port;
  }
  logx::Info("本地 SIP 监听端口", {{"network", network}, {"port", port}});
}

int Phone::LocalPort() {
  std::lock_guard l(mu_);
  return localPort_;
}

// ---------------------------------------------------------------------------
// Run-time settings of the stack's client

void Phone::setClientHost(const std::string& host) {
  if (!client_) return;
  if (client_->Host() == host) return;
  client_->SetHost(host);
  if (host.empty())
    logx::Info("Via 声明地址已恢复自动（跟随本机出口地址）");
  else
    logx::Info("Via 声明地址已切换", {{"host", host}});
}

void Phone::setClientConnAddr(const std::string& host, int port) {
  if (!client_) return;
  client_->SetConnAddr(host, static_cast<std::uint16_t>(port));
  if (!host.empty())
    logx::Info("出站将复用本地 SIP 监听 socket", {{"host", host}, {"port", port}});
  else
    logx::Info("出站已回退临时端口（非 UDP 传输）");
}

void Phone::setClientRPort(bool on) {
  if (!client_) return;
  client_->SetRPort(on);
  logx::Info("rport 已动态切换", {{"enabled", on}});
}

// ---------------------------------------------------------------------------
// Setters and devices

void Phone::SetPeerNameLookup(std::function<std::string(const std::string&)> lookup) {
  std::lock_guard l(mu_);
  peerNameLookup_ = std::move(lookup);
}

base::Status Phone::SetAutoAnswer(bool on) {
  autoAnswer_.store(on);
  logx::Info("自动接听设置", {{"enabled", on}});
  return base::Ok();
}

base::Status Phone::SetRPort(bool on) {
  setClientRPort(on);
  return base::Ok();
}

base::Status Phone::SetMicrophone(const std::string& deviceId) {
  if (audio_) {
    audio_->SetMic(deviceId);
    return base::Ok();
  }
  return base::Fail(base::Error::New("音频管理器不可用"));
}

base::Status Phone::SetSpeaker(const std::string& deviceId) {
  if (audio_) {
    audio_->SetSpeaker(deviceId);
    return base::Ok();
  }
  return base::Fail(base::Error::New("音频管理器不可用"));
}

std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Phone::AudioDevices() {
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> out;
  if (audio_) {
    auto [mics, spks] = audio_->Devices();
    for (auto& d : mics) out.first.push_back({d.ID, d.Name});
    for (auto& d : spks) out.second.push_back({d.ID, d.Name});
  }
  return out;
}

base::Result<std::string> Phone::SendCTICommand(const std::string& action, const nlohmann::json& params) {
  return cti_->SendCTICommand(action, params);
}
base::Status Phone::SendHeartbeat(const std::string& agentMode, bool busy, const std::string& displayName,
                                  const std::string& status, bool isWork, bool leave,
                                  std::chrono::nanoseconds expires) {
  return cti_->SendHeartbeat(agentMode, busy, displayName, status, isWork, leave, expires);
}

// ---------------------------------------------------------------------------
// The TLS listener and the registration

void Phone::SetTLSDir(const std::string& dir) { tls_->SetDir(dir); }

std::unique_ptr<TLSListener> Phone::newTLSListener() {
  TLSListenerEnv env;
  env.ua = [this] { return ua_; };
  env.starting = tuning_.tlsStarting;
  return std::make_unique<TLSListener>(std::move(env));
}

std::unique_ptr<Registration> Phone::newRegistration() {
  RegistrationEnv env;
  env.sink = sink_;
  env.userAgent = userAgent_;
  env.ua = ua_;
  env.client = client_;
  env.server = server_;
  env.tuning = &tuning_;
  env.contact = [this](const config::Account& r) { return contactFor(r); };
  env.apply = [this](const config::Account& acc) { applyAccount(acc); };
  return std::make_unique<Registration>(std::move(env));
}

void Phone::applyAccount(const config::Account& account) {
  const int port = LocalPort();
  applyDeclaredIP(account);
  tls_->SetVerify(account.TLSVerify);
  std::string transport = config::NormalizeTransport(account.Transport);
  if (transport == "tls") tls_->Ensure();
  if (transport == "udp")
    setClientConnAddr("0.0.0.0", port);
  else
    setClientConnAddr("", 0);
}

base::Status Phone::Register(const base::ContextPtr& ctx, const config::Account& account) {
  return reg_->Register(ctx, account);
}

base::Status Phone::Unregister(const base::ContextPtr& ctx) { return reg_->Unregister(ctx); }

std::vector<core::RegistrarStatus> Phone::RegistrarStates() { return reg_->RegistrarStates(); }


// ---------------------------------------------------------------------------
// Tasks and Close

bool Phone::startTask(std::function<void()> fn) {
  if (tasks_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); })) return true;
  if (!tasks_.Closed()) logx::Warn("SIP 后台任务排队失败");
  return false;
}

void Phone::startTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (tasks_.After(delay, [fn = std::move(fn)](std::stop_token) { fn(); })) return;
  if (!tasks_.Closed()) logx::Warn("SIP 后台定时任务排队失败");
}

base::Status Phone::Close() {
  // The registration's loops end and no new ones start; they are waited
  // for with the Phone's tasks once the stack is closed.
  if (reg_) reg_->Stop();
  // Calls are dropped without reports: engines closed (after the sound
  // devices let go of them), contexts cancelled, which releases the INVITE
  // handlers and the outgoing flows.
  std::map<std::string, std::shared_ptr<callSession>> calls;
  {
    std::lock_guard l(mu_);
    calls.swap(calls_);
  }
  for (auto& [id, call] : calls) {
    std::shared_ptr<media::Engine> engine;
    {
      std::lock_guard l(mu_);
      engine = call->engine;
    }
    {
      std::lock_guard m(call->mediaMu);
      call->mediaEnded = true;
      if (call->attached && audio_) audio_->DetachEngine();
      call->attached = false;
    }
    if (engine) engine->Close();
    closeVideo(call);
    if (call->cancel) call->cancel();
  }
  // From here on no task, timer or hold exchange starts; pending timers
  // (a delayed answer, a hold request's time limit) are dropped. The tasks
  // still running are released by the ended calls and registration and by
  // the stack's close.
  (void)tasks_.Close(std::chrono::milliseconds(0));
  std::map<std::string, std::unique_ptr<base::Strand>> lanes;
  {
    std::lock_guard l(lanesMu_);
    lanesClosed_ = true;
    lanes.swap(holdLanes_);
  }
  tls_->Stop();
  if (ua_) ua_->Close();
  // Close never runs on one of these tasks: they call only the EventSink,
  // whose App does not close the user agent.
  const auto deadline = std::chrono::steady_clock::now() + kTaskCloseWait;
  auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  bool ended = cti_->Close(left());
  for (auto it = lanes.begin(); it != lanes.end();) {
    if (it->second->Close(left())) {
      it = lanes.erase(it);
    } else {
      ended = false;
      ++it;
    }
  }
  ended = tasks_.WaitIdle(left()) && ended;
  if (reg_) ended = reg_->Wait(left()) && ended;
  // The serve loop, and the pins the last handshakes took.
  ended = tls_->Wait(left()) && ended;
  if (!ended) {
    logx::Warn("SIP 后台任务未在限时内结束",
               {{"waitMs", std::chrono::duration_cast<std::chrono::milliseconds>(kTaskCloseWait).count()}});
    // A lane that has not drained is waited for when the Phone goes.
    std::lock_guard l(lanesMu_);
    for (auto& [id, lane] : lanes) holdLanes_.emplace(id, std::move(lane));
  }
  return base::Ok();
}

}  // namespace sip
