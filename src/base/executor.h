#pragma once
// The process's one way to run background work.
//
// `Executor` is a bounded thread pool: it keeps a few threads warm, adds
// threads while every one is busy (up to a bound sized from the machine,
// with a floor because much of our work blocks on the network), and lets
// idle extra threads go. Its queue is bounded too: Post refuses work when
// full instead of piling it up. One timer thread serves every delayed job
// and hands each to the pool when it is due; no job sleeps on a thread.
//
// Owners never post to the pool directly; they hold one of:
//   TaskGroup  unordered tasks an owner stops and joins at close, with an
//              optional limit of tasks in flight;
//   Strand     a serial queue: jobs run one at a time, in the order posted
//              (one per web page, per call, per store).
//
//   base::TaskGroup tasks_{"phone"};
//   tasks_.Spawn([this](std::stop_token st) { ... });
//   tasks_.After(5s, [this](std::stop_token st) { ... });
//   tasks_.Close(3s);   // refuse new tasks, stop, wait up to 3 s
//
// Every job runs with no lock of ours held. A job must not throw.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace base {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  struct Options {
    std::size_t minThreads = 2;     // kept even when idle
    std::size_t maxThreads = 64;    // never more threads than this
    std::size_t maxQueued = 4096;   // jobs waiting for a thread
    std::chrono::milliseconds idleExit{30000};  // extra threads end after this idle
    std::string threadName = "exec";  // at most 15 characters; the timer thread adds "-timer"
  };
  // Sized from the machine: at most max(64, 8 x cores) threads.
  static Options DefaultOptions();

  // The process-wide pool every owner uses unless given another. Created on
  // first use and never destroyed: work still queued at exit is dropped with
  // the process.
  static Executor& Shared();

  explicit Executor(Options opts);
  // Refuses new work, runs what is queued, cancels timers, joins.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `job`; false (and `job` dropped) when the queue is full or the
  // executor is shutting down.
  bool Post(Job job);

  // Runs `job` on the pool once `delay` has passed; returns a timer id for
  // CancelTimer (never 0), or 0 when shutting down.
  std::uint64_t PostAfter(Clock::duration delay, Job job);
  // True when the timer was cancelled before it was due; false when it
  // already ran or was handed to the pool.
  bool CancelTimer(std::uint64_t id);

  // Waits until no job is queued or running (timers and long-lived jobs not
  // counted); true when idle within `timeout`. For tests and shutdown.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Marks the job running on this pool thread as long-lived (a serve loop,
  // a page's event forwarder): for its scope it is not counted as busy, so
  // WaitIdle sees through it. Does nothing off the pool.
  class LongLived {
   public:
    LongLived();
    ~LongLived();
    LongLived(const LongLived&) = delete;
    LongLived& operator=(const LongLived&) = delete;

   private:
    Executor* ex_;
  };

  std::size_t Threads() const;   // threads alive in the pool
  std::size_t Busy() const;      // threads running a job
  std::size_t Queued() const;    // jobs waiting for a thread to be free
  std::size_t PeakThreads() const;
  const Options& options() const { return opts_; }

 private:
  friend class TaskGroup;
  friend class Strand;
  friend class Task;
  // Queues past the queue's bound: for owners whose own bound already
  // holds (a strand's single drain job, due timers, long-lived tasks).
  bool postUnbounded(Job job);
  bool enqueue(Job job, bool bounded);
  void workerLoop();
  void timerLoop();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable idleCv_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for work
  std::size_t starting_ = 0;  // threads spawned, not yet taking work
  std::size_t busy_ = 0;  // running a job, long-lived ones not counted
  std::size_t peak_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // joined at destruction; one that ends idle lets go of its own

  // Timers: due time, then id (ids grow, so equal times keep post order).
  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Job> timers_;
  std::map<std::uint64_t, Clock::time_point> timerDue_;
  std::uint64_t nextTimer_ = 1;
  bool timerStopping_ = false;
  std::thread timerThread_;  // started with the first timer
};

// Unordered tasks owned by one object. A task counts as in flight from
// Spawn until it returns; Close refuses new tasks, cancels pending timers,
// requests stop on the tasks' token and waits for the tasks in flight.
class TaskGroup {
 public:
  using Fn = std::function<void(std::stop_token)>;

  // `limit` 0: no limit of its own (the executor's queue still bounds it).
  explicit TaskGroup(std::string name, std::size_t limit = 0, Executor& ex = Executor::Shared());
  // Closes without a time bound.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `fn`; false when closed, at the limit or the executor is full.
  bool Spawn(Fn fn);
  // Runs `fn` after `delay` as a task of this group (in flight while
  // pending). False when refused as by Spawn.
  bool After(Executor::Clock::duration delay, Fn fn);

  // Refuses new tasks, cancels timers not yet due, requests stop and waits
  // up to `timeout` for the tasks in flight; true when none is left. Called
  // from one of the group's own tasks, it waits for the others only.
  bool Close(std::chrono::milliseconds timeout);
  // Waits without stopping until nothing is in flight.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Requests stop on the tasks' token without closing or waiting.
  void RequestStop();

  bool Closed() const;
  std::size_t InFlight() const;
  std::stop_token Token() const { return stop_.get_token(); }
  const std::string& Name() const { return name_; }

 private:
  struct State;
  bool admit();
  // Runs one task of the group, drops its captures, then counts it done.
  static void runTask(State& st, Fn& fn, std::stop_token tok);
  std::size_t selfCount() const;

  std::string name_;
  std::size_t limit_;
  Executor& ex_;
  std::stop_source stop_;
  std::shared_ptr<State> st_;
};

// A serial queue on the executor: jobs run one at a time, in post order,
// on whichever pool thread is free. `maxQueued` 0: bounded only by the
// executor.
class Strand {
 public:
  using Job = std::function<void()>;

  explicit Strand(std::string name, std::size_t maxQueued = 0, Executor& ex = Executor::Shared());
  // Closes without a time bound.
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Queues `job` behind the others; false when closed or full.
  bool Post(Job job);
  // Posts `job` after `delay`, behind what is queued then. False when closed.
  bool PostAfter(Executor::Clock::duration delay, Job job);

  // Refuses new jobs, drops delayed ones not yet due, and waits up to
  // `timeout` for the queued jobs to run; true when drained. Called from a
  // job of this strand it does not wait for that job.
  bool Close(std::chrono::milliseconds timeout);
  bool WaitIdle(std::chrono::milliseconds timeout);
  // True on a thread that is running one of this strand's jobs.
  bool RunningHere() const;

  std::size_t Pending() const;  // queued plus the one running
  const std::string& Name() const { return name_; }

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& st);

  std::string name_;
  Executor& ex_;
  std::shared_ptr<State> st_;
};

}  // namespace base
