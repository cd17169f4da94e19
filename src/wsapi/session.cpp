#include "wsapi/session.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/executor.h"
#include "logx/log.h"
#include "wsapi/dispatch.h"
#include "wsapi/protocol.h"
#include "wsapi/server.h"
#include "wsapi/unreg_guard.h"

namespace wsapi {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

Session::Session(Server& srv, net::ip::tcp::socket sock, std::string remote, bool local, bool foreignOrigin)
    : srv_(srv),
      ws_(std::move(sock)),
      idleTimer_(ws_.get_executor()),
      pingTimer_(ws_.get_executor()),
      pongTimer_(ws_.get_executor()),
      writeTimer_(ws_.get_executor()),
      remote_(std::move(remote)),
      local_(local),
      foreignOrigin_(foreignOrigin) {
  id_ = srv_.nextConnID();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Session::~Session() {
  if (cancel_) cancel_();
}

void Session::Start(Request req, Headers headers) {
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    for (const auto& [k, v] : headers) res.set(k, v);
  }));
  // Our own timers handle idleness and pings; no compression is offered.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws_.read_message_max(srv_.options().readLimit);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    // The next ping is due one interval after the pong came back.
    if (kind == websocket::frame_type::pong && awaitingPong_) {
      awaitingPong_ = false;
      pongTimer_.cancel();
      armPing();
    }
  });
  auto self = shared_from_this();
  ws_.async_accept(req, [self](beast::error_code ec) { self->onAccept(ec); });
}

void Session::onAccept(beast::error_code ec) {
  if (ec) {
    logx::Debug("WS 握手失败", {{"err", ec.message()}});
    finished_ = true;
    closeSocket();
    return;
  }
  logx::Info("网页已连接", {{"remote", remote_}});
  auto self = shared_from_this();
  srv_.addConn(self);
  srv_.unregGuard().ConnOpened();
  counted_ = true;
  // Ending the connection context (forwarder failure, pinger, server
  // teardown) closes the socket, which ends the pending read.
  ctx_->OnDone([weak = weak_from_this()] {
    if (auto s = weak.lock()) net::post(s->ws_.get_executor(), [s] { s->closeSocket(); });
  });
  // Subscribe before the greeting reads the state, so nothing falls between.
  sub_ = srv_.app().Bus()->Subscribe();
  if (!srv_.spawn([self](std::stop_token st) { self->forward(st); }) ||
      !srv_.spawn([self](std::stop_token) { self->greet(); })) {
    logx::Error("启动任务失败", {{"err", "执行器已满或服务正在关闭"}});
    Cancel();
  }
  armIdle();
  armPing();
  doRead();
}

void Session::forward(std::stop_token st) {
  // Runs for the page's life: not counted as pool work in flight.
  base::Executor::LongLived longLived;
  auto sub = sub_;
  while (auto ev = sub->Pop(st)) {
    if (ev->Name.empty()) {  // CloseAfterEvents's mark: what came before is written
      std::optional<CloseAfter> c;
      {
        std::lock_guard lk(closeAfterMu_);
        c = std::exchange(closeAfter_, std::nullopt);
      }
      if (c) CloseWith(c->code, std::move(c->reason), std::move(c->done));
      continue;
    }
    auto text = Encode(eventMessage(ev->Name, ev->Data ? *ev->Data : nlohmann::json::object()));
    // One event at a time: the next is taken once this one is written. The
    // server's teardown ends the wait through the stop token when a write
    // can no longer complete.
    struct Written {
      std::mutex mu;
      std::condition_variable_any cv;
      std::optional<bool> ok;
    };
    auto w = std::make_shared<Written>();
    Send({std::move(text)}, [w](bool ok) {
      {
        std::lock_guard lk(w->mu);
        w->ok = ok;
      }
      w->cv.notify_all();
    });
    bool ok = false;
    {
      std::unique_lock lk(w->mu);
      if (!w->cv.wait(lk, st, [&] { return w->ok.has_value(); })) return;
      ok = *w->ok;
    }
    if (!ok) {
      logx::Debug("事件发送失败", {{"event", ev->Name}, {"err", "写入失败"}});
      Cancel();
      return;
    }
  }
}

void Session::greet() {
  // The three greeting events go out back to back in one Send. The state is
  // read under the write lock: an event the forwarder queued before is older
  // than it, and one taken from the Bus after it waits for the lock and
  // goes out after the greeting.
  auto& app = srv_.app();
  std::lock_guard lk(writeMu_);
  std::vector<std::string> texts;
  texts.push_back(Encode(eventMessage("system.state", nlohmann::json(app.State()))));
  texts.push_back(Encode(eventMessage("cti.agent", app.AgentState())));
  texts.push_back(Encode(eventMessage("call.panel", nlohmann::json(app.PanelState()))));
  enqueue(std::move(texts), {});
}

void Session::Send(std::vector<std::string> texts, std::function<void(bool)> done) {
  std::lock_guard lk(writeMu_);
  enqueue(std::move(texts), std::move(done));
}

void Session::TrySendBinary(std::array<std::uint8_t, 5> head, std::shared_ptr<const std::string> body) {
  std::unique_lock lk(writeMu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  auto self = shared_from_this();
  net::post(ws_.get_executor(), [self, head, body = std::move(body)]() mutable {
    // Video yields to every other write: a busy connection misses the frame.
    if (self->finished_ || self->closing_ || self->writing_ || !self->queue_.empty()) return;
    Pending p;
    p.body = std::move(body);
    p.head = head;
    self->queue_.push_back(std::move(p));
    self->writeNext();
  });
}

void Session::enqueue(std::vector<std::string> texts, std::function<void(bool)> done) {
  // Posts to the strand run in the order they were made, which the write
  // lock makes the order of the callers.
  auto self = shared_from_this();
  net::post(ws_.get_executor(), [self, texts = std::move(texts), done = std::move(done)]() mutable {
    if (self->finished_ || texts.empty()) {
      if (done) done(false);
      return;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Pending p;
      p.text = std::move(texts[i]);
      if (i + 1 == texts.size()) p.done = std::move(done);
      self->queue_.push_back(std::move(p));
    }
    if (!self->writing_) self->writeNext();
  });
}

void Session::writeNext() {
  if (queue_.empty() || finished_) return;
  writing_ = true;
  inflight_ = std::move(queue_.front());
  queue_.pop_front();
  const bool video = inflight_->body != nullptr;
  // One timer watches the write in flight: armed once, it looks again when
  // due; a write with a nearer limit (a video frame's) moves it forward.
  writeDue_ = std::chrono::steady_clock::now() +
              (video ? srv_.options().videoWriteTimeout : srv_.options().writeTimeout);
  if (!writeArmed_ || writeDue_ < writeTimer_.expiry()) waitWrite(writeDue_);
  auto self = shared_from_this();
  if (video) {
    ws_.binary(true);
    std::array<net::const_buffer, 2> bufs{net::buffer(inflight_->head), net::buffer(*inflight_->body)};
    ws_.async_write(bufs, [self](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    return;
  }
  ws_.text(true);
  ws_.async_write(net::buffer(inflight_->text),
                  [self](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void Session::onWrite(beast::error_code ec) {
  writing_ = false;
  auto p = std::move(*inflight_);
  inflight_.reset();
  if (p.done) p.done(!ec);
  if (ec && p.body) logx::Debug("视频帧发送失败", {{"id", id_}, {"err", ec.message()}});
  if (ec) {
    failPending();
    return;
  }
  writeNext();
}

void Session::failPending() {
  auto q = std::move(queue_);
  queue_.clear();
  for (auto& p : q)
    if (p.done) p.done(false);
}

void Session::CloseWith(std::uint16_t code, std::string reason, std::function<void()> done) {
  auto self = shared_from_this();
  net::post(ws_.get_executor(), [self, code, reason = std::move(reason), done = std::move(done)]() mutable {
    if (self->finished_ || self->closing_) {
      if (self->finished_) {
        done();
      } else {
        self->closeWaiters_.push_back(std::move(done));
      }
      return;
    }
    self->closing_ = true;
    self->closeWaiters_.push_back(std::move(done));
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    self->ws_.async_close(cr, [self](beast::error_code) {
      auto waiters = std::move(self->closeWaiters_);
      self->closeWaiters_.clear();
      for (auto& w : waiters) w();
    });
  });
}

void Session::CloseAfterEvents(std::uint16_t code, std::string reason, std::function<void()> done) {
  auto self = shared_from_this();
  net::post(ws_.get_executor(), [self, code, reason = std::move(reason), done = std::move(done)]() mutable {
    if (self->sub_ && !self->finished_ && !self->closing_) {
      {
        std::lock_guard lk(self->closeAfterMu_);
        self->closeAfter_ = CloseAfter{code, reason, std::move(done)};
      }
      if (self->sub_->TryPush(core::Event{})) return;
      // A full queue: the page is too slow to wait for.
      std::lock_guard lk(self->closeAfterMu_);
      if (self->closeAfter_) done = std::move(self->closeAfter_->done);
      self->closeAfter_.reset();
    }
    self->CloseWith(code, std::move(reason), std::move(done));
  });
}

void Session::Cancel() { cancel_(); }

// The two deadlines below are kept without a timer change per message: a
// timer armed once looks, when due, at the time of the last read (of the
// write in flight) and waits again for what is left of it.
void Session::armIdle() {
  lastRead_ = std::chrono::steady_clock::now();
  if (!idleArmed_) waitIdle(srv_.options().idleTimeout);
}

void Session::waitIdle(std::chrono::steady_clock::duration d) {
  idleArmed_ = true;
  auto gen = ++idleGen_;
  idleTimer_.expires_after(d);
  auto self = shared_from_this();
  idleTimer_.async_wait([self, gen](beast::error_code ec) {
    if (gen != self->idleGen_) return;  // cancelled, or armed again since
    self->idleArmed_ = false;
    if (ec || self->finished_ || self->readPaused_) return;
    auto due = self->lastRead_ + self->srv_.options().idleTimeout;
    auto now = std::chrono::steady_clock::now();
    if (now < due) return self->waitIdle(due - now);
    self->idleExpired_ = true;
    self->closeSocket();
  });
}

void Session::cancelIdle() {
  ++idleGen_;
  idleArmed_ = false;
  idleTimer_.cancel();
}

// A write in flight for writeTimeout ends the connection; with no write in
// flight when the timer is due, it rests until the next write.
void Session::waitWrite(std::chrono::steady_clock::time_point due) {
  writeArmed_ = true;
  auto gen = ++writeGen_;
  writeTimer_.expires_at(due);
  auto self = shared_from_this();
  writeTimer_.async_wait([self, gen](beast::error_code ec) {
    if (gen != self->writeGen_) return;
    self->writeArmed_ = false;
    if (ec || self->finished_ || !self->writing_) return;
    if (std::chrono::steady_clock::now() < self->writeDue_) return self->waitWrite(self->writeDue_);
    self->closeSocket();  // a stalled write ends the connection
  });
}

void Session::armPing() {
  pingTimer_.expires_after(srv_.options().pingInterval);
  auto self = shared_from_this();
  pingTimer_.async_wait([self](beast::error_code ec) {
    if (ec || self->finished_ || self->closing_) return;
    // A pong is only seen by a pending read: none while reading is paused.
    if (self->readPaused_) return self->armPing();
    self->awaitingPong_ = true;
    self->armPongWait();
    self->ws_.async_ping({}, [self](beast::error_code ec) {
      if (ec) {
        if (!self->finished_) logx::Info("WS 心跳失败，断开连接", {{"err", ec.message()}});
        self->Cancel();
      }
    });
  });
}

void Session::armPongWait() {
  pongTimer_.expires_after(srv_.options().pongWait);
  auto self = shared_from_this();
  pongTimer_.async_wait([self](beast::error_code ec) {
    if (ec || self->finished_ || !self->awaitingPong_ || self->readPaused_) return;
    logx::Info("WS 心跳失败，断开连接", {{"err", "等待 pong 超时"}});
    self->Cancel();
  });
}

void Session::doRead() {
  auto self = shared_from_this();
  ws_.async_read(buf_, [self](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void Session::onRead(beast::error_code ec, std::size_t) {
  if (ec) {
    std::string why = ec.message();
    if (idleExpired_) why = "读取超时";
    else if (ec == websocket::error::message_too_big) why = "消息超过 4 MiB";
    else if (ec == websocket::error::closed) why = "连接已关闭";
    finish(ctx_->Done() ? std::string() : why);
    return;
  }
  armIdle();
  bool text = ws_.got_text();
  std::string data = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  if (text) {
    auto msg = Decode(data);
    if (!msg) {
      Send({Encode(errText(IdOfUndecodable(data), "invalid_params", WhyUndecodable(data)))});
    } else if (msg->method.empty()) {
      // The SDK's keep-alive {} and other notes without a method get no
      // answer; a request (it has an id) waits for one.
      if (msg->id && !msg->id->is_null() && msg->type != "response")
        Send({Encode(errText(msg->id, "invalid_params", "缺少参数 method"))});
    } else if (answersAtOnce(msg->method)) {
      answerNow(*msg);
    } else {
      startRequest(std::move(*msg));
    }
  }
  if (requests_ >= std::max<std::size_t>(1, srv_.options().maxRequestsPerPage)) return pauseReading();
  doRead();
}

void Session::answerNow(const Message& req) {
  // On the strand: the answer is queued behind what is already waiting and
  // written by this thread once the read is handled, with no task between.
  Message resp = dispatch(srv_, ctx_, *this, req);
  if (resp.Empty()) return;
  Send({Encode(resp)}, [method = req.method](bool ok) {
    if (!ok) logx::Debug("响应发送失败", {{"method", method}, {"err", "写入失败"}});
  });
}

void Session::startRequest(Message req) {
  ++requests_;
  auto id = req.id;
  std::string method = req.method;
  auto self = shared_from_this();
  bool started = srv_.spawn([self, req = std::move(req)](std::stop_token) {
    Message resp = dispatch(self->srv_, self->ctx_, *self, req);
    if (resp.Empty()) {
      net::post(self->ws_.get_executor(), [self] { self->requestDone(); });
      return;
    }
    // The request ends when its answer has been handed to the socket: one
    // hand-over to the strand for both.
    self->Send({Encode(resp)}, [self, method = req.method](bool ok) {
      if (!ok) logx::Debug("响应发送失败", {{"method", method}, {"err", "写入失败"}});
      self->requestDone();
    });
  });
  if (started) return;
  --requests_;
  logx::Debug("网页请求被拒绝（任务已满）", {{"method", method}});
  Send({Encode(errText(id, "internal", "服务繁忙，请稍后再试"))});
}

void Session::requestDone() {
  --requests_;
  if (readPaused_ && !finished_ && requests_ < std::max<std::size_t>(1, srv_.options().maxRequestsPerPage))
    resumeReading();
}

// The page waits for our answers while we do not read, so neither its
// silence nor a pong we cannot see counts against it.
void Session::pauseReading() {
  readPaused_ = true;
  cancelIdle();
  pongTimer_.cancel();
  if (srv_.options().onReadPause) srv_.options().onReadPause(true);
}

void Session::resumeReading() {
  readPaused_ = false;
  if (srv_.options().onReadPause) srv_.options().onReadPause(false);
  armIdle();
  if (awaitingPong_) armPongWait();
  doRead();
}

void Session::closeSocket() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  if (sock.is_open()) {
    sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
}

void Session::finish(const std::string& why) {
  if (finished_) return;
  finished_ = true;
  cancel_();
  if (!why.empty()) logx::Info("WS 连接断开", {{"err", why}});
  cancelIdle();
  pingTimer_.cancel();
  pongTimer_.cancel();
  ++writeGen_;
  writeArmed_ = false;
  writeTimer_.cancel();
  closeSocket();
  failPending();
  auto waiters = std::move(closeWaiters_);
  closeWaiters_.clear();
  for (auto& w : waiters) w();
  if (sub_) srv_.app().Bus()->Unsubscribe(sub_);
  leaveGuard();
  leaveVideo();
  srv_.removeConn(shared_from_this());
}

void Session::leaveVideo() { srv_.videos().Unsubscribe(id_); }

void Session::leaveGuard() {
  if (!counted_) return;
  counted_ = false;
  srv_.unregGuard().ConnClosed();
}

void Session::Shutdown() {
  finished_ = true;
  if (inflight_) {
    auto p = std::move(*inflight_);
    inflight_.reset();
    if (p.done) p.done(false);
  }
  failPending();
  auto waiters = std::move(closeWaiters_);
  closeWaiters_.clear();
  for (auto& w : waiters) w();
  if (sub_) srv_.app().Bus()->Unsubscribe(sub_);
  leaveGuard();
  leaveVideo();
  if (cancel_) cancel_();
}

}  // namespace wsapi
