#pragma once
// One WebSocket connection of the web control server (internal).
//
// All socket work runs on the connection's strand. Other threads hand text
// messages to Send, which queues them under the write lock; the messages of
// one Send call go out back to back, in the order the lock was taken, and
// every write runs under the write time limit. The greeting reads the App's
// state while it holds the write lock, so no event queued after that reading
// goes out before the greeting. The event forwarder and request tasks run on
// tasks owned by the Server. At most `maxRequestsPerPage` requests run at a
// time; at the limit the socket is not read (and neither idleness nor pongs
// are watched) until one of them finishes. Video frames (TrySendBinary)
// never wait: one that finds the write lock taken, a message being written
// or messages waiting is dropped, and each is written under the shorter
// video write limit.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "core/bus.h"
#include "wsapi/protocol.h"
#include "wsapi/video_hub.h"

namespace wsapi {

class Server;

class Session : public VideoConn, public std::enable_shared_from_this<Session> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  Session(Server& srv, boost::asio::ip::tcp::socket sock, std::string remote, bool local, bool foreignOrigin);
  ~Session();

  // Accepts the upgrade (answer carrying `headers`) and runs the session.
  void Start(Request req, Headers headers);

  // Queues texts to be written back to back; done(ok) runs on the strand,
  // or on the destroying thread when the server goes away first.
  void Send(std::vector<std::string> texts, std::function<void(bool)> done = {});
  // Sends a close frame with code and reason; done() when the close ends.
  void CloseWith(std::uint16_t code, std::string reason, std::function<void()> done);
  // The same once every event published before it has been written: a page
  // closed for a restart hears first how its calls ended.
  void CloseAfterEvents(std::uint16_t code, std::string reason, std::function<void()> done);
  // Ends the connection (cancels the connection context).
  void Cancel();
  // A video frame message: header and JPEG, written together, or dropped.
  void TrySendBinary(std::array<std::uint8_t, 5> head, std::shared_ptr<const std::string> body) override;

  std::uint64_t id() const override { return id_; }
  const base::ContextPtr& ctx() const { return ctx_; }
  // A program of the server's user on this machine (Server: access rules).
  bool local() const { return local_; }
  // The page came from an origin of `allowedOrigins`, not from the server's
  // own console (nor a native program, which sends no Origin).
  bool foreignOrigin() const { return foreignOrigin_; }
  const std::string& remote() const { return remote_; }

  // Server teardown after the I/O threads stopped: fails queued writes and
  // closes the event queue so the forwarder ends.
  void Shutdown();

 private:
  struct Pending {
    std::string text;
    std::function<void(bool)> done;  // set on the last text of a Send
    // A binary video frame: head then body, in place of text.
    std::shared_ptr<const std::string> body;
    std::array<std::uint8_t, 5> head{};
  };

  void onAccept(boost::beast::error_code ec);
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t n);
  void armIdle();
  void waitIdle(std::chrono::steady_clock::duration d);
  void cancelIdle();
  void waitWrite(std::chrono::steady_clock::time_point due);
  void armPing();
  void armPongWait();
  // A request read from the page: started as a task, or answered busy.
  void startRequest(Message req);
  // A read of the App's state, answered on the strand (answersAtOnce).
  void answerNow(const Message& req);
  void requestDone();
  void pauseReading();
  void resumeReading();
  void writeNext();
  void onWrite(boost::beast::error_code ec);
  void closeSocket();
  // Ends the page's video subscription, if any.
  void leaveVideo();
  // Tells the unregister guard once that this page has gone.
  void leaveGuard();
  void finish(const std::string& why);
  void failPending();
  void forward(std::stop_token st);
  void greet();
  // Send for a caller that holds writeMu_.
  void enqueue(std::vector<std::string> texts, std::function<void(bool)> done);

  Server& srv_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::steady_timer idleTimer_;
  boost::asio::steady_timer pingTimer_;
  boost::asio::steady_timer pongTimer_;
  boost::asio::steady_timer writeTimer_;
  boost::beast::flat_buffer buf_;
  std::string remote_;
  bool local_ = false;
  bool foreignOrigin_ = false;
  std::uint64_t id_ = 0;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  core::Subscription sub_;
  // The write lock: held while messages are handed to the strand, and by the
  // greeting across its reading of the App's state. Never taken while
  // holding a lock of the App.
  std::mutex writeMu_;

  // strand-only state
  std::deque<Pending> queue_;
  std::optional<Pending> inflight_;  // the message being written
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool awaitingPong_ = false;
  bool idleExpired_ = false;
  // The idle and write deadlines: the last read, the write in flight's
  // limit, whether each timer waits, and its arming (a wait that finds
  // another number was cancelled or replaced).
  std::chrono::steady_clock::time_point lastRead_{};
  std::chrono::steady_clock::time_point writeDue_{};
  bool idleArmed_ = false;
  bool writeArmed_ = false;
  std::uint64_t idleGen_ = 0;
  std::uint64_t writeGen_ = 0;
  std::size_t requests_ = 0;  // request tasks started and not yet done
  bool readPaused_ = false;   // at the request limit, no read pending
  bool counted_ = false;      // the unregister guard counts this page
  std::vector<std::function<void()>> closeWaiters_;
  // The close CloseAfterEvents put behind the events in the page's queue
  // (a mark with no name there); the forwarder sends it when it comes to it.
  struct CloseAfter {
    std::uint16_t code = 0;
    std::string reason;
    std::function<void()> done;
  };
  std::mutex closeAfterMu_;
  std::optional<CloseAfter> closeAfter_;
};

}  // namespace wsapi
