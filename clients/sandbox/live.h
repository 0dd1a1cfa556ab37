// The live connection of the sandbox client: one task that keeps a newline-delimited JSON
// stream open, hands its frames to the event handler in order, notices drops (stream end,
// broken transfer, silence) and reconnects with back-off until cancelled or ended for good.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clients/messenger.h"

namespace mx::sandbox {

// The installed event handler. set() waits for a running call of the old handler, unless it is
// called from inside that call.
class HandlerSlot {
 public:
  void set(MetaEventHandler h) EXCLUDES(callMu_, mu_);
  void call(const ContextPtr& ctx, const MetaEvent& ev) EXCLUDES(callMu_, mu_);

 private:
  Mutex callMu_;  // held for the duration of a call
  Mutex mu_;      // taken after callMu_
  MetaEventHandler handler_ GUARDED_BY(mu_);
};

struct LiveOptions {
  std::chrono::milliseconds idleTimeout{15'000};  // no byte for this long: the stream is dead
  std::chrono::milliseconds reconnectMin{250};
  std::chrono::milliseconds reconnectMax{30'000};
};

// What a live stream needs from the client that owns it.
struct LiveSource {
  std::shared_ptr<HttpClient> http;
  // The stream request with current cookies, resuming after `cursor` (empty: from now).
  std::function<HttpRequest(const std::string& cursor)> request;
  std::function<void(const std::string& cursor)> onCursor;
  // Where the first stream resumes: the cursor of the snapshot the client loaded, so that the
  // changes made between the snapshot and the stream are not lost.
  std::string startCursor;
};

class LiveConnection {
 public:
  LiveConnection(LiveSource src, std::shared_ptr<HandlerSlot> handler, LiveOptions opt, Logger log);
  ~LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  // Starts the task; the connection's context derives from ctx.
  void start(const ContextPtr& ctx);
  // Cancels the task and waits for it up to `wait`; true when it has ended.
  bool stop(std::chrono::milliseconds wait);
  // True once a stream is up (its hello arrived) until it drops.
  bool up() const;
  // True once the task has ended (cancelled or a permanent error).
  bool ended() const;
  // Waits until up; false on time-out or when ctx ends first.
  bool waitUp(const ContextPtr& ctx, std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace mx::sandbox
