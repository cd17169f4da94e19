#pragma once
// The TLS listener's own certificate and the checks of the servers'
// certificates on the phone's outgoing TLS connections.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"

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

namespace detail {
// generateSelfSigned for a given host name (empty: "zuro-dad-eroza").
base::Result<CertPair> generateSelfSigned(const std::string& hostName);
// How often the trusted roots were parsed in this process.
int TrustStoreLoads();
// Called on the pin writer before each write of a pin file (tests).
void SetPinWriteHook(std::function<void()> hook);
}  // namespace detail

}  // namespace sip
