/*
 * Builds trees of contexts in which an end travels from parent to child. Cancelling, a passed
 * deadline and a parent's end all go through finish, which records the first reason, wakes waiters
 * and runs the callbacks; children are linked as such callbacks. done and err also compare the
 * deadline with the clock, so they needn't wait for the timer.
 */
#include "base/context.h"

#include <vector>

namespace mx {

ContextPtr Context::background() { return background(Clock::real()); }

ContextPtr Context::background(Clock& clock) {
  return ContextPtr(new Context(clock, std::nullopt));
}

void Context::linkTo(const ContextPtr& parent) {
  if (!parent) return;
  parent_ = parent;
  // The parent's callback holds the child weakly: the child already owns its parent, and a strong
  // reference back would keep both alive until the parent ended.
  std::weak_ptr<Context> weak = shared_from_this();
  parentCallback_ = parent->onDone([weak] {
    if (auto self = weak.lock()) self->finish(End::kCancelled);
  });
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  ContextPtr c(parent ? new Context(parent->clock_, parent->deadline_)
                      : new Context(Clock::real(), std::nullopt));
  c->linkTo(parent);
  return c;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, std::chrono::milliseconds timeout) {
  Clock& clock = parent ? parent->clock_ : Clock::real();
  auto deadline = clock.steadyNow() + timeout;
  // A child never outlives its parent's deadline: with 2 s left on the parent, a timeout of 5 s
  // becomes 2 s.
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  ContextPtr c(new Context(clock, deadline));
  c->linkTo(parent);
  std::weak_ptr<Context> weak = c;
  c->deadlineWatch_ = clock.at(deadline, [weak] {
    if (auto self = weak.lock()) self->finish(End::kDeadline);
  });
  return c;
}

Context::~Context() {
  if (parent_) parent_->removeCallback(parentCallback_);
}

void Context::cancel() { finish(End::kCancelled); }

void Context::finish(End why) {
  // Callbacks are moved out and run after the lock is released. One may drop the last reference to
  // a child, whose destructor calls removeCallback here and needs mu_.
  std::map<uint64_t, std::function<void()>> run;
  {
    MutexLock l(mu_);
    if (end_ != End::kNone) return;
    end_ = why;
    run.swap(callbacks_);
    cv_.notifyAll();
  }
  for (auto& [id, fn] : run) fn();
}

bool Context::expiredLocked() const {
  return end_ != End::kNone || (deadline_ && clock_.steadyNow() >= *deadline_);
}

bool Context::done() const {
  MutexLock l(mu_);
  return expiredLocked();
}

Error Context::err() const {
  MutexLock l(mu_);
  // A passed deadline wins, also for children ended by an expiring parent.
  if (end_ == End::kDeadline || (deadline_ && clock_.steadyNow() >= *deadline_)) {
    return Error("context deadline exceeded", ErrKind::kDeadline);
  }
  if (end_ == End::kCancelled) return Error("context canceled", ErrKind::kCancelled);
  return Error();
}

bool Context::sleep(std::chrono::milliseconds d) {
  auto until = clock_.steadyNow() + d;
  MutexLock l(mu_);
  while (!expiredLocked()) {
    auto wake = until;
    if (deadline_ && *deadline_ < wake) wake = *deadline_;
    // An early wake goes round again. If the context's deadline falls at or before the end of the
    // sleep, the result is false.
    if (!clock_.waitUntil(cv_, mu_, wake) && clock_.steadyNow() >= until) {
      return !expiredLocked();
    }
  }
  return false;
}

void Context::wait() {
  MutexLock l(mu_);
  while (!expiredLocked()) {
    if (deadline_) {
      clock_.waitUntil(cv_, mu_, *deadline_);
    } else {
      cv_.wait(mu_);
    }
  }
}

uint64_t Context::onDone(std::function<void()> fn) {
  {
    MutexLock l(mu_);
    if (end_ == End::kNone) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already ended, so fn runs here on the caller's thread, outside the lock. The 0 returned
  // matches no callback, as ids start at 1, so removing it later does nothing.
  fn();
  return 0;
}

void Context::removeCallback(uint64_t id) {
  MutexLock l(mu_);
  callbacks_.erase(id);
}

}  // namespace mx
