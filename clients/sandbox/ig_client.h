// The Instagram client that speaks to mxsandbox's Instagram side (sandbox/PROTOCOL.md).
#pragma once

#include <memory>
#include <string>

#include "clients/instagram.h"
#include "clients/sandbox/sandbox_messenger.h"  // SandboxClientOptions

namespace mx {

// baseUrl: the same sandbox address the Messenger client uses.
std::shared_ptr<InstagramClientFactory> makeSandboxInstagramFactory(std::string baseUrl,
                                                                    SandboxClientOptions opt = {});

}  // namespace mx
