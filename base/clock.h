// Time behind one interface: every deadline, timer and timed wait in the service reads the clock
// it was given (through its Context), so tests drive time by hand with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/mutex.h"

namespace mx {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Something that runs a function later; the store's save debounce uses it so tests can fire
// timers by hand.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

class Clock : public Scheduler {
 public:
  // The process's real clock; its timers run on one process-wide thread.
  static Clock& real();

  // Monotonic time, for deadlines and waits.
  virtual SteadyTime steadyNow() const = 0;
  // Wall-clock time, for the Unix times the service stores and shows.
  virtual WallTime now() const = 0;
  int64_t unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
  int64_t unixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }

  // Runs fn at t on this clock unless the returned handle is dropped first. fn runs on the
  // clock's timer thread (or the thread that advances a fake clock), never under a caller's lock.
  virtual std::shared_ptr<void> at(SteadyTime t, std::function<void()> fn) = 0;
  // Blocks on cv (mu held) until notified or until t on this clock; false once t has passed.
  // Like any condition wait it may return early: callers loop on their own condition.
  virtual bool waitUntil(CondVar& cv, Mutex& mu, SteadyTime t) REQUIRES(mu) = 0;
};

}  // namespace mx
