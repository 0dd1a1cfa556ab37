// POSIX implementation of lookupHost: c-ares driven by poll(), which, unlike select(), has no
// limit on descriptor numbers, with a pipe that wakes the wait when the context ends.
#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/dns.h"

namespace mx {
namespace {

struct Lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::string addr;
};

void onAddrinfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src =
          n->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
      if (inet_ntop(n->ai_family, src, buf, sizeof buf)) {
        l->addr = n->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : buf;
        break;
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// A pipe whose read end becomes readable when the context ends. Shared with the context's
// callback, so the descriptors stay open while the callback may still run.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void wake() const {
    char c = 1;
    if (fds[1] >= 0) (void)!::write(fds[1], &c, 1);
  }
};

// The channel's descriptors and the wake pipe, waited on until one is ready or c-ares' next
// time-out; then c-ares handles what is ready and what timed out. False when nothing is in
// flight any more.
bool waitAndProcess(ares_channel ch, int wakeFd) {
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
  const nfds_t sockets = n;
  if (wakeFd >= 0) fds[n++] = pollfd{wakeFd, POLLIN, 0};
  timeval tv{};
  timeval* tvp = ares_timeout(ch, nullptr, &tv);
  if (sockets == 0 && tvp == nullptr) return false;
  int ms = tvp ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : -1;
  if (::poll(fds, n, ms) < 0 && errno != EINTR) ms = 0;
  bool handled = false;
  for (nfds_t i = 0; i < sockets; ++i) {
    ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
    ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
    if (r == ARES_SOCKET_BAD && w == ARES_SOCKET_BAD) continue;
    ares_process_fd(ch, r, w);
    handled = true;
  }
  if (!handled) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
  return true;
}

}  // namespace

Result<std::string> lookupHost(const ContextPtr& ctx, const std::vector<std::string>& servers,
                               const std::string& host, std::chrono::milliseconds perServer) {
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  if (init != ARES_SUCCESS) return Error("dns: c-ares init failed", ErrKind::kNetwork);
  if (ctx && ctx->done()) return ctx->err();
  ares_options opts{};
  opts.timeout = static_cast<int>(perServer.count());
  opts.tries = 1;
  opts.flags = ARES_FLAG_NOSEARCH;
  ares_channel ch;
  if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS) !=
      ARES_SUCCESS) {
    return Error("dns: c-ares channel failed", ErrKind::kNetwork);
  }
  std::string csv;
  for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
  if (ares_set_servers_ports_csv(ch, csv.c_str()) != ARES_SUCCESS) {
    ares_destroy(ch);
    return Error("dns: bad server list " + csv, ErrKind::kNetwork);
  }
  auto wake = std::make_shared<WakePipe>();
  uint64_t callback = 0;
  if (ctx) callback = ctx->onDone([wake] { wake->wake(); });

  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAddrinfo, &l);
  while (!l.done && !(ctx && ctx->done())) {
    if (!waitAndProcess(ch, wake->fds[0])) break;
  }

  if (ctx) ctx->removeCallback(callback);
  bool answered = l.done;
  ares_destroy(ch);  // ends a lookup still under way (its callback sees ARES_EDESTRUCTION)
  if (!answered) {
    if (ctx && ctx->done()) return ctx->err();
    return Error("dns: lookup " + host + " ended without an answer", ErrKind::kNetwork);
  }
  if (l.status != ARES_SUCCESS || l.addr.empty()) {
    return Error(std::string("dns: lookup ") + host + ": " + ares_strerror(l.status),
                 ErrKind::kNetwork);
  }
  return l.addr;
}

}  // namespace mx
