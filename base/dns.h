// In-process DNS lookups through a given list of servers (c-ares), for machines without a
// usable system resolver configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mx {

// Platform layer: looks host up through servers ("address:port" entries), tried in order with
// perServer each; the first address found wins, as text ("[...]" around an IPv6 address). Ends
// as soon as ctx does, with ctx's error.
Result<std::string> lookupHost(const ContextPtr& ctx, const std::vector<std::string>& servers,
                               const std::string& host, std::chrono::milliseconds perServer);

// Platform layer: the facts the choice of resolver rests on. Whether the system resolver's
// configuration file /etc/resolv.conf exists (never on Windows), and whether the machine has
// a Windows directory (never on Linux; on Windows the system's own, or C:\Windows).
bool resolvConfExists();
bool windowsDirExists();

}  // namespace mx
