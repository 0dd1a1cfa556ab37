// The live connections of the sandbox clients: one task that keeps a newline-delimited JSON
// stream open, hands its frames to a sink in order, notices drops (stream end, broken transfer,
// silence) and reconnects with back-off until cancelled or ended for good. The Messenger stream
// and the secure device stream differ only in their sinks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clients/messenger.h"

namespace mx::sandbox {

// The slot a handler in a call is running from, on this thread; null outside calls.
inline thread_local const void* tCallingSlot = nullptr;

// An installed event handler. set() waits for a running call of the old handler, unless it is
// called from inside that call.
template <class... Args>
class CallSlot {
 public:
  using Fn = std::function<void(Args...)>;
  void set(Fn h) EXCLUDES(callMu_, mu_) {
    if (tCallingSlot == this) {
      MutexLock l(mu_);
      handler_ = std::move(h);
      return;
    }
    MutexLock c(callMu_);
    MutexLock l(mu_);
    handler_ = std::move(h);
  }
  // A call made from inside the handler (a request it makes reports an event) runs at once.
  void call(Args... args) EXCLUDES(callMu_, mu_) {
    if (tCallingSlot == this) return run(args...);
    MutexLock c(callMu_);
    run(args...);
  }

 private:
  void run(Args... args) EXCLUDES(mu_) {
    Fn h;
    {
      MutexLock l(mu_);
      h = handler_;
    }
    if (!h) return;
    struct Calling {  // restored however the handler returns
      explicit Calling(const void* s) : prev(tCallingSlot) { tCallingSlot = s; }
      ~Calling() { tCallingSlot = prev; }
      const void* prev;
    } calling(this);
    h(args...);
  }

  Mutex callMu_;  // held for the duration of a call
  Mutex mu_;      // taken after callMu_
  Fn handler_ GUARDED_BY(mu_);
};

using HandlerSlot = CallSlot<const ContextPtr&, const MetaEvent&>;

// Where a stream's frames and changes of state go; each gets the connection's context. A frame
// callback that throws skips that frame (logged).
struct LiveSink {
  std::function<void(const ContextPtr&, bool again)> connected;  // a hello: first or later
  // Every frame but hello, error and ping, in order.
  std::function<void(const ContextPtr&, const nlohmann::json&)> frame;
  std::function<void(const ContextPtr&)> disconnected;  // once per outage
  std::function<void(const ContextPtr&, const Error&)> permanent;
  std::function<void(const ContextPtr&)> snapshotNeeded;
  // When set, takes the place of disconnected and permanent: every failed or ended stream,
  // with its error, transient or not; false stops the reconnecting.
  std::function<bool(const ContextPtr&, const Error&)> failed;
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
  // The frame member holding a frame's position: a text, or a number taken as its decimal text.
  std::string cursorKey = "cursor";
  // Where the first stream resumes: the cursor of the snapshot the client loaded, so that the
  // changes made between the snapshot and the stream are not lost.
  std::string startCursor;
  // How the service's words are read: an answer that is no stream (a refusal, with its status)
  // and the error object of an error frame. Unset: the Messenger side's decodeAnswer and
  // serviceError.
  std::function<Result<nlohmann::json>(long status, std::string_view body)> refusal;
  std::function<Error(const nlohmann::json& error)> frameError;
};

class LiveConnection {
 public:
  LiveConnection(LiveSource src, LiveSink sink, LiveOptions opt, Logger log);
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

// A client's live connection, with the connections it replaced or gave up waiting for: their
// tasks are joined when the holder goes (or in endAll), never on the way.
class LiveHolder {
 public:
  LiveHolder() = default;
  ~LiveHolder() { endAll(); }
  LiveHolder(const LiveHolder&) = delete;
  LiveHolder& operator=(const LiveHolder&) = delete;

  // Starts a connection from ctx unless one is running: false then, with nothing started. An
  // ended one is kept until the end.
  bool start(LiveSource src, LiveSink sink, LiveOptions opt, Logger log, const ContextPtr& ctx)
      EXCLUDES(mu_);
  // The running or ended connection; null when none was started since the last stop.
  std::shared_ptr<LiveConnection> current() const EXCLUDES(mu_);
  // Cancels the current connection and waits for it up to `wait`; one still running then is
  // kept until the end.
  void stop(std::chrono::milliseconds wait) EXCLUDES(mu_);
  // Cancels every connection and joins each (one ended from inside its own task is handed to
  // the process's task group instead).
  void endAll() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<LiveConnection> live_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<LiveConnection>> retired_ GUARDED_BY(mu_);
};

}  // namespace mx::sandbox
