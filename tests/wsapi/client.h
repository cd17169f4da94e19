#pragma once
// Test clients for the web control server: a WebSocket page whose reader
// runs on a thread of its own (messages and the close frame are collected
// in a queue), and one-shot HTTP requests.

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace wstest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

using Headers = std::map<std::string, std::string>;

struct HttpResult {
  int status = 0;
  std::string body;
  http::fields headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

inline HttpResult Request(int port, http::verb method, const std::string& target, Headers headers = {},
                          std::string body = {}) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = std::move(body);
  req.prepare_payload();
  for (auto& [k, v] : headers) {
    if (v.empty()) req.erase(k);
    else req.set(k, v);
  }
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  HttpResult r;
  r.status = res.result_int();
  r.body = res.body();
  for (auto& f : res) r.headers.set(f.name_string(), f.value());
  return r;
}

class WSClient {
 public:
  // Connects and performs the upgrade; Status() is 101 on success, else 0.
  WSClient(int port, Headers headers = {}, const std::string& target = "/ws") : ws_(ioc_) {
    auto& sock = beast::get_lowest_layer(ws_);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    localPort_ = sock.local_endpoint().port();
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    beast::error_code ec;
    ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return;  // Status() stays 0; refusals are checked with Request
    status_ = res_.result_int();
    open_ = true;
    guard_.emplace(ioc_.get_executor());
    net::post(ioc_, [this] { doRead(); });
    reader_ = std::thread([this] { ioc_.run(); });
  }
  ~WSClient() {
    if (open_) {
      net::post(ioc_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close(ec);
      });
      guard_.reset();
    }
    if (reader_.joinable()) reader_.join();
  }

  int Status() const { return status_; }
  // The port this page's connection leaves from.
  int LocalPort() const { return localPort_; }
  std::string ResponseHeader(const std::string& k) const {
    auto it = res_.find(k);
    return it == res_.end() ? std::string() : std::string(it->value());
  }

  // All stream work runs on the client's I/O thread; the pending read
  // answers the server's pings.
  // The text and the promise are shared with the write, which may outlive a
  // wait that timed out.
  bool SendText(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::lock_guard lk(wmu_);
    if (!open_) return false;
    auto buf = std::make_shared<std::string>(text);
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, buf, done] {
      ws_.text(true);
      ws_.async_write(net::buffer(*buf), [buf, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    if (fut.wait_for(timeout) != std::future_status::ready) return false;
    return fut.get();
  }
  bool Send(const json& j) { return SendText(j.dump()); }

  // The waits below expect a message: by default they allow what a loaded
  // machine or a sanitizer build needs (testsupport::kWait); a test that
  // checks that nothing comes passes its own short limit.
  // The next text message, parsed (a discarded json for non-JSON text).
  std::optional<json> Next(std::chrono::milliseconds timeout = testsupport::kWait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !msgs_.empty() || closed_; })) return std::nullopt;
    if (msgs_.empty()) return std::nullopt;
    auto m = std::move(msgs_.front());
    msgs_.pop_front();
    return json::parse(m, nullptr, false);
  }
  // The next message that is not an event.
  std::optional<json> NextResponse(std::chrono::milliseconds timeout = testsupport::kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = Next(left);
      if (!m) return std::nullopt;
      if (m->value("type", "") != "event") return m;
    }
  }
  // The next event with that name.
  std::optional<json> NextEvent(const std::string& name, std::chrono::milliseconds timeout = testsupport::kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = Next(left);
      if (!m) return std::nullopt;
      if (m->value("type", "") == "event" && m->value("event", "") == name) return m;
    }
  }
  // The next binary message (a video frame).
  std::optional<std::string> NextBinary(std::chrono::milliseconds timeout = testsupport::kWait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !bins_.empty() || closed_; })) return std::nullopt;
    if (bins_.empty()) return std::nullopt;
    auto m = std::move(bins_.front());
    bins_.pop_front();
    return m;
  }
  std::size_t BinaryCount() {
    std::lock_guard lk(mu_);
    return bins_.size();
  }
  bool WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_; });
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int CloseCode() {
    std::lock_guard lk(mu_);
    return closeCode_;
  }
  std::string CloseReason() {
    std::lock_guard lk(mu_);
    return closeReason_;
  }

  // A request {id, method, params} and its response.
  std::optional<json> Call(const json& id, const std::string& method, std::optional<json> params = json::object()) {
    json req = {{"id", id}, {"method", method}};
    if (params) req["params"] = *params;
    if (!Send(req)) return std::nullopt;
    return NextResponse();
  }

 private:
  void doRead() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lk(mu_);
        if (ec) {
          closed_ = true;
          closeCode_ = ws_.reason().code;
          closeReason_ = std::string(ws_.reason().reason.c_str());
          cv_.notify_all();
          return;
        }
        if (ws_.got_text()) msgs_.push_back(beast::buffers_to_string(buf_.data()));
        else bins_.push_back(beast::buffers_to_string(buf_.data()));
        buf_.consume(buf_.size());
        cv_.notify_all();
      }
      doRead();
    });
  }

  beast::flat_buffer buf_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type res_;
  int status_ = 0;
  int localPort_ = 0;
  bool open_ = false;
  std::thread reader_;
  std::mutex wmu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> msgs_;
  std::deque<std::string> bins_;
  bool closed_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};

}  // namespace wstest
