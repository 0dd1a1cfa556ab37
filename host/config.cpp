/*
 * Builds the Config from environment values fetched through the given lookup, so an unset variable
 * and an empty one are treated alike. The data directory and the port keep their defaults unless
 * the value is non-empty.
 */
#include "host/config.h"

#include <algorithm>
#include <cstdlib>

#include "base/fs.h"

namespace mx {

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from the null that getenv gives for an unset name would be undefined.
  return v ? std::string(v) : std::string();
}

Config readConfig(const Getenv& env) {
  Config c;
  c.logLevel = parseLogLevel(env("LOG_LEVEL"));
  c.internalKey = env("INTERNAL_KEY");
  c.instagram = env("MX_PLATFORM") == "instagram";
  if (auto d = env("DATA_DIR"); !d.empty()) c.dataDir = pathFromUtf8(d);
  c.eventURL = env("EVENT_URL");
  if (auto p = env("MESSENGER_PORT"); !p.empty()) c.port = p;
  c.exitOnStdinEof = env("EXIT_ON_STDIN_EOF") == "1";
  c.serviceURL = env("MX_SERVICE_URL");
  if (auto domains = env("MX_IG_CDN_DOMAINS"); !domains.empty()) {
    c.igMedia.cdnDomains.clear();
    // With "a,,b" (size 4) start goes 0, 2, 3, 5: the empty piece at 2 is dropped and 5 ends the
    // loop.
    for (size_t start = 0; start <= domains.size();) {
      size_t comma = std::min(domains.find(',', start), domains.size());
      std::string d = domains.substr(start, comma - start);
      if (!d.empty()) c.igMedia.cdnDomains.push_back(std::move(d));
      start = comma + 1;
    }
  }
  if (auto root = env("MX_IG_SITE_ROOT"); !root.empty()) c.igMedia.siteRoot = root;
  c.igMedia.caFile = env("MX_TEST_CA_FILE");
  c.igMedia.hostRoutes = env("MX_TEST_HOST_ROUTES");
  return c;
}

}  // namespace mx
