#include "sandbox/server/live_streams.h"

#include <string>
#include <vector>

#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {
constexpr const char* kPingFrame = "{\"type\":\"ping\"}\n";
}  // namespace

LiveStreams::LiveStreams(World& w, std::chrono::milliseconds ping)
    : w_(w), ping_(ping), dispatcher_([this] { dispatch(); }) {}

LiveStreams::~LiveStreams() { stop(); }

void LiveStreams::add(std::shared_ptr<LiveConn> conn, std::shared_ptr<http::Exchange> stream) {
  {
    MutexLock l(mu_);
    if (!stopping_) {
      Stream& s = streams_[conn->id];
      s.conn = std::move(conn);
      s.out = std::move(stream);
      s.lastWrite = std::chrono::steady_clock::now();
      s.ready = true;  // the hello frame
      cv_.notifyAll();
      return;
    }
  }
  end(conn, stream);
}

void LiveStreams::wake(uint64_t connId) {
  MutexLock l(mu_);
  auto it = streams_.find(connId);
  if (it == streams_.end()) return;
  it->second.ready = true;
  cv_.notifyAll();
}

void LiveStreams::dispatch() {
  MutexLock l(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + ping_;
    for (auto& [id, s] : streams_) {
      if (s.busy) continue;
      auto pingAt = s.lastWrite + ping_;
      if (s.ready || pingAt <= now) {
        s.busy = true;
        writers_.spawn([this, id = id] { write(id); });
      } else if (pingAt < next) {
        next = pingAt;
      }
    }
    cv_.waitUntil(mu_, next);
  }
}

// One writer pass: everything queued, or a ping when the stream has been quiet; ends the
// stream when the connection's end state says so or the client is gone.
void LiveStreams::write(uint64_t id) {
  std::shared_ptr<LiveConn> conn;
  std::shared_ptr<http::Exchange> out;
  bool quiet = false;
  {
    MutexLock l(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& s = it->second;
    s.ready = false;
    conn = s.conn;
    out = s.out;
    quiet = std::chrono::steady_clock::now() - s.lastWrite >= ping_;
  }
  std::vector<std::string> frames;
  LiveConn::End state = w_.takeFrames(conn, 0, frames);
  if (frames.empty() && state == LiveConn::End::kNone && quiet) frames.push_back(kPingFrame);
  bool written = true;
  for (auto& f : frames) {
    if (!(written = out->write(std::move(f)))) break;
  }
  {
    MutexLock l(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // stop() took it
    Stream& s = it->second;
    if (written && state == LiveConn::End::kNone) {
      if (!frames.empty()) s.lastWrite = std::chrono::steady_clock::now();
      s.busy = false;
      cv_.notifyAll();  // the dispatcher looks again (more may have come meanwhile)
      return;
    }
    streams_.erase(it);
  }
  // A dropped connection ends like a closed one: this server cannot break a stream off
  // mid-way, and clients take either end as a reason to reconnect.
  end(conn, out);
}

void LiveStreams::end(const std::shared_ptr<LiveConn>& conn,
                      const std::shared_ptr<http::Exchange>& out) {
  out->finish();
  w_.closeLive(conn);
}

void LiveStreams::stop() {
  {
    MutexLock l(mu_);
    if (stopping_ && !dispatcher_.joinable()) return;
    stopping_ = true;
    cv_.notifyAll();
  }
  if (dispatcher_.joinable()) dispatcher_.join();
  writers_.joinAll();
  std::map<uint64_t, Stream> left;
  {
    MutexLock l(mu_);
    left.swap(streams_);
  }
  for (auto& [id, s] : left) end(s.conn, s.out);
}

}  // namespace mx::sandbox
