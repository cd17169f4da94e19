#pragma once
// The stack's io thread: one io_context run by one dedicated thread, and the
// one way other threads run work on it.
//
//   IoLoop loop;                          // starts the io thread
//   auto n = loop.Run([&] { return table.size(); });  // on the io thread, waited for
//   loop.Stop();                          // handlers finish, queued work is dropped, joined
//
// Work handed to Run goes through the io_context as long as the io thread
// lives, so it never runs beside a handler of that thread. Once the thread
// has ended (Stop, or run() returned), nothing else touches the io state:
// Run then does the work on the caller's thread, one caller at a time, so a
// closing stack still answers its callers instead of leaving them waiting.
// Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>

namespace sipstack {

namespace asio = boost::asio;

class IoLoop {
 public:
  IoLoop();
  // Stop.
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  asio::io_context& Context() { return io_; }
  // True on the io thread.
  bool OnIo() { return io_.get_executor().running_in_this_thread(); }

  // Runs `fn` on the io thread and waits for it; at once when called there.
  // After the io thread ended, on the caller's thread (see above).
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      runJob([&] { fn(); });
    } else {
      std::optional<R> out;
      runJob([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

  // Runs `fn` once the io thread has ended: on the io thread right after its
  // last handler, or at once on the caller's thread when it already has.
  // Gives an id for RemoveOnEnd. For waiters whose completion would come from
  // a handler that will never run.
  std::uint64_t OnEnd(std::function<void()> fn);
  void RemoveOnEnd(std::uint64_t id);

  // Ends the io thread: the handler running finishes, queued work is
  // dropped; joins. Idempotent; not on the io thread.
  void Stop();
  bool Ended() const;

 private:
  void runJob(const std::function<void()>& fn);
  void threadMain();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mu_: the io thread ran its last handler
  std::uint64_t nextHook_ = 1;                            // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> hooks_;  // guarded by mu_
  // Serialises the work callers run themselves after the end; recursive
  // because such work may call Run again.
  std::recursive_mutex afterEndMu_;

  std::mutex stopMu_;
  // Dedicated: it runs the io_context (every socket, timer and transaction
  // of the stack) for the life of the user agent.
  std::jthread thread_;
};

}  // namespace sipstack
