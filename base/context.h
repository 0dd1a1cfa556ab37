// Cancellable contexts with optional deadlines, derived from parents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace mx {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A fresh root context on the real clock (or the given one): never done until cancelled.
  // Children use their root's clock for deadlines and waits.
  static ContextPtr background();
  static ContextPtr background(Clock& clock);
  // A child that is done when the parent is, or when cancelled itself.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that is also done once `timeout` has passed.
  static ContextPtr withTimeout(const ContextPtr& parent, std::chrono::milliseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() EXCLUDES(mu_);
  bool done() const EXCLUDES(mu_);
  // Cancelled or deadline error once done; an empty error otherwise.
  Error err() const EXCLUDES(mu_);
  std::optional<SteadyTime> deadline() const { return deadline_; }
  Clock& clock() const { return clock_; }

  // Waits for d; false when the context ended first.
  bool sleep(std::chrono::milliseconds d) EXCLUDES(mu_);
  // Blocks until done.
  void wait() EXCLUDES(mu_);

  // Runs fn once when the context ends (at once if it already has). Returns an id for
  // removeCallback. fn must not call back into this context's callback functions.
  uint64_t onDone(std::function<void()> fn) EXCLUDES(mu_);
  void removeCallback(uint64_t id) EXCLUDES(mu_);

 private:
  enum class End { kNone, kCancelled, kDeadline };
  Context(Clock& clock, std::optional<SteadyTime> deadline) : clock_(clock), deadline_(deadline) {}
  // Ends this context when the parent ends.
  void linkTo(const ContextPtr& parent);
  void finish(End why) EXCLUDES(mu_);
  bool expiredLocked() const REQUIRES(mu_);

  Clock& clock_;
  const std::optional<SteadyTime> deadline_;
  ContextPtr parent_;  // kept alive: its end must still reach this child
  uint64_t parentCallback_ = 0;

  mutable Mutex mu_;
  mutable CondVar cv_;
  End end_ GUARDED_BY(mu_) = End::kNone;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  // Deadline contexts need a watcher to run callbacks when time runs out.
  std::shared_ptr<void> deadlineWatch_;
};

}  // namespace mx
