// Live streams: opening and closing them, pushing changes onto them, and the control API's
// ways of disturbing them.
#include <chrono>

#include "base/wait.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {

void World::setLiveListener(std::function<void(uint64_t)> fn) {
  MutexLock l(mu_);
  liveListener_ = std::move(fn);
}

void World::liveChangedLocked(const LiveConn& c) {
  if (liveListener_) liveListener_(c.id);
}

std::string World::cursorLocked(int64_t user) { return "sb:" + std::to_string(++syncSeq_[user]); }

void World::pushLocked(const std::vector<int64_t>& users, const std::string& exceptClient,
                       const RenderFor& render) {
  std::set<int64_t> done;
  for (int64_t u : users) {
    if (!done.insert(u).second) continue;
    std::vector<LiveConn*> conns;
    for (auto& [id, c] : live_) {
      if (c->user == u && (exceptClient.empty() || c->clientId != exceptClient)) {
        conns.push_back(c.get());
      }
    }
    if (conns.empty()) continue;
    json table = render(u);
    if (table.empty()) continue;
    json frame = {{"type", "table"}, {"cursor", cursorLocked(u)}, {"table", std::move(table)}};
    std::string line = frame.dump() + "\n";
    for (LiveConn* c : conns) {
      c->frames.push_back(line);
      liveChangedLocked(*c);
    }
  }
  cv_.notifyAll();
}

std::shared_ptr<LiveConn> World::openLive(int64_t user, const std::string& clientId) {
  MutexLock l(mu_);
  auto c = std::make_shared<LiveConn>();
  c->id = nextLive_++;
  c->user = user;
  c->clientId = clientId;
  json hello = {{"type", "hello"}, {"cursor", "sb:" + std::to_string(syncSeq_[user])}};
  c->frames.push_back(hello.dump() + "\n");
  live_[c->id] = c;
  return c;
}

void World::closeLive(const std::shared_ptr<LiveConn>& c) {
  MutexLock l(mu_);
  live_.erase(c->id);
}

LiveConn::End World::takeFrames(const std::shared_ptr<LiveConn>& c, int waitMs,
                                std::vector<std::string>& out) {
  // waitFor holds mu_ while it asks.
  waitFor(nullptr, mu_, cv_, nullptr, std::chrono::milliseconds(waitMs),
          [&]() NO_THREAD_SAFETY_ANALYSIS {
            return !c->frames.empty() || c->end != LiveConn::End::kNone || stopping_;
          });
  MutexLock l(mu_);
  while (!c->frames.empty()) {
    out.push_back(std::move(c->frames.front()));
    c->frames.pop_front();
  }
  return stopping_ ? LiveConn::End::kClose : c->end;
}

int World::dropLive(int64_t user, bool permanent, const json& error) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user != user || c->end != LiveConn::End::kNone) continue;
    if (permanent) {
      c->frames.push_back(json{{"type", "error"}, {"error", error}}.dump() + "\n");
      c->end = LiveConn::End::kClose;
    } else {
      c->end = LiveConn::End::kDrop;
    }
    liveChangedLocked(*c);
    ++n;
  }
  cv_.notifyAll();
  return n;
}

int World::pushRaw(int64_t user, const std::string& line) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user == user && c->end == LiveConn::End::kNone) {
      c->frames.push_back(line + "\n");
      liveChangedLocked(*c);
      ++n;
    }
  }
  cv_.notifyAll();
  return n;
}

int World::liveCount(int64_t user) const {
  MutexLock l(mu_);
  int n = 0;
  for (const auto& [id, c] : live_) n += (c->user == user && c->end == LiveConn::End::kNone);
  return n;
}

}  // namespace mx::sandbox
