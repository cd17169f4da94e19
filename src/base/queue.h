#pragma once
// A bounded multi-producer, multi-consumer queue.
//
// TryPush never blocks: it refuses (returns false) when the queue is full or
// closed, so a publisher is never held up by a slow consumer. Pop blocks
// until an item arrives, the queue is closed and drained, or the stop token
// (or timeout) fires. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `v` unless the queue is full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room (or close / stop) and adds `v`. For producers that are
  // allowed to wait, such as callers of a store whose operation returns a result.
  bool Push(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Next item; nullopt once closed and empty, or when `st` is stopped.
  std::optional<T> Pop(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return takeLocked(lk);
  }

  // Next item within `timeout`; nullopt on timeout, close-and-empty or stop.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, st, timeout, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return takeLocked(lk);
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked(lk);
  }

  // Refuses further pushes; consumers drain what is left, then get nullopt.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
