// The world's time, its overview for the control API, and shutdown.
#include "sandbox/server/world.h"

#include <algorithm>
#include <chrono>

namespace mx::sandbox {
namespace {

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

World::World(int64_t nowMs, std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
  MutexLock l(mu_);
  lastMs_ = nowMs;
}

int64_t World::nowLocked() {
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
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uint64_t wake = ctx->onDone([this] {
    MutexLock l(mu_);
    cv_.notifyAll();
  });
  bool slept = false;
  {
    MutexLock l(mu_);
    while (!stopping_ && !ctx->done() && std::chrono::steady_clock::now() < until) {
      cv_.waitUntil(mu_, until);
    }
    slept = !stopping_ && !ctx->done();
  }
  ctx->removeCallback(wake);
  return slept;
}

void World::shutdown() {
  MutexLock l(mu_);
  stopping_ = true;
  for (const auto& [id, c] : live_) liveChangedLocked(*c);  // their streams end now
  cv_.notifyAll();
}

}  // namespace mx::sandbox
