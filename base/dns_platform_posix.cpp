// POSIX: the resolver facts, and the wait on c-ares' sockets through poll(), which, unlike
// select(), has no limit on descriptor numbers, with a pipe that wakes the wait.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/dns.h"
#include "base/dns_wait.h"

namespace mx {

bool resolvConfExists() {
  std::error_code ec;
  return std::filesystem::exists("/etc/resolv.conf", ec);
}

bool windowsDirExists() { return false; }

struct DnsWake::State {
  int fds[2] = {-1, -1};
};

DnsWake::DnsWake() : state_(std::make_unique<State>()) {
  if (::pipe2(state_->fds, O_CLOEXEC | O_NONBLOCK) != 0) state_->fds[0] = state_->fds[1] = -1;
}

DnsWake::~DnsWake() {
  for (int fd : state_->fds) {
    if (fd >= 0) ::close(fd);
  }
}

void DnsWake::wake() const {
  char c = 1;
  if (state_->fds[1] >= 0) (void)!::write(state_->fds[1], &c, 1);
}

void waitForSockets(std::span<DnsSocket> sockets, int timeoutMs, const DnsWake& wake) {
  std::vector<pollfd> fds;
  for (const DnsSocket& s : sockets) {
    short events = (s.wantRead ? POLLIN : 0) | (s.wantWrite ? POLLOUT : 0);
    fds.push_back(pollfd{s.fd, events, 0});
  }
  if (int wakeFd = wake.state().fds[0]; wakeFd >= 0) fds.push_back(pollfd{wakeFd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;  // c-ares looks at its time-outs
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
    sockets[i].writable = fds[i].revents & POLLOUT;
  }
}

}  // namespace mx
