// The E2EE client that speaks to mxsandbox's secure side (sandbox/PROTOCOL.md) for one device:
// its stream of messages, receipts and logout, fan-out of what it sends, and encrypted media.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "base/log.h"
#include "clients/e2ee.h"
#include "clients/sandbox/live.h"

namespace mx::e2ee {
class SignalDevice;
}

namespace mx::sandbox {

// Files a peer's message may point to are at most this big.
inline constexpr size_t kMaxSecureMedia = 80u << 20;

struct SecureClientParts {
  std::shared_ptr<HttpClient> http;
  // A request to the service with the login's current cookies; path includes the query.
  std::function<HttpRequest(const char* method, const std::string& path)> request;
  // The registered device (its address set), with its library context and key store.
  std::shared_ptr<e2ee::SignalDevice> device;
  LiveOptions live;
  std::chrono::milliseconds requestTimeout{120'000};
  Logger log;
};

std::shared_ptr<WAClient> makeSecureClient(SecureClientParts parts);

// Whether a file reference's path may be fetched from the service's CDN: an absolute path of
// plain segments, nothing that could lead elsewhere (no scheme, host, query, "..", backslash or
// encoded byte).
bool cdnPathSafe(std::string_view path);

}  // namespace mx::sandbox
