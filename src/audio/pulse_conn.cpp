#include "audio/pulse_conn.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>

#include "audio/pacing.h"

namespace audio {

const pulseApi* lib = nullptr;

base::Error paError(pa_context* c, std::string_view what) {
  int e = c ? lib->pa_context_errno(c) : PA_ERR_UNKNOWN;
  return base::Errorf("{}: {}", what, lib->pa_strerror(e));
}

void paLoop::start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "pulse-loop");
    std::lock_guard lk(mu_);
    int ret = 0;
    lib->pa_mainloop_run(m_, &ret);
  });
}

void paLoop::stop() {
  if (!thread_.joinable()) return;
  paced_.store(false);
  {
    std::lock_guard lk(mu_);
    lib->pa_mainloop_quit(m_, 0);  // wakes the poll
  }
  thread_.join();
}

int paLoop::pollFn(pollfd* fds, unsigned long n, int timeout, void* ud) {
  auto* l = static_cast<paLoop*>(ud);
  l->mu_.unlock();
  bool packet = false;
  const bool ticking = l->paced_.load(std::memory_order_relaxed) && l->ticking_.load(std::memory_order_relaxed);
  if (timeout != 0 && l->paced_.load(std::memory_order_relaxed)) {
    // No wait sooner than a pace after the last wake-up: what arrives
    // before then is taken by the poll after the wait, without a wait;
    // the far end's packet may end the wait (paceWait). In step with the
    // packets, one a little late still ends it; without them (on hold, a
    // far end that sends nothing while silent) the pace stays a period.
    const auto now = std::chrono::steady_clock::now();
    const int fd = l->paceFd_.load(std::memory_order_relaxed);
    const auto slack = fd >= 0 && l->inStep_ ? kPaceSlack : std::chrono::milliseconds(0);
    auto due = l->lastWake_ + kPace + slack;
    if (timeout > 0) due = std::min(due, now + std::chrono::milliseconds(timeout));
    l->inStep_ = false;
    if (now < due) {
      packet = l->inStep_ = paceWait(fd, now, due, slack);
      if (timeout > 0) {
        auto slept =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - now).count();
        timeout = int(std::max<std::int64_t>(0, timeout - slept));
      }
    }
    // Woken by the packet: the server's messages of meanwhile are taken
    // without waiting for more, and the packet is played at once.
    // Ticking, the wait was the pace: the loop wakes once a pace.
    if (packet || ticking) timeout = 0;
  }
  int r = ::poll(fds, nfds_t(n), timeout);
  l->lastWake_ = std::chrono::steady_clock::now();
  l->mu_.lock();
  if ((packet || ticking) && l->onWake_) l->onWake_(l->onWakeUd_, packet);
  return r;
}

base::Result<std::shared_ptr<paConn>> paConn::Open(const char* role) {
  std::shared_ptr<paConn> c(new paConn);
  if (!c->ml_.ok()) return base::Fail(base::Error::New("创建 PulseAudio 主循环失败"));
  c->ctx_ = lib->pa_context_new(c->ml_.api(), role);
  if (!c->ctx_) return base::Fail(base::Error::New("创建 PulseAudio 上下文失败"));
  lib->pa_context_set_state_callback(
      c->ctx_, [](pa_context*, void* ml) { static_cast<paLoop*>(ml)->signal(); }, &c->ml_);
  // No autospawn: without a running server this fails at once.
  if (lib->pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return base::Fail(paError(c->ctx_, "连接音频服务失败"));
  }
  c->ml_.start();
  c->lock();
  for (;;) {
    auto st = lib->pa_context_get_state(c->ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      auto err = paError(c->ctx_, "连接音频服务失败");
      c->unlock();
      return base::Fail(err);
    }
    c->ml_.wait();
  }
  c->unlock();
  return c;
}

paConn::~paConn() {
  if (ctx_) {
    lock();
    lib->pa_context_set_state_callback(ctx_, nullptr, nullptr);
    lib->pa_context_disconnect(ctx_);
    lib->pa_context_unref(ctx_);
    unlock();
  }
  ml_.stop();
}

bool paConn::wait(pa_operation* op) {
  if (!op) return false;
  while (lib->pa_operation_get_state(op) == PA_OPERATION_RUNNING && good()) ml_.wait();
  bool ok = lib->pa_operation_get_state(op) == PA_OPERATION_DONE;
  lib->pa_operation_unref(op);
  return ok;
}

base::Status paConn::waitReady(pa_stream* s) {
  for (;;) {
    auto st = lib->pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return base::Ok();
    if (!PA_STREAM_IS_GOOD(st) || !good()) return base::Fail(paError(ctx_, "音频流未就绪"));
    ml_.wait();
  }
}

void signalStream(pa_stream* s, void* ml) {
  (void)s;
  static_cast<paLoop*>(ml)->signal();
}

void dropStream(pa_stream*& s) {
  if (!s) return;
  lib->pa_stream_set_state_callback(s, nullptr, nullptr);
  lib->pa_stream_set_read_callback(s, nullptr, nullptr);
  lib->pa_stream_set_write_callback(s, nullptr, nullptr);
  lib->pa_stream_set_underflow_callback(s, nullptr, nullptr);
  lib->pa_stream_disconnect(s);
  lib->pa_stream_unref(s);
  s = nullptr;
}

std::uint32_t msBytes(int rate, int channels, int ms) {
  return std::uint32_t(std::int64_t(rate) * ms / 1000) * 2 * std::uint32_t(channels);
}

const char* formatName(pa_sample_format_t f) { return lib->pa_sample_format_to_string(f); }

}  // namespace audio
