// Helpers shared by the store tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/timer.h"
#include "store/store.h"

namespace mx::testing {

// A scheduler whose timers run only when the test fires them.
class ManualScheduler final : public Scheduler {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    timers_.push_back({delay, std::move(fn)});
  }
  size_t pending() {
    std::lock_guard<std::mutex> l(mu_);
    return timers_.size();
  }
  std::chrono::milliseconds lastDelay() {
    std::lock_guard<std::mutex> l(mu_);
    return timers_.back().delay;
  }
  // Runs every timer scheduled so far.
  void fireAll() {
    std::vector<Timer> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      due.swap(timers_);
    }
    for (auto& t : due) t.fn();
  }

 private:
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::vector<Timer> timers_;
};

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("mx_store_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file() const { return path_ / "store.json"; }

 private:
  std::filesystem::path path_;
};

inline Msg textMsg(std::string id, int64_t date, std::string text = "hello") {
  Msg m;
  m.ID = id;
  m.Date = date;
  m.Text = text;
  return m;
}

}  // namespace mx::testing
