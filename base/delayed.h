// A function put off until a time on a context's clock, with no thread waiting for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"

namespace mx {

// Runs once: when its time comes (on the clock's timer thread) or when run early (on the
// caller's thread), whichever is first, and never once its context has ended; that end drops
// the function, and what it holds, at once. The function runs under the object's lock, so a
// context end on another thread waits for a run under way: once the context's cancel()
// returns, the function neither runs nor is running. It must therefore be short (hand the work
// on, to a task) and must not end its own context.
class Delayed : public std::enable_shared_from_this<Delayed> {
 public:
  // fn's argument: true when it runs early, false when its time came.
  static std::shared_ptr<Delayed> arm(const ContextPtr& ctx, std::chrono::milliseconds wait,
                                      std::function<void(bool early)> fn);
  // Runs the function now, unless it ran or was dropped already.
  void runNow() EXCLUDES(mu_) { fire(true); }

  Delayed(const Delayed&) = delete;
  Delayed& operator=(const Delayed&) = delete;

 private:
  Delayed() = default;
  void fire(bool early) EXCLUDES(mu_);
  void drop() EXCLUDES(mu_);

  Mutex mu_;
  std::function<void(bool)> fn_ GUARDED_BY(mu_);
  std::shared_ptr<void> timer_ GUARDED_BY(mu_);
  std::weak_ptr<Context> ctx_ GUARDED_BY(mu_);
  uint64_t endCallback_ GUARDED_BY(mu_) = 0;
};

}  // namespace mx
