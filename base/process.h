// Process-level waiting for the shutdown request: interrupt, termination, or (optionally) the
// end of standard input.
#pragma once

namespace mx {

// Call first in main, before any thread starts, so the signals reach only waitForStop.
void blockStopSignals();
// Blocks until the first interrupt or termination signal; with watchStdin, the end of standard
// input counts as a termination signal. Later signals are ignored.
void waitForStop(bool watchStdin);

}  // namespace mx
