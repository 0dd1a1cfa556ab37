// Polling until a condition holds, for tests that watch another process or thread.
#pragma once

#include <chrono>
#include <thread>

namespace mx::test {

// Polls fn every 10 ms until it is true or `timeout` passes; returns its last result.
template <class F>
bool eventually(F fn, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mx::test
