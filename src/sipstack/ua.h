#pragma once
// The user agent: owns the io thread, the transports and the transaction
// layer; Client sends requests, Server dispatches received ones to handlers.
//
//   auto ua = sipstack::UserAgent::New({.name = "zuro-dad-eroza v1"});
//   auto client = std::make_shared<sipstack::Client>(*ua, sipstack::ClientOptions{.rport = true});
//   auto server = std::make_shared<sipstack::Server>(*ua);
//   server->OnRequest("NOTIFY", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {...});
//   base::Task serve;
//   serve.Start([&](std::stop_token) { ua->ServeUDP(ctx, fd); });
//
// Threads: one dedicated io thread (IoLoop: all sockets, timers and
// transaction state); each received request's handler on a task of its own
// in the UserAgent's task group on the shared executor (the INVITE handler
// may block for the whole call; at most maxHandlers at once, more requests
// get 503); callers' threads for Client calls. Close waits for the handlers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "sipstack/digest.h"
#include "sipstack/io.h"
#include "sipstack/message.h"
#include "sipstack/timer.h"
#include "sipstack/transaction.h"
#include "sipstack/transport.h"

namespace sipstack {

class Server;

struct UAOptions {
  std::string name;     // user-agent text (for callers; the stack adds no header itself)
  TLSClientConfig tls;  // client TLS settings
  Timing timing;        // T1, T2, T4
  TransportLimits limits;
  std::size_t maxHandlers = 256;  // concurrent handler tasks; more requests get 503
};

class UserAgent {
 public:
  static base::Result<std::shared_ptr<UserAgent>> New(UAOptions opts);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  const std::string& Name() const { return opts_.name; }
  const Timing& timing() const { return opts_.timing; }
  Transport& transport() { return *transport_; }
  TransactionLayer& transactions() { return *tx_; }

  // Serve a socket or listener the program bound itself (descriptor taken
  // over) until it closes or `ctx` ends; gives the error that ended serving.
  base::Status ServeUDP(const base::ContextPtr& ctx, int fd);
  base::Status ServeTCP(const base::ContextPtr& ctx, int fd);
  base::Status ServeTLS(const base::ContextPtr& ctx, int fd, SSL_CTX* sslCtx);
  // Binds `addr` ("ip:port") itself and serves it; network "udp" or "tcp".
  base::Status ListenAndServe(const base::ContextPtr& ctx, const std::string& network, const std::string& addr);

  // Ends serving, closes every connection and transaction, joins the
  // handler threads and the io thread. Idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }

 private:
  friend class Server;
  explicit UserAgent(UAOptions opts);
  void onInbound(Inbound in);  // io thread
  void dispatchRequest(Request req, const Flow& flow);  // io thread
  void spawnHandler(std::function<void()> fn, const Request& req, const std::shared_ptr<ServerTransaction>& tx);

  UAOptions opts_;
  base::TaskGroup handlers_;  // request handlers
  IoLoop loop_;  // outlives the transport and transactions on it
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<TransactionLayer> tx_;
  std::atomic<bool> closed_{false};

  std::mutex serverMu_;
  std::weak_ptr<Server> server_;  // guarded by serverMu_

};

// Options applied to a request after the stack completed it ("after
// prepare"): e.g. set the Request-URI user again or the destination.
using RequestOption = std::function<void(Request&)>;
// Sets Message::destination (explicit next hop "host[:port]").
RequestOption WithDestination(std::string dest);

struct ClientOptions {
  std::string host;  // Via sent-by host; empty: the local address of the socket used
  bool rport = false;
};

// Sends requests. The three settings may be changed while requests run;
// each request reads them once. Thread-safe.
class Client {
 public:
  Client(UserAgent& ua, ClientOptions opts = {});

  void SetHost(std::string host);
  std::string Host() const;
  // Local address for outgoing UDP: "0.0.0.0" with the listening port makes
  // requests leave from that listener; empty host / port 0 clears it.
  void SetConnAddr(std::string host, std::uint16_t port);
  std::pair<std::string, std::uint16_t> ConnAddr() const;
  void SetRPort(bool on);
  bool RPort() const;

  // Completes `req` (Via with a new branch and rport when on, Call-ID when
  // absent, From tag when absent, CSeq when absent, Max-Forwards 70; a
  // REGISTER's Request-URI loses its user part), applies `opts`, picks the
  // next hop (destination > top Route with lr > Request-URI) and transport
  // (Message::transport > top Route's transport > Request-URI transport or
  // sips > UDP), resolves it (IPv4 first; 5060, 5061 for TLS), opens the
  // flow and starts the transaction. Returns once the first copy was handed
  // to the transport.
  base::Result<std::shared_ptr<ClientTransaction>> TransactionRequest(const base::ContextPtr& ctx, Request req,
                                                                      std::vector<RequestOption> opts = {});
  // Same completion and routing, sent once without a transaction (ACK of a 2xx).
  base::Status WriteRequest(const base::ContextPtr& ctx, Request req, std::vector<RequestOption> opts = {});

  // Answers a 401/407 to the request of `sent`: the same request with the
  // next CSeq, a new Via branch and Authorization / Proxy-Authorization, in
  // a new transaction. ErrChallengeRefused when `cred` answer none of its
  // challenges (AnsweredChallenge); nothing is sent then.
  base::Result<std::shared_ptr<ClientTransaction>> TransactionDigestAuth(const base::ContextPtr& ctx,
                                                                         const ClientTransaction& sent,
                                                                         const Response& challenge,
                                                                         const Credentials& cred);
  // The same with the challenge of `challenge` already chosen (`chosen`,
  // as AnsweredChallenge gave it).
  base::Result<std::shared_ptr<ClientTransaction>> TransactionDigestAuth(const base::ContextPtr& ctx,
                                                                         const ClientTransaction& sent,
                                                                         const Response& challenge,
                                                                         const Challenge& chosen,
                                                                         const Credentials& cred);
  // TransactionDigestAuth, then waits for the final response (skipping
  // provisional ones) until it arrives, the transaction ends or `ctx` ends.
  base::Result<Response> DoDigestAuth(const base::ContextPtr& ctx, const ClientTransaction& sent,
                                      const Response& challenge, const Credentials& cred);

  UserAgent& ua() { return ua_; }

  // Internal: completion + routing without sending (tests, dialogs).
  struct Prepared {
    Request req;
    Flow flow;
  };
  base::Result<Prepared> Prepare(const base::ContextPtr& ctx, Request req, const std::vector<RequestOption>& opts,
                                 bool fresh = true);

 private:
  UserAgent& ua_;
  mutable std::mutex mu_;
  std::string host_;          // guarded by mu_
  std::string connHost_;      // guarded by mu_
  std::uint16_t connPort_ = 0;  // guarded by mu_
  bool rport_ = false;        // guarded by mu_
};

// Handler of one request method. Runs on a task of its own. An ACK has no
// transaction of its own: for the ACK of a 2xx, `tx` is the INVITE
// transaction (Accepted) it confirmed, nullptr when it confirmed none; it
// is for matching only, never to be answered.
using RequestHandler = std::function<void(const Request& req, std::shared_ptr<ServerTransaction> tx)>;

// Dispatches received requests by method. Requests of a method without a
// handler are answered 405 Method Not Allowed (ACK is dropped; CANCEL is
// answered 200 when it matched an INVITE, else 481). A CANCEL that matches
// an INVITE transaction without a final response makes the stack answer
// that INVITE 487 before the CANCEL handler runs.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Creates the server and attaches it to `ua` (one server per user agent).
  static std::shared_ptr<Server> New(UserAgent& ua);

  void OnRequest(std::string method, RequestHandler handler);
  bool HasHandler(const std::string& method) const;
  // The methods with a handler, as a 405 lists them ("ACK, BYE, ...").
  std::string allowList() const;

 private:
  friend class UserAgent;
  // The server needs nothing of the agent beyond its lifetime.
  explicit Server(UserAgent&) {}
  RequestHandler handlerFor(const std::string& method) const;

  mutable std::mutex mu_;
  std::map<std::string, RequestHandler> handlers_;  // guarded by mu_
};

// Resolves `host` (name or literal) to an address, IPv4 first.
// The challenge of the 401/407 `resp` to the request of `sent` that `cred`
// answer: the strongest one their owner says yes to (Credentials::answers)
// for the first hop the request went to, its realm and algorithm; nothing
// when there is none (or no password to answer with).
std::optional<Challenge> AnsweredChallenge(const Credentials& cred, const ClientTransaction& sent,
                                           const Response& resp);

base::Result<asio::ip::address> ResolveHost(const std::string& host);

}  // namespace sipstack
