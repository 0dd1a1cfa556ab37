// Wall-clock time behind an interface so tests can fake it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mx {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  int64_t unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
  int64_t unixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
  static const Clock& real();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unixMs = 1'700'000'000'000) : ms_(unixMs) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void set(int64_t unixMs) { ms_ = unixMs; }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  std::atomic<int64_t> ms_;
};

}  // namespace mx
