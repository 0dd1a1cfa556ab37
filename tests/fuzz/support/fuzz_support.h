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

// What must hold of any store, whatever was applied to it: every chat filed under its own id,
// its messages in ascending date with no id twice among the newest kDupWindow, no negative
// unread count, previews within the text limit; after pruning, the size limits; and the file
// written of it reads back to the same bytes.
void checkStore(Store& st) EXCLUDES(st.mu);

// Prints what broke and aborts, so libFuzzer records the input as a finding.
[[noreturn]] void broken(std::string_view invariant, std::string_view detail = {});

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace mx::fuzz
