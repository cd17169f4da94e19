/*
 * Gives the stack tests both ends of a SIP exchange over loopback UDP. A raw socket plays the peer
 * by sending and reading plain text, while a real user agent serves its own port on a background
 * thread. The string builders write the peer's requests and answers. A test passes the peer's port
 * to them, sends the text to the agent's port, and replies to whatever port the last datagram came
 * from. The agent is ready for use after construction and is stopped, joined and closed on
 * destruction.
 */
#pragma once
// Loopback fixtures for the stack tests: a raw UDP peer and a user agent
// with scaled timers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sipstack/parser.h"
#include "sipstack/ua.h"
#include "support/wait.h"

namespace stacktest {

using namespace std::chrono_literals;

// A hand-driven SIP peer on a UDP socket of its own.
class RawUdpPeer {
 public:
  RawUdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind picks a free one and parallel tests don't collide. It can be
    // read back only after the bind.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    port_ = sipstack::LocalPortOf(fd_);
  }
  ~RawUdpPeer() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

  void SendTo(std::uint16_t port, const std::string& text) {
    // Sending from the bound socket makes the source port equal Port(), the same port PeerRequest
    // puts into Via and Contact.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Next datagram within `timeout`; remembers the sender port.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Zero means the timeout passed and a negative value means poll failed; both come back as no
    // datagram.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // This is larger than any UDP payload, so a message is never cut short.
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    lastFrom_ = ntohs(from.sin_port);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Next datagram that parses as a message of `startsWith`.
  std::optional<std::string> RecvStarting(const std::string& startsWith, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so datagrams that don't match use up the time instead of
    // extending it. Only the leading characters are compared, and whatever is skipped is lost to
    // later reads.
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = Recv(left);
      if (!m) return std::nullopt;
      if (m->rfind(startsWith, 0) == 0) return m;
    }
  }
  std::uint16_t LastFrom() const { return lastFrom_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t lastFrom_ = 0;
};

// A user agent serving UDP on 127.0.0.1 with T1 = 10 ms (so 64*T1 = 640 ms)
// unless told otherwise.
struct StackFixture {
  explicit StackFixture(sipstack::Timing timing = {std::chrono::milliseconds(10), std::chrono::milliseconds(40),
                                                   std::chrono::milliseconds(50)}) {
    sipstack::UAOptions o;
    o.name = "test";
    o.timing = timing;
    ua = *sipstack::UserAgent::New(o);
    client = std::make_shared<sipstack::Client>(*ua);
    server = sipstack::Server::New(*ua);
    auto fd = sipstack::BindUDP("127.0.0.1:0");
    udpPort = sipstack::LocalPortOf(*fd);
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    // The thread starts last because it uses ua and ctx through this pointer, so both must be set
    // by then and the fixture must stay where it is.
    serveThread = std::thread([this, f = *fd] { ua->ServeUDP(ctx, f); });
  }
  ~StackFixture() {
    // The context is cancelled before the join because the thread is still inside ServeUDP. The
    // agent is closed only after that thread has left it.
    stop();
    if (serveThread.joinable()) serveThread.join();
    ua->Close();
  }
  std::shared_ptr<sipstack::UserAgent> ua;
  std::shared_ptr<sipstack::Client> client;
  std::shared_ptr<sipstack::Server> server;
  std::uint16_t udpPort = 0;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::thread serveThread;
};

// A request as a peer writes it, aimed at our UDP port.
inline std::string PeerRequest(const std::string& method, std::uint16_t peerPort, const std::string& branch,
                               const std::string& callId = "call-1", int cseq = 1, const std::string& toTag = "",
                               const std::string& extra = "", const std::string& body = "") {
  return fmt::format(
      "{0} sip:stack@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:{1};branch={2};rport\r\n"
      "From: <sip:peer@127.0.0.1>;tag=peertag\r\n"
      "To: <sip:stack@127.0.0.1>{3}\r\n"
      "Call-ID: {4}\r\n"
      "CSeq: {5} {6}\r\n"
      "Contact: <sip:peer@127.0.0.1:{1}>\r\n"
      "Max-Forwards: 70\r\n"
      "{7}"
      "Content-Length: {8}\r\n\r\n{9}",
      method, peerPort, branch, toTag.empty() ? "" : ";tag=" + toTag, callId, cseq, method == "ACK" ? "ACK" : method,
      extra, body.size(), body);
}

// A response the peer writes to a request it received.
inline std::string PeerResponse(const std::string& request, int code, const std::string& reason,
                                const std::string& toTag = "uas1") {
  auto req = sipstack::ParseRequest(request);
  EXPECT_TRUE(req.has_value());
  sipstack::Response r = sipstack::NewResponse(*req, code, reason);
  // An empty tag leaves To as NewResponse built it, which suits a 100 and answers to requests
  // whose To already has a tag.
  if (!toTag.empty()) {
    auto to = r.To();
    to->SetTag(toTag);
    r.Set("To", to->String());
  }
  // This Contact has no port. Tests that expect further requests at the peer's socket must put the
  // port in.
  if (code >= 200 && code < 300 && req->method == "INVITE") r.Add("Contact", "<sip:peer@127.0.0.1>");
  return r.String();
}

using testsupport::WaitFor;

// To has no tag because the request opens an exchange outside any dialog.
inline sipstack::Request OutRequest(const std::string& method, std::uint16_t peerPort) {
  sipstack::Request r(method, *sipstack::Uri::Parse(fmt::format("sip:peer@127.0.0.1:{}", peerPort)));
  r.Add("From", "<sip:stack@127.0.0.1>;tag=ourtag");
  r.Add("To", "<sip:peer@127.0.0.1>");
  return r;
}

}  // namespace stacktest
