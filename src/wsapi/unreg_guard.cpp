#include "wsapi/unreg_guard.h"

#include "logx/log.h"

namespace wsapi {

UnregGuard::UnregGuard(core::App& app, std::chrono::milliseconds delay, base::Executor& ex)
    : app_(app), delay_(delay), tasks_("wsapi-unreg", 0, ex) {}

UnregGuard::~UnregGuard() { Close(); }

void UnregGuard::SetOn(bool on) {
  std::lock_guard lk(mu_);
  if (on_ == on) return;
  on_ = on;
  if (on) return;  // acts the next time the last page goes
  countdown_ = 0;
  busy_ = false;
  kickLocked();
  logx::Debug("断线自动注销已关闭");
}

bool UnregGuard::On() const {
  std::lock_guard lk(mu_);
  return on_;
}

void UnregGuard::ConnOpened() {
  bool owed = false;
  {
    std::lock_guard lk(mu_);
    ++conns_;
    countdown_ = 0;
    if (busy_) {
      busy_ = false;
      kickLocked();
      logx::Debug("网页已重连：取消排队的断线注销");
    }
    owed = unregistered_ && !closed_;
    unregistered_ = false;
  }
  if (owed && !tasks_.Spawn([this](std::stop_token) { restore(); }))
    logx::Warn("网页重连：恢复注册失败", {{"err", "任务已满或服务正在关闭"}});
}

void UnregGuard::ConnClosed() {
  std::lock_guard lk(mu_);
  --conns_;
  if (conns_ > 0 || !on_ || unregistered_ || busy_ || closed_) return;
  const std::uint64_t n = ++nextCountdown_;
  countdown_ = n;
  if (!tasks_.After(delay_, [this, n](std::stop_token) { onDisconnectConfirmed(n); })) countdown_ = 0;
}

void UnregGuard::onDisconnectConfirmed(std::uint64_t countdown) {
  {
    std::lock_guard lk(mu_);
    if (countdown_ != countdown) return;  // stopped meanwhile
    countdown_ = 0;
    if (conns_ > 0 || !on_ || unregistered_ || busy_ || closed_) return;
    // Subscribed before the call is looked at: a call that ends after the
    // look is seen by the watcher, one that ended before it is not active.
    auto sub = app_.Bus()->Subscribe();
    if (app_.HasActiveCall()) {
      kickLocked();  // an older watcher, if any, ends
      busy_ = true;
      const std::uint64_t w = ++watch_;
      watchSub_ = sub;
      if (tasks_.Spawn([this, w, sub](std::stop_token st) { watchCallEnd(st, w); })) return;
      busy_ = false;
      watchSub_.reset();
      app_.Bus()->Unsubscribe(sub);
      logx::Warn("断线自动取消注册失败", {{"err", "任务已满或服务正在关闭"}});
      return;
    }
    app_.Bus()->Unsubscribe(sub);
  }
  doUnregister();
}

void UnregGuard::watchCallEnd(std::stop_token st, std::uint64_t watch) {
  core::Subscription sub;
  {
    std::lock_guard lk(mu_);
    if (watch_ == watch) sub = watchSub_;
  }
  if (!sub) return;
  struct Leave {
    UnregGuard& g;
    core::Subscription sub;
    ~Leave() {
      {
        std::lock_guard lk(g.mu_);
        if (g.watchSub_ == sub) g.watchSub_.reset();
      }
      g.app_.Bus()->Unsubscribe(sub);
    }
  } leave{*this, sub};
  for (;;) {
    auto ev = sub->Pop(st);
    if (!ev) return;  // the queue closed or the guard is closing
    std::lock_guard lk(mu_);
    // A wake-up or any event: a cleared busy_ or a newer watcher ends this one.
    if (watch_ != watch || !busy_ || closed_) return;
    if ((ev->Name == "call.terminated" || ev->Name == "call.failed") && !app_.HasActiveCall()) {
      busy_ = false;
      break;
    }
  }
  doUnregister();
}

void UnregGuard::doUnregister() {
  {
    std::lock_guard lk(mu_);
    if (unregistered_ || closed_) return;
    // An account that is off already is not ours to switch off, and the
    // next page must not switch it on.
    if (!app_.AccountEnabled()) {
      logx::Debug("网页已全部断开：账户本已停用，无需注销");
      return;
    }
    unregistered_ = true;
  }
  std::lock_guard op(opMu_);
  core::AccountPatch p;
  p.Enabled = false;
  if (auto r = app_.PatchAccount(p); !r) {
    {
      std::lock_guard lk(mu_);
      unregistered_ = false;
    }
    logx::Warn("断线自动取消注册失败", {{"err", r.error()}});
    return;
  }
  logx::Info("网页已全部断开：已自动取消 SIP 注册（网页重新连接后恢复）");
}

void UnregGuard::restore() {
  std::lock_guard op(opMu_);
  core::AccountPatch p;
  p.Enabled = true;
  if (auto r = app_.PatchAccount(p); !r) {
    logx::Warn("网页重连：恢复注册失败", {{"err", r.error()}});
    return;
  }
  logx::Info("网页重连：已恢复 SIP 注册");
}

void UnregGuard::kickLocked() {
  if (watchSub_) (void)watchSub_->TryPush(core::Event{});
}

void UnregGuard::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    countdown_ = 0;
    busy_ = false;
    kickLocked();
  }
  if (!tasks_.Close(std::chrono::seconds(5))) logx::Warn("断线注销任务未在时限内结束，继续等待");
}

}  // namespace wsapi
