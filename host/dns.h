// Optional in-process DNS resolver for machines without a usable system configuration.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace mx {

// DNS_SERVERS split at commas, each entry trimmed; empty entries dropped.
std::vector<std::string> splitDnsServers(const std::string& list);

// True when the service must use its own resolver: (no /etc/resolv.conf or DNS_SERVERS set)
// and not on Windows.
bool needOwnResolver(bool resolvConfExists, bool dnsServersSet, bool windowsDirExists);

// Installs the resolver for the service's HTTP clients: servers tried in order, 4 s each,
// first answer wins. Call once at start.
void setupDns(const std::string& dnsServersEnv);

// One lookup through the given servers (host:port entries); an IPv4 or IPv6 address text.
Result<std::string> resolveWith(const std::vector<std::string>& servers, const std::string& host);

}  // namespace mx
