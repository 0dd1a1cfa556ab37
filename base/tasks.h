// Registered threads, so shutdown can cancel and join every task, and one-shot signals.
//
// Ownership rule: every thread belongs to an object that joins it at shutdown (a TaskGroup, or
// a member std::thread joined by its owner's destructor); no thread is detached. An object whose
// destructor joins its tasks must never be kept alive by one of those tasks: a task holding the
// last reference would end up joining itself. So a task never holds a shared_ptr<Account> (the
// Account's destructor joins its run tasks); tasks capture what they use, or a weak_ptr they
// lock for a moment.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace mx {

// Owns the threads it starts; the destructor joins them. Finished threads are reaped on the
// next spawn, so a long-lived group holds only the tasks still running. A task that throws ends
// alone: the exception is logged to processLogger() and the group carries on.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn) EXCLUDES(mu_);
  // Spawns fn once wait has passed on ctx's clock (at once when it is not positive), unless ctx
  // ends first; no thread waits meanwhile. ctx must end before the group is destroyed: its end is
  // what keeps a late timer from reaching a group that is gone.
  void spawnAfter(const ContextPtr& ctx, std::chrono::milliseconds wait, std::function<void()> fn)
      EXCLUDES(mu_);
  // Waits for every task started so far (and any they start meanwhile).
  void joinAll() EXCLUDES(mu_);
  size_t running() const EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

// Runs each job at once on a thread of its own, as TaskGroup::spawn does, but keeps up to
// maxIdle finished threads waiting for the next job: starting a thread costs a request about
// 0.2 ms here, more than most requests take. A job never waits behind another: an idle thread
// takes it, or a new one starts. The destructor waits for every job and ends every thread. A job
// that throws is logged as a task is, and its thread stays for the next job.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxIdle = 8) : maxIdle_(maxIdle) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::function<void()> fn) EXCLUDES(mu_);
  // Threads alive now, busy or idle; of them, those waiting for a job.
  size_t threads() const { return threads_.running(); }
  size_t idle() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return idle_;
  }

 private:
  void work() EXCLUDES(mu_);

  const size_t maxIdle_;
  mutable Mutex mu_;
  CondVar cv_;
  std::list<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  TaskGroup threads_;  // declared last: joined first
};

// Hands over a thread whose owner let go of it from inside that very thread, which cannot join
// itself. The thread must be on its way out (its context cancelled). A process-wide task group
// joins it as soon as it ends, and at the latest when the process exits.
void retireThread(std::thread t);

// A one-shot event: fired once, waited on by many. Firing twice is harmless.
class Signal {
 public:
  void fire();
  bool fired() const;
  // Runs fn once the signal fires: at once when it has, else on the thread that fires it, after
  // fire() has released its own lock (but under whatever lock that thread holds).
  void onFire(std::function<void()> fn);
  // True when fired before the context ended and the time-out passed (on ctx's clock).
  bool wait(const ContextPtr& ctx, std::chrono::milliseconds timeout);

 private:
  // Shared with context callbacks, which may run after a wait has returned.
  struct State {
    Mutex mu;
    CondVar cv;
    bool fired GUARDED_BY(mu) = false;
    std::vector<std::function<void()>> onFire GUARDED_BY(mu);
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace mx
