// Windows: WSAPoll on the channel's sockets. Winsock can't wait on an event and sockets
// together here, so the wait is cut into short slices that look at the wake flag.
#include <winsock2.h>

#include <algorithm>
#include <atomic>

#include "base/dns_wait.h"

namespace mx {

struct DnsWake::State {
  mutable std::atomic<bool> woken{false};
};

DnsWake::DnsWake() : state_(std::make_unique<State>()) {}
DnsWake::~DnsWake() = default;
void DnsWake::wake() const { state_->woken = true; }

bool waitAndProcess(ares_channel ch, const DnsWake& wake) {
  constexpr int kSliceMs = 50;
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
  WSAPOLLFD fds[ARES_GETSOCK_MAXNUM];
  ULONG n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    SHORT events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLRDNORM;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLWRNORM;
    if (events) fds[n++] = WSAPOLLFD{socks[i], events, 0};
  }
  timeval tv{};
  timeval* tvp = ares_timeout(ch, nullptr, &tv);
  if (n == 0 && tvp == nullptr) return false;
  int ms = tvp ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : kSliceMs;
  ms = std::min(ms, kSliceMs);
  if (wake.state().woken) return true;
  int ready = n > 0 ? ::WSAPoll(fds, n, ms) : (::Sleep(static_cast<DWORD>(ms)), 0);
  bool handled = false;
  for (ULONG i = 0; ready > 0 && i < n; ++i) {
    bool readable = fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP);
    ares_socket_t r = readable ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t w = (fds[i].revents & POLLWRNORM) ? fds[i].fd : ARES_SOCKET_BAD;
    if (r == ARES_SOCKET_BAD && w == ARES_SOCKET_BAD) continue;
    ares_process_fd(ch, r, w);
    handled = true;
  }
  if (!handled) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
  return true;
}

}  // namespace mx
