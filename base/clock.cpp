/*
 * Implements the real clock by passing time reads to the standard clocks and timers to the shared
 * TimerQueue.
 */
#include "base/clock.h"

#include "base/timer.h"

namespace mx {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime now() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<void> at(SteadyTime t, std::function<void()> fn) override {
    return TimerQueue::shared().at(t, std::move(fn));
  }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    TimerQueue::shared().after(delay, std::move(fn));
  }
  bool waitUntil(CondVar& cv, Mutex& mu, SteadyTime t) override REQUIRES(mu) {
    // Reads the time again when the condition variable reports false, so this returns false only
    // once t has passed.
    return cv.waitUntil(mu, t) || std::chrono::steady_clock::now() < t;
  }
};

}  // namespace

Clock& Clock::real() {
  static RealClock c;
  return c;
}

}  // namespace mx
