/*
 * Runs SIP client and server transactions over a Transport: it matches messages to transactions by
 * key, repeats what may be lost and absorbs duplicates. The layer's maps, state_ and the timers
 * belong to the io loop; application threads see queue_, done_ and publicState_ under mu_ and
 * sleep on cv_. StartClient registers and sends, and HandleResponse feeds onResponse, whose queue
 * Wait drains. HandleRequest creates server transactions, which Respond answers through
 * respondOnIo. Both kinds end in terminate, which takes them out of their map.
 */
#include "sipstack/transaction.h"

#include <algorithm>


namespace sipstack {

const base::Error& ErrTransactionTimeout() {
  static const base::Error e = base::Error::New("服务器无响应（请求超时）");
  return e;
}
const base::Error& ErrTransactionTerminated() {
  static const base::Error e = base::Error::New("SIP 事务已终止");
  return e;
}
const base::Error& ErrNoAck() {
  static const base::Error e = base::Error::New("未收到 ACK");
  return e;
}

// Gives an empty key when there is no readable Via; callers treat that as unmatchable. ACK counts
// as INVITE so that the ACK of a non-2xx finds the INVITE it belongs to: branch B, sent-by S and
// method ACK give B|S|INVITE. A CANCEL shares the INVITE's branch but keeps its own method, hence
// its own entry.
std::string TransactionKey(const Message& m, const std::string& method) {
  auto via = m.TopVia();
  if (!via) return {};
  std::string branch = via->Branch();
  std::string meth = method == "ACK" ? "INVITE" : method;
  if (branch.rfind(kBranchMagic, 0) == 0) return branch + "|" + via->SentBy() + "|" + meth;
  // RFC 2543 peers: Call-ID, CSeq number and From tag stand in for the branch.
  auto cseq = m.GetCSeq();
  return fmt::format("{}|{}|{}|{}", m.CallID(), cseq ? cseq->seq : 0, m.FromTag(), meth);
}

// Copies only the top Via, so the ACK carries the INVITE's branch and the peer matches it to the
// same transaction. To comes from the response because that one holds the peer's tag. The CSeq
// number is kept and the method changed: 7 INVITE becomes 7 ACK.
Request AckForNon2xx(const Request& invite, const Response& resp) {
  Request ack("ACK", invite.uri);
  auto vias = invite.Values("Via");
  if (!vias.empty()) ack.Add("Via", vias.front());
  if (auto* f = invite.Get("From")) ack.Add("From", *f);
  if (auto* t = resp.Get("To")) ack.Add("To", *t);
  ack.Add("Call-ID", invite.CallID());
  auto cseq = invite.GetCSeq();
  ack.Add("CSeq", fmt::format("{} ACK", cseq ? cseq->seq : 0));
  for (auto& r : invite.GetAll("Route")) ack.Add("Route", r);
  ack.Add("Max-Forwards", "70");
  ack.transport = invite.transport;
  ack.destination = invite.destination;
  return ack;
}

namespace {

// The key a response is matched with: its top Via branch and CSeq method.
std::string responseKey(const Response& resp) {
  auto cseq = resp.GetCSeq();
  if (!cseq) return {};
  return TransactionKey(resp, cseq->method);
}

}  // namespace

// ---------------------------------------------------------------------------
// TransactionLayer

TransactionLayer::TransactionLayer(IoLoop& loop, Transport& transport, Timing timing)
    : loop_(loop), transport_(transport), timing_(timing) {}

TransactionLayer::~TransactionLayer() = default;

base::Result<std::shared_ptr<ClientTransaction>> TransactionLayer::StartClient(Request req, const Flow& flow) {
  auto cseq = req.GetCSeq();
  if (!cseq) return base::Fail(cseq.error());
  // The odd method name keeps TransactionKey from folding an ACK into INVITE, which would replace
  // the INVITE's entry in clients_.
  std::string key = TransactionKey(req, cseq->method == "ACK" ? "ACK-client" : cseq->method);
  if (key.empty()) return base::Fail(base::Error::New("请求缺少 Via 分支"));
  std::shared_ptr<ClientTransaction> tx(new ClientTransaction(this, std::move(req), flow, key));
  bool closed = false;
  // Registered before sending, as the response can arrive before SendSync returns. The lambda
  // writes to locals by reference, so RunOnIo must have finished it when it returns.
  RunOnIo([&] {
    if (closed_) {
      closed = true;
      return;
    }
    clients_[key] = tx;
  });
  if (closed) return base::Fail(ErrTransportClosed());
  auto sent = transport_.SendSync(flow, tx->wire_);
  if (!sent) {
    // Takes the entry out of clients_ again; the caller gets no transaction, just the send error.
    RunOnIo([&] { tx->terminate(sent.error()); });
    return base::Fail(sent.error());
  }
  asio::post(loop_.Context(), [tx] { tx->start(); });
  return tx;
}

// Must run on the io loop, as clients_ has no lock. False means no client transaction owns the
// response, and the caller decides what becomes of it.
bool TransactionLayer::HandleResponse(const Response& resp) {
  std::string key = responseKey(resp);
  auto it = clients_.find(key);
  if (it == clients_.end()) return false;
  // A copy, not a reference into the map: onResponse may terminate the transaction, which erases
  // the entry.
  auto tx = it->second;
  tx->onResponse(resp);
  return true;
}

// Sorts a request into one of three outcomes: absorbed (nothing left for the caller), a new
// transaction in `tx`, or neither, for an ACK that goes to its handler. Runs on the io loop, as
// servers_ has no lock.
TransactionLayer::Incoming TransactionLayer::HandleRequest(const Request& req, const Flow& flow) {
  Incoming out;
  if (closed_) {
    out.absorbed = true;
    return out;
  }
  std::string key = TransactionKey(req, req.method);
  if (key.empty()) {
    out.absorbed = true;
    return out;
  }
  if (req.method == "ACK") {
    auto it = servers_.find(key);
    // An Accepted INVITE is left to the scan below, which compares dialog values instead of the
    // branch.
    if (it != servers_.end() && it->second->state_ != TxState::Accepted) {
      it->second->onAck();  // ACK of our non-2xx: part of the transaction
      out.absorbed = true;
      return out;
    }
    // ACK of a 2xx: its own transaction; tell the Accepted INVITE it confirms.
    for (auto& [k, tx] : servers_) {
      if (tx->state_ == TxState::Accepted && tx->confirmedBy(req)) {
        tx->onAck();
        out.ackFor = tx;
        break;
      }
    }
    return out;  // not absorbed, no transaction: the ACK goes to its handler
  }
  // Looked up before anything is created, so a repeated request reaches its existing transaction
  // and the handler sees it once.
  if (auto it = servers_.find(key); it != servers_.end()) {
    it->second->onRetransmission();
    out.absorbed = true;
    return out;
  }
  std::shared_ptr<ServerTransaction> tx(new ServerTransaction(this, req, flow, key));
  servers_[key] = tx;
  out.tx = tx;
  if (req.method == "CANCEL") {
    // Same branch and sent-by as the CANCEL, with INVITE as the method, gives the key of the
    // request being cancelled. When nothing matches, cancelTarget stays empty and the CANCEL is
    // still handed out as a transaction.
    auto it = servers_.find(TransactionKey(req, "INVITE"));
    if (it != servers_.end()) {
      out.cancelTarget = it->second;
      tx->cancelTarget_ = it->second;
      // Should the CANCEL handler not answer soon, the INVITE still gets its 487.
      std::weak_ptr<ServerTransaction> target = it->second;
      // Borrows the CANCEL's linger_. A final answer to the CANCEL sets a new expiry on it, which
      // aborts this wait, and respondOnIo then cancels the INVITE itself.
      tx->linger_->expires_after(timing_.T1);
      tx->linger_->async_wait([target](const boost::system::error_code& ec) {
        if (auto t = target.lock(); t && !ec) t->onCancel();
      });
    }
  }
  if (tx->invite_) {
    // 100 Trying at once, so the client stops retransmitting (§17.2.1).
    Response trying = NewResponse(req, 100, "Trying");
    tx->respondOnIo(std::move(trying));
  }
  return out;
}

void TransactionLayer::Close() {
  RunOnIo([this] {
    // Set first, so that StartClient and HandleRequest admit nothing new from here on.
    closed_ = true;
    // Iterates over copies because terminate erases from the map. The copies also keep each
    // transaction alive until its terminate has returned.
    auto clients = clients_;
    for (auto& [k, tx] : clients) tx->terminate(ErrTransactionTerminated());
    auto servers = servers_;
    for (auto& [k, tx] : servers) tx->terminate();
    clients_.clear();
    servers_.clear();
  });
}

// Counts on the io loop, where the maps are changed, instead of under a lock.
std::size_t TransactionLayer::ClientCount() {
  std::size_t n = 0;
  RunOnIo([&] { n = clients_.size(); });
  return n;
}
std::size_t TransactionLayer::ServerCount() {
  std::size_t n = 0;
  RunOnIo([&] { n = servers_.size(); });
  return n;
}

void TransactionLayer::removeClient(const std::string& key, const ClientTransaction* tx) {
  auto it = clients_.find(key);
  // The pointer check matters when a newer transaction was stored under the same key: the older
  // one ending must not remove it.
  if (it != clients_.end() && it->second.get() == tx) clients_.erase(it);
}
void TransactionLayer::removeServer(const std::string& key, const ServerTransaction* tx) {
  auto it = servers_.find(key);
  if (it != servers_.end() && it->second.get() == tx) servers_.erase(it);
}

// ---------------------------------------------------------------------------
// ClientTransaction

ClientTransaction::ClientTransaction(TransactionLayer* layer, Request req, Flow flow, std::string key)
    : layer_(layer),
      req_(std::move(req)),
      flow_(std::move(flow)),
      key_(std::move(key)),
      invite_(req_.method == "INVITE"),
      wire_(req_.String()),
      state_(invite_ ? TxState::Calling : TxState::Trying),
      publicState_(state_) {
  // Made here, not in start(): a response may beat start() to the io thread.
  auto& io = layer_->io();
  // retransmit_ repeats the request, timeout_ gives up waiting for a final response, linger_ keeps
  // a finished transaction to absorb repeats, and endAfter_ serves TerminateAfter.
  retransmit_ = std::make_unique<asio::steady_timer>(io);
  timeout_ = std::make_unique<asio::steady_timer>(io);
  linger_ = std::make_unique<asio::steady_timer>(io);
  endAfter_ = std::make_unique<asio::steady_timer>(io);
}

ClientTransaction::~ClientTransaction() = default;

void ClientTransaction::start() {
  if (state_ != TxState::Calling && state_ != TxState::Trying) return;
  const auto& t = layer_->timing();
  // Timer handlers hold weak pointers, so a pending timer does not keep the transaction alive.
  std::weak_ptr<ClientTransaction> weak = shared_from_this();
  if (!flow_.Reliable()) {
    interval_ = t.T1;
    // With T1 at 500 ms an INVITE is repeated 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s after start,
    // then timeout_ ends it at 32 s. Other requests pass capT2: their gaps grow 0.5, 1, 2, 4 s and
    // then stay at 4 s. Over a reliable flow nothing is repeated, but timeout_ still applies.
    armRetransmit(*retransmit_, interval_, !invite_);
  }
  // Timer B (INVITE) / F (non-INVITE).
  timeout_->expires_after(t.Timeout64());
  timeout_->async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // An INVITE that got a provisional response is in Proceeding and is spared here, since ringing
    // may outlast 64*T1. Other requests must have their final response by then, provisional or
    // not.
    if (self->state_ == TxState::Calling || self->state_ == TxState::Trying ||
        (!self->invite_ && self->state_ == TxState::Proceeding))
      self->terminate(ErrTransactionTimeout());
  });
}

void ClientTransaction::armRetransmit(asio::steady_timer& timer, std::chrono::milliseconds d, bool capT2) {
  std::weak_ptr<ClientTransaction> weak = shared_from_this();
  timer.expires_after(d);
  timer.async_wait([weak, capT2](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // Checked again on firing, as a handler already queued when cancel() is called still runs
    // without an error.
    bool again = self->invite_ ? self->state_ == TxState::Calling
                               : (self->state_ == TxState::Trying || self->state_ == TxState::Proceeding);
    if (!again) return;
    self->sendWire(self->wire_);
    // Timer A doubles without bound; Timer E doubles up to T2 (and stays at T2
    // once a provisional response came).
    auto next = self->interval_ * 2;
    if (capT2 && next > self->layer_->timing().T2) next = self->layer_->timing().T2;
    if (!self->invite_ && self->state_ == TxState::Proceeding) next = self->layer_->timing().T2;
    self->interval_ = next;
    self->armRetransmit(*self->retransmit_, next, capT2);
  });
}

// A failed send ends the transaction with the transport's error, but only while a final response
// is awaited. Afterwards, as with a lost ACK, the peer's repeated response brings another try.
void ClientTransaction::sendWire(const std::string& wire) {
  std::weak_ptr<ClientTransaction> weak = shared_from_this();
  layer_->transport().Send(flow_, wire, [weak](base::Status st) {
    if (st) return;
    if (auto self = weak.lock()) {
      if (self->state_ == TxState::Calling || self->state_ == TxState::Trying || self->state_ == TxState::Proceeding)
        self->terminate(st.error());
    }
  });
}

void ClientTransaction::sendAck(const sipstack::Response& resp) {
  // Built once from the first final response and then resent byte for byte.
  if (ackWire_.empty()) ackWire_ = AckForNon2xx(req_, resp).String();
  sendWire(ackWire_);
}

// Advances the state machine for one response. State changes happen here on the io loop; push
// publishes response and state together under mu_, so a reader woken by it sees both.
void ClientTransaction::onResponse(const sipstack::Response& resp) {
  if (state_ == TxState::Terminated) return;
  const auto& t = layer_->timing();
  int code = resp.statusCode;
  auto push = [&](TxState st) {
    std::lock_guard lk(mu_);
    queue_.push_back(resp);
    publicState_ = st;
    cv_.notify_all();
  };
  std::weak_ptr<ClientTransaction> weak = shared_from_this();
  // A zero wait ends the transaction at once, before onResponse returns. The response just pushed
  // is not lost, because Wait empties the queue before it looks at done_. The empty error marks a
  // normal end, which Wait reports as Closed.
  auto lingerThenEnd = [&](std::chrono::milliseconds d) {
    if (d.count() == 0) {
      terminate(base::Error());
      return;
    }
    linger_->expires_after(d);
    linger_->async_wait([weak](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->terminate(base::Error());
    });
  };
  if (invite_) {
    switch (state_) {
      case TxState::Calling:
      case TxState::Proceeding:
        if (code < 200) {
          state_ = TxState::Proceeding;
          // Stops the repeats only. timeout_ keeps running, and its handler ignores an INVITE in
          // Proceeding.
          retransmit_->cancel();
          push(state_);
        } else if (code < 300) {
          // No ACK is sent for a 2xx here; it is a transaction of its own, left to the caller.
          // This one stays for 64*T1 to catch repeated 2xx responses.
          state_ = TxState::Accepted;
          retransmit_->cancel();
          timeout_->cancel();
          push(state_);
          lingerThenEnd(t.Timeout64());  // Timer M
        } else {
          state_ = TxState::Completed;
          retransmit_->cancel();
          timeout_->cancel();
          // The state is already Completed, so a failure to send this ACK does not terminate the
          // transaction.
          sendAck(resp);
          push(state_);
          lingerThenEnd(flow_.Reliable() ? std::chrono::milliseconds(0) : t.Timeout64());  // Timer D
        }
        break;
      case TxState::Accepted:
        if (code >= 200 && code < 300) {
          std::function<void(const sipstack::Response&)> fn;
          {
            std::lock_guard lk(mu_);
            // Copied under the lock and called without it, so the callback may use methods that
            // take mu_. Repeated 2xx responses go to it and not to the queue, where a reader would
            // take them for new ones.
            fn = onRetrans_;
          }
          if (fn) fn(resp);
        }
        break;
      case TxState::Completed:
        if (code >= 300) sendAck(resp);  // our ACK was lost
        break;
      default:
        break;
    }
    return;
  }
  switch (state_) {
    case TxState::Trying:
    case TxState::Proceeding:
      if (code < 200) {
        // Unlike an INVITE, the request goes on being repeated, at T2 from the next firing onward.
        state_ = TxState::Proceeding;
        push(state_);
      } else {
        state_ = TxState::Completed;
        retransmit_->cancel();
        timeout_->cancel();
        push(state_);
        lingerThenEnd(flow_.Reliable() ? std::chrono::milliseconds(0) : t.T4);  // Timer K
      }
      break;
    default:
      break;  // retransmitted final responses are absorbed
  }
}

void ClientTransaction::terminate(base::Error err) {
  // Makes later calls harmless: timers, send failures, Terminate and Close can each get here for
  // the same transaction.
  if (state_ == TxState::Terminated) return;
  state_ = TxState::Terminated;
  if (retransmit_) retransmit_->cancel();
  if (timeout_) timeout_->cancel();
  if (linger_) linger_->cancel();
  if (endAfter_) endAfter_->cancel();
  {
    std::lock_guard lk(mu_);
    done_ = true;
    err_ = std::move(err);
    publicState_ = TxState::Terminated;
  }
  cv_.notify_all();
  // This may drop the map's reference, so whoever calls terminate must hold a shared_ptr of its
  // own.
  layer_->removeClient(key_, this);
}

// Returns one event, in this order of preference: a queued response, the end of the transaction,
// cancellation of ctx, timeout. Responses that came before the end are thus all delivered first. A
// zero timeout acts as a poll.
TxEvent ClientTransaction::Wait(const base::ContextPtr& ctx, std::chrono::milliseconds timeout) {
  TxEvent ev;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t hook = 0;
  if (ctx) {
    std::weak_ptr<ClientTransaction> weak = shared_from_this();
    hook = ctx->OnDone([weak] {
      if (auto self = weak.lock()) {
        // Taking mu_ before notifying closes the gap between a waiter's check of ctx->Done() and
        // its going to sleep; without it the wake-up could fall in between and be missed.
        std::lock_guard lk(self->mu_);
        self->cv_.notify_all();
      }
    });
  }
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!queue_.empty()) {
        ev.kind = TxEvent::Response;
        ev.response = std::move(queue_.front());
        queue_.pop_front();
        break;
      }
      if (done_) {
        ev.kind = err_ ? TxEvent::Ended : TxEvent::Closed;
        ev.err = err_;
        break;
      }
      if (ctx && ctx->Done()) {
        ev.kind = TxEvent::Canceled;
        ev.err = ctx->Err();
        break;
      }
      // The conditions are checked again after a timed-out wait, since a response or the end may
      // have arrived with the deadline. In that case the loop goes round once more and reports it.
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && queue_.empty() && !done_ &&
          !(ctx && ctx->Done())) {
        ev.kind = TxEvent::Timeout;
        break;
      }
    }
  }
  // Done after mu_ is released, because the hook takes mu_ as well.
  if (ctx) ctx->RemoveOnDone(hook);
  return ev;
}

// One deadline covers the whole wait, so provisional responses do not extend it: with a 10 s
// limit, a 180 after 4 s leaves 6 s. Any event other than a provisional response is returned, so
// the caller must check its kind.
TxEvent ClientTransaction::WaitFinal(const base::ContextPtr& ctx, std::chrono::milliseconds limit,
                                     const std::function<void(const sipstack::Response&)>& onProvisional) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero, so that a response already queued is still picked up once the deadline has
    // passed.
    auto ev = Wait(ctx, std::max(left, std::chrono::milliseconds(0)));
    if (ev.kind != TxEvent::Response || ev.response->statusCode >= 200) return ev;
    if (onProvisional) onProvisional(*ev.response);
  }
}

// Turns the outcome of WaitFinal into a response or an error, dropping provisional responses. On
// cancellation or timeout it also ends the transaction, so no repeats go on for a caller that has
// left; this sends nothing to the peer.
base::Result<sipstack::Response> ClientTransaction::Final(const base::ContextPtr& ctx,
                                                          std::chrono::milliseconds limit) {
  auto ev = WaitFinal(ctx, limit);
  switch (ev.kind) {
    case TxEvent::Response:
      return std::move(*ev.response);
    case TxEvent::Ended:
      return base::Fail(ev.err);
    case TxEvent::Closed:
      return base::Fail(ErrTransactionTerminated());
    case TxEvent::Canceled:
      Terminate();
      return base::Fail(ev.err);
    case TxEvent::Timeout:
      break;
  }
  Terminate();
  return base::Fail(ErrTransactionTimeout());
}

void ClientTransaction::TerminateAfter(std::chrono::milliseconds after) {
  std::weak_ptr<ClientTransaction> weak = shared_from_this();
  asio::post(layer_->io(), [weak, after] {
    auto self = weak.lock();
    if (!self || self->state_ == TxState::Terminated) return;
    // A second call moves the deadline: setting a new expiry aborts the earlier wait, whose
    // handler then sees an error and does nothing.
    self->endAfter_->expires_after(after);
    self->endAfter_->async_wait([weak](const boost::system::error_code& ec) {
      if (auto s = weak.lock(); s && !ec) s->Terminate();
    });
  });
}

// Callable from any thread. The real clean-up is posted and holds a strong reference, so it
// happens even if the caller lets go at once. Responses already queued can still be read with
// Wait.
void ClientTransaction::Terminate() {
  auto self = shared_from_this();
  asio::post(layer_->io(), [self] { self->terminate(ErrTransactionTerminated()); });
  // Mark at once so Done() and waiting readers see it without a round trip.
  {
    std::lock_guard lk(mu_);
    // An earlier end keeps its own error.
    if (!done_) {
      done_ = true;
      err_ = ErrTransactionTerminated();
    }
  }
  cv_.notify_all();
}

bool ClientTransaction::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}
base::Error ClientTransaction::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}
// True once the transaction has ended, false if the timeout passes first. Unread responses do not
// matter here.
bool ClientTransaction::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return done_; });
}
void ClientTransaction::OnRetransmission(std::function<void(const sipstack::Response&)> fn) {
  std::lock_guard lk(mu_);
  onRetrans_ = std::move(fn);
}
// Reads the copy kept under mu_, since state_ is changed on the io loop without a lock.
TxState ClientTransaction::State() const {
  std::lock_guard lk(mu_);
  return publicState_;
}

// ---------------------------------------------------------------------------
// ServerTransaction

namespace {
// An unreadable CSeq counts as 0.
std::uint32_t cseqNumber(const Request& req) {
  auto cseq = req.GetCSeq();
  return cseq ? cseq->seq : 0;
}
}  // namespace

ServerTransaction::ServerTransaction(TransactionLayer* layer, Request req, Flow flow, std::string key)
    : layer_(layer),
      flow_(std::move(flow)),
      key_(std::move(key)),
      invite_(req.method == "INVITE"),
      callId_(invite_ ? req.CallID() : std::string()),
      fromTag_(invite_ ? req.FromTag() : std::string()),
      cseq_(invite_ ? cseqNumber(req) : 0),
      req_(std::make_unique<const Request>(std::move(req))),
      state_(invite_ ? TxState::Proceeding : TxState::Trying),
      publicState_(state_) {
  auto& io = layer_->io();
  retransmit_ = std::make_unique<asio::steady_timer>(io);
  timeout_ = std::make_unique<asio::steady_timer>(io);
  linger_ = std::make_unique<asio::steady_timer>(io);
}

ServerTransaction::~ServerTransaction() = default;

// The outcome of the send is not examined, so Ok from Respond does not mean the peer got the
// response.
void ServerTransaction::sendWire(const std::string& wire) { layer_->transport().Send(flow_, wire); }

base::Status ServerTransaction::Respond(Response resp) {
  // Stands as the result should the lambda not run.
  base::Status st = base::Fail(ErrTransactionTerminated());
  auto self = shared_from_this();
  layer_->RunOnIo([&] { st = self->respondOnIo(std::move(resp)); });
  return st;
}

// Accepts any number of provisional responses but one final one; after that every call fails. Must
// run on the io loop; Respond is the way in from other threads.
base::Status ServerTransaction::respondOnIo(Response resp) {
  if (state_ == TxState::Terminated || finalSent_) return base::Fail(ErrTransactionTerminated());
  int code = resp.statusCode;
  if (code > 100) {
    if (auto to = resp.To(); to && to->Tag().empty()) {
      // All responses must carry the same To tag, since it identifies the dialog. The first one
      // above 100 without a tag creates it, and later ones reuse it: a tag made for a 180 also
      // goes into the 200.
      std::string tag = LocalTag();
      if (tag.empty()) {
        tag = NewTag(8);
        SetLocalTag(tag);
      }
      to->SetTag(tag);
      resp.Set("To", to->String());
    }
  }
  // Kept for two uses: answering a repeated request and repeating an INVITE's final response.
  lastWire_ = resp.String();
  sendWire(lastWire_);
  if (code < 200) {
    if (!invite_) state_ = TxState::Proceeding;
    return base::Ok();
  }
  finalSent_ = true;
  // Nothing is made from the request any more.
  req_.reset();
  // The CANCEL has just been answered, so now its INVITE gets the 487. The link is cleared first,
  // so this happens once.
  if (auto target = cancelTarget_.lock()) {
    cancelTarget_.reset();
    target->onCancel();
  }
  const auto& t = layer_->timing();
  std::weak_ptr<ServerTransaction> weak = shared_from_this();
  if (!invite_) {
    state_ = TxState::Completed;
    // Even a zero wait ends through the timer handler, after this function has finished with the
    // members.
    auto j = flow_.Reliable() ? std::chrono::milliseconds(0) : t.Timeout64();  // Timer J
    linger_->expires_after(j);
    linger_->async_wait([weak](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->terminate();
    });
  } else {
    state_ = code < 300 ? TxState::Accepted : TxState::Completed;
    // 2xx (RFC 6026): retransmitted until the ACK; non-2xx: Timer G on UDP.
    if (code < 300 || !flow_.Reliable()) {
      interval_ = t.T1;
      armRetransmit();
    }
    // Timer H (non-2xx) / L (2xx).
    timeout_->expires_after(t.Timeout64());
    timeout_->async_wait([weak](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->terminate();
    });
  }
  {
    std::lock_guard lk(mu_);
    publicState_ = state_;
  }
  return base::Ok();
}

void ServerTransaction::armRetransmit() {
  std::weak_ptr<ServerTransaction> weak = weak_from_this();
  retransmit_->expires_after(interval_);
  retransmit_->async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    bool again = self->state_ == TxState::Completed || self->state_ == TxState::Accepted;
    {
      std::lock_guard lk(self->mu_);
      // acked_ is needed besides the state, as an acknowledged 2xx leaves the INVITE in Accepted.
      again = again && !self->acked_;
    }
    if (!again) return;
    self->sendWire(self->lastWire_);
    self->interval_ = std::min(self->interval_ * 2, self->layer_->timing().T2);
    self->armRetransmit();
  });
}

void ServerTransaction::onRetransmission() {
  // An empty lastWire_ means nothing has been answered yet, or the answer was already
  // acknowledged; the repeated request is then dropped silently.
  if (!lastWire_.empty() && state_ != TxState::Confirmed) sendWire(lastWire_);
}

// The ACK of a 2xx has a branch of its own, so it is matched by Call-ID, From tag and CSeq number.
// These are copies made at construction, because req_ is released with the final response.
bool ServerTransaction::confirmedBy(const Request& ack) const {
  if (!invite_ || ack.CallID() != callId_ || ack.FromTag() != fromTag_) return false;
  auto cseq = ack.GetCSeq();
  return cseq && cseq->seq == cseq_;
}

void ServerTransaction::onAck() {
  {
    std::lock_guard lk(mu_);
    acked_ = true;
  }
  // Wakes WaitAck, which looks at acked_.
  cv_.notify_all();
  retransmit_->cancel();
  // The final response was taken: a retransmitted INVITE from now on is
  // absorbed (RFC 6026 for a 2xx), the answer is not sent again.
  std::string().swap(lastWire_);
  // An Accepted INVITE keeps its state and its running timeout_, so that it goes on absorbing
  // repeats until 64*T1 is over. Only a non-2xx moves to Confirmed.
  if (state_ == TxState::Completed) {
    state_ = TxState::Confirmed;
    timeout_->cancel();
    {
      std::lock_guard lk(mu_);
      publicState_ = state_;
    }
    const auto& t = layer_->timing();
    auto i = flow_.Reliable() ? std::chrono::milliseconds(0) : t.T4;  // Timer I
    std::weak_ptr<ServerTransaction> weak = shared_from_this();
    linger_->expires_after(i);
    linger_->async_wait([weak](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->terminate();
    });
  }
}

void ServerTransaction::onCancel() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    // The T1 fallback and the answer to the CANCEL can both lead here, and so can a further
    // CANCEL; the first one does the work.
    if (canceled_) return;
    canceled_ = true;
    fn = onCancel_;
  }
  // An INVITE that already has its final response gets no 487. The callback runs after the 487 is
  // sent and outside mu_, so it may call methods that lock.
  if (!finalSent_ && req_) {
    Response r = NewResponse(*req_, 487, "Request Terminated");
    respondOnIo(std::move(r));
  }
  if (fn) fn();
}

void ServerTransaction::terminate() {
  if (state_ == TxState::Terminated) return;
  state_ = TxState::Terminated;
  retransmit_->cancel();
  timeout_->cancel();
  linger_->cancel();
  // A handler may hold the transaction on (a dialog, for the call's life).
  req_.reset();
  std::string().swap(lastWire_);
  {
    std::lock_guard lk(mu_);
    done_ = true;
    publicState_ = state_;
  }
  cv_.notify_all();
  // Last, because the map's reference may go with it; callers hold their own.
  layer_->removeServer(key_, this);
}

// Blocks until the ACK of the final response, the end of the transaction, cancellation of ctx or
// the timeout. Must not be called on the io loop, which has to stay free to deliver the ACK.
base::Status ServerTransaction::WaitAck(const base::ContextPtr& ctx, std::chrono::milliseconds timeout) {
  std::uint64_t hook = 0;
  if (ctx) {
    std::weak_ptr<ServerTransaction> weak = shared_from_this();
    hook = ctx->OnDone([weak] {
      if (auto self = weak.lock()) {
        // Locked so that the notification cannot fall between the waiter's check and its sleep.
        std::lock_guard lk(self->mu_);
        self->cv_.notify_all();
      }
    });
  }
  base::Status st;
  {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, timeout, [&] { return acked_ || done_ || (ctx && ctx->Done()); });
    // The ACK wins even if ctx was cancelled or the transaction ended at the same moment. An end
    // without an ACK counts as ErrNoAck, like a timeout.
    if (acked_)
      st = base::Ok();
    else if (ok && ctx && ctx->Done())
      st = base::Fail(ctx->Err());
    else
      st = base::Fail(ErrNoAck());
  }
  if (ctx) ctx->RemoveOnDone(hook);
  return st;
}

std::string ServerTransaction::LocalTag() const {
  std::lock_guard lk(mu_);
  return localTag_;
}
// Takes effect for responses sent afterwards that carry no To tag of their own.
void ServerTransaction::SetLocalTag(std::string tag) {
  std::lock_guard lk(mu_);
  localTag_ = std::move(tag);
}
// A callback registered after the cancellation is not called; Canceled() tells a handler that it
// came too late.
void ServerTransaction::OnCancel(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onCancel_ = std::move(fn);
}
bool ServerTransaction::Canceled() const {
  std::lock_guard lk(mu_);
  return canceled_;
}
bool ServerTransaction::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}
TxState ServerTransaction::State() const {
  std::lock_guard lk(mu_);
  return publicState_;
}

}  // namespace sipstack
