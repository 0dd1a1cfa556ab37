// Socket helpers that differ between systems.
#pragma once

#include <cstdint>
#include <string>

namespace mx {

// A listener that may reuse a port in TIME_WAIT but never shares it with another live
// listener (a second service on the same port must fail to start). sock is the native handle.
void setExclusiveListenerOptions(std::uintptr_t sock);

// The system's text for a socket error code (errno on POSIX, a Winsock code on Windows).
std::string socketErrorText(int code);

// A loopback TCP port that was free a moment ago (0 when none could be had).
int freeLoopbackPort();

}  // namespace mx
