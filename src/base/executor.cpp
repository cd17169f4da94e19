#include "base/executor.h"

#include <pthread.h>

#include <algorithm>
#include <set>

namespace base {

namespace {

// The group or strand whose job this thread is running, so that a Close
// from inside one of its own jobs does not wait for itself.
thread_local const void* tlsRunning = nullptr;
// The pool whose worker this thread is.
thread_local Executor* tlsExecutor = nullptr;

struct RunningScope {
  const void* saved;
  explicit RunningScope(const void* owner) : saved(tlsRunning) { tlsRunning = owner; }
  ~RunningScope() { tlsRunning = saved; }
};

std::chrono::milliseconds clampTimeout(std::chrono::milliseconds t) {
  // condition_variable::wait_for overflows on huge durations.
  constexpr auto kMax = std::chrono::hours(24 * 365);
  return t > kMax ? std::chrono::duration_cast<std::chrono::milliseconds>(kMax) : t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Executor

Executor::Options Executor::DefaultOptions() {
  Options o;
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  o.maxThreads = std::max<std::size_t>(64, 8 * cores);
  return o;
}

Executor& Executor::Shared() {
  // Never destroyed: objects with static storage may still own task groups
  // at exit, and their destructors must find the pool alive.
  static Executor* shared = new Executor(DefaultOptions());
  return *shared;
}

Executor::Executor(Options opts) : opts_(opts) {
  if (opts_.maxThreads == 0) const_cast<Options&>(opts_).maxThreads = 1;
  if (opts_.minThreads > opts_.maxThreads) const_cast<Options&>(opts_).minThreads = opts_.maxThreads;
}

Executor::~Executor() {
  {
    std::lock_guard lk(timerMu_);
    timerStopping_ = true;
    timers_.clear();
    timerDue_.clear();
  }
  timerCv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();

  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  workCv_.notify_all();
  for (auto& t : workers) t.join();
}

bool Executor::Post(Job job) { return enqueue(std::move(job), true); }

bool Executor::postUnbounded(Job job) { return enqueue(std::move(job), false); }

bool Executor::enqueue(Job job, bool bounded) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  // Jobs that an idle or starting thread is about to take are not waiting.
  std::size_t taken = idle_ + starting_;
  if (bounded && queue_.size() >= opts_.maxQueued + taken) return false;
  queue_.push_back(std::move(job));
  if (queue_.size() > taken && threads_ < opts_.maxThreads) {
    threads_++;
    starting_++;
    peak_ = std::max(peak_, threads_);
    workers_.emplace_back([this] { workerLoop(); });
    return true;
  }
  // Woken after the lock is let go: a thread woken under it would find the
  // lock taken and sleep once more before it could run the job.
  lk.unlock();
  workCv_.notify_one();
  return true;
}

void Executor::workerLoop() {
  pthread_setname_np(pthread_self(), opts_.threadName.substr(0, 15).c_str());
  tlsExecutor = this;
  std::unique_lock lk(mu_);
  starting_--;
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_++;
      lk.unlock();
      job();
      job = nullptr;  // the job's captures go before the pool counts it done
      lk.lock();
      busy_--;
      if (queue_.empty() && busy_ == 0) idleCv_.notify_all();
      continue;
    }
    if (stopping_) break;
    idle_++;
    auto ready = [&] { return !queue_.empty() || stopping_; };
    bool woke = true;
    if (threads_ > opts_.minThreads) {
      woke = workCv_.wait_for(lk, opts_.idleExit, ready);
    } else {
      // A thread of the floor would only wake to find it may not leave:
      // it waits for work alone, so an idle pool is not woken at all.
      workCv_.wait(lk, ready);
    }
    idle_--;
    if (!woke && threads_ > opts_.minThreads) {
      // Idle past its time and not needed for the floor: leave, letting go
      // of its own handle, so that no ended thread waits for a join that
      // only a later post would make. What it does after this touches
      // nothing of the pool but the lock it lets go of.
      threads_--;
      auto self = std::find_if(workers_.begin(), workers_.end(),
                               [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (self != workers_.end()) {
        self->detach();
        workers_.erase(self);
      }
      return;
    }
  }
  threads_--;
}

std::uint64_t Executor::PostAfter(Clock::duration delay, Job job) {
  auto due = Clock::now() + std::max(delay, Clock::duration::zero());
  std::uint64_t id;
  bool earliest = false;
  {
    std::lock_guard lk(timerMu_);
    if (timerStopping_) return 0;
    id = nextTimer_++;
    auto at = timers_.emplace(std::make_pair(due, id), std::move(job)).first;
    timerDue_.emplace(id, due);
    // The timer thread waits for the earliest due time: only a new earliest
    // timer changes what it waits for. A later one does not wake it.
    earliest = at == timers_.begin();
    if (!timerThread_.joinable()) timerThread_ = std::thread([this] { timerLoop(); });
  }
  if (earliest) timerCv_.notify_one();
  return id;
}

// The timer thread is not woken: when the cancelled timer was the earliest,
// it finds nothing due at that time and waits for the next one.
bool Executor::CancelTimer(std::uint64_t id) {
  Job dropped;  // destroyed outside the lock
  std::lock_guard lk(timerMu_);
  auto d = timerDue_.find(id);
  if (d == timerDue_.end()) return false;
  auto it = timers_.find({d->second, id});
  if (it != timers_.end()) {
    dropped = std::move(it->second);
    timers_.erase(it);
  }
  timerDue_.erase(d);
  return true;
}

void Executor::timerLoop() {
  // The one thread that waits for due times; the jobs run on the pool.
  pthread_setname_np(pthread_self(), (opts_.threadName + "-timer").substr(0, 15).c_str());
  std::unique_lock lk(timerMu_);
  while (!timerStopping_) {
    if (timers_.empty()) {
      timerCv_.wait(lk, [&] { return timerStopping_ || !timers_.empty(); });
      continue;
    }
    auto it = timers_.begin();
    auto due = it->first.first;
    if (Clock::now() < due) {
      timerCv_.wait_until(lk, due, [&] {
        return timerStopping_ || timers_.empty() || timers_.begin()->first.first < due;
      });
      continue;
    }
    Job job = std::move(it->second);
    timerDue_.erase(it->first.second);
    timers_.erase(it);
    lk.unlock();
    // A due timer was admitted when it was set: it is not refused now.
    postUnbounded(std::move(job));
    lk.lock();
  }
}

Executor::LongLived::LongLived() : ex_(tlsExecutor) {
  if (!ex_) return;
  std::lock_guard lk(ex_->mu_);
  ex_->busy_--;
  if (ex_->queue_.empty() && ex_->busy_ == 0) ex_->idleCv_.notify_all();
}

Executor::LongLived::~LongLived() {
  if (!ex_) return;
  std::lock_guard lk(ex_->mu_);
  ex_->busy_++;
}

bool Executor::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return idleCv_.wait_for(lk, clampTimeout(timeout), [&] { return queue_.empty() && busy_ == 0; });
}

std::size_t Executor::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

std::size_t Executor::Busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

std::size_t Executor::Queued() const {
  std::lock_guard lk(mu_);
  std::size_t taken = idle_ + starting_;
  return queue_.size() > taken ? queue_.size() - taken : 0;
}

std::size_t Executor::PeakThreads() const {
  std::lock_guard lk(mu_);
  return peak_;
}

// ---------------------------------------------------------------------------
// TaskGroup

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inFlight = 0;
  bool closed = false;
  std::set<std::uint64_t> timers;
};

TaskGroup::TaskGroup(std::string name, std::size_t limit, Executor& ex)
    : name_(std::move(name)), limit_(limit), ex_(ex), st_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Close(std::chrono::milliseconds::max()); }

bool TaskGroup::admit() {
  // Called with st_->mu held.
  if (st_->closed) return false;
  if (limit_ != 0 && st_->inFlight >= limit_) return false;
  st_->inFlight++;
  return true;
}

void TaskGroup::runTask(State& st, Fn& fn, std::stop_token tok) {
  {
    RunningScope scope(&st);
    fn(std::move(tok));
    fn = nullptr;  // the task's captures go before it counts as done
  }
  std::lock_guard lk(st.mu);
  st.inFlight--;
  st.cv.notify_all();
}

bool TaskGroup::Spawn(Fn fn) {
  {
    std::lock_guard lk(st_->mu);
    if (!admit()) return false;
  }
  auto st = st_;
  bool ok = ex_.Post([st, fn = std::move(fn), tok = stop_.get_token()]() mutable { runTask(*st, fn, tok); });
  if (!ok) {
    std::lock_guard lk(st_->mu);
    st_->inFlight--;
    st_->cv.notify_all();
  }
  return ok;
}

bool TaskGroup::After(Executor::Clock::duration delay, Fn fn) {
  std::lock_guard lk(st_->mu);
  if (!admit()) return false;
  auto st = st_;
  // The id is recorded under the group's lock, which the job takes first:
  // a timer due at once still finds its id to erase.
  auto id = std::make_shared<std::uint64_t>(0);
  *id = ex_.PostAfter(delay, [st, id, fn = std::move(fn), tok = stop_.get_token()]() mutable {
    {
      std::lock_guard lk(st->mu);
      st->timers.erase(*id);
    }
    runTask(*st, fn, tok);
  });
  if (*id == 0) {
    st_->inFlight--;
    return false;
  }
  st_->timers.insert(*id);
  return true;
}

std::size_t TaskGroup::selfCount() const { return tlsRunning == st_.get() ? 1 : 0; }

bool TaskGroup::Close(std::chrono::milliseconds timeout) {
  std::set<std::uint64_t> timers;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    timers.swap(st_->timers);
  }
  std::size_t cancelled = 0;
  for (auto id : timers)
    if (ex_.CancelTimer(id)) cancelled++;
  {
    std::lock_guard lk(st_->mu);
    st_->inFlight -= cancelled;
  }
  stop_.request_stop();
  std::size_t self = selfCount();
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, clampTimeout(timeout), [&] { return st_->inFlight <= self; });
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds timeout) {
  std::size_t self = selfCount();
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, clampTimeout(timeout), [&] { return st_->inFlight <= self; });
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

bool TaskGroup::Closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

std::size_t TaskGroup::InFlight() const {
  std::lock_guard lk(st_->mu);
  return st_->inFlight;
}

// ---------------------------------------------------------------------------
// Strand

struct Strand::State {
  Executor* ex = nullptr;
  std::size_t maxQueued = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> q;
  bool scheduled = false;  // a drain job is queued or running
  bool inJob = false;
  bool closed = false;
  std::set<std::uint64_t> timers;

  // With mu held: queues `job` and schedules a drain; false when closed or
  // full (`bounded`).
  bool push(const std::shared_ptr<State>& self, Job job, bool bounded, std::unique_lock<std::mutex>& lk) {
    if (closed) return false;
    if (bounded && maxQueued != 0 && q.size() >= maxQueued) return false;
    q.push_back(std::move(job));
    if (!scheduled) {
      scheduled = true;
      lk.unlock();
      // One drain job per strand at a time: the strand's own bound holds.
      ex->postUnbounded([self] { Strand::drain(self); });
      lk.lock();
    }
    return true;
  }
};

Strand::Strand(std::string name, std::size_t maxQueued, Executor& ex)
    : name_(std::move(name)), ex_(ex), st_(std::make_shared<State>()) {
  st_->ex = &ex_;
  st_->maxQueued = maxQueued;
}

Strand::~Strand() { Close(std::chrono::milliseconds::max()); }

bool Strand::Post(Job job) {
  std::unique_lock lk(st_->mu);
  return st_->push(st_, std::move(job), true, lk);
}

bool Strand::PostAfter(Executor::Clock::duration delay, Job job) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return false;
  auto st = st_;
  auto id = std::make_shared<std::uint64_t>(0);
  *id = ex_.PostAfter(delay, [st, id, job = std::move(job)]() mutable {
    std::unique_lock lk(st->mu);
    st->timers.erase(*id);
    // A delayed job was admitted when it was set: the bound does not apply.
    st->push(st, std::move(job), false, lk);
  });
  if (*id == 0) return false;
  st_->timers.insert(*id);
  return true;
}

void Strand::drain(const std::shared_ptr<State>& st) {
  // Runs a few jobs, then yields the thread to other work if more wait.
  constexpr int kBatch = 16;
  std::unique_lock lk(st->mu);
  for (int n = 0; n < kBatch && !st->q.empty(); n++) {
    Job job = std::move(st->q.front());
    st->q.pop_front();
    st->inJob = true;
    lk.unlock();
    {
      RunningScope scope(st.get());
      job();
      job = nullptr;
    }
    lk.lock();
    st->inJob = false;
  }
  if (st->q.empty()) {
    st->scheduled = false;
    st->cv.notify_all();
    return;
  }
  lk.unlock();
  st->ex->postUnbounded([st] { drain(st); });
}

bool Strand::Close(std::chrono::milliseconds timeout) {
  std::set<std::uint64_t> timers;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    timers.swap(st_->timers);
  }
  for (auto id : timers) ex_.CancelTimer(id);
  // From inside one of its own jobs the rest runs after that job returns,
  // on this very thread: nothing to wait for here.
  if (RunningHere()) return true;
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, clampTimeout(timeout), [&] { return !st_->scheduled; });
}

bool Strand::WaitIdle(std::chrono::milliseconds timeout) {
  if (RunningHere()) return false;
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, clampTimeout(timeout), [&] { return !st_->scheduled; });
}

bool Strand::RunningHere() const { return tlsRunning == st_.get(); }

std::size_t Strand::Pending() const {
  std::lock_guard lk(st_->mu);
  return st_->q.size() + (st_->inJob ? 1 : 0);
}

}  // namespace base
