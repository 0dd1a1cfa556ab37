// The world's time, its overview for the control API, and shutdown.
#include "sandbox/server/world.h"

#include <algorithm>
#include <chrono>

#include "base/wait.h"
#include "clients/e2ee/signal_context.h"

namespace mx::sandbox {
namespace {

// Hands out strictly increasing times, describes people and threads as JSON, and ends waits and
// streams at shutdown. Everything meets at mu_: nowLocked moves lastMs_ forward under it, and
// shutdown sets stopping_ under it before waking the waiters on cv_, so a sleeper in sleepMs sees
// the flag.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

World::World(int64_t nowMs, std::string baseUrl, size_t liveLog)
    : baseUrl_(std::move(baseUrl)), liveLogSize_(liveLog), signal_(e2ee::SignalContext::create()) {
  MutexLock l(mu_);
  // nowMs is a floor: the first time handed out is at least nowMs + 1, even when the real clock is
  // behind it.
  lastMs_ = nowMs;
}

int64_t World::nowLocked() {
  // Two calls within one millisecond still differ: after 1000, a clock still at 1000 gives 1001,
  // and a clock at 5000 gives 5000.
  lastMs_ = std::max(lastMs_ + 1, wallMs());
  return lastMs_;
}

int64_t World::nowMs() {
  MutexLock l(mu_);
  return nowLocked();
}

json World::describe() const {
  MutexLock l(mu_);
  json users = json::array(), threads = json::array();
  for (const auto& [id, p] : people_) {
    std::string header;
    for (const auto& [k, v] : p.cookies) header += (header.empty() ? "" : "; ") + k + "=" + v;
    users.push_back({{"id", id},
                     {"name", p.name},
                     {"avatar", p.avatar},
                     {"platform", platformName(p.platform)},
                     {"cookies", header},
                     {"contacts", p.contacts}});
  }
  for (const auto& [key, t] : threads_) {
    threads.push_back({{"key", key},
                       {"type", t.type},
                       {"name", t.name},
                       {"participants", t.participants},
                       {"messages", t.messages.size()}});
  }
  return {{"users", users}, {"threads", threads}, {"hybrid", hybrid_}};
}

bool World::sleepMs(int64_t ms, const ContextPtr& ctx) {
  // The world outlives every request, so the wake-up needs no owner.
  waitFor(nullptr, mu_, cv_, ctx, std::chrono::milliseconds(ms),
          [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
  MutexLock l(mu_);
  // The answer comes from the flags, so a sleep that ran its full time is also false if shutdown
  // has begun.
  return !stopping_ && !ctx->done();
}

void World::shutdown() {
  MutexLock l(mu_);
  stopping_ = true;
  for (const auto& [id, c] : live_) liveChangedLocked(*c);  // their streams end now
  cv_.notifyAll();
}

}  // namespace mx::sandbox
