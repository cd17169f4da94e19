#pragma once
// The transport layer: UDP sockets, TCP and TLS listeners and connections,
// the stream connection pool and the trace hook calls.
//
// Threading: all sockets live on the stack's IoLoop (owned by UserAgent). State here is touched only on
// that thread; the public blocking calls (Serve*, Open, Connection::Write)
// post to it and wait, so they must not be called from the io thread.
// Received messages are handed to the sink on the io thread, one complete
// message at a time (a datagram, or one framed message of a stream).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/context.h"
#include "base/error.h"
#include "sipstack/io.h"
#include "sipstack/timer.h"

namespace sipstack {

// Client TLS settings. OpenSSL's own chain and host-name check is off; in its
// place `verify` (when set) gets the peer chain (DER, leaf first), the host
// name and the port that were dialled after each client handshake, and an
// error from it fails the connection. Without `verify` every certificate is
// accepted.
struct TLSClientConfig {
  std::function<base::Status(const std::vector<std::string>& chainDer, const std::string& host, std::uint16_t port)>
      verify;
};

class Transport;

// A TCP or TLS connection, accepted or dialled. Thread-safe handle.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual std::string TransportName() const = 0;  // "TCP" or "TLS"
  virtual std::string LocalAddr() const = 0;      // "ip:port"
  virtual std::string RemoteAddr() const = 0;     // "ip:port"
  // Writes raw bytes (keepalive CRLFCRLF, or a whole message) and waits
  // until they were handed to the socket (at most 5 s).
  virtual base::Status Write(std::string bytes) = 0;
  // Closes the connection and drops it from the pool. Idempotent.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

// Where a message goes or came from: the socket or connection plus the
// remote endpoint. Copyable; used by transactions for retransmissions and by
// server transactions to answer on the receiving socket or connection.
struct Flow {
  std::string transport;  // "UDP", "TCP", "TLS"
  std::string local;      // "ip:port" as the socket reports it
  std::string remote;     // "ip:port"
  asio::ip::udp::endpoint udpRemote;
  std::shared_ptr<void> udpSock;     // internal UDP socket record
  std::shared_ptr<Connection> conn;  // stream flows
  bool Reliable() const { return transport != "UDP"; }
};

// One received message with its transport metadata.
struct Inbound {
  std::string data;
  Flow flow;
};

// Where to send: resolved address, transport and the name that was dialled
// (for TLS verification).
struct Target {
  std::string transport = "UDP";
  asio::ip::address addr;
  std::uint16_t port = 5060;
  std::string host;
  std::string Key() const;  // "ip:port", IPv6 in brackets
};

// Limits that keep one misbehaving peer from hurting the others.
struct TransportLimits {
  std::size_t maxMessage = 64 * 1024;  // larger datagrams/stream messages are dropped
  std::chrono::milliseconds partialTimeout{32000};  // a stream message must complete in time
  std::size_t maxConnections = 1024;   // accepted connections beyond this are refused
};

class Transport {
 public:
  using Sink = std::function<void(Inbound)>;  // runs on the io thread

  Transport(IoLoop& loop, TLSClientConfig tls, TransportLimits limits);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void SetSink(Sink sink);

  // Serves a socket or listener that the caller opened (the descriptor is
  // taken over) until it is closed, `ctx` ends or the transport closes;
  // returns the error that ended serving.
  base::Status ServeUDP(const base::ContextPtr& ctx, int fd);
  base::Status ServeTCP(const base::ContextPtr& ctx, int fd);
  // `sslCtx` is the server TLS context (one certificate, TLS >= 1.2, no
  // client certificate); a reference is taken.
  base::Status ServeTLS(const base::ContextPtr& ctx, int fd, SSL_CTX* sslCtx);

  // Opens a flow towards `target`: a UDP socket (the listener bound to
  // 0.0.0.0:`udpLocalPort` when there is one and the port is non-zero, else
  // the shared ephemeral socket), or a pooled / newly dialled TCP or TLS
  // connection. Blocks for connect and handshake (bounded by `ctx`, at most 10 s).
  base::Result<Flow> Open(const base::ContextPtr& ctx, const Target& target, std::uint16_t udpLocalPort);

  // Sends on a flow; `done` (optional) runs on the io thread with the result.
  // Callable from any thread.
  void Send(const Flow& flow, std::string bytes, std::function<void(base::Status)> done = {});
  base::Status SendSync(const Flow& flow, std::string bytes);

  // Writes raw bytes from the UDP listener bound to `localPort` to `dest`
  // ("ip:port"). For the NAT keepalive.
  base::Status WriteUDPFrom(std::uint16_t localPort, const std::string& dest, std::string bytes);

  // The pooled connection of `transport` ("TCP"/"TLS", any case) to `key`
  // ("ip:port"), or nullptr.
  std::shared_ptr<Connection> PoolGet(const std::string& transport, const std::string& key);
  std::size_t PoolSize();

  // Closes every socket, listener and connection. Idempotent.
  void Close();

  // Local IP the system would use towards `to` (for Via/Contact when a
  // socket is bound to 0.0.0.0).
  static std::string OutboundIP(const asio::ip::address& to);

  struct Impl;  // defined in transport.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// "ip:port" with IPv6 in brackets.
std::string JoinHostPort(const std::string& host, std::uint16_t port);
// Splits "host:port" / "[v6]:port" / "host"; port 0 when absent.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port);

// Builds a server TLS context from PEM texts (TLS >= 1.2, no client
// certificate). The caller owns the returned context (SSL_CTX_free).
base::Result<SSL_CTX*> NewServerTLSContext(const std::string& certPem, const std::string& keyPem);

// Sentinels of the transport layer.
const base::Error& ErrTransportClosed();  // "SIP 传输已关闭"
const base::Error& ErrConnectFailed();    // "连接失败"

}  // namespace sipstack

namespace sipstack {
// Opens an IPv4 socket bound to "ip:port" (port 0: any) for Serve*:
// a UDP socket, or a listening TCP socket. The caller owns the descriptor
// until it hands it to a Serve* call.
base::Result<int> BindUDP(const std::string& addr);
base::Result<int> BindTCP(const std::string& addr);
// The local port of a bound socket (0 when unknown).
std::uint16_t LocalPortOf(int fd);
}  // namespace sipstack
