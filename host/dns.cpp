/*
 * Decides at start whether the HTTP clients need a resolver of their own and, if so, installs one
 * built on c-ares. Each lookup opens its own channel and drives it with select until the callback
 * has filled a Lookup on the caller's stack. The outcome becomes an address text or a network
 * error.
 */
#include "host/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>

#include <filesystem>

#include "base/http_client.h"
#include "host/config.h"

namespace mx {

std::vector<std::string> splitDnsServers(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    auto b = item.find_first_not_of(" \t\r\n");
    auto e = item.find_last_not_of(" \t\r\n");
    // A blank entry has no first non-blank character and is dropped; otherwise both ends exist, so
    // " a:53 " gives "a:53".
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool needOwnResolver(bool resolvConfExists, bool dnsServersSet, bool windowsDirExists) {
  return (!resolvConfExists || dnsServersSet) && !windowsDirExists;
}

namespace {

struct Lookup {
  bool done = false;
  // Starts as a failure, so a lookup whose callback never ran can't pass for a success.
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
        // The first address that converts wins. IPv6 is bracketed, "::1" becoming "[::1]", so that
        // a port can follow it unambiguously.
        l->addr = n->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : buf;
        break;
      }
    }
  }
  // The callback owns the result list and must free it whatever the status.
  if (res) ares_freeaddrinfo(res);
}

}  // namespace

Result<std::string> resolveWith(const std::vector<std::string>& servers, const std::string& host) {
  // Runs once per process, and its result is kept: a failed initialisation fails every later
  // lookup too.
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  if (init != ARES_SUCCESS) return Error("dns: c-ares init failed", ErrKind::kNetwork);
  ares_options opts{};
  opts.timeout = 4000;  // per server
  opts.tries = 1;
  // The host is looked up as given, without the system's search domains appended.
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
  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAddrinfo, &l);
  while (!l.done) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int n = ares_fds(ch, &r, &w);
    // No sockets to watch means no query is pending, so waiting on would never end.
    if (n == 0) break;
    timeval tv;
    // Bounds the select by the next query time-out, so ares_process gets to run and move on even
    // when no server answers.
    timeval* tvp = ares_timeout(ch, nullptr, &tv);
    select(n, &r, &w, nullptr, tvp);
    ares_process(ch, &r, &w);
  }
  // Destroying the channel calls back for any query still pending, so l must still be alive here.
  ares_destroy(ch);
  if (l.status != ARES_SUCCESS || l.addr.empty()) {
    return Error(std::string("dns: lookup ") + host + ": " + ares_strerror(l.status),
                 ErrKind::kNetwork);
  }
  return l.addr;
}

void setupDns(const std::string& dnsServersEnv) {
  std::error_code ec;
  bool resolvConf = std::filesystem::exists("/etc/resolv.conf", ec);
  bool windows = std::filesystem::exists("C:\\Windows", ec);
  if (!needOwnResolver(resolvConf, !dnsServersEnv.empty(), windows)) return;
  auto servers =
      splitDnsServers(dnsServersEnv.empty() ? std::string(kDefaultDnsServers) : dnsServersEnv);
  // The list is captured by value because the resolver outlives this call.
  setHostResolver([servers](const std::string& host) { return resolveWith(servers, host); });
}

}  // namespace mx
