// The Messenger client that speaks to mxsandbox (sandbox/PROTOCOL.md).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clients/messenger.h"

namespace mx {

// Where mxsandbox listens unless told otherwise; the service reads MX_SERVICE_URL.
inline constexpr const char* kDefaultServiceUrl = "http://127.0.0.1:8015";

struct SandboxClientOptions {
  std::chrono::milliseconds requestTimeout{120'000};  // each request, on top of its context
  std::chrono::milliseconds idleTimeout{15'000};      // a live stream silent this long is dead
  std::chrono::milliseconds reconnectMin{250};        // first pause after a drop, doubling
  std::chrono::milliseconds reconnectMax{30'000};
};

std::shared_ptr<MessengerClientFactory> makeSandboxMessengerFactory(std::string baseUrl,
                                                                    SandboxClientOptions opt = {});

}  // namespace mx
