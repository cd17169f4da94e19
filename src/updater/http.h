#pragma once
// A small HTTP/1.1 client for the update site: one GET per connection, the
// body read in the caller's chunks, so a download streams into its file.
//
// https is checked against the system's trust store (OpenSSL's default file
// and folder, which SSL_CERT_FILE and SSL_CERT_DIR may name) and the host
// name; plain http is taken only for a loopback host (tests, local mirrors).
// Redirects are followed up to 10 times under the same rule, so a redirect
// from https to an outside http address is refused. Every network step ends
// after `IdleTimeout` without progress, and at once when the request's
// context ends.
//
// Failures wrap ErrNetwork (connecting, name look-up, reading or writing)
// or ErrNetTimeout (a step that saw no progress in time; it wraps
// ErrNetwork too); the end of the context comes back as the context's own
// error. The client is used from one task at a time per response.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace updater {

const base::Error& ErrNetwork();     // "网络连接失败"
const base::Error& ErrNetTimeout();  // "网络操作超时"

// An address split into its parts; Parse fails on anything but http/https
// with a host.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // the scheme's default when absent
  std::string target;  // path and query, at least "/"
  static base::Result<URL> Parse(const std::string& text);
};

// A response whose body is still on the wire.
class Response {
 public:
  virtual ~Response() = default;
  int Status() const { return status_; }
  // "200 OK": the code and the reason phrase.
  std::string StatusLine() const { return std::to_string(status_) + " " + reason_; }
  // The announced length, none when the server announces none.
  std::optional<std::int64_t> Length() const { return length_; }
  // Up to `n` bytes of the body into `buf`; 0 at its end. A body that ends
  // before its announced length is a failure.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;

 protected:
  int status_ = 0;
  std::string reason_;
  std::optional<std::int64_t> length_;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // The response once its header has arrived. A malformed address fails
  // with "下载地址无效: ..." before anything is sent.
  virtual base::Result<std::unique_ptr<Response>> Get(const base::ContextPtr& ctx, const std::string& url,
                                                      const std::string& userAgent) = 0;
};

struct ClientOptions {
  // Longest wait for progress of one network step.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(30)};
};

std::shared_ptr<HTTPClient> NewHTTPClient(ClientOptions opts = {});

}  // namespace updater
