// Socket options for listeners.
#pragma once

namespace mx {

// A listener that may reuse a port in TIME_WAIT but never shares it with another live
// listener (a second service on the same port must fail to start).
void setExclusiveListenerOptions(int sock);

}  // namespace mx
