// The process's one libcurl multi handle and the thread that drives it. Every transfer of every
// HttpClient runs there: one wake-up socket pair serves them all, where a handle performed on
// its own keeps a pair of its own for as long as it lives. The caller's thread waits for its
// transfer and reads a stream's body itself, so no caller code runs on the loop.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"

namespace mx {

// Runs h, an easy handle set up for its transfer and added to no multi handle, to its end and
// returns its CURLcode. The end of ctx aborts it at once (CURLE_ABORTED_BY_CALLBACK). With
// `deliver`, the loop takes over the handle's write function and the body reaches deliver on
// the calling thread, in order; deliver returning false ends the transfer (CURLE_WRITE_ERROR).
// A stream whose reader falls behind is paused rather than buffered without bound.
int runOnHttpLoop(void* h, const ContextPtr& ctx,
                  const std::function<bool(std::string_view)>* deliver);

}  // namespace mx
