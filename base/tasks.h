// Registered threads, so shutdown can cancel and join every task, and one-shot signals.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"

namespace mx {

// Owns the threads it starts; the destructor joins them. Finished threads are reaped on the
// next spawn, so a long-lived group holds only the tasks still running.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn) EXCLUDES(mu_);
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

// A one-shot event: fired once, waited on by many. Firing twice is harmless.
class Signal {
 public:
  void fire();
  bool fired() const;
  // True when fired before the context ended and the time-out passed.
  bool wait(const ContextPtr& ctx, std::chrono::milliseconds timeout);

 private:
  // Shared with context callbacks, which may run after a wait has returned.
  struct State {
    Mutex mu;
    CondVar cv;
    bool fired GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace mx
