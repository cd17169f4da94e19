#pragma once
// INVITE dialogs (RFC 3261 ch. 12) on top of Client and Server.
//
//   state: Init -> Established (2xx) -> Confirmed (ACK) -> Ended
//
// The client cache makes dialogs by sending an INVITE; the server cache by
// reading a received one. Every dialog reports state changes to listeners
// and to WaitStateChange. Closing a dialog removes it from its cache and
// sends nothing. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sipstack/digest.h"
#include "sipstack/message.h"
#include "sipstack/transaction.h"
#include "sipstack/ua.h"

namespace sipstack {

enum class DialogState { Init, Established, Confirmed, Ended };
std::string_view DialogStateName(DialogState s);  // "init", "established", "confirmed", "ended"

// How a re-INVITE (Dialog::ReInvite) is sent and waited for.
struct ReInviteOptions {
  // Digest credentials for one 401/407 they answer (an empty password
  // means no retry).
  Credentials cred;
  // The wait for each re-INVITE's final response, in all.
  std::chrono::milliseconds wait{30000};
  // Above zero: each re-INVITE transaction is terminated this long after it
  // was sent, whatever happened (a peer that never answers holds nothing).
  std::chrono::milliseconds lifetime{0};
};

struct ReInviteResult {
  std::shared_ptr<ClientTransaction> tx;  // the last re-INVITE sent
  TxEvent ev;  // how its wait ended (WaitFinal: Response is the final response)
};

// The dialog core both sides share: state, identity, route set and the local
// CSeq, and the requests sent within the dialog (RFC 3261 12.2.1).
class Dialog {
 public:
  virtual ~Dialog() = default;
  DialogState State() const;
  // Blocks until the state differs from `from` or `ctx` ends; gives the
  // state then.
  DialogState WaitStateChange(const base::ContextPtr& ctx, DialogState from) const;
  // Runs `fn` (on the thread that changed it) for every later change.
  std::uint64_t OnState(std::function<void(DialogState)> fn);
  void RemoveOnState(std::uint64_t id);

  std::string CallID() const;
  std::string LocalTag() const;
  std::string RemoteTag() const;
  // Where in-dialog requests go: the Contact of the 2xx (client side; the
  // INVITE's Request-URI when the answer had none) or of the received INVITE
  // (server side). Empty while unknown (no answer yet, or an INVITE without
  // Contact).
  std::optional<Uri> RemoteTarget() const;

  // A new in-dialog transaction (re-INVITE, INFO, BYE ...): adds From/To with
  // tags, Call-ID, the next CSeq, Contact for INVITE, and the route set; a
  // Request-URI without host becomes the remote target.
  base::Result<std::shared_ptr<ClientTransaction>> TransactionRequest(const base::ContextPtr& ctx, Request req);
  // Sends without a transaction (ACK of a re-INVITE's 2xx): adds Via and route.
  base::Status WriteRequest(const base::ContextPtr& ctx, Request req);
  // BYE in the dialog; waits for its final response (at most 64*T1). Ended.
  base::Status Bye(const base::ContextPtr& ctx);
  // Sends the re-INVITE `req` in the dialog (TransactionRequest) and waits
  // for its final response (ClientTransaction::WaitFinal). Answered once
  // each: a 401/407 with `opts.cred` (RFC 3261 22.2), and a 491 (crossed
  // re-INVITEs, RFC 3261 14.1) by sending it again after a random 2.1-4 s
  // when we own the Call-ID (we sent the dialog's INVITE), 0-2 s otherwise;
  // the pause ends early, with ErrDialogEnded, when the dialog ends or with
  // the context's error when `ctx` does. Fails only when a re-INVITE cannot
  // be sent.
  base::Result<ReInviteResult> ReInvite(const base::ContextPtr& ctx, Request req, const ReInviteOptions& opts);
  // Removes the dialog from its cache; sends nothing.
  virtual void Close() = 0;

 protected:
  explicit Dialog(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  void setState(DialogState s);
  // The Contact an in-dialog INVITE carries (none: no Contact added).
  virtual std::optional<NameAddr> inviteContact() const = 0;
  // True when we chose the Call-ID (we sent the INVITE).
  virtual bool ownsCallID() const = 0;
  // The 491 pause: false when the dialog or `ctx` ended first.
  bool pause(const base::ContextPtr& ctx, std::chrono::milliseconds d) const;
  // Waits until `pred` holds (called under mu_), `ctx` ends or `until`
  // passes; gives `pred` then.
  bool waitUntil(const base::ContextPtr& ctx, std::optional<std::chrono::steady_clock::time_point> until,
                 const std::function<bool()>& pred) const;

  const std::shared_ptr<Client> client_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  DialogState state_ = DialogState::Init;
  std::map<std::uint64_t, std::function<void(DialogState)>> listeners_;
  std::uint64_t nextListener_ = 1;

  // Dialog identity and routing (guarded by mu_).
  std::string callId_;
  NameAddr local_;   // our From/To value (with our tag)
  NameAddr remote_;  // the peer's (with its tag once known)
  Uri remoteTarget_;
  bool targetKnown_ = false;
  std::vector<std::string> routeSet_;  // Route values in sending order
  std::uint32_t localSeq_ = 0;
  std::string transport_;  // transport the INVITE travelled on
};

class DialogClientCache;

struct AnswerOptions {
  // Called for every response to the INVITE (provisional and final), on the
  // waiting thread.
  std::function<void(const Response&)> onResponse;
  // Digest credentials for one 401/407 they answer (an empty password
  // means no retry).
  Credentials cred;
  // Above 0: when no response at all has come this long after the wait
  // began, the INVITE is given up (its transaction ended; no CANCEL, as
  // nothing answered) and ErrNoResponseYet returned, so that the caller
  // can send it elsewhere.
  std::chrono::milliseconds firstResponse{0};
};

class DialogClientSession : public Dialog, public std::enable_shared_from_this<DialogClientSession> {
 public:
  // Waits for the INVITE's final answer. 2xx: Established, returns OK.
  // 401/407: answered once with credentials that answer it (new CSeq, same
  // Call-ID); otherwise final as any 3xx-6xx.
  // 3xx-6xx: ErrInviteRejected ("INVITE 被拒绝: %d %s"). `ctx` ending: CANCEL
  // is sent (after a provisional response), the INVITE's final response is
  // awaited briefly so that a crossing 2xx is kept as InviteResponse(), and
  // the context's error is returned. Transaction errors are returned as is.
  base::Status WaitAnswer(const base::ContextPtr& ctx, const AnswerOptions& opts);

  // The INVITE as last sent and the latest response to it.
  Request InviteRequest() const;
  std::optional<Response> InviteResponse() const;
  // Edits the stored response in place (e.g. to drop Record-Route).
  void WithInviteResponse(const std::function<void(Response&)>& fn);

  // ACK for the 2xx: CSeq of the answered INVITE, Request-URI = the 2xx
  // Contact, Route = its Record-Route reversed. Retransmitted 2xx get the same
  // ACK again. Confirmed afterwards.
  base::Status Ack(const base::ContextPtr& ctx);
  void Close() override;

 private:
  friend class DialogClientCache;
  DialogClientSession(std::weak_ptr<DialogClientCache> cache, std::shared_ptr<Client> client);
  void learnFrom2xx(const Response& resp);
  void sendCancel(const base::ContextPtr& ctx);
  std::optional<NameAddr> inviteContact() const override;
  bool ownsCallID() const override { return true; }

  std::weak_ptr<DialogClientCache> cache_;
  std::shared_ptr<ClientTransaction> tx_;  // guarded by mu_
  Request invite_;                          // guarded by mu_
  std::optional<Response> response_;        // guarded by mu_
  std::string ackWire_;                     // guarded by mu_
};

class DialogClientCache : public std::enable_shared_from_this<DialogClientCache> {
 public:
  // `contact` is the Contact header every INVITE of this cache carries.
  static std::shared_ptr<DialogClientCache> New(std::shared_ptr<Client> client, NameAddr contact);

  // Sends an INVITE to `target` with `body` and `headers` (From, To,
  // Content-Type ... as the caller wants; From/To default to the Contact
  // and the target). Adds Contact; the Client adds Via, Call-ID, CSeq,
  // Max-Forwards. Returns once the INVITE was handed to the transport.
  base::Result<std::shared_ptr<DialogClientSession>> Invite(const base::ContextPtr& ctx, const Uri& target,
                                                            std::string body, std::vector<Header> headers);
  const NameAddr& Contact() const { return contact_; }
  std::size_t Size() const;

 private:
  friend class DialogClientSession;
  DialogClientCache(std::shared_ptr<Client> client, NameAddr contact)
      : client_(std::move(client)), contact_(std::move(contact)) {}
  void remove(const DialogClientSession* d);

  std::shared_ptr<Client> client_;
  const NameAddr contact_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<DialogClientSession>> dialogs_;  // guarded by mu_
};

class DialogServerCache;

class DialogServerSession : public Dialog, public std::enable_shared_from_this<DialogServerSession> {
 public:
  // Responds to the INVITE. 1xx: on the transaction (Contact added above 100).
  // 3xx-6xx: on the transaction; Ended. 2xx: Established, then retransmitted
  // (T1 doubling to T2) until the ACK: Confirmed and OK; no ACK within 64*T1:
  // ErrNoAck. Blocks until then.
  base::Status Respond(int code, std::string reason, std::string body = {}, std::vector<Header> headers = {});
  // Same, with a ready response (To tag and Contact are added when missing).
  base::Status RespondMessage(Response resp);

  Request InviteRequest() const;
  std::shared_ptr<ServerTransaction> InviteTransaction() const;

  // In-dialog requests from the UAS side (Dialog's): From/To swapped, own
  // CSeq space, route set = the INVITE's Record-Route in order.
  void Close() override;

 private:
  friend class DialogServerCache;
  DialogServerSession(std::weak_ptr<DialogServerCache> cache, std::shared_ptr<Client> client, Request invite,
                      std::shared_ptr<ServerTransaction> tx, NameAddr contact);
  void confirm();
  std::optional<NameAddr> inviteContact() const override { return contact_; }
  bool ownsCallID() const override { return false; }

  std::weak_ptr<DialogServerCache> cache_;
  const Request invite_;
  const std::shared_ptr<ServerTransaction> tx_;
  const NameAddr contact_;
};

class DialogServerCache : public std::enable_shared_from_this<DialogServerCache> {
 public:
  static std::shared_ptr<DialogServerCache> New(std::shared_ptr<Client> client, NameAddr contact);

  // Makes the dialog of a received INVITE (our To tag chosen here). A CANCEL
  // of the INVITE ends the dialog (the stack has answered 487).
  base::Result<std::shared_ptr<DialogServerSession>> ReadInvite(const Request& invite,
                                                                std::shared_ptr<ServerTransaction> tx);
  // Confirms the dialog an ACK belongs to (Call-ID, To tag, From tag);
  // ErrDialogNotFound when none matches.
  base::Status ReadAck(const Request& ack);
  std::shared_ptr<DialogServerSession> Find(const std::string& callId, const std::string& localTag,
                                            const std::string& remoteTag) const;
  std::size_t Size() const;

 private:
  friend class DialogServerSession;
  DialogServerCache(std::shared_ptr<Client> client, NameAddr contact)
      : client_(std::move(client)), contact_(std::move(contact)) {}
  void remove(const DialogServerSession* d);

  std::shared_ptr<Client> client_;
  const NameAddr contact_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<DialogServerSession>> dialogs_;  // guarded by mu_
};

const base::Error& ErrInviteRejected();  // "INVITE 被拒绝"
const base::Error& ErrDialogNotFound();  // "没有匹配的对话"
const base::Error& ErrDialogEnded();     // "对话已结束"
const base::Error& ErrNoResponseYet();   // "INVITE 未收到任何响应"

}  // namespace sipstack
