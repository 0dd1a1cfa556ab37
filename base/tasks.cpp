#include "base/tasks.h"

#include "base/wait.h"

namespace mx {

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
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::joinAll() {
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

void retireThread(std::thread t) {
  static TaskGroup retired;
  retired.spawn([t = std::make_shared<std::thread>(std::move(t))] { t->join(); });
}

void Signal::fire() {
  MutexLock l(s_->mu);
  s_->fired = true;
  s_->cv.notifyAll();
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
