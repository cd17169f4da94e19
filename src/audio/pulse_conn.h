#pragma once
// The libpulse layer the backend's streams stand on: the loaded library,
// the connection's callback thread and its pace, one connection to the
// sound server, and the stream helpers the call and tone devices share.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "audio/pulse_lib.h"
#include "base/error.h"

namespace audio {

// The loaded library; set by newBackendFrom before any connection exists
// and never changed afterwards.
extern const pulseApi* lib;

base::Error paError(pa_context* c, std::string_view what);

// The connection's callback thread: libpulse's main loop on a thread of
// ours, with a lock that other threads take to call into libpulse (the
// loop lets it go only while it waits in poll) and a condition they wait on
// for the callbacks' answers.
//
// While a call stream runs the loop is paced: it waits in poll at most once
// every kPace, one call-stream period, and takes what came meanwhile all at
// once. A low-latency server sends record fragments of a few milliseconds
// and asks for playback as often; unpaced, every message would be a
// wake-up of its own, and at half a period each period would cost two.
// The server holds what it sends in the meantime (the record queue, the
// shared ring), so nothing is lost; the playback queue is topped up by a
// period each pace, and a queue that ran dry is led by a period of silence.
class paLoop {
 public:
  static constexpr std::chrono::milliseconds kPace{20};
  // How much longer than a pace a wait for the next packet may last once
  // the waits end on packets: a packet a little late still ends it, and the
  // loop stays in step.
  static constexpr std::chrono::milliseconds kPaceSlack{4};

  paLoop() : m_(lib->pa_mainloop_new()) {
    if (m_) lib->pa_mainloop_set_poll_func(m_, &paLoop::pollFn, this);
  }
  ~paLoop() {
    stop();
    if (m_) lib->pa_mainloop_free(m_);
  }
  paLoop(const paLoop&) = delete;
  paLoop& operator=(const paLoop&) = delete;

  bool ok() const { return m_ != nullptr; }
  pa_mainloop_api* api() { return lib->pa_mainloop_get_api(m_); }

  // A dedicated thread for the connection's life: it blocks in poll on
  // the server's socket (libpulse's callback thread).
  void start();

  // Never on the loop thread: it joins it.
  void stop();

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  // Lock held once: waits for a signal from a callback.
  void wait() { cv_.wait(mu_); }
  void signal() { cv_.notify_all(); }
  void setPaced(bool on) { paced_.store(on); }
  // While paced, a wake-up every pace even when the server sends nothing,
  // each given to the hook: a device whose microphone hands its audio over
  // in large blocks keeps its playout on the clock.
  void setTicking(bool on) { ticking_.store(on); }
  // The call's socket the pace may wait on, or -1.
  void setPaceFd(int fd) { paceFd_.store(fd); }
  // Run with the lock held after a paced wake-up that a packet ended
  // (`packet` true) and, while ticking, after every other one. Lock held.
  void setWakeHook(void (*fn)(void*, bool packet), void* ud) {
    onWake_ = fn;
    onWakeUd_ = ud;
  }

 private:
  // Runs on the loop thread with the lock held; lets it go while waiting.
  static int pollFn(pollfd* fds, unsigned long n, int timeout, void* ud);

  pa_mainloop* m_ = nullptr;
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> paced_{false};
  std::atomic<bool> ticking_{false};
  std::atomic<int> paceFd_{-1};
  bool inStep_ = false;  // the last wait ended on a packet; loop thread only
  void (*onWake_)(void*, bool) = nullptr;  // lock held
  void* onWakeUd_ = nullptr;
  std::chrono::steady_clock::time_point lastWake_{};  // loop thread only
  std::thread thread_;
};

// One connection to the sound server with its callback thread.
class paConn {
 public:
  static base::Result<std::shared_ptr<paConn>> Open(const char* role);

  // Never on the callback thread: stopping joins it.
  ~paConn();

  paLoop* ml() { return &ml_; }
  pa_context* ctx() const { return ctx_; }
  // Lock held, or on the callback thread.
  bool good() const { return PA_CONTEXT_IS_GOOD(lib->pa_context_get_state(ctx_)); }
  void lock() { ml_.lock(); }
  void unlock() { ml_.unlock(); }

  // Waits (lock held) for an operation; false when it failed or the
  // connection broke.
  bool wait(pa_operation* op);

  // Waits (lock held) for a stream to become ready.
  base::Status waitReady(pa_stream* s);

 private:
  paConn() = default;
  paLoop ml_;
  pa_context* ctx_ = nullptr;
};

// A stream's state callback: wakes the thread waiting on the loop `ml`.
void signalStream(pa_stream* s, void* ml);

// Lock held.
void dropStream(pa_stream*& s);

// Whole frames of `ms` milliseconds, in bytes of 16-bit samples.
std::uint32_t msBytes(int rate, int channels, int ms);

const char* formatName(pa_sample_format_t f);

}  // namespace audio
