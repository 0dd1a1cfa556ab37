// Live streams: opening and closing them, pushing changes onto them, the control API's ways of
// disturbing them, and the channels another side of the sandbox streams on.
#include <charconv>
#include <chrono>
#include <string_view>

#include "base/wait.h"
#include "sandbox/server/world.h"

namespace mx::sandbox {

// Keeps the open streams and, per user, a bounded log of table changes, all under mu_. pushLocked
// gives a change the user's next sequence number, queues its line on the matching streams and logs
// it; openLive replays from that log what a returning cursor missed, and takeFrames drains a
// stream's queue. Ordinary streams are picked by device 0, channels by the number given, and
// channel lines are neither numbered nor logged. Ending a stream only marks it: it stays in live_
// until closeLive.
void World::setLiveListener(std::function<void(uint64_t)> fn) {
  MutexLock l(mu_);
  liveListener_ = std::move(fn);
}

// The listener runs with mu_ held, so it should not call World methods that take the lock
// themselves.
void World::liveChangedLocked(const LiveConn& c) {
  if (liveListener_) liveListener_(c.id);
}

// Uses up a number without logging a frame for it, so the logged numbers can have gaps; replay
// only asks for numbers greater than the cursor.
std::string World::cursorLocked(int64_t user) { return "sb:" + std::to_string(++syncSeq_[user]); }

// Needs mu_ held. The table is rendered per user because rows can differ by recipient, and an
// empty table uses no sequence number.
void World::pushLocked(const std::vector<int64_t>& users, const std::string& exceptClient,
                       const RenderFor& render) {
  std::set<int64_t> done;
  for (int64_t u : users) {
    // A user listed twice would otherwise get the same change under two numbers.
    if (!done.insert(u).second) continue;
    // Rendered and logged whether or not a stream is open: a client reconnecting asks for what
    // it missed meanwhile.
    json table = render(u);
    if (table.empty()) continue;
    uint64_t seq = ++syncSeq_[u];
    json frame = {
        {"type", "table"}, {"cursor", "sb:" + std::to_string(seq)}, {"table", std::move(table)}};
    std::string line = frame.dump() + "\n";
    for (auto& [id, c] : live_) {
      if (c->user == u && c->device == 0 && (exceptClient.empty() || c->clientId != exceptClient)) {
        c->frames.push_back(line);
        liveChangedLocked(*c);
      }
    }
    auto& log = liveLog_[u];
    // The origin is kept with the line so that a replay leaves out the same client as the live
    // push did.
    log.push_back({seq, exceptClient, std::move(line)});
    while (log.size() > liveLogSize_) {
      // The floor is the highest number dropped. With room for 3 frames, logging frame 4 drops
      // frame 1 and sets the floor to 1: cursor sb:1 can still replay 2 to 4, while sb:0 is
      // refused.
      liveFloor_[u] = log.front().seq;
      log.pop_front();
    }
  }
  cv_.notifyAll();
}

// Returns null when the cursor cannot be served. An empty cursor starts at the present and replays
// nothing.
std::shared_ptr<LiveConn> World::openLive(int64_t user, const std::string& clientId,
                                          const std::string& cursor) {
  MutexLock l(mu_);
  const uint64_t now = syncSeq_[user];
  uint64_t from = now;
  if (!cursor.empty()) {
    constexpr std::string_view kPrefix = "sb:";
    std::string_view digits(cursor);
    if (digits.substr(0, kPrefix.size()) != kPrefix) return nullptr;
    digits.remove_prefix(kPrefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), from);
    // Checking the end of the parse refuses trailing characters such as "sb:12x"; a number too
    // large for 64 bits fails through ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return nullptr;
    // From the future, or from before what the log still holds.
    if (from > now || from < liveFloor_[user]) return nullptr;
  }
  auto c = std::make_shared<LiveConn>();
  c->id = nextLive_++;
  c->user = user;
  c->clientId = clientId;
  // The hello repeats the starting point, not the newest number, because the missed frames that
  // follow carry their own cursors.
  json hello = {{"type", "hello"}, {"cursor", "sb:" + std::to_string(from)}};
  c->frames.push_back(hello.dump() + "\n");
  if (auto log = liveLog_.find(user); log != liveLog_.end()) {
    for (const auto& f : log->second) {
      if (f.seq > from && (f.origin.empty() || f.origin != clientId)) c->frames.push_back(f.line);
    }
  }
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
  // The lock is taken again after the wait, so the state is read afresh; after a timeout the queue
  // may be empty and out gains nothing.
  MutexLock l(mu_);
  while (!c->frames.empty()) {
    out.push_back(std::move(c->frames.front()));
    c->frames.pop_front();
  }
  // Frames queued before an ending are handed over together with it, so the error line from
  // dropLive still reaches the reader.
  return stopping_ ? LiveConn::End::kClose : c->end;
}

// A permanent drop queues the error and closes; the other kind ends the stream without a word.
// Streams already ending are skipped and not counted.
int World::dropLive(int64_t user, bool permanent, const json& error) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user != user || c->device != 0 || c->end != LiveConn::End::kNone) continue;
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

// The line gets no sequence number and is not logged, so a reconnecting client will not see it
// again.
int World::pushRaw(int64_t user, const std::string& line) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user == user && c->device == 0 && c->end == LiveConn::End::kNone) {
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
  for (const auto& [id, c] : live_) {
    n += (c->user == user && c->device == 0 && c->end == LiveConn::End::kNone);
  }
  return n;
}

std::shared_ptr<LiveConn> World::openChannel(int64_t user, int32_t channel,
                                             const std::string& clientId, std::string first) {
  MutexLock l(mu_);
  auto c = std::make_shared<LiveConn>();
  c->id = nextLive_++;
  c->user = user;
  c->device = channel;
  c->clientId = clientId;
  // Queued before the stream enters live_, so it comes ahead of anything pushChannel adds. Like
  // the lines there, it must bring its own newline.
  c->frames.push_back(std::move(first));
  live_[c->id] = c;
  return c;
}

int World::pushChannel(int64_t user, int32_t channel, const std::string& exceptClient,
                       const std::string& line) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user != user || c->device != channel || c->end != LiveConn::End::kNone) continue;
    if (!exceptClient.empty() && c->clientId == exceptClient) continue;
    c->frames.push_back(line);
    liveChangedLocked(*c);
    ++n;
  }
  cv_.notifyAll();
  return n;
}

int World::endChannel(int64_t user, int32_t channel, LiveConn::End end) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user != user || c->device != channel || c->end != LiveConn::End::kNone) continue;
    c->end = end;
    liveChangedLocked(*c);
    ++n;
  }
  cv_.notifyAll();
  return n;
}

int World::channelCount(int64_t user, int32_t channel) const {
  MutexLock l(mu_);
  int n = 0;
  for (const auto& [id, c] : live_) {
    n += c->user == user && c->device == channel && c->end == LiveConn::End::kNone;
  }
  return n;
}

}  // namespace mx::sandbox
