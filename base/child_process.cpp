// What both systems' child processes share: the captured standard error.
#include "base/child_process.h"

#include <thread>

namespace mx {

void ChildProcess::appendStderr(const char* data, size_t size) {
  MutexLock l(mu_);
  stderr_.append(data, size);
}

std::string ChildProcess::stderrText() const {
  MutexLock l(mu_);
  return stderr_;
}

// Looks before it checks the time, so even a zero timeout gets one look. Each round searches the
// whole text again, which finds a match that arrived split over two reads.
bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (stderrText().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mx
