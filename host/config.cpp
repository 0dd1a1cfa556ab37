#include "host/config.h"

#include <cstdlib>

#include "base/fs.h"

namespace mx {

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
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
  return c;
}

}  // namespace mx
