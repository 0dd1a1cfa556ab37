// Optional in-process DNS resolver for machines without a usable system configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace mx {

// DNS_SERVERS split at commas, each entry trimmed; empty entries dropped.
std::vector<std::string> splitDnsServers(const std::string& list);

// True when the service must use its own resolver: (no /etc/resolv.conf or DNS_SERVERS set)
// and not on Windows.
bool needOwnResolver(bool resolvConfExists, bool dnsServersSet, bool windowsDirExists);

// Time each server has to answer a lookup.
inline constexpr std::chrono::milliseconds kDnsServerTimeout{4000};

// Installs the resolver for the service's HTTP clients: servers tried in order, 4 s each,
// first answer wins, within the request's own time limit. Call once at start.
void setupDns(const std::string& dnsServersEnv);

}  // namespace mx
