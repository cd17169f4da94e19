/*
 * Runs both ends of an INVITE dialog: the calling side sends the INVITE and waits for its answer,
 * the called side answers a received INVITE and waits for the ACK. Either path fills in the shared
 * identity, route set and CSeq counter under the dialog's mutex, and later in-dialog requests are
 * built from that data. State changes go through one function that wakes waiters and calls
 * listeners. On the calling side the order is Invite, WaitAnswer, Ack, then requests and Bye; on
 * the called side it is ReadInvite, then Respond. The caches own the sessions until Close, while
 * sessions refer back to them only weakly.
 */
#include "sipstack/dialog.h"

#include <algorithm>
#include <random>

namespace sipstack {

// A function-local static is built once on first use, even with several threads, and does not
// depend on initialisation order between source files.
const base::Error& ErrInviteRejected() {
  static const base::Error e = base::Error::New("INVITE 被拒绝");
  return e;
}
const base::Error& ErrNoResponseYet() {
  static const base::Error e = base::Error::New("INVITE 未收到任何响应");
  return e;
}
const base::Error& ErrDialogNotFound() {
  static const base::Error e = base::Error::New("没有匹配的对话");
  return e;
}
const base::Error& ErrDialogEnded() {
  static const base::Error e = base::Error::New("对话已结束");
  return e;
}

std::string_view DialogStateName(DialogState s) {
  switch (s) {
    case DialogState::Init: return "init";
    case DialogState::Established: return "established";
    case DialogState::Confirmed: return "confirmed";
    case DialogState::Ended: return "ended";
  }
  return "";
}

namespace {

// Fills the dialog's headers into an in-dialog request. `req.uri` empty host:
// the remote target is used.
void fillInDialog(Request& req, const std::string& callId, const NameAddr& local, const NameAddr& remote,
                  const Uri& target, const std::vector<std::string>& routes, std::uint32_t seq,
                  const std::string& transport, const NameAddr* contact) {
  // A request sent again by ReInvite already has its URI, Route and Contact from the first try, so
  // those stay; From, To, Call-ID and CSeq are written anew each time.
  if (req.uri.host.empty()) req.uri = target;
  req.Set("From", local.String());
  req.Set("To", remote.String());
  req.Set("Call-ID", callId);
  req.Set("CSeq", fmt::format("{} {}", seq, req.method));
  if (contact && !req.Has("Contact")) req.Set("Contact", contact->String());
  if (!req.Has("Route") && !routes.empty()) req.SetValues("Route", routes);
  // Keep the INVITE's transport unless the next hop names one.
  if (req.transport.empty()) {
    std::string t;
    auto r = req.Routes();
    if (r && !r->empty())
      t = r->front().uri.Transport();
    else
      t = req.uri.Transport();
    // The INVITE's transport is the fallback only if neither the first Route nor, without a Route,
    // the URI names one; for a secure URI it is left empty.
    if (t.empty() && !req.uri.IsSecure()) req.transport = transport;
  }
}

// The pause before a re-INVITE answered 491 is sent again (RFC 3261 14.1):
// 2.1-4 s for the owner of the Call-ID, 0-2 s otherwise, in 10 ms steps.
std::chrono::milliseconds crossedReInvitePause(bool ownsCallID) {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Both bounds are inclusive: 210 to 400 steps give 2100 to 4000 ms, 0 to 200 steps give 0 to
  // 2000 ms.
  std::uniform_int_distribution<int> steps(ownsCallID ? 210 : 0, ownsCallID ? 400 : 200);
  return std::chrono::milliseconds(10 * steps(rng));
}

// The request `sent` once more as a new transaction of its dialog: our Via
// goes (the client adds a new one); the dialog gives the next CSeq.
Request again(const Request& sent) {
  Request req = sent;
  auto vias = req.Values("Via");
  if (!vias.empty()) {
    // Only the top Via is ours; any below it are kept in order.
    vias.erase(vias.begin());
    req.SetValues("Via", vias);
  }
  return req;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dialog

DialogState Dialog::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool Dialog::waitUntil(const base::ContextPtr& ctx, std::optional<std::chrono::steady_clock::time_point> until,
                       const std::function<bool()>& pred) const {
  std::uint64_t hook = 0;
  // The hook takes mu_ before notifying, so the wake-up cannot fall between a waiter's check of
  // the context and its going to sleep, where it would be lost.
  if (ctx) hook = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool held;
  {
    std::unique_lock lk(mu_);
    auto stop = [&] { return pred() || (ctx && ctx->Done()); };
    if (until)
      cv_.wait_until(lk, *until, stop);
    else
      cv_.wait(lk, stop);
    // The wait may have ended by context or time, so the predicate is asked once more under the
    // lock; if it holds by then, it wins over both.
    held = pred();
  }
  // The hook captures this, so it must be gone before returning; it is removed with mu_ released
  // because the hook itself locks mu_.
  if (ctx) ctx->RemoveOnDone(hook);
  return held;
}

DialogState Dialog::WaitStateChange(const base::ContextPtr& ctx, DialogState from) const {
  waitUntil(ctx, std::nullopt, [&] { return state_ != from; });
  // Read under a fresh lock, so with quick changes this can be a later state than the one that
  // ended the wait.
  return State();
}

std::uint64_t Dialog::OnState(std::function<void(DialogState)> fn) {
  // The listener is not told the current state, only later changes. A caller that needs both
  // should register first and then read State().
  std::lock_guard lk(mu_);
  auto id = nextListener_++;
  listeners_[id] = std::move(fn);
  return id;
}

void Dialog::RemoveOnState(std::uint64_t id) {
  std::lock_guard lk(mu_);
  // A setState that has already copied the list can still call this listener once after the
  // removal.
  listeners_.erase(id);
}

std::string Dialog::CallID() const {
  std::lock_guard lk(mu_);
  return callId_;
}
std::string Dialog::LocalTag() const {
  std::lock_guard lk(mu_);
  return local_.Tag();
}
std::string Dialog::RemoteTag() const {
  std::lock_guard lk(mu_);
  return remote_.Tag();
}

// Callers must not hold mu_, as it is locked here and is not recursive.
void Dialog::setState(DialogState s) {
  std::vector<std::function<void(DialogState)>> fns;
  {
    std::lock_guard lk(mu_);
    if (state_ == s || state_ == DialogState::Ended) return;
    // Relies on the order of the enum: states only move forward, so a late Established after
    // Confirmed is dropped. Ended can be entered from any other state and is never left.
    if (s != DialogState::Ended && static_cast<int>(s) < static_cast<int>(state_)) return;
    state_ = s;
    // Listeners are copied and run after the lock is released, so they may call State() or
    // RemoveOnState() without deadlock.
    for (auto& [id, fn] : listeners_) fns.push_back(fn);
  }
  cv_.notify_all();
  for (auto& fn : fns) fn(s);
}

std::optional<Uri> Dialog::RemoteTarget() const {
  std::lock_guard lk(mu_);
  // On the client side remoteTarget_ holds the INVITE's URI before any answer; the flag keeps that
  // provisional value from being reported.
  if (!targetKnown_) return std::nullopt;
  return remoteTarget_;
}

base::Result<std::shared_ptr<ClientTransaction>> Dialog::TransactionRequest(const base::ContextPtr& ctx,
                                                                            Request req) {
  std::string callId, transport;
  NameAddr local, remote;
  Uri target;
  std::vector<std::string> routes;
  std::uint32_t seq;
  {
    std::lock_guard lk(mu_);
    callId = callId_;
    local = local_;
    remote = remote_;
    target = remoteTarget_;
    routes = routeSet_;
    // Incremented under the same lock as the copy, so concurrent requests get distinct numbers.
    // After an INVITE with CSeq 1 the next request has 2; a server dialog starts from 0 and sends
    // 1 first. A failed send still uses up its number.
    seq = ++localSeq_;
    transport = transport_;
  }
  std::optional<NameAddr> contact;
  // Asked for after mu_ is released. A client session whose cache is gone gives none, and the
  // request then goes without a Contact from here.
  if (req.method == "INVITE") contact = inviteContact();
  fillInDialog(req, callId, local, remote, target, routes, seq, transport, contact ? &*contact : nullptr);
  return client_->TransactionRequest(ctx, std::move(req));
}

base::Status Dialog::WriteRequest(const base::ContextPtr& ctx, Request req) {
  std::vector<std::string> routes;
  std::string transport;
  {
    std::lock_guard lk(mu_);
    routes = routeSet_;
    transport = transport_;
  }
  // Nothing else from the dialog is filled in: the caller supplies URI, From, To, Call-ID and
  // CSeq. An ACK must repeat its INVITE's CSeq number, so localSeq_ is left alone.
  if (!req.Has("Route") && !routes.empty()) req.SetValues("Route", routes);
  if (req.transport.empty() && req.uri.Transport().empty()) req.transport = transport;
  return client_->WriteRequest(ctx, std::move(req));
}

base::Status Dialog::Bye(const base::ContextPtr& ctx) {
  if (State() == DialogState::Ended) return base::Fail(ErrDialogEnded());
  // The empty URI has no host, so the BYE goes to the remote target.
  auto tx = TransactionRequest(ctx, Request("BYE", Uri{}));
  // Ended is set before the wait and even if the send failed, so listeners hear at once and a
  // later Bye is refused. The wait afterwards accepts any final response, whatever its code.
  setState(DialogState::Ended);
  if (!tx) return base::Fail(tx.error());
  auto resp = (*tx)->Final(ctx, client_->ua().timing().Timeout64());
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

bool Dialog::pause(const base::ContextPtr& ctx, std::chrono::milliseconds d) const {
  bool ended = waitUntil(ctx, std::chrono::steady_clock::now() + d, [&] { return state_ == DialogState::Ended; });
  // True only if the full time passed: waitUntil also gives false when the context ended, hence
  // the second check.
  return !ended && !(ctx && ctx->Done());
}

base::Result<ReInviteResult> Dialog::ReInvite(const base::ContextPtr& ctx, Request req, const ReInviteOptions& opts) {
  bool authTried = false;
  bool crossedTried = false;
  // At most three sends, as each kind of retry is allowed once. Say CSeq 5 gets 401, 6 gets 491
  // and 7 gets another 491: that last response is returned as the result.
  for (;;) {
    auto tx = TransactionRequest(ctx, std::move(req));
    if (!tx) return base::Fail(tx.error());
    auto t = *tx;
    if (opts.lifetime.count() > 0) t->TerminateAfter(opts.lifetime);
    ReInviteResult out{t, t->WaitFinal(ctx, opts.wait)};
    // A timeout or cancelled wait is not an error here; the caller must look at the event's kind
    // before using its response.
    if (out.ev.kind != TxEvent::Response) return out;
    const Response& resp = *out.ev.response;
    int code = resp.statusCode;
    if ((code == 401 || code == 407) && !authTried && !opts.cred.password.empty()) {
      if (auto chosen = AnsweredChallenge(opts.cred, *t, resp)) {
        authTried = true;
        req = again(t->Req());
        // On failure the caller gets the 401 or 407 itself, not an error status.
        if (auto st = Authorize(req, code, *chosen, opts.cred); !st) return out;  // no challenge we can answer
        continue;
      }
    }
    if (code == 491 && !crossedTried) {
      crossedTried = true;
      if (!pause(ctx, crossedReInvitePause(ownsCallID())))
        return base::Fail(ctx && ctx->Done() ? ctx->Err() : ErrDialogEnded());
      req = again(t->Req());
      continue;
    }
    return out;
  }
}

// ---------------------------------------------------------------------------
// Client side

std::shared_ptr<DialogClientCache> DialogClientCache::New(std::shared_ptr<Client> client, NameAddr contact) {
  // The constructor is private, so make_shared cannot be used. The cache must be owned by a
  // shared_ptr, because Invite hands weak_from_this to its sessions.
  return std::shared_ptr<DialogClientCache>(new DialogClientCache(std::move(client), std::move(contact)));
}

std::size_t DialogClientCache::Size() const {
  std::lock_guard lk(mu_);
  return dialogs_.size();
}

void DialogClientCache::remove(const DialogClientSession* d) {
  std::lock_guard lk(mu_);
  // The pointer is only compared. Erasing drops the cache's reference; a session still held
  // elsewhere lives on.
  std::erase_if(dialogs_, [&](auto& p) { return p.get() == d; });
}

DialogClientSession::DialogClientSession(std::weak_ptr<DialogClientCache> cache, std::shared_ptr<Client> client)
    : Dialog(std::move(client)), cache_(std::move(cache)) {}

std::optional<NameAddr> DialogClientSession::inviteContact() const {
  // The reference is weak because the cache owns its sessions; a strong one would form a cycle
  // that keeps both alive.
  if (auto c = cache_.lock()) return c->Contact();
  return std::nullopt;
}

base::Result<std::shared_ptr<DialogClientSession>> DialogClientCache::Invite(const base::ContextPtr& ctx,
                                                                             const Uri& target, std::string body,
                                                                             std::vector<Header> headers) {
  Request req("INVITE", target);
  // The caller's headers go in first, so the defaults below fill only what is absent.
  for (auto& h : headers) req.Add(h.name, h.value);
  if (!req.Has("From")) {
    NameAddr from;
    from.uri = contact_.uri;
    from.uri.params.Clear();
    req.Add("From", from.String());
  }
  if (auto from = req.From(); from && from->Tag().empty()) {
    // A From tag is required to identify our side of the dialog; one supplied by the caller is
    // kept.
    from->SetTag(NewTag(8));
    req.Set("From", from->String());
  }
  if (!req.Has("To")) {
    NameAddr to;
    to.uri = target;
    to.uri.params.Clear();
    req.Add("To", to.String());
  }
  if (!req.Has("Contact")) req.Add("Contact", contact_.String());
  req.SetBody(std::move(body));
  auto tx = client_->TransactionRequest(ctx, std::move(req));
  if (!tx) return base::Fail(tx.error());
  std::shared_ptr<DialogClientSession> d(new DialogClientSession(weak_from_this(), client_));
  {
    std::lock_guard lk(d->mu_);
    d->tx_ = *tx;
    // Read back from the transaction, because Call-ID and CSeq are added by the client while
    // sending and are needed for CANCEL, ACK and later requests.
    d->invite_ = (*tx)->Req();
    d->callId_ = d->invite_.CallID();
    if (auto f = d->invite_.From()) d->local_ = *f;
    if (auto t = d->invite_.To()) d->remote_ = *t;
    d->remoteTarget_ = d->invite_.uri;
    d->targetKnown_ = false;  // until the answer
    auto cs = d->invite_.GetCSeq();
    d->localSeq_ = cs ? cs->seq : 1;
    d->transport_ = (*tx)->GetFlow().transport;
  }
  std::lock_guard lk(mu_);
  // Stored last: a failed send leaves nothing in the cache, and a cached session already has its
  // identity filled in.
  dialogs_.push_back(d);
  return d;
}

void DialogClientSession::learnFrom2xx(const Response& resp) {
  std::lock_guard lk(mu_);
  // This To carries the peer's tag, which in-dialog requests must send back. Callers must not hold
  // mu_.
  if (auto to = resp.To()) remote_ = *to;
  if (auto c = resp.FirstContact()) remoteTarget_ = c->uri;
  targetKnown_ = true;
  auto rr = resp.Values("Record-Route");
  // Each proxy puts its Record-Route on top, so the one nearest the peer comes first. With P1
  // nearest to us the 2xx lists P2, P1, and our requests must go P1, P2.
  std::reverse(rr.begin(), rr.end());
  routeSet_ = rr;
}

void DialogClientSession::sendCancel(const base::ContextPtr& ctx) {
  Request invite;
  {
    std::lock_guard lk(mu_);
    invite = invite_;
  }
  Request cancel("CANCEL", invite.uri);
  auto vias = invite.Values("Via");
  // The top Via carries the INVITE's branch, by which the other side finds the transaction to
  // cancel; Route, Call-ID and the CSeq number are repeated for the same reason, so INVITE 2 gives
  // "2 CANCEL".
  if (!vias.empty()) cancel.Add("Via", vias.front());
  if (auto* f = invite.Get("From")) cancel.Add("From", *f);
  if (auto* t = invite.Get("To")) cancel.Add("To", *t);
  cancel.Add("Call-ID", invite.CallID());
  auto cs = invite.GetCSeq();
  cancel.Add("CSeq", fmt::format("{} CANCEL", cs ? cs->seq : 1));
  for (auto& r : invite.GetAll("Route")) cancel.Add("Route", r);
  cancel.Add("Max-Forwards", "70");
  auto flow = tx_ ? tx_->GetFlow() : Flow{};
  // Same branch and same flow as the INVITE (§9.1): no new Via.
  auto tx = client_->ua().transactions().StartClient(std::move(cancel), flow);
  // The result is ignored: the outcome that counts is the INVITE's own final response, which the
  // caller goes on to wait for.
  if (tx) (void)(*tx)->Final(ctx, client_->ua().timing().Timeout64());
}

base::Status DialogClientSession::WaitAnswer(const base::ContextPtr& ctx, const AnswerOptions& opts) {
  bool authTried = false;
  bool provisional = false;
  bool answered = false;  // any response to the INVITE so far
  const auto& timing = client_->ua().timing();
  const auto firstBy = std::chrono::steady_clock::now() + opts.firstResponse;
  for (;;) {
    std::shared_ptr<ClientTransaction> tx;
    {
      std::lock_guard lk(mu_);
      // Fetched anew each round, since an answered challenge replaces the transaction.
      tx = tx_;
    }
    // Stands for no limit of our own. It applies after any response, even a 100, and stays in
    // force for an INVITE resent with credentials.
    std::chrono::milliseconds limit = std::chrono::hours(24);
    if (!answered && opts.firstResponse.count() > 0)
      limit = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         firstBy - std::chrono::steady_clock::now()));
    auto ev = tx->Wait(ctx, limit);
    if (ev.kind == TxEvent::Timeout && !answered && opts.firstResponse.count() > 0) {
      tx->Terminate();
      setState(DialogState::Ended);
      return base::Fail(ErrNoResponseYet());
    }
    if (ev.kind == TxEvent::Canceled) {
      // Give up: CANCEL once a provisional response says the peer is there,
      // then give the INVITE a moment to finish so a crossing 2xx is seen.
      auto grace = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(2000), timing.Timeout64());
      // The caller's context has ended, so waiting on it again would return at once.
      auto bg = base::Context::Background();
      auto deadline = std::chrono::steady_clock::now() + grace;
      // A CANCEL may only follow a provisional response (RFC 3261 9.1), so one is awaited first.
      // If a final response comes instead, provisional stays false and no CANCEL is sent.
      if (!provisional) {
        auto e2 = tx->Wait(bg, grace);
        if (e2.kind == TxEvent::Response) {
          {
            std::lock_guard lk(mu_);
            response_ = *e2.response;
          }
          provisional = e2.response->statusCode < 200;
          if (e2.response->statusCode >= 200 && e2.response->statusCode < 300) learnFrom2xx(*e2.response);
        }
      }
      if (provisional) {
        sendCancel(bg);
        for (;;) {
          // The deadline was fixed before the CANCEL went out, so the time sendCancel spent
          // waiting counts against it. Further provisional responses do not extend it.
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          auto e3 = tx->Wait(bg, left);
          if (e3.kind != TxEvent::Response) break;
          {
            std::lock_guard lk(mu_);
            response_ = *e3.response;
          }
          if (e3.response->statusCode >= 200) {
            if (e3.response->statusCode < 300) learnFrom2xx(*e3.response);
            break;
          }
        }
      }
      bool crossed2xx = false;
      {
        std::lock_guard lk(mu_);
        crossed2xx = response_ && response_->statusCode >= 200 && response_->statusCode < 300;
      }
      // A crossing 2xx made the dialog after all: it stays Established so
      // that the caller can ACK and BYE it; otherwise the dialog ends. The
      // transaction keeps running for a 2xx (Accepted, retransmissions get
      // the ACK again).
      if (crossed2xx) {
        setState(DialogState::Established);
      } else {
        tx->Terminate();
        setState(DialogState::Ended);
      }
      // Returned for a crossing 2xx too, so the caller has to check State() or InviteResponse() to
      // learn that a dialog must be acknowledged and hung up.
      return base::Fail(ev.err);
    }
    if (ev.kind == TxEvent::Ended) {
      setState(DialogState::Ended);
      return base::Fail(ev.err);
    }
    if (ev.kind == TxEvent::Closed || ev.kind == TxEvent::Timeout) {
      setState(DialogState::Ended);
      return base::Fail(ErrTransactionTerminated());
    }
    const Response& resp = *ev.response;
    answered = true;
    {
      std::lock_guard lk(mu_);
      // Stored before the callback, which runs without mu_ and can therefore already read it
      // through InviteResponse().
      response_ = resp;
    }
    if (opts.onResponse) opts.onResponse(resp);
    int code = resp.statusCode;
    if (code < 200) {
      provisional = true;
      continue;
    }
    if (code < 300) {
      // Must come before setState, so that a listener or waiter woken by Established finds the
      // remote target, tag and route set in place.
      learnFrom2xx(resp);
      setState(DialogState::Established);
      return base::Ok();
    }
    std::optional<Challenge> chosen;
    // A second 401 or 407, or one the credentials cannot answer, leaves chosen empty and ends as a
    // rejection below.
    if ((code == 401 || code == 407) && !authTried && !opts.cred.password.empty())
      chosen = AnsweredChallenge(opts.cred, *tx, resp);
    if (chosen) {
      authTried = true;
      // The resent INVITE is a new transaction with no provisional response yet, and the CANCEL
      // rule counts per transaction.
      provisional = false;
      auto ntx = client_->TransactionDigestAuth(base::Context::Background(), *tx, resp, *chosen, opts.cred);
      if (!ntx) {
        setState(DialogState::Ended);
        return base::Fail(ntx.error());
      }
      std::lock_guard lk(mu_);
      // Transaction, request and counter change together under the lock, as CANCEL and ACK take
      // their CSeq from invite_. If the first INVITE had CSeq 1 and this one has 2, the next
      // in-dialog request gets 3.
      tx_ = *ntx;
      invite_ = (*ntx)->Req();
      auto cs = invite_.GetCSeq();
      localSeq_ = cs ? cs->seq : localSeq_;
      continue;
    }
    setState(DialogState::Ended);
    return base::Fail(base::Wrapf(ErrInviteRejected(), "INVITE 被拒绝: {} {}", code, resp.reason));
  }
}

Request DialogClientSession::InviteRequest() const {
  std::lock_guard lk(mu_);
  return invite_;
}
std::optional<Response> DialogClientSession::InviteResponse() const {
  std::lock_guard lk(mu_);
  return response_;
}
void DialogClientSession::WithInviteResponse(const std::function<void(Response&)>& fn) {
  std::lock_guard lk(mu_);
  // The callback runs under mu_, so it must not call this session's locking methods such as
  // CallID() or State(). Without a response it is not called.
  if (response_) fn(*response_);
}

base::Status DialogClientSession::Ack(const base::ContextPtr& ctx) {
  Request ack;
  std::shared_ptr<ClientTransaction> tx;
  {
    std::lock_guard lk(mu_);
    // An ACK for a non-2xx answer belongs to the INVITE transaction, not to the dialog, so only a
    // 2xx is accepted here.
    if (!response_ || response_->statusCode < 200 || response_->statusCode >= 300)
      return base::Fail(base::Error::New("没有可确认的 2xx 响应"));
    ack = Request("ACK", remoteTarget_);
    ack.Add("From", local_.String());
    if (auto* t = response_->Get("To")) ack.Add("To", *t);
    ack.Add("Call-ID", callId_);
    auto cs = invite_.GetCSeq();
    // An ACK reuses the number of the INVITE it confirms: for INVITE 2 this is "2 ACK", and
    // localSeq_ does not advance.
    ack.Add("CSeq", fmt::format("{} ACK", cs ? cs->seq : localSeq_));
    if (!routeSet_.empty()) ack.SetValues("Route", routeSet_);
    tx = tx_;
  }
  std::string transport;
  {
    std::lock_guard lk(mu_);
    transport = transport_;
  }
  if (ack.transport.empty()) {
    auto r = ack.Routes();
    std::string t = (r && !r->empty()) ? r->front().uri.Transport() : ack.uri.Transport();
    if (t.empty() && !ack.uri.IsSecure()) ack.transport = transport;
  }
  auto p = client_->Prepare(ctx, std::move(ack), {});
  if (!p) return base::Fail(p.error());
  // The serialised text is kept so that each repeat is byte for byte the same ACK, Via branch
  // included.
  std::string wire = p->req.String();
  auto st = client_->ua().transport().SendSync(p->flow, wire);
  // A failed send leaves the dialog Established, so Ack can be called again.
  if (!st) return st;
  if (tx) {
    auto flow = p->flow;
    auto* transportPtr = &client_->ua().transport();
    // Flow and text are captured by value, so this works without the session. The transport is a
    // raw pointer and must outlive the transaction's callbacks.
    tx->OnRetransmission([transportPtr, flow, wire](const Response&) { transportPtr->Send(flow, wire); });
  }
  setState(DialogState::Confirmed);
  return base::Ok();
}

void DialogClientSession::Close() {
  // Keep this the last statement: the cache may hold the last reference to the session. The state
  // is not changed, and a second call finds nothing to remove.
  if (auto c = cache_.lock()) c->remove(this);
}

// ---------------------------------------------------------------------------
// Server side

std::shared_ptr<DialogServerCache> DialogServerCache::New(std::shared_ptr<Client> client, NameAddr contact) {
  return std::shared_ptr<DialogServerCache>(new DialogServerCache(std::move(client), std::move(contact)));
}

std::size_t DialogServerCache::Size() const {
  std::lock_guard lk(mu_);
  return dialogs_.size();
}

void DialogServerCache::remove(const DialogServerSession* d) {
  std::lock_guard lk(mu_);
  std::erase_if(dialogs_, [&](auto& p) { return p.get() == d; });
}

DialogServerSession::DialogServerSession(std::weak_ptr<DialogServerCache> cache, std::shared_ptr<Client> client,
                                         Request invite, std::shared_ptr<ServerTransaction> tx, NameAddr contact)
    : Dialog(std::move(client)),
      cache_(std::move(cache)),
      invite_(std::move(invite)),
      tx_(std::move(tx)),
      contact_(std::move(contact)) {}

base::Result<std::shared_ptr<DialogServerSession>> DialogServerCache::ReadInvite(
    const Request& invite, std::shared_ptr<ServerTransaction> tx) {
  if (!tx) return base::Fail(base::Error::New("INVITE 缺少服务端事务"));
  auto from = invite.From();
  if (!from) return base::Fail(from.error());
  auto to = invite.To();
  if (!to) return base::Fail(to.error());
  // The peer's tag is part of the key Find uses to match later requests.
  if (from->Tag().empty()) return base::Fail(base::Error::New("INVITE 的 From 缺少 tag"));
  std::string tag = tx->LocalTag();
  // A tag already set on the transaction is reused, as responses within one dialog must carry the
  // same To tag.
  if (tag.empty()) {
    tag = NewTag(8);
    tx->SetLocalTag(tag);
  }
  std::shared_ptr<DialogServerSession> d(new DialogServerSession(weak_from_this(), client_, invite, tx, contact_));
  {
    std::lock_guard lk(d->mu_);
    d->callId_ = invite.CallID();
    // Roles are swapped compared with the client side: the INVITE's To is us and its From is the
    // peer.
    d->local_ = *to;
    d->local_.SetTag(tag);
    d->remote_ = *from;
    if (auto c = invite.FirstContact()) {
      d->remoteTarget_ = c->uri;
      d->targetKnown_ = true;
    }
    // Not reversed, unlike on the client side: the proxy nearest to us is already on top of the
    // received INVITE.
    d->routeSet_ = invite.Values("Record-Route");
    d->localSeq_ = 0;
    d->transport_ = invite.transport;
  }
  // The session owns the transaction, so a strong capture in its callback would make a cycle.
  std::weak_ptr<DialogServerSession> weak = d;
  tx->OnCancel([weak] {
    if (auto s = weak.lock()) s->setState(DialogState::Ended);
  });
  // Catches a CANCEL that arrived before the callback was registered. If both paths run, the
  // second setState does nothing. An ended dialog is still cached until Close.
  if (tx->Canceled()) d->setState(DialogState::Ended);
  std::lock_guard lk(mu_);
  dialogs_.push_back(d);
  return d;
}

std::shared_ptr<DialogServerSession> DialogServerCache::Find(const std::string& callId, const std::string& localTag,
                                                             const std::string& remoteTag) const {
  std::lock_guard lk(mu_);
  for (auto& d : dialogs_)
    if (d->CallID() == callId && d->LocalTag() == localTag && d->RemoteTag() == remoteTag) return d;
  return nullptr;
}

base::Status DialogServerCache::ReadAck(const Request& ack) {
  // The ACK comes from the peer, so its To tag is our local tag and its From tag the remote one.
  auto d = Find(ack.CallID(), ack.ToTag(), ack.FromTag());
  if (!d) return base::Fail(base::Wrapf(ErrDialogNotFound(), "没有匹配的对话: Call-ID {}", ack.CallID()));
  d->confirm();
  return base::Ok();
}

void DialogServerSession::confirm() {
  // The check matters because setState alone would allow a jump from Init to Confirmed. ReadAck
  // and RespondMessage may both get here for one ACK; the later call has no effect.
  if (State() == DialogState::Established) setState(DialogState::Confirmed);
}

base::Status DialogServerSession::Respond(int code, std::string reason, std::string body, std::vector<Header> headers) {
  Response r = NewResponse(invite_, code, std::move(reason));
  for (auto& h : headers) r.Add(h.name, h.value);
  if (!body.empty()) r.SetBody(std::move(body));
  return RespondMessage(std::move(r));
}

base::Status DialogServerSession::RespondMessage(Response r) {
  // Saved now because the response is moved away when it is sent.
  int code = r.statusCode;
  if (State() == DialogState::Ended) return base::Fail(ErrDialogEnded());
  // A 100 is excluded, as it creates no dialog and needs no tag; from 101 on our tag is added
  // unless the caller set one.
  if (auto to = r.To(); to && to->Tag().empty() && code > 100) {
    to->SetTag(LocalTag());
    r.Set("To", to->String());
  }
  if (code > 100 && code < 300 && !r.Has("Contact")) r.Add("Contact", contact_.String());
  if (code >= 200 && code < 300 && !r.Has("Record-Route")) {
    // The caller builds its route set from the 2xx, so the INVITE's Record-Route values are echoed
    // in the same order.
    auto rr = invite_.Values("Record-Route");
    if (!rr.empty()) r.SetValues("Record-Route", rr);
  }
  auto st = tx_->Respond(std::move(r));
  if (!st) return st;
  if (code < 200) return base::Ok();
  if (code >= 300) {
    setState(DialogState::Ended);
    return base::Ok();
  }
  // Set before the wait, so an ACK arriving through ReadAck meanwhile finds the state confirm()
  // requires.
  setState(DialogState::Established);
  // With no context, only 64*T1 bounds this wait: 32 s with T1 at 500 ms.
  auto acked = tx_->WaitAck(nullptr, client_->ua().timing().Timeout64());
  // Without an ACK the dialog stays Established, so the caller can still send a BYE.
  if (!acked) return acked;
  confirm();
  return base::Ok();
}

// Both members are const after construction, so they are read without mu_.
Request DialogServerSession::InviteRequest() const { return invite_; }
std::shared_ptr<ServerTransaction> DialogServerSession::InviteTransaction() const { return tx_; }

void DialogServerSession::Close() {
  if (auto c = cache_.lock()) c->remove(this);
}

}  // namespace sipstack
