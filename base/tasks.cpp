/*
 * Runs functions on threads that are joined later rather than detached. A task group gives each
 * task a thread and a done flag; the worker pool starts its threads through such a group and hands
 * them queued jobs, reusing idle ones. A signal fires once, waking waiters and then running its
 * callbacks. Each keeps its state under a mutex, and tasks, jobs and callbacks run with that mutex
 * released.
 */
#include "base/tasks.h"

#include <exception>

#include "base/delayed.h"
#include "base/log.h"
#include "base/wait.h"

namespace mx {
namespace {

// Runs a task's body. An exception out of it ends that task alone: it is logged, and the thread
// finishes (or takes the next job) as if the body had returned.
void runCaught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    processLogger().error("Tác vụ dừng vì một ngoại lệ", {{"err", e.what()}});
  } catch (...) {
    processLogger().error("Tác vụ dừng vì một ngoại lệ", {{"err", "unknown"}});
  }
}

}  // namespace

// A set flag means the body has returned, so the join under the lock is brief.
void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock l(mu_);
  reapLocked();
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          runCaught(fn);
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::spawnAfter(const ContextPtr& ctx, std::chrono::milliseconds wait,
                           std::function<void()> fn) {
  if (wait.count() <= 0) {
    if (!ctx->done()) spawn(std::move(fn));
    return;
  }
  Delayed::arm(ctx, wait, [this, fn = std::move(fn)](bool) { spawn(fn); });
}

void TaskGroup::joinAll() {
  // Joining happens outside the lock so that a running task can still spawn; the loop repeats to
  // collect what was added meanwhile.
  while (true) {
    std::list<Task> all;
    {
      MutexLock l(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

size_t TaskGroup::running() const {
  MutexLock l(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

WorkerPool::~WorkerPool() {
  {
    MutexLock l(mu_);
    stopping_ = true;
    cv_.notifyAll();
  }
  threads_.joinAll();
}

void WorkerPool::run(std::function<void()> fn) {
  MutexLock l(mu_);
  jobs_.push_back(std::move(fn));
  // Every waiting job needs an idle thread of its own; otherwise it gets a new one.
  if (idle_ >= jobs_.size()) {
    cv_.notifyOne();
  } else {
    // With one idle thread, a first job wakes it. A second job queued before it has woken makes
    // two jobs against one idle thread, so a new thread starts.
    threads_.spawn([this] { work(); });
  }
}

void WorkerPool::work() {
  while (true) {
    std::function<void()> job;
    {
      MutexLock l(mu_);
      // Jobs are looked for before stopping_, so those already queued still run at shutdown.
      while (jobs_.empty()) {
        if (stopping_ || idle_ >= maxIdle_) return;
        ++idle_;
        cv_.wait(mu_);
        --idle_;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    runCaught(job);
  }
}

void retireThread(std::thread t) {
  static TaskGroup retired;
  // std::function needs a copyable callable and std::thread can only be moved, hence the shared
  // pointer.
  retired.spawn([t = std::make_shared<std::thread>(std::move(t))] { t->join(); });
}

void Signal::fire() {
  std::vector<std::function<void()>> callbacks;
  {
    MutexLock l(s_->mu);
    if (s_->fired) return;
    s_->fired = true;
    s_->cv.notifyAll();
    callbacks.swap(s_->onFire);
  }
  // Run after unlocking, so a callback may use this signal without deadlock.
  for (auto& fn : callbacks) fn();
}

void Signal::onFire(std::function<void()> fn) {
  {
    MutexLock l(s_->mu);
    if (!s_->fired) {
      s_->onFire.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool Signal::fired() const {
  MutexLock l(s_->mu);
  return s_->fired;
}

bool Signal::wait(const ContextPtr& ctx, std::chrono::milliseconds timeout) {
  State& s = *s_;
  // ready() runs under s.mu (waitFor holds it).
  return waitFor(s_, s.mu, s.cv, ctx, timeout,
                 [&s]() NO_THREAD_SAFETY_ANALYSIS { return s.fired; });
}

}  // namespace mx
