/*
 * Moves SIP messages over UDP, TCP and TLS: received bytes go to one sink as Inbound records, and
 * outgoing bytes leave on a Flow that carries its socket or connection. Serve calls block their
 * caller while reads and accepts re-arm themselves on the io thread; Open takes a Flow from a UDP
 * socket, the pool or a new dial, and Send uses it. Sockets and write queues belong to the io
 * thread, so other threads post work there and wait on a promise. SetSink must precede traffic,
 * because without a sink messages are dropped. Close releases blocked Serve calls.
 */
#include "sipstack/transport.h"

#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/host_port.h"
#include "base/text.h"
#include "sipstack/parser.h"
#include "sipstack/trace.h"

namespace sipstack {

using asio::ip::tcp;
using asio::ip::udp;

const base::Error& ErrTransportClosed() {
  static const base::Error e = base::Error::New("SIP 传输已关闭");
  return e;
}
const base::Error& ErrConnectFailed() {
  static const base::Error e = base::Error::New("连接失败");
  return e;
}

// A host with a colon is taken as IPv6 and bracketed to keep the port separable: "::1" and 5060
// give "[::1]:5060". Pool keys are compared as text, so both sides of a lookup depend on this one
// format.
std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// On false, host and port may already have been changed. A missing port is accepted and comes back
// as 0, so a caller that needs one must test for it, as WriteUDPFrom does.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  port = 0;
  const auto split = base::SplitHostPort(text);
  if (!split) return false;
  std::string_view portText;
  if (!split->bracketed && split->host.find(':') != std::string_view::npos) {
    host = text;  // a bare IPv6 address has no port
  } else {
    host = std::string(split->host);
    portText = split->port;
  }
  if (!split->stray.empty()) return false;
  if (!portText.empty()) {
    unsigned v = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so v is at most 65535 before the next step and the multiplication
      // can't overflow. For "65536" the fifth digit makes 6553 * 10 + 6, which is refused.
      if (v > 65535) return false;
    }
    port = static_cast<std::uint16_t>(v);
  }
  return !host.empty();
}

// Uses the numeric address, not the host name, because pool entries are filed under the peer's
// numeric address.
std::string Target::Key() const { return JoinHostPort(addr.to_string(), port); }

namespace {

std::string endpointText(const asio::ip::address& a, std::uint16_t port) { return JoinHostPort(a.to_string(), port); }
template <typename Ep>
std::string epText(const Ep& ep) {
  return endpointText(ep.address(), ep.port());
}

// A result that whoever comes first gives: the io side with the outcome, or
// the io thread's end (whose completion then never comes), or a giving-up
// caller.
template <typename T>
struct Once {
  std::atomic<bool> given{false};
  std::promise<T> p;
  // The exchange lets just the first caller reach set_value, which would throw if called twice.
  // The return value tells a caller whether its own outcome counted.
  bool Give(T v) {
    if (given.exchange(true)) return false;
    p.set_value(std::move(v));
    return true;
  }
};

// Waits for `once` until `deadline`, given ErrTransportClosed when the io
// thread ends first; `timeout` when the deadline passed.
base::Status awaitIo(IoLoop& loop, const std::shared_ptr<Once<base::Status>>& once,
                     std::chrono::steady_clock::time_point deadline, base::Error timeout) {
  auto fut = once->p.get_future();
  auto hook = loop.OnEnd([once] { once->Give(base::Fail(ErrTransportClosed())); });
  bool ready = fut.wait_until(deadline) == std::future_status::ready;
  loop.RemoveOnEnd(hook);
  // A failed Give means the real outcome arrived just as the deadline passed. The future then
  // yields that outcome, so a write that did finish is not reported as a timeout.
  if (!ready && once->Give(base::Fail(timeout))) return base::Fail(std::move(timeout));
  return fut.get();
}

}  // namespace

// ---------------------------------------------------------------------------

struct UdpSock {
  explicit UdpSock(asio::io_context& io) : sock(io) {}
  udp::socket sock;
  std::string local;
  std::uint16_t port = 0;
  bool listener = false;
  // One buffer per socket, reused by each receive. 65536 bytes exceed the largest UDP datagram, so
  // nothing is cut off.
  std::vector<char> buf = std::vector<char>(65536);
  std::promise<base::Status> served;
  bool servedSet = false;
  // Both Close and the aborted read may end the same socket; the first status stands and later
  // ones are ignored. Called on the io thread, so a plain bool is enough.
  void finish(base::Status st) {
    if (!servedSet) {
      servedSet = true;
      served.set_value(std::move(st));
    }
  }
};

// Held by shared_ptr because asio handlers, context hooks and blocked Serve calls may still use it
// after the Transport object has gone.
struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  Impl(IoLoop& loop_, TLSClientConfig tls_, TransportLimits limits_)
      : loop(loop_), io(loop_.Context()), tls(std::move(tls_)), limits(limits_), clientCtx(asio::ssl::context::tls_client) {
    // OpenSSL's own chain check is off for dialled connections; Open hands the peer's chain to
    // tls.verify after the handshake when that is set.
    clientCtx.set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_min_proto_version(clientCtx.native_handle(), TLS1_2_VERSION);
  }

  IoLoop& loop;
  asio::io_context& io;
  TLSClientConfig tls;
  TransportLimits limits;
  asio::ssl::context clientCtx;

  // io thread only
  Sink sink;
  std::map<std::uint16_t, std::shared_ptr<UdpSock>> udpListeners;
  // Opened by the first UDP Open that finds no listener, then shared by later ones. It is reset
  // when its read chain ends, so the next Open makes a new socket.
  std::shared_ptr<UdpSock> ephemeral;
  struct AcceptRec {
    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<std::promise<base::Status>> done;
    // Marks a promise that Close has already set, so the aborted accept that follows does not set
    // it again.
    bool finished = false;
  };
  std::vector<AcceptRec> acceptors;
  void finishAccept(const std::shared_ptr<tcp::acceptor>& acc, base::Status st) {
    for (auto it = acceptors.begin(); it != acceptors.end(); ++it) {
      if (it->acc != acc) continue;
      if (!it->finished) it->done->set_value(std::move(st));
      acceptors.erase(it);
      return;
    }
  }
  // Owns the stream connections, accepted and dialled, until closeOnIo erases them. Its size is
  // compared with maxConnections, so dialled connections use up places too.
  std::set<std::shared_ptr<Connection>> conns;
  // The deciding flag, used on the io thread. closedFlag turns true earlier and only gives other
  // threads a quick answer, so work that reaches the io thread must test this one again.
  bool closed = false;

  // any thread
  std::mutex poolMu;
  // Weak entries, so the pool does not keep a connection alive.
  std::map<std::string, std::weak_ptr<Connection>> pool;  // "TCP|ip:port"
  std::atomic<bool> closedFlag{false};

  bool onIo() const { return io.get_executor().running_in_this_thread(); }

  // Runs `fn` on the io thread and waits for it (see IoLoop::Run).
  template <typename F>
  auto runOnIo(F&& fn) {
    return loop.Run(std::forward<F>(fn));
  }

  // Runs the sink inline on the io thread, so a slow sink holds up reading on the other sockets.
  void deliver(Inbound in) {
    if (sink && !closed) sink(std::move(in));
  }

  // Replaces an earlier entry for the same peer; the older connection stays open but is no longer
  // found.
  void poolPut(const std::string& transport, const std::string& key, const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(poolMu);
    pool[transport + "|" + key] = c;
  }
  void poolDrop(const std::string& transport, const std::string& key, const Connection* c) {
    std::lock_guard lk(poolMu);
    auto it = pool.find(transport + "|" + key);
    if (it != pool.end()) {
      auto cur = it->second.lock();
      // When a newer connection to the same peer has taken the key, the closing of the old one
      // must not remove it.
      if (!cur || cur.get() == c) pool.erase(it);
    }
  }

  void startUdpRead(const std::shared_ptr<UdpSock>& s);
  std::shared_ptr<UdpSock> ephemeralSock(base::Error& err);
  void startAccept(const std::shared_ptr<tcp::acceptor>& acc, std::shared_ptr<asio::ssl::context> sslCtx,
                   std::shared_ptr<std::promise<base::Status>> done, std::string name);
};

// ---------------------------------------------------------------------------
// Stream connections.

class StreamConn final : public Connection {
 public:
  StreamConn(std::shared_ptr<Transport::Impl> owner, tcp::socket sock, std::shared_ptr<asio::ssl::context> sslCtx,
             bool tlsMode)
      : owner_(owner),
        loop_(owner->loop),
        io_(owner->io),
        tcp_(std::move(sock)),
        partial_(owner->io),
        tls_(tlsMode),
        framer_(ParseLimits{owner->limits.maxMessage, 256}) {
    // A null sslCtx with tlsMode on means a dialled connection, which uses the owner's client
    // context.
    if (tls_) {
      ssl_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(tcp_, sslCtx ? *sslCtx : owner->clientCtx);
      sslCtx_ = std::move(sslCtx);
    }
    if (tcp_.is_open()) noDelay();  // accepted; a dialled one once connected
    // A socket still to be dialled has no endpoints yet; both texts stay empty until Open calls
    // this again after connecting.
    refreshAddrs();
  }

  std::string TransportName() const override { return tls_ ? "TLS" : "TCP"; }
  std::string LocalAddr() const override {
    std::lock_guard lk(addrMu_);
    return local_;
  }
  std::string RemoteAddr() const override {
    std::lock_guard lk(addrMu_);
    return remote_;
  }
  bool Closed() const override { return closed_.load(); }

  // Blocks until the bytes are written, at most 5 seconds. On the io thread waiting would block
  // the very thread that must do the write, so there Ok only says that the bytes were queued.
  base::Status Write(std::string bytes) override {
    if (closed_) return base::Fail(base::Wrapf(ErrTransportClosed(), "连接已关闭: {}", RemoteAddr()));
    if (io_.get_executor().running_in_this_thread()) {
      queueWrite(std::move(bytes), {});
      return base::Ok();
    }
    auto once = std::make_shared<Once<base::Status>>();
    auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
    asio::post(io_, [self, once, b = std::move(bytes)]() mutable {
      self->queueWrite(std::move(b), [once](base::Status st) { once->Give(std::move(st)); });
    });
    auto timeout = base::Error::New("写连接超时");
    auto st = awaitIo(loop_, once, std::chrono::steady_clock::now() + std::chrono::seconds(5), timeout);
    // After a timeout it is unknown how much of the message went out, so the connection is given
    // up rather than reused.
    if (!st && st.error() == timeout) Close();
    return st;
  }

  // Callable from other threads. closed_ is set at once so that they stop using the connection,
  // while the cleanup waits for the io thread; closeOnIo tests closedOnIo_ instead, so it still
  // runs in full.
  void Close() override {
    auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
    asio::post(io_, [self] { self->closeOnIo(); });
    closed_ = true;
  }

  // io thread ------------------------------------------------------------
  // A request often follows another (an ACK after the 200, a BYE) and the
  // TLS records of one message go out as several writes: with Nagle's
  // algorithm each small write after the first waits for the peer's
  // delayed ACK.
  void noDelay() {
    boost::system::error_code ec;
    tcp_.set_option(tcp::no_delay(true), ec);
  }
  // A failed lookup yields port 0 and leaves the old text in place. closeOnIo relies on the stored
  // remote address to find the pool entry after the socket is closed.
  void refreshAddrs() {
    boost::system::error_code ec;
    auto l = tcp_.local_endpoint(ec);
    auto r = tcp_.remote_endpoint(ec);
    std::lock_guard lk(addrMu_);
    if (l.port()) local_ = epText(l);
    if (r.port()) remote_ = epText(r);
  }

  void queueWrite(std::string bytes, std::function<void(base::Status)> done) {
    if (closed_ || closedOnIo_) {
      if (done) done(base::Fail(base::Wrapf(ErrTransportClosed(), "连接已关闭: {}", RemoteAddr())));
      return;
    }
    wq_.emplace_back(std::move(bytes), std::move(done));
    // One write runs at a time: a second async_write started before the first ends could mix the
    // bytes of two messages.
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (wq_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
    // The buffer points into the front element of the deque. push_back keeps references to deque
    // elements valid, so more writes may queue up meanwhile, but this entry must not be moved or
    // popped before the handler runs.
    auto& front = wq_.front().first;
    auto handler = [self](const boost::system::error_code& ec, std::size_t) {
      auto item = std::move(self->wq_.front());
      self->wq_.pop_front();
      if (ec) {
        if (item.second) item.second(base::Fail(base::Errorf("写连接失败: {}", ec.message())));
        for (auto& rest : self->wq_)
          if (rest.second) rest.second(base::Fail(base::Errorf("写连接失败: {}", ec.message())));
        self->wq_.clear();
        self->writing_ = false;
        self->closeOnIo();
        return;
      }
      TraceWrite(self->TransportName(), self->LocalAddr(), self->RemoteAddr(), item.first);
      if (item.second) item.second(base::Ok());
      self->writeNext();
    };
    if (tls_)
      asio::async_write(*ssl_, asio::buffer(front), handler);
    else
      asio::async_write(tcp_, asio::buffer(front), handler);
  }

  // The next read starts only after frame has dealt with the chunk, because rbuf_ is reused. The
  // captured self keeps the connection alive while a read is pending.
  void startRead() {
    auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
    auto handler = [self](const boost::system::error_code& ec, std::size_t n) {
      if (ec) {
        self->closeOnIo();
        return;
      }
      std::string_view chunk(self->rbuf_.data(), n);
      TraceRead(self->TransportName(), self->LocalAddr(), self->RemoteAddr(), chunk);
      if (!self->frame(chunk)) {
        self->closeOnIo();
        return;
      }
      self->startRead();
    };
    if (tls_)
      ssl_->async_read_some(asio::buffer(rbuf_), handler);
    else
      tcp_.async_read_some(asio::buffer(rbuf_), handler);
  }

  // Cuts complete messages off the stream; false when it is unusable.
  bool frame(std::string_view chunk) {
    auto owner = owner_.lock();
    if (!owner) return false;
    if (!framer_.Feed(chunk)) return false;
    for (;;) {
      // Three outcomes: an error, an empty optional when more bytes are needed, or one whole
      // message. A chunk with two and a half messages delivers two and leaves the rest in the
      // framer.
      auto next = framer_.NextFrame();
      if (!next) return false;  // framing lost: the stream cannot be resynchronised
      if (!*next) break;
      Inbound in;
      in.data = std::move(**next);
      in.flow = flow();
      owner->deliver(std::move(in));
      if (closedOnIo_) return false;
    }
    // The timer starts with the first incomplete rest and later chunks do not extend it, so bytes
    // that trickle in cannot hold a half message open past partialTimeout. An empty buffer disarms
    // it.
    if (framer_.Buffered() == 0) {
      partialArmed_ = false;
      partial_.cancel();
    } else if (!partialArmed_) {
      partialArmed_ = true;
      partial_.expires_after(owner->limits.partialTimeout);
      auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
      partial_.async_wait([self](const boost::system::error_code& ec) {
        // A timer that expired just before the cancel still calls its handler without an error;
        // the flag tells that case apart.
        if (!ec && self->partialArmed_) self->closeOnIo();  // a stalled half message
      });
    }
    return true;
  }

  // The flow holds a strong reference, so a reply can still name this connection after it has
  // closed; the write then fails instead of going elsewhere.
  Flow flow() {
    Flow f;
    f.transport = TransportName();
    f.local = LocalAddr();
    f.remote = RemoteAddr();
    f.conn = shared_from_this();
    return f;
  }

  void closeOnIo() {
    // Failed reads and writes, timers and Close can each lead here; the first one does the work.
    if (closedOnIo_) return;
    closedOnIo_ = true;
    closed_ = true;
    partial_.cancel();
    boost::system::error_code ec;
    tcp_.shutdown(tcp::socket::shutdown_both, ec);
    tcp_.close(ec);
    // The write in flight keeps its entry: the socket may still be reading
    // its bytes, and its handler (called with the close's error) takes it
    // off the queue and reports it. Every other waiting write fails here.
    const std::size_t inFlight = writing_ && !wq_.empty() ? 1 : 0;
    std::vector<std::function<void(base::Status)>> failed;
    // Callbacks are moved out before one is run, since it may call back into this connection while
    // the queue is changing. With three entries and a write in flight, entries 1 and 2 fail here
    // and entry 0 is left to its handler.
    for (std::size_t i = inFlight; i < wq_.size(); ++i)
      if (wq_[i].second) failed.push_back(std::move(wq_[i].second));
    wq_.erase(wq_.begin() + static_cast<std::ptrdiff_t>(inFlight), wq_.end());
    for (auto& done : failed) done(base::Fail(base::Wrapf(ErrTransportClosed(), "连接已关闭: {}", RemoteAddr())));
    if (auto owner = owner_.lock()) {
      owner->poolDrop(TransportName(), RemoteAddr(), this);
      owner->conns.erase(shared_from_this());
    }
  }

  tcp::socket& socket() { return tcp_; }
  asio::ssl::stream<tcp::socket&>* ssl() { return ssl_.get(); }

 private:
  // Weak, because the Impl owns its connections through conns and a strong pointer back would form
  // a cycle.
  std::weak_ptr<Transport::Impl> owner_;
  IoLoop& loop_;
  asio::io_context& io_;
  tcp::socket tcp_;
  // Refers to tcp_ and so must be declared after it: members are destroyed in reverse order.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> ssl_;
  std::shared_ptr<asio::ssl::context> sslCtx_;
  asio::steady_timer partial_;
  bool tls_;
  std::atomic<bool> closed_{false};
  bool closedOnIo_ = false;
  bool partialArmed_ = false;
  bool writing_ = false;
  // While writing_ is true, the front entry is the write in flight.
  std::deque<std::pair<std::string, std::function<void(base::Status)>>> wq_;
  std::array<char, 8192> rbuf_{};
  StreamFramer framer_;
  mutable std::mutex addrMu_;
  std::string local_, remote_;
};

// ---------------------------------------------------------------------------

void Transport::Impl::startUdpRead(const std::shared_ptr<UdpSock>& s) {
  // The sender's endpoint is filled in when the receive completes, so it lives on the heap and the
  // handler keeps it, along with the socket and the Impl.
  auto from = std::make_shared<udp::endpoint>();
  auto self = shared_from_this();
  s->sock.async_receive_from(asio::buffer(s->buf), *from, [self, s, from](const boost::system::error_code& ec,
                                                                          std::size_t n) {
    if (ec) {
      if (ec == asio::error::operation_aborted || self->closed)
        s->finish(base::Fail(ErrTransportClosed()));
      else if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
        // ICMP port unreachable from an earlier send: not fatal for a datagram socket.
        self->startUdpRead(s);
        return;
      } else {
        s->finish(base::Fail(base::Errorf("UDP 读取失败: {}", ec.message())));
      }
      if (s->listener) self->udpListeners.erase(s->port);
      if (self->ephemeral == s) self->ephemeral.reset();
      boost::system::error_code ignore;
      s->sock.close(ignore);
      return;
    }
    std::string_view data(s->buf.data(), n);
    std::string remote = epText(*from);
    TraceRead("UDP", s->local, remote, data);
    // Datagrams made of line breaks, or with no bytes at all, carry no message and are dropped, as
    // are those above maxMessage. Reading goes on in both cases.
    bool onlyCRLF = data.find_first_not_of("\r\n") == std::string_view::npos;
    if (!onlyCRLF && n <= self->limits.maxMessage) {
      Inbound in;
      in.data.assign(data);
      in.flow.transport = "UDP";
      in.flow.local = s->local;
      in.flow.remote = remote;
      in.flow.udpRemote = *from;
      in.flow.udpSock = s;
      self->deliver(std::move(in));
    }
    // Must come after the copy into in.data, because the next receive overwrites buf.
    self->startUdpRead(s);
  });
}

// On failure returns nullptr with err set and leaves ephemeral empty, so a later call tries again.
// The local text shows the wildcard address, not the one that packets leave from.
std::shared_ptr<UdpSock> Transport::Impl::ephemeralSock(base::Error& err) {
  if (ephemeral) return ephemeral;
  auto s = std::make_shared<UdpSock>(io);
  boost::system::error_code ec;
  s->sock.open(udp::v4(), ec);
  if (!ec) s->sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    err = base::Errorf("打开 UDP 端口失败: {}", ec.message());
    return nullptr;
  }
  s->port = s->sock.local_endpoint(ec).port();
  s->local = endpointText(asio::ip::address_v4::any(), s->port);
  ephemeral = s;
  startUdpRead(s);
  return s;
}

// Accepts one connection, then calls itself for the next. The chain ends through finishAccept,
// which sets the promise that serveStream waits for. A null sslCtx means plain TCP.
void Transport::Impl::startAccept(const std::shared_ptr<tcp::acceptor>& acc, std::shared_ptr<asio::ssl::context> sslCtx,
                                  std::shared_ptr<std::promise<base::Status>> done, std::string name) {
  auto self = shared_from_this();
  acc->async_accept([self, acc, sslCtx, done, name](const boost::system::error_code& ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || self->closed || !acc->is_open()) {
        self->finishAccept(acc, base::Fail(ErrTransportClosed()));
      } else if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        self->startAccept(acc, sslCtx, done, name);  // transient
        return;
      } else {
        self->finishAccept(acc, base::Fail(base::Errorf("{} 接受连接失败: {}", name, ec.message())));
      }
      return;
    }
    // At the limit a new peer is accepted and closed at once, so it does not linger in the listen
    // backlog.
    if (self->conns.size() >= self->limits.maxConnections) {
      boost::system::error_code ignore;
      sock.close(ignore);
      self->startAccept(acc, sslCtx, done, name);
      return;
    }
    bool tlsMode = static_cast<bool>(sslCtx);
    auto conn = std::make_shared<StreamConn>(self, std::move(sock), sslCtx, tlsMode);
    // Inserted before the handshake, so that it counts against the limit and Close can reach it.
    self->conns.insert(conn);
    if (tlsMode) {
      // Bound the handshake so a silent peer cannot hold the slot.
      auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::seconds(10));
      timer->async_wait([conn](const boost::system::error_code& tec) {
        if (!tec) conn->closeOnIo();
      });
      conn->ssl()->async_handshake(asio::ssl::stream_base::server,
                                   [self, conn, timer](const boost::system::error_code& hec) {
                                     timer->cancel();
                                     if (hec) {
                                       conn->closeOnIo();
                                       return;
                                     }
                                     // Pooled only now, so that Open can't pick a connection whose
                                     // handshake is still running.
                                     self->poolPut("TLS", conn->RemoteAddr(), conn);
                                     conn->startRead();
                                   });
    } else {
      self->poolPut("TCP", conn->RemoteAddr(), conn);
      conn->startRead();
    }
    // Does not wait for the handshake above, so a slow peer does not delay the next one.
    self->startAccept(acc, sslCtx, done, name);
  });
}

// ---------------------------------------------------------------------------

Transport::Transport(IoLoop& loop, TLSClientConfig tls, TransportLimits limits)
    : impl_(std::make_shared<Impl>(loop, std::move(tls), limits)) {}

Transport::~Transport() { Close(); }

// Waits for the io thread, so messages delivered after the return go to the new sink. The captures
// by reference rely on that wait.
void Transport::SetSink(Sink sink) {
  impl_->runOnIo([&] { impl_->sink = std::move(sink); });
}

// Takes over fd, a bound IPv4 socket, and closes it on the failure paths too. Blocks until ctx
// ends, the transport closes or reading fails. When ctx ends the result is ErrTransportClosed, not
// the context's error.
base::Status Transport::ServeUDP(const base::ContextPtr& ctx, int fd) {
  auto impl = impl_;
  if (impl->closedFlag) {
    ::close(fd);
    return base::Fail(ErrTransportClosed());
  }
  auto s = std::make_shared<UdpSock>(impl->io);
  auto fut = s->served.get_future();
  base::Status opened = impl->runOnIo([&]() -> base::Status {
    // Closed between the check above and now: Close has already released
    // the listeners it knew of, so this one is refused rather than served
    // for ever.
    if (impl->closed) {
      ::close(fd);
      return base::Fail(ErrTransportClosed());
    }
    boost::system::error_code ec;
    s->sock.assign(udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail(base::Errorf("UDP 套接字不可用: {}", ec.message()));
    }
    auto ep = s->sock.local_endpoint(ec);
    s->port = ep.port();
    s->local = epText(ep);
    s->listener = true;
    impl->udpListeners[s->port] = s;
    impl->startUdpRead(s);
    return base::Ok();
  });
  if (!opened) return opened;
  // Closing the socket aborts the pending read, whose handler fulfils the promise awaited below.
  // The close is posted because the context may end on another thread.
  auto hook = ctx->OnDone([impl, s] {
    asio::post(impl->io, [s] {
      boost::system::error_code ec;
      s->sock.close(ec);
    });
  });
  auto st = fut.get();
  ctx->RemoveOnDone(hook);
  return st;
}

// Follows the fd ownership and blocking rules of ServeUDP; fd must already be listening, since
// nothing here calls listen.
static base::Status serveStream(const std::shared_ptr<Transport::Impl>& impl, const base::ContextPtr& ctx, int fd,
                                std::shared_ptr<asio::ssl::context> sslCtx) {
  std::string name = sslCtx ? "TLS" : "TCP";
  if (impl->closedFlag) {
    ::close(fd);
    return base::Fail(ErrTransportClosed());
  }
  auto acc = std::make_shared<tcp::acceptor>(impl->io);
  auto done = std::make_shared<std::promise<base::Status>>();
  auto fut = done->get_future();
  base::Status opened = impl->runOnIo([&]() -> base::Status {
    if (impl->closed) {
      ::close(fd);
      return base::Fail(ErrTransportClosed());
    }
    boost::system::error_code ec;
    acc->assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail(base::Errorf("{} 监听套接字不可用: {}", name, ec.message()));
    }
    // Recorded before accepting starts, because finishAccept finds the promise through this list.
    impl->acceptors.push_back({acc, done, false});
    impl->startAccept(acc, sslCtx, done, name);
    return base::Ok();
  });
  if (!opened) return opened;
  auto hook = ctx->OnDone([impl, acc] {
    asio::post(impl->io, [acc] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  });
  auto st = fut.get();
  ctx->RemoveOnDone(hook);
  return st;
}

base::Status Transport::ServeTCP(const base::ContextPtr& ctx, int fd) { return serveStream(impl_, ctx, fd, nullptr); }

base::Status Transport::ServeTLS(const base::ContextPtr& ctx, int fd, SSL_CTX* sslCtx) {
  if (!sslCtx) {
    ::close(fd);
    return base::Fail(base::Error::New("TLS 服务端配置为空"));
  }
  // The asio context frees the handle it is given, so an extra reference is taken and the caller
  // keeps its own.
  SSL_CTX_up_ref(sslCtx);
  auto ctxObj = std::make_shared<asio::ssl::context>(sslCtx);
  return serveStream(impl_, ctx, fd, std::move(ctxObj));
}

// For UDP this only picks a socket and sends nothing. A TCP or TLS dial blocks the caller until
// the io thread settles it, so it must not be started from the io thread.
base::Result<Flow> Transport::Open(const base::ContextPtr& ctx, const Target& target, std::uint16_t udpLocalPort) {
  auto impl = impl_;
  if (impl->closedFlag) return base::Fail(ErrTransportClosed());
  std::string tp = base::AsciiUpper(target.transport);
  if (tp == "UDP") {
    return impl->runOnIo([&]() -> base::Result<Flow> {
      std::shared_ptr<UdpSock> s;
      // Port 0, or a port that is not being served, falls back to the shared ephemeral socket.
      if (udpLocalPort) {
        auto it = impl->udpListeners.find(udpLocalPort);
        if (it != impl->udpListeners.end()) s = it->second;
      }
      if (!s) {
        base::Error err;
        s = impl->ephemeralSock(err);
        if (!s) return base::Fail(err);
      }
      Flow f;
      f.transport = "UDP";
      f.local = s->local;
      f.remote = target.Key();
      f.udpRemote = udp::endpoint(target.addr, target.port);
      f.udpSock = s;
      return f;
    });
  }
  if (tp != "TCP" && tp != "TLS") return base::Fail(base::Errorf("不支持的传输: {}", target.transport));
  // Accepted connections are pooled under the peer's address too, so one that the peer opened is
  // reused when its source address and port are the target.
  if (auto c = PoolGet(tp, target.Key()); c && !c->Closed()) {
    Flow f;
    f.transport = tp;
    f.local = c->LocalAddr();
    f.remote = c->RemoteAddr();
    f.conn = c;
    return f;
  }
  // Dial. Whoever settles first (the io side with the connection or its
  // failure, or the caller on its context or the 10 s limit) gives the
  // result; a connection whose caller gave up is closed, never pooled.
  struct Dial {
    std::atomic<bool> settled{false};
    std::promise<base::Result<Flow>> result;
    // Lets a caller that gave up close a half-open dial. Weak, because conns and the pending
    // handlers own the connection.
    std::weak_ptr<StreamConn> conn;  // io thread only
    bool settle(base::Result<Flow> r) {
      if (settled.exchange(true)) return false;
      result.set_value(std::move(r));
      return true;
    }
  };
  auto dial = std::make_shared<Dial>();
  auto fut = dial->result.get_future();
  // If settling fails, the result is already given and the connection belongs to it, so it is left
  // alone. If the dial has not begun, conn is empty and the settled test at its start stops it.
  auto giveUp = [impl, dial](base::Error err) {
    if (!dial->settle(base::Fail(std::move(err)))) return;
    asio::post(impl->io, [dial] {
      if (auto c = dial->conn.lock()) c->closeOnIo();
    });
  };
  bool tlsMode = tp == "TLS";
  asio::post(impl->io, [impl, target, tlsMode, dial] {
    if (dial->settled) return;  // the caller gave up before the dial began
    if (impl->closed) {
      dial->settle(base::Fail(ErrTransportClosed()));
      return;
    }
    auto conn = std::make_shared<StreamConn>(impl, tcp::socket(impl->io), nullptr, tlsMode);
    dial->conn = conn;
    impl->conns.insert(conn);
    tcp::endpoint ep(target.addr, target.port);
    conn->socket().async_connect(ep, [impl, conn, target, tlsMode, dial](const boost::system::error_code& ec) {
      if (ec) {
        conn->closeOnIo();
        dial->settle(base::Fail(base::Wrapf(ErrConnectFailed(), "连接 {} 失败: {}", target.Key(), ec.message())));
        return;
      }
      conn->noDelay();
      conn->refreshAddrs();
      // Takes the flag directly instead of calling settle: after winning, the connection must be
      // pooled and reading before the caller gets its flow. A caller that times out in between
      // loses the exchange and waits for this result.
      auto ready = [impl, conn, dial, tp = conn->TransportName()] {
        if (dial->settled.exchange(true)) {
          conn->closeOnIo();
          return;
        }
        impl->poolPut(tp, conn->RemoteAddr(), conn);
        conn->startRead();
        dial->result.set_value(conn->flow());
      };
      if (!tlsMode) {
        ready();
        return;
      }
      auto* ssl = conn->ssl();
      boost::system::error_code ignore;
      // Parsed only to see whether host is an IP literal. Server name indication carries host
      // names, so it is set when parsing fails.
      asio::ip::make_address(target.host, ignore);
      if (ignore && !target.host.empty()) SSL_set_tlsext_host_name(ssl->native_handle(), target.host.c_str());
      ssl->async_handshake(asio::ssl::stream_base::client, [impl, conn, target, dial, ready,
                                                            ssl](const boost::system::error_code& hec) {
        if (hec) {
          conn->closeOnIo();
          dial->settle(base::Fail(base::Wrapf(ErrConnectFailed(), "TLS 握手失败 {}: {}", target.Key(), hec.message())));
          return;
        }
        // The callback gets the chain in DER form and runs on the io thread, where a slow one
        // holds up other traffic. A refusal keeps its own error, and the connection is closed
        // without being pooled.
        if (impl->tls.verify) {
          std::vector<std::string> chain;
          if (STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl->native_handle())) {
            for (int i = 0; i < sk_X509_num(sk); ++i) {
              X509* x = sk_X509_value(sk, i);
              // With a null pointer i2d_X509 allocates the output, which must be freed here; the
              // certificates themselves stay owned by the SSL object.
              unsigned char* der = nullptr;
              int len = i2d_X509(x, &der);
              if (len > 0) {
                chain.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
                OPENSSL_free(der);
              }
            }
          }
          auto st = impl->tls.verify(chain, target.host, target.port);
          if (!st) {
            conn->closeOnIo();
            dial->settle(base::Fail(st.error()));
            return;
          }
        }
        ready();
      });
    });
  });
  // One limit for connecting, handshake and verification together. A context deadline 3 seconds
  // away shortens it to 3, one 30 seconds away leaves it at 10.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  auto hook = ctx->OnDone([giveUp, ctx] { giveUp(ctx->Err()); });
  auto ended = impl->loop.OnEnd([giveUp] { giveUp(ErrTransportClosed()); });
  // If the dial settles at this very moment, giveUp does nothing and the get below returns the
  // dial's result.
  if (fut.wait_until(deadline) != std::future_status::ready) giveUp(base::Error::New("连接超时"));
  impl->loop.RemoveOnEnd(ended);
  ctx->RemoveOnDone(hook);
  return fut.get();
}

// On the io thread dispatch runs the work inline, so done may be called before Send returns. done
// may be empty, and a failure then goes unreported.
void Transport::Send(const Flow& flow, std::string bytes, std::function<void(base::Status)> done) {
  auto impl = impl_;
  if (flow.conn) {
    auto conn = std::static_pointer_cast<StreamConn>(flow.conn);
    asio::dispatch(impl->io, [conn, b = std::move(bytes), done = std::move(done)]() mutable {
      conn->queueWrite(std::move(b), std::move(done));
    });
    return;
  }
  auto s = std::static_pointer_cast<UdpSock>(flow.udpSock);
  if (!s) {
    if (done) asio::post(impl->io, [done] { done(base::Fail(base::Error::New("无可用的发送套接字"))); });
    return;
  }
  asio::dispatch(impl->io, [impl, s, ep = flow.udpRemote, remote = flow.remote, b = std::move(bytes),
                            done = std::move(done)]() mutable {
    if (!s->sock.is_open()) {
      if (done) done(base::Fail(ErrTransportClosed()));
      return;
    }
    // The bytes must live until the send completes, so the handler shares their ownership.
    auto buf = std::make_shared<std::string>(std::move(b));
    s->sock.async_send_to(asio::buffer(*buf), ep,
                          [s, buf, remote, done](const boost::system::error_code& ec, std::size_t) {
                            if (ec) {
                              if (done) done(base::Fail(base::Errorf("UDP 发送失败: {}", ec.message())));
                              return;
                            }
                            TraceWrite("UDP", s->local, remote, *buf);
                            if (done) done(base::Ok());
                          });
  });
}

base::Status Transport::SendSync(const Flow& flow, std::string bytes) {
  // The io thread can't wait for its own work: here Ok means handed over, and a later failure is
  // not seen.
  if (impl_->onIo()) {
    Send(flow, std::move(bytes));
    return base::Ok();
  }
  // Giving up after 10 seconds ends just the wait; the send is not withdrawn and may still go out.
  auto once = std::make_shared<Once<base::Status>>();
  Send(flow, std::move(bytes), [once](base::Status st) { once->Give(std::move(st)); });
  return awaitIo(impl_->loop, once, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                 base::Error::New("发送超时"));
}

// dest needs an IP literal and a non-zero port; names are not resolved. Unlike in Open, a port
// that is not being served is an error, not a reason to use another socket.
base::Status Transport::WriteUDPFrom(std::uint16_t localPort, const std::string& dest, std::string bytes) {
  std::string host;
  std::uint16_t port = 0;
  if (!SplitHostPort(dest, host, port) || port == 0) return base::Fail(base::Errorf("地址格式错误: {}", dest));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(base::Errorf("地址格式错误: {}", dest));
  auto s = impl_->runOnIo([&]() -> std::shared_ptr<UdpSock> {
    auto it = impl_->udpListeners.find(localPort);
    return it == impl_->udpListeners.end() ? nullptr : it->second;
  });
  if (!s) return base::Fail(base::Errorf("本地 UDP 端口 {} 未在服务", localPort));
  Flow f;
  f.transport = "UDP";
  f.local = s->local;
  f.remote = JoinHostPort(addr.to_string(), port);
  f.udpRemote = udp::endpoint(addr, port);
  f.udpSock = s;
  return SendSync(f, std::move(bytes));
}

// Expired and closed entries count as a miss. The lock covers only the lookup, so the connection
// may still close right after the return and callers must expect a write to fail.
std::shared_ptr<Connection> Transport::PoolGet(const std::string& transport, const std::string& key) {
  std::lock_guard lk(impl_->poolMu);
  auto it = impl_->pool.find(base::AsciiUpper(transport) + "|" + key);
  if (it == impl_->pool.end()) return nullptr;
  auto c = it->second.lock();
  if (!c || c->Closed()) return nullptr;
  return c;
}

std::size_t Transport::PoolSize() {
  std::lock_guard lk(impl_->poolMu);
  std::size_t n = 0;
  for (auto& [k, w] : impl_->pool)
    if (auto c = w.lock(); c && !c->Closed()) ++n;
  return n;
}

void Transport::Close() {
  // The first call does the work; a later one returns at once, even while the first is still
  // running.
  if (impl_->closedFlag.exchange(true)) return;
  auto impl = impl_;
  auto work = [impl] {
    impl->closed = true;
    boost::system::error_code ec;
    // Serve* callers are released here: the io thread may stop before the
    // aborted reads and accepts run their handlers.
    for (auto& [p, s] : impl->udpListeners) {
      s->sock.close(ec);
      s->finish(base::Fail(ErrTransportClosed()));
    }
    if (impl->ephemeral) impl->ephemeral->sock.close(ec);
    for (auto& a : impl->acceptors) {
      a.acc->close(ec);
      if (!a.finished) a.done->set_value(base::Fail(ErrTransportClosed()));
      a.finished = true;
    }
    // closeOnIo erases from conns, so the loop walks a copy.
    auto conns = impl->conns;
    for (auto& c : conns) std::static_pointer_cast<StreamConn>(c)->closeOnIo();
  };
  impl->runOnIo(work);
}

// Connecting a UDP socket sends nothing; it makes the system choose a route, and the source
// address of that route is the answer. Without a route the result is a loopback address.
std::string Transport::OutboundIP(const asio::ip::address& to) {
  if (to.is_loopback()) return to.is_v4() ? "127.0.0.1" : "::1";
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(to.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) s.connect(udp::endpoint(to, 9), ec);
  if (ec) return to.is_v4() ? "127.0.0.1" : "::1";
  auto ep = s.local_endpoint(ec);
  if (ec) return "127.0.0.1";
  return ep.address().to_string();
}

// The caller owns the returned context; ServeTLS takes a reference of its own. The certificate is
// loaded first so that the key can be checked against it.
base::Result<SSL_CTX*> NewServerTLSContext(const std::string& certPem, const std::string& keyPem) {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) return base::Fail(base::Error::New("创建 TLS 上下文失败"));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  auto fail = [&](const char* what) -> base::Result<SSL_CTX*> {
    SSL_CTX_free(c);
    return base::Fail(base::Error::New(what));
  };
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  // Reads the first certificate in the PEM text. SSL_CTX_use_certificate takes its own reference,
  // so this one is released whatever the outcome.
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!x) return fail("证书格式错误");
  int ok = SSL_CTX_use_certificate(c, x);
  X509_free(x);
  if (ok != 1) return fail("证书不可用");
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!k) return fail("私钥格式错误");
  ok = SSL_CTX_use_PrivateKey(c, k);
  EVP_PKEY_free(k);
  if (ok != 1 || SSL_CTX_check_private_key(c) != 1) return fail("证书与私钥不匹配");
  return c;
}

}  // namespace sipstack

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sipstack {
namespace {
// Returns a bound descriptor that the caller owns; a TCP one is listening too. IPv4 literals only,
// and SplitHostPort refuses an empty host, so the wildcard must be written as 0.0.0.0. With port 0
// the system chooses, and LocalPortOf tells which it was.
base::Result<int> bindSock(const std::string& addr, int type) {
  std::string host;
  std::uint16_t port = 0;
  if (!SplitHostPort(addr, host, port)) return base::Fail(base::Errorf("地址格式错误: {}", addr));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return base::Fail(base::Errorf("地址格式错误: {}", addr));
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("创建套接字失败: {}", std::strerror(errno)));
  // Lets a restarted listener bind while old connections on the port are in TIME_WAIT. UDP goes
  // without it, since on Linux it can let two sockets share one port.
  if (type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("绑定 {} 失败: {}", addr, std::strerror(e)));
  }
  if (type == SOCK_STREAM && ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("监听 {} 失败: {}", addr, std::strerror(e)));
  }
  return fd;
}
}  // namespace

base::Result<int> BindUDP(const std::string& addr) { return bindSock(addr, SOCK_DGRAM); }
base::Result<int> BindTCP(const std::string& addr) { return bindSock(addr, SOCK_STREAM); }

// Returns 0 when the lookup fails, which is also what an unbound socket gives. The address is read
// as IPv4, matching the sockets made by bindSock.
std::uint16_t LocalPortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}
}  // namespace sipstack
