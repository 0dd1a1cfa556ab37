// Writes the open live streams: the frames the world queues for a connection, and a ping
// frame after each quiet spell. A stream costs no thread while it waits; a short task writes
// whatever is ready (one per stream at a time, so a client that stops reading holds up only
// its own stream).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "base/http_server.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "sandbox/server/model.h"

namespace mx::sandbox {

class World;

class LiveStreams {
 public:
  LiveStreams(World& w, std::chrono::milliseconds ping);
  // Stops; see stop().
  ~LiveStreams();
  LiveStreams(const LiveStreams&) = delete;
  LiveStreams& operator=(const LiveStreams&) = delete;

  // Takes over a started stream: writes conn's frames to it until either side ends it.
  void add(std::shared_ptr<LiveConn> conn, std::shared_ptr<http::Exchange> stream) EXCLUDES(mu_);
  // The world queued frames or an end state for the connection (called under the world's
  // lock, so it only marks the stream).
  void wake(uint64_t connId) EXCLUDES(mu_);
  // Ends every stream and waits for the writers. Later add() calls end their stream at once.
  void stop() EXCLUDES(mu_);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Stream {
    std::shared_ptr<LiveConn> conn;
    std::shared_ptr<http::Exchange> out;
    SteadyTime lastWrite;
    bool ready = false;  // frames or an end state may be waiting
    bool busy = false;   // a writer task has it
  };

  void dispatch() EXCLUDES(mu_);  // the one thread that starts writers
  void write(uint64_t id) EXCLUDES(mu_);
  void end(const std::shared_ptr<LiveConn>& conn, const std::shared_ptr<http::Exchange>& out);

  World& w_;
  const std::chrono::milliseconds ping_;
  Mutex mu_;
  CondVar cv_;
  std::map<uint64_t, Stream> streams_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  TaskGroup writers_;
  std::thread dispatcher_;
};

}  // namespace mx::sandbox
