// The platform client factories the service is started with. Only the executable's main fills
// them (with the sandbox implementations today); tests hand in fakes.
#pragma once

#include <memory>

namespace mx {

class E2EEStoreFactory;
class InstagramClientFactory;
class MessengerClientFactory;

struct ClientFactories {
  std::shared_ptr<MessengerClientFactory> messenger;
  // The E2EE side's key stores; its clients come from the Messenger client (prepareE2EE).
  std::shared_ptr<E2EEStoreFactory> e2ee;
  // Instagram mode's client; the other two are not used there.
  std::shared_ptr<InstagramClientFactory> instagram;
};

}  // namespace mx
