/*
 * Keeps pending timers in a min-heap under one mutex, served by a single thread that sleeps until
 * the earliest is due. Adding a timer or stopping wakes that thread, which then looks at the heap
 * afresh. Callbacks run on it one after another, so a slow one delays those behind it.
 */
#include "base/timer.h"

#include <algorithm>
#include <atomic>

namespace mx {

struct TimerQueue::Entry {
  std::function<void()> fn;
  std::atomic<bool> cancelled{false};
};

TimerQueue& TimerQueue::shared() {
  static TimerQueue q;
  return q;
}

TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    MutexLock l(mu_);
    stop_ = true;
    cv_.notifyAll();
  }
  thread_.join();
}

void TimerQueue::add(std::chrono::steady_clock::time_point t, std::shared_ptr<Entry> e) {
  MutexLock l(mu_);
  // The sequence number breaks ties: timers due at the same instant fire in the order they were
  // added.
  heap_.push_back(Item{t, seq_++, std::move(e)});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<Item>());
  cv_.notifyAll();
}

std::shared_ptr<void> TimerQueue::at(std::chrono::steady_clock::time_point t,
                                     std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  add(t, e);
  // Dropping the handle cancels the timer.
  return std::shared_ptr<void>(nullptr, [e](void*) { e->cancelled = true; });
}

void TimerQueue::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  add(std::chrono::steady_clock::now() + delay, std::move(e));
}

void TimerQueue::run() {
  MutexLock l(mu_);
  while (!stop_) {
    if (heap_.empty()) {
      cv_.wait(mu_);
      continue;
    }
    auto next = heap_.front().t;
    if (std::chrono::steady_clock::now() < next) {
      cv_.waitUntil(mu_, next);
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Item>());
    auto e = std::move(heap_.back().e);
    heap_.pop_back();
    if (e->cancelled) continue;
    // fn runs unlocked so that it can add timers itself.
    mu_.unlock();
    e->fn();
    // Dropped before locking again, so destroying fn's captures here cannot run their destructors
    // under mu_.
    e.reset();
    mu_.lock();
  }
}

}  // namespace mx
