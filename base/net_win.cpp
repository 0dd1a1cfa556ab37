#include <winsock2.h>

#include "base/net.h"
#include "base/win32.h"

namespace mx {

void setExclusiveListenerOptions(std::uintptr_t sock) {
  // Windows lets SO_REUSEADDR take over a port another program listens on; exclusive use is
  // the option that refuses that (and a port in TIME_WAIT is no obstacle to it).
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::string socketErrorText(int code) { return win::errorText(static_cast<DWORD>(code)); }

int freeLoopbackPort() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  int port = 0;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::closesocket(s);
  }
  ::WSACleanup();
  return port;
}

}  // namespace mx
