/*
 * Fetches one address over HTTP/1.1, with TLS or plain to a loopback host, and hands back a
 * response whose body is still unread. Get parses the address, checks its scheme, then opens a
 * fresh Conn for each hop until a response is no redirect it can follow. Conn turns asynchronous
 * operations into blocking steps by running its own io_context on the caller's thread, so Open
 * must succeed before Location or Read is used. The parser and its buffer are shared between Open,
 * which stops after the header, and Read, which continues from there.
 */
#include "updater/http.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "config/normalize.h"
#include "logx/log.h"
#include "platform/net.h"

namespace updater {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const base::Error& ErrNetwork() {
  // One shared value, so that an error wrapped around it can be recognised later with base::Is.
  static const base::Error e = base::Error::New("网络连接失败");
  return e;
}

const base::Error& ErrNetTimeout() {
  static const base::Error e = base::Error::New("网络操作超时");
  return e;
}

namespace {

bool isIP(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

constexpr int kMaxRedirects = 10;

}  // namespace

// Cuts the text at "://", then at the first '/', '?' or '#'. Scheme and host come back in lower
// case, so later comparisons can be exact.
base::Result<URL> URL::Parse(const std::string& text) {
  auto bad = [&](const char* why) { return base::Fail(base::Errorf("地址 {} 无效: {}", text, why)); };
  URL u;
  auto sep = text.find("://");
  if (sep == std::string::npos) return bad("缺少协议");
  u.scheme = base::AsciiLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return bad("仅支持 http/https");
  std::string rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) return bad("不支持地址中的用户信息");
  const auto split = base::SplitHostPort(authority);
  if (!split) return bad("IPv6 地址缺少 ]");
  if (!split->stray.empty()) return bad("端口格式错误");
  std::string host(split->host), port(split->port);
  if (host.empty()) return bad("缺少主机名");
  for (unsigned char c : host)
    if (c <= ' ' || c == '/' || c == '\\' || c >= 0x7f) return bad("主机名含非法字符");
  if (!port.empty()) {
    // The length and digit checks come first because std::stoi throws on text that is no number or
    // is too large. Of what is left, "0" and "70000" still fail the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(port) == 0 || std::stoi(port) > 65535)
      return bad("端口格式错误");
  } else {
    port = u.scheme == "https" ? "443" : "80";
  }
  // The target goes into the request line as it stands, so spaces, control bytes and non-ASCII
  // characters must already be percent-encoded.
  for (unsigned char c : u.target)
    if (c <= ' ' || c >= 0x7f) return bad("路径含非法字符");
  u.host = base::AsciiLower(host);
  u.port = port;
  return u;
}

namespace {

// One connection carrying one request. Its I/O runs on the calling thread:
// each step starts an asynchronous operation and runs the connection's own
// io_context until it completes, so the step's time limit and the request
// context's end (posted from whichever thread ends it) can stop it.
class Conn final : public Response {
 public:
  Conn(base::ContextPtr ctx, std::chrono::milliseconds idle) : ctx_(std::move(ctx)), idle_(idle) {
    // The body is streamed in the caller's chunks and not held in memory, so the parser's default
    // size limit would only break large downloads.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    hook_ = std::make_shared<Hook>();
    hook_->fn = [this] {
      // The context may end on another thread, while the resolver and the stream may only be
      // touched by the thread running ioc_; posting moves the cancelling there. A post that
      // arrives between two steps stays queued and is handled by the next run.
      asio::post(ioc_, [this] {
        resolver_.cancel();
        lowest().cancel();
      });
    };
    // The callback holds the Hook and not this object, so it stays valid even if it runs while the
    // connection is being destroyed.
    hookId_ = ctx_->OnDone([h = hook_] {
      std::lock_guard lk(h->mu);
      if (h->fn) h->fn();
    });
  }
  ~Conn() override {
    {
      // Once the lock is held, a callback has either finished posting or will find fn empty, so
      // none can reach ioc_ after the members are gone.
      std::lock_guard lk(hook_->mu);
      hook_->fn = nullptr;
    }
    ctx_->RemoveOnDone(hookId_);
    if (tls_) {
      error_code ec;
      lowest().socket().close(ec);
    }
  }

  // Resolves, connects, secures or checks the peer, sends the GET and reads the header, in that
  // order. The first failing step ends it, and the object is then only fit to be destroyed.
  base::Status Open(const URL& u, const std::string& userAgent) {
    if (ctx_->Done()) return base::Fail(ctx_->Err());
    // Built for plain http as well, because lowest() reaches the TCP stream through it; without
    // https the TLS layer is simply bypassed.
    tls_.emplace(ioc_, sslctx_);
    if (u.scheme == "https") {
      https_ = true;
      sslctx_.set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
      SSL* s = tls_->native_handle();
      // An address literal is matched against the certificate's IP entries. Server name indication
      // carries DNS names only, so it is sent just in the other branch.
      if (isIP(u.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), u.host.c_str());
      } else {
        SSL_set1_host(s, u.host.c_str());
        SSL_set_tlsext_host_name(s, u.host.c_str());
      }
    }
    tcp::resolver::results_type addrs;
    error_code ec = run([&](auto done) {
      resolver_.async_resolve(u.host, u.port, [&, done](error_code e, tcp::resolver::results_type r) {
        addrs = std::move(r);
        done(e);
      });
    });
    if (ec) return base::Fail(netErr("解析服务器地址", ec));
    ec = run([&](auto done) {
      lowest().async_connect(addrs, [done](error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return base::Fail(netErr("连接服务器", ec));
    // The check needs both ends of an established connection, and it comes before the request so
    // that a refused server receives nothing.
    if (!https_) {
      if (auto st = ownUsersServer(u); !st) return st;
    }
    if (https_) {
      ec = run([&](auto done) { tls_->async_handshake(ssl::stream_base::client, done); });
      if (ec) {
        long vr = SSL_get_verify_result(tls_->native_handle());
        // A certificate failure is reported with its own cause and does not wrap ErrNetwork, so
        // callers can tell it from a connection problem. An ended context takes precedence.
        if (!ctx_->Done() && vr != X509_V_OK) {
          auto cause = base::Error::New(X509_verify_cert_error_string(vr));
          return base::Fail(base::Wrapf(cause, "服务器证书校验失败: {}", cause.Message()));
        }
        return base::Fail(netErr("TLS 握手", ec));
      }
    }
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    bool defaultPort = (https_ && u.port == "443") || (!https_ && u.port == "80");
    // An IPv6 host gets its brackets back so that its colons cannot be read as a port: "::1" with
    // port 8080 is sent as "[::1]:8080", while "example.com" on 443 over https goes without a
    // port.
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    req.set(http::field::host, defaultPort ? host : host + ":" + u.port);
    req.set(http::field::user_agent, userAgent);
    // Read passes body bytes on undecoded, so the server is asked not to compress them.
    req.set(http::field::accept_encoding, "identity");
    req.set(http::field::connection, "close");
    ec = run([&](auto done) {
      if (https_) {
        http::async_write(*tls_, req, [done](error_code e, std::size_t) { done(e); });
      } else {
        http::async_write(lowest(), req, [done](error_code e, std::size_t) { done(e); });
      }
    });
    if (ec) return base::Fail(netErr("发送请求", ec));
    // This read may already pull the first body bytes into buf_; Read must go on with the same
    // buffer and parser or they would be lost.
    ec = run([&](auto done) {
      if (https_) {
        http::async_read_header(*tls_, buf_, parser_, [done](error_code e, std::size_t) { done(e); });
      } else {
        http::async_read_header(lowest(), buf_, parser_, [done](error_code e, std::size_t) { done(e); });
      }
    });
    if (ec) return base::Fail(netErr("读取响应", ec));
    const auto& res = parser_.get();
    status_ = static_cast<int>(res.result_int());
    reason_ = std::string(res.reason());
    if (auto len = parser_.content_length()) length_ = static_cast<std::int64_t>(*len);
    return base::Ok();
  }

  // A plain http site is local only when the program serving it runs as
  // this user: another user's program can listen on any free loopback port.
  // The kernel's socket table names the owner of the far end of this
  // connection; before that program has taken the connection from its
  // queue the end has no owner yet, and the listener it waits on (whose
  // user the accepted socket is born to) is asked instead.
  base::Status ownUsersServer(const URL& u) {
    error_code farEc, nearEc;
    const auto far = lowest().socket().remote_endpoint(farEc);
    const auto near = lowest().socket().local_endpoint(nearEc);
    const std::string site = fmt::format("http://{}:{}", u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host, u.port);
    auto refuse = [&](const std::string& why, long long uid) {
      logx::Warn("已拒绝本机 http 更新站点：其服务程序不属于当前用户", {{"site", site}, {"uid", uid}, {"reason", why}});
      return base::Fail(base::Errorf("本机 http 更新站点 {} {}，不予使用；请改用 https 站点", site, why));
    };
    if (farEc || nearEc) return refuse("的连接无法查明", -1);
    const platform::TcpEnd farEnd{far.address().to_string(), far.port()};
    auto owner = platform::TcpSocketOwner(farEnd, {near.address().to_string(), near.port()});
    // A successful look-up without a value means that the socket has no owner yet; a failed
    // look-up skips this and is refused below.
    if (owner && !owner->has_value()) owner = platform::TcpListenerOwner(farEnd);
    if (!owner) return refuse("的服务程序所属用户无法查明（" + owner.error().Message() + "）", -1);
    if (!owner->has_value()) return refuse("的服务程序所属用户无法查明", -1);
    if (**owner != ::geteuid()) return refuse(fmt::format("由本机其他用户（uid {}）的程序提供", **owner), **owner);
    return base::Ok();
  }

  std::string Location() const {
    auto it = parser_.get().find(http::field::location);
    return it == parser_.get().end() ? std::string() : std::string(it->value());
  }

  // Loops because one network read may bring only framing, such as a chunk header, and no body
  // bytes; returning 0 then would look like the end. For the same reason a caller should not pass
  // n as 0 before the end.
  base::Result<std::size_t> Read(char* out, std::size_t n) override {
    while (!parser_.is_done()) {
      if (n == 0) return 0;
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      error_code ec = run([&](auto done) {
        if (https_) {
          http::async_read_some(*tls_, buf_, parser_, [done](error_code e, std::size_t) { done(e); });
        } else {
          http::async_read_some(lowest(), buf_, parser_, [done](error_code e, std::size_t) { done(e); });
        }
      });
      // The parser reports need_buffer when the caller's buffer is full, which is an ordinary
      // result here.
      if (ec == http::error::need_buffer) ec = {};
      // A body that ends with the connection: a server that closes without
      // TLS close_notify still ends it (the content is checked afterwards).
      if (ec == ssl::error::stream_truncated && !parser_.content_length() && !parser_.chunked()) {
        error_code eofEc;
        // Tells the parser that the body is complete, so is_done() holds and the next call returns
        // 0.
        parser_.put_eof(eofEc);
        ec = eofEc;
      }
      // The parser lowers body.size as it fills the buffer: with n 4096 and 1000 bytes stored,
      // size is 3096 and got is 1000.
      const std::size_t got = n - body.size;
      if (ec) return base::Fail(netErr("读取响应", ec));
      if (got > 0) return got;
    }
    return 0;
  }

 private:
  struct Hook {
    std::mutex mu;
    std::function<void()> fn;
  };

  // Needs tls_ to be filled, which Open does before its first step.
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*tls_); }

  // Starts one operation through `start` (given its completion) and runs
  // the io_context until it completes, within the step's time limit.
  template <typename Start>
  error_code run(Start start) {
    // The completion writes to this local by reference, which works because ioc_.run() returns
    // only after the operation has finished.
    error_code result;
    if (ctx_->Done()) return asio::error::operation_aborted;
    lowest().expires_after(idle_);
    start([&result](error_code e) { result = e; });
    // An io_context that has run out of work stays stopped, and without restart() the second
    // step's run() would return at once.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // The context is asked first, since its end shows up in ec merely as a cancelled operation.
  base::Error netErr(std::string_view step, const error_code& ec) {
    if (ctx_->Done()) return ctx_->Err();
    if (ec == beast::error::timeout) return base::Wrapf(ErrNetTimeout(), "{}超时", step);
    std::string why = ec.message();
    if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated)
      why = "连接提前断开";
    return base::Wrapf(ErrNetwork(), "{}失败: {}", step, why);
  }

  base::ContextPtr ctx_;
  std::chrono::milliseconds idle_;
  asio::io_context ioc_;
  ssl::context sslctx_{ssl::context::tls_client};
  // The resolver and the stream use ioc_, and the stream also sslctx_, so they must stay declared
  // after them to be destroyed first.
  tcp::resolver resolver_{ioc_};
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  bool https_ = false;
  beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> parser_;
  std::shared_ptr<Hook> hook_;
  std::uint64_t hookId_ = 0;
};

// The next address of a redirect: absolute, or a path on the same server.
base::Result<URL> redirectTarget(const URL& from, const std::string& location) {
  // Absolute addresses go through the full parse again. Otherwise only "/path" is taken, keeping
  // scheme, host and port; "//host/path" and "next.bin" are refused.
  if (location.find("://") != std::string::npos) return URL::Parse(location);
  if (location.empty() || location[0] != '/' || location.starts_with("//"))
    return base::Fail(base::Errorf("重定向地址 {} 无效", location));
  URL u = from;
  u.target = location;
  return u;
}

// The same rule holds for first addresses and redirects; `redirected` only selects the message.
base::Status allowedScheme(const URL& u, bool redirected) {
  if (u.scheme == "https" || config::IsLoopbackHost(u.host)) return base::Ok();
  if (redirected) return base::Fail(base::Error::New("拒绝重定向到 http 地址"));
  return base::Fail(base::Error::New("下载地址必须使用 https"));
}

class Client final : public HTTPClient {
 public:
  explicit Client(ClientOptions o) : opts_(o) {}

  base::Result<std::unique_ptr<Response>> Get(const base::ContextPtr& ctx, const std::string& url,
                                              const std::string& userAgent) override {
    auto u = URL::Parse(url);
    if (!u) return base::Fail(base::Wrapf(u.error(), "下载地址无效: {}", u.error().Message()));
    if (auto st = allowedScheme(*u, false); !st) return base::Fail(st.error());
    // hop counts the redirects already followed: the tenth is followed at hop 9, and another one
    // at hop 10 fails, so at most 11 connections are opened, one after the other.
    for (int hop = 0;; ++hop) {
      auto conn = std::make_unique<Conn>(ctx, opts_.IdleTimeout);
      if (auto st = conn->Open(*u, userAgent); !st) return base::Fail(st.error());
      const int code = conn->Status();
      const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      // Any other status, 404 included, is returned as a success, as is a redirect without a
      // Location; the caller has to look at Status().
      if (!redirect || conn->Location().empty()) return std::unique_ptr<Response>(std::move(conn));
      if (hop >= kMaxRedirects) return base::Fail(base::Errorf("重定向次数超过 {} 次", kMaxRedirects));
      auto next = redirectTarget(*u, conn->Location());
      if (!next) return base::Fail(next.error());
      // Checked before the next connection is opened, so nothing is sent to an address that the
      // rule refuses.
      if (auto st = allowedScheme(*next, true); !st) return base::Fail(st.error());
      u = std::move(next);
    }
  }

 private:
  ClientOptions opts_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(ClientOptions opts) { return std::make_shared<Client>(opts); }

}  // namespace updater
