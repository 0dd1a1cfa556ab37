#include "clients/sandbox/live.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "base/wait.h"
#include "clients/sandbox/codec.h"
#include "clients/sandbox/lines.h"

namespace mx::sandbox {
namespace {

using nlohmann::json;

constexpr size_t kMaxFrame = 64u << 20;
constexpr size_t kMaxErrorBody = 64u << 10;

// Cancels a context when no byte has arrived for `idle` on the context's clock.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  IdleWatch(ContextPtr ctx, std::chrono::milliseconds idle)
      : ctx_(std::move(ctx)), clock_(ctx_->clock()), idle_(idle) {
    touch();
  }
  void begin() { arm(clock_.steadyNow() + idle_); }
  void touch() { last_.store(clock_.steadyNow().time_since_epoch().count()); }
  bool fired() const { return fired_.load(); }
  void stop() EXCLUDES(mu_) {
    MutexLock l(mu_);
    stopped_ = true;
    timer_.reset();
  }

 private:
  void arm(SteadyTime t) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (stopped_) return;
    timer_ = clock_.at(t, [w = weak_from_this()] {
      if (auto self = w.lock()) self->check();
    });
  }
  void check() {
    SteadyTime last{SteadyTime::duration(last_.load())};
    if (clock_.steadyNow() - last >= idle_) {
      fired_ = true;
      ctx_->cancel();
    } else {
      arm(last + idle_);
    }
  }

  const ContextPtr ctx_;
  Clock& clock_;
  const std::chrono::milliseconds idle_;
  std::atomic<SteadyTime::rep> last_{0};
  std::atomic<bool> fired_{false};
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::shared_ptr<void> timer_ GUARDED_BY(mu_);
};

// Errors after which reconnecting may help.
bool transient(const Error& e) {
  if (is(e, ErrKind::kNetwork) || is(e, ErrKind::kDeadline) || is(e, ErrKind::kRateLimited) ||
      is(e, ErrKind::kBadResponse)) {
    return true;
  }
  if (const Error* h = find(e, ErrKind::kHttpStatus)) {
    return h->code() >= 500 || h->code() == 408 || h->code() == 429;
  }
  return false;
}

}  // namespace

struct LiveConnection::State {
  // kSnapshot: the service can't resume from the cursor.
  enum class End { kCancelled, kTransient, kPermanent, kSnapshot };
  struct Outcome {
    End end = End::kCancelled;
    Error err;
    bool hadHello = false;
  };

  LiveSource src;
  LiveSink sink;
  LiveOptions opt;
  Logger log;
  ContextPtr ctx;  // set before the task starts, constant afterwards
  // The cursor of the last frame handed over (or of the stream's hello): a new stream resumes
  // after it. Used by the connection task only.
  std::string resume;

  Mutex mu;
  CondVar cv;
  bool up GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;

  void setUp(bool v) EXCLUDES(mu) {
    MutexLock l(mu);
    up = v;
    cv.notifyAll();
  }
  // The task: loop() until it ends, then marks the connection ended, even when loop() threw.
  void run();
  void loop();
  Outcome streamOnce(bool& everConnected);
  void takeCursor(const json& frame) {
    auto c = frame.find(src.cursorKey);
    if (c == frame.end()) return;
    if (c->is_string()) {
      resume = c->get<std::string>();
    } else if (c->is_number_unsigned()) {
      resume = std::to_string(c->get<uint64_t>());
    } else {
      return;
    }
    if (src.onCursor) src.onCursor(resume);
  }
};

LiveConnection::State::Outcome LiveConnection::State::streamOnce(bool& everConnected) {
  auto attempt = Context::withCancel(ctx);
  auto watch = std::make_shared<IdleWatch>(attempt, opt.idleTimeout);
  watch->begin();

  bool hello = false;
  // Complete lines are frames; a stream that starts with anything but hello or error is no
  // stream of frames but an error answer, kept whole for its status to decide at the end.
  LineSplitter lines(kMaxFrame, kMaxErrorBody);
  std::optional<Error> permanent, malformed;

  auto frame = [&](std::string_view line) -> LineSplitter::Take {
    using Take = LineSplitter::Take;
    json j = json::parse(line, nullptr, false);
    std::string type;
    if (!j.is_discarded() && j.is_object()) {
      if (auto t = j.find("type"); t != j.end() && t->is_string()) type = t->get<std::string>();
    }
    if (!hello && type != "hello" && type != "error") return Take::kWhole;
    if (type == "hello") {
      if (hello) return Take::kNext;
      hello = true;
      setUp(true);
      takeCursor(j);
      sink.connected(ctx, everConnected);
      everConnected = true;
      return Take::kNext;
    }
    if (type == "error") {
      auto e = j.find("error");
      permanent = e == j.end()     ? Error("live connection ended by the service")
                  : src.frameError ? src.frameError(*e)
                                   : serviceError(*e);
      return Take::kStop;
    }
    if (type.empty()) {
      log.warn("live frame skipped", {{"error", "not a frame object"}});
      return Take::kNext;
    }
    if (type == "ping") return Take::kNext;
    // A frame that can't be read is passed over, not the stream: reconnecting would only bring
    // the same frame again. Its cursor is taken first for the same reason.
    takeCursor(j);
    sink.frame(ctx, j);
    return Take::kNext;
  };
  // A frame whose decoding or handling fails is passed over like a malformed one.
  auto guarded = [&](std::string_view line) -> LineSplitter::Take {
    try {
      return frame(line);
    } catch (const std::exception& e) {
      log.warn("live frame skipped", {{"error", e.what()}});
    } catch (...) {
      log.warn("live frame skipped", {{"error", "unknown failure"}});
    }
    return LineSplitter::Take::kNext;
  };

  auto consume = [&](std::string_view d) -> bool {
    watch->touch();
    switch (lines.feed(d, guarded)) {
      case LineSplitter::Fed::kMore:
        return true;
      case LineSplitter::Fed::kLineTooLong:
        malformed = Error("live frame too large", ErrKind::kBadResponse);
        return false;
      case LineSplitter::Fed::kStopped:
      case LineSplitter::Fed::kWholeTooLong:  // the answer so far decides
        return false;
    }
    return false;
  };
  // Runs inside libcurl's write callback, which no exception may cross: the last guard, for a
  // failure outside any one frame.
  auto onData = [&](std::string_view d) -> bool {
    try {
      return consume(d);
    } catch (const std::exception& e) {
      malformed = Error(std::string("live frame failed: ") + e.what(), ErrKind::kBadResponse);
    } catch (...) {
      malformed = Error("live frame failed", ErrKind::kBadResponse);
    }
    return false;
  };

  HttpRequest req = src.request(resume);
  auto r = src.http->stream(attempt, req, onData);
  watch->stop();

  Outcome o;
  o.hadHello = hello;
  if (permanent) {
    o.end = End::kPermanent;
    o.err = *permanent;
  } else if (ctx->done()) {
    o.end = End::kCancelled;
  } else if (malformed) {
    o.end = End::kTransient;
    o.err = *malformed;
  } else if (watch->fired()) {
    o.end = End::kTransient;
    o.err = Error("live connection silent for " + std::to_string(opt.idleTimeout.count()) + " ms",
                  ErrKind::kNetwork);
  } else if (!r.ok()) {
    o.end = End::kTransient;
    o.err = r.error();
  } else if (!hello) {
    auto a = src.refusal ? src.refusal(*r, lines.rest()) : decodeAnswer(*r, lines.rest());
    o.err = a.ok() ? Error("live connection answered no frames", ErrKind::kBadResponse) : a.error();
    o.end = is(o.err, ErrKind::kSnapshotNeeded) ? End::kSnapshot
            : transient(o.err)                  ? End::kTransient
                                                : End::kPermanent;
  } else if (!lines.rest().empty()) {
    o.end = End::kTransient;
    o.err = Error("live stream ended inside a frame", ErrKind::kBadResponse);
  } else {
    o.end = End::kTransient;
    o.err = Error("live connection closed by the service", ErrKind::kNetwork);
  }
  return o;
}

void LiveConnection::State::run() {
  try {
    loop();
  } catch (const std::exception& e) {
    log.error("live connection task failed", {{"error", e.what()}});
  } catch (...) {
    log.error("live connection task failed");
  }
  MutexLock l(mu);
  up = false;
  ended = true;
  cv.notifyAll();
}

void LiveConnection::State::loop() {
  bool everConnected = false;
  bool reported = false;  // a Disconnected event was sent for the current outage
  int failures = 0;
  resume = src.startCursor;
  while (!ctx->done()) {
    Outcome o = streamOnce(everConnected);
    setUp(false);
    if (o.end == End::kCancelled || ctx->done()) break;
    // Asked afresh, the service has no cursor to refuse: a refusal then is a fault like any.
    if (o.end == End::kSnapshot && resume.empty()) o.end = End::kTransient;
    if (o.end == End::kSnapshot) {
      // What happened since the cursor is lost to the stream: the owner fetches it, and the
      // stream starts again from now, at once.
      log.info("live cursor too old, starting afresh", {{"cursor", resume}});
      resume.clear();
      sink.snapshotNeeded(ctx);
      continue;
    }
    if (sink.failed) {
      if (o.hadHello) failures = 0;
      log.info("live connection lost", {{"error", o.err.text()}});
      if (!sink.failed(ctx, o.err)) break;
    } else if (o.end == End::kPermanent) {
      log.warn("live connection ended", {{"error", o.err.text()}});
      sink.permanent(ctx, o.err);
      break;
    } else {
      if (o.hadHello) {
        reported = false;
        failures = 0;
      }
      log.info("live connection lost, reconnecting", {{"error", o.err.text()}});
      if (!reported) {
        reported = true;
        sink.disconnected(ctx);
      }
    }
    auto delay = opt.reconnectMin * (int64_t{1} << std::min(failures, 16));
    delay = std::min(delay, opt.reconnectMax);
    ++failures;
    if (!ctx->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(delay))) break;
  }
}

LiveConnection::LiveConnection(LiveSource src, LiveSink sink, LiveOptions opt, Logger log)
    : st_(std::make_shared<State>()) {
  st_->src = std::move(src);
  st_->sink = std::move(sink);
  st_->opt = opt;
  st_->log = std::move(log);
}

LiveConnection::~LiveConnection() {
  if (!thread_.joinable()) return;
  st_->ctx->cancel();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last owner let go from inside the handler: the task ends on its own once the handler
    // returns, touching only the state it shares; the process's task group joins it.
    retireThread(std::move(thread_));
  } else {
    thread_.join();
  }
}

void LiveConnection::start(const ContextPtr& ctx) {
  st_->ctx = Context::withCancel(ctx);
  thread_ = std::thread([st = st_] { st->run(); });
}

bool LiveConnection::stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return true;
  st_->ctx->cancel();
  if (thread_.get_id() == std::this_thread::get_id()) return false;  // from inside the handler
  State& st = *st_;
  // ready() runs under st.mu (waitFor holds it).
  if (!waitFor(st_, st.mu, st.cv, nullptr, wait,
               [&st]() NO_THREAD_SAFETY_ANALYSIS { return st.ended; })) {
    return false;
  }
  thread_.join();
  return true;
}

bool LiveConnection::up() const {
  MutexLock l(st_->mu);
  return st_->up;
}

bool LiveConnection::ended() const {
  MutexLock l(st_->mu);
  return st_->ended;
}

bool LiveConnection::waitUp(const ContextPtr& ctx, std::chrono::milliseconds timeout) {
  State& st = *st_;
  bool up = false;
  // ready() runs under st.mu (waitFor holds it).
  waitFor(st_, st.mu, st.cv, ctx, timeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
    up = st.up;
    return st.up || st.ended;
  });
  return up;
}

bool LiveHolder::start(LiveSource src, LiveSink sink, LiveOptions opt, Logger log,
                       const ContextPtr& ctx) {
  MutexLock l(mu_);
  if (live_ && !live_->ended()) return false;
  if (live_) retired_.push_back(std::move(live_));
  live_ = std::make_shared<LiveConnection>(std::move(src), std::move(sink), opt, std::move(log));
  live_->start(ctx);
  return true;
}

std::shared_ptr<LiveConnection> LiveHolder::current() const {
  MutexLock l(mu_);
  return live_;
}

void LiveHolder::stop(std::chrono::milliseconds wait) {
  std::shared_ptr<LiveConnection> live;
  {
    MutexLock l(mu_);
    live = std::move(live_);
  }
  if (!live || live->stop(wait)) return;
  MutexLock l(mu_);
  retired_.push_back(std::move(live));
}

void LiveHolder::endAll() {
  std::vector<std::shared_ptr<LiveConnection>> all;
  {
    MutexLock l(mu_);
    if (live_) all.push_back(std::move(live_));
    for (auto& r : retired_) all.push_back(std::move(r));
    retired_.clear();
  }
  all.clear();  // each cancels and joins its task
}

}  // namespace mx::sandbox
