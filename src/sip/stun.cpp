/*
 * Finds the address a remote server sees this host at, by sending one small UDP query and decoding
 * the reply. stunDiscoverCtx drives it: it connects a socket, builds a request around a fresh
 * random id, then loops over resending, polling and reading until an answer, the deadline or the
 * context's end. The id ties the steps together, since it goes into the request, selects the
 * matching reply and is part of the key that unmasks an IPv6 address. The codec functions in the
 * stun namespace do no socket I/O and keep no state between calls.
 */
#include "sip/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "config/normalize.h"
#include "logx/log.h"
#include "sipstack/transport.h"

namespace sip {

namespace stun {

namespace {

// Reads a big-endian value without a bounds check, so the caller must already know that at + 1
// lies inside the view.
std::uint16_t be16(std::string_view b, std::size_t at) {
  // The casts to uint8_t come first because char may be signed: a byte such as 0x80 would
  // otherwise widen to a negative int and spoil the upper bits.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{be16(b, at)} << 16) | be16(b, at + 2);
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// XOR-MAPPED-ADDRESS (RFC 5389 15.2): port and address XORed with the
// cookie (and, for IPv6, the transaction id after it).
bool readXorMapped(std::string_view v, const TxID& id, Answer& a) {
  if (v.size() < 4) return false;
  const std::uint8_t family = static_cast<std::uint8_t>(v[1]);
  // The port is masked with the cookie's upper half, 0x2112. For example, 0x32D6 on the wire gives
  // 0x13C4, port 5060.
  a.mappedPort = static_cast<std::uint16_t>(be16(v, 2) ^ (kMagicCookie >> 16));
  std::uint8_t key[16];
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  // Cookie (4 bytes) and id (12 bytes) fill the 16-byte key exactly. IPv4 uses only the cookie
  // part: wire bytes EA 12 D5 45 XORed with 21 12 A4 42 give 203.0.113.7.
  std::copy(id.begin(), id.end(), key + 4);
  char text[INET6_ADDRSTRLEN] = {};
  // The size must fit the family exactly: 4 leading bytes plus 4 of address, or plus 16 for IPv6.
  // Any other pairing makes ParseAnswer drop the whole datagram.
  if (family == 0x01 && v.size() == 8) {
    std::uint8_t ip[4];
    for (int i = 0; i < 4; ++i) ip[i] = static_cast<std::uint8_t>(v[4 + i]) ^ key[i];
    if (!::inet_ntop(AF_INET, ip, text, sizeof text)) return false;
  } else if (family == 0x02 && v.size() == 20) {
    std::uint8_t ip[16];
    for (int i = 0; i < 16; ++i) ip[i] = static_cast<std::uint8_t>(v[4 + i]) ^ key[i];
    if (!::inet_ntop(AF_INET6, ip, text, sizeof text)) return false;
  } else {
    return false;
  }
  a.mapped = text;
  return true;
}

}  // namespace

TxID NewTxID() {
  std::random_device rd;
  TxID id{};
  for (auto& b : id) b = static_cast<std::uint8_t>(rd());
  return id;
}

std::string BindingRequest(const TxID& id) {
  std::string out;
  out.reserve(20);
  put16(out, kBindingRequest);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(kMagicCookie >> 16));
  put16(out, static_cast<std::uint16_t>(kMagicCookie & 0xffff));
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out;
}

std::optional<Answer> ParseAnswer(std::string_view d, const TxID& id) {
  // The lower bound makes the fixed header reads below valid, before any field is looked at.
  if (d.size() < 20 || d.size() > kMaxMessage) return std::nullopt;
  const std::uint16_t type = be16(d, 0);
  const std::uint16_t length = be16(d, 2);
  if (type != kBindingSuccess && type != kBindingError) return std::nullopt;
  // The length field leaves out the 20-byte header. An answer holding one IPv4 mapped address has
  // length 12 (4 of attribute header, 8 of value) and must be 32 bytes in all.
  if (length % 4 != 0 || std::size_t{length} + 20 != d.size()) return std::nullopt;
  if (be32(d, 4) != kMagicCookie) return std::nullopt;
  if (std::memcmp(d.data() + 8, id.data(), id.size()) != 0) return std::nullopt;

  Answer a;
  a.success = type == kBindingSuccess;
  bool seenMapped = false, seenError = false;
  for (std::size_t at = 20; at < d.size();) {
    if (d.size() - at < 4) return std::nullopt;
    const std::uint16_t attr = be16(d, at);
    const std::size_t len = be16(d, at + 2);
    // Values are padded to a multiple of 4, but len excludes the padding: a 5-byte value takes up
    // 8 bytes. The view gets len, the step to the next attribute gets padded.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    // Compared by subtraction from what remains; the check above guarantees at least 4 bytes, so
    // the unsigned difference cannot wrap.
    if (d.size() - at - 4 < padded) return std::nullopt;
    std::string_view v = d.substr(at + 4, len);
    // Only the first of repeated attributes counts (RFC 5389 15).
    if (attr == kAttrXorMappedAddress && !seenMapped) {
      if (!readXorMapped(v, id, a)) return std::nullopt;
      seenMapped = true;
    } else if (attr == kAttrErrorCode && !seenError) {
      if (v.size() < 4) return std::nullopt;
      // The code is split into a hundreds digit and a remainder: class 4 with number 20 becomes
      // 420.
      const int cls = static_cast<std::uint8_t>(v[2]) & 0x07;
      const int number = static_cast<std::uint8_t>(v[3]);
      if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
      a.errorCode = cls * 100 + number;
      a.errorReason = std::string(v.substr(4));
      seenError = true;
    }
    at += 4 + padded;
  }
  return a;
}

}  // namespace stun

namespace {

constexpr std::chrono::milliseconds kDialLimit{3000};
constexpr std::chrono::milliseconds kAnswerLimit{3000};
// First retransmission after 500 ms, then doubling (RFC 5389 7.2.1), for as
// long as the deadline leaves.
constexpr std::chrono::milliseconds kFirstRTO{500};

// Owns one descriptor and closes it on scope exit; a negative value means none. Copying it would
// close the same descriptor twice.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// "host:port", "[v6]:port" or a host alone (default port).
bool splitServer(const std::string& server, std::string& host, std::string& port) {
  std::uint16_t p = 0;
  if (!sipstack::SplitHostPort(config::TrimSpace(server), host, p) || host.empty()) return false;
  port = std::to_string(p ? p : stun::kDefaultPort);
  return true;
}

base::Result<int> dialUDP4(const std::string& server) {
  std::string host, port;
  if (!splitServer(server, host, port)) return base::Fail(base::Errorf("地址格式错误: {}", server));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
    std::string why = rc != 0 ? ::gai_strerror(rc) : "无地址";
    if (res) ::freeaddrinfo(res);
    return base::Fail(base::Errorf("解析 {} 失败: {}", host, why));
  }
  // Non-blocking, because the client reads until recv reports that nothing is left; a blocking
  // socket would hang there past the deadline.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return base::Fail(base::Errorf("创建 UDP socket 失败: {}", std::strerror(errno)));
  }
  // Connecting a UDP socket makes the kernel deliver only datagrams from this peer, and lets send
  // and recv work without an address.
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  // Saved at once, since the cleanup calls that follow may overwrite errno.
  int err = errno;
  ::freeaddrinfo(res);
  if (rc != 0) {
    ::close(fd);
    return base::Fail(base::Errorf("连接 {} 失败: {}", server, std::strerror(err)));
  }
  return fd;
}

}  // namespace

base::Result<std::string> stunDiscoverCtx(const base::ContextPtr& ctx, const std::string& server) {
  using Clock = std::chrono::steady_clock;
  // The dial: name resolution and connecting a datagram socket (nothing is
  // sent). A name the resolver cannot answer in time fails here.
  if (ctx->Done()) {
    auto cause = ctx->Err();
    return base::Fail(base::Wrapf(cause, "连接 STUN 服务器失败: {}", cause.Message()));
  }
  const auto dialStart = Clock::now();
  auto dialed = dialUDP4(server);
  // The elapsed time is looked at once the dial has returned. A socket that came too late is
  // closed here, as no fdCloser owns it yet.
  if (dialed && Clock::now() - dialStart > kDialLimit) {
    ::close(*dialed);
    dialed = base::Fail(base::Error::New("连接超时"));
  }
  if (!dialed) return base::Fail(base::Wrapf(dialed.error(), "连接 STUN 服务器失败: {}", dialed.error().Message()));
  fdCloser sock{*dialed};

  auto deadline = Clock::now() + kAnswerLimit;
  // The context can only shorten the wait, never extend it past kAnswerLimit.
  if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;

  // The context's end wakes the wait at once.
  fdCloser wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return base::Fail(base::Errorf("启动 STUN 客户端失败: {}", std::strerror(errno)));
  auto doneId = ctx->OnDone([fd = wake.fd] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  // Declared after wake, so it is destroyed first: the callback is removed before the descriptor
  // it writes to is closed.
  struct unhook {
    const base::ContextPtr& ctx;
    std::uint64_t id;
    ~unhook() { ctx->RemoveOnDone(id); }
  } unhookDone{ctx, doneId};

  const stun::TxID id = stun::NewTxID();
  const std::string request = stun::BindingRequest(id);
  if (::send(sock.fd, request.data(), request.size(), 0) < 0)
    return base::Fail(base::Errorf("发送 STUN 请求失败: {}", std::strerror(errno)));

  auto rto = kFirstRTO;
  // With the full 3 s available, copies go out at about 0, 0.5 and 1.5 s; the next would fall at
  // 3.5 s, past the deadline.
  auto nextSend = Clock::now() + rto;
  char buf[stun::kMaxMessage + 1];
  for (;;) {
    if (ctx->Done()) {
      auto cause = ctx->Err();
      return base::Fail(base::Wrapf(cause, "STUN 请求失败: {}", cause.Message()));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      auto cause = base::Error::New("等待响应超时");
      return base::Fail(base::Wrapf(cause, "STUN 请求失败: {}", cause.Message()));
    }
    if (now >= nextSend) {
      // A failed retransmission is only one copy fewer.
      (void)::send(sock.fd, request.data(), request.size(), 0);
      rto *= 2;
      nextSend = now + rto;
    }
    const auto wait = std::min(deadline, nextSend) - Clock::now();
    // Rounded up and kept at 1 or more: a remainder of 0.3 ms would otherwise become 0 and spin,
    // and a negative timeout would make poll wait without limit.
    const int ms = static_cast<int>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(fds, 2, ms) < 0 && errno != EINTR)
      return base::Fail(base::Errorf("STUN 请求失败: {}", std::strerror(errno)));
    // A timeout, a signal or the wake descriptor alone leads back to the top, where the context,
    // deadline and resend time are checked again.
    if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
    // Everything waiting is read; a datagram that is no answer to this
    // transaction is dropped.
    for (;;) {
      // MSG_TRUNC returns the datagram's real length even when it exceeds the buffer, so the size
      // test below sees oversized ones.
      ssize_t n = ::recv(sock.fd, buf, sizeof buf, MSG_TRUNC);
      if (n < 0) break;  // EAGAIN, or an ICMP error of an earlier copy
      if (static_cast<std::size_t>(n) > stun::kMaxMessage) continue;
      auto ans = stun::ParseAnswer(std::string_view(buf, static_cast<std::size_t>(n)), id);
      if (!ans) continue;
      // An error answer to this transaction ends the query at once, with no further resend.
      if (!ans->success) {
        auto cause = ans->errorCode ? base::Errorf("服务器返回错误 {} {}", ans->errorCode, ans->errorReason)
                                    : base::Error::New("服务器返回错误");
        return base::Fail(base::Wrapf(cause, "STUN 请求失败: {}", cause.Message()));
      }
      if (ans->mapped.empty()) return base::Fail(base::Error::New("STUN 响应缺少映射地址"));
      logx::Info("STUN 探测成功", {{"publicIP", ans->mapped}, {"server", server}});
      return ans->mapped;
    }
  }
}

}  // namespace sip
