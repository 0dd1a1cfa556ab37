// One-shot timers on a single process-wide thread: the timer queue of the real clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace mx {

class TimerQueue final : public Scheduler {
 public:
  static TimerQueue& shared();

  TimerQueue();
  ~TimerQueue() override;

  // Runs fn at t unless the returned handle is dropped first.
  std::shared_ptr<void> at(std::chrono::steady_clock::time_point t, std::function<void()> fn)
      EXCLUDES(mu_);
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override EXCLUDES(mu_);

 private:
  struct Entry;
  void add(std::chrono::steady_clock::time_point t, std::shared_ptr<Entry> e) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  struct Item {
    std::chrono::steady_clock::time_point t;
    uint64_t seq;
    std::shared_ptr<Entry> e;
    bool operator>(const Item& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };
  std::vector<Item> heap_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace mx
