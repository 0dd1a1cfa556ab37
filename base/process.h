// Process-level waiting for the shutdown request: interrupt, termination, or (optionally) the
// end of standard input.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"

namespace mx {

// Call first in main, before any thread starts, so the stop signals reach only the watcher.
void blockStopSignals();

// Standard output and error carry exactly the bytes written: Windows would otherwise turn each
// "\n" into "\r\n". Idempotent.
void useBinaryStdio();

// Raises the limit on open files (sockets included) to the most the system allows this process,
// since every connected account holds a few; returns the limit now in force, or 0 where the
// system sets no such limit (Windows).
uint64_t raiseOpenFileLimit();

// Watches for the shutdown request from the moment it is constructed: the first interrupt or
// termination signal (also one that arrived before, while blocked) or, with watchStdin, the end
// of standard input cancels `stop`. Later signals are ignored. Owns one thread, which the
// destructor wakes and joins.
class StopWatcher {
 public:
  StopWatcher(ContextPtr stop, bool watchStdin);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocks until the shutdown request (a StopWatcher for the caller's whole wait).
void waitForStop(bool watchStdin);

}  // namespace mx
