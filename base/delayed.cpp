#include "base/delayed.h"

#include <utility>

namespace mx {

std::shared_ptr<Delayed> Delayed::arm(const ContextPtr& ctx, std::chrono::milliseconds wait,
                                      std::function<void(bool early)> fn) {
  std::shared_ptr<Delayed> d(new Delayed);
  {
    MutexLock l(d->mu_);
    d->fn_ = std::move(fn);
    d->ctx_ = ctx;
  }
  // The context's end holds the object until then; the timer only refers to it. The callback's
  // id is kept before the timer is armed, so a timer that fires at once can remove it.
  uint64_t id = ctx->onDone([d] { d->drop(); });
  {
    MutexLock l(d->mu_);
    if (!d->fn_) return d;  // the context had ended
    d->endCallback_ = id;
  }
  std::weak_ptr<Delayed> weak = d;
  auto timer = ctx->clock().at(ctx->clock().steadyNow() + wait, [weak] {
    if (auto self = weak.lock()) self->fire(false);
  });
  MutexLock l(d->mu_);
  // Ran or dropped meanwhile: the timer goes with this scope.
  if (d->fn_) d->timer_ = std::move(timer);
  return d;
}

void Delayed::fire(bool early) {
  // Kept alive here: removing the end callback below lets go of the context's reference.
  auto self = shared_from_this();
  std::function<void(bool)> fn;
  std::shared_ptr<void> timer;
  ContextPtr ctx;
  uint64_t id = 0;
  {
    MutexLock l(mu_);
    if (!fn_) return;
    fn = std::move(fn_);
    fn_ = nullptr;
    timer = std::move(timer_);
    ctx = ctx_.lock();
    id = std::exchange(endCallback_, 0);
    fn(early);
  }
  // Destroyed outside the lock and before the callback goes: what fn holds may include the
  // context itself.
  fn = nullptr;
  if (ctx && id != 0) ctx->removeCallback(id);
}

void Delayed::drop() {
  std::function<void(bool)> fn;
  std::shared_ptr<void> timer;
  {
    MutexLock l(mu_);
    fn = std::move(fn_);
    fn_ = nullptr;
    timer = std::move(timer_);
  }
}

}  // namespace mx
