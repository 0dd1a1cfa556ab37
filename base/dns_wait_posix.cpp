// POSIX: poll(), which, unlike select(), has no limit on descriptor numbers, with a pipe that
// wakes the wait.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/dns_wait.h"

namespace mx {

struct DnsWake::State {
  int fds[2] = {-1, -1};
};

DnsWake::DnsWake() : state_(std::make_unique<State>()) {
  // Without a pipe both ends stay -1: wake() then does nothing, and the wait ends only on a socket
  // or a time-out.
  if (::pipe2(state_->fds, O_CLOEXEC | O_NONBLOCK) != 0) state_->fds[0] = state_->fds[1] = -1;
}

DnsWake::~DnsWake() {
  for (int fd : state_->fds) {
    if (fd >= 0) ::close(fd);
  }
}

void DnsWake::wake() const {
  char c = 1;
  // The write can't block, and a full pipe is readable anyway, so a failed write loses nothing.
  // The byte is never read back, so once woken, every later poll returns at once.
  if (state_->fds[1] >= 0) (void)!::write(state_->fds[1], &c, 1);
}

bool waitAndProcess(ares_channel ch, const DnsWake& wake) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM + 1];
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events) fds[n++] = pollfd{socks[i], events, 0};
  }
  // Counted before the wake pipe joins the array, so the pipe neither counts as a lookup in flight
  // nor reaches c-ares.
  const nfds_t sockets = n;
  if (int wakeFd = wake.state().fds[0]; wakeFd >= 0) fds[n++] = pollfd{wakeFd, POLLIN, 0};
  timeval tv{};
  timeval* tvp = ares_timeout(ch, nullptr, &tv);
  if (sockets == 0 && tvp == nullptr) return false;
  int ms = tvp ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : -1;
  if (::poll(fds, n, ms) < 0 && errno != EINTR) ms = 0;
  bool handled = false;
  for (nfds_t i = 0; i < sockets; ++i) {
    // An error or hang-up counts as readable, so that c-ares meets it when it reads instead of
    // polling the same socket again.
    ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
    if (r == ARES_SOCKET_BAD && w == ARES_SOCKET_BAD) continue;
    ares_process_fd(ch, r, w);
    handled = true;
  }
  if (!handled) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
  return true;
}

}  // namespace mx
