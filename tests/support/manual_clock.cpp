/*
 * A clock for tests that moves only on request: advance() steps steady time from timer to timer,
 * runs the callbacks on the calling thread and wakes threads blocked in waitUntil() whose time has
 * come. Wall time is steady time plus an offset. One mutex guards times, timers and waiters;
 * changed_ signals changes to the await and settle methods, whose limits run in real time.
 */
#include "tests/support/manual_clock.h"

#include <algorithm>
#include <vector>

namespace mx::test {

using std::chrono::milliseconds;

// With unixMs 5,000,000 the offset is 5,000,000 − 3,600,000 = 1,400,000 ms, so now() starts at
// exactly unixMs.
ManualClock::ManualClock(int64_t unixMs)
    : steady_(SteadyTime(std::chrono::hours(1))),
      wallOffset_(milliseconds(unixMs) -
                  std::chrono::duration_cast<milliseconds>(steady_.time_since_epoch())) {}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::steadyNow() const {
  MutexLock l(mu_);
  return steady_;
}

WallTime ManualClock::now() const {
  MutexLock l(mu_);
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(steady_.time_since_epoch() + wallOffset_));
}

// The sequence number in the key keeps timers of equal time in order of registration. The handle
// holds a null pointer, for which shared_ptr still runs the deleter, so it tests false although
// live. Ignoring the return value cancels the timer at once.
std::shared_ptr<void> ManualClock::at(SteadyTime t, std::function<void()> fn) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock l(mu_);
    timers_.emplace(std::make_pair(t, seq_++), Timer{std::move(fn), cancelled});
    changed_.notifyAll();
  }
  // Dropping the handle cancels the timer.
  return std::shared_ptr<void>(nullptr, [cancelled](void*) { *cancelled = true; });
}

void ManualClock::after(milliseconds delay, std::function<void()> fn) {
  MutexLock l(mu_);
  timers_.emplace(std::make_pair(steady_ + delay, seq_++),
                  Timer{std::move(fn), std::make_shared<std::atomic<bool>>(false)});
  changed_.notifyAll();
}

// Called with mu held. True means only that t is not reached, so callers recheck their condition.
bool ManualClock::waitUntil(CondVar& cv, Mutex& mu, SteadyTime t) {
  Waiter w{t, &cv, &mu};
  {
    MutexLock l(mu_);
    if (steady_ >= t) return false;
    waiters_.push_back(&w);
    changed_.notifyAll();
  }
  cv.wait(mu);
  // Leave without holding mu: advance() may be about to take it to wake this waiter.
  bool timedOut = false;
  mu.unlock();
  {
    // w lives on this stack. wakeDue() may still point to it while waking is above 0, so it must
    // not leave before that drops.
    MutexLock l(mu_);
    while (w.waking > 0) changed_.wait(mu_);
    waiters_.remove(&w);
    timedOut = steady_ >= t;
    changed_.notifyAll();
  }
  mu.lock();
  return !timedOut;
}

// Collects under mu_ but notifies without it: waitUntil() takes mu_ while holding its own mutex,
// so the opposite nesting could deadlock.
void ManualClock::wakeDue() {
  std::vector<Waiter*> due;
  {
    MutexLock l(mu_);
    for (Waiter* w : waiters_) {
      if (w->t <= steady_) {
        ++w->waking;
        due.push_back(w);
      }
    }
  }
  for (Waiter* w : due) {
    // Taking the waiter's lock orders this wake-up after its registration and wait.
    w->mu->lock();
    w->cv->notifyAll();
    w->mu->unlock();
  }
  MutexLock l(mu_);
  for (Waiter* w : due) --w->waking;
  changed_.notifyAll();
}

// From 0 with timers at 30 and 80, advance(100) runs them at 30 and 80 and ends at 100. A timer
// for 90 added by a callback still runs in the same call.
void ManualClock::advance(milliseconds d) {
  SteadyTime target;
  {
    MutexLock l(mu_);
    target = steady_ + d;
  }
  while (true) {
    Timer due;
    {
      MutexLock l(mu_);
      auto it = timers_.begin();
      while (it != timers_.end() && *it->second.cancelled) it = timers_.erase(it);
      if (it == timers_.end() || it->first.first > target) break;
      // A timer set for the past runs without turning the clock back.
      if (it->first.first > steady_) steady_ = it->first.first;
      // Moved out and erased first, so the callback runs unlocked and may set timers.
      due = std::move(it->second);
      timers_.erase(it);
    }
    wakeDue();
    due.fn();
  }
  {
    MutexLock l(mu_);
    steady_ = target;
  }
  wakeDue();
}

void ManualClock::setUnixMillis(int64_t unixMs) {
  MutexLock l(mu_);
  wallOffset_ =
      milliseconds(unixMs) - std::chrono::duration_cast<milliseconds>(steady_.time_since_epoch());
}

size_t ManualClock::pendingTimers() const {
  MutexLock l(mu_);
  size_t n = 0;
  for (const auto& [key, timer] : timers_) n += *timer.cancelled ? 0 : 1;
  return n;
}

std::optional<SteadyTime> ManualClock::nextTimer() const {
  MutexLock l(mu_);
  for (const auto& [key, timer] : timers_) {
    if (!*timer.cancelled) return key.first;
  }
  return std::nullopt;
}

size_t ManualClock::waitingLocked() const {
  size_t n = waiters_.size();
  for (const auto& [key, timer] : timers_) n += *timer.cancelled ? 0 : 1;
  return n;
}

size_t ManualClock::waiting() const {
  MutexLock l(mu_);
  return waitingLocked();
}

// Sleeps at most 2 ms at a time, because cancelling a timer sets its flag without signalling
// changed_.
template <typename Done>
bool ManualClock::awaitLocked(std::chrono::steady_clock::time_point until, Done done) {
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return done();
    changed_.waitUntil(mu_, std::min(until, now + milliseconds(2)));
  }
  return true;
}

// Pending timers count towards n as well as blocked threads.
bool ManualClock::awaitWaiters(size_t n, milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  MutexLock l(mu_);
  return awaitLocked(until, [&]() REQUIRES(mu_) { return waitingLocked() >= n; });
}

bool ManualClock::awaitNoWaiters(milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  MutexLock l(mu_);
  return awaitLocked(until, [&]() REQUIRES(mu_) { return waitingLocked() == 0; });
}

// A woken waiter stays listed until it is about to leave waitUntil(), so true means that no due
// waiter is left in the list.
bool ManualClock::settle(milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  MutexLock l(mu_);
  auto due = [&]() REQUIRES(mu_) {
    for (const Waiter* w : waiters_) {
      if (w->t <= steady_) return true;
    }
    return false;
  };
  while (due()) {
    if (!changed_.waitUntil(mu_, until)) return !due();
  }
  return true;
}

}  // namespace mx::test
