/*
 * Runs a SIP endpoint from the socket up to the request handlers and down again for requests being
 * sent. Inbound bytes are parsed in onInbound: responses end in the transaction layer, while
 * requests pass the checks in dispatchRequest and then reach a handler task or get a built-in
 * answer. Outbound requests go through Prepare, which completes the headers, picks and resolves
 * the next hop, opens a flow and adds the Via, before a transaction or a single send takes over.
 * The agent holds its Server weakly and shares one transport and one transaction layer between
 * both directions. Close tears these down in a fixed order, ending with the io loop.
 */
#include "sipstack/ua.h"

#include <algorithm>
#include <future>

#include "base/text.h"
#include "sipstack/parser.h"

namespace sipstack {

// Blocks the calling thread when a name needs lookup, since the synchronous resolver runs on a
// private io_context. A literal address returns before any resolver is created.
base::Result<asio::ip::address> ResolveHost(const std::string& host) {
  boost::system::error_code ec;
  auto lit = asio::ip::make_address(host, ec);
  if (!ec) return lit;
  asio::io_context io;
  asio::ip::tcp::resolver r(io);
  auto results = r.resolve(host, "", ec);
  if (ec || results.empty()) return base::Fail(base::Errorf("解析地址 {} 失败: {}", host, ec ? ec.message() : "无结果"));
  for (auto& e : results) {
    auto a = e.endpoint().address();
    if (a.is_v4()) return a;
    // A mapped IPv6 address such as ::ffff:a.b.c.d is really an IPv4 peer, so it is unwrapped and
    // counts as IPv4 for the preference.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // Reached only when no entry was IPv4 or mapped; the list is known to be non-empty from the
  // check above.
  return results.begin()->endpoint().address();
}

// ---------------------------------------------------------------------------
// UserAgent

UserAgent::UserAgent(UAOptions opts) : opts_(std::move(opts)), handlers_("sip-handlers", opts_.maxHandlers) {}

// The loop is a member and exists before the transport, and the transport before the transaction
// layer that takes a reference to it. The constructor is private, so make_shared cannot be used
// here.
base::Result<std::shared_ptr<UserAgent>> UserAgent::New(UAOptions opts) {
  std::shared_ptr<UserAgent> ua(new UserAgent(std::move(opts)));
  ua->transport_ = std::make_unique<Transport>(ua->loop_, ua->opts_.tls, ua->opts_.limits);
  ua->tx_ = std::make_unique<TransactionLayer>(ua->loop_, *ua->transport_, ua->opts_.timing);
  UserAgent* raw = ua.get();
  // The sink holds a raw pointer because a shared_ptr would form a cycle: the agent owns the
  // transport, which would own the agent, and the destructor would never run.
  ua->transport_->SetSink([raw](Inbound in) { raw->onInbound(std::move(in)); });
  return ua;
}

UserAgent::~UserAgent() { Close(); }

void UserAgent::Close() {
  // The exchange lets one caller do the teardown. A later or concurrent call returns at once and
  // does not wait for the first to finish.
  if (closed_.exchange(true)) return;
  tx_->Close();
  transport_->Close();
  // Handlers finish once their calls see the closed transactions.
  handlers_.Close(std::chrono::milliseconds::max());
  // The loop stops last, because handlers that are still unwinding may have work on it. The wait
  // before this has no time limit, so a handler that never returns holds Close here.
  loop_.Stop();
}

base::Status UserAgent::ServeUDP(const base::ContextPtr& ctx, int fd) { return transport_->ServeUDP(ctx, fd); }
base::Status UserAgent::ServeTCP(const base::ContextPtr& ctx, int fd) { return transport_->ServeTCP(ctx, fd); }
base::Status UserAgent::ServeTLS(const base::ContextPtr& ctx, int fd, SSL_CTX* sslCtx) {
  return transport_->ServeTLS(ctx, fd, sslCtx);
}

base::Status UserAgent::ListenAndServe(const base::ContextPtr& ctx, const std::string& network,
                                       const std::string& addr) {
  // Matching ignores case. TLS is not accepted here because ServeTLS needs an SSL_CTX, which this
  // signature has no way to pass.
  std::string n = base::AsciiUpper(network);
  if (n == "UDP") {
    auto fd = BindUDP(addr);
    if (!fd) return base::Fail(fd.error());
    return ServeUDP(ctx, *fd);
  }
  if (n == "TCP") {
    auto fd = BindTCP(addr);
    if (!fd) return base::Fail(fd.error());
    return ServeTCP(ctx, *fd);
  }
  return base::Fail(base::Errorf("不支持的网络类型: {}", network));
}

void UserAgent::onInbound(Inbound in) {
  auto parsed = ParseDatagram(in.data);
  if (!parsed) {
    // A stream that carries garbage has lost its framing for good.
    if (in.flow.conn) in.flow.conn->Close();
    return;
  }
  // The parser sees bytes alone, so the transport and both addresses are copied from the flow.
  // This reference points into parsed and must be used before the request is moved out below.
  Message& m = AsMessage(*parsed);
  m.transport = in.flow.transport;
  m.source = in.flow.remote;
  m.local = in.flow.local;
  if (auto* resp = std::get_if<Response>(&*parsed)) {
    tx_->HandleResponse(*resp);
    return;
  }
  dispatchRequest(std::move(std::get<Request>(*parsed)), in.flow);
}

void UserAgent::dispatchRequest(Request req, const Flow& inFlow) {
  // Bytes can still arrive while Close is running; requests are dropped from the moment the flag
  // is set.
  if (closed_) return;
  // The headers every request needs to be answered at all.
  auto via = req.TopVia();
  auto cseq = req.GetCSeq();
  if (!via || !cseq || req.CallID().empty() || !req.From() || !req.To()) return;
  // An INVITE carrying "CSeq: 1 BYE" is refused here. No transaction exists yet, so the 400 goes
  // straight out on the flow and nothing is kept for it.
  if (cseq->method != req.method) {
    Response bad = NewResponse(req, 400, "Bad Request");
    transport_->Send(inFlow, bad.String());
    return;
  }
  Flow flow = inFlow;
  if (!flow.Reliable()) {
    // RFC 3261 §18.2.2 with RFC 3581: answer to the source address; to the
    // Via port instead when the client did not ask for rport.
    if (!via->params.Has("rport")) {
      // Only the port changes. A request from port 40000 whose Via names 5070 without rport is
      // answered on 5070, and on 5060 if the Via has no port; with rport the answer goes to 40000.
      flow.udpRemote.port(via->port ? via->port : 5060);
      // The text form has to follow udpRemote, or the two would name different ports.
      flow.remote = JoinHostPort(flow.udpRemote.address().to_string(), flow.udpRemote.port());
    }
  }
  auto in = tx_->HandleRequest(req, flow);
  // The transaction layer has already dealt with an absorbed request, so running a handler would
  // process it twice.
  if (in.absorbed) return;
  std::shared_ptr<Server> server;
  {
    std::lock_guard lk(serverMu_);
    // The strong reference keeps the server alive through the handler lookup and the Allow list,
    // even if its owner drops it meanwhile.
    server = server_.lock();
  }
  // With no server attached the handler is empty, so such requests take the same path as an
  // unknown method, but their 405 has no Allow header.
  RequestHandler h = server ? server->handlerFor(req.method) : RequestHandler{};
  if (!h) {
    // SIP never answers an ACK, so this test must come before any response is built.
    if (req.method == "ACK") return;
    if (!in.tx) return;
    if (req.method == "CANCEL") {
      in.tx->respondOnIo(NewResponse(req, in.cancelTarget ? 200 : 481,
                                     in.cancelTarget ? "OK" : "Call/Transaction Does Not Exist"));
      return;
    }
    Response r = NewResponse(req, 405, "Method Not Allowed");
    if (server) r.Add("Allow", server->allowList());
    in.tx->respondOnIo(std::move(r));
    return;
  }
  // An ACK's handler sees the INVITE transaction it confirmed; nothing is
  // answered on that one when the handler cannot run.
  auto tx = req.method == "ACK" ? in.ackFor : in.tx;
  // The request moves to shared storage because the task outlives this call and std::function
  // needs a copyable capture. This comes after the last use of req, including the method test that
  // chooses tx.
  auto reqPtr = std::make_shared<Request>(std::move(req));
  spawnHandler([h, reqPtr, tx] { h(*reqPtr, tx); }, *reqPtr, in.tx);
}

void UserAgent::spawnHandler(std::function<void()> fn, const Request& req,
                             const std::shared_ptr<ServerTransaction>& tx) {
  // A limit of zero is tested first, so Spawn is not tried and every request that has a handler
  // gets 503. With a null tx a refused request is dropped silently.
  if (opts_.maxHandlers == 0 || !handlers_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); })) {
    if (tx) tx->respondOnIo(NewResponse(req, 503, "Service Unavailable"));
  }
}

// ---------------------------------------------------------------------------
// Server

std::shared_ptr<Server> Server::New(UserAgent& ua) {
  // The agent keeps only a weak reference, so the caller must hold the returned pointer; once it
  // is released, requests are treated as having no server. A second call replaces the first
  // server.
  std::shared_ptr<Server> s(new Server(ua));
  std::lock_guard lk(ua.serverMu_);
  ua.server_ = s;
  return s;
}

// Registering a method again replaces its handler, while requests already dispatched keep the copy
// they took. Names are compared exactly, so "invite" would not receive INVITE requests.
void Server::OnRequest(std::string method, RequestHandler handler) {
  std::lock_guard lk(mu_);
  handlers_[std::move(method)] = std::move(handler);
}

bool Server::HasHandler(const std::string& method) const {
  std::lock_guard lk(mu_);
  return handlers_.count(method) != 0;
}

// Returns a copy, so the lock is released before the handler runs and a handler may itself call
// OnRequest without deadlock.
RequestHandler Server::handlerFor(const std::string& method) const {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(method);
  return it == handlers_.end() ? RequestHandler{} : it->second;
}

std::string Server::allowList() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (auto& [m, h] : handlers_) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Client

RequestOption WithDestination(std::string dest) {
  // The option owns its string and copies it on each use, so it can be stored and applied to
  // several requests.
  return [dest = std::move(dest)](Request& r) { r.destination = dest; };
}

Client::Client(UserAgent& ua, ClientOptions opts) : ua_(ua), host_(std::move(opts.host)), rport_(opts.rport) {}

void Client::SetHost(std::string host) {
  std::lock_guard lk(mu_);
  host_ = std::move(host);
}
std::string Client::Host() const {
  std::lock_guard lk(mu_);
  return host_;
}
void Client::SetConnAddr(std::string host, std::uint16_t port) {
  // Host and port change under one lock, so a reader cannot see a new host paired with an old
  // port.
  std::lock_guard lk(mu_);
  connHost_ = std::move(host);
  connPort_ = port;
}
std::pair<std::string, std::uint16_t> Client::ConnAddr() const {
  std::lock_guard lk(mu_);
  return {connHost_, connPort_};
}
void Client::SetRPort(bool on) {
  std::lock_guard lk(mu_);
  rport_ = on;
}
bool Client::RPort() const {
  std::lock_guard lk(mu_);
  return rport_;
}

// Headers already present are kept, so a request inside a dialog passes through with its own
// Call-ID, From tag and CSeq. Pass fresh as false for a repeat of an already prepared request.
// Name lookup can block the calling thread.
base::Result<Client::Prepared> Client::Prepare(const base::ContextPtr& ctx, Request req,
                                               const std::vector<RequestOption>& opts, bool fresh) {
  std::string host, connHost;
  std::uint16_t connPort;
  bool rport;
  {
    // One snapshot gives the request a consistent set of settings, and the lock is not held during
    // the slow lookup and connection steps.
    std::lock_guard lk(mu_);
    host = host_;
    connHost = connHost_;
    connPort = connPort_;
    rport = rport_;
  }
  if (req.CallID().empty()) req.Set("Call-ID", NewCallID());
  if (auto from = req.From(); from && from->Tag().empty()) {
    from->SetTag(NewTag(8));
    req.Set("From", from->String());
  }
  if (!req.Has("CSeq")) req.Set("CSeq", fmt::format("1 {}", req.method));
  if (!req.Has("Max-Forwards")) req.Set("Max-Forwards", "70");
  // This runs before the options, so an option can put a user part back. It is skipped for a
  // repeat, whose URI already has its final form.
  if (fresh && req.method == "REGISTER") {
    req.uri.user.clear();
    req.uri.password.reset();
  }
  // Options run before routing, so a changed destination, Route or URI decides where the request
  // goes. The Via does not exist yet at this point.
  for (auto& o : opts)
    if (o) o(req);

  // Next hop and transport.
  Uri hop = req.uri;
  std::string transport = base::AsciiUpper(req.transport);
  std::string hopHost;
  std::uint16_t hopPort = 0;
  bool secure = req.uri.IsSecure();
  if (!req.destination.empty()) {
    if (!SplitHostPort(req.destination, hopHost, hopPort))
      return base::Fail(base::Errorf("目标地址格式错误: {}", req.destination));
  } else {
    auto routes = req.Routes();
    // Only a top Route marked lr replaces the next hop; otherwise the Request-URI's host is used.
    // The Request-URI itself is left untouched in both cases.
    if (routes && !routes->empty() && (routes->front().uri.params.Has("lr"))) {
      hop = routes->front().uri;
    }
    hopHost = hop.host;
    hopPort = hop.port;
  }
  if (transport.empty()) {
    auto routes = req.Routes();
    if (routes && !routes->empty() && !routes->front().uri.Transport().empty())
      transport = base::AsciiUpper(routes->front().uri.Transport());
    else if (!req.uri.Transport().empty())
      transport = base::AsciiUpper(req.uri.Transport());
    else if (secure || hop.IsSecure())
      transport = "TLS";
    else
      transport = "UDP";
  }
  // A dial-string URI such as "sip:1001" parses with an empty host, so it fails here unless a
  // destination or a loose Route supplies one.
  if (hopHost.empty()) return base::Fail(base::Error::New("请求缺少目标主机"));
  if (hopPort == 0) hopPort = transport == "TLS" ? 5061 : 5060;
  auto addr = ResolveHost(hopHost);
  if (!addr) return base::Fail(addr.error());
  Target target;
  target.transport = transport;
  target.addr = *addr;
  target.port = hopPort;
  target.host = hopHost;
  std::uint16_t udpPort = (transport == "UDP" && connHost == "0.0.0.0") ? connPort : 0;
  auto flow = ua_.transport().Open(ctx, target, udpPort);
  if (!flow) return base::Fail(flow.error());

  // Via: sent-by from the setting, else the local address of the flow.
  std::string localHost;
  std::uint16_t localPort = 0;
  SplitHostPort(flow->local, localHost, localPort);
  // A socket bound to the wildcard address has no address a peer could answer to, so the one used
  // towards this destination is looked up instead.
  if (localHost.empty() || localHost == "0.0.0.0" || localHost == "::") localHost = Transport::OutboundIP(*addr);
  Via via;
  via.transport = transport;
  via.host = host.empty() ? localHost : host;
  // The port comes from the opened flow even when the host is overridden, which is why the Via can
  // only be built after Open.
  via.port = localPort;
  via.params.Set("branch", NewBranch());
  if (rport) via.params.Set("rport", std::nullopt);
  req.Prepend("Via", via.String());
  // Records the transport actually chosen, so a later authenticated repeat uses it again without
  // deciding anew.
  req.transport = transport;
  return Prepared{std::move(req), std::move(*flow)};
}

base::Result<std::shared_ptr<ClientTransaction>> Client::TransactionRequest(const base::ContextPtr& ctx, Request req,
                                                                            std::vector<RequestOption> opts) {
  if (ua_.Closed()) return base::Fail(ErrTransportClosed());
  auto p = Prepare(ctx, std::move(req), opts);
  if (!p) return base::Fail(p.error());
  return ua_.transactions().StartClient(std::move(p->req), p->flow);
}

// For the ACK of a 2xx the caller must set CSeq to the INVITE's number; left out, Prepare would
// fill in "1 ACK".
base::Status Client::WriteRequest(const base::ContextPtr& ctx, Request req, std::vector<RequestOption> opts) {
  if (ua_.Closed()) return base::Fail(ErrTransportClosed());
  auto p = Prepare(ctx, std::move(req), opts);
  if (!p) return base::Fail(p.error());
  return ua_.transport().SendSync(p->flow, p->req.String());
}

std::optional<Challenge> AnsweredChallenge(const Credentials& cred, const ClientTransaction& sent,
                                           const Response& resp) {
  if (!cred.answers) return std::nullopt;
  auto all = Challenges(resp);
  if (!all) return std::nullopt;
  // The first challenge that the credentials accept wins, so the order in which Challenges lists
  // them decides. It is asked with the peer the request really went to.
  for (auto& ch : *all)
    if (cred.answers(sent.GetFlow().remote, ch)) return std::move(ch);
  return std::nullopt;
}

base::Result<std::shared_ptr<ClientTransaction>> Client::TransactionDigestAuth(const base::ContextPtr& ctx,
                                                                               const ClientTransaction& tx,
                                                                               const Response& challenge,
                                                                               const Credentials& cred) {
  auto chosen = AnsweredChallenge(cred, tx, challenge);
  if (!chosen) return base::Fail(ErrChallengeRefused());
  return TransactionDigestAuth(ctx, tx, challenge, *chosen, cred);
}

base::Result<std::shared_ptr<ClientTransaction>> Client::TransactionDigestAuth(const base::ContextPtr& ctx,
                                                                               const ClientTransaction& tx,
                                                                               const Response& challenge,
                                                                               const Challenge& chosen,
                                                                               const Credentials& cred) {
  const Request& sent = tx.Req();
  Request req = sent;
  // Our own Via goes; the new transaction gets a new one.
  auto vias = req.Values("Via");
  // The top Via is the one Prepare added. Keeping it would leave two of our own on the repeat;
  // entries below it stay in order.
  if (!vias.empty()) {
    vias.erase(vias.begin());
    req.SetValues("Via", vias);
  }
  auto cseq = req.GetCSeq();
  if (!cseq) return base::Fail(cseq.error());
  // The repeat is a new request in the same sequence: "5 REGISTER" becomes "6 REGISTER". Call-ID
  // and the From tag are carried over from the copy.
  req.Set("CSeq", fmt::format("{} {}", cseq->seq + 1, req.method));
  auto st = Authorize(req, challenge.statusCode, chosen, cred);
  if (!st) return base::Fail(st.error());
  std::string dest = sent.destination;
  std::string transport = sent.transport;
  req.transport = transport;
  // The digest covers the method and the URI, so nothing may alter the URI after Authorize.
  // Passing false keeps Prepare from stripping a REGISTER's user part, which would invalidate the
  // answer. An empty destination simply falls back to normal routing.
  auto p = Prepare(ctx, std::move(req), {WithDestination(dest)}, false);
  if (!p) return base::Fail(p.error());
  return ua_.transactions().StartClient(std::move(p->req), p->flow);
}

base::Result<Response> Client::DoDigestAuth(const base::ContextPtr& ctx, const ClientTransaction& sent,
                                            const Response& challenge, const Credentials& cred) {
  auto tx = TransactionDigestAuth(ctx, sent, challenge, cred);
  if (!tx) return base::Fail(tx.error());
  // The wait is capped at 24 hours in addition to whatever ends ctx. The transaction is terminated
  // only after a response; on failure it is left as it stands.
  auto resp = (*tx)->Final(ctx, std::chrono::hours(24));
  if (resp) (*tx)->Terminate();
  return resp;
}

}  // namespace sipstack
