// Settings read once from the environment at start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "account/mode.h"
#include "base/log.h"

namespace mx {

inline constexpr std::string_view kVersion = "0.6.0";
// Public resolvers of two providers, used when DNS_SERVERS is unset or empty.
inline constexpr std::string_view kDefaultDnsServers = "8.8.8.8:53,1.1.1.1:53,8.8.4.4:53";

using Getenv = std::function<std::string(const char*)>;
// The process environment; unset reads as "".
std::string processEnv(const char* name);

struct Config {
  LogLevel logLevel = LogLevel::kInfo;
  std::string internalKey;
  bool instagram = false;  // MX_PLATFORM exactly "instagram"
  std::filesystem::path dataDir = "data";
  std::string eventURL;
  std::string port = "8013";
  bool exitOnStdinEof = false;  // EXIT_ON_STDIN_EOF exactly "1"
  std::string serviceURL;       // MX_SERVICE_URL: where the platform clients connect
  // Instagram media: MX_IG_CDN_DOMAINS (comma-separated), MX_IG_SITE_ROOT; for tests against a
  // local CDN, MX_TEST_CA_FILE and MX_TEST_HOST_ROUTES ("host=address:port,...").
  IGMediaSettings igMedia;
};

Config readConfig(const Getenv& env);

}  // namespace mx
