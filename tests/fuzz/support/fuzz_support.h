// What the fuzz targets share: a scheduler whose timers never run, a store to apply input to,
// and a way to stop at a broken invariant with the input libFuzzer then keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "store/store.h"

namespace mx::fuzz {

// The timers of a store that is never saved by itself: dropped.
class NoTimers final : public Scheduler {
 public:
  void after(std::chrono::milliseconds, std::function<void()>) override {}
};

// An empty store in a directory of its own; nothing is written unless the target flushes it.
class ScratchStore {
 public:
  ScratchStore();
  ~ScratchStore();
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  Store& store() { return *store_; }
  const std::filesystem::path& dir() const;

 private:
  struct Dir;
  std::unique_ptr<Dir> dir_;
  NoTimers timers_;
  std::shared_ptr<Store> store_;
};

// Prints what broke and aborts, so libFuzzer records the input as a finding.
[[noreturn]] void broken(std::string_view invariant, std::string_view detail = {});

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace mx::fuzz
