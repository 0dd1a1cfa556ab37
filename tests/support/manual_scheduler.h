// The one hand-fired scheduler of the tests: its timers run only when the test fires them, in
// the order they were scheduled, whatever their delays (the store's save debounce uses it).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace mx::test {

class ManualScheduler final : public Scheduler {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override EXCLUDES(mu_) {
    MutexLock l(mu_);
    timers_.push_back({delay, std::move(fn)});
  }
  size_t pending() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return timers_.size();
  }
  // The delay of the newest timer (none pending: zero).
  std::chrono::milliseconds lastDelay() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return timers_.empty() ? std::chrono::milliseconds(0) : timers_.back().delay;
  }
  // Runs every timer scheduled so far (not those they schedule).
  void fireAll() EXCLUDES(mu_) {
    std::vector<Timer> due;
    {
      MutexLock l(mu_);
      due.swap(timers_);
    }
    for (auto& t : due) t.fn();
  }

 private:
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  mutable Mutex mu_;
  std::vector<Timer> timers_ GUARDED_BY(mu_);
};

}  // namespace mx::test
