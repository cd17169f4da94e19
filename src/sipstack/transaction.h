#pragma once
// Client and server transactions (RFC 3261 ch. 17, with RFC 6026's
// Accepted state for INVITE 2xx).
//
//   INVITE client:  Calling -(1xx)-> Proceeding -(2xx)-> Accepted --M--> Terminated
//                                               -(3xx-6xx, ACK sent)-> Completed --D--> Terminated
//                   Timer A retransmits on UDP (T1, doubling); Timer B (64*T1) ends
//                   Calling with ErrTransactionTimeout.
//   non-INVITE client: Trying/Proceeding (Timer E: T1 doubling to T2 on UDP;
//                   Timer F 64*T1 -> ErrTransactionTimeout) -(final)-> Completed --K--> Terminated
//   INVITE server:  Proceeding (100 sent at once) -(2xx)-> Accepted --L--> Terminated
//                   (2xx retransmitted T1..T2 until the ACK is matched; a
//                   retransmitted INVITE gets it again until then, and is
//                   absorbed after)
//                   -(3xx-6xx)-> Completed (Timer G; Timer H 64*T1) -(ACK)-> Confirmed --I--> Terminated
//   non-INVITE server: Trying/Proceeding -(final)-> Completed --J--> Terminated;
//                   retransmitted requests are absorbed and the last response replayed.
//
// Threading: transaction state lives on the stack's io thread. The public
// methods below are thread-safe; waiting ones must not be called from the
// io thread (handlers and callers run on their own threads).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sipstack/message.h"
#include "sipstack/timer.h"
#include "sipstack/transport.h"

namespace sipstack {

class TransactionLayer;

enum class TxState { Calling, Trying, Proceeding, Completed, Accepted, Confirmed, Terminated };

// What ClientTransaction::Wait saw first.
struct TxEvent {
  enum Kind {
    Response,  // `response` holds the next response
    Ended,     // the transaction ended with `err` (timeout, transport error, Terminate)
    Closed,    // the transaction ended normally and every response was taken
    Canceled,  // the waiting context ended (`err` is its error)
    Timeout,   // the wait's own time limit passed
  };
  Kind kind = Timeout;
  std::optional<sipstack::Response> response;
  base::Error err;
};

class ClientTransaction : public std::enable_shared_from_this<ClientTransaction> {
 public:
  ~ClientTransaction();
  // The request as sent (with Via, CSeq, ...).
  const Request& Req() const { return req_; }
  const Flow& GetFlow() const { return flow_; }

  // Next response, or why there is none: responses queued before the end
  // are always delivered first.
  TxEvent Wait(const base::ContextPtr& ctx, std::chrono::milliseconds timeout);

  // The one wait for the final response: skips provisional responses (each
  // handed to `onProvisional` when set) for at most `limit` in all. The event
  // that ended the wait: Response with the final response, else Ended,
  // Closed, Canceled or Timeout as from Wait. The transaction keeps running.
  TxEvent WaitFinal(const base::ContextPtr& ctx, std::chrono::milliseconds limit,
                    const std::function<void(const sipstack::Response&)>& onProvisional = {});
  // WaitFinal as a result: the final response, or the transaction's error
  // (Ended), ErrTransactionTerminated (Closed), the context's error
  // (Canceled) or ErrTransactionTimeout (`limit` passed); the transaction is
  // terminated in the last two cases.
  base::Result<sipstack::Response> Final(const base::ContextPtr& ctx, std::chrono::milliseconds limit);

  // Ends the transaction at once: no further retransmissions; responses
  // still queued stay readable; Err() becomes ErrTransactionTerminated.
  void Terminate();
  // Terminate, `after` from now whatever happens meanwhile (an io timer).
  void TerminateAfter(std::chrono::milliseconds after);
  bool Done() const;
  // The error the transaction ended with (empty while running or after a
  // normal end).
  base::Error Err() const;
  // Blocks until the transaction has ended or `timeout` passed.
  bool WaitDone(std::chrono::milliseconds timeout) const;

  // INVITE: called (on the io thread) for every retransmitted 2xx in the
  // Accepted state, e.g. to send the ACK again.
  void OnRetransmission(std::function<void(const sipstack::Response&)> fn);

  TxState State() const;

 private:
  friend class TransactionLayer;
  ClientTransaction(TransactionLayer* layer, Request req, Flow flow, std::string key);

  // io thread
  void start();
  void onResponse(const sipstack::Response& resp);
  void terminate(base::Error err);
  void sendWire(const std::string& wire);
  void armRetransmit(asio::steady_timer& t, std::chrono::milliseconds d, bool capT2);
  void sendAck(const sipstack::Response& resp);

  TransactionLayer* layer_;
  const Request req_;
  const Flow flow_;
  const std::string key_;
  const bool invite_;
  std::string wire_;

  // io thread
  TxState state_;
  std::unique_ptr<asio::steady_timer> retransmit_, timeout_, linger_, endAfter_;
  std::chrono::milliseconds interval_{0};
  std::string ackWire_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<sipstack::Response> queue_;  // guarded by mu_
  bool done_ = false;                     // guarded by mu_
  base::Error err_;                       // guarded by mu_
  std::function<void(const sipstack::Response&)> onRetrans_;  // guarded by mu_
  TxState publicState_;                   // guarded by mu_
};

// A server transaction keeps what its own timers and retransmissions need
// and no more: the request until the final response is sent (a CANCEL's 487
// is made from it; the handler has its own copy), the final response's text
// while a retransmitted request gets it again or it is resent until the
// ACK; once an INVITE's final response is acknowledged, only the key that
// absorbs retransmissions until the transaction ends.
class ServerTransaction : public std::enable_shared_from_this<ServerTransaction> {
 public:
  ~ServerTransaction();
  const Flow& GetFlow() const { return flow_; }

  // Sends a response. A response without a To tag (other than 100) gets this
  // transaction's local tag, so 180, 200 and a stack-made 487 agree. Fails
  // with ErrTransactionTerminated once a final response was sent or the
  // transaction ended.
  base::Status Respond(Response resp);
  // Waits for the ACK of a final response of an INVITE transaction (the ACK
  // of a 2xx is matched by Call-ID, CSeq number and From tag). Fails with
  // ErrNoAck after `timeout` or when the transaction ends without one, or
  // with the context's error.
  base::Status WaitAck(const base::ContextPtr& ctx, std::chrono::milliseconds timeout);

  // The To tag used for responses (set it before the first response).
  std::string LocalTag() const;
  void SetLocalTag(std::string tag);

  // Runs `fn` (on the io thread) when a CANCEL matched this INVITE.
  void OnCancel(std::function<void()> fn);
  bool Canceled() const;
  bool Done() const;
  TxState State() const;

 private:
  friend class TransactionLayer;
  friend class UserAgent;
  ServerTransaction(TransactionLayer* layer, Request req, Flow flow, std::string key);

  // io thread
  base::Status respondOnIo(Response resp);
  // Timer G / the 2xx retransmission: resends the final answer until the
  // ACK or the end of the transaction (io thread).
  void armRetransmit();
  void onRetransmission();
  void onAck();
  void onCancel();
  void terminate();
  void sendWire(const std::string& wire);
  // True when `ack` (an ACK of a 2xx) confirms this INVITE: Call-ID, CSeq
  // number and From tag (io thread).
  bool confirmedBy(const Request& ack) const;

  TransactionLayer* layer_;
  const Flow flow_;
  const std::string key_;
  const bool invite_;
  // INVITE only: what its 2xx's ACK is matched by.
  const std::string callId_, fromTag_;
  const std::uint32_t cseq_;

  // io thread
  std::unique_ptr<const Request> req_;  // until the final response
  TxState state_;
  // The last response sent; the final one only while it may be sent again.
  std::string lastWire_;
  std::unique_ptr<asio::steady_timer> retransmit_, timeout_, linger_;
  std::chrono::milliseconds interval_{0};
  bool finalSent_ = false;
  // CANCEL only: the INVITE it matched; answered 487 once this CANCEL got
  // its final response (RFC 3261 §9.2 order), or when the handler is slow.
  std::weak_ptr<ServerTransaction> cancelTarget_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string localTag_;                   // guarded by mu_
  bool acked_ = false;                     // guarded by mu_
  bool done_ = false;                      // guarded by mu_
  bool canceled_ = false;                  // guarded by mu_
  std::function<void()> onCancel_;         // guarded by mu_
  TxState publicState_;                    // guarded by mu_
};

// The transaction tables and their timers. Owned by UserAgent; public for
// the stack's own layers and tests.
class TransactionLayer {
 public:
  TransactionLayer(IoLoop& loop, Transport& transport, Timing timing);
  ~TransactionLayer();

  const Timing& timing() const { return timing_; }
  asio::io_context& io() { return loop_.Context(); }
  Transport& transport() { return transport_; }

  // Starts a client transaction for a complete request (top Via with a
  // branch, CSeq, ...) on `flow`. Returns once the first copy was handed to
  // the transport; a send failure is returned. Not on the io thread.
  base::Result<std::shared_ptr<ClientTransaction>> StartClient(Request req, const Flow& flow);

  // io thread: a received response. False when no transaction matched.
  bool HandleResponse(const Response& resp);

  // io thread: a received request. Retransmissions and the ACK of a non-2xx
  // are absorbed (nullptr). A new request gets a new server transaction
  // (ACK of a 2xx: none is made, but `ackFor` names the Accepted INVITE
  // transaction it confirmed, if any). A CANCEL that matches an INVITE
  // transaction sets `cancelTarget`.
  struct Incoming {
    bool absorbed = false;
    std::shared_ptr<ServerTransaction> tx;
    std::shared_ptr<ServerTransaction> cancelTarget;
    std::shared_ptr<ServerTransaction> ackFor;
  };
  Incoming HandleRequest(const Request& req, const Flow& flow);

  // Ends every transaction (io thread or not).
  void Close();

  std::size_t ClientCount();
  std::size_t ServerCount();

  // Runs `fn` on the io thread and waits for it (IoLoop::Run).
  template <typename F>
  auto RunOnIo(F&& fn) {
    return loop_.Run(std::forward<F>(fn));
  }

 private:
  friend class ClientTransaction;
  friend class ServerTransaction;
  void removeClient(const std::string& key, const ClientTransaction* tx);
  void removeServer(const std::string& key, const ServerTransaction* tx);

  IoLoop& loop_;
  Transport& transport_;
  const Timing timing_;
  // io thread only
  std::map<std::string, std::shared_ptr<ClientTransaction>> clients_;
  std::map<std::string, std::shared_ptr<ServerTransaction>> servers_;
  bool closed_ = false;
};

// The key of a transaction for a message: top Via branch and method (ACK
// looks up INVITE). Empty when the message has no usable Via.
std::string TransactionKey(const Message& m, const std::string& method);

// Builds the ACK for a non-2xx final response of `invite` (same branch).
Request AckForNon2xx(const Request& invite, const Response& resp);

const base::Error& ErrTransactionTimeout();     // "服务器无响应（请求超时）"
const base::Error& ErrTransactionTerminated();  // "SIP 事务已终止"
const base::Error& ErrNoAck();                  // "未收到 ACK"

}  // namespace sipstack
