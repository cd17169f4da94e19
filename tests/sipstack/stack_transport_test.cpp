// Transports under bad input, and the trace hook.

#include <atomic>
#include <mutex>
#include <vector>

#include "stack_helpers.h"
#include "sipstack/trace.h"
#include "support/socket_peer.h"
#include "support/wait.h"

using namespace stacktest;
using namespace sipstack;

namespace {

int connectTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed the connection within `timeout`.
bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 50) > 0) {
      char b[4096];
      auto n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

std::string recvSome(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char b[8192];
  auto n = ::recv(fd, b, sizeof b, 0);
  return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string();
}

struct TcpFixture : StackFixture {
  TcpFixture() {
    sipstack::UAOptions o;
    auto fd = BindTCP("127.0.0.1:0");
    tcpPort = LocalPortOf(*fd);
    tcpThread = std::thread([this, f = *fd] { ua->ServeTCP(ctx, f); });
    server->OnRequest("NOTIFY", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      tx->Respond(NewResponse(req, 200, "OK"));
    });
  }
  ~TcpFixture() {
    stop();
    if (tcpThread.joinable()) tcpThread.join();
  }
  std::uint16_t tcpPort = 0;
  std::thread tcpThread;
};

std::string tcpNotify(const std::string& branch) {
  return "NOTIFY sip:stack@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=" + branch + "\r\n"
         "From: <sip:peer@127.0.0.1>;tag=p\r\nTo: <sip:stack@127.0.0.1>\r\nCall-ID: tcp-" + branch +
         "\r\nCSeq: 1 NOTIFY\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

TEST(StreamTransport, GarbageOversizedAndStalledPeersAreDroppedWhileOthersAreServed) {
  TcpFixture f;
  // Garbage that frames but does not parse.
  int garbage = connectTcp(f.tcpPort);
  ASSERT_GE(garbage, 0);
  std::string junk = "hello there\r\n\r\n";
  ::send(garbage, junk.data(), junk.size(), 0);
  EXPECT_TRUE(closedByPeer(garbage, 2000ms));
  ::close(garbage);

  // A message that announces more than the limit.
  int big = connectTcp(f.tcpPort);
  std::string huge = "NOTIFY sip:a@b SIP/2.0\r\nContent-Length: 99999999\r\n\r\n";
  ::send(big, huge.data(), huge.size(), 0);
  EXPECT_TRUE(closedByPeer(big, 2000ms));
  ::close(big);

  // A peer that stalls in the middle of a message keeps its connection until
  // the partial-message limit, but never blocks anyone else.
  int stall = connectTcp(f.tcpPort);
  std::string half = "NOTIFY sip:stack@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 1.2.3.4";
  ::send(stall, half.data(), half.size(), 0);

  int good = connectTcp(f.tcpPort);
  std::string n = tcpNotify("z9hG4bKtcp1");
  std::string keepalive = "\r\n\r\n";
  ::send(good, keepalive.data(), keepalive.size(), 0);
  ::send(good, n.data(), n.size(), 0);
  auto answer = recvSome(good, 2000ms);
  EXPECT_EQ(answer.rfind("SIP/2.0 200 OK", 0), 0u) << answer;
  // The answer went back on the same connection; UDP is served as well.
  RawUdpPeer udp;
  udp.SendTo(f.udpPort, PeerRequest("NOTIFY", udp.Port(), "z9hG4bKu1", "udp-1"));
  auto ua = udp.Recv(1000ms);
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->rfind("SIP/2.0 200 OK", 0), 0u);
  ::close(good);
  ::close(stall);
}

TEST(StreamTransport, StalledPartialMessageIsClosedAfterTheLimit) {
  UAOptions o;
  o.limits.partialTimeout = std::chrono::milliseconds(200);
  auto ua = *UserAgent::New(o);
  auto fd = BindTCP("127.0.0.1:0");
  auto port = LocalPortOf(*fd);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, f = *fd] { ua->ServeTCP(ctx, f); });
  int stall = connectTcp(port);
  std::string half = "NOTIFY sip:stack@127.0.0.1 SIP/2.0\r\n";
  ::send(stall, half.data(), half.size(), 0);
  EXPECT_TRUE(closedByPeer(stall, 2000ms));
  ::close(stall);
  cancel();
  t.join();
  ua->Close();
}

TEST(UdpTransport, OversizedAndKeepaliveDatagramsAreIgnored) {
  StackFixture f;
  RawUdpPeer peer;
  std::atomic<int> calls{0};
  f.server->OnRequest("NOTIFY", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    ++calls;
    tx->Respond(NewResponse(req, 200, "OK"));
  });
  peer.SendTo(f.udpPort, "\r\n");
  peer.SendTo(f.udpPort, std::string(60000, 'x'));
  peer.SendTo(f.udpPort, "garbage that is no SIP\r\n\r\n");
  peer.SendTo(f.udpPort, PeerRequest("NOTIFY", peer.Port(), "z9hG4bKok", "udp-ok"));
  auto m = peer.Recv(1000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rfind("SIP/2.0 200 OK", 0), 0u);
  EXPECT_EQ(calls.load(), 1);
}

namespace {
struct Recorder : Tracer {
  std::mutex mu;
  std::vector<std::string> lines;
  void SIPTraceRead(std::string_view t, std::string_view l, std::string_view r, std::string_view b) override {
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("R {} {} {} {}", t, l, r, b.substr(0, b.find("\r\n"))));
  }
  void SIPTraceWrite(std::string_view t, std::string_view l, std::string_view r, std::string_view b) override {
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("W {} {} {} {}", t, l, r, b.substr(0, b.find("\r\n"))));
  }
  bool has(const std::string& prefix, const std::string& needle) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0 && l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return lines.size();
  }
};
}  // namespace

TEST(Trace, HookSeesEveryReadAndWriteOnUdpAndTcpAndStopsWhenOff) {
  auto rec = std::make_shared<Recorder>();
  SetTracer(rec);
  SetTransportTrace(true);
  {
    TcpFixture f;
    RawUdpPeer peer;
    peer.SendTo(f.udpPort, PeerRequest("NOTIFY", peer.Port(), "z9hG4bKt1", "trace-1"));
    ASSERT_TRUE(peer.Recv(1000ms));
    EXPECT_TRUE(WaitFor([&] {
      return rec->has("R UDP", "NOTIFY sip:stack") && rec->has("W UDP", "SIP/2.0 200 OK");
    }));
    EXPECT_TRUE(rec->has("R UDP 127.0.0.1:" + std::to_string(f.udpPort), fmt::format("127.0.0.1:{}", peer.Port())));
    int c = connectTcp(f.tcpPort);
    std::string n = tcpNotify("z9hG4bKt2");
    ::send(c, n.data(), n.size(), 0);
    EXPECT_FALSE(recvSome(c, 2000ms).empty());
    EXPECT_TRUE(WaitFor([&] { return rec->has("R TCP", "NOTIFY") && rec->has("W TCP", "SIP/2.0 200 OK"); }));
    ::close(c);
    // Outgoing requests are traced too.
    auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("OPTIONS", peer.Port()));
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(WaitFor([&] { return rec->has("W UDP", "OPTIONS sip:peer"); }));
    (*tx)->Terminate();

    SetTransportTrace(false);
    auto before = rec->size();
    peer.SendTo(f.udpPort, PeerRequest("NOTIFY", peer.Port(), "z9hG4bKt3", "trace-3"));
    ASSERT_TRUE(peer.RecvStarting("SIP/2.0 200", 1000ms));
    EXPECT_EQ(rec->size(), before);
  }
  SetTracer(nullptr);
}

TEST(ClientSettings, ViaHostConnAddrAndRportChangeOnTheLiveClient) {
  StackFixture f;
  RawUdpPeer peer;
  auto send = [&] {
    auto tx = f.client->TransactionRequest(base::Context::Background(), OutRequest("OPTIONS", peer.Port()));
    EXPECT_TRUE(tx.has_value());
    auto m = peer.Recv(1000ms);
    if (tx) (*tx)->Terminate();
    while (peer.Recv(30ms)) {
    }
    return m.value_or("");
  };
  // Defaults: ephemeral port, Via from the socket, no rport.
  auto m1 = send();
  EXPECT_NE(peer.LastFrom(), f.udpPort);
  auto v1 = ParseRequest(m1)->TopVia();
  EXPECT_EQ(v1->host, "127.0.0.1");
  EXPECT_EQ(v1->port, peer.LastFrom());
  EXPECT_FALSE(v1->params.Has("rport"));

  f.client->SetConnAddr("0.0.0.0", f.udpPort);
  f.client->SetHost("203.0.113.5");
  f.client->SetRPort(true);
  auto m2 = send();
  EXPECT_EQ(peer.LastFrom(), f.udpPort) << "leaves from the listening socket";
  auto v2 = ParseRequest(m2)->TopVia();
  EXPECT_EQ(v2->host, "203.0.113.5");
  EXPECT_EQ(v2->port, f.udpPort);
  EXPECT_TRUE(v2->params.Has("rport"));
  EXPECT_FALSE(v2->params.Get("rport")->size());

  f.client->SetConnAddr("", 0);
  f.client->SetHost("");
  f.client->SetRPort(false);
  auto m3 = send();
  EXPECT_NE(peer.LastFrom(), f.udpPort);
  EXPECT_FALSE(ParseRequest(m3)->TopVia()->params.Has("rport"));

  // Raw keepalive from the listener.
  ASSERT_TRUE(f.ua->transport().WriteUDPFrom(f.udpPort, fmt::format("127.0.0.1:{}", peer.Port()), "\r\n").has_value());
  auto ka = peer.Recv(1000ms);
  ASSERT_TRUE(ka);
  EXPECT_EQ(*ka, "\r\n");
  EXPECT_EQ(peer.LastFrom(), f.udpPort);
}

TEST(Lifecycle, CloseEndsServingAndIsIdempotent) {
  auto ua = *UserAgent::New({});
  auto fd = BindUDP("127.0.0.1:0");
  base::Status served = base::Ok();
  std::atomic<bool> done{false};
  std::thread t([&, f = *fd] {
    served = ua->ServeUDP(base::Context::Background(), f);
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return ua->transport().WriteUDPFrom(LocalPortOf(*fd), "127.0.0.1:9", "\r\n").has_value(); }));
  ua->Close();
  ua->Close();
  t.join();
  EXPECT_TRUE(done.load());
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(base::Is(served.error(), ErrTransportClosed()));
  Client c(*ua);
  EXPECT_FALSE(c.TransactionRequest(base::Context::Background(), OutRequest("OPTIONS", 9)).has_value());
}

namespace {

// A transport on an io thread of the test's own, so a test can hold that
// thread while a caller of Open gives up.
struct OwnIoTransport {
  IoLoop loop;
  asio::io_context& io = loop.Context();
  Transport tr{loop, {}, {}};
  ~OwnIoTransport() { tr.Close(); }
  // Waits until everything posted so far ran on the io thread.
  void drain() {
    std::promise<void> ran;
    asio::post(io, [&] { ran.set_value(); });
    ran.get_future().wait();
  }
};

struct RawListener {
  RawListener() {
    fd = *BindTCP("127.0.0.1:0");
    port = LocalPortOf(fd);
  }
  ~RawListener() { ::close(fd); }
  // An incoming connection within `timeout`, or -1.
  int accept(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

Target loopback(const std::string& transport, std::uint16_t port) {
  Target t;
  t.transport = transport;
  t.addr = asio::ip::make_address("127.0.0.1");
  t.port = port;
  return t;
}

}  // namespace

// A caller of Open that gave up (its context ended, or the 10 s limit)
// leaves no connection behind: a dial that had not begun yet is not made,
// one under way is closed, and neither lands in the pool.
TEST(StreamTransport, DialAbandonedByItsCallerIsNotMadeNorPooled) {
  {
    OwnIoTransport t;
    RawListener peer;
    std::promise<void> gate;
    auto held = gate.get_future().share();
    asio::post(t.io, [held] { held.wait(); });  // the io thread is busy
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    auto r = t.tr.Open(ctx, loopback("TCP", peer.port), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Message();
    gate.set_value();
    t.drain();
    int c = peer.accept(300ms);
    EXPECT_LT(c, 0) << "the dial of a caller that gave up was still made";
    if (c >= 0) ::close(c);
    t.drain();
    EXPECT_EQ(t.tr.PoolSize(), 0u);
  }
  {
    // The peer accepts but never answers the TLS handshake.
    OwnIoTransport t;
    RawListener peer;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms * testsupport::kTimerScale);
    auto r = t.tr.Open(ctx, loopback("TLS", peer.port), 0);
    ASSERT_FALSE(r.has_value());
    int c = peer.accept(5000ms);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(closedByPeer(c, 5000ms)) << "the abandoned connection stayed open";
    ::close(c);
    t.drain();
    EXPECT_EQ(t.tr.PoolSize(), 0u);
    EXPECT_FALSE(t.tr.PoolGet("TLS", loopback("TLS", peer.port).Key()));
  }
}

// Stream connections, accepted and dialled, send each write at once: a
// message following another on the connection is not held back for the
// peer's delayed ACK (Nagle's algorithm off).
//
// The descriptor scan reads the stack's sockets from this thread. Each
// block orders the scan before the stack's own close of its end (it closes
// the stack, or lets its io thread run a job of ours) before the peer's
// close, which the stack sees only through the kernel.
TEST(StreamTransport, ConnectionsSendWithoutNagleDelay) {
  {
    int c = -1;
    {
      TcpFixture f;
      c = connectTcp(f.tcpPort);
      ASSERT_GE(c, 0);
      std::string n = tcpNotify("z9hG4bKnodelay");
      ::send(c, n.data(), n.size(), 0);
      auto answer = recvSome(c, 2000ms);  // the connection is served by now
      ASSERT_EQ(answer.rfind("SIP/2.0 200 OK", 0), 0u) << answer;
      auto served = testsupport::PeerSocket(LocalPortOf(c), f.tcpPort);
      ASSERT_TRUE(served) << "the accepted connection is not in this process";
      EXPECT_TRUE(testsupport::NoDelay(*served)) << "accepted";
    }  // the stack closes its end of the connection from here
    ::close(c);
  }
  {
    OwnIoTransport t;
    RawListener peer;
    auto r = t.tr.Open(base::Context::Background(), loopback("TCP", peer.port), 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    int c = peer.accept(5000ms);
    ASSERT_GE(c, 0);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(::getpeername(c, reinterpret_cast<sockaddr*>(&from), &len), 0);
    auto dialled = testsupport::PeerSocket(peer.port, ntohs(from.sin_port));
    ASSERT_TRUE(dialled) << "the dialled connection is not in this process";
    EXPECT_TRUE(testsupport::NoDelay(*dialled)) << "dialled";
    t.drain();
    ::close(c);
  }
}

// Closing a connection while a write is still being handed to the socket
// (the peer reads nothing, so the write waits for room) fails that write
// once, and the queue's other writes, without touching the bytes or the
// queue entry the socket is still working on.
TEST(StreamTransport, CloseDuringAWriteInFlightFailsItOnce) {
  OwnIoTransport t;
  RawListener peer;
  auto r = t.tr.Open(base::Context::Background(), loopback("TCP", peer.port), 0);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  int c = peer.accept(5000ms);
  ASSERT_GE(c, 0);
  auto conn = t.tr.PoolGet("TCP", loopback("TCP", peer.port).Key());
  ASSERT_TRUE(conn);
  std::vector<base::Status> results(3, base::Ok());
  std::vector<std::thread> writers;
  // Far more than the socket buffers hold: the first write stays in flight.
  writers.emplace_back([&] { results[0] = conn->Write(std::string(32 << 20, 'x')); });
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, int(testsupport::kWait.count())), 1) << "the write never began";
  writers.emplace_back([&] { results[1] = conn->Write("\r\n\r\n"); });
  writers.emplace_back([&] { results[2] = conn->Write("\r\n\r\n"); });
  std::this_thread::sleep_for(50ms);  // let the two queue behind it; either order is fine
  conn->Close();
  for (auto& w : writers) w.join();
  for (const auto& st : results) EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(conn->Closed());
  ::close(c);
  t.drain();
  EXPECT_EQ(t.tr.PoolSize(), 0u);
}

// Work handed to the io loop never runs beside a handler of the io thread:
// not while the loop is being stopped with a handler still running (the
// context already reports stopped then), only once that thread has ended;
// from then on callers are still answered, on their own thread. A waiter
// whose completion would come from a handler is released by the end.
TEST(IoLoop, WorkWaitsForTheRunningHandlerWhileStoppingAndRunsAfterTheEnd) {
  IoLoop loop;
  std::atomic<bool> inHandler{false};
  std::promise<void> entered, gate;
  auto held = gate.get_future().share();
  asio::post(loop.Context(), [&, held] {
    inHandler = true;
    entered.set_value();
    held.wait();
    inHandler = false;
  });
  entered.get_future().wait();
  std::promise<bool> endSeen;
  loop.OnEnd([&] { endSeen.set_value(true); });
  std::thread stopper([&] { loop.Stop(); });
  ASSERT_TRUE(WaitFor([&] { return loop.Context().stopped(); }));

  std::promise<bool> sawHandler;
  auto ran = sawHandler.get_future();
  std::thread caller([&] { loop.Run([&] { sawHandler.set_value(inHandler.load()); }); });
  EXPECT_EQ(ran.wait_for(200ms), std::future_status::timeout) << "work ran beside the running handler";
  gate.set_value();
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ran.get());
  caller.join();
  stopper.join();
  EXPECT_TRUE(loop.Ended());
  EXPECT_TRUE(endSeen.get_future().get());
  // After the end: inline, and an end hook runs at once.
  EXPECT_EQ(loop.Run([] { return 7; }), 7);
  bool late = false;
  EXPECT_EQ(loop.OnEnd([&] { late = true; }), 0u);
  EXPECT_TRUE(late);
}

// Request handlers run as tasks, at most maxHandlers at once: a request
// beyond that is answered 503 at once, and one after a handler finished is
// served again. Close waits for the handlers still running.
TEST(UserAgentHandlers, BeyondTheLimitGet503UntilAHandlerFinishes) {
  UAOptions o;
  o.name = "test";
  o.timing = {10ms, 40ms, 50ms};
  o.maxHandlers = 2;
  auto ua = *UserAgent::New(o);
  auto server = Server::New(*ua);
  std::promise<void> gate;
  auto held = gate.get_future().share();
  std::atomic<int> running{0}, finished{0};
  server->OnRequest("OPTIONS", [&, held](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    running++;
    if (req.CallID() != "free") held.wait();
    (void)tx->Respond(NewResponse(req, 200, "OK"));
    finished++;
  });
  auto fd = *BindUDP("127.0.0.1:0");
  auto port = LocalPortOf(fd);
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  std::thread serve([&, fd] { ua->ServeUDP(ctx, fd); });
  RawUdpPeer peer;
  for (int i = 0; i < 2; ++i) peer.SendTo(port, PeerRequest("OPTIONS", peer.Port(), fmt::format("z9hG4bKheld{}", i), fmt::format("held-{}", i)));
  ASSERT_TRUE(WaitFor([&] { return running.load() == 2; }));
  peer.SendTo(port, PeerRequest("OPTIONS", peer.Port(), "z9hG4bKover", "over"));
  auto busy = peer.RecvStarting("SIP/2.0 503", 3000ms);
  ASSERT_TRUE(busy);
  EXPECT_NE(busy->find("Call-ID: over"), std::string::npos) << *busy;
  gate.set_value();
  ASSERT_TRUE(WaitFor([&] { return finished.load() == 2; }));
  peer.SendTo(port, PeerRequest("OPTIONS", peer.Port(), "z9hG4bKfree", "free"));
  auto ok = peer.RecvStarting("SIP/2.0 200", 3000ms);
  while (ok && ok->find("Call-ID: free") == std::string::npos) ok = peer.RecvStarting("SIP/2.0 200", 3000ms);
  ASSERT_TRUE(ok);
  stop();
  serve.join();
  ua->Close();
  EXPECT_EQ(finished.load(), 3);
}
