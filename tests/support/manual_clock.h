// The one fake clock of the tests: time moves only when the test calls advance(), which runs
// the timers that came due (in time order) and wakes the threads waiting on this clock. Give it
// to a root context (Context::background(clock)) and every deadline, sleep and signal wait under
// that context follows it, so back-off and time limits of minutes or hours are tested in
// microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"

namespace mx::test {

class ManualClock final : public Clock {
 public:
  // Starts at 2023-11-14 22:13:20 UTC (Unix 1 700 000 000).
  explicit ManualClock(int64_t unixMs = 1'700'000'000'000);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime steadyNow() const override EXCLUDES(mu_);
  WallTime now() const override EXCLUDES(mu_);
  std::shared_ptr<void> at(SteadyTime t, std::function<void()> fn) override EXCLUDES(mu_);
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override EXCLUDES(mu_);
  bool waitUntil(CondVar& cv, Mutex& mu, SteadyTime t) override REQUIRES(mu) EXCLUDES(mu_);

  // Moves both clocks forward by d, step by step through the timers due on the way: each timer
  // runs on this thread with the clock showing its own time, and waiters whose time has come are
  // woken at each step.
  void advance(std::chrono::milliseconds d) EXCLUDES(mu_);
  // Sets the wall clock (Unix milliseconds); steady time is not affected.
  void setUnixMillis(int64_t unixMs) EXCLUDES(mu_);

  // Timers armed and neither run nor cancelled yet.
  size_t pendingTimers() const EXCLUDES(mu_);
  // When the first of them comes due; none when there is none.
  std::optional<SteadyTime> nextTimer() const EXCLUDES(mu_);
  // What waits on this clock: threads in a timed wait, and timers armed and neither run nor
  // cancelled. Work put off by a timer waits as surely as a sleeping thread does.
  size_t waiting() const EXCLUDES(mu_);
  // Blocks, in real time up to `limit`, until at least n things wait on this clock (waiting());
  // a test calls it before advance() when something must already be waiting.
  bool awaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10))
      EXCLUDES(mu_);
  // Blocks, in real time up to `limit`, until nothing waits on this clock; false if something
  // still does then.
  bool awaitNoWaiters(std::chrono::milliseconds limit = std::chrono::seconds(10)) EXCLUDES(mu_);
  // Blocks, in real time up to `limit`, until every thread whose time has come has left its
  // wait (it runs on, or waits again for a later time); false if one still hasn't. A test that
  // advances in a loop calls it after each step, so a woken thread that the scheduler hasn't
  // run yet doesn't pass for one still waiting. (A timer's work is started by advance() itself;
  // whatever task it starts runs on its own.)
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) EXCLUDES(mu_);

 private:
  struct Timer {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Waiter {
    SteadyTime t;
    CondVar* cv;
    Mutex* mu;
    int waking = 0;  // advance() is notifying it; it must stay registered until then
  };
  // Notifies every waiter whose time has come.
  void wakeDue() EXCLUDES(mu_);
  size_t waitingLocked() const REQUIRES(mu_);
  // Waits on changed_ until done() holds or the real time `until` passes. Cancelled timers
  // don't notify, so the wait looks again every few milliseconds.
  template <typename Done>
  bool awaitLocked(std::chrono::steady_clock::time_point until, Done done) REQUIRES(mu_);

  mutable Mutex mu_;
  mutable CondVar changed_;  // a waiter came or went, or a wake-up ended
  SteadyTime steady_ GUARDED_BY(mu_);
  std::chrono::milliseconds wallOffset_ GUARDED_BY(mu_);  // wall time minus steady time
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<std::pair<SteadyTime, uint64_t>, Timer> timers_ GUARDED_BY(mu_);
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);
};

}  // namespace mx::test
