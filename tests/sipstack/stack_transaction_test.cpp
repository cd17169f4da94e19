// Transaction state machines against a raw UDP peer on loopback, with
// T1 = 10 ms, T2 = 40 ms, T4 = 50 ms (so 64*T1 = 640 ms).

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "stack_helpers.h"
#include "sipstack/dialog.h"

using namespace stacktest;
using namespace sipstack;

namespace {

// Gives an empty string when the text doesn't parse or has no Via. Tests use the branch to tell a
// retransmission, which keeps it, from a new transaction, which gets another.
std::string branchOf(const std::string& text) {
  auto m = ParseDatagram(text);
  if (!m) return {};
  auto v = AsMessage(*m).TopVia();
  return v ? v->Branch() : std::string();
}

}  // namespace

TEST(ClientTransaction, NonInviteRetransmitsUntilTimerFThenTimesOut) {
  StackFixture f;
  RawUdpPeer peer;
  auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("OPTIONS", peer.Port()));
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  // Timer E: 10, 20, 40, 40, ... ms until Timer F (640 ms): about 17 copies.
  int copies = 0;
  std::string branch;
  // The longest gap between copies is T2, 40 ms, so 300 ms of silence means sending has stopped.
  // Copies leave at about 0, 10, 30, 70 and 110 ms, then every 40 ms.
  while (auto m = peer.Recv(300ms)) {
    ++copies;
    if (branch.empty()) branch = branchOf(*m);
    EXPECT_EQ(branchOf(*m), branch) << "retransmissions keep the branch";
  }
  // The bounds are wide because a loaded machine delays timers. They still catch a transaction
  // that sends once or never slows down.
  EXPECT_GE(copies, 8);
  EXPECT_LE(copies, 25);
  // The timeout happened while the loop above was still reading. Events are queued, so Wait can
  // collect it afterwards.
  auto ev = (*tx)->Wait(nullptr, 1000ms);
  ASSERT_EQ(ev.kind, TxEvent::Ended);
  EXPECT_TRUE(base::Is(ev.err, ErrTransactionTimeout()));
}

TEST(ClientTransaction, NonInviteFinalStopsRetransmissionsAndClosesAfterTimerK) {
  StackFixture f;
  RawUdpPeer peer;
  auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("NOTIFY", peer.Port()));
  ASSERT_TRUE(tx.has_value());
  auto req = peer.Recv(1000ms);
  ASSERT_TRUE(req);
  // Answers go to the port the request came from, which LastFrom() remembers from the last Recv.
  peer.SendTo(peer.LastFrom(), PeerResponse(*req, 100, "Trying", ""));
  peer.SendTo(peer.LastFrom(), PeerResponse(*req, 200, "OK"));
  peer.SendTo(peer.LastFrom(), PeerResponse(*req, 200, "OK"));  // retransmission: absorbed
  auto e1 = (*tx)->Wait(nullptr, 1000ms);
  ASSERT_EQ(e1.kind, TxEvent::Response);
  EXPECT_EQ(e1.response->statusCode, 100);
  auto e2 = (*tx)->Wait(nullptr, 1000ms);
  ASSERT_EQ(e2.kind, TxEvent::Response);
  EXPECT_EQ(e2.response->statusCode, 200);
  // Were the repeated 200 delivered, it would show up here as a third Response. Getting Closed
  // proves it was absorbed.
  auto e3 = (*tx)->Wait(nullptr, 1000ms);  // Timer K (T4) then the queue closes
  EXPECT_EQ(e3.kind, TxEvent::Closed);
  // No copies after the final response, save those already in flight.
  while (peer.Recv(50ms)) {
  }
  // Copies would be at most 40 ms apart, so 200 ms would show several if the timer were still
  // running.
  EXPECT_FALSE(peer.Recv(200ms));
}

TEST(ClientTransaction, TerminateStopsRetransmissionAtOnce) {
  StackFixture f;
  RawUdpPeer peer;
  auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("NOTIFY", peer.Port()));
  ASSERT_TRUE(tx.has_value());
  (*tx)->Terminate();
  // Terminate comes right after the send, but the first copy has already gone out and must still
  // arrive.
  ASSERT_TRUE(peer.Recv(500ms));  // the one transmission
  while (peer.Recv(30ms)) {
  }
  // The normal sending window is 640 ms, so this wait falls inside it and silence here is due to
  // Terminate alone.
  EXPECT_FALSE(peer.Recv(300ms));
  auto ev = (*tx)->Wait(nullptr, 100ms);
  EXPECT_EQ(ev.kind, TxEvent::Ended);
  EXPECT_TRUE(base::Is(ev.err, ErrTransactionTerminated()));
}

TEST(ClientTransaction, InviteNon2xxIsAckedOnTheSameBranchAndAgainForRetransmissions) {
  StackFixture f;
  RawUdpPeer peer;
  auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("INVITE", peer.Port()));
  ASSERT_TRUE(tx.has_value());
  auto inv = peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv);
  // The port is kept so that both copies of the 486 go to the same place, whatever is received in
  // between.
  auto from = peer.LastFrom();
  peer.SendTo(from, PeerResponse(*inv, 486, "Busy Here"));
  auto ack = peer.RecvStarting("ACK", 1000ms);
  ASSERT_TRUE(ack);
  // Nobody in the test calls for an ACK: the transaction sends it itself. It must reuse the
  // INVITE's branch, number and To tag, or the peer could not match it to its 486 and would keep
  // repeating that answer.
  EXPECT_EQ(branchOf(*ack), branchOf(*inv));
  EXPECT_NE(ack->find("CSeq: 1 ACK"), std::string::npos) << *ack;
  EXPECT_NE(ack->find("tag=uas1"), std::string::npos);
  // A repeated 486 means the first ACK may have been lost, so it is acknowledged again. It isn't
  // reported again: the queue below holds one 486 and then Closed.
  peer.SendTo(from, PeerResponse(*inv, 486, "Busy Here"));
  EXPECT_TRUE(peer.RecvStarting("ACK", 1000ms));
  auto ev = (*tx)->Wait(nullptr, 1000ms);
  ASSERT_EQ(ev.kind, TxEvent::Response);
  EXPECT_EQ(ev.response->statusCode, 486);
  // Timer D (64*T1 on UDP) ends the transaction normally.
  EXPECT_EQ((*tx)->Wait(nullptr, 2000ms).kind, TxEvent::Closed);
}

TEST(ClientTransaction, InviteTimerBTimesOutAndTimerAStopsOnProvisional) {
  StackFixture f;
  RawUdpPeer peer;
  auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("INVITE", peer.Port()));
  ASSERT_TRUE(tx.has_value());
  int copies = 0;
  while (peer.Recv(400ms)) ++copies;  // the last gap is 320 ms
  // Timer A: 0, 10, 30, 70, 150, 310, 630 ms -> 7 copies before Timer B.
  EXPECT_GE(copies, 5);
  // The upper bound tells doubling gaps from a gap capped at T2, which would give about twice as
  // many copies.
  EXPECT_LE(copies, 8);
  auto ev = (*tx)->Wait(nullptr, 1000ms);
  ASSERT_EQ(ev.kind, TxEvent::Ended);
  EXPECT_TRUE(base::Is(ev.err, ErrTransactionTimeout()));

  // The first transaction has timed out and its copies have been read, so the next INVITE at the
  // peer belongs to this one.
  auto tx2 = f.client->TransactionRequest(base::Context::Background(), OutRequest("INVITE", peer.Port()));
  auto inv = peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv);
  EXPECT_EQ(branchOf(*inv), (*tx2)->Req().TopVia()->Branch());
  // A provisional answer moves the transaction to Proceeding, where it may wait as long as the
  // phone rings.
  peer.SendTo(peer.LastFrom(), PeerResponse(*inv, 180, "Ringing"));
  auto ev2 = (*tx2)->Wait(nullptr, 1000ms);
  ASSERT_EQ(ev2.kind, TxEvent::Response) << ev2.err.Message();
  while (peer.Recv(30ms)) {
  }
  EXPECT_FALSE(peer.Recv(300ms)) << "no retransmission in Proceeding";
  // Proceeding has no Timer B: still running after 64*T1 (a bounded check
  // that nothing happens).
  std::this_thread::sleep_for(700ms);
  // Together with the 300 ms of silence above, more than a second has passed since the 180, well
  // beyond the 640 ms at which Timer B would have fired.
  EXPECT_FALSE((*tx2)->Done());
}

TEST(ClientTransaction, Invite2xxRetransmissionsReachTheCallbackUntilTimerM) {
  StackFixture f;
  RawUdpPeer peer;
  auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("INVITE", peer.Port()));
  ASSERT_TRUE(tx.has_value());
  auto inv = peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv);
  // The counter is atomic because the callback may run on another thread than the test. It is
  // registered before any 200 is sent, so no repeat can slip past it.
  std::atomic<int> retrans{0};
  (*tx)->OnRetransmission([&](const Response& r) {
    EXPECT_EQ(r.statusCode, 200);
    ++retrans;
  });
  peer.SendTo(peer.LastFrom(), PeerResponse(*inv, 200, "OK"));
  auto ev = (*tx)->Wait(nullptr, 1000ms);
  ASSERT_EQ(ev.kind, TxEvent::Response);
  EXPECT_EQ(ev.response->statusCode, 200);
  // After a 2xx the transaction stays in Accepted instead of ending, so that late copies still
  // find it.
  EXPECT_EQ((*tx)->State(), TxState::Accepted);
  peer.SendTo(peer.LastFrom(), PeerResponse(*inv, 200, "OK"));
  peer.SendTo(peer.LastFrom(), PeerResponse(*inv, 200, "OK"));
  // Three 200s are sent in all, but the first arrives as an event, so the callback counts two.
  EXPECT_TRUE(WaitFor([&] { return retrans.load() == 2; }));
  EXPECT_FALSE(peer.RecvStarting("ACK", 100ms)) << "the ACK of a 2xx is the dialog's job";
  EXPECT_EQ((*tx)->Wait(nullptr, 2000ms).kind, TxEvent::Closed);  // Timer M
}

TEST(ServerTransaction, UnhandledMethodGets405AndRetransmissionsReplayTheAnswer) {
  StackFixture f;
  RawUdpPeer peer;
  std::atomic<int> calls{0};
  // NOTIFY is the only method registered, which is why OPTIONS gets a 405 and the Allow header
  // names NOTIFY.
  f.server->OnRequest("NOTIFY", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    ++calls;
    tx->Respond(NewResponse(req, 200, "OK"));
  });
  std::string opt = PeerRequest("OPTIONS", peer.Port(), "z9hG4bKopt1");
  peer.SendTo(f.udpPort, opt);
  auto r = peer.Recv(1000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("SIP/2.0 405 Method Not Allowed", 0), 0u) << *r;
  EXPECT_NE(r->find("Allow: NOTIFY"), std::string::npos);

  std::string notify = PeerRequest("NOTIFY", peer.Port(), "z9hG4bKn1", "call-n", 1, "", "Event: x\r\n");
  // All 20 datagrams carry the same branch, so they match one transaction. Copies after the first
  // may replay its answer but must not start another handler call.
  for (int i = 0; i < 20; ++i) peer.SendTo(f.udpPort, notify);  // a flood of retransmissions
  int answers = 0;
  while (auto m = peer.Recv(300ms)) {
    EXPECT_EQ(m->rfind("SIP/2.0 200 OK", 0), 0u);
    ++answers;
  }
  // The number of answers depends on timing and on what the sockets can buffer, so only a minimum
  // is checked. The number of handler calls is exact.
  EXPECT_GE(answers, 1);
  EXPECT_EQ(calls.load(), 1) << "retransmissions never reach the handler again";
}

TEST(ServerTransaction, InviteNon2xxRetransmittedUntilAckThenConfirmed) {
  StackFixture f;
  RawUdpPeer peer;
  std::shared_ptr<ServerTransaction> seen;
  std::mutex mu;
  f.server->OnRequest("INVITE", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    {
      // The handler and the test share this pointer across threads, so it is stored under the
      // lock, and before Respond, so that it is there by the time a 486 is seen.
      std::lock_guard lk(mu);
      seen = tx;
    }
    tx->Respond(NewResponse(req, 486, "Busy Here"));
  });
  std::string inv = PeerRequest("INVITE", peer.Port(), "z9hG4bKinv1", "call-i");
  peer.SendTo(f.udpPort, inv);
  auto trying = peer.Recv(1000ms);
  // The stack sends the 100 before the handler's own answer, so it has to be read first.
  ASSERT_TRUE(trying);
  EXPECT_EQ(trying->rfind("SIP/2.0 100 Trying", 0), 0u);
  int busy = 0;
  std::string toTag;
  // Three copies mean the first answer and two repeats by Timer G, all sent while no ACK has come.
  for (int i = 0; i < 3; ++i) {
    auto m = peer.RecvStarting("SIP/2.0 486", 1000ms);
    ASSERT_TRUE(m);
    ++busy;
    auto resp = ParseResponse(*m);
    toTag = resp->ToTag();
  }
  EXPECT_FALSE(toTag.empty());
  // The ACK of a non-2xx carries the INVITE's branch, which is how it finds this transaction and
  // stops the repeats.
  peer.SendTo(f.udpPort, PeerRequest("ACK", peer.Port(), "z9hG4bKinv1", "call-i", 1, toTag));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    // Terminated counts as well, because Confirmed lasts only T4, 50 ms here, and may be over
    // before the poll looks.
    return seen && (seen->State() == TxState::Confirmed || seen->State() == TxState::Terminated);
  }));
  while (peer.Recv(30ms)) {
  }
  EXPECT_FALSE(peer.Recv(200ms)) << "Timer G stops with the ACK";
  EXPECT_TRUE(WaitFor([&] { return seen->Done(); }));  // Timer I
}

// A finished transaction keeps what answering a retransmission needs for
// as long as one may come: a retransmitted request gets the same final
// answer again while it may have been lost (no ACK yet), is absorbed once
// an INVITE's answer was acknowledged, and never reaches the handler twice;
// when the window (64*T1, or T4 after an ACKed non-2xx) is over, the
// transaction is gone, and the same request is a new one. The windows here
// (1.92 s, 1.5 s) are long beside the exchanges inside them.
TEST(ServerTransaction, FinalAnswerServesRetransmissionsThroughItsWindowThenTheTransactionGoes) {
  // The last three rows separate the INVITE cases: an acknowledged 486 goes after T4, 1.5 s, while
  // a 200 stays for 64*T1, that is 64 * 30 ms = 1.92 s, with or without an ACK. NOTIFY stays for
  // 1.92 s too.
  struct Case {
    const char* method;
    int code;
    bool acked;
  } cases[] = {{"NOTIFY", 200, false}, {"INVITE", 486, true}, {"INVITE", 200, true}, {"INVITE", 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}{}", c.method, c.code, c.acked ? " ACKed" : ""));
    // A fresh fixture for each row starts with no server transactions and a zero count, so the
    // checks for 0, 1 and 2 below are exact.
    StackFixture f(Timing{30ms, 120ms, 1500ms});
    RawUdpPeer peer;
    std::atomic<int> handled{0};
    f.server->OnRequest(c.method, [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      ++handled;
      auto resp = NewResponse(req, c.code, c.code == 200 ? "OK" : "Busy Here");
      if (c.code == 200 && req.method == "INVITE") resp.Add("Contact", "<sip:stack@127.0.0.1>");
      tx->Respond(std::move(resp));
    });
    const std::string status = fmt::format("SIP/2.0 {}", c.code);
    // The same string is sent each time, so every send has the same branch and only the age of the
    // transaction decides whether it counts as a repeat.
    const std::string request = PeerRequest(c.method, peer.Port(), "z9hG4bKwin1", "call-w", 1, "", "Event: x\r\n");
    peer.SendTo(f.udpPort, request);
    auto first = peer.RecvStarting(status, 1000ms);
    ASSERT_TRUE(first);
    const std::string toTag = ParseResponse(*first)->ToTag();
    // Retransmitted before any ACK: the same answer again.
    peer.SendTo(f.udpPort, request);
    auto again = peer.RecvStarting(status, 1000ms);
    ASSERT_TRUE(again);
    // An equal To tag ties the second answer to the first one and not to a new exchange.
    EXPECT_EQ(ParseResponse(*again)->ToTag(), toTag);
    if (c.acked) {
      // A non-2xx's ACK is part of the transaction (its branch); a 2xx's is
      // a transaction of its own.
      peer.SendTo(f.udpPort,
                  PeerRequest("ACK", peer.Port(), c.code == 200 ? "z9hG4bKwinack" : "z9hG4bKwin1", "call-w", 1, toTag));
      // Answers already on their way are read off first, so the silence checked below can only be
      // about the request sent after the ACK.
      while (peer.Recv(50ms)) {
      }
      peer.SendTo(f.udpPort, request);
      EXPECT_FALSE(peer.Recv(200ms)) << "a retransmission after the ACK is absorbed";
    }
    EXPECT_EQ(handled.load(), 1);
    // The transaction count is watched instead of sleeping for the window, since the next send
    // must come after the old transaction is gone.
    EXPECT_TRUE(WaitFor([&] { return f.ua->transactions().ServerCount() == 0; }));
    while (peer.Recv(10ms)) {
    }
    peer.SendTo(f.udpPort, request);
    EXPECT_TRUE(peer.RecvStarting(status, 1000ms));
    // The handler counts before it responds, so once the answer has arrived the count is up to
    // date.
    EXPECT_EQ(handled.load(), 2) << "after the window the request is a new one";
  }
}

TEST(ServerTransaction, CancelAnswers487OnTheInviteAndReachesTheCancelHandler) {
  StackFixture f;
  RawUdpPeer peer;
  auto cache = DialogServerCache::New(f.client, *NameAddr::Parse("<sip:stack@127.0.0.1>"));
  std::atomic<bool> cancelSeen{false};
  // Stays 0 while the handler is waiting, then becomes 1 if the dialog ended and 2 if it changed
  // to anything else.
  std::atomic<int> endedState{0};
  f.server->OnRequest("INVITE", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    auto d = cache->ReadInvite(req, tx);
    ASSERT_TRUE(d.has_value());
    (*d)->Respond(180, "Ringing");
    // The handler blocks here until the dialog leaves Init. The CANCEL therefore has to be
    // processed while the INVITE's handler is still running.
    auto s = (*d)->WaitStateChange(nullptr, DialogState::Init);
    endedState = s == DialogState::Ended ? 1 : 2;
  });
  f.server->OnRequest("CANCEL", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    cancelSeen = true;
    tx->Respond(NewResponse(req, 200, "OK"));
  });
  peer.SendTo(f.udpPort, PeerRequest("INVITE", peer.Port(), "z9hG4bKc1", "call-c"));
  // Waiting for the 180 makes sure the INVITE has reached its handler and has a dialog before the
  // CANCEL is sent.
  ASSERT_TRUE(peer.RecvStarting("SIP/2.0 180", 1000ms));
  peer.SendTo(f.udpPort, PeerRequest("CANCEL", peer.Port(), "z9hG4bKc1", "call-c"));
  bool got487 = false, got200 = false;
  // The CANCEL gets its own 200 and the INVITE gets the 487, in either order. Looking for CANCEL
  // in the text, where its CSeq line has it, tells this 200 from an answer to the INVITE.
  while (auto m = peer.Recv(500ms)) {
    if (m->rfind("SIP/2.0 487", 0) == 0) got487 = true;
    if (m->rfind("SIP/2.0 200", 0) == 0 && m->find("CANCEL") != std::string::npos) got200 = true;
    if (got487 && got200) break;
  }
  EXPECT_TRUE(got487);
  EXPECT_TRUE(got200);
  EXPECT_TRUE(cancelSeen.load());
  EXPECT_TRUE(WaitFor([&] { return endedState.load() == 1; }));
}

TEST(ServerDialog, TwoHundredRetransmittedUntilAckOrFailsAfter64T1) {
  StackFixture f;
  RawUdpPeer peer;
  auto cache = DialogServerCache::New(f.client, *NameAddr::Parse("<sip:stack@127.0.0.1>"));
  std::mutex mu;
  std::vector<base::Status> results;
  f.server->OnRequest("INVITE", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    auto d = cache->ReadInvite(req, tx);
    // For a 2xx, Respond returns only when the ACK has come or the wait has run out. That is why
    // its status is stored afterwards and the test counts results to learn the outcome.
    auto st = (*d)->Respond(200, "OK", "v=0\r\n", {{"Content-Type", "application/sdp"}});
    std::lock_guard lk(mu);
    results.push_back(st);
  });
  f.server->OnRequest("ACK", [&](const Request& req, std::shared_ptr<ServerTransaction>) {
    // The ACK of a 2xx doesn't belong to the INVITE transaction, so it arrives as a request and
    // must be handed to the cache. Without this handler the dialog would never hear of it and
    // Respond would fail.
    EXPECT_TRUE(cache->ReadAck(req).has_value());
  });
  // Acknowledged after the second copy.
  peer.SendTo(f.udpPort, PeerRequest("INVITE", peer.Port(), "z9hG4bKa1", "call-a"));
  auto first = peer.RecvStarting("SIP/2.0 200", 1000ms);
  ASSERT_TRUE(first);
  ASSERT_TRUE(peer.RecvStarting("SIP/2.0 200", 1000ms)) << "2xx retransmitted";
  EXPECT_NE(first->find("Contact: <sip:stack@127.0.0.1>"), std::string::npos);
  auto toTag = ParseResponse(*first)->ToTag();
  // The ACK has a branch of its own. It finds the dialog through the Call-ID and the tags, so it
  // must carry the To tag from our answer.
  peer.SendTo(f.udpPort, PeerRequest("ACK", peer.Port(), "z9hG4bKack1", "call-a", 1, toTag));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return results.size() == 1;
  }));
  EXPECT_TRUE(results[0].has_value());
  // The key is the Call-ID, our tag and the peer's tag, in that order; peertag is the From tag
  // PeerRequest writes.
  EXPECT_EQ(cache->Find("call-a", toTag, "peertag")->State(), DialogState::Confirmed);

  // Never acknowledged: ErrNoAck after 64*T1.
  peer.SendTo(f.udpPort, PeerRequest("INVITE", peer.Port(), "z9hG4bKa2", "call-b"));
  // A new branch and Call-ID make this a second call. The 300 ms wait is far above the gaps
  // between repeats, so the loop ends only when the stack has given up.
  int copies = 0;
  while (peer.RecvStarting("SIP/2.0 200", 300ms)) ++copies;
  EXPECT_GE(copies, 5);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return results.size() == 2;
  }));
  // This call's status comes second because the first call had already stored its own.
  ASSERT_FALSE(results[1].has_value());
  EXPECT_TRUE(base::Is(results[1].error(), ErrNoAck()));
}

namespace {
// Members are initialised in the order they are declared, so f and peer must come before cache and
// target, which read their ports.
struct ClientDialogFixture {
  StackFixture f;
  RawUdpPeer peer;
  std::shared_ptr<DialogClientCache> cache =
      DialogClientCache::New(f.client, *NameAddr::Parse(fmt::format("<sip:stack@127.0.0.1:{}>", f.udpPort)));
  Uri target = *Uri::Parse(fmt::format("sip:peer@127.0.0.1:{}", peer.Port()));
};
}  // namespace

TEST(ClientDialog, AnsweredCallIsAckedAlongTheContactAndAckedAgainForRetransmitted2xx) {
  ClientDialogFixture x;
  // Invite returns once the call is started and doesn't wait for an answer, so the same thread can
  // go on to play the peer.
  auto d = x.cache->Invite(base::Context::Background(), x.target, "v=0\r\n", {{"Content-Type", "application/sdp"}});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  auto inv = x.peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv);
  EXPECT_NE(inv->find(fmt::format("Contact: <sip:stack@127.0.0.1:{}>", x.f.udpPort)), std::string::npos);
  auto from = x.peer.LastFrom();
  std::string ok = PeerResponse(*inv, 200, "OK");
  auto at = ok.find("Contact: <sip:peer@127.0.0.1>");
  // The ACK goes to the Contact of the 200, and the one PeerResponse writes has no port. It is
  // replaced by the peer's real port, or the ACK would miss this socket; 29 is the length of the
  // text searched for above.
  ok.replace(at, 29, fmt::format("Contact: <sip:peer@127.0.0.1:{}>", x.peer.Port()));
  x.peer.SendTo(from, ok);
  ASSERT_TRUE((*d)->WaitAnswer(base::Context::Background(), {}).has_value());
  // The dialog is Established when the 2xx is in and becomes Confirmed once the ACK has been sent.
  EXPECT_EQ((*d)->State(), DialogState::Established);
  EXPECT_EQ((*d)->RemoteTag(), "uas1");
  ASSERT_TRUE((*d)->Ack(base::Context::Background()).has_value());
  auto ack = x.peer.RecvStarting("ACK", 1000ms);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->rfind(fmt::format("ACK sip:peer@127.0.0.1:{} SIP/2.0", x.peer.Port()), 0), 0u) << *ack;
  EXPECT_NE(branchOf(*ack), branchOf(*inv)) << "the ACK of a 2xx is a transaction of its own";
  EXPECT_NE(ack->find("CSeq: 1 ACK"), std::string::npos);
  // The test doesn't call Ack again here. The dialog must answer the repeated 200 with another ACK
  // by itself.
  x.peer.SendTo(from, ok);  // our ACK was "lost"
  EXPECT_TRUE(x.peer.RecvStarting("ACK", 1000ms));
  EXPECT_EQ((*d)->State(), DialogState::Confirmed);

  // Bye waits for its answer, so the peer's side needs a thread of its own; on one thread the BYE
  // would never be answered.
  std::thread byer([&] {
    auto bye = x.peer.RecvStarting("BYE", 2000ms);
    ASSERT_TRUE(bye);
    // The BYE takes the next number after the INVITE's 1. The ACK used that same 1 and didn't
    // advance the count.
    EXPECT_NE(bye->find("CSeq: 2 BYE"), std::string::npos);
    EXPECT_NE(bye->find("tag=uas1"), std::string::npos);
    x.peer.SendTo(x.peer.LastFrom(), PeerResponse(*bye, 200, "OK", ""));
  });
  EXPECT_TRUE((*d)->Bye(base::Context::Background()).has_value());
  byer.join();
  EXPECT_EQ((*d)->State(), DialogState::Ended);
}

TEST(ClientDialog, ContextEndSendsCancelAndKeepsACrossing2xx) {
  ClientDialogFixture x;
  auto d = x.cache->Invite(base::Context::Background(), x.target, "", {});
  ASSERT_TRUE(d.has_value());
  auto inv = x.peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv);
  auto from = x.peer.LastFrom();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> rang{false};
  // Written by the waiter thread and read only after the join, so it needs no lock.
  base::Status result;
  std::thread waiter([&] {
    AnswerOptions o;
    o.onResponse = [&](const Response& r) {
      if (r.statusCode == 180) rang = true;
    };
    result = (*d)->WaitAnswer(ctx, o);
  });
  x.peer.SendTo(from, PeerResponse(*inv, 180, "Ringing"));
  // The context ends only after the 180 has been seen, because a CANCEL may not be sent before a
  // provisional answer has arrived.
  ASSERT_TRUE(WaitFor([&] { return rang.load(); }));
  cancel();
  auto c = x.peer.RecvStarting("CANCEL", 1000ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(branchOf(*c), branchOf(*inv)) << "CANCEL uses the INVITE's branch";
  EXPECT_NE(c->find("CSeq: 1 CANCEL"), std::string::npos);
  // This answers the CANCEL alone. The INVITE is still open, so the waiter goes on listening for
  // its final answer.
  x.peer.SendTo(from, PeerResponse(*c, 200, "OK", ""));
  std::string ok = PeerResponse(*inv, 200, "OK");
  auto at = ok.find("Contact: <sip:peer@127.0.0.1>");
  ok.replace(at, 29, fmt::format("Contact: <sip:peer@127.0.0.1:{}>", x.peer.Port()));
  x.peer.SendTo(from, ok);  // the answer crossed the CANCEL
  waiter.join();
  ASSERT_FALSE(result.has_value());
  // The caller is told of the cancellation even though a 200 came. The 200 is found through
  // InviteResponse(), and whoever cancels must look there, since an answered call still has to be
  // acknowledged and ended.
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled()));
  auto last = (*d)->InviteResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->statusCode, 200);
  // The crossing 2xx made a dialog: it can still be acknowledged and ended.
  EXPECT_EQ((*d)->State(), DialogState::Established);
  ASSERT_TRUE((*d)->Ack(base::Context::Background()).has_value());
  EXPECT_TRUE(x.peer.RecvStarting("ACK", 1000ms));
  std::thread byer([&] {
    auto bye = x.peer.RecvStarting("BYE", 2000ms);
    ASSERT_TRUE(bye);
    x.peer.SendTo(x.peer.LastFrom(), PeerResponse(*bye, 200, "OK", ""));
  });
  // The BYE works after the cancelled wait because it runs on a live context and not on the one
  // that ended.
  EXPECT_TRUE((*d)->Bye(base::Context::Background()).has_value());
  byer.join();
  EXPECT_EQ((*d)->State(), DialogState::Ended);
}

TEST(ClientDialog, ChallengeIsAnsweredOnceWithTheNextCSeqAndARejectionIsAnError) {
  ClientDialogFixture x;
  auto d = x.cache->Invite(base::Context::Background(), x.target, "", {});
  ASSERT_TRUE(d.has_value());
  base::Status result;
  std::vector<std::string> asked;  // the hop and realm each answer was asked for
  std::thread waiter([&] {
    AnswerOptions o;
    // The third member is asked for each challenge with the first hop and the challenge itself.
    // Only when it returns true is the password used.
    o.cred = {"1001", "pw", [&](std::string_view hop, const Challenge& ch) {
                asked.push_back(fmt::format("{} {}", hop, ch.realm));
                return true;
              }};
    result = (*d)->WaitAnswer(base::Context::Background(), o);
  });
  auto inv = x.peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv);
  auto from = x.peer.LastFrom();
  std::string challenge = PeerResponse(*inv, 407, "Proxy Authentication Required");
  // The header goes right behind the status line; the 2 skips that line's own CRLF.
  challenge.insert(challenge.find("\r\n") + 2, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n");
  x.peer.SendTo(from, challenge);
  // The 407 is a final answer to the first INVITE, so it is acknowledged before the second attempt
  // goes out.
  ASSERT_TRUE(x.peer.RecvStarting("ACK", 1000ms));
  auto inv2 = x.peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv2);
  EXPECT_NE(inv2->find("Proxy-Authorization: Digest"), std::string::npos);
  // The retry is a new transaction in the same call: number 2 and a new branch, but the same
  // Call-ID.
  EXPECT_NE(inv2->find("CSeq: 2 INVITE"), std::string::npos);
  EXPECT_NE(branchOf(*inv2), branchOf(*inv));
  auto p1 = ParseRequest(*inv);
  auto p2 = ParseRequest(*inv2);
  EXPECT_EQ(p1->CallID(), p2->CallID());
  std::string again = PeerResponse(*inv2, 407, "Proxy Authentication Required");
  // The nonce is new, but the credentials have been tried once already, so this 407 ends the call
  // instead of starting a loop.
  again.insert(again.find("\r\n") + 2, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"def\", qop=\"auth\"\r\n");
  x.peer.SendTo(from, again);
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), ErrInviteRejected()));
  EXPECT_EQ((*d)->InviteResponse()->statusCode, 407);
  EXPECT_EQ((*d)->State(), DialogState::Ended);
  // One entry shows that the second challenge never reached the callback. The hop is given as
  // address and port, followed by the realm.
  EXPECT_EQ(asked, (std::vector<std::string>{fmt::format("127.0.0.1:{} r", x.peer.Port())}));
}

// Credentials whose owner does not know the first hop, or that say nothing
// about hops, answer no challenge: the 407 is final as a rejection.
TEST(ClientDialog, CredentialsAnswerOnlyWhereTheirOwnerSays) {
  for (bool withCheck : {true, false}) {
    ClientDialogFixture x;
    auto d = x.cache->Invite(base::Context::Background(), x.target, "", {});
    ASSERT_TRUE(d.has_value());
    base::Status result;
    std::thread waiter([&] {
      AnswerOptions o;
      // In the second round the callback stays null, and that must count as a refusal, not as
      // permission.
      o.cred = {"1001", "pw", nullptr};
      if (withCheck) o.cred.answers = [](std::string_view, const Challenge&) { return false; };
      result = (*d)->WaitAnswer(base::Context::Background(), o);
    });
    auto inv = x.peer.RecvStarting("INVITE", 1000ms);
    ASSERT_TRUE(inv);
    std::string challenge = PeerResponse(*inv, 407, "Proxy Authentication Required");
    challenge.insert(challenge.find("\r\n") + 2, "Proxy-Authenticate: Digest realm=\"x\", nonce=\"abc\"\r\n");
    x.peer.SendTo(x.peer.LastFrom(), challenge);
    waiter.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), ErrInviteRejected())) << result.error().Message();
    EXPECT_EQ((*d)->InviteResponse()->statusCode, 407);
    // Decided before the wait returned: a second INVITE would be here now.
    ASSERT_TRUE(x.peer.RecvStarting("ACK", 1000ms));
    // The 407 was acknowledged, so the INVITE transaction did its part, and the silence now shows
    // that no retry was made.
    EXPECT_FALSE(x.peer.RecvStarting("INVITE", 200ms)) << withCheck;
  }
}

// Requests sent while the user agent closes either go out or fail; none
// waits for ever on the stopped io thread.
TEST(UserAgentClose, RequestsRacingCloseAllReturn) {
  for (int round = 0; round < 20; ++round) {
    StackFixture f;
    RawUdpPeer peer;
    // Serving has taken the listener over (else Close may come first).
    ASSERT_TRUE(WaitFor([&] { return f.ua->transport().WriteUDPFrom(f.udpPort, fmt::format("127.0.0.1:{}", peer.Port()), "\r\n").has_value(); }));
    std::atomic<bool> go{true};
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
      // The threads capture the loop's locals by reference, so they must all be joined before the
      // round ends.
      senders.emplace_back([&] {
        while (go.load()) {
          Request req("OPTIONS", *Uri::Parse(fmt::format("sip:x@127.0.0.1:{}", peer.Port())));
          req.Add("From", "<sip:a@127.0.0.1>");
          req.Add("To", "<sip:x@127.0.0.1>");
          auto tx = f.client->TransactionRequest(base::Context::Background(), req);
          // After Close a request must come back with an error. That error, or the cleared flag,
          // is what ends the loop.
          if (!tx) break;
          (*tx)->Terminate();
        }
        finished++;
      });
    }
    // The delay runs from 0 to 4 ms, so Close meets the senders at different points, from before
    // their first request to the middle of many.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));  // a different interleaving each round
    // The fixture's destructor closes the agent again at the end of the round, so Close has to
    // accept a second call.
    f.ua->Close();
    // Whoever still sends now sees the closed agent and stops.
    go = false;
    if (!WaitFor([&] { return finished.load() == 3; }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "a request still waits on the closed user agent (round " << round << ")";
      // Leaving the scope isn't possible either: destroying a thread that hasn't been joined ends
      // the program, and the fixture would be torn down under it. _Exit stops at once without
      // running destructors.
      std::_Exit(1);  // the stuck threads cannot be joined
    }
    for (auto& t : senders) t.join();
  }
}

// Caller and callee are both this stack: after a digest challenge (as from
// the proxy) the callee rings, the caller's dialling context ends, the CANCEL
// makes the callee's stack answer the INVITE 487, and the caller's INVITE
// transaction must ACK that 487 (RFC 3261 17.1.1.3) and hand it to the
// waiter, which then returns without sitting out its grace period.
TEST(ClientDialog, CancelledInviteAcknowledgesThe487FromOurOwnCallee) {
  // The caller's T1 of 100 ms gives it the full 2 s grace for a crossing 2xx.
  StackFixture caller(Timing{100ms, 400ms, 500ms});
  StackFixture callee;
  std::mutex mu;
  std::condition_variable cv;
  // Empty until WaitAck has returned, so the test can tell no result yet from a failed one.
  std::optional<base::Status> acked;
  std::atomic<bool> rang{false};
  callee.server->OnRequest("INVITE", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    // The first INVITE has no credentials and gets the challenge. The retry comes in as a new
    // request, so this handler runs a second time and goes on to ring.
    if (!req.Has("Proxy-Authorization")) {
      Response c = NewResponse(req, 407, "Proxy Authentication Required");
      c.Add("Proxy-Authenticate", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"");
      tx->Respond(std::move(c));
      return;
    }
    tx->Respond(NewResponse(req, 180, "Ringing"));
    // The handler sends no final answer itself. It waits for the ACK of the 487 the stack sends
    // when the CANCEL arrives.
    auto st = tx->WaitAck(base::Context::Background(), 3000ms);
    std::lock_guard lk(mu);
    acked = st;
    cv.notify_all();
  });
  auto cache =
      DialogClientCache::New(caller.client, *NameAddr::Parse(fmt::format("<sip:a@127.0.0.1:{}>", caller.udpPort)));
  auto d = cache->Invite(base::Context::Background(),
                         *Uri::Parse(fmt::format("sip:b@127.0.0.1:{}", callee.udpPort)), "", {});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status result;
  std::chrono::steady_clock::time_point ended;
  std::thread waiter([&] {
    AnswerOptions o;
    o.cred = {"a", "pw", [](std::string_view, const Challenge&) { return true; }};
    o.onResponse = [&](const Response& r) {
      if (r.statusCode == 180) rang = true;
    };
    result = (*d)->WaitAnswer(ctx, o);
    ended = std::chrono::steady_clock::now();
  });
  // The outcome is only stored here and asserted after the join, because a failed ASSERT would
  // leave the function with the waiter thread still joinable and end the whole program.
  bool ringing = WaitFor([&] { return rang.load(); });
  // Taken just before cancel, while the end is taken right after WaitAnswer returns, so the
  // difference covers the CANCEL, the 487 and the waiter's return.
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  waiter.join();
  ASSERT_TRUE(ringing);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled())) << result.error().Message();
  auto last = (*d)->InviteResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->statusCode, 487) << "the waiter never saw the 487";
  EXPECT_EQ((*d)->State(), DialogState::Ended);
  // The 487 ends the wait; the 2 s grace is not sat out (1 s is a generous
  // bound against it).
  EXPECT_LT(ended - t0, 1000ms);
  {
    std::unique_lock lk(mu);
    // The callee's handler may still be in WaitAck when the caller is done. The predicate also
    // covers the case where the result was stored before this wait began.
    ASSERT_TRUE(cv.wait_for(lk, 3000ms, [&] { return acked.has_value(); }));
    EXPECT_TRUE(acked->has_value()) << "the callee's 487 was never acknowledged: " << acked->error().Message();
  }
}

// A response without a Via (a proxy relaying a 487 that its callee built
// from the CANCEL's Via has nothing left to give us) names no transaction: it
// is dropped without an ACK, and the INVITE still takes and ACKs the real one.
TEST(ClientTransaction, ResponseWithoutViaIsDroppedAndTheRealOneStillAcked) {
  StackFixture f;
  RawUdpPeer peer;
  auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("INVITE", peer.Port()));
  ASSERT_TRUE(tx.has_value());
  auto inv = peer.RecvStarting("INVITE", 1000ms);
  ASSERT_TRUE(inv);
  auto from = peer.LastFrom();
  peer.SendTo(from, PeerResponse(*inv, 180, "Ringing"));
  // The reason text differs from the real 487 sent later, so the list of events shows which of the
  // two was taken.
  std::string noVia = PeerResponse(*inv, 487, "Relayed");
  auto at = noVia.find("Via: ");
  ASSERT_NE(at, std::string::npos);
  // The length runs from the start of the Via line to its CRLF plus 2, so the whole line goes and
  // no blank line is left to end the headers early.
  noVia.erase(at, noVia.find("\r\n", at) + 2 - at);
  ASSERT_EQ(noVia.find("\r\nVia:"), std::string::npos);
  peer.SendTo(from, noVia);
  peer.SendTo(from, PeerResponse(*inv, 487, "Request Terminated"));
  auto ack = peer.RecvStarting("ACK", 1000ms);
  ASSERT_TRUE(ack);
  EXPECT_EQ(branchOf(*ack), branchOf(*inv));
  std::vector<std::string> seen;
  for (;;) {
    auto ev = (*tx)->Wait(nullptr, 1000ms);
    // Timer D closes the queue after 640 ms, within the 1000 ms wait, so the loop ends with every
    // response collected.
    if (ev.kind != TxEvent::Response) break;
    seen.push_back(fmt::format("{} {}", ev.response->statusCode, ev.response->reason));
  }
  // The exact list shows that the response without a Via never reached the waiter, neither in
  // place of the real 487 nor beside it.
  EXPECT_EQ(seen, (std::vector<std::string>{"180 Ringing", "487 Request Terminated"}));
}
