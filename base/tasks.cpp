#include "base/tasks.h"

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
  auto until = std::chrono::steady_clock::now() + timeout;
  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->onDone([s = s_] {
      MutexLock l(s->mu);
      s->cv.notifyAll();
    });
  }
  bool result = false;
  {
    State& s = *s_;
    MutexLock l(s.mu);
    while (!s.fired && !(ctx && ctx->done())) {
      if (!s.cv.waitUntil(s.mu, until) && std::chrono::steady_clock::now() >= until) break;
    }
    result = s.fired;
  }
  if (ctx && cb) ctx->removeCallback(cb);
  return result;
}

}  // namespace mx
