// The platform client factories the service is started with. Only the executable's main fills
// them (with the sandbox implementations today); tests hand in fakes.
#pragma once

#include <memory>

namespace mx {

class MessengerClientFactory;

struct ClientFactories {
  std::shared_ptr<MessengerClientFactory> messenger;
  // The E2EE and Instagram client factories join here, beside their interfaces.
};

}  // namespace mx
