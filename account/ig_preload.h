// What an Instagram login hands to the run it starts.
#pragma once

#include <memory>
#include <optional>

#include "clients/instagram.h"

namespace mx {

struct IGPreload {
  std::shared_ptr<InstagramClient> cli;  // its inbox loaded: authenticated, ready to connect
  std::optional<IGThreadPage> mailbox;
};

}  // namespace mx
