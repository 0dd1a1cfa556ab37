// The one "wait until done, the context ends or the time-out passes" loop.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"

namespace mx {

// Blocks until ready() holds, ctx ends, or `timeout` passes on ctx's clock (the real clock
// without a ctx); returns ready()'s last value. ready() runs with mu held; whoever makes it
// true notifies cv under mu. `owner` keeps mu and cv alive for the context callback that wakes
// the wait, which may still run after the wait has returned.
template <class Ready>
bool waitFor(std::shared_ptr<const void> owner, Mutex& mu, CondVar& cv, const ContextPtr& ctx,
             std::chrono::milliseconds timeout, Ready ready) EXCLUDES(mu) {
  Clock& clock = ctx ? ctx->clock() : Clock::real();
  const SteadyTime until = clock.steadyNow() + timeout;
  uint64_t callback = 0;
  if (ctx) {
    // Registered before taking mu: an ended context runs the callback at once.
    callback = ctx->onDone([owner, &mu, &cv] {
      MutexLock l(mu);
      cv.notifyAll();
    });
  }
  bool ok = false;
  {
    MutexLock l(mu);
    while (!(ok = ready()) && !(ctx && ctx->done())) {
      if (!clock.waitUntil(cv, mu, until)) {
        ok = ready();
        break;
      }
    }
  }
  if (callback) ctx->removeCallback(callback);
  return ok;
}

}  // namespace mx
