#include "wsapi/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <condition_variable>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "config/normalize.h"
#include "core/errors.h"
#include "logx/log.h"
#include "platform/net.h"
#include "wsapi/contacts.h"
#include "wsapi/methods_settings.h"
#include "wsapi/session.h"
#include "wsapi/unreg_guard.h"
#include "wsapi/video_hub.h"

namespace wsapi {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Request bodies are read without a time limit but not without bound: an
// address book to import through kContactBodyLimit, any other through this.
constexpr std::uint64_t kBodyLimit = 32ull * 1024 * 1024;
// After refusing a body still on its way, the connection reads and drops
// what arrives for this long before closing, so the client reads the answer
// instead of a reset.
constexpr std::chrono::seconds kDrainWait{2};
// The body of the status document's answer to a page whose origin is refused.
constexpr const char* kOriginRefused = "origin not allowed";
// Beside it, what became of the origin at the desktop: a question about it
// is on the screen, the user refused it there (until the settings allow
// it), or nobody is asked (no desktop, or another question is open).
constexpr const char* kOriginQuestionHeader = "X-Origin-Question";
constexpr const char* kAsking = "asking";
constexpr const char* kUserRefused = "refused";
constexpr const char* kNoQuestion = "none";

// A query value decoded: "%XX" escapes and '+' as a space, and a '%' that
// starts no escape read as itself.
std::string formValue(std::string_view raw) {
  if (auto out = base::PercentDecode(raw, base::Plus::kSpace)) return *out;
  std::string escaped;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    escaped += raw[i];
    if (raw[i] == '%' && !base::IsPercentEscape(raw, i)) escaped += "25";
  }
  return base::PercentDecode(escaped, base::Plus::kSpace).value_or("");
}

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

std::string queryValue(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) {
      return formValue(eq == std::string::npos ? "" : part.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

bool tokenMatches(const std::string& got, const std::string& want) {
  if (want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

Access AccessFromConfig(const config::WSConfig& ws) {
  Access a{{}, ws.Token};
  for (const auto& o : ws.AllowedOrigins)
    if (auto n = normalOrigin(o)) a.allowedOrigins.push_back(std::move(*n));
  return a;
}

std::string NewToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

bool isLoopback(const std::string& address) {
  const auto split = base::SplitHostPort(address);
  if (!split || !split->hasPort) return false;
  if (!split->bracketed && split->host.find(':') != std::string_view::npos) return false;
  const std::string host(split->host);
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (ec) return false;
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return (net::ip::make_address_v4(net::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

bool hostIsOwn(const std::string& host, const std::vector<std::string>& addresses) {
  if (host.empty()) return true;
  const std::string lower = base::AsciiLower(host);
  const auto split = base::SplitHostPort(lower);
  if (!split || !split->stray.empty()) return false;
  if (!split->bracketed && split->host.find(':') != std::string_view::npos) return false;
  const std::string name(split->host);
  if (name == "localhost") return true;
  boost::system::error_code ec;
  auto ip = net::ip::make_address(name, ec);
  if (ec) return false;
  if (ip.is_loopback() || (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
                           net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6()).is_loopback()))
    return true;
  return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
    boost::system::error_code aec;
    auto other = net::ip::make_address(a, aec);
    return !aec && other == ip;
  });
}

std::vector<std::pair<std::string, std::string>> pageRules(const std::string& host) {
  // The console runs only its own scripts and talks only to the server that
  // served it: another port of this machine may be another user's program
  // answering as the phone. Its WebSocket address is the page's own host;
  // a host that is not a plain name or IPv4 address with its port (an IPv6
  // address cannot be written in a source list) is left to 'self'.
  std::string connect = "connect-src 'self'";
  const auto colon = host.rfind(':');
  const bool plain =
      colon != std::string::npos && colon > 0 && colon + 1 < host.size() &&
      std::all_of(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }) &&
      std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                  [](char c) { return c >= '0' && c <= '9'; });
  if (plain) connect += " ws://" + base::AsciiLower(host);
  return {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'; script-src 'self'; " + connect},
  };
}

Admission Admit(const AdmissionInput& in, const Access& access) {
  Admission a;
  const std::string path = pathOf(in.target);
  const bool guarded = path == "/ws" || path.rfind("/api/", 0) == 0;
  const std::string port = std::to_string(in.port);

  if (!in.allowRemote && !in.host.empty()) {
    std::string h = base::AsciiLower(in.host);
    if (h != "127.0.0.1:" + port && h != "localhost:" + port && h != "[::1]:" + port) {
      a.status = 403;
      return a;
    }
  }
  // Who the client is comes first: a remote one without the token is
  // refused before its origin is looked at.
  a.local = isLoopback(in.remote) && !in.otherUser && (!in.allowRemote || hostIsOwn(in.host, in.machineAddresses));
  if (!a.local && guarded) {
    if (!in.allowRemote || !tokenMatches(queryValue(in.target, "token"), access.token)) {
      a.status = 403;
      return a;
    }
  }
  if (!in.origin.empty()) {
    std::string o = in.origin;
    while (!o.empty() && o.back() == '/') o.pop_back();
    std::string lo = base::AsciiLower(o);
    bool ok = lo == "http://127.0.0.1:" + port || lo == "http://localhost:" + port || lo == "http://[::1]:" + port;
    a.foreignOrigin = !ok;
    // Only an origin of the listed form is matched ("null" never is).
    if (const auto norm = normalOrigin(in.origin))
      for (const auto& allowed : access.allowedOrigins)
        if (normalOrigin(allowed) == norm) ok = true;
    if (ok) {
      a.allowOrigin = in.origin;
    } else if (guarded) {
      a.status = 403;
      a.refusedOrigin = in.origin;
      a.mayAsk = a.local;
      return a;
    }
  }
  return a;
}

std::optional<std::string> normalOrigin(const std::string& origin) { return config::NormalizeOrigin(origin); }

std::string contentTypeOf(const std::string& name) {
  auto ends = [&](const char* suf) {
    std::string s(suf);
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".d.ts")) return "text/plain; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<std::string> consolePath(const std::string& path) {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const char* p : {"/", "/index.html", "/history", "/contacts", "/settings", "/diag", "/test.html"})
      t[p] = "index.html";
    for (const char* p :
         {"/css/app.css", "/js/app.js", "/js/common.js", "/js/icons.js", "/js/store.js", "/js/callui.js",
          "/js/dialpad.js", "/js/callbar.js", "/js/alerts.js", "/js/views/call.js", "/js/views/history.js",
          "/js/views/contacts.js", "/js/views/settings.js", "/js/views/diag.js", "/img/agent-seat-green.png",
          "/img/agent-seat-yellow.png", "/img/agent-seat-red.png", "/img/consult.png",
          "/img/consult-transfer.png", "/img/threeway.png", "/img/transfer.png", "/img/conference.png",
          "/img/monitor.png", "/img/takeover.png", "/img/add-member.png", "/img/phone-out.png",
          "/img/video-out.png", "/img/host.png", "/img/end-conference.png", "/img/exit-conference.png",
          "/img/whisper.png", "/img/intervene.png", "/img/intercept.png"})
      t[p] = std::string(p + 1);
    return t;
  }();
  auto it = table.find(path);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

int FindFreeWSPort(int start, bool allowRemote) {
  net::io_context ioc;
  auto addr = net::ip::make_address(allowRemote ? "0.0.0.0" : "127.0.0.1");
  for (int i = 0; i < 100; ++i) {
    int port = start + i;
    if (port <= 0 || port > 65535) continue;
    boost::system::error_code ec;
    tcp::acceptor acc(ioc);
    acc.open(tcp::v4(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return port;
  }
  return start;
}

// ---------------------------------------------------------------- HTTP

struct Server::Impl {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // The I/O threads stay dedicated, not on the executor: each blocks in
  // ioc.run() for the life of the server.
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::mutex mu;  // guards active, stopping
  std::condition_variable cv;
  int active = 0;  // HTTP requests being answered
  bool stopping = false;
  std::vector<std::weak_ptr<class HttpConn>> httpConns;

  void begin() {
    std::lock_guard lk(mu);
    ++active;
  }
  void end() {
    std::lock_guard lk(mu);
    --active;
    cv.notify_all();
  }
  bool isStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }
};

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Server& srv, Server::Impl& impl, tcp::socket sock) : srv_(srv), impl_(impl), stream_(std::move(sock)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
    boost::system::error_code lec;
    auto local = stream_.socket().local_endpoint(lec);
    if (!ec && !lec && isLoopback(remote_)) otherUser_ = !ownUsersSocket(ep, local);
  }
  void Run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }
  // Server shutdown: an idle connection is closed now, a busy one after its answer.
  void Stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.socket().close();
    });
  }

 private:
  void readHeader() {
    if (impl_.isStopping()) return close();
    parser_.emplace();
    // The route decides the limit once the header is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(srv_.options().headerTimeout);
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onHeader(ec);
    });
  }
  void onHeader(beast::error_code ec) {
    if (ec) return close();
    busy_ = true;
    impl_.begin();
    stream_.expires_never();
    const auto& h = parser_->get();
    importBody_ = isContactImport(pathOf(std::string(h.target())), std::string(h.method_string()));
    if (parser_->is_done()) return onRequest({});
    const std::uint64_t limit = importBody_ ? kContactBodyLimit : kBodyLimit;
    if (auto len = parser_->content_length(); len && *len > limit) return bodyRefused();
    parser_->body_limit(limit);  // a chunked body counts against it as it comes
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      // curl asks before sending a body over 1 MiB and would wait a second.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, h.version());
      return http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->onRequest(ec);
        self->readBody();
      });
    }
    readBody();
  }
  void readBody() {
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }
  void onRequest(beast::error_code ec) {
    // An import whose body is over the limit or cannot be read is answered.
    if (ec && importBody_ && ec != net::error::operation_aborted) return bodyRefused();
    if (ec) {
      impl_.end();
      busy_ = false;
      return close();
    }
    auto req = parser_->release();
    handle(std::move(req));
  }
  // The body is not read (on): an import is answered without it, any other
  // request ends the connection.
  void bodyRefused() {
    unreadBody_ = true;
    if (!importBody_) {
      impl_.end();
      busy_ = false;
      return close();
    }
    auto req = parser_->release();
    handle(std::move(req), false);
  }

  using Response = http::response<http::string_body>;

  // Whether the program at the far end of this loopback connection runs as
  // this process's user: its socket, found in the kernel's table by the
  // connection's two ends, is ours. A socket the table cannot name an owner
  // of (closed by its program already) is not.
  bool ownUsersSocket(const tcp::endpoint& far, const tcp::endpoint& near) {
    auto owner = platform::TcpSocketOwner({far.address().to_string(), far.port()},
                                          {near.address().to_string(), near.port()});
    if (!owner) {
      logx::Warn("无法查明本机连接所属的用户，按远程连接处理", {{"remote", remote_}, {"err", owner.error()}});
      return false;
    }
    if (!owner->has_value()) return false;
    ownerUid_ = static_cast<long long>(**owner);
    return **owner == ::geteuid();
  }

  void handle(http::request<http::string_body> req, bool bodyRead = true) {
    AdmissionInput in;
    in.remote = remote_;
    in.host = std::string(req[http::field::host]);
    in.origin = std::string(req[http::field::origin]);
    in.target = std::string(req.target());
    in.port = srv_.Port();
    in.allowRemote = srv_.remoteAllowed();
    in.otherUser = otherUser_;
    if (in.allowRemote) in.machineAddresses = platform::MachineAddresses();
    Admission adm = Admit(in, srv_.CurrentAccess());
    const std::string path = pathOf(in.target);

    std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
    };
    if (!adm.allowOrigin.empty()) {
      cors.emplace_back("Access-Control-Allow-Origin", adm.allowOrigin);
      cors.emplace_back("Access-Control-Allow-Private-Network", "true");
      cors.emplace_back("Vary", "Origin");
    }

    for (auto& rule : pageRules(in.host)) cors.push_back(std::move(rule));

    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive() && !unreadBody_);
    for (auto& [k, v] : cors) res.set(k, v);
    auto plain = [&](http::status st, const std::string& body) {
      res.result(st);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = body;
    };

    if (adm.status != 0) {
      // What the desktop does about a refused origin, for the page to say.
      const char* question = kNoQuestion;
      if (!adm.refusedOrigin.empty()) {
        logx::Warn("已拒绝网页来源的访问", {{"origin", adm.refusedOrigin}, {"path", path}});
        if (srv_.RefusedByUser(adm.refusedOrigin)) {
          question = kUserRefused;
        } else if (adm.mayAsk && normalOrigin(adm.refusedOrigin) && srv_.options().onRefusedOrigin &&
                   srv_.options().onRefusedOrigin(adm.refusedOrigin)) {
          question = kAsking;
        }
      } else if (otherUser_) {
        logx::Warn("已拒绝网页访问：本机其他用户的程序未携带访问令牌",
                   {{"remote", remote_}, {"uid", ownerUid_}, {"host", in.host}, {"path", path}});
      } else {
        logx::Warn("已拒绝网页访问", {{"remote", remote_}, {"host", in.host}, {"path", path}});
      }
      if (isContactRoute(path)) return answer(std::move(res), plainAnswer(403, "forbidden"));
      if (path == "/api/status" && !adm.refusedOrigin.empty()) {
        // The page may read this refusal, so that it can tell the user why
        // instead of reporting no phone; it learns nothing else.
        res.set("Access-Control-Allow-Origin", adm.refusedOrigin);
        res.set("Vary", "Origin");
        res.set(kOriginQuestionHeader, question);
        res.set("Access-Control-Expose-Headers", kOriginQuestionHeader);
        res.set(http::field::cache_control, "no-cache");
        plain(http::status::forbidden, kOriginRefused);
        return write(std::move(res));
      }
      plain(http::status::forbidden, "forbidden");
      return write(std::move(res));
    }
    if (req.method() == http::verb::options) {
      res.result(http::status::no_content);
      return write(std::move(res));
    }
    if (path == "/ws") {
      if (!srv_.remoteAllowed() && !adm.local) {
        plain(http::status::forbidden, "forbidden");
        return write(std::move(res));
      }
      if (!websocket::is_upgrade(req)) {
        logx::Debug("WS 握手失败", {{"err", "不是 WebSocket 升级请求"}});
        plain(http::status::bad_request, "Bad Request");
        return write(std::move(res));
      }
      impl_.end();
      busy_ = false;
      auto sess = std::make_shared<Session>(srv_, stream_.release_socket(), remote_, adm.local, adm.foreignOrigin);
      sess->Start(std::move(req), std::move(cors));
      return;
    }
    if (isContactRoute(path)) {
      // The address book's store is waited for: on a task, not on this thread.
      const bool allowed = srv_.remoteAllowed() || adm.local;
      std::optional<std::string> body;
      if (bodyRead) body = std::move(req.body());
      auto job = [self = shared_from_this(), res = std::move(res), allowed, path,
                  method = std::string(req.method_string()), body = std::move(body)](std::stop_token) mutable {
        auto a = contactRoute(self->srv_.app(), allowed, path, method, body);
        body.reset();
        net::post(self->stream_.get_executor(), [self, res = std::move(res), a = std::move(a)]() mutable {
          self->answer(std::move(res), std::move(a));
        });
      };
      auto shared = std::make_shared<decltype(job)>(std::move(job));
      if (!srv_.spawn([shared](std::stop_token st) { (*shared)(st); })) {
        Response busy{http::status::ok, req.version()};
        busy.keep_alive(false);
        for (auto& [k, v] : cors) busy.set(k, v);
        answer(std::move(busy), plainAnswer(503, "服务繁忙，请稍后再试"));
      }
      return;
    }
    if (path == "/api/status") {
      if (req.method() != http::verb::get) {
        plain(http::status::method_not_allowed, "method not allowed");
        return write(std::move(res));
      }
      res.set(http::field::cache_control, "no-cache");
      res.set(http::field::content_type, "application/json; charset=utf-8");
      nlohmann::json doc = {{"arch", core::ProgramArch()},
                            {"buildTime", core::BuildTimeStamp()},
                            {"os", core::ProgramOS()},
                            {"slot", srv_.app().InstanceSlot()},
                            {"version", core::ProgramVersion()}};
      if (!srv_.options().instanceID.empty()) doc["instanceId"] = srv_.options().instanceID;
      res.body() = doc.dump() + "\n";
      return write(std::move(res));
    }
    std::optional<std::string> asset;
    if (path.rfind("/sdk/", 0) == 0) {
      std::string rest = path.substr(5);
      if (!rest.empty() && rest.find("..") == std::string::npos) asset = "sdk/" + rest;
    } else {
      asset = consolePath(path);
    }
    std::optional<std::string> body;
    if (asset && srv_.options().assets) body = srv_.options().assets(*asset);
    if (!body) {
      plain(http::status::not_found, "404 page not found");
      return write(std::move(res));
    }
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::content_type, contentTypeOf(*asset));
    res.body() = std::move(*body);
    write(std::move(res));
  }

  // A route's answer on top of the headers already set.
  void answer(Response res, RouteAnswer a) {
    res.result(static_cast<http::status>(a.status));
    for (auto& [k, v] : a.headers) res.set(k, v);
    res.body() = std::move(a.body);
    write(std::move(res));
  }

  void write(Response res) {
    res.prepare_payload();
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      self->impl_.end();
      self->busy_ = false;
      if (!ec && self->unreadBody_) return self->drainThenClose();
      if (ec || !sp->keep_alive()) return self->close();
      self->readHeader();
    });
  }

  // Our side is finished; what the client still sends is read and dropped
  // until it stops or kDrainWait has passed.
  void drainThenClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kDrainWait);
    drain_ = std::make_shared<std::array<char, 64 * 1024>>();
    drainSome();
  }
  void drainSome() {
    stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drainSome();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Server& srv_;
  Server::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool busy_ = false;
  bool importBody_ = false;  // the request's body is an address book to import
  bool unreadBody_ = false;  // its body was refused: the connection ends after the answer
  // A loopback client whose socket is another user's or no program's.
  bool otherUser_ = false;
  long long ownerUid_ = -1;  // that socket's owner, -1 when none was found
  std::shared_ptr<std::array<char, 64 * 1024>> drain_;
};

// ---------------------------------------------------------------- Server

Server::Server(core::App& app, Access access, Options opts)
    : app_(app), opts_(std::move(opts)), access_(std::move(access)), impl_(std::make_unique<Impl>()) {
  auto& ex = opts_.executor ? *opts_.executor : base::Executor::Shared();
  tasks_ = std::make_unique<base::TaskGroup>("wsapi", 0, ex);
  unreg_ = std::make_unique<UnregGuard>(app_, opts_.unregDelay, ex);
  enum_ = std::make_unique<EnumCache>();
  videos_ = newVideoHub(app_, ex);
}

std::uint64_t Server::nextConnID() { return videos_->nextConnID(); }

std::shared_ptr<Server> New(core::App& app, Access access, Options opts) {
  return std::make_shared<Server>(app, std::move(access), std::move(opts));
}

Server::~Server() {
  // No frame is written once the pages start to go.
  videos_->Close();
  // Pages that go with the server switch nothing off.
  unreg_->Close();
  {
    std::lock_guard lk(taskMu_);
    closed_ = true;
  }
  std::vector<std::shared_ptr<Session>> conns;
  {
    std::lock_guard lk(connMu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns) c->Cancel();
  net::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  for (auto& c : conns) c->Shutdown();
  {
    std::lock_guard lk(connMu_);
    for (auto& c : conns_) c->Shutdown();
  }
  // Forwarders end on the stop request; a request still running holds the
  // server, so it is waited for even past the bound.
  if (!tasks_->Close(opts_.shutdownWait))
    logx::Warn("网页请求任务未在时限内结束，继续等待", {{"tasks", tasks_->InFlight()}});
  tasks_.reset();
  {
    std::lock_guard lk(connMu_);
    conns_.clear();
  }
  conns.clear();
  impl_.reset();
}

void Server::SetAccess(Access access) {
  std::lock_guard lk(accessMu_);
  access_ = std::move(access);
}

Access Server::CurrentAccess() const {
  std::lock_guard lk(accessMu_);
  return access_;
}

base::Result<std::vector<std::string>> Server::SaveAllowedOrigins(const std::vector<std::string>& origins) {
  std::lock_guard save(originsMu_);
  return storeOrigins(origins);
}

void Server::RefuseOrigin(const std::string& origin) {
  auto n = normalOrigin(origin);
  if (!n) return;
  std::lock_guard lk(accessMu_);
  refusedByUser_.insert(*n);
}

bool Server::RefusedByUser(const std::string& origin) const {
  auto n = normalOrigin(origin);
  std::lock_guard lk(accessMu_);
  return n && refusedByUser_.count(*n) != 0;
}

base::Status Server::AllowOrigin(const std::string& origin) {
  std::lock_guard save(originsMu_);
  auto list = app_.ConfigSnapshot().WS.AllowedOrigins;
  list.push_back(origin);
  auto r = storeOrigins(list);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Under originsMu_: validates, saves `ws.allowedOrigins` and admits the list.
base::Result<std::vector<std::string>> Server::storeOrigins(const std::vector<std::string>& origins) {
  std::vector<std::string> list;
  for (const auto& o : origins) {
    auto n = normalOrigin(o);
    if (!n)
      return base::Fail(base::Wrapf(core::ErrInvalidConfig(), "{}: 网页来源必须写成 http(s)://主机[:端口]，例如 http://127.0.0.1:8600",
                                    core::ErrInvalidConfig().Message()));
    if (std::find(list.begin(), list.end(), *n) == list.end()) list.push_back(std::move(*n));
  }
  if (auto st = app_.ChangeConfig([&](config::Config& c) { c.WS.AllowedOrigins = list; }); !st)
    return base::Fail(st.error());
  {
    std::lock_guard lk(accessMu_);
    access_.allowedOrigins = list;
    // Allowed from the settings: a refusal at the desktop is over.
    for (const auto& o : list) refusedByUser_.erase(o);
  }
  std::string joined;
  for (const auto& o : list) joined += (joined.empty() ? "" : ",") + o;
  logx::Info("允许的网页来源已更新", {{"origins", joined}});
  return list;
}

std::size_t Server::ConnCount() const {
  std::lock_guard lk(connMu_);
  return conns_.size();
}

void Server::addConn(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(connMu_);
  conns_.insert(s);
}

void Server::removeConn(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(connMu_);
  conns_.erase(s);
}

bool Server::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(taskMu_);
  if (closed_) return false;
  return tasks_->Spawn(std::move(fn));
}

bool Server::spawnAfter(std::chrono::milliseconds delay, std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(taskMu_);
  if (closed_) return false;
  return tasks_->After(delay, std::move(fn));
}

void Server::CloseAllWithReason(const std::string& reason) {
  // The program is going: the pages it closes must not switch the account
  // off (and save it so) on its way out.
  unreg_->Close();
  std::vector<std::shared_ptr<Session>> list;
  {
    std::lock_guard lk(connMu_);
    list.assign(conns_.begin(), conns_.end());
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto w = std::make_shared<Waiter>();
  w->left = list.size();
  for (auto& c : list) {
    c->CloseAfterEvents(4409, reason, [w] {
      std::lock_guard lk(w->mu);
      if (--w->left == 0) w->cv.notify_all();
    });
  }
  {
    std::unique_lock lk(w->mu);
    w->cv.wait_for(lk, opts_.closeAllWait, [&] { return w->left == 0; });
  }
  logx::Info("已通知网页端即将重启（WS 关闭帧）", {{"conns", list.size()}, {"reason", reason}});
}

base::Status Server::ListenAndServe(const base::ContextPtr& ctx, int port, bool allowRemote) {
  allowRemote_.store(allowRemote);
  std::string host = "127.0.0.1";
  if (allowRemote) {
    logx::Warn(
        "网页接入已允许远程连接：其他设备须携带访问令牌（ws.token），持有令牌即可拨号/读通信录/改配置；重启、更新、端口与日志目录仍仅限本机",
        {{"port", port}});
    host = "0.0.0.0";
    if (CurrentAccess().token.empty()) logx::Warn("未配置网页访问令牌：远程连接将全部被拒绝", {});
  }
  const std::string addr = fmt::format("{}:{}", host, port);

  boost::system::error_code ec;
  tcp::acceptor acc(impl_->ioc);
  auto ip = net::ip::make_address(host);
  if (port < 0 || port > 65535) ec = net::error::invalid_argument;
  if (!ec) acc.open(tcp::v4(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(tcp::endpoint(ip, static_cast<unsigned short>(port)), ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    auto cause = base::Error::New(ec.message());
    return base::Fail(base::Wrapf(cause, "WS 服务监听 {} 失败（端口可能被占用）: {}", addr, cause.Message()));
  }
  port_.store(acc.local_endpoint().port());
  impl_->acceptor.emplace(std::move(acc));
  logx::Info("本地 WS 服务已启动",
             {{"addr", fmt::format("http://{}:{}", host, port_.load())}, {"远程连接", allowRemote}});

  // What ends serving: the accept loop failing or ending (its error, empty
  // for a plain stop), or ctx ending. Whichever comes first wakes the wait.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> serveErr;
    bool stopped = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto serveEnded = [outcome](base::Error e) {
    {
      std::lock_guard lk(outcome->mu);
      if (!outcome->serveErr) outcome->serveErr = std::move(e);
    }
    outcome->cv.notify_all();
  };
  // The accept loop: the pending accept owns the loop function; the function
  // itself only refers to it weakly, so nothing is left once the I/O stops.
  auto accept = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakAccept = accept;
  *accept = [this, weakAccept, serveEnded] {
    auto loop = weakAccept.lock();
    if (!loop) return;
    impl_->acceptor->async_accept(net::make_strand(impl_->ioc), [this, loop, serveEnded](
                                                                    boost::system::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == net::error::operation_aborted || impl_->isStopping()) {
          serveEnded(base::Error());
        } else if (ec == net::error::no_descriptors || ec == net::error::connection_aborted) {
          (*loop)();  // transient: go on accepting
        } else {
          serveEnded(base::Error::New(ec.message()));
        }
        return;
      }
      // Answers and events are small writes that often follow one another:
      // with Nagle's algorithm the second waits for the page's delayed ACK
      // (about 40 ms on Linux).
      boost::system::error_code optEc;
      sock.set_option(tcp::no_delay(true), optEc);
      auto conn = std::make_shared<HttpConn>(*this, *impl_, std::move(sock));
      {
        std::lock_guard lk(impl_->mu);
        std::erase_if(impl_->httpConns, [](auto& w) { return w.expired(); });
        impl_->httpConns.push_back(conn);
      }
      conn->Run();
      (*loop)();
    });
  };
  impl_->work.emplace(impl_->ioc.get_executor());
  net::post(impl_->ioc, [accept] { (*accept)(); });
  // Dedicated: each runs the io_context for the life of the server.
  for (int i = 0; i < std::max(1, opts_.ioThreads); ++i) {
    impl_->threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "ws-io");
      impl_->ioc.run();
    });
  }

  auto hook = ctx->OnDone([outcome] {
    {
      std::lock_guard lk(outcome->mu);
      outcome->stopped = true;
    }
    outcome->cv.notify_all();
  });
  {
    std::unique_lock lk(outcome->mu);
    outcome->cv.wait(lk, [&] { return outcome->serveErr || outcome->stopped; });
    if (outcome->serveErr) {
      base::Error e = *outcome->serveErr;
      lk.unlock();
      ctx->RemoveOnDone(hook);
      if (e.Empty()) return base::Ok();
      return base::Fail(e);
    }
  }

  logx::Info("WS 服务停止", {});
  unreg_->Close();
  std::vector<std::shared_ptr<HttpConn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (auto& w : impl_->httpConns)
      if (auto c = w.lock()) conns.push_back(c);
  }
  net::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  });
  for (auto& c : conns) c->Stop();
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, opts_.shutdownWait, [&] { return impl_->active == 0; }))
    return base::Fail(base::Error::New("WS 服务关闭超时"));
  return base::Ok();
}

}  // namespace wsapi
