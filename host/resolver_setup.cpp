/*
 * Chooses at start between the system's name lookup and a resolver for the HTTP clients that hands
 * each host, with the caller's context, to lookupHost and a server list fixed at that time.
 */
#include "host/resolver_setup.h"

#include "base/dns.h"
#include "base/http_client.h"
#include "host/config.h"

namespace mx {

std::vector<std::string> splitDnsServers(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a," the second pass starts at 2, the size: substr still accepts that and gives an empty
  // entry, which is dropped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    auto b = item.find_first_not_of(" \t\r\n");
    auto e = item.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool needOwnResolver(bool resolvConfExists, bool dnsServersSet, bool windowsDirExists) {
  return (!resolvConfExists || dnsServersSet) && !windowsDirExists;
}

void setupDns(const std::string& dnsServersEnv) {
  if (!needOwnResolver(resolvConfExists(), !dnsServersEnv.empty(), windowsDirExists())) return;
  auto servers =
      splitDnsServers(dnsServersEnv.empty() ? std::string(kDefaultDnsServers) : dnsServersEnv);
  // The resolver is called after this function returns, so it holds its own copy of the list.
  setHostResolver([servers](const ContextPtr& ctx, const std::string& host) {
    return lookupHost(ctx, servers, host, kDnsServerTimeout);
  });
}

}  // namespace mx
