/*
 * Sets SO_REUSEADDR on a socket, which must happen before bind to help.
 */
#include <sys/socket.h>

#include "base/net.h"

namespace mx {

void setExclusiveListenerOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace mx
