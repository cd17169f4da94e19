#pragma once
// The TLS listener (TLSListener), its own certificate, and the checks of the
// servers' certificates on the phone's outgoing TLS connections.
//
// Files in the certificate folder (the instance's "tls" folder, 0700):
//   local-cert.pem    the listener's certificate (PEM CERTIFICATE, 0644)
//   local-key.pem     its RSA key in PKCS #1 form (PEM, 0600)
//   server-pins.json  while verification is off, the SHA-256 of the first
//                     certificate each server ("host:port" as dialled)
//                     presented: {"host:port": "hex", ...} (0600). A server
//                     presenting another one is refused until its pin is
//                     cleared: by a connection with verification on, or by
//                     deleting the file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "sipstack/ua.h"

namespace sip {

inline constexpr const char* kCertFile = "local-cert.pem";
inline constexpr const char* kKeyFile = "local-key.pem";
inline constexpr const char* kPinFile = "server-pins.json";

struct CertPair {
  std::string certPem;
  std::string keyPem;
};

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// The server TLS settings of the listener: the certificate of
// loadOrCreateCert, TLS 1.2 or later, no client certificate.
base::Result<SSLCtxPtr> serverTLSConfig(const std::filesystem::path& dir);
// The pair stored in `dir` when both files read, parse and match (whatever
// their dates say); otherwise a new self-signed pair written over them.
base::Result<CertPair> loadOrCreateCert(const std::filesystem::path& dir);
// A new self-signed certificate for this computer and its key.
base::Result<CertPair> generateSelfSigned();
// 127.0.0.1, ::1, then every address of every local interface, each once.
std::vector<std::string> localCertIPs();

// Checks a server's chain (DER, leaf first; the rest are intermediates)
// against the system's trusted roots for `host` (a name or an address), now,
// for server authentication. Errors: "对端未提供证书", "服务器证书校验失败: ...".
base::Status verifyServerChain(const std::vector<std::string>& chainDer, const std::string& host);

// Lowercase hex SHA-256 of a DER certificate.
std::string certFingerprint(const std::string& der);

// The pins of server-pins.json in a folder. Thread-safe: the process keeps
// each folder's pins in memory behind one lock, re-reads the file only when
// a stat shows it changed (or removed), and writes it on the executor (one
// write at a time, in order), never on the thread that checks.
class CertPins {
 public:
  explicit CertPins(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Accepts `leafDer` for `server` when it matches the pin, or pins it when
  // there is none. A different certificate: "服务器证书与首次连接时记录的不一致，已拒绝连接
  // （如证书确已更换，请开启证书校验或删除 ...）". A pin takes effect at
  // once and is saved after; one that cannot be saved is logged and the
  // connection goes on.
  base::Status Check(const std::string& server, const std::string& leafDer);
  // Forgets the pin of `server`; no file is written when it has none.
  void Clear(const std::string& server);
  // Waits up to `limit` for the writes of this folder asked for so far;
  // true when they are done.
  bool Flush(std::chrono::milliseconds limit);

 private:
  std::filesystem::path dir_;
};

struct TLSListenerEnv {
  // The stack that serves the listener's connections.
  std::function<std::shared_ptr<sipstack::UserAgent>()> ua;
  // Runs in a start before the certificate is read and the port bound
  // (tests: a slow start); may be empty.
  std::function<void()> starting;
};

// The Phone's TLS listener, started by the first TLS registration and
// serving until Stop, and the check of the servers' certificates that runs
// in place of OpenSSL's own at every client TLS handshake.
//
// Threads and locks: mu_ guards the certificate folder, the listener's
// state and port; a leaf lock, held only for a few reads and writes, never
// while the certificate is read or made, a port bound or a check run. The
// serve loop is a long-lived task of the listener's own group; the checks
// run on the stack's I/O thread.
class TLSListener {
 public:
  explicit TLSListener(TLSListenerEnv env);
  // Stops; the serve task is waited for without a time bound.
  ~TLSListener();
  TLSListener(const TLSListener&) = delete;
  TLSListener& operator=(const TLSListener&) = delete;

  // Folder of the listener's certificate (start-up: the instance's "tls"
  // folder; empty: the per-user configuration folder's "tls"), also holding
  // the pins of the servers' certificates. Takes effect at the next start.
  void SetDir(const std::string& dir);
  std::string Folder();
  // Starts the listener on a free port unless it runs; a certificate or
  // port that is not to be had is logged and leaves no listener. A start
  // under way on another thread is waited for, so that on return the port
  // is known (or the start has failed).
  void Ensure();
  // Port of the listener; 0 until the first start.
  int Port();
  // Whether the servers' certificates are verified (the account's TLSVerify).
  void SetVerify(bool on) { verify_.store(on); }
  // Runs at every client TLS handshake: verifyPeerCert while verification
  // is on, else the pin of the server's first certificate.
  base::Status CheckServerCert(const std::vector<std::string>& chainDer, const std::string& host,
                               std::uint16_t port);
  // Ends the listener; no later start serves.
  void Stop();
  // Waits up to `timeout` for the serve task, then for the pin writes asked
  // for so far; true when both are done.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  friend struct PhoneTestPeer;
  base::Status verifyPeerCert(const std::vector<std::string>& chainDer, const std::string& host);

  const TLSListenerEnv env_;
  std::atomic<bool> verify_{false};

  std::mutex mu_;
  std::string dir_;          // guarded by mu_
  bool started_ = false;     // guarded by mu_
  bool starting_ = false;    // guarded by mu_: a start is between its check and its outcome
  std::condition_variable startDone_;
  base::CancelFunc cancel_;  // guarded by mu_
  int port_ = 0;             // guarded by mu_

  // The serve loop. Last: gone (its task waited for) before anything it uses.
  base::TaskGroup tasks_{"sip tls listener"};
};

namespace detail {
// generateSelfSigned for a given host name (empty: "zuro-dad-eroza").
base::Result<CertPair> generateSelfSigned(const std::string& hostName);
// How often the trusted roots were parsed in this process.
int TrustStoreLoads();
// Called on the pin writer before each write of a pin file (tests).
void SetPinWriteHook(std::function<void()> hook);
}  // namespace detail

}  // namespace sip
