// lookupHost through c-ares; the wait on its sockets is the platform's (base/dns_wait.h).
#include "base/dns.h"

#include <ares.h>

#include <memory>
#include <span>

#include "base/dns_wait.h"

namespace mx {
namespace {

// Filled in by onAddrinfo through a raw pointer, so it must outlive the channel: ares_destroy can
// still call back into it.
struct Lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::string addr;
};

// Runs inside a c-ares call on this channel (ares_getaddrinfo, ares_process_fd or ares_destroy),
// on the thread making that call, so l needs no lock.
void onAddrinfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      char buf[64] = {};
      const void* src =
          n->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
      if (ares_inet_ntop(n->ai_family, src, buf, sizeof buf)) {
        l->addr = n->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : buf;
        break;
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// Waits for c-ares' sockets or its next time-out, then lets it handle what is ready and what
// timed out. False when nothing is in flight any more.
bool waitAndProcess(ares_channel ch, const DnsWake& wake) {
  ares_socket_t fds[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(ch, fds, ARES_GETSOCK_MAXNUM);
  DnsSocket sockets[ARES_GETSOCK_MAXNUM];
  size_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    const bool read = ARES_GETSOCK_READABLE(bits, i);
    const bool write = ARES_GETSOCK_WRITABLE(bits, i);
    // Packed to the front, so an index into sockets need not match the index c-ares uses in bits.
    if (read || write) sockets[n++] = DnsSocket{fds[i], read, write};
  }
  timeval tv{};
  const timeval* next = ares_timeout(ch, nullptr, &tv);
  if (n == 0 && next == nullptr) return false;
  // Rounded up to whole milliseconds: 1 s and 1500 us give 1002. Rounding down would end the wait
  // just before the time-out is due and make the caller's loop spin.
  const int ms = next ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : -1;
  waitForSockets(std::span(sockets, n), ms, wake);
  bool handled = false;
  for (const DnsSocket& s : std::span(sockets, n)) {
    if (!s.readable && !s.writable) continue;
    ares_process_fd(ch, s.readable ? s.fd : ARES_SOCKET_BAD, s.writable ? s.fd : ARES_SOCKET_BAD);
    handled = true;
  }
  if (!handled) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
  return true;
}

}  // namespace

Result<std::string> lookupHost(const ContextPtr& ctx, const std::vector<std::string>& servers,
                               const std::string& host, std::chrono::milliseconds perServer) {
  // A function-local static, so the library is set up once even with concurrent first calls, and a
  // failure is reported by every later call too.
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
  // Shared with the context's callback, so the wake object stays valid for as long as that
  // callback may still run.
  auto wake = std::make_shared<DnsWake>();
  uint64_t callback = 0;
  if (ctx) callback = ctx->onDone([wake] { wake->wake(); });

  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAddrinfo, &l);
  // The lookup may already be done here, since c-ares can call onAddrinfo from within
  // ares_getaddrinfo. Checking the context each round also catches an end that came before the
  // callback was registered.
  while (!l.done && !(ctx && ctx->done())) {
    if (!waitAndProcess(ch, *wake)) break;
  }

  if (ctx) ctx->removeCallback(callback);
  // Read before ares_destroy, whose callback sets done as well and would make an abandoned lookup
  // look answered.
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
